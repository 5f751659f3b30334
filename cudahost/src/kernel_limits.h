// Launch limits of the device build's kernels (kernel_limits.cpp).
#pragma once

#include <cuda_runtime.h>

namespace cudahost::detail {

// cudaErrorLaunchOutOfResources when a GPU would refuse to start the kernel
// launched as `name` with `block` (more threads per block than its launch
// bound, or than its registers allow), cudaSuccess otherwise and for names
// the table does not list (which keep the general limits, checked with the
// configuration; the first launch of each such name in the process says on
// stderr that its row is missing).
cudaError_t check_kernel_limits(const char* name, dim3 block);

// The table and the set of names reported, made when the library loads.
void kernel_limits_made_at_load();
// The lock of the names reported, taken around a fork (see internal.h).
void kernel_limits_prepare_fork();
void kernel_limits_after_fork();

}  // namespace cudahost::detail
