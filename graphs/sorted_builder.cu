// Sorted builder: a cell-list search whose work follows the pairs it finds.
//
// Each periodic structure is searched in a reduced cell (an integer change of
// basis to short, nearly orthogonal lattice vectors, math/lattice_reduction.h)
// split into bins at least one cutoff wide across its lattice planes; each
// atom, folded into the reduced cell, visits the bins (and their periodic
// images) that can hold a neighbour. A non-periodic structure is binned over
// the box of its atoms. Every candidate is then tested exactly as a scan of
// all images would test it: the shift is taken back to the given cell
// vectors, only images within the structure's image ranges count, and the
// displacement and squared distance are evaluated from the search positions
// with the same arithmetic. Each row is finally ordered by squared distance
// and a total tie order (shift norm, shift, neighbour; or neighbour, shift),
// so the graph does not depend on the order in which candidates are met.
//
// Kernels run one thread per atom without barriers.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "graphs/graph_build.h"
#include "math/offsets.h"
#include "runtime/device_algorithms.h"
#include "runtime/launch.h"

namespace orbelix::cuda::graph_build {

namespace {

// Threads per block of the per-atom kernels: small blocks spread uneven rows
// over more multiprocessors (and over more cores in the host build).
constexpr int kSearchBlock = 32;
// Bins are this much wider than half the cutoff, and the search window this
// much wider than the cutoff's reach, so that rounding in the binning never
// hides a pair.
constexpr double kBinMargin = 2e-6;
constexpr double kReachMargin = 1e-6;
// Largest fold (in reduced cells) of a search position.
constexpr double kMaxReducedFold = 536870912.0;  // 2^29
// A structure whose candidates would exceed the storage limit this many
// times over is refused before any search: a reduced cell's search window
// holds at most a few tens of times the pairs it finds.
constexpr double kCandidatesPerPair = 64.0;

// Search geometry of one structure.
struct SortedGrid {
    double to_bins[9];       // bin coordinate v_k = sum_c (q_c - origin_c) to_bins[3c + k]
    double origin[3];
    std::int32_t bins[3];    // bins per axis
    std::int32_t window[3];  // bins visited on each side of the atom's own
    std::int32_t to_given[9];  // reduced shift t -> shift of the given cell: s_c = sum_r t_r to_given[3r + c]
    std::int32_t ranges[3];  // image ranges of the given cell (0 for a non-periodic structure)
    std::int32_t first_bin;
    std::int32_t periodic;
};

// Scratch of the sorted builder, kept in the graph record across calls.
struct SortedScratch : GraphScratch {
    DeviceBuffer<std::int32_t> structure_of_atom;
    DeviceBuffer<double> search_positions;
    DeviceBuffer<double> inverse_cells;
    DeviceBuffer<SortedGrid> grids;
    std::vector<SortedGrid> host_grids;  // the grids as planned, kept for their storage
    DeviceBuffer<std::int32_t> atom_bins;
    DeviceBuffer<std::int32_t> atom_folds;
    DeviceBuffer<std::int32_t> bin_counts;
    DeviceBuffer<std::int32_t> bin_starts;
    DeviceBuffer<std::int32_t> bin_items;
    DeviceBuffer<std::int32_t> neighbor_counts;
    DeviceBuffer<std::int32_t> overflow_flag;
    // Unordered pairs of the fill, and the order of each row.
    DeviceBuffer<double> pair_distances;
    DeviceBuffer<std::int32_t> pair_neighbors;
    DeviceBuffer<std::int32_t> pair_shifts;
    DeviceBuffer<std::int32_t> order;
    DeviceBuffer<std::int32_t> order_scratch;
};

__device__ __forceinline__ std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

__global__ void __launch_bounds__(kGraphBlock)
    assign_velk_structures_kernel(std::int32_t n_atoms, std::int32_t n_structures, const std::int64_t* offsets,
                                  std::int32_t* structure_of_atom) {
    const std::int64_t a =
        static_cast<std::int64_t>(blockIdx.x) * static_cast<std::int64_t>(blockDim.x) + threadIdx.x;
    if (a >= n_atoms || n_structures < 1) {
        return;
    }
    structure_of_atom[a] = find_offset_row(offsets, n_structures, a);
}

__global__ void __launch_bounds__(kGraphBlock)
    normalize_velk_positions_kernel(std::int32_t n_atoms, const double* positions, const double* cells,
                                    const std::int32_t* pbc, const std::int32_t* structure_of_atom,
                                    const double* inverse_cells, double* search_positions, bool wrap_positions) {
    const std::int64_t a =
        static_cast<std::int64_t>(blockIdx.x) * static_cast<std::int64_t>(blockDim.x) + threadIdx.x;
    if (a >= n_atoms) {
        return;
    }
    const std::int32_t s = structure_of_atom[a];
    const double* r = positions + 3 * a;
    double* out = search_positions + 3 * a;
    const bool periodic = pbc[3 * s] == 1 && pbc[3 * s + 1] == 1 && pbc[3 * s + 2] == 1;
    if (!wrap_positions || !periodic) {
        out[0] = r[0];
        out[1] = r[1];
        out[2] = r[2];
        return;
    }
    wrap_into_cell(r, cells + 9 * static_cast<std::int64_t>(s), inverse_cells + 9 * static_cast<std::int64_t>(s), out);
}

// Bin and fold of each atom; counts the atoms of every bin.
__global__ void __launch_bounds__(kGraphBlock)
    bin_sorted_atoms_kernel(std::int32_t n_atoms, const double* search_positions, const std::int32_t* structure_of_atom,
                            const SortedGrid* grids, std::int32_t* atom_bins, std::int32_t* atom_folds,
                            std::int32_t* bin_counts) {
    const std::int64_t a =
        static_cast<std::int64_t>(blockIdx.x) * static_cast<std::int64_t>(blockDim.x) + threadIdx.x;
    if (a >= n_atoms) {
        return;
    }
    const SortedGrid& grid = grids[structure_of_atom[a]];
    const double* q = search_positions + 3 * a;
    const double d[3] = {q[0] - grid.origin[0], q[1] - grid.origin[1], q[2] - grid.origin[2]};
    std::int32_t bin[3];
    for (int k = 0; k < 3; ++k) {
        double v = (d[0] * grid.to_bins[k] + d[1] * grid.to_bins[3 + k]) + d[2] * grid.to_bins[6 + k];
        double fold = 0.0;
        if (grid.periodic != 0) {
            fold = floor(v);
            v -= fold;
        }
        double b = floor(v * static_cast<double>(grid.bins[k]));
        if (b > static_cast<double>(grid.bins[k] - 1)) {
            b = static_cast<double>(grid.bins[k] - 1);
        }
        if (!(b >= 0.0)) {
            b = 0.0;
        }
        bin[k] = static_cast<std::int32_t>(b);
        atom_folds[3 * a + k] = static_cast<std::int32_t>(fold);
    }
    const std::int32_t global =
        grid.first_bin + bin[0] + grid.bins[0] * (bin[1] + grid.bins[1] * bin[2]);
    atom_bins[a] = global;
    atomicAdd(bin_counts + global, 1);
}

struct SortedSearch {
    std::int32_t n_atoms;
    const double* search_positions;
    const double* cells;
    const std::int32_t* structure_of_atom;
    const SortedGrid* grids;
    const std::int32_t* atom_bins;
    const std::int32_t* atom_folds;
    const std::int32_t* bin_starts;
    const std::int32_t* bin_items;
    double cutoff2;
    bool self_pairs;
    bool inclusive_cutoff;
};

// Atom i visits the bins of its window and every atom in them; each accepted
// pair goes to visit(j, a, b, c, d2) with the shift (a, b, c) of the given
// cell and d2 evaluated as the scan of all images evaluates it.
template <typename Visit>
__device__ __forceinline__ void visit_sorted_pairs(const SortedSearch& g, std::int32_t i, Visit& visit) {
    const SortedGrid& grid = g.grids[g.structure_of_atom[i]];
    const double* ri = g.search_positions + 3 * static_cast<std::int64_t>(i);
    const double* cell = g.cells + 9 * static_cast<std::int64_t>(g.structure_of_atom[i]);
    const bool periodic = grid.periodic != 0;
    const std::int32_t own = g.atom_bins[i] - grid.first_bin;
    const std::int64_t nx = grid.bins[0];
    const std::int64_t ny = grid.bins[1];
    const std::int64_t nz = grid.bins[2];
    const std::int64_t home[3] = {own % nx, (own / nx) % ny, own / (nx * ny)};
    const std::int32_t* fold_i = g.atom_folds + 3 * static_cast<std::int64_t>(i);
    std::int64_t lo[3];
    std::int64_t hi[3];
    for (int k = 0; k < 3; ++k) {
        lo[k] = home[k] - grid.window[k];
        hi[k] = home[k] + grid.window[k];
        if (!periodic) {
            lo[k] = lo[k] < 0 ? 0 : lo[k];
            hi[k] = hi[k] > grid.bins[k] - 1 ? grid.bins[k] - 1 : hi[k];
        }
    }
    for (std::int64_t ez = lo[2]; ez <= hi[2]; ++ez) {
        const std::int64_t tz = floor_div(ez, nz);
        const std::int64_t bz = ez - tz * nz;
        for (std::int64_t ey = lo[1]; ey <= hi[1]; ++ey) {
            const std::int64_t ty = floor_div(ey, ny);
            const std::int64_t by = ey - ty * ny;
            for (std::int64_t ex = lo[0]; ex <= hi[0]; ++ex) {
                const std::int64_t tx = floor_div(ex, nx);
                const std::int64_t bx = ex - tx * nx;
                const std::int64_t bin = grid.first_bin + bx + nx * (by + ny * bz);
                const std::int32_t first = g.bin_starts[bin];
                const std::int32_t last = g.bin_starts[bin + 1];
                for (std::int32_t k = first; k < last; ++k) {
                    const std::int32_t j = g.bin_items[k];
                    std::int64_t shift[3] = {0, 0, 0};
                    if (periodic) {
                        const std::int32_t* fold_j = g.atom_folds + 3 * static_cast<std::int64_t>(j);
                        const std::int64_t t[3] = {tx + fold_i[0] - fold_j[0], ty + fold_i[1] - fold_j[1],
                                                   tz + fold_i[2] - fold_j[2]};
                        bool outside = false;
                        for (int c = 0; c < 3; ++c) {
                            shift[c] = (t[0] * grid.to_given[c] + t[1] * grid.to_given[3 + c]) +
                                       t[2] * grid.to_given[6 + c];
                            outside = outside || shift[c] > grid.ranges[c] || shift[c] < -grid.ranges[c];
                        }
                        if (outside) {
                            continue;
                        }
                    }
                    const auto a = static_cast<std::int32_t>(shift[0]);
                    const auto b = static_cast<std::int32_t>(shift[1]);
                    const auto c = static_cast<std::int32_t>(shift[2]);
                    const double* rj = g.search_positions + 3 * static_cast<std::int64_t>(j);
                    const GraphCandidate pair =
                        graph_candidate(i, j, ri, rj, cell, a, b, c, g.cutoff2, g.self_pairs, g.inclusive_cutoff);
                    if (pair.accepted) {
                        visit(j, a, b, c, pair.d2);
                    }
                }
            }
        }
    }
}

__global__ void __launch_bounds__(kSearchBlock)
    count_sorted_neighbors_kernel(SortedSearch args, std::int32_t* neighbor_counts, std::int32_t* overflow_flag) {
    const std::int64_t i =
        static_cast<std::int64_t>(blockIdx.x) * static_cast<std::int64_t>(blockDim.x) + threadIdx.x;
    if (i >= args.n_atoms) {
        return;
    }
    std::int64_t count = 0;
    auto visit = [&](std::int32_t, std::int32_t, std::int32_t, std::int32_t, double) { ++count; };
    visit_sorted_pairs(args, static_cast<std::int32_t>(i), visit);
    if (count > kInt32Max) {
        atomicExch(overflow_flag, 1);
        neighbor_counts[i] = static_cast<std::int32_t>(kInt32Max);
    } else {
        neighbor_counts[i] = static_cast<std::int32_t>(count);
    }
}

// The unordered pairs of one row, read through local indices.
struct RowPairs {
    const double* distances;
    const std::int32_t* neighbors;
    const std::int32_t* shifts;
    bool tie_break_by_shift;

