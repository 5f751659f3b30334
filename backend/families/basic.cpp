// "AtomicComposition" and "SortedDistances".
#include "backend/config_readers.h"
#include "backend/descriptor.h"
#include "descriptors/basic/basic.h"

namespace orbelix::cuda::families::basic {

namespace {

AtomicCompositionParams read_composition(const ComputeCall& call) {
    AtomicCompositionParams params;
    params.per_system = read_bool(call.config, "per_system", true);
    params.species = read_species(call.config);
    // Runs after both keys are read; per_system defaults to true when the key is absent.
    params.check();
    return params;
}

SortedDistancesParams read_sorted_distances(const ComputeCall& call) {
    SortedDistancesParams params;
    params.separate_neighbor_types = read_bool(call.config, "separate_neighbor_types", true);
    // Absent keys give 8 neighbors and a 6.0 cutoff.
    params.max_neighbors = read_int(call.config, "max_neighbors", 8);
    params.cutoff = read_double(call.config, "cutoff", 6.0);
    params.species = read_species(call.config);
    params.check();
    return params;
}

}  // namespace

std::unique_ptr<Descriptor> make(std::int32_t variant, const std::string& /*name*/, const py::dict& config) {
    // Any variant other than kAtomicComposition falls through to the sorted-distances reader and
    // driver; there is no error branch.
    if (variant == kAtomicComposition) {
        return make_extended(config, read_composition, compute_atomic_composition);
    }
    return make_extended(config, read_sorted_distances, compute_sorted_distances);
}

}  // namespace orbelix::cuda::families::basic
