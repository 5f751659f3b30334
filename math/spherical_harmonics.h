// Real orthonormal spherical harmonics, one routine for every angular order
// the descriptors use (0 to 31), and the unit direction they take.
//
// Header-inline __host__ __device__ code: each unit compiles its own copy, so
// no relocatable device code is needed.
#pragma once

#include <cuda_runtime.h>

#include <math.h>

namespace orbelix::cuda {

// Largest angular order any kernel asks for.
constexpr int kMaxHarmonicOrder = 31;

// Unit direction of a displacement; +z for a vector shorter than 1e-6.
__host__ __device__ __forceinline__ void unit_direction(double dx, double dy, double dz, double& ux, double& uy,
                                                        double& uz) {
    const double length = sqrt(dx * dx + dy * dy + dz * dz);
    if (length < 1e-6) {
        ux = 0.0;
        uy = 0.0;
        uz = 1.0;
        return;
    }
    ux = dx / length;
    uy = dy / length;
    uz = dz / length;
}

// Y[l^2 + l + m] for l = 0 .. max_l (max_l <= 31) of the unit vector
// (ux, uy, uz), without the Condon-Shortley phase: Y(1,-1), Y(1,0), Y(1,1)
// are sqrt(3 / (4 pi)) times y, z, x; m > 0 carries cos(m phi), m < 0
// carries sin(|m| phi); on the z axis phi is 0. Writes (max_l + 1)^2 values,
// column by column in m, with no scratch beyond a few scalars.
__host__ __device__ __forceinline__ void real_spherical_harmonics(int max_l, double ux, double uy, double uz,
                                                                 double* out) {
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

// real_spherical_harmonics of the direction of (dx, dy, dz).
__host__ __device__ __forceinline__ void direction_harmonics(int max_l, double dx, double dy, double dz, double* out) {
    double ux;
    double uy;
    double uz;
    unit_direction(dx, dy, dz, ux, uy, uz);
    real_spherical_harmonics(max_l, ux, uy, uz, out);
}

}  // namespace orbelix::cuda
