#include "backend/descriptor.h"

#include <stdexcept>

#include "backend/config_readers.h"
#include "backend/control_protocol.h"
#include "backend/result_builders.h"
#include "descriptors/local/local_parameters.h"
#include "math/checked.h"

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

std::int64_t descriptor_features(const DescriptorRow& row, const py::dict& config) {
    switch (row.path) {
        case DescriptorPath::neighbor_list:
            return 4;
        case DescriptorPath::model_payload:
            return payload_feature_count(config, row.name);
        case DescriptorPath::model_file:
            return 0;  // the model gives it
        case DescriptorPath::local: {
            const LocalOrders orders = read_local_orders(config);
            if (orders.species_count == 0) {
                throw std::invalid_argument("species must not be empty");
            }
            if (orders.max_radial < 0 || orders.max_angular < 0) {
                throw std::invalid_argument("local descriptor orders must be non-negative");
            }
            const std::int64_t count = checked_local_feature_count(
                local_kind(row.name), static_cast<std::int64_t>(orders.species_count),
                static_cast<std::int64_t>(orders.max_radial) + 1, static_cast<std::int64_t>(orders.max_angular) + 1);
            require_feature_columns(count, row.name);
            return count;
        }
        case DescriptorPath::extended:
            break;
    }
    (void)read_local_orders(config);
    // Values below 1 count as "not known yet": the first result sets it.
    return read_feature_count(config, 0);
}

void begin_extended_call(ComputeCall& call) {
    call.upload_batch();
    throw_if_cancelled(call.control);
}

}  // namespace orbelix::cuda
