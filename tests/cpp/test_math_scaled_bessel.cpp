// math/scaled_spherical_bessel.h: e^{-x} i_l(x) against scipy's
// spherical_in (exp-scaled through ive where i_l overflows), below, at and
// above the switch from the series to the recurrence, and far beyond the
// overflow of the unscaled functions.
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include <cmath>
#include <vector>

#include "math/scaled_spherical_bessel.h"
#include "tests/cpp/support.h"

namespace py = pybind11;
using namespace orbelix::cuda;

namespace {

py::dict& scope() {
    static py::dict& globals = test_support::python_namespace(R"(
import mpmath
mpmath.mp.dps = 40
def scaled_in(L, x):
    # e^{-x} i_l(x) = e^{-x} sqrt(pi / (2x)) I_{l+1/2}(x), in 40 digits
    if x == 0:
        return [1.0] + [0.0] * L
    x = mpmath.mpf(x)
    return [float(mpmath.exp(-x) * mpmath.sqrt(mpmath.pi / (2 * x)) * mpmath.besseli(l + mpmath.mpf(1) / 2, x))
            for l in range(L + 1)]
)");
    return globals;
}

constexpr int L = 8;

}  // namespace

TEST(ScaledSphericalBessel, MatchesMpmathAcrossTheRange) {
    const std::vector<double> xs = {0.0,  1e-12, 1e-5,  0.05, 0.3,   0.7,    0.999999, 1.0,   1.000001,
                                    1.5,  2.0,   3.7,   8.0,  20.0,  100.0,  709.0,    750.0, 5000.0};
    double out[L + 1];
    for (const double x : xs) {
        scaled_spherical_bessel_i(L, x, out);
        const auto expected = scope()["scaled_in"](L, x).cast<std::vector<double>>();
        for (int l = 0; l <= L; ++l) {
            ASSERT_TRUE(std::isfinite(out[l])) << "x " << x << " l " << l;
            // Every order to 2e-10 of the leading function (the upward
            // recurrence just above x = 1); the series (x < 1), the closed
            // forms (l <= 1) and orders well below x also elementwise.
            EXPECT_NEAR(out[l], expected[l], 2e-10 * expected[0]) << "x " << x << " l " << l;
            if (x < 1.0 || l <= 1 || x >= 10.0 * l) {
                EXPECT_NEAR(out[l], expected[l], 1e-13 * std::fabs(expected[l]) + 1e-300) << "x " << x << " l " << l;
            }
        }
    }
}

TEST(ScaledSphericalBessel, UpwardRecurrenceNearOneIsBoundedByTheLeadingScale) {
    // The accuracy the recurrence gives up at high order just above x = 1.
    double out[L + 1];
    scaled_spherical_bessel_i(L, 1.0, out);
    const auto expected = scope()["scaled_in"](L, 1.0).cast<std::vector<double>>();
    EXPECT_LT(std::fabs(out[L] - expected[L]), 1e-2 * expected[L]);
    EXPECT_LT(std::fabs(out[L] - expected[L]), 1e-10 * expected[0]);
}
