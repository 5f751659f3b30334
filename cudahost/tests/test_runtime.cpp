// Host API semantics of the stand-in: status codes, last error, launch
// configuration checks, memory, streams and the test hooks.
#include "common.h"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <string>

namespace {

static __global__ void write_kernel(int* out, int value) {
    out[blockIdx.x * blockDim.x + threadIdx.x] = value;
}

// The last error is kept per thread: a failed call records its status, cudaPeekAtLastError reads
// it without clearing, later successful calls leave it in place, and only cudaGetLastError returns
// it and resets it to cudaSuccess.
TEST_F(StandIn, LastErrorIsPerThreadGetClearsPeekKeeps) {
    EXPECT_EQ(cudaSetDevice(5), cudaErrorInvalidDevice);  // a failed call records its status
    EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaSetDevice(0), cudaSuccess);  // success does not clear it
    cudaError_t other_thread = cudaErrorUnknown;
    // A fresh thread has its own last error, so it sees cudaSuccess even though this thread still
    // holds cudaErrorInvalidDevice.
    std::thread([&] { other_thread = cudaPeekAtLastError(); }).join();
    EXPECT_EQ(other_thread, cudaSuccess);
    // The first get returns the status recorded by the failed cudaSetDevice(5) and clears it, so
    // the second get and the following peek both see cudaSuccess.
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
}

// Each bad pair breaks one rule: a zero dimension, more than 1024 threads per block (32×33 is
// 1056), a block z of 65, a grid y or z of 65536, or a grid x of 2^31.
TEST_F(StandIn, InvalidLaunchConfigurationsFailWithStatusNineAndRunNothing) {
    DeviceArray<int> out(2048);
    out.fill(0);
    // The kernel writes 7, so a buffer still all zero after the loop shows that no rejected launch
    // ran any thread.
    const std::pair<dim3, dim3> bad[] = {
        {dim3(0), dim3(32)},          {dim3(4, 0), dim3(32)},        {dim3(4), dim3(0)},
        {dim3(1), dim3(1025)},        {dim3(1), dim3(32, 33)},       {dim3(1), dim3(1, 1, 65)},
        {dim3(1), dim3(2048)},        {dim3(1, 65536), dim3(1)},     {dim3(1, 1, 65536), dim3(1)},
        {dim3(2147483648u), dim3(1)},
    };
    // A rejected launch reports cudaErrorInvalidConfiguration only through the last error, so
    // cudaGetLastError is read after each launch; this also clears it before the next pair.
    for (const auto& [grid, block] : bad) {
        CUDAHOST_LAUNCH(write_kernel, grid, block, 0, out.get(), 7);
        // The failure message prints only the x components, which is enough to tell most of the
        // pairs apart.
        EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration) << grid.x << " " << block.x;
    }
    // The exact limits must still launch: 2 blocks of 1024 threads write indices 0 to 2047, which
    // is every slot of the 2048-int buffer.
    EXPECT_EQ(out.download(), std::vector<int>(2048, 0));
    // The limits themselves are valid.
    CUDAHOST_LAUNCH(write_kernel, 2, 1024, 0, out.get(), 7);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(out.download(), std::vector<int>(2048, 7));
    // The kernel indexes by x only, so with blockDim.x of 1 every thread of this 65535-by-64
    // launch writes out[0]; the launch checks that grid y of 65535 and block z of 64 are accepted.
    CUDAHOST_LAUNCH(write_kernel, dim3(1, 65535), dim3(1, 1, 64), 0, out.get(), 7);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

// A handle becomes unknown once its stream is destroyed, and launch, synchronise and a second
// destroy all reject it with cudaErrorInvalidResourceHandle. Destroying the null handle is
// rejected as well.
TEST_F(StandIn, LaunchOnUnknownStreamFails) {
    DeviceArray<int> out(32);
    cudaStream_t s;
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    ASSERT_EQ(cudaStreamDestroy(s), cudaSuccess);
    CUDAHOST_LAUNCH(write_kernel, 1, 32, s, out.get(), 1);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaStreamSynchronize(s), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaStreamDestroy(s), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaStreamDestroy(nullptr), cudaErrorInvalidResourceHandle);
}

