#include "descriptors/neighbor_list/neighbor_records.h"

#include <cuda_runtime.h>

#include <cmath>
#include <stdexcept>

#include "runtime/cuda_check.h"
#include "runtime/device_algorithms.h"
#include "graphs/graph_request.h"
#include "math/scalar.h"
#include "runtime/launch.h"

namespace orbelix::cuda {

namespace {

constexpr unsigned kNeighborBlock = 256;

// Whether the graph pair (i, j, shift) belongs to the output.
__host__ __device__ __forceinline__ bool keep_neighbor_pair(std::int64_t i, std::int64_t j, const std::int32_t* shift,
                                                            bool full, bool self_pairs) {
    const bool home = shift[0] == 0 && shift[1] == 0 && shift[2] == 0;
    if (!self_pairs && j == i && home) {
        return false;
    }
    if (full) {
        return true;
    }
    if (i < j) {
        return true;
    }
    if (i > j) {
        return false;
    }
    // An atom paired with one of its own images: keep the lexicographically
    // non-negative shift of each (+s, -s) couple.
    return shift[0] > 0 || (shift[0] == 0 && (shift[1] > 0 || (shift[1] == 0 && shift[2] >= 0)));
}

__global__ void count_filtered_neighbor_records(const std::int64_t* __restrict__ offsets,
                                                const std::int32_t* __restrict__ neighbors,
                                                const std::int32_t* __restrict__ shifts, std::int64_t n_atoms,
                                                bool full, bool self_pairs, std::int64_t* __restrict__ counts) {
    const std::int64_t t =
        static_cast<std::int64_t>(blockIdx.x) * static_cast<std::int64_t>(blockDim.x) + threadIdx.x;
    if (t >= n_atoms) {
        return;
    }
    std::int64_t kept = 0;
    for (std::int64_t p = offsets[t]; p < offsets[t + 1]; ++p) {
        if (keep_neighbor_pair(t, static_cast<std::int64_t>(neighbors[p]), shifts + 3 * p, full, self_pairs)) {
            ++kept;
        }
    }
    counts[t + 1] = kept;
}

// Writes the kept pairs of atom t: values (dx, dy, dz, distance) as row `row`
// of the P x 4 matrix at out, records (i, j, a, b, c) as row `row` of the
// P x 5 matrix that follows it.
__global__ void write_neighbor_records(const std::int64_t* __restrict__ offsets,
                                       const std::int32_t* __restrict__ neighbors,
                                       const std::int32_t* __restrict__ shifts, const double* __restrict__ vectors,
                                       const double* __restrict__ distances,
                                       const std::int64_t* __restrict__ output_offsets, std::int64_t n_atoms,
                                       bool full, bool self_pairs, std::int64_t pair_total, double* __restrict__ out) {
    const std::int64_t t =
        static_cast<std::int64_t>(blockIdx.x) * static_cast<std::int64_t>(blockDim.x) + threadIdx.x;
    if (t >= n_atoms) {
        return;
    }
    const std::int64_t first = offsets[t];
    const std::int64_t last = offsets[t + 1];
    if (first == last) {
        return;
    }
    std::int64_t row = output_offsets[t];
    double* records = out + 4 * pair_total;
    for (std::int64_t p = first; p < last; ++p) {
        const std::int64_t j = neighbors[p];
        const std::int32_t* shift = shifts + 3 * p;
        if (!keep_neighbor_pair(t, j, shift, full, self_pairs)) {
            continue;
        }
        double* value = out + 4 * row;
        double* record = records + 5 * row;
        const double d2 = distances[p];
        record[0] = static_cast<double>(t);
        record[1] = static_cast<double>(j);
        record[2] = static_cast<double>(shift[0]);
        record[3] = static_cast<double>(shift[1]);
        record[4] = static_cast<double>(shift[2]);
        value[0] = vectors[3 * p];
        value[1] = vectors[3 * p + 1];
        value[2] = vectors[3 * p + 2];
        value[3] = pair_distance(d2);  // NaN and negative squares give 0
        ++row;
    }
}

// Largest pair count whose records fit in the output buffer's size limit.
constexpr std::int64_t kMaxRecordPairs = ((std::int64_t{1} << 61) - 1) / neighbor_record_width;

}  // namespace

HostOutput compute_neighbor_records(DeviceCall& call, const NeighborListParams& params) {
    ExecutionContext& context = call.context;
    NeighborGraph& graph = call.graph;
    const StructureBatchView& view = call.view;
    const bool full_neighbor_list = params.full_neighbor_list;
    const bool self_pairs = params.self_pairs;
    HostOutput result;
    result.level = RowLevel::pair;
    result.cols = 4;
    result.row_offsets.reserve(static_cast<std::size_t>(view.n_structures) + 1);
    result.row_offsets.push_back(0);
    const std::int64_t n = view.n_atoms;
    std::vector<std::int64_t> host_offsets(static_cast<std::size_t>(n) + 1, 0);

    build_neighbor_graph(graph, context, call.batch, view, canonical_graph_request(params.cutoff));

    if (n > 0) {
        // The graph builder has made the context's device current.
        const cudaStream_t stream = context.stream;
        const std::size_t offset_bytes = (static_cast<std::size_t>(n) + 1) * sizeof(std::int64_t);
        DeviceBuffer<std::int64_t> pair_offsets;
        pair_offsets.allocate(static_cast<std::uint64_t>(n) + 1, "could not allocate CUDA neighbor output offsets");
        try {
            check_cuda(cudaMemsetAsync(pair_offsets.data(), 0, offset_bytes, stream),
                       "could not clear CUDA neighbor output offsets");
            ORBELIX_LAUNCH_THREADS(count_filtered_neighbor_records, n, kNeighborBlock, stream,
                                   "CUDA neighbor filtering kernel launch failed", graph.offsets.data(),
                                   graph.neighbors.data(), graph.shifts.data(), n, full_neighbor_list, self_pairs,
                                   pair_offsets.data());
            algorithms::inclusive_scan_inplace(pair_offsets.data() + 1, n, stream);
            check_cuda(cudaMemcpyAsync(host_offsets.data(), pair_offsets.data(), offset_bytes, cudaMemcpyDeviceToHost,
                                       stream),
                       "could not download CUDA neighbor output offsets");
            context.synchronize();

            const std::int64_t pairs = host_offsets[static_cast<std::size_t>(n)];
            if (pairs < 0) {
                throw std::runtime_error("CUDA neighbor output pair count is negative");
            }
            if (pairs > kMaxRecordPairs) {
                throw CudaOutOfMemory("requested CUDA output buffer is too large");
            }
            result.rows = pairs;
            if (pairs > 0) {
                const auto values = static_cast<std::uint64_t>(pairs) * neighbor_record_width;
                double* out = context.output_buffer(values);
                ORBELIX_LAUNCH_THREADS(write_neighbor_records, n, kNeighborBlock, stream,
                                       "CUDA neighbor kernel launch failed", graph.offsets.data(),
                                       graph.neighbors.data(), graph.shifts.data(), graph.vectors.data(),
                                       graph.distances.data(), pair_offsets.data(), n, full_neighbor_list,
                                       self_pairs, pairs, out);
                result.values = context.download_matrix(pairs, 4, &result.check);
                ValueCheck records_check = ValueCheck::unchecked;
                result.pair_records = context.download_matrix_from(out + 4 * pairs, pairs, 5, &records_check,
                                                              "could not copy descriptor data from the CUDA device");
            }
            if (pairs == 0) {
                result.values = HostValues::matrix(0, 4);
                result.pair_records = HostValues::matrix(0, 5);
            }
        } catch (...) {
            // Queued work may still read the offsets: wait before freeing.
            pair_offsets.release(stream);
            clear_cuda_error();
            throw;
        }
        pair_offsets.discard("could not release CUDA neighbor output offsets");
    } else {
        result.values = HostValues::matrix(0, 4);
        result.pair_records = HostValues::matrix(0, 5);
    }

    for (std::int64_t s = 0; s < view.n_structures; ++s) {
        result.row_offsets.push_back(host_offsets[static_cast<std::size_t>(view.offsets[s + 1])]);
    }
    return result;
}

}  // namespace orbelix::cuda
