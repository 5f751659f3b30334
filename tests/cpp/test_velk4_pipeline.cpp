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
#include <cstring>
#include <functional>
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
using test_support::to_numpy;
using test_support::to_vector;

namespace {

// The static local means the embedded script runs on the first call only, and every later call
// returns the same dictionary, so all tests in this file share its imports and helpers.
// stage_batch flattens positions and cells so they read as one-dimensional host vectors.
// reference_stages builds its graph from neighbour arrays handed in by the caller and fills a
// dictionary with one flat float64 array per stage name.
py::dict& scope() {
    static py::dict& globals = test_support::python_tests_namespace(R"(
import numpy as np
import ref_velk4 as ref
from batches import batch_arrays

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
    numbers, positions, cells, pbc, offsets = batch_arrays(structures)
    return numbers, positions.reshape(-1), cells.reshape(-1), pbc.reshape(-1), offsets

def reference_stages(payload, offsets, neighbors, shifts, vectors, types, structure_offsets):
    weights = ref.parse_velk4_payload(payload)
    graph = ref.Velk4Graph(np.asarray(offsets), np.asarray(neighbors), np.asarray(shifts).reshape(-1, 3),
                           np.asarray(vectors).reshape(-1, 3), np.zeros(len(neighbors)))
    stages = {}
    ref.compute_velk4(weights, graph, np.asarray(types), np.asarray(structure_offsets), stages)
    return {name: np.asarray(value, dtype=np.float64).reshape(-1) for name, value in stages.items()}
)");
    return globals;
}

// Looks up a helper in the shared namespace by name and calls it with no arguments; only
// zero-argument helpers such as stage_batch go through here.
py::object call(const char* function) {
    return scope()[function]();
}

// Every intermediate the pipeline reports, copied at once.
class Recorder final : public Velk4StageProbe {
public:
    // The stream is kept so each callback can wait for the kernels queued so far before reading
    // device memory.
    explicit Recorder(cudaStream_t stream) : stream_(stream) {}

    // Rows sit pitch floats apart on the device, but only the first width of each row is kept. For
    // example, rows = 3, width = 4 and pitch = 6 copy (3 - 1) * 6 + 4 = 16 floats and keep indices
    // 0-3, 6-9 and 12-15, which gives 12 values. The copy stops at the end of the last row's data,
    // not at its pitch.
    void values(const char* name, const float* device, std::int64_t rows, std::int64_t width,
                std::int64_t pitch) override {
        // Waiting here lets the host read the stage's finished values rather than a buffer that
        // kernels are still writing.
        EXPECT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
        std::vector<double> out;
        // With zero rows, (rows - 1) * pitch + width could be negative, so no copy is made and the
        // stage is recorded as an empty vector.
        if (rows > 0) {
            const std::vector<float> raw = copy_to_host(device, static_cast<std::size_t>((rows - 1) * pitch + width));
            for (std::int64_t r = 0; r < rows; ++r) {
                out.insert(out.end(), raw.begin() + r * pitch, raw.begin() + r * pitch + width);
            }
        }
        // A later report under the same name replaces the earlier one.
        stages[name] = out;
    }

    // Integer flags are widened to double so they live in the same map and go through the same
    // comparison as the float stages.
    void flags(const char* name, const std::int32_t* device, std::int64_t count) override {
        EXPECT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
        const std::vector<std::int32_t> raw = copy_to_host(device, static_cast<std::size_t>(count));
        stages[name] = std::vector<double>(raw.begin(), raw.end());
    }

