// What every extended descriptor family shares: the per-call device tables,
// the size checks of the 32-bit device indices, and small device helpers.
#pragma once

#include <cuda_runtime.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "runtime/cuda_check.h"

namespace orbelix::cuda {

constexpr double kPi = 3.141592653589793;

// The per-call device tables of one driver call: separate allocations, freed
// with CUDA errors ignored when the owner leaves scope, on every path. The
// host vectors that feed the uploads must be declared before this object:
// they outlive it, and it drains the stream once before it frees anything, so
// no queued copy reads a dead host vector or writes freed memory.
class DeviceTables {
public:
    explicit DeviceTables(cudaStream_t stream) : stream_(stream) {}
    ~DeviceTables() { release(); }
    DeviceTables(const DeviceTables&) = delete;
    DeviceTables& operator=(const DeviceTables&) = delete;

    // A table of `count` elements; null (nothing allocated) for none.
    template <typename T>
    T* allocate(std::size_t count, const char* phrase) {
        if (count == 0) {
            return nullptr;
        }
        pointers_.reserve(pointers_.size() + 1);  // so that keeping the pointer cannot fail
        void* pointer = nullptr;
        check_cuda(cudaMalloc(&pointer, count * sizeof(T)), phrase);
        pointers_.push_back(pointer);
        return static_cast<T*>(pointer);
    }

    // Allocates the table and queues its copy; null (nothing allocated) for
    // an empty vector. The phrase covers both steps.
    template <typename T>
    const T* upload(const std::vector<T>& host, const char* phrase) {
        T* pointer = allocate<T>(host.size(), phrase);
        if (pointer != nullptr) {
            check_cuda(cudaMemcpyAsync(pointer, host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice, stream_),
                       phrase);
        }
        return pointer;
    }

private:
    void release() noexcept {
        if (pointers_.empty()) {
            return;
        }
        (void)cudaStreamSynchronize(stream_);
        for (void* pointer : pointers_) {
            (void)cudaFree(pointer);
        }
        pointers_.clear();
        clear_cuda_error();
    }

    cudaStream_t stream_;
    std::vector<void*> pointers_;
};

// Refusal of a size that the 32-bit device indices cannot hold.
[[noreturn]] inline void raise_int32_capacity() {
    throw CudaOutOfMemory("CUDA descriptor size exceeds int32 capacity");
}

// Refuses a row width or table size that the 32-bit device indices cannot hold.
inline void require_int32_size(std::int64_t value) {
    if (value < 0 || value > std::numeric_limits<std::int32_t>::max()) {
        raise_int32_capacity();
    }
}

// a * b for non-negative a and b; CudaOutOfMemory(message) when the product
// does not fit T.
template <typename T>
T checked_product(T a, T b, const char* message) {
    if (a != 0 && b > std::numeric_limits<T>::max() / a) {
        throw CudaOutOfMemory(message);
    }
    return a * b;
}

// False for NaN and both infinities; the same test in kernels and host code.
__host__ __device__ inline bool is_finite_number(double x) {
    return fabs(x) <= 1.7976931348623157e308;
}

// Determinant of a row-major 3 x 3 cell.
__host__ __device__ inline double cell_determinant(const double* A) {
    return A[0] * (A[4] * A[8] - A[5] * A[7]) - A[1] * (A[3] * A[8] - A[5] * A[6]) +
           A[2] * (A[3] * A[7] - A[4] * A[6]);
}

// Position of `number` in the species table, -1 when absent.
__device__ inline int species_index(std::int32_t number, const std::int32_t* species, std::int32_t species_count) {
    for (int s = 0; s < species_count; ++s) {
        if (species[s] == number) {
            return s;
        }
    }
    return -1;
}

}  // namespace orbelix::cuda
