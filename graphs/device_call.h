// The device records one compute call works on: the backend's context, its
// uploaded batch (with the host view it came from) and its neighbor graph.
#pragma once

#include <cstdint>
#include <stdexcept>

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
    // interpreter lock released straight into the array the result returns
    // (checked for non-finite values as they land), as `rows` x `cols` rows
    // of the level; atom rows carry the batch's structure offsets. `count`
    // must be rows x cols.
    HostOutput download_rows(std::uint64_t count, std::int64_t rows, std::int64_t cols, RowLevel level) {
        if (rows < 0 || cols < 0 || count != static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(cols)) {
            throw std::invalid_argument("result values do not match the result shape");
        }
        HostOutput out;
        out.values = context.download_matrix(rows, cols, &out.check);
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
