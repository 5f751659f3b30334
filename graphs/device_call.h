// The device records one compute call works on: the backend's context, its
// uploaded batch (with the host view it came from) and its neighbor graph.
#pragma once

#include "graphs/neighbor_graph.h"
#include "runtime/device_batch.h"
#include "runtime/execution_context.h"
#include "runtime/structure_batch.h"

namespace orbelix::cuda {

struct DeviceCall {
    ExecutionContext& context;
    DeviceBatch& batch;
    NeighborGraph& graph;
    const StructureBatchView& view;
};

}  // namespace orbelix::cuda
