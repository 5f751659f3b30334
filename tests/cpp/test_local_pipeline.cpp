// Local descriptor parameters (feature counts, validation) and the pipeline:
// argument checks and their order, the per-call tables in the workspace
// against the host calculator, graphs without edges and the kernels it
// launches, on hand-made neighbor graphs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/structure_batch.h"
#include "descriptors/local/local_pipeline.h"
#include "descriptors/local/local_parameters.h"
#include "math/radial_basis.h"
#include "graphs/graph_request.h"
#include "host/local_descriptors.h"
#include "runtime/device_batch.h"
#include "runtime/cuda_check.h"
#include "runtime/execution_context.h"
#include "tests/cpp/support.h"

#if defined(ORBELIX_DEVICE_HOST)
#include <cudahost/hooks.h>
#endif

using namespace orbelix::cuda;
using test_support::message_of;

namespace {

// Installs a graph given on the host (CSR layout).
void install_graph(NeighborGraph& graph, ExecutionContext& context, const std::vector<std::int64_t>& offsets,
                   const std::vector<std::int32_t>& neighbors, const std::vector<std::int32_t>& shifts,
                   const std::vector<double>& vectors, const std::vector<double>& distances) {
    upload_graph_array(graph.offsets, offsets.data(), offsets.size(), context.stream);
    upload_graph_array(graph.neighbors, neighbors.data(), neighbors.size(), context.stream);
    upload_graph_array(graph.shifts, shifts.data(), shifts.size(), context.stream);
    upload_graph_array(graph.vectors, vectors.data(), vectors.size(), context.stream);
    upload_graph_array(graph.distances, distances.data(), distances.size(), context.stream);
    std::int64_t largest = 0;
    for (std::size_t k = 0; k + 1 < offsets.size(); ++k) {
        largest = std::max(largest, offsets[k + 1] - offsets[k]);
    }
    graph.set_csr_shape(static_cast<std::int64_t>(neighbors.size()), largest);
}

// Two non-periodic atoms, O at the origin and H at distance 0.9 along x.
class LocalPipeline : public test_support::StandInTest {
protected:
    void SetUp() override {
        StandInTest::SetUp();
        const double no_cell[9] = {};
        host.add_structure(no_cell, false, {8, 1}, std::vector<double>{0, 0, 0, 0.9, 0, 0});
        context = std::make_unique<ExecutionContext>(0);
        upload_batch(batch, *context, host.view());
    }

    // Self pairs and the two directed O-H pairs.
    void connected_graph() {
        install_graph(graph, *context, {0, 2, 4}, {0, 1, 1, 0}, std::vector<std::int32_t>(12, 0),
                      {0, 0, 0, 0.9, 0, 0, 0, 0, 0, -0.9, 0, 0}, {0.0, 0.81, 0.0, 0.81});
    }
    void edgeless_graph() { install_graph(graph, *context, {0, 0, 0}, {}, {}, {}, {}); }

    std::vector<double> run(const std::vector<std::int32_t>& species, int max_radial, int max_angular, int kind) {
        LocalDescriptorParameters parameters;
        parameters.species = species;
        parameters.max_radial = max_radial;
        parameters.max_angular = max_angular;
        parameters.cutoff = 4.0;
        parameters.density_width = 0.3;
        const StructureBatchView view = host.view();
        DeviceCall call{*context, batch, graph, view};
        const HostValues values = compute_local_descriptors(call, parameters, kind);
        return std::vector<double>(values.begin(), values.end());
    }

    test_support::HostBatchArrays host;
    std::unique_ptr<ExecutionContext> context;
    DeviceBatch batch{};
    NeighborGraph graph{};
};

LocalDescriptorParameters parameters(std::vector<std::int32_t> species) {
    LocalDescriptorParameters p;
    p.species = std::move(species);
    return p;
}

}  // namespace

