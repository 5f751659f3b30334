// math/complex_harmonics.h: the complex harmonics against scipy's
// sph_harm_y (Condon-Shortley phase included) up to order 20 in both
// layouts, the conjugated half layout, the zero-vector and clamp rules, and
// orthonormality by quadrature over the sphere.
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include <array>
#include <cmath>
#include <complex>
#include <vector>

#include "math/complex_harmonics.h"
#include "math/scalar.h"
#include "tests/cpp/support.h"

namespace py = pybind11;
using namespace orbelix::cuda;

namespace {

py::dict& scope() {
    static py::dict& globals = test_support::python_namespace(R"(
import math
import scipy.special as sp
def complex_harmonics(x, y, z, L):
    theta = math.atan2(math.hypot(x, y), z)
    phi = math.atan2(y, x)
    out = []
    for l in range(L + 1):
        for m in range(-l, l + 1):
            Y = complex(sp.sph_harm_y(l, m, theta, phi))
            out.append([Y.real, Y.imag])
    return out
)");
    return globals;
}

constexpr int L = kMaxComplexHarmonicOrder;

const std::vector<std::array<double, 3>> kVectors = {
    {0.3, -1.2, 0.7}, {-2.0, 0.1, -0.4}, {0.0, 0.0, 2.5}, {0.0, 0.0, -1.0}, {1.0, 0.0, 0.0},
    {0.0, 1.0, 0.0},  {1e-7, 2e-7, 0.0}, {-0.6, -0.6, 0.1}, {5.0, -3.0, 4.0}, {-1e-3, 0.0, 1.0}};

}  // namespace

TEST(ComplexHarmonics, FullLayoutMatchesScipyUpToOrder20) {
    std::vector<double2> y(complex_harmonics_full_size(L));
    for (const auto& v : kVectors) {
        complex_direction_harmonics(L, v[0], v[1], v[2], false, y.data());
        const auto expected = scope()["complex_harmonics"](v[0], v[1], v[2], L).cast<std::vector<std::array<double, 2>>>();
        ASSERT_EQ(expected.size(), y.size());
        for (std::size_t i = 0; i < y.size(); ++i) {
            // Values reach ~1.6 at l = 20 on the poles: a relative bound.
            const double scale = std::max(1.0, std::hypot(expected[i][0], expected[i][1]));
            EXPECT_NEAR(y[i].x, expected[i][0], 2e-13 * scale) << v[0] << "," << v[1] << "," << v[2] << " index " << i;
            EXPECT_NEAR(y[i].y, expected[i][1], 2e-13 * scale) << v[0] << "," << v[1] << "," << v[2] << " index " << i;
        }
    }
    // Condon-Shortley: Y_1^1 of +x is -sqrt(3 / (8 pi)), Y_1^-1 is +sqrt(3 / (8 pi)).
    complex_direction_harmonics(1, 1.0, 0.0, 0.0, false, y.data());
    EXPECT_NEAR(y[3].x, -0.3454941494713355, 1e-16);
    EXPECT_NEAR(y[1].x, 0.3454941494713355, 1e-16);
    EXPECT_NEAR(y[2].x, 0.0, 1e-17);
}

TEST(ComplexHarmonics, HalfLayoutIsTheNonNegativeColumnsOptionallyConjugated) {
    std::vector<double2> full(complex_harmonics_full_size(L));
    std::vector<double2> half(complex_harmonics_half_size(L));
    std::vector<double2> conjugated(half.size());
    for (const auto& v : kVectors) {
        const double rho = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        const HarmonicAngles angles = vector_harmonic_angles(v[0], v[1], v[2], rho, true);
        complex_harmonics_full(L, angles, full.data());
        complex_harmonics_half(L, angles, false, half.data());
        complex_harmonics_half(L, angles, true, conjugated.data());
        for (int l = 0; l <= L; ++l) {
            for (int m = 0; m <= l; ++m) {
                const double2 f = full[l * l + l + m];
                const double2 h = half[l * (l + 1) / 2 + m];
                const double2 c = conjugated[l * (l + 1) / 2 + m];
                EXPECT_EQ(h.x, f.x);
                EXPECT_EQ(h.y, f.y);
                EXPECT_EQ(c.x, f.x);
                EXPECT_EQ(c.y, -f.y);
            }
        }
    }
}

