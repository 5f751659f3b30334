#include "backend/backend.h"

#include <cuda_runtime.h>
#include <pybind11/numpy.h>

#include <stdexcept>
#include <utility>
#include <vector>

#include "backend/config_readers.h"
#include "backend/control_protocol.h"
#include "backend/extended_registry.h"
#include "backend/local_branch.h"
#include "backend/neighbor_list.h"
#include "backend/result_builders.h"
#include "backend/structure_batch_arrays.h"

namespace orbelix::cuda {

namespace {

// Holds the backend's mutex for one compute() or close() call.
class BackendCallLock {
public:
    explicit BackendCallLock(Backend& backend) : backend_(backend) {
        const std::thread::id self = std::this_thread::get_id();
        if (backend_.busy_thread.load(std::memory_order_acquire) == self) {
            throw std::runtime_error("CUDA backend is busy");
        }
        if (!backend_.mutex.try_lock()) {
            // The running call needs the interpreter lock to finish.
            py::gil_scoped_release release;
            backend_.mutex.lock();
        }
        backend_.busy_thread.store(self, std::memory_order_release);
    }
    ~BackendCallLock() {
        backend_.busy_thread.store(std::thread::id(), std::memory_order_release);
        backend_.mutex.unlock();
    }
    BackendCallLock(const BackendCallLock&) = delete;
    BackendCallLock& operator=(const BackendCallLock&) = delete;

private:
    Backend& backend_;
};

void mark_all_completed(const py::object& control, std::int64_t structures) {
    for (std::int64_t s = 0; s < structures; ++s) {
        mark_structure_completed(control);
    }
}

}  // namespace

LocalDescriptorShape local_descriptor_shape(std::size_t species_count, std::int32_t max_radial,
                                            std::int32_t max_angular) {
    if (species_count == 0) {
        throw std::invalid_argument("species must not be empty");
    }
    if (max_radial < 0 || max_angular < 0) {
        throw std::invalid_argument("local descriptor orders must be non-negative");
    }
    return {static_cast<std::int64_t>(species_count), static_cast<std::int64_t>(max_radial) + 1,
            static_cast<std::int64_t>(max_angular) + 1};
}

std::int64_t descriptor_feature_count(const std::string& name, const py::dict& config) {
    if (name == "NeighborList") {
        return 4;
    }
    if (name == "VELK4" || name == "VELK4C") {
        return payload_feature_count(config, name);
    }
    const std::vector<std::int32_t> species = read_species(config);
    const std::int32_t max_radial = read_int(config, "max_radial", 6);
    const std::int32_t max_angular = read_int(config, "max_angular", 4);
    if (name == "SoapRadialSpectrum") {
        const LocalDescriptorShape shape = local_descriptor_shape(species.size(), max_radial, max_angular);
        return shape.species * shape.species * shape.radial;
    }
    if (name == "SoapPowerSpectrum") {
        const LocalDescriptorShape shape = local_descriptor_shape(species.size(), max_radial, max_angular);
        return shape.species * ((shape.species * (shape.species + 1)) / 2) * shape.angular * shape.radial *
               shape.radial;
    }
    if (name == "SphericalExpansion") {
        const LocalDescriptorShape shape = local_descriptor_shape(species.size(), max_radial, max_angular);
        return shape.species * shape.species * shape.radial * shape.angular * shape.angular;
    }
    if (!supports_extended_descriptor(name)) {
        throw std::invalid_argument("CUDA backend does not support this descriptor");
    }
    // Values below 1 count as "not known yet": the first result sets it.
    return read_feature_count(config, 0);
}

py::dict private_model_payload(const py::dict& config, const std::string& name) {
    if (!config.contains("_cuda_payload")) {
        throw std::invalid_argument(name + " CUDA backend requires the validated private model payload");
    }
    const py::object value = config["_cuda_payload"];
    if (value.is_none()) {
        throw std::invalid_argument(name + " CUDA backend requires the validated private model payload");
    }
    if (py::isinstance<py::dict>(value)) {
        return py::reinterpret_borrow<py::dict>(value);
    }
    PyObject* converted = PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyDict_Type), value.ptr(), nullptr);
    if (converted == nullptr) {
        PyErr_Clear();
        throw std::invalid_argument(name + " CUDA model payload is not a mapping");
    }
    return py::reinterpret_steal<py::dict>(converted);
}

