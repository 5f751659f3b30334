// Host neighbor list: every atom's neighbors within a cutoff, over periodic
// images, in CSR form over the whole batch; the input of every host
// calculator.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "host/compute_control.h"
#include "runtime/structure_batch.h"

namespace orbelix::host {

using cuda::StructureBatchView;

// The list of a batch. Pairs are grouped by centre atom in atom order, in
// grid order within one atom; the list is full (both directions of a pair)
// and holds every atom's own pair (itself, shift 0, vector 0, distance 0).
struct HostNeighborList {
    double cutoff = 0.0;
    std::vector<std::int64_t> offsets;    // n_atoms + 1 row starts
    std::vector<std::int32_t> neighbors;  // batch-wide index per pair
    std::vector<std::int32_t> shifts;     // 3 per pair (empty when built without shifts)
    std::vector<double> vectors;          // 3 per pair: neighbor image - centre
    std::vector<double> distances;        // squared length per pair
};

// The list of one structure; offsets are local (atom position within the
// structure), neighbor indices batch-wide.
struct StructureNeighborList {
    std::vector<std::int64_t> offsets;
    std::vector<std::int32_t> neighbors;
    std::vector<std::int32_t> shifts;
    std::vector<double> vectors;
    std::vector<double> distances;
};

// One periodic image of one atom.
struct ImageEntry {
    std::int32_t atom;         // batch-wide index
    std::int32_t shift[3];     // multiples of the three lattice vectors
    double position[3];        // position + shift translation
};

// Cell grid over image entries, cells at least one cutoff wide: cell
// (x, y, z) comes before every cell of a larger z, then y, then x. Two
// layouts hold the same cells. Dense (a grid of not many more cells than
// entries): cell x + count[0] (y + count[1] z) lists its entries at
// cell_entries[cell_start[c] .. cell_start[c + 1]). Sparse: only the
// occupied cells, ascending, in `occupied`, the k-th at cell_entries
// [cell_start[k] .. cell_start[k + 1]); the memory follows the entries, never
// the empty volume. Each cell's entries are in ascending entry order.
struct EntryGrid {
    double lower[3];
    double upper[3];
    double width[3];
    std::int32_t count[3];
    std::vector<std::int32_t> cell_start;
    std::vector<std::int32_t> cell_entries;
    std::vector<std::array<std::int32_t, 3>> occupied;  // (z, y, x) of each occupied cell, sparse layout only
    bool sparse = false;

    // [first, last) of cell_entries for cell (x, y, z); empty when the cell
    // holds no entry.
    std::pair<std::int32_t, std::int32_t> entries_of(std::int32_t x, std::int32_t y, std::int32_t z) const;
};

// Per-atom view into a list; valid while the list is unchanged.
struct HostNeighborView {
    const std::int32_t* neighbors;
    const std::int32_t* shifts;  // null when the list has no shifts
    const double* vectors;
    const double* distances;
    std::int64_t count;
};

// Grids of more cells than the larger of kMinGridCellLimit and
// kGridCellsPerEntry per image entry take the sparse layout.
constexpr std::int64_t kMinGridCellLimit = std::int64_t{1} << 24;
constexpr std::int64_t kGridCellsPerEntry = 8;

// The list of the whole batch, structure by structure, into `out`
// (overwritten). num_threads 1 appends pairs atom by atom, any other value
// counts first and fills preallocated arrays (identical results); the pair
// test is d^2 <= cutoff^2 with `inclusive_cutoff`, else d^2 < cutoff^2;
// `prune_images` drops images that hold no atom within the cutoff of the
// cell's atoms; `with_shifts` fills `shifts`. Polls the control (no reset, no
// progress) and throws CancelledError when it asks to stop.
// Errors: std::invalid_argument "neighbor cutoff must be finite and positive",
// "mixed periodicity is not supported; use all-zero or all-one pbc", "cell
// matrix is singular"; std::length_error when a structure's image ranges or
// image expansion are beyond the int32 indices; std::bad_alloc, before any
// image is listed, for a periodic structure whose pairs certainly need more
// memory than the machine has.
HostNeighborList& build_host_neighbor_list(HostNeighborList& out, const StructureBatchView& batch,
                                           ControlHandle control, std::int32_t num_threads, bool inclusive_cutoff,
                                           bool prune_images, double cutoff, bool with_shifts);

// The list of structure s: the periodic images of its atoms that the cutoff
// can reach in a cell grid, searched in the 27 cells around each atom (or the
// orthorhombic path for a diagonal cell with edges above twice the cutoff,
// when neither shifts nor pruning are asked for).
StructureNeighborList build_structure_neighbor_list(const StructureBatchView& batch, std::int64_t s,
                                                    ControlHandle control, std::int32_t num_threads,
                                                    bool inclusive_cutoff, double cutoff, bool prune_images,
                                                    bool with_shifts);

// The list of periodic structure s with a diagonal cell (nine doubles) whose
// edges exceed twice the cutoff: positions wrapped into the box and a
// periodic grid, no image expansion; never fills shifts.
StructureNeighborList build_orthorhombic_neighbor_list(const StructureBatchView& batch, std::int64_t s,
                                                       const double* cell, ControlHandle control,
                                                       std::int32_t num_threads, double cutoff,
                                                       bool inclusive_cutoff);

inline HostNeighborView atom_neighbors(const HostNeighborList& list, std::int64_t atom) {
    const std::int64_t start = list.offsets[atom];
    HostNeighborView view;
    view.neighbors = list.neighbors.data() + start;
    view.shifts = list.shifts.empty() ? nullptr : list.shifts.data() + 3 * start;
    view.vectors = list.vectors.data() + 3 * start;
    view.distances = list.distances.data() + start;
    view.count = list.offsets[atom + 1] - start;
    return view;
}

// Entry k of the view is the atom's own pair (itself, home image). Always
// false for a list built without shifts.
inline bool is_self_pair(const HostNeighborView& view, std::int64_t k, std::int64_t atom) {
    if (view.shifts == nullptr) {
        return false;
    }
    const std::int32_t* shift = view.shifts + 3 * k;
    return view.neighbors[k] == atom && shift[0] == 0 && shift[1] == 0 && shift[2] == 0;
}

}  // namespace orbelix::host