// cudahost_fail_call arms the Nth call of one named API, counted from when it is armed, to return
// the given status. Here cudaMalloc calls 1 and 4 succeed, call 2 fails with
// cudaErrorMemoryAllocation and call 3 with cudaErrorUnknown.
TEST_F(StandIn, ArmedFailuresHitTheNthCallOnlyAndRecordTheStatus) {
    ASSERT_EQ(cudahost_fail_call("cudaMalloc", 2, cudaErrorMemoryAllocation), 0);
    ASSERT_EQ(cudahost_fail_call("cudaMalloc", 3, cudaErrorUnknown), 0);
    ASSERT_EQ(cudahost_fail_call("cudaStreamCreateWithFlags", 1, cudaErrorInitializationError), 0);
    void *a = nullptr, *b = nullptr, *c = nullptr, *d = nullptr;
    EXPECT_EQ(cudaMalloc(&a, 16), cudaSuccess);
    EXPECT_EQ(cudaMalloc(&b, 16), cudaErrorMemoryAllocation);
    // A failed allocation leaves the output pointer null, so callers can tell it from a live
    // block.
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(cudaMalloc(&c, 16), cudaErrorUnknown);
    // An armed failure is recorded as the last error, just like a real one.
    EXPECT_EQ(cudaGetLastError(), cudaErrorUnknown);
    EXPECT_EQ(cudaMalloc(&d, 16), cudaSuccess);
    cudaStream_t s = nullptr;
    EXPECT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaErrorInitializationError);
    // The failed create registered no stream, and the next create succeeds because only the first
    // call was armed.
    EXPECT_EQ(cudahost_live_stream_count(), 0);
    EXPECT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
    cudaFree(a);
    cudaFree(d);
    // Arming is refused with -1 for a call number of 0, a status of 0 (cudaSuccess) or a null API
    // name.
    EXPECT_EQ(cudahost_fail_call("cudaMalloc", 0, 2), -1);
    EXPECT_EQ(cudahost_fail_call("cudaMalloc", 1, 0), -1);
    EXPECT_EQ(cudahost_fail_call(nullptr, 1, 2), -1);
}

// Each entry arms call 1 of its API, so that API's very next call fails with the chosen status and
// records it; the call after that must succeed. Entries that allocate or create keep what they
// made, so nothing leaks.
TEST_F(StandIn, EveryNamedApiCanBeMadeToFail) {
    DeviceArray<int> buf(64);
    std::vector<int> host(64, 0);
    cudaStream_t s;
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    int value = 0;
    cudaDeviceProp prop;
    size_t free_bytes, total_bytes;
    // extra carries the block for the cudaFree entry. If the failing free leaves it set, the
    // second call frees that same block instead of allocating a new one.
    void* extra = nullptr;
    std::vector<void*> allocated;
    std::vector<cudaStream_t> created;
    struct Call {
        const char* api;
        std::function<cudaError_t()> call;
    };
    const Call calls[] = {
        {"cudaGetDeviceCount", [&] { return cudaGetDeviceCount(&value); }},
        {"cudaSetDevice", [&] { return cudaSetDevice(0); }},
        {"cudaGetDevice", [&] { return cudaGetDevice(&value); }},
        {"cudaGetDeviceProperties", [&] { return cudaGetDeviceProperties(&prop, 0); }},
        {"cudaDeviceGetAttribute", [&] { return cudaDeviceGetAttribute(&value, cudaDevAttrWarpSize, 0); }},
        {"cudaDeviceSynchronize", [&] { return cudaDeviceSynchronize(); }},
        {"cudaMemGetInfo", [&] { return cudaMemGetInfo(&free_bytes, &total_bytes); }},
        {"cudaStreamSynchronize", [&] { return cudaStreamSynchronize(s); }},
        {"cudaMemcpy", [&] { return cudaMemcpy(buf.get(), host.data(), 256, cudaMemcpyHostToDevice); }},
        {"cudaMemcpyAsync", [&] { return cudaMemcpyAsync(buf.get(), host.data(), 256, cudaMemcpyHostToDevice, s); }},
        {"cudaMemset", [&] { return cudaMemset(buf.get(), 0, 256); }},
        {"cudaMemsetAsync", [&] { return cudaMemsetAsync(buf.get(), 0, 256, s); }},
        {"cudaMalloc", [&] {
             // On the failing call p stays null, so only the successful second call is kept:
             // allocated ends with one entry.
             void* p = nullptr;
             cudaError_t e = cudaMalloc(&p, 16);
             if (p) allocated.push_back(p);
             return e;
         }},
        {"cudaFree", [&] {
             // This cudaMalloc runs while only cudaFree is armed, so it succeeds and gives the
             // armed free a valid pointer to reject.
             if (!extra) cudaMalloc(&extra, 8);
             cudaError_t e = cudaFree(extra);
             if (e == cudaSuccess) extra = nullptr;
             return e;
         }},
        {"cudaStreamCreate", [&] {
             cudaStream_t t = nullptr;
             cudaError_t e = cudaStreamCreate(&t);
             if (e == cudaSuccess) created.push_back(t);
             return e;
         }},
        {"cudaStreamDestroy", [&] {
             // Only cudaStreamDestroy is armed, so the create succeeds. A stream whose destroy
             // failed is still live and is kept for cleanup; with the success of the
             // cudaStreamCreate entry, created ends with two streams.
             cudaStream_t t = nullptr;
             cudaStreamCreate(&t);
             cudaError_t e = cudaStreamDestroy(t);
             if (e != cudaSuccess) created.push_back(t);
             return e;
         }},
        {"cudaRuntimeGetVersion", [&] { return cudaRuntimeGetVersion(&value); }},
        {"cudaDriverGetVersion", [&] { return cudaDriverGetVersion(&value); }},
        {"launch", [&] {
             // A launch reports its status only through the last error, so it is peeked here and
             // not cleared; the loop's own cudaGetLastError then reads it.
             CUDAHOST_LAUNCH(write_kernel, 1, 64, s, buf.get(), 5);
             return cudaPeekAtLastError();
         }},
    };
    for (const Call& c : calls) {
        SCOPED_TRACE(c.api);
        // cudaErrorSystemDriverMismatch is a status that none of these calls would give on its
        // own, so a match shows that the armed failure fired.
        ASSERT_EQ(cudahost_fail_call(c.api, 1, cudaErrorSystemDriverMismatch), 0);
        EXPECT_EQ(c.call(), cudaErrorSystemDriverMismatch);
        // This get also clears the status, which lets the second call's cudaSuccess be told apart
        // on the following line.
        EXPECT_EQ(cudaGetLastError(), cudaErrorSystemDriverMismatch);
        EXPECT_EQ(c.call(), cudaSuccess);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    }
    // A failed launch ran nothing; the successful one did.
    EXPECT_EQ(buf.download(), std::vector<int>(64, 5));
    // The counts follow from the cudaMalloc, cudaStreamCreate and cudaStreamDestroy entries: one
    // block, and two streams, one from the successful create and one whose armed destroy failed.
    EXPECT_EQ(allocated.size(), 1u);
    EXPECT_EQ(created.size(), 2u);
    for (void* p : allocated) cudaFree(p);
    for (cudaStream_t t : created) cudaStreamDestroy(t);
    ASSERT_EQ(cudaStreamDestroy(s), cudaSuccess);
}

