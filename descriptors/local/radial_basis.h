// Gaussian-type radial basis of one angular channel, orthonormalised through
// the inverse square root of its overlap matrix. Plain host code; the device
// pipelines copy the tables they need.
#pragma once

#include <cstdint>
#include <vector>

namespace orbelix::cuda {

struct LocalRadialBasis {
    std::int32_t n_radial = 0;  // N functions r^n exp(-r^2 / (2 s_n^2)), n = 0 .. N - 1
    double radius = 0.0;
    std::int32_t l = 0;
    std::vector<double> widths;        // s_n = max(1, sqrt n) radius / N
    std::vector<double> exponents;     // b_n = 1 / (2 s_n^2)
    std::vector<double> gamma_values;  // Gamma((n + l + 3) / 2)
    std::vector<double> prefactors;    // sqrt(2)^n s_n^(n + 3)
    double gamma_denominator = 0.0;    // Gamma(l + 3/2)
    // Row n, column n': c_n (S^(-1/2))[n][n'], c_n the norm of function n.
    std::vector<std::vector<double>> orthonormalization;
    // Density-width terms, unset (-1, 0, 0, empty) until set_density_width.
    double density_width = -1.0;
    double density_exponent = 0.0;       // a = 1 / (2 w^2)
    double density_normalization = 0.0;  // (pi / w^2)^(3/4)
    std::vector<double> powers;          // (a + b_n)^(-(n + l + 3) / 2)

    // Throws std::invalid_argument "local descriptor radial basis is
    // numerically singular" or "radial overlap matrix is singular, lower
    // max_radial".
    LocalRadialBasis(std::int32_t n_radial, std::int32_t l, double radius);

    // Fills the density-width terms for w unless they already hold them.
    void set_density_width(double w);
};

// The tables of the bases of channels l = 0, 1, ... laid end to end in
// channel order, as the device pipelines upload them: exponents, Gamma values
// and powers N per channel, one Gamma denominator per channel and the N x N
// orthonormalization rows per channel. The powers stay empty for bases
// without density-width terms.
struct LocalRadialTables {
    std::vector<double> exponents;
    std::vector<double> gamma_values;
    std::vector<double> gamma_denominators;
    std::vector<double> orthonormalization;
    std::vector<double> powers;
};

LocalRadialTables flatten_radial_bases(const std::vector<LocalRadialBasis>& bases);

// S^(-1/2) of a symmetric n x n row-major matrix, by Jacobi rotations.
// Throws std::invalid_argument "radial overlap matrix is singular, lower
// max_radial" when an eigenvalue is at or below 2^-52.
std::vector<double> radial_overlap_inverse_sqrt(std::int32_t n, const std::vector<double>& overlap);

}  // namespace orbelix::cuda
