// The basic descriptors: "AtomicComposition" (species counts per structure or
// one-hot species rows per atom) and "SortedDistances" (the sorted
// nearest-neighbour distances of every atom).
#pragma once

#include <cstdint>
#include <vector>

#include "graphs/device_call.h"
#include "runtime/host_output.h"

namespace orbelix::cuda {

// The two names of the family.
enum BasicKind : std::int32_t { kAtomicComposition = 0, kSortedDistances = 1 };

struct AtomicCompositionParams {
    bool per_system = true;
    std::vector<std::int32_t> species;

    // Refuses no species, std::invalid_argument "species must not be
    // empty"; more species than an int32 counts or than the column limit
    // (CudaOutOfMemory).
    void check() const;
};

struct SortedDistancesParams {
    bool separate_neighbor_types = true;
    std::int32_t max_neighbors = 8;
    double cutoff = 6.0;
    std::vector<std::int32_t> species;

    // Refuses, in this order: no species, std::invalid_argument "species
    // must not be empty"; max_neighbors <= 0, "max_neighbors must be
    // positive"; more species than an int32 counts, then a row width beyond
    // int32 or the column limit (CudaOutOfMemory).
    void check() const;
    // max_neighbors per species block (separate_neighbor_types) or in all.
    std::int64_t feature_count() const;
};

HostOutput compute_atomic_composition(DeviceCall& call, const AtomicCompositionParams& params);
HostOutput compute_sorted_distances(DeviceCall& call, const SortedDistancesParams& params);

}  // namespace orbelix::cuda
