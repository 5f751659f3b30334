// The radial functions of the "C00PSMLFF" expansion: spherical Bessel
// functions j_l by the upward recurrence, the four cutoff functions of the
// analytic basis, and the Catmull-Rom interpolation of a tabulated basis.
//
// Header-inline __host__ __device__ code (no relocatable device code).
#pragma once

#include <cuda_runtime.h>

#include <math.h>

#include <cstdint>

#include "descriptors/c00ps_mlff/c00ps_cutoff_kind.h"
#include "math/scalar.h"

namespace orbelix::cuda {

// j_l(x): for |x| < 1e-4 the leading series (three terms for l = 0, two
// for l >= 1), otherwise sin x / x, sin x / x^2 - cos x / x and the upward
// recurrence j_(k+1) = (2k + 1) j_k / x - j_(k-1). The recurrence loses
// digits for x well below l; the descriptor's basis is defined with it.
// sin x and cos x come from sincospi(x / pi), whose argument reduction is
// exact: kernels then make no out-of-line call (which would spill).
__host__ __device__ inline double c00ps_spherical_bessel(int l, double x) {
    if (fabs(x) < 1e-4) {
        const double x2 = x * x;
        if (l == 0) {
            return 1.0 - x2 / 6.0 + x2 * x2 / 120.0;
        }
        double power = 1.0;
        double double_factorial = 1.0;
        const double magnitude = fabs(x);
        for (int k = 1; k <= l; ++k) {
            power *= magnitude;
            double_factorial *= 2.0 * k + 1.0;
        }
        if ((l & 1) != 0 && x < 0.0) {
            power = -power;
        }
        return power / double_factorial * (1.0 - x2 / (2.0 * (2.0 * l + 3.0)));
    }
    double s;
    double c;
    sincospi(x / kPi, &s, &c);
    double before = s / x;  // j_0
    if (l == 0) {
        return before;
    }
    double last = s / (x * x) - c / x;  // j_1
    for (int k = 1; k < l; ++k) {
        const double next = (2.0 * k + 1.0) * last / x - before;
        before = last;
        last = next;
    }
    return last;
}

// fc(r) for 0 < r <= r_cut of the kind (see C00psCutoffKind).
__host__ __device__ inline double c00ps_cutoff(int kind, double r, double r_cut) {
    if (kind == kC00psCutoffBp) {
        return 0.5 * (cospi(r / r_cut) + 1.0);  // cos(pi r / r_cut)
    }
    if (kind == kC00psCutoffMo) {
        const double t = 4.0 * r / r_cut - 3.0;
        if (t < -1.0) {
            return 1.0;
        }
        if (t >= 1.0) {
            return 0.0;
        }
        return (t * t * t - 3.0 * t + 2.0) / 4.0;
    }
    const double r_in = r_cut > 0.5 ? r_cut - 0.5 : r_cut / 2.0;
    double value = 1.0;
    if (r > r_in) {
        const double a = r_cut * r_cut;
        const double b = r_in * r_in;
        const double span = a - b;
        value = (a - r * r) * (a - r * r) * (a + 2.0 * r * r - 3.0 * b) / (span * span * span);
    }
    if (kind == kC00psCutoffWmc) {
        const double h = r / 2.0;
        const double h2 = h * h;
        value /= 1.0 + h2 * h2 * h2 * h;
    }
    return value;
}

// Catmull-Rom interpolation at r of `samples` values taken at
// r = k r_cut / (samples - 1), the end samples repeated beyond the ends; r is
// clamped to [0, r_cut], so r = r_cut reads the last sample. `table` is a
// pointer or a read-only view of one.
template <typename Table>
__host__ __device__ inline double c00ps_catmull_rom(const Table& table, std::int32_t samples, double r,
                                                    double r_cut) {
    double u = r / r_cut;
    u = u < 0.0 ? 0.0 : (u > 1.0 ? 1.0 : u);
    u *= samples - 1;
    std::int32_t k = static_cast<std::int32_t>(u);
    if (k > samples - 2) {
        k = samples - 2;
    }
    const double t = u - k;
    double y[4];
    for (int q = 0; q < 4; ++q) {
        std::int32_t index = k + q - 1;
        index = index < 0 ? 0 : (index > samples - 1 ? samples - 1 : index);
        y[q] = table[index];
    }
    return y[1] + 0.5 * t *
                      ((y[2] - y[0]) +
                       t * ((2.0 * y[0] - 5.0 * y[1] + 4.0 * y[2] - y[3]) + t * (3.0 * (y[1] - y[2]) + y[3] - y[0])));
}

}  // namespace orbelix::cuda
