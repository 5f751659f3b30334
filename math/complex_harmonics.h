// Complex orthonormal spherical harmonics Y_l^m with the Condon-Shortley
// phase, for the per-atom kernels that expand a neighbour density in them
// (orders up to kMaxComplexHarmonicOrder).
//
//   Y_l^m(theta, phi) = N_lm P_l^m(cos theta) e^{i m phi},
//   N_lm = sqrt((2l + 1) / (4 pi) (l - m)! / (l + m)!),
//   Y_l^-m = (-1)^m conj(Y_l^m),
//
// P_l^m the associated Legendre functions with the (-1)^m phase, built by
// the standard recurrences (P_m^m = -(2m - 1) sin theta P_(m-1)^(m-1),
// P_(m+1)^m = (2m + 1) cos theta P_m^m, then upward in l) and e^{i m phi}
// by repeated complex multiplication with (cos phi, sin phi). Column by
// column in m: no scratch beyond a few scalars.
//
// One core routine (complex_harmonics_columns) and its layouts:
//   complex_harmonics_full     Y[l^2 + l + m], m = -l .. l
//   complex_harmonics_half     Y[l (l + 1) / 2 + m], m = 0 .. l, optionally
//                              conjugated (e^{-i m phi})
//   complex_direction_harmonics  full layout of a displacement vector, Y_00
//                              alone for a vector of length <= 1e-14
//
// Header-inline __host__ __device__ code.
#pragma once

#include <cuda_runtime.h>

#include <math.h>

#include "math/scalar.h"

