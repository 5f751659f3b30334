// Smooth edge frames and low-order Wigner blocks of real spherical harmonics
// (degrees 1 to 3), evaluated from a unit quaternion: the per-pair frames of
// the VELK4 network and its host Wigner routines share this code.
//
// Basis: the degree-1 coefficients are (y, z, -x); the degree-l block D_l is
// (2l+1) x (2l+1), row and column i standing for m = i - l, so its middle row
// is the m' = 0 row. D_1 has a closed form; D_2 and D_3 are homogeneous
// polynomials of degree 2l in (w, x, y, z), given as tables: D_2 as a dense
// 25 x 4^4 tensor, D_3 (or D_2) as a list of monomials with coefficients.
//
// The `Fused` parameter chooses the summation of the table forms: fused
// multiply-adds from zero (the device kernels) or plain products and sums
// (the host routines); the two agree to the last bits.
//
// Header-inline __host__ __device__ code.
#pragma once

#include <cuda_runtime.h>

#include <math.h>

#include <cstdint>

namespace orbelix::cuda {

// The regulariser of edge lengths and quaternion norms, and its square as
// the single-precision sums use it and as the double sums use it.
constexpr float kEdgeEpsilon = 1e-7f;
constexpr float kEdgeEpsilon2 = 9.9999998e-15f;
constexpr double kEdgeEpsilon2Double = 1.000000023372195e-14;  // (double) 1e-7f squared
// Smallest blend argument of the edge frame (2^-23).
constexpr float kEdgeBlendFloor = 1.1920928955078125e-07f;

// q / (float) sqrt(w^2 + x^2 + y^2 + z^2 + eps2), the sum in double in that
// order.
__host__ __device__ __forceinline__ void normalize_quaternion(float q[4], double eps2) {
    const double w = q[0];
    const double x = q[1];
    const double y = q[2];
    const double z = q[3];
    const float norm = static_cast<float>(sqrt(w * w + x * x + y * y + z * z + eps2));
    q[0] /= norm;
    q[1] /= norm;
    q[2] /= norm;
    q[3] /= norm;
}

// The smooth quaternion whose rotation takes the unit direction (ux, uy, uz)
// onto +z. Two candidates, q1 = (1 + uz, uy, -ux, 0) (degenerate near -z)
// and q2 = (-ux, 0, 1 - uz, uy) (degenerate near +z), each normalised, are
// blended with the weight s = exp(-1/t) / (exp(-1/t) + exp(-1/(1 - t))),
// t = (1 + uz) / 2, after q1 is turned into q2's hemisphere; the blend is
// normalised again. Norms in double with eps2 added, the rest in float.
__host__ __device__ __forceinline__ void smooth_edge_quaternion(float ux, float uy, float uz, double eps2,
                                                                float q[4]) {
    const float a1 = 1.0f + uz;
    const float n1 = static_cast<float>(sqrt(static_cast<double>(a1) * a1 + static_cast<double>(uy) * uy +
                                             static_cast<double>(ux) * ux + 0.0 + eps2));
    const float q1[4] = {a1 / n1, uy / n1, -ux / n1, 0.0f / n1};
    const float b2 = 1.0f - uz;
    const float n2 = static_cast<float>(sqrt(static_cast<double>(ux) * ux + 0.0 + static_cast<double>(b2) * b2 +
                                             static_cast<double>(uy) * uy + eps2));
    const float q2[4] = {-ux / n2, 0.0f / n2, b2 / n2, uy / n2};

    const float t = fminf(1.0f, fmaxf(0.0f, 0.5f * (1.0f + uz)));
    float s;
    if (t <= 0.0f) {
        s = 0.0f;
    } else if (t >= 1.0f) {
        s = 1.0f;
    } else {
        const float a = expf(-1.0f / fmaxf(t, kEdgeBlendFloor));
        const float b = expf(-1.0f / fmaxf(1.0f - t, kEdgeBlendFloor));
        s = a / (a + b);
    }
    float d = q1[1] * q2[1];
    d = d + q1[0] * q2[0];
    d = d + q1[2] * q2[2];
    d = d + q1[3] * q2[3];
    const float sigma = d < 0.0f ? -1.0f : 1.0f;
    const float weight1 = sigma * s;
    const float weight2 = 1.0f - s;
    for (int c = 0; c < 4; ++c) {
        const float from2 = weight2 * q2[c];
        const float from1 = q1[c] * weight1;
        q[c] = from2 + from1;
    }
    normalize_quaternion(q, eps2);
}

// D_1 of a unit quaternion (w, x, y, z), row-major 3 x 3.
__host__ __device__ __forceinline__ void wigner_l1(const float q[4], float out[9]) {
    const float w = q[0];
    const float x = q[1];
    const float y = q[2];
    const float z = q[3];
    out[0] = 1.0f - 2.0f * (x * x + z * z);
    out[1] = 2.0f * (y * z - w * x);
    out[2] = -2.0f * (x * y + w * z);
    out[3] = 2.0f * (y * z + w * x);
    out[4] = 1.0f - 2.0f * (x * x + y * y);
    out[5] = -2.0f * (x * z - w * y);
    out[6] = -2.0f * (x * y - w * z);
    out[7] = -2.0f * (x * z + w * y);
    out[8] = 1.0f - 2.0f * (y * y + z * z);
}

// D_2 from the dense tensor T (entry (i, j) owns the 256 values from
// (5 i + j) x 256, indexed 64 a + 16 b + 4 c + d): sum over a, b, c, d of
// T q_a q_b q_c q_d, each product formed as P(a, b) P(c, d) from the ten
// pair products, terms in index order.
template <bool Fused>
__host__ __device__ __forceinline__ void wigner_l2_tensor(const float* tensor, const float q[4], float out[25]) {
    float pairs[16];
    for (int a = 0; a < 4; ++a) {
        for (int b = a; b < 4; ++b) {
            const float p = q[a] * q[b];
            pairs[4 * a + b] = p;
            pairs[4 * b + a] = p;
        }
    }
    for (int entry = 0; entry < 25; ++entry) {
        const float* t = tensor + static_cast<std::int64_t>(entry) * 256;
        float acc = 0.0f;
        for (int ab = 0; ab < 16; ++ab) {
            for (int cd = 0; cd < 16; ++cd) {
                const float product = pairs[ab] * pairs[cd];
                if (Fused) {
                    acc = fmaf(t[16 * ab + cd], product, acc);
                } else {
                    acc = acc + t[16 * ab + cd] * product;
                }
            }
        }
        out[entry] = acc;
    }
}

// The (2l+1)^2 entries of a monomial table of degree l (l <= 3): monomial n
// has the exponents exponents[4n .. 4n+3] of w, x, y, z (each 0 to 2l, only
// their low 32 bits read) and entry (i, j) owns the coefficients from
// (i (2l+1) + j) x count. Powers by repeated multiplication. The fused form
// sums fma(C, (w^a x^b)(y^c z^d)), the plain form C (y^c z^d) (w^a x^b).
// The exponents must have been validated: they index the power table.
template <bool Fused>
__host__ __device__ __forceinline__ void wigner_monomials(const float* coefficients, const std::int64_t* exponents,
                                                          int count, int degree, const float q[4], float* out) {
    float powers[4][7];
    const int top = 2 * degree;
    for (int v = 0; v < 4; ++v) {
        powers[v][0] = 1.0f;
        for (int p = 1; p <= top; ++p) {
            powers[v][p] = powers[v][p - 1] * q[v];
        }
    }
    const int size = 2 * degree + 1;
    for (int entry = 0; entry < size * size; ++entry) {
        const float* c = coefficients + static_cast<std::int64_t>(entry) * count;
        float acc = 0.0f;
        for (int n = 0; n < count; ++n) {
            const std::int64_t* e = exponents + 4 * static_cast<std::int64_t>(n);
            const float wx = powers[0][static_cast<std::int32_t>(e[0])] * powers[1][static_cast<std::int32_t>(e[1])];
            const float yz = powers[2][static_cast<std::int32_t>(e[2])] * powers[3][static_cast<std::int32_t>(e[3])];
            if (Fused) {
                acc = fmaf(c[n], wx * yz, acc);
            } else {
                acc = acc + (c[n] * yz) * wx;
            }
        }
        out[entry] = acc;
    }
}

}  // namespace orbelix::cuda
