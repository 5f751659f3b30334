// math/spherical_harmonics.h: the one real-spherical-harmonics routine against
// scipy's complex harmonics for every order the kernels use, the unit
// direction it takes, and the kernels' fixed-order instances against the
// routine at run-time order.
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include <array>
#include <cmath>
#include <vector>

#include "math/scalar.h"
#include "math/spherical_harmonics.h"
#include "tests/cpp/support.h"

namespace py = pybind11;
using namespace orbelix::cuda;

namespace {

// Only math is imported here; the first test defines real_harmonics into this namespace with
// py::exec, and its later lookup depends on that having run.
py::dict& scope() {
    static py::dict& globals = test_support::python_namespace("import math\n");
    return globals;
}

// The order as a compile-time constant, as the per-edge kernels pass it.
template <int L>
void fixed_order(double dx, double dy, double dz, double* out) {
    // The template parameter reaches the routine as a compile-time constant, which the comparison
    // below checks gives the same bits as a run-time order.
    direction_harmonics(L, dx, dy, dz, out);
}

}  // namespace

TEST(SphericalHarmonics, MatchScipyUpToOrder31) {
    // Real harmonics are built from scipy's complex ones at |m|: m = 0 takes the real part, m > 0
    // sqrt(2) (-1)^m times the real part, m < 0 sqrt(2) (-1)^m times the imaginary part; vectors
    // shorter than 1e-6 are taken as +z.
    py::exec(R"(
import math
import scipy.special as sp
def real_harmonics(x, y, z, L):
    d = math.sqrt(x * x + y * y + z * z)
    u = (x / d, y / d, z / d) if d >= 1e-6 else (0.0, 0.0, 1.0)
    theta = math.acos(max(-1.0, min(1.0, u[2])))
    phi = math.atan2(u[1], u[0])
    out = []
    for l in range(L + 1):
        for m in range(-l, l + 1):
            Y = sp.sph_harm_y(l, abs(m), theta, phi)
            out.append(Y.real if m == 0 else math.sqrt(2) * (-1) ** m * (Y.real if m > 0 else Y.imag))
    return out
)",
             scope());
    const std::vector<std::array<double, 3>> vectors = {
        {0.3, -1.2, 0.7}, {-2.0, 0.1, -0.4}, {0.0, 0.0, 2.5}, {0.0, 0.0, -1.0}, {1.0, 0.0, 0.0},
        {0.0, 1.0, 0.0},  {1e-7, 2e-7, 0.0}, {0.0, 0.0, 0.0}, {-0.6, -0.6, 0.1}, {5.0, -3.0, 4.0}};
    constexpr int L = 31;
    // (31 + 1)^2 = 1024 values, Y(l, m) at index l^2 + l + m.
    std::vector<double> y((L + 1) * (L + 1));
    for (const auto& v : vectors) {
        direction_harmonics(L, v[0], v[1], v[2], y.data());
        const auto expected = scope()["real_harmonics"](v[0], v[1], v[2], L).cast<std::vector<double>>();
        for (std::size_t i = 0; i < y.size(); ++i) {
            EXPECT_NEAR(y[i], expected[i], 1e-12) << "vector " << v[0] << "," << v[1] << "," << v[2] << " index " << i;
        }
    }
    // Y(1,-1), Y(1,0), Y(1,1) of +x; a short vector is +z.
    direction_harmonics(1, 1.0, 0.0, 0.0, y.data());
    EXPECT_EQ(y[1], 0.0);
    EXPECT_EQ(y[2], 0.0);
    // +x has phi = 0 and cos theta = 0, so only Y(1,1) is nonzero: sqrt(3 / (4 pi)) = 0.4886.
    EXPECT_NEAR(y[3], 0.4886025119029199, 1e-16);
    // Length 5e-7 is below the 1e-6 cut, so the pole values come out: sqrt((2l + 1) / (4 pi)) at m
    // = 0, zero elsewhere.
    direction_harmonics(4, 5e-7, 0.0, 0.0, y.data());
    for (int l = 0; l <= 4; ++l) {
        for (int m = -l; m <= l; ++m) {
            EXPECT_NEAR(y[l * l + l + m], m == 0 ? std::sqrt((2 * l + 1) / (4 * kPi)) : 0.0, 1e-15);
        }
    }
}

TEST(SphericalHarmonics, FixedOrderInstancesMatchTheRunTimeOrder) {
    const std::array<double, 3> v = {0.36, -0.48, 0.8};
    std::vector<double> fixed((kMaxHarmonicOrder + 1) * (kMaxHarmonicOrder + 1));
    std::vector<double> generic(fixed.size());
    direction_harmonics(kMaxHarmonicOrder, v[0], v[1], v[2], generic.data());
    fixed_order<kMaxHarmonicOrder>(v[0], v[1], v[2], fixed.data());
    EXPECT_EQ(fixed, generic);
    // A smaller order writes the same leading values.
    fixed_order<3>(v[0], v[1], v[2], fixed.data());
    // Order 3 writes (3 + 1)^2 = 16 values, which must equal the leading 16 of the maximum order.
    for (int k = 0; k < 16; ++k) {
        EXPECT_EQ(fixed[k], generic[k]) << k;
    }
}

TEST(SphericalHarmonics, ShortVectorsPointAlongZ) {
    double x, y, z;
    unit_direction(0.0, 0.0, 0.0, x, y, z);
    EXPECT_EQ(x, 0.0);
    EXPECT_EQ(y, 0.0);
    EXPECT_EQ(z, 1.0);
    // Length about 7.1e-7 falls under the cut and gives +z.
    unit_direction(5e-7, 0.0, -5e-7, x, y, z);
    EXPECT_EQ(z, 1.0);
    // Length 5e-6 is above the cut, so the vector is normalised: (0, -3, 4) / 5.
    unit_direction(0.0, -3e-6, 4e-6, x, y, z);
    EXPECT_DOUBLE_EQ(y, -0.6);
    EXPECT_DOUBLE_EQ(z, 0.8);
}