    // True when pair x of the row comes before pair y: squared distance, then
    // shift norm, shift (signed, a then b then c) and neighbour with the shift
    // tie-break, or neighbour and shift without it.
    __device__ __forceinline__ bool before(std::int64_t x, std::int64_t y) const {
        if (distances[x] < distances[y]) {
            return true;
        }
        if (distances[x] > distances[y]) {
            return false;
        }
        const std::int32_t* sx = shifts + 3 * x;
        const std::int32_t* sy = shifts + 3 * y;
        if (tie_break_by_shift) {
            const std::int64_t norm_x = static_cast<std::int64_t>(sx[0]) * sx[0] +
                                        static_cast<std::int64_t>(sx[1]) * sx[1] +
                                        static_cast<std::int64_t>(sx[2]) * sx[2];
            const std::int64_t norm_y = static_cast<std::int64_t>(sy[0]) * sy[0] +
                                        static_cast<std::int64_t>(sy[1]) * sy[1] +
                                        static_cast<std::int64_t>(sy[2]) * sy[2];
            if (norm_x != norm_y) {
                return norm_x < norm_y;
            }
            for (int k = 0; k < 3; ++k) {
                if (sx[k] != sy[k]) {
                    return sx[k] < sy[k];
                }
            }
            return neighbors[x] < neighbors[y];
        }
        if (neighbors[x] != neighbors[y]) {
            return neighbors[x] < neighbors[y];
        }
        for (int k = 0; k < 3; ++k) {
            if (sx[k] != sy[k]) {
                return sx[k] < sy[k];
            }
        }
        return false;
    }
};

constexpr std::int64_t kInsertionRun = 16;

// Sorts the local indices 0 .. count - 1 of a row: insertion sort of short
// runs, then bottom-up merges between `order` and `spare`. Returns the array
// that holds the result.
__device__ inline std::int32_t* sort_row(const RowPairs& row, std::int64_t count, std::int32_t* order,
                                         std::int32_t* spare) {
    for (std::int64_t k = 0; k < count; ++k) {
        order[k] = static_cast<std::int32_t>(k);
    }
    for (std::int64_t start = 0; start < count; start += kInsertionRun) {
        const std::int64_t end = start + kInsertionRun < count ? start + kInsertionRun : count;
        for (std::int64_t k = start + 1; k < end; ++k) {
            const std::int32_t held = order[k];
            std::int64_t m = k;
            while (m > start && row.before(held, order[m - 1])) {
                order[m] = order[m - 1];
                --m;
            }
            order[m] = held;
        }
    }
    std::int32_t* from = order;
    std::int32_t* to = spare;
    for (std::int64_t width = kInsertionRun; width < count; width *= 2) {
        for (std::int64_t lo = 0; lo < count; lo += 2 * width) {
            const std::int64_t mid = lo + width < count ? lo + width : count;
            const std::int64_t hi = lo + 2 * width < count ? lo + 2 * width : count;
            std::int64_t x = lo;
            std::int64_t y = mid;
            std::int64_t out = lo;
            while (x < mid && y < hi) {
                // Equal keys cannot occur (every pair has its own neighbour
                // and shift); the left run wins ties all the same.
                if (row.before(from[y], from[x])) {
                    to[out++] = from[y++];
                } else {
                    to[out++] = from[x++];
                }
            }
            while (x < mid) {
                to[out++] = from[x++];
            }
            while (y < hi) {
                to[out++] = from[y++];
            }
        }
        std::int32_t* held = from;
        from = to;
        to = held;
    }
    return from;
}

struct SortedOutputs {
    const std::int64_t* offsets;
    double* pair_distances;
    std::int32_t* pair_neighbors;
    std::int32_t* pair_shifts;
    std::int32_t* order;
    std::int32_t* order_scratch;
    std::int32_t* neighbors;
    std::int32_t* shifts;
    double* vectors;
    double* distances;
    std::int32_t* overflow_flag;
    bool float32_vectors;
    bool tie_break_by_shift;
};

// Finds the pairs of atom i again, orders them and writes the row.
__global__ void __launch_bounds__(kSearchBlock) fill_sorted_neighbors_kernel(SortedSearch args, SortedOutputs o) {
    const std::int64_t i =
        static_cast<std::int64_t>(blockIdx.x) * static_cast<std::int64_t>(blockDim.x) + threadIdx.x;
    if (i >= args.n_atoms) {
        return;
    }
    const std::int64_t row_start = o.offsets[i];
    const std::int64_t row_end = o.offsets[i + 1];
    std::int64_t position = row_start;
    auto keep = [&](std::int32_t j, std::int32_t a, std::int32_t b, std::int32_t c, double d2) {
        if (position >= row_end) {
            atomicExch(o.overflow_flag, 1);
            return;
        }
        o.pair_neighbors[position] = j;
        o.pair_shifts[3 * position] = a;
        o.pair_shifts[3 * position + 1] = b;
        o.pair_shifts[3 * position + 2] = c;
        o.pair_distances[position] = d2;
        ++position;
    };
    visit_sorted_pairs(args, static_cast<std::int32_t>(i), keep);
    if (position != row_end) {
        atomicExch(o.overflow_flag, 1);
        return;
    }
    const std::int64_t count = row_end - row_start;
    RowPairs row{o.pair_distances + row_start, o.pair_neighbors + row_start, o.pair_shifts + 3 * row_start,
                 o.tie_break_by_shift};
    const std::int32_t* sorted = sort_row(row, count, o.order + row_start, o.order_scratch + row_start);
    const double* ri = args.search_positions + 3 * i;
    const double* cell = args.cells + 9 * static_cast<std::int64_t>(args.structure_of_atom[i]);
    for (std::int64_t k = 0; k < count; ++k) {
        const std::int64_t from = row_start + sorted[k];
        const std::int64_t to = row_start + k;
        const std::int32_t j = o.pair_neighbors[from];
        const std::int32_t a = o.pair_shifts[3 * from];
        const std::int32_t b = o.pair_shifts[3 * from + 1];
        const std::int32_t c = o.pair_shifts[3 * from + 2];
        const double* rj = args.search_positions + 3 * static_cast<std::int64_t>(j);
        o.neighbors[to] = j;
        o.shifts[3 * to] = a;
        o.shifts[3 * to + 1] = b;
        o.shifts[3 * to + 2] = c;
        o.distances[to] = o.pair_distances[from];
        for (int axis = 0; axis < 3; ++axis) {
            const double p = image_coordinate(rj, cell, a, b, c, axis);
            o.vectors[3 * to + axis] = o.float32_vectors
                                           ? static_cast<double>(static_cast<float>(p) - static_cast<float>(ri[axis]))
                                           : p - ri[axis];
        }
    }
}

// Bins per axis and the search window of an axis whose bin coordinate
// advances by one over `extent` (a plane spacing or a box edge) and that is
// searched `reach` (cutoff over extent) either way. Bins half a cutoff wide:
// the two bins on either side of an atom's own then cover a slab of five
// half-cutoffs, closer to the cutoff sphere than three whole cutoffs.
void plan_axis(double reach, std::int32_t* bins, double* width_reach) {
    double n = std::floor(2.0 / (reach * (1.0 + kBinMargin)));
    if (!(n >= 1.0)) {
        n = 1.0;
    }
    if (n > 1048576.0) {
        n = 1048576.0;
    }
    *bins = static_cast<std::int32_t>(n);
    *width_reach = reach;
}

// Fewer bins until a structure has no more bins than atoms (at least one):
// the largest dimension shrinks first.
void limit_bins(std::int32_t* bins, std::int64_t atoms) {
    const std::int64_t limit = std::max<std::int64_t>(atoms, 1);
    while (std::int64_t{bins[0]} * bins[1] * bins[2] > limit) {
        int k = 0;
        if (bins[1] > bins[k]) {
            k = 1;
        }
        if (bins[2] > bins[k]) {
            k = 2;
        }
        bins[k] = std::max(1, bins[k] / 2);
    }
}

// Bins visited on each side for a reach (in bin coordinates of one bin per
// unit) and a bin count.
std::int32_t window_for(double reach, std::int32_t bins) {
    const double w = std::ceil(reach * static_cast<double>(bins) * (1.0 + kReachMargin));
    if (!(w < 1073741824.0)) {
        throw std::invalid_argument("CUDA VELK periodic image range is too large");
    }
    return std::max<std::int32_t>(1, static_cast<std::int32_t>(w));
}

// The search geometry of every structure into `grids` (one per structure),
// checked against the storage limit; returns the number of bins.
std::int64_t plan_search(const StructureBatchView& view, const GraphRequest& request, const GraphSetup& setup,
                         std::vector<SortedGrid>& grids) {
    const std::int64_t S = view.n_structures;
    const double cutoff = request.cutoff;
    std::int64_t bins = 0;
    grids.resize(static_cast<std::size_t>(S));
    for (std::int64_t s = 0; s < S; ++s) {
        SortedGrid& grid = grids[static_cast<std::size_t>(s)];
        grid = SortedGrid{};
        const std::int64_t start = view.offsets[s];
        const std::int64_t end = view.offsets[s + 1];
        const std::int64_t atoms = end - start;
        const std::int32_t* ranges = setup.image_ranges.data() + 3 * s;
        const bool periodic = view.pbc[3 * s] == 1;
        double reach[3] = {0.0, 0.0, 0.0};
        double reduced[9];  // a reduced basis of a periodic structure's lattice
        for (int k = 0; k < 9; ++k) {
            grid.to_bins[k] = 0.0;
            grid.to_given[k] = k % 4 == 0 ? 1 : 0;
        }
        if (periodic) {
            grid.periodic = 1;
            const ReducedLattice& lattice = setup.lattices[static_cast<std::size_t>(s)];
            std::int64_t m[9];
            std::copy(lattice.m, lattice.m + 9, m);
            std::copy(lattice.rows, lattice.rows + 9, reduced);
            double reduced_inverse[9];
            if (!invert3x3(reduced, reduced_inverse)) {
                for (int k = 0; k < 9; ++k) {
                    m[k] = k % 4 == 0 ? 1 : 0;
                }
                std::copy(setup.inverse_cells.begin() + 9 * s, setup.inverse_cells.begin() + 9 * s + 9,
                          reduced_inverse);
            }
            std::int64_t m_inverse[9];
            if (!invert_unimodular(m, m_inverse)) {
                throw std::logic_error("lattice reduction gave a matrix that is not unimodular");
            }
            for (int k = 0; k < 9; ++k) {
                grid.to_bins[k] = reduced_inverse[k];
                grid.to_given[k] = static_cast<std::int32_t>(m[k]);
            }
            for (int k = 0; k < 3; ++k) {
                grid.ranges[k] = ranges[k];
                // The cutoff over the spacing of the reduced cell's planes.
                reach[k] = cutoff * std::sqrt((reduced_inverse[k] * reduced_inverse[k] +
                                               reduced_inverse[3 + k] * reduced_inverse[3 + k]) +
                                              reduced_inverse[6 + k] * reduced_inverse[6 + k]);
            }
            // Folds of the search positions into the reduced cell stay small:
            // fractional coordinates in the given cell lie in [0, 1] once
            // wrapped, else within their spread over the structure's atoms.
            double extent[3] = {1.0, 1.0, 1.0};
            if (!request.wrap_positions) {
                const double* inverse = setup.inverse_cells.data() + 9 * s;
                for (std::int64_t atom = start; atom < end; ++atom) {
                    for (int k = 0; k < 3; ++k) {
                        const double u = std::fabs(fractional_coordinate(view.positions + 3 * atom, inverse, k));
                        extent[k] = std::max(extent[k], u);
                    }
                }
            }
            for (int k = 0; k < 3; ++k) {
                const double fold = (extent[0] * std::fabs(static_cast<double>(m_inverse[k])) +
                                     extent[1] * std::fabs(static_cast<double>(m_inverse[3 + k]))) +
                                    extent[2] * std::fabs(static_cast<double>(m_inverse[6 + k]));
                if (!(fold < kMaxReducedFold)) {
                    throw std::invalid_argument("CUDA VELK periodic image range is too large");
                }
            }
        } else if (atoms > 0) {
            // The box of the atoms, one bin coordinate per edge.
            double lowest[3];
            double highest[3];
            for (int k = 0; k < 3; ++k) {
                lowest[k] = highest[k] = view.positions[3 * start + k];
            }
            for (std::int64_t atom = start + 1; atom < end; ++atom) {
                for (int k = 0; k < 3; ++k) {
                    lowest[k] = std::min(lowest[k], view.positions[3 * atom + k]);
                    highest[k] = std::max(highest[k], view.positions[3 * atom + k]);
                }
            }
            for (int k = 0; k < 3; ++k) {
                const double edge = highest[k] - lowest[k];
                grid.origin[k] = lowest[k];
                if (edge > 0.0 && std::isfinite(edge) && std::isfinite(1.0 / edge)) {
                    grid.to_bins[4 * k] = 1.0 / edge;
                    reach[k] = cutoff / edge;
                } else {
                    reach[k] = INFINITY;
                }
            }
        }
        for (int k = 0; k < 3; ++k) {
            double ignored = 0.0;
            plan_axis(reach[k], &grid.bins[k], &ignored);
        }
        limit_bins(grid.bins, atoms);
        double candidates = static_cast<double>(atoms) * static_cast<double>(atoms);
        for (int k = 0; k < 3; ++k) {
            if (periodic) {
                grid.window[k] = window_for(reach[k], grid.bins[k]);
                candidates *= static_cast<double>(2 * std::int64_t{grid.window[k]} + 1) / grid.bins[k];
            } else {
                // No images: the window never needs more than every bin.
                const double w = std::isfinite(reach[k]) ? std::ceil(reach[k] * grid.bins[k] * (1.0 + kReachMargin))
                                                         : static_cast<double>(grid.bins[k]);
                grid.window[k] = static_cast<std::int32_t>(std::min<double>(std::max(w, 1.0), grid.bins[k] - 1));
            }
        }
        // A periodic structure whose search would meet far more candidates
        // than the graph can store pairs holds too many pairs itself.
        if (periodic && candidates / kCandidatesPerPair > static_cast<double>(kInt32Max)) {
            throw CudaOutOfMemory("CUDA VELK graph storage is too large");
        }
        const std::int64_t cells = std::int64_t{grid.bins[0]} * grid.bins[1] * grid.bins[2];
        grid.first_bin = static_cast<std::int32_t>(bins);
        bins += cells;
        if (bins > kInt32Max) {
            throw CudaOutOfMemory("CUDA VELK graph storage is too large");
        }
    }
    return bins;
}

}  // namespace

void build_sorted_graph(NeighborGraph& graph, ExecutionContext& context, DeviceBatch& batch,
                        const StructureBatchView& view, const GraphRequest& request, const GraphSetup& setup) {
    SortedScratch& scratch = graph.scratch<SortedScratch>();
    const std::int64_t C = plan_search(view, request, setup, scratch.host_grids);
    // More pairs than the graph can store, known before the search meets
    // them. A pair takes its index, shift, vector and squared distance, and
    // while its row is ordered a second copy of the index, shift and squared
    // distance and two order slots.
    constexpr double kPairBytes = (sizeof(std::int32_t) + 3 * sizeof(std::int32_t) + 4 * sizeof(double)) +
                                  (sizeof(std::int32_t) + 3 * sizeof(std::int32_t) + sizeof(double)) +
                                  2 * sizeof(std::int32_t);
    const double held = sizeof(std::int32_t) * static_cast<double>(graph.neighbors.capacity() + graph.shifts.capacity() +
                                                                   scratch.pair_neighbors.capacity() +
                                                                   scratch.pair_shifts.capacity() +
                                                                   scratch.order.capacity() +
                                                                   scratch.order_scratch.capacity()) +
                        sizeof(double) * static_cast<double>(graph.vectors.capacity() + graph.distances.capacity() +
                                                             scratch.pair_distances.capacity());
    require_pair_storage(view, setup, request.cutoff,
                         request.wrap_positions ? PairPositions::wrapped : PairPositions::given, held, kPairBytes,
                         "CUDA VELK graph storage is too large");
    require_device(context.device, "could not select the CUDA device for VELK graph construction");
    const std::int64_t S = view.n_structures;
    const std::int64_t N = view.n_atoms;
    const auto n = static_cast<std::uint64_t>(N);
    const auto s = static_cast<std::uint64_t>(S);
    const auto c = static_cast<std::uint64_t>(C);
    cudaStream_t stream = context.stream;
    scratch.structure_of_atom.reserve(n, kGraphWorkspacePhrases);
    scratch.search_positions.reserve(3 * n, kGraphWorkspacePhrases);
    scratch.inverse_cells.reserve(9 * s, kGraphWorkspacePhrases);
    scratch.grids.reserve(s, kGraphWorkspacePhrases);
    scratch.atom_bins.reserve(n, kGraphWorkspacePhrases);
    scratch.atom_folds.reserve(3 * n, kGraphWorkspacePhrases);
    scratch.bin_counts.reserve(c, kGraphWorkspacePhrases);
    scratch.bin_starts.reserve(c + 1, kGraphWorkspacePhrases);
    scratch.bin_items.reserve(n, kGraphWorkspacePhrases);
    scratch.neighbor_counts.reserve(n, kGraphWorkspacePhrases);
    scratch.overflow_flag.reserve(1, kGraphWorkspacePhrases);
    graph.offsets.reserve(n + 1, kGraphWorkspacePhrases);
    upload_graph_array(scratch.inverse_cells, setup.inverse_cells.data(), 9 * s, stream);
    upload_graph_array(scratch.grids, scratch.host_grids.data(), s, stream);
    check_cuda(cudaMemsetAsync(scratch.overflow_flag.data(), 0, sizeof(std::int32_t), stream),
               "could not clear CUDA VELK graph overflow");
    check_cuda(cudaMemsetAsync(scratch.bin_counts.data(), 0, c * sizeof(std::int32_t), stream),
               "could not clear CUDA VELK graph bin counts");

    const auto n_atoms = static_cast<std::int32_t>(N);
    const auto n_structures = static_cast<std::int32_t>(S);
    ORBELIX_LAUNCH_THREADS(assign_velk_structures_kernel, N, kGraphBlock, stream, "CUDA VELK structure mapping failed",
                           n_atoms, n_structures, batch.offsets.data(), scratch.structure_of_atom.data());
    ORBELIX_LAUNCH_THREADS(normalize_velk_positions_kernel, N, kGraphBlock, stream,
                           "CUDA VELK position normalization failed", n_atoms, batch.positions.data(),
                           batch.cells.data(), batch.pbc.data(), scratch.structure_of_atom.data(),
                           scratch.inverse_cells.data(), scratch.search_positions.data(), request.wrap_positions);
    ORBELIX_LAUNCH_THREADS(bin_sorted_atoms_kernel, N, kGraphBlock, stream, "CUDA VELK graph binning failed", n_atoms,
                           scratch.search_positions.data(), scratch.structure_of_atom.data(), scratch.grids.data(),
                           scratch.atom_bins.data(), scratch.atom_folds.data(), scratch.bin_counts.data());
    place_in_bins(n_atoms, C, scratch.atom_bins.data(), scratch.bin_counts.data(), scratch.bin_starts.data(),
                  scratch.bin_items.data(), stream, "could not upload final CUDA VELK graph bin offset",
                  "CUDA VELK graph binning failed");

    SortedSearch search{};
    search.n_atoms = n_atoms;
    search.search_positions = scratch.search_positions.data();
    search.cells = batch.cells.data();
    search.structure_of_atom = scratch.structure_of_atom.data();
    search.grids = scratch.grids.data();
    search.atom_bins = scratch.atom_bins.data();
    search.atom_folds = scratch.atom_folds.data();
    search.bin_starts = scratch.bin_starts.data();
    search.bin_items = scratch.bin_items.data();
    search.cutoff2 = request.cutoff * request.cutoff;
    search.self_pairs = request.self_pairs;
    search.inclusive_cutoff = request.inclusive_cutoff;
    ORBELIX_LAUNCH_THREADS(count_sorted_neighbors_kernel, N, kSearchBlock, stream,
                           "CUDA VELK graph neighbor count failed", search, scratch.neighbor_counts.data(),
                           scratch.overflow_flag.data());

    std::int32_t largest = 0;
    const std::int64_t total = size_pair_arrays(graph, context, N, scratch.neighbor_counts.data(),
                                                scratch.overflow_flag.data(), "VELK graph", &largest);
    if (total > 0) {
        const auto p = static_cast<std::uint64_t>(total);
        scratch.pair_distances.reserve(p, kGraphWorkspacePhrases);
        scratch.pair_neighbors.reserve(p, kGraphWorkspacePhrases);
        scratch.pair_shifts.reserve(3 * p, kGraphWorkspacePhrases);
        scratch.order.reserve(p, kGraphWorkspacePhrases);
        scratch.order_scratch.reserve(p, kGraphWorkspacePhrases);
        SortedOutputs outputs{};
        outputs.offsets = graph.offsets.data();
        outputs.pair_distances = scratch.pair_distances.data();
        outputs.pair_neighbors = scratch.pair_neighbors.data();
        outputs.pair_shifts = scratch.pair_shifts.data();
        outputs.order = scratch.order.data();
        outputs.order_scratch = scratch.order_scratch.data();
        outputs.neighbors = graph.neighbors.data();
        outputs.shifts = graph.shifts.data();
        outputs.vectors = graph.vectors.data();
        outputs.distances = graph.distances.data();
        outputs.overflow_flag = scratch.overflow_flag.data();
        outputs.float32_vectors = request.float32_vectors;
        outputs.tie_break_by_shift = request.tie_break_by_shift;
        ORBELIX_LAUNCH_THREADS(fill_sorted_neighbors_kernel, N, kSearchBlock, stream,
                               "CUDA VELK graph neighbor fill failed", search, outputs);
    }
    graph.set_csr_shape(total, largest);
}

}  // namespace orbelix::cuda::graph_build

