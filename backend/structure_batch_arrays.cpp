/*
 * Reads a Python batch object into aligned typed arrays, checks their shapes and lengths, and
 * fills a view that validate_structure_batch then checks. The four data attributes are always
 * converted into new arrays. The offsets may stay the caller's own array, and the view reads a
 * vector copy of them instead. Everything the view points to is owned by the returned
 * StructureBatchArrays.
 */
#include "backend/structure_batch_arrays.h"

#include <stdexcept>
#include <utility>

namespace orbelix::cuda {

namespace {

// The attribute converted as NumPy converts it (C-contiguous, aligned, the
// element type with forced casting); a null array when the value does not
// convert (the Python error is cleared). `private_copy`: always a new array.
template <typename T>
BatchArray<T> convert_attribute(const py::handle& batch, const char* attribute, bool private_copy) {
    const py::object value = batch.attr(attribute);
    return aligned_array<T>(value, private_copy);
}

}  // namespace

StructureBatchArrays read_structure_batch(const py::handle& batch) {
    // Forcing a private copy means later writes by the caller to its own arrays cannot change data
    // that has already been validated.
    BatchArray<std::int32_t> numbers = convert_attribute<std::int32_t>(batch, "numbers", true);
    BatchArray<double> positions = convert_attribute<double>(batch, "positions", true);
    BatchArray<double> cells = convert_attribute<double>(batch, "cells", true);
    BatchArray<std::int32_t> pbc = convert_attribute<std::int32_t>(batch, "pbc", true);
    // The view reads its own copy of the offsets (host_offsets below).
    BatchArray<std::int64_t> offsets = convert_attribute<std::int64_t>(batch, "offsets", false);
    StructureBatchArrays arrays(std::move(numbers), std::move(positions), std::move(cells), std::move(pbc),
                                std::move(offsets));

    const bool shapes_valid =
        arrays.numbers && arrays.positions && arrays.cells && arrays.pbc && arrays.offsets &&
        arrays.numbers.ndim() == 1 && arrays.positions.ndim() == 2 && arrays.positions.shape(1) == 3 &&
        arrays.cells.ndim() == 3 && arrays.cells.shape(1) == 3 && arrays.cells.shape(2) == 3 &&
        arrays.pbc.ndim() == 2 && arrays.pbc.shape(1) == 3 && arrays.offsets.ndim() == 1 &&
        arrays.offsets.shape(0) >= 1;
    if (!shapes_valid) {
        throw std::invalid_argument("invalid StructureBatch array shapes");
    }
    // An offsets array of length s + 1 describes s structures; the shape check above guarantees a
    // length of at least 1, so s_count is never negative.
    const std::int64_t s_count = static_cast<std::int64_t>(arrays.offsets.shape(0)) - 1;
    const std::int64_t n_count = static_cast<std::int64_t>(arrays.numbers.shape(0));
    if (arrays.positions.shape(0) != n_count || arrays.cells.shape(0) != s_count ||
        arrays.pbc.shape(0) != s_count) {
        throw std::invalid_argument("StructureBatch arrays have inconsistent lengths");
    }

    const std::int64_t* caller_offsets = arrays.offsets.data();
    // This read happens only after the lengths agree, so exactly s_count + 1 entries exist to
    // copy.
    arrays.host_offsets.assign(caller_offsets, caller_offsets + (s_count + 1));

    StructureBatchView& view = arrays.view;
    view.numbers = arrays.numbers.data();
    view.positions = arrays.positions.data();
    view.cells = arrays.cells.data();
    view.pbc = arrays.pbc.data();
    view.offsets = arrays.host_offsets.data();
    view.n_structures = s_count;
    view.n_atoms = n_count;
    validate_structure_batch(view);
    return arrays;
}

}  // namespace orbelix::cuda
