// Host counterpart of the "NeighborList" output: the pairs of every
// structure within a cutoff as records of nine doubles.
#pragma once

#include <cstdint>
#include <vector>

#include "host/compute_control.h"
#include "runtime/structure_batch.h"

namespace orbelix::host {

struct HostNeighborPairs {
    // Nine per kept pair: centre i, neighbor j (batch-wide), image shift
    // (a, b, c), vector neighbor image - centre, distance.
    std::vector<double> records;
    // n_structures + 1 cumulative record counts.
    std::vector<std::int64_t> row_offsets;
};

// Records grouped by structure, centre atom and host-list order; the pair
// test is inclusive. Without `full_list` one record per unordered pair (j > i,
// or for j = i the image whose first non-zero shift component is positive,
// and the own pair); without `self_pairs` no atom's own pair.
// Errors: std::invalid_argument "neighbor cutoff must be finite and
// positive", "num_threads must be non-negative", those of
// build_host_neighbor_list, and CancelledError.
HostNeighborPairs compute_neighbor_pairs_cpu(const cuda::StructureBatchView& batch, bool full_list, bool self_pairs,
                                             std::int32_t num_threads, ControlHandle control, double cutoff);

}  // namespace orbelix::host
