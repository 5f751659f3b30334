// Branch of compute serving "SphericalExpansion", "SoapRadialSpectrum" and
// "SoapPowerSpectrum".
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "backend/structure_batch.h"
#include "graphs/neighbor_graph.h"
#include "runtime/batch.h"
#include "runtime/execution_context.h"

namespace orbelix::cuda {

namespace py = pybind11;

// True for the three local names.
bool is_local_descriptor(const std::string& name);

// Entered with the interpreter lock held, the batch read, validated and
// uploaded and the control reset and asked once. `row_offsets` is the batch's
// offsets array object, returned as the result's "row_offsets".
py::dict compute_local_branch(const std::string& name, const py::dict& config, ExecutionContext& context,
                              DeviceBatch& batch, NeighborGraph& graph, const StructureBatchView& view,
                              const py::object& control, const py::object& row_offsets);

}  // namespace orbelix::cuda
