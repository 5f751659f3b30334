// The brute-force sorted builder the library used before its cell-list
// search: every atom scans all atoms of its structure in every image of the
// scanned range (one block of 128 threads per atom), then its row is put in
// order of squared distance by an insertion sort. Kept here as the oracle the
// library's sorted builder must equal bit for bit.
#pragma once

#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "graphs/graph_build.h"
#include "math/offsets.h"
#include "runtime/launch.h"

namespace orbelix::cuda::graph_build::brute {

namespace {

// Scratch of the sorted builder, kept in the graph record across calls.
struct BruteScratch : GraphScratch {
    // Index of the structure each atom belongs to. assign_velk_structures_kernel writes it, and
    // every later kernel reads it.
    DeviceBuffer<std::int32_t> structure_of_atom;
    // Positions the search reads, 3 doubles per atom. They are wrapped into the home cell when
    // wrap_positions is set and the structure is periodic on all three axes; otherwise they are
    // plain copies of the input positions.
    DeviceBuffer<double> search_positions;
    // Per structure, the largest |a|, |b| and |c| image index to scan, uploaded from
    // setup.image_ranges. The pair walk reads them only for structures periodic on all three axes.
    DeviceBuffer<std::int32_t> image_ranges;
    // 9 doubles per structure, from setup.inverse_cells, used only to get fractional coordinates
    // when wrapping.
    DeviceBuffer<double> inverse_cells;
    // Per-atom pair count from the counting pass, handed to size_pair_arrays to lay out the rows.
    DeviceBuffer<std::int32_t> neighbor_counts;
    // A single int that a kernel sets to 1 when a count passes kInt32Max or a row would run past
    // its end. It is cleared before each build.
    DeviceBuffer<std::int32_t> overflow_flag;
};


// Everything the pair walk reads, passed by value to both the counting and the filling kernel so
// that both visit the same pairs in the same order. cutoff2 is the squared cutoff.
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
    // j runs over global atom indices in [start, end), the rows of atom i's own structure, so
    // pairs never cross structures.
    const std::int32_t s = g.structure_of_atom[i];
    const std::int64_t start = g.atom_offsets[s];
    const std::int64_t end = g.atom_offsets[s + 1];
    const double* ri = g.search_positions + 3 * static_cast<std::int64_t>(i);
    // Images are scanned only when all three axes are periodic. With pbc (1,1,0), for example, na
    // = nb = nc = 0 and only the home image is visited.
    const bool periodic = g.pbc[3 * s] == 1 && g.pbc[3 * s + 1] == 1 && g.pbc[3 * s + 2] == 1;
    const std::int32_t na = periodic ? g.image_ranges[3 * s] : 0;
    const std::int32_t nb = periodic ? g.image_ranges[3 * s + 1] : 0;
    const std::int32_t nc = periodic ? g.image_ranges[3 * s + 2] : 0;
    const double* cell = g.cells + 9 * static_cast<std::int64_t>(s);
    // Ranges (1,1,1) give 27 images, with a outermost and c fastest. The fill pass relies on this
    // order repeating exactly as in the count pass.
    for (std::int32_t a = -na; a <= na; ++a) {
        for (std::int32_t b = -nb; b <= nb; ++b) {
            for (std::int32_t c = -nc; c <= nc; ++c) {
                // The j == i self test applies only in the unshifted image; atom i's own periodic
                // images are ordinary candidates, kept or dropped by distance.
                const bool home = a == 0 && b == 0 && c == 0;
                // Striding by kGraphBlock splits the structure's atoms among the block's threads
                // without overlap. A thread whose start + t is already at or past end visits
                // nothing.
                for (std::int64_t j = start + t; j < end; j += kGraphBlock) {
                    const double* rj = g.search_positions + 3 * j;
                    const double px = image_coordinate(rj, cell, a, b, c, 0);
                    const double py = image_coordinate(rj, cell, a, b, c, 1);
                    const double pz = image_coordinate(rj, cell, a, b, c, 2);
                    // The vector points from atom i to the image of j; it is stored as is when
                    // float32_vectors is off.
                    const double dx = px - ri[0];
                    const double dy = py - ri[1];
                    const double dz = pz - ri[2];
                    const double d2 = squared_length(dx, dy, dz);
                    // graph_pair_accepted receives the self flag, the squared distance and both
                    // request switches; only pairs it accepts reach visit.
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
    // One thread per atom. The index is widened to 64 bits before the multiply so the product
    // cannot wrap in 32 bits.
    const std::int64_t a =
        static_cast<std::int64_t>(blockIdx.x) * static_cast<std::int64_t>(blockDim.x) + threadIdx.x;
    // With no structures there is no offsets row to search, so nothing is written.
    if (a >= n_atoms || n_structures < 1) {
        return;
    }
    // find_offset_row maps the global atom index to its structure row in offsets.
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
    // When not wrapping, or when any axis is open, the position is copied unchanged, so the search
    // buffer always holds every atom.
    if (!wrap_positions || !periodic) {
        out[0] = r[0];
        out[1] = r[1];
        out[2] = r[2];
        return;
    }
    const double* inverse = inverse_cells + 9 * static_cast<std::int64_t>(s);
    const double* cell = cells + 9 * static_cast<std::int64_t>(s);
    double u[3];
    // Subtracting floor puts each fractional coordinate in [0, 1): -0.25 becomes 0.75, and 2.5
    // becomes 0.5.
    for (int k = 0; k < 3; ++k) {
        const double value = fractional_coordinate(r, inverse, k);
        u[k] = value - floor(value);
    }
    for (int k = 0; k < 3; ++k) {
        // The coordinates go back to Cartesian with the cell rows as lattice vectors. The fixed
        // grouping sets the rounding, and the library builder must match this bit for bit.
        out[k] = (u[0] * cell[k] + u[1] * cell[3 + k]) + u[2] * cell[6 + k];
    }
}

__global__ void __launch_bounds__(kGraphBlock)
    count_velk_neighbors_kernel(VelkSearch g, std::int32_t* neighbor_counts, std::int32_t* overflow_flag) {
    // One 64-bit count per thread, summed by the tree reduction below.
    __shared__ std::int64_t partial[kGraphBlock];
    // One block per atom: blockIdx.x selects the atom and threadIdx.x the stride slot.
    const std::int64_t i = blockIdx.x;
    // The return is uniform across the block, so no thread skips the __syncthreads that the others
    // wait at.
    if (i >= g.n_atoms) {
        return;
    }
    const std::int32_t t = static_cast<std::int32_t>(threadIdx.x);
    std::int64_t count = 0;
    auto visit = [&](std::int64_t, std::int32_t, std::int32_t, std::int32_t, double, double, double, double, double,
                     double, double) {
        // A thread's count stops at kInt32Max, and further pairs raise the flag instead.
        if (count > kInt32Max - 1) {
            atomicExch(overflow_flag, 1);
        } else {
            ++count;
        }
    };
    visit_velk_pairs(g, static_cast<std::int32_t>(i), t, visit);
    partial[t] = count;
    // Stride halves each step (64, 32, …, 1 for 128 threads). The barrier makes the previous
    // step's sums visible. When kGraphBlock is a power of two, partial[0] ends as the row total.
    for (int stride = kGraphBlock / 2; stride > 0; stride /= 2) {
        __syncthreads();
        if (t < stride) {
            partial[t] += partial[t + stride];
        }
    }
    if (t == 0) {
        const std::int64_t total = partial[0];
        // A total above kInt32Max cannot be a row length. It is clamped and the flag raised; both
        // go to size_pair_arrays.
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
    // Inclusive prefix sum of the per-thread counts, used to place each thread's pairs inside the
    // row.
    __shared__ std::int64_t scan[kGraphBlock];
    const std::int64_t i = blockIdx.x;
    if (i >= g.n_atoms) {
        return;
    }
    const std::int32_t t = static_cast<std::int32_t>(threadIdx.x);
    // The first walk only counts, so each thread knows how many slots it needs before it writes.
    std::int64_t count = 0;
    auto count_pair = [&](std::int64_t, std::int32_t, std::int32_t, std::int32_t, double, double, double, double,
                          double, double, double) { ++count; };
    visit_velk_pairs(g, static_cast<std::int32_t>(i), t, count_pair);
    scan[t] = count;
    // Each step adds the value stride slots back: counts (2,0,3,1) become (2,2,5,6). The first
    // barrier exposes the previous step; the second stops a thread overwriting scan[t] while
    // another still reads it.
    for (int stride = 1; stride < kGraphBlock; stride *= 2) {
        __syncthreads();
        const std::int64_t add = t >= stride ? scan[t - stride] : 0;
        __syncthreads();
        scan[t] += add;
    }
    const std::int64_t row_end = offsets[i + 1];
    // A thread's first slot is the row start plus the counts of the threads before it. With counts
    // (2,0,3,1), thread 2 starts at offsets[i] + 2. The row comes out in thread order, unsorted.
    std::int64_t position = offsets[i] + scan[t] - count;
    std::int64_t written = 0;
    const double* ri = g.search_positions + 3 * i;
    auto write_pair = [&](std::int64_t j, std::int32_t a, std::int32_t b, std::int32_t c, double px, double py,
                          double pz, double dx, double dy, double dz, double d2) {
        // If the row holds fewer slots than the pairs found, the flag is raised instead of writing
        // into the next row.
        if (position >= row_end || written >= kInt32Max) {
            atomicExch(overflow_flag, 1);
            return;
        }
        neighbors[position] = static_cast<std::int32_t>(j);
        shifts[3 * position] = a;
        shifts[3 * position + 1] = b;
        shifts[3 * position + 2] = c;
        // distances holds the squared distance d2, not its root; the sort orders by it.
        distances[position] = d2;
        // In float32 mode the vector is the difference of float-rounded coordinates, widened back
        // to double, while distances keep the double d2.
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
    // Pairs are ordered by squared distance, then optionally by squared shift length, then by
    // shift components, then by neighbor index. With equal d2, shifts (0,0,1) and (-1,0,0) tie on
    // norm 1, and -1 < 0 puts (-1,0,0) first.
    if (distances[m] < distances[p]) {
        return true;
    }
    if (distances[m] > distances[p]) {
        return false;
    }
    if (tie_break_by_shift) {
        const std::int32_t* sm = shifts + 3 * m;
        const std::int32_t* sp = shifts + 3 * p;
        // Norms are computed in 64 bits so that squaring a large shift cannot overflow.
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
    // With tie_break_by_shift off, two images of one j at equal distance compare equal. Neither
    // moves past the other, so they keep their fill order.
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
    // One thread per row here, unlike the one-block-per-row count and fill.
    const std::int64_t i =
        static_cast<std::int64_t>(blockIdx.x) * static_cast<std::int64_t>(blockDim.x) + threadIdx.x;
    if (i >= n_atoms) {
        return;
    }
    const std::int64_t start = offsets[i];
    const std::int64_t end = offsets[i + 1];
    // Insertion sort: pair k sinks left while it comes strictly before its left neighbor. The
    // strict test keeps equal pairs in fill order. Cost grows with the square of the row length.
    for (std::int64_t k = start + 1; k < end; ++k) {
        for (std::int64_t m = k; m > start && velk_pair_before(neighbors, shifts, distances, m, m - 1, tie_break_by_shift);
             --m) {
            // All four arrays swap together, so neighbors, distances, shifts and vectors stay
            // aligned per pair.
            swap_values(neighbors[m], neighbors[m - 1]);
            swap_values(distances[m], distances[m - 1]);
            for (int c = 0; c < 3; ++c) {
                swap_values(shifts[3 * m + c], shifts[3 * (m - 1) + c]);
                swap_values(vectors[3 * m + c], vectors[3 * (m - 1) + c]);
            }
        }
    }
}

}  // namespace

inline void build_brute_sorted_graph_body(NeighborGraph& graph, ExecutionContext& context, DeviceBatch& batch,
                                          const StructureBatchView& view, const GraphRequest& request,
                                          const GraphSetup& setup) {
    require_device(context.device, "could not select the CUDA device for VELK graph construction");
    const std::int64_t S = view.n_structures;
    const std::int64_t N = view.n_atoms;
    // The scratch lives in the graph record, so these buffers persist between builds on the same
    // graph.
    BruteScratch& scratch = graph.scratch<BruteScratch>();
    const auto n = static_cast<std::uint64_t>(N);
    const auto s = static_cast<std::uint64_t>(S);
    cudaStream_t stream = context.stream;
    scratch.structure_of_atom.reserve(n, kGraphWorkspacePhrases);
    scratch.search_positions.reserve(3 * n, kGraphWorkspacePhrases);
    scratch.image_ranges.reserve(3 * s, kGraphWorkspacePhrases);
    scratch.inverse_cells.reserve(9 * s, kGraphWorkspacePhrases);
    scratch.neighbor_counts.reserve(n, kGraphWorkspacePhrases);
    scratch.overflow_flag.reserve(1, kGraphWorkspacePhrases);
    graph.offsets.reserve(n + 1, kGraphWorkspacePhrases);
    // Image ranges and inverse cells come from prepare_structures on the host and are uploaded on
    // every call.
    upload_graph_array(scratch.image_ranges, setup.image_ranges.data(), 3 * s, stream);
    upload_graph_array(scratch.inverse_cells, setup.inverse_cells.data(), 9 * s, stream);
    // Kernels only ever set the flag to 1, so it must be zero before the count pass.
    check_cuda(cudaMemsetAsync(scratch.overflow_flag.data(), 0, sizeof(std::int32_t), stream),
               "could not clear CUDA VELK graph overflow");

    const auto n_atoms = static_cast<std::int32_t>(N);
    const auto n_structures = static_cast<std::int32_t>(S);
    // Order matters: the structure map comes first, the positions read it, and the count and fill
    // passes read both. All run on one stream.
    ORBELIX_LAUNCH_THREADS(assign_velk_structures_kernel, N, kGraphBlock, stream, "CUDA VELK structure mapping failed", n_atoms, n_structures,
                   batch.offsets.data(), scratch.structure_of_atom.data());
    ORBELIX_LAUNCH_THREADS(normalize_velk_positions_kernel, N, kGraphBlock, stream, "CUDA VELK position normalization failed", n_atoms,
                   batch.positions.data(), batch.cells.data(),
                   batch.pbc.data(), scratch.structure_of_atom.data(),
                   scratch.inverse_cells.data(), scratch.search_positions.data(), request.wrap_positions);

    VelkSearch search{};
    search.n_atoms = n_atoms;
    search.search_positions = scratch.search_positions.data();
    search.atom_offsets = batch.offsets.data();
    search.cells = batch.cells.data();
    search.pbc = batch.pbc.data();
    search.structure_of_atom = scratch.structure_of_atom.data();
    search.image_ranges = scratch.image_ranges.data();
    // The cutoff is squared once on the host and compared with squared distances, so no square
    // root is taken.
    search.cutoff2 = request.cutoff * request.cutoff;
    search.self_pairs = request.self_pairs;
    search.inclusive_cutoff = request.inclusive_cutoff;
    // N blocks of kGraphBlock threads, one block per atom.
    ORBELIX_LAUNCH_BLOCKS(count_velk_neighbors_kernel, N, kGraphBlock, stream, "CUDA VELK graph neighbor count failed", search,
                   scratch.neighbor_counts.data(), scratch.overflow_flag.data());

    std::int32_t largest = 0;
    // size_pair_arrays turns the counts and flag into graph.offsets and the pair arrays. It
    // returns the pair total and, through largest, a value passed on to set_csr_shape.
    const std::int64_t total = size_pair_arrays(graph, context, N, scratch.neighbor_counts.data(), scratch.overflow_flag.data(), "VELK graph", &largest);
    // With no pairs, fill and sort are skipped, but the graph still gets its shape.
    if (total > 0) {
        ORBELIX_LAUNCH_BLOCKS(fill_velk_neighbors_kernel, N, kGraphBlock, stream, "CUDA VELK graph neighbor fill failed", search,
                       graph.offsets.data(), graph.neighbors.data(), graph.shifts.data(), graph.vectors.data(),
                       graph.distances.data(), scratch.overflow_flag.data(), request.float32_vectors);
        // The sort runs after the fill on the same stream, so it sees every written row.
        ORBELIX_LAUNCH_THREADS(sort_velk_neighbors_kernel, N, kGraphBlock, stream, "CUDA VELK graph ordering failed", n_atoms,
                       graph.offsets.data(), graph.neighbors.data(), graph.shifts.data(), graph.vectors.data(),
                       graph.distances.data(), request.tie_break_by_shift);
    }
    graph.set_csr_shape(total, largest);
}


// build_neighbor_graph with the sorted order, through the brute force: the
// same checks and set-up, then the scan above.
inline void build_brute_sorted_graph(NeighborGraph& graph, ExecutionContext& context, DeviceBatch& batch,
                                     const StructureBatchView& view, const GraphRequest& request) {
    const double cutoff = request.cutoff;
    // The host view must match the device batch in shape and carry offsets, cells and pbc, which
    // prepare_structures reads on the host.
    if (view.n_structures != batch.n_structures || view.n_atoms != batch.n_atoms || view.offsets == nullptr ||
        view.cells == nullptr || view.pbc == nullptr) {
        throw std::invalid_argument("CUDA VELK host and device batches have different shapes");
    }
    // !isfinite catches NaN, which would slip past cutoff <= 0.0; infinities, zero and negatives
    // are rejected too.
    if (!std::isfinite(cutoff) || cutoff <= 0.0) {
        throw std::invalid_argument("CUDA VELK graph cutoff must be positive");
    }
    // The shape is reset before the empty-batch return, so an empty batch leaves an empty graph
    // instead of the previous build's.
    graph.reset_shape();
    if (view.n_atoms == 0) {
        return;
    }
    // The callback does nothing; only the returned setup's image ranges and inverse cells are
    // used.
    const GraphSetup setup = prepare_structures(view, cutoff, [](std::int64_t, const std::int32_t*, const double*, bool) {});
    build_brute_sorted_graph_body(graph, context, batch, view, request, setup);
}

}  // namespace orbelix::cuda::graph_build::brute
