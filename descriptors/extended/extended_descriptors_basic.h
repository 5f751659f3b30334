// Drivers of the basic descriptor family: "AtomicComposition",
// "SortedDistances" and "SphericalExpansionByPair". The registry entry
// `compute_basic_descriptor` reads each name's keys and calls its driver.
#pragma once

#include <cuda_runtime.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "backend/structure_batch.h"
#include "graphs/neighbor_graph.h"
#include "runtime/batch.h"
#include "runtime/cuda_check.h"
#include "runtime/execution_context.h"

namespace orbelix::cuda {

namespace py = pybind11;

py::dict compute_atomic_composition(ExecutionContext& context, DeviceBatch& batch, const StructureBatchView& view,
                                    const std::vector<std::int32_t>& species, bool per_system,
                                    const std::string& name, const py::dict& config);

py::dict compute_sorted_distances(ExecutionContext& context, DeviceBatch& batch, NeighborGraph& graph,
                                  const StructureBatchView& view, const std::vector<std::int32_t>& species,
                                  double cutoff, std::int32_t max_neighbors, bool separate, const std::string& name,
                                  const py::dict& config);

py::dict compute_spherical_expansion_by_pair(ExecutionContext& context, DeviceBatch& batch, NeighborGraph& graph,
                                             const StructureBatchView& view, std::int32_t max_radial, double cutoff,
                                             double density_width, std::int32_t max_angular, const std::string& name,
                                             const py::dict& config);

// A per-call device table: its own allocation, filled by an asynchronous copy
// on the context's stream and freed when the owner leaves scope, on every
// path (statuses ignored). The host source of an upload must outlive the last
// wait on the stream; the release waits for the stream before it frees.
template <typename T>
class DeviceTable {
public:
    explicit DeviceTable(cudaStream_t stream) : stream_(stream) {}
    ~DeviceTable() { release(); }
    DeviceTable(const DeviceTable&) = delete;
    DeviceTable& operator=(const DeviceTable&) = delete;

    void allocate(std::size_t count, const char* phrase) {
        release();
        void* allocated = nullptr;
        check_cuda(cudaMalloc(&allocated, count * sizeof(T)), phrase);
        pointer_ = static_cast<T*>(allocated);
    }

    // Allocation and copy share the phrase; an empty host array allocates nothing.
    void upload(const std::vector<T>& host, const char* phrase) {
        if (host.empty()) {
            return;
        }
        allocate(host.size(), phrase);
        check_cuda(cudaMemcpyAsync(pointer_, host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice, stream_),
                   phrase);
    }

    T* get() const { return pointer_; }

    void release() noexcept {
        if (pointer_ != nullptr) {
            (void)cudaStreamSynchronize(stream_);
            (void)cudaFree(pointer_);
            pointer_ = nullptr;
            clear_cuda_error();
        }
    }

private:
    cudaStream_t stream_;
    T* pointer_ = nullptr;
};

// Refuses a row width or table size that the 32-bit device indices cannot hold.
inline void require_int32_size(std::int64_t value) {
    if (value < 0 || value > 2147483647) {
        throw CudaOutOfMemory("CUDA descriptor size exceeds int32 capacity");
    }
}

}  // namespace orbelix::cuda
