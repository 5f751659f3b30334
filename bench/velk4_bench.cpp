// VELK4 on one periodic cell of 1,000 atoms (a jittered 10 x 10 x 10 lattice
// of spacing 2.2, hydrogen, carbon and oxygen, the default cutoff of 4):
// atoms per second of a whole compute call, and the time of each stage
// (measured in a second call that waits for the stream after every stage).
// The weights are a payload fabricated by tests/python/ref_velk4.py. A
// smaller spacing packs the same lattice into a tiny cell whose atoms see
// thousands of periodic images (the jitter shrinks with it): for comparing
// the cost per pair of crowded and ordinary cells.
//
//   velk4_bench [atoms per cell edge, default 10] [spacing, default 2.2]
//               [--quick: edge 3 unless given, 27 atoms]
#include <cuda_runtime.h>
#include <pybind11/embed.h>
#include <pybind11/numpy.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "backend/families/velk4.h"
#include "bench/quick_flag.h"
#include "graphs/graph_request.h"
#include "graphs/neighbor_graph.h"
#include "models/velk4/velk4_model.h"
#include "models/velk4/velk4_pipeline.h"
#include "runtime/device_batch.h"
#include "runtime/execution_context.h"
#include "tests/cpp/support.h"

namespace py = pybind11;
using namespace orbelix::cuda;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The stage a probe name closes, blocks folded together.
std::string stage_group(const std::string& name) {
    const std::string stage = name.rfind("block", 0) == 0 ? name.substr(name.find('.') + 1) : name;
    static const std::map<std::string, std::string> groups = {
        {"rotation_rows", "pair geometry (rotation, GIE, envelopes)"},
        {"environment_radial", "environment networks"},
        {"environment_input", "environment networks"},
        {"environment_features", "environment networks"},
        {"environment_descriptor", "environment aggregate"},
        {"radial_hidden", "radial network"},
        {"film", "FiLM"},
        {"radial_features", "initial state"},
        {"active", "activity"},
        {"normalized", "blocks: pre-norm"},
        {"focused", "blocks: pre-focus map"},
        {"edge_frame_local", "blocks: rotation into pair frames"},
        {"edge_frame", "blocks: radial mixer and SO(2) steps"},
        {"edge_message", "blocks: rotation back"},
        {"queries", "blocks: queries and keys"},
        {"attention", "blocks: attention"},
        {"message", "blocks: message grid"},
        {"post_state", "blocks: post-focus update"},
        {"ffn_normalized", "blocks: FFN norm"},
        {"ffn_hidden", "blocks: FFN expansion"},
        {"grid_output", "blocks: FFN grid"},
        {"state", "blocks: FFN residual"},
        {"head.hidden", "head: expansion"},
        {"head.grid_output", "head: output grid"},
    };
    const auto found = groups.find(stage);
    return found == groups.end() ? std::string() : found->second;
}

// Waits for the stream at each stage and charges the time since the last
// one to the stage's group (names that follow another with no work between
// them go to the group before).
class StageClock final : public Velk4StageProbe {
public:
    explicit StageClock(cudaStream_t stream) : stream_(stream), last_(Clock::now()) {}

    void values(const char* name, const float*, std::int64_t, std::int64_t, std::int64_t) override { mark(name); }
    void flags(const char* name, const std::int32_t*, std::int64_t) override { mark(name); }

    void finish() { mark("values"); }

    std::vector<std::pair<std::string, double>> order;

private:
    void mark(const std::string& name) {
        (void)cudaStreamSynchronize(stream_);
        const Clock::time_point now = Clock::now();
        const double elapsed = std::chrono::duration<double>(now - last_).count();
        last_ = now;
        std::string group = name == "values" ? "head: contraction and download" : stage_group(name);
        if (group.empty()) {
            group = last_group_;
        }
        last_group_ = group;
        for (auto& entry : order) {
            if (entry.first == group) {
                entry.second += elapsed;
                return;
            }
        }
        order.emplace_back(group, elapsed);
    }