// cudahost_set_device_count sets what cudaGetDeviceCount reports and the range cudaSetDevice
// accepts, which is 0 to count−1. cudahost_fail_device_query makes the count, properties and
// set-device calls fail until it is set back to 0.
TEST_F(StandIn, DeviceCountAndDeviceQueryFailure) {
    int count = -1;
    EXPECT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
    EXPECT_EQ(count, 1);
    cudahost_set_device_count(3);
    EXPECT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(cudaSetDevice(2), cudaSuccess);
    int device = -1;
    EXPECT_EQ(cudaGetDevice(&device), cudaSuccess);
    EXPECT_EQ(device, 2);
    EXPECT_EQ(cudaSetDevice(3), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaSetDevice(-1), cudaErrorInvalidDevice);
    cudahost_set_device_count(0);
    // With zero devices the call fails with cudaErrorNoDevice but still writes 0 to the count.
    EXPECT_EQ(cudaGetDeviceCount(&count), cudaErrorNoDevice);
    EXPECT_EQ(count, 0);
    cudahost_set_device_count(1);
    cudahost_fail_device_query(cudaErrorInsufficientDriver);
    // count is set to 7 first, so reading 0 afterwards shows that the failing query overwrote it.
    count = 7;
    EXPECT_EQ(cudaGetDeviceCount(&count), cudaErrorInsufficientDriver);
    EXPECT_EQ(count, 0);
    cudaDeviceProp prop;
    EXPECT_EQ(cudaGetDeviceProperties(&prop, 0), cudaErrorInsufficientDriver);
    EXPECT_EQ(cudaSetDevice(0), cudaErrorInsufficientDriver);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInsufficientDriver);
    cudahost_fail_device_query(0);
    EXPECT_EQ(cudaSetDevice(0), cudaSuccess);
    ASSERT_EQ(cudaGetDeviceProperties(&prop, 0), cudaSuccess);
    // These values match the launch limits used above: 1024 threads per block and a grid y limit
    // of 65535.
    EXPECT_EQ(prop.maxThreadsPerBlock, 1024);
    EXPECT_EQ(prop.warpSize, 32);
    EXPECT_GE(prop.multiProcessorCount, 1);
    int value = 0;
    EXPECT_EQ(cudaDeviceGetAttribute(&value, cudaDevAttrMultiProcessorCount, 0), cudaSuccess);
    EXPECT_EQ(value, prop.multiProcessorCount);
    EXPECT_EQ(cudaDeviceGetAttribute(&value, cudaDevAttrMaxGridDimY, 0), cudaSuccess);
    EXPECT_EQ(value, 65535);
}

