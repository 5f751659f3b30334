#include "graphs/neighbor_graph.h"

#include "runtime/offsets_search.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/device_algorithms.h"
#include "runtime/launch.h"

namespace orbelix::cuda {

namespace {

// Frees the array and allocates exactly n elements (contents dropped).
template <typename T>
void reallocate_buffer(T** pointer, std::uint64_t* capacity, std::uint64_t n, const char* release_phrase,
                       const char* allocate_phrase) {
    if (*pointer != nullptr) {
        check_cuda(cudaFree(*pointer), release_phrase);
        *pointer = nullptr;
    }
    *capacity = 0;
    void* allocated = nullptr;
    check_cuda(cudaMalloc(&allocated, n * sizeof(T)), allocate_phrase);
    *pointer = static_cast<T*>(allocated);
    *capacity = n;
}

template <typename T>
void grow_buffer(T** pointer, std::uint64_t* capacity, std::uint64_t n) {
    reallocate_buffer(pointer, capacity, n, "could not release CUDA neighbor workspace",
                      "could not allocate CUDA neighbor workspace");
}

template <typename T>
void upload_buffer(T** pointer, std::uint64_t* capacity, const T* host, std::uint64_t n, cudaStream_t stream) {
    if (*capacity < n) {
        reallocate_buffer(pointer, capacity, n, "could not release the CUDA neighbor graph",
                          "could not allocate the CUDA neighbor graph");
    }
    if (n == 0) {
        return;
    }
    check_cuda(cudaMemcpyAsync(*pointer, host, n * sizeof(T), cudaMemcpyHostToDevice, stream),
               "could not upload the CUDA neighbor graph");
}

template <typename T>
void free_buffer(T*& pointer, std::uint64_t& capacity) noexcept {
    if (pointer != nullptr) {
        (void)cudaFree(pointer);
        pointer = nullptr;
    }
    capacity = 0;
}

}  // namespace

void grow_device_buffer(std::int32_t** pointer, std::uint64_t* capacity, std::uint64_t n) {
    grow_buffer(pointer, capacity, n);
}
void grow_device_buffer(std::int64_t** pointer, std::uint64_t* capacity, std::uint64_t n) {
    grow_buffer(pointer, capacity, n);
}
void grow_device_buffer(double** pointer, std::uint64_t* capacity, std::uint64_t n) {
    grow_buffer(pointer, capacity, n);
}

void upload_device_buffer(std::int32_t** pointer, std::uint64_t* capacity, const std::int32_t* host, std::uint64_t n,
                          cudaStream_t stream) {
    upload_buffer(pointer, capacity, host, n, stream);
}
void upload_device_buffer(std::int64_t** pointer, std::uint64_t* capacity, const std::int64_t* host, std::uint64_t n,
                          cudaStream_t stream) {
    upload_buffer(pointer, capacity, host, n, stream);
}
void upload_device_buffer(double** pointer, std::uint64_t* capacity, const double* host, std::uint64_t n,
                          cudaStream_t stream) {
    upload_buffer(pointer, capacity, host, n, stream);
}

void NeighborGraph::release() noexcept {
    free_buffer(offsets, offsets_capacity);
    free_buffer(neighbors, neighbors_capacity);
    free_buffer(shifts, shifts_capacity);
    free_buffer(vectors, vectors_capacity);
    free_buffer(distances, distances_capacity);
    free_buffer(search_positions, search_positions_capacity);
    free_buffer(image_ranges, image_ranges_capacity);
    free_buffer(inverse_cells, inverse_cells_capacity);
    free_buffer(grid_origins, grid_origins_capacity);
    free_buffer(grid_cell_sizes, grid_cell_sizes_capacity);
    free_buffer(grid_dims, grid_dims_capacity);
    free_buffer(position_folds, position_folds_capacity);
    free_buffer(entry_offsets, entry_offsets_capacity);
    free_buffer(entry_atoms, entry_atoms_capacity);
    free_buffer(entry_shifts, entry_shifts_capacity);
    free_buffer(entry_positions, entry_positions_capacity);
    free_buffer(structure_of_atom, structure_of_atom_capacity);
    free_buffer(cell_counts, cell_counts_capacity);
    free_buffer(cell_starts, cell_starts_capacity);
    free_buffer(cell_items, cell_items_capacity);
    free_buffer(sort_keys, sort_keys_capacity);
    free_buffer(item_cells, item_cells_capacity);
    free_buffer(neighbor_counts, neighbor_counts_capacity);
    free_buffer(overflow_flag, overflow_flag_capacity);
    free_buffer(cell_offsets, cell_offsets_capacity);
    free_buffer(structure_grids, structure_grids_capacity);
    free_buffer(transposed_cells, transposed_cells_capacity);
    free_buffer(inverse_transposed_cells, inverse_transposed_cells_capacity);
    clear_cuda_error();
    pair_count = 0;
    max_neighbor_count = 0;
    slot_stride = 0;
    padded = false;
}

NeighborGraph::~NeighborGraph() {
    release();
}

void upload_host_neighbor_graph(NeighborGraph& graph, ExecutionContext& context,
                                const std::vector<std::int64_t>& offsets, const std::vector<std::int32_t>& neighbors,
                                const std::vector<std::int32_t>& shifts, const std::vector<double>& vectors,
                                const std::vector<double>& distances) {
    const std::uint64_t pairs = neighbors.size();
    if (offsets.empty() || shifts.size() != 3 * pairs || vectors.size() != 3 * pairs || distances.size() != pairs) {
        throw std::invalid_argument("invalid CUDA neighbor graph arrays");
    }
    if (cudaSetDevice(context.device) != cudaSuccess) {
        clear_cuda_error();
        throw std::runtime_error("could not select the CUDA device");
    }
    upload_device_buffer(&graph.offsets, &graph.offsets_capacity, offsets.data(), offsets.size(), context.stream);
    try {
        upload_device_buffer(&graph.neighbors, &graph.neighbors_capacity, neighbors.data(), pairs, context.stream);
        upload_device_buffer(&graph.shifts, &graph.shifts_capacity, shifts.data(), 3 * pairs, context.stream);
        upload_device_buffer(&graph.vectors, &graph.vectors_capacity, vectors.data(), 3 * pairs, context.stream);
        upload_device_buffer(&graph.distances, &graph.distances_capacity, distances.data(), pairs, context.stream);
    } catch (...) {
        graph.release();
        throw;
    }
    graph.pair_count = static_cast<std::int64_t>(pairs);
    std::int64_t largest = 0;
    for (std::size_t k = 0; k + 1 < offsets.size(); ++k) {
        largest = std::max(largest, offsets[k + 1] - offsets[k]);
    }
    graph.max_neighbor_count = largest;
    graph.padded = false;
    graph.slot_stride = 0;
}

// ---------------------------------------------------------------------------
// Sorted and canonical graph builders.
// ---------------------------------------------------------------------------

namespace {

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

__host__ __device__ __forceinline__ double squared_length(double x, double y, double z) {
    return (x * x + y * y) + z * z;
}

// Component k of a·A + b·B + c·C for a row-major cell (rows A, B, C).
__host__ __device__ __forceinline__ double lattice_translation(const double* cell, std::int32_t a, std::int32_t b,
                                                               std::int32_t c, int k) {
    return (static_cast<double>(a) * cell[k] + static_cast<double>(b) * cell[3 + k]) +
           static_cast<double>(c) * cell[6 + k];
}

// Component k of the image r + a·A + b·B + c·C; the home image is r itself.
__host__ __device__ __forceinline__ double image_coordinate(const double* r, const double* cell, std::int32_t a,
                                                            std::int32_t b, std::int32_t c, int k) {
    if (a == 0 && b == 0 && c == 0) {
        return r[k];
    }
    return lattice_translation(cell, a, b, c, k) + r[k];
}

// Fractional coordinate k of r for the row-major inverse cell G.
__host__ __device__ __forceinline__ double fractional_coordinate(const double* r, const double* inverse, int k) {
    return (r[0] * inverse[k] + r[1] * inverse[3 + k]) + r[2] * inverse[6 + k];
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

// Last structure whose first index is <= index (empty structures are skipped).
unsigned blocks_for(std::int64_t n) {
    return static_cast<unsigned>((n + kGraphBlock - 1) / kGraphBlock);
}

// Non-negative product with overflow detection.
bool multiply_checked(std::int64_t a, std::int64_t b, std::int64_t* out) {
    if (a < 0 || b < 0) {
        return false;
    }
    if (a != 0 && b > INT64_MAX / a) {
        return false;
    }
    *out = a * b;
    return true;
}

// ---- sorted builder kernels ------------------------------------------------

struct VelkSearch {
    std::int32_t n_atoms;
    const double* search_positions;
    const std::int64_t* atom_offsets;
    const double* cells;
    const std::int32_t* pbc;
    const std::int32_t* structure_of_atom;
    const std::int32_t* image_ranges;
    double cutoff2;
    bool self_pairs;
    bool inclusive_cutoff;
};

// Thread t of the block of atom i walks images a, b, c (c fastest) and, in
// each, the atoms start + t, start + t + 128, ... of the structure, handing
// every accepted pair to visit.
template <typename Visit>
__device__ __forceinline__ void visit_velk_pairs(const VelkSearch& g, std::int32_t i, std::int32_t t, Visit& visit) {
    const std::int32_t s = g.structure_of_atom[i];
    const std::int64_t start = g.atom_offsets[s];
    const std::int64_t end = g.atom_offsets[s + 1];
    const double* ri = g.search_positions + 3 * static_cast<std::int64_t>(i);
    const bool periodic = g.pbc[3 * s] == 1 && g.pbc[3 * s + 1] == 1 && g.pbc[3 * s + 2] == 1;
    const std::int32_t na = periodic ? g.image_ranges[3 * s] : 0;
    const std::int32_t nb = periodic ? g.image_ranges[3 * s + 1] : 0;
    const std::int32_t nc = periodic ? g.image_ranges[3 * s + 2] : 0;
    const double* cell = g.cells + 9 * static_cast<std::int64_t>(s);
    for (std::int32_t a = -na; a <= na; ++a) {
        for (std::int32_t b = -nb; b <= nb; ++b) {
            for (std::int32_t c = -nc; c <= nc; ++c) {
                const bool home = a == 0 && b == 0 && c == 0;
                for (std::int64_t j = start + t; j < end; j += kGraphBlock) {
                    const double* rj = g.search_positions + 3 * j;
                    const double px = image_coordinate(rj, cell, a, b, c, 0);
                    const double py = image_coordinate(rj, cell, a, b, c, 1);
                    const double pz = image_coordinate(rj, cell, a, b, c, 2);
                    const double dx = px - ri[0];
                    const double dy = py - ri[1];
                    const double dz = pz - ri[2];
                    const double d2 = squared_length(dx, dy, dz);
                    if (graph_pair_accepted(home && j == i, d2, g.cutoff2, g.self_pairs, g.inclusive_cutoff)) {
                        visit(j, a, b, c, px, py, pz, dx, dy, dz, d2);
                    }
                }
            }
        }
    }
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
    const double* inverse = inverse_cells + 9 * static_cast<std::int64_t>(s);
    const double* cell = cells + 9 * static_cast<std::int64_t>(s);
    double u[3];
    for (int k = 0; k < 3; ++k) {
        const double value = fractional_coordinate(r, inverse, k);
        u[k] = value - floor(value);
    }
    for (int k = 0; k < 3; ++k) {
        out[k] = (u[0] * cell[k] + u[1] * cell[3 + k]) + u[2] * cell[6 + k];
    }
}

__global__ void __launch_bounds__(kGraphBlock)
    count_velk_neighbors_kernel(VelkSearch g, std::int32_t* neighbor_counts, std::int32_t* overflow_flag) {
    __shared__ std::int64_t partial[kGraphBlock];
    const std::int64_t i = blockIdx.x;
    if (i >= g.n_atoms) {
        return;
    }
    const std::int32_t t = static_cast<std::int32_t>(threadIdx.x);
    std::int64_t count = 0;
    auto visit = [&](std::int64_t, std::int32_t, std::int32_t, std::int32_t, double, double, double, double, double,
                     double, double) {
        if (count > kInt32Max - 1) {
            atomicExch(overflow_flag, 1);
        } else {
            ++count;
        }
    };
    visit_velk_pairs(g, static_cast<std::int32_t>(i), t, visit);
    partial[t] = count;
    for (int stride = kGraphBlock / 2; stride > 0; stride /= 2) {
        __syncthreads();
        if (t < stride) {
            partial[t] += partial[t + stride];
        }
    }
    if (t == 0) {
        const std::int64_t total = partial[0];
        if (total > kInt32Max) {
            atomicExch(overflow_flag, 1);
            neighbor_counts[i] = static_cast<std::int32_t>(kInt32Max);
        } else {
            neighbor_counts[i] = static_cast<std::int32_t>(total);
        }
    }
}

__global__ void __launch_bounds__(kGraphBlock)
    fill_velk_neighbors_kernel(VelkSearch g, const std::int64_t* offsets, std::int32_t* neighbors,
                               std::int32_t* shifts, double* vectors, double* distances, std::int32_t* overflow_flag,
                               bool float32_vectors) {
    __shared__ std::int64_t scan[kGraphBlock];
    const std::int64_t i = blockIdx.x;
    if (i >= g.n_atoms) {
        return;
    }
    const std::int32_t t = static_cast<std::int32_t>(threadIdx.x);
    std::int64_t count = 0;
    auto count_pair = [&](std::int64_t, std::int32_t, std::int32_t, std::int32_t, double, double, double, double,
                          double, double, double) { ++count; };
    visit_velk_pairs(g, static_cast<std::int32_t>(i), t, count_pair);
    scan[t] = count;
    for (int stride = 1; stride < kGraphBlock; stride *= 2) {
        __syncthreads();
        const std::int64_t add = t >= stride ? scan[t - stride] : 0;
        __syncthreads();
        scan[t] += add;
    }
    const std::int64_t row_end = offsets[i + 1];
    std::int64_t position = offsets[i] + scan[t] - count;
    std::int64_t written = 0;
    const double* ri = g.search_positions + 3 * i;
    auto write_pair = [&](std::int64_t j, std::int32_t a, std::int32_t b, std::int32_t c, double px, double py,
                          double pz, double dx, double dy, double dz, double d2) {
        if (position >= row_end || written >= kInt32Max) {
            atomicExch(overflow_flag, 1);
            return;
        }
        neighbors[position] = static_cast<std::int32_t>(j);
        shifts[3 * position] = a;
        shifts[3 * position + 1] = b;
        shifts[3 * position + 2] = c;
        distances[position] = d2;
        if (float32_vectors) {
            vectors[3 * position] = static_cast<double>(static_cast<float>(px) - static_cast<float>(ri[0]));
            vectors[3 * position + 1] = static_cast<double>(static_cast<float>(py) - static_cast<float>(ri[1]));
            vectors[3 * position + 2] = static_cast<double>(static_cast<float>(pz) - static_cast<float>(ri[2]));
        } else {
            vectors[3 * position] = dx;
            vectors[3 * position + 1] = dy;
            vectors[3 * position + 2] = dz;
        }
        ++position;
        ++written;
    };
    visit_velk_pairs(g, static_cast<std::int32_t>(i), t, write_pair);
}

// True when pair m of a row comes before pair p.
__device__ __forceinline__ bool velk_pair_before(const std::int32_t* neighbors, const std::int32_t* shifts,
                                                 const double* distances, std::int64_t m, std::int64_t p,
                                                 bool tie_break_by_shift) {
    if (distances[m] < distances[p]) {
        return true;
    }
    if (distances[m] > distances[p]) {
        return false;
    }
    if (tie_break_by_shift) {
        const std::int32_t* sm = shifts + 3 * m;
        const std::int32_t* sp = shifts + 3 * p;
        const std::int64_t norm_m = static_cast<std::int64_t>(sm[0]) * sm[0] +
                                    static_cast<std::int64_t>(sm[1]) * sm[1] + static_cast<std::int64_t>(sm[2]) * sm[2];
        const std::int64_t norm_p = static_cast<std::int64_t>(sp[0]) * sp[0] +
                                    static_cast<std::int64_t>(sp[1]) * sp[1] + static_cast<std::int64_t>(sp[2]) * sp[2];
        if (norm_m != norm_p) {
            return norm_m < norm_p;
        }
        for (int k = 0; k < 3; ++k) {
            if (sm[k] != sp[k]) {
                return sm[k] < sp[k];
            }
        }
    }
    return neighbors[m] < neighbors[p];
}

template <typename T>
__device__ __forceinline__ void swap_values(T& x, T& y) {
    const T held = x;
    x = y;
    y = held;
}

__global__ void __launch_bounds__(kGraphBlock)
    sort_velk_neighbors_kernel(std::int32_t n_atoms, const std::int64_t* offsets, std::int32_t* neighbors,
                               std::int32_t* shifts, double* vectors, double* distances, bool tie_break_by_shift) {
    const std::int64_t i =
        static_cast<std::int64_t>(blockIdx.x) * static_cast<std::int64_t>(blockDim.x) + threadIdx.x;
    if (i >= n_atoms) {
        return;
    }
    const std::int64_t start = offsets[i];
    const std::int64_t end = offsets[i + 1];
    for (std::int64_t k = start + 1; k < end; ++k) {
        for (std::int64_t m = k; m > start && velk_pair_before(neighbors, shifts, distances, m, m - 1, tie_break_by_shift);
             --m) {
            swap_values(neighbors[m], neighbors[m - 1]);
            swap_values(distances[m], distances[m - 1]);
            for (int c = 0; c < 3; ++c) {
                swap_values(shifts[3 * m + c], shifts[3 * (m - 1) + c]);
                swap_values(vectors[3 * m + c], vectors[3 * (m - 1) + c]);
            }
        }
    }
}

// ---- canonical builder kernels ---------------------------------------------

__global__ void __launch_bounds__(kGraphBlock)
    expand_canonical_graph_entries_kernel(std::int32_t n_entries, std::int32_t n_structures,
                                          const std::int64_t* entry_offsets, const std::int64_t* atom_offsets,
                                          const double* search_positions, const std::int32_t* position_folds,
                                          const double* cells, const std::int32_t* image_ranges,
                                          std::int32_t* entry_atoms, std::int32_t* entry_shifts,
                                          double* entry_positions) {
    const std::int64_t e =
        static_cast<std::int64_t>(blockIdx.x) * static_cast<std::int64_t>(blockDim.x) + threadIdx.x;
    if (e >= n_entries) {
        return;
    }
    const std::int32_t s = find_offset_row(entry_offsets, n_structures, e);
    const std::int64_t local = e - entry_offsets[s];
    const std::int64_t atoms = atom_offsets[s + 1] - atom_offsets[s];
    const std::int64_t image = local / atoms;
    const std::int64_t atom = local % atoms;
    const std::int64_t na = image_ranges[3 * s];
    const std::int64_t nb = image_ranges[3 * s + 1];
    const std::int64_t nc = image_ranges[3 * s + 2];
    const std::int64_t wc = 2 * nc + 1;
    const std::int64_t wb = 2 * nb + 1;
    const auto a = static_cast<std::int32_t>(image / (wb * wc) - na);
    const auto b = static_cast<std::int32_t>((image % (wb * wc)) / wc - nb);
    const auto c = static_cast<std::int32_t>(image % wc - nc);
    const std::int64_t j = atom_offsets[s] + atom;
    const double* rj = search_positions + 3 * j;
    const double* cell = cells + 9 * static_cast<std::int64_t>(s);
    const std::int32_t* fold = position_folds + 3 * j;
    entry_atoms[e] = static_cast<std::int32_t>(j);
    // Shift of this image relative to the caller's position of j.
    entry_shifts[3 * e] = a - fold[0];
    entry_shifts[3 * e + 1] = b - fold[1];
    entry_shifts[3 * e + 2] = c - fold[2];
    for (int k = 0; k < 3; ++k) {
        entry_positions[3 * e + k] = image_coordinate(rj, cell, a, b, c, k);
    }
}

__global__ void __launch_bounds__(kGraphBlock)
    assign_canonical_graph_cells_kernel(std::int32_t n_entries, std::int32_t n_structures,
                                        const std::int64_t* entry_offsets, const double* entry_positions,
                                        const std::int32_t* cell_offsets, const std::int32_t* structure_grids,
                                        const double* grid_origins, const double* grid_cell_sizes,
                                        std::int32_t* item_cells, std::int32_t* cell_counts) {
    const std::int64_t e =
        static_cast<std::int64_t>(blockIdx.x) * static_cast<std::int64_t>(blockDim.x) + threadIdx.x;
    if (e >= n_entries) {
        return;
    }
    const std::int32_t s = find_offset_row(entry_offsets, n_structures, e);
    const std::int32_t* grid = structure_grids + 4 * static_cast<std::int64_t>(s);
    const double* p = entry_positions + 3 * e;
    const double* lo = grid_origins + 3 * static_cast<std::int64_t>(s);
    const double* size = grid_cell_sizes + 3 * static_cast<std::int64_t>(s);
    const std::int64_t cx = grid_coordinate(p[0], lo[0], size[0], grid[0]);
    const std::int64_t cy = grid_coordinate(p[1], lo[1], size[1], grid[1]);
    const std::int64_t cz = grid_coordinate(p[2], lo[2], size[2], grid[2]);
    const auto cell = static_cast<std::int32_t>(cell_offsets[s] + cx + grid[0] * (cy + grid[1] * cz));
    item_cells[e] = cell;
    atomicAdd(cell_counts + cell, 1);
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
    const std::int32_t* cell_starts;
    const std::int32_t* cell_items;
    double cutoff2;
    bool self_pairs;
    bool inclusive_cutoff;
};

// Atom i walks the (up to) 27 grid cells around its own, z slowest and x
// fastest, and the entries of each cell in entry order. The reported shift
// adds back the folds of both atoms, and the vector is taken from the
// caller's positions.
template <typename Visit>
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
    for (std::int32_t z = cz > 0 ? cz - 1 : 0; z <= z_end; ++z) {
        for (std::int32_t y = cy > 0 ? cy - 1 : 0; y <= y_end; ++y) {
            for (std::int32_t x = cx > 0 ? cx - 1 : 0; x <= x_end; ++x) {
                const std::int64_t global = base + x + static_cast<std::int64_t>(nx) * (y + static_cast<std::int64_t>(ny) * z);
                const std::int32_t first = g.cell_starts[global];
                const std::int32_t last = g.cell_starts[global + 1];
                for (std::int32_t k = first; k < last; ++k) {
                    const std::int64_t e = g.cell_items[k];
                    const std::int32_t j = g.entry_atoms[e];
                    const std::int32_t a = g.entry_shifts[3 * e] + fold[0];
                    const std::int32_t b = g.entry_shifts[3 * e + 1] + fold[1];
                    const std::int32_t c = g.entry_shifts[3 * e + 2] + fold[2];
                    const double* rj = g.positions + 3 * static_cast<std::int64_t>(j);
                    const double dx = image_coordinate(rj, cell, a, b, c, 0) - ri[0];
                    const double dy = image_coordinate(rj, cell, a, b, c, 1) - ri[1];
                    const double dz = image_coordinate(rj, cell, a, b, c, 2) - ri[2];
                    const double d2 = squared_length(dx, dy, dz);
                    const bool home_self = j == i && a == 0 && b == 0 && c == 0;
                    if (graph_pair_accepted(home_self, d2, g.cutoff2, g.self_pairs, g.inclusive_cutoff)) {
                        visit(j, a, b, c, dx, dy, dz, d2);
                    }
                }
            }
        }
    }
}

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
    visit_canonical_pairs(g, static_cast<std::int32_t>(i), visit);
    if (count > kInt32Max) {
        atomicExch(overflow_flag, 1);
        neighbor_counts[i] = static_cast<std::int32_t>(kInt32Max);
    } else {
        neighbor_counts[i] = static_cast<std::int32_t>(count);
    }
}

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
    visit_canonical_pairs(g, static_cast<std::int32_t>(i), visit);
}

