// descriptors/soap_turbo/soap_turbo_radial.h against quadrature (mpmath) and the NumPy
// reference of tests/python/ref_soap_turbo.py: the inner-region integrals for
// rs = 1 and rs < 1, the soft-region recurrence in its integral form, the
// Gaussian overlap, the scaled Bessel values, the amplitude cuts and the
// composed radial coefficients and centre term.
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cmath>
#include <string>
#include <vector>

#include "descriptors/soap_turbo/soap_turbo_radial.h"
#include "tests/cpp/support.h"

namespace py = pybind11;
using namespace orbelix::cuda;

namespace {

py::dict& scope() {
    static py::dict& globals = test_support::python_namespace(R"(
import math, sys
import mpmath
mpmath.mp.dps = 20

def gauss(x, c, s):
    return mpmath.exp(-(x - c) ** 2 / (2 * s * s))

def inner(n_count, xj, s, rs):
    return [float(mpmath.sqrt(2 * n + 7) * mpmath.quad(lambda x: (1 - x) ** (n + 3) * gauss(x, xj, s),
                                                       mpmath.linspace(0, rs, 9)))
            for n in range(n_count)]

def soft_filtered(xj, s, rs, nf):
    dr = 1 - rs
    q = dr * dr / (nf * nf)
    pref = math.exp(-(rs - xj) ** 2 / (2 * (q + s * s)))
    sf = (dr * s / nf) / math.sqrt(q + s * s)
    xf = (xj * q + rs * s * s) / (q + s * s)
    return pref, sf, xf

def soft_established(n_count, xj, s, rs, nf):
    # The recurrence without the boundary term at x = 1 in J_1, as integrals:
    # int_rs^inf (1 - x)^m g - P[X > 1] int_R (1 - x)^m g, X ~ N(x_f, s_f^2).
    pref, sf, xf = soft_filtered(xj, s, rs, nf)
    tail = mpmath.erfc((1 - xf) / (mpmath.sqrt(2) * sf)) / 2
    out = []
    for n in range(n_count):
        f = lambda x: (1 - x) ** (n + 3) * gauss(x, xf, sf)
        above = mpmath.quad(f, [rs, xf, xf + 10 * sf, mpmath.inf])
        whole = mpmath.quad(f, [-mpmath.inf, xf - 10 * sf, xf, xf + 10 * sf, mpmath.inf])
        out.append(float(mpmath.sqrt(2 * n + 7) * (above - tail * whole)))
    return pref, out

def soft_exact(n_count, xj, s, rs, nf):
    pref, sf, xf = soft_filtered(xj, s, rs, nf)
    return [float(mpmath.sqrt(2 * n + 7) * mpmath.quad(lambda x: (1 - x) ** (n + 3) * gauss(x, xf, sf),
                                                       mpmath.linspace(rs, 1, 9)))
            for n in range(n_count)]

def overlap(xj, s, s0):
    f = lambda x: mpmath.sqrt(2 / s0) * mpmath.pi ** -0.25 * mpmath.exp(-x * x / (2 * s0 * s0)) * gauss(x, xj, s)
    return float(mpmath.quad(f, [0, xj, xj + 20 * s, mpmath.inf]))

def scaled_bessel(l, x):
    y = mpmath.mpf(x) ** 2
    return float(mpmath.exp(-y) * mpmath.sqrt(mpmath.pi / (2 * y)) * mpmath.besseli(l + 0.5, y))
)");
    return globals;
}

py::module_ reference() {
    return test_support::python_tests_module("ref_soap_turbo");
}

std::vector<double> inner(int polys, double x_j, double sigma, double rs) {
    std::vector<double> out(kSoapTurboMaxAlpha, 0.0);
    soap_turbo_inner_integrals(polys, x_j, sigma, rs, out.data());
    out.resize(polys);
    return out;
}

void expect_close(const std::vector<double>& actual, const std::vector<double>& expected, double rtol, double atol,
                  const std::string& where) {
    ASSERT_EQ(actual.size(), expected.size()) << where;
    for (std::size_t n = 0; n < actual.size(); ++n) {
        EXPECT_NEAR(actual[n], expected[n], atol + rtol * std::fabs(expected[n])) << where << " n=" << n;
    }
}

}  // namespace