// The limit is taken relative to the bytes already live, so blocks left by the fixture do not
// count. With base+1000, 600 then 401 would need 1001 and fails, while 600 then 400 fills it
// exactly.
TEST_F(StandIn, MemoryLimitCountsLiveBytes) {
    const size_t base_count = cudahost_live_allocation_count();
    const size_t base_bytes = cudahost_live_allocation_bytes();
    cudahost_set_memory_limit(base_bytes + 1000);
    void *a = nullptr, *b = nullptr, *c = nullptr;
    EXPECT_EQ(cudaMalloc(&a, 600), cudaSuccess);
    EXPECT_EQ(cudaMalloc(&b, 401), cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaMalloc(&b, 400), cudaSuccess);
    EXPECT_EQ(cudahost_live_allocation_count(), base_count + 2);
    EXPECT_EQ(cudahost_live_allocation_bytes(), base_bytes + 1000);
    size_t free_bytes = 0, total_bytes = 0;
    EXPECT_EQ(cudaMemGetInfo(&free_bytes, &total_bytes), cudaSuccess);
    // Under a limit, cudaMemGetInfo reports the limit as total and the limit minus live bytes as
    // free, here 1000 − 1000 = 0.
    EXPECT_EQ(total_bytes, base_bytes + 1000);
    EXPECT_EQ(free_bytes, 0u);
    EXPECT_EQ(cudaFree(a), cudaSuccess);
    EXPECT_EQ(cudaMalloc(&c, 600), cudaSuccess);
    // A zero-byte request succeeds without allocating and sets the pointer to null.
    EXPECT_EQ(cudaMalloc(&a, 0), cudaSuccess);  // size 0: no allocation
    EXPECT_EQ(a, nullptr);
    cudaFree(b);
    cudaFree(c);
    // All blocks made here are freed, so the live count is back to base.
    EXPECT_EQ(cudahost_live_allocation_count(), base_count);
    EXPECT_EQ(cudaFree(nullptr), cudaSuccess);
    int on_stack = 0;
    // Freeing null is a no-op, but a pointer that cudaMalloc never returned is rejected with
    // cudaErrorInvalidValue.
    EXPECT_EQ(cudaFree(&on_stack), cudaErrorInvalidValue);
}

// Under an address-space limit the device, whose memory is the host's, has
// no more free than the process may still map: 64 MB of room left shows as
// at most 64 MB free, and an allocation of 40 MB leaves at most 24.
#if !defined(__SANITIZE_ADDRESS__)
TEST_F(StandIn, FreeMemoryFollowsTheAddressSpaceLeft) {
    // mapped() reads the first field of /proc/self/statm, the process's mapped size in pages, and
    // multiplies it by the page size to get bytes.
    auto mapped = [] {
        std::size_t pages = 0;
        FILE* statm = std::fopen("/proc/self/statm", "r");
        EXPECT_NE(statm, nullptr);
        EXPECT_EQ(std::fscanf(statm, "%zu", &pages), 1);
        std::fclose(statm);
        return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    };
    {
        // The worker threads in place first, as in any program that ran work.
        void* warm = nullptr;
        // A 16 MB memset makes the worker threads start, so their setup is already mapped before
        // any room is measured.
        ASSERT_EQ(cudaMalloc(&warm, std::size_t{16} << 20), cudaSuccess);
        EXPECT_EQ(cudaMemset(warm, 0, std::size_t{16} << 20), cudaSuccess);
        EXPECT_EQ(cudaFree(warm), cudaSuccess);
    }
    // The stacks of their threads unmapped (as they are once the pool is
    // idle), so that none goes while the room is measured.
    ASSERT_TRUE(stacks_unmapped()) << cudahost_mapped_thread_stacks() << " stacks still mapped";
    size_t free_bytes = 0, total_bytes = 0;
    ASSERT_EQ(cudaMemGetInfo(&free_bytes, &total_bytes), cudaSuccess);
    const size_t unlimited = free_bytes;
    // Without an address-space limit the reported free memory is large; more than 256 MB is
    // checked.
    EXPECT_GT(unlimited, std::size_t{256} << 20);
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
    struct rlimit limit = saved;
    // The limit leaves 64 MB above what is mapped now. If an existing limit is already at or below
    // that, the test is skipped, because raising the limit could fail.
    limit.rlim_cur = mapped() + (std::size_t{64} << 20);
    if (saved.rlim_cur != RLIM_INFINITY && limit.rlim_cur >= saved.rlim_cur) {
        GTEST_SKIP() << "the address space is limited already";
    }
    ASSERT_EQ(setrlimit(RLIMIT_AS, &limit), 0);
    EXPECT_EQ(cudaMemGetInfo(&free_bytes, &total_bytes), cudaSuccess);
    const size_t room = free_bytes;
    EXPECT_LE(room, std::size_t{64} << 20);
    // Other small mappings may take part of the 64 MB, so any figure between 48 and 64 MB is
    // accepted.
    EXPECT_GT(room, std::size_t{48} << 20);
    void* block = nullptr;
    const cudaError_t allocated = cudaMalloc(&block, std::size_t{40} << 20);
    EXPECT_EQ(cudaMemGetInfo(&free_bytes, &total_bytes), cudaSuccess);
    // A 40 MB block must come out of that room: if room is 60 MB, free must now be at most 20 MB.
    EXPECT_LE(free_bytes, room - (std::size_t{40} << 20));
    // The limit is restored before the status is checked and before the block is freed, so the
    // rest of the process runs without it.
    ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);
    EXPECT_EQ(allocated, cudaSuccess);
    cudaFree(block);
    EXPECT_EQ(cudaMemGetInfo(&free_bytes, &total_bytes), cudaSuccess);
    // After the limit is restored and the block freed, the free figure is large again.
    EXPECT_GT(free_bytes, std::size_t{256} << 20);
}

