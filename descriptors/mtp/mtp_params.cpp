// The checks that keep the moment-tensor kernels inside the tables of their
// parameter records and their rows finite.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "descriptors/mtp/mtp.h"
#include "math/checked.h"
#include "math/finite_bounds.h"
#include "math/scalar.h"

namespace orbelix::cuda {

namespace {

constexpr const char* kMlip4Invalid = "invalid MLIP-4 MTP CUDA evaluator payload";
constexpr const char* kMlip2Invalid = "invalid MLIP-2 MTP CUDA evaluator payload";
constexpr const char* kGenericInvalid = "invalid CUDA generic descriptor parameters";

// Whether the power fields of every record the kernel evaluates stay within
// the bound the kernels multiply out: powers a and b (and c when `with_z`)
// of the records whose radial function mu lies in 0 .. R - 1 and, without
// `with_z`, whose z power is at most 1 (the MLIP-4 kernel skips the others
// whole; the MLIP-2 kernel reads c too). Powers below 1 count as 0.
bool powers_bounded(const std::vector<std::int32_t>& records, std::int32_t funcs_count, bool with_z) {
    for (std::size_t record = 0; record + 3 < records.size(); record += 4) {
        const std::int32_t mu = records[record];
        const std::int32_t c = records[record + 3];
        if (mu < 0 || mu >= funcs_count || (!with_z && c > 1)) {
            continue;
        }
        const int powers = with_z ? 3 : 2;
        for (int field = 1; field <= powers; ++field) {
            if (records[record + field] > kMtpMaxMomentPower) {
                return false;
            }
        }
    }
    return true;
}

// True when the first `count` entries of `values` hold no NaN or infinity.
bool finite_prefix(const std::vector<double>& values, std::int64_t count) {
    for (std::int64_t k = 0; k < count && k < table_length(values); ++k) {
        if (!std::isfinite(values[static_cast<std::size_t>(k)])) {
            return false;
        }
    }
    return true;
}

// The program's coefficients that the kernel reads: the linear ones of
// linear evaluators whose id is present, the product ones of the terms of
// product evaluators.
bool mlip4_program_finite(const Mlip4Params& p) {
    const std::int64_t E = table_length(p.eval_kinds);
    for (std::int64_t e = 0; e < E; ++e) {
        const std::int32_t kind = p.eval_kinds[static_cast<std::size_t>(e)];
        if (kind == kMlip4Moment) {
            continue;
        }
        if (kind == kMlip4Linear) {
            for (std::int64_t term = 3 * e; term < 3 * e + 3; ++term) {
                if (p.eval_linear_ids[static_cast<std::size_t>(term)] >= 0 &&
                    !std::isfinite(p.eval_linear_coefficients[static_cast<std::size_t>(term)])) {
                    return false;
                }
            }
            continue;
        }
        const auto first = static_cast<std::size_t>(e);
        for (std::int64_t term = p.eval_product_offsets[first]; term < p.eval_product_offsets[first + 1]; ++term) {
            if (!std::isfinite(p.eval_product_coefficients[static_cast<std::size_t>(term)])) {
                return false;
            }
        }
    }
    return true;
}

// Whether the radial basis and the program stay finite at every pair the
// kernel evaluates: finite entries where the kernel reads them (the first
// S S R B parameters; the recurrence triples of basis functions 1 .. B - 1
// for the cinf kind, 2 .. B - 1 for the inverse-recursive kind; the two
// constants and the S radii of the damped kind; the program coefficients of
// mlip4_program_finite) and scale, and for the cinf kind a positive squared
// radius and an exponent exp_ratio / (1 - x) that exp() keeps finite for
// every x = q / qmax below the evaluation radius (largest at x = 0 for a
// ratio that is not positive, at the top of the range otherwise, and
// unbounded when that top reaches 1).
bool mlip4_terms_finite(const Mlip4Params& p) {
    const std::int64_t S = table_length(p.species);
    const std::int64_t B = p.basis_size;
    if (!finite_prefix(p.model_parameters, S * S * p.funcs_count * B) || !is_finite_number(p.scaling) ||
        !mlip4_program_finite(p)) {
        return false;
    }
    if (p.radial_kind == kMtpRadialInverseRecursive) {
        for (std::int64_t k = 2; k < B; ++k) {
            for (std::int64_t field = 0; field < 3; ++field) {
                if (!std::isfinite(p.radial_recursive[static_cast<std::size_t>(3 * (k - 1) + field)])) {
                    return false;
                }
            }
        }
    }
    if (p.radial_kind == kMtpRadialDamped && !finite_prefix(p.radial_vdw_params, S + 2)) {
        return false;
    }
    if (p.radial_kind != kMtpRadialCinf) {
        return true;
    }
    if (!finite_prefix(p.radial_recursive, 3 * (B - 1))) {
        return false;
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

}  // namespace

void Mlip4Params::check(std::int64_t model_species_count) const {
    const std::int64_t S = table_length(species);
    const std::int64_t B = basis_size;
    const std::int64_t R = funcs_count;
    const std::int64_t E = table_length(eval_kinds);
    const std::int64_t T = table_length(eval_product_left);
    require_valid(model_species_count == S, kMlip4Invalid);
    require_valid(S >= 1, kMlip4Invalid);
    require_valid(B >= 1 && B <= kMlip4MaxBasis, kMlip4Invalid);
    require_valid(radial_kind >= kMtpRadialCinf && radial_kind <= kMtpRadialDamped, kMlip4Invalid);
    require_valid(R >= 1 && R <= kMlip4MaxRadial, kMlip4Invalid);
    require_valid(is_finite_number(min_dist) && is_finite_number(max_dist), kMlip4Invalid);
    require_valid(min_dist >= 0.0, kMlip4Invalid);
    require_valid(min_dist < max_dist, kMlip4Invalid);
    require_valid(table_length(model_parameters) >= saturating_product(saturating_product(S, S), B * R), kMlip4Invalid);
    require_valid(moments.size() % 4 == 0 && moments.size() >= 4, kMlip4Invalid);
    require_valid(E >= 1, kMlip4Invalid);
    require_valid(table_length(eval_linear_ids) == 3 * E && table_length(eval_linear_coefficients) == 3 * E,
                  kMlip4Invalid);
    require_valid(table_length(eval_product_offsets) == E + 1, kMlip4Invalid);
    require_valid(table_length(eval_product_right) == T && table_length(eval_product_coefficients) == T &&
                      eval_product_offsets.back() == T,
                  kMlip4Invalid);
    require_valid(table_length(scalar_output_ids) == feature_count, kMlip4Invalid);
    if (radial_kind == kMtpRadialCinf && table_length(radial_recursive) < 3 * (B - 1)) {
        throw std::invalid_argument("MLIP-4 Cinf radial evaluator payload is incomplete");
    }
    if (radial_kind == kMtpRadialDamped && table_length(radial_vdw_params) < S + 2) {
        throw std::invalid_argument("MLIP-4 damped radial evaluator payload is incomplete");
    }
    for (const std::int32_t id : scalar_output_ids) {
        if (id < 0 || id >= E) {
            throw std::invalid_argument("MLIP-4 scalar output id is out of range");
        }
    }
    // The limits the kernel relies on: at most 65536 evaluators (a larger
    // program would leave every row zero), moment record m writes slot m,
    // every id names an evaluator, every product range lies inside the terms,
    // and the inverse-recursive recurrence has its triples.
    require_valid(E <= kMtpMaxSlots, kMlip4Invalid);
    require_valid(table_length(moments) / 4 <= E, kMlip4Invalid);
    for (const std::int32_t id : eval_linear_ids) {
        require_valid(id < E, kMlip4Invalid);
    }
    for (const std::int64_t offset : eval_product_offsets) {
        require_valid(offset >= 0 && offset <= T, kMlip4Invalid);
    }
    for (std::int64_t t = 0; t < T; ++t) {
        require_valid(eval_product_left[t] >= 0 && eval_product_left[t] < E && eval_product_right[t] >= 0 &&
                          eval_product_right[t] < E,
                      kMlip4Invalid);
    }
    require_valid(
        !(radial_kind == kMtpRadialInverseRecursive && B >= 3 && table_length(radial_recursive) < 3 * (B - 1)),
        kMlip4Invalid);
    // Bounded powers of x and y in the records the kernel evaluates, and
    // terms that stay finite.
    require_valid(powers_bounded(moments, funcs_count, false), kMlip4Invalid);
    require_valid(mlip4_terms_finite(*this), kMlip4Invalid);
}

void Mlip2Params::check(std::int64_t model_species_count) const {
    const std::int64_t S = table_length(species);
    const std::int64_t B = basis_size;
    const std::int64_t R = funcs_count;
    const std::int64_t M = moments_count;
    require_valid(S >= 1, kMlip2Invalid);
    require_valid(model_species_count == S, kMlip2Invalid);
    require_valid(B >= 1 && B <= kMlip2MaxBasis, kMlip2Invalid);
    require_valid(R >= 1 && R <= kMlip2MaxRadial, kMlip2Invalid);
    require_valid(M >= 1, kMlip2Invalid);
    require_valid(basic.size() % 4 == 0, kMlip2Invalid);
    require_valid(times.size() % 4 == 0, kMlip2Invalid);
    require_valid(feature_count == table_length(mapping) + 1, kMlip2Invalid);
    require_valid(table_length(radial_coefficients) >= saturating_product(saturating_product(S, S), R * B),
                  kMlip2Invalid);
    require_valid(!(min_dist < 0.0), kMlip2Invalid);
    require_valid(!(min_dist >= max_dist), kMlip2Invalid);
    require_valid(feature_count >= 1, kMlip2Invalid);
    // Finite radii (a NaN passes the two comparisons above), at most 65536
    // slots (a larger count would leave every row zero), and basic record q
    // writes slot q.
    require_valid(is_finite_number(min_dist) && is_finite_number(max_dist), kMlip2Invalid);
    require_valid(M <= kMtpMaxSlots, kMlip2Invalid);
    require_valid(table_length(basic) / 4 <= M, kMlip2Invalid);
    // Bounded powers in the records the kernel evaluates, and a radial basis
    // finite where it is read (the first S S R B coefficients).
    require_valid(powers_bounded(basic, funcs_count, true), kMlip2Invalid);
    require_valid(is_finite_number(scaling) && finite_prefix(radial_coefficients, S * S * R * B), kMlip2Invalid);
}

void check_generic_basis_sizes(std::int32_t basis_size, std::int32_t funcs_count) {
    if (basis_size < 1 || funcs_count < 1) {
        throw std::invalid_argument("MTP radial basis sizes must be positive");
    }
}

void GenericMomentParams::check(std::int64_t channels) const {
    require_valid(feature_count >= 1, kGenericInvalid);
    require_valid(channels >= 1, kGenericInvalid);
    require_valid(channels <= kGenericMaxChannels, kGenericInvalid);
    require_valid(max_rank >= 0 && max_rank <= kGenericMaxRank, kGenericInvalid);
    require_valid(!(min_dist < 0.0), kGenericInvalid);
    require_valid(!(min_dist >= max_dist), kGenericInvalid);
    // Finite radii: a NaN passes the two comparisons above.
    require_valid(is_finite_number(min_dist) && is_finite_number(max_dist), kGenericInvalid);
}

}  // namespace orbelix::cuda