TEST(LocalParameters, FeatureCountsOfEachKind) {
    struct Case {
        int species;
        int max_radial;
        int max_angular;
        int kind;
        std::int64_t expected;
    };
    const Case cases[] = {
        {2, 6, 4, 0, 700},  {2, 6, 4, 2, 28},   {2, 6, 4, 3, 1470}, {1, 0, 0, 0, 1},    {1, 0, 0, 2, 1},
        {1, 0, 0, 3, 1},    {2, 6, 31, 2, 28},  {2, 6, 0, 2, 28},   {2, 6, 4, 1, 700},  {2, 6, 4, 7, 700},
        {3, 2, 1, 3, 324},  {3, 2, 1, 0, 108},  {4, 9, 31, 0, 163840}, {4, 9, 31, 3, 128000},
    };
    for (const Case& c : cases) {
        LocalDescriptorParameters p = parameters(std::vector<std::int32_t>(c.species, 6));
        p.max_radial = c.max_radial;
        p.max_angular = c.max_angular;
        EXPECT_EQ(p.features_per_atom(c.kind), c.expected)
            << c.species << " species, orders " << c.max_radial << "/" << c.max_angular << ", kind " << c.kind;
    }
    // The same atomic number listed twice counts as two species.
    EXPECT_EQ(parameters({8, 8}).features_per_atom(0), 700);
}

TEST(LocalParameters, ValidationMessagesAndOrder) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::string bad = "invalid local descriptor descriptor parameters";
    const std::vector<std::pair<std::function<void(LocalDescriptorParameters&)>, std::string>> cases = {
        {[&](LocalDescriptorParameters& p) { p.cutoff = nan; }, bad},
        {[&](LocalDescriptorParameters& p) { p.cutoff = 0.0; }, bad},
        {[&](LocalDescriptorParameters& p) { p.density_width = inf; }, bad},
        {[&](LocalDescriptorParameters& p) { p.density_width = -0.3; }, bad},
        {[&](LocalDescriptorParameters& p) { p.max_radial = -1; }, bad},
        {[&](LocalDescriptorParameters& p) { p.max_angular = -1; }, bad},
        {[&](LocalDescriptorParameters& p) { p.k_cutoff = 0.0; }, bad},
        {[&](LocalDescriptorParameters& p) { p.exponent = 0; }, bad},
        {[&](LocalDescriptorParameters& p) { p.radial_radius = -inf; }, bad},
        {[&](LocalDescriptorParameters& p) { p.species.clear(); }, "species must not be empty"},
        // Parameters are checked before the species.
        {[&](LocalDescriptorParameters& p) {
             p.species.clear();
             p.cutoff = inf;
         },
         bad},
    };
    for (const auto& [mutate, expected] : cases) {
        LocalDescriptorParameters p = parameters({1, 8});
        mutate(p);
        const LocalDescriptorParameters before = p;
        EXPECT_EQ(message_of([&] { p.features_per_atom(0); }), expected);
        EXPECT_EQ(p.species, before.species);
    }
    // radial_radius is not tied to the cutoff.
    LocalDescriptorParameters p = parameters({1});
    p.radial_radius = 100.0;
    p.cutoff = 1.0;
    EXPECT_EQ(p.features_per_atom(3), 7 * 7 * 5);
}

