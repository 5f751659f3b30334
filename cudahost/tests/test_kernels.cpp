// Device-code semantics of the stand-in: barriers, shared memory, atomics,
// built-in indices, kernel arguments, per-thread stacks, concurrency.
#include "common.h"
#include "tile_sum.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <numeric>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace {

// Modes under which the block-level semantics must not change.
struct Mode {
    const char* name;
    // Passed to cudahost_set_shuffle by apply, always with the fixed seed 12345.
    bool shuffle;
    bool serial;
    bool fill_shared;
};
// Five modes, the last with all three switches on; each test below that loops over kModes runs its
// kernel under every mode and expects the same result from each.
const Mode kModes[] = {
    {"parallel", false, false, false},
    {"shuffled", true, false, false},
    {"serial", false, true, false},
    {"nan-shared", false, false, true},
    {"serial-nan-shared-shuffled", true, true, true},
};

// Sets all three switches on each call, so a mode never keeps a switch left on by the mode before
// it.
void apply(const Mode& m) {
    cudahost_set_shuffle(m.shuffle, 12345);
    cudahost_set_serial(m.serial);
    cudahost_set_nan_fill_shared(m.fill_shared);
}

// ---------------------------------------------------------------------------
// Barrier: threads pass values around a ring in shared memory; before each
// round the threads beyond that round's live count exit, and the barrier
// must not wait for them.
// ---------------------------------------------------------------------------
static __global__ void ring_kernel(const int* live_counts, int rounds, long long* out) {
    // Sized for the largest block of 1024 threads and indexed by the flattened thread index, so
    // 2-D and 3-D blocks share it as well.
    __shared__ long long slots[1024];
    const int n = blockDim.x * blockDim.y * blockDim.z;
    // Flattens the thread index with x varying fastest; ring_reference assumes the same order.
    const int t = (threadIdx.z * blockDim.y + threadIdx.y) * blockDim.x + threadIdx.x;
    // The block's index enters the start value, so a block that read another block's slots would
    // give different results.
    long long v = t + 1 + blockIdx.x * 10000;
    for (int r = 0; r < rounds; ++r) {
        const int live = live_counts[r];
        // The live counts of each case never rise, so a thread that has exited never belongs to a
        // later round. With a live count of 0 every thread leaves here, before the modulo by live
        // below could run.
        if (t >= live) {
            out[blockIdx.x * n + t] = v;
            return;
        }
        slots[t] = v;
        // Every live thread has stored its value before any thread reads its right neighbour's
        // slot.
        __syncthreads();
        const long long right = slots[(t + 1) % live];
        // Every read is done before the next round stores into slots; without this barrier a fast
        // thread could overwrite its slot before its left neighbour read it.
        __syncthreads();
        // Example for block 0 with live 2: thread 0 goes from 1 to 1*3+2 = 5 and thread 1 from 2
        // to 2*3+1 = 7.
        v = v * 3 + right;
    }
    out[blockIdx.x * n + t] = v;
}

// Host model of ring_kernel: each round builds next from the previous round's values only, which
// is what the two barriers guarantee on the device.
std::vector<long long> ring_reference(int blocks, int n, const std::vector<int>& live) {
    std::vector<long long> out(static_cast<std::size_t>(blocks) * n);
    for (int b = 0; b < blocks; ++b) {
        std::vector<long long> v(n);
        std::vector<bool> done(n, false);
        for (int t = 0; t < n; ++t) v[t] = t + 1 + b * 10000;
        for (int l : live) {
            for (int t = l; t < n; ++t) done[t] = true;
            std::vector<long long> next = v;
            for (int t = 0; t < l; ++t) next[t] = v[t] * 3 + v[(t + 1) % l];
            for (int t = 0; t < l; ++t) v[t] = next[t];
        }
        for (int t = 0; t < n; ++t) out[static_cast<std::size_t>(b) * n + t] = v[t];
    }
    return out;
}

