// The fewest lattice points that a ball holds, bounded from the cell alone:
// never above a brute-force count, and close to it for wide balls.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "math/cell.h"
#include "math/lattice_count.h"

namespace oc = orbelix::cuda;

namespace {

using Cell = std::array<double, 9>;

// Lattice points t A within `radius` of `centre`, by brute force over a box
// of integer coefficients wide enough for the cell.
std::int64_t points_in_ball(const Cell& cell, const std::array<double, 3>& centre, double radius) {
    double inverse[9];
    EXPECT_TRUE(oc::invert3x3(cell.data(), inverse));
    std::int64_t reach[3];
    for (int k = 0; k < 3; ++k) {
        const double norm = std::sqrt(inverse[k] * inverse[k] + inverse[3 + k] * inverse[3 + k] +
                                      inverse[6 + k] * inverse[6 + k]);
        const double u = centre[0] * inverse[k] + centre[1] * inverse[3 + k] + centre[2] * inverse[6 + k];
        reach[k] = static_cast<std::int64_t>(std::ceil(radius * norm + std::fabs(u))) + 1;
    }
    std::int64_t count = 0;
    for (std::int64_t a = -reach[0]; a <= reach[0]; ++a) {
        for (std::int64_t b = -reach[1]; b <= reach[1]; ++b) {
            for (std::int64_t c = -reach[2]; c <= reach[2]; ++c) {
                double d2 = 0.0;
                for (int k = 0; k < 3; ++k) {
                    const double p = a * cell[k] + b * cell[3 + k] + c * cell[6 + k] - centre[k];
                    d2 += p * p;
                }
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
        oc::reduce_lattice(c.cell.data(), m, reduced);
        for (const double radius : {0.5, 1.5, 3.0, 5.0}) {
            const double bound = oc::lattice_points_in_ball_lower_bound(reduced, radius);
            std::int64_t fewest = INT64_MAX;
            for (int trial = 0; trial < 12; ++trial) {
                const std::array<double, 3> centre{5 * unit(rng), 5 * unit(rng), 5 * unit(rng)};
                fewest = std::min(fewest, points_in_ball(c.cell, centre, radius));
            }
            EXPECT_LE(bound, static_cast<double>(fewest)) << c.name << " radius " << radius;
            // Tight once the ball is many cell diameters wide.
            if (c.name == "tiny cube" && radius >= 5.0) {
                EXPECT_GE(bound, 0.5 * static_cast<double>(fewest)) << c.name << " radius " << radius;
            }
        }
    }
    const Cell unit_cube{1, 0, 0, 0, 1, 0, 0, 0, 1};
    const double wide = oc::lattice_points_in_ball_lower_bound(unit_cube.data(), 40.0);
    const auto count = static_cast<double>(points_in_ball(unit_cube, {0.3, 0.1, 0.7}, 40.0));
    EXPECT_LE(wide, count);
    EXPECT_GE(wide, 0.75 * count);
    const double singular[9] = {1, 0, 0, 2, 0, 0, 0, 0, 1};
    EXPECT_EQ(oc::lattice_points_in_ball_lower_bound(singular, 10.0), 0.0);
    const double open[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(oc::lattice_points_in_ball_lower_bound(open, 10.0), 0.0);
}

}  // namespace
