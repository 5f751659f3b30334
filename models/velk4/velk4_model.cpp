/*
 * Checks a host-side VELK4 weight set, copies every weight array into device buffers and builds
 * the pointer records (DeviceModel, DeviceHead, one DeviceBlock per block) that the kernels read.
 * Two slot tables give each model slot and block slot its key and element count. check_weights
 * compares every held array against those counts before anything is allocated. load_velk4_model
 * empties the model first, uploads synchronously, waits for all copies and only then fills the
 * pointer records and publishes the state. The accessors report cutoff and feature count as zero
 * while no state is loaded.
 */
#include "models/velk4/velk4_model.h"

#include <cuda_runtime.h>

#include <stdexcept>
#include <string>
#include <utility>

#include "models/velk4/velk4_wigner.h"

namespace orbelix::cuda {

namespace {

using namespace velk4;

// Size rule of one slot. A count of -1 marks a per-type table with ntypes + 1 rows of per_type
// values, so for 3 types the type_embedding slot holds 4 kChannels values. Every other slot has a
// fixed count and per_type 0.
struct SlotSpec {
    const char* key;
    std::int64_t count;  // -1: (ntypes + 1) x per_type
    std::int64_t per_type;
};

// Entry i describes model slot i, because velk4_model_slot_key and velk4_model_slot_count index
// this table directly. The Wigner exponent and GIE index slots also have entries here, but their
// data lives in weights.indices, not weights.arrays.
constexpr SlotSpec kModelSlots[kVelk4ModelSlots] = {
    {"type_embedding", -1, kChannels},
    {"env_rbf_layer1", kRadialFunctions * kEnvRadialHidden, 0},
    {"env_rbf_layer2", kEnvRadialHidden * kEnvRadialHidden, 0},
    {"env_type_embedding", -1, kEnvTypeWidth},
    {"env_g_layer1", kEnvInput * kEnvHidden, 0},
    {"env_g_layer2", kEnvHidden * kEnvFeatures, 0},
    {"env_output_projection", kEnvDescriptor * kFilmWidth, 0},
    {"film_scale_norm", kChannels, 0},
    {"film_shift_norm", kChannels, 0},
    {"radial_freqs", kRadialFunctions, 0},
    {"radial_layer1", kRadialFunctions * kRadialHidden, 0},
    {"radial_norm_scale", kRadialHidden, 0},
    {"radial_layer2", kRadialHidden * kRadialFeatureWidth, 0},
    {"wigner_l2_tensor", kWignerL2TensorSize, 0},
    {"wigner_l3_coefficients", kWignerL3Entries * kWignerL3Monomials, 0},
    {"wigner_l3_exponents", kWignerL3Monomials * kQuaternionComponents, 0},
    {"gie_row_index", kGieValues, 0},
    {"gie_m0_index", kGieValues, 0},
    {"gie_radial_index", kGieValues, 0},
    {"grid_to", kGridPoints * kGridRows, 0},
    {"grid_from", kGridRows * kGridPoints, 0},
    {"output_linear1", kDegrees * kChannels * kHiddenWidth, 0},
    {"output_linear2", kDegrees * kGridOutputRow * kOutputs, 0},
    {"output_scalar_gate", kGridGateInputs * kBlockGridWidth, 0},
    {"output_grid_left", kHeadGridWidth * kHeadGridWidth, 0},
    {"output_grid_right", kHeadGridWidth * kHeadGridWidth, 0},
    {"output_grid_out", kHeadGridWidth * kBlockGridWidth, 0},
};

// Entry i describes block slot i. The nine norm slots come first, in pre, post, ffn order, which
// velk4_block_slot_enabled relies on. Repeated keys such as so2_weight_m0 are consecutive slots
// that device_block reaches as base + s.
constexpr SlotSpec kBlockSlots[kVelk4BlockSlots] = {
    {"pre_norm_scale", kDegreeChannels, 0},
    {"pre_norm_bias", kChannels, 0},
    {"pre_norm_balance", kCoefficients, 0},
    {"post_norm_scale", kDegreeChannels, 0},
    {"post_norm_bias", kChannels, 0},
    {"post_norm_balance", kCoefficients, 0},
    {"ffn_norm_scale", kDegreeChannels, 0},
    {"ffn_norm_bias", kChannels, 0},
    {"ffn_norm_balance", kCoefficients, 0},
    {"pre_focus_weight", kDegreeChannelMaps, 0},
    {"post_focus_weight", kDegreeChannelMaps, 0},
    {"radial_mixer_weight", kRadialFeatureWidth * kRadialMix, 0},
    {"radial_channel_basis", kChannels, 0},
    {"so2_weight_m0", kM0Width * kM0Width, 0},
    {"so2_weight_m0", kM0Width * kM0Width, 0},
    {"so2_weight_m0", kM0Width * kM0Width, 0},
    {"so2_weight_m0", kM0Width * kM0Width, 0},
    {"so2_weight_m1", kM1Width * kM1Product, 0},
    {"so2_weight_m1", kM1Width * kM1Product, 0},
    {"so2_weight_m1", kM1Width * kM1Product, 0},
    {"so2_weight_m1", kM1Width * kM1Product, 0},
    {"so2_gate_weight", kChannels * kM1Width, 0},
    {"so2_gate_weight", kChannels * kM1Width, 0},
    {"so2_gate_weight", kChannels * kM1Width, 0},
    {"attn_qk_scale", kChannels, 0},
    {"attn_q_weight", kChannelMap, 0},
    {"attn_k_weight", kChannelMap, 0},
    {"attn_output_gate_scale", kChannels, 0},
    {"attn_logit_weight", kChannels, 0},
    {"attn_z_bias_raw", 1, 0},
    {"attn_gate_weight", kChannels, 0},
    {"message_scalar_gate", kMessageGateInputs * kChannels, 0},
    {"message_frame_expand", kDegrees * kChannels * kExpandWidth, 0},
    {"message_frame_contract", kDegrees * kExpandWidth * kChannels, 0},
    {"message_residual_scale", kChannels, 0},
    {"ffn_linear1", kDegrees * kChannels * kHiddenWidth, 0},
    {"ffn_linear2", kDegrees * kGridOutputRow * kChannels, 0},
    {"ffn_scalar_gate", kGridGateInputs * kBlockGridWidth, 0},
    {"ffn_grid_left", kBlockGridWidth * kBlockGridWidth, 0},
    {"ffn_grid_right", kBlockGridWidth * kBlockGridWidth, 0},
    {"ffn_grid_router", kGridGateInputs, 0},
    {"ffn_grid_out", kBlockGridWidth * kBlockGridWidth, 0},
};

// Error phrase passed to select_device by every upload.
const char* const kSelectPhrase = "could not select the VELK4 CUDA device";

// A synchronous upload into an empty buffer: nothing for an empty vector; a
// failed copy frees the allocation before the error propagates.
template <typename T>
void upload_sync(DeviceBuffer<T>& buffer, const ExecutionContext& context, const std::vector<T>& host,
                 const char* phrase) {
    // check_weights demands size 0 for the slots of a disabled norm, so those slots land here and
    // get no allocation.
    if (host.empty()) {
        return;
    }
    // The device is selected before each copy, so every allocation goes to the context's device.
    select_device(context.device, kSelectPhrase);
    buffer.upload_synchronous(host.data(), host.size(), phrase);
}

// The weights are what the kernels index without bounds: every array of its
// exact size and a Wigner table whose exponents stay inside the power table.
void check_weights(const Velk4Weights& weights) {
    // The rcut test rejects NaN, because the comparison fails, and infinity, because it is above
    // the largest double. The whole set is refused unless the feature count equals the one
    // supported value.
    if (!(weights.rcut > 0.0 && weights.rcut <= 1.7976931348623157e308) || weights.ntypes <= 0 ||
        weights.feature_count != kVelk4Features) {
        throw std::invalid_argument(kVelk4Unsupported);
    }
    // type_numbers must hold exactly one entry per type.
    if (weights.ntypes <= 0 || static_cast<std::int64_t>(weights.type_numbers.size()) != weights.ntypes) {
        throw std::invalid_argument("VELK4 CUDA type_numbers has unexpected size");
    }
    for (int slot = 0; slot < kVelk4ModelSlots; ++slot) {
        // Slots from kVelk4FirstIndexSlot on are stored in weights.indices, offset by that first
        // slot; every other slot is at its own number in weights.arrays.
        const std::int64_t count = velk4_model_slot_count(slot, weights.ntypes);
        const std::size_t held = velk4_index_slot(slot) ? weights.indices[slot - kVelk4FirstIndexSlot].size()
                                                         : weights.arrays[slot].size();
        if (static_cast<std::int64_t>(held) != count) {
            throw std::invalid_argument(std::string("VELK4 CUDA payload has unexpected size for ") +
                                        velk4_model_slot_key(slot));
        }
    }
    // A block slot whose norm is disabled must be empty, and every other slot must hold its exact
    // count.
    for (const Velk4BlockWeights& block : weights.blocks) {
        for (int slot = 0; slot < kVelk4BlockSlots; ++slot) {
            const bool used =
                velk4_block_slot_enabled(slot, block.pre_norm_enabled, block.post_norm_enabled, block.ffn_norm_enabled);
            const std::int64_t count = used ? velk4_block_slot_count(slot) : 0;
            if (static_cast<std::int64_t>(block.slots[slot].size()) != count) {
                throw std::invalid_argument(std::string("VELK4 CUDA payload has unexpected size for ") +
                                            velk4_block_slot_key(slot));
            }
        }
    }
    // Runs last, so the exponent and coefficient arrays it reads are already known to have their
    // table sizes.
    weights.check_wigner_exponents();
}

// The returned pointers borrow from the buffers in b. They stay valid only while the state that
// owns those buffers lives, which is why load_velk4_model passes the state's own block_buffers.
DeviceBlock device_block(const Velk4BlockWeights& weights, const std::array<DeviceBuffer<float>, kVelk4BlockSlots>& b) {
    DeviceBlock block{};
    // The norm switches go to the device as 0 or 1 integers.
    block.pre_norm_enabled = weights.pre_norm_enabled ? 1 : 0;
    block.post_norm_enabled = weights.post_norm_enabled ? 1 : 0;
    block.ffn_norm_enabled = weights.ffn_norm_enabled ? 1 : 0;
    block.pre_norm_scale = b[kPreNormScale].data();
    block.pre_norm_bias = b[kPreNormBias].data();
    block.pre_norm_balance = b[kPreNormBalance].data();
    block.post_norm_scale = b[kPostNormScale].data();
    block.post_norm_bias = b[kPostNormBias].data();
    block.post_norm_balance = b[kPostNormBalance].data();
    block.ffn_norm_scale = b[kFfnNormScale].data();
    block.ffn_norm_bias = b[kFfnNormBias].data();
    block.ffn_norm_balance = b[kFfnNormBalance].data();
    block.pre_focus_weight = b[kPreFocusWeight].data();
    block.post_focus_weight = b[kPostFocusWeight].data();
    block.radial_mixer_weight = b[kRadialMixerWeight].data();
    block.radial_channel_basis = b[kRadialChannelBasis].data();
    // The weights of SO(2) step s are at slot kSo2WeightM0 + s and kSo2WeightM1 + s, so the
    // repeated table entries must stay adjacent.
    for (int s = 0; s < kSo2Steps; ++s) {
        block.so2_weight_m0[s] = b[kSo2WeightM0 + s].data();
        block.so2_weight_m1[s] = b[kSo2WeightM1 + s].data();
    }
    for (int s = 0; s < kSo2Gates; ++s) {
        block.so2_gate_weight[s] = b[kSo2GateWeight + s].data();
    }
    block.attn_qk_scale = b[kAttnQkScale].data();
    block.attn_q_weight = b[kAttnQWeight].data();
    block.attn_k_weight = b[kAttnKWeight].data();
    block.attn_output_gate_scale = b[kAttnOutputGateScale].data();
    block.attn_logit_weight = b[kAttnLogitWeight].data();
    block.attn_z_bias_raw = b[kAttnZBiasRaw].data();
    block.attn_gate_weight = b[kAttnGateWeight].data();
    block.message_scalar_gate = b[kMessageScalarGate].data();
    block.message_frame_expand = b[kMessageFrameExpand].data();
    block.message_frame_contract = b[kMessageFrameContract].data();
    block.message_residual_scale = b[kMessageResidualScale].data();
    block.ffn_linear1 = b[kFfnLinear1].data();
    block.ffn_linear2 = b[kFfnLinear2].data();
    block.ffn_scalar_gate = b[kFfnScalarGate].data();
    block.ffn_grid_left = b[kFfnGridLeft].data();
    block.ffn_grid_right = b[kFfnGridRight].data();
    block.ffn_grid_router = b[kFfnGridRouter].data();
    block.ffn_grid_out = b[kFfnGridOut].data();
    return block;
}

}  // namespace

const char* velk4_model_slot_key(int slot) {
    return kModelSlots[slot].key;
}

// A per-type slot grows with the type count. For example, ntypes 2 gives env_type_embedding 3
// kEnvTypeWidth values.
std::int64_t velk4_model_slot_count(int slot, std::int32_t ntypes) {
    const SlotSpec& spec = kModelSlots[slot];
    return spec.count >= 0 ? spec.count : (static_cast<std::int64_t>(ntypes) + 1) * spec.per_type;
}

// The Wigner and GIE tables are listed first, then the remaining model slots.
const std::array<int, kVelk4ModelSlots>& velk4_model_read_order() {
    static const std::array<int, kVelk4ModelSlots> order = {
        kWignerL2Tensor, kWignerL3Coefficients, kWignerL3Exponents, kGieRowIndex, kGieM0Index, kGieRadialIndex,
        kTypeEmbedding, kEnvRbfLayer1, kEnvRbfLayer2, kEnvTypeEmbedding, kEnvGLayer1, kEnvGLayer2,
        kEnvOutputProjection, kFilmScaleNorm, kFilmShiftNorm, kRadialFreqs, kRadialLayer1, kRadialNormScale,
        kRadialLayer2, kGridTo, kGridFrom, kOutputLinear1, kOutputLinear2, kOutputScalarGate, kOutputGridLeft,
        kOutputGridRight, kOutputGridOut,
    };
    return order;
}

const char* velk4_block_slot_key(int slot) {
    return kBlockSlots[slot].key;
}

std::int64_t velk4_block_slot_count(int slot) {
    return kBlockSlots[slot].count;
}

// The slot ranges hold only while the pre, post and ffn norm slots lead the block table in that
// order. Any slot after kFfnNormBalance is always used.
bool velk4_block_slot_enabled(int slot, bool pre_norm, bool post_norm, bool ffn_norm) {
    if (slot <= kPreNormBalance) {
        return pre_norm;
    }
    if (slot <= kPostNormBalance) {
        return post_norm;
    }
    if (slot <= kFfnNormBalance) {
        return ffn_norm;
    }
    return true;
}

void load_velk4_model(Velk4Model& model, ExecutionContext& context, const Velk4Weights& weights) {
    // Cleared before any check, so a load that throws leaves the model empty rather than keeping
    // the previous state.
    model.state.reset();
    check_weights(weights);
    auto state = std::make_unique<Velk4ModelState>();
    state->ntypes = weights.ntypes;
    state->feature_count = weights.feature_count;
    state->rcut = weights.rcut;
    state->type_numbers = weights.type_numbers;

    // The four index tables live in index_buffers, at their slot minus the first index slot. The
    // model loop below skips them.
    upload_sync(state->index_buffers[kWignerL3Exponents - kVelk4FirstIndexSlot], context,
                weights.indices[kWignerL3Exponents - kVelk4FirstIndexSlot], "could not upload VELK4 Wigner exponents");
    upload_sync(state->index_buffers[kGieRowIndex - kVelk4FirstIndexSlot], context,
                weights.indices[kGieRowIndex - kVelk4FirstIndexSlot], "could not upload VELK4 GIE rows");
    upload_sync(state->index_buffers[kGieM0Index - kVelk4FirstIndexSlot], context,
                weights.indices[kGieM0Index - kVelk4FirstIndexSlot], "could not upload VELK4 GIE m0 indices");
    upload_sync(state->index_buffers[kGieRadialIndex - kVelk4FirstIndexSlot], context,
                weights.indices[kGieRadialIndex - kVelk4FirstIndexSlot], "could not upload VELK4 GIE radial indices");
    // Every non-index slot goes into model_buffers at its own slot number.
    for (int slot = 0; slot < kVelk4ModelSlots; ++slot) {
        if (!velk4_index_slot(slot)) {
            upload_sync(state->model_buffers[slot], context, weights.arrays[slot], "could not upload VELK4 model weight");
        }
    }
    // Each block's pointer record is built right after its buffers are filled; the pointers refer
    // to device memory the copies have not yet been confirmed to finish.
    for (int b = 0; b < kVelk4Blocks; ++b) {
        for (int slot = 0; slot < kVelk4BlockSlots; ++slot) {
            upload_sync(state->block_buffers[b][slot], context, weights.blocks[b].slots[slot],
                        "could not upload VELK4 block weight");
        }
        state->device_blocks[b] = device_block(weights.blocks[b], state->block_buffers[b]);
    }
    // The kernels run on the context's stream, which is not ordered after
    // the copies.
    finish_synchronous_uploads("could not upload VELK4 model");

    // The pointer records are filled only after the uploads have finished without error. m holds
    // the weight buffers and x the index buffers.
    const auto& m = state->model_buffers;
    const auto& x = state->index_buffers;
    DeviceModel& d = state->device_model;
    d.rcut = weights.rcut;
    d.ntypes = weights.ntypes;
    d.channels = kVelk4Channels;
    d.feature_count = weights.feature_count;
    d.type_embedding = m[kTypeEmbedding].data();
    d.env_rbf_layer1 = m[kEnvRbfLayer1].data();
    d.env_rbf_layer2 = m[kEnvRbfLayer2].data();
    d.env_type_embedding = m[kEnvTypeEmbedding].data();
    d.env_g_layer1 = m[kEnvGLayer1].data();
    d.env_g_layer2 = m[kEnvGLayer2].data();
    d.env_output_projection = m[kEnvOutputProjection].data();
    d.film_scale_norm = m[kFilmScaleNorm].data();
    d.film_shift_norm = m[kFilmShiftNorm].data();
    // The two strength logs are scalars held in the record itself, not device arrays.
    d.film_scale_strength_log = weights.film_scale_strength_log;
    d.film_shift_strength_log = weights.film_shift_strength_log;
    d.radial_freqs = m[kRadialFreqs].data();
    d.radial_layer1 = m[kRadialLayer1].data();
    d.radial_norm_scale = m[kRadialNormScale].data();
    d.radial_layer2 = m[kRadialLayer2].data();
    d.wigner_l2_tensor = m[kWignerL2Tensor].data();
    d.wigner_l3_coefficients = m[kWignerL3Coefficients].data();
    d.wigner_l3_exponents = x[kWignerL3Exponents - kVelk4FirstIndexSlot].data();
    d.gie_row_index = x[kGieRowIndex - kVelk4FirstIndexSlot].data();
    d.gie_m0_index = x[kGieM0Index - kVelk4FirstIndexSlot].data();
    d.gie_radial_index = x[kGieRadialIndex - kVelk4FirstIndexSlot].data();
    d.grid_to = m[kGridTo].data();
    d.grid_from = m[kGridFrom].data();

    DeviceHead& h = state->head;
    h.output_linear1 = m[kOutputLinear1].data();
    h.output_linear2 = m[kOutputLinear2].data();
    h.output_scalar_gate = m[kOutputScalarGate].data();
    h.output_grid_left = m[kOutputGridLeft].data();
    h.output_grid_right = m[kOutputGridRight].data();
    h.output_grid_out = m[kOutputGridOut].data();

    // The state becomes visible only here. If any earlier step throws, the unique_ptr frees every
    // buffer already allocated.
    model.state = std::move(state);
}

void release_velk4_model(Velk4Model& model) noexcept {
    // Moving the state out first leaves model.state null before any device buffer is released.
    std::unique_ptr<Velk4ModelState> state = std::move(model.state);
    state.reset();
    clear_cuda_error();
}

// Zero means no model is loaded.
double velk4_model_cutoff(const Velk4Model& model) noexcept {
    return model.state ? model.state->rcut : 0.0;
}

std::int64_t velk4_model_feature_count(const Velk4Model& model) noexcept {
    return model.state ? static_cast<std::int64_t>(model.state->feature_count) : 0;
}

// Builds a view of the degree-3 Wigner monomial table over the host arrays. 84 is the number of
// monomials of total degree 6 in four quaternion components, C(9,3). The check keeps every
// exponent inside the power table the kernels index without bounds.
void Velk4Weights::check_wigner_exponents() const {
    velk4_wigner::WignerMonomialTable l3;
    l3.degree = 3;
    l3.total_degree = 6;
    l3.monomial_count = 84;
    l3.exponents = indices[kWignerL3Exponents - kVelk4FirstIndexSlot].data();
    l3.coefficients = arrays[kWignerL3Coefficients].data();
    velk4_wigner::validate_wigner_monomials(l3, 3);
}

}  // namespace orbelix::cuda