    // One flattened vector per reported stage name, plus "values", which the test adds itself
    // after compute_velk4 returns.
    std::map<std::string, std::vector<double>> stages;

private:
    cudaStream_t stream_;
};

// Neighbour-graph options shared by the tests. Only the cutoff varies, and the caller passes the
// loaded model's cutoff.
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

// Largest absolute entry, or 0 for an empty vector. It sets the scale of the per-stage tolerance
// and confirms that an output is not all zero.
double max_abs(const std::vector<double>& v) {
    double m = 0.0;
    for (const double x : v) {
        m = std::max(m, std::fabs(x));
    }
    return m;
}

class Velk4PipelineTest : public test_support::LeakCheckedTest {};

// The device builds the graph and runs the pipeline with a Recorder attached. The NumPy reference
// then gets the device's own graph arrays, so any mismatch comes from the network stages and not
// from pair finding.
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
    // The species tuple (1, 6, 8) covers every atomic number that stage_batch uses.
    const py::dict payload = scope()["ref"].attr("make_velk4_payload")(7, py::make_tuple(1, 6, 8), py::arg("rcut") = 2.6);
    std::vector<std::int32_t> types;
    // Maps each atomic number to its position in the species tuple: 1 goes to 0, 6 to 1, and
    // anything else (here only 8) to 2.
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
        // Only the periodic cell and the molecule have pairs, so this floor makes sure the
        // per-pair stages hold enough data to compare.
        ASSERT_GT(pairs, 20);
        // The graph offsets have one entry per atom plus one. offsets.back() is the atom count: 4
        // + 3 + 1 + 2 = 10, so 11 offsets are copied.
        const std::vector<std::int64_t> graph_offsets = copy_to_host(graph.offsets, offsets.back() + 1);
        const std::vector<std::int32_t> neighbors = copy_to_host(graph.neighbors, static_cast<std::size_t>(pairs));
        // Shifts and vectors hold three components per pair.
        const std::vector<std::int32_t> shifts = copy_to_host(graph.shifts, static_cast<std::size_t>(3 * pairs));
        const std::vector<double> vectors = copy_to_host(graph.vectors, static_cast<std::size_t>(3 * pairs));

        Recorder recorder(context->stream);
        // The final result is stored under "values" so that it is compared like any other stage
        // whenever the reference also reports that name.
        const std::vector<double> values = compute_velk4(model, *context, batch, graph, types, &recorder);
        recorder.stages["values"] = values;

        const py::dict expected = scope()["reference_stages"](
            payload, to_numpy(graph_offsets), to_numpy(neighbors), to_numpy(shifts), to_numpy(vectors), to_numpy(types),
            to_numpy(offsets));
        // Counts the stages actually checked, so that a reference reporting fewer stages than
        // expected fails the test below.
        int compared = 0;
        for (const auto& item : expected) {
            const std::string name = item.first.cast<std::string>();
            if (name == "quaternions") {
                continue;  // not kept by the device
            }
            // Every stage the reference reports, apart from quaternions, must have been reported
            // by the device. Extra device stages are not checked.
            ASSERT_TRUE(recorder.stages.count(name)) << name;
            const std::vector<double> want = to_vector<double>(item.second);
            const std::vector<double>& got = recorder.stages[name];
            ASSERT_EQ(got.size(), want.size()) << name;
            // The tolerance scales with the stage's largest magnitude: a stage reaching 200 allows
            // 2e-3. When the reference stage is all zero, the 1e-30 floor leaves a positive
            // tolerance that is still effectively exact.
            const double tolerance = 1e-5 * max_abs(want) + 1e-30;
            double worst = 0.0;
            for (std::size_t t = 0; t < want.size(); ++t) {
                worst = std::max(worst, std::fabs(got[t] - want[t]));
            }
            // Setting VELK4_VERBOSE prints each stage's size, scale and worst difference, whether
            // or not the check passes.
            if (std::getenv("VELK4_VERBOSE")) std::printf("%-28s n=%7zu scale=%10.3e worst=%10.3e\n", name.c_str(), want.size(), max_abs(want), worst);
            EXPECT_LE(worst, tolerance) << name << " differs by " << worst << " (scale " << max_abs(want) << ")";
            ++compared;
        }
        EXPECT_GE(compared, 60);
        // The two structures without pairs stay inactive; the others are active.
        const std::vector<double>& active = recorder.stages["active"];
        // Flags are per atom in batch order. The 4 + 3 atoms of the cell and the molecule come
        // first, then the 1 + 2 atoms of the last two structures.
        EXPECT_EQ(active, (std::vector<double>{1, 1, 1, 1, 1, 1, 1, 0, 0, 0}));
    }
    // After release the model reports a zero cutoff.
    release_velk4_model(model);
    EXPECT_EQ(velk4_model_cutoff(model), 0.0);
    // A second release of an already released model must not fail.
    release_velk4_model(model);
}

