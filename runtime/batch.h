// Device copy of a structure batch, with its optional structure-of-arrays
// positions and the bookkeeping of a NEP periodic replication.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "backend/structure_batch.h"
#include "runtime/execution_context.h"

namespace orbelix::cuda {

// Plain record without a constructor: the owner value-initialises it.
struct DeviceBatch {
    std::int32_t* numbers;
    double* positions;
    double* positions_soa;
    double* cells;
    std::int32_t* pbc;
    std::int64_t* offsets;
    std::int64_t n_structures;
    std::int64_t n_atoms;
    std::uint64_t numbers_capacity;
    std::uint64_t positions_capacity;
    std::uint64_t positions_soa_capacity;
    std::uint64_t soa_stride;
    std::uint64_t cells_capacity;
    std::uint64_t pbc_capacity;
    std::uint64_t offsets_capacity;
    bool expanded;
    std::int64_t source_atoms;
    std::vector<double> host_cells;
    std::vector<std::int32_t> host_pbc;
    std::vector<std::int64_t> host_offsets;
    std::int64_t* expansion_mapping;
    std::int64_t* expansion_strides;
    std::int32_t* expansion_replicas;
    std::int32_t* expansion_counts;
    std::uint64_t expansion_mapping_capacity;
    std::uint64_t expansion_strides_capacity;
    std::uint64_t expansion_replicas_capacity;
    std::uint64_t expansion_counts_capacity;

    // Fills positions_soa from positions on the context's stream. The caller
    // has selected the context's device.
    void stage_soa_positions(ExecutionContext& context);
    // Frees every device array and resets the record; never throws.
    void release() noexcept;
    ~DeviceBatch();
};

// Copies the view into the batch on the context's stream (no wait).
void upload_batch(DeviceBatch& batch, ExecutionContext& context, const StructureBatchView& view);

// Makes one device array hold at least n elements (no device selection, no copy).
void ensure_batch_storage(std::int32_t*& pointer, std::uint64_t& capacity, std::uint64_t n);
void ensure_batch_storage(double*& pointer, std::uint64_t& capacity, std::uint64_t n);
void ensure_batch_storage(std::int64_t*& pointer, std::uint64_t& capacity, std::uint64_t n);

// Inverse of a row-major 3x3 matrix by the adjugate; false (inverse untouched)
// when the determinant is not finite or its magnitude is at most 1e-12.
bool invert3x3(const double* matrix, double* inverse);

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

}  // namespace orbelix::cuda
