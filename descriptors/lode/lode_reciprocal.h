// Reciprocal-lattice vectors of the reciprocal-space LODE expansion: one half
// space of the vectors of a cell shorter than a cutoff, in a fixed order that
// every user of the list (device driver and host calculators) shares.
#pragma once

#include <cstdint>
#include <vector>

namespace orbelix::cuda {

// One reciprocal vector: seven doubles, in this order.
struct LodeKVector {
    double k[3];          // kx, ky, kz (inverse length)
    double direction[3];  // k / |k|
    double norm;          // |k|
};

// The vectors k = h0 b0 + h1 b1 + h2 b2 with |k| < k_cutoff of one half space
// of the reciprocal lattice of `cell` (nine doubles, row-major, rows are the
// lattice vectors A0, A1, A2; A_i . b_j = 2 pi delta_ij), listed as
// (0, 0, h2) for h2 = 1..N2, then (0, h1, h2) for h1 = 1..N1, h2 = -N2..N2,
// then (h0, h1, h2) for h0 = 1..N0, h1 = -N1..N1, h2 = -N2..N2, the last index
// fastest, with N_i = max(1, ceil(k_cutoff / spacing of the planes of
// constant h_i)). The zero vector and the opposite of a listed vector never
// appear.
// Throws std::invalid_argument "cell matrix is singular" when the
// determinant is not finite or below 1e-14 in magnitude, and "LODE k_cutoff
// is too large for the cell" when a bound N_i leaves the int32 range (or
// k_cutoff is NaN) or the half-space box holds more than
// kLodeMaxReciprocalCandidates vectors, before any vector is formed.
std::vector<LodeKVector> lode_reciprocal_vectors(const double* cell, double k_cutoff);

// Most candidate vectors of one cell, N2 + N1 (2 N2 + 1) + N0 (2 N1 + 1)
// (2 N2 + 1): a cubic cell of 150 A at k_cutoff 2.5.
constexpr std::int64_t kLodeMaxReciprocalCandidates = std::int64_t{1} << 20;

}  // namespace orbelix::cuda
