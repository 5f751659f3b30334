// The worker pool and the stacks of its threads: the pool follows the CPUs
// the process may run on, the stacks that the threads of barrier blocks hold
// together stay within what the host can map, and every worker runs barrier
// blocks whatever that is, on a machine of any size.
#include "common.h"

#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// A stack and its guard page.
const std::size_t kStackSpan = 512 * 1024 + static_cast<std::size_t>(sysconf(_SC_PAGESIZE));

// The kernel's limit on a process's mappings, read here on its own.
std::size_t map_count_limit() {
    std::size_t limit = 0;
    std::ifstream("/proc/sys/vm/max_map_count") >> limit;
    return limit > 0 ? limit : 65530;
}

std::size_t mapped_bytes() {
    std::size_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Values pass around a ring of shared memory for `rounds` rounds. Thread 0
// notes, once every thread of its block waits at the first barrier (each on
// a stack of its own), the stacks mapped in the process, and the OS thread
// that runs the block.
static __global__ void ring_kernel(int rounds, long long* out, unsigned long long* peak, int* os_threads) {
    __shared__ long long slots[1024];
    const int n = blockDim.x;
    const int t = threadIdx.x;
    long long v = t + 1000LL * blockIdx.x;
    for (int r = 0; r < rounds; ++r) {
        slots[t] = v;
        __syncthreads();
        if (r == 0 && t == 0) {
            atomicMax(peak, static_cast<unsigned long long>(cudahost_mapped_thread_stacks()));
            os_threads[blockIdx.x] = static_cast<int>(gettid());
        }
        v = (slots[(t + 1) % n] * 3 + v) % 1000003;
        __syncthreads();
    }
    out[static_cast<long long>(blockIdx.x) * n + t] = v;
}

std::vector<long long> ring_reference(int blocks, int n, int rounds) {
    std::vector<long long> out(static_cast<std::size_t>(blocks) * n);
    for (int b = 0; b < blocks; ++b) {
        std::vector<long long> v(n);
        for (int t = 0; t < n; ++t) v[t] = t + 1000LL * b;
        for (int r = 0; r < rounds; ++r) {
            std::vector<long long> next(n);
            for (int t = 0; t < n; ++t) next[t] = (v[(t + 1) % n] * 3 + v[t]) % 1000003;
            v = next;
        }
        std::copy(v.begin(), v.end(), out.begin() + static_cast<std::ptrdiff_t>(b) * n);
    }
    return out;
}

struct RingRun {
    cudaError_t status = cudaSuccess;
    bool values_right = false;
    std::size_t peak_stacks = 0;  // mapped while blocks waited at a barrier
    std::size_t os_threads = 0;   // distinct OS threads that ran blocks
};

// Launches the ring on `blocks` blocks of `threads` threads and checks it.
RingRun run_ring(int blocks, int threads, int rounds = 3) {
    RingRun run;
    long long* out = nullptr;
    unsigned long long* peak = nullptr;
    int* ids = nullptr;
    if (cudaMalloc(&out, sizeof(long long) * blocks * threads) != cudaSuccess ||
        cudaMalloc(&peak, sizeof(unsigned long long)) != cudaSuccess ||
        cudaMalloc(&ids, sizeof(int) * blocks) != cudaSuccess ||
        cudaMemset(peak, 0, sizeof(unsigned long long)) != cudaSuccess ||
        cudaMemset(ids, 0, sizeof(int) * blocks) != cudaSuccess) {
        run.status = cudaErrorMemoryAllocation;
    } else {
        CUDAHOST_LAUNCH(ring_kernel, blocks, threads, 0, rounds, out, peak, ids);
        run.status = cudaGetLastError();
        if (run.status == cudaSuccess) {
            std::vector<long long> values(static_cast<std::size_t>(blocks) * threads);
            std::vector<int> threads_of_blocks(blocks);
            unsigned long long most = 0;
            cudaMemcpy(values.data(), out, sizeof(long long) * values.size(), cudaMemcpyDeviceToHost);
            cudaMemcpy(threads_of_blocks.data(), ids, sizeof(int) * blocks, cudaMemcpyDeviceToHost);
            cudaMemcpy(&most, peak, sizeof(most), cudaMemcpyDeviceToHost);
            run.values_right = values == ring_reference(blocks, threads, rounds);
            run.peak_stacks = most;
            run.os_threads = std::set<int>(threads_of_blocks.begin(), threads_of_blocks.end()).size();
        }
    }
    cudaFree(out);
    cudaFree(peak);
    cudaFree(ids);
    return run;
}

// The fiber stacks mapped in the process, as the kernel lists them: a page
// of no access right below 512 KiB of stack.
std::size_t fiber_stack_mappings() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    unsigned long long guard_end = 0;
    std::size_t count = 0;
    const auto page = static_cast<unsigned long long>(sysconf(_SC_PAGESIZE));
    while (std::getline(maps, line)) {
        unsigned long long start = 0, end = 0;
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%llx-%llx %4s", &start, &end, perms) != 3) continue;
        const std::string p(perms);
        if (p == "rw-p" && start == guard_end && end - start == 512 * 1024) ++count;
        guard_end = p == "---p" && end - start == page ? end : 0;
    }
    return count;
}

