// Fidelity modes: deferred streams, shuffled thread order, serial blocks,
// NaN fill of allocations and shared memory, and the strict and fast
// baselines.
#include "common.h"

#include <pthread.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>

namespace {

// Returns true only when every byte is 0xFF, so a zero length gives true; the tests use it to
// check the byte pattern of a fresh allocation.
bool all_ones(const void* p, std::size_t bytes) {
    const auto* c = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < bytes; ++i) {
        if (c[i] != 0xFF) return false;
    }
    return true;
}

// Launches of 3 blocks of 128 threads give 384 threads for n = 300, so the guard leaves the last
// 84 threads idle and the partial last block still reaches index 299.
static __global__ void set_kernel(double* out, int n, double value) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) out[i] = value;
}

// Reads and then writes each element, so the result shows whether the work queued before it has
// already run.
static __global__ void add_kernel(double* out, int n, double value) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) out[i] += value;
}

// ---------------------------------------------------------------------------
// Deferred streams.
// ---------------------------------------------------------------------------
TEST_F(StandIn, DeferredModeShowsMissingSynchronisation) {
    // 300 is not a multiple of 128, so checking index n - 1 covers the tail of the partial third
    // block.
    const int n = 300;
    DeviceArray<double> d(n);
    cudaStream_t s;
    ASSERT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);

    // Eager: the kernel has run when the launch returns.
    CUDAHOST_LAUNCH(set_kernel, 3, 128, s, d.get(), n, 1.0);
    EXPECT_EQ(peek(d.get() + n - 1), 1.0);

    // From here on, work launched on stream s only queues until something synchronises that
    // stream.
    cudahost_set_deferred(1);
    CUDAHOST_LAUNCH(set_kernel, 3, 128, s, d.get(), n, 2.0);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(peek(d.get()), 1.0) << "queued work must not run before the stream is synchronised";
    // The legacy stream does not order a non-blocking stream.
    ASSERT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess);
    // Still 1.0: synchronising the legacy stream left the non-blocking stream's queued launch
    // unrun.
    EXPECT_EQ(peek(d.get()), 1.0);
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    EXPECT_EQ(peek(d.get()), 2.0);

    // Memsets and device-to-device copies queue as well.
    DeviceArray<double> e(n);
    // Queued behind nothing that has run yet; d keeps 2.0 until the device is synchronised.
    ASSERT_EQ(cudaMemsetAsync(d.get(), 0, n * sizeof(double), s), cudaSuccess);
    ASSERT_EQ(cudaMemcpyAsync(e.get(), d.get(), n * sizeof(double), cudaMemcpyDeviceToDevice, s), cudaSuccess);
    EXPECT_EQ(peek(d.get() + 5), 2.0);
    // e is a fresh allocation whose queued copy has not run, so it still holds the NaN fill.
    EXPECT_TRUE(std::isnan(peek(e.get() + 5)));
    // Drains every stream, non-blocking ones included, in queue order: the memset first, then the
    // copy of the zeros into e.
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(peek(d.get() + 5), 0.0);
    EXPECT_EQ(peek(e.get() + 5), 0.0);

    // A synchronous copy waits for the legacy and the blocking streams, not
    // for work queued on a non-blocking one.
    CUDAHOST_LAUNCH(set_kernel, 3, 128, s, d.get(), n, 4.0);
    std::vector<double> host(n);
    ASSERT_EQ(cudaMemcpy(host.data(), d.get(), n * sizeof(double), cudaMemcpyDeviceToHost), cudaSuccess);
    // All zeros: the synchronous copy ran before the queued set to 4.0, which is seen only after s
    // is synchronised.
    EXPECT_EQ(host, std::vector<double>(n, 0.0));
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(host.data(), d.get(), n * sizeof(double), cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(host, std::vector<double>(n, 4.0));
    ASSERT_EQ(cudaStreamDestroy(s), cudaSuccess);
}

