// A process that forks: the fork takes short locks only and waits for no
// launch, no unmapping, no build of the pool and no sweep of device memory's
// protection; the child goes on with what its one thread can reach, and a
// fork that the child could not go on from (from device code, or from a
// signal handler while its thread starts the pool's threads) stops the
// process with a message.
#include "common.h"

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kUnderSanitizer = true;
#else
constexpr bool kUnderSanitizer = false;
#endif

// Runs the trial program (fork_trial.cpp) and returns its exit status, or
// -1 when it did not exit.
int run_trial(long spin, unsigned alarm_seconds, unsigned pause_microseconds) {
    const std::string command = std::string(CUDAHOST_FORK_TRIAL) + " " + std::to_string(spin) + " " +
                                std::to_string(alarm_seconds) + " " + std::to_string(pause_microseconds) +
                                " 2>/dev/null";
    const int status = std::system(command.c_str());
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A fresh process forks while another of its threads makes the process's
// first calls of the runtime: the fork meets those calls at every moment of
// them, and every child makes the same calls at once. A child that found
// state half-made by the other thread (a call's first-use record "in
// progress" for ever, a lock that thread held) would hang until its alarm.
// Every other fork holds its locks for 20 ms (a test pause), so that the
// thread's next call that takes one of them waits there, whatever it had
// half-made first: a call's record made at its first use under the lock of
// the call counters' names hung three in four of those children (one in
// eight of the others, on a loaded machine), and every run of this test.
TEST(StandInFork, AChildForkedWhileAnotherThreadMakesTheFirstCallsMakesThemToo) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator takes none of its locks around a fork: a child forked while the other "
                    "thread allocates can hang in it";
#endif
    // About one child in twenty hung before the calls' records were made
    // when the library loads: 160 trials on a quiet machine, fewer (at least
    // 20) where a minute does not suffice for them.
    std::map<int, int> outcomes;
    int trials = 0;
    const auto start = std::chrono::steady_clock::now();
    while (trials < 160 && (trials < 20 || std::chrono::steady_clock::now() - start < std::chrono::seconds(60))) {
        // The fork starts from 0 to about 2 ms into the other thread's calls.
        const int outcome = run_trial((trials % 24) * 20000L, kChildLimit, trials % 2 == 0 ? 20000 : 0);
        ++outcomes[outcome];
        ++trials;
        if (outcome != 0) break;  // 2: a child hung
    }
    EXPECT_EQ(outcomes, (std::map<int, int>{{0, trials}}));
}

// Set by the forking thread once its fork has returned: a kernel waits for
// it, as device code may wait for host work.
std::atomic<int> g_released{0};
std::atomic<int> g_kernel_waits{0};

static __global__ void waiting_kernel(int* out) {
    if (blockIdx.x == 0 && threadIdx.x == 0) {
        g_kernel_waits.store(1);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kChildLimit);
        while (g_released.load() == 0 && std::chrono::steady_clock::now() < deadline) usleep(100);
        out[0] = g_released.load() != 0 ? 1 : -1;
    }
    __syncthreads();
}

static __global__ void add_one_kernel(int* values) {
    values[blockIdx.x * blockDim.x + threadIdx.x] += 1;
    __syncthreads();
}

// The child's own work: a launch of several blocks on a stream of its own,
// after a device-wide synchronisation (which goes through the streams of the
// parent's threads too). True when it computed right.
bool child_computes() {
    if (cudaDeviceSynchronize() != cudaSuccess) return false;
    cudaStream_t stream = nullptr;
    int* values = nullptr;
    bool ok = cudaStreamCreate(&stream) == cudaSuccess && cudaMalloc(&values, 8 * 64 * sizeof(int)) == cudaSuccess;
    ok = ok && cudaMemsetAsync(values, 0, 8 * 64 * sizeof(int), stream) == cudaSuccess;
    if (ok) CUDAHOST_LAUNCH(add_one_kernel, 8, 64, stream, values);
    std::vector<int> host(8 * 64, 0);
    ok = ok && cudaGetLastError() == cudaSuccess &&
         cudaMemcpyAsync(host.data(), values, host.size() * sizeof(int), cudaMemcpyDeviceToHost, stream) ==
             cudaSuccess &&
         cudaStreamSynchronize(stream) == cudaSuccess;
    for (int v : host) ok = ok && v == 1;
    return ok;
}

