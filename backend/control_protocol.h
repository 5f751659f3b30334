// The control-object protocol of a compute call (reset, cancellation,
// completion) and the plain indexed labels. Call with the interpreter lock held.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

namespace orbelix::cuda {

namespace py = pybind11;

// control.reset(total) unless control is None.
void reset_control(const py::object& control, std::int64_t total);
// False for None; otherwise bool(control.cancelled()).
bool control_cancelled(const py::object& control);
// Raises std::runtime_error "descriptor computation cancelled" when
// control.cancelled() is true; nothing for None.
void throw_if_cancelled(const py::object& control);
// control.mark_completed() unless control is None.
void mark_structure_completed(const py::object& control);
// ["<name>:0", ..., "<name>:<F-1>"]; empty for F <= 0.
py::list indexed_labels(const std::string& name, std::int64_t feature_count);

}  // namespace orbelix::cuda