TEST_F(StandIn, DeferredModeHonoursPageableCopyRules) {
    const int n = 256;
    DeviceArray<double> d(n);
    cudaStream_t s;
    ASSERT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);
    cudahost_set_deferred(1);

    // Host to device: the source has been read when the call returns.
    std::vector<double> source(n, 3.0);
    // A pageable host source is read before the call returns, so overwriting and freeing it below
    // must not change what reaches d.
    ASSERT_EQ(cudaMemcpyAsync(d.get(), source.data(), n * sizeof(double), cudaMemcpyHostToDevice, s), cudaSuccess);
    std::fill(source.begin(), source.end(), -1.0);
    source.clear();
    source.shrink_to_fit();
    // Queued after the copy: 3.0 + 0.5 gives the 3.5 checked below.
    CUDAHOST_LAUNCH(add_kernel, 2, 128, s, d.get(), n, 0.5);

    // Device to pageable host memory: taken after the work queued before it,
    // there when the stream is synchronised.
    std::vector<double> result(n, 0.0);
    // Into pageable memory, ordered after the add and before the set below; result is written only
    // when the stream runs.
    ASSERT_EQ(cudaMemcpyAsync(result.data(), d.get(), n * sizeof(double), cudaMemcpyDeviceToHost, s), cudaSuccess);
    CUDAHOST_LAUNCH(set_kernel, 2, 128, s, d.get(), n, -2.0);  // after the copy: not seen by it
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    EXPECT_EQ(result, std::vector<double>(n, 3.5));

    // A blocking stream and the legacy stream are ordered with each other.
    cudaStream_t b;
    ASSERT_EQ(cudaStreamCreate(&b), cudaSuccess);
    CUDAHOST_LAUNCH(set_kernel, 2, 128, b, d.get(), n, 7.0);
    // Stream 0 is the legacy stream, which waits for the blocking stream b: 7.0 + 1.0 = 8.0.
    CUDAHOST_LAUNCH(add_kernel, 2, 128, 0, d.get(), n, 1.0);  // after the work of b
    ASSERT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess);
    EXPECT_EQ(peek(d.get()), 8.0);
    ASSERT_EQ(cudaStreamDestroy(b), cudaSuccess);
    ASSERT_EQ(cudaStreamDestroy(s), cudaSuccess);
}

TEST_F(StandIn, TurningDeferredModeOffDrainsQueues) {
    DeviceArray<double> d(128);
    cudaStream_t s;
    ASSERT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);
    cudahost_set_deferred(1);
    CUDAHOST_LAUNCH(set_kernel, 1, 128, s, d.get(), 128, 6.0);
    // The queued set has not run, so the fill value is still there.
    EXPECT_NE(peek(d.get()), 6.0);
    // Turning the mode off runs every queued launch before it returns.
    cudahost_set_deferred(0);
    EXPECT_EQ(peek(d.get()), 6.0);
    ASSERT_EQ(cudaStreamDestroy(s), cudaSuccess);
}

// ---------------------------------------------------------------------------
// Thread order within a block.
// ---------------------------------------------------------------------------
static __global__ void ticket_kernel(int* first, int* second, int* counters) {
    const int t = threadIdx.x;
    const int b = blockIdx.x;
    // Each block has its own pair of counters, so a ticket is the rank in which a thread reached
    // the atomic within its block, once before the barrier and once after it.
    first[b * blockDim.x + t] = atomicAdd(&counters[2 * b], 1);
    __syncthreads();
    second[b * blockDim.x + t] = atomicAdd(&counters[2 * b + 1], 1);
}

std::pair<std::vector<int>, std::vector<int>> tickets() {
    const int blocks = 4, threads = 64;
    DeviceArray<int> first(blocks * threads), second(blocks * threads), counters(2 * blocks);
    // Zeroed because fresh allocations hold the fill pattern.
    counters.fill(0);
    CUDAHOST_LAUNCH(ticket_kernel, blocks, threads, 0, first.get(), second.get(), counters.get());
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    return {first.download(), second.download()};
}