// I_m is the integral over [0, rs] whether or not a soft region follows: at
// rs = 1 the upper-limit value is kept (dropping it makes I_m 22 % low at
// x_j = 0.9), and the values are continuous as rs approaches 1.
TEST(SoapTurboRadial, InnerIntegralsAreTheStatedIntegral) {
    const double cases[][3] = {{0.0, 0.1, 1.0}, {0.9, 0.1, 1.0},  {0.95, 0.1, 1.0}, {1.0, 0.05, 1.0},
                               {0.5, 0.3, 1.0}, {0.65, 0.08, 0.7}, {0.9, 0.2, 0.5},  {0.0, 0.02, 0.9}};
    for (const auto& c : cases) {
        const double x_j = c[0], sigma = c[1], rs = c[2];
        const auto expected = scope()["inner"](10, x_j, sigma, rs).cast<std::vector<double>>();
        expect_close(inner(10, x_j, sigma, rs), expected, 1e-9, 1e-15,
                     "x_j=" + std::to_string(x_j) + " sigma=" + std::to_string(sigma) + " rs=" + std::to_string(rs));
    }
    // Without the upper-limit value at rs = 1 the first integral would be low
    // by s2 E_s: at x_j = 0.9, sigma = 0.1 that is about a fifth of I_3.
    const auto at_one = inner(1, 0.9, 0.1, 1.0);
    const auto just_below = inner(1, 0.9, 0.1, 1.0 - 1e-12);
    EXPECT_NEAR(at_one[0], just_below[0], 1e-9 * at_one[0]);
}

// The soft region keeps the recurrence of the established codes (no term at
// x = 1 in J_1): its values are the integral form of that recurrence, and
// they differ from the plain integral over [rs, 1].
TEST(SoapTurboRadial, SoftRegionKeepsTheEstablishedRecurrence) {
    const double cases[][4] = {{0.7, 0.1, 0.7, 1.0}, {0.8, 0.15, 0.6, 2.0}, {0.5, 0.1, 0.6, 0.5}, {0.95, 0.05, 0.8, 1.0}};
    for (const auto& c : cases) {
        const double x_j = c[0], sigma = c[1], rs = c[2], nf = c[3];
        std::vector<double> out(kSoapTurboMaxAlpha, 0.0);
        const double pref = soap_turbo_soft_integrals(8, x_j, sigma, rs, nf, out.data());
        out.resize(8);
        const py::tuple expected = scope()["soft_established"](8, x_j, sigma, rs, nf);
        const std::string where = "x_j=" + std::to_string(x_j) + " rs=" + std::to_string(rs);
        EXPECT_NEAR(pref, expected[0].cast<double>(), 1e-15) << where;
        expect_close(out, expected[1].cast<std::vector<double>>(), 1e-8, 1e-15, where);
    }
    // Where the filtered density reaches x = 1 the two choices differ.
    std::vector<double> out(kSoapTurboMaxAlpha, 0.0);
    soap_turbo_soft_integrals(4, 0.9, 0.2, 0.5, 0.7, out.data());
    const auto exact = scope()["soft_exact"](4, 0.9, 0.2, 0.5, 0.7).cast<std::vector<double>>();
    EXPECT_GT(std::fabs(out[0] - exact[0]), 0.3 * std::fabs(exact[0]));
    // Skipped at rs = 1 and far inside the inner region.
    EXPECT_EQ(soap_turbo_soft_integrals(4, 0.9, 0.1, 1.0, 1.0, out.data()), 0.0);
    EXPECT_EQ(soap_turbo_soft_integrals(4, 0.1, 0.1, 0.5, 1.0, out.data()), 0.0);
}

