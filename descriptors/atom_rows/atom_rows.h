// The course every per-row descriptor driver of the bispectrum, moment,
// payload, histogram and pair families follows, in one object:
//
//   1. (binding layer) read the configuration and payload completely and
//      pass them through the parameter record's check(); nothing below runs
//      before that;
//   2. AtomRowsCall rows(call, F[, level]): one row of F doubles per atom
//      (default), per structure or, once the graph is built, per pair; N F
//      checked;
//   3. rows.build_graph(cutoff): the sorted neighbour graph (shift
//      tie-breaks, double-precision vectors, no home-image self pair,
//      periodic positions wrapped, inclusive cutoff), or
//      rows.build_graph(request) with the family's own request; a family
//      that reads no pairs builds none;
//   4. rows.frame(species, phrase): the species table uploaded and the
//      call's AtomFrame (batch, graph, species) that the kernel's arguments
//      open with (rows.frame() without a species table);
//      rows.upload_set(host, set): the family's table set
//      (runtime/table_set.h), each table its own per-call allocation, freed
//      when `rows` leaves scope, failures included (rows.upload for a single
//      table, rows.allocate for a per-call scratch); rows.workspace(bytes):
//      the context's workspace;
//   5. rows.clear_output(phrase): the context's output buffer, N F doubles
//      cleared on the stream (rows.output_rows() for a kernel that writes
//      every value); steps 3 to 5 in the order the family's errors come in;
//   6. ORBELIX_LAUNCH_ATOM_ROWS(rows, kernel, phrase, args...): one kernel,
//      ceil(N / 64) blocks of 64 threads, one thread per row; nothing is
//      launched when N F = 0 (a kernel that wants other blocks takes
//      ORBELIX_LAUNCH_THREADS over rows.row_count());
//   7. return rows.download(): the rows, downloaded with the interpreter
//      lock released, at their level (atom rows with the batch's structure
//      offsets; a pair family adds its pair records and offsets); the
//      binding layer turns them into the result dictionary.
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
    // One call producing `features` doubles per row: per atom of the call's
    // batch, per structure, or per pair of the graph build_graph builds.
    // N F beyond 64 bits raises CudaOutOfMemory "requested CUDA output
    // buffer is too large".
    AtomRowsCall(DeviceCall& call, std::int64_t features, RowLevel level = RowLevel::atom)
        : call_(call), features_(features), level_(level), tables_(call.context.stream) {
        // Pair rows are counted once the graph is built.
        const StructureBatchView& view = call.view;
        set_rows(level == RowLevel::atom ? view.n_atoms : level == RowLevel::structure ? view.n_structures : 0);
    }

    AtomRowsCall(const AtomRowsCall&) = delete;
    AtomRowsCall& operator=(const AtomRowsCall&) = delete;

    std::int64_t atoms() const { return call_.view.n_atoms; }
    std::int64_t row_count() const { return rows_; }
    std::int64_t features() const { return features_; }
    cudaStream_t stream() const { return call_.context.stream; }
    DeviceCall& call() { return call_; }
    const NeighborGraph& graph() const { return call_.graph; }
    const DeviceBatch& batch() const { return call_.batch; }

    // Rebuilds the call's neighbour graph with the per-atom request, or with
    // the family's own; pair rows then count the graph's pairs.
    void build_graph(double cutoff) { build_graph(atom_rows_graph_request(cutoff)); }
    void build_graph(const GraphRequest& request) {
        build_neighbor_graph(call_.graph, call_.context, call_.batch, call_.view, request);
        if (level_ == RowLevel::pair) {
            set_rows(call_.graph.pair_count);
        }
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
    // The frame without a species table.
    AtomFrame frame() const { return atom_frame(call_.batch, call_.graph); }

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
        output_rows();
        if (ready_) {
            check_cuda(cudaMemsetAsync(output_, 0, count_ * sizeof(double), call_.context.stream), phrase);
        }
        return output_;
    }
    // The output rows as they are, for a kernel that writes every value.
    double* output_rows() {
        output_ = call_.context.output_buffer(count_);
        ready_ = count_ > 0;
        return output_;
    }

    // True when the output rows are ready for a kernel (N F > 0).
    bool has_rows() const { return ready_; }
    double* output() const { return output_; }

    // The N x F rows, downloaded with the interpreter lock released.
    HostOutput download() { return call_.download_rows(count_, rows_, features_, level_); }

private:
    void set_rows(std::int64_t rows) {
        rows_ = rows;
        count_ = checked_product<std::uint64_t>(static_cast<std::uint64_t>(rows),
                                                static_cast<std::uint64_t>(features_),
                                                "requested CUDA output buffer is too large");
    }

    DeviceCall& call_;
    std::int64_t features_;
    RowLevel level_;
    std::int64_t rows_ = 0;
    std::uint64_t count_ = 0;
    DeviceTables tables_;
    double* output_ = nullptr;
    bool ready_ = false;
};

}  // namespace orbelix::cuda

// One kernel over the rows of `rows` (an AtomRowsCall after clear_output or
// output_rows): ceil(N / 64) blocks of 64 threads on the call's stream, the
// launch checked with `phrase`; nothing happens when there are no rows.
#define ORBELIX_LAUNCH_ATOM_ROWS(rows, kernel, phrase, ...)                                                    \
    do {                                                                                                        \
        if ((rows).has_rows()) {                                                                                \
            ORBELIX_LAUNCH_THREADS(kernel, (rows).row_count(), ::orbelix::cuda::kAtomRowsBlock, (rows).stream(), \
                                   phrase, ##__VA_ARGS__);                                                      \
        }                                                                                                       \
    } while (0)
