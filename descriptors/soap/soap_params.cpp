// The checks of a SOAP parameter record: the sizes the kernels index with
// and the terms of a row that must stay finite.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "descriptors/soap/soap.h"
#include "math/checked.h"
#include "math/finite_bounds.h"
#include "math/scalar.h"

namespace orbelix::cuda {

namespace {

constexpr const char* kInvalidParameters = "invalid CUDA SOAP parameters";

// The cutoff the Gaussian tail reaches, whatever the basis: the range over
// which the terms below are bounded.
double tail_cutoff(const SoapParams& params) {
    return params.r_cut + params.sigma * kSoapGaussianTailWidths;
}

// A Gaussian width whose exponent factor 1 / (2 sigma^2) and graph cutoff
// r_cut + 3.72 sigma are numbers.
bool usable_width(double r_cut, double sigma) {
    return is_finite_number(sigma) && 1.0 / (2.0 * sigma * sigma) > 0.0 &&
           is_finite_number(1.0 / (2.0 * sigma * sigma)) && is_finite_number(r_cut + sigma * kSoapGaussianTailWidths);
}

// The GTO terms of a pair at any distance r up to the graph cutoff, with
// a = 1 / (2 sigma^2) and base = a + alpha: (a + alpha)^-(l + 3/2), the
// power r^l a^l and exp(-a alpha r^2 / base) (which grows with r for a
// negative alpha) must all be finite.
bool finite_gto_terms(const SoapParams& params) {
    const double a = 1.0 / (2.0 * params.sigma * params.sigma);
    const double cutoff = tail_cutoff(params);
    for (std::int32_t l = 0; l <= params.l_max; ++l) {
        if (!is_finite_number(std::pow(cutoff, l) * std::pow(a, l))) {
            return false;
        }
        for (std::int32_t k = 0; k < params.n_max; ++k) {
            const double alpha = params.alphas[static_cast<std::size_t>(l * params.n_max + k)];
            const double base = a + alpha;
            if (!(base > 0.0) || !is_finite_number(std::pow(base, -(l + 1.5))) ||
                !finite_exponential(-(a * alpha * (cutoff * cutoff)) / base)) {
                return false;
            }
        }
    }
    return true;
}

// The largest magnitude of the weight of a pair at a distance r in
// [0, cutoff] (the self-pair weight w0 included); NaN when it is not finite
// somewhere. poly: c base^m with base in [0, 1], unbounded at r = r0 for
// m < 0; pow and exp: c / D with D = d + g(x), x = r / r0, monotone in x, so
// D must keep one sign between its values at the two ends of the range.
double largest_weight(const SoapWeightingParams& w, double cutoff) {
    for (const double value : {w.r0, w.c, w.d, w.m, w.w0}) {
        if (!is_finite_number(value)) {
            return NAN;
        }
    }
    const double self = w.has_w0 ? std::fabs(w.w0) : 0.0;
    const double x_end = w.r0 > 0.0 ? cutoff / w.r0 : 0.0;
    double low = 0.0;
    double high = 0.0;
    switch (w.function) {
        case kWeightPoly:
            return w.m >= 0.0 ? std::max(self, std::fabs(w.c)) : NAN;
        case kWeightPow:
            low = w.d + std::pow(1e-30, w.m);
            high = w.d + std::pow(x_end > 1e-30 ? x_end : 1e-30, w.m);
            break;
        case kWeightExp:
            low = w.d + 1.0;
            high = w.d + std::exp(-x_end);
            break;
        default:
            return std::max(self, 1.0);
    }
    if (!(low > 0.0 && high > 0.0) && !(low < 0.0 && high < 0.0)) {
        return NAN;
    }
    return std::max({self, std::fabs(w.c / low), std::fabs(w.c / high)});
}

std::int64_t layout_feature_count(const SoapParams& params) {
    return soap_feature_count(static_cast<std::int64_t>(params.species.size()), params.n_max, params.l_max,
                              params.compression);
}

}  // namespace

double SoapParams::graph_cutoff() const {
    return radial_basis == kSoapGto ? tail_cutoff(*this) : r_cut;
}

void SoapParams::check_orders() const {
    require_valid(n_max >= 1 && n_max <= kSoapMaxRadial && l_max >= 0 && l_max <= kSoapMaxAngular && r_cut > 0.0 &&
                      sigma > 0.0 && is_finite_number(r_cut) && usable_width(r_cut, sigma),
                  kInvalidParameters);
}

std::int64_t SoapParams::check_layout() const {
    const std::int64_t F = layout_feature_count(*this);
    require_int32_size(F);
    require_feature_columns(F, "SOAP");
    return F;
}

void SoapParams::check_feature_count(std::int64_t configured) const {
    require_valid(configured == layout_feature_count(*this), "CUDA SOAP feature count does not match its layout");
}

void SoapParams::check_payload() const {
    const std::uint64_t N = static_cast<std::uint64_t>(n_max);
    const std::uint64_t L = static_cast<std::uint64_t>(l_max) + 1;
    const std::uint64_t grid_size = radial_grid.size();
    if (radial_basis == kSoapPolynomial) {
        require_valid(grid_size >= 2 && radial_weights.size() == grid_size && radial_values.size() == N * grid_size,
                      "CUDA SOAP polynomial payload has an invalid shape");
    } else {
        require_valid(alphas.size() == N * L && betas.size() == N * L * N, "CUDA SOAP GTO payload has an invalid shape");
    }
    const bool finite_payload = radial_basis == kSoapPolynomial
                                    ? all_finite(radial_grid) && all_finite(radial_weights) && all_finite(radial_values)
                                    : all_finite(betas) && finite_gto_terms(*this);
    require_valid(finite_payload, kInvalidParameters);
}

void SoapParams::check_species_weights() const {
    // A weight enters the power spectrum squared.
    for (const double weight : species_weights) {
        require_valid(is_finite_number(weight * weight), kInvalidParameters);
    }
}

void SoapParams::check_weighting() const {
    // A pair's weight is its species weight times its distance weight, and
    // it enters the power spectrum squared.
    double largest_species = 0.0;
    for (const double weight : species_weights) {
        largest_species = std::max(largest_species, std::fabs(weight));
    }
    const double largest = largest_weight(weighting, tail_cutoff(*this)) * largest_species;
    require_valid(is_finite_number(largest * largest), kInvalidParameters);
}

void SoapParams::check_kernel_sizes() const {
    // The kernels carry the species count, the node count, the feature count
    // and every offset inside a feature row in 32 bits.
    require_int32_size(static_cast<std::int64_t>(species.size()));
    require_int32_size(layout_feature_count(*this));
    require_int32_size(static_cast<std::int64_t>(radial_grid.size()));
}

}  // namespace orbelix::cuda
