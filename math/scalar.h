// Small scalar helpers shared by kernels and host checks.
#pragma once

#include <cuda_runtime.h>

#include <math.h>

#include <cstdint>

namespace orbelix::cuda {

constexpr double kPi = 3.141592653589793;
constexpr double kSqrtPi = 1.772453850905516;  // sqrt(pi), correctly rounded

// False for NaN and both infinities; the same test in kernels and host code.
__host__ __device__ inline bool is_finite_number(double x) {
    return fabs(x) <= 1.7976931348623157e308;
}

// x^2 + y^2 + z^2 in this association: (x x + y y) + z z.
__host__ __device__ __forceinline__ double squared_length(double x, double y, double z) {
    return (x * x + y * y) + z * z;
}

// Pair distance from a squared length: sqrt(d2) for d2 > 0, else 0 (NaN and
// negative squares included).
__host__ __device__ __forceinline__ double pair_distance(double d2) {
    return d2 > 0.0 ? sqrt(d2) : 0.0;
}

// The cosine switch (cos(pi r / r_cut) + 1) / 2: 1 at r = 0, 0 at r_cut.
// Callers decide what happens outside [0, r_cut].
__host__ __device__ __forceinline__ double cosine_cutoff(double r, double r_cut) {
    return 0.5 * (cos(kPi * r / r_cut) + 1.0);
}

// Position of `number` in the species table (a pointer, or anything indexed
// like one), -1 when absent.
template <typename Table>
__host__ __device__ inline int species_index(std::int32_t number, const Table& species, std::int32_t species_count) {
    for (int s = 0; s < species_count; ++s) {
        if (species[s] == number) {
            return s;
        }
    }
    return -1;
}

}  // namespace orbelix::cuda
