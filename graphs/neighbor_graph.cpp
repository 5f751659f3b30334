/*
 * Frees a graph record and sizes pair storage against the device's memory. pair_storage asks CUDA
 * for the free bytes, adds back what the build's own arrays already hold, and caps the count of
 * storable pairs at the int32 pair index. require_device_room and refuse_unstorable_pairs turn
 * that figure into the same out-of-memory failures an allocation would raise.
 */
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

PairStorage pair_storage(double held_bytes, double pair_bytes, const char* phrase) {
    PairStorage storage;
    storage.pair_bytes = pair_bytes;
    std::size_t free_bytes = 0;
    std::size_t total_bytes = 0;
    check_cuda(cudaMemGetInfo(&free_bytes, &total_bytes), phrase);
    // Held bytes count as available because growing the pair arrays gives them back first.
    storage.available = static_cast<double>(free_bytes) + held_bytes;
    // For example, 1e9 bytes available at 40 bytes a pair gives 2.5e7 storable pairs, well under
    // the int32 cap.
    storage.storable = std::min(2147483647.0, storage.available / pair_bytes);
    return storage;
}

void require_device_room(double bytes, double held_bytes, const char* phrase) {
    // A pair size of 1 makes available a plain byte count here.
    if (bytes > pair_storage(held_bytes, 1.0, phrase).available) {
        check_cuda(cudaErrorMemoryAllocation, phrase);
    }
}

void refuse_unstorable_pairs(const PairStorage& storage, double fewest, const char* storage_message) {
    // Beyond the int32 pair index the build is refused whatever memory remains.
    if (fewest > 2147483647.0) {
        throw CudaOutOfMemory(storage_message);
    }
    if (fewest * storage.pair_bytes > storage.available) {
        check_cuda(cudaErrorMemoryAllocation, kGraphWorkspacePhrases.allocate);
    }
}

}  // namespace orbelix::cuda
