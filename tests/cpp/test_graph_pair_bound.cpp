// The pair count that a periodic structure certainly holds, known from its
// cell before any search: never above the count of a brute force, and a cell
// far too small for the cutoff refused by both builders before they count.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "graphs/graph_build.h"
#include "graphs/graph_request.h"
#include "math/lattice_reduction.h"
#include "runtime/cuda_check.h"
#include "runtime/device_batch.h"
#include "runtime/execution_context.h"
#include "tests/cpp/support.h"

#if defined(ORBELIX_DEVICE_HOST)
#include <cudahost/hooks.h>
#endif

namespace oc = orbelix::cuda;

namespace {

using Cell = std::array<double, 9>;

// Lattice points t A within `radius` of `centre`, by brute force over a box
// of integer coefficients wide enough for the cell.
std::int64_t points_in_ball(const Cell& cell, const std::array<double, 3>& centre, double radius) {
    // The inverse must exist, so a singular cell fails the test here rather than giving a
    // meaningless count.
    double inverse[9];
    EXPECT_TRUE(oc::invert3x3(cell.data(), inverse));
    std::int64_t reach[3];
    for (int k = 0; k < 3; ++k) {
        // Rows of the cell are the lattice vectors, so column k of the inverse maps a position to
        // fractional coordinate k. Its length is how far that coordinate moves per unit of
        // distance.
        const double norm = std::sqrt(inverse[k] * inverse[k] + inverse[3 + k] * inverse[3 + k] +
                                      inverse[6 + k] * inverse[6 + k]);
        // Fractional coordinate k of the centre, read off column k of the inverse.
        const double u = centre[0] * inverse[k] + centre[1] * inverse[3 + k] + centre[2] * inverse[6 + k];
        // The ball covers at most radius*norm fractional units on each side of u, plus one spare.
        // For example, the unit cube with radius 1.5 and u = 0.3 gives ceil(1.8) + 1 = 3, so
        // coefficients run from -3 to 3.
        reach[k] = static_cast<std::int64_t>(std::ceil(radius * norm + std::fabs(u))) + 1;
    }
    std::int64_t count = 0;
    for (std::int64_t a = -reach[0]; a <= reach[0]; ++a) {
        for (std::int64_t b = -reach[1]; b <= reach[1]; ++b) {
            for (std::int64_t c = -reach[2]; c <= reach[2]; ++c) {
                double d2 = 0.0;
                for (int k = 0; k < 3; ++k) {
                    // Offset of the lattice point a*row0 + b*row1 + c*row2 from the centre.
                    const double p = a * cell[k] + b * cell[3 + k] + c * cell[6 + k] - centre[k];
                    d2 += p * p;
                }
                // The inequality is strict, so points lying exactly on the sphere are not counted.
                count += d2 < radius * radius ? 1 : 0;
            }
        }
    }
    return count;
}

struct NamedCell {
    std::string name;
    Cell cell;
};

std::vector<NamedCell> cells() {
    return {
        {"cube 1", {1, 0, 0, 0, 1, 0, 0, 0, 1}},
        {"triclinic", {2.1, 0, 0, 0.7, 1.9, 0, -0.4, 0.5, 1.7}},
        {"skewed", {3, 0, 0, 0, 3, 0, 2.99, 2.99, 0.2}},
        {"flat", {1.3, 0, 0, 0, 1.1, 0, 0, 0, 0.05}},
        {"tiny cube", {0.2, 0, 0, 0, 0.2, 0, 0, 0, 0.2}},
    };
}

TEST(LatticePointsInBall, NeverAboveTheCountAndCloseForLargeBalls) {
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (const NamedCell& c : cells()) {
        std::int64_t m[9];
        double reduced[9];
        // The bound is taken from the reduced basis, while the brute force below walks the
        // original rows.
        oc::reduce_lattice(c.cell.data(), m, reduced);
        for (const double radius : {0.5, 1.5, 3.0, 5.0}) {
            const double bound = oc::lattice_points_in_ball_lower_bound(reduced, radius);
            // The bound must hold wherever the ball sits, so it is checked against the fewest
            // points over 12 random centres in [-5, 5]^3.
            std::int64_t fewest = INT64_MAX;
            for (int trial = 0; trial < 12; ++trial) {
                const std::array<double, 3> centre{5 * unit(rng), 5 * unit(rng), 5 * unit(rng)};
                fewest = std::min(fewest, points_in_ball(c.cell, centre, radius));
            }
            EXPECT_LE(bound, static_cast<double>(fewest)) << c.name << " radius " << radius;
            // Tight once the ball is many cell diameters wide.
            if (c.name == "tiny cube" && radius >= 5.0) {
                // At radius 5 the tiny cube's 0.2 edge fits about 50 times across the ball, so the
                // bound must reach at least half of the count.
                EXPECT_GE(bound, 0.5 * static_cast<double>(fewest)) << c.name << " radius " << radius;
            }
        }
    }
    const Cell unit_cube{1, 0, 0, 0, 1, 0, 0, 0, 1};
    // A radius-40 ball in the unit cube holds about 4/3·π·40³ ≈ 268,000 points, which is where a
    // volume-based figure should be close.
    const double wide = oc::lattice_points_in_ball_lower_bound(unit_cube.data(), 40.0);
    const auto count = static_cast<double>(points_in_ball(unit_cube, {0.3, 0.1, 0.7}, 40.0));
    EXPECT_LE(wide, count);
    EXPECT_GE(wide, 0.75 * count);
    // The second row is twice the first, so the cell has no volume and the bound must be zero.
    const double singular[9] = {1, 0, 0, 2, 0, 0, 0, 0, 1};
    EXPECT_EQ(oc::lattice_points_in_ball_lower_bound(singular, 10.0), 0.0);
    // An all-zero cell must also give a zero bound.
    const double open[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(oc::lattice_points_in_ball_lower_bound(open, 10.0), 0.0);
}

// Fixture that owns one execution context, one uploaded batch and one graph, all reused by each
// build call.
class PairBound : public oc::test_support::StandInTest {
protected:
    void SetUp() override {
        StandInTest::SetUp();
        context = std::make_unique<oc::ExecutionContext>(0);
    }
    void TearDown() override {
        // Graph and batch are released before the context they were built with is reset.
        graph.release();
        batch.release();
        context.reset();
        StandInTest::TearDown();
    }

    // Each call uploads the view again and rebuilds into the same graph, so graph.pair_count
    // always refers to the last build. Canonical order selects the canonical builder and sorted
    // order selects the other one.
    void build(const oc::StructureBatchView& view, double cutoff, bool wrap, bool canonical) {
        oc::GraphRequest request;
        request.cutoff = cutoff;
        request.order = canonical ? oc::GraphOrder::canonical : oc::GraphOrder::sorted;
        request.wrap_positions = wrap;
        oc::upload_batch(batch, *context, view);
        oc::build_neighbor_graph(graph, *context, batch, view, request);
    }

    std::unique_ptr<oc::ExecutionContext> context;
    oc::DeviceBatch batch{};
    oc::NeighborGraph graph{};
};

// The bound of each structure against the pairs both builders find, with
// positions inside the cell, spread over more than one cell (no bound), and
// folded by the sorted builder.
TEST_F(PairBound, NeverAboveThePairsTheBuildersFind) {
    std::mt19937_64 rng(17);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (const NamedCell& c : cells()) {
        for (const double spread : {1.0, 3.0}) {
            oc::test_support::HostBatchArrays hb;
            std::vector<double> xyz;
            for (int atom = 0; atom < 4; ++atom) {
                // These are fractional coordinates. The first is scaled by spread, so spread 3
                // places atoms up to three cells along the first vector, and 0.999 keeps them off
                // the far faces.
                const double u[3] = {0.999 * spread * unit(rng), 0.999 * unit(rng), 0.999 * unit(rng)};
                for (int k = 0; k < 3; ++k) {
                    xyz.push_back(u[0] * c.cell[k] + u[1] * c.cell[3 + k] + u[2] * c.cell[6 + k]);
                }
            }
            hb.add_structure(c.cell.data(), true, 1, xyz);
            const auto view = hb.view();
            double inverse[9];
            ASSERT_TRUE(oc::invert3x3(c.cell.data(), inverse));
            for (const double cutoff : {1.0, 2.5}) {
                std::int32_t ranges[3];
                for (int k = 0; k < 3; ++k) {
                    const double norm = std::sqrt(inverse[k] * inverse[k] + inverse[3 + k] * inverse[3 + k] +
                                                  inverse[6 + k] * inverse[6 + k]);
                    // This is the per-axis image range the bound is given. For example, the unit
                    // cube with cutoff 2.5 has norm 1, so floor(3.5) = 3.
                    ranges[k] = static_cast<std::int32_t>(std::floor(cutoff * norm + 1.0));
                }
                const std::string label = c.name + " spread " + std::to_string(spread) + " cutoff " +
                                          std::to_string(cutoff);
                for (const bool wrap : {false, true}) {
                    for (const bool canonical : {false, true}) {
                        // Folding is only exercised with the sorted builder, so canonical order is
                        // never combined with wrapping.
                        if (canonical && wrap) {
                            continue;
                        }
                        const double bound = oc::graph_build::periodic_pair_lower_bound(view, 0, ranges, inverse,
                                                                                        cutoff, wrap);
                        build(view, cutoff, wrap, canonical);
                        EXPECT_LE(bound, static_cast<double>(graph.pair_count))
                            << label << (wrap ? " folded" : "") << (canonical ? " canonical" : " sorted");
                        // Unfolded atoms that lie outside the cell give no usable bound, so zero
                        // is the only value allowed there.
                        if (spread > 1.0 && !wrap) {
                            EXPECT_EQ(bound, 0.0) << label;
                        }
                    }
                }
            }
        }
    }
}

#if defined(ORBELIX_DEVICE_HOST)
// 50 atoms in a 0.2 A cube with a 14 A cutoff hold about 4e9 pairs: both
// builders refuse them with their storage message before any kernel runs.
TEST_F(PairBound, CellFarTooSmallRefusedBeforeTheSearch) {
    oc::test_support::HostBatchArrays hb;
    const Cell tiny{0.2, 0, 0, 0, 0.2, 0, 0, 0, 0.2};
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> unit(0.0, 0.2);
    std::vector<double> xyz;
    // 150 coordinates make 50 atoms, each inside the 0.2 cube.
    for (int k = 0; k < 150; ++k) {
        xyz.push_back(unit(rng));
    }
    hb.add_structure(tiny.data(), true, 1, xyz);
    const auto view = hb.view();
    for (const bool canonical : {false, true}) {
        const std::string message =
            canonical ? "CUDA canonical graph storage is too large" : "CUDA VELK graph storage is too large";
        // The launch log starts empty and records launches, so the size check below proves no
        // kernel ran before the refusal.
        cudahost_launch_log_clear();
        cudahost_launch_log_enable(1);
        try {
            // Wrapping is only used with the sorted builder, following the same pairing as the
            // test above.
            build(view, 14.0, !canonical, canonical);
            ADD_FAILURE() << "no refusal: " << message;
        } catch (const oc::CudaOutOfMemory& error) {
            // The message tells apart which builder refused the build.
            EXPECT_EQ(std::string(error.what()), message);
        }
        EXPECT_EQ(cudahost_launch_log_size(), 0u) << message;
        cudahost_launch_log_enable(0);
        cudahost_launch_log_clear();
        // Zero capacity shows that no neighbor storage was reserved before the refusal.
        EXPECT_EQ(graph.neighbors.capacity(), 0u);
    }
}
#endif

}  // namespace
