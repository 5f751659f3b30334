// Kernel launches: the one place where the two device builds differ in how a
// kernel is started. g++ cannot parse the triple-chevron syntax, so the host
// build hands the kernel to the CPU stand-in of the runtime instead.
//
// Every launch goes through one of the two checked forms, so none can miss
// its status check:
//
//   ORBELIX_LAUNCH_THREADS(kernel, threads, block, stream, phrase, args...);
//       one thread per item: grid = ceil(threads / block); nothing is
//       launched (and nothing checked) for threads <= 0, since a grid of
//       zero blocks is an error on a GPU.
//   ORBELIX_LAUNCH_BLOCKS(kernel, blocks, block, stream, phrase, args...);
//       an explicit block count (one block per atom, ...); skipped for 0.
//   ORBELIX_LAUNCH_GRID(kernel, grid, block, stream, phrase, args...);
//       an explicit grid and block of dim3 (tiled products over a batch);
//       skipped when any grid dimension is 0.
//
// After the launch the last-error state is checked with check_cuda(status,
// phrase). `kernel` may be a parenthesised template instance, e.g.
// (edge_kernel<3>); its spelling is the name the stand-in logs.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>
#include <utility>

#include "runtime/cuda_check.h"

namespace orbelix::cuda::detail {

template <typename... Params, typename... Args>
inline void launch_kernel(const char* name, void (*kernel)(Params...), dim3 grid, dim3 block,
                          cudaStream_t stream, Args&&... args) {
#if defined(__CUDACC__)
    (void)name;
    kernel<<<grid, block, 0, stream>>>(std::forward<Args>(args)...);
#else
    ::cudahost::launch(name, kernel, grid, block, stream, std::forward<Args>(args)...);
#endif
}

// Blocks of `block` threads that cover `threads` items.
inline unsigned grid_for(std::int64_t threads, unsigned block) {
    return static_cast<unsigned>((threads + static_cast<std::int64_t>(block) - 1) / static_cast<std::int64_t>(block));
}

template <typename... Params, typename... Args>
inline void launch_blocks_checked(const char* name, void (*kernel)(Params...), std::int64_t blocks, dim3 block,
                                  cudaStream_t stream, const char* phrase, Args&&... args) {
    if (blocks <= 0) {
        return;
    }
    launch_kernel(name, kernel, dim3(static_cast<unsigned>(blocks)), block, stream, std::forward<Args>(args)...);
    check_cuda(cudaGetLastError(), phrase);
}

template <typename... Params, typename... Args>
inline void launch_threads_checked(const char* name, void (*kernel)(Params...), std::int64_t threads, unsigned block,
                                   cudaStream_t stream, const char* phrase, Args&&... args) {
    if (threads <= 0) {
        return;
    }
    launch_blocks_checked(name, kernel, grid_for(threads, block), dim3(block), stream, phrase,
                          std::forward<Args>(args)...);
}

template <typename... Params, typename... Args>
inline void launch_grid_checked(const char* name, void (*kernel)(Params...), dim3 grid, dim3 block,
                                cudaStream_t stream, const char* phrase, Args&&... args) {
    if (grid.x == 0 || grid.y == 0 || grid.z == 0) {
        return;
    }
    launch_kernel(name, kernel, grid, block, stream, std::forward<Args>(args)...);
    check_cuda(cudaGetLastError(), phrase);
}

}  // namespace orbelix::cuda::detail

#define ORBELIX_LAUNCH_THREADS(kernel, threads, block, stream, phrase, ...)                                       \
    ::orbelix::cuda::detail::launch_threads_checked(#kernel, kernel, static_cast<std::int64_t>(threads), block, \
                                                    stream, phrase, ##__VA_ARGS__)
#define ORBELIX_LAUNCH_BLOCKS(kernel, blocks, block, stream, phrase, ...)                                          \
    ::orbelix::cuda::detail::launch_blocks_checked(#kernel, kernel, static_cast<std::int64_t>(blocks), dim3(block), \
                                                   stream, phrase, ##__VA_ARGS__)
#define ORBELIX_LAUNCH_GRID(kernel, grid, block, stream, phrase, ...) \
    ::orbelix::cuda::detail::launch_grid_checked(#kernel, kernel, grid, block, stream, phrase, ##__VA_ARGS__)
