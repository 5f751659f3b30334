// Device neighbor graph of one batch: the record every builder fills and
// every descriptor reads. Each builder keeps its own scratch buffers in the
// record (NeighborGraph::scratch), grown across calls and freed with it.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "runtime/device_buffer.h"
#include "runtime/execution_context.h"

namespace orbelix::cuda {

// Base of a builder's scratch record.
struct GraphScratch {
    virtual ~GraphScratch() = default;
};

class NeighborGraph {
public:
    // Outputs.
    DeviceBuffer<std::int64_t> offsets;    // N + 1 CSR row starts (a builder may leave them out, see its scratch)
    DeviceBuffer<std::int32_t> neighbors;  // per pair: global index of the neighbor atom
    DeviceBuffer<std::int32_t> shifts;     // 3 per pair: periodic image (a, b, c)
    DeviceBuffer<double> vectors;          // 3 per pair: displacement from the centre to the neighbor image
    DeviceBuffer<double> distances;        // per pair: squared length of the displacement
    std::int64_t pair_count = 0;
    std::int64_t max_neighbor_count = 0;

    NeighborGraph() = default;
    NeighborGraph(const NeighborGraph&) = delete;
    NeighborGraph& operator=(const NeighborGraph&) = delete;
    ~NeighborGraph() { release(); }

    // The scratch record of builder type S, created empty on first use.
    template <typename S>
    S& scratch() {
        static const char key = 0;
        for (auto& entry : scratches_) {
            if (entry.first == &key) {
                return static_cast<S&>(*entry.second);
            }
        }
        scratches_.emplace_back(&key, std::make_unique<S>());
        return static_cast<S&>(*scratches_.back().second);
    }

    // A CSR graph of `pairs` pairs, at most `largest` per atom; buffers are
    // kept.
    void set_csr_shape(std::int64_t pairs, std::int64_t largest) noexcept {
        pair_count = pairs;
        max_neighbor_count = largest;
    }
    // Empty graph header (no pairs, CSR layout).
    void reset_shape() noexcept { set_csr_shape(0, 0); }

    // Frees every device array (outputs and scratch) and zeroes the record;
    // never throws.
    void release() noexcept;

private:
    std::vector<std::pair<const void*, std::unique_ptr<GraphScratch>>> scratches_;
};

// Growth phrases of graph arrays sized by a builder, and of host uploads.
constexpr GrowPhrases kGraphWorkspacePhrases{"could not release CUDA neighbor workspace",
                                            "could not allocate CUDA neighbor workspace"};
constexpr GrowPhrases kGraphUploadPhrases{"could not release the CUDA neighbor graph",
                                         "could not allocate the CUDA neighbor graph"};
constexpr const char* kGraphUploadCopyPhrase = "could not upload the CUDA neighbor graph";

// What a graph build can store: at most 2147483647 pairs (the int32 pair
// index) and no more pairs of `pair_bytes` each than the device's free
// memory plus the `held_bytes` that the build's own pair arrays give back
// when they grow. A device that cannot report its free memory fails the
// build, with `phrase` (check_cuda), the phrase of the storage being sized.
struct PairStorage {
    double pair_bytes = 0.0;
    double available = 0.0;  // bytes
    double storable = 0.0;   // pairs
};
PairStorage pair_storage(double held_bytes, double pair_bytes, const char* phrase);

// Refuses, as their allocation would (check_cuda with `phrase`), `bytes` of
// arrays about to grow that more than fill the device's free memory and the
// `held_bytes` that their growth gives back. It asks the device for its
// free memory (a CUDA call, failing with `phrase` too), so callers keep it
// for sizes that can matter.
void require_device_room(double bytes, double held_bytes, const char* phrase);

// Refuses `fewest` pairs (a lower bound of what the build would store) that
// cannot be stored: beyond the pair index with CudaOutOfMemory
// `storage_message`, beyond the memory as the pair arrays' allocation would
// ("could not allocate CUDA neighbor workspace: out of memory").
void refuse_unstorable_pairs(const PairStorage& storage, double fewest, const char* storage_message);

// Counting sort of `items` items by bin on the stream: bin_starts (bins + 1)
// from the counts of bin_counts (exclusive sum, the item total last), and
// each item placed in its bin's range of bin_items, in no particular order
// within the bin; bin_counts return to 0. The phrases name the copy of the
// total and the placing launch.
void place_in_bins(std::int32_t items, std::int64_t bins, const std::int32_t* item_bins, std::int32_t* bin_counts,
                   std::int32_t* bin_starts, std::int32_t* bin_items, cudaStream_t stream, const char* final_phrase,
                   const char* place_phrase);

// Makes room for n elements and queues the copy of the host array.
template <typename T>
void upload_graph_array(DeviceBuffer<T>& buffer, const T* host, std::uint64_t n, cudaStream_t stream) {
    buffer.upload(host, n, stream, kGraphUploadPhrases, kGraphUploadCopyPhrase);
}

}  // namespace orbelix::cuda
