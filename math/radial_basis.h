// Gaussian-type radial basis of one angular channel, orthonormalised through
// the inverse square root of its overlap matrix. Header-inline host code; the
// device pipelines copy the tables they need.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <stdexcept>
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

namespace radial_detail {

constexpr double kSmallestEigenvalue = 2.220446049250313e-16;  // 2^-52

[[noreturn]] inline void throw_numerically_singular() {
    throw std::invalid_argument("local descriptor radial basis is numerically singular");
}

// Gamma(x), refused when it is not finite or not positive.
inline double validated_gamma(double x) {
    const double value = std::tgamma(x);
    if (!std::isfinite(value) || !(value > 0.0)) {
        radial_detail::throw_numerically_singular();
    }
    return value;
}

}  // namespace radial_detail

inline std::vector<double> radial_overlap_inverse_sqrt(std::int32_t n, const std::vector<double>& overlap) {
    if (n <= 0) {
        return {};
    }
    const std::size_t size = static_cast<std::size_t>(n);
    if (overlap.size() < size * size) {
        throw std::invalid_argument("radial overlap matrix has the wrong size");
    }
    std::vector<double> a(overlap.begin(), overlap.begin() + static_cast<std::ptrdiff_t>(size * size));
    std::vector<double> v(size * size, 0.0);
    for (std::size_t i = 0; i < size; ++i) {
        v[i * size + i] = 1.0;
    }
    auto at = [size](std::vector<double>& m, std::size_t row, std::size_t col) -> double& {
        return m[row * size + col];
    };

    if (size > 1) {
        const std::uint64_t max_rotations = 50ull * size * size;
        std::uint64_t rotations = 0;
        while (rotations < max_rotations) {
            // Largest off-diagonal entry; the first one wins ties.
            double best = 0.0;
            std::size_t p = 0;
            std::size_t q = 1;
            for (std::size_t i = 0; i + 1 < size; ++i) {
                for (std::size_t j = i + 1; j < size; ++j) {
                    const double magnitude = std::fabs(at(a, i, j));
                    if (magnitude > best) {
                        best = magnitude;
                        p = i;
                        q = j;
                    }
                }
            }
            if (best <= 1e-14) {
                break;
            }
            const double apq = at(a, p, q);
            const double app = at(a, p, p);
            const double aqq = at(a, q, q);
            const double theta = 0.5 * std::atan2(2.0 * apq, aqq - app);
            const double c = std::cos(theta);
            const double s = std::sin(theta);
            at(a, p, p) = c * c * app - 2.0 * s * c * apq + s * s * aqq;
            at(a, q, q) = s * s * app + 2.0 * s * c * apq + c * c * aqq;
            at(a, p, q) = 0.0;
            at(a, q, p) = 0.0;
            for (std::size_t k = 0; k < size; ++k) {
                if (k == p || k == q) {
                    continue;
                }
                const double x = at(a, k, p);
                const double y = at(a, k, q);
                at(a, k, p) = c * x - s * y;
                at(a, p, k) = at(a, k, p);
                at(a, k, q) = s * x + c * y;
                at(a, q, k) = at(a, k, q);
            }
            for (std::size_t k = 0; k < size; ++k) {
                const double x = at(v, k, p);
                const double y = at(v, k, q);
                at(v, k, p) = c * x - s * y;
                at(v, k, q) = s * x + c * y;
            }
            ++rotations;
        }
    }

    std::vector<std::size_t> order(size);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&a, size](std::size_t x, std::size_t y) { return a[x * size + x] < a[y * size + y]; });
    std::vector<double> inverse_sqrt(size * size, 0.0);
    for (const std::size_t k : order) {
        const double lambda = a[k * size + k];
        // A NaN eigenvalue counts as singular as well.
        if (!(lambda > radial_detail::kSmallestEigenvalue)) {
            throw std::invalid_argument("radial overlap matrix is singular, lower max_radial");
        }
        const double scale = 1.0 / std::sqrt(lambda);
        for (std::size_t i = 0; i < size; ++i) {
            const double vik = v[i * size + k] * scale;
            for (std::size_t j = 0; j < size; ++j) {
                inverse_sqrt[i * size + j] += vik * v[j * size + k];
            }
        }
    }
    return inverse_sqrt;
}

