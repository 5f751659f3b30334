// Geometry of the NEP model: the periodic replication of small cells and the
// cell-list neighbor graph built on the replicated batch.
#pragma once

#include <array>
#include <cstdint>

#include "graphs/neighbor_graph.h"
#include "runtime/device_batch.h"
#include "runtime/execution_context.h"
#include "runtime/structure_batch.h"

namespace orbelix::cuda {

// Copies (na, nb, nc) of a periodic cell (row-major, rows are the lattice
// vectors) that make every replicated cell at least twice the cutoff wide.
std::array<std::int32_t, 3> nep_image_counts(const double* cell, double cutoff);

// Replicates every periodic structure of the source batch (uploaded from the
// view) whose cell is too thin for the cutoff into a supercell, in the output
// batch, on the context's stream; also records where each source atom's
// copies lie. Returns false, leaving the output's device arrays untouched,
// when no structure needs more than one copy.
bool expand_nep_batch(DeviceBatch& output, ExecutionContext& context, const DeviceBatch& source,
                      const StructureBatchView& view, double cutoff);

// The host view of a batch that expand_nep_batch replicated: cells, flags
// and offsets only (its atoms live on the device).
inline StructureBatchView expanded_view(const DeviceBatch& expanded) {
    StructureBatchView view;
    view.cells = expanded.host_cells.data();
    view.pbc = expanded.host_pbc.data();
    view.offsets = expanded.host_offsets.data();
    view.n_structures = expanded.n_structures;
    view.n_atoms = expanded.n_atoms;
    return view;
}

// Atoms of the batch after replication, or -1 when the replication refuses
// the batch (which it reports itself).
std::int64_t nep_replicated_atom_count(const StructureBatchView& view, double cutoff);

// Bounds of the pair count of the NEP graph over the periodic structures of
// the batch that replication turns into supercells (pairs of every copy),
// from each structure's cell, atoms and cutoff, on the host. The upper bound
// may be far above the count; the lower bound never exceeds it and stops
// adding once it passes `enough` (its search is also capped in work).
std::int64_t nep_replicated_pair_upper_bound(const StructureBatchView& view, double cutoff);
std::int64_t nep_replicated_pair_lower_bound(const StructureBatchView& view, double cutoff,
                                             std::int64_t enough = INT64_MAX);

// Cell counts (nx, ny, nz) of the NEP cell list of one periodic structure
// (cell row-major, rows are the lattice vectors), never more cells than
// max(atoms, 1); the transposed cell and its inverse go to the out arguments.
std::array<std::int32_t, 3> nep_cell_list_dimensions(const double* cell, std::int64_t atoms, double* transposed,
                                                     double* inverse, double cutoff);

// The NEP cell-list builder's record, kept in the graph (graph.scratch<>()):
// the layout of the graph it built last, the cell list, and the per-atom
// neighbor counts that the padded layout's rows are read with.
struct NepCellList : GraphScratch {
    // Padded layout: slot_stride slots per atom (rows i * slot_stride, their
    // first neighbor_counts[i] filled; the graph's offsets are not written);
    // else CSR (slot_stride 0).
    bool padded = false;
    std::int64_t slot_stride = 0;
    DeviceBuffer<std::int32_t> structure_of_atom;
    DeviceBuffer<std::int32_t> item_cells;
    DeviceBuffer<std::int32_t> neighbor_counts;
    DeviceBuffer<std::int32_t> cell_items;
    DeviceBuffer<std::int32_t> sort_keys;
    DeviceBuffer<std::int32_t> cell_offsets;
    DeviceBuffer<std::int32_t> structure_grids;
    DeviceBuffer<double> transposed_cells;
    DeviceBuffer<double> inverse_transposed_cells;
    DeviceBuffer<std::int32_t> cell_counts;
    DeviceBuffer<std::int32_t> cell_starts;
    // The search grid of the CSR layout for structures whose cells are far
    // wider than the cutoff (bins of a reduced basis of the lattice), and
    // the position of each atom in cell_items, which orders its rows.
    DeviceBuffer<std::int32_t> search_offsets;     // first bin of each structure (S + 1)
    DeviceBuffer<std::int32_t> search_first_bins;  // the same, or -1 where the cell list is scanned
    DeviceBuffer<std::int32_t> search_grids;       // 4 per structure
    DeviceBuffer<double> search_inverses;          // 9 per structure
    DeviceBuffer<std::int32_t> atom_bins;
    DeviceBuffer<std::int32_t> bin_counts;
    DeviceBuffer<std::int32_t> bin_starts;
    DeviceBuffer<std::int32_t> bin_items;
    DeviceBuffer<std::int32_t> cell_positions;
    // Pairs counted so far, for a count that may pass the int32 pair index.
    DeviceBuffer<unsigned long long> pair_tally;
};

// Refuses, before the batch (view: as the caller gave it) is replicated and
// its graph counted, a graph that cannot be stored (batches that the
// replication refuses are left to it): when the pair lower bound
// passes the int32 pair index, or its pairs need more device memory than is
// free plus what the graph's pair arrays hold. Raises the CudaOutOfMemory that
// the graph's pair total check or pair allocation would raise.
void require_nep_graph_storage(const NeighborGraph& graph, const StructureBatchView& view, double cutoff);

// Cell-list builder of the NEP descriptors (CSR or padded layout).
void build_nep_neighbor_graph(NeighborGraph& graph, ExecutionContext& context, DeviceBatch& batch,
                              const StructureBatchView& view, double cutoff);

}  // namespace orbelix::cuda
