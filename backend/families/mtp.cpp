// "MTP": the engine is chosen on every compute call by the configuration's
// "_cuda_payload": a payload holding "model_parameters" is an MLIP-4
// evaluator program, one holding "alpha_index_basic" an MLIP-2 payload, and
// anything else (no payload, None, or neither key) leaves the descriptor to
// the generic moment engine, which reads plain configuration keys.
//
// Every payload is read in full before it is checked, and checked in full
// before the graph is built or any device memory is taken; besides the
// consistency rules of each format, the checks bound every index the kernels
// follow to its table and every power they multiply out, and refuse tables
// and radial settings that would make the rows non-finite.
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/config_readers.h"
#include "backend/descriptor.h"
#include "descriptors/mtp/mtp.h"
#include "math/checked.h"
#include "math/finite_bounds.h"
#include "math/scalar.h"

namespace orbelix::cuda::families::mtp {

namespace {

constexpr const char* kMlip4Missing = "MLIP-4 MTP CUDA backend requires its evaluator payload";
constexpr const char* kMlip4Invalid = "invalid MLIP-4 MTP CUDA evaluator payload";
constexpr const char* kMlip2Invalid = "invalid MLIP-2 MTP CUDA evaluator payload";
constexpr const char* kGenericInvalid = "invalid CUDA generic descriptor parameters";

// A required payload key by item access: a missing key raises the mapping's
// KeyError, a value that does not convert the binding layer's cast error.
template <typename T>
T required(const py::dict& payload, const char* key) {
    return py::object(payload[key]).cast<T>();
}

// The payload as a dict: a dict as it is, anything else through dict(),
// whose errors propagate.
py::dict as_payload(const py::object& value) {
    return py::dict(value);
}

void require(bool ok, const char* message) {
    if (!ok) {
        throw std::invalid_argument(message);
    }
}

template <typename T>
std::int64_t length(const std::vector<T>& values) {
    return static_cast<std::int64_t>(values.size());
}

// Whether the first `powers` power fields of every (mu, a, b, c) record stay
// within the bound the kernels multiply out. Powers below 1 count as 0.
bool powers_bounded(const std::vector<std::int32_t>& records, int powers) {
    for (std::size_t record = 0; record + 3 < records.size(); record += 4) {
        for (int field = 1; field <= powers; ++field) {
            if (records[record + field] > kMtpMaxMomentPower) {
                return false;
            }
        }
    }
    return true;
}

// ---------------------------------------------------------------- MLIP-4

// Whether the radial basis and the program stay finite at every pair the
// kernel evaluates: finite tables and scale, and for the cinf kind a
// positive squared radius and an exponent exp_ratio / (1 - x) that exp()
// keeps finite for every x = q / qmax below the evaluation radius (largest
// at x = 0 for a ratio that is not positive, at the top of the range
// otherwise, and unbounded when that top reaches 1).
bool mlip4_terms_finite(const Mlip4Params& p) {
    if (!all_finite(p.model_parameters) || !all_finite(p.radial_recursive) || !all_finite(p.radial_vdw_params) ||
        !all_finite(p.eval_linear_coefficients) || !all_finite(p.eval_product_coefficients) ||
        !is_finite_number(p.scaling)) {
        return false;
    }
    if (p.radial_kind != kMtpRadialCinf) {
        return true;
    }
    if (!(p.maxdist_sq > 0.0) || !is_finite_number(p.zeroth) || !is_finite_number(p.exp_ratio)) {
        return false;
    }
    if (p.exp_ratio <= 0.0) {
        return true;
    }
    const double top = std::min(p.max_dist * p.max_dist, p.maxdist_sq_minus_eps) / p.maxdist_sq;
    if (!(top < 1.0)) {
        return false;
    }
    const double exponent = p.exp_ratio / (1.0 - std::max(top, 0.0));
    return finite_exponential(exponent) && is_finite_number(p.zeroth * std::exp(exponent));
}

Mlip4Params read_mlip4(const py::dict& config) {
    const py::object value = lookup_key(config, "_cuda_payload");
    if (value.is_none()) {
        throw std::invalid_argument(kMlip4Missing);
    }
    const py::dict payload = as_payload(value);
    Mlip4Params p;
    p.species = read_species(config);
    const auto model_species = required<std::vector<std::int32_t>>(payload, "model_species");
    p.model_parameters = read_numeric_array(payload, "model_parameters");
    p.radial_recursive = read_numeric_array(payload, "radial_recursive");
    p.radial_vdw_params = read_numeric_array(payload, "radial_vdw_params");
    p.moments = required<std::vector<std::int32_t>>(payload, "moments");
    p.eval_kinds = required<std::vector<std::int32_t>>(payload, "eval_kinds");
    p.eval_linear_ids = required<std::vector<std::int32_t>>(payload, "eval_linear_ids");
    p.eval_linear_coefficients = read_numeric_array(payload, "eval_linear_coefficients");
    p.eval_product_offsets = required<std::vector<std::int64_t>>(payload, "eval_product_offsets");
    p.eval_product_left = required<std::vector<std::int32_t>>(payload, "eval_product_left");
    p.eval_product_right = required<std::vector<std::int32_t>>(payload, "eval_product_right");
    p.eval_product_coefficients = read_numeric_array(payload, "eval_product_coefficients");
    p.scalar_output_ids = required<std::vector<std::int32_t>>(payload, "scalar_output_ids");
    p.feature_count = read_feature_count(config, 0);
    p.radial_kind = required<std::int32_t>(payload, "radial_kind");
    p.basis_size = required<std::int32_t>(payload, "radial_basis_size");
    p.funcs_count = required<std::int32_t>(payload, "radial_funcs_count");
    p.min_dist = required<double>(payload, "radial_min_dist");
    p.max_dist = required<double>(payload, "radial_max_dist");
    p.scaling = required<double>(payload, "radial_scaling");
    p.zeroth = required<double>(payload, "radial_zeroth");
    p.exp_ratio = required<double>(payload, "radial_exp_ratio");
    p.maxdist_sq = required<double>(payload, "radial_maxdist_sq");
    p.maxdist_sq_minus_eps = required<double>(payload, "radial_maxdist_sq_minus_eps");

    const std::int64_t S = length(p.species);
    const std::int64_t B = p.basis_size;
    const std::int64_t R = p.funcs_count;
    const std::int64_t E = length(p.eval_kinds);
    const std::int64_t T = length(p.eval_product_left);
    require(length(model_species) == S, kMlip4Invalid);
    require(S >= 1, kMlip4Invalid);
    require(B >= 1 && B <= kMlip4MaxBasis, kMlip4Invalid);
    require(p.radial_kind >= kMtpRadialCinf && p.radial_kind <= kMtpRadialDamped, kMlip4Invalid);
    require(R >= 1 && R <= kMlip4MaxRadial, kMlip4Invalid);
    require(is_finite_number(p.min_dist) && is_finite_number(p.max_dist), kMlip4Invalid);
    require(p.min_dist >= 0.0, kMlip4Invalid);
    require(p.min_dist < p.max_dist, kMlip4Invalid);
    require(length(p.model_parameters) >= saturating_product(saturating_product(S, S), B * R), kMlip4Invalid);
    require(p.moments.size() % 4 == 0 && p.moments.size() >= 4, kMlip4Invalid);
    require(E >= 1, kMlip4Invalid);
    require(length(p.eval_linear_ids) == 3 * E && length(p.eval_linear_coefficients) == 3 * E, kMlip4Invalid);
    require(length(p.eval_product_offsets) == E + 1, kMlip4Invalid);
    require(length(p.eval_product_right) == T && length(p.eval_product_coefficients) == T &&
                p.eval_product_offsets.back() == T,
            kMlip4Invalid);
    require(length(p.scalar_output_ids) == p.feature_count, kMlip4Invalid);
    if (p.radial_kind == kMtpRadialCinf && length(p.radial_recursive) < 3 * (B - 1)) {
        throw std::invalid_argument("MLIP-4 Cinf radial evaluator payload is incomplete");
    }
    if (p.radial_kind == kMtpRadialDamped && length(p.radial_vdw_params) < S + 2) {
        throw std::invalid_argument("MLIP-4 damped radial evaluator payload is incomplete");
    }
    for (const std::int32_t id : p.scalar_output_ids) {
        if (id < 0 || id >= E) {
            throw std::invalid_argument("MLIP-4 scalar output id is out of range");
        }
    }
    // The limits the kernel relies on: at most 65536 evaluators (a larger
    // program would leave every row zero), moment record m writes slot m,
    // every id names an evaluator, every product range lies inside the terms,
    // and the inverse-recursive recurrence has its triples.
    require(E <= kMtpMaxSlots, kMlip4Invalid);
    require(length(p.moments) / 4 <= E, kMlip4Invalid);
    for (const std::int32_t id : p.eval_linear_ids) {
        require(id < E, kMlip4Invalid);
    }
    for (const std::int64_t offset : p.eval_product_offsets) {
        require(offset >= 0 && offset <= T, kMlip4Invalid);
    }
    for (std::int64_t t = 0; t < T; ++t) {
        require(p.eval_product_left[t] >= 0 && p.eval_product_left[t] < E && p.eval_product_right[t] >= 0 &&
                    p.eval_product_right[t] < E,
                kMlip4Invalid);
    }
    require(!(p.radial_kind == kMtpRadialInverseRecursive && B >= 3 && length(p.radial_recursive) < 3 * (B - 1)),
            kMlip4Invalid);
    // Bounded powers of x and y (a record with a z power above 1 is skipped
    // whole), and terms that stay finite.
    require(powers_bounded(p.moments, 2), kMlip4Invalid);
    require(mlip4_terms_finite(p), kMlip4Invalid);
    return p;
}

// ---------------------------------------------------------------- MLIP-2

Mlip2Params read_mlip2(const py::dict& config) {
    const py::dict payload = as_payload(py::object(config["_cuda_payload"]));
    Mlip2Params p;
    p.species = read_species(config);
    p.radial_coefficients = read_numeric_array(payload, "radial_coefficients");
    p.basic = required<std::vector<std::int32_t>>(payload, "alpha_index_basic");
    p.times = required<std::vector<std::int32_t>>(payload, "alpha_index_times");
    p.mapping = required<std::vector<std::int32_t>>(payload, "alpha_moment_mapping");
    const auto species_count = required<std::int32_t>(payload, "species_count");
    p.basis_size = required<std::int32_t>(payload, "radial_basis_size");
    p.funcs_count = required<std::int32_t>(payload, "radial_funcs_count");
    p.moments_count = required<std::int32_t>(payload, "alpha_moments_count");
    p.min_dist = required<double>(payload, "radial_min_dist");
    p.max_dist = required<double>(payload, "radial_max_dist");
    p.scaling = required<double>(payload, "scaling");
    p.repulsive = read_string(payload, "radial_basis_type", "RBChebyshev") == "RBChebyshev_repuls";
    p.feature_count = read_feature_count(config, 0);

    const std::int64_t S = length(p.species);
    const std::int64_t B = p.basis_size;
    const std::int64_t R = p.funcs_count;
    const std::int64_t M = p.moments_count;
    require(S >= 1, kMlip2Invalid);
    require(species_count == S, kMlip2Invalid);
    require(B >= 1 && B <= kMlip2MaxBasis, kMlip2Invalid);
    require(R >= 1 && R <= kMlip2MaxRadial, kMlip2Invalid);
    require(M >= 1, kMlip2Invalid);
    require(p.basic.size() % 4 == 0, kMlip2Invalid);
    require(p.times.size() % 4 == 0, kMlip2Invalid);
    require(p.feature_count == length(p.mapping) + 1, kMlip2Invalid);
    require(length(p.radial_coefficients) >= saturating_product(saturating_product(S, S), R * B), kMlip2Invalid);
    require(!(p.min_dist < 0.0), kMlip2Invalid);
    require(!(p.min_dist >= p.max_dist), kMlip2Invalid);
    require(p.feature_count >= 1, kMlip2Invalid);
    // Finite radii (a NaN passes the two comparisons above), at most 65536
    // slots (a larger count would leave every row zero), and basic record q
    // writes slot q.
    require(is_finite_number(p.min_dist) && is_finite_number(p.max_dist), kMlip2Invalid);
    require(M <= kMtpMaxSlots, kMlip2Invalid);
    require(length(p.basic) / 4 <= M, kMlip2Invalid);
    // Bounded powers, and a finite radial basis.
    require(powers_bounded(p.basic, 3), kMlip2Invalid);
    require(is_finite_number(p.scaling) && all_finite(p.radial_coefficients), kMlip2Invalid);
    return p;
}

// ---------------------------------------------------------------- generic

GenericMomentParams read_generic(const py::dict& config, const std::string& name) {
    GenericMomentParams p;
    p.species = read_required_species(config, name);
    p.basis_size = read_int(config, "radial_basis_size", 4);
    const std::int32_t funcs_count = read_int(config, "radial_funcs_count", 1);
    p.max_rank = read_int(config, "max_rank", 2);
    p.min_dist = read_double(config, "min_dist", 0.0);
    const double r_cut = read_double(config, "r_cut", 5.0);
    p.max_dist = read_double(config, "max_dist", r_cut);
    if (p.basis_size < 1 || funcs_count < 1) {
        throw std::invalid_argument("MTP radial basis sizes must be positive");
    }
    const std::int64_t S = length(p.species);
    const std::int64_t C = saturating_product(saturating_product(S, funcs_count), p.basis_size);
    // The layout count matters only for a layout the checks below accept.
    const bool sane_layout = C <= kGenericMaxChannels && p.max_rank >= 0 && p.max_rank <= kGenericMaxRank;
    p.feature_count = read_feature_count(config, sane_layout ? generic_layout_count(C, p.max_rank) : 0);
    require(p.feature_count >= 1, kGenericInvalid);
    require(C >= 1, kGenericInvalid);
    require(C <= kGenericMaxChannels, kGenericInvalid);
    require(p.max_rank >= 0 && p.max_rank <= kGenericMaxRank, kGenericInvalid);
    require(!(p.min_dist < 0.0), kGenericInvalid);
    require(!(p.min_dist >= p.max_dist), kGenericInvalid);
    // Finite radii: a NaN passes the two comparisons above.
    require(is_finite_number(p.min_dist) && is_finite_number(p.max_dist), kGenericInvalid);
    for (std::int32_t s = 0; s < S; ++s) {
        for (std::int32_t f = 0; f < funcs_count; ++f) {
            for (std::int32_t k = 0; k < p.basis_size; ++k) {
                p.channel_species.push_back(s);
                p.channel_indices.push_back(f * p.basis_size + k);
            }
        }
    }
    return p;
}

// The engine of this call, by the keys of the payload.
HostOutput compute_mtp(ComputeCall& call) {
    const py::dict& config = call.config;
    const py::object value = lookup_key(config, "_cuda_payload");
    if (!value.is_none()) {
        const py::dict payload = as_payload(value);
        if (payload.contains("model_parameters")) {
            const Mlip4Params params = read_mlip4(config);
            DeviceCall device = call.device();
            return compute_mtp_mlip4(device, params);
        }
        if (payload.contains("alpha_index_basic")) {
            const Mlip2Params params = read_mlip2(config);
            DeviceCall device = call.device();
            return compute_mtp_mlip2(device, params);
        }
    }
    const GenericMomentParams params = read_generic(config, call.name);
    DeviceCall device = call.device();
    return compute_generic_moments(device, params);
}

}  // namespace

std::unique_ptr<Descriptor> make(const std::string& /*name*/, const py::dict& /*config*/) {
    return make_extended(compute_mtp);
}

}  // namespace orbelix::cuda::families::mtp
