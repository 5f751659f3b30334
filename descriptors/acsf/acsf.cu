// Atom-centred symmetry functions of the Behler-Parrinello kind: for every
// atom one row of radial functions (G1, G2, G3) per neighbour species and of
// angular functions (G4, G5) per unordered pair of neighbour species. One
// device thread per atom walks its sorted neighbour row once for the radial
// terms and once per pair of entries for the angular terms.
#include <cuda_runtime.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "descriptors/acsf/acsf.h"
#include "descriptors/triplets/triplet_limit.h"
#include "graphs/graph_request.h"
#include "math/checked.h"
#include "math/scalar.h"
#include "runtime/cuda_check.h"
#include "runtime/device_buffer.h"
#include "runtime/launch.h"

namespace orbelix::cuda {

namespace {

constexpr int kAcsfBlock = 64;

__device__ inline double acsf_cutoff_function(double r, double r_cut) {
    return 0.5 * (cos(kPi * r / r_cut) + 1.0);
}

// 2 max(0, (1 + lambda cos)/2)^zeta.
__device__ inline double acsf_angular_factor(double cos_theta, double zeta, double lambda) {
    const double base = 0.5 * (1.0 + lambda * cos_theta);
    return 2.0 * pow(base > 0.0 ? base : 0.0, zeta);
}

// What the kernel reads and writes, passed by value.
struct AcsfKernelArguments {
    const std::int32_t* numbers;
    const std::int64_t* graph_offsets;
    const std::int32_t* neighbors;
    const double* vectors;
    const double* distances;
    const std::int32_t* species;
    std::int32_t species_count;
    double r_cut;
    const double* g2;
    std::int32_t k2;
    const double* g3;
    std::int32_t k3;
    const double* g4;
    std::int32_t k4;
    const double* g5;
    std::int32_t k5;
    std::int64_t n_atoms;
    double* output;
};

static __global__ void acsf_kernel(AcsfKernelArguments a) {
    const std::int32_t* __restrict__ numbers = a.numbers;
    const std::int64_t* __restrict__ graph_offsets = a.graph_offsets;
    const std::int32_t* __restrict__ neighbors = a.neighbors;
    const double* __restrict__ vectors = a.vectors;
    const double* __restrict__ distances = a.distances;
    const std::int32_t* __restrict__ species = a.species;
    const std::int32_t species_count = a.species_count;
    const double r_cut = a.r_cut;
    const double* __restrict__ g2 = a.g2;
    const std::int32_t k2 = a.k2;
    const double* __restrict__ g3 = a.g3;
    const std::int32_t k3 = a.k3;
    const double* __restrict__ g4 = a.g4;
    const std::int32_t k4 = a.k4;
    const double* __restrict__ g5 = a.g5;
    const std::int32_t k5 = a.k5;
    const std::int64_t n_atoms = a.n_atoms;
    double* __restrict__ output = a.output;
    const std::int64_t atom =
        static_cast<std::int64_t>(blockIdx.x) * static_cast<std::int64_t>(blockDim.x) + threadIdx.x;
    if (atom >= n_atoms) {
        return;
    }
    const std::int32_t S = species_count;
    const std::int32_t radial_width = 1 + k2 + k3;
    const std::int32_t angular_width = k4 + k5;
    // The row width fits int32 (the driver checks it); S (S + 1) alone may not.
    const std::int64_t S64 = S;
    const std::int64_t F = S64 * radial_width + S64 * (S64 + 1) / 2 * angular_width;
    double* row = output + atom * F;
    const std::int64_t begin = graph_offsets[atom];
    const std::int64_t end = graph_offsets[atom + 1];

    for (std::int64_t p = begin; p < end; ++p) {
        const int s = species_index(numbers[neighbors[p]], species, S);
        if (s < 0) {
            continue;
        }
        const double d2 = distances[p];
        const double r = sqrt(d2 > 0.0 ? d2 : 0.0);
        const double fc = acsf_cutoff_function(r, r_cut);
        double* block = row + s * radial_width;
        block[0] += fc;
        for (std::int32_t k = 0; k < k2; ++k) {
            const double dr = r - g2[2 * k + 1];
            block[1 + k] += fc * exp(-g2[2 * k] * (dr * dr));
        }
        for (std::int32_t k = 0; k < k3; ++k) {
            block[1 + k2 + k] += fc * cos(g3[k] * r);
        }
    }

    if (angular_width == 0) {
        return;
    }
    double* angular = row + S * radial_width;
    for (std::int64_t p1 = begin; p1 < end; ++p1) {
        const int s_j = species_index(numbers[neighbors[p1]], species, S);
        if (s_j < 0) {
            continue;
        }
        const double d2_j = distances[p1];
        const double r_j = sqrt(d2_j > 0.0 ? d2_j : 0.0);
        const double fc_j = acsf_cutoff_function(r_j, r_cut);
        const double* v_j = vectors + 3 * p1;
        for (std::int64_t p2 = begin; p2 < p1; ++p2) {
            const int s_k = species_index(numbers[neighbors[p2]], species, S);
            if (s_k < 0) {
                continue;
            }
            const double d2_k = distances[p2];
            const double r_k = sqrt(d2_k > 0.0 ? d2_k : 0.0);
            const double fc_k = acsf_cutoff_function(r_k, r_cut);
            const double* v_k = vectors + 3 * p2;
            const double dx = v_j[0] - v_k[0];
            const double dy = v_j[1] - v_k[1];
            const double dz = v_j[2] - v_k[2];
            const double r_jk2 = dx * dx + dy * dy + dz * dz;
            const double r_jk = sqrt(r_jk2);
            double cos_theta = 0.0;
            if (r_j > 0.0 && r_k > 0.0) {
                cos_theta = (v_j[0] * v_k[0] + v_j[1] * v_k[1] + v_j[2] * v_k[2]) / (r_j * r_k);
                cos_theta = cos_theta < -1.0 ? -1.0 : (cos_theta > 1.0 ? 1.0 : cos_theta);
            }
            const double fc_jk = r_jk <= r_cut ? acsf_cutoff_function(r_jk, r_cut) : 0.0;
            const int a = s_j < s_k ? s_j : s_k;
            const int c = s_j < s_k ? s_k : s_j;
            const std::int32_t q = a * S + c - a * (a + 1) / 2;
            double* block = angular + q * angular_width;
            const double radial_product = fc_j * fc_k;
            if (r_jk <= r_cut) {
                const double exponent = d2_j + d2_k + r_jk2;
                for (std::int32_t k = 0; k < k4; ++k) {
                    const double* p = g4 + 3 * k;
                    block[k] += radial_product * fc_jk * acsf_angular_factor(cos_theta, p[1], p[2]) *
                                exp(-p[0] * exponent);
                }
            }
            const double exponent = d2_j + d2_k;
            for (std::int32_t k = 0; k < k5; ++k) {
                const double* p = g5 + 3 * k;
                block[k4 + k] += radial_product * acsf_angular_factor(cos_theta, p[1], p[2]) * exp(-p[0] * exponent);
            }
        }
    }
}

}  // namespace

HostOutput compute_acsf(DeviceCall& call, const AcsfParams& params) {
    ExecutionContext& context = call.context;
    NeighborGraph& graph = call.graph;
    const StructureBatchView& view = call.view;
    const std::vector<std::int32_t>& species = params.species;
    const double r_cut = params.r_cut;
    const std::vector<double>& g2 = params.g2;
    const std::vector<double>& g3 = params.g3;
    const std::vector<double>& g4 = params.g4;
    const std::vector<double>& g5 = params.g5;

    // The kernel computes the row width and every offset inside a row in 32
    // bits: the count is formed in 64 bits and refused beyond int32.
    const auto S = static_cast<std::int64_t>(species.size());
    const auto K2 = static_cast<std::int64_t>(g2.size() / 2);
    const auto K3 = static_cast<std::int64_t>(g3.size());
    const auto K4 = static_cast<std::int64_t>(g4.size() / 3);
    const auto K5 = static_cast<std::int64_t>(g5.size() / 3);
    const std::int64_t pair_blocks = saturating_product(S, S + 1) / 2;
    const std::int64_t F = saturating_sum(saturating_product(S, 1 + K2 + K3), saturating_product(pair_blocks, K4 + K5));
    require_int32_size(F);
    require_feature_columns(F, "ACSF");

    if (K4 + K5 > 0) {
        require_triplet_density(view, r_cut, "ACSF");
    }
    build_neighbor_graph(graph, context, call.batch, view,
                         sorted_graph_request(r_cut, /*self_pairs=*/false, /*wrap_positions=*/true));
    if (K4 + K5 > 0) {
        require_triplet_neighbors(graph, "ACSF");
    }

    const std::int64_t n_atoms = view.n_atoms;
    const std::uint64_t total = static_cast<std::uint64_t>(n_atoms) * static_cast<std::uint64_t>(F);
    double* output = context.output_buffer(total);
    if (n_atoms > 0) {
        check_cuda(cudaMemsetAsync(output, 0, total * sizeof(double), context.stream),
                   "could not clear CUDA ACSF output");
    }

    DeviceTables tables(context.stream);
    const std::int32_t* species_table = tables.upload(species, "could not upload ACSF species");
    const double* g2_table = tables.upload(g2, "could not upload ACSF G2 parameters");
    const double* g3_table = tables.upload(g3, "could not upload ACSF G3 parameters");
    const double* g4_table = tables.upload(g4, "could not upload ACSF G4 parameters");
    const double* g5_table = tables.upload(g5, "could not upload ACSF G5 parameters");

    AcsfKernelArguments arguments{call.batch.numbers.data(),
                                  graph.offsets.data(),
                                  graph.neighbors.data(),
                                  graph.vectors.data(),
                                  graph.distances.data(),
                                  species_table,
                                  static_cast<std::int32_t>(S),
                                  r_cut,
                                  g2_table,
                                  static_cast<std::int32_t>(K2),
                                  g3_table,
                                  static_cast<std::int32_t>(K3),
                                  g4_table,
                                  static_cast<std::int32_t>(K4),
                                  g5_table,
                                  static_cast<std::int32_t>(K5),
                                  n_atoms,
                                  output};
    ORBELIX_LAUNCH_THREADS(acsf_kernel, n_atoms, kAcsfBlock, context.stream, "CUDA ACSF kernel launch failed", arguments);

    return call.download_rows(total, n_atoms, F, RowLevel::atom);
}

}  // namespace orbelix::cuda
