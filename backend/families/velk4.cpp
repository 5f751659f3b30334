// "VELK4": the payload reader and the model the shared VELK branch runs.
#include "backend/families/velk4.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/families/velk.h"
#include "backend/numpy_arrays.h"
#include "models/velk4/velk4_pipeline.h"

namespace orbelix::cuda::families::velk4 {

namespace {

// A required key: a missing one is refused with its name.
py::object field(const py::dict& mapping, const std::string& key) {
    if (!mapping.contains(key)) {
        throw std::invalid_argument("VELK4 CUDA payload is missing " + key);
    }
    return mapping[key.c_str()];
}

// Default when missing or None; anything but a Python bool is refused.
bool payload_bool(const py::dict& mapping, const char* key, bool default_value) {
    if (!mapping.contains(key)) {
        return default_value;
    }
    const py::object value = mapping[key];
    if (value.is_none()) {
        return default_value;
    }
    // Only the Python bool type passes, so integers such as 0 and 1 and NumPy booleans are
    // refused.
    if (!PyBool_Check(value.ptr())) {
        throw std::invalid_argument(std::string("VELK4 CUDA payload field ") + key + " must be boolean");
    }
    return value.ptr() == Py_True;
}

// The array readers' refusal of a value that is not the numbers an array
// needs.
std::invalid_argument array_error(const std::string& key) {
    return std::invalid_argument("VELK4 payload field " + key + " must be an array");
}

// A value of any shape (at least one dimension), force-cast to T and read
// flat in row-major order (through an aligned copy when the caller's array
// is a misaligned view).
template <typename T>
std::vector<T> read_array(const py::handle& value, const std::string& key) {
    const AlignedArray<T> array = aligned_array<T>(value);
    if (!array || array.ndim() == 0) {
        throw array_error(key);
    }
    // The element count is taken from the array as a whole, so the copy is flat whatever the
    // shape.
    if (array.size() < 0) {
        throw std::invalid_argument("VELK4 payload field " + key + " has an invalid size");
    }
    return std::vector<T>(array.data(), array.data() + array.size());
}

template <typename T>
std::vector<T> read_expected(const py::dict& mapping, const std::string& key, std::int64_t count) {
    // Only the element count is compared, not the shape: a 2x3 array and a 6-element array both
    // satisfy a count of 6.
    std::vector<T> values = read_array<T>(field(mapping, key), key);
    if (static_cast<std::int64_t>(values.size()) != count) {
        throw std::invalid_argument("VELK4 CUDA payload has unexpected size for " + key);
    }
    return values;
}

py::dict as_dict(const py::object& value) {
    // A dict or list is borrowed as it is; anything else goes through dict() or list(), and a
    // value that cannot convert raises a Python error.
    return py::isinstance<py::dict>(value) ? py::reinterpret_borrow<py::dict>(value) : py::dict(value);
}

py::list as_list(const py::object& value) {
    return py::isinstance<py::list>(value) ? py::reinterpret_borrow<py::list>(value) : py::list(value);
}

// The array checks run first, then the count against ntypes, which read_velk4_payload has already
// set and checked positive.
void read_type_numbers(const py::dict& payload, Velk4Weights& weights) {
    const py::object value = field(payload, "type_numbers");
    const AlignedArray<std::int32_t> array = aligned_array<std::int32_t>(value);
    if (!array || array.ndim() == 0) {
        throw array_error("type_numbers");
    }
    // The batch maps atoms through this list as a one-dimensional array.
    if (array.ndim() != 1) {
        throw std::invalid_argument("VELK4 CUDA model payload has invalid type_numbers");
    }
    if (array.size() != weights.ntypes) {
        throw std::invalid_argument("VELK4 CUDA type_numbers has unexpected size");
    }
    // The flags are indexed by atomic number. The range test runs before the lookup, so the index
    // stays within 1..118. Refusing duplicates means each number has exactly one position, which
    // checkpoint_type_indices maps atoms to.
    bool seen[119] = {};
    for (py::ssize_t t = 0; t < array.size(); ++t) {
        const std::int32_t z = array.data()[t];
        if (z < 1 || z > 118 || seen[z]) {
            throw std::invalid_argument("VELK4 CUDA type_numbers contains an invalid or duplicate atomic number");
        }
        seen[z] = true;
    }
    weights.type_numbers.assign(array.data(), array.data() + array.size());
}

// The refusal of a weight that the network reads and that is NaN, infinite,
// or beyond float32 (infinite after the cast).
std::invalid_argument non_finite_error(const std::string& key) {
    return std::invalid_argument("VELK4 payload field " + key + " holds a value that is not finite in float32");
}

// Every weight the network reads is finite; the first offender is refused
// with its key. The last row of the two type tables belongs to no type
// (atoms carry the types 0..ntypes-1) and is not looked at; the slots of a
// disabled norm were never read.
void check_finite_weights(const Velk4Weights& weights) {
    // Only the first `end` values of a vector are checked.
    const auto require = [](const std::vector<float>& values, const std::string& key, std::size_t end) {
        if (!std::all_of(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(end),
                         [](float v) { return std::isfinite(v); })) {
            throw non_finite_error(key);
        }
    };
    for (int slot = 0; slot < kVelk4ModelSlots; ++slot) {
        if (velk4_index_slot(slot)) {
            // Index slots hold integers, not weights, so they are skipped.
            continue;
        }
        const std::vector<float>& values = weights.arrays[slot];
        std::size_t read = values.size();
        if (slot == kTypeEmbedding || slot == kEnvTypeEmbedding) {
            // For example, ntypes 4 and rows of width w give a table of 5w values; read = 5w -
            // 5w/5 = 4w, so the last row is skipped.
            read -= read / (static_cast<std::size_t>(weights.ntypes) + 1);  // all rows but the last
        }
        require(values, velk4_model_slot_key(slot), read);
    }
    for (const Velk4BlockWeights& block : weights.blocks) {
        for (int slot = 0; slot < kVelk4BlockSlots; ++slot) {
            require(block.slots[slot], velk4_block_slot_key(slot), block.slots[slot].size());
        }
    }
    // The two scalars are wrapped as one-element vectors so the same check applies.
    require({weights.film_scale_strength_log}, "film_scale_strength_log", 1);
    require({weights.film_shift_strength_log}, "film_shift_strength_log", 1);
}

// The three norm flags are read first because they decide which norm slots are required. Pre-norm
// defaults to off; post-norm and FFN norm default to on.
void read_block(const py::object& entry, Velk4BlockWeights& block) {
    const py::dict b = as_dict(entry);
    block.pre_norm_enabled = payload_bool(b, "pre_norm_enabled", false);
    block.post_norm_enabled = payload_bool(b, "post_norm_enabled", true);
    block.ffn_norm_enabled = payload_bool(b, "ffn_norm_enabled", true);
    for (int slot = kPreNormScale; slot <= kFfnNormBalance; ++slot) {
        if (velk4_block_slot_enabled(slot, block.pre_norm_enabled, block.post_norm_enabled, block.ffn_norm_enabled)) {
            block.slots[slot] = read_expected<float>(b, velk4_block_slot_key(slot), velk4_block_slot_count(slot));
        }
    }
    // These slots are read whatever the flags are. The loops rely on the slot enumeration listing
    // norms, then always-present weights, then the SO(2) slots, then attention onwards.
    for (int slot = kPreFocusWeight; slot <= kRadialChannelBasis; ++slot) {
        block.slots[slot] = read_expected<float>(b, velk4_block_slot_key(slot), velk4_block_slot_count(slot));
    }
    // The SO(2) weights come as lists of separate arrays: four m0 and four m1 weights and three
    // gates. Each array is checked against a fixed size and stored in consecutive slots from its
    // base slot.
    const py::list m0 = as_list(field(b, "so2_weight_m0"));
    const py::list m1 = as_list(field(b, "so2_weight_m1"));
    const py::list gates = as_list(field(b, "so2_gate_weight"));
    if (m0.size() != 4 || m1.size() != 4 || gates.size() != 3) {
        throw std::invalid_argument("VELK4 CUDA SO(2) weight lists have invalid lengths");
    }
    for (int s = 0; s < 4; ++s) {
        std::vector<float> first = read_array<float>(m0[s], "so2_weight_m0");
        std::vector<float> second = read_array<float>(m1[s], "so2_weight_m1");
        if (first.size() != 65536 || second.size() != 73728) {
            throw std::invalid_argument("VELK4 CUDA SO(2) weight has unexpected size");
        }
        block.slots[kSo2WeightM0 + s] = std::move(first);
        block.slots[kSo2WeightM1 + s] = std::move(second);
    }
    for (int s = 0; s < 3; ++s) {
        std::vector<float> gate = read_array<float>(gates[s], "so2_gate_weight");
        if (gate.size() != 12288) {
            throw std::invalid_argument("VELK4 CUDA SO(2) gate weight has unexpected size");
        }
        block.slots[kSo2GateWeight + s] = std::move(gate);
    }
    for (int slot = kAttnQkScale; slot < kVelk4BlockSlots; ++slot) {
        block.slots[slot] = read_expected<float>(b, velk4_block_slot_key(slot), velk4_block_slot_count(slot));
    }
}

}  // namespace

// The network fields may sit under "model" or directly in the payload. "feature_count" and
// "type_numbers" are always read from the top level.
Velk4Weights read_velk4_payload(const py::dict& payload) {
    const py::dict model = payload.contains("model") ? as_dict(payload["model"]) : payload;
    Velk4Weights weights;
    // A field of the wrong type fails in pybind11's cast, which raises a Python cast error rather
    // than the messages used here.
    const double rcut = field(model, "rcut").cast<double>();
    const std::int32_t ntypes = field(model, "ntypes").cast<std::int32_t>();
    const std::int32_t channels = field(model, "channels").cast<std::int32_t>();
    const std::int32_t n_radial = field(model, "n_radial").cast<std::int32_t>();
    const std::int32_t feature_count = field(payload, "feature_count").cast<std::int32_t>();
    weights.rcut = rcut;
    weights.ntypes = ntypes;
    weights.feature_count = feature_count;
    // Both NaN and +infinity fail this comparison, so `finite` is false for them. For example,
    // rcut = inf is refused as unsupported.
    const bool finite = rcut <= 1.7976931348623157e308;
    // The channel, radial and feature counts must equal the fixed values of this architecture;
    // only the type count varies.
    if (!(finite && rcut > 0.0) || ntypes <= 0 || channels != kVelk4Channels || n_radial != kVelk4Radial ||
        feature_count != kVelk4Features) {
        throw std::invalid_argument(kVelk4Unsupported);
    }
    // This comes after the ntypes check because the list length is compared with ntypes.
    read_type_numbers(payload, weights);

    for (const int slot : velk4_model_read_order()) {
        const std::string key = velk4_model_slot_key(slot);
        const std::int64_t count = velk4_model_slot_count(slot, ntypes);
        if (velk4_index_slot(slot)) {
            // Index slots are stored separately, shifted by the first index slot, as int64.
            weights.indices[slot - kVelk4FirstIndexSlot] = read_expected<std::int64_t>(model, key, count);
        } else {
            weights.arrays[slot] = read_expected<float>(model, key, count);
        }
    }
    // This runs once every model-level array and index slot has been read.
    weights.check_wigner_exponents();

    const py::list blocks = as_list(field(model, "blocks"));
    // The message says three blocks, but the count actually compared is kVelk4Blocks.
    if (blocks.size() != static_cast<std::size_t>(kVelk4Blocks)) {
        throw std::invalid_argument("VELK4 CUDA payload requires three blocks");
    }
    for (int b = 0; b < kVelk4Blocks; ++b) {
        read_block(blocks[b], weights.blocks[b]);
    }

    // Each strength is an array holding exactly one value, of any shape with at least one
    // dimension.
    const std::vector<float> scale_log = read_array<float>(field(model, "film_scale_strength_log"),
                                                           "film_scale_strength_log");
    const std::vector<float> shift_log = read_array<float>(field(model, "film_shift_strength_log"),
                                                           "film_shift_strength_log");
    if (scale_log.size() != 1 || shift_log.size() != 1) {
        throw std::invalid_argument("VELK4 CUDA FiLM strength fields are malformed");
    }
    weights.film_scale_strength_log = scale_log[0];
    weights.film_shift_strength_log = shift_log[0];
    // Finiteness is checked last, so a payload with wrong sizes gets its size message first.
    check_finite_weights(weights);
    return weights;
}

}  // namespace orbelix::cuda::families::velk4