namespace orbelix::cuda {

namespace {

constexpr int kBinBlock = 128;

// Places each item into its bin's range of bin_items; the counts return to 0.
__global__ void __launch_bounds__(kBinBlock)
    place_binned_items_kernel(std::int32_t items, const std::int32_t* item_bins, const std::int32_t* bin_starts,
                              std::int32_t* bin_counts, std::int32_t* bin_items) {
    const std::int64_t a =
        static_cast<std::int64_t>(blockIdx.x) * static_cast<std::int64_t>(blockDim.x) + threadIdx.x;
    if (a >= items) {
        return;
    }
    const std::int32_t bin = item_bins[a];
    const std::int32_t slot = atomicSub(bin_counts + bin, 1) - 1;
    bin_items[bin_starts[bin] + slot] = static_cast<std::int32_t>(a);
}

}  // namespace

void place_in_bins(std::int32_t items, std::int64_t bins, const std::int32_t* item_bins, std::int32_t* bin_counts,
                   std::int32_t* bin_starts, std::int32_t* bin_items, cudaStream_t stream, const char* final_phrase,
                   const char* place_phrase) {
    algorithms::exclusive_scan(bin_counts, bin_starts, bins, stream);
    // A pageable copy has read its source when the call returns.
    const std::int32_t final_start = items;
    check_cuda(cudaMemcpyAsync(bin_starts + bins, &final_start, sizeof(std::int32_t), cudaMemcpyHostToDevice, stream),
               final_phrase);
    ORBELIX_LAUNCH_THREADS(place_binned_items_kernel, items, kBinBlock, stream, place_phrase, items, item_bins,
                           bin_starts, bin_counts, bin_items);
}

}  // namespace orbelix::cuda
