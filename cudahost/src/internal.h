// Internal interfaces shared by the runtime and the executor.
#pragma once

#include <cuda_runtime.h>

#include <atomic>
#include <cstddef>
#include <memory>

namespace cudahost::detail {

// Run-time switches set through the hooks.
struct Modes {
    std::atomic<bool> nan_fill_allocations{true};
    std::atomic<bool> nan_fill_shared{false};
    std::atomic<bool> shuffle{false};
    std::atomic<unsigned long long> shuffle_seed{0};
    std::atomic<bool> deferred{false};
    std::atomic<bool> serial{false};
};
Modes& modes();

// A validated launch, ready to run.
struct LaunchRecord {
    std::unique_ptr<KernelBody> body;
    dim3 grid;
    dim3 block;
};

// Runs every block of the launch and returns when all have finished.
void execute_launch(const LaunchRecord& launch);

// Copies count bytes between non-overlapping ranges; large copies are split
// over the worker pool, as a copy engine would stream them.
void copy_bytes(void* dst, const void* src, std::size_t count);

}  // namespace cudahost::detail
