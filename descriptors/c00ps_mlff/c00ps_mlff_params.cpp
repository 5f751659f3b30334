// The checks that keep the C00PSMLFF kernel inside the tables of its
// parameter record.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "descriptors/c00ps_mlff/c00ps_mlff.h"
#include "math/checked.h"
#include "math/finite_bounds.h"
#include "math/scalar.h"

namespace orbelix::cuda {

namespace {

constexpr const char* kInvalidPayload = "invalid C00PSMLFF CUDA basis payload";

// True when the first `count` entries of `values` hold no NaN or infinity.
bool finite_prefix(const std::vector<double>& values, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) {
        if (!std::isfinite(values[k])) {
            return false;
        }
    }
    return true;
}

// The basis payload holds what the kernel reads: degrees the harmonic
// tables cover, non-negative radial counts (they size the coefficient
// block), and in every evaluated channel (l <= l_max) finite values where
// they are read: for the analytic basis its first n_l zeros and norms (at
// least n_l of each), for the tabulated one its n_l x kC00psSamples samples.
// Channels above l_max, entries past n_l and the tables of the other basis
// are never read. The weights count only with "super_vector", each with the
// part it scales.
bool payload_usable(const C00psMlffParams& p) {
    if (p.l_max > kC00psMaxDegree) {
        return false;
    }
    for (const std::int32_t n : p.radial_counts) {
        if (n < 0) {
            return false;
        }
    }
    const bool tabulated = p.radial_sigma > 0.0;
    for (std::int32_t l = 0; l <= p.l_max; ++l) {
        const auto channel = static_cast<std::size_t>(l);
        const auto n = static_cast<std::size_t>(p.radial_counts[channel]);
        if (tabulated) {
            // check_radial_tables() made each channel exactly this long.
            if (!finite_prefix(p.basis_values[channel], n * static_cast<std::size_t>(kC00psSamples))) {
                return false;
            }
        } else if (p.basis_zeros[channel].size() < n || p.basis_norms[channel].size() < n ||
                   !finite_prefix(p.basis_zeros[channel], n) || !finite_prefix(p.basis_norms[channel], n)) {
            return false;
        }
    }
    if (p.super_vector) {
        if ((p.include_radial && !is_finite_number(p.radial_weight)) ||
            (p.include_angular && !is_finite_number(p.angular_weight))) {
            return false;
        }
    }
    return true;
}

}  // namespace

void C00psMlffParams::check_payload() const {
    // A NaN r_cut passes here and is refused by the graph builder; a NaN
    // radial_sigma selects the analytic basis.
    const std::size_t L = radial_counts.size();
    if (species.empty() || l_max < 0 || static_cast<std::size_t>(l_max) >= L || r_cut <= 0.0 ||
        radial_sigma < 0.0 || basis_zeros.size() != L || basis_norms.size() != L || basis_values.size() != L) {
        throw std::invalid_argument(kInvalidPayload);
    }
}

void C00psMlffParams::check_radial_tables() const {
    if (radial_sigma > 0.0) {
        for (std::size_t l = 0; l < radial_counts.size(); ++l) {
            if (basis_values[l].size() !=
                static_cast<std::uint64_t>(radial_counts[l]) * static_cast<std::uint64_t>(kC00psSamples)) {
                throw std::invalid_argument("C00PSMLFF CUDA radial table has an unexpected size");
            }
        }
    }
}

void C00psMlffParams::check() const {
    const std::int64_t layout = c00ps_mlff_feature_count(static_cast<std::int64_t>(species.size()), radial_counts,
                                                         l_max, include_radial, include_angular);
    if (layout != features || layout <= 0) {
        throw std::invalid_argument("C00PSMLFF CUDA feature count mismatch");
    }
    // What the kernel needs beyond the checks above, checked after them so
    // that a payload failing one of those keeps its message.
    if (!payload_usable(*this)) {
        throw std::invalid_argument(kInvalidPayload);
    }
    require_int32_size(static_cast<std::int64_t>(species.size()));
}

}  // namespace orbelix::cuda
