#include "graphs/neighbor_graph.h"

#include <algorithm>
#include <stdexcept>

namespace orbelix::cuda {

namespace {

template <typename T>
void grow_buffer(T** pointer, std::uint64_t* capacity, std::uint64_t n) {
    if (*pointer != nullptr) {
        check_cuda(cudaFree(*pointer), "could not release CUDA neighbor workspace");
        *pointer = nullptr;
    }
    *capacity = 0;
    void* allocated = nullptr;
    check_cuda(cudaMalloc(&allocated, n * sizeof(T)), "could not allocate CUDA neighbor workspace");
    *pointer = static_cast<T*>(allocated);
    *capacity = n;
}

template <typename T>
void upload_buffer(T** pointer, std::uint64_t* capacity, const T* host, std::uint64_t n, cudaStream_t stream) {
    if (*capacity < n) {
        if (*pointer != nullptr) {
            check_cuda(cudaFree(*pointer), "could not release the CUDA neighbor graph");
            *pointer = nullptr;
        }
        *capacity = 0;
        void* allocated = nullptr;
        check_cuda(cudaMalloc(&allocated, n * sizeof(T)), "could not allocate the CUDA neighbor graph");
        *pointer = static_cast<T*>(allocated);
        *capacity = n;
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

}  // namespace orbelix::cuda
