// Lattice reduction of a periodic cell (host code): an integer change of basis
// that turns a skewed or nearly flat cell into one with short, nearly
// orthogonal lattice vectors spanning the same lattice. A neighbour search in
// the reduced cell visits a number of images proportional to the volume of
// the cutoff sphere, whatever the shape of the given cell.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "math/cell.h"

namespace orbelix::cuda {

// Largest entry a reduction may put into its integer matrix; beyond it (or
// when the iteration does not settle) the cell is kept as given.
constexpr std::int64_t kMaxReductionEntry = std::int64_t{1} << 18;

// Rows b_r of the reduced cell are b_r = sum_c m[3r + c] A_c for the rows A_c
// of `cell`: `m` is an integer matrix of determinant +1 or -1. LLL reduction
// (Lovasz constant 0.99) of the three rows with the integer matrix carried
// along; `reduced` gets m times cell, evaluated from m and the given rows.
// Returns false, with m the identity and `reduced` the cell itself, when the
// cell is not a finite basis or the reduction does not settle.
inline bool reduce_lattice(const double* cell, std::int64_t* m, double* reduced) {
    double b[3][3];
    std::int64_t t[3][3];
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            b[r][c] = cell[3 * r + c];
            t[r][c] = r == c ? 1 : 0;
        }
    }
    auto dot = [](const double* x, const double* y) { return (x[0] * y[0] + x[1] * y[1]) + x[2] * y[2]; };
    auto keep_given = [&]() {
        for (int k = 0; k < 9; ++k) {
            m[k] = k % 4 == 0 ? 1 : 0;
            reduced[k] = cell[k];
        }
        return false;
    };
    for (int k = 0; k < 9; ++k) {
        if (!std::isfinite(cell[k])) {
            return keep_given();
        }
    }
    // Gram-Schmidt coefficients mu[i][j] (j < i) and squared lengths of the
    // orthogonalised rows, recomputed from the current rows.
    double mu[3][3] = {};
    double norms[3] = {};
    auto orthogonalise = [&]() {
        double star[3][3];
        for (int i = 0; i < 3; ++i) {
            for (int c = 0; c < 3; ++c) {
                star[i][c] = b[i][c];
            }
            for (int j = 0; j < i; ++j) {
                mu[i][j] = norms[j] > 0.0 ? dot(b[i], star[j]) / norms[j] : 0.0;
                for (int c = 0; c < 3; ++c) {
                    star[i][c] -= mu[i][j] * star[j][c];
                }
            }
            norms[i] = dot(star[i], star[i]);
        }
    };
    orthogonalise();
    if (!(norms[0] > 0.0 && norms[1] > 0.0 && norms[2] > 0.0)) {
        return keep_given();
    }
    int k = 1;
    int steps = 0;
    while (k < 3) {
        if (++steps > 10000) {
            return keep_given();
        }
        for (int j = k - 1; j >= 0; --j) {
            const double q = std::nearbyint(mu[k][j]);
            if (q == 0.0) {
                continue;
            }
            if (!(std::fabs(q) < static_cast<double>(kMaxReductionEntry))) {
                return keep_given();
            }
            const auto qi = static_cast<std::int64_t>(q);
            for (int c = 0; c < 3; ++c) {
                b[k][c] -= q * b[j][c];
                t[k][c] -= qi * t[j][c];
                if (std::llabs(t[k][c]) > kMaxReductionEntry) {
                    return keep_given();
                }
            }
            orthogonalise();
        }
        if (norms[k] >= (0.99 - mu[k][k - 1] * mu[k][k - 1]) * norms[k - 1]) {
            ++k;
        } else {
            for (int c = 0; c < 3; ++c) {
                const double held = b[k][c];
                b[k][c] = b[k - 1][c];
                b[k - 1][c] = held;
                const std::int64_t held_t = t[k][c];
                t[k][c] = t[k - 1][c];
                t[k - 1][c] = held_t;
            }
            orthogonalise();
            k = k > 1 ? k - 1 : 1;
        }
    }
    // The reduced rows from the integer matrix and the given rows, so that
    // rounding in the iteration does not accumulate into them.
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            m[3 * r + c] = t[r][c];
        }
        for (int c = 0; c < 3; ++c) {
            reduced[3 * r + c] = (static_cast<double>(t[r][0]) * cell[c] + static_cast<double>(t[r][1]) * cell[3 + c]) +
                                 static_cast<double>(t[r][2]) * cell[6 + c];
        }
    }
    return true;
}

// Inverse of an integer matrix of determinant +1 or -1 (the adjugate times
// the determinant); false when the determinant is not +1 or -1.
inline bool invert_unimodular(const std::int64_t* m, std::int64_t* out) {
    const std::int64_t det = determinant3(m);
    if (det != 1 && det != -1) {
        return false;
    }
    scaled_adjugate(m, det, out);
    return true;
}

}  // namespace orbelix::cuda
