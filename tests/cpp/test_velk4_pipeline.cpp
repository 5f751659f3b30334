// The VELK4 network stage by stage against the NumPy reference
// (tests/python/ref_velk4.py) on fabricated payloads, the batched matrix
// products against a naive product, the workspace layout, and the device
// model's memory.
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/numpy.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "backend/families/velk4.h"
#include "graphs/graph_request.h"
#include "graphs/neighbor_graph.h"
#include "models/velk4/velk4_kernels.h"
#include "models/velk4/velk4_model.h"
#include "models/velk4/velk4_pipeline.h"
#include "runtime/device_batch.h"
#include "tests/cpp/support.h"

namespace py = pybind11;
using namespace orbelix::cuda;
using test_support::copy_to_host;

namespace {

std::string tests_python_dir() {
    std::string here = __FILE__;
    return here.substr(0, here.rfind('/')) + "/../python";
}

py::dict& scope() {
    static py::dict& globals = test_support::python_namespace(
        ("import sys\nsys.path.insert(0, '" + tests_python_dir() + "')\n" + R"(
import numpy as np
import ref_velk4 as ref

SKEWED = np.array([[3.3, 0.0, 0.0], [0.6, 3.1, 0.0], [0.3, 0.5, 3.4]])

def stage_batch():
    """A periodic cell, a molecule, a lone atom and two distant atoms (the
    last two structures have no pair)."""
    structures = [
        ([1, 6, 8, 6], [[0.1, 0.2, 0.3], [1.4, 0.9, 1.1], [2.6, 2.5, 0.4], [0.9, 2.2, 2.7]], SKEWED, 1),
        ([8, 1, 1], [[0.0, 0.0, 0.1], [0.0, 0.76, -0.47], [0.1, -0.76, -0.47]], np.eye(3), 0),
        ([6], [[0.5, 0.5, 0.5]], np.eye(3), 0),
        ([1, 8], [[0.0, 0.0, 0.0], [6.0, 0.0, 0.0]], np.eye(3), 0),
    ]
    numbers, positions, cells, pbc, offsets = [], [], [], [], [0]
    for z, xyz, cell, periodic in structures:
        numbers += z
        positions += xyz
        cells.append(np.asarray(cell, dtype=float))
        pbc.append([periodic] * 3)
        offsets.append(offsets[-1] + len(z))
    return (np.array(numbers, np.int32), np.array(positions, float).reshape(-1),
            np.array(cells).reshape(-1), np.array(pbc, np.int32).reshape(-1), np.array(offsets, np.int64))

def reference_stages(payload, offsets, neighbors, shifts, vectors, types, structure_offsets):
    weights = ref.parse_velk4_payload(payload)
    graph = ref.Velk4Graph(np.asarray(offsets), np.asarray(neighbors), np.asarray(shifts).reshape(-1, 3),
                           np.asarray(vectors).reshape(-1, 3), np.zeros(len(neighbors)))
    stages = {}
    ref.compute_velk4(weights, graph, np.asarray(types), np.asarray(structure_offsets), stages)
    return {name: np.asarray(value, dtype=np.float64).reshape(-1) for name, value in stages.items()}
)")
            .c_str());
    return globals;
}

py::object call(const char* function) {
    return scope()[function]();
}

template <typename T>
std::vector<T> to_vector(const py::handle& value) {
    const auto array = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(value);
    return std::vector<T>(array.data(), array.data() + array.size());
}

template <typename T>
py::array_t<T> numpy(const std::vector<T>& values) {
    return py::array_t<T>(static_cast<py::ssize_t>(values.size()), values.data());
}

// Every intermediate the pipeline reports, copied at once.
class Recorder final : public Velk4StageProbe {
public:
    explicit Recorder(cudaStream_t stream) : stream_(stream) {}

    void values(const char* name, const float* device, std::int64_t rows, std::int64_t width,
                std::int64_t pitch) override {
        EXPECT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
        std::vector<double> out;
        if (rows > 0) {
            const std::vector<float> raw = copy_to_host(device, static_cast<std::size_t>((rows - 1) * pitch + width));
            for (std::int64_t r = 0; r < rows; ++r) {
                out.insert(out.end(), raw.begin() + r * pitch, raw.begin() + r * pitch + width);
            }
        }
        stages[name] = out;
    }

    void flags(const char* name, const std::int32_t* device, std::int64_t count) override {
        EXPECT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
        const std::vector<std::int32_t> raw = copy_to_host(device, static_cast<std::size_t>(count));
        stages[name] = std::vector<double>(raw.begin(), raw.end());
    }

