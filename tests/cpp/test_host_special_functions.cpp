// The special functions of the host calculators against known values: the
// exponential integral (mpmath values), the real spherical harmonics, the
// orthonormalised radial rows of the density (closed form through mpmath's
// hyp1f1, also at angular orders above the device limit) and of the LODE
// expansion (quadrature of the spherical Bessel integral), and the potential
// transforms.
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "host/special_functions.h"
#include "math/lode_special_functions.h"
#include "math/radial_basis.h"
#include "math/spherical_harmonics.h"
#include "tests/cpp/host_systems.h"

namespace py = pybind11;
using namespace orbelix::host;
using namespace orbelix::host_test;
using orbelix::cuda::LocalRadialBasis;
using orbelix::cuda::test_support::message_of;

TEST(HostSpecialFunctions, ExponentialIntegralOnBothSidesOfOne) {
    // mpmath.e1 to 30 digits.
    const std::vector<std::pair<double, double>> known = {
        {1e-3, 6.3315393641361493112069109415},
        {0.5, 0.559773594776160811746795939315},
        {1.0, 0.21938393439552027367716377546},
        {2.0, 0.0489005107080611195672398352281},
        {10.0, 4.15696892968532427740285981028e-06},
        {30.0, 3.02155201068881254481582504515e-15},
    };
    for (const auto& [x, value] : known) {
        EXPECT_NEAR(orbelix::cuda::lode_exponential_integral(x), value, 5e-16 * value) << "E1(" << x << ")";
    }
    EXPECT_EQ(orbelix::cuda::lode_exponential_integral(0.0), INFINITY);
}

TEST(HostSpecialFunctions, RealSphericalHarmonicsKnownValues) {
    const int L = 40;
    std::vector<double> y((L + 1) * (L + 1));
    orbelix::cuda::real_spherical_harmonics(L, 0.0, 0.0, 1.0, y.data());
    for (int l = 0; l <= L; ++l) {
        for (int m = -l; m <= l; ++m) {
            const double expected = m == 0 ? std::sqrt((2.0 * l + 1.0) / (4.0 * M_PI)) : 0.0;
            EXPECT_NEAR(y[l * l + l + m], expected, 1e-13) << l << " " << m;
        }
    }
    orbelix::cuda::real_spherical_harmonics(1, 1.0, 0.0, 0.0, y.data());
    EXPECT_NEAR(y[3], 0.4886025119029199, 1e-16);
    EXPECT_EQ(y[1], 0.0);
    EXPECT_NEAR(y[2], 0.0, 1e-17);
    // Sum over m of Y^2 = (2l + 1) / 4 pi in any direction, also above order 31.
    std::mt19937 random(7);
    std::normal_distribution<double> normal;
    for (int trial = 0; trial < 20; ++trial) {
        double u[3] = {normal(random), normal(random), normal(random)};
        const double norm = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
        orbelix::cuda::real_spherical_harmonics(L, u[0] / norm, u[1] / norm, u[2] / norm, y.data());
        for (int l = 0; l <= L; ++l) {
            double sum = 0.0;
            for (int m = -l; m <= l; ++m) {
                sum += y[l * l + l + m] * y[l * l + l + m];
            }
            EXPECT_NEAR(sum, (2.0 * l + 1.0) / (4.0 * M_PI), 1e-12) << l;
        }
    }
}

// The radial row at distances on both sides of the switch to the large-
// argument expansion, for channels up to 60: the series of the high
// channels runs far beyond z = 30 (past 500 terms at l = 60, r = 9). With a
// narrow density (width 0.05) the series of channels 54 to 60 runs where
// e^z overflows and e^(-a r^2) underflows (a r^2 of about 720 to 900).
TEST(HostSpecialFunctions, DensityRadialRowsMatchTheClosedForm) {
    const py::dict refs = python_references();
    py::exec("import mpmath\nmpmath.mp.dps = 40\n", refs);
    const py::object integral = refs["test_local_reference"].attr("radial_integral");
    const int nr = 4;
    struct Row {
        double width;
        std::vector<int> channels;
        std::vector<double> distances;
    };
    const std::vector<Row> table = {
        {0.3, {0, 1, 3, 12, 40, 60}, {0.0, 0.4, 1.7, 3.9, 5.5, 9.0}},
        {0.05, {0, 12, 50, 54, 57, 60}, {0.3, 1.7, 1.9, 2.0, 2.1, 3.9}},
    };
    for (const Row& row_case : table) {
        const double width = row_case.width;
        std::vector<LocalRadialBasis> bases;
        for (int l = 0; l <= 60; ++l) {
            bases.emplace_back(nr, l, 5.0);
            bases.back().set_density_width(width);
        }
        const DensityRadialRows rows(bases);
        EXPECT_EQ(rows.size(), nr);
        for (const double r : row_case.distances) {
            const orbelix::cuda::LocalGaussianFactors factors = orbelix::cuda::local_gaussian_factors(r, width);
            for (const int l : row_case.channels) {
                std::vector<double> row(nr);
                rows.row(factors, l, row.data());
                std::vector<double> expected(nr, 0.0);
                for (int n = 0; n < nr; ++n) {
                    const double value = py::float_(integral(l, n, bases[l].exponents[n], width, r)).cast<double>();
                    for (int k = 0; k < nr; ++k) {
                        expected[k] += value * bases[l].orthonormalization[n][k];
                    }
                }
                double scale = 1e-300;
                for (const double v : expected) {
                    scale = std::max(scale, std::fabs(v));
                }
                for (int k = 0; k < nr; ++k) {
                    EXPECT_NEAR(row[k], expected[k], 1e-11 * scale + 1e-300)
                        << "width " << width << " r " << r << " l " << l << " k " << k;
                }
            }
        }
    }
}

TEST(HostSpecialFunctions, LodeRadialRowsMatchTheBesselQuadrature) {
    const py::object radial_values = python_references()["test_lode"].attr("radial_values");
    const int nr = 3;
    const double radius = 3.0;
    for (const int l : {0, 1, 2, 5}) {
        const LocalRadialBasis basis(nr, l, radius);
        for (const double k : {0.3, 1.9, 4.4}) {
            std::vector<double> row(nr);
            lode_radial_row(basis, k, row.data());
            expect_close(row, doubles(radial_values(l, k, nr, radius)), 1e-10,
                         "l " + std::to_string(l) + " k " + std::to_string(k));
        }
    }
}

TEST(HostSpecialFunctions, PotentialTransforms) {
    const double sigma = 0.4;
    for (const double k : {0.5, 2.0}) {
        EXPECT_NEAR(lode_potential_transform(0, k, sigma),
                    std::pow(4.0 * M_PI * sigma * sigma, 0.75) * std::exp(-sigma * sigma * k * k / 2.0), 1e-15);
        EXPECT_EQ(lode_potential_transform(1, k, sigma), 4.0 * M_PI * std::exp(-sigma * sigma * k * k / 2.0) / (k * k));
        const py::object potential = python_references()["test_lode"].attr("potential");
        for (int p = 2; p <= 9; ++p) {
            const double expected = potential(p, k, sigma).cast<double>();
            EXPECT_NEAR(lode_potential_transform(p, k, sigma), expected, 1e-12 * std::fabs(expected)) << p;
        }
    }
    for (const int p : {-1, 10}) {
        EXPECT_EQ(message_of([&] { (void)lode_potential_transform(p, 1.0, sigma); }),
                  "LODE exponent must be between 0 and 9");
    }
}
