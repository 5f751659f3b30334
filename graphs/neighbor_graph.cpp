#include "graphs/neighbor_graph.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace orbelix::cuda {

void NeighborGraph::release() noexcept {
    offsets.release();
    neighbors.release();
    shifts.release();
    vectors.release();
    distances.release();
    scratches_.clear();
    clear_cuda_error();
    reset_shape();
}

PairStorage pair_storage(double held_bytes, double pair_bytes) {
    PairStorage storage;
    storage.pair_bytes = pair_bytes;
    storage.available = std::numeric_limits<double>::infinity();
    std::size_t free_bytes = 0;
    std::size_t total_bytes = 0;
    if (cudaMemGetInfo(&free_bytes, &total_bytes) == cudaSuccess) {
        storage.available = static_cast<double>(free_bytes) + held_bytes;
    } else {
        clear_cuda_error();  // no memory figure: only the pair index limits
    }
    storage.storable = std::min(2147483647.0, storage.available / pair_bytes);
    return storage;
}

void refuse_unstorable_pairs(const PairStorage& storage, double fewest, const char* storage_message) {
    if (fewest > 2147483647.0) {
        throw CudaOutOfMemory(storage_message);
    }
    if (fewest * storage.pair_bytes > storage.available) {
        check_cuda(cudaErrorMemoryAllocation, kGraphWorkspacePhrases.allocate);
    }
}

void upload_host_neighbor_graph(NeighborGraph& graph, ExecutionContext& context,
                                const std::vector<std::int64_t>& offsets, const std::vector<std::int32_t>& neighbors,
                                const std::vector<std::int32_t>& shifts, const std::vector<double>& vectors,
                                const std::vector<double>& distances) {
    const std::uint64_t pairs = neighbors.size();
    if (offsets.empty() || shifts.size() != 3 * pairs || vectors.size() != 3 * pairs || distances.size() != pairs) {
        throw std::invalid_argument("invalid CUDA neighbor graph arrays");
    }
    require_device(context.device, "could not select the CUDA device");
    upload_graph_array(graph.offsets, offsets.data(), offsets.size(), context.stream);
    try {
        upload_graph_array(graph.neighbors, neighbors.data(), pairs, context.stream);
        upload_graph_array(graph.shifts, shifts.data(), 3 * pairs, context.stream);
        upload_graph_array(graph.vectors, vectors.data(), 3 * pairs, context.stream);
        upload_graph_array(graph.distances, distances.data(), pairs, context.stream);
    } catch (...) {
        graph.release();
        throw;
    }
    std::int64_t largest = 0;
    for (std::size_t k = 0; k + 1 < offsets.size(); ++k) {
        largest = std::max(largest, offsets[k + 1] - offsets[k]);
    }
    graph.set_csr_shape(static_cast<std::int64_t>(pairs), largest);
}

}  // namespace orbelix::cuda
