// The finite-term checks against a brute-force scan of the range.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "math/finite_bounds.h"

namespace orbelix::cuda {
namespace {

// The largest -eta (r - centre)^2 over a fine grid of [0, reach], the grid's
// points chosen so that the centre (clamped) and both ends are among them.
double scanned_peak(double eta, double centre, double reach) {
    double peak = -INFINITY;
    const int steps = 4000;
    for (int k = 0; k <= steps; ++k) {
        const double r = reach * k / steps;
        const double shifted = r - centre;
        peak = std::fmax(peak, -eta * (shifted * shifted));
    }
    const double inside = std::fmin(std::fmax(centre, 0.0), reach);
    return std::fmax(peak, -eta * ((inside - centre) * (inside - centre)));
}

TEST(FiniteBounds, GaussianPeakMatchesAScanOfTheRange) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> eta(-50.0, 50.0);
    std::uniform_real_distribution<double> centre(-4.0, 10.0);
    std::uniform_real_distribution<double> reach(0.0, 8.0);
    for (int trial = 0; trial < 500; ++trial) {
        const double e = eta(rng);
        const double c = centre(rng);
        const double r = reach(rng);
        const double expected = scanned_peak(e, c, r);
        EXPECT_NEAR(gaussian_exponent_peak(e, c, r), expected, 1e-12 * (1.0 + std::fabs(expected)))
            << e << " " << c << " " << r;
    }
}

TEST(FiniteBounds, GaussianFinitenessAtTheEdges) {
    // A decaying Gaussian is always finite, a growing one until its peak
    // passes the largest argument of exp.
    EXPECT_TRUE(finite_gaussian(1.0, 0.0, 6.0));
    EXPECT_TRUE(finite_gaussian(1e300, 3.0, 6.0));
    EXPECT_TRUE(finite_gaussian(-1.0, 0.0, 6.0));                 // peak 36
    EXPECT_TRUE(finite_gaussian(-709.0 / 36.0, 0.0, 6.0));        // just inside
    EXPECT_FALSE(finite_gaussian(-710.0 / 36.0, 0.0, 6.0));       // just outside
    EXPECT_TRUE(finite_gaussian(-709.0 / 36.0, 6.0, 6.0));        // the far end counts from the centre
    EXPECT_FALSE(finite_gaussian(-1e3, 0.0, 6.0));
    EXPECT_FALSE(finite_gaussian(std::nan(""), 0.0, 6.0));
    EXPECT_FALSE(finite_gaussian(1.0, INFINITY, 6.0));
    // 0 times an infinite square is undefined.
    EXPECT_FALSE(finite_gaussian(0.0, 1e300, 6.0));
    EXPECT_TRUE(finite_gaussian(0.0, 1e100, 6.0));
    EXPECT_TRUE(finite_exponential(-INFINITY));
    EXPECT_TRUE(finite_exponential(kLargestExpArgument));
    EXPECT_TRUE(std::isfinite(std::exp(kLargestExpArgument)));
    EXPECT_FALSE(std::isfinite(std::exp(std::nextafter(kLargestExpArgument, INFINITY) + 1e-12)));
}

}  // namespace
}  // namespace orbelix::cuda