TEST_F(StandIn, BarrierExchangesThroughSharedMemoryAndIgnoresExitedThreads) {
    struct Case {
        dim3 block;
        std::vector<int> live;
    };
    // Cases mix 1-D, 2-D and 3-D blocks; {33, 0} makes every thread exit before the second round's
    // barrier.
    const Case cases[] = {
        {dim3(64), {64, 64, 50, 13, 1, 1}},
        {dim3(16, 16), {256, 200, 200, 17, 2}},
        {dim3(1024), {1024, 1023, 512, 511, 1}},
        {dim3(33), {33, 0}},
        {dim3(4, 2, 8), {64, 64, 63, 1}},
    };
    const int blocks = 9;
    for (const Mode& mode : kModes) {
        apply(mode);
        for (const Case& c : cases) {
            const int n = c.block.x * c.block.y * c.block.z;
            SCOPED_TRACE(std::string(mode.name) + " block threads " + std::to_string(n));
            DeviceArray<int> live(c.live);
            DeviceArray<long long> out(static_cast<std::size_t>(blocks) * n);
            // The number of rounds is the length of the live list.
            CUDAHOST_LAUNCH(ring_kernel, blocks, c.block, 0, live.get(), static_cast<int>(c.live.size()), out.get());
            ASSERT_EQ(cudaGetLastError(), cudaSuccess);
            EXPECT_EQ(out.download(), ring_reference(blocks, n, c.live));
        }
    }
}

static __global__ void vote_kernel(int* out) {
    const int t = threadIdx.x;
    // Threads 120 to 127 exit here, so every vote below counts only the 120 threads left.
    if (t >= 120) return;  // exited threads take no part in the votes
    // Among t < 120, the threads 0, 3, ..., 117 pass, which gives a count of 40.
    const int count = __syncthreads_count(t % 3 == 0);
    const int all = __syncthreads_and(t < 1000);
    const int any = __syncthreads_or(t == 5);
    // Thread 7 votes false, so this AND is 0 while the AND above is 1.
    const int all_but = __syncthreads_and(t != 7);
    const int none = __syncthreads_or(0);
    // Packs the five results into decimal digits: 40*10000 + 1*1000 + 1*100 + 0 + 0 = 401100.
    out[blockIdx.x * blockDim.x + t] = count * 10000 + all * 1000 + any * 100 + all_but * 10 + none;
}