TEST_F(LocalPipeline, ArgumentChecksComeFirstAndInOrder) {
    connected_graph();
    const std::string angular = "CUDA local descriptors support max_angular up to 31";
    struct Case {
        std::vector<std::int32_t> species;
        int max_radial, max_angular, kind;
        std::string expected;
    };
    const Case cases[] = {
        {{}, -1, 32, 1, angular},
        {{}, -1, -1, 1, angular},
        {{}, -1, 31, 1, "species must not be empty"},
        {{8}, -1, 4, 1, "max_radial must be non-negative"},
        {{8}, 2, 4, 1, "unsupported CUDA local descriptor kind"},
        {{8}, 2, 4, 4, "unsupported CUDA local descriptor kind"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(message_of([&] { run(c.species, c.max_radial, c.max_angular, c.kind); }), c.expected);
    }
    // Nothing was allocated by the refused calls.
    EXPECT_EQ(context->workspace_bytes.capacity(), 0u);
    EXPECT_EQ(context->output.capacity(), 0u);

    for (const int order : {-1, 32}) {
        EXPECT_EQ(message_of([&] {
                      launch_edge_basis(order, context->stream, EdgeBasisArguments{});
                  }),
                  "unsupported CUDA angular order");
    }
}

// Each call lays the species, the radial tables, the edge rows, the edge
// species and the coefficients out in the context's workspace, 4-byte
// tables of odd length (three species, five edges) before 8-byte ones, and
// grows it or reuses a larger one that still holds an earlier call's bytes.
// Every result equals the host calculator's and, to the bit, that of a
// fresh context: a region that overlapped another or read an earlier call's
// bytes would not (the stand-in refuses a copy that runs past the
// workspace, the sanitizers a misaligned load).
TEST_F(LocalPipeline, WorkspaceHoldsEveryTableForTheKernels) {
    // O and H 0.9 apart, C beyond the cutoff of both: the self pairs and the
    // O-H pair both ways.
    host = test_support::HostBatchArrays{};
    const double no_cell[9] = {};
    host.add_structure(no_cell, false, {8, 1, 6}, std::vector<double>{0, 0, 0, 0.9, 0, 0, 0, 5.0, 0});
    upload_batch(batch, *context, host.view());
    install_graph(graph, *context, {0, 2, 4, 5}, {0, 1, 1, 0, 2}, std::vector<std::int32_t>(15, 0),
                  {0, 0, 0, 0.9, 0, 0, 0, 0, 0, -0.9, 0, 0, 0, 0, 0}, {0.0, 0.81, 0.0, 0.81, 0.0});
    context->synchronize();

    const auto compute_in = [&](ExecutionContext& where, const LocalDescriptorParameters& p, int kind) {
        const StructureBatchView view = host.view();
        DeviceCall call{where, batch, graph, view};
        const HostValues values = compute_local_descriptors(call, p, kind);
        return std::vector<double>(values.begin(), values.end());
    };
    struct Case {
        std::vector<std::int32_t> species;
        int max_radial, max_angular, kind;
    };
    // Growing, shrinking, growing again.
    const Case cases[] = {
        {{1, 8, 6}, 6, 4, 0}, {{6, 1, 8, 7}, 2, 1, 3}, {{1, 8, 6}, 6, 31, 2},
        {{8, 6, 1}, 3, 6, 3}, {{1, 6, 8}, 0, 0, 0},    {{1, 8, 6, 9, 7}, 5, 9, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.species.size()) + " species, orders " + std::to_string(c.max_radial) + "/" +
                     std::to_string(c.max_angular) + ", kind " + std::to_string(c.kind));
        LocalDescriptorParameters p = parameters(c.species);
        p.max_radial = c.max_radial;
        p.max_angular = c.max_angular;
        p.cutoff = 4.0;
        p.density_width = 0.3;
        const std::vector<double> reused = compute_in(*context, p, c.kind);
        ExecutionContext fresh(0);
        EXPECT_EQ(reused, compute_in(fresh, p, c.kind));

        std::vector<double> expected(static_cast<std::size_t>(3 * p.features_per_atom(c.kind)), -1.0);
        orbelix::host::compute_local_descriptors_cpu(host.view(), p, c.kind, expected.data(), nullptr);
        ASSERT_EQ(reused.size(), expected.size());
        double scale = 0.0;
        for (const double value : expected) {
            scale = std::max(scale, std::fabs(value));
        }
        for (std::size_t k = 0; k < expected.size(); ++k) {
            ASSERT_NEAR(reused[k], expected[k], 1e-12 * scale) << "value " << k;
        }
    }

    // The radial spectrum builds the l = 0 tables alone: its workspace does
    // not grow with max_angular.
    std::uint64_t workspace[2] = {};
    for (const int max_angular : {0, 31}) {
        LocalDescriptorParameters p = parameters({1, 8, 6});
        p.max_radial = 6;
        p.max_angular = max_angular;
        ExecutionContext fresh(0);
        compute_in(fresh, p, 2);
        workspace[max_angular == 0 ? 0 : 1] = fresh.workspace_bytes.capacity();
    }
    EXPECT_GT(workspace[0], 0u);
    EXPECT_EQ(workspace[1], workspace[0]);
}

