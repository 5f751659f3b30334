// "VELK4" and "VELK4C": one compute branch for both networks, each of which
// plugs in as a VelkModel built from the configuration's "_cuda_payload".
//
// The branch (backend/families/velk.cpp) uploads the batch, maps atomic
// numbers to the payload's "type_numbers", builds the sorted graph at the
// model's cutoff with the name's flags, runs the model and shapes the result
// with the payload's "feature_count" and "labels". A model supplies its
// loader (families::velk::load_velk4 / load_velk4c, each in its own file) and
// the three members below.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "graphs/device_call.h"
#include "graphs/graph_request.h"
#include "runtime/execution_context.h"
#include "runtime/structure_batch.h"

namespace orbelix::cuda {

namespace py = pybind11;

// A network resident on the backend's device; destroyed when the backend
// closes (after the backend has drained its stream).
class VelkModel {
public:
    virtual ~VelkModel() = default;
    // The neighbor-graph cutoff ("rcut").
    virtual double cutoff() const = 0;
    // Values per atom that compute() returns.
    virtual std::int64_t output_width() const = 0;
    // Runs the network on the uploaded batch (at least one atom) and the
    // sorted graph built for it; returns n_atoms x output_width() values,
    // row-major, downloaded (stream synchronised). type_indices holds one
    // type per atom. Called with the interpreter lock released: no Python.
    virtual std::vector<double> compute(DeviceCall& device, const std::vector<std::int32_t>& type_indices) = 0;
};

// Type index of every atom of the view: the first position of its atomic
// number in the payload's "type_numbers" (read as a one-dimensional int32
// array with forced casting). Refuses a missing or invalid list and an atom
// whose number the list lacks, with messages led by `name`.
std::vector<std::int32_t> checkpoint_type_indices(const py::dict& config, const StructureBatchView& view,
                                                  const std::string& name);

// The payload's "labels" (a list as it is, another sequence through list());
// "<name>:<column>" when absent. A value that is not a sequence or whose
// length is not `features` is refused with "<name> CUDA model payload has
// invalid labels".
py::list payload_labels(const py::dict& config, const std::string& name, std::int64_t features);

// The two names of the family.
enum VelkKind : std::int32_t { kVelk4 = 0, kVelk4C = 1 };

// The sorted graph a VELK model reads: no own pairs, periodic positions
// wrapped, inclusive cutoff; "VELK4" also breaks distance ties by shift and
// takes single-precision pair vectors.
GraphRequest velk_graph_request(std::int32_t kind, double cutoff);

namespace families::velk {

// The loaders, called once while the backend is built, after the execution
// context exists, with the interpreter lock held. `payload` is the
// configuration's "_cuda_payload" as a dict; `features` its "feature_count"
// (already checked positive). A failure leaves nothing allocated.
std::unique_ptr<VelkModel> load_velk4(ExecutionContext& context, const py::dict& payload, std::int64_t features);
std::unique_ptr<VelkModel> load_velk4c(ExecutionContext& context, const py::dict& payload, std::int64_t features);

}  // namespace families::velk

}  // namespace orbelix::cuda