std::int64_t payload_feature_count(const py::dict& config, const std::string& name) {
    const py::dict payload = private_model_payload(config, name);
    if (!payload.contains("feature_count")) {
        throw std::invalid_argument(name + " CUDA model payload is missing feature_count");
    }
    const std::int64_t count = py::cast<std::int64_t>(payload["feature_count"]);
    if (count <= 0) {
        throw std::invalid_argument(name + " CUDA model payload has an invalid feature count");
    }
    return count;
}

Backend::Backend(std::string name_in, py::dict config_in) : name(std::move(name_in)), config(std::move(config_in)) {
    // No device is touched before the feature count is known to be valid.
    features = name == "NEP" ? 0 : descriptor_feature_count(name, config);
    context = std::make_unique<ExecutionContext>(0);
    create_backend_component(*this);
    // A failure above destroys the members built so far in reverse order:
    // graph, batches, component slots, context, configuration, name.
}

Backend::~Backend() {
    if (!closed) {
        release();
    }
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
    // Work queued by an earlier call may still use the device records.
    if (context && context->stream != nullptr) {
        (void)cudaStreamSynchronize(context->stream);
        clear_cuda_error();
    }
    graph.release();
    expanded_batch.release();
    batch.release();
    rotational_cache.reset();
    velk4c_model.reset();
    velk4_model.reset();
    nep_model.reset();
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

    if (name == "NEP" || name == "VELK4" || name == "VELK4C") {
        throw_unavailable_in_build(name);
    }
    {
        py::gil_scoped_release release;
        upload_batch(batch, *context, view);
    }
    if (name == "NeighborList") {
        return compute_neighbor_list(view, control);
    }
    if (supports_extended_descriptor(name)) {
        return compute_extended(view, control);
    }
    return compute_local_branch(name, config, *context, batch, graph, view, control, arrays.offsets);
}

py::dict Backend::compute_neighbor_list(const StructureBatchView& view, const py::object& control) {
    const double cutoff = read_double(config, "cutoff", 6.0);
    const bool full_neighbor_list = read_bool(config, "full_neighbor_list", true);
    const bool self_pairs = read_bool(config, "self_pairs", false);

    NeighborRecords output;
    {
        py::gil_scoped_release release;
        output = compute_neighbor_records(*context, batch, graph, view, cutoff, full_neighbor_list, self_pairs);
    }
    throw_if_cancelled(control);
    mark_all_completed(control, view.n_structures);

    const std::int64_t pairs = output.pair_count;
    std::vector<double> values(static_cast<std::size_t>(pairs) * 4);
    std::vector<double> records(static_cast<std::size_t>(pairs) * 5);
    for (std::int64_t p = 0; p < pairs; ++p) {
        const double* record = output.records.data() + neighbor_record_width * p;
        for (int k = 0; k < 5; ++k) {
            records[static_cast<std::size_t>(5 * p + k)] = record[k];
        }
        for (int k = 0; k < 4; ++k) {
            values[static_cast<std::size_t>(4 * p + k)] = record[5 + k];
        }
    }
    output.records = std::vector<double>();

    py::dict result;
    result["values"] = to_numpy_matrix(values, pairs, 4);
    result["level"] = "pair";
    result["row_offsets"] = to_numpy_offsets(output.pair_row_offsets);
    result["pair_records"] = to_numpy_matrix(records, pairs, 5);
    py::list labels;
    for (const char* label : {"dx", "dy", "dz", "distance"}) {
        labels.append(py::str(label));
    }
    result["labels"] = labels;
    result["metadata"] = make_metadata(config, name);
    return result;
}

py::dict Backend::compute_extended(const StructureBatchView& view, const py::object& control) {
    py::dict result = compute_extended_descriptor(*context, batch, graph, view, name, config, control,
                                                  rotational_cache.get());
    throw_if_cancelled(control);
    mark_all_completed(control, view.n_structures);
    if (features <= 0 && result.contains("values")) {
        const py::array values = py::array(result["values"]);
        if (values.ndim() == 2) {
            features = static_cast<std::int64_t>(values.shape(1));
        }
    }
    return result;
}

}  // namespace orbelix::cuda
