// Host build of the library algorithms against plain references.
#include "cudahost/tests/common.h"

#include "runtime/cuda_check.h"
#include "runtime/device_algorithms.h"

#include <algorithm>
#include <functional>
#include <cstdint>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>

namespace alg = orbelix::cuda::algorithms;

namespace {

// Writes value + i % 5 to each element, so for 1000 items with value 10 the maximum is 14 and
// element 3 holds value + 3. Threads past n write nothing, which allows the grid rounded up to
// whole blocks of 128.
static __global__ void fill_kernel(std::int32_t* out, std::int64_t n, std::int32_t value) {
    const std::int64_t i = blockIdx.x * static_cast<std::int64_t>(blockDim.x) + threadIdx.x;
    if (i < n) out[i] = value + static_cast<std::int32_t>(i % 5);
}

// Each test gets its own non-blocking stream. The stream is created after StandIn is set up and
// destroyed before StandIn is torn down.
class Algorithms : public StandIn {
protected:
    void SetUp() override {
        StandIn::SetUp();
        ASSERT_EQ(cudaStreamCreateWithFlags(&stream_, cudaStreamNonBlocking), cudaSuccess);
    }
    void TearDown() override {
        cudaStreamDestroy(stream_);
        StandIn::TearDown();
    }
    cudaStream_t stream_ = nullptr;
};

// For sizes 0, 1, 2, 1000 and 4097, each algorithm's device result is compared with a host
// computation on the same random input in [-1000000, 1000000].
TEST_F(Algorithms, MatchReferences) {
    std::mt19937 rng(7);
    for (std::int64_t n : {0, 1, 2, 1000, 4097}) {
        SCOPED_TRACE(n);
        std::vector<std::int32_t> in(n);
        for (auto& v : in) v = static_cast<std::int32_t>(rng() % 2000001) - 1000000;
        // Device buffers get at least one element, so a size of 0 still has valid pointers; the
        // algorithms themselves are still called with n = 0.
        DeviceArray<std::int32_t> din(n == 0 ? std::vector<std::int32_t>(1, 0) : in);
        DeviceArray<std::int64_t> d64(std::max<std::int64_t>(n, 1));
        DeviceArray<std::int32_t> d32(std::max<std::int64_t>(n, 1));

        // The inclusive scan widens int32 input into int64 partial sums, and the host reference
        // also accumulates in int64.
        alg::inclusive_scan(din.get(), d64.get(), n, stream_);
        std::vector<std::int64_t> inc(n);
        std::int64_t acc = 0;
        for (std::int64_t k = 0; k < n; ++k) inc[k] = acc += in[k];
        EXPECT_TRUE(std::equal(inc.begin(), inc.end(), d64.download().begin()));

        // Scanning the prefix sums in place gives the prefix sums of the prefix sums, and the
        // reference applies the same step to inc.
        alg::inclusive_scan_inplace(d64.get(), n, stream_);
        std::int64_t acc2 = 0;
        for (std::int64_t k = 0; k < n; ++k) inc[k] = acc2 += inc[k];
        EXPECT_TRUE(std::equal(inc.begin(), inc.end(), d64.download().begin()));

        // The exclusive scan writes each element's sum of the elements before it as int32,
        // starting from 0.
        alg::exclusive_scan(din.get(), d32.get(), n, stream_);
        std::vector<std::int32_t> exc(n);
        std::int32_t e = 0;
        for (std::int64_t k = 0; k < n; ++k) {
            exc[k] = e;
            e += in[k];
        }
        EXPECT_TRUE(std::equal(exc.begin(), exc.end(), d32.download().begin()));

        // maximum returns the larger of init and the array's largest element, and init alone when
        // n is 0. An init of 2000000 is above every input, so it comes back unchanged.
        const std::int32_t init = -5000000;
        const std::int32_t best = n ? std::max(init, *std::max_element(in.begin(), in.end())) : init;
        EXPECT_EQ(alg::maximum(din.get(), n, init, stream_), best);
        EXPECT_EQ(alg::maximum(din.get(), n, 2000000, stream_), 2000000);

        alg::sequence(d32.get(), n, stream_);
        std::vector<std::int32_t> seq(n);
        std::iota(seq.begin(), seq.end(), 0);
        EXPECT_TRUE(std::equal(seq.begin(), seq.end(), d32.download().begin()));

        alg::copy(din.get(), d32.get(), n, stream_);
        EXPECT_TRUE(std::equal(in.begin(), in.end(), d32.download().begin()));
    }
}

// Keys lie in -25..24 with many repeats, and each value records its item's original position.
// After the sort, equal keys must keep their values in ascending order. The last loop checks that
// each value still points at an input key equal to its sorted key.
TEST_F(Algorithms, StableSortKeepsOrderOfEqualKeys) {
    const std::int64_t n = 5000;
    std::mt19937 rng(11);
    std::vector<std::int32_t> keys(n), values(n);
    for (std::int64_t k = 0; k < n; ++k) {
        keys[k] = static_cast<std::int32_t>(rng() % 50) - 25;
        values[k] = static_cast<std::int32_t>(k);
    }
    DeviceArray<std::int32_t> dk(keys), dv(values);
    alg::stable_sort_by_key(dk.get(), dv.get(), n, stream_);
    auto sk = dk.download(), sv = dv.download();
    for (std::int64_t k = 1; k < n; ++k) {
        ASSERT_LE(sk[k - 1], sk[k]);
        if (sk[k - 1] == sk[k]) {
            ASSERT_LT(sv[k - 1], sv[k]);
        }
    }
    for (std::int64_t k = 0; k < n; ++k) ASSERT_EQ(keys[sv[k]], sk[k]);
}

// With deferred mode on, the kernels go onto the stream ahead of the algorithm calls. The maximum
// must see the first fill (14), and the copy must see the second fill (20 + 3), so both must wait
// for the earlier work on the stream.
TEST_F(Algorithms, WaitForQueuedWorkOnTheStream) {
    cudahost_set_deferred(1);
    const std::int64_t n = 1000;
    DeviceArray<std::int32_t> d(n), out(n);
    CUDAHOST_LAUNCH(fill_kernel, (n + 127) / 128, 128, stream_, d.get(), n, 10);
    EXPECT_EQ(alg::maximum(d.get(), n, 0, stream_), 14);
    CUDAHOST_LAUNCH(fill_kernel, (n + 127) / 128, 128, stream_, d.get(), n, 20);
    alg::copy(d.get(), out.get(), n, stream_);
    EXPECT_EQ(out.download()[3], 23);
}

// The first sort call is made to fail with an allocation status; the message must name the
// algorithm and the status text, and exactly one call is counted. A failing stream synchronisation
// must then be reported as a synchronization error. After the last error is cleared, a new
// sequence call must succeed.
TEST_F(Algorithms, FailuresRaiseRuntimeError) {
    DeviceArray<std::int32_t> d(16);
    ASSERT_EQ(cudahost_fail_call("thrust::stable_sort_by_key", 1, cudaErrorMemoryAllocation), 0);
    try {
        alg::stable_sort_by_key(d.get(), d.get(), 16, stream_);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("stable_sort_by_key"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("out of memory"), std::string::npos) << e.what();
    }
    EXPECT_EQ(cudahost_call_count("thrust::stable_sort_by_key"), 1);

    ASSERT_EQ(cudahost_fail_call("cudaStreamSynchronize", 1, cudaErrorUnknown), 0);
    try {
        alg::sequence(d.get(), 16, stream_);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("synchronization"), std::string::npos) << e.what();
    }
    (void)cudaGetLastError();
    alg::sequence(d.get(), 16, stream_);
    EXPECT_EQ(d.download()[15], 15);
}

