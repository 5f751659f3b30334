// The radial and angular factors of the "SOAPTurbo" density expansion: the
// orthonormal radial coefficients of one Gaussian atomic density on the
// polynomial basis sqrt(2n + 7) (1 - x)^(n + 3) of x = r / rcut_hard (with,
// for "poly3gauss", a normalised Gaussian as the last raw function), the
// centre atom's Gaussian term of "poly3gauss", and the scaled modified
// spherical Bessel values exp(-y) i_l(y) of the angular factor.
//
// Header-inline __host__ __device__ code (no relocatable device code); all
// arithmetic is double precision and every per-evaluation array is a fixed
// per-thread array of kSoapTurboMaxAlpha entries.
#pragma once

#include <cuda_runtime.h>

#include <math.h>

namespace orbelix::cuda {

// Largest radial count of one species (10 polynomials plus the Gaussian).
constexpr int kSoapTurboMaxAlpha = 11;
// Largest angular degree of the expansion.
constexpr int kSoapTurboMaxDegree = 20;

constexpr double kSoapTurboSqrtHalfPi = 1.2533141373155001;   // sqrt(pi / 2)
constexpr double kSoapTurboSqrtTwoOverPi = 0.7978845608028654;  // sqrt(2 / pi)
constexpr double kSoapTurboSqrtEightOverPi = 1.5957691216057308;  // sqrt(8 / pi)
constexpr double kSoapTurboFourthRootPi = 1.3313353638003897;   // pi^(1/4)
constexpr double kSoapTurboTwoSqrtPi = 3.5449077018110318;      // 2 sqrt(pi)

// The settings shared by every evaluation of one call.
struct SoapTurboRadialSetup {
    double rcut_hard;  // rc
    double rs;         // rcut_soft / rcut_hard, in (0, 1]
    double nf;         // width parameter of the soft-region filter
    int enhancement;   // 1 or 2: radial enhancement; anything else: none
    bool gauss;        // "poly3gauss": the last raw function is the Gaussian
};

// The basis of one species.
// `Matrix` is a pointer, or a read-only view of one (runtime/read_only.h).
template <typename Matrix>
struct SoapTurboSpeciesBasis {
    int alpha;               // radial functions, 1 .. kSoapTurboMaxAlpha
    double sigma_r;          // radial width
    double sigma_r_scaling;  // growth of the radial width with distance
    double amplitude;        // exponent of the distance damping; 0: none
    Matrix transform;        // alpha x alpha, row-major
};
template <typename Matrix>
SoapTurboSpeciesBasis(int, double, double, double, Matrix) -> SoapTurboSpeciesBasis<Matrix>;

// Amplitude of the density at scaled distance x_j and scaled width sigma
// (`weight` is the central weight for the centre atom, 1 for neighbours);
// 0 when the density contributes nothing.
__host__ __device__ inline double soap_turbo_amplitude(double x_j, double sigma, double amplitude_exponent,
                                                       double weight, int enhancement) {
    double amp = 1.0 / sigma;
    if (amplitude_exponent != 0.0) {
        const double b = 1.0 + 2.0 * x_j * x_j * x_j - 3.0 * x_j * x_j;
        if (b <= 1e-10) {
            return 0.0;
        }
        amp *= exp(amplitude_exponent * log(b));  // b^a without pow's out-of-line call in kernels
    }
    amp *= weight;
    if (enhancement == 1) {
        amp *= x_j + kSoapTurboSqrtTwoOverPi * sigma;
    } else if (enhancement == 2) {
        amp *= x_j * x_j + sigma * sigma + kSoapTurboSqrtEightOverPi * sigma * x_j;
    }
    return amp;
}

// Inner region: out[n] = sqrt(2n + 7) I_(n+3), n < polys, with
// I_m = integral over [0, rs] of (1 - x)^m exp(-(x - x_j)^2 / (2 sigma^2))
// by the three-term recurrence from the error-function closed form of I_0.
// The upper-limit value E_s = exp(-(rs - x_j)^2 / (2 sigma^2)) is kept for
// rs = 1 too (there only I_1 carries it, since (1 - rs)^m vanishes for
// m >= 1), so I_m is the stated integral for every rs and continuous as rs
// approaches 1.
__host__ __device__ inline void soap_turbo_inner_integrals(int polys, double x_j, double sigma, double rs,
                                                           double* out) {
    const double s2 = sigma * sigma;
    const double dr = 1.0 - rs;
    const double root2_sigma = 1.4142135623730951 * sigma;
    const double e_s = exp(-(rs - x_j) * (rs - x_j) / (2.0 * s2));
    const double e_0 = exp(-x_j * x_j / (2.0 * s2));
    const double one_minus = 1.0 - x_j;
    double before = sigma * kSoapTurboSqrtHalfPi * (erf((rs - x_j) / root2_sigma) - erf(-x_j / root2_sigma));  // I_0
    double last = one_minus * before + s2 * e_s - s2 * e_0;                                                        // I_1
    double dr_power = 1.0;  // dr^m
    for (int m = 1; m <= polys + 1; ++m) {
        dr_power *= dr;
        const double next = one_minus * last + m * s2 * before + s2 * dr_power * e_s - s2 * e_0;  // I_(m+1)
        before = last;
        last = next;
        const int n = m - 2;  // next is I_(n+3)
        if (n >= 0) {
            out[n] = sqrt(2.0 * n + 7.0) * next;
        }
    }
}

// Soft region [rs, 1] under the filter exp(-(x - rs)^2 / (2 q)),
// q = (1 - rs)^2 / nf^2: returns the prefactor pref of the filtered density
// pref exp(-(x - x_f)^2 / (2 sigma_f^2)) and writes out[n] = sqrt(2n + 7)
// J_(n+3), n < polys. The recurrence starts as the established descriptor
// codes start it, without the boundary term at x = 1 in J_1 (trained models
// depend on it). Returns 0 (out untouched) when the region is skipped:
// rs = 1, rs - x_j >= 4 sigma, or a prefactor that underflows.
__host__ __device__ inline double soap_turbo_soft_integrals(int polys, double x_j, double sigma, double rs, double nf,
                                                            double* out) {
    if (rs == 1.0 || rs - x_j >= 4.0 * sigma) {
        return 0.0;
    }
    const double s2 = sigma * sigma;
    const double dr = 1.0 - rs;
    const double q = dr * dr / (nf * nf);
    const double pref = exp(-(rs - x_j) * (rs - x_j) / (2.0 * (q + s2)));
    if (pref == 0.0) {
        return 0.0;
    }
    const double sigma_f = (dr * sigma / nf) / sqrt(q + s2);
    const double s2f = sigma_f * sigma_f;
    const double x_f = (x_j * q + rs * s2) / (q + s2);
    const double root2_sigma = 1.4142135623730951 * sigma_f;
    const double e_f = exp(-(rs - x_f) * (rs - x_f) / (2.0 * s2f));
    const double one_minus = 1.0 - x_f;
    double before = sigma_f * kSoapTurboSqrtHalfPi * (erf((1.0 - x_f) / root2_sigma) - erf((rs - x_f) / root2_sigma));
    double last = one_minus * before - s2f * e_f;
    double dr_power = 1.0;
    for (int m = 1; m <= polys + 1; ++m) {
        dr_power *= dr;
        const double next = one_minus * last + m * s2f * before - s2f * dr_power * e_f;
        before = last;
        last = next;
        const int n = m - 2;
        if (n >= 0) {
            out[n] = sqrt(2.0 * n + 7.0) * next;
        }
    }
    return pref;
}

// Overlap over [0, inf) of the normalised radial Gaussian
// sqrt(2 / sigma_0) pi^(-1/4) exp(-x^2 / (2 sigma_0^2)) with the density
// exp(-(x - x_j)^2 / (2 sigma^2)).
__host__ __device__ inline double soap_turbo_gaussian_overlap(double x_j, double sigma, double sigma_0) {
    const double g = sqrt(sigma_0 * sigma_0 + sigma * sigma);
    return sqrt(2.0 / sigma_0) * (sigma_0 * sigma * kSoapTurboSqrtHalfPi * exp(-x_j * x_j / (2.0 * g * g)) / g) *
           (1.0 + erf(x_j * sigma_0 / (sigma * 1.4142135623730951 * g))) / kSoapTurboFourthRootPi;
}

// Orthonormal radial coefficients R[0 .. alpha - 1] of the density of a
// neighbour at distance r (0 and `weight` = the central weight for the
// centre atom with "poly3"; 1 for neighbours). Returns false, R untouched,
// when the density contributes nothing.
template <typename Matrix>
__host__ __device__ inline bool soap_turbo_radial_coefficients(double r, const SoapTurboRadialSetup& setup,
                                                               const SoapTurboSpeciesBasis<Matrix>& basis,
                                                               double weight, double* R) {
    const double rc = setup.rcut_hard;
    const double x_j = r / rc;
    const double sigma = (basis.sigma_r + basis.sigma_r_scaling * r) / rc;
    const double amp = soap_turbo_amplitude(x_j, sigma, basis.amplitude, weight, setup.enhancement);
    if (amp == 0.0) {
        return false;
    }
    const int alpha = basis.alpha;
    const int polys = setup.gauss ? alpha - 1 : alpha;
    double inner[kSoapTurboMaxAlpha];
    double soft[kSoapTurboMaxAlpha];
    soap_turbo_inner_integrals(polys, x_j, sigma, setup.rs, inner);
    const double pref = soap_turbo_soft_integrals(polys, x_j, sigma, setup.rs, setup.nf, soft);
    double combined[kSoapTurboMaxAlpha];
    for (int n = 0; n < polys; ++n) {
        combined[n] = amp * (pref != 0.0 ? pref * soft[n] + inner[n] : inner[n]);
    }
    if (setup.gauss) {
        combined[alpha - 1] = amp * soap_turbo_gaussian_overlap(x_j, sigma, basis.sigma_r / rc);
    }
    const double scale = sqrt(rc);
    for (int n = 0; n < alpha; ++n) {
        double sum = 0.0;
        for (int k = 0; k < alpha; ++k) {
            sum += basis.transform[n * alpha + k] * combined[k];
        }
        R[n] = scale * sum;
    }
    return true;
}

// The "poly3gauss" centre term delta[0 .. alpha - 1] of species c, added to
// the real part of the (0, 0) coefficient of its channels: sigma_r and
// sigma_t are the species' unscaled widths, weight its central weight,
// column its alpha Gaussian-column values (a pointer or a read-only view of
// one).
template <typename Matrix, typename Column>
__host__ __device__ inline void soap_turbo_central_gaussian(const SoapTurboRadialSetup& setup,
                                                            const SoapTurboSpeciesBasis<Matrix>& basis, double sigma_t,
                                                            double weight, const Column& column, double* delta) {
    const double rc = setup.rcut_hard;
    const double sigma_r = basis.sigma_r;
    double e = 1.0;
    if (setup.enhancement == 1) {
        e = kSoapTurboSqrtTwoOverPi * sigma_r / rc;
    } else if (setup.enhancement == 2) {
        e = sigma_r * sigma_r / (rc * rc);
    }
    const double factor = sqrt(sigma_r / 2.0) * e * weight * kSoapTurboTwoSqrtPi * kSoapTurboFourthRootPi * rc * rc *
                          rc / (sigma_r * sigma_t * sigma_t);
    const int alpha = basis.alpha;
    for (int n = 0; n < alpha; ++n) {
        double sum = 0.0;
        for (int k = 0; k < alpha; ++k) {
            sum += basis.transform[n * alpha + k] * column[k];
        }
        delta[n] = factor * sum;
    }
}

// The descriptor's own evaluation of exp(-y) i_l(y) (math/scaled_spherical_bessel.h
// has the accurate one): trained models depend on these thresholds.
// iota[l] = exp(-y) i_l(y), y = x^2, l = 0 .. l_max (l_max <= 20), by the
// closed forms of orders 0 and 1 and the upward recurrence, each replaced by
// its leading power where the form loses its digits (x < 1e-7 for order 0,
// y < 1e-4 for order 1, y^l / (2l + 1)!! times l below 1e-7 from order 2).
__host__ __device__ inline void soap_turbo_scaled_bessel(int l_max, double x, double* iota) {
    // For x not above 0 the exponentials are replaced by 1 (order 0) and 0
    // (order 1); the small-argument tests then decide.
    const double y = x * x;
    const bool positive = x > 0.0;
    const double decay = positive ? exp(-2.0 * y) : 1.0;
    iota[0] = x < 1e-7 ? 1.0 - y : fabs((1.0 - decay) / (2.0 * y));
    if (l_max >= 1) {
        const double decay1 = positive ? decay : 0.0;
        iota[1] = y / 1000.0 < 1e-7 ? (y - y * y) / 3.0 : fabs(((y + 1.0) * decay1 + (y - 1.0)) / (2.0 * y * y));
    }
    double double_factorial = 3.0;
    double power = y;  // y^l
    for (int l = 2; l <= l_max; ++l) {
        double_factorial *= 2.0 * l + 1.0;
        power *= y;
        const double t = power / double_factorial;
        iota[l] = t * l < 1e-7 ? t : fabs(iota[l - 2] - (2.0 * l - 1.0) * iota[l - 1] / y);
    }
}

}  // namespace orbelix::cuda
