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

#include "backend/descriptor.h"
#include "graphs/neighbor_graph.h"
#include "runtime/device_batch.h"
#include "runtime/execution_context.h"
#include "runtime/structure_batch.h"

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
    DeviceBatch batch;
    NeighborGraph graph;
    // The object of the name's registry row, with its per-backend state.
    std::unique_ptr<Descriptor> descriptor;
    std::mutex mutex;
    bool closed = false;
    // The thread inside compute() or close(), to refuse re-entry.
    std::atomic<std::thread::id> busy_thread{};

private:
    void release() noexcept;
};

// Installs the hooks through which device code releases the interpreter lock
// around its waits (runtime/interpreter_lock.h); idempotent.
void install_interpreter_lock_hooks();

}  // namespace orbelix::cuda
