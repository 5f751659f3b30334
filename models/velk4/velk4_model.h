// The VELK4 network resident on the device: its checked weights on the host
// (filled by the binding layer from the "_cuda_payload" dictionary), the
// device copies of every array, and the by-value records the kernels take.
//
// Only the default network exists (models/velk4/velk4_shapes.h): its sizes
// are compiled into every kernel.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "models/velk4/velk4_shapes.h"
#include "runtime/device_buffer.h"
#include "runtime/execution_context.h"

namespace orbelix::cuda {

// The sizes the payload's scalars are checked against.
constexpr int kVelk4Channels = velk4::kChannels;
constexpr int kVelk4Radial = velk4::kRadialFunctions;
constexpr int kVelk4Blocks = velk4::kBlocks;
constexpr int kVelk4Features = velk4::kOutputs;
constexpr int kVelk4ModelSlots = 27;
constexpr int kVelk4BlockSlots = 42;

// The refusal of every other network.
constexpr const char* kVelk4Unsupported =
    "unsupported VELK4 CUDA configuration; expected the default lmax=3, channels=64 network";

// Model array slots, in device-buffer order. Slots 15 to 18 hold int64
// tables, the others float32.
enum Velk4ModelSlot : int {
    kTypeEmbedding = 0,
    kEnvRbfLayer1,
    kEnvRbfLayer2,
    kEnvTypeEmbedding,
    kEnvGLayer1,
    kEnvGLayer2,
    kEnvOutputProjection,
    kFilmScaleNorm,
    kFilmShiftNorm,
    kRadialFreqs,
    kRadialLayer1,
    kRadialNormScale,
    kRadialLayer2,
    kWignerL2Tensor,
    kWignerL3Coefficients,
    kWignerL3Exponents,
    kGieRowIndex,
    kGieM0Index,
    kGieRadialIndex,
    kGridTo,
    kGridFrom,
    kOutputLinear1,
    kOutputLinear2,
    kOutputScalarGate,
    kOutputGridLeft,
    kOutputGridRight,
    kOutputGridOut,
};
static_assert(kOutputGridOut + 1 == kVelk4ModelSlots, "one model slot per array");

// First and count of the int64 slots.
constexpr int kVelk4FirstIndexSlot = kWignerL3Exponents;
constexpr int kVelk4IndexSlots = 4;

inline bool velk4_index_slot(int slot) {
    return slot >= kVelk4FirstIndexSlot && slot < kVelk4FirstIndexSlot + kVelk4IndexSlots;
}

// Block array slots: the three norms (scale, bias, balance each; empty when
// the norm is disabled), then the weights.
enum Velk4BlockSlot : int {
    kPreNormScale = 0,
    kPreNormBias,
    kPreNormBalance,
    kPostNormScale,
    kPostNormBias,
    kPostNormBalance,
    kFfnNormScale,
    kFfnNormBias,
    kFfnNormBalance,
    kPreFocusWeight,
    kPostFocusWeight,
    kRadialMixerWeight,
    kRadialChannelBasis,
    kSo2WeightM0,                                    // four slots
    kSo2WeightM1 = kSo2WeightM0 + velk4::kSo2Steps,  // four slots
    kSo2GateWeight = kSo2WeightM1 + velk4::kSo2Steps,  // three slots
    kAttnQkScale = kSo2GateWeight + velk4::kSo2Gates,
    kAttnQWeight,
    kAttnKWeight,
    kAttnOutputGateScale,
    kAttnLogitWeight,
    kAttnZBiasRaw,
    kAttnGateWeight,
    kMessageScalarGate,
    kMessageFrameExpand,
    kMessageFrameContract,
    kMessageResidualScale,
    kFfnLinear1,
    kFfnLinear2,
    kFfnScalarGate,
    kFfnGridLeft,
    kFfnGridRight,
    kFfnGridRouter,
    kFfnGridOut,
};
static_assert(kFfnGridOut + 1 == kVelk4BlockSlots, "one block slot per weight");

// Payload key and element count of each model slot (the two type tables
// have ntypes + 1 rows).
const char* velk4_model_slot_key(int slot);
std::int64_t velk4_model_slot_count(int slot, std::int32_t ntypes);
// The order in which the payload's model arrays are read (Wigner and GIE
// tables first, then the weights).
const std::array<int, kVelk4ModelSlots>& velk4_model_read_order();
// Payload key and element count of each block slot; the SO(2) slots name
// their list ("so2_weight_m0", ...).
const char* velk4_block_slot_key(int slot);
std::int64_t velk4_block_slot_count(int slot);
// Whether a block slot belongs to a norm and, if so, that norm's flag.
bool velk4_block_slot_enabled(int slot, bool pre_norm, bool post_norm, bool ffn_norm);

// One interaction block as read from the payload.
struct Velk4BlockWeights {
    bool pre_norm_enabled = false;
    bool post_norm_enabled = true;
    bool ffn_norm_enabled = true;
    std::array<std::vector<float>, kVelk4BlockSlots> slots;
};

// The checked payload: scalars, the model arrays by slot (the int64 tables in
// `indices`, slot - kVelk4FirstIndexSlot), the three blocks and the FiLM
// strengths.
struct Velk4Weights {
    double rcut = 0.0;
    std::int32_t ntypes = 0;
    std::int32_t feature_count = 0;
    std::vector<std::int32_t> type_numbers;
    std::array<std::vector<float>, kVelk4ModelSlots> arrays;
    std::array<std::vector<std::int64_t>, kVelk4IndexSlots> indices;
    std::array<Velk4BlockWeights, kVelk4Blocks> blocks;
    float film_scale_strength_log = 0.0f;
    float film_shift_strength_log = 0.0f;

