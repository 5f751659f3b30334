// The rules by which the stand-in fails where a GPU would: device memory
// out of host code's reach, argument pointers checked, device-to-host copies
// landing at the synchronisation, the legacy stream not ordering non-blocking
// streams, and the library algorithms' access to device memory.
#include "common.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include <pthread.h>
#include <sys/wait.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace {

// Whether a copy's host destination still waits for its data: poisoned under
// AddressSanitizer (where reading it would be reported), 0xFF bytes otherwise.
bool waiting(const void* p, std::size_t n) {
#if defined(__SANITIZE_ADDRESS__)
    return __asan_region_is_poisoned(const_cast<void*>(p), n) != nullptr;
#else
    const auto* c = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i) {
        if (c[i] != 0xFF) return false;
    }
    return true;
#endif
}

static __global__ void copy_kernel(const double* in, double* out, int n) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) out[i] = in[i];
}

// ---------------------------------------------------------------------------
// Device memory is not host memory.
// ---------------------------------------------------------------------------
using StandInDeathTest = StandIn;

TEST_F(StandInDeathTest, HostAccessToDeviceMemoryFaultsWithItsAddress) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    DeviceArray<double> d(64);
    d.fill(0);
    volatile double* p = d.get();
    EXPECT_DEATH((void)p[3], "host access to CUDA device memory at 0x[0-9a-f]+ outside any CUDA call");
    EXPECT_DEATH(p[63] = 1.0, "host access to CUDA device memory");
    // Allocations of 128 MiB and more live in mappings of their own,
    // protected the same way.
    const std::size_t bytes = std::size_t{129} << 20;
    DeviceArray<char> large(bytes);
    volatile char* q = large.get();
    EXPECT_DEATH((void)q[bytes - 1], "host access to CUDA device memory");
}

TEST_F(StandIn, OptingOutOfProtectionLetsHostCodeReadDeviceMemory) {
    DeviceArray<double> d(8);
    d.fill(0);
    cudahost_set_protect_device_memory(0);
    EXPECT_EQ(d.get()[7], 0.0);
    d.get()[7] = 2.5;
    cudahost_reset_hooks();  // protected again
    EXPECT_EQ(peek(d.get() + 7), 2.5);
}

TEST_F(StandIn, LibraryCodeReachesDeviceMemoryBetweenOpenAndClose) {
    DeviceArray<int> d(32);
    d.fill(0);
    cudahost_library_open();
    cudahost_library_open();  // nests
    d.get()[1] = 5;
    cudahost_library_close();
    EXPECT_EQ(d.get()[1], 5);
    cudahost_library_close();
    EXPECT_EQ(peek(d.get() + 1), 5);

    EXPECT_EQ(cudahost_library_pointer(d.get(), 32 * sizeof(int)), 0);
    EXPECT_EQ(cudahost_library_pointer(d.get() + 1, 32 * sizeof(int)), cudaErrorIllegalAddress);
    std::vector<int> host(32);
    EXPECT_EQ(cudahost_library_pointer(host.data(), 4), cudaErrorIllegalAddress);
    EXPECT_EQ(cudahost_library_pointer(host.data(), 0), 0);
}

TEST_F(StandIn, LibraryTemporaryStorageFailsLikeCudaMallocAndFreesWithoutWaiting) {
    void* temp = nullptr;
    ASSERT_EQ(cudahost_library_malloc(&temp, 1000), 0);
    EXPECT_EQ(cudahost_call_count("cudaMalloc"), 1);
    EXPECT_EQ(cudahost_live_allocation_bytes(), 1000u);

    // Unlike cudaFree, the release does not wait for the device.
    DeviceArray<double> d(128);
    d.fill(0);
    cudaStream_t s;
    ASSERT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);
    cudahost_set_deferred(1);
    ASSERT_EQ(cudaMemsetAsync(d.get(), 0xFF, 128 * sizeof(double), s), cudaSuccess);
    cudahost_library_free(temp);
    EXPECT_EQ(peek(d.get()), 0.0);
    void* other = nullptr;
    ASSERT_EQ(cudaMalloc(&other, 8), cudaSuccess);
    ASSERT_EQ(cudaFree(other), cudaSuccess);
    EXPECT_TRUE(std::isnan(peek(d.get()))) << "cudaFree waits for every stream";

    ASSERT_EQ(cudahost_fail_call("cudaMalloc", 1, cudaErrorMemoryAllocation), 0);
    EXPECT_EQ(cudahost_library_malloc(&temp, 1000), cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
    cudahost_set_memory_limit(cudahost_live_allocation_bytes() + 999);
    EXPECT_EQ(cudahost_library_malloc(&temp, 1000), cudaErrorMemoryAllocation);
    (void)cudaGetLastError();
    ASSERT_EQ(cudaStreamDestroy(s), cudaSuccess);
}

