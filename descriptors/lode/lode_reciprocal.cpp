/*
 * Lists the reciprocal vectors of one half space that are shorter than k_cutoff. The cell is
 * inverted through its adjugate, and the reciprocal basis b_j is read off the columns of 2 pi
 * A^-1. The plane spacings give one index bound per axis, and three loop groups over those bounds
 * propose candidates, which are kept only when shorter than the cutoff. The candidate total is
 * refused before any vector is built, and the loop order fixes the order of the returned list.
 */
#include "descriptors/lode/lode_reciprocal.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "math/cell.h"
#include "math/scalar.h"

namespace orbelix::cuda {

namespace {

constexpr double kTwoPi = 6.283185307179586;

void cross(const double* u, const double* v, double* out) {
    out[0] = u[1] * v[2] - u[2] * v[1];
    out[1] = u[2] * v[0] - u[0] * v[2];
    out[2] = u[0] * v[1] - u[1] * v[0];
}

double length(const double* v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// max(1, ceil(value)) as an int32; refuses NaN and values beyond int32.
std::int32_t plane_bound(double value) {
    const double bound = std::ceil(value);
    // The negated comparison also refuses a NaN bound, which a NaN k_cutoff produces.
    if (!(bound <= static_cast<double>(std::numeric_limits<std::int32_t>::max() / 2 - 1))) {
        throw std::invalid_argument("LODE k_cutoff is too large for the cell");
    }
    // Zero or negative values still give one plane: a value of 0.3 has ceiling 1 and returns 1,
    // and -2 has ceiling -2 and also returns 1.
    return bound < 1.0 ? 1 : static_cast<std::int32_t>(bound);
}

}  // namespace

std::vector<LodeKVector> lode_reciprocal_vectors(const double* cell, double k_cutoff) {
    const double* A = cell;
    const double det = cell_determinant(A);
    if (!std::isfinite(det) || std::fabs(det) < 1e-14) {
        throw std::invalid_argument("cell matrix is singular");
    }
    // Adjugate of A, row-major: inverse = adjugate / det.
    const double adjugate[9] = {
        A[4] * A[8] - A[5] * A[7], A[2] * A[7] - A[1] * A[8], A[1] * A[5] - A[2] * A[4],
        A[5] * A[6] - A[3] * A[8], A[0] * A[8] - A[2] * A[6], A[2] * A[3] - A[0] * A[5],
        A[3] * A[7] - A[4] * A[6], A[1] * A[6] - A[0] * A[7], A[0] * A[4] - A[1] * A[3],
    };
    // b_j is column j of 2 pi A^-1.
    double b[3][3];
    for (int j = 0; j < 3; ++j) {
        for (int i = 0; i < 3; ++i) {
            b[j][i] = kTwoPi * (adjugate[i * 3 + j] / det);
        }
    }
    double b12[3];
    double b20[3];
    double b01[3];
    cross(b[1], b[2], b12);
    cross(b[2], b[0], b20);
    cross(b[0], b[1], b01);
    // The volume is |b0 . (b1 x b2)|, and |b1 x b2| / volume is the inverse spacing of the planes
    // of constant h0, so n0 = ceil(k_cutoff / spacing); the same holds for n1 and n2.
    const double volume = std::fabs(b[0][0] * b12[0] + b[0][1] * b12[1] + b[0][2] * b12[2]);
    const std::int32_t n0 = plane_bound(k_cutoff * length(b12) / volume);
    const std::int32_t n1 = plane_bound(k_cutoff * length(b20) / volume);
    const std::int32_t n2 = plane_bound(k_cutoff * length(b01) / volume);
    // The count of candidates, known before any is formed: a k_cutoff that
    // is large against the cell (or a large cell) would otherwise fill the
    // memory with vectors.
    const double candidates = static_cast<double>(n2) + static_cast<double>(n1) * (2.0 * n2 + 1.0) +
                              static_cast<double>(n0) * (2.0 * n1 + 1.0) * (2.0 * n2 + 1.0);
    // The total is the sum of the three loop groups below; for example, n0 = n1 = n2 = 1 gives 1 +
    // 3 + 9 = 13 candidates.
    if (candidates > static_cast<double>(kLodeMaxReciprocalCandidates)) {
        throw std::invalid_argument("LODE k_cutoff is too large for the cell");
    }
    const double cutoff_squared = k_cutoff * k_cutoff;

    std::vector<LodeKVector> vectors;
    auto consider = [&](std::int32_t h0, std::int32_t h1, std::int32_t h2) {
        LodeKVector v;
        for (int i = 0; i < 3; ++i) {
            v.k[i] = h0 * b[0][i] + h1 * b[1][i] + h2 * b[2][i];
        }
        const double squared = v.k[0] * v.k[0] + v.k[1] * v.k[1] + v.k[2] * v.k[2];
        // Vectors at or beyond the cutoff are dropped, and so is any NaN length.
        if (!(squared < cutoff_squared)) {
            return;
        }
        v.norm = std::sqrt(squared);
        for (int i = 0; i < 3; ++i) {
            v.direction[i] = v.k[i] / v.norm;
        }
        vectors.push_back(v);
    };
    // The first nonzero index of every candidate is positive, so the zero vector and the opposite
    // of any listed vector never appear.
    for (std::int32_t h2 = 1; h2 <= n2; ++h2) {
        consider(0, 0, h2);
    }
    for (std::int32_t h1 = 1; h1 <= n1; ++h1) {
        for (std::int32_t h2 = -n2; h2 <= n2; ++h2) {
            consider(0, h1, h2);
        }
    }
    for (std::int32_t h0 = 1; h0 <= n0; ++h0) {
        for (std::int32_t h1 = -n1; h1 <= n1; ++h1) {
            for (std::int32_t h2 = -n2; h2 <= n2; ++h2) {
                consider(h0, h1, h2);
            }
        }
    }
    return vectors;
}

}  // namespace orbelix::cuda
