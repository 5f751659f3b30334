// "LodeSphericalExpansion".
#include <stdexcept>
#include <vector>

#include "backend/config_readers.h"
#include "backend/descriptor.h"
#include "descriptors/lode/lode.h"
#include "math/checked.h"
#include "math/scalar.h"

namespace orbelix::cuda::families::lode {

namespace {

LodeParams read_params(const ComputeCall& call) {
    const py::dict& config = call.config;
    LodeParams params;
    params.species = read_required_species(config, "LODE");
    params.cutoff = read_double(config, "cutoff", 6.0);
    params.density_width = read_double(config, "density_width", 0.3);
    params.max_radial = read_int(config, "max_radial", 6);
    params.max_angular = read_int(config, "max_angular", 4);
    params.k_cutoff = read_double(config, "k_cutoff", 2.5);
    params.exponent = read_int(config, "exponent", 1);
    params.radial_radius = read_double(config, "radial_radius", params.cutoff);
    // Non-finite values are refused with the rest: NaN compares false.
    const auto positive_finite = [](double value) { return value > 0.0 && is_finite_number(value); };
    if (!positive_finite(params.cutoff) || !positive_finite(params.density_width) || params.max_radial < 0 ||
        params.max_angular < 0 || params.max_angular > kLodeMaxAngular || !positive_finite(params.k_cutoff) ||
        params.exponent < 1 || params.exponent > 9 || !positive_finite(params.radial_radius)) {
        throw std::invalid_argument("invalid CUDA LODE parameters");
    }
    require_int32_size(static_cast<std::int64_t>(params.species.size()));
    require_int32_size(static_cast<std::int64_t>(params.max_radial) + 1);
    const std::int64_t F =
        lode_feature_count(static_cast<std::int64_t>(params.species.size()), params.max_radial, params.max_angular);
    if (read_feature_count(config, F) != F) {
        throw std::invalid_argument("CUDA LODE feature count mismatch");
    }
    return params;
}

}  // namespace

std::unique_ptr<Descriptor> make(std::int32_t /*variant*/, const std::string& /*name*/, const py::dict& config) {
    return make_extended(config, read_params, compute_lode);
}

}  // namespace orbelix::cuda::families::lode
