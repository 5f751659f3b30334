// Real spherical harmonics in Racah normalisation up to degree 4, in single
// precision: sqrt(4 pi / (2l + 1)) times the orthonormal real harmonics
// (no Condon-Shortley phase), so each degree has unit sum of squares on the
// unit sphere. Index l^2 + k; degree 1 is (x, y, z) in Cartesian order,
// degrees 2 to 4 run k = 0 .. 2l over m = -l .. l.
//
// Header-inline __host__ __device__ code.
#pragma once

#include <cuda_runtime.h>

namespace orbelix::cuda {

// Entries per set up to degree 4.
constexpr int kRacahHarmonicCount = 25;

// Y of (x, y, z) for degrees 0 .. lmax (lmax <= 4); out holds 25 floats:
// entry 0 is 1, entries 1 .. 24 are cleared and those of degrees 1 .. lmax
// filled. r2 = x^2 + y^2 + z^2 is taken as computed, so a vector that is not
// of unit length gives the polynomials of that vector.
__host__ __device__ __forceinline__ void racah_harmonics(int lmax, float x, float y, float z, float* out) {
    out[0] = 1.0f;
    for (int k = 1; k < kRacahHarmonicCount; ++k) {
        out[k] = 0.0f;
    }
    if (lmax < 1) {
        return;
    }
    out[1] = x;
    out[2] = y;
    out[3] = z;
    if (lmax < 2) {
        return;
    }
    const float r2 = fmaf(z, z, fmaf(y, y, x * x));
    const float x2 = x * x;
    const float y2 = y * y;
    const float z2 = z * z;
    const float s3 = 1.73205078f;       // sqrt(3)
    const float s3_4 = 0.866025388f;    // sqrt(3/4)
    out[4] = (s3 * x) * y;
    out[5] = (s3 * y) * z;
    out[6] = ((3.0f * z) * z - r2) / 2.0f;
    out[7] = (s3 * x) * z;
    out[8] = s3_4 * (x2 - y2);
    if (lmax < 3) {
        return;
    }
    const float s5_8 = 0.790569425f;    // sqrt(5/8)
    const float s15 = 3.87298346f;      // sqrt(15)
    const float s3_8 = 0.612372458f;    // sqrt(3/8)
    const float s15_4 = 1.93649173f;    // sqrt(15/4)
    out[9] = (s5_8 * y) * ((3.0f * x) * x - y2);
    out[10] = ((s15 * x) * y) * z;
    out[11] = (s3_8 * y) * ((5.0f * z) * z - r2);
    out[12] = (z * ((5.0f * z) * z - 3.0f * r2)) / 2.0f;
    out[13] = (s3_8 * x) * ((5.0f * z) * z - r2);
    out[14] = (s15_4 * z) * (x2 - y2);
    out[15] = (s5_8 * x) * (x2 - 3.0f * y2);
    if (lmax < 4) {
        return;
    }
    const float s35_4 = 2.95804f;       // sqrt(35/4)
    const float s35_8 = 2.09165001f;    // sqrt(35/8)
    const float s5_4 = 1.11803401f;     // sqrt(5/4)
    const float s5_16 = 0.559017003f;   // sqrt(5/16)
    const float s35_64 = 0.73951f;      // sqrt(35/64)
    out[16] = ((s35_4 * x) * y) * (x2 - y2);
    out[17] = ((s35_8 * y) * z) * (3.0f * x2 - y2);
    out[18] = ((s5_4 * x) * y) * (7.0f * z2 - r2);
    out[19] = ((s5_8 * y) * z) * (7.0f * z2 - 3.0f * r2);
    out[20] = ((35.0f * z2) * z2 - (30.0f * z2) * r2 + (3.0f * r2) * r2) / 8.0f;
    out[21] = ((s5_8 * x) * z) * (7.0f * z2 - 3.0f * r2);
    out[22] = (s5_16 * (x2 - y2)) * (7.0f * z2 - r2);
    out[23] = ((s35_8 * x) * z) * (x2 - 3.0f * y2);
    out[24] = s35_64 * ((x2 * x2 - (6.0f * x2) * y2) + y2 * y2);
}

}  // namespace orbelix::cuda
