// "C00PSMLFF": the configuration and the prepared basis payload, read and
// checked completely before any device work.
#include <pybind11/stl.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/config_readers.h"
#include "backend/descriptor.h"
#include "descriptors/c00ps_mlff/c00ps_mlff.h"
#include "descriptors/c00ps_mlff/c00ps_cutoff_kind.h"

namespace orbelix::cuda::families::c00ps_mlff {

namespace {

std::int32_t cutoff_kind(const std::string& name) {
    // The comparison is exact and case-sensitive, so "BP" or " bp" raises invalid_argument.
    if (name == "bp") {
        return kC00psCutoffBp;
    }
    if (name == "mo") {
        return kC00psCutoffMo;
    }
    if (name == "rj") {
        return kC00psCutoffRj;
    }
    if (name == "wmc") {
        return kC00psCutoffWmc;
    }
    throw std::invalid_argument("invalid C00PSMLFF cutoff function");
}

C00psMlffParams read_params(const ComputeCall& call) {
    const py::dict& config = call.config;
    const py::dict payload =
        read_prepared_payload(config, "C00PSMLFF CUDA backend requires its prepared basis payload");
    C00psMlffParams p;
    p.species = read_species(config);
    p.radial_counts = read_required<std::vector<std::int32_t>>(payload, "radial_counts");
    p.basis_zeros = read_array_sequence(payload, "basis_zeros");
    p.basis_norms = read_array_sequence(payload, "basis_norms");
    p.basis_values = read_array_sequence(payload, "basis_values");
    p.l_max = read_int(config, "l_max", 4);
    // "cutoff" is read (and must convert) even when "r_cut" is given.
    const double cutoff = read_double(config, "cutoff", 6.0);
    // r_cut defaults to the value read for "cutoff", which itself defaults to 6.0: {cutoff: 5}
    // gives r_cut 5, while {r_cut: 4, cutoff: 5} gives 4.
    p.r_cut = read_double(config, "r_cut", cutoff);
    p.radial_sigma = read_double(config, "radial_sigma", 0.5);
    // The payload is checked before the flags and weights are read, so a payload inconsistency is
    // reported ahead of a bad flag or an unknown cutoff function.
    p.check_payload();

    p.include_radial = read_bool(config, "include_radial", true);
    p.include_angular = read_bool(config, "include_angular", true);
    p.normalize_radial = read_bool(config, "normalize_radial", false);
    p.normalize_angular = read_bool(config, "normalize_angular", false);
    p.super_vector = read_bool(config, "super_vector", false);
    p.exclude_self_interaction = read_bool(config, "exclude_self_interaction", true);
    p.radial_weight = read_double(config, "radial_weight", 1.0);
    p.angular_weight = read_double(config, "angular_weight", 1.0);
    // The default "bp" maps to kC00psCutoffBp.
    p.cutoff_kind = cutoff_kind(read_string(config, "cutoff_function", "bp"));

    // The radial tables are checked after every option is read; the feature count follows, and
    // check() runs last on the complete parameters.
    p.check_radial_tables();
    p.features = read_feature_count(config, 0);
    p.check();
    return p;
}

}  // namespace

std::unique_ptr<Descriptor> make(std::int32_t /*variant*/, const std::string& /*name*/, const py::dict& config) {
    return make_extended(config, read_params, compute_c00ps_mlff);
}

}  // namespace orbelix::cuda::families::c00ps_mlff
