#include "descriptors/basic/basic.h"

#include <cuda_runtime.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "descriptors/atom_rows/atom_rows.h"
#include "graphs/atom_frame.h"
#include "math/checked.h"
#include "math/scalar.h"
#include "runtime/launch.h"

namespace orbelix::cuda {

namespace {

// Threads per block of both kernels: their rows are short, and at 64 threads
// (the course's blocks) an sm_86 would hold two thirds of the warps it holds
// at 128.
constexpr int kBasicBlock = 128;

struct AtomicCompositionKernelArgs {
    AtomFrame frame;  // batch and species
    bool per_system;  // rows per structure, else per atom
    double* output;
};

static __global__ void atomic_composition_kernel(AtomicCompositionKernelArgs args) {
    const AtomFrame& f = args.frame;
    const std::int64_t row = thread_item();
    const std::int32_t species_count = f.species_count;
    if (args.per_system) {
        if (row >= f.structures) {
            return;
        }
        double* out = args.output + row * species_count;
        const std::int64_t end = f.structure_offsets[row + 1];
        for (std::int64_t atom = f.structure_offsets[row]; atom < end; ++atom) {
            const int s = frame_species(f, atom);
            if (s >= 0) {
                out[s] += 1.0;
            }
        }
        return;
    }
    if (row >= f.atoms) {
        return;
    }
    const int s = frame_species(f, row);
    if (s >= 0) {
        args.output[row * species_count + s] = 1.0;
    }
}

struct SortedDistancesKernelArgs {
    AtomFrame frame;
    std::int32_t max_neighbors;
    bool separate;  // one block of max_neighbors per species
    double cutoff;  // fills a block's places after its last neighbour
    double* output;
};

static __global__ void sorted_distances_kernel(SortedDistancesKernelArgs args) {
    const AtomFrame& f = args.frame;
    const std::int64_t atom = thread_item();
    if (atom >= f.atoms) {
        return;
    }
    const std::int32_t species_count = f.species_count;
    const std::int32_t max_neighbors = args.max_neighbors;
    const bool separate = args.separate;
    const double cutoff = args.cutoff;
    const std::int64_t width =
        separate ? static_cast<std::int64_t>(max_neighbors) * species_count : static_cast<std::int64_t>(max_neighbors);
    double* row = args.output + atom * width;
    const std::int64_t begin = f.offsets[atom];
    const std::int64_t end = f.offsets[atom + 1];
    if (!separate) {
        std::int64_t written = 0;
        for (std::int64_t p = begin; p < end && written < max_neighbors; ++p) {
            row[written++] = pair_distance(f.distances[p]);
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
        for (std::int64_t p = begin; p < end && written < max_neighbors; ++p) {
            if (frame_species(f, f.neighbors[p]) != block) {
                continue;
            }
            out[written++] = pair_distance(f.distances[p]);
        }
        // A block without any neighbour keeps its zeros.
        if (written > 0) {
            for (std::int64_t k = written; k < max_neighbors; ++k) {
                out[k] = cutoff;
            }
        }
    }
}

// Refuses no species and more species than int32 indices hold.
void check_species_count(const std::vector<std::int32_t>& species) {
    if (species.empty()) {
        throw std::invalid_argument("species must not be empty");
    }
    require_int32_size(table_length(species));
}

}  // namespace

void AtomicCompositionParams::check() const {
    check_species_count(species);
    require_feature_columns(table_length(species), "AtomicComposition");
}

std::int64_t SortedDistancesParams::feature_count() const {
    return separate_neighbor_types ? static_cast<std::int64_t>(max_neighbors) * table_length(species) : max_neighbors;
}

void SortedDistancesParams::check() const {
    if (species.empty()) {
        throw std::invalid_argument("species must not be empty");
    }
    if (max_neighbors <= 0) {
        throw std::invalid_argument("max_neighbors must be positive");
    }
    check_species_count(species);
    require_int32_size(feature_count());
    require_feature_columns(feature_count(), "SortedDistances");
}

HostOutput compute_atomic_composition(DeviceCall& call, const AtomicCompositionParams& params) {
    AtomRowsCall rows(call, table_length(params.species), params.per_system ? RowLevel::structure : RowLevel::atom);
    AtomicCompositionKernelArgs args{};
    args.output = rows.clear_output("could not clear CUDA atomic composition output");
    args.frame = rows.frame(params.species, "could not upload CUDA composition species");
    args.per_system = params.per_system;
    ORBELIX_LAUNCH_THREADS(atomic_composition_kernel, rows.row_count(), kBasicBlock, rows.stream(),
                           "CUDA atomic composition kernel launch failed", args);
    return rows.download();
}

HostOutput compute_sorted_distances(DeviceCall& call, const SortedDistancesParams& params) {
    AtomRowsCall rows(call, params.feature_count());
    rows.build_graph(params.cutoff);
    SortedDistancesKernelArgs args{};
    args.output = rows.clear_output("could not clear CUDA sorted distance output");
    args.frame = rows.frame(params.species, "could not upload CUDA sorted distance species");
    args.max_neighbors = params.max_neighbors;
    args.separate = params.separate_neighbor_types;
    args.cutoff = params.cutoff;
    ORBELIX_LAUNCH_THREADS(sorted_distances_kernel, rows.row_count(), kBasicBlock, rows.stream(),
                           "CUDA sorted distance kernel launch failed", args);
    return rows.download();
}

}  // namespace orbelix::cuda
