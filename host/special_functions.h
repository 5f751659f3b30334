// The special functions of the host local-descriptor calculators, evaluated
// by the shared math of the device code: the orthonormalised radial row of a
// Gaussian density (confluent series, in scaled form where its terms leave
// the range of doubles at high orders, large-argument expansion), the LODE
// radial Fourier-Bessel row (Kummer's function of a negative argument), the
// potential transform of the smeared 1/r^p interaction (exponential
// integral, complementary error function) and the real spherical harmonics
// (math/spherical_harmonics.h, used directly).
#pragma once

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "math/gaussian_radial.h"
#include "math/lode_special_functions.h"
#include "math/radial_basis.h"
#include "math/scalar.h"

namespace orbelix::host {

[[noreturn]] inline void throw_radial_overflow() {
    throw std::invalid_argument("local descriptor radial integral overflow");
}

// Orthonormalised radial rows of a Gaussian density over the bases of
// channels l = 0, 1, ... (one basis per channel, all with the same function
// count and with their density-width terms): row(f, l, out) writes
// out[k] = sum over n of I_n(r) O_l[n][k], I_n the radial integral of the
// density at the distance of `f` over function n of channel l. A value that is
// not finite raises "local descriptor radial integral overflow".
class DensityRadialRows {
public:
    explicit DensityRadialRows(const std::vector<cuda::LocalRadialBasis>& bases)
        : tables_(cuda::flatten_radial_bases(bases)), nr_(bases.empty() ? 0 : bases[0].n_radial) {}

    std::int32_t size() const { return nr_; }

    void row(const cuda::LocalGaussianFactors& factors, std::int32_t l, double* out) const {
        const std::int64_t channel = static_cast<std::int64_t>(l) * nr_;
        cuda::radial_channel_row<true>(factors, l, nr_, tables_.exponents.data() + channel,
                                 tables_.gamma_values.data() + channel, tables_.gamma_denominators[l],
                                 tables_.orthonormalization.data() + channel * nr_,
                                 cuda::TabulatedRadialPowers{tables_.powers.data() + channel}, out);
        for (std::int32_t k = 0; k < nr_; ++k) {
            if (!cuda::is_finite_number(out[k])) {
                throw_radial_overflow();
            }
        }
    }

private:
    cuda::LocalRadialTables tables_;
    std::int32_t nr_;
};

// out[n] = R_l[n](k) = sum over j of I_j(k) O[j][n]: the Fourier-Bessel
// integrals of the basis functions of channel l at wavenumber k,
// orthonormalised. A value that cannot be computed raises "local descriptor
// radial integral overflow".
inline void lode_radial_row(const cuda::LocalRadialBasis& basis, double k, double* out) {
    const std::int32_t nr = basis.n_radial;
    for (std::int32_t n = 0; n < nr; ++n) {
        out[n] = 0.0;
    }
    for (std::int32_t j = 0; j < nr; ++j) {
        double raw = 0.0;
        if (!cuda::lode_radial_integral(basis.l, j, k, basis.widths[j], basis.prefactors[j], basis.gamma_values[j],
                                        basis.gamma_denominator, &raw)) {
            throw_radial_overflow();
        }
        const double* row = basis.orthonormalization[j].data();
        for (std::int32_t n = 0; n < nr; ++n) {
            out[n] += raw * row[n];
        }
    }
}

// Fourier transform G(k) of the 1/r^p potential of a Gaussian charge of
// width sigma, p = 0 .. 9 (p = 0: the Gaussian itself, (4 pi sigma^2)^(3/4)
// e^(-sigma^2 k^2 / 2)); any other p raises "LODE exponent must be between 0
// and 9".
inline double lode_potential_transform(std::int32_t p, double k, double sigma) {
    if (p == 0) {
        return std::pow(4.0 * cuda::kPi * sigma * sigma, 0.75) * std::exp(-sigma * sigma * k * k / 2.0);
    }
    if (p < 0 || p > 9) {
        throw std::invalid_argument("LODE exponent must be between 0 and 9");
    }
    return cuda::lode_potential(k, sigma, p);
}

}  // namespace orbelix::host
