// "VELK4C": the payload's model dictionary read into Velk4cPayload, with the
// payload's own type list, checked by Velk4cPayload::check at construction,
// and the device model as the VELK branch's VelkModel.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "backend/families/velk.h"
#include "backend/numpy_arrays.h"
#include "models/velk4c/velk4c_model.h"

namespace orbelix::cuda {

namespace {

const std::string kPrefix = "VELK4C CUDA ";

// A required key of the model dictionary (None is returned as None and fails
// in the conversion that follows).
py::object field(const py::dict& model, const char* key) {
    if (!model.contains(key)) {
        throw std::invalid_argument(kPrefix + "payload is missing " + key);
    }
    return model[key];
}

// The array readers' refusal of a value that is not the numbers a table
// needs.
std::string numeric_array_error(const char* key) {
    return std::string("VELK4C ") + key + " must be a numeric array";
}

// A numeric array converted with forced casting, read flat in C order. A
// float array must not be None or a single scalar (NumPy would read None as
// a NaN scalar).
template <typename T>
std::vector<T> read_array(const py::object& value, const char* key) {
    const std::string message = numeric_array_error(key);
    constexpr bool floating = std::is_floating_point<T>::value;
    if (floating && value.is_none()) {
        throw std::invalid_argument(message);
    }
    const AlignedArray<T> array = aligned_array<T>(value);
    if (!array || (floating && array.ndim() == 0)) {
        throw std::invalid_argument(message);
    }
    return std::vector<T>(array.data(), array.data() + array.size());
}

template <typename T>
std::vector<T> read_array(const py::dict& model, const char* key) {
    return read_array<T>(field(model, key), key);
}

// A sequence (not str or bytes) of int32 values, each through the integer
// conversion (floats are refused).
std::vector<std::int32_t> read_int_sequence(const py::dict& model, const char* key) {
    return field(model, key).cast<std::vector<std::int32_t>>();
}

// The Python truth value of any object (None is false); an error raised by
// its __bool__ or __len__ propagates.
bool truth_value(const py::object& value) {
    const int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) {
        throw py::error_already_set();
    }
    return truth != 0;
}

Velk4cPayload parse_velk4c_payload(const py::dict& model) {
    for (const char* key : {"compress", "compression", "use_spin", "spin", "charge_spin_embedding"}) {
        if (model.contains(key)) {
            const py::object value = model[key];
            if (!value.is_none() && value.ptr() != Py_False) {
                throw std::invalid_argument(kPrefix + "does not support " + key +
                                            "; use the uncompressed spin-free native payload");
            }
        }
    }
    Velk4cPayload p;
    p.rcut = field(model, "rcut").cast<double>();
    p.ntypes = field(model, "ntypes").cast<std::int32_t>();
    p.channels = field(model, "channels").cast<std::int32_t>();
    p.lmax = field(model, "lmax").cast<std::int32_t>();
    p.n_radial = field(model, "n_radial").cast<std::int32_t>();
    p.radial_modes = field(model, "radial_modes").cast<std::int32_t>();
    p.radial_hidden = field(model, "radial_hidden").cast<std::int32_t>();
    p.pair_hidden = field(model, "pair_hidden").cast<std::int32_t>();
    p.calibrate = model.contains("calibrate") ? truth_value(model["calibrate"]) : true;
    p.type_embedding = read_array<float>(model, "type_embedding");
    p.radial_freqs = read_array<float>(model, "radial_freqs");
    p.radial_w0 = read_array<float>(model, "radial_w0");
    p.radial_w1 = read_array<float>(model, "radial_w1");
    p.radial_mode_w = read_array<float>(model, "radial_mode_w");
    p.pair_w0 = read_array<float>(model, "pair_w0");
    p.pair_w1 = read_array<float>(model, "pair_w1");
    p.degree_channels = read_int_sequence(model, "degree_channels");
    p.bispectrum_ranks = read_int_sequence(model, "bispectrum_ranks");
    p.readout_alignment = read_array<float>(model, "readout_alignment");
    p.readout_alignment_offsets = read_array<std::int64_t>(model, "readout_alignment_offsets");
    p.readout_projections = read_array<float>(model, "readout_projections");
    p.readout_projection_offsets = read_array<std::int64_t>(model, "readout_projection_offsets");
    p.bispectrum_coupling = read_array<float>(model, "bispectrum_coupling");
    p.coupling_offsets = read_array<std::int64_t>(model, "coupling_offsets");
    p.degree_triples = read_int_sequence(model, "degree_triples");
    p.probe_offsets = read_array<std::int64_t>(model, "probe_offsets");
    p.probe_index = read_array<std::int64_t>(model, "probe_index");
    p.probe_scale = read_array<float>(model, "probe_scale");
    p.output_mean = read_array<float>(model, "output_mean");
    p.output_stddev = read_array<float>(model, "output_stddev");
    if (model.contains("type_numbers")) {
        const py::object value = model["type_numbers"];
        try {
            p.type_numbers = read_array<std::int32_t>(value, "type_numbers");
        } catch (const std::invalid_argument&) {
            p.type_numbers = value.cast<std::vector<std::int32_t>>();
        }
    }
    return p;
}

// The payload's own "type_numbers", read as a one-dimensional int32 array
// with forced casting; Velk4cPayload::check judges it.
Velk4cTypeList read_payload_types(const py::dict& payload) {
    Velk4cTypeList list;
    list.present = payload.contains("type_numbers");
    if (!list.present) {
        return list;
    }
    const AlignedArray<std::int32_t> types = aligned_array<std::int32_t>(payload["type_numbers"]);
    list.valid = types && types.ndim() == 1 && types.size() != 0;
    if (list.valid) {
        list.numbers.assign(types.data(), types.data() + types.size());
    }
    return list;
}

class Velk4cBackendModel final : public VelkModel {
public:
    Velk4cBackendModel(ExecutionContext& context, const Velk4cPayload& payload) : model_(context, payload) {}

    double cutoff() const override { return model_.rcut; }
    std::int64_t output_width() const override { return model_.feature_count; }
    std::vector<double> compute(DeviceCall& device, const std::vector<std::int32_t>& type_indices) override {
        return compute_velk4c(model_, device.context, device.batch, device.graph, type_indices);
    }

private:
    Velk4cModel model_;
};

}  // namespace

namespace families::velk {

std::unique_ptr<VelkModel> load_velk4c(ExecutionContext& context, const py::dict& payload, std::int64_t features) {
    py::dict model = payload;
    if (payload.contains("model")) {
        const py::object value = payload["model"];
        model = py::isinstance<py::dict>(value) ? py::reinterpret_borrow<py::dict>(value) : py::dict(value);
    }
    Velk4cPayload record = parse_velk4c_payload(model);
    const Velk4cTypeList types = read_payload_types(payload);
    record.check(types, features);
    // One type list for the model and for the per-call type map.
    if (record.type_numbers.empty()) {
        record.type_numbers = types.numbers;
    }
    return std::make_unique<Velk4cBackendModel>(context, record);
}

}  // namespace families::velk

}  // namespace orbelix::cuda