TEST_F(StandIn, BarrierVotesCountAndCombinePredicates) {
    for (const Mode& mode : kModes) {
        SCOPED_TRACE(mode.name);
        apply(mode);
        DeviceArray<int> out(3 * 128);
        // The exited threads never write, so their slots are expected to read back as 0.
        out.fill(0);
        CUDAHOST_LAUNCH(vote_kernel, 3, 128, 0, out.get());
        ASSERT_EQ(cudaGetLastError(), cudaSuccess);
        auto h = out.download();
        for (int b = 0; b < 3; ++b) {
            for (int t = 0; t < 128; ++t) {
                EXPECT_EQ(h[b * 128 + t], t < 120 ? 40 * 10000 + 1000 + 100 + 0 + 0 : 0) << b << " " << t;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Shared-memory tree reduction over 1024-value tiles.
// ---------------------------------------------------------------------------
TEST_F(StandIn, SharedMemoryTreeReductionMatchesHostSums) {
    const long long n = 20000;
    std::vector<double> x(n);
    // Integer values from -300 to 699; their sums are exact in double, so exact equality holds
    // whatever order the tree adds them in.
    for (long long i = 0; i < n; ++i) x[i] = static_cast<double>((i * 7919) % 1000) - 300.0;
    // 20000 values make 20 tiles, the last holding 20000 - 19*1024 = 544 values.
    const int blocks = static_cast<int>((n + 1023) / 1024);
    std::vector<double> expected(blocks, 0.0);
    for (long long i = 0; i < n; ++i) expected[i / 1024] += x[i];
    DeviceArray<double> in(x);
    for (const Mode& mode : kModes) {
        apply(mode);
        // The same tile sums are expected for each block size.
        for (int threads : {32, 256, 1024}) {
            SCOPED_TRACE(std::string(mode.name) + " " + std::to_string(threads));
            DeviceArray<double> out(blocks);
            CUDAHOST_LAUNCH(tile_sum_kernel, blocks, threads, 0, in.get(), out.get(), n);
            ASSERT_EQ(cudaGetLastError(), cudaSuccess);
            EXPECT_EQ(out.download(), expected);
        }
    }
}

// ---------------------------------------------------------------------------
// Atomics under contention, global and shared.
// ---------------------------------------------------------------------------
struct AtomicTargets {
    int* add_i;
    unsigned* add_u;
    unsigned long long* add_ull;
    float* add_f;
    double* add_d;
    int* sub_i;
    int* min_i;
    int* max_i;
    long long* min_ll;
    unsigned long long* max_ull;
    unsigned* inc;
    unsigned* dec;
    unsigned* xor_u;
    unsigned* or_u;
    unsigned* and_u;
    int* cas_counter;
    int* exch_slot;
    // Indexed by the global thread index g.
    int* exch_seen;  // one per thread
    int* histogram;  // kBins
    double* block_sums;
};
// 37 bins fit within a block's first threads, which zero and flush them.
constexpr int kBins = 37;

static __global__ void atomics_kernel(AtomicTargets a) {
    __shared__ int hist[kBins];
    __shared__ double block_sum;
    const int t = threadIdx.x;
    const int g = blockIdx.x * blockDim.x + t;
    if (t < kBins) hist[t] = 0;
    if (t == 0) block_sum = 0.0;
    // The shared histogram and sum are zeroed before any thread adds to them.
    __syncthreads();

    atomicAdd(a.add_i, 1);
    atomicAdd(a.add_u, 2u);
    atomicAdd(a.add_ull, 3ull);
    // 16384 additions of 1.0f stay exact in float, so the float total is compared exactly.
    atomicAdd(a.add_f, 1.0f);
    atomicAdd(a.add_d, 0.5);
    // Starts at total*5 + 11, so total subtractions of 5 leave 11.
    atomicSub(a.sub_i, 5);
    atomicMin(a.min_i, -g);
    atomicMax(a.max_i, g);
    atomicMin(a.min_ll, -1000000000LL * g);
    atomicMax(a.max_ull, 10000000000ull * g);
    // Wraps to 0 once the old value reaches 9: 16384 operations from 0 leave 16384 mod 10 = 4.
    atomicInc(a.inc, 9u);
    // Resets to 6 at 0, so values run 6 down to 0 with period 7; 16384 operations from 0 end on 3.
    atomicDec(a.dec, 6u);
    // XOR is order-free, so the host can replay it in any order.
    atomicXor(a.xor_u, static_cast<unsigned>(g) * 2654435761u);
    // g mod 31 reaches every bit from 0 to 30, giving 0x7FFFFFFF.
    atomicOr(a.or_u, 1u << (g % 31));
    // Clears bits 0 to 28 of all ones, leaving bits 29 to 31: 0xE0000000.
    atomicAnd(a.and_u, ~(1u << (g % 29)));
    int old = *a.cas_counter, assumed;
    // Retries whenever another thread changed the counter between the read and the swap, so each
    // thread adds exactly one.
    do {
        assumed = old;
        old = atomicCAS(a.cas_counter, assumed, assumed + 1);
    } while (old != assumed);
    // Each exchange returns the previous holder's index, so the returned values and the final one
    // form one chain starting at -1.
    a.exch_seen[g] = atomicExch(a.exch_slot, g);

    atomicAdd(&hist[(g * 7 + g / 3) % kBins], 1);
    atomicAdd(&block_sum, 0.25);
    // All shared-memory atomics finish before any thread copies the block's results out.
    __syncthreads();
    if (t < kBins) atomicAdd(&a.histogram[t], hist[t]);
    if (t == 0) a.block_sums[blockIdx.x] = block_sum;
}

TEST_F(StandIn, AtomicsAreExactUnderContention) {
    const int blocks = 64, threads = 256, total = blocks * threads;
    // 17 targets at 64-byte spacing take 1088 bytes, within the 4096 zeroed ones; each target
    // stays 8-byte aligned.
    DeviceArray<unsigned char> scalars(4096);
    scalars.fill(0);
    DeviceArray<int> exch_seen(total);
    DeviceArray<int> histogram(kBins);
    DeviceArray<double> block_sums(blocks);
    histogram.fill(0);
    char* base = reinterpret_cast<char*>(scalars.get());
    AtomicTargets a{};
    std::size_t off = 0;
    // Points the field at the next 64-byte offset, cast to the field's own pointer type.
    auto slot = [&](auto*& p) {
        p = reinterpret_cast<std::remove_reference_t<decltype(p)>>(base + off);
        off += 64;
    };
    slot(a.add_i), slot(a.add_u), slot(a.add_ull), slot(a.add_f), slot(a.add_d), slot(a.sub_i), slot(a.min_i),
        slot(a.max_i), slot(a.min_ll), slot(a.max_ull), slot(a.inc), slot(a.dec), slot(a.xor_u), slot(a.or_u),
        slot(a.and_u), slot(a.cas_counter), slot(a.exch_slot);
    a.exch_seen = exch_seen.get();
    a.histogram = histogram.get();
    a.block_sums = block_sums.get();
    // Only these three targets start at a value other than the zero from fill.
    const int sub_start = total * 5 + 11;
    const unsigned all_ones = 0xFFFFFFFFu;
    const int exch_start = -1;
    ASSERT_EQ(cudaMemcpy(a.sub_i, &sub_start, sizeof(int), cudaMemcpyHostToDevice), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(a.and_u, &all_ones, sizeof(unsigned), cudaMemcpyHostToDevice), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(a.exch_slot, &exch_start, sizeof(int), cudaMemcpyHostToDevice), cudaSuccess);

    CUDAHOST_LAUNCH(atomics_kernel, blocks, threads, 0, a);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);

    // Copies back one value of the pointee's type, with const removed so it can be written.
    auto get = [](auto* p) {
        std::remove_const_t<std::remove_pointer_t<decltype(p)>> v;
        EXPECT_EQ(cudaMemcpy(&v, p, sizeof(v), cudaMemcpyDeviceToHost), cudaSuccess);
        return v;
    };
    EXPECT_EQ(get(a.add_i), total);
    EXPECT_EQ(get(a.add_u), 2u * total);
    EXPECT_EQ(get(a.add_ull), 3ull * total);
    EXPECT_EQ(get(a.add_f), static_cast<float>(total));
    EXPECT_EQ(get(a.add_d), 0.5 * total);
    EXPECT_EQ(get(a.sub_i), 11);
    EXPECT_EQ(get(a.min_i), -(total - 1));
    EXPECT_EQ(get(a.max_i), total - 1);
    EXPECT_EQ(get(a.min_ll), -1000000000LL * (total - 1));
    EXPECT_EQ(get(a.max_ull), 10000000000ull * (total - 1));
    // Sequential model of the wrapping counters: the final value depends only
    // on the number of operations.
    unsigned inc = 0, dec = 0, x = 0;
    for (int g = 0; g < total; ++g) {
        inc = inc >= 9u ? 0u : inc + 1u;
        dec = (dec == 0u || dec > 6u) ? 6u : dec - 1u;
        x ^= static_cast<unsigned>(g) * 2654435761u;
    }
    EXPECT_EQ(get(a.inc), inc);
    EXPECT_EQ(get(a.dec), dec);
    EXPECT_EQ(get(a.xor_u), x);
    EXPECT_EQ(get(a.or_u), 0x7FFFFFFFu);
    EXPECT_EQ(get(a.and_u), 0xE0000000u);
    EXPECT_EQ(get(a.cas_counter), total);
    // Every exchange saw a distinct previous value: the seen values and the
    // final one are exactly the initial value and all thread indices.
    std::vector<int> seen = exch_seen.download();
    seen.push_back(get(a.exch_slot));
    std::sort(seen.begin(), seen.end());
    std::vector<int> expected_seen(total + 1);
    // Expected: -1 followed by every thread index from 0 to total-1.
    std::iota(expected_seen.begin(), expected_seen.end(), -1);
    EXPECT_EQ(seen, expected_seen);

    std::vector<int> hist(kBins, 0);
    for (int g = 0; g < total; ++g) ++hist[(g * 7 + g / 3) % kBins];
    EXPECT_EQ(histogram.download(), hist);
    // Each block adds 0.25 from each of its 256 threads: 64 per block.
    EXPECT_EQ(block_sums.download(), std::vector<double>(blocks, 0.25 * threads));
}

// ---------------------------------------------------------------------------
// Built-in indices over 1-D, 2-D and 3-D grids.
// ---------------------------------------------------------------------------
static __global__ void coords_kernel(unsigned* out, unsigned* hits, dim3 grid, dim3 block) {
    const unsigned x = blockIdx.x * blockDim.x + threadIdx.x;
    const unsigned y = blockIdx.y * blockDim.y + threadIdx.y;
    const unsigned z = blockIdx.z * blockDim.z + threadIdx.z;
    const unsigned w = gridDim.x * blockDim.x, h = gridDim.y * blockDim.y;
    // Linear index with x fastest; the 64-bit product keeps z*h from wrapping.
    const unsigned long long i = (static_cast<unsigned long long>(z) * h + y) * w + x;
    // Checks the built-in dimensions against the grid and block passed by value; a mismatch writes
    // 0xFFFFFFFF as z so the test counts it wrong.
    const bool dims_ok = gridDim.x == grid.x && gridDim.y == grid.y && gridDim.z == grid.z &&
                         blockDim.x == block.x && blockDim.y == block.y && blockDim.z == block.z;
    out[3 * i] = x;
    out[3 * i + 1] = y;
    out[3 * i + 2] = dims_ok ? z : 0xFFFFFFFFu;
    // Each index must be hit exactly once, which shows threads neither repeat nor go missing.
    atomicAdd(&hits[i], 1u);
}

TEST_F(StandIn, BuiltinIndicesCoverMultiDimensionalGrids) {
    const std::pair<dim3, dim3> cases[] = {
        {dim3(3, 5), dim3(16, 16)}, {dim3(2, 3, 4), dim3(4, 2, 8)}, {dim3(7), dim3(1)},
        {dim3(1, 1, 70), dim3(2, 3)}, {dim3(5, 2), dim3(1024)},
    };
    for (const Mode& mode : kModes) {
        apply(mode);
        for (const auto& [grid, block] : cases) {
            SCOPED_TRACE(mode.name);
            const unsigned w = grid.x * block.x, h = grid.y * block.y, d = grid.z * block.z;
            const std::size_t n = static_cast<std::size_t>(w) * h * d;
            DeviceArray<unsigned> out(3 * n), hits(n);
            hits.fill(0);
            CUDAHOST_LAUNCH(coords_kernel, grid, block, 0, out.get(), hits.get(), grid, block);
            ASSERT_EQ(cudaGetLastError(), cudaSuccess);
            auto o = out.download();
            EXPECT_EQ(hits.download(), std::vector<unsigned>(n, 1u));
            std::size_t wrong = 0;
            for (std::size_t i = 0; i < n; ++i) {
                // Decodes i back into x, y and z and counts the elements that disagree.
                wrong += o[3 * i] != i % w || o[3 * i + 1] != (i / w) % h || o[3 * i + 2] != i / (std::size_t(w) * h);
            }
            EXPECT_EQ(wrong, 0u);
        }
    }
}

// ---------------------------------------------------------------------------
// Kernel templates and by-value arguments.
// ---------------------------------------------------------------------------
struct Polynomial {
    double coeff[6];
    int count;
};

template <int Scale>
static __global__ void polynomial_kernel(Polynomial p, const double* x, double* y, int n) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    // Each thread owns its copy of the argument.
    p.coeff[0] += i;
    if (i >= n) return;
    double acc = 0.0;
    for (int k = p.count - 1; k >= 0; --k) acc = acc * x[i] + p.coeff[k];
    // Scale is a template argument, 3 in the test.
    y[i] = acc * Scale;
}

TEST_F(StandIn, TemplateKernelGetsPerThreadCopiesOfByValueStruct) {
    Polynomial p{{1.0, -2.0, 0.5, 0.25, 0.0, 0.0}, 4};
    // 1000 fits in int; the launch uses 8 blocks of 128, so 24 threads fall beyond n.
    const std::int64_t n = 1000;  // converted to the int parameter
    std::vector<double> x(n);
    for (int i = 0; i < n; ++i) x[i] = 0.01 * i - 3.0;
    DeviceArray<double> dx(x), dy(n);
    CUDAHOST_LAUNCH((polynomial_kernel<3>), (n + 127) / 128, 128, 0, p, dx.get(), dy.get(), n);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    // The kernel's changes never reach the caller's struct.
    EXPECT_EQ(p.coeff[0], 1.0);
    auto y = dy.download();
    for (int i = 0; i < n; ++i) {
        double acc = 0.0;
        // Rebuilds each thread's coefficient 0 as 1.0 + i and uses the same Horner order, so exact
        // equality holds.
        for (int k = p.count - 1; k >= 0; --k) acc = acc * x[i] + (k == 0 ? p.coeff[0] + i : p.coeff[k]);
        ASSERT_EQ(y[i], 3.0 * acc) << i;
    }
}

// ---------------------------------------------------------------------------
// Per-thread stacks: large local arrays stay private across barriers; an
// overflow hits the guard page.
// ---------------------------------------------------------------------------
static __global__ void local_array_kernel(const int* seeds, double* out) {
    // 12800 doubles make 102400 bytes per thread.
    double local[12800];  // 100 KB
    const int t = blockIdx.x * blockDim.x + threadIdx.x;
    const int seed = seeds[t];
    for (int i = 0; i < 12800; ++i) local[i] = seed + i;
    // All 64 threads of the block hold their arrays at once here, so each needs its own stack.
    __syncthreads();  // every thread of the block is suspended with its array
    double s = 0.0;
    // Reads in a permuted order; with local[j] = seed + j the host reference below recomputes each
    // term.
    for (int i = 0; i < 12800; ++i) s += local[(i * 7 + seed) % 12800] * (i % 3);
    out[t] = s;
}

TEST_F(StandIn, HundredKilobyteLocalArraysSurviveBarriers) {
    const int blocks = 4, threads = 64, n = blocks * threads;
    std::vector<int> seeds(n);
    for (int t = 0; t < n; ++t) seeds[t] = (t * 37) % 1000;
    DeviceArray<int> dseeds(seeds);
    DeviceArray<double> out(n);
    CUDAHOST_LAUNCH(local_array_kernel, blocks, threads, 0, dseeds.get(), out.get());
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    auto h = out.download();
    for (int t = 0; t < n; ++t) {
        double s = 0.0;
        for (int i = 0; i < 12800; ++i) s += static_cast<double>(seeds[t] + (i * 7 + seeds[t]) % 12800) * (i % 3);
        ASSERT_EQ(h[t], s) << t;
    }
}

static __global__ void overflow_kernel(int* out) {
    // 2 << 20 is 2 MiB; writing one byte every 4096 bytes touches each page, and volatile keeps
    // every write.
    volatile char huge[2 << 20];
    for (int i = 0; i < (2 << 20); i += 4096) huge[i] = 1;
    out[threadIdx.x] = huge[threadIdx.x];
}

using StandInDeathTest = StandIn;
TEST_F(StandInDeathTest, StackOverflowFaultsOnTheGuardPage) {
    // The threadsafe style runs the statement in a fresh run of the test binary.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer handles the fault on the guard page itself: it
    // reports the overflow and ends the process with its own exit status.
    const auto died = [](int status) { return WIFEXITED(status) ? WEXITSTATUS(status) != 0 : WIFSIGNALED(status); };
    const char* report = "AddressSanitizer: (stack-overflow|SEGV)";
#else
    const auto died = ::testing::KilledBySignal(SIGSEGV);
    const char* report = "";
#endif
    EXPECT_EXIT(
        {
            int* out = nullptr;
            cudaMalloc(&out, 64 * sizeof(int));
            CUDAHOST_LAUNCH(overflow_kernel, 1, 2, 0, out);
            std::exit(0);
        },
        died, report);
}

// ---------------------------------------------------------------------------
// Launches from several host threads at once.
// ---------------------------------------------------------------------------
static __global__ void accumulate_kernel(double* data, int n, double delta) {
    // Sized for blocks of 128 threads, as every launch of this kernel uses.
    __shared__ double staged[128];
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    // Threads beyond n stage 0 but never write back.
    staged[threadIdx.x] = i < n ? data[i] : 0.0;
    __syncthreads();
    if (i < n) data[i] = staged[threadIdx.x] + delta;
}

TEST_F(StandIn, ConcurrentLaunchesFromTwoHostThreads) {
    const int n = 5000, rounds = 60;
    auto worker = [&](double delta, std::vector<double>* result, int* errors) {
        cudaStream_t stream;
        if (cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking) != cudaSuccess) {
            ++*errors;
            return;
        }
        double* d = nullptr;
        cudaMalloc(&d, n * sizeof(double));
        // Issued on the same stream as the launches, so it comes before them.
        cudaMemsetAsync(d, 0, n * sizeof(double), stream);
        for (int r = 0; r < rounds; ++r) {
            CUDAHOST_LAUNCH(accumulate_kernel, (n + 127) / 128, 128, stream, d, n, delta);
            if (cudaGetLastError() != cudaSuccess) ++*errors;
        }
        result->resize(n);
        cudaMemcpyAsync(result->data(), d, n * sizeof(double), cudaMemcpyDeviceToHost, stream);
        if (cudaStreamSynchronize(stream) != cudaSuccess) ++*errors;
        cudaFree(d);
        cudaStreamDestroy(stream);
    };
    // Each pass is run with cudahost_set_deferred set to false and then to true.
    for (bool deferred : {false, true}) {
        SCOPED_TRACE(deferred ? "deferred" : "eager");
        cudahost_set_deferred(deferred);
        std::vector<double> a, b;
        int errors_a = 0, errors_b = 0;
        std::thread ta(worker, 1.0, &a, &errors_a);
        std::thread tb(worker, 0.5, &b, &errors_b);
        ta.join();
        tb.join();
        EXPECT_EQ(errors_a + errors_b, 0);
        // Sixty additions of 1.0 and of 0.5 are exact, giving 60 and 30.
        EXPECT_EQ(a, std::vector<double>(n, rounds * 1.0));
        EXPECT_EQ(b, std::vector<double>(n, rounds * 0.5));
    }
}

TEST_F(StandIn, ForkedChildRunsKernelsWithItsOwnWorkers) {
    const int n = 64 * 128;
    DeviceArray<double> d(n);
    d.fill(0);
    // Sets every element to 1.0 before the fork.
    CUDAHOST_LAUNCH(accumulate_kernel, 64, 128, 0, d.get(), n, 1.0);  // the parent's workers are running
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // If the child hangs, the alarm kills it by a signal and WIFEXITED fails in the parent.
        alarm(kChildLimit);
        // Launches of many blocks: they need workers of the child.
        for (int r = 0; r < 20; ++r) CUDAHOST_LAUNCH(accumulate_kernel, 64, 128, 0, d.get(), n, 1.0);
        bool ok = cudaGetLastError() == cudaSuccess;
        std::vector<double> host(n);
        ok = ok && cudaMemcpy(host.data(), d.get(), n * sizeof(double), cudaMemcpyDeviceToHost) == cudaSuccess;
        // 1.0 from the parent plus 20 launches of 1.0 gives 21.
        for (int i = 0; i < n; ++i) ok = ok && host[i] == 21.0;
        // _exit leaves without running exit handlers or test teardown in the child.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The child's 20 launches must not reach the parent's array, which stays at 1.0.
    EXPECT_EQ(d.download(), std::vector<double>(n, 1.0));
}

}  // namespace
