// Cell-list neighbor graph of the NEP descriptors: every pair of distinct atoms
// of a structure within the cutoff, with its minimum-image displacement in
// single precision, in a padded layout (fixed slots per atom) when that fits
// and in the CSR layout otherwise.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "math/cell.h"
#include "math/lattice_count.h"
#include "models/nep/nep_geometry.h"
#include "runtime/device_algorithms.h"
#include "runtime/launch.h"

namespace orbelix::cuda {


namespace {

constexpr int kNepBlock = 32;
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kPaddedSlotLimit = 16777216;

// Displacement of one candidate pair as the NEP kernels read it.
struct NepPairGeometry {
    float x;
    float y;
    float z;
    float squared;
};

// The one acceptance test of the count and fill passes: minimum image for a
// periodic structure, components rounded to single precision, squared length
// in single precision, strictly below the squared cutoff.
__device__ __forceinline__ bool accept_nep_pair(double dx, double dy, double dz, bool periodic,
                                                const double* __restrict__ cell, const double* __restrict__ inverse,
                                                double cutoff_squared, NepPairGeometry& pair) {
    if (periodic) {
        double u0 = (inverse[0] * dx + inverse[1] * dy) + inverse[2] * dz;
        double u1 = (inverse[3] * dx + inverse[4] * dy) + inverse[5] * dz;
        double u2 = (inverse[6] * dx + inverse[7] * dy) + inverse[8] * dz;
        u0 = u0 - rint(u0);
        u1 = u1 - rint(u1);
        u2 = u2 - rint(u2);
        dx = (cell[0] * u0 + cell[1] * u1) + cell[2] * u2;
        dy = (cell[3] * u0 + cell[4] * u1) + cell[5] * u2;
        dz = (cell[6] * u0 + cell[7] * u1) + cell[8] * u2;
    }
    pair.x = static_cast<float>(dx);
    pair.y = static_cast<float>(dy);
    pair.z = static_cast<float>(dz);
    pair.squared = fmaf(pair.z, pair.z, fmaf(pair.x, pair.x, pair.y * pair.y));
    return static_cast<double>(pair.squared) < cutoff_squared;
}

// Stencil offsets along an axis of n cells: -1..1 for n >= 3, -1..0 for n = 2
// (+1 would reach the same cell as -1), 0 alone for n = 1.
__device__ __forceinline__ int nep_stencil_first(std::int64_t n) { return n >= 2 ? -1 : 0; }
__device__ __forceinline__ int nep_stencil_last(std::int64_t n) { return n >= 3 ? 1 : 0; }
// Cell coordinate c along an axis of n cells, wrapped for a periodic
// structure; -1 when it lies outside a non-periodic grid.
__device__ __forceinline__ std::int64_t nep_stencil_cell(std::int64_t c, std::int64_t n, bool periodic) {
    if (periodic) {
        return c < 0 ? c + n : (c >= n ? c - n : c);
    }
    return c < 0 || c >= n ? -1 : c;
}

__global__ void assign_nep_cells_kernel(std::int32_t n, std::int32_t stride, const double* __restrict__ soa,
                                        const std::int32_t* __restrict__ structure_of_atom,
                                        const std::int32_t* __restrict__ cell_offsets,
                                        const std::int32_t* __restrict__ grids,
                                        const double* __restrict__ inverse_cells, std::int32_t* __restrict__ item_cells,
                                        std::int32_t* cell_counts) {
    const std::int64_t a = static_cast<std::int64_t>(blockIdx.x) * static_cast<std::int64_t>(blockDim.x) + threadIdx.x;
    if (a >= n) {
        return;
    }
    const std::int32_t s = structure_of_atom[a];
    const double x = soa[a];
    const double y = soa[static_cast<std::int64_t>(stride) + a];
    const double z = soa[2 * static_cast<std::int64_t>(stride) + a];
    const double* inverse = inverse_cells + 9 * static_cast<std::int64_t>(s);
    const std::int32_t* grid = grids + 4 * static_cast<std::int64_t>(s);
    std::int64_t coordinate[3];
    for (int k = 0; k < 3; ++k) {
        double u = (inverse[3 * k] * x + inverse[3 * k + 1] * y) + inverse[3 * k + 2] * z;
        u = u - floor(u);
        const std::int64_t dims = grid[k];
        std::int64_t c = static_cast<std::int64_t>(floor(u * static_cast<double>(dims)));
        if (c < 0) {
            c = 0;
        }
        if (c >= dims) {
            c = dims - 1;
        }
        coordinate[k] = c;
    }
    const std::int64_t cell = cell_offsets[s] + coordinate[0] +
                              static_cast<std::int64_t>(grid[0]) * (coordinate[1] + grid[1] * coordinate[2]);
    item_cells[a] = static_cast<std::int32_t>(cell);
    atomicAdd(cell_counts + cell, 1);
}

// Enumerates the atoms lane by lane (atom index mod 32 first, then index / 32),
// so that the stable sort by cell leaves this order inside every cell.
__global__ void make_nep_lane_major_order_kernel(std::int32_t n, std::int32_t blocks,
                                                 const std::int32_t* __restrict__ item_cells,
                                                 std::int32_t* __restrict__ values, std::int32_t* __restrict__ keys) {
    const std::int64_t b = blockIdx.x;
    const std::int64_t t = threadIdx.x;
    const std::int64_t a = kNepBlock * b + t;
    if (a >= n) {
        return;
    }
    std::int64_t last = n % kNepBlock;
    if (last == 0) {
        last = kNepBlock;
    }
    const std::int64_t missing = t > last ? t - last : 0;
    const std::int64_t position = t * blocks + b - missing;
    values[position] = static_cast<std::int32_t>(a);
    keys[position] = item_cells[a];
}

// The search grid of the CSR layout: for the structures it serves
// (first_bins[s] >= 0), bins at least one cutoff wide in a reduced basis of
// the lattice, so that a row meets the atoms near its centre rather than
// every atom of a cell that a skewed supercell makes far wider than the
// cutoff. The rows are then put in the order of the cell list.
struct NepSearch {
    const std::int32_t* first_bins;  // per structure: first bin, or -1 for the scan of the cell list
    const std::int32_t* grids;       // 4 per structure: bins along each reduced row, their product
    const std::int32_t* atom_bins;
    const std::int32_t* bin_starts;
    const std::int32_t* bin_items;
    const std::int32_t* cell_positions;  // position of each atom in cell_items
};

// The position of each atom in the lane-major cell order.
__global__ void locate_nep_cell_items_kernel(std::int32_t n, const std::int32_t* __restrict__ cell_items,
                                             std::int32_t* __restrict__ cell_positions) {
    const std::int64_t k = static_cast<std::int64_t>(blockIdx.x) * static_cast<std::int64_t>(blockDim.x) + threadIdx.x;
    if (k < n) {
        cell_positions[cell_items[k]] = static_cast<std::int32_t>(k);
    }
}

// The stencil offset (-1, 0 or 1) at which the scan of a periodic cell list
// of n cells along an axis meets cell cj from cell ci, for cells at most one
// apart (wrapped).
__device__ __forceinline__ std::int64_t nep_stencil_offset(std::int64_t ci, std::int64_t cj, std::int64_t n) {
    const std::int64_t d = cj - ci;
    if (n <= 2) {
        return d == 0 ? 0 : -1;
    }
    return d == n - 1 ? -1 : (d == 1 - n ? 1 : d);
}

// One thread per centre atom. kWrite false only counts the accepted pairs;
// kWrite true also stores them, at offsets[i] + k (CSR) or i * slot_stride + k
// (padded), never past the end of the atom's row. A count given a `tally`
// adds each atom's pairs to it, and an atom that finds the tally past the
// int32 pair index counts nothing: the graph is refused (its pairs cannot be
// indexed) and the rest of the atoms cost no search.
template <bool kWrite>
__global__ void build_nep_neighbors_kernel(
    std::int32_t n, unsigned long long* __restrict__ tally, std::int32_t stride, const double* __restrict__ soa,
    const std::int32_t* __restrict__ structure_of_atom, const std::int32_t* __restrict__ pbc,
    const std::int32_t* __restrict__ cell_offsets, const std::int32_t* __restrict__ grids,
    const double* __restrict__ cells, const double* __restrict__ inverse_cells,
    const std::int32_t* __restrict__ item_cells, const std::int32_t* __restrict__ cell_starts,
    const std::int32_t* __restrict__ cell_items, double cutoff_squared, std::int64_t slot_stride,
    const std::int64_t* __restrict__ offsets, std::int32_t* __restrict__ neighbor_counts,
    std::int32_t* __restrict__ neighbors, double* __restrict__ vectors, double* __restrict__ distances,
    NepSearch search) {
    const std::int64_t i = static_cast<std::int64_t>(blockIdx.x) * static_cast<std::int64_t>(blockDim.x) + threadIdx.x;
    if (i >= n) {
        return;
    }
    const bool tallied = !kWrite && tally != nullptr;
    if (tallied && *static_cast<volatile unsigned long long*>(tally) > static_cast<unsigned long long>(kInt32Max)) {
        neighbor_counts[i] = 0;
        return;
    }
    const std::int64_t s = structure_of_atom[i];
    const bool periodic = pbc[3 * s] == 1 && pbc[3 * s + 1] == 1 && pbc[3 * s + 2] == 1;
    const std::int64_t nx = grids[4 * s];
    const std::int64_t ny = grids[4 * s + 1];
    const std::int64_t nz = grids[4 * s + 2];
    const std::int64_t first_cell = cell_offsets[s];
    const std::int64_t local = item_cells[i] - first_cell;
    const std::int64_t cx = local % nx;
    const std::int64_t cy = (local / nx) % ny;
    const std::int64_t cz = local / (nx * ny);
    const std::int64_t stride64 = stride;
    const double xi = soa[i];
    const double yi = soa[stride64 + i];
    const double zi = soa[2 * stride64 + i];
    const double* cell = cells + 9 * s;
    const double* inverse = inverse_cells + 9 * s;

    std::int64_t base = 0;
    std::int64_t room = kInt32Max;
    if (kWrite) {
        if (offsets != nullptr) {
            base = offsets[i];
            room = offsets[i + 1] - base;
        } else {
            base = i * slot_stride;
            room = slot_stride;
        }
    }

    std::int32_t count = 0;
    bool full = false;
    // Candidate j: counted, and written in the fill pass, when accepted.
    auto consider = [&](std::int64_t j) {
        if (j == i) {
            return;
        }
        NepPairGeometry pair;
        if (!accept_nep_pair(soa[j] - xi, soa[stride64 + j] - yi, soa[2 * stride64 + j] - zi, periodic, cell,
                             inverse, cutoff_squared, pair)) {
            return;
        }
        if (kWrite) {
            if (count >= room) {
                full = true;
                return;
            }
            const std::int64_t p = base + count;
            neighbors[p] = static_cast<std::int32_t>(j);
            vectors[3 * p] = static_cast<double>(pair.x);
            vectors[3 * p + 1] = static_cast<double>(pair.y);
            vectors[3 * p + 2] = static_cast<double>(pair.z);
            distances[p] = static_cast<double>(pair.squared);
        }
        ++count;
    };
    if (search.first_bins != nullptr && search.first_bins[s] >= 0) {
        // Bins around the atom's own, each once (wrapped as the cell list's
        // stencil is), then the row in the order of the cell list: stencil
        // cell, then lane-major position.
        const std::int32_t* grid = search.grids + 4 * s;
        const std::int64_t bx = grid[0];
        const std::int64_t by = grid[1];
        const std::int64_t bz = grid[2];
        const std::int64_t own = search.atom_bins[i] - search.first_bins[s];
        const std::int64_t hx = own % bx;
        const std::int64_t hy = (own / bx) % by;
        const std::int64_t hz = own / (bx * by);
        for (int dz = nep_stencil_first(bz); dz <= nep_stencil_last(bz) && !full; ++dz) {
            const std::int64_t z = nep_stencil_cell(hz + dz, bz, true);
            for (int dy = nep_stencil_first(by); dy <= nep_stencil_last(by) && !full; ++dy) {
                const std::int64_t y = nep_stencil_cell(hy + dy, by, true);
                for (int dx = nep_stencil_first(bx); dx <= nep_stencil_last(bx) && !full; ++dx) {
                    const std::int64_t x = nep_stencil_cell(hx + dx, bx, true);
                    const std::int64_t bin = search.first_bins[s] + x + bx * (y + by * z);
                    const std::int32_t end = search.bin_starts[bin + 1];
                    for (std::int32_t k = search.bin_starts[bin]; k < end && !full; ++k) {
                        consider(search.bin_items[k]);
                    }
                }
            }
        }
        if (kWrite && !full) {
            // The scan's order as one key: stencil cell (dz, dy, dx), then
            // the position in the cell list.
            auto key = [&](std::int64_t p) {
                const std::int64_t j = neighbors[p];
                const std::int64_t other = item_cells[j] - first_cell;
                const std::int64_t stencil = (nep_stencil_offset(cz, other / (nx * ny), nz) + 1) * 9 +
                                             (nep_stencil_offset(cy, (other / nx) % ny, ny) + 1) * 3 +
                                             (nep_stencil_offset(cx, other % nx, nx) + 1);
                return stencil * 2147483648LL + search.cell_positions[j];
            };
            auto swap = [&](std::int64_t p, std::int64_t q) {
                const std::int32_t j = neighbors[p];
                neighbors[p] = neighbors[q];
                neighbors[q] = j;
                const double d = distances[p];
                distances[p] = distances[q];
                distances[q] = d;
                for (int c = 0; c < 3; ++c) {
                    const double v = vectors[3 * p + c];
                    vectors[3 * p + c] = vectors[3 * q + c];
                    vectors[3 * q + c] = v;
                }
            };
            // Heap sort of the row in place (the keys are distinct).
            auto sift = [&](std::int64_t root, std::int64_t size) {
                for (std::int64_t child = 2 * root + 1; child < size; child = 2 * root + 1) {
                    if (child + 1 < size && key(base + child) < key(base + child + 1)) {
                        ++child;
                    }
                    if (!(key(base + root) < key(base + child))) {
                        return;
                    }
                    swap(base + root, base + child);
                    root = child;
                }
            };
            for (std::int64_t root = count / 2 - 1; root >= 0; --root) {
                sift(root, count);
            }
            for (std::int64_t size = count - 1; size > 0; --size) {
                swap(base, base + size);
                sift(0, size);
            }
        }
        neighbor_counts[i] = count;
        if (tallied) {
            atomicAdd(tally, static_cast<unsigned long long>(count));
        }
        return;
    }
    for (int dz = nep_stencil_first(nz); dz <= nep_stencil_last(nz) && !full; ++dz) {
        const std::int64_t z = nep_stencil_cell(cz + dz, nz, periodic);
        if (z < 0) {
            continue;
        }
        for (int dy = nep_stencil_first(ny); dy <= nep_stencil_last(ny) && !full; ++dy) {
            const std::int64_t y = nep_stencil_cell(cy + dy, ny, periodic);
            if (y < 0) {
                continue;
            }
            for (int dx = nep_stencil_first(nx); dx <= nep_stencil_last(nx) && !full; ++dx) {
                const std::int64_t x = nep_stencil_cell(cx + dx, nx, periodic);
                if (x < 0) {
                    continue;
                }
                const std::int64_t neighbor_cell = first_cell + x + nx * (y + ny * z);
                const std::int32_t end = cell_starts[neighbor_cell + 1];
                for (std::int32_t k = cell_starts[neighbor_cell]; k < end && !full; ++k) {
                    consider(cell_items[k]);
                }
            }
        }
    }
    neighbor_counts[i] = count;
    if (tallied) {
        atomicAdd(tally, static_cast<unsigned long long>(count));
    }
}

// Queues one pass of build_nep_neighbors_kernel (count or fill) over the
// cell list that the graph holds.
template <bool kWrite>
void launch_nep_neighbor_pass(NepCellList& scratch, const DeviceBatch& batch, cudaStream_t stream, std::int32_t atoms,
                              unsigned long long* tally, double cutoff_squared, std::int64_t slot_stride,
                              const std::int64_t* offsets, std::int32_t* neighbors, double* vectors, double* distances,
                              const NepSearch& search, const char* phrase) {
    ORBELIX_LAUNCH_THREADS((build_nep_neighbors_kernel<kWrite>), atoms, kNepBlock, stream, phrase, atoms, tally,
                   static_cast<std::int32_t>(batch.soa_stride), batch.positions_soa.data(), scratch.structure_of_atom.data(), batch.pbc.data(),
                   scratch.cell_offsets.data(), scratch.structure_grids.data(), scratch.transposed_cells.data(), scratch.inverse_transposed_cells.data(),
                   scratch.item_cells.data(), scratch.cell_starts.data(), scratch.cell_items.data(), cutoff_squared, slot_stride, offsets,
                   scratch.neighbor_counts.data(), neighbors, vectors, distances, search);
}

// Cells of a grid, saturating instead of wrapping.
std::int64_t grid_cell_count(const std::array<std::int64_t, 3>& n) {
    const std::int64_t xy = n[0] * n[1];  // both factors are below 2^31
    if (xy > std::numeric_limits<std::int64_t>::max() / n[2]) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return xy * n[2];
}

std::array<std::int64_t, 3> clamp_grid(const std::array<std::int64_t, 3>& n, std::int64_t level) {
    return {std::min(n[0], level), std::min(n[1], level), std::min(n[2], level)};
}

// The search grid of a periodic structure whose cell list of `cells` cells
// (stencil of `stencil` cells) would have each atom meet far more atoms than
// bins of a reduced basis of its lattice would: the bins (grid: counts and
// their product; inverse: of the transposed reduced basis, as the cell list
// keeps its cell's) and their count; 1 when the cell list is scanned.
std::int64_t plan_nep_search(const double* cell, std::int64_t atoms, double cutoff, std::int64_t stencil,
                             std::int64_t cells, std::int32_t* grid, double* inverse) {
    const ReducedLattice lattice = reduced_lattice(cell);
    double transposed[9];
    double reduced_inverse[9];
    std::array<std::int32_t, 3> dims{};
    try {
        dims = nep_cell_list_dimensions(lattice.rows, atoms, transposed, reduced_inverse, cutoff);
    } catch (const std::invalid_argument&) {
        return 1;
    }
    std::int64_t bins = 1;
    std::int64_t reach = 1;
    for (int k = 0; k < 3; ++k) {
        bins *= dims[k];
        reach *= std::min<std::int64_t>(dims[k], 3);
    }
    const double scanned = static_cast<double>(atoms) * static_cast<double>(stencil) / static_cast<double>(cells);
    const double searched = static_cast<double>(atoms) * static_cast<double>(reach) / static_cast<double>(bins);
    if (!(scanned > 64.0 && scanned > 4.0 * searched)) {
        return 1;
    }
    for (int k = 0; k < 3; ++k) {
        grid[k] = dims[k];
    }
    grid[3] = static_cast<std::int32_t>(bins);
    std::copy(reduced_inverse, reduced_inverse + 9, inverse);
    return bins;
}

}  // namespace

std::array<std::int32_t, 3> nep_cell_list_dimensions(const double* cell, std::int64_t atoms, double* transposed,
                                                     double* inverse, double cutoff) {
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            transposed[3 * i + j] = cell[3 * j + i];
        }
    }
    if (!invert3x3(transposed, inverse)) {
        throw std::invalid_argument("cannot build a CUDA NEP cell list for a singular cell");
    }
    std::array<std::int64_t, 3> n{};
    for (int k = 0; k < 3; ++k) {
        const double* row = inverse + 3 * k;
        const double v = 1.0 / (std::sqrt((row[1] * row[1] + row[0] * row[0]) + row[2] * row[2]) * cutoff);
        if (!std::isfinite(v) || v > 2147483647.0) {
            throw std::invalid_argument("CUDA NEP cell-list dimensions are too large");
        }
        const double whole = std::floor(v);
        n[k] = whole < 1.0 ? 1 : static_cast<std::int64_t>(whole);
    }
    const std::int64_t capacity = std::max<std::int64_t>(atoms, 1);
    // The shrink below lowers the largest dimension by one until the grid has
    // no more cells than atoms. Lowering every dimension above a level L to L
    // is a state that this shrink passes through whenever the clamped grid
    // still has at least `capacity` cells, so jump to the lowest such level
    // first: a vast vacuum box would otherwise take millions of steps (and its
    // cell product would not even fit in 64 bits).
    if (grid_cell_count(n) > capacity) {
        std::int64_t low = 1;
        std::int64_t high = std::max({n[0], n[1], n[2]});
        while (low < high) {
            const std::int64_t mid = low + (high - low) / 2;
            if (grid_cell_count(clamp_grid(n, mid)) >= capacity) {
                high = mid;
            } else {
                low = mid + 1;
            }
        }
        n = clamp_grid(n, low);
    }
    while (capacity < grid_cell_count(n)) {
        int k = 0;
        if (n[1] > n[0]) {
            k = 1;
        }
        if (n[2] > n[k]) {
            k = 2;
        }
        if (n[k] <= 1) {
            throw std::invalid_argument("CUDA NEP cell-list dimensions exceed atom capacity");
        }
        --n[k];
    }
    return {static_cast<std::int32_t>(n[0]), static_cast<std::int32_t>(n[1]), static_cast<std::int32_t>(n[2])};
}

