// Drivers of the basic descriptor family: "AtomicComposition",
// "SortedDistances" and "SphericalExpansionByPair". The registry entry
// `compute_basic_descriptor` reads each name's keys and calls its driver.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "backend/structure_batch.h"
#include "graphs/neighbor_graph.h"
#include "runtime/batch.h"
#include "runtime/execution_context.h"

namespace orbelix::cuda {

namespace py = pybind11;

// Driver of "AtomicComposition". The registry entry passes in the values it read from the name's
// keys (the species list and the per_system flag), together with the name and the config dict.
py::dict compute_atomic_composition(ExecutionContext& context, DeviceBatch& batch, const StructureBatchView& view,
                                    const std::vector<std::int32_t>& species, bool per_system,
                                    const std::string& name, const py::dict& config);

// Driver of "SortedDistances". Unlike the composition driver, it also needs the neighbour graph,
// plus the cutoff, max_neighbors and separate values read from the keys.
py::dict compute_sorted_distances(ExecutionContext& context, DeviceBatch& batch, NeighborGraph& graph,
                                  const StructureBatchView& view, const std::vector<std::int32_t>& species,
                                  double cutoff, std::int32_t max_neighbors, bool separate, const std::string& name,
                                  const py::dict& config);

// Driver of "SphericalExpansionByPair". density_width is the Gaussian width of the atom density
// that the shared local expansion helpers expand; max_radial and max_angular give the radial and
// angular orders.
py::dict compute_spherical_expansion_by_pair(ExecutionContext& context, DeviceBatch& batch, NeighborGraph& graph,
                                             const StructureBatchView& view, std::int32_t max_radial, double cutoff,
                                             double density_width, std::int32_t max_angular, const std::string& name,
                                             const py::dict& config);

}  // namespace orbelix::cuda
