// Internal interface of the VELK4 stages: argument records, shared device
// helpers and the launchers each stage file provides to the pipeline.
//
// Layouts (float32 unless noted; sizes in models/velk4/velk4_shapes.h): an
// atom's equivariant state is 16 coefficient rows of 64 channels ([k][c] at
// 64 k + c, coefficient k = l^2 + l + m of degree l(k)); a pair's edge frame
// is 10 rows of 64 (rows 0-3 the m' = 0 components of degrees 0-3, rows 4-6
// the m' = -1 components of degrees 1-3, rows 7-9 the m' = +1 ones); pairs
// follow the neighbor graph's order. Every element offset is formed in 64-bit
// arithmetic.
#pragma once

#include <cuda_runtime.h>

#include <math.h>

#include <cstdint>

#include "models/velk4/velk4_model.h"
#include "models/velk4/velk4_shapes.h"

namespace orbelix::cuda::velk4 {

// ---------------------------------------------------------------- records

// The neighbor graph as the pair kernels read it.
struct PairGraph {
    const std::int64_t* offsets;   // n_atoms + 1
    const std::int32_t* neighbors;
    const std::int32_t* shifts;    // 3 per pair; may be null (then no pair is a self pair)
    const double* vectors;         // 3 per pair
    std::int64_t n_atoms;
    std::int64_t n_pairs;
};

// The workspace regions of one call (element pointers), in region order.
struct Workspace {
    float* atom_state;        // [A][16][64]
    float* atom_scratch;      // [A][16][64]
    float* focused_state;     // [A][16][64]
    float* attention_output;  // [A][16][64]
    float* message_output;    // [A][16][64]
    float* ffn_hidden;        // [A][16][1152]
    float* grid_output;       // [A][48][192]
    float* radial_features;   // [E][256]
    float* radial_rows;       // [E][25]
    float* radial_hidden;     // [E][256]
    float* edge_hidden;       // [E][256]
    float* so2_m1_product;    // [2][E][384]
    float* pair_envelope;     // [E]
    float* edge_gate;         // [E][64]
    float* edge_frame;        // [E][10][64]
    float* edge_message;      // [E][16][64]
    float* rotation_rows;     // [E][10][16]
    float* gie_values;        // [E][15]
    float* grid_scratch_a;    // kGridScratchValues each
    float* grid_scratch_b;
    float* grid_scratch_c;
    float* grid_pack;         // kGridPackValues
};

// The grid-stage weights of one grid product chain (block FFN or head).
struct GridWeights {
    const float* grid_to;      // [152][48]
    const float* grid_from;    // [48][152]
    const float* left;         // block [192][192], head [384][384]
    const float* right;
    const float* out;          // block [192][192], head [384][192]
    const float* scalar_gate;  // [384][192]
};

// One chunk of atoms of a grid stage and its scratch.
struct GridChunk {
    std::int64_t first;
    std::int64_t count;
    float* pack;
    float* scratch_a;
    float* scratch_b;
    float* scratch_c;
};

// ---------------------------------------------------------------- helpers

// Degree l(k) of coefficient k (0 to 15).
__host__ __device__ __forceinline__ int coefficient_degree(int k) {
    return k < 1 ? 0 : (k < 4 ? 1 : (k < 9 ? 2 : 3));
}

// Degree L(r) of edge-frame row r (0 to 9).
__host__ __device__ __forceinline__ int frame_degree(int r) {
    return r < 4 ? r : (r < 7 ? r - 3 : r - 6);
}

__device__ __forceinline__ float logistic(float z) {
    return 1.0f / (1.0f + expf(-z));
}

// The item of this thread in a launch of one thread per item.
__device__ __forceinline__ std::int64_t thread_item() {
    return static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
}

// ---------------------------------------------------------------- pair prologue

// A pair of an atom with itself in the home image (needs the shifts).
__device__ __forceinline__ bool is_self_pair(const PairGraph& graph, std::int64_t e, std::int64_t centre) {
    if (graph.shifts == nullptr || static_cast<std::int64_t>(graph.neighbors[e]) != centre) {
        return false;
    }
    const std::int32_t* s = graph.shifts + 3 * e;
    return s[0] == 0 && s[1] == 0 && s[2] == 0;
}

// The centre atom of pair e: a bisection of the graph's offsets.
__device__ __forceinline__ std::int64_t pair_centre(const PairGraph& graph, std::int64_t e) {
    std::int64_t lo = 0;
    std::int64_t hi = graph.n_atoms;
    while (hi > lo) {
        const std::int64_t mid = lo + (hi - lo) / 2;
        if (graph.offsets[mid + 1] <= e) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

// Pair e's vector converted to float.
struct PairVector {
    float x, y, z;
};

__device__ __forceinline__ PairVector pair_vector(const PairGraph& graph, std::int64_t e) {
    const double* v = graph.vectors + 3 * e;
    return PairVector{static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])};
}

// sqrtf(y^2 + x^2 + z^2 + eps^2) of a pair vector.
__device__ __forceinline__ float regularised_length(const PairVector& v) {
    return sqrtf(v.y * v.y + v.x * v.x + v.z * v.z + 9.9999998e-15f);
}

// The pair of this thread in a launch of one thread per pair and its centre
// atom; false past the last pair. A self pair's outputs are zero: the stage
// asks is_self_pair where it writes them.
__device__ __forceinline__ bool thread_pair(const PairGraph& graph, std::int64_t& e, std::int64_t& centre) {
    e = thread_item();
    if (e >= graph.n_pairs) {
        return false;
    }
    centre = pair_centre(graph, e);
    return true;
}

// The pairs of atom i: from offsets[i] up to, not including, offsets[i + 1].
struct PairRange {
    std::int64_t begin, end;
};

__device__ __forceinline__ PairRange atom_pairs(const PairGraph& graph, std::int64_t i) {
    return PairRange{graph.offsets[i], graph.offsets[i + 1]};
}

// ---------------------------------------------------------------- norms

// 1 / sqrtf(fmaf(sum of x[c]^2, 1/64, 1e-7)) over the 64 scalar channels,
// the sum a float fused chain in channel order.
__device__ __forceinline__ float scalar_rms_inverse(const float* x) {
    float s = 0.0f;
    for (int c = 0; c < kChannels; ++c) {
        s = fmaf(x[c], x[c], s);
    }
    return 1.0f / sqrtf(fmaf(s, 0.015625f, 1e-7f));
}

// Mean (double) and inverse (float) of the equivariant norm of one atom's
// state with the per-coefficient balance.
__device__ __forceinline__ void equivariant_norm_statistics(const float* x, const float* balance, double& mean,
                                                            float& inverse) {
    double sum = 0.0;
    for (int c = 0; c < kChannels; ++c) {
        sum += static_cast<double>(x[c]);
    }
    mean = sum * 0.015625;
    double acc = 0.0;
    for (int k = 0; k < kCoefficients; ++k) {
        const double w = static_cast<double>(balance[k]);
        for (int c = 0; c < kChannels; ++c) {
            double v = static_cast<double>(x[kChannels * k + c]);
            if (k == 0) {
                v -= mean;
            }
            acc = fma(v * v, w, acc);
        }
    }
    inverse = static_cast<float>(1.0 / sqrt(acc + 9.999999747378752e-06));
}

// Thread 0's part of a block's equivariant norm: the statistics of x, or
// mean 0 and inverse 1 when the norm is disabled. The block synchronises
// before its threads read them.
__device__ __forceinline__ void block_norm_statistics(bool enabled, const float* x, const float* balance,
                                                      double& mean, float& inverse) {
    double m = 0.0;
    float inv = 1.0f;
    if (enabled) {
        equivariant_norm_statistics(x, balance, m, inv);
    }
    mean = m;
    inverse = inv;
}

// v' of the equivariant norm: the scalar row centred in double and rounded.
__device__ __forceinline__ float centred_value(float x, int k, double mean) {
    return k == 0 ? static_cast<float>(static_cast<double>(x) - mean) : x;
}

// Value t of a state after the equivariant norm: scale[l(k)][c] (v' inverse),
// plus bias[c] in the scalar row.
__device__ __forceinline__ float normalized_value(const float* x, int t, double mean, float inverse,
                                                  const float* scale, const float* bias) {
    const int k = t / kChannels;
    const int c = t % kChannels;
    float value = scale[kChannels * coefficient_degree(k) + c] * (centred_value(x[t], k, mean) * inverse);
    if (k == 0) {
        value = value + bias[c];
    }
    return value;
}

// ---------------------------------------------------------------- launchers

// C[b] = A[b] B[b] for b < batch, row-major single precision (velk4_gemm.cu).
struct GemmShape {
    std::int64_t m, n, k;
    std::int64_t lda, ldb, ldc;
    std::int64_t stride_a, stride_b, stride_c;
    std::int64_t batch;
};
// One product (batch 1, no strides).
inline GemmShape single_product(std::int64_t m, std::int64_t n, std::int64_t k, std::int64_t lda, std::int64_t ldb,
                                std::int64_t ldc) {
    return GemmShape{m, n, k, lda, ldb, ldc, 0, 0, 0, 1};
}
void launch_row_major_gemm(const float* a, const float* b, float* c, const GemmShape& shape, cudaStream_t stream,
                           const char* message);
// output[r][k] = input[r][k] weight[l(k)] for rows r (input [rows][16][cin],
// weight [4][cin][cout], output [rows][16][cout]).
void launch_so3_linear(const float* input, std::int64_t rows, std::int64_t in_channels, std::int64_t out_channels,
                       const float* weight, float* output, cudaStream_t stream);
// The launch-failure messages of one spherical-grid product.
struct SphereMessages {
    const char* left_to_grid;
    const char* right_to_grid;
    const char* product;
    const char* from_grid;
};
// The product of two operands on the sphere, for each chunk atom b < count:
// left[b] and right[b] (48 rows of `width` values) evaluated on the 152 grid
// points through grid_to, multiplied pointwise and mapped back onto 48 rows
// through grid_from into out[b]. left, right and spare each hold 152 rows of
// `width` values per chunk atom and are overwritten; out may be left or
// spare.
void launch_sphere_product(const float* grid_to, const float* grid_from, std::int64_t width, std::int64_t count,
                           float* left, float* right, float* spare, float* out, const SphereMessages& messages,
                           cudaStream_t stream);

// Pair geometry and environment (velk4_pairs.cu).
void launch_pair_geometry(const PairGraph& graph, const DeviceModel& model, std::int32_t* active,
                          const Workspace& w, cudaStream_t stream);
void launch_environment_radial_mlp(std::int64_t n_pairs, const DeviceModel& model, const Workspace& w,
                                   cudaStream_t stream);
void launch_environment_input(const PairGraph& graph, const std::int32_t* types, const DeviceModel& model,
                              const Workspace& w, cudaStream_t stream);
void launch_environment_mlp(std::int64_t n_pairs, const DeviceModel& model, const Workspace& w, cudaStream_t stream);
void launch_environment_aggregate(const PairGraph& graph, const Workspace& w, cudaStream_t stream);
void launch_radial_mlp(std::int64_t n_pairs, const DeviceModel& model, const Workspace& w, cudaStream_t stream);
void launch_film(std::int64_t n_atoms, const DeviceModel& model, const Workspace& w, cudaStream_t stream);
void launch_prepare_finalize(const PairGraph& graph, const std::int32_t* types, const DeviceModel& model,
                             const Workspace& w, cudaStream_t stream);
void launch_broadcast_activity(const std::int64_t* structure_offsets, std::int64_t n_structures,
                               std::int32_t* active, cudaStream_t stream);

// Block, first half: norm, pair messages (velk4_messages.cu).
void launch_pre_norm(std::int64_t n_atoms, const DeviceBlock& block, const Workspace& w, cudaStream_t stream);
void launch_edge_local(const PairGraph& graph, const Workspace& w, cudaStream_t stream);
void launch_radial_mixer(std::int64_t n_pairs, const DeviceBlock& block, const Workspace& w, cudaStream_t stream);
void launch_rotate_edge(const PairGraph& graph, const Workspace& w, cudaStream_t stream);

// Block, middle: attention, message grid, post-focus (velk4_attention.cu).
void launch_queries_keys(std::int64_t n_atoms, const DeviceBlock& block, const Workspace& w, cudaStream_t stream);
void launch_attention(const PairGraph& graph, const DeviceBlock& block, const Workspace& w, cudaStream_t stream);
void launch_message_grid(std::int64_t first, std::int64_t count, const DeviceBlock& block, const float* grid_to,
                         const float* grid_from, const Workspace& w, cudaStream_t stream);
void launch_post_state(std::int64_t n_atoms, const DeviceBlock& block, const Workspace& w, cudaStream_t stream);

// Block end and output head (velk4_ffn.cu).
void launch_ffn_normalize(std::int64_t n_atoms, const DeviceBlock& block, const Workspace& w, cudaStream_t stream);
void launch_block_grid(const float* hidden, const GridChunk& chunk, const GridWeights& weights, float* grid_output,
                       cudaStream_t stream);
void launch_linear2_residual(std::int64_t n_atoms, const DeviceBlock& block, const std::int32_t* active,
                             const Workspace& w, cudaStream_t stream);
void launch_output_grid(const float* hidden, const GridChunk& chunk, const GridWeights& weights, float* grid_output,
                        cudaStream_t stream);
void launch_output_linear2(std::int64_t n_atoms, const float* weight, const Workspace& w, double* out,
                           cudaStream_t stream);

}  // namespace orbelix::cuda::velk4
