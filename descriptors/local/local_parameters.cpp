#include "descriptors/local/local_parameters.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace orbelix::cuda {

namespace {

// NaN and both infinities fail.
bool is_finite(double value) {
    return std::fabs(value) <= std::numeric_limits<double>::max();
}

}  // namespace

std::int64_t LocalDescriptorParameters::features_per_atom(std::int32_t kind) const {
    const bool valid = is_finite(cutoff) && cutoff > 0.0 && is_finite(density_width) && density_width > 0.0 &&
                       max_radial >= 0 && max_angular >= 0 && is_finite(k_cutoff) && k_cutoff > 0.0 &&
                       exponent > 0 && is_finite(radial_radius) && radial_radius > 0.0;
    if (!valid) {
        throw std::invalid_argument("invalid local descriptor descriptor parameters");
    }
    if (species.empty()) {
        throw std::invalid_argument("species must not be empty");
    }
    const std::int64_t s = static_cast<std::int64_t>(species.size());
    // Both orders are non-negative int32 here, so the increments cannot wrap
    // except at INT32_MAX, which is widened before the addition.
    const std::int64_t nr = static_cast<std::int64_t>(max_radial) + 1;
    const std::int64_t lp = static_cast<std::int64_t>(max_angular) + 1;
    if (kind == kLocalRadialSpectrum) {
        return s * s * nr;
    }
    if (kind == kLocalPowerSpectrum) {
        return s * ((s * (s + 1)) / 2) * lp * nr * nr;
    }
    return s * s * nr * lp * lp;
}

}  // namespace orbelix::cuda
