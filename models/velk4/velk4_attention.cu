// VELK4 interaction block, middle: queries and keys of the focused scalars,
// attention of each atom over its pairs' messages (with a learned null logit
// that takes weight but brings no message) and its output gate, the message
// grid (the attention result times the focused state on a spherical grid),
// and the post-focus update of the atom state.
#include <cuda_runtime.h>

#include <math.h>

#include <cstdint>

#include "models/velk4/velk4_kernels.h"
#include "runtime/launch.h"

namespace orbelix::cuda::velk4 {

namespace {

// Pairs whose logits one attention block keeps at a time (one per thread),
// and the elements of the atom's output each thread sums.
constexpr int kAttentionTile = kAtomThreads;
constexpr int kElementsPerThread = kStateWidth / kAtomThreads;

struct QueryKeyArgs {
    const float* state;  // focused state [A][16][64]
    std::int64_t n_atoms;
    DeviceBlock block;
    float* queries;  // [A][64]
    float* keys;     // [A][64]
};

// One block per atom: the RMS-normalised scalars times attn_qk_scale, mapped
// by the query and key weights.
__global__ void __launch_bounds__(kAtomThreads) qk_kernel(QueryKeyArgs args) {
    __shared__ float normalized[kChannels];
    const std::int64_t a = blockIdx.x;
    if (a >= args.n_atoms) {
        return;
    }
    const float* x = args.state + kStateWidth * a;
    if (threadIdx.x == 0) {
        const float inverse = scalar_rms_inverse(x);
        for (int c = 0; c < kChannels; ++c) {
            normalized[c] = (inverse * x[c]) * args.block.attn_qk_scale[c];
        }
    }
    __syncthreads();
    for (int t = static_cast<int>(threadIdx.x); t < kChannels; t += static_cast<int>(blockDim.x)) {
        float q = 0.0f;
        float k = 0.0f;
        for (int c = 0; c < kChannels; ++c) {
            q = fmaf(normalized[c], args.block.attn_q_weight[kChannels * c + t], q);
            k = fmaf(normalized[c], args.block.attn_k_weight[kChannels * c + t], k);
        }
        args.queries[kChannels * a + t] = q;
        args.keys[kChannels * a + t] = k;
    }
}

struct AttentionArgs {
    PairGraph graph;
    const float* envelope;    // [E]
    const float* radial_gate; // [E][64]
    const float* messages;    // [E][16][64]
    const float* state;       // focused state [A][16][64]
    const float* queries;     // [A][64]
    const float* keys;        // [A][64]
    DeviceBlock block;
    float* output;            // [A][16][64]
};

// Logit of a pair that takes part (not a self pair, positive envelope), in
// double: 0.125 q_i . k_j + gate . attn_logit_weight + 2 ln(envelope).
__device__ __forceinline__ double pair_logit(const AttentionArgs& g, std::int64_t i, std::int64_t e) {
    const float* q = g.queries + kChannels * i;
    const float* k = g.keys + kChannels * static_cast<std::int64_t>(g.graph.neighbors[e]);
    const float* gate = g.radial_gate + kChannels * e;
    double dot = 0.0;
    double radial = 0.0;
    for (int c = 0; c < kChannels; ++c) {
        dot = fma(static_cast<double>(q[c]), static_cast<double>(k[c]), dot);
        radial = fma(static_cast<double>(gate[c]), static_cast<double>(g.block.attn_logit_weight[c]), radial);
    }
    return 0.125 * dot + radial + 2.0 * log(static_cast<double>(g.envelope[e]));
}

__device__ __forceinline__ bool takes_part(const AttentionArgs& g, std::int64_t i, std::int64_t e) {
    return !is_self_pair(g.graph, e, i) && g.envelope[e] > 0.0f;
}

// One block per atom. The softmax over the atom's taking-part pairs and the
// null logit has its statistics in double: the maximum, then the sum of
// exponentials in pair order, then each pair's weight in single precision;
// the messages are summed in single precision in pair order per element.
// The block's threads evaluate the logits of a tile of pairs at once and
// share the element sums; every sum keeps the order of a sequential
// evaluation.
__global__ void __launch_bounds__(kAtomThreads) attention_kernel(AttentionArgs args) {
    __shared__ double tile_logits[kAttentionTile];
    __shared__ float tile_weights[kAttentionTile];
    __shared__ double statistics[2];  // maximum, sum
    __shared__ float output_gate;
    const std::int64_t i = blockIdx.x;
    if (i >= args.graph.n_atoms) {
        return;
    }
    const int t = static_cast<int>(threadIdx.x);
    const PairRange pairs = atom_pairs(args.graph, i);
    const std::int64_t begin = pairs.begin;
    const std::int64_t end = pairs.end;

    const float z = args.block.attn_z_bias_raw[0];
    const float softplus = z > 20.0f ? z : log1pf(expf(z));
    const double null_logit = log(static_cast<double>(softplus) + 1.0000000116860974e-07);

    // Pass 1: the maximum.
    if (t == 0) {
        statistics[0] = null_logit;
    }
    for (std::int64_t base = begin; base < end; base += kAttentionTile) {
        const std::int64_t e = base + t;
        if (t < kAttentionTile) {
            tile_logits[t] = (e < end && takes_part(args, i, e)) ? pair_logit(args, i, e) : -HUGE_VAL;
        }
        __syncthreads();
        if (t == 0) {
            double mx = statistics[0];
            const std::int64_t n = end - base < kAttentionTile ? end - base : kAttentionTile;
            for (std::int64_t p = 0; p < n; ++p) {
                mx = fmax(mx, tile_logits[p]);
            }
            statistics[0] = mx;
        }
        __syncthreads();
    }
    __syncthreads();
    const double mx = statistics[0];
    // Pass 2: the sum of exponentials, null logit first, then pair order.
    if (t == 0) {
        statistics[1] = exp(null_logit - mx);
    }
    for (std::int64_t base = begin; base < end; base += kAttentionTile) {
        const std::int64_t e = base + t;
        if (t < kAttentionTile) {
            const bool part = e < end && takes_part(args, i, e);
            tile_logits[t] = part ? exp(pair_logit(args, i, e) - mx) : 0.0;
            tile_weights[t] = part ? 1.0f : 0.0f;
        }
        __syncthreads();
        if (t == 0) {
            double sum = statistics[1];
            const std::int64_t n = end - base < kAttentionTile ? end - base : kAttentionTile;
            for (std::int64_t p = 0; p < n; ++p) {
                if (tile_weights[p] != 0.0f) {
                    sum += tile_logits[p];
                }
            }
            statistics[1] = sum;
        }
        __syncthreads();
    }
    __syncthreads();
    const double inverse_sum = 1.0 / statistics[1];

    // Output gate from the focused scalars.
    if (t == 0) {
        const float* x = args.state + kStateWidth * i;
        const float rms = scalar_rms_inverse(x);
        double logit = 0.0;
        for (int c = 0; c < kChannels; ++c) {
            const float h = (rms * x[c]) * args.block.attn_output_gate_scale[c];
            logit = fma(static_cast<double>(h), static_cast<double>(args.block.attn_gate_weight[c]), logit);
        }
        output_gate = 1.0f / (1.0f + expf(-static_cast<float>(logit)));
    }

    // Pass 3: weights, then the element sums in pair order.
    float acc[kElementsPerThread];
    for (int s = 0; s < kElementsPerThread; ++s) {
        acc[s] = 0.0f;
    }
    for (std::int64_t base = begin; base < end; base += kAttentionTile) {
        const std::int64_t e = base + t;
        if (t < kAttentionTile) {
            const bool part = e < end && takes_part(args, i, e);
            tile_weights[t] = part ? static_cast<float>(inverse_sum * exp(pair_logit(args, i, e) - mx)) : 0.0f;
            tile_logits[t] = part ? 1.0 : 0.0;
        }
        __syncthreads();
        const std::int64_t n = end - base < kAttentionTile ? end - base : kAttentionTile;
        for (std::int64_t p = 0; p < n; ++p) {
            if (tile_logits[p] == 0.0) {
                continue;
            }
            const float weight = tile_weights[p];
            const float* message = args.messages + kStateWidth * (base + p);
            for (int s = 0; s < kElementsPerThread; ++s) {
                acc[s] = fmaf(message[t + kAtomThreads * s], weight, acc[s]);
            }
        }
        __syncthreads();
    }
    __syncthreads();
    const float gate = output_gate;
    for (int s = 0; s < kElementsPerThread; ++s) {
        args.output[kStateWidth * i + t + kAtomThreads * s] = gate * acc[s];
    }
}

struct MessagePostArgs {
    const float* attention;  // [A][16][64]
    const float* state;      // focused state [A][16][64]
    std::int64_t first;
    std::int64_t count;
    DeviceBlock block;
    const float* grid_values;  // [count][48][64]
    float* output;             // [A][16][64]
};

// One block per chunk atom: the grid values gated per channel by
// sigmoid([attention scalars, focused scalars] . message_scalar_gate),
// contracted per degree with message_frame_contract; the scalar row also
// gets the focused scalars times the SiLU of the attention scalars through
// the first 64 rows of the degree-0 contraction.
__global__ void __launch_bounds__(kAtomThreads) message_grid_post_kernel(MessagePostArgs args) {
    __shared__ float scalar_pair[kMessageGateInputs];
    __shared__ float scalar_out[kChannels];
    __shared__ float scalar_gate[kChannels];
    const std::int64_t b = blockIdx.x;
    if (b >= args.count) {
        return;
    }
    const int t0 = static_cast<int>(threadIdx.x);
    const int step = static_cast<int>(blockDim.x);
    const std::int64_t a = args.first + b;
    for (int t = t0; t < kMessageGateInputs; t += step) {
        scalar_pair[t] = t < kChannels ? args.attention[kStateWidth * a + t] : args.state[kStateWidth * a + (t - kChannels)];
    }
    __syncthreads();
    for (int t = t0; t < kChannels; t += step) {
        const float x = scalar_pair[t];
        scalar_out[t] = scalar_pair[kChannels + t] * (x * logistic(x));
        float acc = 0.0f;
        for (int q = 0; q < kMessageGateInputs; ++q) {
            acc = fmaf(scalar_pair[q], args.block.message_scalar_gate[kChannels * q + t], acc);
        }
        scalar_gate[t] = logistic(acc);
    }
    __syncthreads();
    const float* grid = args.grid_values + kGridRows * kMessageGridWidth * b;
    for (int t = t0; t < kStateWidth; t += step) {
        const int k = t / kChannels;
        const int c = t % kChannels;
        const float* contract = args.block.message_frame_contract + kExpandWidth * kChannels * coefficient_degree(k);
        float acc = 0.0f;
        for (int group = 0; group < kGridGroups; ++group) {
            const float* row = grid + kMessageGridWidth * (kGridGroups * k + group);
            for (int q = 0; q < kChannels; ++q) {
                acc = fmaf(row[q] * scalar_gate[q], contract[kChannels * (kChannels * group + q) + c], acc);
            }
        }
        if (k == 0) {
            for (int q = 0; q < kChannels; ++q) {
                acc = fmaf(scalar_out[q], contract[kChannels * q + c], acc);
            }
        }
        args.output[kStateWidth * a + t] = acc * args.block.message_residual_scale[c];
    }
}

struct PostStateArgs {
    const float* state;      // block input state [A][16][64]
    const float* attention;  // [A][16][64]
    const float* message;    // [A][16][64]
    std::int64_t n_atoms;
    DeviceBlock block;
    float* output;           // [A][16][64]
};

// One block per atom: post = (attention + message) mapped per degree by
// post_focus_weight; the output is the input state plus the post-normed
// post (or plus post itself without the norm).
__global__ void __launch_bounds__(kAtomThreads) post_state_kernel(PostStateArgs args) {
    __shared__ float post[kStateWidth];
    __shared__ double norm_mean;
    __shared__ float norm_inverse;
    const std::int64_t a = blockIdx.x;
    if (a >= args.n_atoms) {
        return;
    }
    const int t0 = static_cast<int>(threadIdx.x);
    const int step = static_cast<int>(blockDim.x);
    const float* attention = args.attention + kStateWidth * a;
    const float* message = args.message + kStateWidth * a;
    for (int t = t0; t < kStateWidth; t += step) {
        const int k = t / kChannels;
        const int c = t % kChannels;
        const float* weight = args.block.post_focus_weight + kChannelMap * coefficient_degree(k);
        float acc = 0.0f;
        for (int q = 0; q < kChannels; ++q) {
            acc = fmaf(attention[kChannels * k + q] + message[kChannels * k + q], weight[kChannels * q + c], acc);
        }
        post[t] = acc;
    }
    __syncthreads();
    const bool enabled = args.block.post_norm_enabled != 0;
    if (t0 == 0) {
        block_norm_statistics(enabled, post, args.block.post_norm_balance, norm_mean, norm_inverse);
    }
    __syncthreads();
    const float* state = args.state + kStateWidth * a;
    float* out = args.output + kStateWidth * a;
    for (int t = t0; t < kStateWidth; t += step) {
        if (!enabled) {
            out[t] = state[t] + post[t];
            continue;
        }
        const int k = t / kChannels;
        const int c = t % kChannels;
        const float v = centred_value(post[t], k, norm_mean);
        float value = fmaf(norm_inverse * v, args.block.post_norm_scale[kChannels * coefficient_degree(k) + c], state[t]);
        if (k == 0) {
            value = value + args.block.post_norm_bias[c];
        }
        out[t] = value;
    }
}

constexpr SphereMessages kMessageSphere{"VELK4 message query grid launch failed",
                                        "VELK4 message context grid launch failed",
                                        "VELK4 message grid product launch failed",
                                        "VELK4 message coefficient projection launch failed"};

}  // namespace

void launch_queries_keys(std::int64_t n_atoms, const DeviceBlock& block, const Workspace& w, cudaStream_t stream) {
    ORBELIX_LAUNCH_BLOCKS(qk_kernel, n_atoms, kAtomThreads, stream, "VELK4 QK kernel launch failed",
                          QueryKeyArgs{w.focused_state, n_atoms, block, w.atom_scratch,
                                       w.atom_scratch + kChannels * n_atoms});
}

void launch_attention(const PairGraph& graph, const DeviceBlock& block, const Workspace& w, cudaStream_t stream) {
    ORBELIX_LAUNCH_BLOCKS(attention_kernel, graph.n_atoms, kAtomThreads, stream, "VELK4 attention kernel launch failed",
                          AttentionArgs{graph, w.pair_envelope, w.edge_gate, w.edge_message, w.focused_state,
                                        w.atom_scratch, w.atom_scratch + kChannels * graph.n_atoms, block,
                                        w.attention_output});
}

void launch_message_grid(std::int64_t first, std::int64_t count, const DeviceBlock& block, const float* grid_to,
                         const float* grid_from, const Workspace& w, cudaStream_t stream) {
    if (count <= 0) {
        return;
    }
    // Both operands, coefficient by coefficient: row k of an atom's 64
    // channels times the degree's expansion, into rows 3k .. 3k + 2.
    constexpr std::int64_t kOperand = kGridRows * kMessageGridWidth;
    for (std::int64_t l = 0; l < kDegrees; ++l) {
        const GemmShape expansion{count,     kExpandWidth, kChannels, kStateWidth,  kExpandWidth,
                                  kOperand, kChannels,    0,         kExpandWidth, 2 * l + 1};
        const float* expand = block.message_frame_expand + kChannels * kExpandWidth * l;
        launch_row_major_gemm(w.attention_output + kStateWidth * first + kChannels * l * l, expand,
                              w.grid_scratch_a + kExpandWidth * l * l, expansion, stream,
                              "VELK4 message query expansion launch failed");
        launch_row_major_gemm(w.focused_state + kStateWidth * first + kChannels * l * l, expand,
                              w.grid_scratch_b + kExpandWidth * l * l, expansion, stream,
                              "VELK4 message context expansion launch failed");
    }
    launch_sphere_product(grid_to, grid_from, kMessageGridWidth, count, w.grid_scratch_a, w.grid_scratch_b,
                          w.grid_scratch_c, w.grid_scratch_a, kMessageSphere, stream);
    ORBELIX_LAUNCH_BLOCKS(message_grid_post_kernel, count, kAtomThreads, stream,
                          "VELK4 message grid contraction launch failed",
                          MessagePostArgs{w.attention_output, w.focused_state, first, count, block, w.grid_scratch_a,
                                          w.message_output});
}

void launch_post_state(std::int64_t n_atoms, const DeviceBlock& block, const Workspace& w, cudaStream_t stream) {
    ORBELIX_LAUNCH_BLOCKS(post_state_kernel, n_atoms, kAtomThreads, stream, "VELK4 post-focus launch failed",
                          PostStateArgs{w.atom_state, w.attention_output, w.message_output, n_atoms, block,
                                        w.atom_scratch});
}

}  // namespace orbelix::cuda::velk4
