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

// True when values[begin .. end) holds no NaN or infinity.
bool finite_range(const std::vector<double>& values, std::int64_t begin, std::int64_t end) {
    for (std::int64_t k = begin; k < end; ++k) {
        if (!std::isfinite(values[static_cast<std::size_t>(k)])) {
            return false;
        }
    }
    return true;
}

// The recurrence entries the kernel reads for n_max radial functions: a_n
// for n < n_max, b_n from n = 1 and c_n from n = 2 (b_0, c_0, c_1 and every
// entry from n_max on are never used).
bool finite_recurrence(const AceParams& p, std::int64_t n_max) {
    return finite_range(p.radial_a, 0, n_max) && finite_range(p.radial_b, 1, n_max) &&
           finite_range(p.radial_c, 2, n_max);
}

// The coefficients of the terms some centre species reaches: the terms of
// the features in cfo[s] .. cfo[s + 1] - 1 for each species s. Called once
// the offsets are known to lie inside their tables.
bool finite_reached_terms(const AceParams& p) {
    const std::vector<std::int64_t>& cfo = p.center_feature_offsets;
    const std::vector<std::int64_t>& fto = p.feature_term_offsets;
    std::vector<bool> features(fto.size() - 1, false);
    for (std::size_t s = 0; s + 1 < cfo.size(); ++s) {
        for (std::int64_t q = cfo[s]; q < cfo[s + 1]; ++q) {
            features[static_cast<std::size_t>(q)] = true;
        }
    }
    std::vector<bool> reached(p.term_coefficients.size(), false);
    for (std::size_t q = 0; q < features.size(); ++q) {
        if (!features[q]) {
            continue;
        }
        for (std::int64_t t = fto[q]; t < fto[q + 1]; ++t) {
            reached[static_cast<std::size_t>(t)] = true;
        }
    }
    for (std::size_t t = 0; t < reached.size(); ++t) {
        if (reached[t] && !std::isfinite(p.term_coefficients[t])) {
            return false;
        }
    }
    return true;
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
    // The transform is finite (a NaN passes the comparisons above), every
    // index the kernel follows stays inside its table (the radial recurrence
    // covers n_max, each (l, m) lies in the harmonics up to L, each channel
    // names a basis function, each offset lies inside the table it ranges
    // over, no species has more features than the row has columns), and the
    // recurrence entries and term coefficients the kernel reads are finite.
    require(is_finite_number(rcut) && is_finite_number(trans_a) && is_finite_number(trans_p) &&
            is_finite_number(r0));
    require(finite_transform(*this));
    require(n_max <= radial_length);
    require(finite_recurrence(*this, n_max));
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
    require(finite_reached_terms(*this));
}

void AceParams::check_envelope() const {
    // An end whose exponent is 0 takes no part in the envelope.
    require((p_left == 0 || is_finite_number(t_left)) && (p_right == 0 || is_finite_number(t_right)));
}

}  // namespace orbelix::cuda
