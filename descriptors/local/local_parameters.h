// Parameters of the local spherical-expansion descriptors ("SphericalExpansion",
// "SoapRadialSpectrum", "SoapPowerSpectrum") and their feature counts. Also
// read by the host reference calculators.
#pragma once

#include <cstdint>
#include <vector>

namespace orbelix::cuda {

// Descriptor kind selector ("SphericalExpansion", "SoapRadialSpectrum",
// "SoapPowerSpectrum"); the value 1 is not used.
enum LocalDescriptorKind : std::int32_t {
    kLocalSphericalExpansion = 0,
    kLocalRadialSpectrum = 2,
    kLocalPowerSpectrum = 3,
};

// Length of one feature row of the kind for s species, nr = max_radial + 1
// radial and lp = max_angular + 1 angular channels (any kind other than 2 and
// 3 counts as the spherical expansion). `times` multiplies two counts: plain,
// or checked where the sizes come from outside. All factors are at least 1,
// so a checked product overflows exactly when the count does not fit.
template <typename T, typename Times>
T local_feature_count(std::int32_t kind, T s, T nr, T lp, Times times) {
    if (kind == 2) {
        return times(times(s, s), nr);
    }
    if (kind == 3) {
        return times(times(times(times(s, times(s, s + 1) / 2), lp), nr), nr);
    }
    return times(times(times(times(s, s), nr), lp), lp);
}

inline std::int64_t local_feature_count(std::int32_t kind, std::int64_t s, std::int64_t nr, std::int64_t lp) {
    return local_feature_count(kind, s, nr, lp, [](std::int64_t a, std::int64_t b) { return a * b; });
}

// The same count for non-negative s, nr and lp, formed in checked 64-bit
// arithmetic and refused when it, or a factor, leaves the int32 range that
// the kernels index rows with: CudaOutOfMemory "CUDA local descriptor sizes
// exceed int32 capacity". Never wraps.
std::int64_t checked_local_feature_count(std::int32_t kind, std::int64_t s, std::int64_t nr, std::int64_t lp);

struct LocalDescriptorParameters {
    std::vector<std::int32_t> species;  // atomic numbers; position = species index
    double cutoff = 6.0;
    double density_width = 0.3;
    std::int32_t max_radial = 6;   // max_radial + 1 radial functions
    std::int32_t max_angular = 4;  // angular orders 0 .. max_angular
    double k_cutoff = 2.5;         // long-range expansion of the host calculators
    std::int32_t exponent = 1;
    double radial_radius = 6.0;
    std::int32_t num_threads = 0;  // thread count of the host calculators

    // Validates the record and returns the length of one feature row for the
    // kind (any kind other than 2 and 3 counts as the spherical expansion).
    // Throws std::invalid_argument "invalid local descriptor descriptor
    // parameters" or "species must not be empty", and CudaOutOfMemory for a
    // count beyond int32 (checked_local_feature_count).
    std::int64_t features_per_atom(std::int32_t kind) const;
};

}  // namespace orbelix::cuda
