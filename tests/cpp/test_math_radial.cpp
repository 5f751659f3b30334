// math/radial_basis.h and math/gaussian_radial.h: the Gaussian radial basis,
// the smooth cutoff, the radial integral and the orthonormalised radial row,
// checked against independent mpmath references run in the embedded
// interpreter.
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <tuple>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "math/gaussian_radial.h"
#include "math/spherical_harmonics.h"
#include "math/radial_basis.h"
#include "tests/cpp/support.h"

namespace py = pybind11;
using namespace orbelix::cuda;
using test_support::message_of;

namespace {

// The static reference is initialised on the first call only, so the mpmath script runs once and
// every later call reuses the same globals. In that script, widths gives s_n = max(1, sqrt n) *
// radius / N, and the overlaps are integrated by quadrature over the breakpoints 0, radius / 4 and
// radius.
py::dict scope() {
    static py::dict& globals = test_support::python_namespace(R"(
import math
import numpy as np
import mpmath as mp
mp.mp.dps = 40

def widths(N, radius):
    return [max(1, mp.sqrt(n)) * mp.mpf(radius) / N for n in range(N)]

def raw_overlap_by_quadrature(N, radius):
    # <phi_i, phi_j> under the weight r^2, phi_n = r^n exp(-r^2 / (2 s_n^2)).
    s = widths(N, radius)
    S = mp.matrix(N, N)
    for i in range(N):
        for j in range(i, N):
            f = lambda r, i=i, j=j: r**(2 + i + j) * mp.exp(-r * r * (1 / (2 * s[i]**2) + 1 / (2 * s[j]**2)))
            S[i, j] = S[j, i] = mp.quad(f, [0, mp.mpf(radius) / 4, radius, mp.inf])
    return S

def exact_orthonormalization(N, radius):
    # c_n (S^-1/2)[n][n'] with S the overlap of the normalised functions.
    raw = raw_overlap_by_quadrature(N, radius)
    c = [1 / mp.sqrt(raw[n, n]) for n in range(N)]
    S = mp.matrix(N, N)
    for i in range(N):
        for j in range(N):
            S[i, j] = raw[i, j] * c[i] * c[j]
    E, Q = mp.eigsy(S)
    T = Q * mp.diag([1 / mp.sqrt(E[k]) for k in range(N)]) * Q.T
    return [[float(c[n] * T[n, k]) for k in range(N)] for n in range(N)], [[float(raw[i, j]) for j in range(N)] for i in range(N)]

def radial_integral(l, n, N, w, radius, r):
    s = widths(N, radius)[n]
    a = 1 / (2 * mp.mpf(w)**2)
    c = a + 1 / (2 * s * s)
    alpha = mp.mpf(n + l + 3) / 2
    beta = l + mp.mpf(3) / 2
    z = a * a * mp.mpf(r)**2 / c
    return float((mp.pi / mp.mpf(w)**2)**0.75 * mp.exp(-a * mp.mpf(r)**2) * (a * r)**l * mp.gamma(alpha) /
                 mp.gamma(beta) * c**(-alpha) * mp.hyp1f1(alpha, beta, z))

def radial_integral_by_quadrature(l, n, N, w, radius, r):
    # A normalised Gaussian (pi w^2)^(-3/4) exp(-|x - r|^2 / (2 w^2)) projected
    # on r^n exp(-b r^2) Y_lm; the angular part gives 4 pi i_l(2 a x r).
    s = widths(N, radius)[n]
    a = 1 / (2 * mp.mpf(w)**2)
    b = 1 / (2 * s * s)
    K = (mp.pi * mp.mpf(w)**2)**(-0.75)
    def f(x):
        y = 2 * a * x * r
        bessel = mp.sqrt(mp.pi / (2 * y)) * mp.besseli(l + 0.5, y) if y > 0 else (1 if l == 0 else 0)
        return x**(n + 2) * mp.exp(-b * x * x - a * (x - r)**2) * mp.exp(-2 * a * x * r) * 4 * mp.pi * bessel
    return float(K * mp.quad(f, [0, max(r - 6 * w, 0), r, r + 6 * w, mp.inf]))
)");
    return globals;
}

// Looks the reference function up by name in the shared namespace and forwards the tuple as its
// positional arguments; the Python return value is left for the caller to cast.
py::object call(const char* function, py::args args) {
    return scope()[function](*args);
}

// Radial integral of the device helper for one point.
double device_integral(int l, int n, int n_radial, double w, double radius, double r) {
    // Keyed without n, because one basis holds the tables of every n of a channel. The integral
    // test uses n_radial 21, l from 0 to 31 and three (w, radius) pairs, so its more than 2000
    // points build only 96 bases.
    static std::map<std::tuple<int, int, double, double>, LocalRadialBasis> cache;
    auto key = std::make_tuple(l, n_radial, w, radius);
    auto found = cache.find(key);
    if (found == cache.end()) {
        // set_density_width must run before powers[n] is read: until it is called powers is empty,
        // as the first test checks.
        LocalRadialBasis built(n_radial, l, radius);
        built.set_density_width(w);
        found = cache.emplace(key, std::move(built)).first;
    }
    const LocalRadialBasis& basis = found->second;
    // The Gaussian factors depend only on r and w, so they are rebuilt for every point, while the
    // basis tables come from the cache.
    const LocalGaussianFactors f = local_gaussian_factors(r, w);
    return local_radial_integral(f, l, n, basis.exponents[n], basis.gamma_values[n], basis.gamma_denominator,
                                 local_x_power(f, l), basis.powers[n]);
}

}  // namespace

