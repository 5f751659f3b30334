// "ACE": the configuration and the generated basis payload under
// "_cuda_payload", read in full and checked before the graph is built or any
// device memory is taken. Besides the consistency of the payload's tables,
// the checks bound every index the kernel follows to its table and refuse
// radial parameters and tables that would give non-finite rows.
#include <pybind11/stl.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/config_readers.h"
#include "backend/descriptor.h"
#include "descriptors/ace/ace.h"
#include "math/finite_bounds.h"
#include "math/scalar.h"

namespace orbelix::cuda::families::ace {

namespace {

constexpr const char* kAceInvalid = "invalid ACE CUDA basis payload";

// A payload key by item access: a missing key raises the mapping's KeyError,
// a value that does not convert the binding layer's cast error.
template <typename T>
T required(const py::dict& payload, const char* key) {
    return py::object(payload[key]).cast<T>();
}

void require(bool ok) {
    if (!ok) {
        throw std::invalid_argument(kAceInvalid);
    }
}

template <typename T>
std::int64_t length(const std::vector<T>& values) {
    return static_cast<std::int64_t>(values.size());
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

AceParams read_params(const ComputeCall& call) {
    const py::dict& config = call.config;
    const py::object value = lookup_key(config, "_cuda_payload");
    if (value.is_none()) {
        throw std::invalid_argument("ACE CUDA backend requires its generated basis payload");
    }
    const py::dict payload(value);
    AceParams p;
    p.species = read_species(config);
    p.base_species = required<std::vector<std::int32_t>>(payload, "base_species");
    p.base_radial = required<std::vector<std::int32_t>>(payload, "base_radial");
    p.base_angular = required<std::vector<std::int32_t>>(payload, "base_angular");
    p.base_magnetic = required<std::vector<std::int32_t>>(payload, "base_magnetic");
    p.radial_a = read_numeric_array(payload, "radial_a");
    p.radial_b = read_numeric_array(payload, "radial_b");
    p.radial_c = read_numeric_array(payload, "radial_c");
    p.center_feature_offsets = required<std::vector<std::int64_t>>(payload, "center_feature_offsets");
    p.feature_term_offsets = required<std::vector<std::int64_t>>(payload, "feature_term_offsets");
    p.term_channel_offsets = required<std::vector<std::int64_t>>(payload, "term_channel_offsets");
    p.term_channels = required<std::vector<std::int32_t>>(payload, "term_channels");
    p.term_coefficients = read_numeric_array(payload, "term_coefficients");
    const std::int64_t radial_length = length(p.radial_a);
    const std::int64_t n_max =
        payload.contains("max_radial") ? required<std::int32_t>(payload, "max_radial") : radial_length;
    p.max_angular =
        payload.contains("max_angular") ? required<std::int32_t>(payload, "max_angular") : read_int(config, "N", 3);
    const py::dict trans = read_object(config, "trans");
    p.trans_a = read_double(trans, "a", 1.0);
    p.trans_p = read_double(trans, "p", 2.0);
    p.r0 = read_double(config, "r0", 2.5);
    p.rcut = read_double(config, "rcut", 5.0);
    p.feature_count = read_feature_count(config, 0);

    const std::int64_t S = length(p.species);
    const std::int64_t K = length(p.base_species);
    const std::vector<std::int64_t>& cfo = p.center_feature_offsets;
    const std::vector<std::int64_t>& fto = p.feature_term_offsets;
    const std::vector<std::int64_t>& tco = p.term_channel_offsets;
    require(S >= 1);
    require(length(p.base_radial) == K && length(p.base_angular) == K && length(p.base_magnetic) == K);
    require(K >= 1 && K <= kAceMaxBasis);
    require(radial_length > 0 && length(p.radial_b) == radial_length && length(p.radial_c) == radial_length);
    require(length(cfo) == S + 1);
    require(length(fto) - 1 == cfo.back());
    require(!tco.empty());
    require(length(p.term_channels) == tco.back());
    require(length(p.term_coefficients) == length(tco) - 1);
    require(n_max >= 1 && n_max <= kAceMaxRadial && p.feature_count >= 1);
    require(p.max_angular >= 0 && p.max_angular <= kAceMaxAngular);
    require(!(p.rcut <= 0.0 || p.trans_a + p.r0 <= 0.0 || p.trans_p == 0.0));
    // The radial parameters are finite (a NaN passes the comparisons above),
    // and every index the kernel follows stays inside its table: the radial
    // recurrence covers n_max, each (l, m) lies in the harmonics up to L, each
    // channel names a basis function, each offset lies inside the table it
    // ranges over, and no species has more features than the row has columns.
    require(is_finite_number(p.rcut) && is_finite_number(p.trans_a) && is_finite_number(p.trans_p) &&
            is_finite_number(p.r0));
    require(finite_transform(p));
    require(all_finite(p.radial_a) && all_finite(p.radial_b) && all_finite(p.radial_c) &&
            all_finite(p.term_coefficients));
    require(n_max <= radial_length);
    for (std::int64_t b = 0; b < K; ++b) {
        const std::int32_t l = p.base_angular[b];
        const std::int32_t m = p.base_magnetic[b];
        require(l >= 0 && l <= p.max_angular && m >= -l && m <= l);
    }
    require(all_within(p.term_channels, 0, K - 1));
    require(all_within(fto, 0, length(tco) - 1));
    require(all_within(tco, 0, length(p.term_channels)));
    require(all_within(cfo, 0, cfo.back()));
    for (std::int64_t s = 0; s < S; ++s) {
        require(cfo[s + 1] - cfo[s] <= p.feature_count);
    }
    p.max_radial = static_cast<std::int32_t>(n_max);
    // The envelope window matters only when something is computed.
    if (call.view.n_atoms > 0) {
        p.p_right = required<std::int32_t>(payload, "radial_p_right");
        p.p_left = required<std::int32_t>(payload, "radial_p_left");
        p.t_right = required<double>(payload, "radial_t_right");
        p.t_left = required<double>(payload, "radial_t_left");
        // An end whose exponent is 0 takes no part in the envelope.
        require((p.p_left == 0 || is_finite_number(p.t_left)) && (p.p_right == 0 || is_finite_number(p.t_right)));
    }
    return p;
}

}  // namespace

std::unique_ptr<Descriptor> make(const std::string& /*name*/, const py::dict& /*config*/) {
    return make_extended(read_params, compute_ace);
}

}  // namespace orbelix::cuda::families::ace