TEST_F(LocalPipeline, GraphWithoutEdgesGivesZeros) {
    edgeless_graph();
#if defined(ORBELIX_DEVICE_HOST)
    cudahost_launch_log_enable(1);
#endif
    const std::vector<double> values = run({1, 8}, 3, 2, 3);
    ASSERT_EQ(values.size(), 2u * 2 * 3 * 3 * 16);
    for (const double value : values) {
        EXPECT_EQ(value, 0.0);
    }
#if defined(ORBELIX_DEVICE_HOST)
    // No edge kernel; the coefficient kernel still writes its zeros.
    std::vector<std::string> names;
    for (std::size_t i = 0; i < cudahost_launch_log_size(); ++i) {
        const char* name = nullptr;
        unsigned int grid[3];
        unsigned int block[3];
        ASSERT_EQ(cudahost_launch_log_entry(i, &name, grid, block), 1);
        names.emplace_back(name);
    }
    ASSERT_EQ(names.size(), 2u);
    EXPECT_NE(names[0].find("compute_coefficients"), std::string::npos);
    EXPECT_NE(names[1].find("assemble_features"), std::string::npos);
#endif
}

TEST_F(LocalPipeline, SelfPairGivesTheClosedFormLZeroTerm) {
    // Only the self pairs: r = 0, direction +z, z = 0, so only l = 0 is fed:
    // R[0][n'] = sum_n O[n][n'] (pi/w^2)^(3/4) Gamma((n+3)/2) / Gamma(3/2)
    // (a + b_n)^(-(n+3)/2), times Y00.
    install_graph(graph, *context, {0, 1, 2}, {0, 1}, std::vector<std::int32_t>(6, 0), std::vector<double>(6, 0.0),
                  {0.0, 0.0});
    const int nr = 4;
    const double w = 0.3;
    const std::vector<double> values = run({8, 1}, nr - 1, 2, 0);
    const LocalRadialBasis basis(nr, 0, 4.0);
    const double a = 1.0 / (2 * w * w);
    std::vector<double> expected(nr, 0.0);
    for (int n = 0; n < nr; ++n) {
        const double integral = std::pow(3.141592653589793 / (w * w), 0.75) * std::tgamma((n + 3) / 2.0) /
                                std::tgamma(1.5) * std::pow(a + basis.exponents[n], -(n + 3) / 2.0);
        for (int k = 0; k < nr; ++k) {
            expected[k] += integral * basis.orthonormalization[n][k] * 0.28209479177387814;
        }
    }
    const int per_species = 9 * nr;      // (L + 1)^2 nr
    const int per_block = 2 * per_species;  // two neighbour species
    for (int atom = 0; atom < 2; ++atom) {
        const int centre = atom;  // O is species 0, H species 1
        const int first = centre * per_block + centre * per_species;  // l = 0 of the own species
        for (int f = 0; f < 2 * per_block; ++f) {
            const double value = values[atom * 2 * per_block + f];
            if (f >= first && f < first + nr) {
                EXPECT_NEAR(value, expected[f - first], 1e-12 * std::fabs(expected[0])) << atom << " " << f;
            } else {
                EXPECT_EQ(value, 0.0) << atom << " " << f;
            }
        }
    }
}
