// One trial of a fork in a fresh process (test_fork.cpp runs it many times):
// a thread makes the process's first calls of the runtime while the main
// thread forks, and the child then makes the same calls itself. argv[1]
// spins the main thread for that many iterations first, to spread the moment
// of the fork over the thread's calls; the fork then holds every lock it
// takes for argv[3] microseconds (cudahost_set_test_pause), so that the
// thread's next call that takes one of them waits there, whatever it was
// doing first (a call's first-use record half-made, say), when the process
// forks.
//
// Exit status: 0 when the child computed right, 1 when it computed wrong, 2
// when it hung (killed by its alarm of argv[2] seconds), 3 when its thread's
// calls failed in the parent, 4 when the fork failed.
#include <cuda_runtime.h>
#include <cudahost/hooks.h>
#include <cudahost/launch.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "tile_sum.h"

#define CUDAHOST_LAUNCH(kernel, grid, block, stream, ...) \
    ::cudahost::launch(#kernel, kernel, dim3(grid), dim3(block), stream, ##__VA_ARGS__)

namespace {

// Every entry point of the runtime that a compute reaches, once: true when
// all succeed and the sums are right.
bool first_calls() {
    constexpr int kBlocks = 16;
    int count = 0;
    int device = -1;
    cudaDeviceProp prop;
    int attribute = 0;
    int version = 0;
    std::size_t free = 0;
    std::size_t total = 0;
    bool ok = cudaGetDeviceCount(&count) == cudaSuccess && count > 0;
    ok = ok && cudaSetDevice(0) == cudaSuccess && cudaGetDevice(&device) == cudaSuccess;
    ok = ok && cudaGetDeviceProperties(&prop, 0) == cudaSuccess;
    ok = ok && cudaDeviceGetAttribute(&attribute, cudaDevAttrMultiProcessorCount, 0) == cudaSuccess;
    ok = ok && cudaRuntimeGetVersion(&version) == cudaSuccess && cudaDriverGetVersion(&version) == cudaSuccess;
    ok = ok && cudaMemGetInfo(&free, &total) == cudaSuccess;
    constexpr long long kValues = kBlocks * 1024LL;
    std::vector<double> host(kValues);
    for (std::size_t i = 0; i < host.size(); ++i) host[i] = static_cast<double>(i % 97);
    double* in = nullptr;
    double* out = nullptr;
    cudaStream_t stream = nullptr;
    ok = ok && cudaMalloc(&in, host.size() * sizeof(double)) == cudaSuccess;
    ok = ok && cudaMalloc(&out, kBlocks * sizeof(double)) == cudaSuccess;
    ok = ok && cudaMemset(out, 0, kBlocks * sizeof(double)) == cudaSuccess;
    ok = ok && cudaMemcpy(in, host.data(), host.size() * sizeof(double), cudaMemcpyHostToDevice) == cudaSuccess;
    ok = ok && cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking) == cudaSuccess;
    ok = ok && cudaDeviceSynchronize() == cudaSuccess;
    if (ok) {
        CUDAHOST_LAUNCH(tile_sum_kernel, kBlocks, 128, stream, in, out, kValues);
        ok = cudaPeekAtLastError() == cudaSuccess && cudaGetLastError() == cudaSuccess;
    }
    std::vector<double> sums(kBlocks, -1.0);
    ok = ok && cudaMemsetAsync(in, 0, sizeof(double), stream) == cudaSuccess;
    ok = ok && cudaMemcpyAsync(sums.data(), out, kBlocks * sizeof(double), cudaMemcpyDeviceToHost, stream) == cudaSuccess;
    ok = ok && cudaStreamSynchronize(stream) == cudaSuccess;
    for (int b = 0; ok && b < kBlocks; ++b) {
        double expected = 0.0;  // integers: exact in any order
        for (int i = 0; i < 1024; ++i) expected += host[static_cast<std::size_t>(b) * 1024 + i];
        ok = sums[static_cast<std::size_t>(b)] == expected;
    }
    cudaFuncAttributes attributes;
    ok = ok && cudaFuncGetAttributes(&attributes, reinterpret_cast<const void*>(&tile_sum_kernel)) == cudaSuccess;
    int blocks = 0;
    ok = ok && cudaOccupancyMaxActiveBlocksPerMultiprocessor(
                   &blocks, reinterpret_cast<const void*>(&tile_sum_kernel), 128, 0) == cudaSuccess;
    if (stream != nullptr) ok = cudaStreamDestroy(stream) == cudaSuccess && ok;
    if (in != nullptr) ok = cudaFree(in) == cudaSuccess && ok;
    if (out != nullptr) ok = cudaFree(out) == cudaSuccess && ok;
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    const long spin = argc > 1 ? std::atol(argv[1]) : 0;
    const unsigned alarm_seconds = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 60;
    const unsigned pause = argc > 3 ? static_cast<unsigned>(std::atol(argv[3])) : 0;
    cudahost_set_test_pause(CUDAHOST_PAUSE_FORK_PREPARED, pause);

    // Both threads run before the thread's calls begin.
    std::atomic<bool> running{false};
    std::atomic<bool> go{false};
    std::atomic<bool> thread_ok{false};
    std::thread first([&] {
        running.store(true, std::memory_order_release);
        while (!go.load(std::memory_order_acquire)) {
        }
        thread_ok.store(first_calls());
    });
    while (!running.load(std::memory_order_acquire)) {
    }
    go.store(true, std::memory_order_release);
    for (volatile long i = 0; i < spin; i = i + 1) {
    }
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(alarm_seconds);
        _exit(first_calls() ? 0 : 1);
    }
    first.join();
    if (pid < 0) return 4;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return 4;
    if (WIFSIGNALED(status)) return WTERMSIG(status) == SIGALRM ? 2 : 1;
    if (WEXITSTATUS(status) != 0) return 1;
    return thread_ok.load() ? 0 : 3;
}