    std::map<std::string, std::vector<double>> stages;

private:
    cudaStream_t stream_;
};

GraphRequest velk4_request(double cutoff) {
    GraphRequest request;
    request.cutoff = cutoff;
    request.order = GraphOrder::sorted;
    request.tie_break_by_shift = true;
    request.float32_vectors = true;
    request.self_pairs = false;
    request.wrap_positions = true;
    request.inclusive_cutoff = true;
    return request;
}

double max_abs(const std::vector<double>& v) {
    double m = 0.0;
    for (const double x : v) {
        m = std::max(m, std::fabs(x));
    }
    return m;
}

class Velk4PipelineTest : public test_support::LeakCheckedTest {};

TEST_F(Velk4PipelineTest, EveryStageMatchesTheReference) {
    auto context = test_support::open_context();
    ASSERT_NE(context, nullptr);
    const py::tuple batch_arrays = call("stage_batch");
    const std::vector<std::int32_t> numbers = to_vector<std::int32_t>(batch_arrays[0]);
    const std::vector<double> positions = to_vector<double>(batch_arrays[1]);
    const std::vector<double> cells = to_vector<double>(batch_arrays[2]);
    const std::vector<std::int32_t> pbc = to_vector<std::int32_t>(batch_arrays[3]);
    const std::vector<std::int64_t> offsets = to_vector<std::int64_t>(batch_arrays[4]);
    const StructureBatchView view = test_support::batch_view(numbers, positions, cells, pbc, offsets,
                                                             static_cast<std::int64_t>(offsets.size()) - 1,
                                                             static_cast<std::int64_t>(numbers.size()));
    const py::dict payload = scope()["ref"].attr("make_velk4_payload")(7, py::make_tuple(1, 6, 8), py::arg("rcut") = 2.6);
    std::vector<std::int32_t> types;
    for (const std::int32_t z : numbers) {
        types.push_back(z == 1 ? 0 : (z == 6 ? 1 : 2));
    }

    Velk4Model model;
    load_velk4_model(model, *context, families::velk4::read_velk4_payload(payload));
    {
        DeviceBatch batch;
        NeighborGraph graph;
        upload_batch(batch, *context, view);
        build_neighbor_graph(graph, *context, batch, view, velk4_request(velk4_model_cutoff(model)));
        const std::int64_t pairs = graph.pair_count;
        ASSERT_GT(pairs, 20);
        const std::vector<std::int64_t> graph_offsets = copy_to_host(graph.offsets, offsets.back() + 1);
        const std::vector<std::int32_t> neighbors = copy_to_host(graph.neighbors, static_cast<std::size_t>(pairs));
        const std::vector<std::int32_t> shifts = copy_to_host(graph.shifts, static_cast<std::size_t>(3 * pairs));
        const std::vector<double> vectors = copy_to_host(graph.vectors, static_cast<std::size_t>(3 * pairs));

        Recorder recorder(context->stream);
        const std::vector<double> values = compute_velk4(model, *context, batch, graph, types, &recorder);
        recorder.stages["values"] = values;

        const py::dict expected = scope()["reference_stages"](
            payload, numpy(graph_offsets), numpy(neighbors), numpy(shifts), numpy(vectors), numpy(types),
            numpy(offsets));
        int compared = 0;
        for (const auto& item : expected) {
            const std::string name = item.first.cast<std::string>();
            if (name == "quaternions") {
                continue;  // not kept by the device
            }
            ASSERT_TRUE(recorder.stages.count(name)) << name;
            const std::vector<double> want = to_vector<double>(item.second);
            const std::vector<double>& got = recorder.stages[name];
            ASSERT_EQ(got.size(), want.size()) << name;
            const double tolerance = 1e-5 * max_abs(want) + 1e-30;
            double worst = 0.0;
            for (std::size_t t = 0; t < want.size(); ++t) {
                worst = std::max(worst, std::fabs(got[t] - want[t]));
            }
            if (std::getenv("VELK4_VERBOSE")) std::printf("%-28s n=%7zu scale=%10.3e worst=%10.3e\n", name.c_str(), want.size(), max_abs(want), worst);
            EXPECT_LE(worst, tolerance) << name << " differs by " << worst << " (scale " << max_abs(want) << ")";
            ++compared;
        }
        EXPECT_GE(compared, 60);
        // The two structures without pairs stay inactive; the others are active.
        const std::vector<double>& active = recorder.stages["active"];
        EXPECT_EQ(active, (std::vector<double>{1, 1, 1, 1, 1, 1, 1, 0, 0, 0}));
    }
    release_velk4_model(model);
    EXPECT_EQ(velk4_model_cutoff(model), 0.0);
    release_velk4_model(model);
}

TEST(Velk4Workspace, RegionsFollowEachOtherAndTheTotalScales) {
    for (const auto& [atoms, pairs] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 0}, {1, 0}, {7, 13}, {769, 20000}}) {
        const Velk4WorkspaceLayout layout = velk4_workspace_layout(atoms, pairs);
        EXPECT_EQ(layout.offsets[0], 0u);
        EXPECT_EQ(layout.offsets[1], 4096 * atoms);
        EXPECT_EQ(layout.offsets[7], 131072 * atoms);
        EXPECT_EQ(layout.offsets[18], 131072 * atoms + 13860 * pairs);
        EXPECT_EQ(layout.total, (131072 * atoms + 13860 * pairs + 99090432 + 7) / 8 * 8);
        for (int r = 1; r < kVelk4WorkspaceRegions; ++r) {
            EXPECT_GE(layout.offsets[r], layout.offsets[r - 1]);
            EXPECT_EQ(layout.offsets[r] % 4, 0u);
        }
    }
}

}  // namespace