TEST(SoapTurboRadial, GaussianOverlapMatchesQuadrature) {
    const double cases[][3] = {{0.0, 0.1, 0.1}, {0.3, 0.1, 0.2}, {0.8, 0.05, 0.1}, {0.2, 0.3, 0.05}};
    for (const auto& c : cases) {
        const double expected = scope()["overlap"](c[0], c[1], c[2]).cast<double>();
        EXPECT_NEAR(soap_turbo_gaussian_overlap(c[0], c[1], c[2]), expected, 1e-12 * std::fabs(expected) + 1e-300)
            << c[0] << " " << c[1] << " " << c[2];
    }
}

// exp(-y) i_l(y): the closed value where the recurrence holds its digits,
// the leading power below the thresholds, and the device recipe of the
// NumPy reference everywhere (the recurrence amplifies rounding, so the
// comparison is absolute).
TEST(SoapTurboRadial, ScaledBesselValues) {
    double iota[kSoapTurboMaxDegree + 1];
    for (const double x : {1.5, 2.5, 4.0, 7.0}) {
        soap_turbo_scaled_bessel(4, x, iota);
        for (int l = 0; l <= 4; ++l) {
            const double expected = scope()["scaled_bessel"](l, x).cast<double>();
            EXPECT_NEAR(iota[l], expected, 1e-9 * expected) << "l=" << l << " x=" << x;
        }
    }
    soap_turbo_scaled_bessel(6, 5e-8, iota);
    EXPECT_EQ(iota[0], 1.0 - 2.5e-15);
    soap_turbo_scaled_bessel(6, 1e-4, iota);
    const double y = 1e-8;
    EXPECT_NEAR(iota[0], 1.0 - y, 1e-8);  // the closed form cancels here
    EXPECT_EQ(iota[1], (y - y * y) / 3.0);
    EXPECT_NEAR(iota[2], y * y / 15.0, 1e-30);
    soap_turbo_scaled_bessel(3, 0.0, iota);
    EXPECT_EQ(iota[0], 1.0);
    EXPECT_EQ(iota[1], 0.0);
    EXPECT_EQ(iota[2], 0.0);
    EXPECT_EQ(iota[3], 0.0);

    py::module_ ref = reference();
    for (const double x : {1e-9, 0.05, 0.3, 0.9, 1.7, 3.3, 6.0, 12.0}) {
        soap_turbo_scaled_bessel(kSoapTurboMaxDegree, x, iota);
        const auto expected = ref.attr("scaled_bessel_i")(kSoapTurboMaxDegree, x).cast<std::vector<double>>();
        for (int l = 0; l <= kSoapTurboMaxDegree; ++l) {
            EXPECT_NEAR(iota[l], expected[l], 1e-12) << "l=" << l << " x=" << x;
        }
    }
}

TEST(SoapTurboRadial, AmplitudeCutsAndEnhancements) {
    // b = (1 - x)^2 (1 + 2x) at or below 1e-10 contributes nothing.
    EXPECT_EQ(soap_turbo_amplitude(1.0 - 1e-6, 0.1, 2.0, 1.0, 0), 0.0);
    EXPECT_GT(soap_turbo_amplitude(1.0 - 1e-4, 0.1, 2.0, 1.0, 0), 0.0);
    // Without damping the cut does not apply.
    EXPECT_EQ(soap_turbo_amplitude(1.0, 0.1, 0.0, 1.0, 0), 10.0);
    // The centre (x_j = 0) with enhancement 1 has amplitude w_c sqrt(2 / pi).
    EXPECT_NEAR(soap_turbo_amplitude(0.0, 0.2, 0.0, 0.7, 1), 0.7 * std::sqrt(2.0 / M_PI), 1e-15);
    EXPECT_NEAR(soap_turbo_amplitude(0.3, 0.2, 0.0, 1.0, 2), (0.09 + 0.04 + std::sqrt(8.0 / M_PI) * 0.06) / 0.2,
                1e-14);
    EXPECT_EQ(soap_turbo_amplitude(0.3, 0.2, 0.0, 1.0, 5), 5.0);
    EXPECT_EQ(soap_turbo_amplitude(0.3, 0.2, 0.0, 0.0, 0), 0.0);
}

