// The VELK4 network on one uploaded batch: input checks, the per-call
// workspace, and the stages in order (pair geometry and environment, three
// interaction blocks, output head). 64 float64 outputs per atom.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "graphs/neighbor_graph.h"
#include "models/velk4/velk4_model.h"
#include "runtime/device_batch.h"
#include "runtime/execution_context.h"

namespace orbelix::cuda {

constexpr int kVelk4WorkspaceRegions = 22;

// Byte offsets of the 22 workspace regions (atom state, atom scratch,
// focused state, attention and message outputs, FFN hidden, grid output,
// then the per-pair regions, then the fixed grid scratch) and the total.
struct Velk4WorkspaceLayout {
    std::array<std::uint64_t, kVelk4WorkspaceRegions> offsets;
    std::uint64_t total;
};

Velk4WorkspaceLayout velk4_workspace_layout(std::uint64_t atoms, std::uint64_t pairs);

// An observer of the intermediates, for tests: called on the calling thread
// after each stage with a device array of `rows` rows of `width` values,
// `pitch` values apart (valid until the next stage is issued). The work
// before it has been issued, not necessarily finished: the observer waits
// for the stream itself.
class Velk4StageProbe {
public:
    virtual ~Velk4StageProbe() = default;
    virtual void values(const char* name, const float* device, std::int64_t rows, std::int64_t width,
                        std::int64_t pitch) = 0;
    virtual void flags(const char* name, const std::int32_t* device, std::int64_t count) = 0;
};

// Runs the loaded network on the batch and its sorted graph (built with the
// model's cutoff, shift tie-breaks, single-precision vectors, no own pairs);
// type_indices holds each atom's checkpoint type. Returns A x 64 values,
// row-major, after the stream has finished. Refuses a closed model
// (std::runtime_error), a type-index count other than the atom count and an
// index outside the type map (std::invalid_argument).
std::vector<double> compute_velk4(Velk4Model& model, ExecutionContext& context, const DeviceBatch& batch,
                                  const NeighborGraph& graph, const std::vector<std::int32_t>& type_indices,
                                  Velk4StageProbe* probe = nullptr);

}  // namespace orbelix::cuda
