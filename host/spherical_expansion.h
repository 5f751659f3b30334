// Host per-pair spherical expansion: one row per pair of the host neighbor
// list (each atom's own pair included) with the pair's identity, geometry
// and the expansion of one Gaussian-smeared neighbor.
#pragma once

#include <cstdint>
#include <vector>

#include "descriptors/local/local_parameters.h"
#include "host/compute_control.h"
#include "runtime/structure_batch.h"

namespace orbelix::host {

struct HostPairExpansion {
    // One row of 9 + D values per pair: i, j, shift (a, b, c), vector,
    // distance, then coefficient (l^2 + l + m) N + n at column
    // 9 + (l^2 + l + m) N + n, D = (max_angular + 1)^2 N, N = max_radial + 1.
    std::vector<double> values;
    // n_structures + 1 cumulative row counts.
    std::vector<std::int64_t> row_offsets;
};

// Rows grouped by structure, centre atom and host-list order (strict
// cutoff). Resets the control, throws CancelledError when it asks to stop
// before a structure or after the last, reports each finished structure.
// Errors (std::invalid_argument): "invalid local descriptor descriptor
// parameters", those of validate_species, of the neighbor list and of the
// radial basis, "local descriptor radial integral overflow".
HostPairExpansion compute_spherical_expansion_cpu(const cuda::StructureBatchView& batch,
                                                  const cuda::LocalDescriptorParameters& parameters,
                                                  ControlHandle control);

}  // namespace orbelix::host
