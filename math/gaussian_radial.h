// The Gaussian radial integral of the local spherical expansion: the smooth
// cutoff, the factors of one neighbour distance, the confluent series of the
// integral of a Gaussian density over a Gaussian-type basis function and the
// orthonormalised radial row of one angular channel. Shared by the local
// pipeline, the per-pair expansion and the host calculators.
//
// Header-inline __host__ __device__ functions: each unit compiles its own
// copy, so no relocatable device code is needed.
#pragma once

#include <cuda_runtime.h>

#include <math.h>

#include <cstdint>

#include "math/scalar.h"

namespace orbelix::cuda {

// Smooth cutoff: 1 up to cutoff - w, a cosine switch down to 0 at the cutoff,
// 0 beyond, with the window w = min(0.5, cutoff).
__host__ __device__ __forceinline__ double local_cutoff_function(double r, double cutoff) {
    if (r >= cutoff) {
        return 0.0;
    }
    const double window = cutoff < 0.5 ? cutoff : 0.5;
    if (cutoff - window >= r) {
        return 1.0;
    }
    return cosine_cutoff(r - cutoff + window, window);
}

// Factors of one neighbour distance r shared by every (l, n) of the radial
// integral of a normalised Gaussian density of width w.
struct LocalGaussianFactors {
    double r;
    double a;              // 1 / (2 w^2)
    double x;              // a r
    double gaussian;       // exp(-a r^2)
    double normalization;  // (pi / w^2)^(3/4)
    double log_normalization;
};

__host__ __device__ __forceinline__ LocalGaussianFactors local_gaussian_factors(double r, double density_width) {
    LocalGaussianFactors f;
    f.r = r;
    f.a = 1.0 / (density_width * density_width + density_width * density_width);
    f.x = f.a * r;
    f.gaussian = exp(-f.x * r);
    f.normalization = pow(3.141592653589793 / (density_width * density_width), 0.75);
    f.log_normalization = log(f.normalization);
    return f;
}

// (a r)^l, with 1 for l = 0 (also at r = 0).
__host__ __device__ __forceinline__ double local_x_power(const LocalGaussianFactors& f, int l) {
    return l == 0 ? 1.0 : pow(f.x, static_cast<double>(l));
}

// (a + b)^(-(n + l + 3) / 2), the power the series needs.
__host__ __device__ __forceinline__ double local_radial_power(double a, double b, int n, int l) {
    return pow(a + b, -((static_cast<double>(n) + l + 3.0) * 0.5));
}

// 1F1(alpha; beta; z) by its series, summed until a term falls below 2e-15
// of the sum (at most 9999 terms). The ratio of consecutive terms does not
// depend on the running term, so its division stays off the chain of
// multiplications. kScaled: the partial sums are rescaled by 2^-900 whenever
// they pass 2^900 (for arguments whose 1F1 overflows), and the logarithm of
// the factor they lost is added to *log_scale.
template <bool kScaled>
__host__ __device__ __forceinline__ double confluent_series_sum(double z, double alpha, double beta,
                                                                double* log_scale) {
    double sum = 1.0;
    double term = 1.0;
    for (int k = 1; k <= 9999; ++k) {
        const double ratio = z * (alpha + k - 1.0) / ((beta + k - 1.0) * k);
        term = term * ratio;
        sum = sum + term;
        if (fabs(term) <= 2e-15 * fabs(sum)) {
            break;
        }
        if (kScaled && sum > 8.452712498170644e270) {  // 2^900
            sum *= 1.1830521861667747e-271;            // 2^-900
            term *= 1.1830521861667747e-271;
            *log_scale += 623.8324625039508;  // 900 log 2
        }
    }
    return sum;
}

__host__ __device__ __forceinline__ double local_confluent_series(double z, double alpha, double beta) {
    double unused = 0.0;
    return confluent_series_sum<false>(z, alpha, beta, &unused);
}

// log 1F1(alpha; beta; z) by the scaled series.
__host__ __device__ __forceinline__ double local_log_confluent_series(double z, double alpha, double beta) {
    double log_scale = 0.0;
    const double sum = confluent_series_sum<true>(z, alpha, beta, &log_scale);
    return log(sum) + log_scale;
}

// The sum 1 + sum_k (beta - alpha)_k (1 - alpha)_k / (k! z^k) of the
// asymptotic expansion of 1F1, thirty correction terms (fewer when it
// terminates).
__host__ __device__ __forceinline__ double local_asymptotic_series(double z, double alpha, double beta) {
    const double step = -1.0 / z;
    double sum = 1.0;
    double term = 1.0;
    for (int k = 1; k <= 30; ++k) {
        const double ratio = (beta - alpha + k - 1.0) * (alpha - k) / k * step;
        term = term * ratio;
        if (term == 0.0) {
            break;  // the expansion terminates; further terms add zero
        }
        sum = sum + term;
    }
    return sum;
}

// Radial integral of the Gaussian density at distance r over basis function
// n of channel l:
//   I = (pi/w^2)^(3/4) e^(-a r^2) (a r)^l Gamma(alpha)/Gamma(beta)
//       (a + b)^(-alpha) 1F1(alpha; beta; z),
// alpha = (n + l + 3)/2, beta = l + 3/2, z = a^2 r^2 / (a + b).
// `b` is the basis exponent, `gamma_value` Gamma(alpha), `gamma_denominator`
// Gamma(beta), `x_power` local_x_power(f, l) and `power` local_radial_power.
//
// The confluent series converges quickly and is exact to rounding for small
// z; for large z the asymptotic expansion with thirty correction terms is
// used. The asymptotic expansion only reaches full double accuracy once z
// is well above l^2 / 4 (at l = 31 it errs by 1e-7 just above z = 30), so
// the series, whose terms are all positive, covers z up to max(30, l^2 / 4);
// at that bound it needs fewer than 400 terms (the limit of 9999 terms
// leaves room for the higher orders of the host calculators).
// kWideExponents (the host calculators, whose orders go beyond 31): where
// a r^2 passes 700 on the series' side (high orders with a narrow density),
// e^(-a r^2) leaves the range of normal doubles and 1F1 overflows soon
// after, so the integral is formed from logarithms there, the series summed
// in scaled form. At the device's orders the series' side ends at z = 240,
// so that a r^2 only passes 700 for basis exponents far above a.
template <bool kWideExponents = false>
__host__ __device__ __forceinline__ double local_radial_integral(const LocalGaussianFactors& f, int l, int n,
                                                                  double b, double gamma_value,
                                                                  double gamma_denominator, double x_power,
                                                                  double power) {
    const double c = f.a + b;
    const double z = f.x * (f.x / c);
    const double alpha = (static_cast<double>(n) + l + 3.0) * 0.5;
    const double beta = static_cast<double>(l) + 1.5;
    const double series_limit = 0.25 * l * l;
    if ((z <= 30.0 || z <= series_limit) && (!kWideExponents || f.x * f.r <= 700.0)) {
        const double sum = local_confluent_series(z, alpha, beta);
        return (f.normalization * f.gaussian * x_power) * ((gamma_value / gamma_denominator) * sum * power);
    }
    if (z <= 30.0 || z <= series_limit) {
        return exp(f.log_normalization - f.x * f.r + l * log(f.x) + log(gamma_value / gamma_denominator) -
                   alpha * log(c) + local_log_confluent_series(z, alpha, beta));
    }
    const double sum = local_asymptotic_series(z, alpha, beta);
    // z - a r^2 = -a b r^2 / (a + b), formed without the difference of two
    // large numbers: for a narrow density (a r^2 of 1e12 and more) the
    // difference loses every digit and its exponential turns into 0 or inf.
    const double shrink = -(b * (f.a / c)) * f.r * f.r;
    return exp(shrink + f.log_normalization + l * log(f.x) - alpha * log(c) + (alpha - beta) * log(z)) * sum;
}

// The power (a + b_n)^(-(n + l + 3) / 2) of the radial integral: read from a
// table of the channel, or computed on the spot.
struct TabulatedRadialPowers {
    const double* powers;  // the channel's nr powers
    __host__ __device__ __forceinline__ double operator()(const LocalGaussianFactors&, double, int n, int) const {
        return powers[n];
    }
};
struct ComputedRadialPowers {
    __host__ __device__ __forceinline__ double operator()(const LocalGaussianFactors& f, double b, int n,
                                                          int l) const {
        return local_radial_power(f.a, b, n, l);
    }
};

// Orthonormalised radial row of channel l at one distance:
//   out[k] = sum over n of I(l, n) O[n][k], k < nr,
// with I the radial integral above (kWideExponents as there). `exponents`
// and `gamma_values` hold the channel's nr entries, `orthonormalization` its
// nr x nr rows. The tables are pointers or read-only views of them
// (runtime/read_only.h).
template <bool kWideExponents = false, typename Powers, typename Table>
__host__ __device__ __forceinline__ void radial_channel_row(const LocalGaussianFactors& f, int l, int nr,
                                                           const Table& exponents, const Table& gamma_values,
                                                           double gamma_denominator, const Table& orthonormalization,
                                                           Powers powers, double* __restrict__ out) {
    for (int k = 0; k < nr; ++k) {
        out[k] = 0.0;
    }
    const double x_power = local_x_power(f, l);
    for (int n = 0; n < nr; ++n) {
        const double b = exponents[n];
        const double integral =
            local_radial_integral<kWideExponents>(f, l, n, b, gamma_values[n], gamma_denominator, x_power,
                                                  powers(f, b, n, l));
        const auto coefficients = orthonormalization + static_cast<std::int64_t>(n) * nr;
        for (int k = 0; k < nr; ++k) {
            out[k] += integral * coefficients[k];
        }
    }
}

// The power table of all channels: powers[l nr + n] (a pointer or a
// read-only view of one).
template <typename Table>
struct TabulatedChannelPowers {
    Table powers;
    int nr;
    __host__ __device__ __forceinline__ double operator()(const LocalGaussianFactors&, double, int n, int l) const {
        return powers[l * nr + n];
    }
};
template <typename Table>
TabulatedChannelPowers(Table, int) -> TabulatedChannelPowers<Table>;

// The orthonormalised radial rows of every channel l = 0 .. L at one
// distance: out[l nr + k] = sum over n of I(l, n) O_l[n][k], with the tables
// of all channels concatenated over l (exponents[l nr + n], gamma_values
// [l nr + n], gamma_denominators[l], orthonormalization[(l nr + n) nr + k]).
// The same integrals as radial_channel_row, with what the channels share
// worked out once per basis function: c = a + b, z, their logarithms and,
// on the asymptotic branch, the exponential, whose exponent does not depend
// on l (l log x - (l/2) log c - (l/2) log z = l log(x / sqrt(c z)) = 0, since
// c z = x^2). Each out[l nr + k] sums over n in increasing order, as the
// single-channel row does.
template <int L, typename Powers, typename Table>
__host__ __device__ __forceinline__ void radial_channel_rows(const LocalGaussianFactors& f, int nr,
                                                            const Table& exponents, const Table& gamma_values,
                                                            const Table& gamma_denominators,
                                                            const Table& orthonormalization, Powers powers,
                                                            double* __restrict__ out) {
    for (int k = 0; k < (L + 1) * nr; ++k) {
        out[k] = 0.0;
    }
    double x_powers[L + 1];
    for (int l = 0; l <= L; ++l) {
        x_powers[l] = local_x_power(f, l);
    }
    for (int n = 0; n < nr; ++n) {
        // Shared by the channels whose exponent b equals the last one seen.
        double shared_b = 0.0;
        double c = 0.0;
        double z = 0.0;
        double exponential = 0.0;
        bool have_exponential = false;
        bool have_b = false;
        for (int l = 0; l <= L; ++l) {
            const int at = l * nr + n;
            const double b = exponents[at];
            if (!have_b || b != shared_b) {
                shared_b = b;
                have_b = true;
                c = f.a + b;
                z = f.x * f.x / c;
                have_exponential = false;
            }
            const double alpha = (static_cast<double>(n) + l + 3.0) * 0.5;
            const double beta = static_cast<double>(l) + 1.5;
            double integral;
            if (z <= 30.0 || z <= 0.25 * l * l) {
                const double sum = local_confluent_series(z, alpha, beta);
                integral = (f.normalization * f.gaussian * x_powers[l]) *
                           ((gamma_values[at] / gamma_denominators[l]) * sum * powers(f, b, n, l));
            } else {
                if (!have_exponential) {
                    const double alpha0 = (static_cast<double>(n) + 3.0) * 0.5;
                    exponential =
                        exp(z + f.log_normalization - f.x * f.r - alpha0 * log(c) + (alpha0 - 1.5) * log(z));
                    have_exponential = true;
                }
                integral = exponential * local_asymptotic_series(z, alpha, beta);
            }
            const auto coefficients = orthonormalization + static_cast<std::int64_t>(at) * nr;
            double* row = out + l * nr;
            for (int k = 0; k < nr; ++k) {
                row[k] += integral * coefficients[k];
            }
        }
    }
}

}  // namespace orbelix::cuda