TEST_F(StandIn, ShuffleModePermutesThreadOrderReproducibly) {
    // Taken before any shuffle setting, to show the default order.
    auto by_default = tickets();
    cudahost_set_shuffle(0, 0);
    auto [first, second] = tickets();
    std::vector<int> identity(first.size());
    // With shuffling off each block runs its threads in index order, so thread t of any block gets
    // ticket t, which is i % 64.
    for (std::size_t i = 0; i < identity.size(); ++i) identity[i] = static_cast<int>(i % 64);
    EXPECT_EQ(first, identity);
    EXPECT_EQ(second, identity);
    EXPECT_NE(by_default.first, identity) << "threads are shuffled by default";
    EXPECT_NE(by_default.second, identity);

    cudahost_set_shuffle(1, 42);
    auto [first42, second42] = tickets();
    EXPECT_NE(first42, identity);
    EXPECT_NE(second42, identity);
    // Different before and after the barrier, so the release order is drawn on its own.
    EXPECT_NE(first42, second42) << "barrier release order is shuffled separately";
    for (int b = 0; b < 4; ++b) {
        // 64 distinct tickets per block: every thread ran once, in a permuted order.
        std::set<int> seen(first42.begin() + b * 64, first42.begin() + (b + 1) * 64);
        EXPECT_EQ(seen.size(), 64u);
    }
    // The same seed gives the same orders on a new launch.
    auto again = tickets();
    EXPECT_EQ(again.first, first42);
    EXPECT_EQ(again.second, second42);
    cudahost_set_shuffle(1, 43);
    // Another seed gives another order.
    EXPECT_NE(tickets().first, first42);
}

// ---------------------------------------------------------------------------
// Serial blocks.
// ---------------------------------------------------------------------------
static __global__ void block_order_kernel(int* order, unsigned long long* thread_ids, int* counter,
                                          float* sum, const float* values) {
    const int g = blockIdx.x * blockDim.x + threadIdx.x;
    if (threadIdx.x == 0) {
        order[blockIdx.x] = atomicAdd(counter, 1);
        // Records the OS thread that ran block 0's first thread, to compare with the launching
        // thread.
        thread_ids[blockIdx.x] = static_cast<unsigned long long>(pthread_self());
    }
    // Float addition is not associative, so the sum's bits match the reference only when the
    // additions happen in index order.
    atomicAdd(sum, values[g]);
}

TEST_F(StandIn, SerialModeRunsBlocksInOrderOnTheCallingThread) {
    const int blocks = 64, threads = 32, n = blocks * threads;
    std::vector<float> values(n);
    // Values between 1/997 and 1 that vary, so rounding differs between summation orders.
    for (int i = 0; i < n; ++i) values[i] = 1.0f / static_cast<float>(1 + (i * 7919) % 997);
    float reference = 0.0f;
    // Sums in index order g = b * 32 + t, the order that serial blocks with unshuffled threads
    // give.
    for (float v : values) reference += v;

    DeviceArray<float> dvalues(values);
    DeviceArray<int> order(blocks), counter(1);
    DeviceArray<unsigned long long> ids(blocks);
    DeviceArray<float> sum(1);
    cudahost_set_serial(1);
    cudahost_set_shuffle(0, 0);  // threads in index order too: the float sum is exact
    for (int run = 0; run < 4; ++run) {
        // With shared memory to fill too (the calling thread keeps its own
        // thread-local variables: see SharedMemoryFillPoisonsEveryBlock).
        cudahost_set_nan_fill_shared(run % 2 == 1);
        counter.fill(0);
        // Reset each run so a result cannot carry over from the previous launch.
        sum.fill(0);
        CUDAHOST_LAUNCH(block_order_kernel, blocks, threads, 0, order.get(), ids.get(), counter.get(), sum.get(),
                       dvalues.get());
        ASSERT_EQ(cudaGetLastError(), cudaSuccess);
        std::vector<int> expected(blocks);
        for (int b = 0; b < blocks; ++b) expected[b] = b;
        EXPECT_EQ(order.download(), expected);
        // Every block ran on the calling thread.
        EXPECT_EQ(ids.download(),
                  std::vector<unsigned long long>(blocks, static_cast<unsigned long long>(pthread_self())));
        const float s = sum.download()[0];
        // Compares the bits, stricter than ==, which would for instance let -0.0 match 0.0.
        EXPECT_EQ(std::memcmp(&s, &reference, sizeof(float)), 0) << s << " vs " << reference;
    }
}