// Lets the process run on the first `count` of the CPUs it may run on: how
// many it then may (fewer where it had fewer), or 0 when that failed.
int run_on_first_cpus(int count) {
    cpu_set_t mask;
    if (sched_getaffinity(0, sizeof(mask), &mask) != 0) return 0;
    cpu_set_t first;
    CPU_ZERO(&first);
    for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&first) < count; ++cpu) {
        if (CPU_ISSET(cpu, &mask)) CPU_SET(cpu, &first);
    }
    return sched_setaffinity(0, sizeof(first), &first) == 0 ? CPU_COUNT(&first) : 0;
}

int processors() {
    cudaDeviceProp prop;
    return cudaGetDeviceProperties(&prop, 0) == cudaSuccess ? prop.multiProcessorCount : -1;
}

const int kHardwareThreads[] = {64, 128, 256};

// On machines of 64 to 256 hardware threads every worker may run a block of
// 1,024 threads that all wait at a barrier: far more stacks than the kernel
// lets a process map if each worker kept its own. The blocks whose stacks
// cannot be had share one instead, and all give the right values.
TEST_F(StandIn, BarrierBlocksOnManyHardwareThreadsStayWithinTheMappingLimit) {
    const std::size_t bound = map_count_limit() / 4;
    for (const int hardware : kHardwareThreads) {
        SCOPED_TRACE(std::to_string(hardware) + " hardware threads");
        cudahost_set_hardware_threads(hardware);
        EXPECT_EQ(processors(), hardware);
        for (const auto& [blocks, threads] : {std::pair{96, 1024}, std::pair{600, 256}}) {
            SCOPED_TRACE(std::to_string(threads) + " threads a block");
            const RingRun run = run_ring(blocks, threads);
            ASSERT_EQ(run.status, cudaSuccess);
            EXPECT_TRUE(run.values_right);
            EXPECT_LE(run.peak_stacks, bound);
            EXPECT_GE(run.peak_stacks, static_cast<std::size_t>(threads));
            EXPECT_LE(run.os_threads, static_cast<std::size_t>(hardware));
        }
    }
}

