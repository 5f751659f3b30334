// VELK4 interaction block, first half: the block's input norm, and the pair
// messages: each pair's neighbor state rotated into the pair's own frame
// (only the |m'| <= 1 components), mixed with radial information, passed
// through four residual SO(2) product steps with gates, and rotated back
// into the global frame.
#include <cuda_runtime.h>

#include <math.h>

#include <cstdint>

#include "models/velk4/velk4_kernels.h"
#include "runtime/launch.h"

namespace orbelix::cuda::velk4 {

namespace {

struct NormArgs {
    const float* input;  // [A][16][64]
    std::int64_t n_atoms;
    std::int32_t enabled;
    const float* scale;    // [4][64]
    const float* bias;     // [64]
    const float* balance;  // [16]
    float* output;
};

// One thread per atom: the equivariant norm of the atom's state, or a copy
// when the norm is disabled.
__global__ void __launch_bounds__(kAtomThreads) equivariant_copy_or_norm_kernel(NormArgs args) {
    const std::int64_t a = thread_item();
    if (a >= args.n_atoms) {
        return;
    }
    const float* x = args.input + kStateWidth * a;
    float* y = args.output + kStateWidth * a;
    if (args.enabled == 0) {
        for (int t = 0; t < kStateWidth; ++t) {
            y[t] = x[t];
        }
        return;
    }
    double mean;
    float inverse;
    equivariant_norm_statistics(x, args.balance, mean, inverse);
    for (int t = 0; t < kStateWidth; ++t) {
        y[t] = normalized_value(x, t, mean, inverse, args.scale, args.bias);
    }
}

struct EdgeLocalArgs {
    PairGraph graph;
    const float* rotation;  // [E][10][16]
    const float* state;     // [A][16][64]
    const float* radial;    // [E][256]
    float* frame;           // [E][10][64]
    float* gate;            // [E][64]
};

// One block per pair: the neighbor's state in the pair frame (rotation row r
// of degree L against the neighbor's 2L + 1 coefficients of degree L, summed
// in double), and the pair's first 64 radial features as its gate.
__global__ void __launch_bounds__(kPairThreads) edge_local_from_state_kernel(EdgeLocalArgs args) {
    __shared__ float source_values[kStateWidth];
    const std::int64_t e = blockIdx.x;
    if (e >= args.graph.n_pairs) {
        return;
    }
    const int t0 = static_cast<int>(threadIdx.x);
    const int step = static_cast<int>(blockDim.x);
    float* frame = args.frame + kFrameWidth * e;
    float* gate = args.gate + kChannels * e;
    if (is_self_pair(args.graph, e, pair_centre(args.graph, e))) {
        for (int t = t0; t < kFrameWidth; t += step) {
            frame[t] = 0.0f;
        }
        for (int c = t0; c < kChannels; c += step) {
            gate[c] = 0.0f;
        }
        return;
    }
    for (int c = t0; c < kChannels; c += step) {
        gate[c] = args.radial[kRadialFeatureWidth * e + c];
    }
    const float* neighbour = args.state + kStateWidth * static_cast<std::int64_t>(args.graph.neighbors[e]);
    for (int t = t0; t < kStateWidth; t += step) {
        source_values[t] = neighbour[t];
    }
    __syncthreads();
    const float* rows = args.rotation + kRotationWidth * e;
    for (int t = t0; t < kFrameWidth; t += step) {
        const int r = t / kChannels;
        const int c = t % kChannels;
        const int degree = frame_degree(r);
        const int first = degree * degree;
        double acc = 0.0;
        for (int q = 0; q <= 2 * degree; ++q) {
            acc += static_cast<double>(rows[kCoefficients * r + first + q]) *
                   static_cast<double>(source_values[kChannels * (first + q) + c]);
        }
        frame[t] = static_cast<float>(acc);
    }
}

// One block per pair, in place: the four m' = 0 rows mixed across degrees by
// a 4 x 4 matrix and the two |m'| = 1 sets across degrees 1-3 by one 3 x 3
// matrix, from the pair's 25 mixer values, times the channel basis.
__global__ void __launch_bounds__(kPairThreads) radial_mix_initial_kernel(std::int64_t n_pairs, const float* mix,
                                                                          const float* basis, float* frame) {
    __shared__ float source[kFrameWidth];
    const std::int64_t e = blockIdx.x;
    if (e >= n_pairs) {
        return;
    }
    const int t0 = static_cast<int>(threadIdx.x);
    const int step = static_cast<int>(blockDim.x);
    float* values = frame + kFrameWidth * e;
    for (int t = t0; t < kFrameWidth; t += step) {
        source[t] = values[t];
    }
    __syncthreads();
    const float* m = mix + kRadialMix * e;
    for (int t = t0; t < kFrameWidth; t += step) {
        const int r = t / kChannels;
        const int c = t % kChannels;
        const int degree = frame_degree(r);
        float acc = 0.0f;
        if (r < kDegrees) {
            for (int q = 0; q < kDegrees; ++q) {
                acc = fmaf(m[kDegrees * q + degree], source[kChannels * q + c], acc);
            }
        } else {
            const int r0 = r < kDegrees + kMaxDegree ? kDegrees : kDegrees + kMaxDegree;
            for (int q = 0; q < kMaxDegree; ++q) {
                acc = fmaf(m[kDegrees * kDegrees + (degree - 1) + kMaxDegree * q], source[kChannels * (r0 + q) + c],
                           acc);
            }
        }
        values[t] = acc * basis[c];
    }
}

struct ApplyArgs {
    const float* m0;    // [E][256]
    const float* m1;    // [2][E][384]
    const float* gate;  // [64][192]; null for the last step
    std::int64_t n_pairs;
    std::int32_t final_step;
    float* frame;       // [E][10][64]
    float* scratch;     // [E][1024]
};

// One block per pair: one residual SO(2) step. The m' = 0 rows take the m0
// product; the |m'| = 1 rows combine the two m1 products as
// y(-1) = x(-1) Wa - x(+1) Wb, y(+1) = x(-1) Wb + x(+1) Wa. Gated steps add
// y sigmoid(y) on the scalars and y sigmoid(logit) elsewhere, the logits
// being the scalar product times the gate weight; the last step adds y.
__global__ void __launch_bounds__(kPairThreads) radial_apply_kernel(ApplyArgs args) {
    __shared__ float logits[kM1Width];
    const std::int64_t e = blockIdx.x;
    if (e >= args.n_pairs) {
        return;
    }
    const int t0 = static_cast<int>(threadIdx.x);
    const int step = static_cast<int>(blockDim.x);
    const float* m0 = args.m0 + kM0Width * e;
    if (args.final_step == 0) {
        for (int o = t0; o < kM1Width; o += step) {
            float acc = 0.0f;
            for (int c = 0; c < kChannels; ++c) {
                acc = fmaf(m0[c], args.gate[kM1Width * c + o], acc);
            }
            logits[o] = acc;
        }
    }
    __syncthreads();
    const float* p0 = args.m1 + kM1Product * e;
    const float* p1 = args.m1 + kM1Product * (args.n_pairs + e);
    float* frame = args.frame + kFrameWidth * e;
    float* scratch = args.scratch + kStateWidth * e;
    for (int t = t0; t < kFrameWidth; t += step) {
        float y;
        if (t < kM0Width) {
            y = m0[t];
        } else if (t < kM0Width + kM1Width) {
            const int u = t - kM0Width;
            y = p0[u] - p1[u + kM1Width];
        } else {
            const int u = t - (kM0Width + kM1Width);
            y = p0[u + kM1Width] + p1[u];
        }
        scratch[t] = y;
        const float x = frame[t];
        if (args.final_step != 0) {
            frame[t] = x + y;
        } else if (t < kChannels) {
            frame[t] = x + y * logistic(y);
        } else {
            const int degree = frame_degree(t / kChannels);
            frame[t] = x + y * logistic(logits[kChannels * (degree - 1) + t % kChannels]);
        }
    }
}

struct RotateArgs {
    PairGraph graph;
    const float* rotation;  // [E][10][16]
    const float* frame;     // [E][10][64]
    float* message;         // [E][16][64]
};

// One block per pair: the frame back in the global frame through the
// transposed rotation rows, degrees 2 and 3 scaled by sqrt((2l + 1) / 3) for
// the components the frame leaves out.
__global__ void __launch_bounds__(kPairThreads) rotate_edge_kernel(RotateArgs args) {
    __shared__ float local_values[kFrameWidth];
    const std::int64_t e = blockIdx.x;
    if (e >= args.graph.offsets[args.graph.n_atoms]) {
        return;
    }
    const int t0 = static_cast<int>(threadIdx.x);
    const int step = static_cast<int>(blockDim.x);
    for (int t = t0; t < kFrameWidth; t += step) {
        local_values[t] = args.frame[kFrameWidth * e + t];
    }
    __syncthreads();
    const float* rows = args.rotation + kRotationWidth * e;
    for (int t = t0; t < kStateWidth; t += step) {
        const int k = t / kChannels;
        const int c = t % kChannels;
        const int l = coefficient_degree(k);
        float acc;
        float factor = 1.0f;
        if (k == 0) {
            acc = rows[0] * local_values[c];
        } else {
            // Row l (m' = 0), l + 3 (m' = -1) and l + 6 (m' = +1) of degree l.
            acc = fmaf(rows[kCoefficients * l + k], local_values[kChannels * l + c], 0.0f);
            acc = fmaf(rows[kCoefficients * (l + kMaxDegree) + k], local_values[kChannels * (l + kMaxDegree) + c],
                       acc);
            acc = fmaf(rows[kCoefficients * (l + 2 * kMaxDegree) + k],
                       local_values[kChannels * (l + 2 * kMaxDegree) + c], acc);
            if (l == 2) {
                factor = 1.29099440574646f;
            } else if (l == 3) {
                factor = 1.5275251865386963f;
            }
        }
        args.message[kStateWidth * e + t] = acc * factor;
    }
}

}  // namespace

void launch_pre_norm(std::int64_t n_atoms, const DeviceBlock& block, const Workspace& w, cudaStream_t stream) {
    ORBELIX_LAUNCH_THREADS(equivariant_copy_or_norm_kernel, n_atoms, kAtomThreads, stream,
                           "VELK4 pre-norm kernel launch failed",
                           NormArgs{w.atom_state, n_atoms, block.pre_norm_enabled, block.pre_norm_scale,
                                    block.pre_norm_bias, block.pre_norm_balance, w.atom_scratch});
}

void launch_edge_local(const PairGraph& graph, const Workspace& w, cudaStream_t stream) {
    ORBELIX_LAUNCH_BLOCKS(edge_local_from_state_kernel, graph.n_pairs, kPairThreads, stream,
                          "VELK4 local rotation launch failed",
                          EdgeLocalArgs{graph, w.rotation_rows, w.focused_state, w.radial_features, w.edge_frame,
                                        w.edge_gate});
}

void launch_radial_mixer(std::int64_t n_pairs, const DeviceBlock& block, const Workspace& w, cudaStream_t stream) {
    if (n_pairs <= 0) {
        return;
    }
    launch_row_major_gemm(w.radial_features, block.radial_mixer_weight, w.radial_rows,
                          single_product(n_pairs, kRadialMix, kRadialFeatureWidth, kRadialFeatureWidth, kRadialMix,
                                         kRadialMix),
                          stream, "VELK4 radial mixer projection launch failed");
    ORBELIX_LAUNCH_BLOCKS(radial_mix_initial_kernel, n_pairs, kPairThreads, stream,
                          "VELK4 initial radial mix launch failed", n_pairs, w.radial_rows,
                          block.radial_channel_basis, w.edge_frame);
    // The m' = 0 rows through one product; the m' = -1 rows (after them) and
    // the m' = +1 rows (after those) through one batch of two.
    const GemmShape m0 = single_product(n_pairs, kM0Width, kM0Width, kFrameWidth, kM0Width, kM0Width);
    const GemmShape m1{n_pairs,  kM1Product, kM1Width, kFrameWidth, kM1Product,
                       kM1Product, kM1Width, 0,        kM1Product * n_pairs, 2};
    for (int s = 0; s < kSo2Steps; ++s) {
        launch_row_major_gemm(w.edge_frame, block.so2_weight_m0[s], w.edge_hidden, m0, stream,
                              "VELK4 radial m0 projection launch failed");
        launch_row_major_gemm(w.edge_frame + kM0Width, block.so2_weight_m1[s], w.so2_m1_product, m1, stream,
                              "VELK4 radial m1 projection launch failed");
        const bool last = s == kSo2Steps - 1;
        ORBELIX_LAUNCH_BLOCKS(radial_apply_kernel, n_pairs, kPairThreads, stream, "VELK4 radial activation launch failed",
                              ApplyArgs{w.edge_hidden, w.so2_m1_product, last ? nullptr : block.so2_gate_weight[s],
                                        n_pairs, last ? 1 : 0, w.edge_frame, w.edge_message});
    }
}

void launch_rotate_edge(const PairGraph& graph, const Workspace& w, cudaStream_t stream) {
    ORBELIX_LAUNCH_BLOCKS(rotate_edge_kernel, graph.n_pairs, kPairThreads, stream, "VELK4 edge message launch failed",
                          RotateArgs{graph, w.rotation_rows, w.edge_frame, w.edge_message});
}

}  // namespace orbelix::cuda::velk4
