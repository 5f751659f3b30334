/*
 * Builds the device neighbour graph of a batch. build_neighbor_graph checks the host and device
 * shapes and the cutoff, resets the graph, and lets prepare_structures derive each structure's
 * inverse cell, reduced lattice and image ranges; in canonical order the same pass fills the
 * search grids. It then hands everything to the canonical or sorted builder. require_pair_storage
 * refuses pair counts that surely cannot be stored, from lattice bounds and then per-structure
 * lower bounds. size_pair_arrays turns per-atom counts into CSR offsets and reserves the pair
 * arrays.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "graphs/graph_build.h"
#include "runtime/device_algorithms.h"

namespace orbelix::cuda {

namespace graph_build {


namespace {

// Whether structures s and t have the same cell, bit for bit: every quantity
// the set-up derives from a cell is then the same for both.
bool same_cell(const StructureBatchView& view, std::int64_t s, std::int64_t t) {
    // A bitwise test: cells differing only in the sign of a zero count as different, which costs a
    // recomputation but never a wrong reuse.
    return std::memcmp(view.cells + 9 * s, view.cells + 9 * t, 9 * sizeof(double)) == 0;
}

}  // namespace

// Convenience form that fills and returns a fresh set-up.
GraphSetup prepare_structures(const StructureBatchView& view, double cutoff, const StructureStep& each) {
    GraphSetup setup;
    prepare_structures(view, cutoff, each, setup);
    return setup;
}

// Writes 3 ranges, 9 inverse entries and one lattice per structure, then calls `each` for that
// structure with its written entries, in structure order. It throws on mixed pbc flags, a singular
// cell or an image range beyond int32.
void prepare_structures(const StructureBatchView& view, double cutoff, const StructureStep& each, GraphSetup& setup) {
    const std::int64_t S = view.n_structures;
    setup.image_ranges.assign(static_cast<std::size_t>(3 * S), 0);
    setup.inverse_cells.assign(static_cast<std::size_t>(9 * S), 0.0);
    setup.lattices.resize(static_cast<std::size_t>(S));  // every entry is written below
    // The last periodic structure: a batch of many copies of one box repeats
    // its cell, whose inverse, lattice and ranges are then copied, not redone.
    std::int64_t last_periodic = -1;
    for (std::int64_t s = 0; s < S; ++s) {
        const std::int32_t* flags = view.pbc + 3 * s;
        const double* cell = view.cells + 9 * s;
        double* inverse = setup.inverse_cells.data() + 9 * s;
        std::int32_t* ranges = setup.image_ranges.data() + 3 * s;
        bool periodic = false;
        // Reuse needs a fully periodic structure whose cell equals the last periodic one.
        // last_periodic skips open structures, so an open structure between two copies does not
        // stop the copy.
        if (flags[0] == 1 && flags[1] == 1 && flags[2] == 1 && last_periodic >= 0 &&
            same_cell(view, s, last_periodic)) {
            std::copy_n(setup.inverse_cells.data() + 9 * last_periodic, 9, inverse);
            std::copy_n(setup.image_ranges.data() + 3 * last_periodic, 3, ranges);
            setup.lattices[static_cast<std::size_t>(s)] = setup.lattices[static_cast<std::size_t>(last_periodic)];
            last_periodic = s;
            each(s, ranges, inverse, true);
            continue;
        }
        if (flags[0] == 1) {
            if (flags[1] != 1 || flags[2] != 1) {
                // Reached only when flags[0] is 1, so this refuses partly periodic structures
                // whose first flag is set; the else branch below refuses the rest.
                throw std::invalid_argument("CUDA VELK supports all-zero or all-one pbc per structure");
            }
            if (!invert3x3(cell, inverse)) {
                throw std::invalid_argument("cannot build a CUDA VELK graph from a singular cell");
            }
            periodic = true;
            setup.lattices[static_cast<std::size_t>(s)] = reduced_lattice(cell);
            // Images scanned along each cell vector: the cutoff over the
            // spacing of that vector's lattice planes, plus one.
            std::int64_t widths[3] = {1, 1, 1};
            for (int k = 0; k < 3; ++k) {
                // The length of column k of the inverse is the reciprocal of the spacing of the
                // lattice planes along cell vector k. For a cubic cell of side 5 and cutoff 6:
                // norm 0.2, reach 2.2, range 2, width 5.
                const double norm = std::sqrt((inverse[k] * inverse[k] + inverse[3 + k] * inverse[3 + k]) +
                                              inverse[6 + k] * inverse[6 + k]);
                const double reach = cutoff * norm + 1.0;
                // The range must fit int32; a non-finite cutoff or inverse also lands here.
                if (!std::isfinite(reach) || reach > 2147483647.0) {
                    throw std::invalid_argument("CUDA VELK periodic image range is too large");
                }
                const auto range = static_cast<std::int64_t>(std::floor(reach));
                ranges[k] = static_cast<std::int32_t>(range);
                widths[k] = 2 * range + 1;
                // The running product of widths is checked against kInt32Max by division, so no
                // product is ever formed that could overflow; at k == 2, widths[0] * widths[1] is
                // already known to fit.
                bool too_many = false;
                if (k == 0) {
                    too_many = widths[0] > kInt32Max;
                } else if (k == 1) {
                    too_many = kInt32Max / widths[1] < widths[0];
                } else {
                    too_many = kInt32Max / widths[2] < widths[0] * widths[1];
                }
                if (too_many) {
                    throw CudaOutOfMemory("CUDA VELK periodic image count is too large");
                }
            }
            last_periodic = s;
        } else if (flags[0] == 0 && flags[1] == 0 && flags[2] == 0) {
            // Open structures keep zero ranges from the assign above and get an identity inverse
            // and an empty lattice.
            inverse[0] = inverse[4] = inverse[8] = 1.0;
            setup.lattices[static_cast<std::size_t>(s)] = ReducedLattice{};
        } else {
            throw std::invalid_argument("CUDA VELK supports all-zero or all-one pbc per structure");
        }
        each(s, ranges, inverse, periodic);
    }
}

namespace {

// The host-side set-up of the last build, kept with the graph for its
// storage.
struct HostSetupScratch : GraphScratch {
    GraphSetup setup;
};

// Batches whose periodic structures hold at most this many pairs are not
// checked further.
constexpr double kLeastCountedPairs = 1048576.0;

// Size of the coordinates the distance test of structure s works with (the
// cutoff and the farthest image the ranges reach), for its rounding.
double image_scale(const StructureBatchView& view, const GraphSetup& setup, std::int64_t s, double cutoff) {
    // Example: cubic side 5, ranges 2, cutoff 6 gives 6 + 3 * (3 * 5) = 51, the magnitude the 1e-9
    // rounding margins are scaled by.
    const double* cell = view.cells + 9 * s;
    const std::int32_t* ranges = setup.image_ranges.data() + 3 * s;
    double scale = cutoff;
    for (int k = 0; k < 3; ++k) {
        const double* row = cell + 3 * k;
        scale += (static_cast<double>(ranges[k]) + 1.0) * std::sqrt((row[0] * row[0] + row[1] * row[1]) + row[2] * row[2]);
    }
    return scale;
}

}  // namespace

// Returns 0 for an empty, position-less or open structure. Otherwise it counts pairs within a
// radius shrunk by the rounding and lattice margins, so that every counted pair is one the
// builders also keep. `enough` (the pairs still wanted) and the shared `budget` are passed on to
// the count.
double periodic_pair_lower_bound(const StructureBatchView& view, const GraphSetup& setup, std::int64_t s,
                                 double cutoff, PairPositions positions, double enough, std::int64_t& budget) {
    const std::int64_t start = view.offsets[s];
    const std::int64_t end = view.offsets[s + 1];
    if (end <= start || view.positions == nullptr || view.pbc[3 * s] != 1) {
        return 0.0;
    }
    const double* inverse = setup.inverse_cells.data() + 9 * s;
    // The coordinates the pair test works with.
    const double* tested = view.positions + 3 * start;
    std::vector<double> wrapped;
    // The wrapped mode tests the same wrapped coordinates as the builder, so the bound matches
    // what is built.
    if (positions == PairPositions::wrapped) {
        wrapped.resize(static_cast<std::size_t>(3 * (end - start)));
        for (std::int64_t atom = start; atom < end; ++atom) {
            wrap_into_cell(view.positions + 3 * atom, view.cells + 9 * s, inverse,
                           wrapped.data() + 3 * (atom - start));
        }
        tested = wrapped.data();
    }
    double scale = image_scale(view, setup, s, cutoff);
    double lowest[3] = {INFINITY, INFINITY, INFINITY};
    double highest[3] = {-INFINITY, -INFINITY, -INFINITY};
    // Fractional extents come from the given positions. The scale grows to cover the tested
    // coordinates: an atom at 40 with cutoff 6 gives 86.
    for (std::int64_t atom = start; atom < end; ++atom) {
        const double* r = view.positions + 3 * atom;
        const double* q = tested + 3 * (atom - start);
        for (int k = 0; k < 3; ++k) {
            const double u = fractional_coordinate(r, inverse, k);
            lowest[k] = std::min(lowest[k], u);
            highest[k] = std::max(highest[k], u);
            scale = std::max(scale, cutoff + 2.0 * std::fabs(q[k]));
        }
    }
    for (int k = 0; k < 3; ++k) {
        // Images beyond the ranges may hold pairs of atoms a cell or more
        // apart: the builders leave those out, so no bound holds.
        if (positions == PairPositions::given && !(highest[k] - lowest[k] <= 1.0 - 1e-9)) {
            return 0.0;
        }
    }
    const ReducedLattice& lattice = setup.lattices[static_cast<std::size_t>(s)];
    // Shrinking the radius keeps pairs near the cutoff, which rounding may accept or drop, out of
    // the lower bound.
    const double radius = cutoff - 1e-9 * scale - lattice_count_margin(lattice, scale);
    return image_pairs_lower_bound(lattice, tested, end - start, radius, enough, budget);
}

// Throws, via refuse_unstorable_pairs, only when the pairs proved to exist cannot fit the storage
// left after held_bytes. Cheap whole-batch bounds decide first, and the per-structure count runs
// only when both bounds exceed the storage.
void require_pair_storage(const StructureBatchView& view, const GraphSetup& setup, double cutoff,
                          PairPositions positions, double held_bytes, double pair_bytes, const char* storage_message) {
    // The most pairs the periodic structures can hold (every ordered pair of
    // atoms meets at most the lattice points of a closed cutoff ball), and
    // the most that their lower bound can show.
    double most = 0.0;
    double shown = 0.0;
    // Both terms follow from the cell (its lattice and ranges) and the atom
    // count: a structure that repeats the last one's adds the same terms.
    std::int64_t last = -1;
    double most_term = 0.0;
    double shown_term = 0.0;
    for (std::int64_t s = 0; s < view.n_structures; ++s) {
        if (view.pbc[3 * s] != 1) {
            continue;
        }
        const std::int64_t atoms = view.offsets[s + 1] - view.offsets[s];
        // A repeat needs the same atom count and the same cell as the last periodic structure; its
        // terms are then added again unchanged.
        const bool repeated = last >= 0 && atoms == view.offsets[last + 1] - view.offsets[last] &&
                              same_cell(view, s, last);
        if (!repeated) {
            const ReducedLattice& lattice = setup.lattices[static_cast<std::size_t>(s)];
            // The reach is widened by the rounding margin, so the upper bound also covers pairs
            // just beyond the cutoff that the builders may accept.
            const double reach = cutoff + 1e-9 * image_scale(view, setup, s, cutoff);
            // Each ordered pair of atoms, the self pair included, meets at most the lattice points
            // within reach: atoms squared times that point count.
            most_term = static_cast<double>(atoms) * static_cast<double>(atoms) *
                        lattice_points_in_ball_upper_bound(lattice, reach);
            shown_term = image_pairs_lower_bound_reach(lattice, atoms, cutoff, kLatticeCountBudget);
        }
        last = s;
        most += most_term;
        shown += shown_term;
    }
    // Small batches (both bounds at most 1048576 pairs) are never checked; NaN bounds also return
    // here.
    if (!(most > kLeastCountedPairs) || !(shown > kLeastCountedPairs)) {
        return;
    }
    const PairStorage storage = pair_storage(held_bytes, pair_bytes, kGraphWorkspacePhrases.allocate);
    if (most <= storage.storable || shown <= storage.storable) {
        return;
    }
    double fewest = 0.0;
    std::int64_t budget = kLatticeCountBudget;
    const double enough = static_cast<double>(kInt32Max) + 1.0;
    // Counting stops once kInt32Max + 1 pairs are shown; each structure is asked only for what is
    // still missing.
    for (std::int64_t s = 0; s < view.n_structures && fewest < enough; ++s) {
        fewest += periodic_pair_lower_bound(view, setup, s, cutoff, positions, enough - fewest, budget);
    }
    refuse_unstorable_pairs(storage, fewest, storage_message);
}

// offsets[0] is zeroed and the inclusive scan fills offsets[1 .. N], so offsets[N] is the total:
// counts {2, 0, 3} give offsets {0, 2, 2, 5}. `largest` receives the maximum count, starting from
// 0.
std::int64_t size_pair_arrays(NeighborGraph& graph, ExecutionContext& context, std::int64_t n_atoms,
                              const std::int32_t* neighbor_counts, const std::int32_t* overflow_flag,
                              const std::string& graph_name, std::int32_t* largest) {
    const std::string prefix = "CUDA " + graph_name;
    const std::string clear_phrase = "could not clear " + prefix + " offset zero";
    check_cuda(cudaMemsetAsync(graph.offsets.data(), 0, sizeof(std::int64_t), context.stream), clear_phrase.c_str());
    algorithms::inclusive_scan(neighbor_counts, graph.offsets.data() + 1, n_atoms, context.stream);
    *largest = algorithms::maximum(neighbor_counts, n_atoms, 0, context.stream);

    std::int64_t total = 0;
    std::int32_t overflow = 0;
    const std::string total_phrase = "could not download " + prefix + " pair count";
    const std::string overflow_phrase = "could not download " + prefix + " overflow";
    {
        // The total and the overflow flag land in host locals; the synchronize inside this scope
        // is what makes them readable after it.
        PendingCopies pending(context.stream);
        check_cuda(cudaMemcpyAsync(&total, graph.offsets.data() + n_atoms, sizeof(std::int64_t),
                                   cudaMemcpyDeviceToHost, context.stream),
                   total_phrase.c_str());
        check_cuda(cudaMemcpyAsync(&overflow, overflow_flag, sizeof(std::int32_t), cudaMemcpyDeviceToHost,
                                   context.stream),
                   overflow_phrase.c_str());
        context.synchronize();
    }
    // The overflow flag is tested first: when it is set, the scanned total is not used.
    if (overflow != 0) {
        throw CudaOutOfMemory(prefix + " neighbor count exceeds int32 capacity");
    }
    if (total < 0) {
        throw std::runtime_error(prefix + " pair count is negative");
    }
    if (total > kInt32Max) {
        throw CudaOutOfMemory(prefix + " storage is too large");
    }
    const auto p = static_cast<std::uint64_t>(total);
    // Neighbours and distances hold one value per pair; shifts and vectors hold three.
    graph.neighbors.reserve(p, kGraphWorkspacePhrases);
    graph.shifts.reserve(3 * p, kGraphWorkspacePhrases);
    graph.vectors.reserve(3 * p, kGraphWorkspacePhrases);
    graph.distances.reserve(p, kGraphWorkspacePhrases);
    return total;
}

}  // namespace graph_build

// Validates the batch before touching the graph, resets its shape, returns with the empty shape
// for zero atoms, and only then derives the set-up and builds.
void build_neighbor_graph(NeighborGraph& graph, ExecutionContext& context, DeviceBatch& batch,
                          const StructureBatchView& view, const GraphRequest& request) {
    using namespace graph_build;
    const double cutoff = request.cutoff;
    const std::int64_t S = view.n_structures;
    const std::int64_t N = view.n_atoms;
    if (S != batch.n_structures || N != batch.n_atoms || S < 0 || N < 0 || view.offsets == nullptr ||
        view.cells == nullptr || view.pbc == nullptr) {
        throw std::invalid_argument("CUDA VELK host and device batches have different shapes");
    }
    if (!std::isfinite(cutoff) || cutoff <= 0.0) {
        throw std::invalid_argument("CUDA VELK graph cutoff must be positive");
    }
    // Graph indices are int32 and int64 typed, so atom and structure counts at or past kIndexLimit
    // are refused as out of memory.
    if (N >= kIndexLimit || S >= kIndexLimit) {
        throw CudaOutOfMemory("CUDA VELK batch is too large for graph index types");
    }
    graph.reset_shape();
    if (N == 0) {
        return;
    }
    const bool canonical = request.order == GraphOrder::canonical;
    // Canonical order needs the positions as given: it refuses wrapping and needs the host
    // positions to seed its search grids.
    if (canonical && request.wrap_positions) {
        throw std::invalid_argument("canonical CUDA graph ordering requires unnormalized positions");
    }
    if (canonical && view.positions == nullptr) {
        throw std::invalid_argument("CUDA VELK host and device batches have different shapes");
    }
    CanonicalGrids grids;
    if (canonical) {
        grids.origins.assign(static_cast<std::size_t>(3 * S), 0.0);
        grids.cell_sizes.assign(static_cast<std::size_t>(3 * S), 0.0);
        grids.dims.assign(static_cast<std::size_t>(3 * S), 1);
        grids.search_positions.assign(view.positions, view.positions + 3 * N);
        grids.folds.assign(static_cast<std::size_t>(3 * N), 0);
        grids.reach_boxes.assign(static_cast<std::size_t>(6 * S), 0.0);
    }
    // The set-up is kept in the graph's scratch, so its vectors keep their storage from one build
    // to the next.
    GraphSetup& setup = graph.scratch<HostSetupScratch>().setup;
    prepare_structures(
        view, cutoff,
        [&](std::int64_t s, const std::int32_t* ranges, const double* inverse, bool periodic) {
            if (canonical) {
                prepare_canonical_structure(view, s, ranges, inverse, periodic, cutoff, grids);
            }
        },
        setup);
    if (canonical) {
        build_canonical_graph(graph, context, batch, view, request, setup, grids);
    } else {
        build_sorted_graph(graph, context, batch, view, request, setup);
    }
}

}  // namespace orbelix::cuda
