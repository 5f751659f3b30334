// SoapPowerSpectrum stage split: where the time of one call goes (canonical
// graph, radial tables, edge basis, coefficients, assembly with the output
// download) for a 1,000-atom periodic cell and 1,000 water molecules, and
// how the edge basis and coefficient stages grow with max_angular and
// max_radial. The stream is synchronised after each stage.
//
//   local_stages_bench [repetitions] [--quick: one call each on 216 atoms and 100 molecules]
#include <cuda_runtime.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "bench/quick_flag.h"
#include "bench/stage_systems.h"
#include "descriptors/local/local_pipeline.h"
#include "graphs/graph_request.h"
#include "runtime/device_batch.h"
#include "runtime/execution_context.h"
#include "tests/cpp/support.h"

namespace {

using namespace orbelix::cuda;

using HostBatch = test_support::HostBatchArrays;
using stage_systems::periodic_cell;
using stage_systems::water_molecules;

// Times of one call: the graph build measured here plus the descriptor stages reported through
// LocalStageTimes; total() is the key used to rank the runs.
struct Split {
    double graph = 0.0;
    LocalStageTimes stages;
    double total() const {
        return graph + stages.tables + stages.edge_basis + stages.coefficients + stages.assembly;
    }
};

Split measure(const HostBatch& host, int max_radial, int max_angular, int repetitions, std::int64_t* pairs) {
    ExecutionContext context(0);
    DeviceBatch batch{};
    NeighborGraph graph{};
    const StructureBatchView view = host.view();
    std::vector<Split> runs;
    // Runs repetitions + 1 rounds; each one re-uploads the batch and rebuilds the graph, so every
    // kept split covers a whole call.
    for (int r = 0; r <= repetitions; ++r) {
        upload_batch(batch, context, view);
        // Synchronising before the clock starts keeps the upload out of the graph time.
        context.synchronize();
        Split split;
        const auto start = std::chrono::steady_clock::now();
        build_neighbor_graph(graph, context, batch, view, canonical_graph_request(6.0));
        context.synchronize();
        split.graph = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        LocalDescriptorParameters parameters;
        parameters.species = {1, 8};
        parameters.max_radial = max_radial;
        parameters.max_angular = max_angular;
        DeviceCall call{context, batch, graph, view};
        // The call fills the stage times itself through the last argument.
        compute_local_descriptors(call, parameters, kLocalPowerSpectrum, &split.stages);
        if (r > 0) {  // the first round grows the buffers
            runs.push_back(split);
        }
    }
    *pairs = graph.pair_count;
    // Runs are ordered by total time and the middle one is returned whole, so its stage figures
    // come from one run rather than being separate medians; with 3 kept runs it is the second.
    std::sort(runs.begin(), runs.end(), [](const Split& a, const Split& b) { return a.total() < b.total(); });
    return runs[runs.size() / 2];
}

void print_split(const char* name, const HostBatch& host, const Split& s, std::int64_t pairs) {
    const double total = s.total();
    // The last offset is the batch's atom count.
    const double atoms = static_cast<double>(host.offsets.back());
    std::printf("%-22s %6.0f atoms %8lld pairs  %8.1f ms  %9.0f atoms/s | graph %4.1f%%  tables %4.1f%%  "
                "edge basis %4.1f%%  coefficients %4.1f%%  assembly %4.1f%%\n",
                name, atoms, static_cast<long long>(pairs), 1e3 * total, atoms / total, 100 * s.graph / total,
                100 * s.stages.tables / total, 100 * s.stages.edge_basis / total,
                100 * s.stages.coefficients / total, 100 * s.stages.assembly / total);
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = orbelix::bench::take_quick_flag(argc, argv);
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : (quick ? 1 : 3);
    std::mt19937_64 rng(2024);
    // Quick mode swaps in the smaller systems from stage_systems.
    const HostBatch cell = quick ? periodic_cell(rng, stage_systems::quick_edge) : periodic_cell(rng);
    const HostBatch molecules =
        quick ? water_molecules(rng, stage_systems::quick_molecules) : water_molecules(rng);
    std::printf("SoapPowerSpectrum, species [1, 8], cutoff 6, width 0.3; median of %d calls\n", repetitions);
    std::printf("stage split at the defaults (max_radial 6, max_angular 4):\n");
    std::int64_t pairs = 0;
    Split s = measure(cell, 6, 4, repetitions, &pairs);
    print_split("periodic cell", cell, s, pairs);
    s = measure(molecules, 6, 4, repetitions, &pairs);
    print_split(quick ? "100 water molecules" : "1000 water molecules", molecules, s, pairs);

    std::printf("growth on the periodic cell (ms; edge basis / coefficients / assembly / call):\n");
    // The first three pairs vary max_angular at max_radial 6 and the last three vary max_radial at
    // max_angular 4; 6 and 4 appears in both groups and is measured twice.
    const int orders[][2] = {{6, 2}, {6, 4}, {6, 8}, {4, 4}, {6, 4}, {8, 4}};
    for (const auto& order : orders) {
        s = measure(cell, order[0], order[1], repetitions, &pairs);
        std::printf("  max_radial %d max_angular %d: %8.1f %8.1f %8.1f %8.1f\n", order[0], order[1],
                    1e3 * s.stages.edge_basis, 1e3 * s.stages.coefficients, 1e3 * s.stages.assembly, 1e3 * s.total());
    }
    return 0;
}
