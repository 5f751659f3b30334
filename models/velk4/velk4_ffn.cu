// VELK4 interaction block end and output head: the feed-forward network
// whose nonlinearity is a product of two operands on a 152-point spherical
// grid (block FFN: 192-wide operands; head: 384-wide), the gated residual of
// active atoms, and the contraction of the head's scalar row to the 64
// outputs per atom.
#include <cuda_runtime.h>

#include <math.h>

#include <cstdint>

#include "models/velk4/velk4_kernels.h"
#include "runtime/launch.h"

namespace orbelix::cuda::velk4 {

namespace {

struct FfnNormArgs {
    const float* input;  // post-focus state [A][16][64]
    std::int64_t n_atoms;
    DeviceBlock block;
    float* output;
};

// One block per atom: the equivariant FFN norm of the post-focus state (or a
// copy without it).
__global__ void __launch_bounds__(128) ffn_normalize_kernel(FfnNormArgs g) {
    __shared__ double mean;
    __shared__ float inverse;
    const std::int64_t a = blockIdx.x;
    if (a >= g.n_atoms) {
        return;
    }
    const float* x = g.input + 1024 * a;
    float* y = g.output + 1024 * a;
    const bool enabled = g.block.ffn_norm_enabled != 0;
    if (threadIdx.x == 0) {
        if (enabled) {
            double m;
            float inv;
            equivariant_norm_statistics(x, g.block.ffn_norm_balance, m, inv);
            mean = m;
            inverse = inv;
        } else {
            mean = 0.0;
            inverse = 1.0f;
        }
    }
    __syncthreads();
    for (int t = static_cast<int>(threadIdx.x); t < 1024; t += static_cast<int>(blockDim.x)) {
        if (!enabled) {
            y[t] = x[t];
            continue;
        }
        const int k = t / 64;
        const int c = t % 64;
        float value = g.block.ffn_norm_scale[64 * coefficient_degree(k) + c] * (centred_value(x[t], k, mean) * inverse);
        if (k == 0) {
            value = value + g.block.ffn_norm_bias[c];
        }
        y[t] = value;
    }
}

struct PackArgs {
    const float* hidden;  // [A][16][1152]
    std::int64_t first;
    std::int64_t count;
    float* pack;
};

// One block per chunk atom: the left half (groups of the first 576 channels
// of each coefficient) and the right half (the last 576), each 48 rows of
// 192; the right halves of the chunk follow all its left halves.
__global__ void __launch_bounds__(128) pack_block_grid_input_kernel(PackArgs g) {
    const std::int64_t b = blockIdx.x;
    if (b >= g.count) {
        return;
    }
    const float* hidden = g.hidden + 18432 * (g.first + b);
    for (int t = static_cast<int>(threadIdx.x); t < 18432; t += static_cast<int>(blockDim.x)) {
        const int half = t >= 9216 ? 1 : 0;
        const int u = t - 9216 * half;
        const int k = u / 576;
        const int group = (u / 192) % 3;
        const int n = u % 192;
        g.pack[(half * g.count + b) * 9216 + u] = hidden[1152 * k + 576 * half + 192 * group + n];
    }
}

// One block per chunk atom: the head's packed rows, 48 of 384: group g of
// the first 576 channels of coefficient k followed by group g of the last.
__global__ void __launch_bounds__(128) pack_output_grid_input_kernel(PackArgs g) {
    const std::int64_t b = blockIdx.x;
    if (b >= g.count) {
        return;
    }
    const float* hidden = g.hidden + 18432 * (g.first + b);
    for (int t = static_cast<int>(threadIdx.x); t < 18432; t += static_cast<int>(blockDim.x)) {
        const int k = t / 1152;
        const int group = (t / 384) % 3;
        const int n = t % 384;
        g.pack[18432 * b + t] = hidden[1152 * k + 192 * group + (n < 192 ? n : n + 384)];
    }
}

struct GridPostArgs {
    const float* left;         // chunk atom b's gate input: left + row * b (192 values)
    const float* right;        // and its second 192 values: right + row * b
    std::int64_t row;          // values per chunk atom of left and right
    std::int64_t first;
    std::int64_t count;
    const float* gate;         // [384][192]
    float* grid_output;        // [A][48][192]
};

// Chunk atom b, one column t per thread: the atom's 48 x 192 grid output
// times sigmoid(gate input . scalar_gate[:, t]), then the right scalar times
// the SiLU of the left scalar added to row 0.
__device__ __forceinline__ void gate_grid_output(const GridPostArgs& g, std::int64_t b) {
    const float* left = g.left + g.row * b;
    const float* right = g.right + g.row * b;
    float* out = g.grid_output + 9216 * (g.first + b);
    for (int t = static_cast<int>(threadIdx.x); t < 192; t += static_cast<int>(blockDim.x)) {
        const float x = left[t];
        const float x2 = right[t];
        float logit = 0.0f;
        for (int q = 0; q < 192; ++q) {
            logit = fmaf(left[q], g.gate[192 * q + t], logit);
        }
        for (int q = 0; q < 192; ++q) {
            logit = fmaf(right[q], g.gate[192 * (192 + q) + t], logit);
        }
        const float gate = 1.0f / (1.0f + expf(-logit));
        for (int r = 0; r < 48; ++r) {
            out[192 * r + t] = out[192 * r + t] * gate;
        }
        out[t] = fmaf(x2, x / (1.0f + expf(-x)), out[t]);
    }
}

// One block per chunk atom; the gate input is the packed left and right
// scalar rows of the block FFN.
__global__ void __launch_bounds__(128) block_grid_post_kernel(GridPostArgs g) {
    if (static_cast<std::int64_t>(blockIdx.x) < g.count) {
        gate_grid_output(g, blockIdx.x);
    }
}

// One block per chunk atom; the gate input is the head's packed scalar row.
__global__ void __launch_bounds__(128) output_grid_post_kernel(GridPostArgs g) {
    if (static_cast<std::int64_t>(blockIdx.x) < g.count) {
        gate_grid_output(g, blockIdx.x);
    }
}

struct ResidualArgs {
    const float* state;  // post-focus state [A][16][64]
    const float* grid;   // [A][48][192], read as [A][16][576]
    std::int64_t n_atoms;
    DeviceBlock block;
    const std::int32_t* active;
    float* output;       // atom state
};

// One block per active atom: the post-focus state plus the grid output mapped
// per degree by ffn_linear2 (summed in double). Inactive atoms keep the
// state they entered the block with.
__global__ void __launch_bounds__(128) linear2_residual_kernel(ResidualArgs g) {
    const std::int64_t a = blockIdx.x;
    if (a >= g.n_atoms || g.active[a] == 0) {
        return;
    }
    const float* grid = g.grid + 9216 * a;
    for (int t = static_cast<int>(threadIdx.x); t < 1024; t += static_cast<int>(blockDim.x)) {
        const int k = t / 64;
        const int c = t % 64;
        const float* weight = g.block.ffn_linear2 + 36864 * coefficient_degree(k);
        const float* row = grid + 576 * k;
        double acc = 0.0;
        for (int q = 0; q < 576; ++q) {
            acc = fma(static_cast<double>(row[q]), static_cast<double>(weight[64 * q + c]), acc);
        }
        g.output[1024 * a + t] = g.state[1024 * a + t] + static_cast<float>(acc);
    }
}

struct HeadArgs {
    const float* state;   // [A][16][64]
    const float* grid;    // [A][48][192]; the first 576 values per atom read
    std::int64_t n_atoms;
    const float* weight;  // degree-0 block of output_linear2, [576][64]
    double* output;       // [A][64]
};

// One block per atom: the grid output's scalar row contracted to 64 values,
// plus the state's 64 scalar channels in double.
__global__ void __launch_bounds__(128) output_linear2_kernel(HeadArgs g) {
    const std::int64_t a = blockIdx.x;
    if (a >= g.n_atoms) {
        return;
    }
    const float* grid = g.grid + 9216 * a;
    for (int t = static_cast<int>(threadIdx.x); t < 64; t += static_cast<int>(blockDim.x)) {
        float acc = 0.0f;
        for (int q = 0; q < 576; ++q) {
            acc = fmaf(grid[q], g.weight[64 * q + t], acc);
        }
        g.output[64 * a + t] = static_cast<double>(acc) + static_cast<double>(g.state[1024 * a + t]);
    }
}

GemmShape plain(std::int64_t m, std::int64_t n, std::int64_t k, std::int64_t lda, std::int64_t ldb, std::int64_t ldc) {
    GemmShape s{};
    s.m = m;
    s.n = n;
    s.k = k;
    s.lda = lda;
    s.ldb = ldb;
    s.ldc = ldc;
    s.batch = 1;
    return s;
}

GemmShape per_atom(std::int64_t m, std::int64_t n, std::int64_t k, std::int64_t lda, std::int64_t ldb,
                   std::int64_t ldc, std::int64_t sb, std::int64_t sc, std::int64_t batch) {
    GemmShape s = plain(m, n, k, lda, ldb, ldc);
    s.stride_b = sb;
    s.stride_c = sc;
    s.batch = batch;
    return s;
}

}  // namespace

void launch_ffn_normalize(std::int64_t n_atoms, const DeviceBlock& block, const Workspace& w, cudaStream_t stream) {
    ORBELIX_LAUNCH_BLOCKS(ffn_normalize_kernel, n_atoms, 128, stream, "VELK4 FFN normalization launch failed",
                          FfnNormArgs{w.atom_scratch, n_atoms, block, w.focused_state});
}

void launch_block_grid(const float* hidden, const GridChunk& chunk, const GridWeights& weights, float* grid_output,
                       cudaStream_t stream) {
    const std::int64_t count = chunk.count;
    if (count <= 0) {
        return;
    }
    ORBELIX_LAUNCH_BLOCKS(pack_block_grid_input_kernel, count, 128, stream, "VELK4 block grid pack launch failed",
                          PackArgs{hidden, chunk.first, count, chunk.pack});
    const float* left_half = chunk.pack;
    const float* right_half = chunk.pack + 9216 * count;
    launch_row_major_gemm(left_half, weights.left, chunk.scratch_a, plain(48 * count, 192, 192, 192, 192, 192), stream,
                          "VELK4 block grid left projection launch failed");
    launch_row_major_gemm(right_half, weights.right, chunk.scratch_b, plain(48 * count, 192, 192, 192, 192, 192),
                          stream, "VELK4 block grid right projection launch failed");
    const GemmShape to_grid = per_atom(kGridPoints, 192, kGridRows, kGridRows, 192, 192, 9216, 29184, count);
    launch_row_major_gemm(weights.grid_to, chunk.scratch_a, chunk.scratch_c, to_grid, stream,
                          "VELK4 block grid left-to-grid projection launch failed");
    launch_row_major_gemm(weights.grid_to, chunk.scratch_b, chunk.scratch_a, to_grid, stream,
                          "VELK4 block grid right-to-grid projection launch failed");
    launch_grid_product(chunk.scratch_c, chunk.scratch_a, static_cast<std::uint64_t>(29184 * count), chunk.scratch_b,
                        stream, "VELK4 block grid product launch failed");
    const GemmShape from_grid = per_atom(kGridRows, 192, kGridPoints, kGridPoints, 192, 192, 29184, 9216, count);
    launch_row_major_gemm(weights.grid_from, chunk.scratch_b, chunk.scratch_c, from_grid, stream,
                          "VELK4 block grid grid-to-coefficient projection launch failed");
    launch_row_major_gemm(chunk.scratch_c, weights.out, grid_output + 9216 * chunk.first,
                          plain(48 * count, 192, 192, 192, 192, 192), stream,
                          "VELK4 block grid output projection launch failed");
    ORBELIX_LAUNCH_BLOCKS(block_grid_post_kernel, count, 128, stream, "VELK4 block grid gate launch failed",
                          GridPostArgs{left_half, right_half, 9216, chunk.first, count, weights.scalar_gate,
                                       grid_output});
}

void launch_linear2_residual(std::int64_t n_atoms, const DeviceBlock& block, const std::int32_t* active,
                             const Workspace& w, cudaStream_t stream) {
    ORBELIX_LAUNCH_BLOCKS(linear2_residual_kernel, n_atoms, 128, stream, "VELK4 FFN output launch failed",
                          ResidualArgs{w.atom_scratch, w.grid_output, n_atoms, block, active, w.atom_state});
}

void launch_output_grid(const float* hidden, const GridChunk& chunk, const GridWeights& weights, float* grid_output,
                        cudaStream_t stream) {
    const std::int64_t count = chunk.count;
    if (count <= 0) {
        return;
    }
    ORBELIX_LAUNCH_BLOCKS(pack_output_grid_input_kernel, count, 128, stream, "VELK4 output grid pack launch failed",
                          PackArgs{hidden, chunk.first, count, chunk.pack});
    launch_row_major_gemm(chunk.pack, weights.left, chunk.scratch_a, plain(48 * count, 384, 384, 384, 384, 384), stream,
                          "VELK4 output grid left projection launch failed");
    launch_row_major_gemm(chunk.pack, weights.right, chunk.scratch_b, plain(48 * count, 384, 384, 384, 384, 384),
                          stream, "VELK4 output grid right projection launch failed");
    const GemmShape to_grid = per_atom(kGridPoints, 384, kGridRows, kGridRows, 384, 384, 18432, 58368, count);
    launch_row_major_gemm(weights.grid_to, chunk.scratch_a, chunk.scratch_c, to_grid, stream,
                          "VELK4 output grid left-to-grid projection launch failed");
    launch_row_major_gemm(weights.grid_to, chunk.scratch_b, chunk.scratch_a, to_grid, stream,
                          "VELK4 output grid right-to-grid projection launch failed");
    launch_grid_product(chunk.scratch_c, chunk.scratch_a, static_cast<std::uint64_t>(58368 * count), chunk.scratch_b,
                        stream, "VELK4 output grid product launch failed");
    const GemmShape from_grid = per_atom(kGridRows, 384, kGridPoints, kGridPoints, 384, 384, 58368, 18432, count);
    launch_row_major_gemm(weights.grid_from, chunk.scratch_b, chunk.scratch_c, from_grid, stream,
                          "VELK4 output grid grid-to-coefficient projection launch failed");
    launch_row_major_gemm(chunk.scratch_c, weights.out, grid_output + 9216 * chunk.first,
                          plain(48 * count, 192, 384, 384, 192, 192), stream,
                          "VELK4 output grid output projection launch failed");
    ORBELIX_LAUNCH_BLOCKS(output_grid_post_kernel, count, 128, stream, "VELK4 output grid gate launch failed",
                          GridPostArgs{chunk.pack, chunk.pack + 192, 18432, chunk.first, count, weights.scalar_gate,
                                       grid_output});
}

void launch_output_linear2(std::int64_t n_atoms, const float* weight, const Workspace& w, double* out,
                           cudaStream_t stream) {
    ORBELIX_LAUNCH_BLOCKS(output_linear2_kernel, n_atoms, 128, stream, "VELK4 output head launch failed",
                          HeadArgs{w.atom_state, w.grid_output, n_atoms, weight, out});
}

}  // namespace orbelix::cuda::velk4
