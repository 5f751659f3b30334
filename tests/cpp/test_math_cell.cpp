// math/cell.h, math/checked.h, math/scalar.h and math/offsets.h: cell
// geometry against numpy, checked arithmetic and the int32 guards at their
// edges, species lookup, pair distance and the row of an offsets array.
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "math/cell.h"
#include "math/checked.h"
#include "math/offsets.h"
#include "math/scalar.h"
#include "tests/cpp/support.h"

namespace py = pybind11;
using namespace orbelix::cuda;

namespace {

py::dict& scope() {
    // Built once, on first use, through the function-local static. geometry returns, in order: the
    // determinant at index 0, the row-major inverse at 1..9, the fractional coordinates u solving
    // m^T u = r at 10..12, and the image r + (a, b, c) m at 13..15.
    static py::dict& globals = test_support::python_namespace(R"(
import numpy as np

def geometry(cell, r, a, b, c):
    m = np.array(cell, dtype=float).reshape(3, 3)
    u = np.linalg.solve(m.T, np.array(r, dtype=float))
    image = np.array(r, dtype=float) + np.array([a, b, c], dtype=float) @ m
    return [float(np.linalg.det(m))] + list(np.linalg.inv(m).ravel()) + list(u) + list(image)
)");
    return globals;
}

}  // namespace

TEST(Cell, InverseIsTwoSidedOrRefused) {
    struct Case {
        std::vector<double> m;
        bool invertible;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // A determinant of 2e-12 is accepted and 1e-12 is refused, so the cut-off lies between them.
    // The 1e200 diagonal is refused because its determinant overflows to infinity. Rows (1,2,3)
    // and (2,4,6) are dependent.
    const std::vector<Case> cases = {
        {{1, 0, 0, 0, 1, 0, 0, 0, 1}, true},
        {{4, 0, 0, 0.5, 5, 0, 0.25, 0.75, 6}, true},
        {{0, 2, 0, 0, 0, 3, 7, 0, 0}, true},
        {{2, -1, 0.5, 1e-3, 3, -2, 4, 0.2, 9}, true},
        {{1e6, 0, 0, 0, 1e-6, 0, 0, 0, 1}, true},
        {{2e-12, 0, 0, 0, 1, 0, 0, 0, 1}, true},
        {{1e-12, 0, 0, 0, 1, 0, 0, 0, 1}, false},
        {{-1e-12, 0, 0, 0, 1, 0, 0, 0, 1}, false},
        {{1, 2, 3, 2, 4, 6, 0, 1, 1}, false},
        {{0, 0, 0, 0, 1, 0, 0, 0, 1}, false},
        {{nan, 0, 0, 0, 1, 0, 0, 0, 1}, false},
        {{inf, 0, 0, 0, 1, 0, 0, 0, 1}, false},
        {{1e200, 0, 0, 0, 1e200, 0, 0, 0, 1e200}, false},
    };
    for (const Case& c : cases) {
        // Prefilled with -7 so that a refused inversion can be shown to have written nothing.
        std::vector<double> inverse(9, -7.0);
        SCOPED_TRACE(c.m[0]);
        ASSERT_EQ(invert3x3(c.m.data(), inverse.data()), c.invertible);
        if (!c.invertible) {
            EXPECT_EQ(inverse, std::vector<double>(9, -7.0)) << "a singular matrix leaves the inverse unwritten";
            continue;
        }
        // m * inverse is the identity, and so is inverse * m.
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                double left = 0;
                double right = 0;
                for (int k = 0; k < 3; ++k) {
                    left += c.m[3 * i + k] * inverse[3 * k + j];
                    right += inverse[3 * i + k] * c.m[3 * k + j];
                }
                EXPECT_NEAR(left, i == j ? 1.0 : 0.0, 1e-12) << i << j;
                EXPECT_NEAR(right, i == j ? 1.0 : 0.0, 1e-12) << i << j;
            }
        }
    }
}

TEST(Cell, DeterminantInverseFractionsAndImagesMatchNumpy) {
    const std::vector<std::vector<double>> cells = {
        {4, 0, 0, 0.5, 5, 0, 0.25, 0.75, 6}, {2, -1, 0.5, 1e-3, 3, -2, 4, 0.2, 9}, {0, 2, 0, 0, 0, 3, 7, 0, 0}};
    const std::vector<double> r = {1.25, -0.5, 2.75};
    for (const auto& cell : cells) {
        const auto expected = scope()["geometry"](cell, r, 2, -1, 3).cast<std::vector<double>>();
        double inverse[9];
        double det = 0.0;
        ASSERT_TRUE(invert_cell(cell.data(), inverse, &det));
        EXPECT_NEAR(det, expected[0], 1e-12 * std::fabs(expected[0]));
        // A tolerance of zero demands that cell_determinant equals the determinant from
        // invert_cell bit for bit.
        EXPECT_NEAR(cell_determinant(cell.data()), det, 0.0);
        for (int k = 0; k < 9; ++k) {
            EXPECT_NEAR(inverse[k], expected[1 + k], 1e-13) << k;
        }
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(fractional_coordinate(r.data(), inverse, k), expected[10 + k], 1e-13) << k;
            EXPECT_NEAR(image_coordinate(r.data(), cell.data(), 2, -1, 3, k), expected[13 + k], 1e-12) << k;
            EXPECT_EQ(image_coordinate(r.data(), cell.data(), 0, 0, 0, k), r[k]) << "the home image is r itself";
        }
    }
}

