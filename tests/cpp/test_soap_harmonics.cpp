// The SOAP device helpers evaluated on the host: real spherical harmonics
// against scipy's complex harmonics, and the Gaussian-smeared modified
// spherical Bessel row against mpmath, over the whole argument range.
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "descriptors/extended/soap_harmonics.h"
#include "tests/cpp/support.h"

namespace py = pybind11;
using orbelix::cuda::kSoapHarmonicCapacity;
using orbelix::cuda::kSoapLegendreCapacity;
using orbelix::cuda::kSoapMaxAngular;
using orbelix::cuda::soap_gaussian_bessel_row;
using orbelix::cuda::soap_real_harmonics;
using orbelix::cuda::soap_unit_direction;

namespace {

// Builds the Python reference namespace once; the static reference keeps it for every later call,
// so the embedded script runs only the first time. The real harmonics come from scipy's complex
// ones at |m|: the real part for m >= 0 and the imaginary part for m < 0, scaled by sqrt(2)(-1)^m
// for m != 0. The output is ordered by l, then m from -l to l, so index k is l*l + l + m. The
// Bessel row is evaluated at 60 digits as the Gaussian times sqrt(pi / 2x) I_{l+1/2}(x).
py::dict reference_functions() {
    static py::dict& scope = orbelix::cuda::test_support::python_namespace(R"(
import math
import mpmath
import numpy as np
from scipy.special import sph_harm_y

def real_harmonics(l_max, x, y, z):
    theta = math.atan2(math.hypot(x, y), z)
    phi = math.atan2(y, x)
    out = []
    for l in range(l_max + 1):
        for m in range(-l, l + 1):
            value = complex(sph_harm_y(l, abs(m), theta, phi))
            if m == 0:
                out.append(value.real)
            elif m > 0:
                out.append(math.sqrt(2.0) * (-1) ** m * value.real)
            else:
                out.append(math.sqrt(2.0) * (-1) ** m * value.imag)
    return out

def gaussian_bessel_row(l_max, r, r_g, sigma):
    mpmath.mp.dps = 60
    r, r_g, sigma = mpmath.mpf(r), mpmath.mpf(r_g), mpmath.mpf(sigma)
    x = r * r_g / sigma**2
    gaussian = mpmath.exp(-(r**2 + r_g**2) / (2 * sigma**2))
    return [float(gaussian * mpmath.sqrt(mpmath.pi / (2 * x)) * mpmath.besseli(l + mpmath.mpf(1) / 2, x))
            for l in range(l_max + 1)]
)");
    return scope;
}

}  // namespace

TEST(SoapHarmonics, MatchScipyRealHarmonicsUpToOrderTwenty) {
    py::dict scope = reference_functions();
    // Poles, axes, an equatorial point and a general direction, plus one tilted 1e-9 off +z where
    // the azimuth is ill-conditioned.
    const std::vector<std::vector<double>> directions = {
        {0.0, 0.0, 1.0},  {0.0, 0.0, -1.0}, {1.0, 0.0, 0.0},  {0.0, 1.0, 0.0},     {-1.0, 0.0, 0.0},
        {0.6, -0.8, 0.0}, {0.36, 0.48, 0.8}, {-0.2, -0.3, -0.932737905308882}, {1e-9, 0.0, 1.0}};
    double legendre[kSoapLegendreCapacity];
    double harmonics[kSoapHarmonicCapacity];
    // Taken by value, so the normalisation below changes a copy and leaves the list as written.
    for (std::vector<double> d : directions) {
        const double norm = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        for (double& c : d) {
            c /= norm;
        }
        const auto expected =
            scope["real_harmonics"](kSoapMaxAngular, d[0], d[1], d[2]).cast<std::vector<double>>();
        soap_real_harmonics(d[0], d[1], d[2], kSoapMaxAngular, legendre, harmonics);
        // The reference returns (l_max + 1)^2 values, and this check requires the capacity to be
        // exactly that count.
        ASSERT_EQ(expected.size(), static_cast<std::size_t>(kSoapHarmonicCapacity));
        for (int k = 0; k < kSoapHarmonicCapacity; ++k) {
            EXPECT_NEAR(harmonics[k], expected[k], 1e-12) << "index " << k << " direction " << d[0] << " " << d[1]
                                                          << " " << d[2];
        }
        // A smaller order writes the same leading values.
        double low[16];
        // Order 3 fills (3 + 1)^2 = 16 entries, and EXPECT_EQ demands bit-identical values, so
        // stopping the recurrence early must not change any leading entry.
        soap_real_harmonics(d[0], d[1], d[2], 3, legendre, low);
        for (int k = 0; k < 16; ++k) {
            EXPECT_EQ(low[k], harmonics[k]);
        }
    }
    // Y(1, -1), Y(1, 0), Y(1, 1) follow y, z and x.
    soap_real_harmonics(1.0, 0.0, 0.0, 1, legendre, harmonics);
    EXPECT_NEAR(harmonics[1], 0.0, 1e-16);
    EXPECT_NEAR(harmonics[2], 0.0, 1e-16);
    EXPECT_NEAR(harmonics[3], 0.4886025119029199, 1e-15);
}