// ---------------------------------------------------------------------------
// NaN fill.
// ---------------------------------------------------------------------------
TEST_F(StandIn, NewAllocationsAreFilledWithOnes) {
    DeviceArray<double> d(1000);
    const std::vector<double> contents = d.download();
    EXPECT_TRUE(all_ones(contents.data(), 1000 * sizeof(double)));
    // A double with all bits set is a NaN (exponent all ones, mantissa nonzero).
    EXPECT_TRUE(std::isnan(contents[999]));
    // With the fill off, e's contents are unspecified, so the test writes before it reads.
    cudahost_set_nan_fill_allocations(0);
    DeviceArray<double> e(10);  // contents unspecified, only must be usable
    e.fill(0);
    EXPECT_EQ(peek(e.get() + 9), 0.0);
}

// N sizes the shared array and must equal the block size, since the output index is blockIdx.x * N
// + t.
template <int N>
static __global__ void shared_peek_kernel(unsigned long long* out) {
    __shared__ double probe[N];
    const int t = threadIdx.x;
    // Reads shared memory before anything writes it, so it shows what a block finds on entry.
    out[blockIdx.x * N + t] = static_cast<unsigned long long>(__double_as_longlong(probe[t]));
    __syncthreads();
    probe[t] = t;  // leaves stale values for the next block on this thread
}

// Thread-local on the launching thread, to check that the shared-memory fill leaves such variables
// unchanged.
thread_local int t_sentinel = 42;

TEST_F(StandIn, SharedMemoryFillPoisonsEveryBlock) {
    const int blocks = 40;
    DeviceArray<unsigned long long> out(blocks * 64);
    const unsigned long long nan_bits = ~0ull;

    // Serial blocks run one after another on one thread, so block 1 finds what block 0 left.
    cudahost_set_serial(1);
    cudahost_set_nan_fill_shared(0);
    CUDAHOST_LAUNCH((shared_peek_kernel<64>), blocks, 64, 0, out.get());
    auto stale = out.download();
    // Index 64 + 5 is block 1, thread 5, which sees the 5.0 written by block 0's thread 5.
    EXPECT_EQ(stale[64 + 5], static_cast<unsigned long long>(__double_as_longlong(5.0)))
        << "without the fill a block sees what the previous block left";

    // The loop below sets serial mode itself on each pass.
    cudahost_reset_hooks();  // the fill is on by default
    for (bool serial : {true, false}) {
        cudahost_set_serial(serial);
        // Zeroed so that the all-ones values can only come from the kernel's reads of shared
        // memory.
        out.fill(0);
        CUDAHOST_LAUNCH((shared_peek_kernel<64>), blocks, 64, 0, out.get());
        ASSERT_EQ(cudaGetLastError(), cudaSuccess);
        EXPECT_EQ(out.download(), std::vector<unsigned long long>(blocks * 64, nan_bits)) << serial;
    }
    // The launching thread's own thread-local state is left alone.
    EXPECT_EQ(t_sentinel, 42);
}

// ---------------------------------------------------------------------------
// Strict and fast baselines.
// ---------------------------------------------------------------------------
// Puts the strict baseline back however the test ends.
struct StrictAgain {
    // Runs even when an ASSERT leaves the test early, so later tests start strict.
    ~StrictAgain() { cudahost_set_strict(1); }
};

