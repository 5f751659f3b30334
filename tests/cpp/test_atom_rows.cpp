// descriptors/atom_rows/atom_rows.h: the per-atom driver course on a toy
// kernel (neighbour count, summed distance and a per-call table entry per
// atom) against a brute force over periodic images: the graph flags, the
// cleared output, the launch shape, and the per-call tables freed on every
// path; then rows per structure and per pair of a family's own request.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "descriptors/atom_rows/atom_rows.h"
#include "runtime/device_batch.h"
#include "runtime/execution_context.h"
#include "tests/cpp/support.h"

#if defined(ORBELIX_DEVICE_HOST)
#include <cudahost/hooks.h>

namespace oc = orbelix::cuda;

namespace {

constexpr int kColumns = 4;  // the kernel writes columns 0 .. 2; column 3 stays as cleared

// One thread per atom: atom i's pairs are the span offsets[i] .. offsets[i + 1] of the graph
// arrays. Column 1 sums sqrt(distances[p]) and must match the brute force's sum of sqrt(d2), which
// shows the graph keeps squared distances.
__global__ void toy_rows_kernel(const std::int32_t* numbers, const std::int64_t* offsets, const double* distances,
                                const double* table, std::int64_t atoms, double* out) {
    // The index is widened to 64 bits before the multiply, so large grids do not wrap in unsigned
    // 32-bit arithmetic.
    const std::int64_t i = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    // The grid is rounded up to whole blocks, so trailing threads exit here. For example, 5 atoms
    // in one block of 64 leave 59 threads idle.
    if (i >= atoms) {
        return;
    }
    double sum = 0.0;
    for (std::int64_t p = offsets[i]; p < offsets[i + 1]; ++p) {
        sum += sqrt(distances[p]);
    }
    // Atom i's row starts at out[4 * i]. The neighbour count is just the length of its pair span.
    out[i * kColumns] = static_cast<double>(offsets[i + 1] - offsets[i]);
    out[i * kColumns + 1] = sum;
    // table[0] times the atomic number shows the uploaded table reached the kernel. With table
    // {0.5}, an oxygen (8) gives 4.0.
    out[i * kColumns + 2] = table[0] * numbers[i];
}

// Atoms per structure in column 0 of each structure row.
__global__ void toy_structure_kernel(const std::int64_t* offsets, std::int64_t structures, double* out) {
    // Structure rows are 2 doubles wide, so structure s starts at out[2 * s]. Column 1 is never
    // written and keeps its cleared zero.
    const std::int64_t s = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (s < structures) {
        out[2 * s] = static_cast<double>(offsets[s + 1] - offsets[s]);
    }
}

// The distance of each pair, the one value of its row.
__global__ void toy_pair_kernel(const double* distances, std::int64_t pairs, double* out) {
    // Pair rows are one double wide, so row p is just out[p].
    const std::int64_t p = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (p < pairs) {
        out[p] = sqrt(distances[p]);
    }
}

// The steps run in a fixed order: build the graph, upload the per-call table, clear the output,
// launch, then download. The launch reads batch and graph device arrays that only exist after the
// earlier steps. The test below checks that a failure at the launch or at the clear leaves no
// allocation behind.
oc::HostOutput run_toy(oc::DeviceCall& call, double cutoff, const std::vector<double>& table) {
    oc::AtomRowsCall rows(call, kColumns);
    rows.build_graph(cutoff);
    const double* device_table = rows.upload(table, "could not upload toy table");
    double* out = rows.clear_output("could not clear toy output");
    ORBELIX_LAUNCH_ATOM_ROWS(rows, toy_rows_kernel, "toy kernel launch failed", rows.batch().numbers.data(),
                             rows.graph().offsets.data(), rows.graph().distances.data(), device_table, rows.atoms(),
                             out);
    return rows.download();
}

// Neighbour count and summed distance of every atom over images -2 .. 2
// (enough for the cells below), own home image left out, cutoff inclusive.
std::vector<std::array<double, 2>> brute_force(const oc::test_support::HostBatchArrays& hb, double cutoff) {
    // Returns one {neighbour count, distance sum} pair per atom, indexed like the flattened batch.
    std::vector<std::array<double, 2>> out(hb.n_atoms(), {0.0, 0.0});
    for (std::int64_t s = 0; s < hb.n_structures(); ++s) {
        // Only the first pbc flag of the structure is read. Validation refuses mixed periodicity,
        // so that flag stands for all three.
        const bool periodic = hb.pbc[3 * s] != 0;
        // A free structure checks only its home image (reach 0), so there the i == j case is
        // always skipped.
        const int reach = periodic ? 2 : 0;
        const double* cell = &hb.cells[9 * s];
        for (std::int64_t i = hb.offsets[s]; i < hb.offsets[s + 1]; ++i) {
            for (std::int64_t j = hb.offsets[s]; j < hb.offsets[s + 1]; ++j) {
                for (int a = -reach; a <= reach; ++a) {
                    for (int b = -reach; b <= reach; ++b) {
                        for (int c = -reach; c <= reach; ++c) {
                            // Only an atom's own home image is skipped. Its periodic images count
                            // as neighbours, so an atom in a small cell can see copies of itself.
                            if (i == j && a == 0 && b == 0 && c == 0) {
                                continue;
                            }
                            double d2 = 0.0;
                            for (int k = 0; k < 3; ++k) {
                                // The lattice vectors are the rows of the row-major cell:
                                // cell[0..2], cell[3..5] and cell[6..8]. The image of j is shifted
                                // by a, b and c times them.
                                const double d = hb.positions[3 * j + k] + a * cell[k] + b * cell[3 + k] +
                                                 c * cell[6 + k] - hb.positions[3 * i + k];
                                d2 += d * d;
                            }
                            // The inclusive test on squared distances decides the edge cases. 1.5
                            // squared is 2.25 <= 2.25 and counts, while 1.5000001 falls just
                            // outside.
                            if (d2 <= cutoff * cutoff) {
                                out[i][0] += 1.0;
                                out[i][1] += std::sqrt(d2);
                            }
                        }
                    }
                }
            }
        }
    }
    return out;
}

class AtomRows : public oc::test_support::LeakCheckedTest {
protected:
    // Structure 0 is a periodic 2.0 cube holding O and H. Structure 1 is free and holds C and two
    // H. That gives 5 atoms with offsets {0, 2, 5}.
    void SetUp() override {
        LeakCheckedTest::SetUp();
        context = std::make_unique<oc::ExecutionContext>(0);
        const double cubic[9] = {2.0, 0, 0, 0, 2.0, 0, 0, 0, 2.0};
        // The free structure's cell is all zero. Validation accepts singular cells when pbc is
        // zero.
        const double open[9] = {};
        // Periodic positions outside the cell (wrapped first); a free pair at
        // exactly the cutoff (inclusive) and one just beyond it.
        hb.add_structure(cubic, true, {8, 1}, {{0.1, 0.2, 0.3}, {2.9, -0.8, 1.1}});
        hb.add_structure(open, false, {6, 1, 1}, {{0.0, 0.0, 0.0}, {1.5, 0.0, 0.0}, {0.0, 0.0, -1.5000001}});
        view = hb.view();
        oc::upload_batch(batch, *context, view);
    }
    // Device objects are released before the base TearDown runs, graph first, then batch, then
    // context.
    void TearDown() override {
        graph.release();
        batch.release();
        context.reset();
        LeakCheckedTest::TearDown();
    }

