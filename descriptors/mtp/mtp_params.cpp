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
    // Bounded powers of x and y (a record with a z power above 1 is skipped
    // whole), and terms that stay finite.
    require_valid(powers_bounded(moments, 2), kMlip4Invalid);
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
    // Bounded powers, and a finite radial basis.
    require_valid(powers_bounded(basic, 3), kMlip2Invalid);
    require_valid(is_finite_number(scaling) && all_finite(radial_coefficients), kMlip2Invalid);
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