// The l loop sits inside the reference call because the orthonormalization does not depend on l;
// only the gamma tables differ between channels.
TEST(RadialBasis, TablesAndOrthonormalityAgainstQuadrature) {
    for (const int n_radial : {1, 2, 5, 9}) {
        for (const double radius : {2.0, 6.0}) {
            const auto reference = call("exact_orthonormalization", py::make_tuple(n_radial, radius))
                                       .cast<std::pair<std::vector<std::vector<double>>,
                                                       std::vector<std::vector<double>>>>();
            const auto& exact = reference.first;
            const auto& raw_overlap = reference.second;
            for (const int l : {0, 3}) {
                LocalRadialBasis basis(n_radial, l, radius);
                ASSERT_EQ(basis.orthonormalization.size(), static_cast<std::size_t>(n_radial));
                // The entries of O grow quickly with n, so one absolute tolerance, scaled by the
                // largest exact entry, is used for the whole matrix.
                double scale = 0.0;
                for (const auto& row : exact) {
                    for (const double value : row) {
                        scale = std::max(scale, std::fabs(value));
                    }
                }
                for (int n = 0; n < n_radial; ++n) {
                    // Worked width: with N = 5 and radius 6, s_0 = s_1 = 1.2 and s_4 = sqrt(4) *
                    // 1.2 = 2.4.
                    const double s = std::max(1.0, std::sqrt(static_cast<double>(n))) * radius / n_radial;
                    EXPECT_NEAR(basis.widths[n], s, 1e-15 * s);
                    // b_n = 1 / (2 s_n^2); the tolerance is divided by s^2 as well, so the check
                    // stays relative.
                    EXPECT_NEAR(basis.exponents[n], 1.0 / (2.0 * s * s), 1e-14 / (s * s));
                    // The gamma table is Gamma((n + l + 3) / 2), for example Gamma(1.5) at n = l =
                    // 0 and Gamma(3.5) at n = 1, l = 3.
                    EXPECT_NEAR(basis.gamma_values[n], std::tgamma((n + l + 3) / 2.0), 1e-13 * basis.gamma_values[n]);
                    // The expected prefactor is sqrt(2)^n * s_n^(n + 3).
                    EXPECT_NEAR(basis.prefactors[n], std::pow(std::sqrt(2.0), n) * std::pow(s, n + 3),
                                1e-13 * basis.prefactors[n]);
                    for (int k = 0; k < n_radial; ++k) {
                        EXPECT_NEAR(basis.orthonormalization[n][k], exact[n][k], 1e-10 * scale)
                            << "N " << n_radial << " radius " << radius << " entry " << n << "," << k;
                    }
                }
                EXPECT_NEAR(basis.gamma_denominator, std::tgamma(l + 1.5), 1e-13 * basis.gamma_denominator);
                // g_a = sum_n O[n][a] phi_n are orthonormal under r^2, with
                // the overlaps of the plain functions taken by quadrature.
                for (int a = 0; a < n_radial; ++a) {
                    for (int b = 0; b < n_radial; ++b) {
                        double product = 0.0;
                        for (int n = 0; n < n_radial; ++n) {
                            for (int m = 0; m < n_radial; ++m) {
                                product += basis.orthonormalization[n][a] * basis.orthonormalization[m][b] *
                                           raw_overlap[n][m];
                            }
                        }
                        EXPECT_NEAR(product, a == b ? 1.0 : 0.0, 1e-10) << "N " << n_radial << " pair " << a << b;
                    }
                }
                // Before set_density_width, density_width holds -1 and no powers are tabulated.
                EXPECT_EQ(basis.density_width, -1.0);
                EXPECT_TRUE(basis.powers.empty());
            }
        }
    }
}

