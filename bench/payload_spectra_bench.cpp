// SOAPTurbo and C00PSMLFF throughput and where the time of one call goes, on
// a 1,000-atom periodic cell and on 1,000 water molecules (species H and O,
// cutoff 5): atoms per second of the whole call (batch upload, driver,
// result dictionary) and the shares of the neighbour graph, the kernel (with
// its table uploads and the output clear), the output download and the
// result dictionary. The stream is synchronised after each stage; the graph
// and the download are timed on their own next to the driver, which does
// both itself.
//
//   payload_spectra_bench [repetitions] [--quick: one call each on 216 atoms and 100 molecules]
#include <cuda_runtime.h>
#include <pybind11/embed.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "backend/result_builders.h"
#include "bench/quick_flag.h"
#include "bench/stage_systems.h"
#include "descriptors/atom_rows/atom_rows.h"
#include "descriptors/c00ps_mlff/c00ps_mlff.h"
#include "descriptors/soap_turbo/soap_turbo.h"
#include "graphs/graph_request.h"
#include "runtime/device_batch.h"
#include "runtime/execution_context.h"
#include "tests/cpp/support.h"

namespace {

namespace py = pybind11;
using namespace orbelix::cuda;
using HostBatch = test_support::HostBatchArrays;
using stage_systems::periodic_cell;
using stage_systems::water_molecules;
using Clock = std::chrono::steady_clock;

// 8 radial functions per species, l_max 6, soft region from 4.5 to 5:
// C = 16 channels, 952 features. The transforms are identities: the cost
// does not depend on their values.
SoapTurboParams soap_turbo_params() {
    SoapTurboParams p;
    p.species = {1, 8};
    p.alpha_max = {8, 8};
    p.channel_offsets = {0, 8, 16};
    p.central_allowed = {1, 1};
    for (int s = 0; s < 2; ++s) {
        for (int n = 0; n < 8; ++n) {
            for (int k = 0; k < 8; ++k) {
                p.basis_transforms.push_back(n == k ? 1.0 : 0.0);
            }
        }
    }
    p.l_max = 6;
    p.rcut_hard = 5.0;
    p.rcut_soft = 4.5;
    p.atom_sigma_r = {0.5, 0.5};
    p.atom_sigma_r_scaling = {0.0, 0.0};
    p.atom_sigma_t = {0.5, 0.5};
    p.atom_sigma_t_scaling = {0.0, 0.0};
    p.amplitude_scaling = {0.0, 0.0};
    p.central_weight = {1.0, 1.0};
    p.channels = 16;
    p.packed = 28;
    p.dense = 16 * 17 / 2 * 7;
    p.features = p.dense;
    p.compression_offsets = {0};
    p.check();
    return p;
}

// 8 radial functions per degree, l_max 4, cutoff 5: 696 features; the
// analytic basis ("bp") or tables of 10001 samples.
C00psMlffParams c00ps_params(bool tabulated) {
    C00psMlffParams p;
    p.species = {1, 8};
    p.radial_counts = std::vector<std::int32_t>(5, 8);
    p.l_max = 4;
    p.r_cut = 5.0;
    p.radial_sigma = tabulated ? 0.5 : 0.0;
    for (int l = 0; l <= 4; ++l) {
        std::vector<double> zeros;
        for (int n = 0; n < 8; ++n) {
            zeros.push_back(3.0 + l + 3.1 * n);
        }
        p.basis_zeros.push_back(zeros);
        p.basis_norms.push_back(std::vector<double>(8, 1.5));
        std::vector<double> table;
        if (tabulated) {
            for (int n = 0; n < 8; ++n) {
                for (std::int32_t k = 0; k < kC00psSamples; ++k) {
                    const double r = 5.0 * k / (kC00psSamples - 1);
                    table.push_back(std::cos(zeros[n] * r / 5.0) * (1.0 - r / 5.0));
                }
            }
        }
        p.basis_values.push_back(table);
    }
    p.features = c00ps_mlff_feature_count(2, p.radial_counts, 4, true, true);
    p.check_payload();
    p.check_radial_tables();
    p.check();
    return p;
}

struct Split {
    double upload = 0.0;
    double driver = 0.0;
    double graph = 0.0;
    double download = 0.0;
    double result = 0.0;
    double total() const { return upload + driver + result; }
    double kernel() const { return driver - graph - download; }
};

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

Split measure(const HostBatch& host, const char* name, double cutoff,
              const std::function<HostOutput(DeviceCall&)>& driver, int repetitions) {
    ExecutionContext context(0);
    DeviceBatch batch{};
    NeighborGraph graph{};
    const StructureBatchView view = host.view();
    py::dict config;
    std::vector<Split> runs;
    for (int r = 0; r <= repetitions; ++r) {
        Split split;
        auto start = Clock::now();
        upload_batch(batch, context, view);
        context.synchronize();
        split.upload = seconds_since(start);

        start = Clock::now();
        build_neighbor_graph(graph, context, batch, view, atom_rows_graph_request(cutoff));
        context.synchronize();
        split.graph = seconds_since(start);

        DeviceCall call{context, batch, graph, view};
        start = Clock::now();
        const HostOutput output = driver(call);
        split.driver = seconds_since(start);

        start = Clock::now();
        (void)context.download(output.values.size());
        split.download = seconds_since(start);

        start = Clock::now();
        const py::dict result = make_result(output, name, config);
        split.result = seconds_since(start);
        if (r > 0) {  // the first round grows the buffers
            runs.push_back(split);
        }
    }
    std::sort(runs.begin(), runs.end(), [](const Split& a, const Split& b) { return a.total() < b.total(); });
    return runs[runs.size() / 2];
}

void print_split(const char* descriptor, const char* workload, const HostBatch& host, const Split& s) {
    const double total = s.total();
    const double atoms = static_cast<double>(host.offsets.back());
    std::printf("%-20s %-16s %8.1f ms %9.0f atoms/s | graph %4.1f%%  kernel %4.1f%%  download %4.1f%%  "
                "result %4.1f%%  upload %4.1f%%\n",
                descriptor, workload, 1e3 * total, atoms / total, 100 * s.graph / total, 100 * s.kernel() / total,
                100 * s.download / total, 100 * s.result / total, 100 * s.upload / total);
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = orbelix::bench::take_quick_flag(argc, argv);
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : (quick ? 1 : 3);
    py::scoped_interpreter interpreter;
    std::mt19937_64 rng(2024);
    const HostBatch cell = quick ? periodic_cell(rng, stage_systems::quick_edge) : periodic_cell(rng);
    const HostBatch molecules =
        quick ? water_molecules(rng, stage_systems::quick_molecules) : water_molecules(rng);
    const char* cell_label = quick ? "216-atom cell" : "1,000-atom cell";
    const char* molecules_label = quick ? "100 molecules" : "1,000 molecules";
    const SoapTurboParams turbo = soap_turbo_params();
    const C00psMlffParams analytic = c00ps_params(false);
    const C00psMlffParams tabulated = c00ps_params(true);
    struct Case {
        const char* label;
        const char* name;
        double cutoff;
        std::function<HostOutput(DeviceCall&)> driver;
    };
    const Case cases[] = {
        {"SOAPTurbo", "SOAPTurbo", turbo.rcut_hard, [&](DeviceCall& call) { return compute_soap_turbo(call, turbo); }},
        {"C00PSMLFF analytic", "C00PSMLFF", analytic.r_cut,
         [&](DeviceCall& call) { return compute_c00ps_mlff(call, analytic); }},
        {"C00PSMLFF tabulated", "C00PSMLFF", tabulated.r_cut,
         [&](DeviceCall& call) { return compute_c00ps_mlff(call, tabulated); }},
    };
    std::printf("SOAPTurbo (alpha 8 + 8, l_max 6, 952 features) and C00PSMLFF (8 functions per degree, l_max 4,\n"
                "696 features), species [1, 8], cutoff 5; median of %d calls\n",
                repetitions);
    for (const Case& c : cases) {
        print_split(c.label, cell_label, cell, measure(cell, c.name, c.cutoff, c.driver, repetitions));
        print_split(c.label, molecules_label, molecules, measure(molecules, c.name, c.cutoff, c.driver, repetitions));
    }
    return 0;
}