// The same under an address-space limit of 8,000,000 KiB (ulimit -v), in a
// process of its own: the workers, their heaps and stacks leave the rest of
// the process room to allocate.
TEST_F(StandIn, BarrierBlocksOnManyHardwareThreadsRunUnderAnAddressSpaceLimit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit";
#endif
    EXPECT_EXIT(
        {
            struct rlimit limit;
            getrlimit(RLIMIT_AS, &limit);
            limit.rlim_cur = std::min<rlim_t>(std::size_t{8000000} << 10, limit.rlim_max);
            if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(2);
            for (const int hardware : kHardwareThreads) {
                cudahost_set_hardware_threads(hardware);
                for (const auto& [blocks, threads] : {std::pair{96, 1024}, std::pair{600, 256}}) {
                    const RingRun run = run_ring(blocks, threads);
                    if (run.status != cudaSuccess) _exit(3);
                    if (!run.values_right) _exit(4);
                }
                // What the stacks and workers leave can still be had.
                void* room = mmap(nullptr, std::size_t{1} << 30, PROT_READ | PROT_WRITE,
                                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
                if (room == MAP_FAILED) _exit(5);
                munmap(room, std::size_t{1} << 30);
            }
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A directory that stands for / with a mapping limit of its own.
class MapLimitRoot {
public:
    explicit MapLimitRoot(std::size_t limit) {
        char pattern[] = "/tmp/cudahost-maps-XXXXXX";
        const char* made = mkdtemp(pattern);
        EXPECT_NE(made, nullptr);
        root_ = made != nullptr ? made : "";
        std::filesystem::create_directories(root_ + "/proc/sys/vm");
        std::ofstream(root_ + "/proc/sys/vm/max_map_count") << limit << "\n";
        cudahost_set_host_root(root_.c_str());
    }
    ~MapLimitRoot() {
        cudahost_set_host_root(nullptr);
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    MapLimitRoot(const MapLimitRoot&) = delete;
    MapLimitRoot& operator=(const MapLimitRoot&) = delete;

private:
    std::string root_;
};

// With a mapping limit of 4,000 (1,000 stacks, of which the 64 threads'
// first ones are kept aside), one block of 512 threads at a time can have
// its stacks; the other workers' blocks share one stack each meanwhile, and
// never wait. A block of 1,024 threads cannot have its stacks at all. Every
// block gives the right values, and the stacks stay within the limit.
TEST_F(StandIn, BlocksShareAStackWhenTheirsCannotBeHad) {
    cudahost_set_hardware_threads(64);
    ASSERT_TRUE(stacks_unmapped());  // those of earlier tests, mapped under the machine's own limit
    const MapLimitRoot root(4000);
    for (const auto& [blocks, threads] : {std::pair{200, 512}, std::pair{24, 1024}}) {
        SCOPED_TRACE(std::to_string(threads) + " threads a block");
        const RingRun run = run_ring(blocks, threads);
        ASSERT_EQ(run.status, cudaSuccess);
        EXPECT_TRUE(run.values_right);
        EXPECT_LE(run.peak_stacks, std::size_t{1000});
    }
}

// Thread 0 of each block counts its block in once all its threads wait at
// the first barrier, and waits (up to kWaitLimit) until `target` blocks
// have: they are all at a barrier at once only if every OS thread of the
// pool holds one. `reached` says whether the count got there.
static __global__ void gather_kernel(unsigned long long target, unsigned long long* arrived, int* reached) {
    __shared__ int slots[1024];
    slots[threadIdx.x] = static_cast<int>(threadIdx.x);
    __syncthreads();
    if (threadIdx.x == 0) {
        atomicAdd(arrived, 1ull);
        const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
        bool all = false;
        while (!(all = __atomic_load_n(arrived, __ATOMIC_ACQUIRE) >= target) &&
               std::chrono::steady_clock::now() < deadline) {
            usleep(200);
        }
        reached[blockIdx.x] = all ? 1 : 0;
    }
    __syncthreads();
    if (slots[(threadIdx.x + 1) % blockDim.x] != static_cast<int>((threadIdx.x + 1) % blockDim.x)) reached[blockIdx.x] = -1;
}

// On 64 and 256 hardware threads, with the kernel's default mapping limit
// (65,530: stacks for about 62 blocks of 256 threads) and with limits that
// leave stacks for a few blocks or for none, a block of 256 threads that all
// wait at a barrier runs on every thread of the pool at once: the blocks
// that cannot have their stacks share one rather than wait for them.
TEST_F(StandIn, EveryThreadOfThePoolRunsABarrierBlockAtOnce) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        GTEST_SKIP() << "under an address-space limit the pool has fewer threads than the machine";
    }
    for (const int hardware : {64, 256}) {
        for (const std::size_t limit : {std::size_t{65530}, std::size_t{4000}, std::size_t{100}}) {
            SCOPED_TRACE(std::to_string(hardware) + " hardware threads, mapping limit " + std::to_string(limit));
            cudahost_set_hardware_threads(hardware);
            ASSERT_TRUE(stacks_unmapped());  // mapped under another limit
            const MapLimitRoot root(limit);
            // As many blocks as OS threads in the pool, one each: a thread that
            // finished its block would otherwise take another.
            const int blocks = hardware;
            DeviceArray<unsigned long long> arrived(1);
            DeviceArray<int> reached(static_cast<std::size_t>(blocks));
            arrived.fill(0);
            CUDAHOST_LAUNCH(gather_kernel, blocks, 256, 0, static_cast<unsigned long long>(blocks), arrived.get(),
                            reached.get());
            ASSERT_EQ(cudaGetLastError(), cudaSuccess);
            EXPECT_EQ(reached.download(), std::vector<int>(static_cast<std::size_t>(blocks), 1));
            EXPECT_LE(cudahost_mapped_thread_stacks(), std::max<std::size_t>(limit / 4, hardware));
        }
    }
}

// Nothing waits for stacks, so the context switches of a launch grow with the
// threads of the pool, not with their square (waiters woken one after the
// other by every stack given back, over 140 per thread at 256): with a tight
// mapping limit, at most a few per thread for each launch of barrier blocks
// (under 4 here, up to 15 under the sanitizers).
TEST_F(StandIn, ContextSwitchesPerLaunchGrowLinearlyWithThePool) {
    for (const int hardware : {128, 256}) {
        SCOPED_TRACE(std::to_string(hardware) + " hardware threads");
        cudahost_set_hardware_threads(hardware);
        ASSERT_TRUE(stacks_unmapped());
        const MapLimitRoot root(4000);
        ASSERT_EQ(run_ring(hardware, 256).status, cudaSuccess);  // the pool in place
        const int launches = 5;
        struct rusage before, after;
        getrusage(RUSAGE_SELF, &before);
        for (int i = 0; i < launches; ++i) {
            const RingRun run = run_ring(2 * hardware, 256);
            ASSERT_EQ(run.status, cudaSuccess);
            EXPECT_TRUE(run.values_right);
        }
        getrusage(RUSAGE_SELF, &after);
        const long per_launch = (after.ru_nvcsw - before.ru_nvcsw) / launches;
        EXPECT_LE(per_launch, 16L * hardware) << per_launch << " voluntary context switches per launch";
    }
}

// Threads that share a stack keep their frames across barriers: with a
// mapping limit of 100 (25 stacks) every block below shares one. Each thread
// fills a local array of 8 KB, passes values through shared memory at
// every barrier and sums its array at the end. The threads wait at the
// barriers at three depths of their stacks, so that frames put back on
// another thread's would show. (Each level's part of the result is zero
// while its frame is intact.)
static __device__ __noinline__ double sync_at_depth(int depth) {
    if (depth == 0) {
        __syncthreads();
        return 0.0;
    }
    volatile double pad[64];
    pad[depth] = depth;
    return sync_at_depth(depth - 1) + pad[depth] - depth;
}

static __global__ void frames_kernel(int rounds, double* out) {
    __shared__ double slots[1024];
    double local[1024];
    const int n = blockDim.x;
    const int t = threadIdx.x;
    for (int i = 0; i < 1024; ++i) local[i] = t * 0.5 + i + blockIdx.x;
    double carried = t;
    for (int r = 0; r < rounds; ++r) {
        slots[t] = carried + local[(r * 7 + t) % 1024];
        carried = sync_at_depth(t % 3);
        carried += slots[(t + r + 1) % n];
        carried += sync_at_depth((t + r) % 3);
    }
    double sum = carried;
    for (int i = 0; i < 1024; ++i) sum += local[i];
    out[blockIdx.x * n + t] = sum;
}

std::vector<double> frames_reference(int blocks, int n, int rounds) {
    std::vector<double> out(static_cast<std::size_t>(blocks) * n);
    for (int b = 0; b < blocks; ++b) {
        std::vector<double> carried(n);
        for (int t = 0; t < n; ++t) carried[t] = t;
        for (int r = 0; r < rounds; ++r) {
            std::vector<double> slots(n);
            for (int t = 0; t < n; ++t) slots[t] = carried[t] + (t * 0.5 + (r * 7 + t) % 1024 + b);
            for (int t = 0; t < n; ++t) carried[t] = slots[(t + r + 1) % n];
        }
        for (int t = 0; t < n; ++t) {
            double sum = carried[t];
            for (int i = 0; i < 1024; ++i) sum += t * 0.5 + i + b;
            out[static_cast<std::size_t>(b) * n + t] = sum;
        }
    }
    return out;
}

TEST_F(StandIn, ThreadsThatShareAStackKeepTheirFrames) {
    cudahost_set_hardware_threads(16);
    ASSERT_TRUE(stacks_unmapped());
    const MapLimitRoot root(100);
    for (const bool serial : {false, true}) {
        cudahost_set_serial(serial);
        for (const int threads : {32, 256, 1024}) {
            SCOPED_TRACE(std::string(serial ? "serial, " : "") + std::to_string(threads) + " threads a block");
            const int blocks = 8, rounds = 3;
            DeviceArray<double> out(static_cast<std::size_t>(blocks) * threads);
            CUDAHOST_LAUNCH(frames_kernel, blocks, threads, 0, rounds, out.get());
            ASSERT_EQ(cudaGetLastError(), cudaSuccess);
            EXPECT_EQ(out.download(), frames_reference(blocks, threads, rounds));
            EXPECT_LE(cudahost_mapped_thread_stacks(), std::size_t{25});
        }
    }
}

// A block that fails while its threads share a stack (here one of its
// threads makes the next stack fail) unwinds each of them on its own frames:
// every thread that started runs its destructors, the launch fails with no
// memory, and the next one runs.
std::atomic<int> g_started{0};
std::atomic<int> g_unwound{0};

struct CountsUnwinding {
    int order = g_started.fetch_add(1);  // of the threads to start
    ~CountsUnwinding() { g_unwound.fetch_add(1); }
};

static __global__ void failing_kernel(int* out) {
    const CountsUnwinding counted;
    volatile char frame[4096];
    frame[threadIdx.x % 4096] = 1;
    if (counted.order == 10) cudahost_fail_thread_stacks(1);  // the twelfth thread's stack
    __syncthreads();
    out[threadIdx.x] = frame[threadIdx.x % 4096];
}

TEST_F(StandIn, ABlockThatFailsWhileItsThreadsShareAStackUnwindsThem) {
    ASSERT_TRUE(stacks_unmapped());
    const MapLimitRoot root(100);
    DeviceArray<int> out(256);
    g_started = 0;
    g_unwound = 0;
    CUDAHOST_LAUNCH(failing_kernel, 1, 256, 0, out.get());
    EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
    EXPECT_EQ(g_started.load(), 11);
    EXPECT_EQ(g_unwound.load(), 11);
    const RingRun next = run_ring(8, 256);
    EXPECT_EQ(next.status, cudaSuccess);
    EXPECT_TRUE(next.values_right);
}

// Under an address-space limit the stacks take no more than half of what the
// rest of the process leaves: the rest can still map the other half while
// the stacks are there. The threads of a block whose stacks do not fit in
// that half share one.
TEST_F(StandIn, StacksTakeNoMoreThanHalfOfTheAddressSpaceLeft) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit";
#endif
    EXPECT_EXIT(
        {
            // The workers in place first, with what they allocate, and the
            // stacks of that launch unmapped.
            cudahost_set_hardware_threads(16);
            if (run_ring(64, 1024).status != cudaSuccess || !stacks_unmapped()) _exit(2);
            const std::size_t before = mapped_bytes();
            struct rlimit limit;
            getrlimit(RLIMIT_AS, &limit);
            limit.rlim_cur = before + (std::size_t{2} << 30);
            if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
            const RingRun run = run_ring(64, 1024);
            if (run.status != cudaSuccess) _exit(4);
            if (!run.values_right) _exit(5);
            // Half of the 2 GiB (and of the 16 threads' first stacks, mapped
            // before), and those first stacks. They stay mapped for the next
            // launch: the other half is the rest's.
            if (run.peak_stacks * kStackSpan > (std::size_t{1} << 30) + 32 * kStackSpan) _exit(6);
            void* room = mmap(nullptr, (std::size_t{7} << 30) / 8, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            if (room == MAP_FAILED) _exit(7);
            munmap(room, (std::size_t{7} << 30) / 8);
            // Once they are unmapped, 600 MiB left give 300 MiB of stacks:
            // not the 1,024 of the next block.
            if (!stacks_unmapped()) _exit(11);
            limit.rlim_cur = mapped_bytes() + (std::size_t{600} << 20);
            if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(8);
            // 300 MiB of stacks: not the 1,024 of one block, whose threads
            // then share one stack; smaller blocks have theirs.
            for (const auto& [blocks, threads] : {std::pair{4, 1024}, std::pair{64, 128}}) {
                const RingRun run = run_ring(blocks, threads);
                if (run.status != cudaSuccess || !run.values_right) _exit(9);
                if (run.peak_stacks * kStackSpan > (std::size_t{300} << 20) + 32 * kStackSpan) _exit(10);
            }
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A process that forks while other threads launch barrier kernels, of one
// block (run on the launching thread) and of many (on the pool), while
// threads come and go and the store unmaps what they leave: every child
// launches barrier kernels of its own, on workers of its own, and ends well
// before its alarm; some wait until the stacks they have are all unmapped.
// The mapping limit leaves stacks for few blocks, so that blocks share
// stacks too.
TEST_F(StandIn, ForkedChildrenLaunchWhileTheParentLaunchesAndTrims) {
    cudahost_set_hardware_threads(12);
    ASSERT_TRUE(stacks_unmapped());
    const MapLimitRoot root(1200);  // 300 stacks
    std::atomic<bool> stop{false};
    std::atomic<bool> paused{false};
    std::atomic<int> wrong{0};
    std::atomic<long> launched{0};
    // AddressSanitizer's allocator (libasan of GCC 12) takes none of its
    // locks around a fork: a child forked while another thread is inside it
    // taking one (refilling its cache, as every thread does while it starts
    // or ends, or queueing what it freed) inherits that lock held and hangs
    // at its first allocation that needs it. No thread of the stand-in is in
    // the allocator at a fork (no launch is in flight then, and none of its
    // threads starts or ends); under the sanitizer the test keeps its own
    // threads out of it too: the first fork comes once they have started,
    // each of their launches and each passer-by's life holds `quiet` shared,
    // and each fork holds it alone (no new holder comes in while a fork
    // waits for it).
    std::shared_mutex quiet;
    std::atomic<bool> fork_waits{false};
    auto shared_quiet = [&] {
#if defined(__SANITIZE_ADDRESS__)
        while (fork_waits.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
        return std::shared_lock<std::shared_mutex>(quiet);
#else
        return std::shared_lock<std::shared_mutex>(quiet, std::defer_lock);
#endif
    };
    auto whole_quiet = [&] {
#if defined(__SANITIZE_ADDRESS__)
        fork_waits.store(true);
        std::unique_lock<std::shared_mutex> lock(quiet);
        fork_waits.store(false);
        return lock;
#else
        return std::unique_lock<std::shared_mutex>(quiet, std::defer_lock);
#endif
    };
    std::atomic<int> running{0};
    auto launcher = [&](int blocks, int threads) {
        running.fetch_add(1);
        while (!stop.load()) {
            if (paused.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            const auto lock = shared_quiet();
            const RingRun run = run_ring(blocks, threads, 2);
            if (run.status != cudaSuccess || !run.values_right) wrong.fetch_add(1);
            launched.fetch_add(1);
        }
    };
    // Threads that launch once and end: their stacks go back to the store.
    auto passers_by = [&] {
        running.fetch_add(1);
        while (!stop.load()) {
            {
                const auto lock = shared_quiet();
                std::thread([&] {
                    const RingRun run = run_ring(3, 64, 2);
                    if (run.status != cudaSuccess || !run.values_right) wrong.fetch_add(1);
                }).join();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    };
    std::vector<std::thread> threads;
    threads.emplace_back(launcher, 1, 256);
    threads.emplace_back(launcher, 24, 128);
    threads.emplace_back(launcher, 6, 512);
    threads.emplace_back(passers_by);
    // The first fork comes once they all run (past their start).
    while (running.load() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    // A fork copies AddressSanitizer's shadow too: fewer of them there.
#if defined(__SANITIZE_ADDRESS__)
    const int forks = 40;
#else
    const int forks = 120;
#endif
    // On a loaded machine a fork and its child take many times as long: the
    // forks stop after 90 s once 20 are made, well inside the case's limit.
    const auto budget = std::chrono::seconds(90);
    const int fewest_forks = 20;
    int made = 0;
    std::map<std::string, int> outcomes;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < forks; ++i) {
        if (i >= fewest_forks && std::chrono::steady_clock::now() - start > budget) break;
        // Now and then every launcher pauses for 0.7 s: the store's thread
        // unmaps the free stacks and the idle threads' first ones meanwhile.
        const auto elapsed = std::chrono::steady_clock::now() - start;
        paused.store(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() % 1500 > 800);
        auto lock = whole_quiet();
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            alarm(kChildLimit);
            const RingRun many = run_ring(16, 256);
            const RingRun one = run_ring(1, 512);
            if (many.status != cudaSuccess || !many.values_right || one.status != cudaSuccess || !one.values_right) {
                _exit(1);
            }
            // Every stack of the child, those the parent's threads had kept
            // included, is unmapped once idle: the store's thread runs there,
            // and no stack that a thread of the parent held is left behind.
            if (i % 30 != 0) _exit(0);
            _exit(stacks_unmapped() && fiber_stack_mappings() == 0 ? 0 : 2);
        }
        lock = {};
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ++outcomes[WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                                     : "signal " + std::to_string(WTERMSIG(status))];
        ++made;
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    stop.store(true);
    for (auto& t : threads) t.join();
    EXPECT_EQ(outcomes, (std::map<std::string, int>{{"exit 0", made}}));
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(launched.load(), 30);
}

static __global__ void napping_kernel(int* os_threads) {
    usleep(2000);
    os_threads[blockIdx.x] = static_cast<int>(gettid());
}

// Under an address-space limit the pool starts no more workers than take a
// quarter of what is left, at about 65 MiB each (their stacks and the 64 MiB
// heap that each thread's first allocation reserves): with 2 GiB left, 7
// besides the launching thread, on a machine of 64 hardware threads.
TEST_F(StandIn, UnderAnAddressSpaceLimitThePoolTakesAQuarterOfWhatIsLeft) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit";
#endif
    EXPECT_EXIT(
        {
            struct rlimit limit;
            getrlimit(RLIMIT_AS, &limit);
            limit.rlim_cur = mapped_bytes() + (std::size_t{2} << 30);
            if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(2);
            cudahost_set_hardware_threads(64);
            int* ids = nullptr;
            if (cudaMalloc(&ids, sizeof(int) * 256) != cudaSuccess) _exit(3);
            CUDAHOST_LAUNCH(napping_kernel, 256, 1, 0, ids);
            std::vector<int> threads_of_blocks(256);
            if (cudaMemcpy(threads_of_blocks.data(), ids, sizeof(int) * 256, cudaMemcpyDeviceToHost) != cudaSuccess) {
                _exit(4);
            }
            const std::size_t threads = std::set<int>(threads_of_blocks.begin(), threads_of_blocks.end()).size();
            _exit(threads >= 2 && threads <= 8 ? 0 : 5);
        },
        ::testing::ExitedWithCode(0), "");
}

// Stacks that no block holds go back to the host once the pool is idle.
TEST_F(StandIn, IdleStacksAreUnmapped) {
    cudahost_set_hardware_threads(16);
    const RingRun run = run_ring(32, 1024);
    ASSERT_EQ(run.status, cudaSuccess);
    EXPECT_GE(cudahost_mapped_thread_stacks(), std::size_t{1024});
    EXPECT_TRUE(stacks_unmapped());
}

// A process allowed on two CPUs (as `taskset -c 0,1` starts it) runs its
// blocks on two threads, whatever the machine has.
TEST_F(StandIn, ThePoolFollowsTheCpusTheProcessMayRunOn) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const int allowed = run_on_first_cpus(2);
            if (allowed == 0) _exit(3);
            if (processors() != allowed) _exit(4);
            const RingRun run = run_ring(400, 64);
            if (run.status != cudaSuccess || !run.values_right) _exit(5);
            _exit(run.os_threads <= static_cast<std::size_t>(allowed) ? 0 : 6);
        },
        ::testing::ExitedWithCode(0), "");
}

// A thread whose further stacks were refused shares one for the rest of
// that launch only: at its next launch it asks again, and gets them when
// they fit. One block of 256 threads on the launching thread, first under a
// mapping limit that leaves no room (its threads share a stack), then under
// the machine's own.
TEST_F(StandIn, AThreadRefusedItsStacksAsksAgainAtItsNextLaunch) {
    cudahost_set_serial(1);
    ASSERT_TRUE(stacks_unmapped());
    {
        const MapLimitRoot root(100);
        const RingRun shared = run_ring(1, 256);
        ASSERT_EQ(shared.status, cudaSuccess);
        EXPECT_TRUE(shared.values_right);
        EXPECT_LT(shared.peak_stacks, std::size_t{256});
    }
    const RingRun own = run_ring(1, 256);
    ASSERT_EQ(own.status, cudaSuccess);
    EXPECT_TRUE(own.values_right);
    EXPECT_GE(own.peak_stacks, std::size_t{256});
}

// The pool is ready once every worker it started runs: none is still
// starting when the launch that made it has begun (a fork then finds no
// thread half-started). On one CPU a worker that the pool did not wait for
// would not have run yet.
TEST_F(StandIn, APoolIsReadyOnceAllItsWorkersHaveStarted) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (run_on_first_cpus(1) == 0) _exit(3);
            cudahost_set_hardware_threads(6);
            if (cudahost_pool_workers(nullptr) != 0) _exit(4);
            const RingRun run = run_ring(2, 32);
            int started = -1;
            const int workers = cudahost_pool_workers(&started);
            if (run.status != cudaSuccess || !run.values_right) _exit(5);
            _exit(workers == 5 && started == workers ? 0 : 6);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
