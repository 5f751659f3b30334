// "MBTR", "LMBTR" and "ValleOganov": a nested, a flat (prepared payload) or a
// Valle-Oganov configuration resolved into one set of parameters.
#include <stdexcept>
#include <string>

#include "backend/config_readers.h"
#include "backend/descriptor.h"
#include "descriptors/mbtr/mbtr.h"
#include "math/checked.h"

namespace orbelix::cuda::families::mbtr {

namespace {

// The configuration's "_cuda_payload"."mbtr_config" mapping (empty when
// either level is absent or None).
py::dict read_mbtr_config(const py::dict& config) {
    // An error from the outer "_cuda_payload" read passes through unchanged; only a failure on the
    // inner key gets the key-path message below.
    const py::dict payload = read_object(config, "_cuda_payload");
    try {
        return read_object(payload, "mbtr_config");
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument("_cuda_payload.mbtr_config must be an object");
    }
}

std::int32_t nested_geometry(const std::string& function) {
    if (function == "atomic_number") {
        return kAtomicNumber;
    }
    if (function == "distance") {
        return kDistance;
    }
    if (function == "inverse_distance") {
        return kInverseDistance;
    }
    if (function == "angle") {
        return kAngle;
    }
    if (function == "cosine") {
        return kCosine;
    }
    throw std::invalid_argument("unsupported CUDA MBTR geometry");
}

std::int32_t nested_weighting(const std::string& function) {
    // "none" maps to kUnity, the same as "unity".
    if (function == "unity" || function == "none") {
        return kUnity;
    }
    if (function == "exp") {
        return kExp;
    }
    if (function == "inverse_square") {
        return kInverseSquare;
    }
    if (function == "smooth_cutoff") {
        return kSmoothCutoff;
    }
    throw std::invalid_argument("unsupported CUDA MBTR weighting");
}

// "l2", "n_atoms", "valle_oganov"; any other name gives `otherwise`.
std::int32_t normalization_code(const std::string& name, std::int32_t otherwise) {
    // "none" always gives kNormNone, whatever `otherwise` is. For Valle-Oganov, "none" gives
    // kNormNone but "foo" gives kNormValleOganov.
    if (name == "none") {
        return kNormNone;
    }
    if (name == "l2") {
        return kNormL2;
    }
    if (name == "n_atoms") {
        return kNormAtoms;
    }
    if (name == "valle_oganov") {
        return kNormValleOganov;
    }
    // An unknown name is not an error here; the caller's fallback is used silently.
    return otherwise;
}

// The flat payload holds integer codes that are stored as given, with no name mapping.
// normalize_gaussians and local from the payload replace the values read_params set earlier.
void read_flat_settings(const py::dict& payload, std::int32_t kind, MbtrParams& settings) {
    settings.geometry = read_int(payload, "geometry", kDistance);
    settings.weighting = read_int(payload, "weighting", kUnity);
    settings.normalization = read_int(payload, "normalization", kNormNone);
    settings.grid_min = read_double(payload, "grid_min", 0.0);
    settings.grid_max = read_double(payload, "grid_max", 6.0);
    settings.sigma = read_double(payload, "grid_sigma", 0.1);
    settings.n = read_int(payload, "grid_n", 50);
    settings.normalize_gaussians = read_bool(payload, "normalize_gaussians", true);
    settings.scale = read_double(payload, "scale", 0.5);
    settings.threshold = read_double(payload, "threshold", 0.001);
    settings.r_cut = read_double(payload, "r_cut", 0.0);
    settings.sharpness = read_double(payload, "sharpness", 2.0);
    // The default follows the kind, so an LMBTR payload without "local" stays local.
    settings.local = read_bool(payload, "local", kind == kLmbtr);
}

// Only function, n, sigma, r_cut and normalization come from the configuration; the grid start,
// scale, threshold, sharpness and locality are fixed.
void read_valle_oganov_settings(const py::dict& config, MbtrParams& settings) {
    const std::string function = read_string(config, "function", "distance");
    settings.n = read_int(config, "n", 50);
    settings.sigma = read_double(config, "sigma", 0.1);
    settings.r_cut = read_double(config, "r_cut", 6.0);
    const std::string normalization = read_string(config, "normalization", "valle_oganov");
    // Any function other than "angle", unknown names included, selects distance. With the
    // defaults, grid_max becomes r_cut, 6.0.
    if (function == "angle") {
        settings.geometry = kAngle;
        settings.weighting = kSmoothCutoff;
        settings.grid_max = 180.0;
    } else {
        settings.geometry = kDistance;
        settings.weighting = kInverseSquare;
        settings.grid_max = settings.r_cut;
    }
    settings.normalization = normalization_code(normalization, kNormValleOganov);
    settings.grid_min = 0.0;
    settings.scale = 0.5;
    settings.threshold = 0.001;
    settings.sharpness = 2.0;
    settings.local = false;
}

// The three sub-objects are read before any name inside them, so a malformed "grid" or "weighting"
// object is reported before an unsupported geometry name.
void read_nested_settings(const py::dict& config, MbtrParams& settings) {
    const py::dict geometry = read_object(config, "geometry");
    const py::dict grid = read_object(config, "grid");
    const py::dict weighting = read_object(config, "weighting");
    settings.geometry = nested_geometry(read_string(geometry, "function", "distance"));
    settings.grid_min = read_double(grid, "min", 0.0);
    settings.grid_max = read_double(grid, "max", 6.0);
    settings.sigma = read_double(grid, "sigma", 0.1);
    // A grid size given as a number is truncated toward zero; NaN and sizes
    // below 2 are refused with the other grid checks.
    const double n = read_double(grid, "n", 50.0);
    if (!(n >= 2.0)) {
        settings.n = 0;
    } else if (n >= 2147483648.0) {
        raise_int32_capacity();
    } else {
        settings.n = static_cast<std::int32_t>(n);
    }
    settings.weighting = nested_weighting(read_string(weighting, "function", "unity"));
    settings.scale = read_double(weighting, "scale", 0.5);
    settings.threshold = read_double(weighting, "threshold", 0.001);
    // The default cutoff depends on the weighting: unity gives 0.0, any other weighting gives
    // grid_max. For example, "exp" with a grid max of 6 gives r_cut 6.0.
    settings.r_cut = read_double(weighting, "r_cut", settings.weighting != kUnity ? settings.grid_max : 0.0);
    settings.sharpness = read_double(weighting, "sharpness", 2.0);
    // The default is "none", and an unrecognised name also falls back to kNormNone without error.
    settings.normalization = normalization_code(read_string(config, "normalization", "none"), kNormNone);
}

// A non-empty flat payload takes precedence over both the Valle-Oganov and the nested form,
// whatever the kind. The single check runs once, after whichever reader filled the settings.
MbtrParams read_params(std::int32_t kind, const ComputeCall& call) {
    const py::dict& config = call.config;
    const py::dict flat = read_mbtr_config(config);
    // A payload that is present but empty counts as no flat form.
    const bool flat_form = !flat.empty();
    MbtrParams settings;
    // Species come from the flat payload when there is one, otherwise from the configuration. They
    // are read before any other setting, so a missing species list is the first error reported.
    settings.species = read_required_species(flat_form ? flat : config, call.name);
    settings.normalize_gaussians = read_bool(config, "normalize_gaussians", true);
    settings.local = kind == kLmbtr;
    if (flat_form) {
        read_flat_settings(flat, kind, settings);
    } else if (kind == kValleOganov) {
        read_valle_oganov_settings(config, settings);
    } else {
        read_nested_settings(config, settings);
    }
    settings.check();
    return settings;
}

}  // namespace

// The variant is the kind given to read_params, so it selects LMBTR locality and the Valle-Oganov
// reader.
std::unique_ptr<Descriptor> make(std::int32_t variant, const std::string& /*name*/, const py::dict& config) {
    return make_extended(config, variant, read_params, compute_mbtr);
}

}  // namespace orbelix::cuda::families::mbtr
