// "VELK4" and "VELK4C": the compute branch both networks share (see
// backend/families/velk.h); the loaders live in velk4.cpp and velk4c.cpp.
#include "backend/families/velk.h"

#include <pybind11/numpy.h>

#include <stdexcept>
#include <utility>

#include "backend/config_readers.h"
#include "backend/control_protocol.h"
#include "backend/descriptor.h"
#include "backend/numpy_arrays.h"
#include "backend/result_builders.h"

namespace orbelix::cuda {

std::vector<std::int32_t> checkpoint_type_indices(const py::dict& config, const StructureBatchView& view,
                                                  const std::string& name) {
    const py::dict payload = private_model_payload(config, name);
    if (!payload.contains("type_numbers")) {
        throw std::invalid_argument(name + " CUDA model payload is missing type_numbers");
    }
    const AlignedArray<std::int32_t> types = aligned_array<std::int32_t>(payload["type_numbers"]);
    if (!types || types.ndim() != 1 || types.size() == 0) {
        throw std::invalid_argument(name + " CUDA model payload has invalid type_numbers");
    }
    const std::int32_t* list = types.data();
    const py::ssize_t count = types.size();
    std::vector<std::int32_t> indices(static_cast<std::size_t>(view.n_atoms), -1);
    for (std::int64_t i = 0; i < view.n_atoms; ++i) {
        const std::int32_t number = view.numbers[i];
        for (py::ssize_t k = 0; k < count; ++k) {
            if (list[k] == number) {
                indices[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(k);
                break;
            }
        }
        if (indices[static_cast<std::size_t>(i)] < 0) {
            throw std::invalid_argument(name + " batch contains an element absent from the checkpoint type map: " +
                                        std::to_string(number));
        }
    }
    return indices;
}

py::list payload_labels(const py::dict& config, const std::string& name, std::int64_t features) {
    const py::dict payload = private_model_payload(config, name);
    if (!payload.contains("labels")) {
        return indexed_labels(name, features);
    }
    py::list labels;
    try {
        py::object value = payload["labels"];
        labels = py::isinstance<py::list>(value) ? py::reinterpret_borrow<py::list>(value) : py::list(value);
    } catch (const py::error_already_set&) {
        throw std::invalid_argument(name + " CUDA model payload has invalid labels");
    }
    // One label per column, or the result's columns would be misnamed.
    if (static_cast<std::int64_t>(labels.size()) != features) {
        throw std::invalid_argument(name + " CUDA model payload has invalid labels");
    }
    return labels;
}

GraphRequest velk_graph_request(std::int32_t kind, double cutoff) {
    const bool velk4 = kind == kVelk4;
    GraphRequest request = sorted_graph_request(cutoff, /*self_pairs=*/false, /*wrap_positions=*/true);
    request.tie_break_by_shift = velk4;
    request.float32_vectors = velk4;
    return request;
}

namespace families::velk {

namespace {

class VelkDescriptor final : public Descriptor {
public:
    VelkDescriptor(std::int32_t kind, std::string name, std::int64_t features)
        : kind_(kind), name_(std::move(name)), features_(features) {}

    std::int64_t features() const override { return features_; }

    void load(ExecutionContext& context, const py::dict& config) override {
        // Labels that would misname the columns are refused at construction.
        // Without labels there is nothing to check yet: the indexed labels are
        // made per call, once the model has confirmed the feature count
        // (which may be anything the caller wrote).
        const py::dict payload = private_model_payload(config, name_);
        model_ = kind_ == kVelk4 ? load_velk4(context, payload, features_) : load_velk4c(context, payload, features_);
        // The result is shaped with "feature_count": the model must fill
        // exactly that many columns.
        if (model_->output_width() != features_) {
            model_.reset();
            throw std::invalid_argument(name_ +
                                        " CUDA model payload feature_count does not match the model output width");
        }
        // The model (with its type list) is read first, as a compute call
        // reads the type indices before the labels.
        if (payload.contains("labels")) {
            try {
                (void)payload_labels(config, name_, features_);
            } catch (...) {
                model_.reset();
                throw;
            }
        }
    }

    py::dict compute(ComputeCall& call) override {
        // The payload is read again on every call, the type indices first
        // (checked also for a batch without atoms), then the labels: either
        // is refused before any device work and before any structure
        // completes.
        const std::vector<std::int32_t> indices = checkpoint_type_indices(call.config, call.view, call.name);
        const py::list labels = payload_labels(call.config, call.name, features_);
        call.upload_batch();
        const std::int64_t atoms = call.view.n_atoms;
        std::vector<double> values;
        if (atoms > 0) {
            py::gil_scoped_release release;
            build_neighbor_graph(call.graph, call.context, call.batch, call.view,
                                 velk_graph_request(kind_, model_->cutoff()));
            DeviceCall device = call.device();
            values = model_->compute(device, indices);
        }
        if (values.size() != static_cast<std::size_t>(atoms) * static_cast<std::size_t>(features_)) {
            throw std::runtime_error(call.name + " CUDA model returned an unexpected number of values");
        }
        HostOutput output;
        output.values = std::move(values);
        output.rows = atoms;
        output.cols = features_;
        const ResultForm form{[&labels](std::int64_t) { return labels; }, call.row_offsets};
        return call.result(std::move(output), form, Completion::after_values);
    }

private:
    std::int32_t kind_;
    std::string name_;
    std::int64_t features_;
    std::unique_ptr<VelkModel> model_;
};

}  // namespace

std::unique_ptr<Descriptor> make(std::int32_t variant, const std::string& name, const py::dict& config) {
    return std::make_unique<VelkDescriptor>(variant, name, payload_feature_count(config, name));
}

}  // namespace families::velk

}  // namespace orbelix::cuda