TEST(SoapHarmonics, ShortVectorsPointAlongZ) {
    double x, y, z;
    // The zero vector cannot be normalised and is mapped to +z.
    soap_unit_direction(0.0, 0.0, 0.0, x, y, z);
    EXPECT_EQ(x, 0.0);
    EXPECT_EQ(y, 0.0);
    EXPECT_EQ(z, 1.0);
    // Length about 7.1e-7 still counts as short, while the 5e-6 vector below is normalised, so the
    // cutoff lies between the two.
    soap_unit_direction(5e-7, 0.0, -5e-7, x, y, z);
    EXPECT_EQ(z, 1.0);
    soap_unit_direction(0.0, -3e-6, 4e-6, x, y, z);
    EXPECT_DOUBLE_EQ(y, -0.6);
    EXPECT_DOUBLE_EQ(z, 0.8);
}

TEST(SoapGaussianBessel, MatchesMpmathForEveryOrderAndArgument) {
    py::dict scope = reference_functions();
    // (r, r_g, sigma): arguments r r_g / sigma^2 from 1.7e-17 to about 400,
    // around the switch between the two evaluations and the two cases of
    // the recurrence's known failure (l 8 at 6.1e-11, l 12 at 1.7e-17).
    std::vector<std::vector<double>> cases = {
        {1.0, 1.7e-17, 1.0}, {1.0, 6.1e-11, 1.0}, {2.0, 1e-8, 0.7}, {1e-4, 3.0, 1.0}, {0.05, 1.5, 1.0},
        {0.5, 1.0, 1.0},     {1.0, 2.0, 1.0},     {2.0, 2.2, 0.9},  {3.0, 4.0, 1.0},  {4.0, 5.0, 0.8},
        {6.0, 5.9, 0.9},     {6.0, 6.0, 0.5},     {9.0, 9.5, 0.5},  {12.0, 8.0, 0.5}, {0.3, 6.0, 2.0}};
    // The thresholds depend on l_max. With sigma 1 the argument is sqrt(t f) sqrt(t) = t sqrt(f),
    // so fraction 0.999 puts x at about 0.9995 t, just below the switch, and 1.001 puts it just
    // above.
    for (int l_max : {0, 1, 2, 4, 6, 8, 12, 16, 20}) {
        const double threshold = orbelix::cuda::soap_bessel_upward_threshold(l_max);
        for (double fraction : {0.999, 1.0, 1.001}) {
            cases.push_back({std::sqrt(threshold * fraction), std::sqrt(threshold), 1.0});
        }
    }
    // Wide enough for the largest order tested.
    double row[kSoapMaxAngular + 2];
    for (int l_max : {0, 1, 2, 3, 4, 5, 6, 8, 10, 12, 14, 16, 18, 20}) {
        for (const auto& c : cases) {
            const auto expected = scope["gaussian_bessel_row"](l_max, c[0], c[1], c[2]).cast<std::vector<double>>();
            soap_gaussian_bessel_row(c[0], c[1], c[2], l_max, row);
            // The absolute bound scales with the largest entry of the row, so tiny high-l entries
            // only have to be small next to it.
            const double largest = *std::max_element(expected.begin(), expected.end());
            for (int l = 0; l <= l_max; ++l) {
                EXPECT_LE(std::fabs(row[l] - expected[l]), 1e-10 * largest)
                    << "l_max " << l_max << " l " << l << " r " << c[0] << " r_g " << c[1] << " sigma " << c[2];
                // The ratio is checked only where the reference is clear of double underflow,
                // because a relative error is meaningless near zero.
                if (expected[l] > 1e-290) {
                    EXPECT_NEAR(row[l] / expected[l], 1.0, 1e-12)
                        << "l_max " << l_max << " l " << l << " r " << c[0] << " r_g " << c[1];
                }
            }
        }
    }
}

TEST(SoapGaussianBessel, CentredGaussianHasOnlyTheIsotropicTerm) {
    double row[kSoapMaxAngular + 2];
    // With r = 0 the argument is 0, where i_0 is 1 and every higher i_l vanishes, so row[0] is
    // just exp(-2.25 / 1.28) and the rest must be exactly zero.
    soap_gaussian_bessel_row(0.0, 1.5, 0.8, 6, row);
    EXPECT_DOUBLE_EQ(row[0], std::exp(-(1.5 * 1.5) / (2.0 * 0.8 * 0.8)));
    for (int l = 1; l <= 6; ++l) {
        EXPECT_EQ(row[l], 0.0);
    }
}