// Covers the empty basis, the one-function closed form, the independence from l, scaling with the
// radius, and the caching of the density terms.
TEST(RadialBasis, StructuralProperties) {
    // N = 0: empty tables, the denominator is still set.
    const LocalRadialBasis empty(0, 2, 6.0);
    EXPECT_TRUE(empty.widths.empty() && empty.orthonormalization.empty());
    EXPECT_NEAR(empty.gamma_denominator, std::tgamma(3.5), 1e-14);
    // With no functions the inverse square root is an empty matrix and no error is raised.
    EXPECT_TRUE(radial_overlap_inverse_sqrt(0, {}).empty());

    // N = 1: c_0 / sqrt(S00) with S00 = 1 up to rounding.
    const LocalRadialBasis single(1, 0, 3.0);
    // s_0 = max(1, 0) * 3 / 1 = 3; the raw overlap integral of r^2 exp(-r^2 / s^2) is s^3
    // Gamma(1.5) / 2, and its inverse square root gives the expected value.
    const double s0 = 3.0;
    EXPECT_NEAR(single.orthonormalization[0][0], std::sqrt(2.0 / (std::pow(s0, 3.0) * std::tgamma(1.5))), 1e-14);

    // Channels differ only in the gamma tables; doubling the radius keeps
    // S^(-1/2), so O / c_n scales as c_n does.
    const LocalRadialBasis l0(6, 0, 4.0);
    const LocalRadialBasis l5(6, 5, 4.0);
    const LocalRadialBasis doubled(6, 0, 8.0);
    // The widths, exponents, prefactors and O are compared with exact equality, so they must come
    // out bit for bit the same whatever l is.
    EXPECT_EQ(l0.widths, l5.widths);
    EXPECT_EQ(l0.exponents, l5.exponents);
    EXPECT_EQ(l0.prefactors, l5.prefactors);
    EXPECT_EQ(l0.orthonormalization, l5.orthonormalization);
    EXPECT_NE(l0.gamma_values, l5.gamma_values);
    for (int n = 0; n < 6; ++n) {
        EXPECT_NEAR(doubled.widths[n], 2.0 * l0.widths[n], 1e-15);
        // c_n ~ s_n^-(n + 3/2)
        const double ratio = std::pow(2.0, -(n + 1.5));
        for (int k = 0; k < 6; ++k) {
            EXPECT_NEAR(doubled.orthonormalization[n][k], ratio * l0.orthonormalization[n][k],
                        1e-12 * std::fabs(l0.orthonormalization[n][k]) + 1e-15);
        }
    }

    // Density terms: set once, unchanged by the same width, redone for a new
    // one or a NaN.
    LocalRadialBasis basis(4, 2, 5.0);
    // With w = 0.5 the density exponent is 1 / (2 w^2) = 2 and the normalisation is (pi /
    // w^2)^(3/4).
    basis.set_density_width(0.5);
    ASSERT_EQ(basis.powers.size(), 4u);
    EXPECT_DOUBLE_EQ(basis.density_exponent, 2.0);
    EXPECT_NEAR(basis.density_normalization, std::pow(kPi / 0.25, 0.75), 1e-14);
    for (int n = 0; n < 4; ++n) {
        // The power exponent is -(n + l + 3) / 2, which with l = 2 is -(n + 5) / 2, and the base
        // is the density exponent plus b_n.
        EXPECT_NEAR(basis.powers[n], std::pow(2.0 + basis.exponents[n], -(n + 5) / 2.0), 1e-15);
    }
    // Overwriting an entry and then repeating the same width shows the tables are not recomputed
    // when the width is unchanged.
    basis.powers[0] = 7.0;
    basis.set_density_width(0.5);
    EXPECT_EQ(basis.powers[0], 7.0);
    // A powers vector of the wrong size is rebuilt even for the same width, which wipes out the
    // planted 7.
    basis.powers.pop_back();
    basis.set_density_width(0.5);
    EXPECT_NE(basis.powers[0], 7.0);
    basis.set_density_width(1.0);
    EXPECT_DOUBLE_EQ(basis.density_exponent, 0.5);
    // NaN compares unequal to the stored width, so it forces a recomputation and the exponent
    // becomes NaN.
    basis.set_density_width(std::nan(""));
    EXPECT_TRUE(std::isnan(basis.density_exponent));
}

