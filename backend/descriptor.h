// What every name the backend serves is to the binding layer: a Descriptor
// object made by its registry row, owning whatever per-backend state it needs
// (a coupling-table cache, a device model, cached bases), and computing one
// result dictionary per call.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>

#include "backend/result_builders.h"
#include "graphs/device_call.h"
#include "runtime/host_output.h"

namespace orbelix::cuda {

namespace py = pybind11;

// One compute call as a descriptor sees it: entered with the interpreter lock
// held, the batch read and validated, and the control reset and asked once.
struct ComputeCall {
    const std::string& name;
    const py::dict& config;  // the caller's own dictionary, as it stands now
    ExecutionContext& context;
    DeviceBatch& batch;
    NeighborGraph& graph;
    const StructureBatchView& view;
    const py::object& control;
    const py::object& row_offsets;  // the batch's offsets array object

    DeviceCall device() { return DeviceCall{context, batch, graph, view}; }
    // Uploads the batch with the interpreter lock released.
    void upload_batch();
    // Cancellation check, then control.mark_completed() once per structure.
    void finish();
};

class Descriptor {
public:
    virtual ~Descriptor() = default;
    // Features per row known once the object exists (a model's dimension);
    // 0 leaves the count to the configuration or the first result.
    virtual std::int64_t features() const { return 0; }
    // Builds what the object keeps on the device for the backend's lifetime
    // (a model), once the execution context exists: the backend calls it
    // right after make(), with the configuration make() was given. A failure
    // unwinds the backend's construction, so whatever was built must be
    // owned by the object (its destructor frees it).
    virtual void load(ExecutionContext& context, const py::dict& config) {
        (void)context;
        (void)config;
    }
    // The whole call: upload, configuration, device work, cancellation
    // checks, completion and the result dictionary.
    virtual py::dict compute(ComputeCall& call) = 0;
};

// How a name reaches its result: the path fixes where the interpreter lock is
// released and what is read before the device is touched.
enum class DescriptorPath {
    neighbor_list,  // pair records of the canonical graph
    local,          // the local spherical-expansion pipeline
    extended,       // a family driver returning a matrix of features
    model_payload,  // a model built from the configuration's "_cuda_payload"
    model_file,     // a model read from a file
};

// Whether a row computes in this build or raises RuntimeError "<name> CUDA
// support is not available in this build yet".
enum class DescriptorState { computes, pending };

struct DescriptorRow {
    const char* name;
    const char* level;  // "atom", "structure", "pair" or "atom|structure" (set by the configuration)
    DescriptorState state;
    DescriptorPath path;
    // The per-backend object, after the execution context exists.
    std::unique_ptr<Descriptor> (*make)(const std::string& name, const py::dict& config);
};

// Features per output row of a name from its configuration, before the
// device is touched; 0 when the first result sets it. What is read follows
// the row's path.
std::int64_t descriptor_features(const DescriptorRow& row, const py::dict& config);

// The row of a name; null for a name the backend does not serve.
const DescriptorRow* find_descriptor_row(const std::string& name);
// Rows in table order and their count.
const DescriptorRow* descriptor_rows();
std::size_t descriptor_row_count();

// The error of a family whose device code this build does not have yet.
[[noreturn]] void throw_unavailable_in_build(const std::string& name);

// Reads the local orders ("species", "max_radial", "max_angular") as every
// name outside the neighbor list and the models does before its feature
// count; returns them for the local names.
struct LocalOrders {
    std::size_t species_count;
    std::int32_t max_radial;
    std::int32_t max_angular;
};
LocalOrders read_local_orders(const py::dict& config);

// An extended family: its driver runs with the interpreter lock held (the
// driver releases it around its final downloads), between a cancellation
// check and the completion calls. `run` parses the configuration, runs the
// driver and returns its output.
template <typename Run>
class ExtendedDescriptor final : public Descriptor {
public:
    explicit ExtendedDescriptor(Run run) : run_(run) {}
    py::dict compute(ComputeCall& call) override;

private:
    Run run_;
};

// Starts an extended call (upload, cancellation check) and ends it
// (cancellation check, completion); the result is the driver's.
void begin_extended_call(ComputeCall& call);

template <typename Run>
py::dict ExtendedDescriptor<Run>::compute(ComputeCall& call) {
    begin_extended_call(call);
    py::dict result = make_result(run_(call), call.name, call.config);
    call.finish();
    return result;
}

// make() of an extended family whose drivers `run(call)` computes.
template <typename Run>
std::unique_ptr<Descriptor> make_extended(Run run) {
    return std::make_unique<ExtendedDescriptor<Run>>(run);
}

// make() of an extended family from its configuration reader and its driver:
// params = read(call), then run(device call, params).
template <typename Read, typename Run>
std::unique_ptr<Descriptor> make_extended(Read read, Run run) {
    return make_extended([read, run](ComputeCall& call) {
        const auto params = read(call);
        DeviceCall device = call.device();
        return run(device, params);
    });
}

}  // namespace orbelix::cuda