// The grid stages work on chunks of atoms (768 for the message grid, 128 for
// the block and head grids): a chunk that starts past the first atom writes
// exactly the rows one chunk over all atoms writes.
TEST_F(Velk4PipelineTest, GridChunksWriteTheRowsOfOneWholeChunk) {
    auto context = test_support::open_context();
    ASSERT_NE(context, nullptr);
    Velk4Model model;
    const py::dict payload = scope()["ref"].attr("make_velk4_payload")(4, py::make_tuple(1, 8));
    load_velk4_model(model, *context, families::velk4::read_velk4_payload(payload));
    // With three atoms, the chunks (0, 1) and (1, 2) cover them all, and the second chunk starts
    // past the first atom.
    const std::int64_t atoms = 3;
    const Velk4WorkspaceLayout layout = velk4_workspace_layout(atoms, 0);
    DeviceBuffer<unsigned char> memory;
    memory.allocate(layout.total, "workspace");
    // Each region pointer is the buffer's base plus that region's byte offset from the layout.
    float* r[kVelk4WorkspaceRegions];
    for (int i = 0; i < kVelk4WorkspaceRegions; ++i) {
        r[i] = reinterpret_cast<float*>(memory.data() + layout.offsets[i]);
    }
    // Workspace takes the 22 region pointers in layout order.
    const velk4::Workspace w{r[0],  r[1],  r[2],  r[3],  r[4],  r[5],  r[6],  r[7],  r[8],  r[9],  r[10],
                             r[11], r[12], r[13], r[14], r[15], r[16], r[17], r[18], r[19], r[20], r[21]};
    std::mt19937 rng(2);
    std::normal_distribution<float> normal;
    // Fills device memory with normal values scaled by 0.5, copied on the test stream. An ASSERT
    // failure inside the lambda leaves only the lambda, not the test.
    const auto fill = [&](float* device, std::size_t n) {
        std::vector<float> host(n);
        for (float& x : host) {
            x = 0.5f * normal(rng);
        }
        ASSERT_EQ(cudaMemcpyAsync(device, host.data(), n * 4, cudaMemcpyHostToDevice, context->stream), cudaSuccess);
    };
    // Inputs are filled for all three atoms before any stage runs, so whole and chunked runs read
    // the same data.
    fill(w.ffn_hidden, 18432 * atoms);
    fill(w.attention_output, 1024 * atoms);
    fill(w.focused_state, 1024 * atoms);
    const Velk4ModelState& state = *model.state;
    const DeviceBlock& block = state.device_blocks[1];
    const velk4::GridWeights block_weights{state.device_model.grid_to, state.device_model.grid_from,
                                           block.ffn_grid_left, block.ffn_grid_right, block.ffn_grid_out,
                                           block.ffn_scalar_gate};
    const velk4::GridWeights head_weights{state.device_model.grid_to, state.device_model.grid_from,
                                          state.head.output_grid_left, state.head.output_grid_right,
                                          state.head.output_grid_out, state.head.output_scalar_gate};
    // Every chunk reuses the same pack and scratch regions, so chunks launched one after another
    // on the stream share scratch space.
    const auto chunk = [&](std::int64_t first, std::int64_t count) {
        return velk4::GridChunk{first, count, w.grid_pack, w.grid_scratch_a, w.grid_scratch_b, w.grid_scratch_c};
    };
    const cudaStream_t stream = context->stream;
    // Three stages in order: the block grid and the head's output grid both write grid_output, and
    // the message grid writes message_output.
    const std::vector<std::function<void(std::int64_t, std::int64_t)>> stages = {
        [&](std::int64_t first, std::int64_t count) {
            velk4::launch_block_grid(w.ffn_hidden, chunk(first, count), block_weights, w.grid_output, stream);
        },
        [&](std::int64_t first, std::int64_t count) {
            velk4::launch_output_grid(w.ffn_hidden, chunk(first, count), head_weights, w.grid_output, stream);
        },
        [&](std::int64_t first, std::int64_t count) {
            velk4::launch_message_grid(first, count, block, state.device_model.grid_to, state.device_model.grid_from,
                                       w, stream);
        },
    };
    for (std::size_t s = 0; s < stages.size(); ++s) {
        float* out = s < 2 ? w.grid_output : w.message_output;
        // Rows are 9216 floats for the two grid stages and 1024 for the message stage. With three
        // atoms that makes n = 27648 or 3072.
        const std::size_t n = static_cast<std::size_t>(atoms) * (s < 2 ? 9216 : 1024);
        stages[s](0, atoms);
        ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
        const std::vector<float> whole = copy_to_host(out, n);
        // Filling with 0xFF bytes before the chunked runs means any row the chunks fail to write
        // keeps that pattern and cannot match the whole run.
        ASSERT_EQ(cudaMemsetAsync(out, 0xFF, n * 4, stream), cudaSuccess);
        stages[s](0, 1);
        stages[s](1, 2);
        ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
        const std::vector<float> pieces = copy_to_host(out, n);
        // The comparison is bytewise, so the chunked rows must be bit-identical to the single
        // chunk's rows, not merely close.
        EXPECT_EQ(std::memcmp(whole.data(), pieces.data(), n * 4), 0) << "stage " << s;
        // A stage that wrote only zeros would pass the memcmp trivially, so this check requires
        // real output.
        EXPECT_GT(max_abs(std::vector<double>(whole.begin(), whole.end())), 0.0);
    }
}

