// VELK4 interaction block end and output head: the feed-forward network
// whose nonlinearity is a product of two operands on the spherical grid (one
// grid stage at two widths: 192-wide operands in the block FFN, 384-wide in
// the head), the gated residual of active atoms, and the contraction of the
// head's scalar row to the 64 outputs per atom.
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
__global__ void __launch_bounds__(kAtomThreads) ffn_normalize_kernel(FfnNormArgs args) {
    __shared__ double mean;
    __shared__ float inverse;
    const std::int64_t a = blockIdx.x;
    if (a >= args.n_atoms) {
        return;
    }
    const float* x = args.input + kStateWidth * a;
    float* y = args.output + kStateWidth * a;
    const bool enabled = args.block.ffn_norm_enabled != 0;
    if (threadIdx.x == 0) {
        block_norm_statistics(enabled, x, args.block.ffn_norm_balance, mean, inverse);
    }
    __syncthreads();
    for (int t = static_cast<int>(threadIdx.x); t < kStateWidth; t += static_cast<int>(blockDim.x)) {
        y[t] = enabled ? normalized_value(x, t, mean, inverse, args.block.ffn_norm_scale, args.block.ffn_norm_bias) : x[t];
    }
}

// ---------------------------------------------------------------- grid stage

// The two grid stages differ in how each coefficient's hidden row (a left
// and a right half of three groups of 192 channels) becomes their operands:
// the block FFN projects the halves on their own (192-wide operands; the
// packed right halves of a chunk follow all its left halves), the head
// projects each whole row, both halves side by side (384-wide), with each of
// its two matrices.
struct GridStage {
    std::int64_t width;  // operand width
    bool side_by_side;   // one packed row of both halves
    const char* pack;
    const char* left;
    const char* right;
    SphereMessages sphere;
    const char* output;
    const char* gate;
};

constexpr GridStage kBlockGrid{kBlockGridWidth,
                               false,
                               "VELK4 block grid pack launch failed",
                               "VELK4 block grid left projection launch failed",
                               "VELK4 block grid right projection launch failed",
                               {"VELK4 block grid left-to-grid projection launch failed",
                                "VELK4 block grid right-to-grid projection launch failed",
                                "VELK4 block grid product launch failed",
                                "VELK4 block grid grid-to-coefficient projection launch failed"},
                               "VELK4 block grid output projection launch failed",
                               "VELK4 block grid gate launch failed"};

constexpr GridStage kHeadGrid{kHeadGridWidth,
                              true,
                              "VELK4 output grid pack launch failed",
                              "VELK4 output grid left projection launch failed",
                              "VELK4 output grid right projection launch failed",
                              {"VELK4 output grid left-to-grid projection launch failed",
                               "VELK4 output grid right-to-grid projection launch failed",
                               "VELK4 output grid product launch failed",
                               "VELK4 output grid grid-to-coefficient projection launch failed"},
                              "VELK4 output grid output projection launch failed",
                              "VELK4 output grid gate launch failed"};

struct PackArgs {
    const float* hidden;  // [A][16][1152]
    std::int64_t first;
    std::int64_t count;
    std::int64_t row;     // values per packed row: 192 (halves apart) or 384 (side by side)
    std::int64_t half;    // from a packed row's left half to its right half
    float* pack;
};

// One block per chunk atom b: its 48 packed rows, row 3k + g holding group g
// of each half of coefficient k's hidden row (pack + b 48 row + r row, the
// right half `half` values after the left).
__global__ void __launch_bounds__(kAtomThreads) pack_grid_input_kernel(PackArgs args) {
    const std::int64_t b = blockIdx.x;
    if (b >= args.count) {
        return;
    }
    const float* hidden = args.hidden + kHiddenState * (args.first + b);
    float* pack = args.pack + kGridRows * args.row * b;
    constexpr int kHalfValues = kGridRows * kBlockGridWidth;
    for (int t = static_cast<int>(threadIdx.x); t < 2 * kHalfValues; t += static_cast<int>(blockDim.x)) {
        const int side = t / kHalfValues;
        const int u = t % kHalfValues;
        const int r = u / kBlockGridWidth;
        const int n = u % kBlockGridWidth;
        const int k = r / kGridGroups;
        const int group = r % kGridGroups;
        pack[args.half * side + args.row * r + n] = hidden[kHiddenWidth * k + kHiddenHalf * side + kBlockGridWidth * group + n];
    }
}

