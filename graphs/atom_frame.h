// The per-atom frame: what a descriptor kernel reads of the call's batch, its
// neighbour graph and the call's species table, gathered once per call on
// the host and handed to the kernel by value as the first field of its
// argument record:
//
//   struct FamilyKernelArgs {
//       AtomFrame frame;     // batch, graph, species
//       FamilyTables tables; // the family's per-call device tables
//       ...                  // the family's scalars
//       double* workspace;
//       double* output;
//   };
//
// and, on the device, the prologue those kernels share: the thread's item,
// the species lookup and the walk over an atom's neighbour row.
//
// Every pointer is a device pointer of the call's records (the batch, the
// graph and the per-call tables), so the frame passes the launch's pointer
// checks; the graph fields hold whatever the graph holds, and are read only
// by kernels whose driver has built it for the call. No kernel that takes a
// frame writes the batch, the graph or the species table, so the frame holds
// them as read-only views (runtime/read_only.h): every read of them is a
// read-only cache load on a GPU.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "graphs/neighbor_graph.h"
#include "math/scalar.h"
#include "runtime/device_batch.h"
#include "runtime/read_only.h"

namespace orbelix::cuda {

struct AtomFrame {
    // The batch.
    ReadOnly<std::int32_t> numbers;            // N atomic numbers
    ReadOnly<double> positions;                // 3 per atom
    ReadOnly<double> cells;                    // 9 per structure, row-major
    ReadOnly<std::int64_t> structure_offsets;  // S + 1 first atoms
    std::int64_t atoms;                        // N
    std::int64_t structures;                   // S
    // The neighbour graph: CSR rows of pairs.
    ReadOnly<std::int64_t> offsets;  // N + 1 row starts
    ReadOnly<std::int32_t> neighbors;
    ReadOnly<std::int32_t> shifts;   // 3 per pair
    ReadOnly<double> vectors;        // 3 per pair, from the centre to the neighbour image
    ReadOnly<double> distances;      // per pair, the squared length of the vector
    // The call's species table (null, with its count, when the call keeps
    // it on the host).
    ReadOnly<std::int32_t> species;
    std::int32_t species_count;
};

// The frame of the uploaded batch and the graph as they stand, with the
// species table `species` of `species_count` atomic numbers.
inline AtomFrame atom_frame(const DeviceBatch& batch, const NeighborGraph& graph,
                            const std::int32_t* species = nullptr, std::int32_t species_count = 0) {
    return AtomFrame{read_only(batch.numbers.data()), read_only(batch.positions.data()),
                     read_only(batch.cells.data()),   read_only(batch.offsets.data()),
                     batch.n_atoms,                   batch.n_structures,
                     read_only(graph.offsets.data()), read_only(graph.neighbors.data()),
                     read_only(graph.shifts.data()),  read_only(graph.vectors.data()),
                     read_only(graph.distances.data()), read_only(species),
                     species_count};
}

// The device prologue: seen by device units (and by everything in the host
// build), not by host units of the cuda build, which may hold a frame in an
// argument record.
#if defined(__CUDACC__) || defined(ORBELIX_DEVICE_HOST)

// The item (atom, structure or pair) of the calling thread: one thread per
// item over the whole grid.
__device__ __forceinline__ std::int64_t thread_item() {
    return static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
}

// The position of atom `atom`'s number in the species table, -1 when absent.
__device__ __forceinline__ int frame_species(const AtomFrame& f, std::int64_t atom) {
    return species_index(f.numbers[atom], f.species, f.species_count);
}

// True for the pair p of atom i that is i itself in its home image.
__device__ __forceinline__ bool is_home_self_pair(const AtomFrame& f, std::int64_t p, std::int64_t i) {
    return f.neighbors[p] == i && f.shifts[3 * p] == 0 && f.shifts[3 * p + 1] == 0 && f.shifts[3 * p + 2] == 0;
}

// One pair of an atom's neighbour row. The distance is read when asked for,
// so that a kernel that skips the pair first (by species, say) keeps no
// distance live while it decides.
struct FramePair {
    const AtomFrame* frame;
    std::int64_t index;  // into the graph's pair arrays
    std::int32_t atom;   // the neighbour
    // The squared distance, as the graph holds it.
    __device__ __forceinline__ double d2() const { return frame->distances[index]; }
    // The distance: the square root of d2, 0 unless d2 > 0.
    __device__ __forceinline__ double r() const { return pair_distance(d2()); }
};

// The pairs first .. last - 1 of the graph in row order, as a range:
//
//   for (const FramePair pair : frame_pairs(f, i)) {
//       const int sj = frame_species(f, pair.atom);
//       if (sj < 0) {
//           continue;
//       }
//       ...
//   }
struct FramePairIterator {
    const AtomFrame* frame;
    std::int64_t p;
    __device__ __forceinline__ FramePair operator*() const { return FramePair{frame, p, frame->neighbors[p]}; }
    __device__ __forceinline__ FramePairIterator& operator++() {
        ++p;
        return *this;
    }
    __device__ __forceinline__ bool operator!=(const FramePairIterator& other) const { return p != other.p; }
};

struct FramePairRange {
    const AtomFrame* frame;
    std::int64_t first;
    std::int64_t last;
    __device__ __forceinline__ FramePairIterator begin() const { return FramePairIterator{frame, first}; }
    __device__ __forceinline__ FramePairIterator end() const { return FramePairIterator{frame, last}; }
};

// The pairs first .. last - 1.
__device__ __forceinline__ FramePairRange frame_pairs_in(const AtomFrame& f, std::int64_t first, std::int64_t last) {
    return FramePairRange{&f, first, last};
}

// The pairs of atom i's row.
__device__ __forceinline__ FramePairRange frame_pairs(const AtomFrame& f, std::int64_t i) {
    return frame_pairs_in(f, f.offsets[i], f.offsets[i + 1]);
}

#endif

}  // namespace orbelix::cuda
