// math/gaussian_bessel.h: the Gaussian-smeared modified spherical Bessel row
// against mpmath over the whole argument range.
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "math/gaussian_bessel.h"
#include "tests/cpp/support.h"

namespace py = pybind11;
using namespace orbelix::cuda;

namespace {

// Largest order the SOAP tables use.
constexpr int kMaxOrder = 20;

// The reference row evaluates each term at 60 digits as exp(-(r^2 + r_g^2) / (2 sigma^2)) times
// sqrt(pi / (2x)) I_{l+1/2}(x), the modified spherical Bessel function i_l(x), with x = r r_g /
// sigma^2; the namespace is built once and kept in a static.
py::dict& scope() {
    static py::dict& globals = test_support::python_namespace(R"(
import mpmath

def gaussian_bessel_row(l_max, r, r_g, sigma):
    mpmath.mp.dps = 60
    r, r_g, sigma = mpmath.mpf(r), mpmath.mpf(r_g), mpmath.mpf(sigma)
    x = r * r_g / sigma**2
    gaussian = mpmath.exp(-(r**2 + r_g**2) / (2 * sigma**2))
    return [float(gaussian * mpmath.sqrt(mpmath.pi / (2 * x)) * mpmath.besseli(l + mpmath.mpf(1) / 2, x))
            for l in range(l_max + 1)]
)");
    return globals;
}

}  // namespace

TEST(GaussianBessel, MatchesMpmathForEveryOrderAndArgument) {
    // (r, r_g, sigma): arguments r r_g / sigma^2 from 1.7e-17 to about 400,
    // around the switch between the two evaluations and the two cases of
    // the recurrence's known failure (l 8 at 6.1e-11, l 12 at 1.7e-17).
    std::vector<std::vector<double>> cases = {
        {1.0, 1.7e-17, 1.0}, {1.0, 6.1e-11, 1.0}, {2.0, 1e-8, 0.7}, {1e-4, 3.0, 1.0}, {0.05, 1.5, 1.0},
        {0.5, 1.0, 1.0},     {1.0, 2.0, 1.0},     {2.0, 2.2, 0.9},  {3.0, 4.0, 1.0},  {4.0, 5.0, 0.8},
        {6.0, 5.9, 0.9},     {6.0, 6.0, 0.5},     {9.0, 9.5, 0.5},  {12.0, 8.0, 0.5}, {0.3, 6.0, 2.0}};
    // Each case puts x on the switch: r_g = sqrt(T), r = sqrt(fraction T) and sigma 1 give x = T
    // sqrt(fraction), so fraction 0.999 gives x of about 0.9995 T and 1.001 gives about 1.0005 T.
    for (int l_max : {0, 1, 2, 4, 6, 8, 12, 16, 20}) {
        const double threshold = soap_bessel_upward_threshold(l_max);
        for (double fraction : {0.999, 1.0, 1.001}) {
            cases.push_back({std::sqrt(threshold * fraction), std::sqrt(threshold), 1.0});
        }
    }
    // Only entries 0 .. l_max of the row are compared.
    double row[kMaxOrder + 2];
    for (int l_max : {0, 1, 2, 3, 4, 5, 6, 8, 10, 12, 14, 16, 18, 20}) {
        for (const auto& c : cases) {
            const auto expected = scope()["gaussian_bessel_row"](l_max, c[0], c[1], c[2]).cast<std::vector<double>>();
            soap_gaussian_bessel_row(c[0], c[1], c[2], l_max, row);
            // The absolute bound is scaled by the row's largest value, so high orders that are
            // tiny next to l = 0 are held only to that scale; the ratio check below adds relative
            // accuracy wherever the reference is well above the underflow range.
            const double largest = *std::max_element(expected.begin(), expected.end());
            for (int l = 0; l <= l_max; ++l) {
                EXPECT_LE(std::fabs(row[l] - expected[l]), 1e-10 * largest)
                    << "l_max " << l_max << " l " << l << " r " << c[0] << " r_g " << c[1] << " sigma " << c[2];
                if (expected[l] > 1e-290) {
                    EXPECT_NEAR(row[l] / expected[l], 1.0, 1e-12)
                        << "l_max " << l_max << " l " << l << " r " << c[0] << " r_g " << c[1];
                }
            }
        }
    }
}

TEST(GaussianBessel, CentredGaussianHasOnlyTheIsotropicTerm) {
    double row[kMaxOrder + 2];
    // r = 0 makes x zero, where the reference would divide by x, so the closed form is used:
    // i_0(0) = 1 and i_l(0) = 0 above, leaving exp(-1.5^2 / (2 * 0.8^2)) at l = 0.
    soap_gaussian_bessel_row(0.0, 1.5, 0.8, 6, row);
    EXPECT_DOUBLE_EQ(row[0], std::exp(-(1.5 * 1.5) / (2.0 * 0.8 * 0.8)));
    for (int l = 1; l <= 6; ++l) {
        EXPECT_EQ(row[l], 0.0);
    }
}
