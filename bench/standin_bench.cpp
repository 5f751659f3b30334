// Costs of the CPU stand-in of the CUDA runtime (host build only): fiber
// switches, launch overhead per block, barrier cost per thread (on stacks of
// their own, and with frames of a kilobyte on stacks of their own or on one
// shared stack), a shared-memory reduction kernel against a plain loop, and
// the device memory's allocation and free-memory query.
//
//   standin_bench [Google Benchmark flags] [--quick: --benchmark_min_time=0.01 unless given]
#if defined(ORBELIX_DEVICE_HOST)

#include <benchmark/benchmark.h>
#include <cuda_runtime.h>
#include <cudahost/hooks.h>


// Starts a kernel through the stand-in: kernel<<<grid, block, 0, stream>>>(args).
#define CUDAHOST_LAUNCH(kernel, grid, block, stream, ...) \
    ::cudahost::launch(#kernel, kernel, dim3(grid), dim3(block), stream, ##__VA_ARGS__)

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include "bench/quick_flag.h"
#include "cudahost/tests/tile_sum.h"

namespace {

void check(cudaError_t status, const char* what) {
    if (status != cudaSuccess) {
        std::fprintf(stderr, "%s: %s\n", what, cudaGetErrorString(status));
        std::abort();
    }
}

static __global__ void barrier_kernel(int rounds, int* sink) {
    int v = threadIdx.x;
    for (int r = 0; r < rounds; ++r) {
        __syncthreads();
        v += r;
    }
    if (v == -1) *sink = v;
}

static __global__ void empty_kernel(int* sink) {
    if (threadIdx.x == 0xFFFFFFFFu) *sink = 0;
}

int* sink() {
    static int* p = [] {
        int* d = nullptr;
        check(cudaMalloc(&d, sizeof(int)), "cudaMalloc");
        return d;
    }();
    return p;
}

// One block of two threads on the calling thread: every barrier is a
// suspension and a resumption of each thread, i.e. four fiber switches.
void BM_FiberSwitch(benchmark::State& state) {
    cudahost_set_serial(1);
    const int rounds = 10000;
    for (auto _ : state) {
        CUDAHOST_LAUNCH(barrier_kernel, 1, 2, 0, rounds, sink());
    }
    check(cudaGetLastError(), "launch");
    cudahost_set_serial(0);
    state.SetItemsProcessed(state.iterations() * rounds * 4);
    state.counters["ns_per_switch"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * rounds * 4,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FiberSwitch)->Unit(benchmark::kMillisecond)->UseRealTime();

// Blocks of one thread that do nothing: the per-block cost of the runner.
void BM_LaunchPerBlock(benchmark::State& state) {
    const int blocks = static_cast<int>(state.range(0));
    cudahost_set_serial(static_cast<int>(state.range(1)));
    for (auto _ : state) {
        CUDAHOST_LAUNCH(empty_kernel, blocks, 1, 0, sink());
    }
    check(cudaGetLastError(), "launch");
    cudahost_set_serial(0);
    state.counters["ns_per_block"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * blocks,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LaunchPerBlock)
    ->ArgNames({"blocks", "serial"})
    ->Args({1, 0})
    ->Args({64, 0})
    ->Args({4096, 0})
    ->Args({4096, 1})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// Blocks of 128 threads crossing 100 barriers, all cores.
void BM_BarrierPerThread(benchmark::State& state) {
    const int blocks = 256, threads = 128, rounds = 100;
    cudahost_set_serial(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        CUDAHOST_LAUNCH(barrier_kernel, blocks, threads, 0, rounds, sink());
    }
    check(cudaGetLastError(), "launch");
    cudahost_set_serial(0);
    state.counters["ns_per_thread_barrier"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * blocks * threads * rounds,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BarrierPerThread)->ArgName("serial")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A thread that keeps a kilobyte of its own across every barrier, as kernels
// with per-thread arrays do.
static __global__ void frames_kernel(int rounds, int* sink) {
    volatile int local[256];
    for (int i = 0; i < 256; ++i) local[i] = static_cast<int>(threadIdx.x) + i;
    int v = 0;
    for (int r = 0; r < rounds; ++r) {
        __syncthreads();
        v += local[(r + threadIdx.x) % 256];
    }
    if (v == -1) *sink = v;
}

// Blocks of 128 threads crossing 100 barriers with a kilobyte of frames each,
// all cores, in a fast process (as real work runs); `shared` 1 reads a
// mapping limit that leaves no stacks for the blocks (vm.max_map_count 100,
// through the host-root hook), so that each block's threads share one stack
// and copy their frames at every barrier.
void BM_BarrierWithFrames(benchmark::State& state) {
    const int blocks = 256, threads = 128, rounds = 100;
    const bool shared = state.range(0) != 0;
    cudahost_set_strict(0);
    const std::filesystem::path root = std::filesystem::temp_directory_path() / "standin-bench-maps";
    if (shared) {
        std::filesystem::create_directories(root / "proc" / "sys" / "vm");
        std::ofstream(root / "proc" / "sys" / "vm" / "max_map_count") << "100\n";
        cudahost_set_host_root(root.c_str());
    }
    for (auto _ : state) {
        CUDAHOST_LAUNCH(frames_kernel, blocks, threads, 0, rounds, sink());
    }
    check(cudaGetLastError(), "launch");
    if (shared) {
        cudahost_set_host_root(nullptr);
        std::filesystem::remove_all(root);
    }
    cudahost_set_strict(1);
    state.counters["ns_per_thread_barrier"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * blocks * threads * rounds,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BarrierWithFrames)->ArgName("shared")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr long long kReduceN = 1 << 22;

std::vector<double>& reduce_input() {
    static std::vector<double> x = [] {
        std::vector<double> v(kReduceN);
        for (long long i = 0; i < kReduceN; ++i) v[i] = static_cast<double>(i % 1000) * 0.5;
        return v;
    }();
    return x;
}

void BM_ReduceKernel(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    const long long blocks = (kReduceN + 1023) / 1024;
    double *in = nullptr, *partial = nullptr;
    check(cudaMalloc(&in, kReduceN * sizeof(double)), "cudaMalloc");
    check(cudaMalloc(&partial, blocks * sizeof(double)), "cudaMalloc");
    check(cudaMemcpy(in, reduce_input().data(), kReduceN * sizeof(double), cudaMemcpyHostToDevice), "copy");
    std::vector<double> host(blocks);
    double total = 0.0;
    for (auto _ : state) {
        CUDAHOST_LAUNCH(tile_sum_kernel, blocks, threads, 0, in, partial, kReduceN);
        check(cudaMemcpy(host.data(), partial, blocks * sizeof(double), cudaMemcpyDeviceToHost), "copy");
        total = std::accumulate(host.begin(), host.end(), 0.0);
        benchmark::DoNotOptimize(total);
    }
    check(cudaGetLastError(), "launch");
    cudaFree(in);
    cudaFree(partial);
    state.SetBytesProcessed(state.iterations() * kReduceN * static_cast<long long>(sizeof(double)));
}
BENCHMARK(BM_ReduceKernel)->ArgName("threads")->Arg(128)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReduceLoop(benchmark::State& state) {
    const auto& x = reduce_input();
    for (auto _ : state) {
        double total = 0.0;
        for (double v : x) total += v;
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(state.iterations() * kReduceN * static_cast<long long>(sizeof(double)));
}
BENCHMARK(BM_ReduceLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

// cudaMalloc and cudaFree of one block in a fast process (the installed
// module's mode: no fill, no protection), the block never touched: the cost
// of the device's bookkeeping and of asking the host for the memory, not of
// faulting pages in.
void BM_MallocFree(benchmark::State& state) {
    cudahost_set_strict(0);
    const auto bytes = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        void* p = nullptr;
        check(cudaMalloc(&p, bytes), "cudaMalloc");
        check(cudaFree(p), "cudaFree");
    }
    cudahost_set_strict(1);
}
BENCHMARK(BM_MallocFree)->ArgName("bytes")->Arg(256)->Arg(1 << 20)->Arg(64 << 20)->Arg(512 << 20)->UseRealTime();

// cudaMemGetInfo with `live` MiB of device memory in use, half of it touched.
void BM_MemGetInfo(benchmark::State& state) {
    const auto live = static_cast<std::size_t>(state.range(0)) << 20;
    void* p = nullptr;
    if (live > 0) {
        check(cudaMalloc(&p, live), "cudaMalloc");
        check(cudaMemset(p, 0, live / 2), "cudaMemset");
        check(cudaDeviceSynchronize(), "cudaDeviceSynchronize");
    }
    for (auto _ : state) {
        std::size_t free_bytes = 0;
        std::size_t total_bytes = 0;
        check(cudaMemGetInfo(&free_bytes, &total_bytes), "cudaMemGetInfo");
        benchmark::DoNotOptimize(free_bytes);
    }
    check(cudaFree(p), "cudaFree");
}
BENCHMARK(BM_MemGetInfo)->ArgName("live_MiB")->Arg(0)->Arg(1024)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    const bool quick = orbelix::bench::take_quick_flag(argc, argv);
    std::vector<char*> args(argv, argv + argc);
    bool timed = false;
    for (char* arg : args) {
        timed = timed || std::strncmp(arg, "--benchmark_min_time", 20) == 0;
    }
    std::string min_time = "--benchmark_min_time=0.01";
    if (quick && !timed) {
        args.push_back(min_time.data());
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

#else

#include <cstdio>

int main() {
    std::puts("standin_bench measures the CPU stand-in of the CUDA runtime; it has nothing to run in the cuda build");
    return 0;
}

#endif