namespace orbelix::cuda {

// Largest order the fixed-size kernel arrays are sized for.
constexpr int kMaxComplexHarmonicOrder = 20;
// Y_0^0 = 1 / (2 sqrt(pi)).
constexpr double kHarmonicY00 = 0.28209479177387814;

// Number of entries of the full layout up to max_l: (max_l + 1)^2.
__host__ __device__ constexpr int complex_harmonics_full_size(int max_l) {
    return (max_l + 1) * (max_l + 1);
}
// Number of entries of the half layout up to max_l: (max_l + 1)(max_l + 2) / 2.
__host__ __device__ constexpr int complex_harmonics_half_size(int max_l) {
    return (max_l + 1) * (max_l + 2) / 2;
}

// The angles the harmonics are evaluated at: cos theta, sin theta, and the
// cosine and sine of the azimuth.
struct HarmonicAngles {
    double cos_theta;
    double sin_theta;
    double cos_phi;
    double sin_phi;
};

// Angles from cos theta, sin theta and the azimuth phi (cos 0 = 1 and
// sin 0 = 0 exactly).
__host__ __device__ __forceinline__ HarmonicAngles harmonic_angles(double cos_theta, double sin_theta, double phi) {
    return HarmonicAngles{cos_theta, sin_theta, cos(phi), sin(phi)};
}

// Angles of the vector (x, y, z) of length rho > 0: cos theta = z / rho
// (clamped to [-1, 1] when clamp_cos_theta is set), sin theta =
// hypot(x, y) / rho, phi = atan2(y, x).
__host__ __device__ __forceinline__ HarmonicAngles vector_harmonic_angles(double x, double y, double z, double rho,
                                                                         bool clamp_cos_theta) {
    double cos_theta = z / rho;
    if (clamp_cos_theta) {
        cos_theta = fmin(1.0, fmax(-1.0, cos_theta));
    }
    return harmonic_angles(cos_theta, hypot(x, y) / rho, atan2(y, x));
}

// Calls sink(l, m, re, im) with Y_l^m for m = 0 .. max_l (outer) and
// l = m .. max_l (inner); the phase factor is e^{i m phi}, or e^{-i m phi}
// when `conjugate` is set (the result is then conj(Y_l^m)).
template <typename Sink>
__host__ __device__ __forceinline__ void complex_harmonics_columns(int max_l, const HarmonicAngles& angles,
                                                                  bool conjugate, Sink& sink) {
    const double cos_theta = angles.cos_theta;
    const double sin_theta = angles.sin_theta;
    const double cos_phi = angles.cos_phi;
    const double sin_phi = conjugate ? -angles.sin_phi : angles.sin_phi;
    double p_mm = 1.0;          // P_m^m
    double cos_m = 1.0;         // cos(m phi)
    double sin_m = 0.0;         // +-sin(m phi)
    double ratio_mm = 1.0;      // (l - m)! / (l + m)! at l = m, that is 1 / (2m)!
    constexpr double kInverseFourPi = 0.07957747154594767;  // 1 / (4 pi)
    for (int m = 0; m <= max_l; ++m) {
        if (m > 0) {
            p_mm = -(2.0 * m - 1.0) * sin_theta * p_mm;
            const double next_cos = cos_m * cos_phi - sin_m * sin_phi;
            sin_m = cos_m * sin_phi + sin_m * cos_phi;
            cos_m = next_cos;
            ratio_mm /= (2.0 * m - 1.0) * (2.0 * m);
        }
        double p_before = 0.0;  // P_(l-1)^m
        double p = p_mm;        // P_l^m
        double ratio = ratio_mm;
        for (int l = m; l <= max_l; ++l) {
            if (l == m + 1) {
                p_before = p;
                p = (2.0 * m + 1.0) * cos_theta * p_mm;
            } else if (l >= m + 2) {
                const double next = ((2.0 * l - 1.0) * cos_theta * p - (l + m - 1.0) * p_before) / (l - m);
                p_before = p;
                p = next;
            }
            if (l > m) {
                ratio *= static_cast<double>(l - m) / static_cast<double>(l + m);
            }
            const double amplitude = sqrt((2.0 * l + 1.0) * kInverseFourPi * ratio) * p;
            sink(l, m, amplitude * cos_m, amplitude * sin_m);
        }
    }
}

namespace detail {

struct FullHarmonicsSink {
    double2* out;
    __host__ __device__ __forceinline__ void operator()(int l, int m, double re, double im) const {
        const int centre = l * l + l;
        out[centre + m] = make_double2(re, im);
        if (m > 0) {
            // (-1)^m conj(Y_l^m)
            out[centre - m] = (m & 1) ? make_double2(-re, im) : make_double2(re, -im);
        }
    }
};

struct HalfHarmonicsSink {
    double2* out;
    __host__ __device__ __forceinline__ void operator()(int l, int m, double re, double im) const {
        out[l * (l + 1) / 2 + m] = make_double2(re, im);
    }
};

}  // namespace detail

// Y[l^2 + l + m] = Y_l^m for l = 0 .. max_l, m = -l .. l.
__host__ __device__ __forceinline__ void complex_harmonics_full(int max_l, const HarmonicAngles& angles,
                                                               double2* out) {
    detail::FullHarmonicsSink sink{out};
    complex_harmonics_columns(max_l, angles, false, sink);
}

// Y[l (l + 1) / 2 + m] = Y_l^m (conj(Y_l^m) when `conjugate` is set) for
// l = 0 .. max_l, m = 0 .. l.
__host__ __device__ __forceinline__ void complex_harmonics_half(int max_l, const HarmonicAngles& angles,
                                                               bool conjugate, double2* out) {
    detail::HalfHarmonicsSink sink{out};
    complex_harmonics_columns(max_l, angles, conjugate, sink);
}

// complex_harmonics_full of the direction of (x, y, z); a vector of length
// rho <= 1e-14 has Y_00 = 1 / (2 sqrt(pi)) and every other entry 0. With
// clamp_cos_theta, cos theta is clamped to [-1, 1].
__host__ __device__ __forceinline__ void complex_direction_harmonics(int max_l, double x, double y, double z,
                                                                    bool clamp_cos_theta, double2* out) {
    const double rho = sqrt(x * x + y * y + z * z);
    if (rho <= 1e-14) {
        const int count = complex_harmonics_full_size(max_l);
        out[0] = make_double2(kHarmonicY00, 0.0);
        for (int k = 1; k < count; ++k) {
            out[k] = make_double2(0.0, 0.0);
        }
        return;
    }
    complex_harmonics_full(max_l, vector_harmonic_angles(x, y, z, rho, clamp_cos_theta), out);
}

}  // namespace orbelix::cuda
