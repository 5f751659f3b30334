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
__global__ void __launch_bounds__(128) equivariant_copy_or_norm_kernel(NormArgs g) {
    const std::int64_t a = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (a >= g.n_atoms) {
        return;
    }
    const float* x = g.input + 1024 * a;
    float* y = g.output + 1024 * a;
    if (g.enabled == 0) {
        for (int t = 0; t < 1024; ++t) {
            y[t] = x[t];
        }
        return;
    }
    double mean;
    float inverse;
    equivariant_norm_statistics(x, g.balance, mean, inverse);
    for (int t = 0; t < 1024; ++t) {
        const int k = t / 64;
        const int c = t % 64;
        float value = g.scale[64 * coefficient_degree(k) + c] * (centred_value(x[t], k, mean) * inverse);
        if (k == 0) {
            value = value + g.bias[c];
        }
        y[t] = value;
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
__global__ void __launch_bounds__(256) edge_local_from_state_kernel(EdgeLocalArgs g) {
    __shared__ float source_values[1024];
    const std::int64_t e = blockIdx.x;
    if (e >= g.graph.offsets[g.graph.n_atoms]) {
        return;
    }
    const int t0 = static_cast<int>(threadIdx.x);
    const int step = static_cast<int>(blockDim.x);
    const std::int64_t i = pair_centre(g.graph.offsets, g.graph.n_atoms, e);
    float* frame = g.frame + 640 * e;
    float* gate = g.gate + 64 * e;
    if (is_self_pair(g.graph.neighbors, g.graph.shifts, e, i)) {
        for (int t = t0; t < 640; t += step) {
            frame[t] = 0.0f;
        }
        for (int c = t0; c < 64; c += step) {
            gate[c] = 0.0f;
        }
        return;
    }
    for (int c = t0; c < 64; c += step) {
        gate[c] = g.radial[256 * e + c];
    }
    const float* neighbour = g.state + 1024 * static_cast<std::int64_t>(g.graph.neighbors[e]);
    for (int t = t0; t < 1024; t += step) {
        source_values[t] = neighbour[t];
    }
    __syncthreads();
    const float* rows = g.rotation + 160 * e;
    for (int t = t0; t < 640; t += step) {
        const int r = t / 64;
        const int c = t % 64;
        const int degree = frame_degree(r);
        const int first = degree * degree;
        double acc = 0.0;
        for (int q = 0; q <= 2 * degree; ++q) {
            acc += static_cast<double>(rows[16 * r + first + q]) *
                   static_cast<double>(source_values[64 * (first + q) + c]);
        }
        frame[t] = static_cast<float>(acc);
    }
}

// One block per pair, in place: the four m' = 0 rows mixed across degrees by
// a 4 x 4 matrix and the two |m'| = 1 sets across degrees 1-3 by one 3 x 3
// matrix, from the pair's 25 mixer values, times the channel basis.
__global__ void __launch_bounds__(256) radial_mix_initial_kernel(std::int64_t n_pairs, const float* mix,
                                                                 const float* basis, float* frame) {
    __shared__ float source[640];
    const std::int64_t e = blockIdx.x;
    if (e >= n_pairs) {
        return;
    }
    const int t0 = static_cast<int>(threadIdx.x);
    const int step = static_cast<int>(blockDim.x);
    float* values = frame + 640 * e;
    for (int t = t0; t < 640; t += step) {
        source[t] = values[t];
    }
    __syncthreads();
    const float* m = mix + 25 * e;
    for (int t = t0; t < 640; t += step) {
        const int r = t / 64;
        const int c = t % 64;
        const int degree = frame_degree(r);
        float acc = 0.0f;
        if (r < 4) {
            for (int q = 0; q < 4; ++q) {
                acc = fmaf(m[4 * q + degree], source[64 * q + c], acc);
            }
        } else {
            const int r0 = r < 7 ? 4 : 7;
            for (int q = 0; q < 3; ++q) {
                acc = fmaf(m[16 + (degree - 1) + 3 * q], source[64 * (r0 + q) + c], acc);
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
__global__ void __launch_bounds__(256) radial_apply_kernel(ApplyArgs g) {
    __shared__ float logits[192];
    const std::int64_t e = blockIdx.x;
    if (e >= g.n_pairs) {
        return;
    }
    const int t0 = static_cast<int>(threadIdx.x);
    const int step = static_cast<int>(blockDim.x);
    const float* m0 = g.m0 + 256 * e;
    if (g.final_step == 0) {
        for (int o = t0; o < 192; o += step) {
            float acc = 0.0f;
            for (int c = 0; c < 64; ++c) {
                acc = fmaf(m0[c], g.gate[192 * c + o], acc);
            }
            logits[o] = acc;
        }
    }
    __syncthreads();
    const float* p0 = g.m1 + 384 * e;
    const float* p1 = g.m1 + 384 * (g.n_pairs + e);
    float* frame = g.frame + 640 * e;
    float* scratch = g.scratch + 1024 * e;
    for (int t = t0; t < 640; t += step) {
        float y;
        if (t < 256) {
            y = m0[t];
        } else if (t < 448) {
            const int u = t - 256;
            y = p0[u] - p1[u + 192];
        } else {
            const int u = t - 448;
            y = p0[u + 192] + p1[u];
        }
        scratch[t] = y;
        const float x = frame[t];
        if (g.final_step != 0) {
            frame[t] = x + y;
        } else if (t < 64) {
            frame[t] = x + y * logistic(y);
        } else {
            const int degree = frame_degree(t / 64);
            frame[t] = x + y * logistic(logits[64 * (degree - 1) + t % 64]);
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
__global__ void __launch_bounds__(256) rotate_edge_kernel(RotateArgs g) {
    __shared__ float local_values[640];
    const std::int64_t e = blockIdx.x;
    if (e >= g.graph.offsets[g.graph.n_atoms]) {
        return;
    }
    const int t0 = static_cast<int>(threadIdx.x);
    const int step = static_cast<int>(blockDim.x);
    for (int t = t0; t < 640; t += step) {
        local_values[t] = g.frame[640 * e + t];
    }
    __syncthreads();
    const float* rows = g.rotation + 160 * e;
    for (int t = t0; t < 1024; t += step) {
        const int k = t / 64;
        const int c = t % 64;
        const int l = coefficient_degree(k);
        float acc;
        float factor = 1.0f;
        if (k == 0) {
            acc = rows[0] * local_values[c];
        } else {
            acc = fmaf(rows[16 * l + k], local_values[64 * l + c], 0.0f);
            acc = fmaf(rows[16 * (l + 3) + k], local_values[64 * (l + 3) + c], acc);
            acc = fmaf(rows[16 * (l + 6) + k], local_values[64 * (l + 6) + c], acc);
            if (l == 2) {
                factor = 1.29099440574646f;
            } else if (l == 3) {
                factor = 1.5275251865386963f;
            }
        }
        g.message[1024 * e + t] = acc * factor;
    }
}

void gemm(const float* a, const float* b, float* c, const GemmShape& shape, cudaStream_t stream, const char* message) {
    launch_row_major_gemm(a, b, c, shape, stream, message);
}

}  // namespace

void launch_pre_norm(std::int64_t n_atoms, const DeviceBlock& block, const Workspace& w, cudaStream_t stream) {
    ORBELIX_LAUNCH_THREADS(equivariant_copy_or_norm_kernel, n_atoms, 128, stream, "VELK4 pre-norm kernel launch failed",
                           NormArgs{w.atom_state, n_atoms, block.pre_norm_enabled, block.pre_norm_scale,
                                    block.pre_norm_bias, block.pre_norm_balance, w.atom_scratch});
}

void launch_edge_local(const PairGraph& graph, const Workspace& w, cudaStream_t stream) {
    ORBELIX_LAUNCH_BLOCKS(edge_local_from_state_kernel, graph.n_pairs, 256, stream, "VELK4 local rotation launch failed",
                          EdgeLocalArgs{graph, w.rotation_rows, w.focused_state, w.radial_features, w.edge_frame,
                                        w.edge_gate});
}

void launch_radial_mixer(std::int64_t n_pairs, const DeviceBlock& block, const Workspace& w, cudaStream_t stream) {
    if (n_pairs <= 0) {
        return;
    }
    GemmShape mixer{};
    mixer.m = n_pairs;
    mixer.n = 25;
    mixer.k = 256;
    mixer.lda = 256;
    mixer.ldb = 25;
    mixer.ldc = 25;
    mixer.batch = 1;
    gemm(w.radial_features, block.radial_mixer_weight, w.radial_rows, mixer, stream,
         "VELK4 radial mixer projection launch failed");
    ORBELIX_LAUNCH_BLOCKS(radial_mix_initial_kernel, n_pairs, 256, stream, "VELK4 initial radial mix launch failed",
                          n_pairs, w.radial_rows, block.radial_channel_basis, w.edge_frame);
    for (int s = 0; s < 4; ++s) {
        GemmShape m0{};
        m0.m = n_pairs;
        m0.n = 256;
        m0.k = 256;
        m0.lda = 640;
        m0.ldb = 256;
        m0.ldc = 256;
        m0.batch = 1;
        gemm(w.edge_frame, block.so2_weight_m0[s], w.edge_hidden, m0, stream, "VELK4 radial m0 projection launch failed");
        GemmShape m1{};
        m1.m = n_pairs;
        m1.n = 384;
        m1.k = 192;
        m1.lda = 640;
        m1.ldb = 384;
        m1.ldc = 384;
        m1.stride_a = 192;
        m1.stride_b = 0;
        m1.stride_c = 384 * n_pairs;
        m1.batch = 2;
        gemm(w.edge_frame + 256, block.so2_weight_m1[s], w.so2_m1_product, m1, stream,
             "VELK4 radial m1 projection launch failed");
        const bool last = s == 3;
        ORBELIX_LAUNCH_BLOCKS(radial_apply_kernel, n_pairs, 256, stream, "VELK4 radial activation launch failed",
                              ApplyArgs{w.edge_hidden, w.so2_m1_product, last ? nullptr : block.so2_gate_weight[s],
                                        n_pairs, last ? 1 : 0, w.edge_frame, w.edge_message});
    }
}

void launch_rotate_edge(const PairGraph& graph, const Workspace& w, cudaStream_t stream) {
    ORBELIX_LAUNCH_BLOCKS(rotate_edge_kernel, graph.n_pairs, 256, stream, "VELK4 edge message launch failed",
                          RotateArgs{graph, w.rotation_rows, w.edge_frame, w.edge_message});
}

}  // namespace orbelix::cuda::velk4
