// Sorted and canonical neighbor graphs: build time, pairs per second and
// growth with the atom count (1x, 2x, 4x, 8x) for a periodic bulk cell and a
// batch of small molecules, and the canonical graph of unwrapped positions
// (atoms moved by whole cell vectors up to k cells away), whose folding keeps
// the cost independent of k.
//
// Each case is built once to grow the buffers, then timed up to
// `repetitions` times (fewer once a case has taken 0.3 s); the median is
// reported. The CPU stand-in of the host build runs the sorted builder's
// block-per-atom search far slower than a GPU, so the sorted bulk case starts
// at 128 atoms there (the second argument changes it).
//
//   graph_bench [repetitions] [sorted bulk base atoms: 128, 256 or 512]
//               [--quick: one build each, the two smallest sizes of each row]
#include <cuda_runtime.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "bench/quick_flag.h"
#include "graphs/graph_request.h"
#include "runtime/device_batch.h"
#include "runtime/execution_context.h"
#include "tests/cpp/support.h"

namespace {

using orbelix::cuda::DeviceBatch;
using orbelix::cuda::ExecutionContext;
using orbelix::cuda::NeighborGraph;
using orbelix::cuda::StructureBatchView;

using HostBatch = orbelix::cuda::test_support::HostBatchArrays;

constexpr double kSpacing = 2.7;  // about 0.05 atoms per cubic angstrom

// A periodic orthorhombic cell of kx x ky x kz jittered lattice sites.
HostBatch bulk(int kx, int ky, int kz, std::mt19937_64& rng, int unwrap = 0) {
    std::uniform_real_distribution<double> jitter(-0.3, 0.3);
    std::uniform_int_distribution<int> cells_away(-unwrap, unwrap);
    const double edges[3] = {kSpacing * kx, kSpacing * ky, kSpacing * kz};
    const double cell[9] = {edges[0], 0, 0, 0, edges[1], 0, 0, 0, edges[2]};
    std::vector<double> xyz;
    for (int x = 0; x < kx; ++x) {
        for (int y = 0; y < ky; ++y) {
            for (int z = 0; z < kz; ++z) {
                const int site[3] = {x, y, z};
                for (int k = 0; k < 3; ++k) {
                    xyz.push_back(kSpacing * site[k] + jitter(rng) + edges[k] * cells_away(rng));
                }
            }
        }
    }
    HostBatch b;
    b.add_structure(cell, true, 6, xyz);
    return b;
}

// Non-periodic molecules of 20 atoms, each within a 6 x 6 x 6 box.
HostBatch molecules(std::int64_t count, std::mt19937_64& rng) {
    const double cell[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
    std::uniform_real_distribution<double> u(0.0, 6.0);
    HostBatch b;
    for (std::int64_t s = 0; s < count; ++s) {
        std::vector<double> xyz(60);
        for (double& value : xyz) {
            value = u(rng);
        }
        b.add_structure(cell, false, 6, xyz);
    }
    return b;
}

struct Measurement {
    std::int64_t atoms = 0;
    std::int64_t pairs = 0;
    double seconds = 0.0;
};

// Median build time (the stream drained) after one warm-up build that grows
// the buffers; the canonical mode gets the caller's positions as they are,
// the sorted mode wraps them, as its callers do.
Measurement measure(const HostBatch& host, int mode, double cutoff, int repetitions) {
    ExecutionContext context(0);
    DeviceBatch batch{};
    NeighborGraph graph{};
    const StructureBatchView view = host.view();
    orbelix::cuda::upload_batch(batch, context, view);
    std::vector<double> times;
    double spent = 0.0;
    for (int r = 0; r <= repetitions && (r < 2 || spent < 0.3); ++r) {
        context.synchronize();
        const auto start = std::chrono::steady_clock::now();
        orbelix::cuda::GraphRequest request =
            mode == 1 ? orbelix::cuda::canonical_graph_request(cutoff)
                      : orbelix::cuda::sorted_graph_request(cutoff, /*self_pairs=*/false, /*wrap_positions=*/true);
        request.self_pairs = false;
        orbelix::cuda::build_neighbor_graph(graph, context, batch, view, request);
        context.synchronize();
        const auto stop = std::chrono::steady_clock::now();
        if (r > 0) {
            times.push_back(std::chrono::duration<double>(stop - start).count());
            spent += times.back();
        }
    }
    std::sort(times.begin(), times.end());
    Measurement m;
    m.atoms = view.n_atoms;
    m.pairs = graph.pair_count;
    m.seconds = times[times.size() / 2];
    return m;
}

void print(const char* name, const char* mode, const Measurement& m, double base_seconds) {
    std::printf("%-28s %-9s %7lld %9lld %10.3f %12.3e %7.2fx\n", name, mode, static_cast<long long>(m.atoms),
                static_cast<long long>(m.pairs), 1e3 * m.seconds, static_cast<double>(m.pairs) / m.seconds,
                m.seconds / base_seconds);
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = orbelix::bench::take_quick_flag(argc, argv);
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : (quick ? 1 : 5);
    const int largest = quick ? 2 : 8;  // sizes up to this many times the first of a row
    const int sorted_base = argc > 2 ? std::atoi(argv[2]) : 128;
    const double cutoff = 5.0;
    std::printf("sorted and canonical neighbor graphs, cutoff %.1f, median of up to %d builds\n", cutoff,
                repetitions);
    std::printf("%-28s %-9s %7s %9s %10s %12s %8s\n", "case", "mode", "atoms", "pairs", "ms", "pairs/s", "growth");

    // Bulk cells at the same density, doubling one edge at a time: from 4 x 4
    // x 8 (128 atoms) up to 16 x 16 x 16 (4096 atoms).
    const int shapes[6][3] = {{4, 4, 8}, {4, 8, 8}, {8, 8, 8}, {16, 8, 8}, {16, 16, 8}, {16, 16, 16}};
    for (int mode : {0, 1}) {
        const int base_atoms = mode == 1 ? 512 : sorted_base;
        double base = 0.0;
        for (const auto& shape : shapes) {
            const int atoms = shape[0] * shape[1] * shape[2];
            if (atoms < base_atoms || atoms > largest * base_atoms) {
                continue;
            }
            std::mt19937_64 rng(99);
            const Measurement m = measure(bulk(shape[0], shape[1], shape[2], rng), mode, cutoff, repetitions);
            base = base > 0.0 ? base : m.seconds;
            print("periodic bulk cell", mode == 1 ? "canonical" : "sorted", m, base);
        }
    }
    // 25, 50, 100 and 200 molecules of 20 atoms (500 to 4000 atoms).
    for (int mode : {0, 1}) {
        double base = 0.0;
        for (int factor : {1, 2, 4, 8}) {
            if (factor > largest) {
                break;
            }
            std::mt19937_64 rng(7);
            const Measurement m = measure(molecules(25 * factor, rng), mode, cutoff, repetitions);
            base = base > 0.0 ? base : m.seconds;
            print("small molecules", mode == 1 ? "canonical" : "sorted", m, base);
        }
    }

    // Unwrapped positions: the same 2048-atom bulk with every atom moved by
    // up to k whole cells along each vector. The canonical builder folds the
    // positions back, so its time and pair count stay those of k = 0. Scanning
    // a wider image range instead would need (2 (1 + 2k) + 1)^3 images per
    // atom rather than 27: the last column gives that factor.
    std::printf("\nunwrapped positions (2048 atoms, canonical; growth relative to k = 0)\n");
    std::printf("%-28s %-9s %7s %9s %10s %12s %8s %14s\n", "case", "mode", "atoms", "pairs", "ms", "pairs/s",
                "growth", "widened/27");
    double base = 0.0;
    for (int k : {0, 1, 10, 1000}) {
        if (quick && k > 1) {
            break;
        }
        std::mt19937_64 rng(99);
        const Measurement m = measure(bulk(16, 16, 8, rng, k), 1, cutoff, repetitions);
        base = base > 0.0 ? base : m.seconds;
        char name[64];
        std::snprintf(name, sizeof(name), "up to %d cells away", k);
        const double widened = std::pow(2.0 * (1 + 2 * k) + 1.0, 3) / 27.0;
        std::printf("%-28s %-9s %7lld %9lld %10.3f %12.3e %7.2fx %14.0f\n", name, "canonical",
                    static_cast<long long>(m.atoms), static_cast<long long>(m.pairs), 1e3 * m.seconds,
                    static_cast<double>(m.pairs) / m.seconds, m.seconds / base, widened);
    }
    return 0;
}
