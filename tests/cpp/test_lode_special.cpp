// Host evaluation of the LODE helpers: the radial integral of the Gaussian
// basis (every form of its confluent hypergeometric function) against mpmath
// over the whole argument range the parameters can produce, the exponential
// integral and the potential transforms against mpmath, and the reciprocal
// vectors against an independent NumPy enumeration.
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "descriptors/lode/lode_reciprocal.h"
#include "math/lode_special_functions.h"
#include "tests/cpp/support.h"

namespace py = pybind11;
using orbelix::cuda::kLodeAsymptoticStart;
using orbelix::cuda::kLodeDirectExponentLimit;
using orbelix::cuda::lode_exponential_integral;
using orbelix::cuda::lode_potential;
using orbelix::cuda::lode_radial_integral;
using orbelix::cuda::lode_reciprocal_vectors;
using orbelix::cuda::LodeKVector;

namespace {

py::dict reference() {
    // The function-local static is initialised on the first call only, so this Python source runs
    // once and every test shares these reference functions and the 40-digit mpmath precision.
    // kummer_negative evaluates M(a, b, -z) in one of three ways. When b - a is zero or a negative
    // integer, it uses the finite polynomial e^-z M(-n, b, z). Otherwise it tries hyp1f1 directly.
    // If that does not converge, it switches to the Kummer-transformed series at a working
    // precision that grows with z.
    static py::dict& scope = orbelix::cuda::test_support::python_namespace(R"(
import itertools
import math
import mpmath
import numpy as np

mpmath.mp.dps = 40

def kummer_negative(a, b, z):
    """M(a, b, -z) for z >= 0."""
    if b - a <= 0 and b - a == int(b - a):
        n = int(a - b)  # terminating: e^-z M(-n, b, z), exactly
        return mpmath.exp(-z) * mpmath.fsum(
            mpmath.rf(-n, j) * z**j / (mpmath.rf(b, j) * mpmath.factorial(j)) for j in range(n + 1))
    try:
        return mpmath.hyp1f1(a, b, -z)
    except mpmath.libmp.NoConvergence:
        with mpmath.workdps(40 + int(z / 2)):
            return +(mpmath.exp(-z) * mpmath.hyp1f1(b - a, b, z, maxterms=10**7))

def radial_integral(l, n, z):
    """(I, scale) at s = 1, k = sqrt(2 z): I = sqrt(pi/2) 2^(n/2) q^l
    Gamma(a)/Gamma(b) M(a, b, -z) and scale = |I| + |z dI/dz| of the
    hypergeometric factor, the size of the error that a rounding of z alone
    makes (the conditioning of the value)."""
    z = mpmath.mpf(z)
    a = mpmath.mpf(n + l + 3) / 2
    b = mpmath.mpf(l) + mpmath.mpf(3) / 2
    front = mpmath.sqrt(mpmath.pi / 2) * mpmath.sqrt(2) ** n * mpmath.sqrt(z) ** l * mpmath.gamma(a) / mpmath.gamma(b)
    m = kummer_negative(a, b, z)
    dm = kummer_negative(a + 1, b + 1, z) * a / b * z
    return float(front * m), float(abs(front) * (abs(m) + abs(dm)))

def bessel_integral(l, n, k, s):
    f = lambda r: r**(n + 2) * mpmath.exp(-r**2 / (2 * s**2)) * mpmath.sqrt(mpmath.pi / (2 * k * r)) * mpmath.besselj(l + 0.5, k * r)
    return float(mpmath.quad(f, mpmath.linspace(0, 14 * s, 30)))

def potential(p, k, w):
    k, w = mpmath.mpf(k), mpmath.mpf(w)
    x = w**2 * k**2 / 2
    if p == 1:
        return float(4 * mpmath.pi * mpmath.exp(-x) / k**2)
    c = mpmath.pi**1.5 * (2 * w**2) ** (mpmath.mpf(3 - p) / 2) / mpmath.gamma(mpmath.mpf(p) / 2)
    return float(c * x ** (mpmath.mpf(p - 3) / 2) * mpmath.gammainc(mpmath.mpf(3 - p) / 2, x))

def reciprocal(cell, k_cutoff):
    """Half-space vectors |k| < k_cutoff in lexicographic order of (h0, h1, h2),
    from a box wide enough for any vector of that length: |h_i| = |k . A_i| / 2 pi."""
    cell = np.asarray(cell, dtype=float).reshape(3, 3)
    recip = 2 * np.pi * np.linalg.inv(cell).T  # rows b_i with A_i . b_j = 2 pi delta_ij
    bound = [int(math.ceil(k_cutoff * np.linalg.norm(cell[i]) / (2 * np.pi))) + 1 for i in range(3)]
    out = []
    for h in itertools.product(*[range(-m, m + 1) for m in bound]):
        if not (h[0] > 0 or (h[0] == 0 and h[1] > 0) or (h[0] == 0 and h[1] == 0 and h[2] > 0)):
            continue
        k = np.asarray(h, dtype=float) @ recip
        if k @ k < k_cutoff**2:
            out.append((h, k))
    return sorted(out, key=lambda item: item[0])
)");
    return scope;
}

// Maps the test argument z to k = sqrt(2 z) at s = 1, so that (k s)^2 / 2 = z; for example, z = 8
// gives k = 4. It passes 2^(n/2), Gamma((n+l+3)/2) and Gamma(l+3/2), the same factors as
// sqrt(2)^n, gamma(a) and gamma(b) in the reference front factor.
double evaluate(int l, int n, double z, bool* ok) {
    const double k = std::sqrt(2.0 * z);
    // NaN start: a call that reports success without writing the value fails every later
    // comparison.
    double value = std::numeric_limits<double>::quiet_NaN();
    *ok = lode_radial_integral(l, n, k, 1.0, std::pow(2.0, 0.5 * n), std::tgamma(0.5 * (n + l + 3)),
                               std::tgamma(l + 1.5), &value);
    return value;
}

// Arguments z = (k s)^2 / 2 of every form: up to 20000 (k_cutoff 10 with a
// radial radius 20 and max_radial 0), with points on both sides of each
// switch and through the oscillating range of the transformed series.
std::vector<double> argument_grid() {
    std::vector<double> z;
    for (int i = 0; i <= 36; ++i) {
        // Thirty-seven log-spaced points, from 1e-6 at i = 0 to 1e-6 * 2e10 = 2e4 at i = 36, each
        // a factor (2e10)^(1/36) above the last.
        z.push_back(1e-6 * std::pow(2e10, i / 36.0));
    }
    for (const double extra : {0.3, 2.5, 7.9, 8.0, 8.1, 11.0, 13.5, 17.0, 23.0, 31.0, 47.0, 80.0, 150.0, 299.0,
                               kLodeAsymptoticStart, std::nextafter(kLodeAsymptoticStart, 1e9), 301.0, 400.0,
                               kLodeDirectExponentLimit, 601.0, 700.0, 745.0, 900.0}) {
        z.push_back(extra);
    }
    return z;
}

TEST(LodeRadialIntegral, MatchesMpmathToItsConditioningOverTheWholeRange) {
    py::object radial = reference()["radial_integral"];
    const std::vector<double> grid = argument_grid();
    // Up to max_radial 20 and beyond, to the largest basis whose overlap
    // matrix is still regular (26 functions).
    double worst[2] = {0.0, 0.0};
    // Two error buckets, so that the higher orders n = 21..25 get a looser bound than the orders
    // up to max_radial 20.
    std::string where[2];
    for (int l = 0; l <= 20; ++l) {
        for (int n = 0; n <= 25; ++n) {
            for (const double z : grid) {
                bool ok = false;
                const double value = evaluate(l, n, z, &ok);
                // An ASSERT leaves the test at the first refusal, since a refused point has no
                // value to compare.
                ASSERT_TRUE(ok) << "l " << l << " n " << n << " z " << z;
                const auto pair = radial(l, n, z).cast<std::pair<double, double>>();
                // The error is measured in units of the conditioning scale, so a difference of
                // 1e-27 at scale 1e-15 counts as 1e-12. The 1e-300 keeps a zero scale from
                // dividing by zero.
                const double error = std::fabs(value - pair.first) / (pair.second + 1e-300);
                const int range = n <= 20 ? 0 : 1;
                if (error > worst[range]) {
                    worst[range] = error;
                    where[range] = "l " + std::to_string(l) + " n " + std::to_string(n) + " z " + std::to_string(z);
                }
            }
        }
    }
    // A few thousand roundings at most: the alternating leading terms of the
    // transformed series for n > l and the terminating polynomials, whose
    // cancellation grows with n.
    EXPECT_LT(worst[0], 5e-12) << where[0];
    // The looser bound for n > 20, where cancellation in the terminating polynomials grows with n.
    EXPECT_LT(worst[1], 5e-11) << where[1];
}

TEST(LodeRadialIntegral, KeepsTinyValuesAboveTheExponentialUnderflow) {
    py::object radial = reference()["radial_integral"];
    // Terminating form far beyond e^-z's own underflow: the product is still
    // a normal double and must not collapse to zero.
    for (const auto& [l, n, z] : std::vector<std::tuple<int, int, double>>{{0, 20, 700.0}, {2, 18, 720.0},
                                                                            {1, 19, 650.0}}) {
        bool ok = false;
        const double value = evaluate(l, n, z, &ok);
        ASSERT_TRUE(ok);
        const double expected = radial(l, n, z).cast<std::pair<double, double>>().first;
        // Makes sure the reference itself has not underflowed, so the ratio below is meaningful.
        ASSERT_GT(std::fabs(expected), 1e-300);
        // Compared as a ratio because an absolute tolerance says nothing at magnitudes this small.
        EXPECT_NEAR(value / expected, 1.0, 1e-11) << l << " " << n << " " << z;
    }
    // Large-argument form at the largest arguments: algebraic decay, exact.
    for (const double z : {2e4, 1e6, 1e10}) {
        bool ok = false;
        // With l = 3 and n = 0, a = 3 and b = 4.5, so b - a is positive and the terminating form
        // does not apply.
        const double value = evaluate(3, 0, z, &ok);
        ASSERT_TRUE(ok);
        const double expected = radial(3, 0, z).cast<std::pair<double, double>>().first;
        EXPECT_NEAR(value / expected, 1.0, 1e-13) << z;
    }
}

TEST(LodeRadialIntegral, RefusesWhatItCannotComputeAccurately) {
    // Far outside the orders any radial basis reaches, the large-argument
    // expansion cannot converge near its start: reported, value untouched.
    double value = 42.0;
    // The sentinel 42 shows that a false return leaves the output unwritten. Here n = 400 at z =
    // 310.
    EXPECT_FALSE(lode_radial_integral(1, 400, std::sqrt(2.0 * 310.0), 1.0, 1.0, 1.0, 1.0, &value));
    EXPECT_EQ(value, 42.0);
    // A non-finite prefactor cannot give a finite value either.
    EXPECT_FALSE(lode_radial_integral(1, 0, 1.0, 1.0, std::numeric_limits<double>::infinity(), 1.0, 1.0, &value));
    EXPECT_EQ(value, 42.0);
}

// Checks the closed form against direct quadrature of r^(n+2) exp(-r^2 / 2 s^2) j_l(k r) over [0,
// 14 s], in 29 subintervals. sqrt(pi / (2 k r)) J_(l+1/2)(k r) is the spherical Bessel function
// j_l.
TEST(LodeRadialIntegral, IsTheSphericalBesselIntegralOfThePrimitive) {
    py::object quadrature = reference()["bessel_integral"];
    for (const auto& [l, n, k, s] : std::vector<std::tuple<int, int, double, double>>{
             {0, 0, 0.7, 1.1}, {1, 2, 2.3, 0.8}, {3, 1, 1.9, 1.3}, {2, 4, 0.4, 2.0}, {5, 5, 3.1, 0.9}, {4, 0, 6.0, 1.6}}) {
        double value = 0.0;
        // The prefactor sqrt(2)^n s^(n+3) generalises the s = 1 prefactor of evaluate to any
        // width.
        ASSERT_TRUE(lode_radial_integral(l, n, k, s, std::pow(std::sqrt(2.0), n) * std::pow(s, n + 3.0),
                                         std::tgamma(0.5 * (n + l + 3)), std::tgamma(l + 1.5), &value));
        const double expected = quadrature(l, n, k, s).cast<double>();
        // The tolerance scales as s^(n+3), the size of the integral itself.
        EXPECT_NEAR(value, expected, 1e-11 * std::pow(s, n + 3.0)) << l << " " << n << " " << k << " " << s;
    }
}

TEST(LodeExponentialIntegral, MatchesMpmathOnBothSidesOfOne) {
    py::module_ mpmath = py::module_::import("mpmath");
    // Points on both sides of and right at x = 1, plus 1e-10 and 700 at the ends, checked as a
    // relative error against mpmath's E1.
    for (const double x : {1e-10, 1e-3, 0.25, 0.5, 0.999999, 1.0, 1.000001, 1.7, 4.0, 12.0, 60.0, 300.0, 700.0}) {
        const double expected = py::float_(mpmath.attr("e1")(x)).cast<double>();
        EXPECT_NEAR(lode_exponential_integral(x) / expected, 1.0, 4e-15) << x;
    }
}

TEST(LodePotential, MatchesTheIncompleteGammaFormForEveryExponent) {
    py::object potential = reference()["potential"];
    // x = w^2 k^2 / 2 up to 4.5 (the default width with k_cutoff 10).
    for (int p = 1; p <= 9; ++p) {
        for (const double w : {0.3, 0.55}) {
            // k = sqrt(2) / w gives x = w^2 k^2 / 2 = 1 exactly for each width.
            for (const double k : {1e-3, 0.2, 1.0, std::sqrt(2.0) / w, 3.3, 7.0, 10.0}) {
                // Skips pairs beyond x = 4.5. For example, w = 0.55 and k = 10 give x = 15.125 and
                // are skipped, while w = 0.3 and k = 7 give x = 2.205 and are kept.
                if (w * w * k * k / 2.0 > 4.5) {
                    continue;
                }
                // For p = 1 the reference is 4 pi e^-x / k^2. For the other exponents it is the
                // upper incomplete gamma form with exponent (3 - p) / 2.
                const double expected = potential(p, k, w).cast<double>();
                EXPECT_NEAR(lode_potential(k, w, p) / expected, 1.0, 2e-12) << p << " " << w << " " << k;
            }
        }
        // At a vanishing k, every exponent from 1 to 9 must give exactly zero rather than a large
        // or non-finite value.
        EXPECT_EQ(lode_potential(1e-12, 0.3, p), 0.0);
    }
}

// ------------------------------------------------------------ reciprocal

void expect_matches_enumeration(const std::vector<double>& cell, double k_cutoff) {
    const std::vector<LodeKVector> vectors = lode_reciprocal_vectors(cell.data(), k_cutoff);
    // The independent enumeration keeps a box of Miller indices large enough for the cutoff and
    // the half-space h0 > 0, or h0 = 0 and h1 > 0, or h0 = h1 = 0 and h2 > 0. It sorts what it
    // keeps lexicographically.
    const py::list expected = reference()["reciprocal"](cell, k_cutoff);
    ASSERT_EQ(vectors.size(), expected.size()) << k_cutoff;
    for (std::size_t t = 0; t < vectors.size(); ++t) {
        const LodeKVector& v = vectors[t];
        const py::tuple item = expected[t];
        const auto h = item[0].cast<std::vector<int>>();
        const auto k = item[1].cast<std::vector<double>>();
        // Same lattice point in the same place: its Miller indices.
        for (int i = 0; i < 3; ++i) {
            // Rows of the cell are the lattice vectors A_i, and A_i . b_j = 2 pi delta_ij, so A_i
            // . k / 2 pi recovers the integer index h_i of the returned vector.
            const double index = (cell[3 * i] * v.k[0] + cell[3 * i + 1] * v.k[1] + cell[3 * i + 2] * v.k[2]) /
                                 (2.0 * 3.141592653589793);
            EXPECT_NEAR(index, h[i], 1e-9) << t;
            // The tolerance grows with the cutoff because |k| can be as large as the cutoff.
            EXPECT_NEAR(v.k[i], k[i], 1e-12 * (1.0 + k_cutoff)) << t;
        }
        const double norm = std::sqrt(k[0] * k[0] + k[1] * k[1] + k[2] * k[2]);
        EXPECT_NEAR(v.norm, norm, 1e-12 * (1.0 + k_cutoff));
        // Strict: a vector whose norm equals the cutoff is never returned.
        EXPECT_LT(v.norm, k_cutoff);
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(v.direction[i], k[i] / norm, 1e-12);
        }
    }
}