struct GridGateArgs {
    const float* left;   // chunk atom b's gate input: left + row * b (192 values)
    const float* right;  // and its second 192 values: right + row * b
    std::int64_t row;    // values per chunk atom of left and right
    std::int64_t first;
    std::int64_t count;
    const float* gate;   // [384][192]
    float* grid_output;  // [A][48][192]
};

// One block per chunk atom b, one column t per thread: the atom's 48 x 192
// grid output times sigmoid(gate input . scalar_gate[:, t]), then the right
// scalar times the SiLU of the left scalar added to row 0. The gate input is
// the atom's packed left and right scalar rows.
__global__ void __launch_bounds__(kAtomThreads) grid_gate_kernel(GridGateArgs args) {
    const std::int64_t b = blockIdx.x;
    if (b >= args.count) {
        return;
    }
    const float* left = args.left + args.row * b;
    const float* right = args.right + args.row * b;
    float* out = args.grid_output + kGridOutputWidth * (args.first + b);
    for (int t = static_cast<int>(threadIdx.x); t < kBlockGridWidth; t += static_cast<int>(blockDim.x)) {
        const float x = left[t];
        const float x2 = right[t];
        float logit = 0.0f;
        for (int q = 0; q < kBlockGridWidth; ++q) {
            logit = fmaf(left[q], args.gate[kBlockGridWidth * q + t], logit);
        }
        for (int q = 0; q < kBlockGridWidth; ++q) {
            logit = fmaf(right[q], args.gate[kBlockGridWidth * (kBlockGridWidth + q) + t], logit);
        }
        const float gate = 1.0f / (1.0f + expf(-logit));
        for (int r = 0; r < kGridRows; ++r) {
            out[kBlockGridWidth * r + t] = out[kBlockGridWidth * r + t] * gate;
        }
        out[t] = fmaf(x2, x / (1.0f + expf(-x)), out[t]);
    }
}

// The grid stage of one chunk: pack, left and right projections, the product
// on the sphere, the output projection to 192 columns and the gate.
void launch_grid_stage(const GridStage& stage, const float* hidden, const GridChunk& chunk,
                       const GridWeights& weights, float* grid_output, cudaStream_t stream) {
    const std::int64_t count = chunk.count;
    if (count <= 0) {
        return;
    }
    const std::int64_t width = stage.width;
    const std::int64_t half = stage.side_by_side ? kBlockGridWidth : kGridRows * kBlockGridWidth * count;
    ORBELIX_LAUNCH_BLOCKS(pack_grid_input_kernel, count, kAtomThreads, stream, stage.pack,
                          PackArgs{hidden, chunk.first, count, width, half, chunk.pack});
    const float* left_operand = chunk.pack;
    const float* right_operand = stage.side_by_side ? chunk.pack : chunk.pack + half;
    const GemmShape projection = single_product(kGridRows * count, width, width, width, width, width);
    launch_row_major_gemm(left_operand, weights.left, chunk.scratch_a, projection, stream, stage.left);
    launch_row_major_gemm(right_operand, weights.right, chunk.scratch_b, projection, stream, stage.right);
    launch_sphere_product(weights.grid_to, weights.grid_from, width, count, chunk.scratch_a, chunk.scratch_b,
                          chunk.scratch_c, chunk.scratch_c, stage.sphere, stream);
    launch_row_major_gemm(chunk.scratch_c, weights.out, grid_output + kGridOutputWidth * chunk.first,
                          single_product(kGridRows * count, kBlockGridWidth, width, width, kBlockGridWidth,
                                         kBlockGridWidth),
                          stream, stage.output);
    ORBELIX_LAUNCH_BLOCKS(grid_gate_kernel, count, kAtomThreads, stream, stage.gate,
                          GridGateArgs{chunk.pack, chunk.pack + half, kGridRows * width, chunk.first, count,
                                       weights.scalar_gate, grid_output});
}