// Worker threads that cannot start (a fresh process whose address space has
// no room for their stacks) leave their share of a parallel fill to the
// threads that did: the fill completes instead of waiting for them forever.
TEST_F(StandIn, WorkersThatCannotStartLeaveTheWorkToOthers) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";  // a new process: no worker has started there
    // The threadsafe style runs the body in a newly started copy of the test binary, so no worker
    // thread has started there. Exit 0 means the fill finished; 3 and 4 mean setup failed; 5 means
    // a call failed; 6 means the watchdog fired.
    EXPECT_EXIT(
        {
            std::thread([] {
                // The detached watchdog ends the child after kWaitLimit, so a fill that waits
                // forever shows up as exit 6 instead of hanging the run.
                std::this_thread::sleep_for(kWaitLimit);
                // _exit skips destructors and atexit handlers, so the child cannot block on
                // threads that never started.
                _exit(6);  // the fill waits for workers that never started
            }).detach();
            std::size_t pages = 0;
            FILE* statm = std::fopen("/proc/self/statm", "r");
            if (statm == nullptr || std::fscanf(statm, "%zu", &pages) != 1) _exit(3);
            std::fclose(statm);
            struct rlimit limit;
            getrlimit(RLIMIT_AS, &limit);
            limit.rlim_cur = pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) + (std::size_t{44} << 20);
            if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(4);
            void* block = nullptr;
            const bool filled = cudaMalloc(&block, std::size_t{32} << 20) == cudaSuccess &&
                                cudaMemset(block, 0x5A, std::size_t{32} << 20) == cudaSuccess &&
                                cudaDeviceSynchronize() == cudaSuccess;
            _exit(filled ? 0 : 5);
        },
        ::testing::ExitedWithCode(0), "");
}
#endif