    cudaStream_t stream_;
    Clock::time_point last_;
    std::string last_group_ = "pair geometry (rotation, GIE, envelopes)";
};

}  // namespace

int main(int argc, char** argv) {
    const bool quick = orbelix::bench::take_quick_flag(argc, argv);
    const int edge = argc > 1 ? std::max(2, std::atoi(argv[1])) : (quick ? 3 : 10);
    py::scoped_interpreter interpreter;
    const std::string here = __FILE__;
    py::module_::import("sys").attr("path").attr("insert")(0, here.substr(0, here.rfind('/')) + "/../tests/python");
    const py::dict payload = py::module_::import("ref_velk4").attr("make_velk4_payload")(11, py::make_tuple(1, 6, 8));

    auto context = test_support::open_context();
    if (!context) {
        std::printf("velk4_bench: no CUDA device\n");
        return 0;
    }
    Velk4Model model;
    load_velk4_model(model, *context, families::velk4::read_velk4_payload(payload));

    const double spacing = argc > 2 ? std::atof(argv[2]) : 2.2;
    if (!(spacing > 0.0)) {
        std::printf("velk4_bench: the spacing must be positive\n");
        return 1;
    }
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> jitter(-0.25 * spacing / 2.2, 0.25 * spacing / 2.2);
    const double side = spacing * edge;
    const double cell[9] = {side, 0, 0, 0, side, 0, 0, 0, side};
    std::vector<double> xyz;
    std::vector<std::int32_t> numbers;
    const std::int32_t kinds[3] = {1, 6, 8};
    for (int x = 0; x < edge; ++x) {
        for (int y = 0; y < edge; ++y) {
            for (int z = 0; z < edge; ++z) {
                xyz.insert(xyz.end(), {spacing * x + jitter(rng), spacing * y + jitter(rng), spacing * z + jitter(rng)});
                numbers.push_back(kinds[(x + 2 * y + z) % 3]);
            }
        }
    }
    test_support::HostBatchArrays host;
    host.add_structure(cell, true, numbers, xyz);
    const StructureBatchView view = host.view();
    std::vector<std::int32_t> types;
    for (const std::int32_t z : numbers) {
        types.push_back(z == 1 ? 0 : (z == 6 ? 1 : 2));
    }

    DeviceBatch batch;
    NeighborGraph graph;
    upload_batch(batch, *context, view);
    GraphRequest request;
    request.cutoff = velk4_model_cutoff(model);
    request.tie_break_by_shift = true;
    request.float32_vectors = true;
    request.wrap_positions = true;
    build_neighbor_graph(graph, *context, batch, view, request);
    const std::int64_t atoms = view.n_atoms;
    std::printf("VELK4 on a periodic cell of %lld atoms, %lld pairs (%.1f per atom), cutoff %.1f\n",
                static_cast<long long>(atoms), static_cast<long long>(graph.pair_count),
                static_cast<double>(graph.pair_count) / static_cast<double>(atoms), request.cutoff);

    // The split call also grows the workspace; the second call is the measure.
    StageClock stages(context->stream);
    const Clock::time_point split_start = Clock::now();
    (void)compute_velk4(model, *context, batch, graph, types, &stages);
    stages.finish();
    const double split_total = seconds_since(split_start);
    const Clock::time_point start = Clock::now();
    (void)compute_velk4(model, *context, batch, graph, types);
    const double whole = seconds_since(start);
    std::printf("compute: %.3f s, %.1f atoms/s, %.3f s per 1,000 pairs\n", whole,
                static_cast<double>(atoms) / whole,
                1000.0 * whole / static_cast<double>(std::max<std::int64_t>(1, graph.pair_count)));
    std::printf("split by stage (a call waiting after every stage: %.3f s)\n", split_total);
    for (const auto& [group, time] : stages.order) {
        std::printf("  %-44s %9.3f s  %5.1f %%\n", group.c_str(), time, 100.0 * time / split_total);
    }
    release_velk4_model(model);
    return 0;
}
