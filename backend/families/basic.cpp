// "AtomicComposition" and "SortedDistances".
#include <stdexcept>

#include "backend/config_readers.h"
#include "backend/descriptor.h"
#include "descriptors/basic/basic.h"

namespace orbelix::cuda::families::basic {

std::int64_t features(const std::string& name, const py::dict& config) {
    return extended_feature_count(name, config);
}

std::unique_ptr<Descriptor> make(const std::string& name, const py::dict& /*config*/) {
    if (name == "AtomicComposition") {
        return make_extended([](ComputeCall& call) {
            AtomicCompositionParams params;
            params.per_system = read_bool(call.config, "per_system", true);
            params.species = read_species(call.config);
            DeviceCall device = call.device();
            return compute_atomic_composition(device, params);
        });
    }
    if (name == "SortedDistances") {
        return make_extended([](ComputeCall& call) {
            SortedDistancesParams params;
            params.separate_neighbor_types = read_bool(call.config, "separate_neighbor_types", true);
            params.max_neighbors = read_int(call.config, "max_neighbors", 8);
            params.cutoff = read_double(call.config, "cutoff", 6.0);
            params.species = read_species(call.config);
            DeviceCall device = call.device();
            return compute_sorted_distances(device, params);
        });
    }
    throw std::invalid_argument("unknown basic CUDA descriptor: " + name);
}

}  // namespace orbelix::cuda::families::basic
