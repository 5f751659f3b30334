/*
 * Turns a nonzero CUDA status into an exception that holds the caller's phrase and the runtime's
 * error text, with its type chosen by status.
 */
#include "runtime/cuda_check.h"

#include <cuda_runtime.h>

namespace orbelix::cuda {

void clear_cuda_error() noexcept {
    (void)cudaGetLastError();
}

void check_cuda(int status, const char* phrase) {
    if (status == 0) {
        return;
    }
    // Reading the last error clears the runtime's per-thread error state, so the next check does
    // not report this failure again.
    clear_cuda_error();
    std::string message = phrase;
    message += ": ";
    message += cudaGetErrorString(static_cast<cudaError_t>(status));
    switch (status) {
        case 2:  // cudaErrorMemoryAllocation
            throw CudaOutOfMemory(message);
        case 35:   // cudaErrorInsufficientDriver
        case 100:  // cudaErrorNoDevice
        case 803:  // cudaErrorSystemDriverMismatch
        case 999:  // cudaErrorUnknown
            throw CudaUnavailable(message);
        default:
            throw std::runtime_error(message);
    }
}

}  // namespace orbelix::cuda
