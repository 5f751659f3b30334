// "EAD".
#include <stdexcept>
#include <vector>

#include "backend/config_readers.h"
#include "backend/descriptor.h"
#include "descriptors/ead/ead.h"
#include "math/checked.h"
#include "math/finite_bounds.h"
#include "math/scalar.h"

namespace orbelix::cuda::families::ead {

namespace {

// Whether every term the kernel forms stays finite: the cutoff, each
// Gaussian exp(-eta (r - Rs)^2) for r in [0, Rc] (a negative eta makes it
// grow with the distance), and the scale l! / Rc^(2l) of every order.
bool finite_terms(const EadParams& params) {
    if (!is_finite_number(params.Rc)) {
        return true;  // the graph builder refuses it
    }
    for (const double eta : params.eta) {
        for (const double centre : params.Rs) {
            if (!finite_gaussian(eta, centre, params.Rc)) {
                return false;
            }
        }
    }
    double scale_factorial = 1.0;
    double rc_power = 1.0;
    for (int l = 1; l <= params.L; ++l) {
        scale_factorial *= l;
        rc_power *= params.Rc * params.Rc;
        if (!(rc_power > 0.0) || !is_finite_number(scale_factorial / rc_power)) {
            return false;
        }
    }
    return true;
}

EadParams read_params(const ComputeCall& call) {
    const py::dict& config = call.config;
    EadParams params;
    const py::dict parameters = read_object(config, "parameters");
    params.L = read_int(parameters, "L", 3);
    params.eta = read_numeric_array(parameters, "eta");
    params.Rs = read_numeric_array(parameters, "Rs");
    params.Rc = read_double(config, "Rc", 6.0);
    if (params.L < 0 || params.L > kEadMaxOrder || params.Rc <= 0.0 || params.eta.empty() || params.Rs.empty() ||
        !finite_terms(params)) {
        throw std::invalid_argument("invalid CUDA EAD parameters");
    }
    require_int32_size(static_cast<std::int64_t>(params.eta.size()));
    require_int32_size(static_cast<std::int64_t>(params.Rs.size()));
    const std::int64_t F = ead_feature_count(params.L, params.eta.size(), params.Rs.size());
    require_feature_columns(F, "EAD");
    if (read_feature_count(config, F) != F) {
        throw std::invalid_argument("CUDA EAD feature count mismatch");
    }
    return params;
}

}  // namespace

std::unique_ptr<Descriptor> make(std::int32_t /*variant*/, const std::string& /*name*/, const py::dict& config) {
    return make_extended(config, read_params, compute_ead);
}

}  // namespace orbelix::cuda::families::ead
