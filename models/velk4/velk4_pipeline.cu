// The VELK4 pipeline: one workspace carved into fixed regions, the stages
// issued in order on the context's stream, one download at the end.
#include "models/velk4/velk4_pipeline.h"

#include <cuda_runtime.h>

#include <stdexcept>
#include <string>
#include <utility>

#include "models/checkpoint_types.h"
#include "models/velk4/velk4_kernels.h"

namespace orbelix::cuda {

namespace {

using namespace velk4;

// Values per atom, per pair and fixed of each region (float32), in region
// order.
struct RegionSize {
    std::uint64_t per_atom;
    std::uint64_t per_pair;
    std::uint64_t fixed;
};

constexpr RegionSize kRegions[kVelk4WorkspaceRegions] = {
    {kStateWidth, 0, 0},                 // atom_state
    {kStateWidth, 0, 0},                 // atom_scratch
    {kStateWidth, 0, 0},                 // focused_state
    {kStateWidth, 0, 0},                 // attention_output
    {kStateWidth, 0, 0},                 // message_output
    {kHiddenState, 0, 0},                // ffn_hidden
    {kGridOutputWidth, 0, 0},            // grid_output
    {0, kRadialFeatureWidth, 0},         // radial_features
    {0, kRadialRowWidth, 0},             // radial_rows
    {0, kPairPitch, 0},                  // radial_hidden
    {0, kPairPitch, 0},                  // edge_hidden
    {0, 2 * kM1Product, 0},              // so2_m1_product
    {0, 1, 0},                           // pair_envelope
    {0, kChannels, 0},                   // edge_gate
    {0, kFrameWidth, 0},                 // edge_frame
    {0, kStateWidth, 0},                 // edge_message
    {0, kRotationWidth, 0},              // rotation_rows
    {0, kGieValues, 0},                  // gie_values
    {0, 0, kGridScratchValues},          // grid_scratch_a
    {0, 0, kGridScratchValues},          // grid_scratch_b
    {0, 0, kGridScratchValues},          // grid_scratch_c
    {0, 0, kGridPackValues},             // grid_pack
};

Workspace carve(unsigned char* base, const Velk4WorkspaceLayout& layout) {
    float* r[kVelk4WorkspaceRegions];
    for (int i = 0; i < kVelk4WorkspaceRegions; ++i) {
        r[i] = reinterpret_cast<float*>(base + layout.offsets[i]);
    }
    return Workspace{r[0],  r[1],  r[2],  r[3],  r[4],  r[5],  r[6],  r[7],  r[8],  r[9],  r[10],
                     r[11], r[12], r[13], r[14], r[15], r[16], r[17], r[18], r[19], r[20], r[21]};
}

// Replaces the buffer by one of exactly n elements when it holds fewer; a
// failed allocation keeps the old buffer.
void grow(DeviceBuffer<std::int32_t>& buffer, std::uint64_t n, const char* phrase) {
    if (!buffer.empty() && buffer.capacity() >= n) {
        return;
    }
    DeviceBuffer<std::int32_t> fresh;
    fresh.allocate(n, phrase);
    buffer = std::move(fresh);
}

class Stages {
public:
    Stages(Velk4ModelState& state, ExecutionContext& context, const Workspace& w,
           const PairGraph& graph, Velk4StageProbe* probe)
        : state_(state), context_(context), stream_(context.stream), w_(w), graph_(graph), probe_(probe) {}