void require_nep_graph_storage(const NeighborGraph& graph, const StructureBatchView& view, double cutoff) {
    if (view.n_atoms <= 0 || view.offsets == nullptr || view.cells == nullptr || view.pbc == nullptr ||
        view.positions == nullptr || !std::isfinite(cutoff) || cutoff <= 0.0) {
        return;  // the replication and the builder report these
    }
    if (nep_replicated_atom_count(view, cutoff) < 0) {
        return;  // the replication refuses the batch with its own message
    }
    const std::int64_t upper = nep_replicated_pair_upper_bound(view, cutoff);
    if (upper == 0) {
        return;  // no structure is replicated
    }
    // A pair takes its index, three vector components and its distance.
    constexpr double kPairBytes = sizeof(std::int32_t) + 4 * sizeof(double);
    const double held = sizeof(std::int32_t) * static_cast<double>(graph.neighbors.capacity()) +
                        sizeof(double) * static_cast<double>(graph.vectors.capacity()) +
                        sizeof(double) * static_cast<double>(graph.distances.capacity());
    const PairStorage storage = pair_storage(held, kPairBytes, kGraphWorkspacePhrases.allocate);
    if (static_cast<double>(upper) <= storage.storable) {
        return;
    }
    refuse_unstorable_pairs(storage, static_cast<double>(nep_replicated_pair_lower_bound(view, cutoff, kInt32Max)),
                            "CUDA NEP graph storage is too large");
}

