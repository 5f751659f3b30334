// The fewest lattice points that a ball holds, bounded from the cell alone:
// never above a brute-force count, and close to it for wide balls. The
// shifts of a box of translations, listed and counted, against every shift
// of the ranges.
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


// Every shift of the ranges whose translation lies in the box, rounding room
// included, in ascending order.
std::vector<std::array<std::int32_t, 3>> shifts_by_scan(const Cell& cell, const std::int32_t* ranges,
                                                         const double* low, const double* high) {
    std::vector<std::array<std::int32_t, 3>> shifts;
    for (std::int32_t a = -ranges[0]; a <= ranges[0]; ++a) {
        for (std::int32_t b = -ranges[1]; b <= ranges[1]; ++b) {
            for (std::int32_t c = -ranges[2]; c <= ranges[2]; ++c) {
                bool inside = true;
                for (int k = 0; k < 3; ++k) {
                    double reach = std::fabs(low[k]) + std::fabs(high[k]);
                    for (int r = 0; r < 3; ++r) {
                        reach += std::fabs(cell[3 * r + k]) * ranges[r];
                    }
                    const double t = oc::lattice_translation(cell.data(), a, b, c, k);
                    inside = inside && t >= low[k] - 1e-9 * reach && t <= high[k] + 1e-9 * reach;
                }
                if (inside) {
                    shifts.push_back({a, b, c});
                }
            }
        }
    }
    return shifts;
}

// Boxes around the origin, off it, and wide ones, for ranges that reach far
// beyond the box along some vectors (where the reduced rows give the
// candidates) and ranges that it covers (where the ranges do).
TEST(LatticeShiftsInBox, ListAndCountAgreeWithAScanOfTheRanges) {
    std::vector<NamedCell> table = cells();
    table.push_back({"thin", {3, 0, 0, 0, 3, 0, 0, 0, 0.01}});
    table.push_back({"thin skewed", {3, 0, 0, 0, 3, 0, 1.4, 1.1, 0.05}});
    table.push_back({"leaning", {2, 0, 0, -1.3, 1.5, 0, 0.4, -2.7, 0.3}});
    const std::array<std::array<double, 6>, 5> boxes{{
        {-0.5, -0.5, -0.5, 0.5, 0.5, 0.5},
        {-2.5, -2.5, -2.5, 2.5, 2.5, 2.5},
        {-1.0, 0.3, -4.0, 3.0, 2.0, -1.5},
        {-6.0, -6.0, -6.0, 6.0, 6.0, 6.0},
        {-3.0, -3.0, -0.02, 3.0, 3.0, 0.02},
    }};
    for (const NamedCell& c : table) {
        const oc::ReducedLattice lattice = oc::reduced_lattice(c.cell.data());
        for (const std::array<std::int32_t, 3> ranges :
             {std::array<std::int32_t, 3>{3, 3, 3}, {1, 2, 40}, {12, 1, 5}, {0, 0, 0}}) {
            for (const auto& box : boxes) {
                const std::string where = c.name + " ranges " + std::to_string(ranges[0]) + " " +
                                          std::to_string(ranges[1]) + " " + std::to_string(ranges[2]) + " box " +
                                          std::to_string(box[0]) + ".." + std::to_string(box[3]);
                const auto expected = shifts_by_scan(c.cell, ranges.data(), box.data(), box.data() + 3);
                const auto listed =
                    oc::lattice_shifts_in_box(c.cell.data(), lattice, ranges.data(), box.data(), box.data() + 3);
                EXPECT_EQ(listed, expected) << where;
                EXPECT_EQ(oc::count_lattice_shifts_in_box(c.cell.data(), lattice, ranges.data(), box.data(),
                                                          box.data() + 3),
                          static_cast<std::int64_t>(expected.size()))
                    << where;
                EXPECT_GE(oc::LatticeShiftBox(c.cell.data(), lattice, ranges.data(), box.data(), box.data() + 3)
                              .examined(),
                          static_cast<double>(expected.size()))
                    << where;
            }
        }
    }
}

// A cell 1e-7 A thin whose ranges hold 1.5e9 shifts, with boxes that keep all
// of them, cut them at both ends, miss them all and sit far off the origin:
// counted at once, as the arithmetic of the box says (listing them would take
// 18 GB).
TEST(LatticeShiftsInBox, CountsShiftsFarBeyondWhatCouldBeListed) {
    const Cell thin{3, 0, 0, 0, 3, 0, 0, 0, 1e-7};
    const oc::ReducedLattice lattice = oc::reduced_lattice(thin.data());
    const std::int32_t ranges[3] = {2, 2, 30000001};
    struct Case {
        std::array<double, 6> box;
        std::int64_t shifts;
    };
    const std::int64_t line = 2 * std::int64_t{30000001} + 1;
    for (const Case& expected : {
             Case{{-4.5, -4.5, -4.5, 4.5, 4.5, 4.5}, 3 * 3 * line},          // every c, |a|, |b| <= 1
             Case{{-7.0, -7.0, -7.0, 7.0, 7.0, 7.0}, 5 * 5 * line},          // the whole ranges
             Case{{-0.5, -0.5, -0.25, 0.5, 0.5, 0.75}, 10000001},            // c from -2.5e6 to 7.5e6
             Case{{1.0, 1.0, -1.0, 2.0, 2.0, 1.0}, 0},                       // between the planes of a and b
             Case{{-0.5, -0.5, 2.9999, 0.5, 0.5, 2.99995}, 501},             // c from 29999000 to 29999500
         }) {
        EXPECT_EQ(oc::count_lattice_shifts_in_box(thin.data(), lattice, ranges, expected.box.data(),
                                                  expected.box.data() + 3),
                  expected.shifts)
            << expected.box[2] << ".." << expected.box[5];
    }
}

}  // namespace
