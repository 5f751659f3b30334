// The checks that keep the SOAPTurbo kernel inside the tables of its
// parameter record.
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "descriptors/soap_turbo/soap_turbo.h"
#include "descriptors/soap_turbo/soap_turbo_radial.h"
#include "math/checked.h"
#include "math/finite_bounds.h"

namespace orbelix::cuda {

namespace {

constexpr const char* kInvalidPayload = "invalid SOAPTurbo CUDA basis payload";
constexpr const char* kInvalidMap = "invalid SOAPTurbo CUDA compression map";

// The layout the payload describes is the one the kernel indexes: packed and
// dense counts as the degree and channel count imply, every species' channel
// range inside 0 .. C, and transforms and Gaussian columns as long as the
// radial counts ask.
bool layout_consistent(const SoapTurboParams& p) {
    const std::int64_t degrees = p.l_max + 1;
    if (p.packed != degrees * (p.l_max + 2) / 2 || p.dense != p.channels * (p.channels + 1) / 2 * degrees) {
        return false;
    }
    std::int64_t transform_values = 0;
    std::int64_t column_values = 0;
    for (std::size_t s = 0; s < p.species.size(); ++s) {
        const std::int64_t first = p.channel_offsets[s];
        const std::int64_t alpha = p.alpha_max[s];
        if (first < 0 || first + alpha > p.channels) {
            return false;
        }
        transform_values += alpha * alpha;
        column_values += alpha;
    }
    return static_cast<std::int64_t>(p.basis_transforms.size()) >= transform_values &&
           (!p.gauss || static_cast<std::int64_t>(p.gaussian_columns.size()) >= column_values);
}

// A map the kernel can follow: Q + 1 offsets from 0 to the number of
// sources, never decreasing, and sources inside the dense row.
bool map_usable(const SoapTurboParams& p) {
    const auto& offsets = p.compression_offsets;
    if (static_cast<std::int64_t>(offsets.size()) != p.features + 1 || offsets.front() != 0 ||
        offsets.back() != static_cast<std::int64_t>(p.compression_sources.size())) {
        return false;
    }
    for (std::size_t f = 1; f < offsets.size(); ++f) {
        if (offsets[f] < offsets[f - 1]) {
            return false;
        }
    }
    for (const std::int64_t source : p.compression_sources) {
        if (source < 0 || source >= p.dense) {
            return false;
        }
    }
    return true;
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

// Finite values wherever the kernel reads them (a NaN passes the comparisons
// above): rcut_soft; nf only when the soft region is not empty (rcut_soft
// below rcut_hard); each species' transform and settings, its central weight
// when its atoms are described and, with "poly3gauss", its Gaussian column
// when that weight is not 0; the compression factors only when the map is
// applied. Entries past the layout's tables are never read.
bool finite_values(const SoapTurboParams& p) {
    if (!std::isfinite(p.rcut_soft) || (p.rcut_soft / p.rcut_hard < 1.0 && !std::isfinite(p.nf))) {
        return false;
    }
    if (!all_finite(p.atom_sigma_r) || !all_finite(p.atom_sigma_r_scaling) || !all_finite(p.atom_sigma_t) ||
        !all_finite(p.atom_sigma_t_scaling) || !all_finite(p.amplitude_scaling)) {
        return false;
    }
    std::int64_t transform_start = 0;
    std::int64_t column_start = 0;
    for (std::size_t s = 0; s < p.species.size(); ++s) {
        const std::int64_t alpha = p.alpha_max[s];
        if (!finite_range(p.basis_transforms, transform_start, transform_start + alpha * alpha)) {
            return false;
        }
        if (p.central_allowed[s] != 0) {
            const double weight = p.central_weight[s];
            if (!std::isfinite(weight) ||
                (p.gauss && weight != 0.0 && !finite_range(p.gaussian_columns, column_start, column_start + alpha))) {
                return false;
            }
        }
        transform_start += alpha * alpha;
        column_start += alpha;
    }
    return !(p.compressed && p.features != p.dense) || all_finite(p.compression_factors);
}

}  // namespace

void SoapTurboParams::check() const {
    const std::size_t S = species.size();
    if (S == 0 || alpha_max.size() != S || channel_offsets.size() != S + 1 || central_allowed.size() != S ||
        channels < 1 || channels > kSoapTurboMaxChannels || features < 1 || l_max < 0 ||
        l_max > kSoapTurboMaxDegree || rcut_hard <= 0.0 || rcut_soft <= 0.0 || rcut_soft > rcut_hard || nf <= 0.0 ||
        basis_transforms.empty() || (gauss && gaussian_columns.empty()) || compression_offsets.empty() ||
        compression_sources.size() != compression_factors.size()) {
        throw std::invalid_argument(kInvalidPayload);
    }
    const std::int32_t top = gauss ? kSoapTurboMaxAlpha : kSoapTurboMaxAlpha - 1;
    for (const std::int32_t alpha : alpha_max) {
        if (alpha < 1 || alpha > top) {
            throw std::invalid_argument("SOAPTurbo alpha_max exceeds the supported CUDA range");
        }
    }
    if (compressed && !map_usable(*this)) {
        throw std::invalid_argument(kInvalidMap);
    }
    // What the kernel needs beyond the checks above, checked after them so
    // that a payload failing one of those keeps its message.
    if (!layout_consistent(*this) || !finite_values(*this)) {
        throw std::invalid_argument(kInvalidPayload);
    }
    require_int32_size(static_cast<std::int64_t>(S));
}

}  // namespace orbelix::cuda
