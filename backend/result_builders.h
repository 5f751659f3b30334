// Builders of the result dictionary returned by every compute call.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "runtime/host_output.h"

namespace orbelix::cuda {

namespace py = pybind11;

// New C-contiguous float64 array (rows, cols) copied from values.
py::array_t<double> to_numpy_matrix(const std::vector<double>& values, std::int64_t rows, std::int64_t cols);
// The array a result returns for host values of rows x cols: the values'
// own array when they were downloaded into one of that shape (adopted, not
// copied), else a new array copied from them. An unchecked `check` is
// settled on the way (in the copy, or by a look at the adopted array).
py::array_t<double> result_matrix(HostValues&& values, std::int64_t rows, std::int64_t cols, ValueCheck* check);
// Installs the allocator through which HostValues::matrix hands out new
// NumPy arrays (idempotent).
void install_host_matrix_allocator();
// Open backends keep the memory of the last large result array a caller
// dropped for the next one; the last backend to close lets it go.
void note_backend_opened();
void note_backend_closed() noexcept;
// New one-dimensional int64 array copied from offsets.
py::array_t<std::int64_t> to_numpy_offsets(const std::vector<std::int64_t>& offsets);
// "_cuda_labels" when it has exactly feature_count items, else "<name>:<index>".
py::list make_labels(const py::dict& config, const std::string& name, std::int64_t feature_count);
// {"descriptor", "backend", "execution": {"device", "num_threads"}}.
py::dict make_metadata(const py::dict& config, const std::string& name);
// The values of a driver's output as the array the result returns
// (result_matrix); a NaN or infinity among them raises std::runtime_error
// "CUDA <name> descriptor produced non-finite values". The output's values
// are taken.
py::array_t<double> result_values(HostOutput& output, const std::string& name);
// How a result names the rows and columns of an output.
struct ResultForm {
    // The labels of `columns` columns; unset: make_labels.
    std::function<py::list(std::int64_t columns)> labels;
    // Rows that are the batch's atoms: the batch's own offsets array, which
    // the result returns as it is; unset: a new array of the output's
    // row offsets.
    py::object row_offsets;
};
// The dictionary around the values' array of an output (result_values):
// {"values", "level", ["row_offsets",] ["pair_records",] "labels",
// "metadata"}, with row offsets for atom and pair rows and pair records for
// pair rows, in this order.
py::dict result_dictionary(py::array_t<double>&& values, HostOutput&& output, const ResultForm& form,
                           const std::string& name, const py::dict& config);
// result_dictionary(result_values(output)) with the configured labels and a
// new offsets array.
py::dict make_result(HostOutput&& output, const std::string& name, const py::dict& config);
py::dict make_result(const HostOutput& output, const std::string& name, const py::dict& config);
// The error of a result with a NaN or infinity among its values.
[[noreturn]] void throw_nonfinite_result(const std::string& name);
// {"values", "level", ["row_offsets",] "labels", "metadata"}.
py::dict make_result(const std::vector<double>& values, std::int64_t rows, std::int64_t cols, const std::string& name,
                     const py::dict& config, bool structure_level, const std::vector<std::int64_t>& row_offsets);

}  // namespace orbelix::cuda
