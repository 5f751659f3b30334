// The checks that give every MBTR setting a meaning in the kernel, and the
// settings derived from the configured ones.
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "descriptors/mbtr/mbtr.h"
#include "math/checked.h"
#include "math/finite_bounds.h"
#include "math/scalar.h"

namespace orbelix::cuda {

namespace {

std::int64_t checked_size_product(std::int64_t a, std::int64_t b) {
    return checked_product(a, b, "requested CUDA output buffer is too large");
}

}  // namespace

double MbtrParams::cutoff() const {
    double r = r_cut;
    if (geometry != kAtomicNumber) {
        if (!(r > 0.0)) {
            r = grid_max;
        }
        if (weighting == kExp && scale > 0.0) {
            const double c = geometry == kAngle || geometry == kCosine ? 0.5 : 1.0;
            const double bound = -std::log(threshold) * c / scale;
            if (bound > r) {
                r = bound;
            }
        }
    }
    return r;
}

std::int64_t MbtrParams::feature_count() const {
    const auto S = static_cast<std::int64_t>(species.size());
    const std::int64_t bins = n;
    const std::int64_t pairs = checked_size_product(S, S + 1) / 2;
    switch (geometry) {
        case kAtomicNumber:
            return checked_size_product(bins, S);
        case kDistance:
        case kInverseDistance:
            return local ? checked_size_product(bins, S + 1) : checked_size_product(bins, pairs);
        default:
            if (local) {
                return checked_size_product(bins, checked_size_product(S + 1, 3 * S + 2) / 2);
            }
            return checked_size_product(bins, checked_size_product(S, pairs));
    }
}

void MbtrParams::check() const {
    if (geometry < kAtomicNumber || geometry > kCosine || weighting < kUnity || weighting > kSmoothCutoff ||
        normalization < kNormNone || normalization > kNormValleOganov) {
        throw std::invalid_argument("unsupported MBTR geometry, weighting or normalization code");
    }
    const double delta = n >= 2 ? (grid_max - grid_min) / static_cast<double>(n - 1) : 0.0;
    // The bin kernel also forms the reach 8 sigma, the Gaussian height
    // sigma sqrt(2 pi), 1 / (sigma sqrt 2) and 1 / (2 delta): each must be a
    // finite number too.
    const bool usable_sigma = is_finite_number(sigma) && sigma > 0.0 && is_finite_number(8.0 * sigma * kSqrt2Pi) &&
                              is_finite_number(1.0 / (sigma * kSqrt2));
    if (n < 2 || !is_finite_number(grid_min) || !is_finite_number(grid_max) || !(grid_max > grid_min) ||
        !usable_sigma || !is_finite_number(delta) || !(delta > 0.0) || !is_finite_number(1.0 / (2.0 * delta))) {
        throw std::invalid_argument("MBTR grid needs n >= 2, max > min and sigma > 0");
    }
    if (weighting == kSmoothCutoff && !(is_finite_number(sharpness) && sharpness > 0.0)) {
        throw std::invalid_argument("MBTR smooth_cutoff sharpness must be positive");
    }
    // exp(-scale r) over the distances a term sums (three of them, each at
    // most twice the cutoff, for the angle terms).
    if (weighting == kExp && geometry != kAtomicNumber &&
        !(is_finite_number(scale) && is_finite_number(threshold) && finite_exponential(-scale * (6.0 * cutoff())))) {
        throw std::invalid_argument("MBTR exp weighting needs a finite scale and threshold that keep the weights finite");
    }
    require_int32_size(table_length(species));
    require_feature_columns(feature_count(), "MBTR");
}

}  // namespace orbelix::cuda