    void run(const DeviceBatch& batch) {
        const std::int64_t atoms = graph_.n_atoms;
        const std::int64_t pairs = graph_.n_pairs;
        const DeviceModel& model = state_.device_model;
        const std::int32_t* types = state_.type_index_buffer.data();
        std::int32_t* active = state_.active_flag_buffer.data();
        if (pairs != 0) {
            launch_pair_geometry(graph_, model, active, w_, stream_);
            values("rotation_rows", w_.rotation_rows, pairs, kRotationWidth, kRotationWidth);
            values("gie_values", w_.gie_values, pairs, kGieValues, kGieValues);
            values("radial_rows", w_.radial_rows, pairs, kRadialRowWidth, kRadialRowWidth);
            values("pair_envelope", w_.pair_envelope, pairs, 1, 1);
            flags("active_pairs", active, atoms);
            launch_environment_radial_mlp(pairs, model, w_, stream_);
            values("environment_radial", w_.radial_hidden + kEnvRadialHidden, pairs, kEnvRadialHidden, kPairPitch);
            launch_environment_input(graph_, types, model, w_, stream_);
            values("environment_input", w_.edge_hidden, pairs, kEnvInput, kPairPitch);
            launch_environment_mlp(pairs, model, w_, stream_);
            values("environment_features", w_.edge_gate, pairs, kEnvFeatures, kEnvFeatures);
        }
        launch_environment_aggregate(graph_, w_, stream_);
        values("environment_descriptor", w_.atom_scratch + kDescriptorOffset, atoms, kEnvDescriptor, kStateWidth);
        values("environment_normaliser", w_.atom_scratch + kNormaliserOffset, atoms, 1, kStateWidth);
        if (pairs != 0) {
            launch_radial_mlp(pairs, model, w_, stream_);
            values("radial_hidden", w_.radial_hidden, pairs, kRadialHidden, kPairPitch);
            values("radial_features_raw", w_.radial_features, pairs, kRadialFeatureWidth, kRadialFeatureWidth);
        }
        launch_film(atoms, model, w_, stream_);
        values("film", w_.atom_scratch, atoms, kFilmWidth, kStateWidth);
        launch_prepare_finalize(graph_, types, model, w_, stream_);
        values("radial_features", w_.radial_features, pairs, kRadialFeatureWidth, kRadialFeatureWidth);
        state("initial_state", w_.atom_state, atoms);
        launch_broadcast_activity(batch.offsets.data(), batch.n_structures, active, stream_);
        flags("active", active, atoms);
        if (pairs != 0) {
            for (int b = 0; b < kVelk4Blocks; ++b) {
                block(b, active);
            }
        }
        state("final_state", w_.atom_state, atoms);
        head();
    }

private:
    void block(int b, const std::int32_t* active) {
        const DeviceBlock& db = state_.device_blocks[b];
        const std::int64_t atoms = graph_.n_atoms;
        const std::int64_t pairs = graph_.n_pairs;
        prefix_ = "block" + std::to_string(b) + ".";
        launch_pre_norm(atoms, db, w_, stream_);
        state("normalized", w_.atom_scratch, atoms);
        launch_so3_linear(w_.atom_scratch, atoms, kChannels, kChannels, db.pre_focus_weight, w_.focused_state, stream_);
        state("focused", w_.focused_state, atoms);
        launch_edge_local(graph_, w_, stream_);
        values("edge_frame_local", w_.edge_frame, pairs, kFrameWidth, kFrameWidth);
        values("edge_gate", w_.edge_gate, pairs, kChannels, kChannels);
        launch_radial_mixer(pairs, db, w_, stream_);
        values("edge_frame", w_.edge_frame, pairs, kFrameWidth, kFrameWidth);
        launch_rotate_edge(graph_, w_, stream_);
        state("edge_message", w_.edge_message, pairs);
        launch_queries_keys(atoms, db, w_, stream_);
        values("queries", w_.atom_scratch, atoms, kChannels, kChannels);
        values("keys", w_.atom_scratch + kChannels * atoms, atoms, kChannels, kChannels);
        launch_attention(graph_, db, w_, stream_);
        state("attention", w_.attention_output, atoms);
        for (std::int64_t first = 0; first < atoms; first += kMessageChunk) {
            const std::int64_t count = atoms - first < kMessageChunk ? atoms - first : kMessageChunk;
            launch_message_grid(first, count, db, state_.device_model.grid_to, state_.device_model.grid_from, w_,
                                stream_);
        }
        state("message", w_.message_output, atoms);
        launch_post_state(atoms, db, w_, stream_);
        state("post_state", w_.atom_scratch, atoms);
        launch_ffn_normalize(atoms, db, w_, stream_);
        state("ffn_normalized", w_.focused_state, atoms);
        hidden_grid(w_.focused_state, db.ffn_linear1,
                    grid_weights(db.ffn_grid_left, db.ffn_grid_right, db.ffn_grid_out, db.ffn_scalar_gate),
                    launch_block_grid, "ffn_hidden", "grid_output");
        launch_linear2_residual(atoms, db, active, w_, stream_);
        state("state", w_.atom_state, atoms);
        prefix_.clear();
    }

    void head() {
        const std::int64_t atoms = graph_.n_atoms;
        const DeviceHead& h = state_.head;
        hidden_grid(w_.atom_state, h.output_linear1,
                    grid_weights(h.output_grid_left, h.output_grid_right, h.output_grid_out, h.output_scalar_gate),
                    launch_output_grid, "head.hidden", "head.grid_output");
        double* out = context_.output_buffer(kOutputs * static_cast<std::uint64_t>(atoms));
        launch_output_linear2(atoms, h.output_linear2, w_, out, stream_);
    }

    // The hidden rows of an atom's state (linear1 per degree, into
    // ffn_hidden) and their product on the grid, chunk by chunk, into
    // grid_output: the block FFN's and the head's, at their widths.
    using GridLaunch = void (*)(const float*, const GridChunk&, const GridWeights&, float*, cudaStream_t);
    void hidden_grid(const float* input, const float* linear1, const GridWeights& weights, GridLaunch launch,
                     const char* hidden_name, const char* grid_name) {
        const std::int64_t atoms = graph_.n_atoms;
        launch_so3_linear(input, atoms, kChannels, kHiddenWidth, linear1, w_.ffn_hidden, stream_);
        values(hidden_name, w_.ffn_hidden, atoms, kHiddenState, kHiddenState);
        for (std::int64_t first = 0; first < atoms; first += kGridChunk) {
            launch(w_.ffn_hidden, chunk(first), weights, w_.grid_output, stream_);
        }
        values(grid_name, w_.grid_output, atoms, kGridOutputWidth, kGridOutputWidth);
    }

