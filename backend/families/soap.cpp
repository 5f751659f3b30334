// "SOAP".
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/config_readers.h"
#include "backend/descriptor.h"
#include "descriptors/soap/soap.h"
#include "math/checked.h"
#include "math/finite_bounds.h"
#include "math/scalar.h"

namespace orbelix::cuda::families::soap {

namespace {

constexpr const char* kInvalidParameters = "invalid CUDA SOAP parameters";

// sqrt(2 ln 1000): the Gaussian tail that the graph cutoff adds to r_cut.
constexpr double kGaussianTailWidths = 3.7169221888498383;

// A Gaussian width whose exponent factor 1 / (2 sigma^2) and graph cutoff
// r_cut + 3.72 sigma are numbers.
bool usable_width(double r_cut, double sigma) {
    return is_finite_number(sigma) && 1.0 / (2.0 * sigma * sigma) > 0.0 &&
           is_finite_number(1.0 / (2.0 * sigma * sigma)) && is_finite_number(r_cut + sigma * kGaussianTailWidths);
}

// The GTO terms of a pair at any distance r up to the graph cutoff, with
// a = 1 / (2 sigma^2) and base = a + alpha: (a + alpha)^-(l + 3/2), the
// power r^l a^l and exp(-a alpha r^2 / base) (which grows with r for a
// negative alpha) must all be finite.
bool finite_gto_terms(const SoapParams& params) {
    const double a = 1.0 / (2.0 * params.sigma * params.sigma);
    const double cutoff = params.r_cut + params.sigma * kGaussianTailWidths;
    for (std::int32_t l = 0; l <= params.l_max; ++l) {
        if (!is_finite_number(std::pow(cutoff, l) * std::pow(a, l))) {
            return false;
        }
        for (std::int32_t k = 0; k < params.n_max; ++k) {
            const double alpha = params.alphas[static_cast<std::size_t>(l * params.n_max + k)];
            const double base = a + alpha;
            if (!(base > 0.0) || !is_finite_number(std::pow(base, -(l + 1.5))) ||
                !finite_exponential(-(a * alpha * (cutoff * cutoff)) / base)) {
                return false;
            }
        }
    }
    return true;
}

// The largest magnitude of the weight of a pair at a distance r in
// [0, cutoff] (the self-pair weight w0 included); NaN when it is not finite
// somewhere. poly: c base^m with base in [0, 1], unbounded at r = r0 for
// m < 0; pow and exp: c / D with D = d + g(x), x = r / r0, monotone in x, so
// D must keep one sign between its values at the two ends of the range.
double largest_weight(const SoapWeightingParams& w, double cutoff) {
    for (const double value : {w.r0, w.c, w.d, w.m, w.w0}) {
        if (!is_finite_number(value)) {
            return NAN;
        }
    }
    const double self = w.has_w0 ? std::fabs(w.w0) : 0.0;
    const double x_end = w.r0 > 0.0 ? cutoff / w.r0 : 0.0;
    double low = 0.0;
    double high = 0.0;
    switch (w.function) {
        case kWeightPoly:
            return w.m >= 0.0 ? std::max(self, std::fabs(w.c)) : NAN;
        case kWeightPow:
            low = w.d + std::pow(1e-30, w.m);
            high = w.d + std::pow(x_end > 1e-30 ? x_end : 1e-30, w.m);
            break;
        case kWeightExp:
            low = w.d + 1.0;
            high = w.d + std::exp(-x_end);
            break;
        default:
            return std::max(self, 1.0);
    }
    if (!(low > 0.0 && high > 0.0) && !(low < 0.0 && high < 0.0)) {
        return NAN;
    }
    return std::max({self, std::fabs(w.c / low), std::fabs(w.c / high)});
}

// The configuration and payload, checked before any device work. The
// weighting parameters are read only for a batch with atoms, where the
// coefficient kernel uses them.
SoapParams read_params(const ComputeCall& call) {
    const py::dict& config = call.config;
    SoapParams params;
    params.species = read_required_species(config, "SOAP");
    const std::int32_t n_max = read_int(config, "n_max", 8);
    const std::int32_t l_max = read_int(config, "l_max", 6);
    const double r_cut = read_double(config, "r_cut", 6.0);
    const double sigma = read_double(config, "sigma", 1.0);
    if (n_max < 1 || n_max > kSoapMaxRadial || l_max < 0 || l_max > kSoapMaxAngular || !(r_cut > 0.0) ||
        !(sigma > 0.0) || !is_finite_number(r_cut) || !usable_width(r_cut, sigma)) {
        throw std::invalid_argument(kInvalidParameters);
    }
    params.n_max = n_max;
    params.l_max = l_max;
    params.r_cut = r_cut;
    params.sigma = sigma;

    const std::string rbf = read_string(config, "rbf", "gto");
    if (rbf == "gto") {
        params.radial_basis = kSoapGto;
    } else if (rbf == "polynomial") {
        params.radial_basis = kSoapPolynomial;
    } else {
        throw std::invalid_argument("unsupported CUDA SOAP radial basis");
    }

    const py::dict compression_config = read_object(config, "compression");
    const std::string mode = read_string(compression_config, "mode", "off");
    if (mode == "off") {
        params.compression = kSoapOff;
    } else if (mode == "mu2") {
        params.compression = kSoapMu2;
    } else if (mode == "mu1nu1") {
        params.compression = kSoapMu1Nu1;
    } else if (mode == "crossover") {
        params.compression = kSoapCrossover;
    } else {
        throw std::invalid_argument("unsupported CUDA SOAP compression");
    }

    const std::string average_name = read_string(config, "average", "inner");
    if (average_name == "off") {
        params.average = SoapAverage::kOff;
    } else if (average_name == "inner") {
        params.average = SoapAverage::kInner;
    } else if (average_name == "outer") {
        params.average = SoapAverage::kOuter;
    } else {
        throw std::invalid_argument("unsupported CUDA SOAP average mode");
    }

    const std::int64_t F =
        soap_feature_count(static_cast<std::int64_t>(params.species.size()), n_max, l_max, params.compression);
    require_int32_size(F);
    require_feature_columns(F, "SOAP");
    if (read_feature_count(config, F) != F) {
        throw std::invalid_argument("CUDA SOAP feature count does not match its layout");
    }
    const std::int64_t N = n_max;
    const std::int64_t L = l_max + 1;

    const py::dict payload = read_object(config, "_cuda_payload");
    const py::dict radial_payload = read_object(payload, "radial_basis");
    params.alphas = read_numeric_array(radial_payload, "alphas");
    params.betas = read_numeric_array(radial_payload, "betas");
    params.radial_grid = read_numeric_array(radial_payload, "radial_grid");
    params.radial_weights = read_numeric_array(radial_payload, "radial_weights");
    params.radial_values = read_numeric_array(radial_payload, "radial_values");
    const std::uint64_t grid_size = params.radial_grid.size();
    if (params.radial_basis == kSoapPolynomial) {
        if (grid_size < 2 || params.radial_weights.size() != grid_size ||
            params.radial_values.size() != static_cast<std::uint64_t>(N) * grid_size) {
            throw std::invalid_argument("CUDA SOAP polynomial payload has an invalid shape");
        }
    } else if (params.alphas.size() != static_cast<std::uint64_t>(N * L) ||
               params.betas.size() != static_cast<std::uint64_t>(N * L * N)) {
        throw std::invalid_argument("CUDA SOAP GTO payload has an invalid shape");
    }
    const bool finite_payload = params.radial_basis == kSoapPolynomial
                                    ? all_finite(params.radial_grid) && all_finite(params.radial_weights) &&
                                          all_finite(params.radial_values)
                                    : all_finite(params.betas) && finite_gto_terms(params);
    if (!finite_payload) {
        throw std::invalid_argument(kInvalidParameters);
    }

    const py::dict weighting_config = read_object(config, "weighting");
    const std::string function = read_string(weighting_config, "function", "");
    if (function.empty()) {
        params.weighting.function = kWeightNone;
    } else if (function == "poly") {
        params.weighting.function = kWeightPoly;
    } else if (function == "pow") {
        params.weighting.function = kWeightPow;
    } else if (function == "exp") {
        params.weighting.function = kWeightExp;
    } else {
        throw std::invalid_argument("unsupported CUDA SOAP weighting");
    }

    params.species_weights =
        read_species_weights(lookup_key(compression_config, "species_weighting"), params.species, 1.0);
    // A weight enters the power spectrum squared.
    for (const double weight : params.species_weights) {
        if (!is_finite_number(weight * weight)) {
            throw std::invalid_argument(kInvalidParameters);
        }
    }

    if (call.view.n_atoms > 0) {
        SoapWeightingParams& weighting = params.weighting;
        weighting.has_w0 = !lookup_key(weighting_config, "w0").is_none();
        weighting.w0 = read_double(weighting_config, "w0", 1.0);
        (void)read_double(weighting_config, "threshold", 0.01);
        weighting.m = read_double(weighting_config, "m", 1.0);
        weighting.d = read_double(weighting_config, "d", 0.0);
        weighting.c = read_double(weighting_config, "c", 1.0);
        weighting.r0 = read_double(weighting_config, "r0", 1.0);
        // A pair's weight is its species weight times its distance weight,
        // and it enters the power spectrum squared.
        double largest_species = 0.0;
        for (const double weight : params.species_weights) {
            largest_species = std::max(largest_species, std::fabs(weight));
        }
        const double largest = largest_weight(weighting, r_cut + sigma * kGaussianTailWidths) * largest_species;
        if (!is_finite_number(largest * largest)) {
            throw std::invalid_argument(kInvalidParameters);
        }
    }
    return params;
}

}  // namespace

std::unique_ptr<Descriptor> make(std::int32_t /*variant*/, const std::string& /*name*/, const py::dict& config) {
    return make_extended(config, read_params, compute_soap);
}

}  // namespace orbelix::cuda::families::soap