// ---- host side ---------------------------------------------------------------

struct CanonicalGrids {
    std::vector<double> origins;
    std::vector<double> cell_sizes;
    std::vector<std::int32_t> dims;
    std::vector<double> search_positions;
    std::vector<std::int32_t> folds;
};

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

// After the count pass: the row offsets (a zero, then the 64-bit running sum
// of the per-atom counts), the largest count, the pair total (checked against
// the overflow flag, a negative sum and the int32 pair index) and the pair
// arrays grown to it. `graph_name` ("canonical graph", "VELK graph") names the
// builder in the messages. Returns the pair total.
std::int64_t size_pair_arrays(NeighborGraph& graph, ExecutionContext& context, std::int64_t n_atoms,
                              const std::string& graph_name, std::int32_t* largest) {
    const std::string prefix = "CUDA " + graph_name;
    const std::string clear_phrase = "could not clear " + prefix + " offset zero";
    check_cuda(cudaMemsetAsync(graph.offsets, 0, sizeof(std::int64_t), context.stream), clear_phrase.c_str());
    algorithms::inclusive_scan(graph.neighbor_counts, graph.offsets + 1, n_atoms, context.stream);
    *largest = algorithms::maximum(graph.neighbor_counts, n_atoms, 0, context.stream);

    std::int64_t total = 0;
    std::int32_t overflow = 0;
    const std::string total_phrase = "could not download " + prefix + " pair count";
    const std::string overflow_phrase = "could not download " + prefix + " overflow";
    check_cuda(cudaMemcpyAsync(&total, graph.offsets + n_atoms, sizeof(std::int64_t), cudaMemcpyDeviceToHost,
                               context.stream),
               total_phrase.c_str());
    check_cuda(cudaMemcpyAsync(&overflow, graph.overflow_flag, sizeof(std::int32_t), cudaMemcpyDeviceToHost,
                               context.stream),
               overflow_phrase.c_str());
    context.synchronize();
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
    ensure_graph_buffer(&graph.neighbors, &graph.neighbors_capacity, p);
    ensure_graph_buffer(&graph.shifts, &graph.shifts_capacity, 3 * p);
    ensure_graph_buffer(&graph.vectors, &graph.vectors_capacity, 3 * p);
    ensure_graph_buffer(&graph.distances, &graph.distances_capacity, p);
    return total;
}