// ---------------------------------------------------------------------------
// Argument pointers of launches.
// ---------------------------------------------------------------------------
struct Inner {
    std::int32_t count;
    const int* table;
};

struct Arguments {
    const int* in;
    std::int64_t address_like;  // integers and doubles are never taken for pointers
    double bits_of_an_address;
    bool flags[3];
    const int* tables[2];
    Inner inner;
    int* ran;
};

static __global__ void arguments_kernel(Arguments a) {
    if (threadIdx.x == 0) *a.ran = 1;
}

TEST_F(StandIn, KernelsGivenPointersNoCudaMallocReturnedFailWithIllegalAddress) {
    DeviceArray<int> table(16), ran(1);
    std::vector<int> host(16);
    int* freed = nullptr;
    ASSERT_EQ(cudaMalloc(&freed, 64), cudaSuccess);
    ASSERT_EQ(cudaFree(freed), cudaSuccess);

    Arguments good{};
    good.in = table.get() + 3;
    good.address_like = static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(host.data()));
    const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(host.data());
    std::memcpy(&good.bits_of_an_address, &address, sizeof(address));
    good.tables[0] = table.get() + 16;  // just past the end: fine until used
    good.tables[1] = nullptr;
    good.inner = Inner{16, table.get()};
    good.ran = ran.get();

    struct Case {
        const char* what;
        Arguments args;
    };
    std::vector<Case> bad;
    Arguments a = good;
    a.in = host.data();
    bad.push_back({"host pointer field", a});
    a = good;
    a.tables[1] = host.data();
    bad.push_back({"host pointer in an array field", a});
    a = good;
    a.inner.table = host.data() + 1;
    bad.push_back({"host pointer in a nested struct", a});
    a = good;
    a.tables[0] = freed;
    bad.push_back({"freed device pointer", a});
    a = good;
    a.in = table.get() + 17;
    bad.push_back({"beyond the end of an allocation", a});

    for (const Case& c : bad) {
        ran.fill(0);
        CUDAHOST_LAUNCH(arguments_kernel, 1, 32, 0, c.args);
        EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress) << c.what;
        EXPECT_EQ(peek(ran.get()), 0) << c.what << ": the kernel must not run";
    }
    ran.fill(0);
    CUDAHOST_LAUNCH(arguments_kernel, 1, 32, 0, good);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(peek(ran.get()), 1);

    // A plain pointer parameter.
    std::vector<double> host_values(4);
    DeviceArray<double> values(4);
    CUDAHOST_LAUNCH(copy_kernel, 1, 4, 0, host_values.data(), values.get(), 4);
    EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress);
    CUDAHOST_LAUNCH(copy_kernel, 1, 4, 0, values.get(), host_values.data(), 4);
    EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress);
}

// ---------------------------------------------------------------------------
// Device-to-host copies into pageable memory land at the synchronisation.
// ---------------------------------------------------------------------------
TEST_F(StandIn, DeviceToHostCopiesLandWhenTheirStreamIsSynchronised) {
    const int n = 100;
    DeviceArray<double> d(std::vector<double>(n, 1.5));
    cudaStream_t s, other;
    ASSERT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);
    ASSERT_EQ(cudaStreamCreateWithFlags(&other, cudaStreamNonBlocking), cudaSuccess);
    std::vector<double> out(n, 0.0);
    const std::size_t bytes = n * sizeof(double);

    ASSERT_EQ(cudaMemcpyAsync(out.data(), d.get(), bytes, cudaMemcpyDeviceToHost, s), cudaSuccess);
    EXPECT_TRUE(waiting(out.data(), bytes));
    d.fill(0);  // later work does not reach the copy's data
    ASSERT_EQ(cudaStreamSynchronize(other), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess);
    EXPECT_TRUE(waiting(out.data(), bytes)) << "only the copy's own stream lands it";
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    EXPECT_EQ(out, std::vector<double>(n, 1.5));

    // A device-wide synchronisation, and cudaFree, land every copy.
    for (int way = 0; way < 2; ++way) {
        std::int32_t flag = 0;
        DeviceArray<std::int32_t> device_flag(std::vector<std::int32_t>{7});
        ASSERT_EQ(cudaMemcpyAsync(&flag, device_flag.get(), sizeof(flag), cudaMemcpyDeviceToHost, s), cudaSuccess);
        EXPECT_TRUE(waiting(&flag, sizeof(flag)));
        if (way == 0) {
            ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        } else {
            void* p = nullptr;
            ASSERT_EQ(cudaMalloc(&p, 8), cudaSuccess);
            ASSERT_EQ(cudaFree(p), cudaSuccess);
        }
        EXPECT_EQ(flag, 7) << way;
    }
    ASSERT_EQ(cudaStreamDestroy(s), cudaSuccess);
    ASSERT_EQ(cudaStreamDestroy(other), cudaSuccess);
}