// Every wrapper once on 16 items of zeros, with whether the library takes
// temporary device storage for it.
struct Wrapper {
    // The name under which the host hooks count the call and can make it fail; both inclusive-scan
    // wrappers share one name.
    const char* api;
    // Decides whether a failing cudaMalloc can reach the call at all.
    bool temporary;
    std::function<void()> call;
};

// All three arrays hold 16 zeros, so any wrapper can run any number of times on defined data.
struct WrapperArrays {
    DeviceArray<std::int32_t> d32{16}, keys{16};
    DeviceArray<std::int64_t> d64{16};

    WrapperArrays() {
        d32.fill(0);
        keys.fill(0);
        d64.fill(0);
    }

    // The lambdas capture raw device pointers and the stream by value, so they are valid only
    // while this WrapperArrays object and the stream still exist.
    std::vector<Wrapper> wrappers(cudaStream_t stream) const {
        std::int32_t* a = d32.get();
        std::int32_t* k = keys.get();
        std::int64_t* w = d64.get();
        return {
            {"thrust::inclusive_scan", true, [=] { alg::inclusive_scan(a, w, 16, stream); }},
            {"thrust::inclusive_scan", true, [=] { alg::inclusive_scan_inplace(w, 16, stream); }},
            {"thrust::exclusive_scan", true, [=] { alg::exclusive_scan(a, a, 16, stream); }},
            {"thrust::reduce", true, [=] { (void)alg::maximum(a, 16, 0, stream); }},
            {"thrust::sequence", false, [=] { alg::sequence(a, 16, stream); }},
            {"thrust::copy", false, [=] { alg::copy(a, k, 16, stream); }},
            {"thrust::stable_sort_by_key", true, [=] { alg::stable_sort_by_key(k, a, 16, stream); }},
        };
    }
};

