// Per-backend execution context: the device, one non-blocking stream and two
// grow-only device buffers (the output matrix and an untyped workspace).
#pragma once

#include <cuda_runtime.h>

#include <cstdint>
#include <exception>
#include <vector>

#include "runtime/cuda_check.h"
#include "runtime/device_buffer.h"
#include "runtime/host_output.h"

namespace orbelix::cuda {

struct ExecutionContext {
    std::int32_t device = 0;
    cudaStream_t stream = nullptr;
    DeviceBuffer<double> output;
    DeviceBuffer<unsigned char> workspace_bytes;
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
    // The first rows x cols doubles of the output buffer in a new host matrix
    // (HostValues::matrix: the array the result returns), copied with the
    // caller's interpreter lock released and checked for non-finite values
    // as they land; *check gets the outcome. Waits for the stream.
    // A kernel that writes the result itself may note every non-finite value
    // it writes in a device flag from result_flag(); given that flag, the
    // download reads it instead of looking at the values.
    HostValues download_matrix(std::int64_t rows, std::int64_t cols, ValueCheck* check,
                               const std::int32_t* nonfinite_flag = nullptr);
    // The same from rows x cols doubles of any device array, `phrase` naming
    // the copy.
    HostValues download_matrix_from(const double* device_array, std::int64_t rows, std::int64_t cols,
                                    ValueCheck* check, const char* phrase,
                                    const std::int32_t* nonfinite_flag = nullptr);
    // A device flag, cleared on the stream, for the kernel that writes a
    // result to set (to 1) when it writes a NaN or an infinity.
    std::int32_t* result_flag();
    // n elements of a device array, with the interpreter lock released for
    // the copy and the wait; n = 0 touches nothing.
    template <typename T>
    std::vector<T> download_array_unlocked(const T* device_array, std::uint64_t n, const char* phrase);
    void synchronize();
    void close() noexcept;

private:
    void release() noexcept;
    DeviceBuffer<std::int32_t> result_flag_;
};

}  // namespace orbelix::cuda

#include "runtime/interpreter_lock.h"

namespace orbelix::cuda {

// Copies n doubles from device memory into pageable host memory on the
// stream, in chunks that are checked for NaN and infinity right after they
// have landed (after a synchronisation of the stream each), while still in
// cache. Returns whether every value was finite. Waits for the stream; does
// not touch the interpreter lock.
bool copy_to_host_checked(double* host, const double* device_array, std::uint64_t n, cudaStream_t stream,
                          const char* phrase);

// Copies queued on a stream into host memory of the enclosing scope (read
// only after a synchronisation): when the scope is left by an exception, the
// destructor waits for the stream, errors ignored, so that no copy still
// lands in host memory that is gone.
class PendingCopies {
public:
    explicit PendingCopies(cudaStream_t stream) : stream_(stream), exceptions_(std::uncaught_exceptions()) {}
    ~PendingCopies();
    PendingCopies(const PendingCopies&) = delete;
    PendingCopies& operator=(const PendingCopies&) = delete;

private:
    cudaStream_t stream_;
    int exceptions_;
};

template <typename T>
std::vector<T> ExecutionContext::download_array_unlocked(const T* device_array, std::uint64_t n, const char* phrase) {
    if (n == 0) {
        return {};
    }
    std::vector<T> host(n, T{});
    Unlocked unlocked;
    check_cuda(cudaMemcpyAsync(host.data(), device_array, n * sizeof(T), cudaMemcpyDeviceToHost, stream), phrase);
    // The stream the copy went to, also once the context is closed.
    check_cuda(cudaStreamSynchronize(stream), "CUDA stream synchronization failed");
    return host;
}

}  // namespace orbelix::cuda
