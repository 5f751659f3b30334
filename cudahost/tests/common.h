// Shared helpers of the stand-in tests.
#pragma once

#include <cuda_runtime.h>
#include <cudahost/hooks.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

// A test that waits for work of the stand-in's own threads (the store's
// thread unmaps the stacks once the pool has been idle for half a second;
// the blocks of a launch gather on the threads of the pool) polls until that
// work is done, for up to kWaitLimit; a forked child, its own waits
// included, runs under an alarm of kChildLimit. Both sit well inside the
// test's ctest limit of 300 s (CMakeLists.txt), so that work that is never
// done fails the test with its own message, or its child by SIGALRM, before
// ctest stops it; and far above what a loaded runner takes: on two cores
// under a load average of 150 to 190, a wait for the stacks ran out once
// after 20 s (in a test of twelve waits that took 56 s in all, 10 to 12 s on
// a quiet machine), and a forked child under the sanitizers took up to 30.6 s;
// on two cores shared with 800 busy loops, a wait for the stacks took up to
// 29 s.
constexpr std::chrono::seconds kWaitLimit{120};
constexpr unsigned kChildLimit = 200;  // seconds

// Waits until no stack is mapped: they are unmapped once the pool is idle.
inline bool stacks_unmapped() {
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (cudahost_mapped_thread_stacks() != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cudahost_mapped_thread_stacks() == 0;
}

// Starts a kernel through the stand-in: kernel<<<grid, block, 0, stream>>>(args).
#define CUDAHOST_LAUNCH(kernel, grid, block, stream, ...) \
    ::cudahost::launch(#kernel, kernel, dim3(grid), dim3(block), stream, ##__VA_ARGS__)

// Every test starts from default hooks and a clean last error, and must not
// leak device memory or streams.
class StandIn : public ::testing::Test {
protected:
    void SetUp() override {
        // A death test's child (the test program run again for that test,
        // death_test_style "threadsafe", as all of them set it) runs under
        // the alarm of a forked child.
        if (!GTEST_FLAG_GET(internal_run_death_test).empty()) alarm(kChildLimit);
        cudahost_reset_hooks();
        (void)cudaGetLastError();
        allocations_ = cudahost_live_allocation_count();
        streams_ = cudahost_live_stream_count();
    }
    void TearDown() override {
        cudahost_reset_hooks();
        EXPECT_EQ(cudahost_live_allocation_count(), allocations_);
        EXPECT_EQ(cudahost_live_stream_count(), streams_);
    }

private:
    std::size_t allocations_ = 0;
    int streams_ = 0;
};

// One element of device memory, read with a synchronous copy (which waits for
// the legacy and the blocking streams, not for a non-blocking one).
template <class T>
T peek(const T* device) {
    T value{};
    EXPECT_EQ(cudaMemcpy(&value, device, sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
    return value;
}

// Device array with its host mirror.
template <class T>
class DeviceArray {
public:
    explicit DeviceArray(std::size_t n) : n_(n) {
        EXPECT_EQ(cudaMalloc(&ptr_, n * sizeof(T)), cudaSuccess);
    }
    DeviceArray(const std::vector<T>& host) : DeviceArray(host.size()) { upload(host); }
    ~DeviceArray() { cudaFree(ptr_); }
    DeviceArray(const DeviceArray&) = delete;
    DeviceArray& operator=(const DeviceArray&) = delete;

    T* get() const { return ptr_; }
    std::size_t size() const { return n_; }
    // Uploads and waits for the legacy stream, so that work on any stream
    // sees the data.
    void upload(const std::vector<T>& host) {
        ASSERT_EQ(cudaMemcpy(ptr_, host.data(), n_ * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
        ASSERT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess);
    }
    std::vector<T> download() const {
        std::vector<T> host(n_);
        EXPECT_EQ(cudaMemcpy(host.data(), ptr_, n_ * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
        return host;
    }
    void fill(int byte) {
        ASSERT_EQ(cudaMemset(ptr_, byte, n_ * sizeof(T)), cudaSuccess);
        ASSERT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess);
    }

private:
    T* ptr_ = nullptr;
    std::size_t n_;
};