// ---------------------------------------------------------------- products

struct ProductCase {
    velk4::GemmShape shape;
    // The kernel name as the launch log records it; template kernels appear in parentheses.
    const char* kernel;  // the kernel the launcher picks
};

// C = A B entry by entry in double, and the sum of |a||b| that bounds the
// single-precision rounding.
void naive_product(const std::vector<float>& a, const std::vector<float>& b, const velk4::GemmShape& s,
                   std::int64_t batch, std::int64_t row, std::int64_t col, double& value, double& magnitude) {
    value = 0.0;
    magnitude = 0.0;
    for (std::int64_t k = 0; k < s.k; ++k) {
        const double x = a[batch * s.stride_a + row * s.lda + k];
        const double y = b[batch * s.stride_b + k * s.ldb + col];
        value += x * y;
        magnitude += std::fabs(x * y);
    }
}

class Velk4ProductTest : public test_support::LeakCheckedTest {};

// For each shape, random A and B are multiplied into a C prefilled with a sentinel. The test then
// checks which single kernel launched, that grid z equals the batch count, every product entry
// against the double result, and that entries outside the product are untouched.
TEST_F(Velk4ProductTest, MatchesANaiveProductOnEveryTileShape) {
    auto context = test_support::open_context();
    ASSERT_NE(context, nullptr);
    const auto shape = [](std::int64_t m, std::int64_t n, std::int64_t k, std::int64_t lda, std::int64_t ldb,
                          std::int64_t ldc, std::int64_t sa, std::int64_t sb, std::int64_t sc, std::int64_t batch) {
        return velk4::GemmShape{m, n, k, lda, ldb, ldc, sa, sb, sc, batch};
    };
    // The cases include strides of 0 (shared operands), leading dimensions wider than the row (130
    // x 390 with lda 131 and ldc 391), and the first case's batches placed side by side in one
    // wide row (stride_c 1152, ldc 18432). These leave gaps that the sentinel check covers.
    const std::vector<ProductCase> cases = {
        {shape(31, 1152, 64, 1024, 1152, 18432, 64, 0, 1152, 3), "row_major_narrow_gemm_kernel"},
        {shape(32, 48, 16, 16, 48, 48, 0, 0, 0, 1), "row_major_strided_gemm_kernel"},
        {shape(32, 64, 16, 16, 64, 64, 0, 0, 0, 1), "(row_major_wide_gemm_kernel<64>)"},
        {shape(64, 384, 128, 128, 384, 384, 0, 0, 0, 2), "(row_major_wide_gemm_kernel<128>)"},
        {shape(130, 390, 130, 131, 400, 391, 0, 0, 0, 1), "(row_major_wide_gemm_kernel<128>)"},
        {shape(100, 256, 64, 640, 256, 256, 0, 0, 0, 1), "(row_major_wide_gemm_kernel<64>)"},
        {shape(70, 25, 256, 256, 25, 25, 0, 0, 0, 1), "row_major_strided_gemm_kernel"},
        {shape(152, 64, 48, 48, 64, 64, 0, 3072, 9728, 3), "(row_major_wide_gemm_kernel<64>)"},
        {shape(48, 64, 152, 152, 64, 64, 0, 9728, 3072, 2), "(row_major_wide_gemm_kernel<64>)"},
        {shape(33, 200, 37, 40, 210, 205, 33 * 40, 37 * 210, 33 * 205, 2), "(row_major_wide_gemm_kernel<64>)"},
        {shape(5, 7, 3, 3, 7, 9, 15, 0, 45, 4), "row_major_narrow_gemm_kernel"},
        {shape(40, 7, 3, 3, 7, 9, 120, 0, 360, 2), "row_major_strided_gemm_kernel"},
    };
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    for (const ProductCase& c : cases) {
        const velk4::GemmShape& s = c.shape;
        // The buffer length runs from the start of the last batch to the end of its last row. For
        // the 5 x 7 x 3 case with lda 3, stride_a 15 and batch 4, that gives 3 * 15 + 4 * 3 + 3 =
        // 60 floats.
        const std::int64_t a_size = (s.batch - 1) * s.stride_a + (s.m - 1) * s.lda + s.k;
        const std::int64_t b_size = (s.batch - 1) * s.stride_b + (s.k - 1) * s.ldb + s.n;
        const std::int64_t c_size = (s.batch - 1) * s.stride_c + (s.m - 1) * s.ldc + s.n;
        std::vector<float> a(static_cast<std::size_t>(a_size));
        std::vector<float> b(static_cast<std::size_t>(b_size));
        for (float& x : a) {
            x = uniform(rng);
        }
        for (float& x : b) {
            x = uniform(rng);
        }
        DeviceBuffer<float> da;
        DeviceBuffer<float> db;
        DeviceBuffer<float> dc;
        da.allocate(a.size(), "a");
        db.allocate(b.size(), "b");
        dc.allocate(static_cast<std::uint64_t>(c_size), "c");
        const cudaStream_t stream = context->stream;
        ASSERT_EQ(cudaMemcpyAsync(da.data(), a.data(), a.size() * 4, cudaMemcpyHostToDevice, stream), cudaSuccess);
        ASSERT_EQ(cudaMemcpyAsync(db.data(), b.data(), b.size() * 4, cudaMemcpyHostToDevice, stream), cudaSuccess);
        // Every C entry starts at 12345, so an unwritten entry is still recognisable after the
        // launch.
        const std::vector<float> sentinel(static_cast<std::size_t>(c_size), 12345.0f);
        ASSERT_EQ(cudaMemcpyAsync(dc.data(), sentinel.data(), sentinel.size() * 4, cudaMemcpyHostToDevice, stream),
                  cudaSuccess);
        // Clearing the log right before the launch means the size and entry read below belong to
        // this product alone.
        cudahost_launch_log_enable(1);
        cudahost_launch_log_clear();
        velk4::launch_row_major_gemm(da.data(), db.data(), dc.data(), s, context->stream, "product");
        ASSERT_EQ(cudahost_launch_log_size(), 1u);
        const char* name = nullptr;
        unsigned grid[3];
        unsigned block[3];
        ASSERT_EQ(cudahost_launch_log_entry(0, &name, grid, block), 1);
        EXPECT_STREQ(name, c.kernel) << s.m << "x" << s.n << "x" << s.k;
        // Batches map to grid z, one z-slice per batch.
        EXPECT_EQ(grid[2], static_cast<unsigned>(s.batch));
        ASSERT_EQ(cudaStreamSynchronize(context->stream), cudaSuccess);
        const std::vector<float> out = copy_to_host(dc.data(), static_cast<std::size_t>(c_size));
        std::vector<bool> written(out.size(), false);
        for (std::int64_t e = 0; e < s.batch; ++e) {
            for (std::int64_t r = 0; r < s.m; ++r) {
                for (std::int64_t col = 0; col < s.n; ++col) {
                    double value = 0.0;
                    double magnitude = 0.0;
                    naive_product(a, b, s, e, r, col, value, magnitude);
                    const std::int64_t at = e * s.stride_c + r * s.ldc + col;
                    written[static_cast<std::size_t>(at)] = true;
                    // A 5e-7 product entry with magnitude 1 would be allowed an error of 1e-6 * 1
                    // + 1e-6 = 2e-6.
                    ASSERT_NEAR(out[static_cast<std::size_t>(at)], value, 1e-6 * magnitude + 1e-6)
                        << s.m << "x" << s.n << "x" << s.k << " entry " << e << "," << r << "," << col;
                }
            }
        }
        // Entries never marked as written lie in row padding (ldc > n) or between batches, and
        // they must still hold the sentinel.
        for (std::size_t at = 0; at < out.size(); ++at) {
            if (!written[at]) {
                ASSERT_EQ(out[at], 12345.0f) << "write outside the product at " << at;
            }
        }
    }
    // Logging is switched off again so later tests do not record launches.
    cudahost_launch_log_enable(0);
}

