// The one entry of the sorted and canonical graph builders, and what a caller
// asks of it.
#pragma once

#include <cstdint>

#include "graphs/neighbor_graph.h"
#include "runtime/device_batch.h"
#include "runtime/execution_context.h"
#include "runtime/structure_batch.h"

namespace orbelix::cuda {

enum class GraphOrder {
    // Each atom's pairs by squared distance; ties by shift norm, shift and
    // neighbor (tie_break_by_shift) or by neighbor alone.
    sorted,
    // Each atom's pairs by neighbor grid cell, image and atom.
    canonical,
};

struct GraphRequest {
    double cutoff = 6.0;
    GraphOrder order = GraphOrder::sorted;
    bool tie_break_by_shift = true;  // sorted only
    bool float32_vectors = false;    // sorted only: vectors from single-precision positions
    bool self_pairs = false;         // each atom's own zero-length pair
    bool wrap_positions = false;     // sorted only: fold periodic positions into the cell first
    bool inclusive_cutoff = true;    // d <= cutoff (else d < cutoff)
};

// The canonical request of the NeighborList output and the local
// descriptors: every pair within the inclusive cutoff, own pairs included.
inline GraphRequest canonical_graph_request(double cutoff) {
    GraphRequest request;
    request.cutoff = cutoff;
    request.order = GraphOrder::canonical;
    request.self_pairs = true;
    return request;
}

// The sorted request of the descriptors that scan neighbours by distance:
// ties broken by shift, double-precision vectors, the inclusive cutoff.
inline GraphRequest sorted_graph_request(double cutoff, bool self_pairs, bool wrap_positions) {
    GraphRequest request;
    request.cutoff = cutoff;
    request.self_pairs = self_pairs;
    request.wrap_positions = wrap_positions;
    return request;
}

// Builds the graph of the uploaded batch (the view is its host copy). Both
// orders refuse more than 2147483647 pairs in total.
void build_neighbor_graph(NeighborGraph& graph, ExecutionContext& context, DeviceBatch& batch,
                          const StructureBatchView& view, const GraphRequest& request);

}  // namespace orbelix::cuda
