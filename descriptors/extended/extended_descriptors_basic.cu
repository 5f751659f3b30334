// Basic descriptors: species counts per structure or one-hot species rows per
// atom ("AtomicComposition") and the sorted nearest-neighbour distances of
// every atom ("SortedDistances"). The entry also routes
// "SphericalExpansionByPair" to its driver.
#include "descriptors/extended/extended_descriptors_basic.h"

#include <cuda_runtime.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/config_readers.h"
#include "backend/extended_registry.h"
#include "backend/result_builders.h"
#include "descriptors/extended/extended_common.h"
#include "runtime/cuda_check.h"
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
            row[written++] = sqrt(d2 > 0.0 ? d2 : 0.0);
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
            out[written++] = sqrt(d2 > 0.0 ? d2 : 0.0);
        }
        // A block without any neighbour keeps its zeros.
        if (written > 0) {
            for (std::int64_t k = written; k < max_neighbors; ++k) {
                out[k] = cutoff;
            }
        }
    }
}

std::vector<std::int64_t> structure_offsets(const StructureBatchView& view) {
    return std::vector<std::int64_t>(view.offsets, view.offsets + view.n_structures + 1);
}

unsigned int block_count(std::int64_t rows) {
    return static_cast<unsigned int>((rows + kBasicBlock - 1) / kBasicBlock);
}

}  // namespace

py::dict compute_atomic_composition(ExecutionContext& context, DeviceBatch& batch, const StructureBatchView& view,
                                    const std::vector<std::int32_t>& species, bool per_system,
                                    const std::string& name, const py::dict& config) {
    if (species.empty()) {
        throw std::invalid_argument("species must not be empty");
    }
    const auto species_count = static_cast<std::int64_t>(species.size());
    require_int32_size(species_count);
    const std::int64_t rows = per_system ? view.n_structures : view.n_atoms;
    const std::uint64_t total = static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(species_count);

    double* output = nullptr;
    if (rows != 0) {
        output = context.output_buffer(total);
        check_cuda(cudaMemsetAsync(output, 0, total * sizeof(double), context.stream),
                   "could not clear CUDA atomic composition output");
    }
    DeviceTables tables(context.stream);
    const std::int32_t* device_species = tables.upload(species, "could not upload CUDA composition species");
    if (rows != 0) {
        ORBELIX_LAUNCH(atomic_composition_kernel, block_count(rows), kBasicBlock, context.stream, batch.numbers,
                       batch.offsets, view.n_structures, view.n_atoms, device_species,
                       static_cast<std::int32_t>(species_count), per_system, output);
        check_cuda(cudaGetLastError(), "CUDA atomic composition kernel launch failed");
    }
    const std::vector<double> values = download_output(context, rows != 0 ? total : 0);
    return make_result(values, rows, species_count, name, config, per_system, structure_offsets(view));
}

py::dict compute_sorted_distances(ExecutionContext& context, DeviceBatch& batch, NeighborGraph& graph,
                                  const StructureBatchView& view, const std::vector<std::int32_t>& species,
                                  double cutoff, std::int32_t max_neighbors, bool separate, const std::string& name,
                                  const py::dict& config) {
    if (species.empty()) {
        throw std::invalid_argument("species must not be empty");
    }
    if (max_neighbors <= 0) {
        throw std::invalid_argument("max_neighbors must be positive");
    }
    const auto species_count = static_cast<std::int64_t>(species.size());
    require_int32_size(species_count);
    const std::int64_t width = separate ? static_cast<std::int64_t>(max_neighbors) * species_count : max_neighbors;
    require_int32_size(width);

    build_velk_neighbor_graph(graph, context, batch, view, /*tie_break_by_shift=*/true, /*float32_vectors=*/false,
                              cutoff, /*self_pairs=*/false, /*wrap_positions=*/true, /*inclusive_cutoff=*/true,
                              /*mode=*/0);

    const std::int64_t rows = view.n_atoms;
    const std::uint64_t total = static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(width);
    double* output = nullptr;
    if (rows != 0) {
        output = context.output_buffer(total);
        check_cuda(cudaMemsetAsync(output, 0, total * sizeof(double), context.stream),
                   "could not clear CUDA sorted distance output");
    }
    DeviceTables tables(context.stream);
    const std::int32_t* device_species = tables.upload(species, "could not upload CUDA sorted distance species");
    if (rows != 0) {
        ORBELIX_LAUNCH(sorted_distances_kernel, block_count(rows), kBasicBlock, context.stream, batch.numbers,
                       graph.offsets, graph.neighbors, graph.distances, device_species,
                       static_cast<std::int32_t>(species_count), max_neighbors, separate, cutoff, rows, output);
        check_cuda(cudaGetLastError(), "CUDA sorted distance kernel launch failed");
    }
    const std::vector<double> values = download_output(context, rows != 0 ? total : 0);
    return make_result(values, rows, width, name, config, false, structure_offsets(view));
}

py::dict compute_basic_descriptor(ExecutionContext& context, DeviceBatch& batch, NeighborGraph& graph,
                                  const StructureBatchView& view, const std::string& name, const py::dict& config,
                                  const py::object& /*control*/, RotationalCache* /*cache*/) {
    if (name == "AtomicComposition") {
        const bool per_system = read_bool(config, "per_system", true);
        const std::vector<std::int32_t> species = read_species(config);
        return compute_atomic_composition(context, batch, view, species, per_system, name, config);
    }
    if (name == "SortedDistances") {
        const bool separate = read_bool(config, "separate_neighbor_types", true);
        const std::int32_t max_neighbors = read_int(config, "max_neighbors", 8);
        const double cutoff = read_double(config, "cutoff", 6.0);
        const std::vector<std::int32_t> species = read_species(config);
        return compute_sorted_distances(context, batch, graph, view, species, cutoff, max_neighbors, separate, name,
                                        config);
    }
    if (name == "SphericalExpansionByPair") {
        const std::int32_t max_angular = read_int(config, "max_angular", 4);
        const std::int32_t max_radial = read_int(config, "max_radial", 6);
        const double density_width = read_double(config, "density_width", 0.3);
        const double cutoff = read_double(config, "cutoff", 6.0);
        return compute_spherical_expansion_by_pair(context, batch, graph, view, max_radial, cutoff, density_width,
                                                   max_angular, name, config);
    }
    throw std::invalid_argument("unknown basic CUDA descriptor: " + name);
}

}  // namespace orbelix::cuda