    // The degree-3 Wigner exponents index a power table of degree 6 on the
    // device: velk4_wigner::validate_wigner_monomials' error otherwise. The
    // Wigner tables must have their sizes.
    void check_wigner_exponents() const;
};

// What the per-pair and environment kernels read of the model.
struct DeviceModel {
    double rcut;
    std::int32_t ntypes;
    std::int32_t channels;
    std::int32_t feature_count;
    const float* type_embedding;
    const float* env_rbf_layer1;
    const float* env_rbf_layer2;
    const float* env_type_embedding;
    const float* env_g_layer1;
    const float* env_g_layer2;
    const float* env_output_projection;
    const float* film_scale_norm;
    const float* film_shift_norm;
    float film_scale_strength_log;
    float film_shift_strength_log;
    const float* radial_freqs;
    const float* radial_layer1;
    const float* radial_norm_scale;
    const float* radial_layer2;
    const float* wigner_l2_tensor;
    const float* wigner_l3_coefficients;
    const std::int64_t* wigner_l3_exponents;
    const std::int64_t* gie_row_index;
    const std::int64_t* gie_m0_index;
    const std::int64_t* gie_radial_index;
    const float* grid_to;
    const float* grid_from;
};

// One interaction block as the kernels take it, by value. The pointers of a
// disabled norm are null.
struct DeviceBlock {
    std::int32_t pre_norm_enabled;
    std::int32_t post_norm_enabled;
    std::int32_t ffn_norm_enabled;
    const float* pre_norm_scale;
    const float* pre_norm_bias;
    const float* pre_norm_balance;
    const float* post_norm_scale;
    const float* post_norm_bias;
    const float* post_norm_balance;
    const float* ffn_norm_scale;
    const float* ffn_norm_bias;
    const float* ffn_norm_balance;
    const float* pre_focus_weight;
    const float* post_focus_weight;
    const float* radial_mixer_weight;
    const float* radial_channel_basis;
    const float* so2_weight_m0[velk4::kSo2Steps];
    const float* so2_weight_m1[velk4::kSo2Steps];
    const float* so2_gate_weight[velk4::kSo2Gates];
    const float* attn_qk_scale;
    const float* attn_q_weight;
    const float* attn_k_weight;
    const float* attn_output_gate_scale;
    const float* attn_logit_weight;
    const float* attn_z_bias_raw;
    const float* attn_gate_weight;
    const float* message_scalar_gate;
    const float* message_frame_expand;
    const float* message_frame_contract;
    const float* message_residual_scale;
    const float* ffn_linear1;
    const float* ffn_linear2;
    const float* ffn_scalar_gate;
    const float* ffn_grid_left;
    const float* ffn_grid_right;
    const float* ffn_grid_router;
    const float* ffn_grid_out;
};

// The output head's weights (not in DeviceModel).
struct DeviceHead {
    const float* output_linear1;
    const float* output_linear2;
    const float* output_scalar_gate;
    const float* output_grid_left;
    const float* output_grid_right;
    const float* output_grid_out;
};

// Everything a loaded model owns on the device.
struct Velk4ModelState {
    std::int32_t ntypes = 0;
    std::int32_t feature_count = 0;
    double rcut = 0.0;
    DeviceModel device_model{};
    DeviceHead head{};
    std::vector<std::int32_t> type_numbers;
    std::array<DeviceBuffer<float>, kVelk4ModelSlots> model_buffers;
    std::array<DeviceBuffer<std::int64_t>, kVelk4IndexSlots> index_buffers;
    std::array<std::array<DeviceBuffer<float>, kVelk4BlockSlots>, kVelk4Blocks> block_buffers;
    std::array<DeviceBlock, kVelk4Blocks> device_blocks{};
    // Grown by each compute call: one type index and one activity flag per atom.
    DeviceBuffer<std::int32_t> type_index_buffer;
    DeviceBuffer<std::int32_t> active_flag_buffer;
};

// The single owner of a loaded model; empty before loading and after release.
struct Velk4Model {
    std::unique_ptr<Velk4ModelState> state;
};

// Copies every weight to the context's device with synchronous copies. On
// failure nothing stays allocated and the model is left empty.
void load_velk4_model(Velk4Model& model, ExecutionContext& context, const Velk4Weights& weights);
// Frees the model's device memory (statuses ignored); an empty model is left
// as it is.
void release_velk4_model(Velk4Model& model) noexcept;
// The neighbor-graph cutoff; 0.0 for an empty model.
double velk4_model_cutoff(const Velk4Model& model) noexcept;
// Outputs per atom; 0 for an empty model.
std::int64_t velk4_model_feature_count(const Velk4Model& model) noexcept;

}  // namespace orbelix::cuda
