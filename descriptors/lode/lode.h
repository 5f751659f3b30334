// "LodeSphericalExpansion": per atom, the potential of the Gaussian-smeared
// atoms of each species (a 1/r^p interaction) summed over the periodic
// structure in reciprocal space and expanded on the orthonormalised Gaussian
// radial basis times real spherical harmonics.
#pragma once

#include <cstdint>
#include <vector>

#include "graphs/device_call.h"
#include "runtime/host_output.h"

namespace orbelix::cuda {

// Largest angular order (the harmonics table of one thread) and the largest
// radial size a thread keeps the contracted radial values for.
constexpr int kLodeMaxAngular = 20;
constexpr int kLodeMaxRadial = 32;

struct LodeParams {
    std::vector<std::int32_t> species;  // not empty
    double cutoff = 6.0;
    double density_width = 0.3;
    std::int32_t max_radial = 6;
    std::int32_t max_angular = 4;
    double k_cutoff = 2.5;
    std::int32_t exponent = 1;  // p of 1/r^p, 1 to 9
    double radial_radius = 6.0;

    // Positive finite cutoff, density width, k_cutoff and radial radius,
    // max_radial >= 0, max_angular in 0 .. 20 and exponent in 1 .. 9
    // (std::invalid_argument "invalid CUDA LODE parameters"), then the
    // species count and the radial size within int32 (CudaOutOfMemory);
    // returns the row length (lode_feature_count).
    std::int64_t check() const;
    // The configured feature count against the row length:
    // std::invalid_argument "CUDA LODE feature count mismatch".
    void check_feature_count(std::int64_t configured) const;
};

// S^2 (max_radial + 1) (max_angular + 1)^2, refused (CudaOutOfMemory) beyond
// int64.
std::int64_t lode_feature_count(std::int64_t species, std::int32_t max_radial, std::int32_t max_angular);

HostOutput compute_lode(DeviceCall& call, const LodeParams& params);

}  // namespace orbelix::cuda