// dev holds 16 ints, which is 64 bytes. Copies and memsets that reach past its end, a destination
// that is not device memory under HostToDevice, an unknown kind, and a null destination are all
// rejected with cudaErrorInvalidValue or cudaErrorInvalidMemcpyDirection.
TEST_F(StandIn, CopiesCheckDirectionAndDeviceRanges) {
    DeviceArray<int> dev(16);
    std::vector<int> host(16, 3), back(16, 0);
    EXPECT_EQ(cudaMemcpy(dev.get(), host.data(), 64, cudaMemcpyHostToDevice), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(dev.get(), host.data(), 68, cudaMemcpyHostToDevice), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMemcpy(host.data(), dev.get(), 64, cudaMemcpyHostToDevice), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMemcpy(back.data(), dev.get(), 64, static_cast<cudaMemcpyKind>(7)),
              cudaErrorInvalidMemcpyDirection);
    EXPECT_EQ(cudaMemcpy(nullptr, dev.get(), 4, cudaMemcpyDeviceToHost), cudaErrorInvalidValue);
    // The copy starts 4 ints (16 bytes) into dev, and 16 + 48 = 64 reaches exactly its end.
    // cudaMemcpyDefault works out the direction, and back[12] onward stays 0.
    EXPECT_EQ(cudaMemcpy(back.data(), dev.get() + 4, 48, cudaMemcpyDefault), cudaSuccess);
    EXPECT_EQ(back[0], 3);
    EXPECT_EQ(back[12], 0);
    // The memset starts 8 ints (32 bytes) in: 36 bytes would end at 68, past the 64-byte end,
    // while 32 bytes clears ints 8 to 15 and leaves int 7 as 3.
    EXPECT_EQ(cudaMemset(dev.get() + 8, 0, 36), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMemset(dev.get() + 8, 0, 32), cudaSuccess);
    auto h = dev.download();
    EXPECT_EQ(h[7], 3);
    EXPECT_EQ(h[8], 0);
    // A zero-byte copy succeeds even though neither pointer is device memory.
    EXPECT_EQ(cudaMemcpy(host.data(), host.data() + 8, 0, cudaMemcpyHostToDevice), cudaSuccess);
}

TEST_F(StandIn, StreamsAreCountedAndFlagsChecked) {
    cudaStream_t a, b;
    EXPECT_EQ(cudaStreamCreate(&a), cudaSuccess);
    EXPECT_EQ(cudaStreamCreateWithFlags(&b, cudaStreamNonBlocking), cudaSuccess);
    EXPECT_EQ(cudahost_live_stream_count(), 2);
    cudaStream_t c;
    // A flags value of 4 is rejected, and no stream is created.
    EXPECT_EQ(cudaStreamCreateWithFlags(&c, 4), cudaErrorInvalidValue);
    // The null handle names the default stream, so synchronising it succeeds.
    EXPECT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(a), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(b), cudaSuccess);
    EXPECT_EQ(cudahost_live_stream_count(), 0);
}

// Call counts include launches that are rejected and launches made while the log is off. The log
// records only launches made after it is enabled, rejected ones included. So 3 launches are
// counted but 2 are logged.
TEST_F(StandIn, CountersAndLaunchLog) {
    DeviceArray<int> out(256);
    // Building the DeviceArray made one cudaMalloc call.
    EXPECT_EQ(cudahost_call_count("cudaMalloc"), 1);
    EXPECT_EQ(cudahost_call_count("launch"), 0);
    CUDAHOST_LAUNCH(write_kernel, 1, 32, 0, out.get(), 1);  // log off
    cudahost_launch_log_enable(1);
    CUDAHOST_LAUNCH(write_kernel, dim3(2, 3), dim3(4, 5, 6), 0, out.get(), 1);
    CUDAHOST_LAUNCH(write_kernel, 0, 32, 0, out.get(), 1);  // rejected, still logged
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
    EXPECT_EQ(cudahost_call_count("launch"), 3);
    ASSERT_EQ(cudahost_launch_log_size(), 2u);
    const char* name = nullptr;
    unsigned grid[3], block[3];
    ASSERT_EQ(cudahost_launch_log_entry(0, &name, grid, block), 1);
    EXPECT_STREQ(name, "write_kernel");
    EXPECT_EQ(grid[0], 2u);
    EXPECT_EQ(grid[1], 3u);
    // dim3(2, 3) leaves z at its default of 1, and the log stores that 1.
    EXPECT_EQ(grid[2], 1u);
    EXPECT_EQ(block[0], 4u);
    EXPECT_EQ(block[1], 5u);
    EXPECT_EQ(block[2], 6u);
    ASSERT_EQ(cudahost_launch_log_entry(1, &name, grid, block), 1);
    EXPECT_EQ(grid[0], 0u);
    // An index past the end of the log returns 0 and is not an error.
    EXPECT_EQ(cudahost_launch_log_entry(2, &name, grid, block), 0);
    cudahost_launch_log_clear();
    EXPECT_EQ(cudahost_launch_log_size(), 0u);
    EXPECT_EQ(cudahost_call_count("no such api"), 0);
    // cudahost_reset_hooks also zeroes the per-API call counters.
    cudahost_reset_hooks();
    EXPECT_EQ(cudahost_call_count("launch"), 0);
    EXPECT_EQ(cudahost_call_count("cudaMalloc"), 0);
}