// A failure inside any wrapper, its own or the synchronisation before it,
// leaves no last error behind: the next launch check of the thread passes.
TEST_F(Algorithms, FailuresLeaveNoLastError) {
    // For each wrapper, its own call and then the stream synchronisation are each made to fail
    // once. After the exception, no last error may remain and a kernel launch must check clean.
    // The wrapper must then succeed, because the hook failed only one call.
    const WrapperArrays arrays;
    for (const Wrapper& wrapper : arrays.wrappers(stream_)) {
        for (const char* failing : {wrapper.api, "cudaStreamSynchronize"}) {
            SCOPED_TRACE(std::string(wrapper.api) + " with " + failing + " failing");
            ASSERT_EQ(cudahost_fail_call(failing, 1, cudaErrorLaunchFailure), 0);
            EXPECT_THROW(wrapper.call(), std::runtime_error);
            EXPECT_EQ(cudaGetLastError(), cudaSuccess);
            CUDAHOST_LAUNCH(fill_kernel, 1, 16, stream_, arrays.d32.get(), 16, 1);
            EXPECT_EQ(cudaGetLastError(), cudaSuccess);
            EXPECT_NO_THROW(wrapper.call());
        }
    }
}

// The temporary storage of an algorithm is a device allocation like any
// other: a device without memory left for it raises CudaOutOfMemory with the
// allocation phrase, and any other status raises what check_cuda maps it to;
// no allocation and no last error is left behind.
TEST_F(Algorithms, TemporaryStorageThatCannotBeAllocatedRaisesByItsStatus) {
    const WrapperArrays arrays;
    // The number of live allocations before any wrapper runs; after each failure and each retry,
    // the count must be back to this value.
    const std::size_t live = cudahost_live_allocation_count();
    struct Failure {
        const char* how;
        int status;  // 0: the device's memory is used up
        const char* kind;
    };
    const Failure failures[] = {
        {"under a memory limit", 0, "out of memory"},
        {"with status 2", cudaErrorMemoryAllocation, "out of memory"},
        {"with status 719", cudaErrorLaunchFailure, "runtime error"},
        {"with status 1", cudaErrorInvalidValue, "runtime error"},
        {"with status 999", cudaErrorUnknown, "unavailable"},
    };
    for (const Wrapper& wrapper : arrays.wrappers(stream_)) {
        for (const Failure& failure : failures) {
            SCOPED_TRACE(std::string(wrapper.api) + " " + failure.how);
            cudahost_reset_hooks();
            // Status 0 sets the memory limit to the bytes already allocated, so any further
            // allocation runs out of memory. Any other status makes the next cudaMalloc fail with
            // that status.
            if (failure.status == 0) {
                cudahost_set_memory_limit(cudahost_live_allocation_bytes());
            } else {
                ASSERT_EQ(cudahost_fail_call("cudaMalloc", 1, failure.status), 0);
            }
            // Wrappers without temporary storage allocate nothing, so they must succeed under both
            // kinds of failure.
            if (!wrapper.temporary) {
                EXPECT_NO_THROW(wrapper.call());
                continue;
            }
            // The memory-limit case is expected to report the status text of
            // cudaErrorMemoryAllocation.
            const cudaError_t status = failure.status == 0 ? cudaErrorMemoryAllocation
                                                           : static_cast<cudaError_t>(failure.status);
            const std::string message = std::string("could not allocate CUDA temporary storage for ") + wrapper.api +
                                        ": " + cudaGetErrorString(status);
            // kind stays "none" when nothing is thrown, so the comparison with failure.kind then
            // fails.
            std::string kind = "none";
            try {
                wrapper.call();
            } catch (const orbelix::cuda::CudaOutOfMemory& e) {
                kind = "out of memory";
                EXPECT_EQ(std::string(e.what()), message);
            } catch (const orbelix::cuda::CudaUnavailable& e) {
                kind = "unavailable";
                EXPECT_EQ(std::string(e.what()), message);
            } catch (const std::runtime_error& e) {
                kind = "runtime error";
                EXPECT_EQ(std::string(e.what()), message);
            }
            EXPECT_EQ(kind, failure.kind);
            EXPECT_EQ(cudaGetLastError(), cudaSuccess);
            EXPECT_EQ(cudahost_live_allocation_count(), live);
            cudahost_reset_hooks();
            EXPECT_NO_THROW(wrapper.call());
            EXPECT_EQ(cudahost_live_allocation_count(), live) << "the temporary storage is released";
        }
    }
}

// A pointer that no cudaMalloc returned fails the algorithm as it fails the
// library's kernels on a GPU.
TEST_F(Algorithms, HostPointersAreIllegalAddresses) {
    // Host addresses, and a device range that starts one element in and so runs past the
    // 16-element allocation, must fail with the illegal-memory-access text and leave no last error
    // behind.
    DeviceArray<std::int32_t> d(16);
    d.fill(0);
    std::vector<std::int32_t> host(16);
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { alg::copy(host.data(), d.get(), 16, stream_); },
             [&] { alg::copy(d.get(), host.data(), 16, stream_); },
             [&] { (void)alg::maximum(d.get() + 1, 16, 0, stream_); },
         }) {
        try {
            call();
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("an illegal memory access was encountered"), std::string::npos)
                << e.what();
        }
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    }
}

}  // namespace