class StandInForkDuringALaunch : public StandIn, public ::testing::WithParamInterface<bool> {};

// A fork while another thread's kernel waits for what the forking thread
// does after the fork returns: the fork waits for no launch (a GPU's fork
// returns at once too), so the kernel is released; the child drops that
// launch and computes on its own. Eager streams (the launching thread runs
// the kernel) and deferred ones (the thread that synchronises the stream
// runs it, holding the stream's drain).
TEST_P(StandInForkDuringALaunch, TheForkReturnsAndTheChildComputes) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "under the sanitizer a fork waits for the launches in flight";
#endif
    const bool deferred = GetParam();
    cudahost_set_deferred(deferred ? 1 : 0);
    cudahost_set_hardware_threads(4);
    g_released.store(0);
    g_kernel_waits.store(0);
    DeviceArray<int> out(1);
    out.fill(0);
    cudaStream_t stream = nullptr;
    ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
    std::thread launcher([&] {
        CUDAHOST_LAUNCH(waiting_kernel, 4, 64, stream, out.get());
        (void)cudaStreamSynchronize(stream);  // runs the kernel, when deferred
    });
    while (g_kernel_waits.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(kChildLimit);
        _exit(child_computes() ? 0 : 1);
    }
    g_released.store(1);
    launcher.join();
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(out.download(), std::vector<int>{1});
    EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

INSTANTIATE_TEST_SUITE_P(Streams, StandInForkDuringALaunch, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Deferred" : "Eager";
                         });

// The permissions of the mapping that holds `address` ("---p", "rw-p", ...),
// or "" when none does.
std::string permissions_at(const void* address) {
    const auto a = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        unsigned long first = 0;
        unsigned long last = 0;
        char permissions[5] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &first, &last, permissions) == 3 && a >= first && a < last) {
            return permissions;
        }
    }
    return "";
}

// Clears the test pauses however the test ends.
struct TestPauses {
    ~TestPauses() {
        for (int point : {CUDAHOST_PAUSE_FORK_PREPARED, CUDAHOST_PAUSE_REGION_UNMAP, CUDAHOST_PAUSE_WORKER_START,
                          CUDAHOST_PAUSE_PROTECTION_SWEEP}) {
            cudahost_set_test_pause(point, 0);
        }
    }
};

// Waits until `ready` holds (for up to kWaitLimit).
bool wait_until(const std::function<bool()>& ready) {
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (!ready() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ready();
}

// One thread is held inside work that a fork must not wait for: the unmap of
// a large freed block, the start of the workers of a pool it builds, or a
// sweep of device memory's protection (strict processes) that opens it for a
// kernel. The fork returns while that thread is still held (a fork that
// waited for it would return only once the pause ran out), and the child
// computes; it holds no mapping of the block being unmapped (a mapping that
// it would not know of) and its device memory is protected, whatever the
// sweep had reached. The parent then finishes that work as usual.
struct HeldWork {
    const char* name;
    int point;
    bool under_sanitizer;  // whose fork waits for launches in flight, such as one that builds the pool
};

TEST_F(StandIn, AForkWaitsForNoThreadThatUnmapsBuildsThePoolOrSweepsTheProtection) {
    const HeldWork cases[] = {
        {"unmap of a freed block", CUDAHOST_PAUSE_REGION_UNMAP, true},
        {"start of a pool's workers", CUDAHOST_PAUSE_WORKER_START, false},
        {"sweep of the protection", CUDAHOST_PAUSE_PROTECTION_SWEEP, true},
    };
    const TestPauses clear;
    for (const HeldWork& held : cases) {
        SCOPED_TRACE(held.name);
        if (kUnderSanitizer && !held.under_sanitizer) continue;
        cudahost_set_hardware_threads(0);
        DeviceArray<int> values(8 * 64);
        values.fill(0);
        void* big = nullptr;
        constexpr std::size_t kBig = std::size_t{256} << 20;  // a region of its own
        if (held.point == CUDAHOST_PAUSE_REGION_UNMAP) {
            ASSERT_EQ(cudaMalloc(&big, kBig), cudaSuccess);
            ASSERT_EQ(cudaMemset(big, 1, kBig), cudaSuccess);  // every page touched
            ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        }
        // A pool sized anew is built at the next launch.
        if (held.point == CUDAHOST_PAUSE_WORKER_START) cudahost_set_hardware_threads(5);
        EXPECT_EQ(permissions_at(values.get()), "---p");  // outside CUDA work
        cudahost_set_test_pause(held.point, 60'000'000);
        std::thread worker([&] {
            if (held.point == CUDAHOST_PAUSE_REGION_UNMAP) {
                EXPECT_EQ(cudaFree(big), cudaSuccess);
                return;
            }
            cudaStream_t stream = nullptr;
            ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
            CUDAHOST_LAUNCH(add_one_kernel, 8, 64, stream, values.get());
            EXPECT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
            EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
        });
        ASSERT_TRUE(wait_until([&] { return cudahost_test_paused(held.point) > 0; }));
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            alarm(kChildLimit);
            bool ok = permissions_at(values.get()) == "---p";
            if (big != nullptr) ok = ok && permissions_at(big).empty();
            ok = ok && child_computes() && permissions_at(values.get()) == "---p";
            _exit(ok ? 0 : 1);
        }
        EXPECT_GT(cudahost_test_paused(held.point), 0) << "the fork returned only once the held thread went on";
        cudahost_set_test_pause(held.point, 0);
        worker.join();
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        EXPECT_EQ(permissions_at(values.get()), "---p");
        const int added = held.point == CUDAHOST_PAUSE_REGION_UNMAP ? 0 : 1;
        EXPECT_EQ(values.download(), std::vector<int>(8 * 64, added));
    }
}

