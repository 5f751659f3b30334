// "EAD".
#include <vector>

#include "backend/config_readers.h"
#include "backend/descriptor.h"
#include "descriptors/ead/ead.h"

namespace orbelix::cuda::families::ead {

namespace {

EadParams read_params(const ComputeCall& call) {
    const py::dict& config = call.config;
    EadParams params;
    // L, eta and Rs come from the nested "parameters" object, while Rc is read from the top-level
    // configuration.
    const py::dict parameters = read_object(config, "parameters");
    params.L = read_int(parameters, "L", 3);
    params.eta = read_numeric_array(parameters, "eta");
    params.Rs = read_numeric_array(parameters, "Rs");
    params.Rc = read_double(config, "Rc", 6.0);
    params.check();
    // The configured count, default 0, is checked against the parameters only after check() has
    // accepted them.
    params.check_feature_count(read_feature_count(config, 0));
    return params;
}

}  // namespace

std::unique_ptr<Descriptor> make(std::int32_t /*variant*/, const std::string& /*name*/, const py::dict& config) {
    return make_extended(config, read_params, compute_ead);
}

}  // namespace orbelix::cuda::families::ead
