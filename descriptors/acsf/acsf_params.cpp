// The checks that keep the ACSF kernel's row offsets in 32 bits and its
// rows finite.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "descriptors/acsf/acsf.h"
#include "math/checked.h"
#include "math/finite_bounds.h"
#include "math/scalar.h"

namespace orbelix::cuda {

namespace {

[[noreturn]] void refuse_values(const char* key) {
    throw std::invalid_argument(std::string(key) + " has values that give non-finite ACSF terms");
}

// Refuses parameter rows whose terms are not finite somewhere inside the
// cutoff: non-finite entries, a G2 Gaussian exp(-eta (r - Rs)^2) that
// overflows for r in [0, r_cut] (eta negative), a G3 kappa r_cut beyond the
// doubles, and a G4/G5 product A exp(-eta (d_j^2 + d_k^2 + r_jk^2)), with the
// angular factor A = 2 ((1 + lambda cos)/2)^zeta, that can overflow
// (negative zeta diverges where the base vanishes). The cutoff itself is the
// graph builder's to refuse.
void check_finite_terms(const AcsfParams& params) {
    const double r_cut = params.r_cut;
    if (!(is_finite_number(r_cut) && r_cut > 0.0)) {
        return;
    }
    for (std::size_t k = 0; k + 1 < params.g2.size(); k += 2) {
        if (!finite_gaussian(params.g2[k], params.g2[k + 1], r_cut)) {
            refuse_values("g2_params");
        }
    }
    for (const double kappa : params.g3) {
        if (!is_finite_number(kappa * r_cut)) {
            refuse_values("g3_params");
        }
    }
    const double span = 3.0 * (r_cut * r_cut);
    for (const auto& [key, rows] : {std::pair<const char*, const std::vector<double>*>{"g4_params", &params.g4},
                                    std::pair<const char*, const std::vector<double>*>{"g5_params", &params.g5}}) {
        for (std::size_t k = 0; k + 2 < rows->size(); k += 3) {
            const double eta = (*rows)[k];
            const double zeta = (*rows)[k + 1];
            const double lambda = (*rows)[k + 2];
            if (!is_finite_number(eta) || !is_finite_number(zeta) || !is_finite_number(lambda) || zeta < 0.0) {
                refuse_values(key);
            }
            const double exponent = std::max(-eta * 0.0, -eta * span);
            const double base = (1.0 + std::fabs(lambda)) / 2.0;
            const double angular = 2.0 * std::pow(base, zeta);
            if (std::isnan(exponent) || !is_finite_number(angular) ||
                !finite_exponential(exponent + std::log(angular > 0.0 ? angular : 1.0))) {
                refuse_values(key);
            }
        }
    }
}

}  // namespace

std::int64_t AcsfParams::feature_count() const {
    const auto S = static_cast<std::int64_t>(species.size());
    const auto K2 = static_cast<std::int64_t>(g2.size() / 2);
    const auto K3 = static_cast<std::int64_t>(g3.size());
    const auto K4 = static_cast<std::int64_t>(g4.size() / 3);
    const auto K5 = static_cast<std::int64_t>(g5.size() / 3);
    const std::int64_t pair_blocks = saturating_product(S, S + 1) / 2;
    return saturating_sum(saturating_product(S, 1 + K2 + K3), saturating_product(pair_blocks, K4 + K5));
}

void AcsfParams::check() const {
    check_finite_terms(*this);
    // The kernel computes the row width and every offset inside a row in 32
    // bits: the count is formed in 64 bits and refused beyond int32.
    const std::int64_t F = feature_count();
    require_int32_size(F);
    require_feature_columns(F, "ACSF");
}

}  // namespace orbelix::cuda
