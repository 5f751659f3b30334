// "SOAPTurbo": the configuration and the prepared basis and compression
// payload, read and checked completely before any device work.
#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "backend/config_readers.h"
#include "backend/descriptor.h"
#include "descriptors/soap_turbo/soap_turbo.h"
#include "math/checked.h"

namespace orbelix::cuda::families::soap_turbo {

namespace {

SoapTurboParams read_params(const ComputeCall& call) {
    const py::dict& config = call.config;
    const py::dict payload =
        read_prepared_payload(config, "SOAPTurbo CUDA backend requires its prepared basis payload");
    SoapTurboParams p;
    p.species = read_species(config);
    p.alpha_max = read_required<std::vector<std::int32_t>>(payload, "alpha_max");
    p.channel_offsets = read_required<std::vector<std::int32_t>>(payload, "channel_offsets");
    p.central_allowed = read_required<std::vector<std::int32_t>>(payload, "central_allowed");
    p.basis_transforms = read_numeric_array(payload, "basis_transforms");
    p.gaussian_columns = read_numeric_array(payload, "gaussian_columns");
    p.compression_offsets = read_required<std::vector<std::int64_t>>(payload, "compression_offsets");
    p.compression_sources = read_required<std::vector<std::int64_t>>(payload, "compression_sources");
    p.compression_factors = read_numeric_array(payload, "compression_factors");

    // Only "poly3gauss", exactly, selects the Gaussian-augmented basis.
    p.gauss = read_string(config, "basis", "poly3") == "poly3gauss";
    p.l_max = read_int(config, "l_max", 6);
    p.rcut_hard = read_double(config, "rcut_hard", 5.0);
    p.rcut_soft = read_double(config, "rcut_soft", p.rcut_hard);
    p.nf = read_double(config, "nf", 1.0);
    p.radial_enhancement = read_int(config, "radial_enhancement", 0);
    const std::size_t S = p.species.size();
    p.atom_sigma_r = read_species_doubles(config, "atom_sigma_r", S, 0.5);
    p.atom_sigma_r_scaling = read_species_doubles(config, "atom_sigma_r_scaling", S, 0.0);
    p.atom_sigma_t = read_species_doubles(config, "atom_sigma_t", S, 0.5);
    p.atom_sigma_t_scaling = read_species_doubles(config, "atom_sigma_t_scaling", S, 0.0);
    p.amplitude_scaling = read_species_doubles(config, "amplitude_scaling", S, 0.0);
    p.central_weight = read_species_doubles(config, "central_weight", S, 1.0);

    p.features = read_feature_count(config, 0);
    p.channels = p.channel_offsets.empty() ? 0 : p.channel_offsets.back();
    const std::int64_t degrees = static_cast<std::int64_t>(p.l_max) + 1;
    p.packed = payload.contains("packed_count") ? read_required<std::int64_t>(payload, "packed_count")
                                                : degrees * (degrees + 1) / 2;
    p.dense = payload.contains("dense_feature_count")
                  ? read_required<std::int64_t>(payload, "dense_feature_count")
                  : saturating_product(p.channels * (p.channels + 1) / 2, degrees);

    p.compressed = !(p.compression_sources.empty() && p.features == p.dense);
    p.check();
    return p;
}

}  // namespace

std::unique_ptr<Descriptor> make(std::int32_t /*variant*/, const std::string& /*name*/, const py::dict& config) {
    return make_extended(config, read_params, compute_soap_turbo);
}

}  // namespace orbelix::cuda::families::soap_turbo