    GridWeights grid_weights(const float* left, const float* right, const float* out, const float* scalar_gate) const {
        return GridWeights{state_.device_model.grid_to, state_.device_model.grid_from, left, right, out, scalar_gate};
    }

    GridChunk chunk(std::int64_t first) const {
        const std::int64_t atoms = graph_.n_atoms;
        const std::int64_t count = atoms - first < kGridChunk ? atoms - first : kGridChunk;
        return GridChunk{first, count, w_.grid_pack, w_.grid_scratch_a, w_.grid_scratch_b, w_.grid_scratch_c};
    }

    void values(const char* name, const float* device, std::int64_t rows, std::int64_t width, std::int64_t pitch) {
        if (probe_ != nullptr) {
            probe_->values((prefix_ + name).c_str(), device, rows, width, pitch);
        }
    }

    // Rows of one state each (atoms' or pairs' [16][64]).
    void state(const char* name, const float* device, std::int64_t rows) {
        values(name, device, rows, kStateWidth, kStateWidth);
    }

    void flags(const char* name, const std::int32_t* device, std::int64_t count) {
        if (probe_ != nullptr) {
            probe_->flags((prefix_ + name).c_str(), device, count);
        }
    }

    Velk4ModelState& state_;
    ExecutionContext& context_;
    cudaStream_t stream_;
    Workspace w_;
    PairGraph graph_;
    Velk4StageProbe* probe_;
    std::string prefix_;
};

}  // namespace

Velk4WorkspaceLayout velk4_workspace_layout(std::uint64_t atoms, std::uint64_t pairs) {
    Velk4WorkspaceLayout layout{};
    std::uint64_t end = 0;
    for (int i = 0; i < kVelk4WorkspaceRegions; ++i) {
        const std::uint64_t start = (end + 3) / 4 * 4;
        layout.offsets[i] = start;
        end = start + sizeof(float) * (kRegions[i].per_atom * atoms + kRegions[i].per_pair * pairs + kRegions[i].fixed);
    }
    layout.total = (end + 7) / 8 * 8;
    return layout;
}

std::vector<double> compute_velk4(Velk4Model& model, ExecutionContext& context, const DeviceBatch& batch,
                                  const NeighborGraph& graph, const std::vector<std::int32_t>& type_indices,
                                  Velk4StageProbe* probe) {
    if (!model.state) {
        throw std::runtime_error("VELK4 CUDA model is closed");
    }
    Velk4ModelState& state = *model.state;
    const std::int64_t atoms = batch.n_atoms;
    check_type_indices(type_indices, atoms, state.ntypes, "VELK4 CUDA type index count does not match the batch",
                       "VELK4 CUDA type index is outside the checkpoint type map");
    if (atoms == 0) {
        return {};
    }
    select_device(context.device, "could not select the VELK4 CUDA device");
    const std::int64_t pairs = graph.pair_count;
    const Velk4WorkspaceLayout layout =
        velk4_workspace_layout(static_cast<std::uint64_t>(atoms), static_cast<std::uint64_t>(pairs));
    auto* base = static_cast<unsigned char*>(context.workspace(layout.total));
    const cudaStream_t stream = context.stream;
    try {
        grow(state.type_index_buffer, static_cast<std::uint64_t>(atoms), "could not allocate VELK4 CUDA type indices");
        check_cuda(cudaMemcpyAsync(state.type_index_buffer.data(), type_indices.data(),
                                   static_cast<std::size_t>(atoms) * sizeof(std::int32_t), cudaMemcpyHostToDevice,
                                   stream),
                   "could not upload VELK4 CUDA type indices");
        grow(state.active_flag_buffer, static_cast<std::uint64_t>(atoms),
             "could not allocate VELK4 CUDA active-node flags");
        check_cuda(cudaMemsetAsync(state.active_flag_buffer.data(), 0,
                                   static_cast<std::size_t>(atoms) * sizeof(std::int32_t), stream),
                   "could not clear VELK4 CUDA active-node flags");

        const velk4::PairGraph pair_graph{graph.offsets.data(), graph.neighbors.data(), graph.shifts.data(),
                                          graph.vectors.data(), atoms, pairs};
        Stages(state, context, carve(base, layout), pair_graph, probe).run(batch);
        return context.download(velk4::kOutputs * static_cast<std::uint64_t>(atoms));
    } catch (...) {
        // Nothing queued may outlive the call: the type-index copy reads the
        // caller's vector.
        (void)cudaStreamSynchronize(stream);
        clear_cuda_error();
        throw;
    }
}

}  // namespace orbelix::cuda
