#include "backend/backend.h"

#include <cuda_runtime.h>
#include <pybind11/numpy.h>

#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "backend/config_readers.h"
#include "backend/control_protocol.h"
#include "backend/result_builders.h"
#include "backend/structure_batch_arrays.h"
#include "runtime/interpreter_lock.h"

namespace orbelix::cuda {

namespace {

// Holds the backend's call mutex for one compute() or close() call.
class BackendCallLock {
public:
    explicit BackendCallLock(Backend& backend) : backend_(backend) {
        ForkSafeMutex::Holder holder = backend_.call_mutex.try_lock();
        if (holder == ForkSafeMutex::Holder::live_thread) {
            // The running call needs the interpreter lock to finish.
            py::gil_scoped_release release;
            holder = backend_.call_mutex.lock();
        }
        switch (holder) {
            case ForkSafeMutex::Holder::none:
                return;
            case ForkSafeMutex::Holder::lost_thread:
                throw std::runtime_error(kBackendLostMessage);
            default:
                throw std::runtime_error("CUDA backend is busy");
        }
    }
    ~BackendCallLock() { backend_.call_mutex.unlock(); }
    BackendCallLock(const BackendCallLock&) = delete;
    BackendCallLock& operator=(const BackendCallLock&) = delete;

private:
    Backend& backend_;
};

void* release_interpreter_lock() {
    if (PyGILState_Check() == 0) {
        return nullptr;
    }
    return PyEval_SaveThread();
}

void restore_interpreter_lock(void* state) {
    PyEval_RestoreThread(static_cast<PyThreadState*>(state));
}

}  // namespace

void install_interpreter_lock_hooks() {
    InterpreterLockHooks hooks;
    hooks.release = &release_interpreter_lock;
    hooks.restore = &restore_interpreter_lock;
    set_interpreter_lock_hooks(hooks);
}

Backend::Backend(std::string name_in, py::dict config_in) : name(std::move(name_in)), config(std::move(config_in)) {
    install_interpreter_lock_hooks();
    install_host_matrix_allocator();
    const DescriptorRow* row = find_descriptor_row(name);
    if (row == nullptr) {
        (void)read_local_orders(config);
        throw std::invalid_argument("CUDA backend does not support this descriptor");
    }
    // The family reads what the feature count needs: no device is touched
    // before the count is known to be valid.
    descriptor = row->make(row->variant, name, config);
    features = descriptor->features();
    context = std::make_unique<ExecutionContext>(0);
    descriptor->load(*context, config);
    if (features <= 0) {
        features = descriptor->features();
    }
    // A failure above destroys the members built so far in reverse order:
    // descriptor, graph, batch, context, configuration, name.
    note_backend_opened();
}

Backend::~Backend() {
    if (call_mutex.holder() == ForkSafeMutex::Holder::lost_thread) {
        leak_device_state();
        return;
    }
    if (!closed) {
        release();
    }
}

// The object of a forked child whose call was cut off by the fork: its
// stream may hold work of that call and its records may be half-updated, so
// nothing of them is synchronised, freed or closed.
void Backend::leak_device_state() noexcept {
    if (!closed) {
        closed = true;
        note_backend_closed();
    }
    (void)descriptor.release();
    (void)graph.release();
    (void)batch.release();
    (void)context.release();
}

py::dict Backend::metadata() const {
    return make_metadata(config, name);
}

void Backend::close() {
    BackendCallLock lock(*this);
    if (closed) {
        return;
    }
    release();
}

void Backend::release() noexcept {
    closed = true;
    note_backend_closed();
    // Work queued by an earlier call may still use the device records.
    if (context && context->stream != nullptr) {
        (void)cudaStreamSynchronize(context->stream);
        clear_cuda_error();
    }
    graph->release();
    batch->release();
    descriptor.reset();
    if (context) {
        context->close();
        context.reset();
    }
}

py::object Backend::compute(const py::object& batch_object, const py::object& control) {
    BackendCallLock lock(*this);
    if (closed || !context) {
        throw std::runtime_error("CUDA backend is closed");
    }
    // Released (with the interpreter lock held) before the mutex.
    const StructureBatchArrays arrays = read_structure_batch(batch_object);
    const StructureBatchView& view = arrays.view;
    reset_control(control, view.n_structures);
    throw_if_cancelled(control);

    ComputeCall call{name, config, *context, *batch, *graph, view, control, arrays.offsets};
    py::dict result;
    try {
        result = descriptor->compute(call);
    } catch (py::error_already_set& error) {
        // The interpreter reports an allocation it could not make (a label,
        // a result array) as a MemoryError without a message: say what ran
        // out.
        if (error.matches(PyExc_MemoryError) && py::str(error.value()).cast<std::string>().empty()) {
            error.restore();
            PyErr_Clear();
            PyErr_SetString(PyExc_MemoryError, ("CUDA " + name + " compute ran out of host memory").c_str());
            throw py::error_already_set();
        }
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_SetString(PyExc_MemoryError, ("CUDA " + name + " compute ran out of host memory").c_str());
        throw py::error_already_set();
    }
    // A name whose count the configuration left open takes it from its first
    // result.
    if (features <= 0 && result.contains("values")) {
        const py::array values = py::array(result["values"]);
        if (values.ndim() == 2) {
            features = static_cast<std::int64_t>(values.shape(1));
        }
    }
    return result;
}

}  // namespace orbelix::cuda
