// "VELK4": the reader of the private payload into the model's weights.
#pragma once

#include <pybind11/pybind11.h>

#include "models/velk4/velk4_model.h"

namespace orbelix::cuda::families::velk4 {

namespace py = pybind11;

// Reads and checks a "VELK4" payload (its "model" dictionary when present,
// else the payload itself; "feature_count" and "type_numbers" always from
// the payload) into the weights of the default network. Every check runs
// before anything reaches the device; std::invalid_argument with the
// payload's messages, the binding library's cast error for scalars of the
// wrong type, and the Python error of a failed dict() or list() conversion.
Velk4Weights read_velk4_payload(const py::dict& payload);

}  // namespace orbelix::cuda::families::velk4
