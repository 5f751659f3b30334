// The checks that keep the ACE kernel inside the tables of its parameter
// record and its rows finite.
#include <cmath>
#include <cstdint>
#include <vector>

#include "descriptors/ace/ace.h"
#include "math/checked.h"
#include "math/finite_bounds.h"
#include "math/scalar.h"

namespace orbelix::cuda {

namespace {

void require(bool ok) {
    require_valid(ok, "invalid ACE CUDA basis payload");
}

// True when every entry lies in lo .. hi.
template <typename T>
bool all_within(const std::vector<T>& values, std::int64_t lo, std::int64_t hi) {
    for (const T value : values) {
        if (value < lo || value > hi) {
            return false;
        }
    }
    return true;
}

// Whether the transformed distance x = ((a + r0) / (a + r))^p, formed as
// the kernel forms it, is finite over the pair distances (0, rcut] the
// kernel sees. x is monotonic in r, so the ends decide; the end r -> 0 is
// bounded only when a > 0.
bool finite_transform(const AceParams& p) {
    const auto x = [&p](double r) { return std::pow((p.trans_a + p.r0) / (p.trans_a + r), p.trans_p); };
    return is_finite_number(x(p.rcut)) && (!(p.trans_a > 0.0) || is_finite_number(x(0.0)));
}

}  // namespace

void AceParams::check(std::int64_t n_max) const {
    const std::int64_t S = table_length(species);
    const std::int64_t K = table_length(base_species);
    const std::int64_t radial_length = table_length(radial_a);
    const std::vector<std::int64_t>& cfo = center_feature_offsets;
    const std::vector<std::int64_t>& fto = feature_term_offsets;
    const std::vector<std::int64_t>& tco = term_channel_offsets;
    require(S >= 1);
    require(table_length(base_radial) == K && table_length(base_angular) == K && table_length(base_magnetic) == K);
    require(K >= 1 && K <= kAceMaxBasis);
    require(radial_length > 0 && table_length(radial_b) == radial_length && table_length(radial_c) == radial_length);
    require(table_length(cfo) == S + 1);
    require(table_length(fto) - 1 == cfo.back());
    require(!tco.empty());
    require(table_length(term_channels) == tco.back());
    require(table_length(term_coefficients) == table_length(tco) - 1);
    require(n_max >= 1 && n_max <= kAceMaxRadial && feature_count >= 1);
    require(max_angular >= 0 && max_angular <= kAceMaxAngular);
    require(!(rcut <= 0.0 || trans_a + r0 <= 0.0 || trans_p == 0.0));
    // The radial parameters are finite (a NaN passes the comparisons above),
    // and every index the kernel follows stays inside its table: the radial
    // recurrence covers n_max, each (l, m) lies in the harmonics up to L, each
    // channel names a basis function, each offset lies inside the table it
    // ranges over, and no species has more features than the row has columns.
    require(is_finite_number(rcut) && is_finite_number(trans_a) && is_finite_number(trans_p) &&
            is_finite_number(r0));
    require(finite_transform(*this));
    require(all_finite(radial_a) && all_finite(radial_b) && all_finite(radial_c) && all_finite(term_coefficients));
    require(n_max <= radial_length);
    for (std::int64_t b = 0; b < K; ++b) {
        const std::int32_t l = base_angular[b];
        const std::int32_t m = base_magnetic[b];
        require(l >= 0 && l <= max_angular && m >= -l && m <= l);
    }
    require(all_within(term_channels, 0, K - 1));
    require(all_within(fto, 0, table_length(tco) - 1));
    require(all_within(tco, 0, table_length(term_channels)));
    require(all_within(cfo, 0, cfo.back()));
    for (std::int64_t s = 0; s < S; ++s) {
        require(cfo[s + 1] - cfo[s] <= feature_count);
    }
}

void AceParams::check_envelope() const {
    // An end whose exponent is 0 takes no part in the envelope.
    require((p_left == 0 || is_finite_number(t_left)) && (p_right == 0 || is_finite_number(t_right)));
}

}  // namespace orbelix::cuda
