// What every name the backend serves is to the binding layer: a Descriptor
// object made by its registry row, owning whatever per-backend state it needs
// (a coupling-table cache, a device model, cached bases), knowing its feature
// count and computing one result dictionary per call.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "backend/result_builders.h"
#include "graphs/device_call.h"
#include "runtime/host_output.h"

namespace orbelix::cuda {

namespace py = pybind11;

// When a call reports its structures completed (the final cancellation
// check, then control.mark_completed() once per structure).
enum class Completion {
    // Once the values are accepted, before the rest of the dictionary.
    after_values,
    // Once the whole dictionary is built.
    after_dictionary,
    // As after_values, without the final cancellation check: a call that had
    // nothing to compute.
    after_values_unchecked,
};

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
    // The end of every call: the values' array of the output (a NaN or
    // infinity among them refused with "CUDA <name> descriptor produced
    // non-finite values", before any structure completes), the completion
    // calls where `completion` puts them, and the result dictionary
    // (result_dictionary, named as `form` says).
    py::dict result(HostOutput&& output, const ResultForm& form, Completion completion);

private:
    void complete(bool check_cancellation);
};

class Descriptor {
public:
    virtual ~Descriptor() = default;
    // Features per row: read from the configuration when the object is made
    // (before any device is touched), or a model's dimension once loaded; 0
    // leaves the count to the first result.
    virtual std::int64_t features() const = 0;
    // Builds what the object keeps on the device for the backend's lifetime
    // (a model), once the execution context exists: the backend calls it
    // right after creating the context, with the configuration make() was
    // given. A failure unwinds the backend's construction, so whatever was
    // built must be owned by the object (its destructor frees it).
    virtual void load(ExecutionContext& context, const py::dict& config) {
        (void)context;
        (void)config;
    }
    // The whole call: upload, configuration, device work, cancellation
    // checks and ComputeCall::result.
    virtual py::dict compute(ComputeCall& call) = 0;
};

// The variant of a family that serves one name.
constexpr std::int32_t kSingleName = 0;

// A family's make(): the Descriptor of one of its names, built from the
// row's variant, the name and the configuration. It reads what the feature
// count needs and touches no device.
using MakeDescriptor = std::unique_ptr<Descriptor> (*)(std::int32_t variant, const std::string& name,
                                                       const py::dict& config);

struct DescriptorRow {
    const char* name;
    const char* level;  // "atom", "structure", "pair" or "atom|structure" (set by the configuration)
    std::int32_t variant;
    MakeDescriptor make;
};

// The row of a name; null for a name the backend does not serve.
const DescriptorRow* find_descriptor_row(const std::string& name);

// Reads the local orders ("species", "max_radial", "max_angular"), as every
// name outside the neighbor list and the models does before its feature
// count (a name no row serves too); returns them for the local names.
struct LocalOrders {
    std::size_t species_count;
    std::int32_t max_radial;
    std::int32_t max_angular;
};
LocalOrders read_local_orders(const py::dict& config);

// An extended family: one driver over the uploaded batch, run with the
// interpreter lock held (the driver releases it around its final download),
// between a cancellation check and the result. Its feature count is the
// configuration's "_cuda_feature_count" (after the local orders are read),
// or 0 until the first result.
class ExtendedDescriptor : public Descriptor {
public:
    explicit ExtendedDescriptor(const py::dict& config);
    std::int64_t features() const final { return features_; }
    // Upload, cancellation check, run(), then the result with the completion
    // calls after the dictionary.
    py::dict compute(ComputeCall& call) final;

protected:
    // Parses the configuration and runs the driver.
    virtual HostOutput run(ComputeCall& call) = 0;

private:
    std::int64_t features_;
};

template <typename Run>
class ExtendedRun final : public ExtendedDescriptor {
public:
    ExtendedRun(const py::dict& config, Run run) : ExtendedDescriptor(config), run_(std::move(run)) {}

protected:
    HostOutput run(ComputeCall& call) override { return run_(call); }

private:
    Run run_;
};

// make() of an extended family whose `run(call)` reads the configuration and
// computes; `run` may own per-backend state.
template <typename Run>
std::unique_ptr<Descriptor> make_extended(const py::dict& config, Run run) {
    return std::make_unique<ExtendedRun<Run>>(config, std::move(run));
}

// make() of an extended family from its configuration reader and its driver:
// params = read(call), then run(device call, params).
template <typename Read, typename Run>
std::unique_ptr<Descriptor> make_extended(const py::dict& config, Read read, Run run) {
    return make_extended(config, [read, run](ComputeCall& call) {
        const auto params = read(call);
        DeviceCall device = call.device();
        return run(device, params);
    });
}

// The same for a family that serves several names: params = read(variant,
// call) with the row's variant.
template <typename Read, typename Run>
std::unique_ptr<Descriptor> make_extended(const py::dict& config, std::int32_t variant, Read read, Run run) {
    return make_extended(
        config, [variant, read](const ComputeCall& call) { return read(variant, call); }, run);
}

}  // namespace orbelix::cuda
