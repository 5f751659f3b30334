// The SO3 radial basis: the polynomials (rcut - r)^(k+2), k = 1 .. nmax,
// orthonormalised with weight r^2 on [0, rcut] through the inverse square
// root of their overlap, tabulated at Gauss-Chebyshev nodes.
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "descriptors/rotational/rotational.h"
#include "math/scalar.h"

namespace orbelix::cuda {

// Returns S^(-1/2) for the leading n-by-n block of the symmetric row-major S. Jacobi rotations
// diagonalise a copy A, and V collects the rotations as eigenvector columns. An n of zero or less
// gives an empty matrix.
std::vector<double> inverse_sqrt_overlap(const std::vector<double>& S, std::int32_t n) {
    if (n <= 0) {
        return {};
    }
    const std::size_t size = static_cast<std::size_t>(n);
    std::vector<double> A(S.begin(), S.begin() + static_cast<std::ptrdiff_t>(size * size));
    std::vector<double> V(size * size, 0.0);
    for (std::size_t k = 0; k < size; ++k) {
        V[k * size + k] = 1.0;
    }
    auto at = [size](std::vector<double>& m, std::size_t row, std::size_t column) -> double& {
        return m[row * size + column];
    };
    // The sweep stops when every off-diagonal entry is below 1e-15, or after 100 n^2 rotations,
    // whichever comes first. Whatever diagonal remains is then taken as the eigenvalues. For n = 1
    // there is no off-diagonal pair, so the loop ends at once.
    const long long max_rotations = 100LL * n * n;
    for (long long rotation = 0; rotation < max_rotations; ++rotation) {
        // Largest off-diagonal magnitude, first one found in row-major order.
        std::size_t p = 0;
        std::size_t q = 1;
        double largest = 0.0;
        for (std::size_t row = 0; row + 1 < size; ++row) {
            for (std::size_t column = row + 1; column < size; ++column) {
                const double magnitude = std::fabs(at(A, row, column));
                if (magnitude > largest) {
                    largest = magnitude;
                    p = row;
                    q = column;
                }
            }
        }
        if (largest < 1e-15) {
            break;
        }
        // The angle satisfies tan(2 theta) = 2 A_pq / (A_qq - A_pp), which is the rotation that
        // zeroes the (p, q) entry. The column updates and then the row updates together form R^T A
        // R.
        const double theta = std::atan2(2.0 * at(A, p, q), at(A, q, q) - at(A, p, p)) / 2.0;
        const double c = std::cos(theta);
        const double s = std::sin(theta);
        for (std::size_t k = 0; k < size; ++k) {
            const double kp = at(A, k, p);
            const double kq = at(A, k, q);
            at(A, k, p) = c * kp - s * kq;
            at(A, k, q) = s * kp + c * kq;
        }
        for (std::size_t k = 0; k < size; ++k) {
            const double pk = at(A, p, k);
            const double qk = at(A, q, k);
            at(A, p, k) = c * pk - s * qk;
            at(A, q, k) = s * pk + c * qk;
        }
        for (std::size_t k = 0; k < size; ++k) {
            const double kp = at(V, k, p);
            const double kq = at(V, k, q);
            at(V, k, p) = c * kp - s * kq;
            at(V, k, q) = s * kp + c * kq;
        }
    }
    std::vector<double> W(size * size, 0.0);
    for (std::size_t k = 0; k < size; ++k) {
        const double eigenvalue = at(A, k, k);
        // A zero, negative, NaN or infinite eigenvalue throws, because 1/sqrt of each eigenvalue
        // is needed below.
        if (!(eigenvalue > 0.0) || !is_finite_number(eigenvalue)) {
            throw std::invalid_argument("SO3 radial overlap matrix is not positive definite");
        }
    }
    // Builds W = V diag(1/sqrt(lambda)) V^T, which is symmetric.
    for (std::size_t a = 0; a < size; ++a) {
        for (std::size_t b = 0; b < size; ++b) {
            double sum = 0.0;
            for (std::size_t k = 0; k < size; ++k) {
                sum += at(V, a, k) * at(V, b, k) / std::sqrt(at(A, k, k));
            }
            W[a * size + b] = sum;
        }
    }
    return W;
}

So3RadialTable so3_radial_quadrature(std::int32_t nmax, std::int32_t lmax, double rcut) {
    const std::size_t n = static_cast<std::size_t>(nmax);
    std::vector<double> S(n * n);
    // Overlap of the normalised polynomials, in which rcut cancels and the diagonal is 1 (a = b =
    // 1 gives 504/504). For example, a = 1, b = 2 gives sqrt(504 * 990) / 720 ≈ 0.981.
    for (std::int32_t a = 1; a <= nmax; ++a) {
        for (std::int32_t b = 1; b <= nmax; ++b) {
            const double fa = (2.0 * a + 5.0) * (2.0 * a + 6.0) * (2.0 * a + 7.0);
            const double fb = (2.0 * b + 5.0) * (2.0 * b + 6.0) * (2.0 * b + 7.0);
            const double s = a + b;
            S[(a - 1) * n + (b - 1)] = std::sqrt(fa * fb) / ((s + 5.0) * (s + 6.0) * (s + 7.0));
        }
    }
    const std::vector<double> W = inverse_sqrt_overlap(S, nmax);

    So3RadialTable table;
    // Q = 10 (nmax + lmax + 1) nodes, for example 60 for nmax = 2, lmax = 3.
    const std::int32_t Q = 10 * (nmax + lmax + 1);
    table.quadrature_points = Q;
    // Holds nmax rows of Q weighted basis values, followed by one row of the Q node radii.
    table.values.assign(n * Q + Q, 0.0);
    std::vector<double> norms(n);
    // norm_k^2 is the integral of r^2 (rcut - r)^(2k+4) over [0, rcut], so each phi_k has unit
    // weighted norm, matching the unit diagonal of S.
    for (std::int32_t k = 1; k <= nmax; ++k) {
        norms[k - 1] = std::sqrt(2.0 * std::pow(rcut, 2 * k + 7) / ((2.0 * k + 5.0) * (2.0 * k + 6.0) * (2.0 * k + 7.0)));
    }
    std::vector<double> phi(n);
    for (std::int32_t q = 1; q <= Q; ++q) {
        // Chebyshev nodes of the first kind, mapped to [0, rcut]. Node q = 1 lies nearest rcut, so
        // the radii fall as q grows.
        const double x = std::cos((2.0 * q - 1.0) * kPi / (2.0 * Q));
        const double r = (1.0 + x) * rcut / 2.0;
        for (std::int32_t k = 1; k <= nmax; ++k) {
            phi[k - 1] = std::pow(rcut - r, k + 2) / norms[k - 1];
        }
        // The Chebyshev weight pi/Q integrates f/sqrt(1 - x^2). Multiplying by sqrt(1 - x^2) and
        // by the Jacobian rcut/2 turns a row's dot product with samples of f(r) into the integral
        // of r^2 g(r) f(r) over [0, rcut]. The fmax keeps rounding from making the root negative.
        const double weight = r * r * std::sqrt(std::fmax(0.0, 1.0 - x * x)) * (kPi / Q) * (rcut / 2.0);
        for (std::size_t row = 0; row < n; ++row) {
            double g = 0.0;
            for (std::size_t k = 0; k < n; ++k) {
                // g is the orthonormalised basis function of this row at r.
                g += W[row * n + k] * phi[k];
            }
            table.values[row * Q + (q - 1)] = g * weight;
        }
        table.values[n * Q + (q - 1)] = r;
    }
    return table;
}

}  // namespace orbelix::cuda