// A product over more rows than one launch covers is cut into pieces whose
// rows match the single product.
TEST_F(Velk4ProductTest, SplitsRowsBeyondTheGridLimit) {
    auto context = test_support::open_context();
    ASSERT_NE(context, nullptr);
    // The 1048561 rows exceed what one launch covers, and the launcher must split them into two
    // launches.
    const std::int64_t rows = 1048561;
    std::vector<float> a(static_cast<std::size_t>(rows));
    for (std::int64_t r = 0; r < rows; ++r) {
        // Values r % 1000 - 500 are small integers, so multiplying them by 0.5 and -2 is exact in
        // float. That is why the checks below can use exact equality.
        a[static_cast<std::size_t>(r)] = static_cast<float>(r % 1000) - 500.0f;
    }
    const std::vector<float> b{0.5f, -2.0f};
    DeviceBuffer<float> da;
    DeviceBuffer<float> db;
    DeviceBuffer<float> dc;
    da.allocate(a.size(), "a");
    db.allocate(2, "b");
    dc.allocate(2 * a.size(), "c");
    ASSERT_EQ(cudaMemcpyAsync(da.data(), a.data(), a.size() * 4, cudaMemcpyHostToDevice, context->stream), cudaSuccess);
    ASSERT_EQ(cudaMemcpyAsync(db.data(), b.data(), 8, cudaMemcpyHostToDevice, context->stream), cudaSuccess);
    cudahost_launch_log_enable(1);
    cudahost_launch_log_clear();
    velk4::launch_row_major_gemm(da.data(), db.data(), dc.data(), velk4::GemmShape{rows, 2, 1, 1, 2, 2, 0, 0, 0, 1},
                                 context->stream, "product");
    // Two launch entries mean the rows were split once.
    EXPECT_EQ(cudahost_launch_log_size(), 2u);
    cudahost_launch_log_enable(0);
    ASSERT_EQ(cudaStreamSynchronize(context->stream), cudaSuccess);
    const std::vector<float> out = copy_to_host(dc.data(), 2 * a.size());
    for (std::int64_t r = 0; r < rows; ++r) {
        const float x = a[static_cast<std::size_t>(r)];
        // Each row of C holds x * 0.5 and x * -2, stored at 2 * r and 2 * r + 1 because ldc is 2.
        ASSERT_EQ(out[static_cast<std::size_t>(2 * r)], x * 0.5f) << r;
        ASSERT_EQ(out[static_cast<std::size_t>(2 * r + 1)], x * -2.0f) << r;
    }
}