// A signal handler that forks, on a thread that waits for its own launch (in
// the pool, whose workers run the launch's blocks). The fork does not wait
// for that launch (under the sanitizer, whose fork waits for the launches in
// flight, it waits for the workers' part only), the parent's launch goes on,
// and a child that returns from the handler into the launch, whose blocks
// ran on threads it does not have, stops at once with a message.
std::atomic<int> g_handler{0};  // 1: the handler runs, 2: it has forked (parent)
std::atomic<pid_t> g_handler_child{0};
int g_child_stderr = -1;
std::atomic<int> g_worker_blocks{0};
std::atomic<int> g_launcher_blocks{0};

void fork_from_handler(int) {
    g_handler.store(1);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(g_child_stderr, STDERR_FILENO);
        alarm(kChildLimit);
        return;  // into the launch
    }
    g_handler_child.store(pid);
    g_handler.store(2);
}

// The state letter of a thread of this process (R, S, ...).
char thread_state(pid_t tid) {
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto end = stat.rfind(')');
    return end == std::string::npos || end + 2 >= stat.size() ? '?' : stat[end + 2];
}

// Blocks of one thread: the launching thread's end at once, once a worker
// holds one of the others; a worker's first holds the launch in flight until
// the handler has forked (under the sanitizer, until it runs: that fork
// waits for the workers' part).
static __global__ void held_launch_kernel(int launcher, int* out) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    if (static_cast<int>(gettid()) == launcher) {
        while (g_worker_blocks.load() == 0 && std::chrono::steady_clock::now() < deadline) sched_yield();
        g_launcher_blocks.fetch_add(1);
    } else if (g_worker_blocks.fetch_add(1) == 0) {
        const int until = kUnderSanitizer ? 1 : 2;
        while (g_handler.load() < until && std::chrono::steady_clock::now() < deadline) usleep(100);
    }
    out[blockIdx.x] = 1;
}

