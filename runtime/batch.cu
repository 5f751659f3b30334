#include "runtime/batch.h"

#include <cmath>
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
void upload_array(T*& pointer, std::uint64_t& capacity, const T* host, std::uint64_t count, cudaStream_t stream,
                  const char* phrase) {
    if (capacity < count) {
        if (pointer != nullptr) {
            check_cuda(cudaFree(pointer), phrase);
            pointer = nullptr;
        }
        capacity = 0;
        void* allocated = nullptr;
        check_cuda(cudaMalloc(&allocated, count * sizeof(T)), phrase);
        pointer = static_cast<T*>(allocated);
        capacity = count;
    }
    if (count > 0) {
        check_cuda(cudaMemcpyAsync(pointer, host, count * sizeof(T), cudaMemcpyHostToDevice, stream), phrase);
    }
}

template <typename T>
void ensure_storage(T*& pointer, std::uint64_t& capacity, std::uint64_t n) {
    if (capacity >= n) {
        return;
    }
    if (pointer != nullptr) {
        check_cuda(cudaFree(pointer), "could not release CUDA batch storage");
        pointer = nullptr;
    }
    capacity = 0;
    constexpr std::uint64_t limit = ~std::uint64_t{0} / sizeof(T);
    if (n > limit) {
        throw CudaOutOfMemory("requested CUDA batch storage is too large");
    }
    void* allocated = nullptr;
    check_cuda(cudaMalloc(&allocated, n * sizeof(T)), "could not allocate CUDA batch storage");
    pointer = static_cast<T*>(allocated);
    capacity = n;
}

template <typename T>
void free_array(T*& pointer) noexcept {
    if (pointer != nullptr) {
        (void)cudaFree(pointer);
        pointer = nullptr;
    }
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
    check_cuda(cudaSetDevice(context.device), "could not select the CUDA device");
    const auto n = static_cast<std::uint64_t>(view.n_atoms);
    const auto s = static_cast<std::uint64_t>(view.n_structures);
    upload_array(batch.numbers, batch.numbers_capacity, view.numbers, n, context.stream, "could not upload numbers");
    upload_array(batch.positions, batch.positions_capacity, view.positions, 3 * n, context.stream,
                 "could not upload positions");
    upload_array(batch.cells, batch.cells_capacity, view.cells, 9 * s, context.stream, "could not upload cells");
    upload_array(batch.pbc, batch.pbc_capacity, view.pbc, 3 * s, context.stream, "could not upload pbc");
    upload_array(batch.offsets, batch.offsets_capacity, view.offsets, s + 1, context.stream,
                 "could not upload offsets");
}

void DeviceBatch::stage_soa_positions(ExecutionContext& context) {
    const std::int64_t n = n_atoms;
    const std::uint64_t p = positions_capacity;
    if (n == 0) {
        soa_stride = p / 3;
        return;
    }
    if (p == 0 || p % 3 != 0) {
        throw std::runtime_error("invalid CUDA position capacity");
    }
    if (positions_soa_capacity < p) {
        if (positions_soa != nullptr) {
            check_cuda(cudaFree(positions_soa), "could not release CUDA SoA positions");
            positions_soa = nullptr;
        }
        positions_soa_capacity = 0;
        void* allocated = nullptr;
        check_cuda(cudaMalloc(&allocated, p * sizeof(double)), "could not allocate CUDA SoA positions");
        positions_soa = static_cast<double*>(allocated);
        positions_soa_capacity = p;
    }
    soa_stride = p / 3;
    const auto blocks = static_cast<unsigned>((n + 31) / 32);
    ORBELIX_LAUNCH(stage_positions_aos_to_soa_kernel, blocks, 32, context.stream, static_cast<std::int32_t>(n),
                   static_cast<std::int32_t>(soa_stride), positions, positions_soa);
    check_cuda(cudaGetLastError(), "could not stage CUDA SoA positions");
}

void ensure_batch_storage(std::int32_t*& pointer, std::uint64_t& capacity, std::uint64_t n) {
    ensure_storage(pointer, capacity, n);
}
void ensure_batch_storage(double*& pointer, std::uint64_t& capacity, std::uint64_t n) {
    ensure_storage(pointer, capacity, n);
}
void ensure_batch_storage(std::int64_t*& pointer, std::uint64_t& capacity, std::uint64_t n) {
    ensure_storage(pointer, capacity, n);
}

void DeviceBatch::release() noexcept {
    free_array(numbers);
    free_array(positions);
    free_array(positions_soa);
    free_array(cells);
    free_array(pbc);
    free_array(offsets);
    free_array(expansion_mapping);
    free_array(expansion_strides);
    free_array(expansion_replicas);
    free_array(expansion_counts);
    clear_cuda_error();
    expanded = false;
    source_atoms = 0;
    n_structures = 0;
    n_atoms = 0;
    soa_stride = 0;
    numbers_capacity = positions_capacity = positions_soa_capacity = 0;
    cells_capacity = pbc_capacity = offsets_capacity = 0;
    expansion_mapping_capacity = expansion_strides_capacity = 0;
    expansion_replicas_capacity = expansion_counts_capacity = 0;
    host_cells.clear();
    host_pbc.clear();
    host_offsets.clear();
}

DeviceBatch::~DeviceBatch() {
    release();
    host_cells.shrink_to_fit();
    host_pbc.shrink_to_fit();
    host_offsets.shrink_to_fit();
}

bool invert3x3(const double* m, double* out) {
    const double det =
        (m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6])) + m[2] * (m[3] * m[7] - m[4] * m[6]);
    const double magnitude = std::fabs(det);
    if (!std::isfinite(magnitude) || magnitude <= 1e-12) {
        return false;
    }
    const double inv = 1.0 / det;
    out[0] = (m[4] * m[8] - m[5] * m[7]) * inv;
    out[1] = (m[2] * m[7] - m[1] * m[8]) * inv;
    out[2] = (m[1] * m[5] - m[2] * m[4]) * inv;
    out[3] = (m[5] * m[6] - m[3] * m[8]) * inv;
    out[4] = (m[0] * m[8] - m[2] * m[6]) * inv;
    out[5] = (m[2] * m[3] - m[0] * m[5]) * inv;
    out[6] = (m[3] * m[7] - m[4] * m[6]) * inv;
    out[7] = (m[1] * m[6] - m[0] * m[7]) * inv;
    out[8] = (m[0] * m[4] - m[1] * m[3]) * inv;
    return true;
}

}  // namespace orbelix::cuda