void build_canonical_neighbor_graph(NeighborGraph& graph, ExecutionContext& context, DeviceBatch& batch,
                                    const StructureBatchView& view, bool self_pairs, bool inclusive_cutoff,
                                    double cutoff, const std::vector<std::int32_t>& image_ranges,
                                    const CanonicalGrids& grids) {
    const std::int64_t S = view.n_structures;
    const std::int64_t N = view.n_atoms;
    if (S == 0) {
        throw std::runtime_error("CUDA canonical graph has no device entries");
    }
    std::vector<std::int64_t> entry_offsets(static_cast<std::size_t>(S + 1), 0);
    std::vector<std::int32_t> structure_of_atom(static_cast<std::size_t>(N), 0);
    std::vector<std::int32_t> cell_offsets(static_cast<std::size_t>(S + 1), 0);
    std::vector<std::int32_t> structure_grids(static_cast<std::size_t>(4 * S), 0);
    std::int64_t entry_total = 0;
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
        entry_offsets[s + 1] = entry_total;
        const std::int32_t* dims = grids.dims.data() + 3 * s;
        std::int64_t plane = 0;
        std::int64_t cells = 0;
        if (!multiply_checked(dims[0], dims[1], &plane) || !multiply_checked(plane, dims[2], &cells) || cells < 1 ||
            cells > kInt32Max || cells > kInt32Max - cell_total) {
            throw CudaOutOfMemory("CUDA canonical graph cell-list index space is too large");
        }
        cell_total += cells;
        cell_offsets[s + 1] = static_cast<std::int32_t>(cell_total);
        structure_grids[4 * s] = dims[0];
        structure_grids[4 * s + 1] = dims[1];
        structure_grids[4 * s + 2] = dims[2];
        structure_grids[4 * s + 3] = static_cast<std::int32_t>(cells);
        for (std::int64_t atom = view.offsets[s]; atom < view.offsets[s + 1]; ++atom) {
            structure_of_atom[atom] = static_cast<std::int32_t>(s);
        }
    }
    if (entry_total == 0) {
        throw std::runtime_error("CUDA canonical graph has no device entries");
    }
    const std::int64_t E = entry_total;
    const std::int64_t C = cell_total;
    const auto n = static_cast<std::uint64_t>(N);
    const auto e = static_cast<std::uint64_t>(E);
    const auto s = static_cast<std::uint64_t>(S);
    const auto c = static_cast<std::uint64_t>(C);
    cudaStream_t stream = context.stream;

    check_cuda(cudaSetDevice(context.device), "could not select the CUDA device for canonical graph construction");
    ensure_graph_buffer(&graph.structure_of_atom, &graph.structure_of_atom_capacity, n);
    ensure_graph_buffer(&graph.entry_offsets, &graph.entry_offsets_capacity, s + 1);
    ensure_graph_buffer(&graph.entry_atoms, &graph.entry_atoms_capacity, e);
    ensure_graph_buffer(&graph.entry_shifts, &graph.entry_shifts_capacity, 3 * e);
    ensure_graph_buffer(&graph.entry_positions, &graph.entry_positions_capacity, 3 * e);
    ensure_graph_buffer(&graph.image_ranges, &graph.image_ranges_capacity, 3 * s);
    ensure_graph_buffer(&graph.grid_origins, &graph.grid_origins_capacity, 3 * s);
    ensure_graph_buffer(&graph.grid_cell_sizes, &graph.grid_cell_sizes_capacity, 3 * s);
    ensure_graph_buffer(&graph.grid_dims, &graph.grid_dims_capacity, 3 * s);
    ensure_graph_buffer(&graph.search_positions, &graph.search_positions_capacity, 3 * n);
    ensure_graph_buffer(&graph.position_folds, &graph.position_folds_capacity, 3 * n);
    ensure_graph_buffer(&graph.cell_offsets, &graph.cell_offsets_capacity, s + 1);
    ensure_graph_buffer(&graph.structure_grids, &graph.structure_grids_capacity, 4 * s);
    ensure_graph_buffer(&graph.cell_counts, &graph.cell_counts_capacity, c);
    ensure_graph_buffer(&graph.cell_starts, &graph.cell_starts_capacity, c + 1);
    ensure_graph_buffer(&graph.cell_items, &graph.cell_items_capacity, e);
    ensure_graph_buffer(&graph.sort_keys, &graph.sort_keys_capacity, e);
    ensure_graph_buffer(&graph.item_cells, &graph.item_cells_capacity, e);
    ensure_graph_buffer(&graph.neighbor_counts, &graph.neighbor_counts_capacity, n);
    ensure_graph_buffer(&graph.overflow_flag, &graph.overflow_flag_capacity, 1);
    ensure_graph_buffer(&graph.offsets, &graph.offsets_capacity, n + 1);

    upload_device_buffer(&graph.structure_of_atom, &graph.structure_of_atom_capacity, structure_of_atom.data(), n,
                         stream);
    upload_device_buffer(&graph.entry_offsets, &graph.entry_offsets_capacity, entry_offsets.data(), s + 1, stream);
    upload_device_buffer(&graph.image_ranges, &graph.image_ranges_capacity, image_ranges.data(), 3 * s, stream);
    upload_device_buffer(&graph.grid_origins, &graph.grid_origins_capacity, grids.origins.data(), 3 * s, stream);
    upload_device_buffer(&graph.grid_cell_sizes, &graph.grid_cell_sizes_capacity, grids.cell_sizes.data(), 3 * s,
                         stream);
    upload_device_buffer(&graph.grid_dims, &graph.grid_dims_capacity, grids.dims.data(), 3 * s, stream);
    upload_device_buffer(&graph.search_positions, &graph.search_positions_capacity, grids.search_positions.data(),
                         3 * n, stream);
    upload_device_buffer(&graph.position_folds, &graph.position_folds_capacity, grids.folds.data(), 3 * n, stream);
    upload_device_buffer(&graph.cell_offsets, &graph.cell_offsets_capacity, cell_offsets.data(), s + 1, stream);
    upload_device_buffer(&graph.structure_grids, &graph.structure_grids_capacity, structure_grids.data(), 4 * s,
                         stream);

    check_cuda(cudaMemsetAsync(graph.cell_counts, 0, c * sizeof(std::int32_t), stream),
               "could not clear CUDA canonical graph cell counts");
    check_cuda(cudaMemsetAsync(graph.overflow_flag, 0, sizeof(std::int32_t), stream),
               "could not clear CUDA canonical graph overflow");

    const auto n_entries = static_cast<std::int32_t>(E);
    const auto n_structures = static_cast<std::int32_t>(S);
    const auto n_atoms = static_cast<std::int32_t>(N);
    ORBELIX_LAUNCH(expand_canonical_graph_entries_kernel, blocks_for(E), kGraphBlock, stream, n_entries, n_structures,
                   static_cast<const std::int64_t*>(graph.entry_offsets), static_cast<const std::int64_t*>(batch.offsets),
                   static_cast<const double*>(graph.search_positions),
                   static_cast<const std::int32_t*>(graph.position_folds), static_cast<const double*>(batch.cells),
                   static_cast<const std::int32_t*>(graph.image_ranges), graph.entry_atoms, graph.entry_shifts,
                   graph.entry_positions);
    check_cuda(cudaGetLastError(), "CUDA canonical graph expansion failed");
    ORBELIX_LAUNCH(assign_canonical_graph_cells_kernel, blocks_for(E), kGraphBlock, stream, n_entries, n_structures,
                   static_cast<const std::int64_t*>(graph.entry_offsets),
                   static_cast<const double*>(graph.entry_positions),
                   static_cast<const std::int32_t*>(graph.cell_offsets),
                   static_cast<const std::int32_t*>(graph.structure_grids),
                   static_cast<const double*>(graph.grid_origins), static_cast<const double*>(graph.grid_cell_sizes),
                   graph.item_cells, graph.cell_counts);
    check_cuda(cudaGetLastError(), "CUDA canonical graph cell assignment failed");

    algorithms::exclusive_scan(graph.cell_counts, graph.cell_starts, C, stream);
    const auto final_start = static_cast<std::int32_t>(E);
    check_cuda(cudaMemcpyAsync(graph.cell_starts + C, &final_start, sizeof(std::int32_t), cudaMemcpyHostToDevice,
                               stream),
               "could not upload final CUDA canonical cell offset");
    algorithms::sequence(graph.cell_items, E, stream);
    algorithms::copy(graph.item_cells, graph.sort_keys, E, stream);
    algorithms::stable_sort_by_key(graph.sort_keys, graph.cell_items, E, stream);

    CanonicalSearch search{};
    search.n_atoms = n_atoms;
    search.positions = batch.positions;
    search.search_positions = graph.search_positions;
    search.position_folds = graph.position_folds;
    search.cells = batch.cells;
    search.structure_of_atom = graph.structure_of_atom;
    search.entry_atoms = graph.entry_atoms;
    search.entry_shifts = graph.entry_shifts;
    search.cell_offsets = graph.cell_offsets;
    search.structure_grids = graph.structure_grids;
    search.grid_origins = graph.grid_origins;
    search.grid_cell_sizes = graph.grid_cell_sizes;
    search.cell_starts = graph.cell_starts;
    search.cell_items = graph.cell_items;
    search.cutoff2 = cutoff * cutoff;
    search.self_pairs = self_pairs;
    search.inclusive_cutoff = inclusive_cutoff;
    ORBELIX_LAUNCH(count_canonical_graph_neighbors_kernel, blocks_for(N), kGraphBlock, stream, search,
                   graph.neighbor_counts, graph.overflow_flag);
    check_cuda(cudaGetLastError(), "CUDA canonical graph neighbor count failed");

    std::int32_t largest = 0;
    const std::int64_t total = size_pair_arrays(graph, context, N, "canonical graph", &largest);
    if (total > 0) {
        ORBELIX_LAUNCH(fill_canonical_graph_neighbors_kernel, blocks_for(N), kGraphBlock, stream, search,
                       static_cast<const std::int64_t*>(graph.offsets), graph.neighbors, graph.shifts, graph.vectors,
                       graph.distances, graph.overflow_flag);
        check_cuda(cudaGetLastError(), "CUDA canonical graph neighbor fill failed");
    }
    graph.pair_count = total;
    graph.max_neighbor_count = largest;
    graph.padded = false;
    graph.slot_stride = 0;
}

}  // namespace

