// Device copy of a structure batch, with its optional structure-of-arrays
// positions and the bookkeeping of a NEP periodic replication.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/device_buffer.h"
#include "runtime/execution_context.h"
#include "runtime/structure_batch.h"

namespace orbelix::cuda {

struct DeviceBatch {
    DeviceBuffer<std::int32_t> numbers;
    DeviceBuffer<double> positions;
    DeviceBuffer<double> positions_soa;
    DeviceBuffer<double> cells;
    DeviceBuffer<std::int32_t> pbc;
    DeviceBuffer<std::int64_t> offsets;
    std::int64_t n_structures = 0;
    std::int64_t n_atoms = 0;
    std::uint64_t soa_stride = 0;
    // Replication (models/nep): whether this batch is a replicated copy, the
    // atom count of its source and where each source atom's copies lie.
    bool expanded = false;
    std::int64_t source_atoms = 0;
    std::vector<double> host_cells;
    std::vector<std::int32_t> host_pbc;
    std::vector<std::int64_t> host_offsets;
    DeviceBuffer<std::int64_t> expansion_mapping;
    DeviceBuffer<std::int64_t> expansion_strides;
    DeviceBuffer<std::int32_t> expansion_replicas;
    DeviceBuffer<std::int32_t> expansion_counts;

    DeviceBatch() = default;
    DeviceBatch(const DeviceBatch&) = delete;
    DeviceBatch& operator=(const DeviceBatch&) = delete;
    ~DeviceBatch();

    // Fills positions_soa from positions on the context's stream. The caller
    // has selected the context's device.
    void stage_soa_positions(ExecutionContext& context);
    // Frees every device array and resets the record; never throws.
    void release() noexcept;
};

// Copies the view into the batch on the context's stream (no wait).
void upload_batch(DeviceBatch& batch, ExecutionContext& context, const StructureBatchView& view);

// Makes one batch array hold at least n elements (exactly n when it grows;
// no device selection, no copy).
template <typename T>
void ensure_batch_storage(DeviceBuffer<T>& buffer, std::uint64_t n) {
    if (buffer.capacity() >= n) {
        return;
    }
    buffer.discard("could not release CUDA batch storage");
    constexpr std::uint64_t limit = ~std::uint64_t{0} / sizeof(T);
    if (n > limit) {
        throw CudaOutOfMemory("requested CUDA batch storage is too large");
    }
    buffer.allocate(n, "could not allocate CUDA batch storage");
}

}  // namespace orbelix::cuda
