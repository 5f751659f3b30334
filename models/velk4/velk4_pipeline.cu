// The VELK4 pipeline: one workspace carved into fixed regions, the stages
// issued in order on the context's stream, one download at the end.
#include "models/velk4/velk4_pipeline.h"

#include <cuda_runtime.h>

#include <stdexcept>
#include <string>
#include <utility>

#include "models/velk4/velk4_kernels.h"

namespace orbelix::cuda {

namespace {

// Bytes per atom, per pair and fixed of each region, in region order.
struct RegionSize {
    std::uint64_t per_atom;
    std::uint64_t per_pair;
    std::uint64_t fixed;
};

constexpr RegionSize kRegions[kVelk4WorkspaceRegions] = {
    {4096, 0, 0},       // atom_state
    {4096, 0, 0},       // atom_scratch
    {4096, 0, 0},       // focused_state
    {4096, 0, 0},       // attention_output
    {4096, 0, 0},       // message_output
    {73728, 0, 0},      // ffn_hidden
    {36864, 0, 0},      // grid_output
    {0, 1024, 0},       // radial_features
    {0, 100, 0},        // radial_rows
    {0, 1024, 0},       // radial_hidden
    {0, 1024, 0},       // edge_hidden
    {0, 3072, 0},       // so2_m1_product
    {0, 4, 0},          // pair_envelope
    {0, 256, 0},        // edge_gate
    {0, 2560, 0},       // edge_frame
    {0, 4096, 0},       // edge_message
    {0, 640, 0},        // rotation_rows
    {0, 60, 0},         // gie_values
    {0, 0, 29884416},   // grid_scratch_a
    {0, 0, 29884416},   // grid_scratch_b
    {0, 0, 29884416},   // grid_scratch_c
    {0, 0, 9437184},    // grid_pack
};

velk4::Workspace carve(unsigned char* base, const Velk4WorkspaceLayout& layout) {
    float* r[kVelk4WorkspaceRegions];
    for (int i = 0; i < kVelk4WorkspaceRegions; ++i) {
        r[i] = reinterpret_cast<float*>(base + layout.offsets[i]);
    }
    return velk4::Workspace{r[0],  r[1],  r[2],  r[3],  r[4],  r[5],  r[6],  r[7],  r[8],  r[9],  r[10],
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
    Stages(Velk4ModelState& state, ExecutionContext& context, const velk4::Workspace& w,
           const velk4::PairGraph& graph, Velk4StageProbe* probe)
        : state_(state), context_(context), stream_(context.stream), w_(w), graph_(graph), probe_(probe) {}

    void run(const DeviceBatch& batch) {
        const std::int64_t atoms = graph_.n_atoms;
        const std::int64_t pairs = graph_.n_pairs;
        const DeviceModel& model = state_.device_model;
        const std::int32_t* types = state_.type_index_buffer.data();
        std::int32_t* active = state_.active_flag_buffer.data();
        if (pairs != 0) {
            velk4::launch_pair_geometry(graph_, model, active, w_, stream_);
            values("rotation_rows", w_.rotation_rows, pairs, 160, 160);
            values("gie_values", w_.gie_values, pairs, 15, 15);
            values("radial_rows", w_.radial_rows, pairs, 25, 25);
            values("pair_envelope", w_.pair_envelope, pairs, 1, 1);
            flags("active_pairs", active, atoms);
            velk4::launch_environment_radial_mlp(pairs, model, w_, stream_);
            values("environment_radial", w_.radial_hidden + 32, pairs, 32, 256);
            velk4::launch_environment_input(graph_, types, model, w_, stream_);
            values("environment_input", w_.edge_hidden, pairs, 64, 256);
            velk4::launch_environment_mlp(pairs, model, w_, stream_);
            values("environment_features", w_.edge_gate, pairs, 64, 64);
        }
        velk4::launch_environment_aggregate(graph_, w_, stream_);
        values("environment_descriptor", w_.atom_scratch + 128, atoms, 512, 1024);
        values("environment_normaliser", w_.atom_scratch + 640, atoms, 1, 1024);
        if (pairs != 0) {
            velk4::launch_radial_mlp(pairs, model, w_, stream_);
            values("radial_hidden", w_.radial_hidden, pairs, 64, 256);
            values("radial_features_raw", w_.radial_features, pairs, 256, 256);
        }
        velk4::launch_film(atoms, model, w_, stream_);
        values("film", w_.atom_scratch, atoms, 128, 1024);
        velk4::launch_prepare_finalize(graph_, types, model, w_, stream_);
        values("radial_features", w_.radial_features, pairs, 256, 256);
        values("initial_state", w_.atom_state, atoms, 1024, 1024);
        velk4::launch_broadcast_activity(batch.offsets.data(), batch.n_structures, active, stream_);
        flags("active", active, atoms);
        if (pairs != 0) {
            for (int b = 0; b < kVelk4Blocks; ++b) {
                block(b, active);
            }
        }
        values("final_state", w_.atom_state, atoms, 1024, 1024);
        head();
    }

private:
    void block(int b, const std::int32_t* active) {
        const DeviceBlock& db = state_.device_blocks[b];
        const std::int64_t atoms = graph_.n_atoms;
        const std::int64_t pairs = graph_.n_pairs;
        prefix_ = "block" + std::to_string(b) + ".";
        velk4::launch_pre_norm(atoms, db, w_, stream_);
        values("normalized", w_.atom_scratch, atoms, 1024, 1024);
        velk4::launch_so3_linear(w_.atom_scratch, atoms, 64, 64, db.pre_focus_weight, w_.focused_state, stream_);
        values("focused", w_.focused_state, atoms, 1024, 1024);
        velk4::launch_edge_local(graph_, w_, stream_);
        values("edge_frame_local", w_.edge_frame, pairs, 640, 640);
        values("edge_gate", w_.edge_gate, pairs, 64, 64);
        velk4::launch_radial_mixer(pairs, db, w_, stream_);
        values("edge_frame", w_.edge_frame, pairs, 640, 640);
        velk4::launch_rotate_edge(graph_, w_, stream_);
        values("edge_message", w_.edge_message, pairs, 1024, 1024);
        velk4::launch_queries_keys(atoms, db, w_, stream_);
        values("queries", w_.atom_scratch, atoms, 64, 64);
        values("keys", w_.atom_scratch + 64 * atoms, atoms, 64, 64);
        velk4::launch_attention(graph_, db, w_, stream_);
        values("attention", w_.attention_output, atoms, 1024, 1024);
        for (std::int64_t first = 0; first < atoms; first += velk4::kMessageChunk) {
            const std::int64_t count = atoms - first < velk4::kMessageChunk ? atoms - first : velk4::kMessageChunk;
            velk4::launch_message_grid(first, count, db, state_.device_model.grid_to, state_.device_model.grid_from,
                                       w_, stream_);
        }
        values("message", w_.message_output, atoms, 1024, 1024);
        velk4::launch_post_state(atoms, db, w_, stream_);
        values("post_state", w_.atom_scratch, atoms, 1024, 1024);
        velk4::launch_ffn_normalize(atoms, db, w_, stream_);
        values("ffn_normalized", w_.focused_state, atoms, 1024, 1024);
        velk4::launch_so3_linear(w_.focused_state, atoms, 64, 1152, db.ffn_linear1, w_.ffn_hidden, stream_);
        values("ffn_hidden", w_.ffn_hidden, atoms, 18432, 18432);
        const velk4::GridWeights weights{state_.device_model.grid_to, state_.device_model.grid_from, db.ffn_grid_left,
                                         db.ffn_grid_right, db.ffn_grid_out, db.ffn_scalar_gate};
        for (std::int64_t first = 0; first < atoms; first += velk4::kGridChunk) {
            velk4::launch_block_grid(w_.ffn_hidden, chunk(first), weights, w_.grid_output, stream_);
        }
        values("grid_output", w_.grid_output, atoms, 9216, 9216);
        velk4::launch_linear2_residual(atoms, db, active, w_, stream_);
        values("state", w_.atom_state, atoms, 1024, 1024);
        prefix_.clear();
    }

    void head() {
        const std::int64_t atoms = graph_.n_atoms;
        const DeviceHead& h = state_.head;
        velk4::launch_so3_linear(w_.atom_state, atoms, 64, 1152, h.output_linear1, w_.ffn_hidden, stream_);
        values("head.hidden", w_.ffn_hidden, atoms, 18432, 18432);
        const velk4::GridWeights weights{state_.device_model.grid_to, state_.device_model.grid_from,
                                         h.output_grid_left, h.output_grid_right, h.output_grid_out,
                                         h.output_scalar_gate};
        for (std::int64_t first = 0; first < atoms; first += velk4::kGridChunk) {
            velk4::launch_output_grid(w_.ffn_hidden, chunk(first), weights, w_.grid_output, stream_);
        }
        values("head.grid_output", w_.grid_output, atoms, 9216, 9216);
        double* out = context_.output_buffer(64 * static_cast<std::uint64_t>(atoms));
        velk4::launch_output_linear2(atoms, h.output_linear2, w_, out, stream_);
    }

    velk4::GridChunk chunk(std::int64_t first) const {
        const std::int64_t atoms = graph_.n_atoms;
        const std::int64_t count = atoms - first < velk4::kGridChunk ? atoms - first : velk4::kGridChunk;
        return velk4::GridChunk{first, count, w_.grid_pack, w_.grid_scratch_a, w_.grid_scratch_b, w_.grid_scratch_c};
    }

    void values(const char* name, const float* device, std::int64_t rows, std::int64_t width, std::int64_t pitch) {
        if (probe_ != nullptr) {
            probe_->values((prefix_ + name).c_str(), device, rows, width, pitch);
        }
    }

    void flags(const char* name, const std::int32_t* device, std::int64_t count) {
        if (probe_ != nullptr) {
            probe_->flags((prefix_ + name).c_str(), device, count);
        }
    }

    Velk4ModelState& state_;
    ExecutionContext& context_;
    cudaStream_t stream_;
    velk4::Workspace w_;
    velk4::PairGraph graph_;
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
        end = start + kRegions[i].per_atom * atoms + kRegions[i].per_pair * pairs + kRegions[i].fixed;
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
    if (static_cast<std::int64_t>(type_indices.size()) != atoms) {
        throw std::invalid_argument("VELK4 CUDA type index count does not match the batch");
    }
    for (const std::int32_t index : type_indices) {
        if (index < 0 || index >= state.ntypes) {
            throw std::invalid_argument("VELK4 CUDA type index is outside the checkpoint type map");
        }
    }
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
        return context.download(64 * static_cast<std::uint64_t>(atoms));
    } catch (...) {
        // Nothing queued may outlive the call: the type-index copy reads the
        // caller's vector.
        (void)cudaStreamSynchronize(stream);
        clear_cuda_error();
        throw;
    }
}

}  // namespace orbelix::cuda
