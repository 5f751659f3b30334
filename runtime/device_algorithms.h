// The six parallel library algorithms the graph builders and the neighbor
// list output use. The cuda build runs them with Thrust/CUB on the given
// stream; the host build runs them on the CPU after the stream has drained.
// Every function may wait for the stream. Failures raise std::runtime_error
// subclasses (the library's own exceptions in the cuda build), in both builds
// with the thread's last CUDA error cleared first. Temporary storage of an
// algorithm that cannot be allocated raises what check_cuda makes of the
// allocation's status, with the phrase "could not allocate CUDA temporary
// storage for <algorithm>" (CudaOutOfMemory "...: out of memory" for a
// device without memory left).
#pragma once

#include <cuda_runtime.h>

#include <cstdint>
#include <string>

#include "runtime/cuda_check.h"

namespace orbelix::cuda::algorithms {

// Raises the exception check_cuda maps `status` to, for the temporary
// storage of `algorithm` that could not be allocated.
[[noreturn]] inline void throw_temporary_storage_failure(const char* algorithm, cudaError_t status) {
    if (status == cudaSuccess) {
        status = cudaErrorMemoryAllocation;  // an allocator that failed without a status
    }
    check_cuda(status, (std::string("could not allocate CUDA temporary storage for ") + algorithm).c_str());
    throw CudaOutOfMemory("could not allocate CUDA temporary storage");  // not reached
}

// out[k] = in[0] + ... + in[k], accumulated in 64 bits (k < n).
void inclusive_scan(const std::int32_t* in, std::int64_t* out, std::int64_t n, cudaStream_t stream);

// data[k] = data[0] + ... + data[k] in place (k < n).
void inclusive_scan_inplace(std::int64_t* data, std::int64_t n, cudaStream_t stream);

// out[0] = 0, out[k] = in[0] + ... + in[k - 1] (k < n), in 32 bits.
void exclusive_scan(const std::int32_t* in, std::int32_t* out, std::int64_t n, cudaStream_t stream);

// max(init, in[0], ..., in[n - 1]); the value is returned to the host.
std::int32_t maximum(const std::int32_t* in, std::int64_t n, std::int32_t init, cudaStream_t stream);

// out[k] = k (k < n).
void sequence(std::int32_t* out, std::int64_t n, cudaStream_t stream);

// dst[k] = src[k] (k < n), device to device.
void copy(const std::int32_t* src, std::int32_t* dst, std::int64_t n, cudaStream_t stream);

// Stable sort of keys[0..n) in ascending order, carrying values along.
void stable_sort_by_key(std::int32_t* keys, std::int32_t* values, std::int64_t n, cudaStream_t stream);

}  // namespace orbelix::cuda::algorithms
