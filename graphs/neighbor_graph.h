// Device neighbor graph of one batch and its builders.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "backend/structure_batch.h"
#include "runtime/batch.h"
#include "runtime/execution_context.h"

namespace orbelix::cuda {

// Plain record without a constructor: its owner zero-fills it.
struct NeighborGraph {
    // Outputs.
    std::int64_t* offsets;     // N + 1 CSR row starts (not written in the padded layout)
    std::int32_t* neighbors;   // per pair: global index of the neighbor atom
    std::int32_t* shifts;      // 3 per pair: periodic image (a, b, c)
    double* vectors;           // 3 per pair: displacement from the centre to the neighbor image
    double* distances;         // per pair: squared length of the displacement
    std::int64_t pair_count;
    std::int64_t max_neighbor_count;
    bool padded;
    std::int64_t slot_stride;
    std::uint64_t offsets_capacity;
    std::uint64_t neighbors_capacity;
    std::uint64_t shifts_capacity;
    std::uint64_t vectors_capacity;
    std::uint64_t distances_capacity;

    // Group 1: per-structure geometry of the sorted and canonical builders.
    double* search_positions;
    std::int32_t* image_ranges;
    double* inverse_cells;
    double* grid_origins;
    double* grid_cell_sizes;
    std::int32_t* grid_dims;
    // Canonical builder: integer cell translation (a, b, c) removed from each
    // atom of a structure whose positions spread over more than one cell
    // (zero elsewhere); `search_positions` then holds the folded positions.
    std::int32_t* position_folds;
    std::uint64_t search_positions_capacity;
    std::uint64_t image_ranges_capacity;
    std::uint64_t inverse_cells_capacity;
    std::uint64_t grid_origins_capacity;
    std::uint64_t grid_cell_sizes_capacity;
    std::uint64_t grid_dims_capacity;
    std::uint64_t position_folds_capacity;

    // Group 2: image entries of the canonical builder.
    std::int64_t* entry_offsets;
    std::int32_t* entry_atoms;
    std::int32_t* entry_shifts;
    double* entry_positions;
    std::uint64_t entry_offsets_capacity;
    std::uint64_t entry_atoms_capacity;
    std::uint64_t entry_shifts_capacity;
    std::uint64_t entry_positions_capacity;

    // Group 3: shared index arrays.
    std::int32_t* structure_of_atom;
    std::int32_t* cell_counts;
    std::int32_t* cell_starts;
    std::int32_t* cell_items;
    std::int32_t* sort_keys;
    std::int32_t* item_cells;
    std::int32_t* neighbor_counts;
    std::int32_t* overflow_flag;
    std::int32_t* cell_offsets;
    std::int32_t* structure_grids;
    double* transposed_cells;
    double* inverse_transposed_cells;
    std::uint64_t structure_of_atom_capacity;
    std::uint64_t item_cells_capacity;
    std::uint64_t neighbor_counts_capacity;
    std::uint64_t overflow_flag_capacity;
    std::uint64_t cell_items_capacity;
    std::uint64_t sort_keys_capacity;
    std::uint64_t cell_offsets_capacity;
    std::uint64_t structure_grids_capacity;
    std::uint64_t transposed_cells_capacity;
    std::uint64_t inverse_transposed_cells_capacity;
    std::uint64_t cell_counts_capacity;
    std::uint64_t cell_starts_capacity;

    // Frees every device array and zeroes the record; never throws.
    void release() noexcept;
    ~NeighborGraph();
};

// Reallocates one graph array to exactly n elements (contents dropped).
void grow_device_buffer(std::int32_t** pointer, std::uint64_t* capacity, std::uint64_t n);
void grow_device_buffer(std::int64_t** pointer, std::uint64_t* capacity, std::uint64_t n);
void grow_device_buffer(double** pointer, std::uint64_t* capacity, std::uint64_t n);

// grow_device_buffer when the array holds fewer than n elements.
template <typename T>
void ensure_graph_buffer(T** pointer, std::uint64_t* capacity, std::uint64_t n) {
    if (*capacity < n) {
        grow_device_buffer(pointer, capacity, n);
    }
}

// Makes room for n elements and queues the copy of the host array on the stream.
void upload_device_buffer(std::int32_t** pointer, std::uint64_t* capacity, const std::int32_t* host, std::uint64_t n,
                          cudaStream_t stream);
void upload_device_buffer(std::int64_t** pointer, std::uint64_t* capacity, const std::int64_t* host, std::uint64_t n,
                          cudaStream_t stream);
void upload_device_buffer(double** pointer, std::uint64_t* capacity, const double* host, std::uint64_t n,
                          cudaStream_t stream);

// Installs a graph computed on the host (CSR layout).
void upload_host_neighbor_graph(NeighborGraph& graph, ExecutionContext& context, const std::vector<std::int64_t>& offsets,
                                const std::vector<std::int32_t>& neighbors, const std::vector<std::int32_t>& shifts,
                                const std::vector<double>& vectors, const std::vector<double>& distances);

// Sorted (mode != 1) and canonical (mode == 1) builders. The sorted graph
// lists each atom's pairs by squared distance (ties by shift and neighbor, or
// by neighbor alone); the canonical graph lists them by neighbor grid cell,
// image and atom. Both refuse more than 2147483647 pairs in total.
void build_velk_neighbor_graph(NeighborGraph& graph, ExecutionContext& context, DeviceBatch& batch,
                               const StructureBatchView& view, bool tie_break_by_shift, bool float32_vectors,
                               double cutoff, bool self_pairs, bool wrap_positions, bool inclusive_cutoff,
                               std::int32_t mode);

// Cell counts (nx, ny, nz) of the NEP cell list of one periodic structure
// (cell row-major, rows are the lattice vectors), never more cells than
// max(atoms, 1); the transposed cell and its inverse go to the out arguments.
std::array<std::int32_t, 3> nep_cell_list_dimensions(const double* cell, std::int64_t atoms, double* transposed,
                                                     double* inverse, double cutoff);

// Cell-list builder of the NEP descriptors (CSR or padded layout).
void build_nep_neighbor_graph(NeighborGraph& graph, ExecutionContext& context, DeviceBatch& batch,
                              const StructureBatchView& view, double cutoff);

}  // namespace orbelix::cuda