TEST(LodeReciprocalVectors, ContentAndOrderMatchAnIndependentEnumeration) {
    // Square, hexagonal, skewed, fcc-primitive and left-handed cells (the last with a negative
    // determinant), each at four cutoffs.
    const std::vector<std::vector<double>> cells = {
        {4.0, 0, 0, 0, 4.0, 0, 0, 0, 4.0},
        {3.1, 0.0, 0.0, 1.55, 2.6847, 0.0, 0.0, 0.0, 5.06},            // hexagonal
        {5.0, 0.0, 0.0, 3.9, 2.2, 0.0, -1.1, 0.7, 4.4},                // skewed triclinic
        {0.0, 2.0, 2.0, 2.0, 0.0, 2.0, 2.0, 2.0, 0.0},                 // fcc primitive
        {4.0, 0, 0, 0, 0, 3.0, 0, 5.0, 0},                             // left-handed
        {7.3, 0.4, -0.2, 0.3, 6.1, 0.5, 0.1, -0.6, 2.2}};
    for (const auto& cell : cells) {
        for (const double k_cutoff : {0.5, 1.7, 2.5, 4.1}) {
            expect_matches_enumeration(cell, k_cutoff);
        }
    }
}

TEST(LodeReciprocalVectors, CubicCellJustAboveTheFirstShellListsZThenYThenX) {
    const double a = 3.7;
    const std::vector<double> cell = {a, 0, 0, 0, a, 0, 0, 0, a};
    // With cutoff 10, the first vector in lexicographic order is h = (0, 0, 1), of norm 2 pi / a,
    // about 1.698 for a = 3.7.
    const double first = lode_reciprocal_vectors(cell.data(), 10.0).front().norm;
    EXPECT_NEAR(first, 2.0 * 3.141592653589793 / a, 1e-14);
    // A vector exactly at the cutoff is left out.
    EXPECT_TRUE(lode_reciprocal_vectors(cell.data(), first).empty());
    // One double above the shell norm admits exactly the three vectors of the first shell that lie
    // in the half-space. One of each +/- pair is kept, and they are ordered (0,0,1), (0,1,0),
    // (1,0,0).
    const std::vector<LodeKVector> shell = lode_reciprocal_vectors(cell.data(), std::nextafter(first, 10.0));
    ASSERT_EQ(shell.size(), 3u);
    const double expected[3][3] = {{0, 0, 1}, {0, 1, 0}, {1, 0, 0}};
    for (int t = 0; t < 3; ++t) {
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(shell[t].direction[i], expected[t][i], 1e-15);
            EXPECT_NEAR(shell[t].k[i], first * expected[t][i], 1e-15);
        }
        // Exact equality: the stored norm of each of the three axis vectors must be the same
        // double.
        EXPECT_EQ(shell[t].norm, first);
    }
}

