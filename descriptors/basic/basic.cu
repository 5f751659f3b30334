#include "descriptors/basic/basic.h"

#include <cuda_runtime.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "graphs/graph_request.h"
#include "math/checked.h"
#include "math/scalar.h"
#include "runtime/cuda_check.h"
#include "runtime/device_buffer.h"
#include "runtime/launch.h"

namespace orbelix::cuda {

namespace {

constexpr int kBasicBlock = 128;

static __global__ void atomic_composition_kernel(const std::int32_t* __restrict__ numbers,
                                                 const std::int64_t* __restrict__ offsets,
                                                 std::int64_t structure_count, std::int64_t atom_count,
                                                 const std::int32_t* __restrict__ species, std::int32_t species_count,
                                                 bool per_system, double* __restrict__ output) {
    const std::int64_t row =
        static_cast<std::int64_t>(blockIdx.x) * static_cast<std::int64_t>(blockDim.x) + threadIdx.x;
    if (per_system) {
        if (row >= structure_count) {
            return;
        }
        double* out = output + row * species_count;
        for (std::int64_t atom = offsets[row]; atom < offsets[row + 1]; ++atom) {
            const int s = species_index(numbers[atom], species, species_count);
            if (s >= 0) {
                out[s] += 1.0;
            }
        }
        return;
    }
    if (row >= atom_count) {
        return;
    }
    const int s = species_index(numbers[row], species, species_count);
    if (s >= 0) {
        output[row * species_count + s] = 1.0;
    }
}

static __global__ void sorted_distances_kernel(const std::int32_t* __restrict__ numbers,
                                               const std::int64_t* __restrict__ graph_offsets,
                                               const std::int32_t* __restrict__ neighbors,
                                               const double* __restrict__ squared_distances,
                                               const std::int32_t* __restrict__ species, std::int32_t species_count,
                                               std::int32_t max_neighbors, bool separate, double cutoff,
                                               std::int64_t atom_count, double* __restrict__ output) {
    const std::int64_t atom =
        static_cast<std::int64_t>(blockIdx.x) * static_cast<std::int64_t>(blockDim.x) + threadIdx.x;
    if (atom >= atom_count) {
        return;
    }
    const std::int64_t width =
        separate ? static_cast<std::int64_t>(max_neighbors) * species_count : static_cast<std::int64_t>(max_neighbors);
    double* row = output + atom * width;
    const std::int64_t begin = graph_offsets[atom];
    const std::int64_t end = graph_offsets[atom + 1];
    if (!separate) {
        std::int64_t written = 0;
        for (std::int64_t k = begin; k < end && written < max_neighbors; ++k) {
            const double d2 = squared_distances[k];
            row[written++] = pair_distance(d2);
        }
        if (written > 0) {
            for (std::int64_t k = written; k < max_neighbors; ++k) {
                row[k] = cutoff;
            }
        }
        return;
    }
    for (int block = 0; block < species_count; ++block) {
        double* out = row + static_cast<std::int64_t>(block) * max_neighbors;
        std::int64_t written = 0;
        for (std::int64_t k = begin; k < end && written < max_neighbors; ++k) {
            if (species_index(numbers[neighbors[k]], species, species_count) != block) {
                continue;
            }
            const double d2 = squared_distances[k];
            out[written++] = pair_distance(d2);
        }
        // A block without any neighbour keeps its zeros.
        if (written > 0) {
            for (std::int64_t k = written; k < max_neighbors; ++k) {
                out[k] = cutoff;
            }
        }
    }
}

// Zeroed output of rows x width features (nothing for no rows).
double* cleared_output(ExecutionContext& context, std::int64_t rows, std::uint64_t total, const char* phrase) {
    if (rows == 0) {
        return nullptr;
    }
    double* output = context.output_buffer(total);
    check_cuda(cudaMemsetAsync(output, 0, total * sizeof(double), context.stream), phrase);
    return output;
}

// The species count, refused when there is no species or more than int32
// indices hold.
std::int64_t checked_species_count(const std::vector<std::int32_t>& species) {
    if (species.empty()) {
        throw std::invalid_argument("species must not be empty");
    }
    const auto count = static_cast<std::int64_t>(species.size());
    require_int32_size(count);
    return count;
}

}  // namespace

HostOutput compute_atomic_composition(DeviceCall& call, const AtomicCompositionParams& params) {
    const std::vector<std::int32_t>& species = params.species;
    const bool per_system = params.per_system;
    const StructureBatchView& view = call.view;
    ExecutionContext& context = call.context;
    const std::int64_t species_count = checked_species_count(species);
    require_feature_columns(species_count, "AtomicComposition");
    const std::int64_t rows = per_system ? view.n_structures : view.n_atoms;
    const std::uint64_t total = static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(species_count);

    double* output = cleared_output(context, rows, total, "could not clear CUDA atomic composition output");
    DeviceTables tables(context.stream);
    const std::int32_t* device_species = tables.upload(species, "could not upload CUDA composition species");
    ORBELIX_LAUNCH_THREADS(atomic_composition_kernel, rows, kBasicBlock, context.stream,
                           "CUDA atomic composition kernel launch failed", call.batch.numbers.data(),
                           call.batch.offsets.data(), view.n_structures, view.n_atoms, device_species,
                           static_cast<std::int32_t>(species_count), per_system, output);
    return call.download_rows(rows != 0 ? total : 0, rows, species_count,
                              per_system ? RowLevel::structure : RowLevel::atom);
}

HostOutput compute_sorted_distances(DeviceCall& call, const SortedDistancesParams& params) {
    const std::vector<std::int32_t>& species = params.species;
    const bool separate = params.separate_neighbor_types;
    const std::int32_t max_neighbors = params.max_neighbors;
    const double cutoff = params.cutoff;
    const StructureBatchView& view = call.view;
    ExecutionContext& context = call.context;
    if (species.empty()) {
        throw std::invalid_argument("species must not be empty");
    }
    if (max_neighbors <= 0) {
        throw std::invalid_argument("max_neighbors must be positive");
    }
    const std::int64_t species_count = checked_species_count(species);
    const std::int64_t width = separate ? static_cast<std::int64_t>(max_neighbors) * species_count : max_neighbors;
    require_int32_size(width);
    require_feature_columns(width, "SortedDistances");

    build_neighbor_graph(call.graph, context, call.batch, view,
                         sorted_graph_request(cutoff, /*self_pairs=*/false, /*wrap_positions=*/true));

    const std::int64_t rows = view.n_atoms;
    const std::uint64_t total = static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(width);
    double* output = cleared_output(context, rows, total, "could not clear CUDA sorted distance output");
    DeviceTables tables(context.stream);
    const std::int32_t* device_species = tables.upload(species, "could not upload CUDA sorted distance species");
    ORBELIX_LAUNCH_THREADS(sorted_distances_kernel, rows, kBasicBlock, context.stream,
                           "CUDA sorted distance kernel launch failed", call.batch.numbers.data(),
                           call.graph.offsets.data(), call.graph.neighbors.data(), call.graph.distances.data(),
                           device_species, static_cast<std::int32_t>(species_count), max_neighbors, separate, cutoff,
                           rows, output);
    return call.download_rows(rows != 0 ? total : 0, rows, width, RowLevel::atom);
}

}  // namespace orbelix::cuda
