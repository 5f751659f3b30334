// Device helpers of the SOAP expansion, shared with the reciprocal-space LODE
// expansion: the real spherical harmonics recipe and the Gaussian-smeared
// modified spherical Bessel row of the tabulated radial basis. Header-inline
// so that every unit compiles its own copy (no relocatable device code).
#pragma once

#include <cuda_runtime.h>

#include <cmath>

namespace orbelix::cuda {

// Largest angular order the per-thread tables hold.
constexpr int kSoapMaxAngular = 20;
// Normalised associated Legendre values P(l, m), 0 <= m <= l <= 20.
constexpr int kSoapLegendreCapacity = (kSoapMaxAngular + 1) * (kSoapMaxAngular + 2) / 2;
// Harmonics Y(l, m), -l <= m <= l <= 20, at l^2 + l + m.
constexpr int kSoapHarmonicCapacity = (kSoapMaxAngular + 1) * (kSoapMaxAngular + 1);

// Unit direction of a displacement; +z for a vector shorter than 1e-6.
__host__ __device__ __forceinline__ void soap_unit_direction(double vx, double vy, double vz, double& x, double& y,
                                                             double& z) {
    const double length = sqrt(vx * vx + vy * vy + vz * vz);
    if (length < 1e-6) {
        x = 0.0;
        y = 0.0;
        z = 1.0;
        return;
    }
    x = vx / length;
    y = vy / length;
    z = vz / length;
}

// Real orthonormal spherical harmonics of the unit vector (x, y, z) for
// l = 0..l_max (l_max <= 20), without the Condon-Shortley phase:
// Y(1, -1), Y(1, 0), Y(1, 1) are sqrt(3 / (4 pi)) times y, z, x; m > 0
// carries cos(m phi), m < 0 carries sin(|m| phi). `legendre` receives
// (l_max + 1)(l_max + 2) / 2 normalised associated Legendre values at
// l (l + 1) / 2 + m, `harmonics` (l_max + 1)^2 values at l^2 + l + m.
__host__ __device__ inline void soap_real_harmonics(double x, double y, double z, int l_max, double* legendre,
                                                    double* harmonics) {
    const double rho = hypot(x, y);
    legendre[0] = 0.3989422804014327;  // 1 / sqrt(2 pi)
    if (l_max >= 1) {
        legendre[1] = sqrt(3.0) * z * legendre[0];
        legendre[2] = -sqrt(1.5) * rho * legendre[0];
    }
    for (int l = 2; l <= l_max; ++l) {
        const int row = l * (l + 1) / 2;
        const int previous = (l - 1) * l / 2;
        const int before = (l - 2) * (l - 1) / 2;
        const double ll = static_cast<double>(l) * l;
        const double lm1 = static_cast<double>(l - 1) * (l - 1);
        for (int m = 0; m <= l - 2; ++m) {
            const double mm = static_cast<double>(m) * m;
            legendre[row + m] = sqrt((4.0 * ll - 1.0) / (ll - mm)) *
                                (z * legendre[previous + m] -
                                 sqrt((lm1 - mm) / (4.0 * lm1 - 1.0)) * legendre[before + m]);
        }
        legendre[row + l - 1] = sqrt(2.0 * l + 1.0) * z * legendre[previous + l - 1];
        legendre[row + l] = -sqrt(1.0 + 1.0 / (2.0 * l)) * rho * legendre[previous + l - 1];
    }
    for (int l = 0; l <= l_max; ++l) {
        harmonics[l * l + l] = legendre[l * (l + 1) / 2] / sqrt(2.0);
    }
    double cos_phi = 1.0;
    double sin_phi = 0.0;
    if (rho > 2.220446049250313e-16) {
        cos_phi = x / rho;
        sin_phi = y / rho;
    }
    // K_m = (-1)^m cos(m phi), Q_m = (-1)^m sin(m phi).
    double k_previous = -cos_phi;
    double q_previous = sin_phi;
    double k_current = 1.0;
    double q_current = 0.0;
    for (int m = 1; m <= l_max; ++m) {
        const double k_next = -2.0 * cos_phi * k_current - k_previous;
        const double q_next = -2.0 * cos_phi * q_current - q_previous;
        k_previous = k_current;
        q_previous = q_current;
        k_current = k_next;
        q_current = q_next;
        for (int l = m; l <= l_max; ++l) {
            const double p = legendre[l * (l + 1) / 2 + m];
            harmonics[l * l + l + m] = p * k_current;
            harmonics[l * l + l - m] = p * q_current;
        }
    }
}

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
