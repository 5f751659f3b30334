// Geometry of a periodic cell given as a row-major 3 x 3 matrix whose rows are
// the lattice vectors A, B, C: determinant, inverse, fractional coordinates
// and lattice translations. Header-inline __host__ __device__ code, so host
// checks and kernels evaluate the same arithmetic.
#pragma once

#include <cuda_runtime.h>

#include <math.h>

#include <cstdint>

namespace orbelix::cuda {

// Determinant of a row-major 3x3 matrix by the first row's cofactors, in
// this association: (A0 (A4 A8 - A5 A7) - A1 (A3 A8 - A5 A6)) + A2 (A3 A7 - A4 A6).
template <typename T>
__host__ __device__ inline T determinant3(const T* m) {
    return (m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6])) +
           m[2] * (m[3] * m[7] - m[4] * m[6]);
}

// The adjugate of a row-major 3x3 matrix, each entry times `scale`.
template <typename T>
__host__ __device__ inline void scaled_adjugate(const T* m, T scale, T* out) {
    out[0] = (m[4] * m[8] - m[5] * m[7]) * scale;
    out[1] = (m[2] * m[7] - m[1] * m[8]) * scale;
    out[2] = (m[1] * m[5] - m[2] * m[4]) * scale;
    out[3] = (m[5] * m[6] - m[3] * m[8]) * scale;
    out[4] = (m[0] * m[8] - m[2] * m[6]) * scale;
    out[5] = (m[2] * m[3] - m[0] * m[5]) * scale;
    out[6] = (m[3] * m[7] - m[4] * m[6]) * scale;
    out[7] = (m[1] * m[6] - m[0] * m[7]) * scale;
    out[8] = (m[0] * m[4] - m[1] * m[3]) * scale;
}

__host__ __device__ inline double cell_determinant(const double* m) { return determinant3(m); }

// The same of a cell read through a view of device memory (a ReadOnly of
// runtime/read_only.h): its nine values, then the same arithmetic.
template <typename Cell>
__host__ __device__ inline double cell_determinant(const Cell& cell) {
    double m[9];
    for (int k = 0; k < 9; ++k) {
        m[k] = cell[k];
    }
    return determinant3(m);
}

// Inverse of a row-major 3x3 matrix from its determinant (not checked): the
// adjugate times 1 / det.
__host__ __device__ inline void adjugate_inverse(const double* m, double det, double* out) {
    scaled_adjugate(m, 1.0 / det, out);
}

// Inverse of a row-major 3x3 matrix by the adjugate, with its determinant;
// false (inverse untouched) when the determinant is not finite or its
// magnitude is at most 1e-12.
__host__ __device__ inline bool invert_cell(const double* m, double* out, double* determinant) {
    const double det = cell_determinant(m);
    *determinant = det;
    const double magnitude = fabs(det);
    if (!(magnitude <= 1.7976931348623157e308) || magnitude <= 1e-12) {
        return false;
    }
    adjugate_inverse(m, det, out);
    return true;
}

__host__ __device__ inline bool invert3x3(const double* m, double* out) {
    double determinant;
    return invert_cell(m, out, &determinant);
}

// Fractional coordinate k of r for the row-major inverse cell G (r = u C).
__host__ __device__ __forceinline__ double fractional_coordinate(const double* r, const double* inverse, int k) {
    return (r[0] * inverse[k] + r[1] * inverse[3 + k]) + r[2] * inverse[6 + k];
}

// r wrapped into the cell: its fractional coordinates less their floors, in
// [0, 1), taken back to Cartesian coordinates.
__host__ __device__ __forceinline__ void wrap_into_cell(const double* r, const double* cell, const double* inverse,
                                                        double* out) {
    double u[3];
    for (int k = 0; k < 3; ++k) {
        const double value = fractional_coordinate(r, inverse, k);
        u[k] = value - floor(value);
    }
    for (int k = 0; k < 3; ++k) {
        out[k] = (u[0] * cell[k] + u[1] * cell[3 + k]) + u[2] * cell[6 + k];
    }
}

// Component k of a·A + b·B + c·C.
__host__ __device__ __forceinline__ double lattice_translation(const double* cell, std::int32_t a, std::int32_t b,
                                                               std::int32_t c, int k) {
    return (static_cast<double>(a) * cell[k] + static_cast<double>(b) * cell[3 + k]) +
           static_cast<double>(c) * cell[6 + k];
}

// Component k of the image r + a·A + b·B + c·C; the home image is r itself.
__host__ __device__ __forceinline__ double image_coordinate(const double* r, const double* cell, std::int32_t a,
                                                            std::int32_t b, std::int32_t c, int k) {
    if (a == 0 && b == 0 && c == 0) {
        return r[k];
    }
    return lattice_translation(cell, a, b, c, k) + r[k];
}

}  // namespace orbelix::cuda
