// Device helpers of the local spherical expansion, shared by every unit that
// expands a Gaussian atom density (the local descriptors and the per-pair
// expansion): the smooth cutoff, the real spherical harmonics and the radial
// integral of a Gaussian density over the Gaussian-type radial basis.
//
// Header-inline __host__ __device__ functions: each unit compiles its own
// copy, so no relocatable device code is needed.
#pragma once

#include <cuda_runtime.h>

#include <math.h>

#include <cstdint>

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
    return 0.5 * (cos(3.141592653589793 * (r - cutoff + window) / window) + 1.0);
}

// Real orthonormal spherical harmonics Y[l^2 + l + m] for l = 0 .. max_l of
// the direction of (dx, dy, dz): Y(1,-1) ~ y, Y(1,0) ~ z, Y(1,1) ~ x. A vector
// shorter than 1e-6 counts as +z; on the z axis phi is 0. Writes
// (max_l + 1)^2 values.
__host__ __device__ __forceinline__ void local_real_spherical_harmonics(int max_l, double dx, double dy, double dz,
                                                                       double* out) {
    const double length = sqrt(dx * dx + dy * dy + dz * dz);
    double ux = 0.0;
    double uy = 0.0;
    double uz = 1.0;
    if (!(length < 1e-6)) {
        ux = dx / length;
        uy = dy / length;
        uz = dz / length;
    }
    const double cos_theta = uz;
    const double sin_theta = hypot(ux, uy);
    double cos_phi = 1.0;
    double sin_phi = 0.0;
    if (sin_theta > 2.220446049250313e-16) {
        cos_phi = ux / sin_theta;
        sin_phi = uy / sin_theta;
    }

    out[0] = 0.28209479177387814;
    // Q_m^m, normalised associated Legendre values with the Condon-Shortley
    // sign; (c_m, s_m) = (-1)^m (cos m phi, sin m phi) cancels that sign.
    double q_mm = 0.3989422804014327;
    double c_prev = 0.0;  // c_(m-1)
    double s_prev = 0.0;
    double c_m = 1.0;
    double s_m = 0.0;
    for (int m = 0; m <= max_l; ++m) {
        if (m == 1) {
            c_prev = c_m;
            s_prev = s_m;
            c_m = -cos_phi;
            s_m = -sin_phi;
        } else if (m > 1) {
            const double c_next = -2.0 * cos_phi * c_m - c_prev;
            const double s_next = -2.0 * cos_phi * s_m - s_prev;
            c_prev = c_m;
            s_prev = s_m;
            c_m = c_next;
            s_m = s_next;
        }
        if (m > 0) {
            q_mm = -sqrt((2.0 * m + 1.0) / (2.0 * m)) * sin_theta * q_mm;
        }
        double q_before = 0.0;  // Q_(l-2)^m
        double q_last = q_mm;   // Q_(l-1)^m
        double a_last = 0.0;    // a_(l-1),m
        for (int l = m; l <= max_l; ++l) {
            double q = q_mm;
            if (l == m + 1) {
                q = sqrt(2.0 * m + 3.0) * cos_theta * q_mm;
                a_last = sqrt(2.0 * m + 3.0);
            } else if (l >= m + 2) {
                const double a_lm = sqrt((4.0 * l * l - 1.0) / (static_cast<double>(l) * l - static_cast<double>(m) * m));
                q = a_lm * (cos_theta * q_last - q_before / a_last);
                a_last = a_lm;
            }
            if (l > m) {
                q_before = q_last;
                q_last = q;
            }
            const int centre = l * l + l;
            if (m == 0) {
                if (l > 0) {
                    out[centre] = q / 1.4142135623730951;
                }
            } else {
                out[centre + m] = c_m * q;
                out[centre - m] = s_m * q;
            }
        }
    }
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
// at that bound it needs fewer than 400 terms.
__host__ __device__ __forceinline__ double local_radial_integral(const LocalGaussianFactors& f, int l, int n,
                                                                  double b, double gamma_value,
                                                                  double gamma_denominator, double x_power,
                                                                  double power) {
    const double c = f.a + b;
    const double z = f.x * f.x / c;
    const double alpha = (static_cast<double>(n) + l + 3.0) * 0.5;
    const double beta = static_cast<double>(l) + 1.5;
    const double series_limit = 0.25 * l * l;
    if (z <= 30.0 || z <= series_limit) {
        double sum = 1.0;
        double term = 1.0;
        for (int k = 1; k <= 500; ++k) {
            term = term * z * (alpha + k - 1.0) / ((beta + k - 1.0) * k);
            sum = sum + term;
            if (fabs(term) <= 2e-15 * fabs(sum)) {
                break;
            }
        }
        return (f.normalization * f.gaussian * x_power) * ((gamma_value / gamma_denominator) * sum * power);
    }
    double sum = 1.0;
    double term = 1.0;
    for (int k = 1; k <= 30; ++k) {
        term = -term * (beta - alpha + k - 1.0) * (alpha - k) / (z * k);
        if (term == 0.0) {
            break;  // the expansion terminates; further terms add zero
        }
        sum = sum + term;
    }
    return exp(z + f.log_normalization - f.x * f.r + l * log(f.x) - alpha * log(c) + (alpha - beta) * log(z)) * sum;
}

}  // namespace orbelix::cuda