TEST_F(StandIn, ErrorNamesAndStrings) {
    const std::pair<cudaError_t, const char*> names[] = {
        {cudaSuccess, "cudaSuccess"},
        {cudaErrorInvalidValue, "cudaErrorInvalidValue"},
        {cudaErrorMemoryAllocation, "cudaErrorMemoryAllocation"},
        {cudaErrorInitializationError, "cudaErrorInitializationError"},
        {cudaErrorInvalidConfiguration, "cudaErrorInvalidConfiguration"},
        {cudaErrorInsufficientDriver, "cudaErrorInsufficientDriver"},
        {cudaErrorNoDevice, "cudaErrorNoDevice"},
        {cudaErrorInvalidDevice, "cudaErrorInvalidDevice"},
        {cudaErrorSystemDriverMismatch, "cudaErrorSystemDriverMismatch"},
        {cudaErrorUnknown, "cudaErrorUnknown"},
    };
    for (const auto& [code, name] : names) {
        EXPECT_STREQ(cudaGetErrorName(code), name);
        // Each known code has a non-trivial description, and only the out-of-memory text is
        // checked word for word.
        EXPECT_GT(std::strlen(cudaGetErrorString(code)), 3u);
    }
    EXPECT_STREQ(cudaGetErrorString(cudaErrorMemoryAllocation), "out of memory");
    EXPECT_STREQ(cudaGetErrorName(static_cast<cudaError_t>(12345)), "unrecognized error code");
    // Checked at compile time, so the numeric values of these codes cannot change without the
    // build failing.
    static_assert(cudaErrorInvalidConfiguration == 9 && cudaErrorInvalidDevice == 101 &&
                  cudaErrorNoDevice == 100 && cudaErrorInsufficientDriver == 35 &&
                  cudaErrorSystemDriverMismatch == 803 && cudaErrorUnknown == 999);
}

TEST_F(StandIn, FunctionAttributesAndOccupancy) {
    cudaFuncAttributes attr;
    EXPECT_EQ(cudaFuncGetAttributes(&attr, write_kernel), cudaSuccess);
    EXPECT_EQ(attr.maxThreadsPerBlock, 1024);
    int blocks = 0;
    EXPECT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessor(&blocks, write_kernel, 128, 0), cudaSuccess);
    EXPECT_GE(blocks, 1);
    // A block size of 2048 is over the 1024-thread limit, so the occupancy query rejects it.
    EXPECT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessor(&blocks, write_kernel, 2048, 0), cudaErrorInvalidValue);
    int version = 0;
    EXPECT_EQ(cudaRuntimeGetVersion(&version), cudaSuccess);
    EXPECT_GE(version, 12000);
}

// The device math helpers are called on the host here. Exact results are checked where the
// definition gives one, and otherwise the result is compared with the standard library.
TEST_F(StandIn, DeviceMathMatchesDefinitions) {
    double s, c;
    sincospi(0.5, &s, &c);
    EXPECT_EQ(s, 1.0);
    EXPECT_EQ(c, 0.0);
    // sin(−3π) is −0.0 under the definition, so the sign bit is checked as well as the value.
    sincospi(-3.0, &s, &c);
    EXPECT_EQ(s, 0.0);
    EXPECT_TRUE(std::signbit(s));
    EXPECT_EQ(c, -1.0);
    sincospi(0.3, &s, &c);
    EXPECT_NEAR(s, std::sin(M_PI * 0.3), 1e-15);
    EXPECT_NEAR(c, std::cos(M_PI * 0.3), 1e-15);
    // The argument is reduced in multiples of π: 1e6 is even, so sin(π·(1e6+0.25)) is sin(π/4).
    sincospi(1e6 + 0.25, &s, &c);
    EXPECT_NEAR(s, std::sqrt(0.5), 1e-15);
    EXPECT_EQ(norm3d(3.0, 4.0, 12.0), 13.0);
    // Squaring 3e200 would overflow to infinity, so an exact 13e200 shows the norm is computed
    // without overflow. Likewise rnorm3d(1e-200) must not lose its input to underflow when
    // squared.
    EXPECT_EQ(norm3d(3e200, 4e200, 12e200), 13e200);
    EXPECT_NEAR(rnorm3d(1e-200, 0.0, 0.0), 1e200, 1e185);
    EXPECT_EQ(rhypot(3.0, 4.0), 0.2);
    EXPECT_EQ(rcbrt(8.0), 0.5);
    EXPECT_EQ(rsqrt(4.0), 0.5);
    EXPECT_EQ(exp10(2.0), 100.0);
    // The erfc check is relative, erfc(erfcinv(y))/y near 1, so small y is held to the same
    // precision. Only the subnormal 1e-320 gets the looser 1e-6.
    for (double y : {1e-320, 1e-300, 1e-30, 1e-10, 0.01, 0.5, 0.999, 1.0, 1.3, 1.999999}) {
        EXPECT_NEAR(std::erfc(erfcinv(y)) / y, 1.0, y < 1e-300 ? 1e-6 : 1e-13) << y;
    }
    for (double y : {-0.999999, -0.5, 0.0, 0.1, 0.9, 0.99999999}) {
        EXPECT_NEAR(std::erf(erfinv(y)), y, 1e-15) << y;
    }
    EXPECT_NEAR(normcdf(1.0), 0.8413447460685429, 1e-15);
    EXPECT_EQ(__saturatef(-1.0f), 0.0f);
    EXPECT_EQ(__saturatef(2.0f), 1.0f);
    // __saturatef clamps to [0, 1] and maps NaN to 0.
    EXPECT_EQ(__saturatef(NAN), 0.0f);
    EXPECT_EQ(__longlong_as_double(__double_as_longlong(-2.5)), -2.5);
    EXPECT_EQ(__int_as_float(__float_as_int(1.5f)), 1.5f);
    // Mixed-type min and max yield the wider or unsigned type, so min(3, 4u) compares as unsigned
    // 3u.
    EXPECT_EQ(min(3, 4u), 3u);
    EXPECT_EQ(max(-1LL, 5LL), 5LL);
    EXPECT_EQ(min(2.0f, 1.5), 1.5);
    // max ignores a NaN argument and returns the other one.
    EXPECT_EQ(max(1.0f, NAN), 1.0f);
    const double v = 4.0;
    EXPECT_EQ(__ldg(&v), 4.0);
    EXPECT_EQ(fma(2.0, 3.0, 1.0), 7.0);
    EXPECT_EQ(sqrt(4.0f), 2.0f);
    // sqrt on a float must pick the float overload in the global namespace, not convert to double.
    static_assert(std::is_same_v<decltype(sqrt(4.0f)), float>, "float overloads in the global namespace");
}

