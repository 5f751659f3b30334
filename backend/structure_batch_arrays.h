// Reading of the caller's batch object into typed numpy arrays and the host
// view over them. Kept apart from structure_batch.h so that device units,
// which only need the view, do not pull in the binding library.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "backend/numpy_arrays.h"
#include "runtime/structure_batch.h"

namespace orbelix::cuda {

namespace py = pybind11;

// Owner of the data a view points into, for one compute call. The view
// reads private, aligned copies of the converted batch attributes, taken when
// the batch is read: nothing the caller does during the call (a control
// object that writes into its batch arrays, a view into a byte buffer at an
// odd offset) reaches what was validated, uploaded and indexed. `offsets` is
// the converted "offsets" attribute itself (the caller's own array when it
// already had the required type and layout), returned as the row offsets of
// atom-level results; `host_offsets` is the view's copy of it. Destroy with
// the interpreter lock held.
template <typename T>
using BatchArray = AlignedArray<T>;

struct StructureBatchArrays {
    BatchArray<std::int32_t> numbers;
    BatchArray<double> positions;
    BatchArray<double> cells;
    BatchArray<std::int32_t> pbc;
    BatchArray<std::int64_t> offsets;
    StructureBatchView view;
    std::vector<std::int64_t> host_offsets;

    StructureBatchArrays(BatchArray<std::int32_t> numbers_array, BatchArray<double> positions_array,
                         BatchArray<double> cells_array, BatchArray<std::int32_t> pbc_array,
                         BatchArray<std::int64_t> offsets_array)
        : numbers(std::move(numbers_array)),
          positions(std::move(positions_array)),
          cells(std::move(cells_array)),
          pbc(std::move(pbc_array)),
          offsets(std::move(offsets_array)) {}
    StructureBatchArrays(StructureBatchArrays&&) = default;
    StructureBatchArrays& operator=(StructureBatchArrays&&) = delete;
    StructureBatchArrays(const StructureBatchArrays&) = delete;
    StructureBatchArrays& operator=(const StructureBatchArrays&) = delete;
};

// Converts the five batch attributes ("numbers", "positions", "cells", "pbc",
// "offsets"), checks their shapes and lengths and validates the content.
// Call with the interpreter lock held.
StructureBatchArrays read_structure_batch(const py::handle& batch);

}  // namespace orbelix::cuda