namespace orbelix::cuda::families::velk {

namespace {

// The loaded network as the VELK branch runs it; its device memory goes with
// it.
class Velk4Network final : public VelkModel {
public:
    Velk4Network(ExecutionContext& context, const Velk4Weights& weights) {
        // All device memory for the network is allocated here, from the already-checked weights.
        load_velk4_model(model_, context, weights);
    }
    // Copying is deleted so the device model is released by exactly one destructor.
    ~Velk4Network() override { release_velk4_model(model_); }
    Velk4Network(const Velk4Network&) = delete;
    Velk4Network& operator=(const Velk4Network&) = delete;

    // The cutoff and width come from the loaded model, which the branch uses for its graph and for
    // checking "feature_count".
    double cutoff() const override { return velk4_model_cutoff(model_); }
    std::int64_t output_width() const override { return velk4_model_feature_count(model_); }
    std::vector<double> compute(DeviceCall& device, const std::vector<std::int32_t>& type_indices) override {
        return compute_velk4(model_, device.context, device.batch, device.graph, type_indices);
    }

private:
    Velk4Model model_;
};

}  // namespace

// `features` is unused here; VelkDescriptor::load compares output_width() with it after this
// returns and drops the model on a mismatch.
std::unique_ptr<VelkModel> load_velk4(ExecutionContext& context, const py::dict& payload, std::int64_t /*features*/) {
    // "feature_count" is read again with the rest of the payload: only 64 is
    // accepted.
    const Velk4Weights weights = velk4::read_velk4_payload(payload);
    return std::make_unique<Velk4Network>(context, weights);
}

}  // namespace orbelix::cuda::families::velk
