/*
 * Checks a host StructureBatchView before use and throws std::invalid_argument with a specific
 * message at the first failure. It first checks the counts and offsets, then runs one pass per
 * structure (offset range, periodic flags, cell finiteness, cell determinant for periodic cells)
 * and one pass per atom (atomic number, position finiteness).
 */
#include "runtime/structure_batch.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace orbelix::cuda {

namespace {

bool is_finite(double value) {
    // NaN fails the comparison and the magnitude of an infinity exceeds max, so both count as not
    // finite.
    return std::fabs(value) <= std::numeric_limits<double>::max();
}

}  // namespace

void validate_structure_batch(const StructureBatchView& view) {
    const std::int64_t s_count = view.n_structures;
    const std::int64_t n_count = view.n_atoms;
    if (s_count < 0 || n_count < 0 || view.offsets == nullptr) {
        throw std::invalid_argument("invalid structure batch");
    }
    if (s_count == 0) {
        // offsets[0] is still read here, so even an empty batch needs a one-element offsets array.
        if (n_count != 0 || view.offsets[0] != 0) {
            throw std::invalid_argument("empty structure batch has non-empty atom data");
        }
        return;
    }
    if (view.numbers == nullptr || view.positions == nullptr || view.cells == nullptr || view.pbc == nullptr) {
        throw std::invalid_argument("structure batch contains null arrays");
    }
    if (view.offsets[0] != 0 || view.offsets[s_count] != n_count) {
        throw std::invalid_argument("offsets do not describe the flattened arrays");
    }
    for (std::int64_t s = 0; s < s_count; ++s) {
        const std::int64_t start = view.offsets[s];
        const std::int64_t end = view.offsets[s + 1];
        // The ends are already pinned to 0 and n_count, so this catches any step that goes
        // backwards.
        if (start < 0 || end > n_count || start > end) {
            throw std::invalid_argument("offsets must be monotonic");
        }
        const std::int32_t* flags = view.pbc + 3 * s;
        for (int k = 0; k < 3; ++k) {
            if (flags[k] != 0 && flags[k] != 1) {
                throw std::invalid_argument("pbc must contain only 0 or 1");
            }
        }
        // Each flag is already 0 or 1, so the three must be all 0 or all 1.
        if (flags[0] != flags[1] || flags[1] != flags[2]) {
            throw std::invalid_argument("mixed periodicity is not supported; use all-zero or all-one pbc");
        }
        const double* c = view.cells + 9 * s;
        for (int k = 0; k < 9; ++k) {
            if (!is_finite(c[k])) {
                throw std::invalid_argument("cells must be finite");
            }
        }
        if (flags[0] == 1) {
            // This is the cofactor expansion along the first row; an identity cell gives
            // 1*(1*1-0*0) - 0 + 0 = 1.
            const double first = c[0] * (c[4] * c[8] - c[5] * c[7]);
            const double second = c[1] * (c[3] * c[8] - c[5] * c[6]);
            const double third = c[2] * (c[3] * c[7] - c[4] * c[6]);
            const double det = (first - second) + third;
            const double magnitude = std::fabs(det);
            // An overflowing product makes the magnitude infinite, and that is rejected along with
            // cells whose absolute volume is below 1e-14.
            if (!is_finite(magnitude) || magnitude < 1e-14) {
                throw std::invalid_argument("cells must be nonsingular");
            }
        }
    }
    for (std::int64_t i = 0; i < n_count; ++i) {
        if (view.numbers[i] <= 0) {
            throw std::invalid_argument("atomic numbers must be positive");
        }
        const double* r = view.positions + 3 * i;
        if (!is_finite(r[0]) || !is_finite(r[1]) || !is_finite(r[2])) {
            throw std::invalid_argument("positions must be finite");
        }
    }
}

}  // namespace orbelix::cuda
