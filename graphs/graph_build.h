// What the sorted and canonical builders share: block size and index limits,
// the pair test, the grid lookup, the per-structure set-up of the host and
// the sizing of the pair arrays after the count pass.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "graphs/graph_request.h"
#include "math/cell.h"
#include "math/lattice_count.h"
#include "math/scalar.h"

namespace orbelix::cuda::graph_build {

constexpr int kGraphBlock = 128;
constexpr std::int64_t kInt32Max = 2147483647;
constexpr std::int64_t kIndexLimit = std::int64_t{1} << 31;
// Largest fold (in cells) applied to an unwrapped position: image range plus
// the difference of two folds must still fit the int32 shifts.
constexpr double kMaxFold = 536870912.0;  // 2^29

// The one test that decides whether a candidate is a pair: the counting and
// the filling passes of both builders call it with the same arguments.
__host__ __device__ __forceinline__ bool graph_pair_accepted(bool home_self, double d2, double cutoff2,
                                                             bool self_pairs, bool inclusive_cutoff) {
    if (home_self && !self_pairs) {
        return false;
    }
    return inclusive_cutoff ? d2 <= cutoff2 : d2 < cutoff2;
}

// A candidate of atom i: image (a, b, c) of atom j, its displacement from
// r_i, the squared length, and the verdict of the pair test.
struct GraphCandidate {
    double dx;
    double dy;
    double dz;
    double d2;
    bool accepted;
};

__host__ __device__ __forceinline__ GraphCandidate graph_candidate(std::int32_t i, std::int32_t j, const double* ri,
                                                                   const double* rj, const double* cell,
                                                                   std::int32_t a, std::int32_t b, std::int32_t c,
                                                                   double cutoff2, bool self_pairs,
                                                                   bool inclusive_cutoff) {
    GraphCandidate candidate;
    candidate.dx = image_coordinate(rj, cell, a, b, c, 0) - ri[0];
    candidate.dy = image_coordinate(rj, cell, a, b, c, 1) - ri[1];
    candidate.dz = image_coordinate(rj, cell, a, b, c, 2) - ri[2];
    candidate.d2 = squared_length(candidate.dx, candidate.dy, candidate.dz);
    const bool home_self = j == i && a == 0 && b == 0 && c == 0;
    candidate.accepted = graph_pair_accepted(home_self, candidate.d2, cutoff2, self_pairs, inclusive_cutoff);
    return candidate;
}

// Grid cell of a coordinate along one axis, clamped to [0, n - 1].
__host__ __device__ __forceinline__ std::int32_t grid_coordinate(double p, double lo, double size, std::int32_t n) {
    double q = floor((p - lo) / size);
    if (q > static_cast<double>(n - 1)) {
        q = static_cast<double>(n - 1);
    }
    if (!(q >= 0.0)) {
        q = 0.0;
    }
    return static_cast<std::int32_t>(q);
}

// Per-structure geometry of the host: image ranges scanned along each cell
// vector, the inverse cells (identity for a non-periodic structure) and a
// reduced basis of each periodic structure's lattice.
struct GraphSetup {
    std::vector<std::int32_t> image_ranges;  // 3 per structure
    std::vector<double> inverse_cells;       // 9 per structure
    std::vector<ReducedLattice> lattices;    // 1 per structure (empty for a non-periodic one)
};

// Checks the pbc flags and cell of every structure and works out its image
// ranges; `each` runs after each structure (s, its ranges, its inverse cell,
// whether it is periodic), so that a builder's own per-structure checks keep
// their place in the order of the errors.
using StructureStep = std::function<void(std::int64_t, const std::int32_t*, const double*, bool)>;
GraphSetup prepare_structures(const StructureBatchView& view, double cutoff, const StructureStep& each);
// The same into `setup`, whose arrays keep their storage from call to call
// (a batch of many small structures would otherwise map them afresh each
// time).
void prepare_structures(const StructureBatchView& view, double cutoff, const StructureStep& each, GraphSetup& setup);

// After the count pass: the row offsets (a zero, then the 64-bit running sum
// of the per-atom counts in `neighbor_counts`), the largest count, the pair
// total (checked against the overflow flag, a negative sum and the int32 pair
// index) and the pair arrays grown to it. `graph_name` ("canonical graph",
// "VELK graph") names the builder in the messages. Returns the pair total.
std::int64_t size_pair_arrays(NeighborGraph& graph, ExecutionContext& context, std::int64_t n_atoms,
                              const std::int32_t* neighbor_counts, const std::int32_t* overflow_flag,
                              const std::string& graph_name, std::int32_t* largest);

// The positions a builder's pair test works with, which a bound of its pairs
// must take into account.
enum class PairPositions {
    // As given: only pairs within the image ranges are found.
    given,
    // As given, with every pair within the cutoff found (the builder folds
    // its search into the cell).
    folded,
    // Wrapped into the cell first (wrap_into_cell), every pair found.
    wrapped,
};

// Refuses, before the search, a batch whose periodic structures certainly
// hold more pairs than the build can store (refuse_unstorable_pairs): from
// each structure's lattice, atoms and cutoff, every ordered pair of its atoms
// meets the lattice points of a cutoff ball around their difference as
// images, less each atom's own pair (math/lattice_count.h). Only valid where
// every image within the cutoff lies inside the image ranges: for positions
// the builder folds or wraps into the cell, or given positions whose
// fractional coordinates spread over less than one cell along each vector;
// other structures count no pair. The room left for rounding follows the
// size of the coordinates the pair test works with (`positions`): wrapped
// ones stay within the cell however far an atom was given. `held_bytes` and `pair_bytes` are those of
// pair_storage; the storage is only asked for (and the bound only worked
// out) when an upper bound of the pairs passes what it can hold, so an
// ordinary batch costs O(1) per structure.
void require_pair_storage(const StructureBatchView& view, const GraphSetup& setup, double cutoff,
                          PairPositions positions, double held_bytes, double pair_bytes, const char* storage_message);

// The lower bound above of one periodic structure, stopping once it passes
// `enough`; `budget` is that of image_pairs_lower_bound.
double periodic_pair_lower_bound(const StructureBatchView& view, const GraphSetup& setup, std::int64_t s,
                                 double cutoff, PairPositions positions, double enough, std::int64_t& budget);

// Host-side grids of the canonical builder.
struct CanonicalGrids {
    std::vector<double> origins;
    std::vector<double> cell_sizes;
    std::vector<std::int32_t> dims;
    std::vector<double> search_positions;
    std::vector<std::int32_t> folds;
    // Per structure (low x, y, z, high x, y, z): the box of its atoms' search
    // positions widened by the cutoff; image entries outside it pair with no
    // atom.
    std::vector<double> reach_boxes;
};

// The two builders, after the common checks and set-up (N > 0).
void build_sorted_graph(NeighborGraph& graph, ExecutionContext& context, DeviceBatch& batch,
                        const StructureBatchView& view, const GraphRequest& request, const GraphSetup& setup);
void prepare_canonical_structure(const StructureBatchView& view, std::int64_t s, const std::int32_t* ranges,
                                 const double* inverse, bool periodic, double cutoff, CanonicalGrids& grids);
void build_canonical_graph(NeighborGraph& graph, ExecutionContext& context, DeviceBatch& batch,
                           const StructureBatchView& view, const GraphRequest& request, const GraphSetup& setup,
                           const CanonicalGrids& grids);

}  // namespace orbelix::cuda::graph_build
