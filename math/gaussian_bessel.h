// The Gaussian-smeared modified spherical Bessel row: the angular integral of
// a Gaussian density over a sphere, per angular order. Used by the tabulated
// radial bases of SOAP.
//
// Header-inline __host__ __device__ code (no relocatable device code).
#pragma once

#include <cuda_runtime.h>

#include <math.h>

namespace orbelix::cuda {

// Argument below which the upward recurrence of the modified spherical
// Bessel functions loses accuracy at order l_max (it amplifies rounding by
// roughly (2l + 1)!!^2 / X^(2l + 1)); below it the row is built downward from
// power series, which is stable for every argument.
__host__ __device__ __forceinline__ double soap_bessel_upward_threshold(int l_max) {
    return 2.0 + 0.15 * static_cast<double>(l_max) * static_cast<double>(l_max);
}

// Power series s_l(X) = (2l + 1)!! i_l(X) / X^l = sum over k of
// (X^2 / 2)^k / (k! (2l + 3)(2l + 5)...(2l + 2k + 1)); all terms positive.
__host__ __device__ inline double soap_bessel_series(double x_squared, int l) {
    const double half = 0.5 * x_squared;
    double term = 1.0;
    double sum = 1.0;
    for (int k = 1; k <= 500; ++k) {
        term *= half / (static_cast<double>(k) * (2.0 * l + 2.0 * k + 1.0));
        sum += term;
        if (term <= 1e-17 * sum) {
            break;
        }
    }
    return sum;
}

// row[l] = exp(-(r^2 + r_g^2) / (2 sigma^2)) i_l(r r_g / sigma^2) for
// l = 0..l_max (l_max <= 20), i_l the modified spherical Bessel function of
// the first kind: the angular integral of a Gaussian of width sigma centred
// at distance r, over the sphere of radius r_g, per harmonic (without 4 pi).
// `row` holds l_max + 2 values (the last one is scratch).
__host__ __device__ inline void soap_gaussian_bessel_row(double r, double r_g, double sigma, int l_max, double* row) {
    const double two_sigma_squared = 2.0 * sigma * sigma;
    if (r <= 1e-14) {
        row[0] = exp(-(r_g * r_g) / two_sigma_squared);
        for (int l = 1; l <= l_max; ++l) {
            row[l] = 0.0;
        }
        return;
    }
    const double x = r * r_g / (sigma * sigma);
    if (x / 2.0 <= 1e-30) {
        for (int l = 0; l <= l_max; ++l) {
            row[l] = 0.0;
        }
        return;
    }
    if (x >= soap_bessel_upward_threshold(l_max)) {
        const double near = exp(-((r_g - r) * (r_g - r)) / two_sigma_squared);
        const double far = exp(-((r + r_g) * (r + r_g)) / two_sigma_squared);
        row[0] = (near - far) / (2.0 * x);
        if (l_max >= 1) {
            row[1] = (near + far - 2.0 * row[0]) / (2.0 * x);
        }
        for (int k = 2; k <= l_max; ++k) {
            const double value = row[k - 2] - (2.0 * k - 1.0) / x * row[k - 1];
            row[k] = value > 0.0 ? value : 0.0;
        }
        return;
    }
    // Downward: s_(l-1) = s_l + X^2 s_(l+1) / ((2l + 1)(2l + 3)), seeded by
    // the series at l_max + 1 and l_max; then i_l = X^l / (2l + 1)!! s_l.
    const double x_squared = x * x;
    row[l_max + 1] = soap_bessel_series(x_squared, l_max + 1);
    row[l_max] = soap_bessel_series(x_squared, l_max);
    for (int l = l_max; l >= 1; --l) {
        row[l - 1] = row[l] + x_squared * row[l + 1] / ((2.0 * l + 1.0) * (2.0 * l + 3.0));
    }
    const double gaussian = exp(-(r * r + r_g * r_g) / two_sigma_squared);
    double power = 1.0;  // X^l / (2l + 1)!!
    for (int l = 0; l <= l_max; ++l) {
        if (l > 0) {
            power *= x / (2.0 * l + 1.0);
        }
        row[l] = gaussian * row[l] * power;
    }
}

}  // namespace orbelix::cuda
