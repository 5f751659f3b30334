// Special functions of the reciprocal-space LODE expansion: the exponential
// integral, the Fourier transform of the smeared 1/r^p potential and the
// radial integral of the Gaussian-type basis against a spherical Bessel
// function. Header-inline __host__ __device__ code so that the device kernel
// and the host code (driver checks, host calculators, tests) evaluate exactly
// the same arithmetic.
#pragma once

#include <cuda_runtime.h>

#include <math.h>

#include "math/scalar.h"

namespace orbelix::cuda {

constexpr double kLodeSqrtHalfPi = 1.2533141373155001;  // sqrt(pi / 2)
constexpr double kLodeEulerGamma = 0.5772156649015329;

// Kummer's function M(a, b, -z) of the radial integral: the transformed
// series e^-z M(b - a, b, z) is summed up to this argument, the
// large-argument expansion beyond it.
constexpr double kLodeAsymptoticStart = 300.0;
// Term limits of the two non-terminating forms. The transformed series needs
// about 450 terms at z = 300; the expansion converges in a few dozen above it.
constexpr int kLodeKummerTerms = 1000;
constexpr int kLodeAsymptoticTerms = 200;
// Above this exponent the terminating form is combined in logarithms so that
// e^-z cannot underflow on its own while the product is still representable.
constexpr double kLodeDirectExponentLimit = 600.0;

// Exponential integral E1(x) = integral from x to infinity of e^-t / t, x > 0:
// the power series below 1, the continued fraction from 1 on.
__host__ __device__ inline double lode_exponential_integral(double x) {
    if (x < 1.0) {
        double sum = 0.0;
        double power = 1.0;  // (-x)^n / n!
        for (int n = 1; n <= 199; ++n) {
            power *= -x / static_cast<double>(n);
            const double term = power / static_cast<double>(n);
            sum += term;
            const double scale = fabs(sum) > 1.0 ? fabs(sum) : 1.0;
            if (fabs(term) < 2e-16 * scale) {
                break;
            }
        }
        return -kLodeEulerGamma - log(x) - sum;
    }
    // e^-x / (x + 1 - 1 / (x + 3 - 4 / (x + 5 - ...))), evaluated from the
    // depth 8 + ceil(160 / x) upward: that depth holds the truncation below
    // the rounding for every x >= 1, and the backward evaluation keeps the
    // result within about one rounding of E1.
    const double reach = 160.0 / x;
    const int depth = 8 + (reach < 200.0 ? static_cast<int>(ceil(reach)) : 200);
    double f = x + 2.0 * depth + 1.0;
    for (int i = depth; i >= 1; --i) {
        f = (x + (2.0 * i - 1.0)) - static_cast<double>(i) * static_cast<double>(i) / f;
    }
    return exp(-x) / f;
}

// Fourier transform v_p(k) of the potential 1/r^p of a Gaussian charge of
// width w (p = 1..9), through the closed forms of
// x^((p - 3) / 2) Gamma((3 - p) / 2, x) at x = w^2 k^2 / 2; 0 for |k| <= 1e-12.
__host__ __device__ inline double lode_potential(double k, double w, int p) {
    if (k <= 1e-12) {
        return 0.0;
    }
    const double x = w * w * k * k / 2.0;
    if (p == 1) {
        return 4.0 * kPi * exp(-x) / (k * k);
    }
    const double e = exp(-x);
    const double root = sqrt(x);
    double phi = 0.0;
    switch (p) {
        case 2:
            phi = sqrt(kPi / x) * erfc(root);
            break;
        case 3:
            phi = lode_exponential_integral(x);
            break;
        case 4:
            phi = 2.0 * (e - sqrt(kPi * x) * erfc(root));
            break;
        case 5:
            phi = e - x * lode_exponential_integral(x);
            break;
        case 6:
            phi = ((2.0 - 4.0 * x) * e + 4.0 * kSqrtPi * x * root * erfc(root)) / 3.0;
            break;
        case 7:
            phi = ((1.0 - x) * e + x * x * lode_exponential_integral(x)) / 2.0;
            break;
        case 8:
            phi = (2.0 / 15.0) * ((4.0 * x * x - 2.0 * x + 3.0) * e - 4.0 * kSqrtPi * x * x * root * erfc(root));
            break;
        case 9:
            phi = ((x * x - x + 2.0) * e - x * x * x * lode_exponential_integral(x)) / 6.0;
            break;
        default:
            return 0.0;
    }
    const double c = kPi * kSqrtPi * pow(2.0 * w * w, (3.0 - p) / 2.0) / tgamma(p / 2.0);
    return c * phi;
}

// Gamma(m / 2) for an integer m that is not zero or a negative even number,
// by the recurrence from Gamma(1) or Gamma(1/2).
__host__ __device__ inline double lode_gamma_half(int m) {
    double x = (m % 2 == 0) ? 1.0 : 0.5;
    double value = (m % 2 == 0) ? 1.0 : kSqrtPi;
    const double target = 0.5 * m;
    while (x < target) {
        value *= x;
        x += 1.0;
    }
    while (x > target) {
        x -= 1.0;
        value /= x;
    }
    return value;
}

// The series 1 + t_1 + t_2 + ..., t_j = next(t_(j - 1), j) with t_0 = 1,
// summed until a term is at most `tolerance` times the sum: writes the sum
// and returns true, or returns false when `terms` terms do not get there.
template <typename Next>
__host__ __device__ inline bool lode_series(int terms, double tolerance, const Next& next, double* sum) {
    double term = 1.0;
    double total = 1.0;
    for (int j = 1; j <= terms; ++j) {
        term = next(term, j);
        total += term;
        if (fabs(term) <= tolerance * fabs(total)) {
            *sum = total;
            return true;
        }
    }
    return false;
}

// Radial integral of primitive function n (width s, prefactor P = sqrt(2)^n
// s^(n + 3)) in channel l at wavenumber k:
//   I = integral over r >= 0 of r^(n + 2) exp(-r^2 / (2 s^2)) j_l(k r)
//     = sqrt(pi / 2) P q^l Gamma(a) / Gamma(b) M(a, b, -z),
// q = k s / sqrt 2, z = q^2, a = (n + l + 3) / 2, b = l + 3/2; gamma_value is
// Gamma(a) and gamma_denominator Gamma(b) from the radial basis.
//
// M(a, b, -z) for z > 0, d = b - a = (l - n) / 2:
// - n >= l with n - l even: M = e^-z M(d, b, z), a finite sum;
// - otherwise up to z = kLodeAsymptoticStart the same transform as a series
//   (positive terms for d > 0, a few alternating leading terms for d < 0);
// - beyond, M = Gamma(b) / Gamma(d) z^-a sum_s (a)_s (1 - d)_s / (s! z^s),
//   which drops only terms of relative order e^-z.
// Writes the integral and returns true; returns false (value untouched)
// when a series did not converge within its term limit or the result is
// not finite, that is whenever the value could not be computed accurately.
__host__ __device__ inline bool lode_radial_integral(int l, int n, double k, double s, double prefactor,
                                                     double gamma_value, double gamma_denominator, double* value) {
    const double ks = k * s;
    const double q = ks / 1.4142135623730951;
    const double z = ks * ks / 2.0;
    const double a = 0.5 * (n + l + 3);
    const double b = l + 1.5;
    const double d = 0.5 * (l - n);
    const double scale = kLodeSqrtHalfPi * prefactor * (gamma_value / gamma_denominator);
    double result = 0.0;
    if (z == 0.0) {
        result = scale * (l == 0 ? 1.0 : 0.0);
    } else if (n >= l && (n - l) % 2 == 0) {
        const int terms = (n - l) / 2;
        double term = 1.0;
        double sum = 1.0;
        for (int j = 1; j <= terms; ++j) {
            term = term * (j - 1 - terms) * z / ((b + j - 1) * j);
            sum += term;
        }
        if (z <= kLodeDirectExponentLimit) {
            result = scale * pow(q, static_cast<double>(l)) * (exp(-z) * sum);
        } else if (sum != 0.0 && scale != 0.0) {
            const double magnitude = exp(log(fabs(scale)) + l * log(q) + log(fabs(sum)) - z);
            result = ((sum < 0.0) != (scale < 0.0)) ? -magnitude : magnitude;
        }
    } else if (z <= kLodeAsymptoticStart) {
        double sum = 0.0;
        const auto next = [&](double term, int j) { return term * (d + j - 1) * z / ((b + j - 1) * j); };
        if (!lode_series(kLodeKummerTerms, 1e-16, next, &sum)) {
            return false;
        }
        result = scale * pow(q, static_cast<double>(l)) * (exp(-z) * sum);
    } else {
        double sum = 0.0;
        const auto next = [&](double term, int j) { return term * (a + j - 1) * (1.0 - d + j - 1) / (j * z); };
        if (!lode_series(kLodeAsymptoticTerms, 1e-17, next, &sum)) {
            return false;
        }
        // q^l z^-a = z^(-(n + 3) / 2); Gamma(b) cancels.
        result = kLodeSqrtHalfPi * prefactor * (gamma_value / lode_gamma_half(l - n)) *
                 (pow(z, -0.5 * (n + 3)) * sum);
    }
    if (!(fabs(result) <= 1.7976931348623157e308)) {
        return false;
    }
    *value = result;
    return true;
}

}  // namespace orbelix::cuda
