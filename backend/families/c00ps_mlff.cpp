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
#include "math/checked.h"
#include "math/finite_bounds.h"
#include "math/scalar.h"

namespace orbelix::cuda::families::c00ps_mlff {

namespace {

constexpr const char* kInvalidPayload = "invalid C00PSMLFF CUDA basis payload";

std::int32_t cutoff_kind(const std::string& name) {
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

// The basis payload holds what the kernel reads: degrees the harmonic
// tables cover, non-negative radial counts (they size the coefficient
// block), for the analytic basis at least n_l zeros and norms in every
// evaluated channel, and finite tables and weights.
bool payload_usable(const C00psMlffParams& p) {
    if (p.l_max > kC00psMaxDegree) {
        return false;
    }
    for (const std::int32_t n : p.radial_counts) {
        if (n < 0) {
            return false;
        }
    }
    if (!(p.radial_sigma > 0.0)) {
        for (std::int32_t l = 0; l <= p.l_max; ++l) {
            const auto n = static_cast<std::size_t>(p.radial_counts[static_cast<std::size_t>(l)]);
            if (p.basis_zeros[static_cast<std::size_t>(l)].size() < n ||
                p.basis_norms[static_cast<std::size_t>(l)].size() < n) {
                return false;
            }
        }
    }
    return all_finite(p.basis_zeros) && all_finite(p.basis_norms) && all_finite(p.basis_values) &&
           is_finite_number(p.radial_weight) && is_finite_number(p.angular_weight);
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
    p.r_cut = read_double(config, "r_cut", cutoff);
    p.radial_sigma = read_double(config, "radial_sigma", 0.5);
    // A NaN r_cut passes here and is refused by the graph builder; a NaN
    // radial_sigma selects the analytic basis.
    const std::size_t L = p.radial_counts.size();
    if (p.species.empty() || p.l_max < 0 || static_cast<std::size_t>(p.l_max) >= L || p.r_cut <= 0.0 ||
        p.radial_sigma < 0.0 || p.basis_zeros.size() != L || p.basis_norms.size() != L || p.basis_values.size() != L) {
        throw std::invalid_argument(kInvalidPayload);
    }

    p.include_radial = read_bool(config, "include_radial", true);
    p.include_angular = read_bool(config, "include_angular", true);
    p.normalize_radial = read_bool(config, "normalize_radial", false);
    p.normalize_angular = read_bool(config, "normalize_angular", false);
    p.super_vector = read_bool(config, "super_vector", false);
    p.exclude_self_interaction = read_bool(config, "exclude_self_interaction", true);
    p.radial_weight = read_double(config, "radial_weight", 1.0);
    p.angular_weight = read_double(config, "angular_weight", 1.0);
    p.cutoff_kind = cutoff_kind(read_string(config, "cutoff_function", "bp"));

    if (p.radial_sigma > 0.0) {
        for (std::size_t l = 0; l < p.radial_counts.size(); ++l) {
            if (p.basis_values[l].size() !=
                static_cast<std::uint64_t>(p.radial_counts[l]) * static_cast<std::uint64_t>(kC00psSamples)) {
                throw std::invalid_argument("C00PSMLFF CUDA radial table has an unexpected size");
            }
        }
    }

    const std::int64_t expected = read_feature_count(config, 0);
    p.features = c00ps_mlff_feature_count(static_cast<std::int64_t>(p.species.size()), p.radial_counts, p.l_max,
                                          p.include_radial, p.include_angular);
    if (p.features != expected || p.features <= 0) {
        throw std::invalid_argument("C00PSMLFF CUDA feature count mismatch");
    }
    // What the kernel needs beyond the checks above, checked after them so
    // that a payload failing one of those keeps its message.
    if (!payload_usable(p)) {
        throw std::invalid_argument(kInvalidPayload);
    }
    require_int32_size(static_cast<std::int64_t>(p.species.size()));
    return p;
}

}  // namespace

std::unique_ptr<Descriptor> make(const std::string& /*name*/, const py::dict& /*config*/) {
    return make_extended(read_params, compute_c00ps_mlff);
}

}  // namespace orbelix::cuda::families::c00ps_mlff