inline LocalRadialBasis::LocalRadialBasis(std::int32_t n_radial_, std::int32_t l_, double radius_)
    : n_radial(n_radial_), radius(radius_), l(l_) {
    if (n_radial < 0 || l < 0) {
        throw std::invalid_argument("local descriptor radial basis needs non-negative orders");
    }
    const std::size_t size = static_cast<std::size_t>(n_radial);
    widths.resize(size);
    exponents.resize(size);
    gamma_values.resize(size);
    prefactors.resize(size);
    std::vector<double> norms(size);
    for (std::size_t index = 0; index < size; ++index) {
        const double n = static_cast<double>(index);
        const double s = std::max(1.0, std::sqrt(n)) * radius / static_cast<double>(n_radial);
        widths[index] = s;
        exponents[index] = 1.0 / (s * (s + s));
        gamma_values[index] = radial_detail::validated_gamma((n + static_cast<double>(l) + 3.0) * 0.5);
        prefactors[index] = std::pow(1.4142135623730951, n) * std::pow(s, 3.0 + n);
        norms[index] = std::sqrt(2.0 / (std::pow(s, 2.0 * n + 3.0) * radial_detail::validated_gamma(1.5 + n)));
    }
    gamma_denominator = radial_detail::validated_gamma(static_cast<double>(l) + 1.5);

    std::vector<double> overlap(size * size, 0.0);
    for (std::size_t i = 0; i < size; ++i) {
        for (std::size_t j = i; j < size; ++j) {
            const double si = widths[i];
            const double sj = widths[j];
            const double order = (3.0 + static_cast<double>(i) + static_cast<double>(j)) * 0.5;
            const double gamma_ij = radial_detail::validated_gamma(order);
            const double gamma_i = radial_detail::validated_gamma(static_cast<double>(i) + 1.5);
            const double gamma_j = radial_detail::validated_gamma(static_cast<double>(j) + 1.5);
            const double value = gamma_ij * std::pow(0.5 / (si * si) + 0.5 / (sj * sj), -order) /
                                 (std::pow(sj, static_cast<double>(j)) * std::pow(si, static_cast<double>(i))) /
                                 (std::sqrt(gamma_i * gamma_j) * std::pow(si * sj, 1.5));
            overlap[i * size + j] = value;
            overlap[j * size + i] = value;
        }
    }
    // Widths so extreme that the factors over- or underflow give no usable
    // basis; refuse them rather than hand non-finite tables to the kernels.
    for (const double value : overlap) {
        if (!std::isfinite(value)) {
            radial_detail::throw_numerically_singular();
        }
    }
    for (const double value : norms) {
        if (!std::isfinite(value) || !(value > 0.0)) {
            radial_detail::throw_numerically_singular();
        }
    }

    const std::vector<double> inverse_sqrt = radial_overlap_inverse_sqrt(n_radial, overlap);
    orthonormalization.assign(size, std::vector<double>(size, 0.0));
    for (std::size_t n = 0; n < size; ++n) {
        for (std::size_t k = 0; k < size; ++k) {
            const double value = norms[n] * inverse_sqrt[n * size + k];
            if (!std::isfinite(value)) {
                radial_detail::throw_numerically_singular();
            }
            orthonormalization[n][k] = value;
        }
    }
}

inline void LocalRadialBasis::set_density_width(double w) {
    // A NaN on either side compares unequal and so recomputes.
    if (w == density_width && powers.size() == static_cast<std::size_t>(n_radial)) {
        return;
    }
    density_width = w;
    density_exponent = 1.0 / (w * w * 2.0);
    density_normalization = std::pow(3.141592653589793 / (w * w), 0.75);
    powers.assign(static_cast<std::size_t>(n_radial), 0.0);
    for (std::size_t n = 0; n < powers.size(); ++n) {
        powers[n] = std::pow(density_exponent + exponents[n],
                             -((static_cast<double>(l) + static_cast<double>(n) + 3.0) * 0.5));
    }
}

inline LocalRadialTables flatten_radial_bases(const std::vector<LocalRadialBasis>& bases) {
    LocalRadialTables tables;
    for (const LocalRadialBasis& basis : bases) {
        tables.exponents.insert(tables.exponents.end(), basis.exponents.begin(), basis.exponents.end());
        tables.gamma_values.insert(tables.gamma_values.end(), basis.gamma_values.begin(), basis.gamma_values.end());
        tables.gamma_denominators.push_back(basis.gamma_denominator);
        for (const std::vector<double>& row : basis.orthonormalization) {
            tables.orthonormalization.insert(tables.orthonormalization.end(), row.begin(), row.end());
        }
        tables.powers.insert(tables.powers.end(), basis.powers.begin(), basis.powers.end());
    }
    return tables;
}

}  // namespace orbelix::cuda
