// Device memory held by RAII owners: a grow-only array of one element type
// and the per-call table set of a driver.
//
// Every allocation, copy and free that can fail is checked with the caller's
// phrase ("<phrase>: <CUDA error string>", see check_cuda). Nothing here
// selects a device: the caller has made the context's device current.
#pragma once

#include <cuda_runtime.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "runtime/cuda_check.h"

namespace orbelix::cuda {

// The phrases of one buffer's growth: the free of the old array and the
// allocation of the new one.
struct GrowPhrases {
    const char* release;
    const char* allocate;
};

// Move-only owner of one device array of T. It only grows: reserve(n) keeps
// the array when it holds n elements already and otherwise replaces it by an
// array of exactly n elements (contents dropped). The destructor frees it
// with the status ignored; owners that may have work queued on a stream call
// release(stream), which waits for the stream before the free.
template <typename T>
class DeviceBuffer {
public:
    DeviceBuffer() = default;
    ~DeviceBuffer() { release(); }
    DeviceBuffer(const DeviceBuffer&) = delete;
    DeviceBuffer& operator=(const DeviceBuffer&) = delete;
    DeviceBuffer(DeviceBuffer&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), capacity_(std::exchange(other.capacity_, 0)) {}
    DeviceBuffer& operator=(DeviceBuffer&& other) noexcept {
        if (this != &other) {
            release();
            data_ = std::exchange(other.data_, nullptr);
            capacity_ = std::exchange(other.capacity_, 0);
        }
        return *this;
    }

    T* data() const noexcept { return data_; }
    std::uint64_t capacity() const noexcept { return capacity_; }
    bool empty() const noexcept { return data_ == nullptr; }

    // Frees the array with a checked status: on failure the array is kept
    // and the exception carries `phrase`.
    void discard(const char* phrase) {
        if (data_ != nullptr) {
            check_cuda(cudaFree(data_), phrase);
            data_ = nullptr;
        }
        capacity_ = 0;
    }

    // Allocates exactly n elements into an empty buffer. A size whose byte
    // count does not fit size_t fails like an exhausted device.
    void allocate(std::uint64_t n, const char* phrase) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) {
            check_cuda(cudaErrorMemoryAllocation, phrase);
        }
        void* allocated = nullptr;
        check_cuda(cudaMalloc(&allocated, static_cast<std::size_t>(n) * sizeof(T)), phrase);
        data_ = static_cast<T*>(allocated);
        capacity_ = n;
    }

    // Makes the buffer hold at least n elements (exactly n when it grows).
    void reserve(std::uint64_t n, const GrowPhrases& phrases) {
        if (capacity_ >= n) {
            return;
        }
        discard(phrases.release);
        allocate(n, phrases.allocate);
    }

    // reserve(n), then queues the copy of n host elements on the stream; the
    // copy is checked with phrases.allocate unless copy_phrase is given.
    void upload(const T* host, std::uint64_t n, cudaStream_t stream, const GrowPhrases& phrases,
                const char* copy_phrase = nullptr) {
        reserve(n, phrases);
        if (n == 0) {
            return;
        }
        check_cuda(cudaMemcpyAsync(data_, host, static_cast<std::size_t>(n) * sizeof(T), cudaMemcpyHostToDevice,
                                   stream),
                   copy_phrase != nullptr ? copy_phrase : phrases.allocate);
    }

    // Allocates exactly n elements into an empty buffer and copies n host
    // elements into it with a synchronous copy; nothing for n = 0. A failed
    // copy frees the allocation before the error propagates. The copy runs
    // on the legacy stream and may still be in flight when it returns: see
    // finish_synchronous_uploads.
    void upload_synchronous(const T* host, std::uint64_t n, const char* phrase) {
        if (n == 0) {
            return;
        }
        allocate(n, phrase);
        const cudaError_t status =
            cudaMemcpy(data_, host, static_cast<std::size_t>(n) * sizeof(T), cudaMemcpyHostToDevice);
        if (status != cudaSuccess) {
            release();
            check_cuda(status, phrase);
        }
    }

    // Frees the array, status ignored; never throws. A failed free is
    // cleared from the thread's last error at once (a destructor on an
    // unwinding path may be the one that ignores it).
    void release() noexcept {
        if (data_ != nullptr) {
            if (cudaFree(data_) != cudaSuccess) {
                clear_cuda_error();
            }
            data_ = nullptr;
        }
        capacity_ = 0;
    }

    // Waits for the stream (work queued on it may still use the array), then
    // frees it; statuses ignored and cleared like release()'s.
    void release(cudaStream_t stream) noexcept {
        if (data_ != nullptr && stream != nullptr) {
            if (cudaStreamSynchronize(stream) != cudaSuccess) {
                clear_cuda_error();
            }
        }
        release();
    }

private:
    T* data_ = nullptr;
    std::uint64_t capacity_ = 0;
};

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
        tables_.reserve(tables_.size() + 1);  // so that keeping the table cannot fail
        DeviceBuffer<unsigned char> table;
        table.allocate(static_cast<std::uint64_t>(count) * sizeof(T), phrase);
        T* pointer = reinterpret_cast<T*>(table.data());
        tables_.push_back(std::move(table));
        return pointer;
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
        if (tables_.empty()) {
            return;
        }
        (void)cudaStreamSynchronize(stream_);
        tables_.clear();
        clear_cuda_error();
    }

    cudaStream_t stream_;
    std::vector<DeviceBuffer<unsigned char>> tables_;
};

// Waits until the synchronous uploads made so far have reached the device. A
// synchronous copy from pageable host memory returns once its source has been
// staged, and work on a non-blocking stream (every context's) is not ordered
// after the legacy stream it runs on: without this wait a kernel could read
// the buffer before the copy has written it.
inline void finish_synchronous_uploads(const char* phrase) {
    check_cuda(cudaStreamSynchronize(cudaStreamLegacy), phrase);
}

// Makes `device` current, checked with the caller's phrase. Selection is not
// undone: every backend works on device 0 and each call selects it first.
inline void select_device(std::int32_t device, const char* phrase) {
    check_cuda(cudaSetDevice(device), phrase);
}

// Makes `device` current; a failure raises std::runtime_error(message)
// without the status text (the graph builders' and NEP replication's form).
inline void require_device(std::int32_t device, const char* message) {
    if (cudaSetDevice(device) != cudaSuccess) {
        clear_cuda_error();
        throw std::runtime_error(message);
    }
}

}  // namespace orbelix::cuda
