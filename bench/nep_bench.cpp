// NEP descriptors end to end on the device path of a "NEP" backend: upload,
// replication of small cells, NEP cell-list graph, descriptor kernels and
// download, for a 4,000-atom periodic cell and for 1,000 small periodic
// cells that need replication. Reports atoms per second and the share of
// each stage (the stream is synchronised between stages to time them).
//
//   nep_bench [repetitions] [--quick: one compute each on 500 atoms and 100 small cells]
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "bench/quick_flag.h"
#include "graphs/neighbor_graph.h"
#include "models/nep/nep_calculator.h"
#include "models/nep/nep_device_model.h"
#include "models/nep/nep_geometry.h"
#include "runtime/device_batch.h"
#include "runtime/execution_context.h"
#include "tests/cpp/support.h"

namespace {

using orbelix::NepDescriptorParameters;
using orbelix::cuda::CudaNepModel;
using orbelix::cuda::DeviceBatch;
using orbelix::cuda::ExecutionContext;
using orbelix::cuda::NeighborGraph;
using orbelix::cuda::StructureBatchView;
using HostBatch = orbelix::cuda::test_support::HostBatchArrays;
using Clock = std::chrono::steady_clock;

// A two-species model of common size: n_max 4 4, basis 8 8, l_max 4 with the
// two low-order invariants, cutoffs 5 (radial) and 4 (angular).
NepDescriptorParameters typical_model() {
    NepDescriptorParameters p;
    p.version = 4;
    p.n_types = 2;
    p.n_max_radial = 4;
    p.n_max_angular = 4;
    p.basis_size_radial = 8;
    p.basis_size_angular = 8;
    p.l_max = 4;
    p.flags = {true, true, false, false, false, false};
    p.num_L = 6;
    p.dim = 5 + 6 * 5;
    p.rc_radial_max = 5.0;
    p.rc_angular_max = 4.0;
    p.atomic_numbers = {6, 14};
    p.radial_cutoffs.assign(4, 5.0);
    p.angular_cutoffs.assign(4, 4.0);
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    p.radial_coefficients.resize(4 * 5 * 9);
    p.angular_coefficients.resize(4 * 5 * 9);
    p.q_scalers.resize(static_cast<std::size_t>(p.dim));
    for (double& v : p.radial_coefficients) {
        v = u(rng);
    }
    for (double& v : p.angular_coefficients) {
        v = u(rng);
    }
    for (double& v : p.q_scalers) {
        v = 1.0 + 0.5 * u(rng);
    }
    return p;
}

// A jittered lattice of nx x ny x nz sites of spacing 2.7 (about 0.05 atoms
// per cubic angstrom), species alternating between carbon and silicon.
void add_lattice(HostBatch& batch, int nx, int ny, int nz, std::mt19937_64& rng) {
    const double spacing = 2.7;
    std::uniform_real_distribution<double> jitter(-0.3, 0.3);
    std::vector<std::int32_t> z;
    std::vector<double> xyz;
    for (int x = 0; x < nx; ++x) {
        for (int y = 0; y < ny; ++y) {
            for (int k = 0; k < nz; ++k) {
                z.push_back((x + y + k) % 2 == 0 ? 6 : 14);
                xyz.push_back(spacing * x + jitter(rng));
                xyz.push_back(spacing * y + jitter(rng));
                xyz.push_back(spacing * k + jitter(rng));
            }
        }
    }
    const double cell[9] = {spacing * nx, 0, 0, 0, spacing * ny, 0, 0, 0, spacing * nz};
    batch.add_structure(cell, true, z, xyz);
}

struct Stages {
    double upload = 0.0;
    double replication = 0.0;
    double graph = 0.0;
    double descriptors = 0.0;
    double total() const { return upload + replication + graph + descriptors; }
};

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// One compute of the backend's NEP branch, stage by stage.
Stages run_once(ExecutionContext& context, const CudaNepModel& model, const StructureBatchView& view, DeviceBatch& batch,
                DeviceBatch& expanded, NeighborGraph& graph, std::int64_t* searched) {
    const double cutoff = std::max(model.rc_radial_max, model.rc_angular_max);
    Stages t;
    auto start = Clock::now();
    orbelix::cuda::upload_batch(batch, context, view);
    context.synchronize();
    t.upload = seconds_since(start);
    start = Clock::now();
    const bool replicated = orbelix::cuda::expand_nep_batch(expanded, context, batch, view, cutoff);
    context.synchronize();
    t.replication = seconds_since(start);
    DeviceBatch& used = replicated ? expanded : batch;
    const StructureBatchView used_view = replicated ? orbelix::cuda::expanded_view(expanded) : view;
    start = Clock::now();
    orbelix::cuda::build_nep_neighbor_graph(graph, context, used, used_view, cutoff);
    context.synchronize();
    t.graph = seconds_since(start);
    start = Clock::now();
    const std::vector<double> rows = orbelix::cuda::compute_nep_descriptors(context, used, graph, model, true);
    t.descriptors = seconds_since(start);
    if (rows.size() != static_cast<std::size_t>(view.n_atoms) * static_cast<std::size_t>(model.dim)) {
        std::fprintf(stderr, "unexpected output size\n");
        std::exit(1);
    }
    *searched = used.n_atoms;
    return t;
}

void measure(const char* name, const HostBatch& host, ExecutionContext& context, const CudaNepModel& model,
             int repetitions) {
    DeviceBatch batch;
    DeviceBatch expanded;
    NeighborGraph graph;
    const StructureBatchView view = host.view();
    std::int64_t searched = 0;
    std::vector<Stages> runs;
    for (int r = 0; r <= repetitions; ++r) {
        const Stages t = run_once(context, model, view, batch, expanded, graph, &searched);
        if (r > 0) {  // the first run grows the buffers
            runs.push_back(t);
        }
    }
    std::sort(runs.begin(), runs.end(), [](const Stages& a, const Stages& b) { return a.total() < b.total(); });
    const Stages& t = runs[runs.size() / 2];
    const double total = t.total();
    std::printf("%-34s %8lld %9lld %10.2f %12.3e %8.1f%% %8.1f%% %8.1f%% %8.1f%%\n", name,
                static_cast<long long>(view.n_atoms), static_cast<long long>(searched), 1e3 * total,
                static_cast<double>(view.n_atoms) / total, 100.0 * t.upload / total, 100.0 * t.replication / total,
                100.0 * t.graph / total, 100.0 * t.descriptors / total);
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = orbelix::bench::take_quick_flag(argc, argv);
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : (quick ? 1 : 5);
    ExecutionContext context(0);
    const CudaNepModel model(context, typical_model());
    std::mt19937_64 rng(2024);
    HostBatch bulk;
    // 4,000 atoms, 54 x 54 x 27 angstrom: no replication (quick: 500 atoms, 27 x 27 x 13.5)
    add_lattice(bulk, quick ? 10 : 20, quick ? 10 : 20, quick ? 5 : 10, rng);
    const int small_cells = quick ? 100 : 1000;
    HostBatch small;
    for (int s = 0; s < small_cells; ++s) {
        add_lattice(small, 2, 2, 2, rng);  // 8 atoms, 5.4 angstrom: 2 x 2 x 2 copies for the cutoff of 5
    }
    std::printf("NEP descriptors (dim %d, cutoffs 5 / 4), median of %d computes\n", model.dim, repetitions);
    std::printf("%-34s %8s %9s %10s %12s %9s %9s %9s %9s\n", "case", "atoms", "searched", "ms", "atoms/s", "upload",
                "replicate", "graph", "kernels");
    measure(quick ? "500-atom periodic cell" : "4,000-atom periodic cell", bulk, context, model, repetitions);
    measure(quick ? "100 small cells (replicated)" : "1,000 small cells (replicated)", small, context, model,
            repetitions);
    return 0;
}
