// NEP cell-list graph: build time, pairs per second and growth with the atom
// count (1x, 2x, 4x, 8x) for a periodic bulk cell, a batch of small periodic
// cells that need replication, and a batch of small molecules.
//
//   nep_graph_bench [repetitions] [--quick: one build each, growth 1x and 2x]
#include <cuda_runtime.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <vector>

#include "bench/quick_flag.h"
#include "models/nep/nep_geometry.h"
#include "runtime/device_batch.h"
#include "runtime/execution_context.h"
#include "tests/cpp/support.h"

namespace {

using orbelix::cuda::DeviceBatch;
using orbelix::cuda::ExecutionContext;
using orbelix::cuda::NeighborGraph;
using orbelix::cuda::StructureBatchView;

using HostBatch = orbelix::cuda::test_support::HostBatchArrays;

// A jittered simple-cubic lattice of spacing 2.7 (about 0.05 atoms per cubic
// angstrom) in a cube of k x k x k sites.
std::vector<double> jittered_lattice(int k, double spacing, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> jitter(-0.3, 0.3);
    std::vector<double> xyz;
    for (int x = 0; x < k; ++x) {
        for (int y = 0; y < k; ++y) {
            for (int z = 0; z < k; ++z) {
                xyz.push_back(spacing * x + jitter(rng));
                xyz.push_back(spacing * y + jitter(rng));
                xyz.push_back(spacing * z + jitter(rng));
            }
        }
    }
    return xyz;
}

// A periodic bulk cell of about `atoms` atoms (k^3 sites).
HostBatch bulk(std::int64_t atoms, std::mt19937_64& rng) {
    const int k = static_cast<int>(std::lround(std::cbrt(static_cast<double>(atoms))));
    const double spacing = 2.7;
    const double edge = spacing * k;
    const double cell[9] = {edge, 0, 0, 0, edge, 0, 0, 0, edge};
    HostBatch b;
    b.add_structure(cell, true, 6, jittered_lattice(k, spacing, rng));
    return b;
}

// Small periodic cells of 8 atoms and edge 5.4, each replicated 2 x 2 x 2
// for the cutoff of 5 (64 atoms searched per structure).
HostBatch small_cells(std::int64_t atoms, std::mt19937_64& rng) {
    const double cell[9] = {5.4, 0, 0, 0, 5.4, 0, 0, 0, 5.4};
    HostBatch b;
    for (std::int64_t s = 0; s < atoms / 8; ++s) {
        b.add_structure(cell, true, 6, jittered_lattice(2, 2.7, rng));
    }
    return b;
}

// Non-periodic molecules of 20 atoms, each within a 6 x 6 x 6 box.
HostBatch molecules(std::int64_t atoms, std::mt19937_64& rng) {
    const double cell[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
    std::uniform_real_distribution<double> u(0.0, 6.0);
    HostBatch b;
    for (std::int64_t s = 0; s < atoms / 20; ++s) {
        std::vector<double> xyz;
        for (int i = 0; i < 60; ++i) {
            xyz.push_back(u(rng));
        }
        b.add_structure(cell, false, 6, xyz);
    }
    return b;
}

struct Measurement {
    std::int64_t atoms = 0;
    std::int64_t searched = 0;
    std::int64_t pairs = 0;
    bool padded = false;
    double seconds = 0.0;
};

Measurement measure(const HostBatch& host, double cutoff, int repetitions) {
    ExecutionContext context(0);
    DeviceBatch batch{};
    DeviceBatch expanded{};
    NeighborGraph graph{};
    const StructureBatchView view = host.view();
    Measurement m;
    m.atoms = view.n_atoms;
    std::vector<double> times;
    for (int r = 0; r <= repetitions; ++r) {
        orbelix::cuda::upload_batch(batch, context, view);
        context.synchronize();
        const auto start = std::chrono::steady_clock::now();
        DeviceBatch* searched = &batch;
        StructureBatchView searched_view = view;
        if (orbelix::cuda::expand_nep_batch(expanded, context, batch, view, cutoff)) {
            searched = &expanded;
            searched_view = orbelix::cuda::expanded_view(expanded);
        }
        orbelix::cuda::build_nep_neighbor_graph(graph, context, *searched, searched_view, cutoff);
        context.synchronize();
        const auto stop = std::chrono::steady_clock::now();
        if (r > 0) {  // the first round grows the buffers
            times.push_back(std::chrono::duration<double>(stop - start).count());
        }
        m.searched = searched->n_atoms;
    }
    std::sort(times.begin(), times.end());
    m.seconds = times[times.size() / 2];
    m.padded = graph.scratch<orbelix::cuda::NepCellList>().padded;
    std::vector<std::int32_t> counts(static_cast<std::size_t>(m.searched));
    if (cudaMemcpy(counts.data(), graph.scratch<orbelix::cuda::NepCellList>().neighbor_counts.data(), counts.size() * sizeof(std::int32_t),
                   cudaMemcpyDeviceToHost) != cudaSuccess) {
        std::fprintf(stderr, "could not read the neighbor counts\n");
        std::exit(1);
    }
    for (std::int32_t c : counts) {
        m.pairs += c;
    }
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = orbelix::bench::take_quick_flag(argc, argv);
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : (quick ? 1 : 9);
    const double cutoff = 5.0;
    struct Case {
        const char* name;
        std::function<HostBatch(std::int64_t, std::mt19937_64&)> make;
        std::int64_t base;
    };
    const Case cases[] = {
        {"periodic bulk cell", bulk, 1000},
        {"small periodic cells (replicated)", small_cells, 512},
        {"small molecules", molecules, 1000},
    };
    std::printf("NEP cell-list graph, cutoff %.1f, median of %d builds\n", cutoff, repetitions);
    std::printf("%-36s %8s %9s %10s %7s %10s %12s %7s\n", "case", "atoms", "searched", "pairs", "layout", "ms",
                "pairs/s", "growth");
    for (const Case& c : cases) {
        double base_seconds = 0.0;
        for (int factor : {1, 2, 4, 8}) {
            if (quick && factor > 2) {
                break;
            }
            std::mt19937_64 rng(1234 + factor);
            const HostBatch host = c.make(c.base * factor, rng);
            const Measurement m = measure(host, cutoff, repetitions);
            if (factor == 1) {
                base_seconds = m.seconds;
            }
            std::printf("%-36s %8lld %9lld %10lld %7s %10.3f %12.3e %6.2fx\n", c.name, static_cast<long long>(m.atoms),
                        static_cast<long long>(m.searched), static_cast<long long>(m.pairs),
                        m.padded ? "padded" : "CSR", 1e3 * m.seconds, static_cast<double>(m.pairs) / m.seconds,
                        m.seconds / base_seconds);
        }
    }
    return 0;
}
