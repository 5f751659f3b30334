#include "runtime/execution_context.h"

#include <stdexcept>

namespace orbelix::cuda {

namespace {

constexpr std::uint64_t kMaxOutputDoubles = std::uint64_t{1} << 61;

void select_device(std::int32_t device) {
    check_cuda(cudaSetDevice(device), "could not select the CUDA device");
}

}  // namespace

ExecutionContext::ExecutionContext(std::int32_t device_ordinal) : device(device_ordinal) {
    int count = 0;
    const cudaError_t status = cudaGetDeviceCount(&count);
    if (status != cudaSuccess || count < 1) {
        clear_cuda_error();
        throw CudaUnavailable("CUDA device is unavailable");
    }
    if (device < 0 || device >= count) {
        throw CudaUnavailable("requested CUDA device is unavailable");
    }
    select_device(device);
    cudaStream_t created = nullptr;
    check_cuda(cudaStreamCreateWithFlags(&created, cudaStreamNonBlocking), "could not create the CUDA stream");
    stream = created;
}

ExecutionContext::~ExecutionContext() {
    close();
}

void ExecutionContext::reserve_output(std::uint64_t n) {
    if (output_capacity >= n) {
        return;
    }
    if (n >= kMaxOutputDoubles) {
        throw CudaOutOfMemory("requested CUDA output buffer is too large");
    }
    select_device(device);
    if (output != nullptr) {
        check_cuda(cudaFree(output), "could not release the CUDA output buffer");
        output = nullptr;
    }
    output_capacity = 0;
    void* allocated = nullptr;
    check_cuda(cudaMalloc(&allocated, n * sizeof(double)), "could not allocate the CUDA output buffer");
    output = static_cast<double*>(allocated);
    output_capacity = n;
}

double* ExecutionContext::output_buffer(std::uint64_t n) {
    if (closed) {
        throw std::runtime_error("CUDA execution context is closed");
    }
    select_device(device);
    if (output_capacity < n) {
        reserve_output(n);
    }
    return output;
}

void ExecutionContext::reserve_workspace(std::uint64_t n) {
    if (workspace_capacity >= n) {
        return;
    }
    select_device(device);
    if (workspace_buffer != nullptr) {
        check_cuda(cudaFree(workspace_buffer), "could not release the CUDA workspace");
        workspace_buffer = nullptr;
    }
    workspace_capacity = 0;
    void* allocated = nullptr;
    check_cuda(cudaMalloc(&allocated, n), "could not allocate the CUDA workspace");
    workspace_buffer = allocated;
    workspace_capacity = n;
}

void* ExecutionContext::workspace(std::uint64_t n) {
    if (closed) {
        throw std::runtime_error("CUDA execution context is closed");
    }
    if (n == 0) {
        return nullptr;
    }
    select_device(device);
    if (workspace_capacity < n) {
        reserve_workspace(n);
    }
    return workspace_buffer;
}

std::vector<double> ExecutionContext::download(std::uint64_t n) {
    return download_range(0, n);
}

std::vector<double> ExecutionContext::download_range(std::uint64_t offset, std::uint64_t n) {
    if (n == 0) {
        return {};
    }
    if (output == nullptr || offset > output_capacity || n > output_capacity - offset) {
        throw std::runtime_error("CUDA output buffer is not large enough");
    }
    std::vector<double> values(n, 0.0);
    check_cuda(cudaMemcpyAsync(values.data(), output + offset, n * sizeof(double), cudaMemcpyDeviceToHost, stream),
               "could not copy descriptor data from the CUDA device");
    if (!closed && stream != nullptr) {
        check_cuda(cudaStreamSynchronize(stream), "CUDA stream synchronization failed");
    }
    return values;
}

void ExecutionContext::synchronize() {
    if (closed || stream == nullptr) {
        return;
    }
    check_cuda(cudaStreamSynchronize(stream), "CUDA stream synchronization failed");
}

void ExecutionContext::release() noexcept {
    if (stream != nullptr) {
        (void)cudaStreamSynchronize(stream);
    }
    if (output != nullptr) {
        (void)cudaFree(output);
        output = nullptr;
    }
    output_capacity = 0;
    if (workspace_buffer != nullptr) {
        (void)cudaFree(workspace_buffer);
        workspace_buffer = nullptr;
    }
    workspace_capacity = 0;
    if (stream != nullptr) {
        (void)cudaStreamDestroy(stream);
        stream = nullptr;
    }
    clear_cuda_error();
}

void ExecutionContext::close() noexcept {
    if (closed) {
        return;
    }
    closed = true;
    release();
}

}  // namespace orbelix::cuda
