// descriptors/c00ps_mlff/c00ps_radial.h: spherical Bessel functions against scipy where the
// upward recurrence holds its digits and the series at small arguments, the
// four cutoff functions against their closed forms, and the Catmull-Rom
// interpolation (exact on quadratics inside, end samples repeated, r = r_cut on
// the last sample).
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include <cmath>
#include <vector>

#include "descriptors/c00ps_mlff/c00ps_radial.h"
#include "tests/cpp/support.h"

namespace py = pybind11;
using namespace orbelix::cuda;

namespace {

py::dict& scope() {
    static py::dict& globals = test_support::python_namespace(R"(
from scipy.special import spherical_jn
def jl(l, x):
    return float(spherical_jn(l, x))
)");
    return globals;
}

}  // namespace

TEST(C00psRadial, SphericalBessel) {
    for (int l = 0; l <= 6; ++l) {
        for (const double x : {0.5 + l, 2.0 + l, 7.3, 15.0, -3.1}) {
            const double expected = scope()["jl"](l, x).cast<double>();
            EXPECT_NEAR(c00ps_spherical_bessel(l, x), expected, 1e-10) << "l=" << l << " x=" << x;
        }
    }
    // Series below |x| = 1e-4 (odd orders keep the sign of x).
    const double x = 5e-5;
    EXPECT_DOUBLE_EQ(c00ps_spherical_bessel(0, x), 1.0 - x * x / 6.0 + x * x * x * x / 120.0);
    EXPECT_DOUBLE_EQ(c00ps_spherical_bessel(1, x), x / 3.0 * (1.0 - x * x / 10.0));
    EXPECT_DOUBLE_EQ(c00ps_spherical_bessel(1, -x), -x / 3.0 * (1.0 - x * x / 10.0));
    EXPECT_DOUBLE_EQ(c00ps_spherical_bessel(2, -x), x * x / 15.0 * (1.0 - x * x / 14.0));
    EXPECT_NEAR(c00ps_spherical_bessel(3, x), scope()["jl"](3, x).cast<double>(), 1e-25);
}

TEST(C00psRadial, CutoffFunctions) {
    const double rc = 4.0;
    for (const double r : {0.3, 1.7, 2.9, 3.2, 3.6, 3.95, 4.0}) {
        EXPECT_NEAR(c00ps_cutoff(kC00psCutoffBp, r, rc), 0.5 * (std::cos(M_PI * r / rc) + 1.0), 1e-15);
        const double t = 4.0 * r / rc - 3.0;
        const double mo = t < -1.0 ? 1.0 : (t >= 1.0 ? 0.0 : 0.25 * (t * t * t - 3.0 * t + 2.0));
        EXPECT_NEAR(c00ps_cutoff(kC00psCutoffMo, r, rc), mo, 1e-15);
        const double r_in = 3.5;
        const double rj = r <= r_in ? 1.0
                                    : std::pow(rc * rc - r * r, 2) * (rc * rc + 2 * r * r - 3 * r_in * r_in) /
                                          std::pow(rc * rc - r_in * r_in, 3);
        EXPECT_NEAR(c00ps_cutoff(kC00psCutoffRj, r, rc), rj, 1e-15);
        EXPECT_NEAR(c00ps_cutoff(kC00psCutoffWmc, r, rc), rj / (1.0 + std::pow(r / 2.0, 7)), 1e-15);
    }
    // All four vanish at r_cut and are continuous where their pieces meet.
    for (int kind = 0; kind < 4; ++kind) {
        EXPECT_NEAR(c00ps_cutoff(kind, rc, rc), 0.0, 1e-16) << kind;
    }
    EXPECT_NEAR(c00ps_cutoff(kC00psCutoffMo, 2.0 + 1e-9, rc), 1.0, 1e-12);
    EXPECT_NEAR(c00ps_cutoff(kC00psCutoffRj, 3.5 + 1e-9, rc), 1.0, 1e-7);
    // A short cutoff puts the inner radius at half of it.
    EXPECT_EQ(c00ps_cutoff(kC00psCutoffRj, 0.2, 0.4), 1.0);
    EXPECT_LT(c00ps_cutoff(kC00psCutoffRj, 0.21, 0.4), 1.0);
}

TEST(C00psRadial, CatmullRom) {
    // Exact for a quadratic away from the ends (central differences give its
    // slopes exactly on a uniform grid).
    const int m = 101;
    const double rc = 5.0;
    auto quadratic = [](double r) { return 0.3 - 1.2 * r + 0.7 * r * r; };
    std::vector<double> table(m);
    for (int k = 0; k < m; ++k) {
        table[k] = quadratic(k * rc / (m - 1));
    }
    for (const double r : {0.11, 1.234, 2.5, 3.3333, 4.87}) {
        EXPECT_NEAR(c00ps_catmull_rom(table.data(), m, r, rc), quadratic(r), 1e-12) << r;
    }
    // Samples are reproduced; r = r_cut and beyond read the last one.
    for (const int k : {0, 1, 50, 99, 100}) {
        EXPECT_NEAR(c00ps_catmull_rom(table.data(), m, k * rc / (m - 1), rc), table[k], 1e-14) << k;
    }
    EXPECT_NEAR(c00ps_catmull_rom(table.data(), m, rc, rc), table[m - 1], 1e-14);
    EXPECT_NEAR(c00ps_catmull_rom(table.data(), m, 2.0 * rc, rc), table[m - 1], 1e-14);
    // At the first interval the repeated end sample enters the slope.
    const std::vector<double> ramp = {0.0, 1.0, 2.0, 3.0};
    const double t = 0.5;
    const double expected = 0.0 + 0.5 * t * ((1.0 - 0.0) + t * ((0.0 - 0.0 + 4.0 - 2.0) + t * (3.0 * (0.0 - 1.0) + 2.0 - 0.0)));
    EXPECT_NEAR(c00ps_catmull_rom(ramp.data(), 4, 0.5, 3.0), expected, 1e-15);
}
