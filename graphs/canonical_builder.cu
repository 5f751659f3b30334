// Canonical builder: every image of every atom is an entry of a grid of
// cells at least one cutoff wide; each atom scans the entries of the 27 cells
// around its own, so its pairs come in order of neighbor cell, image and atom.
// Only the images that can come within the cutoff of the structure's atoms
// are expanded (found in a reduced basis of the lattice, math/lattice_count.h),
// so a thin or skewed cell costs entries in proportion to what lies within
// reach, not to its image ranges; the order of the entries kept is theirs.
//
// Two layouts of the grid hold the same cells. Dense: a start per grid cell
// (counting sort of the entries), for grids with not many more cells than
// entries. Sparse: the entries sorted stably by cell index, a cell's range
// found by binary search; it keeps the work and memory bounded by the
// entries when most cells are empty (a lone atom in a large cell, a few
// atoms far apart).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "graphs/graph_build.h"
#include "math/checked.h"
#include "math/offsets.h"
#include "runtime/device_algorithms.h"
#include "runtime/launch.h"

namespace orbelix::cuda::graph_build {

namespace {

// Scratch of the canonical builder, kept in the graph record across calls.
struct CanonicalScratch : GraphScratch {
    DeviceBuffer<std::int32_t> structure_of_atom;
    DeviceBuffer<std::int64_t> entry_offsets;
    DeviceBuffer<std::int32_t> entry_atoms;
    DeviceBuffer<std::int32_t> entry_shifts;
    DeviceBuffer<double> entry_positions;
    DeviceBuffer<std::int64_t> image_offsets;
    DeviceBuffer<std::int32_t> image_shifts;
    DeviceBuffer<double> grid_origins;
    DeviceBuffer<double> grid_cell_sizes;
    DeviceBuffer<double> reach_boxes;
    DeviceBuffer<double> search_positions;
    DeviceBuffer<std::int32_t> position_folds;
    DeviceBuffer<std::int32_t> cell_offsets;
    DeviceBuffer<std::int32_t> structure_grids;
    DeviceBuffer<std::int32_t> cell_counts;
    DeviceBuffer<std::int32_t> cell_starts;
    DeviceBuffer<std::int32_t> cell_items;
    DeviceBuffer<std::int32_t> sort_keys;
    DeviceBuffer<std::int32_t> item_cells;
    DeviceBuffer<std::int32_t> neighbor_counts;
    DeviceBuffer<std::int32_t> overflow_flag;
};


// Image entries handled by one thread of the binning and placement kernels.
constexpr std::int64_t kEntriesPerThread = 8;

// Grids of more cells than this many per image entry use the sparse layout.
constexpr std::int64_t kSparseCellsPerEntry = 8;

struct CanonicalBinning {
    std::int32_t n_entries;
    std::int32_t n_structures;
    const std::int64_t* entry_offsets;
    const std::int64_t* atom_offsets;
    const double* search_positions;
    const std::int32_t* position_folds;
    const double* cells;
    const std::int64_t* image_offsets;
    const std::int32_t* image_shifts;
    const double* reach_boxes;
    const std::int32_t* cell_offsets;
    const std::int32_t* structure_grids;
    const double* grid_origins;
    const double* grid_cell_sizes;
    std::int32_t* entry_atoms;
    std::int32_t* entry_shifts;
    double* entry_positions;
    std::int32_t* item_cells;
    std::int32_t* cell_counts;  // null in the sparse layout
    std::int32_t* entry_order;  // sparse layout: entry indices to sort along with the cells; else null
};

// Image entry e: its atom, shift and position; an entry that lies farther
// than the cutoff from the box of its structure's atoms (so from every atom
// that could pair with it) is left out of the grid (cell -1), which changes
// no row; every other entry is counted in its grid cell.
__device__ __forceinline__ void bin_canonical_graph_entry(const CanonicalBinning& g, std::int64_t e) {
    const std::int32_t s = find_offset_row(g.entry_offsets, g.n_structures, e);
    const std::int64_t local = e - g.entry_offsets[s];
    const std::int64_t atoms = g.atom_offsets[s + 1] - g.atom_offsets[s];
    const std::int64_t image = local / atoms;
    const std::int64_t atom = local % atoms;
    const std::int32_t* shift = g.image_shifts + 3 * (g.image_offsets[s] + image);
    const std::int32_t a = shift[0];
    const std::int32_t b = shift[1];
    const std::int32_t c = shift[2];
    const std::int64_t j = g.atom_offsets[s] + atom;
    const double* rj = g.search_positions + 3 * j;
    const double* cell = g.cells + 9 * static_cast<std::int64_t>(s);
    const double* box = g.reach_boxes + 6 * static_cast<std::int64_t>(s);
    double p[3];
    bool outside = false;
    for (int k = 0; k < 3; ++k) {
        p[k] = image_coordinate(rj, cell, a, b, c, k);
        outside = outside || !(p[k] >= box[k] && p[k] <= box[3 + k]);
    }
    if (outside) {
        g.item_cells[e] = -1;
        return;
    }
    const std::int32_t* fold = g.position_folds + 3 * j;
    g.entry_atoms[e] = static_cast<std::int32_t>(j);
    // Shift of this image relative to the caller's position of j.
    g.entry_shifts[3 * e] = a - fold[0];
    g.entry_shifts[3 * e + 1] = b - fold[1];
    g.entry_shifts[3 * e + 2] = c - fold[2];
    for (int k = 0; k < 3; ++k) {
        g.entry_positions[3 * e + k] = p[k];
    }
    const std::int32_t* grid = g.structure_grids + 4 * static_cast<std::int64_t>(s);
    const double* lo = g.grid_origins + 3 * static_cast<std::int64_t>(s);
    const double* size = g.grid_cell_sizes + 3 * static_cast<std::int64_t>(s);
    const std::int64_t cx = grid_coordinate(p[0], lo[0], size[0], grid[0]);
    const std::int64_t cy = grid_coordinate(p[1], lo[1], size[1], grid[1]);
    const std::int64_t cz = grid_coordinate(p[2], lo[2], size[2], grid[2]);
    const auto global = static_cast<std::int32_t>(g.cell_offsets[s] + cx + grid[0] * (cy + grid[1] * cz));
    g.item_cells[e] = global;
    if (g.cell_counts != nullptr) {
        atomicAdd(g.cell_counts + global, 1);
    }
}

// kEntriesPerThread consecutive image entries per thread.
__global__ void __launch_bounds__(kGraphBlock) bin_canonical_graph_entries_kernel(CanonicalBinning args) {
    const std::int64_t first =
        (static_cast<std::int64_t>(blockIdx.x) * static_cast<std::int64_t>(blockDim.x) + threadIdx.x) *
        kEntriesPerThread;
    for (std::int64_t e = first; e < first + kEntriesPerThread && e < args.n_entries; ++e) {
        bin_canonical_graph_entry(args, e);
        if (args.entry_order != nullptr) {
            args.entry_order[e] = static_cast<std::int32_t>(e);
        }
    }
}

// Puts each binned entry into its cell's range of cell_items (in no
// particular order yet); the counts return to 0.
__global__ void __launch_bounds__(kGraphBlock)
    place_canonical_graph_entries_kernel(std::int32_t n_entries, const std::int32_t* item_cells,
                                         const std::int32_t* cell_starts, std::int32_t* cell_counts,
                                         std::int32_t* cell_items) {
    const std::int64_t first =
        (static_cast<std::int64_t>(blockIdx.x) * static_cast<std::int64_t>(blockDim.x) + threadIdx.x) *
        kEntriesPerThread;
    for (std::int64_t e = first; e < first + kEntriesPerThread && e < n_entries; ++e) {
        const std::int32_t cell = item_cells[e];
        if (cell >= 0) {
            const std::int32_t slot = atomicSub(cell_counts + cell, 1) - 1;
            cell_items[cell_starts[cell] + slot] = static_cast<std::int32_t>(e);
        }
    }
}

// Cells shorter than this are ordered by insertion, longer ones by merges.
constexpr std::int32_t kCellInsertionRun = 32;

// One thread per grid cell: its entries in ascending entry index, merged
// through `spare` (as long as cell_items) when the cell is long.
__global__ void __launch_bounds__(kGraphBlock)
    order_canonical_graph_cells_kernel(std::int32_t n_cells, const std::int32_t* cell_starts,
                                       std::int32_t* cell_items, std::int32_t* spare) {
    const std::int64_t cell =
        static_cast<std::int64_t>(blockIdx.x) * static_cast<std::int64_t>(blockDim.x) + threadIdx.x;
    if (cell >= n_cells) {
        return;
    }
    const std::int32_t first = cell_starts[cell];
    const std::int32_t count = cell_starts[cell + 1] - first;
    std::int32_t* items = cell_items + first;
    // 32-bit indices (a cell holds fewer than 2^31 entries), every step
    // written so that it cannot overflow.
    for (std::int32_t start = 0; start < count;) {
        const std::int32_t end = count - start > kCellInsertionRun ? start + kCellInsertionRun : count;
        for (std::int32_t k = start + 1; k < end; ++k) {
            const std::int32_t held = items[k];
            std::int32_t m = k;
            while (m > start && items[m - 1] > held) {
                items[m] = items[m - 1];
                --m;
            }
            items[m] = held;
        }
        start = end;
    }
    if (count <= kCellInsertionRun) {
        return;
    }
    std::int32_t* from = items;
    std::int32_t* to = spare + first;
    for (std::int32_t width = kCellInsertionRun; width < count;) {
        for (std::int32_t lo = 0; lo < count;) {
            const std::int32_t mid = width < count - lo ? lo + width : count;
            const std::int32_t hi = width < count - mid ? mid + width : count;
            std::int32_t x = lo;
            std::int32_t y = mid;
            std::int32_t out = lo;
            while (x < mid && y < hi) {
                to[out++] = from[y] < from[x] ? from[y++] : from[x++];
            }
            while (x < mid) {
                to[out++] = from[x++];
            }
            while (y < hi) {
                to[out++] = from[y++];
            }
            lo = hi;
        }
        std::int32_t* held = from;
        from = to;
        to = held;
        width = width < count - width ? 2 * width : count;
    }
    if (from != items) {
        for (std::int32_t k = 0; k < count; ++k) {
            items[k] = from[k];
        }
    }
}

struct CanonicalSearch {
    std::int32_t n_atoms;
    const double* positions;         // the caller's positions
    const double* search_positions;  // positions after folding (the caller's when not folded)
    const std::int32_t* position_folds;
    const double* cells;
    const std::int32_t* structure_of_atom;
    const std::int32_t* entry_atoms;
    const std::int32_t* entry_shifts;
    const std::int32_t* cell_offsets;
    const std::int32_t* structure_grids;
    const double* grid_origins;
    const double* grid_cell_sizes;
    const std::int32_t* cell_starts;  // dense layout: start of each cell's entries
    const std::int32_t* cell_keys;    // sparse layout: cell of each sorted entry, ascending
    const std::int32_t* cell_items;   // entries in cell order, each cell's in entry order
    std::int32_t n_entries;
    double cutoff;
    double cutoff2;
    bool self_pairs;
    bool inclusive_cutoff;
};

__device__ __forceinline__ double square(double x) {
    return x * x;
}

// First position in keys[lo, n) whose key is not below `key` (n if none).
__device__ __forceinline__ std::int32_t first_key_at_least(const std::int32_t* keys, std::int32_t lo,
                                                           std::int32_t n, std::int32_t key) {
    std::int32_t hi = n;
    while (lo < hi) {
        const std::int32_t mid = lo + (hi - lo) / 2;
        if (keys[mid] < key) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

// Distance along one axis from coordinate q to grid cell c of n (0 inside
// it); the first and last cells reach out without end.
__device__ __forceinline__ double cell_gap(double q, double lo, double size, std::int32_t c, std::int32_t n) {
    if (c > 0 && q < lo + c * size) {
        return lo + c * size - q;
    }
    if (c < n - 1 && q > lo + (c + 1) * size) {
        return q - (lo + (c + 1) * size);
    }
    return 0.0;
}

// One image entry e as a candidate neighbor of atom i: the reported shift
// adds back the folds of both atoms, and the vector is taken from the
// caller's positions.
template <typename Visit>
__device__ __forceinline__ void visit_canonical_entry(const CanonicalSearch& g, std::int32_t i, const double* ri,
                                                      const std::int32_t* fold, const double* cell, std::int64_t e,
                                                      Visit& visit) {
    const std::int32_t j = g.entry_atoms[e];
    const std::int32_t a = g.entry_shifts[3 * e] + fold[0];
    const std::int32_t b = g.entry_shifts[3 * e + 1] + fold[1];
    const std::int32_t c = g.entry_shifts[3 * e + 2] + fold[2];
    const double* rj = g.positions + 3 * static_cast<std::int64_t>(j);
    const GraphCandidate pair =
        graph_candidate(i, j, ri, rj, cell, a, b, c, g.cutoff2, g.self_pairs, g.inclusive_cutoff);
    if (pair.accepted) {
        visit(j, a, b, c, pair.dx, pair.dy, pair.dz, pair.d2);
    }
}

// Atom i walks the (up to) 27 grid cells around its own, z slowest and x
// fastest, and the entries of each cell in entry order.
template <bool kSparseCells, typename Visit>
__device__ __forceinline__ void visit_canonical_pairs(const CanonicalSearch& g, std::int32_t i, Visit& visit) {
    const std::int32_t s = g.structure_of_atom[i];
    const double* ri = g.positions + 3 * static_cast<std::int64_t>(i);
    const double* qi = g.search_positions + 3 * static_cast<std::int64_t>(i);
    const std::int32_t* fold = g.position_folds + 3 * static_cast<std::int64_t>(i);
    const std::int32_t* grid = g.structure_grids + 4 * static_cast<std::int64_t>(s);
    const double* lo = g.grid_origins + 3 * static_cast<std::int64_t>(s);
    const double* size = g.grid_cell_sizes + 3 * static_cast<std::int64_t>(s);
    const double* cell = g.cells + 9 * static_cast<std::int64_t>(s);
    const std::int32_t nx = grid[0];
    const std::int32_t ny = grid[1];
    const std::int32_t nz = grid[2];
    const std::int32_t cx = grid_coordinate(qi[0], lo[0], size[0], nx);
    const std::int32_t cy = grid_coordinate(qi[1], lo[1], size[1], ny);
    const std::int32_t cz = grid_coordinate(qi[2], lo[2], size[2], nz);
    const std::int64_t base = g.cell_offsets[s];
    const std::int32_t z_end = cz + 1 < nz - 1 ? cz + 1 : nz - 1;
    const std::int32_t y_end = cy + 1 < ny - 1 ? cy + 1 : ny - 1;
    const std::int32_t x_end = cx + 1 < nx - 1 ? cx + 1 : nx - 1;
    // A neighbouring cell whose box lies farther than the cutoff from the
    // atom holds no pair and is passed over. Distances to a box are bounds,
    // taken with a margin far above their rounding; the first and last cells
    // along an axis also hold the entries clamped into them, so they reach
    // out without end.
    // Bit (dz + 1) 9 + (dy + 1) 3 + (dx + 1) set for the neighbouring cells
    // within reach, worked out before the walk.
    std::uint32_t within = 0;
    {
        const double reach = g.cutoff + 1e-7 * (g.cutoff + fabs(qi[0]) + fabs(qi[1]) + fabs(qi[2]));
        const double reach2 = reach * reach;
        for (int dz = -1; dz <= 1; ++dz) {
            const double gz = square(cell_gap(qi[2], lo[2], size[2], cz + dz, nz));
            for (int dy = -1; dy <= 1; ++dy) {
                const double gyz = gz + square(cell_gap(qi[1], lo[1], size[1], cy + dy, ny));
                for (int dx = -1; dx <= 1; ++dx) {
                    if (gyz + square(cell_gap(qi[0], lo[0], size[0], cx + dx, nx)) <= reach2) {
                        within |= 1u << ((dz + 1) * 9 + (dy + 1) * 3 + (dx + 1));
                    }
                }
            }
        }
    }
    const std::int32_t x_first = cx > 0 ? cx - 1 : 0;
    for (std::int32_t z = cz > 0 ? cz - 1 : 0; z <= z_end; ++z) {
        for (std::int32_t y = cy > 0 ? cy - 1 : 0; y <= y_end; ++y) {
            const std::int64_t row = base + static_cast<std::int64_t>(nx) * (y + static_cast<std::int64_t>(ny) * z);
            const int row_bit = (z - cz + 1) * 9 + (y - cy + 1) * 3 + 1 - cx;  // bit of cell x: row_bit + x
            if constexpr (kSparseCells) {
                // The cells of a row hold consecutive keys (below the cell
                // total, so within int32): one search finds the row's first
                // entry, the others follow in cell and then entry order.
                const auto row_key = static_cast<std::int32_t>(row);
                for (std::int32_t k = first_key_at_least(g.cell_keys, 0, g.n_entries, row_key + x_first);
                     k < g.n_entries; ++k) {
                    const std::int32_t x = g.cell_keys[k] - row_key;
                    if (x > x_end) {
                        break;
                    }
                    if ((within >> (row_bit + x) & 1u) != 0) {
                        visit_canonical_entry(g, i, ri, fold, cell, g.cell_items[k], visit);
                    }
                }
            } else {
                for (std::int32_t x = x_first; x <= x_end; ++x) {
                    if ((within >> (row_bit + x) & 1u) == 0) {
                        continue;
                    }
                    const std::int32_t last = g.cell_starts[row + x + 1];
                    for (std::int32_t k = g.cell_starts[row + x]; k < last; ++k) {
                        visit_canonical_entry(g, i, ri, fold, cell, g.cell_items[k], visit);
                    }
                }
            }
        }
    }
}

// Each layout has its own search kernels (one lookup each, so that neither
// carries the other's registers).
template <bool kSparseCells>
__global__ void __launch_bounds__(kGraphBlock)
    count_canonical_graph_neighbors_kernel(CanonicalSearch g, std::int32_t* neighbor_counts,
                                           std::int32_t* overflow_flag) {
    const std::int64_t i =
        static_cast<std::int64_t>(blockIdx.x) * static_cast<std::int64_t>(blockDim.x) + threadIdx.x;
    if (i >= g.n_atoms) {
        return;
    }
    std::int64_t count = 0;
    auto visit = [&](std::int32_t, std::int32_t, std::int32_t, std::int32_t, double, double, double, double) {
        ++count;
    };
    visit_canonical_pairs<kSparseCells>(g, static_cast<std::int32_t>(i), visit);
    if (count > kInt32Max) {
        atomicExch(overflow_flag, 1);
        neighbor_counts[i] = static_cast<std::int32_t>(kInt32Max);
    } else {
        neighbor_counts[i] = static_cast<std::int32_t>(count);
    }
}

template <bool kSparseCells>
__global__ void __launch_bounds__(kGraphBlock)
    fill_canonical_graph_neighbors_kernel(CanonicalSearch g, const std::int64_t* offsets, std::int32_t* neighbors,
                                          std::int32_t* shifts, double* vectors, double* distances,
                                          std::int32_t* overflow_flag) {
    const std::int64_t i =
        static_cast<std::int64_t>(blockIdx.x) * static_cast<std::int64_t>(blockDim.x) + threadIdx.x;
    if (i >= g.n_atoms) {
        return;
    }
    std::int64_t position = offsets[i];
    const std::int64_t row_end = offsets[i + 1];
    auto visit = [&](std::int32_t j, std::int32_t a, std::int32_t b, std::int32_t c, double dx, double dy, double dz,
                     double d2) {
        if (position >= row_end) {
            atomicExch(overflow_flag, 1);
            return;
        }
        neighbors[position] = j;
        shifts[3 * position] = a;
        shifts[3 * position + 1] = b;
        shifts[3 * position + 2] = c;
        vectors[3 * position] = dx;
        vectors[3 * position + 1] = dy;
        vectors[3 * position + 2] = dz;
        distances[position] = d2;
        ++position;
    };
    visit_canonical_pairs<kSparseCells>(g, static_cast<std::int32_t>(i), visit);
}

// The search of one cell layout: each atom's pairs counted, the pair arrays
// sized, then filled. Returns the pair total, the largest row in `largest`.
template <bool kSparseCells>
std::int64_t search_canonical_graph(NeighborGraph& graph, ExecutionContext& context, const CanonicalSearch& search,
                                    CanonicalScratch& scratch, std::int64_t n_atoms, std::int32_t* largest) {
    cudaStream_t stream = context.stream;
    ORBELIX_LAUNCH_THREADS(count_canonical_graph_neighbors_kernel<kSparseCells>, n_atoms, kGraphBlock, stream,
                           "CUDA canonical graph neighbor count failed", search, scratch.neighbor_counts.data(),
                           scratch.overflow_flag.data());
    const std::int64_t total = size_pair_arrays(graph, context, n_atoms, scratch.neighbor_counts.data(),
                                                scratch.overflow_flag.data(), "canonical graph", largest);
    if (total > 0) {
        ORBELIX_LAUNCH_THREADS(fill_canonical_graph_neighbors_kernel<kSparseCells>, n_atoms, kGraphBlock, stream,
                               "CUDA canonical graph neighbor fill failed", search, graph.offsets.data(),
                               graph.neighbors.data(), graph.shifts.data(), graph.vectors.data(),
                               graph.distances.data(), scratch.overflow_flag.data());
    }
    return total;
}

// Folds the atoms of one periodic structure into its cell when their
// fractional coordinates spread over more than one cell along some axis;
// otherwise the positions stay as given (and the folds zero).
void fold_structure_positions(const StructureBatchView& view, std::int64_t s, const double* inverse,
                              CanonicalGrids& grids) {
    const std::int64_t start = view.offsets[s];
    const std::int64_t end = view.offsets[s + 1];
    double lowest[3] = {0.0, 0.0, 0.0};
    double highest[3] = {0.0, 0.0, 0.0};
    for (std::int64_t atom = start; atom < end; ++atom) {
        const double* r = view.positions + 3 * atom;
        for (int k = 0; k < 3; ++k) {
            const double u = fractional_coordinate(r, inverse, k);
            if (atom == start || u < lowest[k]) {
                lowest[k] = u;
            }
            if (atom == start || u > highest[k]) {
                highest[k] = u;
            }
        }
    }
    // Within one cell's spread the scanned image ranges already reach every
    // pair, and the positions are used as given.
    if (highest[0] - lowest[0] <= 1.0 && highest[1] - lowest[1] <= 1.0 && highest[2] - lowest[2] <= 1.0) {
        return;
    }
    const double* cell = view.cells + 9 * s;
    for (std::int64_t atom = start; atom < end; ++atom) {
        const double* r = view.positions + 3 * atom;
        std::int32_t fold[3];
        for (int k = 0; k < 3; ++k) {
            const double u = std::floor(fractional_coordinate(r, inverse, k));
            // The shifts of the pairs must stay within int32 after the folds
            // of two atoms are added back.
            if (!(std::fabs(u) < kMaxFold)) {
                throw std::invalid_argument("CUDA VELK periodic image range is too large");
            }
            fold[k] = static_cast<std::int32_t>(u);
        }
        for (int k = 0; k < 3; ++k) {
            grids.folds[3 * atom + k] = fold[k];
            grids.search_positions[3 * atom + k] = r[k] - lattice_translation(cell, fold[0], fold[1], fold[2], k);
        }
    }
}

// Grid of one structure over all its image entries (cells at least one
// cutoff wide), from the positions the search uses.
void compute_structure_grid(const StructureBatchView& view, std::int64_t s, const std::int32_t* ranges, bool periodic,
                            double cutoff, CanonicalGrids& grids) {
    const std::int64_t start = view.offsets[s];
    const std::int64_t end = view.offsets[s + 1];
    double* origin = grids.origins.data() + 3 * s;
    double* size = grids.cell_sizes.data() + 3 * s;
    std::int32_t* dims = grids.dims.data() + 3 * s;
    if (end <= start) {
        for (int k = 0; k < 3; ++k) {
            origin[k] = 0.0;
            size[k] = cutoff;
            dims[k] = 1;
        }
        return;
    }
    const double* cell = view.cells + 9 * s;
    for (int k = 0; k < 3; ++k) {
        double lowest = grids.search_positions[3 * start + k];
        double highest = lowest;
        for (std::int64_t atom = start + 1; atom < end; ++atom) {
            const double value = grids.search_positions[3 * atom + k];
            lowest = std::min(lowest, value);
            highest = std::max(highest, value);
        }
        double pad = 0.0;
        if (periodic) {
            pad = (std::fabs(cell[k]) * ranges[0] + std::fabs(cell[3 + k]) * ranges[1]) +
                  std::fabs(cell[6 + k]) * ranges[2];
        }
        // Entries within the cutoff of an atom lie within the cutoff of this
        // box; the margin covers the rounding of their positions.
        const double margin = cutoff * (1.0 + 1e-8) + 1e-8 * (std::fabs(lowest) + std::fabs(highest) + pad);
        grids.reach_boxes[6 * s + k] = lowest - margin;
        grids.reach_boxes[6 * s + 3 + k] = highest + margin;
        const double lo = (lowest - pad) - 1e-10;
        const double width = (highest + pad + 1e-10) - lo;
        const double q = width / cutoff;
        if (!std::isfinite(q) || q > 2147483647.0) {
            throw std::invalid_argument("CUDA canonical graph dimensions are too large");
        }
        std::int32_t n = static_cast<std::int32_t>(q);
        if (n < 1) {
            n = 1;
        }
        origin[k] = lo;
        size[k] = std::max(width / n, cutoff);
        dims[k] = n;
    }
}

// Host plan of the canonical grid: for each structure its image entries
// (only the images kept by keep_reachable_images), its grid cells and the
// images whose entries can reach its atoms.
struct CanonicalPlan {
    std::vector<std::int64_t> entry_offsets;
    std::vector<std::int32_t> structure_of_atom;
    std::vector<std::int32_t> cell_offsets;
    std::vector<std::int32_t> structure_grids;
    std::vector<std::int64_t> image_offsets;
    std::vector<std::int32_t> image_shifts;
    std::int64_t entry_total = 0;
    std::int64_t cell_total = 0;
};

// A pair takes its index, shift, vector and squared distance.
constexpr double kCanonicalPairBytes = 4 * sizeof(std::int32_t) + 4 * sizeof(double);

// Cells of every structure's grid, with the index limits of the entries of
// all images in the ranges and of the cells checked.
CanonicalPlan plan_canonical_cells(const StructureBatchView& view, const GraphSetup& setup,
                                   const CanonicalGrids& grids) {
    const std::vector<std::int32_t>& image_ranges = setup.image_ranges;
    const std::int64_t S = view.n_structures;
    const std::int64_t N = view.n_atoms;
    CanonicalPlan plan;
    plan.entry_offsets.assign(static_cast<std::size_t>(S + 1), 0);
    plan.structure_of_atom.assign(static_cast<std::size_t>(N), 0);
    plan.cell_offsets.assign(static_cast<std::size_t>(S + 1), 0);
    plan.structure_grids.assign(static_cast<std::size_t>(4 * S), 0);
    std::int64_t entry_total = 0;  // of every image in the ranges
    std::int64_t cell_total = 0;
    for (std::int64_t s = 0; s < S; ++s) {
        const std::int32_t* ranges = image_ranges.data() + 3 * s;
        const std::int64_t images = (2 * std::int64_t{ranges[0]} + 1) * (2 * std::int64_t{ranges[1]} + 1) *
                                    (2 * std::int64_t{ranges[2]} + 1);
        const std::int64_t atoms = view.offsets[s + 1] - view.offsets[s];
        std::int64_t entries = 0;
        if (!multiply_checked(images, atoms, &entries)) {
            throw CudaOutOfMemory("CUDA canonical graph image expansion is too large");
        }
        if (entries >= kIndexLimit - entry_total) {
            throw CudaOutOfMemory("CUDA canonical graph is too large");
        }
        entry_total += entries;
        const std::int32_t* dims = grids.dims.data() + 3 * s;
        std::int64_t plane = 0;
        std::int64_t cells = 0;
        if (!multiply_checked(dims[0], dims[1], &plane) || !multiply_checked(plane, dims[2], &cells) || cells < 1 ||
            cells > kInt32Max || cells > kInt32Max - cell_total) {
            throw CudaOutOfMemory("CUDA canonical graph cell-list index space is too large");
        }
        cell_total += cells;
        plan.cell_offsets[s + 1] = static_cast<std::int32_t>(cell_total);
        plan.structure_grids[4 * s] = dims[0];
        plan.structure_grids[4 * s + 1] = dims[1];
        plan.structure_grids[4 * s + 2] = dims[2];
        plan.structure_grids[4 * s + 3] = static_cast<std::int32_t>(cells);
        for (std::int64_t atom = view.offsets[s]; atom < view.offsets[s + 1]; ++atom) {
            plan.structure_of_atom[atom] = static_cast<std::int32_t>(s);
        }
    }
    if (entry_total == 0) {
        throw std::runtime_error("CUDA canonical graph has no device entries");
    }
    plan.entry_total = entry_total;
    plan.cell_total = cell_total;
    return plan;
}

// The images that can hold an entry of the reach box (the translations no
// longer than the box along each axis), in image order: entries of the
// others would only be left out of the grid, so the work and memory of the
// entries follow the box rather than the ranges. With `count_many`, a
// structure with more than kShiftsListedAtOnce shifts to examine has its
// images only counted, not listed into plan.image_shifts. Returns whether
// any was.
bool keep_reachable_images(const StructureBatchView& view, const GraphSetup& setup, const CanonicalGrids& grids,
                           CanonicalPlan& plan, bool count_many) {
    const std::int64_t S = view.n_structures;
    plan.image_offsets.assign(static_cast<std::size_t>(S + 1), 0);
    plan.image_shifts.clear();
    bool counted = false;
    std::int64_t kept_total = 0;
    for (std::int64_t s = 0; s < S; ++s) {
        const std::int64_t atoms = view.offsets[s + 1] - view.offsets[s];
        std::int64_t images = 0;
        if (atoms > 0 && view.pbc[3 * s] == 1) {
            const double* box = grids.reach_boxes.data() + 6 * s;
            double high[3];
            double low[3];
            for (int k = 0; k < 3; ++k) {
                high[k] = box[3 + k] - box[k];
                low[k] = -high[k];
            }
            const double* cell = view.cells + 9 * s;
            const ReducedLattice& lattice = setup.lattices[static_cast<std::size_t>(s)];
            const std::int32_t* ranges = setup.image_ranges.data() + 3 * s;
            const LatticeShiftBox shift_box(cell, lattice, ranges, low, high);
            if (count_many && shift_box.examined() > kShiftsListedAtOnce) {
                images = count_lattice_shifts_in_box(cell, lattice, ranges, low, high);
                counted = true;
            } else {
                const auto shifts = lattice_shifts_in_box(cell, lattice, ranges, low, high, shift_box);
                for (const auto& shift : shifts) {
                    plan.image_shifts.insert(plan.image_shifts.end(), shift.begin(), shift.end());
                }
                images = static_cast<std::int64_t>(shifts.size());
            }
        } else if (atoms > 0) {
            plan.image_shifts.insert(plan.image_shifts.end(), {0, 0, 0});
            images = 1;
        }
        plan.image_offsets[s + 1] = plan.image_offsets[s] + images;
        kept_total += images * atoms;
        plan.entry_offsets[s + 1] = kept_total;
    }
    plan.entry_total = kept_total;
    return counted;
}

// Bytes the entries of the plan take on the device, and those that the
// entry arrays already hold and give back when they grow.
double entry_bytes(const CanonicalPlan& plan) {
    return (5 * sizeof(std::int32_t) + 3 * sizeof(std::int32_t) + 3 * sizeof(double)) *
               static_cast<double>(plan.entry_total) +
           sizeof(std::int64_t) * static_cast<double>(plan.image_offsets.size()) +
           sizeof(std::int32_t) * 3.0 * static_cast<double>(plan.image_offsets.back());
}

double held_entry_bytes(const CanonicalScratch& scratch) {
    return sizeof(std::int32_t) * static_cast<double>(scratch.entry_atoms.capacity() + scratch.entry_shifts.capacity() +
                                                      scratch.cell_items.capacity() + scratch.sort_keys.capacity() +
                                                      scratch.item_cells.capacity() + scratch.image_shifts.capacity()) +
           sizeof(double) * static_cast<double>(scratch.entry_positions.capacity() + scratch.image_offsets.capacity());
}

// The entries take their memory before the pairs do: the pairs must also
// fit in what the entries leave of the memory `held` by the pair arrays.
void require_entry_storage(const CanonicalScratch& scratch, const StructureBatchView& view, const GraphSetup& setup,
                           double cutoff, const CanonicalPlan& plan, double held) {
    require_pair_storage(view, setup, cutoff, PairPositions::folded,
                         held - std::max(0.0, entry_bytes(plan) - held_entry_bytes(scratch)), kCanonicalPairBytes,
                         "CUDA canonical graph storage is too large");
}

// Device memory of the entries, the grids and the search; the cell counts
// and starts only in the dense layout.
void reserve_canonical_scratch(NeighborGraph& graph, CanonicalScratch& scratch, const CanonicalPlan& plan,
                               std::uint64_t n, std::uint64_t s, bool sparse) {
    const auto e = static_cast<std::uint64_t>(plan.entry_total);
    const auto c = static_cast<std::uint64_t>(plan.cell_total);
    scratch.structure_of_atom.reserve(n, kGraphWorkspacePhrases);
    scratch.entry_offsets.reserve(s + 1, kGraphWorkspacePhrases);
    scratch.entry_atoms.reserve(e, kGraphWorkspacePhrases);
    scratch.entry_shifts.reserve(3 * e, kGraphWorkspacePhrases);
    scratch.entry_positions.reserve(3 * e, kGraphWorkspacePhrases);
    scratch.image_offsets.reserve(s + 1, kGraphWorkspacePhrases);
    scratch.image_shifts.reserve(plan.image_shifts.size(), kGraphWorkspacePhrases);
    scratch.grid_origins.reserve(3 * s, kGraphWorkspacePhrases);
    scratch.grid_cell_sizes.reserve(3 * s, kGraphWorkspacePhrases);
    scratch.search_positions.reserve(3 * n, kGraphWorkspacePhrases);
    scratch.position_folds.reserve(3 * n, kGraphWorkspacePhrases);
    scratch.cell_offsets.reserve(s + 1, kGraphWorkspacePhrases);
    scratch.structure_grids.reserve(4 * s, kGraphWorkspacePhrases);
    if (!sparse) {
        // One count past the last cell stays 0: the exclusive scan over C + 1
        // counts ends with the total of the binned entries.
        scratch.cell_counts.reserve(c + 1, kGraphWorkspacePhrases);
        scratch.cell_starts.reserve(c + 1, kGraphWorkspacePhrases);
        scratch.item_cells.reserve(e, kGraphWorkspacePhrases);
    }
    scratch.cell_items.reserve(e, kGraphWorkspacePhrases);
    scratch.sort_keys.reserve(e, kGraphWorkspacePhrases);
    scratch.reach_boxes.reserve(6 * s, kGraphWorkspacePhrases);
    scratch.neighbor_counts.reserve(n, kGraphWorkspacePhrases);
    scratch.overflow_flag.reserve(1, kGraphWorkspacePhrases);
    graph.offsets.reserve(n + 1, kGraphWorkspacePhrases);
}

// The host plan and grids onto the device; the counts and the overflow flag
// cleared.
void upload_canonical_plan(CanonicalScratch& scratch, const CanonicalPlan& plan, const CanonicalGrids& grids,
                           std::uint64_t n, std::uint64_t s, bool sparse, cudaStream_t stream) {
    const auto c = static_cast<std::uint64_t>(plan.cell_total);
    upload_graph_array(scratch.structure_of_atom, plan.structure_of_atom.data(), n, stream);
    upload_graph_array(scratch.entry_offsets, plan.entry_offsets.data(), s + 1, stream);
    upload_graph_array(scratch.image_offsets, plan.image_offsets.data(), s + 1, stream);
    upload_graph_array(scratch.image_shifts, plan.image_shifts.data(), plan.image_shifts.size(), stream);
    upload_graph_array(scratch.grid_origins, grids.origins.data(), 3 * s, stream);
    upload_graph_array(scratch.grid_cell_sizes, grids.cell_sizes.data(), 3 * s, stream);
    upload_graph_array(scratch.search_positions, grids.search_positions.data(), 3 * n, stream);
    upload_graph_array(scratch.position_folds, grids.folds.data(), 3 * n, stream);
    upload_graph_array(scratch.cell_offsets, plan.cell_offsets.data(), s + 1, stream);
    upload_graph_array(scratch.structure_grids, plan.structure_grids.data(), 4 * s, stream);
    upload_graph_array(scratch.reach_boxes, grids.reach_boxes.data(), 6 * s, stream);

    if (!sparse) {
        check_cuda(cudaMemsetAsync(scratch.cell_counts.data(), 0, (c + 1) * sizeof(std::int32_t), stream),
                   "could not clear CUDA canonical graph cell counts");
    }
    check_cuda(cudaMemsetAsync(scratch.overflow_flag.data(), 0, sizeof(std::int32_t), stream),
               "could not clear CUDA canonical graph overflow");
}

// Dense: entries binned in their cells (counted with atomics), placed by the
// scanned counts, then put in entry order within each cell: the order a
// stable sort by cell gives. Sparse: that stable sort itself, of the
// entries' cells (entries left out of the grid have cell -1 and sort first,
// where no search reaches them).
void bin_canonical_entries(CanonicalScratch& scratch, const DeviceBatch& batch, const CanonicalPlan& plan,
                           bool sparse, cudaStream_t stream) {
    const std::int64_t E = plan.entry_total;
    const std::int64_t C = plan.cell_total;
    const auto n_entries = static_cast<std::int32_t>(E);
    const auto n_cells = static_cast<std::int32_t>(C);
    CanonicalBinning binning{};
    binning.n_entries = n_entries;
    binning.n_structures = static_cast<std::int32_t>(plan.entry_offsets.size() - 1);
    binning.entry_offsets = scratch.entry_offsets.data();
    binning.atom_offsets = batch.offsets.data();
    binning.search_positions = scratch.search_positions.data();
    binning.position_folds = scratch.position_folds.data();
    binning.cells = batch.cells.data();
    binning.image_offsets = scratch.image_offsets.data();
    binning.image_shifts = scratch.image_shifts.data();
    binning.reach_boxes = scratch.reach_boxes.data();
    binning.cell_offsets = scratch.cell_offsets.data();
    binning.structure_grids = scratch.structure_grids.data();
    binning.grid_origins = scratch.grid_origins.data();
    binning.grid_cell_sizes = scratch.grid_cell_sizes.data();
    binning.entry_atoms = scratch.entry_atoms.data();
    binning.entry_shifts = scratch.entry_shifts.data();
    binning.entry_positions = scratch.entry_positions.data();
    binning.item_cells = sparse ? scratch.sort_keys.data() : scratch.item_cells.data();
    binning.cell_counts = sparse ? nullptr : scratch.cell_counts.data();
    binning.entry_order = sparse ? scratch.cell_items.data() : nullptr;
    const std::int64_t entry_threads = (E + kEntriesPerThread - 1) / kEntriesPerThread;
    ORBELIX_LAUNCH_THREADS(bin_canonical_graph_entries_kernel, entry_threads, kGraphBlock, stream,
                           "CUDA canonical graph expansion failed", binning);
    if (sparse) {
        algorithms::stable_sort_by_key(scratch.sort_keys.data(), scratch.cell_items.data(), E, stream);
    } else {
        algorithms::exclusive_scan(scratch.cell_counts.data(), scratch.cell_starts.data(), C + 1, stream);
        ORBELIX_LAUNCH_THREADS(place_canonical_graph_entries_kernel, entry_threads, kGraphBlock, stream,
                               "CUDA canonical graph cell assignment failed", n_entries, scratch.item_cells.data(),
                               scratch.cell_starts.data(), scratch.cell_counts.data(), scratch.cell_items.data());
        ORBELIX_LAUNCH_THREADS(order_canonical_graph_cells_kernel, C, kGraphBlock, stream,
                               "CUDA canonical graph cell ordering failed", n_cells, scratch.cell_starts.data(),
                               scratch.cell_items.data(), scratch.sort_keys.data());
    }
}

// Each atom's pairs found among the binned entries: counted, sized and
// filled; the graph's CSR shape set.
void search_canonical_entries(NeighborGraph& graph, ExecutionContext& context, CanonicalScratch& scratch,
                              const DeviceBatch& batch, const GraphRequest& request, const CanonicalPlan& plan,
                              std::int64_t N, bool sparse) {
    CanonicalSearch search{};
    search.n_atoms = static_cast<std::int32_t>(N);
    search.positions = batch.positions.data();
    search.search_positions = scratch.search_positions.data();
    search.position_folds = scratch.position_folds.data();
    search.cells = batch.cells.data();
    search.structure_of_atom = scratch.structure_of_atom.data();
    search.entry_atoms = scratch.entry_atoms.data();
    search.entry_shifts = scratch.entry_shifts.data();
    search.cell_offsets = scratch.cell_offsets.data();
    search.structure_grids = scratch.structure_grids.data();
    search.grid_origins = scratch.grid_origins.data();
    search.grid_cell_sizes = scratch.grid_cell_sizes.data();
    search.cell_starts = sparse ? nullptr : scratch.cell_starts.data();
    search.cell_keys = sparse ? scratch.sort_keys.data() : nullptr;
    search.cell_items = scratch.cell_items.data();
    search.n_entries = static_cast<std::int32_t>(plan.entry_total);
    search.cutoff = request.cutoff;
    search.cutoff2 = request.cutoff * request.cutoff;
    search.self_pairs = request.self_pairs;
    search.inclusive_cutoff = request.inclusive_cutoff;
    std::int32_t largest = 0;
    const std::int64_t total = sparse ? search_canonical_graph<true>(graph, context, search, scratch, N, &largest)
                                      : search_canonical_graph<false>(graph, context, search, scratch, N, &largest);
    graph.set_csr_shape(total, largest);
}

}  // namespace

void prepare_canonical_structure(const StructureBatchView& view, std::int64_t s, const std::int32_t* ranges,
                                 const double* inverse, bool periodic, double cutoff, CanonicalGrids& grids) {
    if (periodic) {
        fold_structure_positions(view, s, inverse, grids);
    }
    compute_structure_grid(view, s, ranges, periodic, cutoff, grids);
}

void build_canonical_graph(NeighborGraph& graph, ExecutionContext& context, DeviceBatch& batch,
                           const StructureBatchView& view, const GraphRequest& request, const GraphSetup& setup,
                           const CanonicalGrids& grids) {
    if (view.n_structures == 0) {
        throw std::runtime_error("CUDA canonical graph has no device entries");
    }
    CanonicalPlan plan = plan_canonical_cells(view, setup, grids);
    // More pairs than the graph can store, known before the search meets
    // them.
    const double held = sizeof(std::int32_t) * static_cast<double>(graph.neighbors.capacity() + graph.shifts.capacity()) +
                        sizeof(double) * static_cast<double>(graph.vectors.capacity() + graph.distances.capacity());
    require_pair_storage(view, setup, request.cutoff, PairPositions::folded, held, kCanonicalPairBytes,
                         "CUDA canonical graph storage is too large");
    CanonicalScratch& scratch = graph.scratch<CanonicalScratch>();
    const bool counted = keep_reachable_images(view, setup, grids, plan, true);
    require_entry_storage(scratch, view, setup, request.cutoff, plan, held);
    if (counted) {
        // Many images: their count has passed the checks, and the entries
        // must fit the device, before any is listed (so that the host never
        // holds more of them than the device could).
        require_device_room(entry_bytes(plan), held_entry_bytes(scratch), kGraphWorkspacePhrases.allocate);
        keep_reachable_images(view, setup, grids, plan, false);
    }

    const auto n = static_cast<std::uint64_t>(view.n_atoms);
    const auto s = static_cast<std::uint64_t>(view.n_structures);
    const bool sparse = plan.cell_total / kSparseCellsPerEntry > plan.entry_total;
    select_device(context.device, "could not select the CUDA device for canonical graph construction");
    reserve_canonical_scratch(graph, scratch, plan, n, s, sparse);
    upload_canonical_plan(scratch, plan, grids, n, s, sparse, context.stream);
    bin_canonical_entries(scratch, batch, plan, sparse, context.stream);
    search_canonical_entries(graph, context, scratch, batch, request, plan, view.n_atoms, sparse);
}

}  // namespace orbelix::cuda::graph_build
