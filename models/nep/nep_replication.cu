// Periodic replication of small cells for the NEP cell-list graph: every
// periodic structure whose cell is thinner than twice the cutoff along some
// lattice direction is turned into a supercell of na x nb x nc copies.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "graphs/neighbor_graph.h"
#include "math/cell.h"
#include "math/checked.h"
#include "math/lattice_count.h"
#include "math/offsets.h"
#include "models/nep/nep_geometry.h"
#include "runtime/launch.h"

namespace orbelix::cuda {

namespace {

constexpr int kReplicationBlock = 128;
constexpr std::int64_t kIndexLimit = std::int64_t{1} << 31;  // first count that int32 cannot hold

// One thread per replicated atom: finds its structure, image and source atom
// and writes the source atom shifted by the image's lattice translation.
__global__ void expand_nep_batch_kernel(std::int32_t structure_count, const std::int32_t* __restrict__ source_numbers,
                                        const double* __restrict__ source_positions,
                                        const double* __restrict__ source_cells,
                                        const std::int64_t* __restrict__ source_offsets,
                                        const std::int64_t* __restrict__ replicated_offsets,
                                        const std::int32_t* __restrict__ counts, std::int32_t* __restrict__ numbers,
                                        double* __restrict__ positions) {
    const std::int64_t t = static_cast<std::int64_t>(blockIdx.x) * static_cast<std::int64_t>(blockDim.x) + threadIdx.x;
    if (t >= replicated_offsets[structure_count]) {
        return;
    }
    const std::int64_t s = find_offset_row(replicated_offsets, structure_count, t);
    const std::int64_t n_s = source_offsets[s + 1] - source_offsets[s];
    if (n_s < 1) {
        return;
    }
    const std::int64_t local = t - replicated_offsets[s];
    const std::int64_t k = local / n_s;
    const std::int64_t atom = local % n_s;
    const std::int64_t g = source_offsets[s] + atom;
    const std::int64_t nb = counts[3 * s + 1];
    const std::int64_t nc = counts[3 * s + 2];
    const std::int64_t ia = k / (nb * nc);
    const std::int64_t rem = k % (nb * nc);
    const std::int64_t ib = rem / nc;
    const std::int64_t ic = rem % nc;
    const double* cell = source_cells + 9 * s;
    const double fa = static_cast<double>(ia);
    const double fb = static_cast<double>(ib);
    const double fc = static_cast<double>(ic);
    numbers[t] = source_numbers[g];
    for (int j = 0; j < 3; ++j) {
        const double shift = fma(cell[6 + j], fc, fma(cell[j], fa, cell[3 + j] * fb));
        positions[3 * t + j] = shift + source_positions[3 * g + j];
    }
}

template <typename T>
void upload_vector(DeviceBuffer<T>& destination, const std::vector<T>& host, cudaStream_t stream, const char* phrase) {
    if (host.empty()) {
        return;
    }
    check_cuda(cudaMemcpyAsync(destination.data(), host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice, stream),
               phrase);
}

// A periodic structure whose cell needs more than one copy, with its copy
// count; false for every other structure (and for cells the replication
// itself refuses, which it reports).
bool replicated_structure(const StructureBatchView& view, std::int64_t s, double cutoff, std::int64_t& replicas) {
    const std::int32_t* flags = view.pbc + 3 * s;
    if (!(flags[0] == 1 && flags[1] == 1 && flags[2] == 1) || view.offsets[s + 1] <= view.offsets[s]) {
        return false;
    }
    std::array<std::int32_t, 3> counts{};
    try {
        counts = nep_image_counts(view.cells + 9 * s, cutoff);
    } catch (const std::invalid_argument&) {
        return false;
    }
    replicas = saturating_product(saturating_product(counts[0], counts[1]), counts[2]);
    return replicas > 1;
}

// Size of the coordinates the single-precision distance test of the copies
// of structure s works with: the cutoff, the supercell's rows and the
// positions; false when a position is not finite.
bool replicated_scale(const StructureBatchView& view, std::int64_t s, double cutoff, double& scale) {
    const double* cell = view.cells + 9 * s;
    const std::array<std::int32_t, 3> counts = nep_image_counts(cell, cutoff);
    scale = cutoff;
    for (int row = 0; row < 3; ++row) {
        const double* v = cell + 3 * row;
        scale += counts[row] * std::sqrt((v[0] * v[0] + v[1] * v[1]) + v[2] * v[2]);
    }
    for (std::int64_t k = 3 * view.offsets[s]; k < 3 * view.offsets[s + 1]; ++k) {
        if (!std::isfinite(view.positions[k])) {
            return false;
        }
        scale = std::max(scale, cutoff + 2.0 * std::fabs(view.positions[k]));
    }
    return true;
}

// Room the lower pair bound leaves for the rounding of the copies'
// displacements: each coordinate of a copy is its atom's plus a shift, both
// of size `scale` at most, rounded once (half an ulp of `scale`), and the
// minimum image adds roundings of the same size over the supercell's
// fractional coordinates. Fifty times or more what that takes, and a
// thousand times less than the graphs' general margin, which would leave an
// atom 1e10 A from the origin nothing to count.
double replicated_rounding_margin(const ReducedLattice& lattice, double scale) {
    return 1e-3 * lattice_count_margin(lattice, scale);
}

}  // namespace

std::int64_t nep_replicated_atom_count(const StructureBatchView& view, double cutoff) {
    std::int64_t total = 0;
    for (std::int64_t s = 0; s < view.n_structures; ++s) {
        const std::int32_t* flags = view.pbc + 3 * s;
        std::int64_t replicas = 1;
        if (flags[0] == 1 && flags[1] == 1 && flags[2] == 1) {
            std::array<std::int32_t, 3> counts{};
            try {
                counts = nep_image_counts(view.cells + 9 * s, cutoff);
            } catch (const std::invalid_argument&) {
                return -1;
            }
            replicas = std::min(saturating_product(saturating_product(counts[0], counts[1]), counts[2]), kIndexLimit);
        } else if (!(flags[0] == 0 && flags[1] == 0 && flags[2] == 0)) {
            return -1;
        }
        const std::int64_t copies = saturating_product(view.offsets[s + 1] - view.offsets[s], replicas);
        if (replicas >= kIndexLimit || copies >= kIndexLimit) {
            return -1;
        }
        total += copies;
        if (total >= kIndexLimit) {
            return -1;
        }
    }
    return total;
}

std::int64_t nep_replicated_pair_upper_bound(const StructureBatchView& view, double cutoff) {
    double total = 0.0;
    for (std::int64_t s = 0; s < view.n_structures; ++s) {
        std::int64_t replicas = 1;
        double scale = 0.0;
        if (!replicated_structure(view, s, cutoff, replicas)) {
            continue;
        }
        // Every image a copy of an atom meets lies within the cutoff (widened
        // for the single-precision test) of that copy.
        const ReducedLattice lattice = reduced_lattice(view.cells + 9 * s);
        const double radius = !replicated_scale(view, s, cutoff, scale)
                                  ? std::numeric_limits<double>::infinity()
                                  : cutoff * (1.0 + 1e-4) + lattice_count_margin(lattice, scale);
        const auto atoms = static_cast<double>(view.offsets[s + 1] - view.offsets[s]);
        const double pairs =
            static_cast<double>(replicas) * atoms * atoms * lattice_points_in_ball_upper_bound(lattice, radius);
        total += std::isfinite(pairs) ? pairs : std::numeric_limits<double>::infinity();
    }
    return total < 9.0e18 ? static_cast<std::int64_t>(std::ceil(total)) : std::numeric_limits<std::int64_t>::max();
}

std::int64_t nep_replicated_pair_lower_bound(const StructureBatchView& view, double cutoff, std::int64_t enough) {
    std::int64_t total = 0;
    std::int64_t budget = kLatticeCountBudget;
    for (std::int64_t s = 0; s < view.n_structures && total <= enough; ++s) {
        std::int64_t replicas = 1;
        double scale = 0.0;
        if (!replicated_structure(view, s, cutoff, replicas) || !replicated_scale(view, s, cutoff, scale)) {
            continue;
        }
        // Each image within `radius` of an atom is a distinct neighbour in the
        // supercell (every supercell height is at least twice the cutoff, so
        // the minimum image keeps it) and passes the single-precision
        // distance test: the radius leaves room for the rounding of the
        // components and of the coordinates.
        const ReducedLattice lattice = reduced_lattice(view.cells + 9 * s);
        const double radius = cutoff * (1.0 - 1e-4) - replicated_rounding_margin(lattice, scale);
        const double wanted = (static_cast<double>(enough) - static_cast<double>(total)) /
                                  static_cast<double>(replicas) + 2.0;
        const double per_copy = image_pairs_lower_bound(lattice, view.positions + 3 * view.offsets[s],
                                                        view.offsets[s + 1] - view.offsets[s], radius, wanted, budget);
        const std::int64_t copy_pairs =
            per_copy < 9.0e18 ? static_cast<std::int64_t>(per_copy) : std::numeric_limits<std::int64_t>::max();
        total = saturating_sum(total, saturating_product(replicas, copy_pairs));
    }
    return total;
}

namespace {

// Replicated batches whose numbers and positions take more bytes than this
// are checked against the device's free memory before they are allocated.
constexpr double kCheckedReplicaBytes = 64.0 * 1024.0 * 1024.0;

// Refuses, as their allocation would, the numbers and positions of `count`
// replicated atoms when they need more than the device's free memory and
// what the two arrays give back when they grow: a thin cell replicated
// millions of times never has part of it allocated (and, on the host
// device, filled) first.
void require_replica_memory(const DeviceBatch& output, std::uint64_t count) {
    const auto atoms = static_cast<double>(count);
    double grown = 0.0;
    double released = 0.0;
    if (output.numbers.capacity() < count) {
        grown += sizeof(std::int32_t) * atoms;
        released += sizeof(std::int32_t) * static_cast<double>(output.numbers.capacity());
    }
    if (output.positions.capacity() < 3 * count) {
        grown += 3.0 * sizeof(double) * atoms;
        released += sizeof(double) * static_cast<double>(output.positions.capacity());
    }
    if (grown > kCheckedReplicaBytes) {
        require_device_room(grown, released, "could not allocate CUDA batch storage");
    }
}

}  // namespace

std::array<std::int32_t, 3> nep_image_counts(const double* cell, double cutoff) {
    const double transposed[9] = {cell[0], cell[3], cell[6], cell[1], cell[4], cell[7], cell[2], cell[5], cell[8]};
    double inverse[9];
    if (!invert3x3(transposed, inverse)) {
        throw std::invalid_argument("cannot expand a singular periodic NEP cell");
    }
    std::int32_t counts[3];
    for (int i = 0; i < 3; ++i) {
        const double* row = inverse + 3 * i;
        const double v = std::sqrt((row[0] * row[0] + row[1] * row[1]) + row[2] * row[2]) * (cutoff + cutoff);
        if (!std::isfinite(v) || v > 2147483647.0) {
            throw std::invalid_argument("CUDA NEP periodic image range is too large");
        }
        const double n = std::ceil(v - 1e-12);
        counts[i] = n <= 0.0 ? 1 : static_cast<std::int32_t>(n);
    }
    return {counts[0], counts[1], counts[2]};
}

bool expand_nep_batch(DeviceBatch& output, ExecutionContext& context, const DeviceBatch& source,
                      const StructureBatchView& view, double cutoff) {
    if (view.n_structures != source.n_structures || view.n_atoms != source.n_atoms || view.offsets == nullptr ||
        view.cells == nullptr || view.pbc == nullptr) {
        throw std::invalid_argument("invalid source batch for CUDA NEP expansion");
    }
    if (!std::isfinite(cutoff) || cutoff <= 0.0) {
        throw std::invalid_argument("CUDA NEP expansion cutoff must be positive");
    }
    const std::int64_t structures = view.n_structures;
    const std::int64_t atoms = view.n_atoms;
    if (structures < 0 || structures >= kIndexLimit || atoms < 0 || atoms >= kIndexLimit) {
        throw CudaOutOfMemory("CUDA NEP expansion exceeds int32 index capacity");
    }
    const auto s_count = static_cast<std::size_t>(structures);
    std::vector<std::int32_t> counts(3 * s_count, 1);
    std::vector<std::int64_t> replicated_offsets(s_count + 1, 0);
    std::vector<double> replicated_cells(9 * s_count, 0.0);
    std::vector<std::int32_t> replicated_pbc(3 * s_count, 0);
    std::int64_t total = 0;
    bool replicated = false;
    for (std::size_t s = 0; s < s_count; ++s) {
        const std::int32_t* flags = view.pbc + 3 * s;
        const double* cell = view.cells + 9 * s;
        if (flags[0] == 1 && flags[1] == 1 && flags[2] == 1) {
            const std::array<std::int32_t, 3> image_counts = nep_image_counts(cell, cutoff);
            counts[3 * s] = image_counts[0];
            counts[3 * s + 1] = image_counts[1];
            counts[3 * s + 2] = image_counts[2];
        } else if (!(flags[0] == 0 && flags[1] == 0 && flags[2] == 0)) {
            throw std::invalid_argument("CUDA NEP supports all-zero or all-one pbc per structure");
        }
        // Each count is below 2^31, so saturating the running product at 2^31
        // keeps every intermediate below 2^62: a product of three counts can
        // otherwise pass 2^64 and wrap to a small value.
        std::int64_t replicas = counts[3 * s];
        replicas = std::min(replicas * counts[3 * s + 1], kIndexLimit);
        replicas = std::min(replicas * counts[3 * s + 2], kIndexLimit);
        if (replicas >= kIndexLimit) {
            throw CudaOutOfMemory("CUDA NEP expanded batch is too large");
        }
        const std::int64_t n_s = view.offsets[s + 1] - view.offsets[s];
        if (n_s > (std::numeric_limits<std::int64_t>::max() - total) / replicas) {
            throw CudaOutOfMemory("CUDA NEP expanded batch is too large");
        }
        const std::int64_t copies = n_s * replicas;
        if (copies >= kIndexLimit) {
            throw CudaOutOfMemory("CUDA NEP expanded batch exceeds int32 index capacity");
        }
        total += copies;
        if (total >= kIndexLimit) {
            throw CudaOutOfMemory("CUDA NEP expanded batch exceeds int32 index capacity");
        }
        replicated_offsets[s + 1] = total;
        if (replicas > 1) {
            replicated = true;
        }
        for (int k = 0; k < 3; ++k) {
            replicated_pbc[3 * s + k] = flags[k];
        }
        for (int row = 0; row < 3; ++row) {
            const auto scale = static_cast<double>(counts[3 * s + row]);
            for (int k = 0; k < 3; ++k) {
                replicated_cells[9 * s + 3 * row + k] = cell[3 * row + k] * scale;
            }
        }
    }

    if (!replicated) {
        output.expanded = false;
        output.source_atoms = 0;
        output.host_cells.clear();
        output.host_pbc.clear();
        output.host_offsets.clear();
        return false;
    }

    require_device(context.device, "could not select the CUDA device");
    output.n_structures = source.n_structures;
    output.n_atoms = total;
    output.expanded = true;
    output.source_atoms = source.n_atoms;
    output.host_cells = std::move(replicated_cells);
    output.host_pbc = std::move(replicated_pbc);
    output.host_offsets = std::move(replicated_offsets);

    const auto n = static_cast<std::size_t>(atoms);
    std::vector<std::int64_t> mapping(n);
    std::vector<std::int64_t> strides(n);
    std::vector<std::int32_t> replica_counts(n);
    for (std::size_t s = 0; s < s_count; ++s) {
        const std::int64_t first = view.offsets[s];
        const std::int64_t n_s = view.offsets[s + 1] - first;
        const std::int32_t replicas = counts[3 * s] * counts[3 * s + 1] * counts[3 * s + 2];
        for (std::int64_t i = 0; i < n_s; ++i) {
            const auto g = static_cast<std::size_t>(first + i);
            mapping[g] = output.host_offsets[s] + i;
            strides[g] = n_s;
            replica_counts[g] = replicas;
        }
    }

    const auto t_count = static_cast<std::uint64_t>(total);
    require_replica_memory(output, t_count);
    ensure_batch_storage(output.numbers, t_count);
    ensure_batch_storage(output.positions, 3 * t_count);
    ensure_batch_storage(output.cells, 9 * s_count);
    ensure_batch_storage(output.pbc, 3 * s_count);
    ensure_batch_storage(output.offsets, s_count + 1);
    ensure_batch_storage(output.expansion_mapping, n);
    ensure_batch_storage(output.expansion_strides, n);
    ensure_batch_storage(output.expansion_replicas, n);
    ensure_batch_storage(output.expansion_counts, 3 * s_count);

    cudaStream_t stream = context.stream;
    upload_vector(output.cells, output.host_cells, stream, "could not upload expanded NEP cells");
    upload_vector(output.pbc, output.host_pbc, stream, "could not upload expanded NEP pbc");
    upload_vector(output.offsets, output.host_offsets, stream, "could not upload expanded NEP offsets");
    upload_vector(output.expansion_mapping, mapping, stream, "could not upload NEP expansion mapping");
    upload_vector(output.expansion_strides, strides, stream, "could not upload NEP expansion strides");
    upload_vector(output.expansion_replicas, replica_counts, stream, "could not upload NEP expansion replica counts");
    upload_vector(output.expansion_counts, counts, stream, "could not upload NEP expansion counts");

    // A replication may hold no atom at all (thin periodic cells without
    // atoms); a launch of zero blocks is an error on a GPU.
    if (total > 0) {
        ORBELIX_LAUNCH_THREADS(expand_nep_batch_kernel, total, kReplicationBlock, stream, "CUDA NEP batch expansion failed",
                               static_cast<std::int32_t>(structures), source.numbers.data(), source.positions.data(),
                               source.cells.data(), source.offsets.data(), output.offsets.data(),
                               output.expansion_counts.data(), output.numbers.data(), output.positions.data());
    }
    return true;
}

}  // namespace orbelix::cuda
