// The backend behind one CudaBackend object: a descriptor or model name, the
// caller's configuration, the feature count, an execution context of its own
// and the device records that compute calls reuse.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>

#include "backend/descriptor.h"
#include "graphs/neighbor_graph.h"
#include "runtime/device_batch.h"
#include "runtime/execution_context.h"
#include "runtime/fork_safe_mutex.h"
#include "runtime/structure_batch.h"

namespace orbelix::cuda {

namespace py = pybind11;

inline constexpr const char* kBackendLostMessage =
    "CUDA backend cannot be used in this process: another thread was computing with it when the process forked; "
    "create a new backend in the child process";

// Held by shared ownership from Python. Construction, metadata(), the
// feature count and the destructor run with the interpreter lock held.
//
// compute() and close() are serialised by `call_mutex`. A caller never
// blocks on it while it holds the interpreter lock (it tries first, then
// waits with the lock released), and a call made from inside a running
// compute on the same thread (a control method, a batch attribute, a
// configuration value's conversion) is refused with "CUDA backend is busy".
//
// In a forked child, an object that another thread was computing with (or
// closing) at the fork is lost: that thread is not in the child, its call
// never ends and the device state it was changing is half-made. Every
// compute() and close() on it raises kBackendLostMessage at once; the
// feature count and metadata() still answer, and its destructor leaks the
// device state without touching it. A call the forking thread itself was
// making (it forked from a control method) goes on in the child as usual.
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
    // The device state, on the heap so that a lost object can leak it.
    std::unique_ptr<ExecutionContext> context;
    std::unique_ptr<DeviceBatch> batch = std::make_unique<DeviceBatch>();
    std::unique_ptr<NeighborGraph> graph = std::make_unique<NeighborGraph>();
    // The object of the name's registry row, with its per-backend state.
    std::unique_ptr<Descriptor> descriptor;
    // Held by the thread inside compute() or close(): serialises them,
    // refuses re-entry and tells a forked child that the object is lost.
    ForkSafeMutex call_mutex;
    bool closed = false;

private:
    void release() noexcept;
    void leak_device_state() noexcept;
};

// Installs the hooks through which device code releases the interpreter lock
// around its waits (runtime/interpreter_lock.h); idempotent.
void install_interpreter_lock_hooks();

}  // namespace orbelix::cuda
