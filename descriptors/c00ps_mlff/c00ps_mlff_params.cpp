// The checks that keep the C00PSMLFF kernel inside the tables of its
// parameter record.
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "descriptors/c00ps_mlff/c00ps_mlff.h"
#include "math/checked.h"
#include "math/finite_bounds.h"
#include "math/scalar.h"

namespace orbelix::cuda {

namespace {

constexpr const char* kInvalidPayload = "invalid C00PSMLFF CUDA basis payload";

// The basis payload holds what the kernel reads: degrees the harmonic
// tables cover, non-negative radial counts (they size the coefficient
// block), for the analytic basis at least n_l zeros and norms in every
// evaluated channel, and finite tables and weights.
bool payload_usable(const C00psMlffParams& p) {
    if (p.l_max > kC00psMaxDegree) {
        return false;
    }
    for (const std::int32_t n : p.radial_counts) {
        if (n < 0) {
            return false;
        }
    }
    if (!(p.radial_sigma > 0.0)) {
        for (std::int32_t l = 0; l <= p.l_max; ++l) {
            const auto n = static_cast<std::size_t>(p.radial_counts[static_cast<std::size_t>(l)]);
            if (p.basis_zeros[static_cast<std::size_t>(l)].size() < n ||
                p.basis_norms[static_cast<std::size_t>(l)].size() < n) {
                return false;
            }
        }
    }
    return all_finite(p.basis_zeros) && all_finite(p.basis_norms) && all_finite(p.basis_values) &&
           is_finite_number(p.radial_weight) && is_finite_number(p.angular_weight);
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