TEST_F(StandInDeathTest, HostCodeTouchingAPendingDestinationIsReported) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    DeviceArray<double> d(std::vector<double>(8, 1.0));
    cudaStream_t s;
    ASSERT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);
    EXPECT_DEATH(
        {
            std::vector<double> out(8);
            (void)cudaMemcpyAsync(out.data(), d.get(), 8 * sizeof(double), cudaMemcpyDeviceToHost, s);
            volatile double* v = out.data();
            v[2] = 0.0;
            (void)cudaStreamSynchronize(s);
        },
        "changed before its stream was synchronised|use-after-poison");
    ASSERT_EQ(cudaStreamDestroy(s), cudaSuccess);
}

// A stream's synchronisation returns once every copy queued on it before
// has landed, also when another thread's device-wide synchronisation has
// just taken the copies to land them: the caller never reads the fill, and
// its next write to the same stack slot is not taken for a write before the
// synchronisation.
TEST_F(StandIn, AStreamsSynchronisationWaitsForItsCopiesWhicheverThreadLandsThem) {
    DeviceArray<std::int32_t> device_value(std::vector<std::int32_t>{41});
    cudaStream_t s;
    ASSERT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);
    std::atomic<bool> done{false};
    std::vector<std::thread> synchronising;
    for (int i = 0; i < 3; ++i) {
        synchronising.emplace_back([&] {
            while (!done.load(std::memory_order_relaxed)) (void)cudaDeviceSynchronize();
        });
    }
    constexpr long kRounds = 200000;
    long rounds = 0;
    long wrong = 0;
    for (; rounds < kRounds; ++rounds) {
        std::int32_t value = 0;
        if (cudaMemcpyAsync(&value, device_value.get(), sizeof(value), cudaMemcpyDeviceToHost, s) != cudaSuccess ||
            cudaStreamSynchronize(s) != cudaSuccess) {
            break;
        }
        if (value != 41) ++wrong;
    }
    done.store(true);
    for (std::thread& t : synchronising) t.join();
    EXPECT_EQ(rounds, kRounds) << "a copy or its synchronisation failed";
    EXPECT_EQ(wrong, 0) << "copies read before they had landed";
    ASSERT_EQ(cudaStreamDestroy(s), cudaSuccess);
}

// A copy that waits to land on the stack of a thread when another thread
// forks: the child does not have that thread, and gives its stack to the
// next thread it starts with the same stack size. The child drops that copy
// (no synchronisation of the child writes there) and keeps the forking
// thread's own.
namespace {

constexpr std::size_t kParkedStackBytes = std::size_t{1088} << 10;  // a size no other thread here has
constexpr std::size_t kStackArea = std::size_t{64} << 10;
constexpr std::size_t kCopyBytes = 16;

struct ParkedCopy {
    const unsigned char* device;
    cudaStream_t stream;
    std::atomic<unsigned char*> destination{nullptr};
    std::atomic<bool> release{false};
    bool landed = false;  // in the parent, once released
};

// Stages a copy into the middle of an area of its stack, parks until
// released, then synchronises.
void* stage_and_park(void* argument) {
    auto* parked = static_cast<ParkedCopy*>(argument);
    unsigned char area[kStackArea];
    unsigned char* destination = area + kStackArea / 2;
    const bool staged =
        cudaMemcpyAsync(destination, parked->device, kCopyBytes, cudaMemcpyDeviceToHost, parked->stream) == cudaSuccess;
    parked->destination.store(destination);
    while (!parked->release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    bool landed = staged && cudaStreamSynchronize(parked->stream) == cudaSuccess;
    for (std::size_t i = 0; i < kCopyBytes; ++i) landed = landed && destination[i] == 0x5A;
    parked->landed = landed;
    return nullptr;
}

// In the child: 0 when the parked thread's copy did not land in this
// thread's stack area over that copy's destination, 1 when it did, 3 when
// this thread did not get that stack, 4 when the synchronisation failed.
struct ChildThread {
    const unsigned char* destination;
    int outcome = 4;
};

void* fill_and_synchronise(void* argument) {
    auto* child = static_cast<ChildThread*>(argument);
    volatile unsigned char area[kStackArea];
    for (std::size_t i = 0; i < kStackArea; ++i) area[i] = 0xFF;
    const auto* first = const_cast<const unsigned char*>(area);
    if (child->destination < first || child->destination + kCopyBytes > first + kStackArea) {
        child->outcome = 3;
        return nullptr;
    }
    if (cudaDeviceSynchronize() != cudaSuccess) return nullptr;
    bool untouched = true;
    for (std::size_t i = 0; i < kStackArea; ++i) untouched = untouched && area[i] == 0xFF;
    child->outcome = untouched ? 0 : 1;
    return nullptr;
}

bool start_with_stack(pthread_t* thread, void* (*entry)(void*), void* argument) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kParkedStackBytes);
    const bool started = pthread_create(thread, &attributes, entry, argument) == 0;
    pthread_attr_destroy(&attributes);
    return started;
}

}  // namespace

