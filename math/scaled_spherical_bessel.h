// Exponentially scaled modified spherical Bessel functions of the first
// kind, e^{-x} i_l(x) for l = 0 .. max_l and x >= 0: finite for every x,
// where i_l itself overflows beyond x ~ 709.
//
// Below x = 1 the power series of i_l (x^l / (2l + 1)!! times
// sum_k (x^2 / 4)^k / (k! (l + 3/2)_k), stopped after the first added term at
// most 1e-16 of the running sum, at most 80 terms after the first) times
// e^{-x}; from x = 1 on the closed forms
//   e^{-x} i_0(x) = (1 - e^{-2x}) / (2x),
//   e^{-x} i_1(x) = ((x - 1) + (x + 1) e^{-2x}) / (2x^2)
// and the upward recurrence f_(l+1) = f_(l-1) - (2l + 1) f_l / x, which the
// scaling leaves unchanged. Upward recurrence loses relative accuracy for
// l well above x (near x = 1 the highest orders carry ~1e-3 relative error
// at l = 8), which stays far below the scale of f_0.
//
// Header-inline __host__ __device__ code.
#pragma once

#include <cuda_runtime.h>

#include <math.h>

namespace orbelix::cuda {

// out[l] = e^{-x} i_l(x), l = 0 .. max_l; x >= 0 (0 gives 1, 0, 0, ...).
__host__ __device__ __forceinline__ void scaled_spherical_bessel_i(int max_l, double x, double* out) {
    if (x < 1.0) {
        const double scale = exp(-x);
        const double quarter_x2 = 0.25 * x * x;
        double leading = 1.0;  // x^l / (2l + 1)!!
        for (int l = 0; l <= max_l; ++l) {
            if (l > 0) {
                leading = x > 0.0 ? leading * x / (2.0 * l + 1.0) : 0.0;
            }
            double term = leading;
            double sum = leading;
            for (int k = 0; k < 80; ++k) {
                term = term * quarter_x2 / ((k + 1.0) * (k + l + 1.5));
                sum += term;
                if (fabs(term) <= 1e-16 * fabs(sum)) {
                    break;
                }
            }
            out[l] = scale * sum;
        }
        return;
    }
    const double e2 = exp(-2.0 * x);
    out[0] = (1.0 - e2) / (2.0 * x);
    if (max_l >= 1) {
        out[1] = ((x - 1.0) + (x + 1.0) * e2) / (2.0 * x * x);
    }
    for (int l = 1; l < max_l; ++l) {
        out[l + 1] = out[l - 1] - (2.0 * l + 1.0) * out[l] / x;
    }
}

}  // namespace orbelix::cuda
