// The bound on the angle terms of the drivers that pair the neighbours of an
// atom with each other (ACSF G4/G5, the three-body MBTR terms): a thread
// visits the square of its atom's neighbour count, so a cutoff that is long
// against the atom density (a tiny cell, an angle grid taken as a distance)
// would keep the device busy for hours. Such a graph is refused once built,
// before any angle work, by its largest neighbour count.
#pragma once

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "graphs/neighbor_graph.h"
#include "math/cell.h"
#include "runtime/structure_batch.h"

namespace orbelix::cuda {

// Most neighbours of one atom that the angle terms accept.
constexpr std::int64_t kMaxTripletNeighbors = 4096;

// Raises std::invalid_argument "<name> angle terms allow at most 4096
// neighbours of one atom within the cutoff; an atom has <count>" when the
// graph's largest neighbour count exceeds the bound.
inline void require_triplet_neighbors(const NeighborGraph& graph, const std::string& name) {
    if (graph.max_neighbor_count > kMaxTripletNeighbors) {
        throw std::invalid_argument(name + " angle terms allow at most " + std::to_string(kMaxTripletNeighbors) +
                                    " neighbours of one atom within the cutoff; an atom has " +
                                    std::to_string(graph.max_neighbor_count));
    }
}

// The same bound before the graph is built, from the density of each
// periodic structure: its atoms have on average n (4/3) pi r^3 / V
// neighbours within the cutoff r, so an average beyond twice the bound is
// refused at once (the largest count is at least the average; the factor 2
// leaves room for the error of the estimate at short cutoffs) instead of
// after a graph of that size has been built.
inline void require_triplet_density(const StructureBatchView& view, double cutoff, const std::string& name) {
    if (!(cutoff > 0.0)) {
        return;  // the graph builder refuses the cutoff
    }
    const double ball = 4.0 / 3.0 * 3.141592653589793 * cutoff * cutoff * cutoff;
    for (std::int64_t s = 0; s < view.n_structures; ++s) {
        const std::int64_t atoms = view.offsets[s + 1] - view.offsets[s];
        if (atoms <= 0 || view.pbc[3 * s] == 0) {
            continue;
        }
        const double volume = std::fabs(cell_determinant(view.cells + 9 * s));
        const double average = static_cast<double>(atoms) * ball / volume;
        if (!(average <= 2.0 * static_cast<double>(kMaxTripletNeighbors))) {
            throw std::invalid_argument(name + " angle terms allow at most " + std::to_string(kMaxTripletNeighbors) +
                                        " neighbours of one atom within the cutoff; the atoms of a structure have "
                                        "about " + std::to_string(static_cast<long long>(std::fmin(average, 9e18))) +
                                        " on average");
        }
    }
}

}  // namespace orbelix::cuda
