// "NEP": descriptors of a NEP model file. Construction loads the model
// through the process-wide cache and keeps only its single-precision device
// copy; compute checks every element against the model, then, with the
// interpreter lock released, uploads the batch, replicates small periodic
// cells for the cutoff, builds the NEP graph and runs the NEP kernels.
#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "backend/config_readers.h"
#include "backend/descriptor.h"
#include "backend/result_builders.h"
#include "models/nep/nep_calculator.h"
#include "models/nep/nep_device_model.h"
#include "models/nep/nep_geometry.h"

namespace orbelix::cuda::families::nep {

namespace {

// ["nep:q1", ..., "nep:qF"]; empty for F <= 0.
py::list nep_labels(std::int64_t feature_count) {
    py::list labels;
    for (std::int64_t i = 1; i <= feature_count; ++i) {
        labels.append(py::str("nep:q" + std::to_string(i)));
    }
    return labels;
}

// "model_path" as Python's own file functions take a path: a str (encoded
// with the filesystem encoding, as open() encodes it: UTF-8 whose
// undecodable bytes came back as surrogate escapes), bytes or bytearray (as
// given), or a path-like object such as a pathlib.Path, read as its
// os.fspath(). Absent or None: empty. Any other value is refused with the
// conversion library's cast error.
std::string read_model_path(const py::dict& config) {
    py::object value = lookup_key(config, "model_path");
    if (value.is_none()) {
        return std::string();
    }
    const auto checked = [](PyObject* result) {
        if (result == nullptr) {
            throw py::error_already_set();
        }
        return py::reinterpret_steal<py::object>(result);
    };
    if (py::hasattr(value, "__fspath__")) {
        value = checked(PyOS_FSPath(value.ptr()));
    }
    if (PyUnicode_Check(value.ptr())) {
        value = checked(PyUnicode_EncodeFSDefault(value.ptr()));
    }
    return value.cast<std::string>();
}

// The loader's std::runtime_error ("could not open NEP model: <path>",
// "could not read NEP model: <path>") as RuntimeError, its path decoded as
// Python decodes file names (the filesystem encoding with surrogate
// escapes), so that a path that is not UTF-8 is still reported as the open
// failure it is.
[[noreturn]] void raise_path_error(const std::runtime_error& error) {
    const std::string message = error.what();
    const py::object text = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeFSDefaultAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
    if (!text) {
        throw py::error_already_set();
    }
    PyErr_SetObject(PyExc_RuntimeError, text.ptr());
    throw py::error_already_set();
}

class NepDescriptor final : public Descriptor {
public:
    std::int64_t features() const override { return model_ ? model_->dim : 0; }

    // Reads "model_path" and "model_digest", loads the model through the
    // cache and builds its device copy; only the device copy is kept.
    void load(ExecutionContext& context, const py::dict& config) override {
        const std::string model_path = read_model_path(config);
        if (model_path.empty()) {
            throw std::invalid_argument("CUDA NEP backend requires model_path");
        }
        const std::string model_digest = read_string(config, "model_digest", std::string());
        // Loaded without the interpreter lock: the loader holds the
        // process-wide cache mutex while it reads the file and touches no
        // Python object, so waiting for that mutex never stalls other Python
        // threads.
        NepDescriptorParameters params;
        try {
            py::gil_scoped_release release;
            const NepCalculator calculator(NepCalculatorOptions{model_path, model_digest, 0});
            params = calculator.descriptor_parameters();
        } catch (const std::runtime_error& error) {
            if (typeid(error) != typeid(std::runtime_error)) {
                throw;
            }
            raise_path_error(error);
        }
        model_ = std::make_unique<CudaNepModel>(context, params);
    }

    py::dict compute(ComputeCall& call) override {
        const StructureBatchView& view = call.view;
        HostOutput output;
        output.rows = view.n_atoms;
        output.cols = model_->dim;
        // Nothing to evaluate without atoms: completion without a last
        // cancellation check.
        Completion completion = Completion::after_values_unchecked;
        if (view.n_atoms > 0) {
            for (std::int64_t i = 0; i < view.n_atoms; ++i) {
                if (!model_->supports_atomic_number(view.numbers[i])) {
                    throw std::invalid_argument("structure contains an element not present in the NEP model: " +
                                                std::to_string(view.numbers[i]));
                }
            }
            {
                py::gil_scoped_release release;
                output.values = run(call);
            }
            completion = Completion::after_values;
        }
        // A result with a NaN or infinity is refused before completion.
        return call.result(std::move(output), ResultForm{nep_labels, call.row_offsets}, completion);
    }

private:
    // Upload, replication, graph and kernels; touches no Python object.
    std::vector<double> run(ComputeCall& call) {
        const double cutoff = std::max(model_->rc_radial_max, model_->rc_angular_max);
        upload_batch(call.batch, call.context, call.view);
        // A graph that cannot be stored is refused before the replication and
        // the pair count, which would otherwise run through all of it.
        require_nep_graph_storage(call.graph, call.view, cutoff);
        if (expand_nep_batch(expanded_, call.context, call.batch, call.view, cutoff)) {
            const StructureBatchView view = expanded_view(expanded_);
            build_nep_neighbor_graph(call.graph, call.context, expanded_, view, cutoff);
            return compute_nep_descriptors(call.context, expanded_, call.graph, *model_, true);
        }
        build_nep_neighbor_graph(call.graph, call.context, call.batch, call.view, cutoff);
        return compute_nep_descriptors(call.context, call.batch, call.graph, *model_, true);
    }

    std::unique_ptr<CudaNepModel> model_;
    DeviceBatch expanded_;  // the replication of the uploaded batch, when one is needed
};

}  // namespace

std::unique_ptr<Descriptor> make(std::int32_t /*variant*/, const std::string& /*name*/, const py::dict& /*config*/) {
    return std::make_unique<NepDescriptor>();
}

}  // namespace orbelix::cuda::families::nep