TEST_F(StandIn, AForkedChildDropsTheCopiesOfThreadsItDoesNotHaveAndLandsItsOwn) {
    DeviceArray<unsigned char> device_bytes(std::vector<unsigned char>(kCopyBytes, 0x5A));
    DeviceArray<std::int32_t> device_value(std::vector<std::int32_t>{41});
    cudaStream_t s;
    ASSERT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);
    ParkedCopy parked;
    parked.device = device_bytes.get();
    parked.stream = s;
    pthread_t parked_thread;
    ASSERT_TRUE(start_with_stack(&parked_thread, stage_and_park, &parked));
    while (parked.destination.load() == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::int32_t own = 0;
    ASSERT_EQ(cudaMemcpyAsync(&own, device_value.get(), sizeof(own), cudaMemcpyDeviceToHost, s), cudaSuccess);

    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(kChildLimit);
        ChildThread child{parked.destination.load()};
        pthread_t thread;
        if (!start_with_stack(&thread, fill_and_synchronise, &child) || pthread_join(thread, nullptr) != 0) _exit(4);
        if (child.outcome != 0) _exit(child.outcome);
        _exit(own == 41 ? 0 : 2);
    }
    parked.release.store(true);
    pthread_join(parked_thread, nullptr);
    EXPECT_TRUE(parked.landed) << "the parked thread's copy did not land in the parent";
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    EXPECT_EQ(own, 41);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    ASSERT_EQ(cudaStreamDestroy(s), cudaSuccess);
    if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "the child's thread did not get the stack of the thread it lost";
    EXPECT_NE(WEXITSTATUS(status), 1) << "the lost thread's copy landed on the stack of the child's new thread";
    EXPECT_NE(WEXITSTATUS(status), 2) << "the forking thread's own copy did not land in the child";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---------------------------------------------------------------------------
// The legacy stream and non-blocking streams.
// ---------------------------------------------------------------------------
TEST_F(StandIn, LegacyStreamCopiesAreNotOrderedBeforeNonBlockingWork) {
    const int n = 64;
    const std::size_t bytes = n * sizeof(double);
    const std::vector<double> weights(n, 2.0);
    cudaStream_t s, blocking;
    ASSERT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);
    ASSERT_EQ(cudaStreamCreate(&blocking), cudaSuccess);
    DeviceArray<double> out(n);

    struct Way {
        const char* what;
        std::function<void(double*)> upload;
    };
    const Way ways[] = {
        {"cudaMemcpy",
         [&](double* d) { ASSERT_EQ(cudaMemcpy(d, weights.data(), bytes, cudaMemcpyHostToDevice), cudaSuccess); }},
        {"cudaMemcpyAsync on stream 0",
         [&](double* d) {
             ASSERT_EQ(cudaMemcpyAsync(d, weights.data(), bytes, cudaMemcpyHostToDevice, nullptr), cudaSuccess);
         }},
        {"cudaMemset", [&](double* d) { ASSERT_EQ(cudaMemset(d, 0, bytes), cudaSuccess); }},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.what);
        const double expected = std::string(way.what) == "cudaMemset" ? 0.0 : 2.0;
        // Seen by a kernel on a non-blocking stream only after the legacy
        // stream has been synchronised.
        DeviceArray<double> d(n);
        way.upload(d.get());
        ASSERT_EQ(cudaMemsetAsync(out.get(), 0, bytes, s), cudaSuccess);
        CUDAHOST_LAUNCH(copy_kernel, 1, n, s, d.get(), out.get(), n);
        ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
        EXPECT_TRUE(std::isnan(peek(out.get() + 5))) << "the transfer may still be in flight";
        ASSERT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess);
        CUDAHOST_LAUNCH(copy_kernel, 1, n, s, d.get(), out.get(), n);
        ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
        EXPECT_EQ(peek(out.get() + 5), expected);

        // A blocking stream, and a synchronous copy back, are ordered after it.
        DeviceArray<double> e(n);
        way.upload(e.get());
        CUDAHOST_LAUNCH(copy_kernel, 1, n, blocking, e.get(), out.get(), n);
        ASSERT_EQ(cudaStreamSynchronize(blocking), cudaSuccess);
        EXPECT_EQ(peek(out.get() + 5), expected);
        DeviceArray<double> f(n);
        way.upload(f.get());
        EXPECT_EQ(peek(f.get() + 5), expected);
    }
    ASSERT_EQ(cudaStreamDestroy(s), cudaSuccess);
    ASSERT_EQ(cudaStreamDestroy(blocking), cudaSuccess);
}

}  // namespace