namespace {

// Host plan of the cell lists, with every size limit checked before any
// device work: each structure's grid of cells and, where scanning its cells
// would cost far more than a search, its search grid (one bin where the
// cell list is scanned).
struct NepCellPlan {
    std::vector<std::int32_t> cell_offsets;
    std::vector<std::int32_t> grids;
    std::vector<double> transposed;
    std::vector<double> inverse;
    std::int64_t total_cells = 0;
    std::int64_t stencil = 1;
    std::vector<std::int32_t> search_offsets;
    std::vector<std::int32_t> search_first_bins;
    std::vector<std::int32_t> search_grids;
    std::vector<double> search_inverses;
    bool searched = false;
    std::vector<std::int32_t> structure_of_atom;
};

// Refuses a request the builder cannot serve, before any work.
void check_nep_graph_request(const DeviceBatch& batch, const StructureBatchView& view, double cutoff) {
    if (view.n_structures != batch.n_structures || view.n_atoms != batch.n_atoms) {
        throw std::invalid_argument("CUDA NEP host and device batches have different shapes");
    }
    if (view.offsets == nullptr || view.cells == nullptr || view.pbc == nullptr) {
        throw std::invalid_argument("CUDA NEP expanded batch is missing metadata");
    }
    if (!std::isfinite(cutoff) || cutoff <= 0.0) {
        throw std::invalid_argument("CUDA NEP cell-list cutoff must be positive");
    }
    for (std::int64_t s = 0; s < view.n_structures; ++s) {
        const std::int32_t* flags = view.pbc + 3 * s;
        const bool all_one = flags[0] == 1 && flags[1] == 1 && flags[2] == 1;
        const bool all_zero = flags[0] == 0 && flags[1] == 0 && flags[2] == 0;
        if (!all_one && !all_zero) {
            throw std::invalid_argument("CUDA NEP supports all-zero or all-one pbc per structure");
        }
    }
}

NepCellPlan plan_nep_cells(const StructureBatchView& view, double cutoff) {
    const auto s_count = static_cast<std::size_t>(view.n_structures);
    NepCellPlan plan;
    plan.cell_offsets.assign(s_count + 1, 0);
    plan.grids.assign(4 * s_count, 1);
    plan.transposed.assign(9 * s_count, 0.0);
    plan.inverse.assign(9 * s_count, 0.0);
    plan.search_offsets.assign(s_count + 1, 0);
    plan.search_first_bins.assign(s_count, -1);
    plan.search_grids.assign(4 * s_count, 1);
    plan.search_inverses.assign(9 * s_count, 0.0);
    std::int64_t total_cells = 0;
    std::int64_t stencil = 1;
    bool searched = false;
    std::int64_t bin_total = 0;
    for (std::size_t s = 0; s < s_count; ++s) {
        const std::int64_t atoms_s = view.offsets[s + 1] - view.offsets[s];
        if (atoms_s >= (std::int64_t{1} << 31)) {
            throw CudaOutOfMemory("CUDA NEP structure is too large for the cell-list index type");
        }
        std::array<std::int32_t, 3> dims{1, 1, 1};
        double* m = plan.transposed.data() + 9 * s;
        double* m_inverse = plan.inverse.data() + 9 * s;
        if (view.pbc[3 * s] == 1) {
            dims = nep_cell_list_dimensions(view.cells + 9 * s, atoms_s, m, m_inverse, cutoff);
        } else {
            for (int k = 0; k < 3; ++k) {
                m[4 * k] = 1.0;
                m_inverse[4 * k] = 1.0;
            }
        }
        const std::int64_t cells_s = grid_cell_count({dims[0], dims[1], dims[2]});
        if (cells_s > kInt32Max || total_cells > kInt32Max - cells_s) {
            throw CudaOutOfMemory("CUDA NEP cell-list index space is too large");
        }
        total_cells += cells_s;
        plan.cell_offsets[s + 1] = static_cast<std::int32_t>(total_cells);
        std::int64_t stencil_s = 1;
        for (int k = 0; k < 3; ++k) {
            plan.grids[4 * s + k] = dims[k];
            stencil_s *= std::min<std::int64_t>(dims[k], 3);
        }
        plan.grids[4 * s + 3] = static_cast<std::int32_t>(cells_s);
        stencil = std::max(stencil, stencil_s);
        std::copy(m_inverse, m_inverse + 9, plan.search_inverses.begin() + 9 * s);
        std::int64_t bins_s = 1;
        if (view.pbc[3 * s] == 1 && atoms_s > 0) {
            bins_s = plan_nep_search(view.cells + 9 * s, atoms_s, cutoff, stencil_s, cells_s,
                                     plan.search_grids.data() + 4 * s, plan.search_inverses.data() + 9 * s);
            if (bins_s > 1) {
                plan.search_first_bins[s] = plan.search_offsets[s];
                searched = true;
            }
        }
        bin_total += bins_s;
        plan.search_offsets[s + 1] = static_cast<std::int32_t>(std::min(bin_total, kInt32Max));
    }
    // Beyond the bin index the cell lists are scanned.
    plan.searched = searched && bin_total <= kInt32Max;
    if (view.n_atoms > kInt32Max) {
        throw CudaOutOfMemory("CUDA NEP batch is too large for the cell-list index type");
    }
    plan.structure_of_atom.resize(static_cast<std::size_t>(view.n_atoms));
    for (std::size_t s = 0; s < s_count; ++s) {
        std::fill(plan.structure_of_atom.begin() + view.offsets[s], plan.structure_of_atom.begin() + view.offsets[s + 1],
                  static_cast<std::int32_t>(s));
    }
    plan.total_cells = total_cells;
    plan.stencil = stencil;
    return plan;
}

// The atoms binned in their cells: counted, the counts scanned into the
// cells' starts, then the cell items ordered lane-major by a stable sort.
void bin_nep_atoms(NeighborGraph& graph, NepCellList& scratch, ExecutionContext& context, DeviceBatch& batch,
                   const NepCellPlan& plan) {
    const std::int64_t atoms = batch.n_atoms;
    const std::int64_t total_cells = plan.total_cells;
    const auto s_count = plan.cell_offsets.size() - 1;
    const auto n = static_cast<std::size_t>(atoms);
    const auto c_count = static_cast<std::uint64_t>(total_cells);
    cudaStream_t stream = context.stream;

    batch.stage_soa_positions(context);

    scratch.structure_of_atom.reserve(n, kGraphWorkspacePhrases);
    scratch.item_cells.reserve(n, kGraphWorkspacePhrases);
    scratch.neighbor_counts.reserve(n, kGraphWorkspacePhrases);
    scratch.cell_items.reserve(n, kGraphWorkspacePhrases);
    scratch.sort_keys.reserve(n, kGraphWorkspacePhrases);
    scratch.cell_offsets.reserve(s_count + 1, kGraphWorkspacePhrases);
    scratch.structure_grids.reserve(4 * s_count, kGraphWorkspacePhrases);
    scratch.transposed_cells.reserve(9 * s_count, kGraphWorkspacePhrases);
    scratch.inverse_transposed_cells.reserve(9 * s_count, kGraphWorkspacePhrases);
    scratch.cell_counts.reserve(c_count, kGraphWorkspacePhrases);
    scratch.cell_starts.reserve(c_count + 1, kGraphWorkspacePhrases);
    graph.offsets.reserve(n + 1, kGraphWorkspacePhrases);

    upload_graph_array(scratch.structure_of_atom, plan.structure_of_atom.data(), n, stream);
    upload_graph_array(scratch.cell_offsets, plan.cell_offsets.data(), s_count + 1, stream);
    upload_graph_array(scratch.structure_grids, plan.grids.data(), 4 * s_count, stream);
    upload_graph_array(scratch.transposed_cells, plan.transposed.data(), 9 * s_count, stream);
    upload_graph_array(scratch.inverse_transposed_cells, plan.inverse.data(), 9 * s_count, stream);

    check_cuda(cudaMemsetAsync(scratch.cell_counts.data(), 0, c_count * sizeof(std::int32_t), stream),
               "could not clear CUDA NEP cell counts");

    const auto n32 = static_cast<std::int32_t>(atoms);
    const auto stride32 = static_cast<std::int32_t>(batch.soa_stride);
    const auto blocks = static_cast<unsigned>((atoms + kNepBlock - 1) / kNepBlock);
    ORBELIX_LAUNCH_THREADS(assign_nep_cells_kernel, atoms, kNepBlock, stream, "CUDA NEP cell assignment failed", n32,
                   stride32, batch.positions_soa.data(),
                   scratch.structure_of_atom.data(), scratch.cell_offsets.data(), scratch.structure_grids.data(), scratch.inverse_transposed_cells.data(),
                   scratch.item_cells.data(), scratch.cell_counts.data());

    algorithms::exclusive_scan(scratch.cell_counts.data(), scratch.cell_starts.data(), total_cells, stream);
    // Read by the copy below until the sort has drained the stream.
    const std::int32_t final_start = n32;
    check_cuda(cudaMemcpyAsync(scratch.cell_starts.data() + total_cells, &final_start, sizeof(std::int32_t),
                               cudaMemcpyHostToDevice, stream),
               "could not upload final CUDA NEP cell offset");

    ORBELIX_LAUNCH_THREADS(make_nep_lane_major_order_kernel, atoms, kNepBlock, stream,
                           "CUDA NEP atom order construction failed", n32, static_cast<std::int32_t>(blocks),
                           scratch.item_cells.data(), scratch.cell_items.data(), scratch.sort_keys.data());
    algorithms::stable_sort_by_key(scratch.sort_keys.data(), scratch.cell_items.data(), atoms, stream);
}

// Padded layout: `slots` rows per atom, filled in one pass.
void fill_padded_nep_graph(NeighborGraph& graph, NepCellList& scratch, const DeviceBatch& batch, cudaStream_t stream,
                           double cutoff_squared, std::int64_t slots) {
    const std::int64_t atoms = batch.n_atoms;
    const auto pairs = static_cast<std::uint64_t>(atoms * slots);
    graph.neighbors.reserve(pairs, kGraphWorkspacePhrases);
    graph.vectors.reserve(3 * pairs, kGraphWorkspacePhrases);
    graph.distances.reserve(pairs, kGraphWorkspacePhrases);
    scratch.padded = true;
    scratch.slot_stride = slots;
    launch_nep_neighbor_pass<true>(scratch, batch, stream, static_cast<std::int32_t>(atoms), nullptr, cutoff_squared,
                                   slots, nullptr, graph.neighbors.data(), graph.vectors.data(), graph.distances.data(),
                                   NepSearch{}, "CUDA NEP slot-major neighbor fill failed");
    graph.pair_count = atoms * slots;
}

// The atoms binned in the search grids, and each atom's position in the
// cell items: what the CSR passes search with.
NepSearch bin_nep_search(NepCellList& scratch, const DeviceBatch& batch, cudaStream_t stream,
                         const NepCellPlan& plan) {
    const std::int64_t atoms = batch.n_atoms;
    const auto s_count = plan.cell_offsets.size() - 1;
    const auto n = static_cast<std::size_t>(atoms);
    const auto n32 = static_cast<std::int32_t>(atoms);
    const auto stride32 = static_cast<std::int32_t>(batch.soa_stride);
    const std::int64_t bins = plan.search_offsets[s_count];
    const auto b_count = static_cast<std::uint64_t>(bins);
    scratch.atom_bins.reserve(n, kGraphWorkspacePhrases);
    scratch.bin_counts.reserve(b_count, kGraphWorkspacePhrases);
    scratch.bin_starts.reserve(b_count + 1, kGraphWorkspacePhrases);
    scratch.bin_items.reserve(n, kGraphWorkspacePhrases);
    scratch.cell_positions.reserve(n, kGraphWorkspacePhrases);
    upload_graph_array(scratch.search_offsets, plan.search_offsets.data(), s_count + 1, stream);
    upload_graph_array(scratch.search_first_bins, plan.search_first_bins.data(), s_count, stream);
    upload_graph_array(scratch.search_grids, plan.search_grids.data(), 4 * s_count, stream);
    upload_graph_array(scratch.search_inverses, plan.search_inverses.data(), 9 * s_count, stream);
    check_cuda(cudaMemsetAsync(scratch.bin_counts.data(), 0, b_count * sizeof(std::int32_t), stream),
               "could not clear CUDA NEP search bin counts");
    ORBELIX_LAUNCH_THREADS(assign_nep_cells_kernel, atoms, kNepBlock, stream, "CUDA NEP search binning failed", n32,
                           stride32, batch.positions_soa.data(), scratch.structure_of_atom.data(),
                           scratch.search_offsets.data(), scratch.search_grids.data(),
                           scratch.search_inverses.data(), scratch.atom_bins.data(), scratch.bin_counts.data());
    place_in_bins(n32, bins, scratch.atom_bins.data(), scratch.bin_counts.data(), scratch.bin_starts.data(),
                  scratch.bin_items.data(), stream, "could not upload final CUDA NEP search bin offset",
                  "CUDA NEP search binning failed");
    ORBELIX_LAUNCH_THREADS(locate_nep_cell_items_kernel, atoms, kNepBlock, stream,
                           "CUDA NEP atom order construction failed", n32, scratch.cell_items.data(),
                           scratch.cell_positions.data());
    return NepSearch{scratch.search_first_bins.data(), scratch.search_grids.data(), scratch.atom_bins.data(),
                     scratch.bin_starts.data(), scratch.bin_items.data(), scratch.cell_positions.data()};
}

// Whether the count of a batch may pass the int32 pair index: only a
// replicated batch is tallied (a thin cell copied hundreds of thousands of
// times), since an atom has fewer pairs than the atoms of its structure.
bool nep_count_needs_tally(const DeviceBatch& batch) {
    if (!batch.expanded) {
        return false;
    }
    double possible = 0.0;
    for (std::size_t s = 0; s + 1 < batch.host_offsets.size(); ++s) {
        const auto atoms = static_cast<double>(batch.host_offsets[s + 1] - batch.host_offsets[s]);
        possible += atoms * (atoms - 1.0);
    }
    return possible > static_cast<double>(kInt32Max);
}

// CSR layout: each atom's neighbors counted, the counts scanned into the
// graph's offsets, the pair arrays sized from the total, then filled.
void count_and_fill_nep_graph(NeighborGraph& graph, NepCellList& scratch, ExecutionContext& context,
                              const DeviceBatch& batch, double cutoff_squared, const NepSearch& search) {
    const std::int64_t atoms = batch.n_atoms;
    const auto n32 = static_cast<std::int32_t>(atoms);
    cudaStream_t stream = context.stream;
    unsigned long long* tally = nullptr;
    if (nep_count_needs_tally(batch)) {
        scratch.pair_tally.reserve(1, kGraphWorkspacePhrases);
        tally = scratch.pair_tally.data();
        check_cuda(cudaMemsetAsync(tally, 0, sizeof(unsigned long long), stream),
                   "could not clear the CUDA NEP pair tally");
    }
    launch_nep_neighbor_pass<false>(scratch, batch, stream, n32, tally, cutoff_squared, 0, graph.offsets.data(), nullptr,
                                    nullptr, nullptr, search, "CUDA NEP neighbor count failed");
    check_cuda(cudaMemsetAsync(graph.offsets.data(), 0, sizeof(std::int64_t), stream),
               "could not clear CUDA NEP graph offset zero");
    // Running sums in 64 bits: a 32-bit sum could wrap past 2^32 back to a
    // plausible total and size the pair arrays too small.
    algorithms::inclusive_scan(scratch.neighbor_counts.data(), graph.offsets.data() + 1, atoms, stream);
    std::int64_t pair_total = 0;
    check_cuda(
        cudaMemcpyAsync(&pair_total, graph.offsets.data() + atoms, sizeof(std::int64_t), cudaMemcpyDeviceToHost, stream),
        "could not download CUDA NEP pair count");
    // The pairs of the atoms counted before the tally passed the index (every
    // atom's when it did not): past the index exactly when the total is.
    unsigned long long tallied = 0;
    if (tally != nullptr) {
        check_cuda(cudaMemcpyAsync(&tallied, tally, sizeof(unsigned long long), cudaMemcpyDeviceToHost, stream),
                   "could not download CUDA NEP pair count");
    }
    context.synchronize();
    if (pair_total < 0) {
        throw std::runtime_error("CUDA NEP pair count is negative");
    }
    if (pair_total > kInt32Max || tallied > static_cast<unsigned long long>(kInt32Max)) {
        throw CudaOutOfMemory("CUDA NEP graph storage is too large");
    }
    const auto pairs = static_cast<std::uint64_t>(pair_total);
    graph.neighbors.reserve(pairs, kGraphWorkspacePhrases);
    graph.vectors.reserve(3 * pairs, kGraphWorkspacePhrases);
    graph.distances.reserve(pairs, kGraphWorkspacePhrases);
    if (pair_total > 0) {
        launch_nep_neighbor_pass<true>(scratch, batch, stream, n32, nullptr, cutoff_squared, 0, graph.offsets.data(),
                                       graph.neighbors.data(), graph.vectors.data(), graph.distances.data(), search,
                                       "CUDA NEP neighbor fill failed");
    }
    graph.pair_count = pair_total;
}

}  // namespace

