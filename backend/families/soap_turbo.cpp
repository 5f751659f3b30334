// "SOAPTurbo": the configuration and the prepared basis and compression
// payload, read and checked completely before any device work.
#include <pybind11/stl.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/config_readers.h"
#include "backend/descriptor.h"
#include "descriptors/soap_turbo/soap_turbo.h"
#include "math/checked.h"
#include "math/finite_bounds.h"
#include "descriptors/soap_turbo/soap_turbo_radial.h"

namespace orbelix::cuda::families::soap_turbo {

namespace {

constexpr const char* kInvalidPayload = "invalid SOAPTurbo CUDA basis payload";
constexpr const char* kInvalidMap = "invalid SOAPTurbo CUDA compression map";

// The layout the payload describes is the one the kernel indexes: packed and
// dense counts as the degree and channel count imply, every species' channel
// range inside 0 .. C, and transforms and Gaussian columns as long as the
// radial counts ask.
bool layout_consistent(const SoapTurboParams& p) {
    // Both counts must equal what the degree and channel count give, even when the payload stated
    // them, because the kernel indexes with these sizes. For example, l_max 6 gives degrees 7 and
    // packed 7*8/2 = 28, and 3 channels give dense 3*4/2*7 = 42.
    const std::int64_t degrees = p.l_max + 1;
    if (p.packed != degrees * (p.l_max + 2) / 2 || p.dense != p.channels * (p.channels + 1) / 2 * degrees) {
        return false;
    }
    std::int64_t transform_values = 0;
    std::int64_t column_values = 0;
    // Each species owns a square alpha x alpha transform and alpha Gaussian columns. For example,
    // alpha_max {4, 6} needs 16 + 36 = 52 transform values and 10 column values.
    for (std::size_t s = 0; s < p.species.size(); ++s) {
        const std::int64_t first = p.channel_offsets[s];
        const std::int64_t alpha = p.alpha_max[s];
        // A species' range starts at its own offset and may overlap another species' range; only
        // the bound against C is checked.
        if (first < 0 || first + alpha > p.channels) {
            return false;
        }
        transform_values += alpha * alpha;
        column_values += alpha;
    }
    // These are lower bounds, so longer arrays pass. The Gaussian columns are checked only for the
    // "poly3gauss" basis.
    return static_cast<std::int64_t>(p.basis_transforms.size()) >= transform_values &&
           (!p.gauss || static_cast<std::int64_t>(p.gaussian_columns.size()) >= column_values);
}

// A map the kernel can follow: Q + 1 offsets from 0 to the number of
// sources, never decreasing, and sources inside the dense row.
bool map_usable(const SoapTurboParams& p) {
    const auto& offsets = p.compression_offsets;
    // The size test runs first, and read_params has already required features >= 1, so front() and
    // back() always have elements. For example, 3 features with 5 sources need offsets like {0, 2,
    // 2, 5}.
    if (static_cast<std::int64_t>(offsets.size()) != p.features + 1 || offsets.front() != 0 ||
        offsets.back() != static_cast<std::int64_t>(p.compression_sources.size())) {
        return false;
    }
    // Equal neighbouring offsets are allowed, which gives a feature with no sources.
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

// Finite basis and compression tables and per-species settings.
bool finite_values(const SoapTurboParams& p) {
    return all_finite(p.basis_transforms) && all_finite(p.gaussian_columns) && all_finite(p.compression_factors) &&
           all_finite(p.atom_sigma_r) && all_finite(p.atom_sigma_r_scaling) && all_finite(p.atom_sigma_t) &&
           all_finite(p.atom_sigma_t_scaling) && all_finite(p.amplitude_scaling) && all_finite(p.central_weight);
}

// Everything is read first and then checked in a fixed order, so the first failing check decides
// the message. Each failure is a std::invalid_argument raised before any device work.
SoapTurboParams read_params(const ComputeCall& call) {
    const py::dict& config = call.config;
    const py::dict payload =
        read_prepared_payload(config, "SOAPTurbo CUDA backend requires its prepared basis payload");
    SoapTurboParams p;
    p.species = read_species(config);
    p.alpha_max = read_required<std::vector<std::int32_t>>(payload, "alpha_max");
    p.channel_offsets = read_required<std::vector<std::int32_t>>(payload, "channel_offsets");
    p.central_allowed = read_required<std::vector<std::int32_t>>(payload, "central_allowed");
    p.basis_transforms = read_numeric_array(payload, "basis_transforms");
    p.gaussian_columns = read_numeric_array(payload, "gaussian_columns");
    p.compression_offsets = read_required<std::vector<std::int64_t>>(payload, "compression_offsets");
    p.compression_sources = read_required<std::vector<std::int64_t>>(payload, "compression_sources");
    p.compression_factors = read_numeric_array(payload, "compression_factors");

    // Only "poly3gauss", exactly, selects the Gaussian-augmented basis.
    p.gauss = read_string(config, "basis", "poly3") == "poly3gauss";
    p.l_max = read_int(config, "l_max", 6);
    p.rcut_hard = read_double(config, "rcut_hard", 5.0);
    // Without "rcut_soft", the soft cutoff equals the hard one, which passes the soft <= hard
    // check.
    p.rcut_soft = read_double(config, "rcut_soft", p.rcut_hard);
    p.nf = read_double(config, "nf", 1.0);
    p.radial_enhancement = read_int(config, "radial_enhancement", 0);
    // Every per-species setting is read with the species count, so each one is indexed like
    // "species"; a missing setting takes the default given here.
    const std::size_t S = p.species.size();
    p.atom_sigma_r = read_species_doubles(config, "atom_sigma_r", S, 0.5);
    p.atom_sigma_r_scaling = read_species_doubles(config, "atom_sigma_r_scaling", S, 0.0);
    p.atom_sigma_t = read_species_doubles(config, "atom_sigma_t", S, 0.5);
    p.atom_sigma_t_scaling = read_species_doubles(config, "atom_sigma_t_scaling", S, 0.0);
    p.amplitude_scaling = read_species_doubles(config, "amplitude_scaling", S, 0.0);
    p.central_weight = read_species_doubles(config, "central_weight", S, 1.0);

    // Any count below 1 is refused by the check below.
    p.features = read_feature_count(config, 0);
    // The offsets run one past the last species, so the last entry is the total channel count. For
    // example, {0, 4, 10} gives 10 channels; empty offsets give 0, which is refused.
    p.channels = p.channel_offsets.empty() ? 0 : p.channel_offsets.back();
    const std::int64_t degrees = static_cast<std::int64_t>(p.l_max) + 1;
    // A stated count overrides the derived one, but layout_consistent still requires it to equal
    // the derived value.
    p.packed = payload.contains("packed_count") ? read_required<std::int64_t>(payload, "packed_count")
                                                : degrees * (degrees + 1) / 2;
    p.dense = payload.contains("dense_feature_count")
                  ? read_required<std::int64_t>(payload, "dense_feature_count")
                  : saturating_product(p.channels * (p.channels + 1) / 2, degrees);

    // The basic sizes and ranges are checked before the map and layout checks, which index these
    // arrays.
    if (S == 0 || p.alpha_max.size() != S || p.channel_offsets.size() != S + 1 || p.central_allowed.size() != S ||
        p.channels < 1 || p.channels > kSoapTurboMaxChannels || p.features < 1 || p.l_max < 0 ||
        p.l_max > kSoapTurboMaxDegree || p.rcut_hard <= 0.0 || p.rcut_soft <= 0.0 || p.rcut_soft > p.rcut_hard ||
        p.nf <= 0.0 || p.basis_transforms.empty() || (p.gauss && p.gaussian_columns.empty()) ||
        p.compression_offsets.empty() || p.compression_sources.size() != p.compression_factors.size()) {
        throw std::invalid_argument(kInvalidPayload);
    }
    // The Gaussian-augmented basis allows one more radial function per species than "poly3".
    const std::int32_t top = p.gauss ? kSoapTurboMaxAlpha : kSoapTurboMaxAlpha - 1;
    for (const std::int32_t alpha : p.alpha_max) {
        if (alpha < 1 || alpha > top) {
            throw std::invalid_argument("SOAPTurbo alpha_max exceeds the supported CUDA range");
        }
    }
    // The map is skipped only when there are no sources and the output is the dense row itself.
    // For example, 42 features with dense 42 and no sources.
    p.compressed = !(p.compression_sources.empty() && p.features == p.dense);
    if (p.compressed && !map_usable(p)) {
        throw std::invalid_argument(kInvalidMap);
    }
    // What the kernel needs beyond the checks above, checked after them so
    // that a payload failing one of those keeps its message.
    if (!layout_consistent(p) || !finite_values(p)) {
        throw std::invalid_argument(kInvalidPayload);
    }
    // The species count must fit int32.
    require_int32_size(static_cast<std::int64_t>(S));
    return p;
}

}  // namespace

// The name and config are unused here; read_params receives each ComputeCall, so the configuration
// is read and checked per call.
std::unique_ptr<Descriptor> make(const std::string& /*name*/, const py::dict& /*config*/) {
    return make_extended(read_params, compute_soap_turbo);
}

}  // namespace orbelix::cuda::families::soap_turbo
