// Per-backend execution context: the device, one non-blocking stream and two
// grow-only device buffers (the output matrix and an untyped workspace).
#pragma once

#include <cuda_runtime.h>

#include <cstdint>
#include <vector>

#include "runtime/cuda_check.h"

namespace orbelix::cuda {

struct ExecutionContext {
    std::int32_t device = 0;
    cudaStream_t stream = nullptr;
    double* output = nullptr;
    std::uint64_t output_capacity = 0;
    void* workspace_buffer = nullptr;
    std::uint64_t workspace_capacity = 0;
    bool closed = false;

    explicit ExecutionContext(std::int32_t device);
    ~ExecutionContext();
    ExecutionContext(const ExecutionContext&) = delete;
    ExecutionContext& operator=(const ExecutionContext&) = delete;

    // A buffer of at least n doubles (null when n is 0 and nothing was grown).
    double* output_buffer(std::uint64_t n);
    // A scratch area of at least n bytes; null for n = 0.
    void* workspace(std::uint64_t n);
    void reserve_output(std::uint64_t n);
    void reserve_workspace(std::uint64_t n);
    // The first n doubles of the output buffer; waits for the stream.
    std::vector<double> download(std::uint64_t n);
    // n doubles of the output buffer starting at element offset; waits.
    std::vector<double> download_range(std::uint64_t offset, std::uint64_t n);
    void synchronize();
    void close() noexcept;

private:
    void release() noexcept;
};

}  // namespace orbelix::cuda