TEST(RadialBasis, SingularAndOverflowingBases) {
    // max_radial 99: the overlap matrix has eigenvalues below 2^-52.
    EXPECT_EQ(message_of([] { LocalRadialBasis(100, 0, 6.0); }), "radial overlap matrix is singular, lower max_radial");
    // max_radial 171: Gamma(172.5) overflows, before any overlap is formed.
    EXPECT_EQ(message_of([] { LocalRadialBasis(172, 31, 6.0); }), "local descriptor radial basis is numerically singular");
    // The all-ones 2x2 overlap has rank one, with a zero eigenvalue, so the same singular message
    // comes straight from the inverse square root.
    EXPECT_EQ(message_of([] { radial_overlap_inverse_sqrt(2, {1.0, 1.0, 1.0, 1.0}); }),
              "radial overlap matrix is singular, lower max_radial");
    // Radii whose powers leave the double range give no finite basis.
    for (const double radius : {1e-200, 1e200}) {
        // At these radii the powers s^(n + 3) underflow or overflow, and the constructor reports a
        // numerically singular basis.
        EXPECT_EQ(message_of([radius] { LocalRadialBasis(8, 0, radius); }),
                  "local descriptor radial basis is numerically singular")
            << radius;
    }
    // The largest sizes that still work.
    EXPECT_NO_THROW(LocalRadialBasis(21, 31, 20.0));
}

TEST(GaussianRadial, RadialIntegralMatchesClosedFormAndQuadrature) {
    // Points across both branches of the confluent series, around z = 30 and
    // z = l^2 / 4, up to l = 31, n = 20, cutoffs up to 20, widths from 0.1.
    struct Point {
        int l, n, n_radial;
        double w, radius, r;
    };
    std::vector<Point> points;
    for (int l = 0; l <= 31; l += 1) {
        for (const int n : {0, 1, 4, 20}) {
            for (const auto& [w, radius] : std::vector<std::pair<double, double>>{{0.1, 20.0}, {0.3, 6.0}, {1.0, 10.0}}) {
                // The 21 here matches n_radial, so s is the width of function n in the cached
                // basis.
                const double s = std::max(1.0, std::sqrt(static_cast<double>(n))) * radius / 21;
                const double a = 1.0 / (2 * w * w);
                const double b = 1.0 / (2 * s * s);
                for (const double z : {0.0, 2.0, 29.999, 30.0, 30.001, 31.0, 0.25 * l * l * (1 - 1e-12),
                                       0.25 * l * l * (1 + 1e-12), 0.25 * l * l + 5.0, 400.0, 3000.0}) {
                    // Inverts z = a^2 r^2 / (a + b) to place r exactly at the target argument of
                    // the confluent series. Distances at or beyond the cutoff are dropped.
                    const double r = std::sqrt(z * (a + b)) / a;
                    if (r < radius) {
                        points.push_back({l, n, 21, w, radius, r});
                    }
                }
            }
        }
    }
    // Guards against the radius filter discarding so many points that the sweep stops covering the
    // branches.
    ASSERT_GT(points.size(), 2000u);
    double worst = 0.0;
    for (const Point& p : points) {
        const double expected = call("radial_integral", py::make_tuple(p.l, p.n, p.n_radial, p.w, p.radius, p.r)).cast<double>();
        const double actual = device_integral(p.l, p.n, p.n_radial, p.w, p.radius, p.r);
        ASSERT_TRUE(std::isfinite(actual));
        // The floor of 1e-300 keeps the division finite when the reference underflows to zero.
        const double error = std::fabs(actual - expected) / std::max(std::fabs(expected), 1e-300);
        worst = std::max(worst, error);
        EXPECT_LT(error, 1e-11) << "l " << p.l << " n " << p.n << " w " << p.w << " r " << p.r;
    }
    // The worst relative error is stored as a test property and does not decide the result.
    RecordProperty("worst_relative_error", std::to_string(worst));

    // The closed form is the projection of the normalised Gaussian density.
    for (const auto& [l, n, r] : std::vector<std::tuple<int, int, double>>{{0, 0, 0.0}, {0, 2, 1.3}, {3, 1, 2.2}, {6, 4, 4.9}}) {
        const double expected =
            call("radial_integral_by_quadrature", py::make_tuple(l, n, 7, 0.4, 6.0, r)).cast<double>();
        EXPECT_NEAR(device_integral(l, n, 7, 0.4, 6.0, r), expected, 1e-10 * std::fabs(expected)) << l << n;
    }
}

