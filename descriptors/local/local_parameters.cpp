/*
 * Validates the local descriptor parameters and sizes the per-atom feature row. features_per_atom
 * checks the scalars and the species list, then hands the three factors to
 * checked_local_feature_count. That function refuses any factor, product or count the 32-bit
 * device indices cannot hold.
 */
#include "descriptors/local/local_parameters.h"

#include <cmath>
#include <stdexcept>

#include "math/checked.h"

namespace orbelix::cuda {

// Each factor must fit int32 before local_feature_count multiplies. Products formed through the
// lambda throw CudaOutOfMemory on int64 overflow, and the final count must fit int32 as well.
std::int64_t checked_local_feature_count(std::int32_t kind, std::int64_t s, std::int64_t nr, std::int64_t lp) {
    constexpr const char* overflow = "CUDA local descriptor sizes exceed int32 capacity";
    for (const std::int64_t factor : {s, nr, lp}) {
        if (!fits_int32(factor)) {
            throw CudaOutOfMemory(overflow);
        }
    }
    const std::int64_t count = local_feature_count(
        kind, s, nr, lp, [&](std::int64_t a, std::int64_t b) { return checked_product(a, b, overflow); });
    if (!fits_int32(count)) {
        throw CudaOutOfMemory(overflow);
    }
    return count;
}

// The value checks come first and throw before the empty-species check. For example, 2 species,
// max_radial 7 and max_angular 5 give the factors 2, 8 and 6.
std::int64_t LocalDescriptorParameters::features_per_atom(std::int32_t kind) const {
    const bool valid = std::isfinite(cutoff) && cutoff > 0.0 && std::isfinite(density_width) && density_width > 0.0 &&
                       max_radial >= 0 && max_angular >= 0 && std::isfinite(k_cutoff) && k_cutoff > 0.0 &&
                       exponent > 0 && std::isfinite(radial_radius) && radial_radius > 0.0;
    if (!valid) {
        throw std::invalid_argument("invalid local descriptor descriptor parameters");
    }
    if (species.empty()) {
        throw std::invalid_argument("species must not be empty");
    }
    // Both orders are non-negative int32 here, so the increments cannot wrap
    // except at INT32_MAX, which is widened before the addition.
    return checked_local_feature_count(kind, static_cast<std::int64_t>(species.size()),
                                       static_cast<std::int64_t>(max_radial) + 1,
                                       static_cast<std::int64_t>(max_angular) + 1);
}

}  // namespace orbelix::cuda
