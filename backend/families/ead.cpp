// "EAD".
#include <stdexcept>
#include <vector>

#include "backend/config_readers.h"
#include "backend/descriptor.h"
#include "descriptors/ead/ead.h"
#include "math/checked.h"

namespace orbelix::cuda::families::ead {

namespace {

EadParams read_params(const ComputeCall& call) {
    const py::dict& config = call.config;
    EadParams params;
    const py::dict parameters = read_object(config, "parameters");
    params.L = read_int(parameters, "L", 3);
    params.eta = read_numeric_array(parameters, "eta");
    params.Rs = read_numeric_array(parameters, "Rs");
    params.Rc = read_double(config, "Rc", 6.0);
    if (params.L < 0 || params.L > kEadMaxOrder || params.Rc <= 0.0 || params.eta.empty() || params.Rs.empty()) {
        throw std::invalid_argument("invalid CUDA EAD parameters");
    }
    require_int32_size(static_cast<std::int64_t>(params.eta.size()));
    require_int32_size(static_cast<std::int64_t>(params.Rs.size()));
    const std::int64_t F = ead_feature_count(params.L, params.eta.size(), params.Rs.size());
    if (read_feature_count(config, F) != F) {
        throw std::invalid_argument("CUDA EAD feature count mismatch");
    }
    return params;
}

}  // namespace

std::unique_ptr<Descriptor> make(const std::string& /*name*/, const py::dict& /*config*/) {
    return make_extended(read_params, compute_ead);
}

}  // namespace orbelix::cuda::families::ead
