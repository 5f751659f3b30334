// Kernel launch helper: the one place where the two device builds differ in
// how a kernel is started. g++ cannot parse the triple-chevron syntax, so the
// host build hands the kernel to the CPU stand-in of the runtime instead.
//
//   ORBELIX_LAUNCH(kernel, grid, block, stream, args...);
//   check_cuda(cudaGetLastError(), "... launch failed");
//
// `kernel` may be a parenthesised template instance, e.g. (edge_kernel<3>).
// Launch errors are reported through the last-error state, exactly as after
// a real launch; the helper itself never throws.
#pragma once

#include <cuda_runtime.h>

#include <utility>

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

}  // namespace orbelix::cuda::detail

#define ORBELIX_LAUNCH(kernel, grid, block, stream, ...) \
    ::orbelix::cuda::detail::launch_kernel(#kernel, kernel, dim3(grid), dim3(block), stream, ##__VA_ARGS__)