// The switch runs from radius - 0.5 to radius: the value is 1 up to 5.5, falls to 0.5 at the
// midpoint 5.75 and reaches 0 at 6.
TEST(GaussianRadial, CutoffFunction) {
    EXPECT_EQ(local_cutoff_function(0.0, 6.0), 1.0);
    EXPECT_EQ(local_cutoff_function(5.5, 6.0), 1.0);
    EXPECT_NEAR(local_cutoff_function(5.75, 6.0), 0.5, 1e-15);
    EXPECT_EQ(local_cutoff_function(6.0, 6.0), 0.0);
    EXPECT_EQ(local_cutoff_function(7.0, 6.0), 0.0);
    // Continuous at both ends of the switch.
    EXPECT_LT(local_cutoff_function(6.0 - 1e-6, 6.0), 1e-10);
    EXPECT_GT(local_cutoff_function(5.5 + 1e-6, 6.0), 1.0 - 1e-10);
    // Below 0.5 the window is the whole sphere: 1 only at r = 0.
    EXPECT_EQ(local_cutoff_function(0.0, 0.4), 1.0);
    EXPECT_NEAR(local_cutoff_function(0.2, 0.4), 0.5, 1e-15);
    EXPECT_LT(local_cutoff_function(1e-3, 0.4), 1.0);
}

// The orthonormalised row of one channel: the sum of the radial integrals
// over the orthonormalization rows, the same with the powers given (the local
// pipeline) or computed on the spot (the per-pair expansion).
TEST(GaussianRadial, ChannelRowIsTheOrthonormalisedSumOfIntegrals) {
    const int nr = 5;
    const double w = 0.4;
    const double radius = 4.5;
    for (int l : {0, 1, 3, 7}) {
        LocalRadialBasis basis(nr, l, radius);
        basis.set_density_width(w);
        // Flattens O row-major, so entry [n][k] sits at n * nr + k, the layout that
        // radial_channel_row reads.
        std::vector<double> orthonormalization;
        for (const auto& row : basis.orthonormalization) {
            orthonormalization.insert(orthonormalization.end(), row.begin(), row.end());
        }
        for (double r : {0.0, 0.7, 2.2, 4.4}) {
            const LocalGaussianFactors f = local_gaussian_factors(r, w);
            std::vector<double> given(nr);
            std::vector<double> computed(nr);
            // The same row is evaluated twice, first with the tabulated powers of
            // set_density_width and then with powers computed on the spot.
            radial_channel_row(f, l, nr, basis.exponents.data(), basis.gamma_values.data(), basis.gamma_denominator,
                               orthonormalization.data(), TabulatedRadialPowers{basis.powers.data()}, given.data());
            radial_channel_row(f, l, nr, basis.exponents.data(), basis.gamma_values.data(), basis.gamma_denominator,
                               orthonormalization.data(), ComputedRadialPowers{}, computed.data());
            for (int k = 0; k < nr; ++k) {
                double expected = 0.0;
                for (int n = 0; n < nr; ++n) {
                    expected += call("radial_integral", py::make_tuple(l, n, nr, w, radius, r)).cast<double>() *
                                orthonormalization[static_cast<std::size_t>(n * nr + k)];
                }
                EXPECT_NEAR(given[k], expected, 1e-12 * (1.0 + std::fabs(expected))) << l << " " << r << " " << k;
                // Exact equality: both ways of supplying the powers must give bit-identical rows.
                EXPECT_EQ(computed[k], given[k]) << l << " " << r << " " << k;
            }
        }
    }
}