void build_nep_neighbor_graph(NeighborGraph& graph, ExecutionContext& context, DeviceBatch& batch,
                              const StructureBatchView& view, double cutoff) {
    check_nep_graph_request(batch, view, cutoff);
    // A batch without atoms has no pair: an empty CSR graph, without any
    // device work.
    NepCellList& scratch = graph.scratch<NepCellList>();
    if (view.n_atoms == 0) {
        scratch.padded = false;
        scratch.slot_stride = 0;
        graph.pair_count = 0;
        return;
    }
    require_device(context.device, "could not select the CUDA device");
    const NepCellPlan plan = plan_nep_cells(view, cutoff);
    bin_nep_atoms(graph, scratch, context, batch, plan);

    const std::int64_t atoms = view.n_atoms;
    const std::int64_t occupancy = algorithms::maximum(scratch.cell_counts.data(), plan.total_cells, 0, context.stream);
    if (occupancy <= 0) {
        throw std::runtime_error("CUDA NEP cell binning produced no occupied cells");
    }
    const std::int64_t slots = occupancy * plan.stencil;
    const double cutoff_squared = cutoff * cutoff;
    if (kPaddedSlotLimit / slots >= atoms) {
        fill_padded_nep_graph(graph, scratch, batch, context.stream, cutoff_squared, slots);
        return;
    }
    scratch.padded = false;
    scratch.slot_stride = 0;
    const NepSearch search = plan.searched ? bin_nep_search(scratch, batch, context.stream, plan) : NepSearch{};
    count_and_fill_nep_graph(graph, scratch, context, batch, cutoff_squared, search);
}

}  // namespace orbelix::cuda