// cudaDeviceReset frees every allocation and destroys every stream. Old handles are then rejected
// like any unknown pointer or stream.
TEST_F(StandIn, DeviceResetReleasesAllocationsAndStreams) {
    void* p = nullptr;
    cudaStream_t s = nullptr;
    ASSERT_EQ(cudaMalloc(&p, 100), cudaSuccess);
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
    EXPECT_EQ(cudahost_live_allocation_count(), 0u);
    EXPECT_EQ(cudahost_live_stream_count(), 0);
    EXPECT_EQ(cudaFree(p), cudaErrorInvalidValue);
    EXPECT_EQ(cudaStreamSynchronize(s), cudaErrorInvalidResourceHandle);
}

}  // namespace

namespace {

// Thread 0 zeroes the shared counter. The first barrier keeps any add from running before that,
// and the second keeps thread 0 from reading before all adds finish. With 64 threads each block
// writes 64.
static __global__ void barrier_sum_kernel(int* out) {
    __shared__ int total;
    if (threadIdx.x == 0) total = 0;
    __syncthreads();
    atomicAdd(&total, 1);
    __syncthreads();
    if (threadIdx.x == 0) out[blockIdx.x] = total;
}

// A thread stack that cannot be mapped (no memory left) fails the launch with
// cudaErrorMemoryAllocation, whichever thread of the pool met it, and the
// next launch runs; deferred work reports it at the stream's synchronisation.
TEST_F(StandIn, ThreadStacksThatCannotBeMappedFailTheLaunch) {
    DeviceArray<int> out(256);
    // The same check runs for both hook settings. After each, disarming with 0 lets the next
    // launch fill all 256 entries with 64, so a failed launch leaves the pool able to run again.
    for (const int failing : {1, 100000}) {
        cudahost_fail_thread_stacks(failing);
        CUDAHOST_LAUNCH(barrier_sum_kernel, 256, 64, 0, out.get());
        EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation) << failing;
        cudahost_fail_thread_stacks(0);
        out.fill(0);
        CUDAHOST_LAUNCH(barrier_sum_kernel, 256, 64, 0, out.get());
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
        EXPECT_EQ(out.download(), std::vector<int>(256, 64));
    }
    // In deferred mode the launch itself reports success. The stack failure comes out at the
    // stream's synchronisation, is recorded as the last error, and is reported only once: the
    // second synchronise succeeds.
    cudahost_set_deferred(1);
    cudahost_fail_thread_stacks(1);
    CUDAHOST_LAUNCH(barrier_sum_kernel, 256, 64, 0, out.get());
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(cudaStreamSynchronize(0), cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaStreamSynchronize(0), cudaSuccess);
    cudahost_set_deferred(0);
}

}  // namespace