TEST(ComplexHarmonics, ShortVectorsGiveY00AloneAndClampKeepsThePole) {
    std::vector<double2> y(complex_harmonics_full_size(4), make_double2(7.0, 7.0));
    complex_direction_harmonics(4, 1e-15, 0.0, 0.0, false, y.data());
    EXPECT_EQ(y[0].x, kHarmonicY00);
    EXPECT_EQ(y[0].y, 0.0);
    for (std::size_t k = 1; k < y.size(); ++k) {
        EXPECT_EQ(y[k].x, 0.0);
        EXPECT_EQ(y[k].y, 0.0);
    }
    // At theta = 0 (cos theta = 1, phi = 0) only m = 0 survives, with
    // sqrt((2l + 1) / (4 pi)); this is also the centre term of a pair of
    // zero length when a kernel evaluates the pole instead.
    complex_harmonics_full(4, harmonic_angles(1.0, 0.0, 0.0), y.data());
    for (int l = 0; l <= 4; ++l) {
        for (int m = -l; m <= l; ++m) {
            const double expected = m == 0 ? std::sqrt((2 * l + 1) / (4 * kPi)) : 0.0;
            EXPECT_NEAR(y[l * l + l + m].x, expected, 1e-15);
            EXPECT_EQ(y[l * l + l + m].y, 0.0);
        }
    }
    // A cos theta just above 1 is clamped: the pole values, no growth.
    const HarmonicAngles outside{1.0 + 1e-12, 0.0, 1.0, 0.0};
    const HarmonicAngles clamped = vector_harmonic_angles(0.0, 0.0, 1.0 + 1e-12, 1.0, true);
    EXPECT_EQ(clamped.cos_theta, 1.0);
    std::vector<double2> at_pole(y.size());
    complex_harmonics_full(4, clamped, at_pole.data());
    complex_harmonics_full(4, outside, y.data());
    EXPECT_GT(y[4 * 4 + 4].x, at_pole[4 * 4 + 4].x);
}

TEST(ComplexHarmonics, OrthonormalOnTheSphere) {
    // Gauss-Legendre in cos theta (scipy's nodes) times a uniform phi grid:
    // exact for the products of two harmonics up to order 20.
    const auto nodes = py::module_::import("numpy.polynomial.legendre").attr("leggauss")(24);
    const auto x = nodes[py::int_(0)].cast<std::vector<double>>();
    const auto w = nodes[py::int_(1)].cast<std::vector<double>>();
    constexpr int n_phi = 48;
    constexpr int size = complex_harmonics_full_size(L);
    std::vector<std::complex<double>> gram(static_cast<std::size_t>(size) * size);
    std::vector<double2> y(size);
    for (std::size_t t = 0; t < x.size(); ++t) {
        for (int k = 0; k < n_phi; ++k) {
            const double phi = 2.0 * kPi * k / n_phi;
            complex_harmonics_full(L, harmonic_angles(x[t], std::sqrt(1.0 - x[t] * x[t]), phi), y.data());
            const double weight = w[t] * 2.0 * kPi / n_phi;
            for (int a = 0; a < size; ++a) {
                const std::complex<double> ya(y[a].x, y[a].y);
                for (int b = 0; b < size; ++b) {
                    gram[static_cast<std::size_t>(a) * size + b] += weight * std::conj(ya) * std::complex<double>(y[b].x, y[b].y);
                }
            }
        }
    }
    double worst = 0.0;
    for (int a = 0; a < size; ++a) {
        for (int b = 0; b < size; ++b) {
            worst = std::max(worst, std::abs(gram[static_cast<std::size_t>(a) * size + b] - (a == b ? 1.0 : 0.0)));
        }
    }
    EXPECT_LT(worst, 1e-12);
}
