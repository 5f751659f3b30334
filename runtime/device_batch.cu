#include "runtime/device_batch.h"

#include <stdexcept>

#include "runtime/launch.h"

namespace orbelix::cuda {

namespace {

__global__ void stage_positions_aos_to_soa_kernel(std::int32_t n, std::int32_t stride, const double* aos,
                                                  double* soa) {
    const std::int64_t i =
        static_cast<std::int64_t>(blockIdx.x) * static_cast<std::int64_t>(blockDim.x) + threadIdx.x;
    if (i >= n) {
        return;
    }
    soa[i] = aos[3 * i];
    soa[stride + i] = aos[3 * i + 1];
    soa[2 * static_cast<std::int64_t>(stride) + i] = aos[3 * i + 2];
}

template <typename T>
void upload_array(DeviceBuffer<T>& buffer, const T* host, std::uint64_t count, cudaStream_t stream,
                  const char* phrase) {
    buffer.upload(host, count, stream, {phrase, phrase});
}

}  // namespace

void upload_batch(DeviceBatch& batch, ExecutionContext& context, const StructureBatchView& view) {
    batch.expanded = false;
    batch.source_atoms = 0;
    batch.host_cells.clear();
    batch.host_pbc.clear();
    batch.host_offsets.clear();
    batch.n_structures = view.n_structures;
    batch.n_atoms = view.n_atoms;
    select_device(context.device, "could not select the CUDA device");
    const auto n = static_cast<std::uint64_t>(view.n_atoms);
    const auto s = static_cast<std::uint64_t>(view.n_structures);
    upload_array(batch.numbers, view.numbers, n, context.stream, "could not upload numbers");
    upload_array(batch.positions, view.positions, 3 * n, context.stream, "could not upload positions");
    upload_array(batch.cells, view.cells, 9 * s, context.stream, "could not upload cells");
    upload_array(batch.pbc, view.pbc, 3 * s, context.stream, "could not upload pbc");
    upload_array(batch.offsets, view.offsets, s + 1, context.stream, "could not upload offsets");
}

void DeviceBatch::stage_soa_positions(ExecutionContext& context) {
    const std::int64_t n = n_atoms;
    const std::uint64_t p = positions.capacity();
    if (n == 0) {
        soa_stride = p / 3;
        return;
    }
    if (p == 0 || p % 3 != 0) {
        throw std::runtime_error("invalid CUDA position capacity");
    }
    positions_soa.reserve(p, {"could not release CUDA SoA positions", "could not allocate CUDA SoA positions"});
    soa_stride = p / 3;
    ORBELIX_LAUNCH_THREADS(stage_positions_aos_to_soa_kernel, n, 32, context.stream,
                           "could not stage CUDA SoA positions", static_cast<std::int32_t>(n),
                           static_cast<std::int32_t>(soa_stride), positions.data(), positions_soa.data());
}

void DeviceBatch::release() noexcept {
    numbers.release();
    positions.release();
    positions_soa.release();
    cells.release();
    pbc.release();
    offsets.release();
    expansion_mapping.release();
    expansion_strides.release();
    expansion_replicas.release();
    expansion_counts.release();
    clear_cuda_error();
    expanded = false;
    source_atoms = 0;
    n_structures = 0;
    n_atoms = 0;
    soa_stride = 0;
    host_cells.clear();
    host_pbc.clear();
    host_offsets.clear();
}

DeviceBatch::~DeviceBatch() {
    release();
}

}  // namespace orbelix::cuda
