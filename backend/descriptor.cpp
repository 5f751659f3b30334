#include "backend/descriptor.h"

#include <stdexcept>

#include "backend/config_readers.h"
#include "backend/control_protocol.h"
#include "backend/result_builders.h"

namespace orbelix::cuda {

void ComputeCall::upload_batch() {
    py::gil_scoped_release release;
    ::orbelix::cuda::upload_batch(batch, context, view);
}

void ComputeCall::finish() {
    throw_if_cancelled(control);
    for (std::int64_t s = 0; s < view.n_structures; ++s) {
        mark_structure_completed(control);
    }
}


void throw_unavailable_in_build(const std::string& name) {
    throw std::runtime_error(name + " CUDA support is not available in this build yet");
}

LocalOrders read_local_orders(const py::dict& config) {
    const std::vector<std::int32_t> species = read_species(config);
    const std::int32_t max_radial = read_int(config, "max_radial", 6);
    const std::int32_t max_angular = read_int(config, "max_angular", 4);
    return {species.size(), max_radial, max_angular};
}

std::int64_t extended_feature_count(const std::string& /*name*/, const py::dict& config) {
    (void)read_local_orders(config);
    // Values below 1 count as "not known yet": the first result sets it.
    return read_feature_count(config, 0);
}

void begin_extended_call(ComputeCall& call) {
    call.upload_batch();
    throw_if_cancelled(call.control);
}

}  // namespace orbelix::cuda