// ---------------------------------------------------------------- residual and head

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
__global__ void __launch_bounds__(kAtomThreads) linear2_residual_kernel(ResidualArgs args) {
    const std::int64_t a = blockIdx.x;
    if (a >= args.n_atoms || args.active[a] == 0) {
        return;
    }
    const float* grid = args.grid + kGridOutputWidth * a;
    for (int t = static_cast<int>(threadIdx.x); t < kStateWidth; t += static_cast<int>(blockDim.x)) {
        const int k = t / kChannels;
        const int c = t % kChannels;
        const float* weight = args.block.ffn_linear2 + kGridOutputRow * kChannels * coefficient_degree(k);
        const float* row = grid + kGridOutputRow * k;
        double acc = 0.0;
        for (int q = 0; q < kGridOutputRow; ++q) {
            acc = fma(static_cast<double>(row[q]), static_cast<double>(weight[kChannels * q + c]), acc);
        }
        args.output[kStateWidth * a + t] = args.state[kStateWidth * a + t] + static_cast<float>(acc);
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
__global__ void __launch_bounds__(kAtomThreads) output_linear2_kernel(HeadArgs args) {
    const std::int64_t a = blockIdx.x;
    if (a >= args.n_atoms) {
        return;
    }
    const float* grid = args.grid + kGridOutputWidth * a;
    for (int t = static_cast<int>(threadIdx.x); t < kOutputs; t += static_cast<int>(blockDim.x)) {
        float acc = 0.0f;
        for (int q = 0; q < kGridOutputRow; ++q) {
            acc = fmaf(grid[q], args.weight[kOutputs * q + t], acc);
        }
        args.output[kOutputs * a + t] = static_cast<double>(acc) + static_cast<double>(args.state[kStateWidth * a + t]);
    }
}

}  // namespace

void launch_ffn_normalize(std::int64_t n_atoms, const DeviceBlock& block, const Workspace& w, cudaStream_t stream) {
    ORBELIX_LAUNCH_BLOCKS(ffn_normalize_kernel, n_atoms, kAtomThreads, stream, "VELK4 FFN normalization launch failed",
                          FfnNormArgs{w.atom_scratch, n_atoms, block, w.focused_state});
}

void launch_block_grid(const float* hidden, const GridChunk& chunk, const GridWeights& weights, float* grid_output,
                       cudaStream_t stream) {
    launch_grid_stage(kBlockGrid, hidden, chunk, weights, grid_output, stream);
}

void launch_linear2_residual(std::int64_t n_atoms, const DeviceBlock& block, const std::int32_t* active,
                             const Workspace& w, cudaStream_t stream) {
    ORBELIX_LAUNCH_BLOCKS(linear2_residual_kernel, n_atoms, kAtomThreads, stream, "VELK4 FFN output launch failed",
                          ResidualArgs{w.atom_scratch, w.grid_output, n_atoms, block, active, w.atom_state});
}

void launch_output_grid(const float* hidden, const GridChunk& chunk, const GridWeights& weights, float* grid_output,
                        cudaStream_t stream) {
    launch_grid_stage(kHeadGrid, hidden, chunk, weights, grid_output, stream);
}

void launch_output_linear2(std::int64_t n_atoms, const float* weight, const Workspace& w, double* out,
                           cudaStream_t stream) {
    ORBELIX_LAUNCH_BLOCKS(output_linear2_kernel, n_atoms, kAtomThreads, stream, "VELK4 output head launch failed",
                          HeadArgs{w.atom_state, w.grid_output, n_atoms, weight, out});
}

}  // namespace orbelix::cuda::velk4
