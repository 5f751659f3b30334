// "LodeSphericalExpansion": the configuration, read and checked
// (LodeParams' checks) before any device work.
#include "backend/config_readers.h"
#include "backend/descriptor.h"
#include "descriptors/lode/lode.h"

namespace orbelix::cuda::families::lode {

namespace {

LodeParams read_params(const ComputeCall& call) {
    const py::dict& config = call.config;
    LodeParams params;
    // Unlike read_species, this read names "LODE", the label used when species are missing.
    params.species = read_required_species(config, "LODE");
    params.cutoff = read_double(config, "cutoff", 6.0);
    params.density_width = read_double(config, "density_width", 0.3);
    params.max_radial = read_int(config, "max_radial", 6);
    params.max_angular = read_int(config, "max_angular", 4);
    params.k_cutoff = read_double(config, "k_cutoff", 2.5);
    params.exponent = read_int(config, "exponent", 1);
    // radial_radius defaults to the cutoff already read: cutoff 5 with no radial_radius gives 5.
    params.radial_radius = read_double(config, "radial_radius", params.cutoff);
    // check() returns the derived feature count F, which then becomes the default of the
    // configured count, so a configuration without its own count is checked against F itself.
    const std::int64_t F = params.check();
    params.check_feature_count(read_feature_count(config, F));
    return params;
}

}  // namespace

std::unique_ptr<Descriptor> make(std::int32_t /*variant*/, const std::string& /*name*/, const py::dict& config) {
    return make_extended(config, read_params, compute_lode);
}

}  // namespace orbelix::cuda::families::lode
