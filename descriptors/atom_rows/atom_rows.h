// The course every per-atom descriptor driver of the bispectrum, moment and
// payload families follows, in one object:
//
//   1. (binding layer) read and check the configuration and payload
//      completely; nothing below runs before that;
//   2. AtomRowsCall rows(call, F): the row count N and N F checked;
//   3. rows.build_graph(cutoff): the sorted neighbour graph (shift
//      tie-breaks, double-precision vectors, no home-image self pair,
//      periodic positions wrapped, inclusive cutoff);
//   4. rows.frame(species, phrase): the species table uploaded and the
//      call's AtomFrame (batch, graph, species) that the kernel's arguments
//      open with; rows.upload_set(host, set): the family's table set
//      (runtime/table_set.h), each table its own per-call allocation, freed
//      when `rows` leaves scope, failures included (rows.upload for a single
//      table); rows.workspace(bytes): the context's workspace;
//   5. rows.clear_output(phrase): the context's output buffer, N F doubles
//      cleared on the stream;
//   6. ORBELIX_LAUNCH_ATOM_ROWS(rows, kernel, phrase, args...): one kernel,
//      ceil(N / 64) blocks of 64 threads, one thread per atom; nothing is
//      launched when N F = 0;
//   7. return rows.download(): the rows, downloaded with the interpreter
//      lock released, at atom level with the batch's structure offsets
//      (the binding layer turns them into the result dictionary).
//
// Host arrays that feed rows.upload must be declared before `rows`: the
// tables drain the stream before they are freed, and the copies read them
// until then.
#pragma once

#include <cuda_runtime.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "graphs/atom_frame.h"
#include "graphs/device_call.h"
#include "graphs/graph_request.h"
#include "math/checked.h"
#include "runtime/cuda_check.h"
#include "runtime/device_buffer.h"
#include "runtime/host_output.h"
#include "runtime/launch.h"
#include "runtime/table_set.h"

namespace orbelix::cuda {

// Threads per block of a per-atom kernel.
constexpr unsigned kAtomRowsBlock = 64;

// The graph request of the per-atom drivers.
inline GraphRequest atom_rows_graph_request(double cutoff) {
    GraphRequest request;
    request.cutoff = cutoff;
    request.order = GraphOrder::sorted;
    request.tie_break_by_shift = true;
    request.float32_vectors = false;
    request.self_pairs = false;
    request.wrap_positions = true;
    request.inclusive_cutoff = true;
    return request;
}

class AtomRowsCall {
public:
    // One call producing `features` doubles per atom of the call's batch.
    // N F beyond 64 bits raises CudaOutOfMemory "requested CUDA output
    // buffer is too large".
    AtomRowsCall(DeviceCall& call, std::int64_t features)
        : call_(call),
          features_(features),
          count_(checked_product<std::uint64_t>(static_cast<std::uint64_t>(call.view.n_atoms),
                                                static_cast<std::uint64_t>(features),
                                                "requested CUDA output buffer is too large")),
          tables_(call.context.stream) {}

    AtomRowsCall(const AtomRowsCall&) = delete;
    AtomRowsCall& operator=(const AtomRowsCall&) = delete;

    std::int64_t atoms() const { return call_.view.n_atoms; }
    std::int64_t features() const { return features_; }
    cudaStream_t stream() const { return call_.context.stream; }
    DeviceCall& call() { return call_; }
    const NeighborGraph& graph() const { return call_.graph; }
    const DeviceBatch& batch() const { return call_.batch; }

    // Rebuilds the call's neighbour graph with the per-atom request.
    void build_graph(double cutoff) {
        build_neighbor_graph(call_.graph, call_.context, call_.batch, call_.view, atom_rows_graph_request(cutoff));
    }

    // A per-call copy of `host` on the device (null for an empty vector:
    // nothing allocated); `phrase` covers the allocation and the copy.
    template <typename T>
    const T* upload(const std::vector<T>& host, const char* phrase) {
        return tables_.upload(host, phrase);
    }

    // The family's table set, uploaded in its order as per-call tables.
    template <typename Host, typename Device, typename... T>
    Device upload_set(const Host& host, const TableSet<Host, Device, T...>& set) {
        return orbelix::cuda::upload_set(tables_, host, set);
    }

    // The frame of the call after build_graph: the species table uploaded
    // (`phrase`) as a per-call table, with the batch and the graph.
    AtomFrame frame(const std::vector<std::int32_t>& species, const char* phrase) {
        const std::int32_t* table = tables_.upload(species, phrase);
        return atom_frame(call_.batch, call_.graph, table, static_cast<std::int32_t>(species.size()));
    }

    // An uninitialised per-call device array of `count` elements (null for 0).
    template <typename T>
    T* allocate(std::size_t count, const char* phrase) {
        return tables_.allocate<T>(count, phrase);
    }

    // At least `bytes` bytes of the context's workspace (null for 0).
    void* workspace(std::uint64_t bytes) { return call_.context.workspace(bytes); }

    // The output rows (N F doubles of the context's output buffer), cleared
    // to 0 on the stream with `phrase` when N F > 0.
    double* clear_output(const char* phrase) {
        output_ = call_.context.output_buffer(count_);
        if (count_ > 0) {
            check_cuda(cudaMemsetAsync(output_, 0, count_ * sizeof(double), call_.context.stream), phrase);
            cleared_ = true;
        }
        return output_;
    }

    // True when clear_output has readied rows for a kernel (N F > 0).
    bool has_rows() const { return cleared_; }
    double* output() const { return output_; }

    // The N x F rows, downloaded with the interpreter lock released.
    HostOutput download() { return call_.download_rows(count_, atoms(), features_, RowLevel::atom); }

private:
    DeviceCall& call_;
    std::int64_t features_;
    std::uint64_t count_;
    DeviceTables tables_;
    double* output_ = nullptr;
    bool cleared_ = false;
};

}  // namespace orbelix::cuda

// One per-atom kernel over the rows of `rows` (an AtomRowsCall after
// clear_output): ceil(N / 64) blocks of 64 threads on the call's stream, the
// launch checked with `phrase`; nothing happens when there are no rows.
#define ORBELIX_LAUNCH_ATOM_ROWS(rows, kernel, phrase, ...)                                                       \
    do {                                                                                                           \
        if ((rows).has_rows()) {                                                                                   \
            ORBELIX_LAUNCH_THREADS(kernel, (rows).atoms(), ::orbelix::cuda::kAtomRowsBlock, (rows).stream(), phrase, \
                                   ##__VA_ARGS__);                                                                 \
        }                                                                                                          \
    } while (0)