void build_velk_neighbor_graph(NeighborGraph& graph, ExecutionContext& context, DeviceBatch& batch,
                               const StructureBatchView& view, bool tie_break_by_shift, bool float32_vectors,
                               double cutoff, bool self_pairs, bool wrap_positions, bool inclusive_cutoff,
                               std::int32_t mode) {
    const std::int64_t S = view.n_structures;
    const std::int64_t N = view.n_atoms;
    if (S != batch.n_structures || N != batch.n_atoms || S < 0 || N < 0 || view.offsets == nullptr ||
        view.cells == nullptr || view.pbc == nullptr) {
        throw std::invalid_argument("CUDA VELK host and device batches have different shapes");
    }
    if (!std::isfinite(cutoff) || cutoff <= 0.0) {
        throw std::invalid_argument("CUDA VELK graph cutoff must be positive");
    }
    if (N >= kIndexLimit || S >= kIndexLimit) {
        throw CudaOutOfMemory("CUDA VELK batch is too large for graph index types");
    }
    graph.pair_count = 0;
    graph.max_neighbor_count = 0;
    graph.padded = false;
    graph.slot_stride = 0;
    if (N == 0) {
        return;
    }
    const bool canonical = mode == 1;
    if (canonical && wrap_positions) {
        throw std::invalid_argument("canonical CUDA graph ordering requires unnormalized positions");
    }
    if (canonical && view.positions == nullptr) {
        throw std::invalid_argument("CUDA VELK host and device batches have different shapes");
    }

    std::vector<std::int32_t> image_ranges(static_cast<std::size_t>(3 * S), 0);
    std::vector<double> inverse_cells(static_cast<std::size_t>(9 * S), 0.0);
    CanonicalGrids grids;
    if (canonical) {
        grids.origins.assign(static_cast<std::size_t>(3 * S), 0.0);
        grids.cell_sizes.assign(static_cast<std::size_t>(3 * S), 0.0);
        grids.dims.assign(static_cast<std::size_t>(3 * S), 1);
        grids.search_positions.assign(view.positions, view.positions + 3 * N);
        grids.folds.assign(static_cast<std::size_t>(3 * N), 0);
    }
    for (std::int64_t s = 0; s < S; ++s) {
        const std::int32_t* flags = view.pbc + 3 * s;
        const double* cell = view.cells + 9 * s;
        double* inverse = inverse_cells.data() + 9 * s;
        std::int32_t* ranges = image_ranges.data() + 3 * s;
        bool periodic = false;
        if (flags[0] == 1) {
            if (flags[1] != 1 || flags[2] != 1) {
                throw std::invalid_argument("CUDA VELK supports all-zero or all-one pbc per structure");
            }
            if (!invert3x3(cell, inverse)) {
                throw std::invalid_argument("cannot build a CUDA VELK graph from a singular cell");
            }
            periodic = true;
            // Images scanned along each cell vector: the cutoff over the
            // spacing of that vector's lattice planes, plus one.
            std::int64_t widths[3] = {1, 1, 1};
            for (int k = 0; k < 3; ++k) {
                const double norm = std::sqrt((inverse[k] * inverse[k] + inverse[3 + k] * inverse[3 + k]) +
                                              inverse[6 + k] * inverse[6 + k]);
                const double reach = cutoff * norm + 1.0;
                if (!std::isfinite(reach) || reach > 2147483647.0) {
                    throw std::invalid_argument("CUDA VELK periodic image range is too large");
                }
                const auto range = static_cast<std::int64_t>(std::floor(reach));
                ranges[k] = static_cast<std::int32_t>(range);
                widths[k] = 2 * range + 1;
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
        } else if (flags[0] == 0 && flags[1] == 0 && flags[2] == 0) {
            inverse[0] = inverse[4] = inverse[8] = 1.0;
        } else {
            throw std::invalid_argument("CUDA VELK supports all-zero or all-one pbc per structure");
        }
        if (canonical) {
            if (periodic) {
                fold_structure_positions(view, s, inverse, grids);
            }
            compute_structure_grid(view, s, ranges, periodic, cutoff, grids);
        }
    }
    if (canonical) {
        build_canonical_neighbor_graph(graph, context, batch, view, self_pairs, inclusive_cutoff, cutoff, image_ranges,
                                       grids);
        return;
    }

    if (cudaSetDevice(context.device) != cudaSuccess) {
        clear_cuda_error();
        throw std::runtime_error("could not select the CUDA device for VELK graph construction");
    }
    const auto n = static_cast<std::uint64_t>(N);
    const auto s = static_cast<std::uint64_t>(S);
    cudaStream_t stream = context.stream;
    ensure_graph_buffer(&graph.structure_of_atom, &graph.structure_of_atom_capacity, n);
    ensure_graph_buffer(&graph.search_positions, &graph.search_positions_capacity, 3 * n);
    ensure_graph_buffer(&graph.image_ranges, &graph.image_ranges_capacity, 3 * s);
    ensure_graph_buffer(&graph.inverse_cells, &graph.inverse_cells_capacity, 9 * s);
    ensure_graph_buffer(&graph.neighbor_counts, &graph.neighbor_counts_capacity, n);
    ensure_graph_buffer(&graph.overflow_flag, &graph.overflow_flag_capacity, 1);
    ensure_graph_buffer(&graph.offsets, &graph.offsets_capacity, n + 1);
    upload_device_buffer(&graph.image_ranges, &graph.image_ranges_capacity, image_ranges.data(), 3 * s, stream);
    upload_device_buffer(&graph.inverse_cells, &graph.inverse_cells_capacity, inverse_cells.data(), 9 * s, stream);
    check_cuda(cudaMemsetAsync(graph.overflow_flag, 0, sizeof(std::int32_t), stream),
               "could not clear CUDA VELK graph overflow");

    const auto n_atoms = static_cast<std::int32_t>(N);
    const auto n_structures = static_cast<std::int32_t>(S);
    ORBELIX_LAUNCH(assign_velk_structures_kernel, blocks_for(N), kGraphBlock, stream, n_atoms, n_structures,
                   static_cast<const std::int64_t*>(batch.offsets), graph.structure_of_atom);
    check_cuda(cudaGetLastError(), "CUDA VELK structure mapping failed");
    ORBELIX_LAUNCH(normalize_velk_positions_kernel, blocks_for(N), kGraphBlock, stream, n_atoms,
                   static_cast<const double*>(batch.positions), static_cast<const double*>(batch.cells),
                   static_cast<const std::int32_t*>(batch.pbc), static_cast<const std::int32_t*>(graph.structure_of_atom),
                   static_cast<const double*>(graph.inverse_cells), graph.search_positions, wrap_positions);
    check_cuda(cudaGetLastError(), "CUDA VELK position normalization failed");

    VelkSearch search{};
    search.n_atoms = n_atoms;
    search.search_positions = graph.search_positions;
    search.atom_offsets = batch.offsets;
    search.cells = batch.cells;
    search.pbc = batch.pbc;
    search.structure_of_atom = graph.structure_of_atom;
    search.image_ranges = graph.image_ranges;
    search.cutoff2 = cutoff * cutoff;
    search.self_pairs = self_pairs;
    search.inclusive_cutoff = inclusive_cutoff;
    ORBELIX_LAUNCH(count_velk_neighbors_kernel, static_cast<unsigned>(N), kGraphBlock, stream, search,
                   graph.neighbor_counts, graph.overflow_flag);
    check_cuda(cudaGetLastError(), "CUDA VELK graph neighbor count failed");

    std::int32_t largest = 0;
    const std::int64_t total = size_pair_arrays(graph, context, N, "VELK graph", &largest);
    if (total > 0) {
        ORBELIX_LAUNCH(fill_velk_neighbors_kernel, static_cast<unsigned>(N), kGraphBlock, stream, search,
                       static_cast<const std::int64_t*>(graph.offsets), graph.neighbors, graph.shifts, graph.vectors,
                       graph.distances, graph.overflow_flag, float32_vectors);
        check_cuda(cudaGetLastError(), "CUDA VELK graph neighbor fill failed");
        ORBELIX_LAUNCH(sort_velk_neighbors_kernel, blocks_for(N), kGraphBlock, stream, n_atoms,
                       static_cast<const std::int64_t*>(graph.offsets), graph.neighbors, graph.shifts, graph.vectors,
                       graph.distances, tie_break_by_shift);
        check_cuda(cudaGetLastError(), "CUDA VELK graph ordering failed");
    }
    graph.pair_count = total;
    graph.max_neighbor_count = largest;
    graph.padded = false;
    graph.slot_stride = 0;
}

}  // namespace orbelix::cuda
