/*
 * Turns a Python batch object into typed arrays and checks that they describe a valid set of
 * structures. read_structure_batch converts five attributes and checks their shapes and lengths.
 * It then copies the offsets into host_offsets and points the view at the arrays it owns. Last, it
 * hands the view to validate_structure_batch, which throws std::invalid_argument at the first rule
 * that is broken. The view holds pointers into the returned StructureBatchArrays, so it is usable
 * only while that object lives.
 */
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "backend/structure_batch.h"
#include "backend/structure_batch_arrays.h"

namespace orbelix::cuda {

namespace {

// NaN fails the comparison and an infinity exceeds the largest double, so both count as not
// finite.
bool is_finite(double value) {
    return std::fabs(value) <= std::numeric_limits<double>::max();
}

// C-contiguous array of T with forced casting; a null array when the value
// does not convert (the Python error is cleared).
template <typename T>
BatchArray<T> convert_attribute(const py::handle& batch, const char* attribute) {
    // The attribute is looked up by name, and a missing attribute raises from the lookup before
    // any conversion is tried.
    const py::object value = batch.attr(attribute);
    return BatchArray<T>::ensure(value);
}

}  // namespace

void validate_structure_batch(const StructureBatchView& view) {
    const std::int64_t s_count = view.n_structures;
    const std::int64_t n_count = view.n_atoms;
    // The offsets pointer is checked even for an empty batch, because that case still reads
    // offsets[0].
    if (s_count < 0 || n_count < 0 || view.offsets == nullptr) {
        throw std::invalid_argument("invalid structure batch");
    }
    // An empty batch needs only no atoms and offsets[0] == 0; the other arrays are not checked and
    // may be null.
    if (s_count == 0) {
        if (n_count != 0 || view.offsets[0] != 0) {
            throw std::invalid_argument("empty structure batch has non-empty atom data");
        }
        return;
    }
    if (view.numbers == nullptr || view.positions == nullptr || view.cells == nullptr || view.pbc == nullptr) {
        throw std::invalid_argument("structure batch contains null arrays");
    }
    // Together with the per-structure check below, this pins the offsets to 0 at the start and the
    // atom count at the end, e.g. [0, 3, 5] for structures of 3 and 2 atoms.
    if (view.offsets[0] != 0 || view.offsets[s_count] != n_count) {
        throw std::invalid_argument("offsets do not describe the flattened arrays");
    }
    for (std::int64_t s = 0; s < s_count; ++s) {
        const std::int64_t start = view.offsets[s];
        const std::int64_t end = view.offsets[s + 1];
        // start > end catches a decreasing pair such as [0, 4, 2, 5]; equal neighbours give a
        // structure with no atoms, which passes.
        if (start < 0 || end > n_count || start > end) {
            throw std::invalid_argument("offsets must be monotonic");
        }
        // pbc and cells are row-major per structure: three flags start at 3*s and nine cell values
        // start at 9*s.
        const std::int32_t* flags = view.pbc + 3 * s;
        for (int k = 0; k < 3; ++k) {
            if (flags[k] != 0 && flags[k] != 1) {
                throw std::invalid_argument("pbc must contain only 0 or 1");
            }
        }
        // Only all-periodic or all-open structures pass, which is why the determinant test below
        // looks at flags[0] alone.
        if (flags[0] != flags[1] || flags[1] != flags[2]) {
            throw std::invalid_argument("mixed periodicity is not supported; use all-zero or all-one pbc");
        }
        // Cells of open structures must be finite too, though they may be all zero.
        const double* c = view.cells + 9 * s;
        for (int k = 0; k < 9; ++k) {
            if (!is_finite(c[k])) {
                throw std::invalid_argument("cells must be finite");
            }
        }
        if (flags[0] == 1) {
            // Cofactor expansion of the 3x3 cell along its first row; a diagonal cell of 2, 3 and
            // 4 gives det 24.
            const double first = c[0] * (c[4] * c[8] - c[5] * c[7]);
            const double second = c[1] * (c[3] * c[8] - c[5] * c[6]);
            const double third = c[2] * (c[3] * c[7] - c[4] * c[6]);
            const double det = (first - second) + third;
            const double magnitude = std::fabs(det);
            // An overflowing product makes the determinant infinite or NaN and fails here; the
            // 1e-14 bound is absolute, not scaled by the cell size.
            if (!is_finite(magnitude) || magnitude < 1e-14) {
                throw std::invalid_argument("cells must be nonsingular");
            }
        }
    }
    // Atom checks run only after the offsets are known to cover exactly n_count atoms.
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

StructureBatchArrays read_structure_batch(const py::handle& batch) {
    BatchArray<std::int32_t> numbers = convert_attribute<std::int32_t>(batch, "numbers");
    BatchArray<double> positions = convert_attribute<double>(batch, "positions");
    BatchArray<double> cells = convert_attribute<double>(batch, "cells");
    BatchArray<std::int32_t> pbc = convert_attribute<std::int32_t>(batch, "pbc");
    BatchArray<std::int64_t> offsets = convert_attribute<std::int64_t>(batch, "offsets");
    StructureBatchArrays arrays(std::move(numbers), std::move(positions), std::move(cells), std::move(pbc),
                                std::move(offsets));

    // A null converted array fails here before any shape is read, since && stops at the first
    // false operand.
    const bool shapes_valid =
        arrays.numbers && arrays.positions && arrays.cells && arrays.pbc && arrays.offsets &&
        arrays.numbers.ndim() == 1 && arrays.positions.ndim() == 2 && arrays.positions.shape(1) == 3 &&
        arrays.cells.ndim() == 3 && arrays.cells.shape(1) == 3 && arrays.cells.shape(2) == 3 &&
        arrays.pbc.ndim() == 2 && arrays.pbc.shape(1) == 3 && arrays.offsets.ndim() == 1 &&
        arrays.offsets.shape(0) >= 1;
    if (!shapes_valid) {
        throw std::invalid_argument("invalid StructureBatch array shapes");
    }
    // There is one more offset than there are structures: an offsets array of length 3 means two
    // structures.
    const std::int64_t s_count = static_cast<std::int64_t>(arrays.offsets.shape(0)) - 1;
    const std::int64_t n_count = static_cast<std::int64_t>(arrays.numbers.shape(0));
    // numbers sets the atom count that positions must match; offsets sets the structure count that
    // cells and pbc must match.
    if (arrays.positions.shape(0) != n_count || arrays.cells.shape(0) != s_count ||
        arrays.pbc.shape(0) != s_count) {
        throw std::invalid_argument("StructureBatch arrays have inconsistent lengths");
    }

    const std::int64_t* caller_offsets = arrays.offsets.data();
    // This copy is taken only after the length check, which guarantees the source has s_count + 1
    // entries; validation reads the copy.
    arrays.host_offsets.assign(caller_offsets, caller_offsets + (s_count + 1));

    StructureBatchView& view = arrays.view;
    view.numbers = arrays.numbers.data();
    view.positions = arrays.positions.data();
    view.cells = arrays.cells.data();
    view.pbc = arrays.pbc.data();
    view.offsets = arrays.host_offsets.data();
    view.n_structures = s_count;
    view.n_atoms = n_count;
    // Validation runs on the same pointers the caller receives, so the data that passes is the
    // data that is used.
    validate_structure_batch(view);
    return arrays;
}

}  // namespace orbelix::cuda
