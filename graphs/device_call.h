// The device records one compute call works on: the backend's context, its
// uploaded batch (with the host view it came from) and its neighbor graph.
#pragma once

#include <cstdint>

#include "graphs/neighbor_graph.h"
#include "runtime/device_batch.h"
#include "runtime/execution_context.h"
#include "runtime/host_output.h"
#include "runtime/structure_batch.h"

namespace orbelix::cuda {

struct DeviceCall {
    ExecutionContext& context;
    DeviceBatch& batch;
    NeighborGraph& graph;
    const StructureBatchView& view;

    // The first `count` values of the context's output, downloaded with the
    // interpreter lock released, as `rows` x `cols` rows of the level; atom
    // rows carry the batch's structure offsets.
    HostOutput download_rows(std::uint64_t count, std::int64_t rows, std::int64_t cols, RowLevel level) {
        HostOutput out;
        out.values = context.download_unlocked(count);
        out.rows = rows;
        out.cols = cols;
        out.level = level;
        if (level == RowLevel::atom) {
            out.row_offsets.assign(view.offsets, view.offsets + view.n_structures + 1);
        }
        return out;
    }
};

}  // namespace orbelix::cuda
