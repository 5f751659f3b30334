// A process that forks: the fork takes short locks only and waits for no
// launch, the child goes on with what its one thread can reach, and device
// code that forks stops the process with a message.
#include "common.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs the trial program (fork_trial.cpp) and returns its exit status, or
// -1 when it did not exit.
int run_trial(long spin, unsigned alarm_seconds) {
    const std::string command = std::string(CUDAHOST_FORK_TRIAL) + " " + std::to_string(spin) + " " +
                                std::to_string(alarm_seconds) + " 2>/dev/null";
    const int status = std::system(command.c_str());
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A fresh process forks while another of its threads makes the process's
// first calls of the runtime: the fork meets those calls at every moment of
// them, and every child makes the same calls at once. A child that found
// state half-made by the other thread (a call's first-use record "in
// progress" for ever, a lock that thread held) would hang until its alarm.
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
        const int outcome = run_trial((trials % 24) * 20000L, kChildLimit);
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