// Whatever the sizes, the regions start aligned, follow each other without
// overlap, end inside the total, and never shrink when the batch grows.
TEST(Velk4Workspace, RegionsAreDisjointAlignedAndInsideTheTotal) {
    // The sizes run from an empty batch of zero atoms and zero pairs up to 100000 atoms and
    // 3000000 pairs, including 769 atoms.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> sizes = {
        {0, 0}, {1, 0}, {1, 1}, {7, 13}, {769, 20000}, {100000, 3000000}};
    for (const auto& [atoms, pairs] : sizes) {
        const Velk4WorkspaceLayout layout = velk4_workspace_layout(atoms, pairs);
        // Layouts with one more atom or one more pair are built for the growth checks.
        const Velk4WorkspaceLayout more_atoms = velk4_workspace_layout(atoms + 1, pairs);
        const Velk4WorkspaceLayout more_pairs = velk4_workspace_layout(atoms, pairs + 1);
        EXPECT_EQ(layout.offsets[0], 0u);
        // The total must be a multiple of 8 and every region start a multiple of 4, which keeps
        // float regions aligned.
        EXPECT_EQ(layout.total % 8, 0u);
        // The last region must start before the total, even for zero atoms and zero pairs.
        EXPECT_LT(layout.offsets[kVelk4WorkspaceRegions - 1], layout.total);
        for (int r = 0; r < kVelk4WorkspaceRegions; ++r) {
            EXPECT_EQ(layout.offsets[r] % 4, 0u) << r;
            // The last region has no next start, so it gets only the alignment check here; its
            // growth shows up in the totals below.
            if (r + 1 == kVelk4WorkspaceRegions) {
                continue;
            }
            // A region's span up to the next start never shrinks as atoms or
            // pairs are added.
            const auto span = [r](const Velk4WorkspaceLayout& l) { return l.offsets[r + 1] - l.offsets[r]; };
            EXPECT_LE(layout.offsets[r], layout.offsets[r + 1]) << r;
            EXPECT_GE(span(more_atoms), span(layout)) << r;
            EXPECT_GE(span(more_pairs), span(layout)) << r;
        }
        // One extra atom or one extra pair must strictly enlarge the total.
        EXPECT_GT(more_atoms.total, layout.total);
        EXPECT_GT(more_pairs.total, layout.total);
    }
}

}  // namespace