TEST_F(StandIn, AForkFromASignalHandlerWhileItsThreadWaitsForItsLaunchReturnsAndItsChildStops) {
    cudahost_set_hardware_threads(4);
    g_handler.store(0);
    g_handler_child.store(0);
    g_worker_blocks.store(0);
    g_launcher_blocks.store(0);
    char path[] = "/tmp/cudahost_fork_child_XXXXXX";
    g_child_stderr = mkstemp(path);
    ASSERT_GE(g_child_stderr, 0);
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = fork_from_handler;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    DeviceArray<int> out(2);
    out.fill(0);
    std::atomic<pid_t> launcher{0};
    std::thread launching([&] {
        launcher.store(static_cast<pid_t>(gettid()));
        cudaStream_t stream = nullptr;
        ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
        CUDAHOST_LAUNCH(held_launch_kernel, 2, 1, stream, static_cast<int>(gettid()), out.get());
        EXPECT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
        EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
    });
    // The launching thread sleeps once it has left its blocks (in them it
    // yields, runnable): it then waits for the worker's block.
    ASSERT_TRUE(wait_until([&] { return g_worker_blocks.load() > 0; }));
    ASSERT_TRUE(wait_until([&] {
        for (int i = 0; i < 3; ++i) {
            if (thread_state(launcher.load()) != 'S') return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }));
    ASSERT_EQ(pthread_kill(launching.native_handle(), SIGUSR1), 0);
    launching.join();
    EXPECT_EQ(g_handler.load(), 2);
    EXPECT_EQ(out.download(), (std::vector<int>{1, 1}));
    int status = 0;
    ASSERT_EQ(waitpid(g_handler_child.load(), &status, 0), g_handler_child.load());
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << "status " << status;
    std::ifstream written(path);
    const std::string text((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("cudahost: this process was forked by a thread that was waiting for its own launch"),
              std::string::npos)
        << text;
    sigaction(SIGUSR1, &previous, nullptr);
    close(g_child_stderr);
    unlink(path);
}

// Device code that forks, on the launching thread, on a worker of the pool
// and on a thread that drains a deferred stream: the process stops with a
// message that names the cause (a GPU's device code cannot fork, and the
// child could not finish the launch).
std::atomic<int> g_forks{0};

static __global__ void forking_kernel(int launching_thread, int on_a_worker) {
    usleep(500);
    const bool here = !on_a_worker || static_cast<int>(gettid()) != launching_thread;
    if (here && threadIdx.x == 0 && g_forks.fetch_add(1) == 0) {
        if (fork() == 0) _exit(0);
    }
    __syncthreads();
}

// A signal handler that forks while its thread starts the workers of a pool
// (held at their start): the child would wait for ever for them, so the
// process stops with a message before the fork.
void fork_and_leave(int) {
    if (fork() == 0) _exit(0);
}

TEST_F(StandIn, AForkFromASignalHandlerWhileItsThreadStartsThePoolStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            const TestPauses clear;
            struct sigaction action {};
            action.sa_handler = fork_and_leave;
            sigemptyset(&action.sa_mask);
            sigaction(SIGUSR1, &action, nullptr);
            cudahost_set_hardware_threads(5);
            cudahost_set_test_pause(CUDAHOST_PAUSE_WORKER_START, 60'000'000);
            std::thread launching([] {
                DeviceArray<int> values(8 * 64);
                CUDAHOST_LAUNCH(add_one_kernel, 8, 64, 0, values.get());
                (void)cudaDeviceSynchronize();
            });
            // It waits for the workers it started, all of them held.
            if (wait_until([] { return cudahost_test_paused(CUDAHOST_PAUSE_WORKER_START) == 4; })) {
                pthread_kill(launching.native_handle(), SIGUSR1);
            }
            launching.join();
        },
        "fork\\(\\) called while this thread starts or stops the threads of the worker pool");
}

TEST_F(StandIn, AForkFromDeviceCodeStopsTheProcessNamingTheCause) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* message = "fork\\(\\) called from device code";
    EXPECT_DEATH(
        {
            CUDAHOST_LAUNCH(forking_kernel, 1, 32, 0, static_cast<int>(gettid()), 0);
            (void)cudaDeviceSynchronize();
        },
        message);
    EXPECT_DEATH(
        {
            cudahost_set_hardware_threads(4);
            CUDAHOST_LAUNCH(forking_kernel, 64, 32, 0, static_cast<int>(gettid()), 1);
            (void)cudaDeviceSynchronize();
        },
        message);
    EXPECT_DEATH(
        {
            cudahost_set_deferred(1);
            CUDAHOST_LAUNCH(forking_kernel, 2, 32, 0, static_cast<int>(gettid()), 0);
            (void)cudaDeviceSynchronize();
        },
        message);
}

}  // namespace