TEST(LodeReciprocalVectors, RefusesSingularCellsAndUnboundedCutoffs) {
    // A zero matrix, two parallel rows, a determinant of 1e-15, a NaN and an infinity must all be
    // refused with the same message.
    const std::vector<std::vector<double>> singular = {
        std::vector<double>(9, 0.0),
        {1, 0, 0, 2, 0, 0, 0, 0, 1},
        {1e-5, 0, 0, 0, 1e-5, 0, 0, 0, 1e-5},  // determinant 1e-15
        {std::numeric_limits<double>::quiet_NaN(), 0, 0, 0, 1, 0, 0, 0, 1},
        {std::numeric_limits<double>::infinity(), 0, 0, 0, 1, 0, 0, 0, 1}};
    for (const auto& cell : singular) {
        try {
            lode_reciprocal_vectors(cell.data(), 2.5);
            ADD_FAILURE() << "singular cell accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "cell matrix is singular");
        }
    }
    const std::vector<double> cell = {3, 0, 0, 0, 3, 0, 0, 0, 3};
    // 1e12, infinity and NaN cutoffs must all be rejected. The zero and negative cutoffs below
    // instead give an empty list.
    for (const double k_cutoff : {1e12, std::numeric_limits<double>::infinity(),
                                  std::numeric_limits<double>::quiet_NaN()}) {
        try {
            lode_reciprocal_vectors(cell.data(), k_cutoff);
            ADD_FAILURE() << k_cutoff;
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "LODE k_cutoff is too large for the cell");
        }
    }
    EXPECT_TRUE(lode_reciprocal_vectors(cell.data(), 0.0).empty());
    EXPECT_TRUE(lode_reciprocal_vectors(cell.data(), -1.0).empty());
}

}  // namespace