    oc::test_support::HostBatchArrays hb;
    oc::StructureBatchView view{};
    std::unique_ptr<oc::ExecutionContext> context;
    oc::DeviceBatch batch;
    oc::NeighborGraph graph;
};

TEST_F(AtomRows, RowsMatchBruteForceWithClearedColumnsAndOneLaunchOf64Threads) {
    const double cutoff = 1.5;
    // Stale values in the output buffer must not survive the clear.
    double* stale = context->output_buffer(64);
    std::vector<double> junk(64, 123.0);
    ASSERT_EQ(cudaMemcpyAsync(stale, junk.data(), junk.size() * sizeof(double), cudaMemcpyHostToDevice,
                              context->stream),
              cudaSuccess);

    // Logging is enabled just around run_toy so that its kernel launches can be inspected.
    cudahost_launch_log_enable(1);
    cudahost_launch_log_clear();
    oc::DeviceCall call{*context, batch, graph, view};
    const std::vector<double> table = {0.5};
    const oc::HostOutput out = run_toy(call, cutoff, table);
    const char* name = nullptr;
    unsigned grid[3];
    unsigned block[3];
    // The last entry is taken because build_graph may launch kernels of its own before the toy
    // kernel.
    const std::size_t launches = cudahost_launch_log_size();
    ASSERT_GE(launches, 1u);
    ASSERT_EQ(cudahost_launch_log_entry(launches - 1, &name, grid, block), 1);
    EXPECT_EQ(std::string(name), "toy_rows_kernel");
    // All 5 atoms fit in one block of 64 threads, hence a grid of 1.
    EXPECT_EQ(grid[0], 1u);
    EXPECT_EQ(block[0], 64u);
    cudahost_launch_log_enable(0);

    EXPECT_EQ(out.rows, 5);
    EXPECT_EQ(out.cols, kColumns);
    EXPECT_EQ(out.level, oc::RowLevel::atom);
    // Atom-level results carry the batch offsets, so each row can be mapped back to its structure.
    EXPECT_EQ(out.row_offsets, hb.offsets);
    const auto expected = brute_force(hb, cutoff);
    ASSERT_EQ(out.values.size(), 5u * kColumns);
    for (std::int64_t i = 0; i < 5; ++i) {
        EXPECT_EQ(out.values[i * kColumns], expected[i][0]) << "atom " << i;
        EXPECT_NEAR(out.values[i * kColumns + 1], expected[i][1], 1e-12) << "atom " << i;
        EXPECT_EQ(out.values[i * kColumns + 2], 0.5 * hb.numbers[i]);
        // Column 3 is never written by the kernel, so 0.0 here proves the stale 123.0 was cleared.
        EXPECT_EQ(out.values[i * kColumns + 3], 0.0);
    }
    // The free carbon sees the hydrogen at exactly 1.5 and not the one beyond.
    EXPECT_EQ(out.values[2 * kColumns], 1.0);
}

TEST_F(AtomRows, TablesAreFreedWhenALaterStepFails) {
    oc::DeviceCall call{*context, batch, graph, view};
    const std::vector<double> table = {1.0};
    // Warm the output buffer and the graph so that only the table is new.
    (void)run_toy(call, 1.5, table);
    const std::size_t before = cudahost_live_allocation_count();
    // This arms a failure of the next launch, which comes after the table upload. The throw must
    // still free the table, so the live count returns to its earlier value.
    ASSERT_EQ(cudahost_fail_call("launch", 1, cudaErrorLaunchFailure), 0);
    EXPECT_THROW((void)run_toy(call, 1.5, table), std::runtime_error);
    EXPECT_EQ(cudahost_live_allocation_count(), before);
    (void)cudaGetLastError();
    // This time the failure hits cudaMemsetAsync, used by the clear that follows the upload. The
    // table is already allocated when the call throws.
    ASSERT_EQ(cudahost_fail_call("cudaMemsetAsync", 1, cudaErrorInvalidValue), 0);
    EXPECT_THROW((void)run_toy(call, 1.5, table), std::runtime_error);
    EXPECT_EQ(cudahost_live_allocation_count(), before);
    (void)cudaGetLastError();
}

TEST_F(AtomRows, StructureRowsAndPairRowsOfTheFamilysOwnRequest) {
    oc::DeviceCall call{*context, batch, graph, view};
    {
        // Structure-level rows need only the batch offsets, so no graph is built here.
        oc::AtomRowsCall rows(call, 2, oc::RowLevel::structure);
        double* out = rows.clear_output("could not clear toy output");
        ORBELIX_LAUNCH_ATOM_ROWS(rows, toy_structure_kernel, "toy kernel launch failed", rows.batch().offsets.data(),
                                 rows.row_count(), out);
        const oc::HostOutput result = rows.download();
        EXPECT_EQ(result.rows, 2);
        EXPECT_EQ(result.level, oc::RowLevel::structure);
        // Structure rows carry no row offsets. Column 0 holds 2 and 3 atoms, and column 1 stays
        // cleared.
        EXPECT_TRUE(result.row_offsets.empty());
        EXPECT_EQ(std::vector<double>(result.values.begin(), result.values.end()),
                  (std::vector<double>{2.0, 0.0, 3.0, 0.0}));
    }
    // The canonical request with each atom's own pair: one row per pair,
    // every value written by the kernel over rows left uncleared.
    const double cutoff = 1.7;
    oc::AtomRowsCall rows(call, 1, oc::RowLevel::pair);
    // The canonical request also gives each atom one pair with itself, at distance 0.
    rows.build_graph(oc::canonical_graph_request(cutoff));
    // output_rows is used because the pair kernel writes every row, so no clear is needed.
    double* out = rows.output_rows();
    ORBELIX_LAUNCH_ATOM_ROWS(rows, toy_pair_kernel, "toy kernel launch failed", rows.graph().distances.data(),
                             rows.row_count(), out);
    const oc::HostOutput result = rows.download();
    // The count starts at one self pair per atom. Those pairs add sqrt(0) = 0, so the distance sum
    // must equal the brute force's alone.
    double pairs = static_cast<double>(hb.n_atoms());
    double distance_sum = 0.0;
    for (const auto& atom : brute_force(hb, cutoff)) {
        pairs += atom[0];
        distance_sum += atom[1];
    }
    EXPECT_EQ(static_cast<double>(result.rows), pairs);
    EXPECT_EQ(result.level, oc::RowLevel::pair);
    double sum = 0.0;
    for (const double value : result.values) {
        sum += value;
    }
    EXPECT_NEAR(sum, distance_sum, 1e-12);
}

TEST_F(AtomRows, NoRowsLaunchNothing) {
    oc::test_support::HostBatchArrays empty;
    const double open[9] = {};
    // The batch is one free structure with no atoms, so every row count is 0.
    empty.add_structure(open, false, std::vector<std::int32_t>{}, std::vector<double>{});
    const oc::StructureBatchView empty_view = empty.view();
    oc::upload_batch(batch, *context, empty_view);
    oc::DeviceCall call{*context, batch, graph, empty_view};
    cudahost_launch_log_enable(1);
    cudahost_launch_log_clear();
    oc::AtomRowsCall rows(call, kColumns);
    rows.build_graph(1.5);
    // The count is taken after build_graph, so only a launch by the macro itself could raise it.
    const std::size_t graph_launches = cudahost_launch_log_size();
    (void)rows.clear_output("could not clear toy output");
    EXPECT_FALSE(rows.has_rows());
    // Null arguments are harmless because has_rows() is false, and the macro then launches
    // nothing, as the unchanged log size confirms.
    ORBELIX_LAUNCH_ATOM_ROWS(rows, toy_rows_kernel, "toy kernel launch failed", nullptr, nullptr, nullptr, nullptr,
                             rows.atoms(), nullptr);
    EXPECT_EQ(cudahost_launch_log_size(), graph_launches);
    cudahost_launch_log_enable(0);
    const oc::HostOutput out = rows.download();
    EXPECT_EQ(out.rows, 0);
    EXPECT_TRUE(out.values.empty());
}

}  // namespace
#endif
