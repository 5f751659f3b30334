// "SOAP".
#include <stdexcept>
#include <string>

#include "backend/config_readers.h"
#include "backend/descriptor.h"
#include "descriptors/soap/soap.h"

namespace orbelix::cuda::families::soap {

namespace {

// The configuration and payload, read and checked (SoapParams' checks, each
// as soon as what it looks at is read) before any device work. The
// weighting parameters are read only for a batch with atoms, where the
// coefficient kernel uses them.
SoapParams read_params(const ComputeCall& call) {
    const py::dict& config = call.config;
    SoapParams params;
    // A missing species list fails first, with "SOAP" as the name in the error.
    params.species = read_required_species(config, "SOAP");
    params.n_max = read_int(config, "n_max", 8);
    params.l_max = read_int(config, "l_max", 6);
    params.r_cut = read_double(config, "r_cut", 6.0);
    params.sigma = read_double(config, "sigma", 1.0);
    // The orders and radii are checked as soon as they are read, before any name is parsed.
    params.check_orders();

    const std::string rbf = read_string(config, "rbf", "gto");
    if (rbf == "gto") {
        params.radial_basis = kSoapGto;
    } else if (rbf == "polynomial") {
        params.radial_basis = kSoapPolynomial;
    } else {
        throw std::invalid_argument("unsupported CUDA SOAP radial basis");
    }

    // "mode" defaults to "off"; the same object later supplies "species_weighting".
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

    // check_layout returns the computed width, which becomes the default feature count. A
    // configured count is then checked against it.
    const std::int64_t F = params.check_layout();
    params.check_feature_count(read_feature_count(config, F));

    // The radial payload is read only after the layout checks pass, so a layout error is reported
    // before any payload problem.
    const py::dict payload = read_object(config, "_cuda_payload");
    const py::dict radial_payload = read_object(payload, "radial_basis");
    params.alphas = read_numeric_array(radial_payload, "alphas");
    params.betas = read_numeric_array(radial_payload, "betas");
    params.radial_grid = read_numeric_array(radial_payload, "radial_grid");
    params.radial_weights = read_numeric_array(radial_payload, "radial_weights");
    params.radial_values = read_numeric_array(radial_payload, "radial_values");
    params.check_payload();

    const py::dict weighting_config = read_object(config, "weighting");
    // An absent function defaults to the empty string, which means no weighting.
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

    // Species absent from the mapping take 1.0.
    params.species_weights =
        read_species_weights(lookup_key(compression_config, "species_weighting"), params.species, 1.0);
    params.check_species_weights();

    // For a batch without atoms these keys are never read or checked, so malformed weighting
    // values do not fail it.
    if (call.view.n_atoms > 0) {
        SoapWeightingParams& weighting = params.weighting;
        // Presence is recorded before the default of 1.0 fills in the value, so the kernel can
        // tell an explicit w0 from the default.
        weighting.has_w0 = !lookup_key(weighting_config, "w0").is_none();
        weighting.w0 = read_double(weighting_config, "w0", 1.0);
        (void)read_double(weighting_config, "threshold", 0.01);
        weighting.m = read_double(weighting_config, "m", 1.0);
        weighting.d = read_double(weighting_config, "d", 0.0);
        weighting.c = read_double(weighting_config, "c", 1.0);
        weighting.r0 = read_double(weighting_config, "r0", 1.0);
        params.check_weighting();
    }
    // The kernel-size check runs for every batch, with atoms or not, as the last step.
    params.check_kernel_sizes();
    return params;
}

}  // namespace

// read_params runs once per compute call, before compute_soap does any device work.
std::unique_ptr<Descriptor> make(std::int32_t /*variant*/, const std::string& /*name*/, const py::dict& config) {
    return make_extended(config, read_params, compute_soap);
}

}  // namespace orbelix::cuda::families::soap