TEST_F(StandIn, EachFidelityModeOffEndsStrictUntilAReset) {
    ASSERT_EQ(cudahost_strict(), 1);
    // Each lambda leaves one fidelity feature; turning serial blocks on counts as leaving strict
    // as well.
    const std::function<void()> opt_outs[] = {
        [] { cudahost_set_protect_device_memory(0); },
        [] { cudahost_set_nan_fill_allocations(0); },
        [] { cudahost_set_nan_fill_shared(0); },
        [] { cudahost_set_shuffle(0, 0); },
        [] { cudahost_set_serial(1); },
    };
    for (const auto& opt_out : opt_outs) {
        opt_out();
        EXPECT_EQ(cudahost_strict(), 0);
        // Restores strict before the next feature, so each one is checked alone.
        cudahost_reset_hooks();
        EXPECT_EQ(cudahost_strict(), 1);
    }
}

TEST_F(StandIn, FastBaselineDropsTheRulesAndKeepsThePointerChecks) {
    const StrictAgain strict_again;
    const int n = 64;
    const std::size_t bytes = n * sizeof(double);
    DeviceArray<double> d(std::vector<double>(n, 1.5)), out(n);
    cudaStream_t s;
    ASSERT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);

    // Switching to fast runs what the legacy stream still holds in flight.
    ASSERT_EQ(cudaMemset(out.get(), 0, bytes), cudaSuccess);
    // Runs the memset still held on the legacy stream, so out reads 0 afterwards.
    cudahost_set_strict(0);
    EXPECT_EQ(cudahost_strict(), 0);
    cudahost_reset_hooks();
    EXPECT_EQ(cudahost_strict(), 0) << "a reset keeps the fast baseline";

    // Device memory is plain memory, ...
    EXPECT_EQ(out.get()[5], 0.0);
    // In the fast baseline the host reads and writes device memory directly.
    d.get()[3] = 2.5;
    // ... a device-to-host copy writes its destination when it runs ...
    std::vector<double> host(n, 0.0);
    // The copy has run when the call returns, before the stream is synchronised.
    ASSERT_EQ(cudaMemcpyAsync(host.data(), d.get(), bytes, cudaMemcpyDeviceToHost, s), cudaSuccess);
    EXPECT_EQ(host[3], 2.5);
    EXPECT_EQ(host[4], 1.5);
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    EXPECT_EQ(host[4], 1.5);
    // ... and work of the legacy stream runs in call order.
    std::vector<double> ones(n, 1.0);
    ASSERT_EQ(cudaMemcpy(d.get(), ones.data(), bytes, cudaMemcpyHostToDevice), cudaSuccess);
    // Runs after the synchronous copy of the ones: 1.0 + 1.0 = 2.0.
    CUDAHOST_LAUNCH(add_kernel, 1, n, s, d.get(), n, 1.0);
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    EXPECT_EQ(peek(d.get() + 7), 2.0);

    // Pointers that no cudaMalloc returned are refused as in strict mode.
    CUDAHOST_LAUNCH(set_kernel, 1, n, s, host.data(), n, 1.0);
    // host.data() came from no cudaMalloc, so the launch fails as it would in strict mode.
    EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress);
    // A device-to-host copy whose source is a host pointer is refused.
    EXPECT_EQ(cudaMemcpy(host.data(), host.data() + 1, 8, cudaMemcpyDeviceToHost), cudaErrorInvalidValue);

    cudahost_set_strict(1);
    EXPECT_EQ(cudahost_strict(), 1);
    // After the return to strict, the copy is seen once the stream is synchronised.
    ASSERT_EQ(cudaMemcpyAsync(host.data(), d.get(), bytes, cudaMemcpyDeviceToHost, s), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    EXPECT_EQ(host[7], 2.0);
    ASSERT_EQ(cudaStreamDestroy(s), cudaSuccess);
}

TEST_F(StandIn, PreferringFastYieldsToCudahostStrict) {
    const StrictAgain strict_again;
    const char* variable = std::getenv("CUDAHOST_STRICT");
    // Strict stays only when CUDAHOST_STRICT is exactly "1"; any other value, or none, lets the
    // fast preference win.
    const bool kept_strict = variable != nullptr && std::strcmp(variable, "1") == 0;
    EXPECT_EQ(cudahost_prefer_fast(), kept_strict ? 1 : 0);
    EXPECT_EQ(cudahost_strict(), kept_strict ? 1 : 0);
}

}  // namespace
