// The backend behind one CudaBackend object: a descriptor or model name, the
// caller's configuration, the feature count, an execution context of its own
// and the device records that compute calls reuse.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "backend/components.h"
#include "backend/structure_batch.h"
#include "descriptors/extended/extended_descriptors_rotational_cache.h"
#include "graphs/neighbor_graph.h"
#include "runtime/batch.h"
#include "runtime/execution_context.h"

namespace orbelix::cuda {

namespace py = pybind11;

// Held by shared ownership from Python. Construction, metadata(), the
// feature count and the destructor run with the interpreter lock held.
//
// compute() and close() are serialised by `mutex`. A caller never blocks on
// the mutex while it holds the interpreter lock (it tries first, then waits
// with the lock released), and a call made from inside a running compute on
// the same thread (a control method, a batch attribute, a configuration
// value's conversion) is refused with "CUDA backend is busy".
class Backend {
public:
    Backend(std::string name, py::dict config);
    ~Backend();
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;

    std::int64_t feature_count() const noexcept { return features; }
    py::dict metadata() const;
    void close();
    py::object compute(const py::object& batch_object, const py::object& control);

    std::string name;
    py::dict config;  // the caller's own dictionary, read again by every call
    std::int64_t features = 0;  // features per output row; 0 until known
    std::unique_ptr<ExecutionContext> context;
    std::unique_ptr<RotationalCache> rotational_cache;
    ComponentSlot<CudaNepModel> nep_model;
    ComponentSlot<Velk4ModelHolder> velk4_model;
    ComponentSlot<Velk4cModel> velk4c_model;
    DeviceBatch batch{};
    DeviceBatch expanded_batch{};
    NeighborGraph graph{};
    std::mutex mutex;
    bool closed = false;
    // The thread inside compute() or close(), to refuse re-entry.
    std::atomic<std::thread::id> busy_thread{};

private:
    void release() noexcept;
    py::dict compute_neighbor_list(const StructureBatchView& view, const py::object& control);
    py::dict compute_extended(const StructureBatchView& view, const py::object& control);
};

struct LocalDescriptorShape {
    std::int64_t species;  // S
    std::int64_t radial;   // max_radial + 1
    std::int64_t angular;  // max_angular + 1
};

// Features per row of a name before any device work ("NEP" excluded).
std::int64_t descriptor_feature_count(const std::string& name, const py::dict& config);
LocalDescriptorShape local_descriptor_shape(std::size_t species_count, std::int32_t max_radial,
                                            std::int32_t max_angular);
// The configuration's "_cuda_payload" as a dictionary.
py::dict private_model_payload(const py::dict& config, const std::string& name);
// The payload's "feature_count" (positive).
std::int64_t payload_feature_count(const py::dict& config, const std::string& name);

}  // namespace orbelix::cuda