// The composed coefficients against the NumPy reference (which integrates by
// quadrature) for both bases, soft and plain cutoffs, enhancements, width
// growth and damping, the centre term included.
TEST(SoapTurboRadial, CoefficientsMatchTheReference) {
    py::module_ ref = reference();
    struct Case {
        const char* basis;
        double rcut_soft;
        int enhancement;
        double scaling;
        double damping;
    };
    const Case cases[] = {{"poly3", 3.0, 0, 0.0, 0.0},
                          {"poly3", 2.2, 1, 0.05, 0.0},
                          {"poly3gauss", 3.0, 2, 0.0, 1.5},
                          {"poly3gauss", 2.5, 0, 0.1, 0.5}};
    for (const Case& c : cases) {
        py::dict kwargs;
        kwargs["species"] = py::make_tuple(1, 8);
        kwargs["alpha_max"] = py::make_tuple(4, 6);
        kwargs["l_max"] = 2;
        kwargs["basis"] = c.basis;
        kwargs["rcut_hard"] = 3.0;
        kwargs["rcut_soft"] = c.rcut_soft;
        kwargs["nf"] = 1.5;
        kwargs["radial_enhancement"] = c.enhancement;
        kwargs["atom_sigma_r"] = py::make_tuple(0.4, 0.3);
        kwargs["atom_sigma_r_scaling"] = c.scaling;
        kwargs["amplitude_scaling"] = c.damping;
        kwargs["central_weight"] = py::make_tuple(0.8, 1.3);
        kwargs["atom_sigma_t"] = py::make_tuple(0.5, 0.35);
        const py::dict config = ref.attr("make_soap_turbo_config")(**kwargs);
        const py::object p = ref.attr("soap_turbo_check")(config);
        const auto transforms = py::cast<py::list>(p.attr("transforms"));
        const bool gauss = std::string(c.basis) == "poly3gauss";
        const SoapTurboRadialSetup setup{3.0, c.rcut_soft / 3.0, 1.5, c.enhancement, gauss};
        for (int s = 0; s < 2; ++s) {
            const auto w = py::array_t<double, py::array::c_style | py::array::forcecast>(transforms[s]);
            std::vector<double> W(w.data(), w.data() + w.size());
            const int alpha = s == 0 ? 4 : 6;
            const SoapTurboSpeciesBasis basis{alpha, s == 0 ? 0.4 : 0.3, c.scaling, c.damping, W.data()};
            for (const double r : {0.0, 0.4, 1.3, 2.05, 2.7, 2.999}) {
                const bool centre = r == 0.0;
                if (centre && gauss) {
                    continue;
                }
                const double weight = centre ? (s == 0 ? 0.8 : 1.3) : 1.0;
                double R[kSoapTurboMaxAlpha];
                const bool contributes = soap_turbo_radial_coefficients(r, setup, basis, weight, R);
                const py::object expected =
                    centre ? ref.attr("radial_coefficients")(r, s, p, py::arg("weight") = weight)
                           : ref.attr("radial_coefficients")(r, s, p);
                const std::string where = std::string(c.basis) + " s=" + std::to_string(s) + " r=" + std::to_string(r);
                ASSERT_EQ(contributes, !expected.is_none()) << where;
                if (contributes) {
                    const auto values = expected.cast<std::vector<double>>();
                    for (int n = 0; n < alpha; ++n) {
                        EXPECT_NEAR(R[n], values[n], 1e-9 * (1.0 + std::fabs(values[n]))) << where << " n=" << n;
                    }
                }
            }
            if (gauss) {
                const auto columns = py::cast<py::list>(p.attr("gaussian_columns"));
                const auto g = py::array_t<double, py::array::c_style | py::array::forcecast>(columns[s]);
                std::vector<double> delta(alpha);
                soap_turbo_central_gaussian(setup, basis, s == 0 ? 0.5 : 0.35, s == 0 ? 0.8 : 1.3, g.data(),
                                            delta.data());
                const auto expected =
                    ref.attr("central_gaussian_term")(s, p).cast<std::vector<double>>();
                expect_close(delta, expected, 1e-11, 1e-15, std::string("delta s=") + std::to_string(s));
            }
        }
    }
}