// The rows of every channel at once (the local pipeline's form): each entry
// the orthonormalised sum of the closed-form integrals, on both branches of
// the confluent series (distances around z = 30 and z = l^2 / 4 of the first
// basis function, and beyond), up to L = 31.
template <int L>
void check_all_channel_rows() {
    // A single radius and width serve every channel, so the l = 0 tables also fix the branch
    // distances used below.
    const int nr = 5;
    const double w = 0.4;
    const double radius = 9.0;
    std::vector<LocalRadialBasis> bases;
    for (int l = 0; l <= L; ++l) {
        bases.emplace_back(nr, l, radius);
        bases.back().set_density_width(w);
    }
    // In the flattened tables, O of channel l and row n, column k, sits at (l * nr + n) * nr + k,
    // and the powers are read with a stride of nr per channel.
    const LocalRadialTables tables = flatten_radial_bases(bases);
    const double a = 1.0 / (2 * w * w);
    // The exponent b0 of the first function of channel 0 sets which distances hit z = 30 and z =
    // L^2 / 4.
    const double b0 = bases[0].exponents[0];
    std::vector<double> distances = {0.0, 0.7, 2.2, 4.4, 8.9};
    for (const double z : {29.999, 30.001, 0.25 * L * L * (1 - 1e-12), 0.25 * L * L * (1 + 1e-12)}) {
        const double r = std::sqrt(z * (a + b0)) / a;
        // As in the integral test, branch distances at or beyond the cutoff are skipped.
        if (r < radius) {
            distances.push_back(r);
        }
    }
    for (const double r : distances) {
        const LocalGaussianFactors f = local_gaussian_factors(r, w);
        std::vector<double> rows(static_cast<std::size_t>((L + 1) * nr));
        radial_channel_rows<L>(f, nr, tables.exponents.data(), tables.gamma_values.data(),
                               tables.gamma_denominators.data(), tables.orthonormalization.data(),
                               TabulatedChannelPowers{tables.powers.data(), nr}, rows.data());
        for (int l = 0; l <= L; ++l) {
            std::vector<double> integrals(nr);
            for (int n = 0; n < nr; ++n) {
                integrals[n] = call("radial_integral", py::make_tuple(l, n, nr, w, radius, r)).cast<double>();
            }
            for (int k = 0; k < nr; ++k) {
                double expected = 0.0;
                // The tolerance scales with the largest single term rather than with the sum,
                // since the terms can cancel.
                double scale = 0.0;
                for (int n = 0; n < nr; ++n) {
                    const double term = integrals[n] * tables.orthonormalization[static_cast<std::size_t>((l * nr + n) * nr + k)];
                    expected += term;
                    scale = std::max(scale, std::fabs(term));
                }
                // The 1e-300 floor keeps the tolerance positive where every term is zero, such as
                // at r = 0 for l > 0.
                EXPECT_NEAR(rows[static_cast<std::size_t>(l * nr + k)], expected, 1e-11 * scale + 1e-300)
                    << "L " << L << " l " << l << " r " << r << " k " << k;
            }
        }
    }
}

// Runs the all-channel rows at L = 0, 6 and 31, the largest channel checked.
TEST(GaussianRadial, RowsOfAllChannelsMatchTheClosedForm) {
    check_all_channel_rows<0>();
    check_all_channel_rows<6>();
    check_all_channel_rows<31>();
}