TEST(Checked, ProductsSumsAndInt32Guards) {
    constexpr std::int64_t max64 = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(checked_product<std::int64_t>(3, 7, "x"), 21);
    EXPECT_EQ(checked_product<std::int64_t>(0, max64, "x"), 0);
    // (max64 / 2 + 1) * 2 = 2^63, one past the int64 maximum, so it must throw CudaOutOfMemory.
    EXPECT_THROW(checked_product<std::int64_t>(max64 / 2 + 1, 2, "too large"), CudaOutOfMemory);
    // 2^32 (2^32 - 1) = 2^64 - 2^32, the largest such product that still fits in uint64.
    EXPECT_EQ(checked_product<std::uint64_t>(std::uint64_t{1} << 32, (std::uint64_t{1} << 32) - 1, "x"),
              ~std::uint64_t{0} - ((std::uint64_t{1} << 32) - 1));
    EXPECT_EQ(checked_sum<std::uint64_t>(~std::uint64_t{0} - 1, 1, "x"), ~std::uint64_t{0});
    try {
        checked_sum<std::uint64_t>(~std::uint64_t{0}, 1, "requested CUDA workspace is too large");
        ADD_FAILURE() << "overflow accepted";
    } catch (const CudaOutOfMemory& error) {
        EXPECT_STREQ(error.what(), "requested CUDA workspace is too large");
    }
    std::int64_t out = -1;
    // 46341^2 = 2147488281 is above the int32 limit but fits in int64. The checked multiply
    // refuses negative operands and overflow.
    EXPECT_TRUE(multiply_checked(46341, 46341, &out));
    EXPECT_EQ(out, 2147488281);
    EXPECT_FALSE(multiply_checked(-1, 2, &out));
    EXPECT_FALSE(multiply_checked(max64, 2, &out));
    // The saturating forms clamp at max64 instead of throwing or refusing.
    EXPECT_EQ(saturating_product(max64, 2), max64);
    EXPECT_EQ(saturating_product(6, 7), 42);
    EXPECT_EQ(saturating_sum(max64, 1), max64);
    EXPECT_EQ(saturating_sum(40, 2), 42);
    // Zero and 2^31 - 1 fit in int32. 2^31 and negative counts do not.
    EXPECT_TRUE(fits_int32(0));
    EXPECT_TRUE(fits_int32(2147483647));
    EXPECT_FALSE(fits_int32(2147483648));
    EXPECT_FALSE(fits_int32(-1));
    EXPECT_NO_THROW(require_int32_size(2147483647));
    try {
        require_int32_size(2147483648);
        ADD_FAILURE() << "2^31 accepted";
    } catch (const CudaOutOfMemory& error) {
        EXPECT_STREQ(error.what(), "CUDA descriptor size exceeds int32 capacity");
    }
}

TEST(Scalar, SpeciesLookupAndPairDistance) {
    const std::int32_t species[] = {1, 8, 6};
    // Returns the position of the species in the list, or -1 when it is absent or the count is
    // zero.
    EXPECT_EQ(species_index(8, species, 3), 1);
    EXPECT_EQ(species_index(6, species, 3), 2);
    EXPECT_EQ(species_index(7, species, 3), -1);
    EXPECT_EQ(species_index(1, species, 0), -1);
    EXPECT_EQ(pair_distance(2.25), 1.5);
    // Zero, negative and NaN squared distances all give 0.0 rather than NaN.
    EXPECT_EQ(pair_distance(0.0), 0.0);
    EXPECT_EQ(pair_distance(-1.0), 0.0);
    EXPECT_EQ(pair_distance(std::nan("")), 0.0);
    EXPECT_EQ(squared_length(1.0, 2.0, 2.0), 9.0);
    EXPECT_TRUE(is_finite_number(1e308));
    EXPECT_FALSE(is_finite_number(std::numeric_limits<double>::infinity()));
    EXPECT_FALSE(is_finite_number(std::nan("")));
}

TEST(Offsets, RowOfEveryElementMatchesALinearScan) {
    // Empty rows at the start, in the middle and at the end are skipped.
    const std::vector<std::int64_t> offsets = {0, 0, 3, 3, 3, 4, 9, 9};
    const std::int64_t rows = static_cast<std::int64_t>(offsets.size()) - 1;
    for (std::int64_t index = offsets.front(); index < offsets.back(); ++index) {
        std::int64_t expected = -1;
        for (std::int64_t r = 0; r < rows; ++r) {
            if (offsets[r] <= index && index < offsets[r + 1]) {
                expected = r;
            }
        }
        // Checked through both the int64 and the int32 row-count forms, which must agree.
        EXPECT_EQ(find_offset_row(offsets.data(), rows, index), expected) << index;
        EXPECT_EQ(find_offset_row(offsets.data(), static_cast<std::int32_t>(rows), index),
                  static_cast<std::int32_t>(expected));
    }
}

TEST(Scalar, CosineCutoffFallsFromOneToZeroLikeTheClosedForm) {
    EXPECT_EQ(cosine_cutoff(0.0, 3.5), 1.0);
    EXPECT_NEAR(cosine_cutoff(3.5, 3.5), 0.0, 1e-16);
    EXPECT_NEAR(cosine_cutoff(1.75, 3.5), 0.5, 1e-15);
    double previous = 2.0;
    for (int i = 0; i <= 100; ++i) {
        const double r = 0.045 * i;
        const double value = cosine_cutoff(r, 4.5);
        // The closed form cos^2(pi r / 2 r_c), with r_c = 4.5, so 2 r_c = 9. The step of 0.045
        // reaches r_c exactly at i = 100.
        EXPECT_NEAR(value, std::pow(std::cos(M_PI * r / 9.0), 2), 1e-15) << r;
        // Also checks the falloff is non-increasing. The starting value of 2.0 lets the first
        // comparison pass.
        EXPECT_LE(value, previous);
        previous = value;
    }
}
