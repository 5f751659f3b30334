// VELK4 stages before the interaction blocks: per-pair geometry (edge frame
// rotation rows, GIE values, cutoff envelopes, sine radial values, activity
// marks), the environment networks and their invariant aggregate, the FiLM
// projection, the radial network and the initial equivariant state, and the
// spread of activity to whole structures.
#include <cuda_runtime.h>

#include <math.h>

#include <cstdint>

#include "math/wigner.h"
#include "models/velk4/velk4_kernels.h"
#include "runtime/launch.h"

namespace orbelix::cuda::velk4 {

namespace {

constexpr float kPiSingle = 3.1415927f;

struct RotationArgs {
    PairGraph graph;
    DeviceModel model;
    float* rotation;  // [E][10][16]
    float* gie;       // [E][15]
};

// One thread per pair: the smooth edge quaternion of the pair direction, its
// Wigner blocks D_1 to D_3, and from them the pair's ten |m'| <= 1 rotation
// rows and fifteen GIE values (the m' = 0 rows). A self pair keeps zeros.
__global__ void __launch_bounds__(kPairBlock) build_rotation_gie_kernel(RotationArgs args) {
    std::int64_t e;
    std::int64_t centre;
    if (!thread_pair(args.graph, e, centre)) {
        return;
    }
    float* rows = args.rotation + kRotationWidth * e;
    float* gie = args.gie + kGieValues * e;
    if (is_self_pair(args.graph, e, centre)) {
        for (int t = 0; t < kRotationWidth; ++t) {
            rows[t] = 0.0f;
        }
        for (int t = 0; t < kGieValues; ++t) {
            gie[t] = 0.0f;
        }
        return;
    }
    const PairVector v = pair_vector(args.graph, e);
    const float r1 = sqrtf(v.y * v.y + v.x * v.x + v.z * v.z + kEdgeEpsilon2);
    const float r = sqrtf(r1 * r1 + kEdgeEpsilon2);
    float q[4];
    smooth_edge_quaternion(v.x / r, v.y / r, v.z / r, kEdgeEpsilon2Double, q);

    float d1[9];
    float d2[25];
    float d3[49];
    wigner_l1(q, d1);
    wigner_l2_tensor<true>(args.model.wigner_l2_tensor, q, d2);
    wigner_monomials<true>(args.model.wigner_l3_coefficients, args.model.wigner_l3_exponents, kWignerL3Monomials, 3, q, d3);

    // Row r of degree L: block row L (m' = 0), L - 1 (m' = -1) or L + 1
    // (m' = +1), in the columns L^2 .. L^2 + 2L.
    for (int row = 0; row < kFrameRows; ++row) {
        const int degree = frame_degree(row);
        const int block_row = row < kDegrees ? degree : (row < kDegrees + kMaxDegree ? degree - 1 : degree + 1);
        const int size = 2 * degree + 1;
        const float* block = degree == 1 ? d1 : (degree == 2 ? d2 : d3);
        for (int col = 0; col < kCoefficients; ++col) {
            float value = 0.0f;
            if (degree == 0) {
                value = col == 0 ? 1.0f : 0.0f;
            } else if (col >= degree * degree && col < degree * degree + size) {
                value = block[size * block_row + (col - degree * degree)];
            }
            rows[kCoefficients * row + col] = value;
        }
    }
    for (int k = 1; k < kCoefficients; ++k) {
        const int l = coefficient_degree(k);
        const float* block = l == 1 ? d1 : (l == 2 ? d2 : d3);
        gie[k - 1] = block[(2 * l + 1) * l + (k - l * l)];
    }
}

struct GeometryArgs {
    PairGraph graph;
    DeviceModel model;
    std::int32_t* active;
    float* radial;    // [E][25]
    float* envelope;  // [E]
};

// One thread per pair: the stored cutoff envelope, the sixteen sine radial
// values under the longer envelope, and the centre's activity mark.
__global__ void __launch_bounds__(kPairBlock) prepare_geometry_kernel(GeometryArgs args) {
    std::int64_t e;
    std::int64_t centre;
    if (!thread_pair(args.graph, e, centre)) {
        return;
    }
    float* radial = args.radial + kRadialRowWidth * e;
    for (int k = kRadialFunctions; k < kRadialRowWidth; ++k) {
        radial[k] = 0.0f;
    }
    if (is_self_pair(args.graph, e, centre)) {
        for (int k = 0; k < kRadialFunctions; ++k) {
            radial[k] = 0.0f;
        }
        args.envelope[e] = 0.0f;
        return;
    }
    atomicExch(args.active + centre, 1);
    const float r = regularised_length(pair_vector(args.graph, e));
    const float rc = static_cast<float>(args.model.rcut);
    const float u = fmaxf(0.0f, fminf(1.0f, (rc - r) / rc));
    const float v = 1.0f - u;
    const float u4 = ((u * u) * u) * u;
    args.envelope[e] = u4 * (1.0f + v * (4.0f + v * (10.0f + v * (20.0f + v * 35.0f))));
    const float e7 = u4 * (1.0f + v * (4.0f + v * (10.0f + v * (20.0f + v * (35.0f + v * (56.0f + v * 84.0f))))));
    for (int k = 0; k < kRadialFunctions; ++k) {
        const float f = args.model.radial_freqs[k];
        const float p = (r * f) / kPiSingle;
        float s = 1.0f;
        if (p != 0.0f) {
            const float angle = p * kPiSingle;
            s = sinf(angle) / angle;
        }
        radial[k] = e7 * (s * f);
    }
}

struct SiluArgs {
    std::int64_t rows;
    float* data;  // row pitch 256
    std::int32_t column_offset;
    std::int32_t width;
};

__global__ void __launch_bounds__(kElementThreads) environment_silu_kernel(SiluArgs args) {
    const std::int64_t t = thread_item();
    if (t >= args.rows * args.width) {
        return;
    }
    const std::int64_t r = t / args.width;
    const std::int64_t c = t % args.width;
    float* x = args.data + kPairPitch * r + args.column_offset + c;
    *x = *x * (1.0f / (1.0f + expf(-*x)));
}

struct EnvironmentInputArgs {
    PairGraph graph;
    const std::int32_t* types;
    const float* radial_hidden;  // [E][256], columns 32-63 read
    DeviceModel model;
    float* out;                  // [E][256], columns 0-63 written
};

// One thread per pair: the environment network's input, the 32 outputs of the
// environment radial network, then the neighbour's and the centre's 16-wide
// environment type embeddings; zero for a self pair.
__global__ void __launch_bounds__(kPairBlock) prepare_environment_input_kernel(EnvironmentInputArgs args) {
    std::int64_t e;
    std::int64_t centre;
    if (!thread_pair(args.graph, e, centre)) {
        return;
    }
    float* out = args.out + kPairPitch * e;
    if (is_self_pair(args.graph, e, centre)) {
        for (int c = 0; c < kEnvInput; ++c) {
            out[c] = 0.0f;
        }
        return;
    }
    const std::int64_t j = args.graph.neighbors[e];
    const float* radial = args.radial_hidden + kPairPitch * e + kEnvRadialHidden;
    for (int c = 0; c < kEnvRadialHidden; ++c) {
        out[c] = radial[c];
    }
    const float* neighbour = args.model.env_type_embedding + kEnvTypeWidth * static_cast<std::int64_t>(args.types[j]);
    const float* own = args.model.env_type_embedding + kEnvTypeWidth * static_cast<std::int64_t>(args.types[centre]);
    for (int c = 0; c < kEnvTypeWidth; ++c) {
        out[kEnvRadialHidden + c] = neighbour[c];
        out[kEnvRadialHidden + kEnvTypeWidth + c] = own[c];
    }
}

struct AggregateArgs {
    PairGraph graph;
    const float* envelope;  // [E]
    const float* features;  // [E][64]
    float* descriptor;      // atom row + 128, stride 1024
    float* normaliser;      // atom row + 640, stride 1024
};

// One block per atom: the four envelope-weighted sums of the pair features
// (plain and times the three direction components over r), normalised by
// lambda = 1 / sqrt(sum of envelope^2 + 1/4), and the 64 x 8 matrix of their
// products summed over the four.
__global__ void __launch_bounds__(kAtomThreads) prepare_environment_aggregate_kernel(AggregateArgs args) {
    __shared__ double lambda;
    __shared__ double sums[kEnvComponents][kEnvFeatures];
    const std::int64_t i = blockIdx.x;
    if (i >= args.graph.n_atoms) {
        return;
    }
    const int t = static_cast<int>(threadIdx.x);
    const PairRange pairs = atom_pairs(args.graph, i);
    if (t == 0) {
        double s = 0.0;
        for (std::int64_t e = pairs.begin; e < pairs.end; ++e) {
            const double w = static_cast<double>(args.envelope[e]);
            s += w * w;
        }
        lambda = 1.0 / sqrt(s + 0.25);
        args.normaliser[kStateWidth * i] = static_cast<float>(lambda);
    }
    for (int slot = t; slot < kEnvComponents * kEnvFeatures; slot += static_cast<int>(blockDim.x)) {
        const int component = slot / kEnvFeatures;
        const int c = slot % kEnvFeatures;
        double acc = 0.0;
        for (std::int64_t e = pairs.begin; e < pairs.end; ++e) {
            const PairVector v = pair_vector(args.graph, e);
            const float rho = 1.0f / regularised_length(v);
            const float s0 = args.envelope[e] * rho;
            float weight = s0;
            if (component == 1) {
                weight = rho * (s0 * v.x);
            } else if (component == 2) {
                weight = rho * (s0 * v.y);
            } else if (component == 3) {
                weight = rho * (s0 * v.z);
            }
            acc = fma(static_cast<double>(weight), static_cast<double>(args.features[kEnvFeatures * e + c]), acc);
        }
        sums[component][c] = acc;
    }
    __syncthreads();
    for (int slot = t; slot < kEnvComponents * kEnvFeatures; slot += static_cast<int>(blockDim.x)) {
        sums[slot / kEnvFeatures][slot % kEnvFeatures] *= lambda;
    }
    __syncthreads();
    for (int slot = t; slot < kEnvDescriptor; slot += static_cast<int>(blockDim.x)) {
        const int a = slot / kEnvDescriptorColumns;
        const int b = slot % kEnvDescriptorColumns;
        float value = 0.0f;
        for (int component = 0; component < kEnvComponents; ++component) {
            value = value + static_cast<float>(sums[component][a] * sums[component][b]);
        }
        args.descriptor[kStateWidth * i + slot] = value;
    }
}

struct FilmArgs {
    std::int64_t n_atoms;
    const float* descriptor;  // atom row + 128, stride 1024
    DeviceModel model;
    float* film;              // atom row, stride 1024, 128 written
};

// One block per atom: the 128 FiLM inputs, descriptor (512) times the
// 512 x 128 projection, summed in double.
__global__ void __launch_bounds__(kAtomThreads) prepare_film_kernel(FilmArgs args) {
    __shared__ float descriptor[kEnvDescriptor];
    const std::int64_t i = blockIdx.x;
    if (i >= args.n_atoms) {
        return;
    }
    for (int k = static_cast<int>(threadIdx.x); k < kEnvDescriptor; k += static_cast<int>(blockDim.x)) {
        descriptor[k] = args.descriptor[kStateWidth * i + k];
    }
    __syncthreads();
    for (int j = static_cast<int>(threadIdx.x); j < kFilmWidth; j += static_cast<int>(blockDim.x)) {
        double acc = 0.0;
        for (int k = 0; k < kEnvDescriptor; ++k) {
            acc += static_cast<double>(descriptor[k]) *
                   static_cast<double>(args.model.env_output_projection[kFilmWidth * k + j]);
        }
        args.film[kStateWidth * i + j] = static_cast<float>(acc);
    }
}

struct FinalizeArgs {
    PairGraph graph;
    const std::int32_t* types;
    const float* film;        // atom row, stride 1024
    const float* normaliser;  // atom row + 640, stride 1024
    const float* gie;         // [E][15]
    DeviceModel model;
    float* edge_features;     // [E][256]
    float* state;             // [A][16][64]
};

// One block per atom: state row 0 is the FiLM-modulated type embedding;
// rows 1-15 the lambda-weighted pair sums of GIE value times the radial
// feature group the GIE table names; then both atoms' type embeddings are
// added to every pair's 256 radial features.
__global__ void __launch_bounds__(kAtomThreads) prepare_finalize_kernel(FinalizeArgs args) {
    __shared__ float nu_scale;
    __shared__ float nu_shift;
    const std::int64_t i = blockIdx.x;
    if (i >= args.graph.n_atoms) {
        return;
    }
    const int t = static_cast<int>(threadIdx.x);
    const int block = static_cast<int>(blockDim.x);
    const float* film = args.film + kStateWidth * i;
    float* state = args.state + kStateWidth * i;
    if (t == 0) {
        double s_scale = 0.0;
        double s_shift = 0.0;
        for (int c = 0; c < kChannels; ++c) {
            s_scale += static_cast<double>(film[c]) * static_cast<double>(film[c]);
            s_shift += static_cast<double>(film[kChannels + c]) * static_cast<double>(film[kChannels + c]);
        }
        nu_scale = static_cast<float>(1.0 / sqrt(fma(s_scale, 1.0 / 64.0, 1.0000000116860974e-07)));
        nu_shift = static_cast<float>(1.0 / sqrt(fma(s_shift, 1.0 / 64.0, 1.0000000116860974e-07)));
    }
    for (int k = t; k < kStateWidth; k += block) {
        state[k] = 0.0f;
    }
    __syncthreads();
    const std::int64_t type_i = args.types[i];
    const float* embedding_i = args.model.type_embedding + kChannels * type_i;
    for (int c = t; c < kChannels; c += block) {
        const float e_s = expf(args.model.film_scale_strength_log);
        const float e_h = expf(args.model.film_shift_strength_log);
        const float a = (film[c] * nu_scale) * args.model.film_scale_norm[c];
        const float b = (film[kChannels + c] * nu_shift) * args.model.film_shift_norm[c];
        const float scale = fmaf(e_s, tanhf(a), 1.0f);
        state[c] = fmaf(scale, embedding_i[c], e_h * tanhf(b));
    }
    __syncthreads();

    const PairRange pairs = atom_pairs(args.graph, i);
    const float lambda = args.normaliser[kStateWidth * i];
    // Each channel's sums run over the pairs in order (then over the GIE
    // entries), from the radial features before the embeddings are added.
    for (int c = t; c < kChannels; c += block) {
        for (std::int64_t e = pairs.begin; e < pairs.end; ++e) {
            if (is_self_pair(args.graph, e, i)) {
                continue;
            }
            const float* features = args.edge_features + kRadialFeatureWidth * e;
            for (int entry = 0; entry < kGieValues; ++entry) {
                const std::int64_t row = args.model.gie_row_index[entry];
                const std::uint32_t group = static_cast<std::uint32_t>(args.model.gie_radial_index[entry]);
                if (row < 1 || row >= kCoefficients || group >= kGieRadialGroups) {
                    continue;
                }
                const float value = args.gie[kGieValues * e + entry];
                float* target = state + kChannels * row + c;
                *target = fmaf(lambda, value * features[kChannels + kChannels * group + c], *target);
            }
        }
    }
    __syncthreads();
    for (std::int64_t e = pairs.begin; e < pairs.end; ++e) {
        if (is_self_pair(args.graph, e, i)) {
            continue;
        }
        const float* embedding_j =
            args.model.type_embedding + kChannels * static_cast<std::int64_t>(args.types[args.graph.neighbors[e]]);
        float* features = args.edge_features + kRadialFeatureWidth * e;
        for (int q = t; q < kRadialFeatureWidth; q += block) {
            features[q] += embedding_i[q % kChannels] + embedding_j[q % kChannels];
        }
    }
}

// One block per structure: a structure any atom of which has a pair becomes
// wholly active, any other wholly inactive. The shared flag is cleared by one
// thread before the barrier (shared memory starts undefined).
__global__ void __launch_bounds__(kAtomThreads) broadcast_frame_activity_kernel(const std::int64_t* structure_offsets,
                                                                                std::int32_t* active) {
    __shared__ std::int32_t flag;
    const std::int64_t s = blockIdx.x;
    const std::int64_t begin = structure_offsets[s];
    const std::int64_t end = structure_offsets[s + 1];
    if (threadIdx.x == 0) {
        flag = 0;
    }
    __syncthreads();
    for (std::int64_t a = begin + threadIdx.x; a < end; a += blockDim.x) {
        if (active[a] != 0) {
            atomicExch(&flag, 1);
            break;
        }
    }
    __syncthreads();
    const std::int32_t value = flag;
    for (std::int64_t a = begin + threadIdx.x; a < end; a += blockDim.x) {
        active[a] = value;
    }
}

// One block per pair: RMS pre-norm of the 64 hidden values, scale, SiLU.
__global__ void __launch_bounds__(kPairThreads) radial_pre_norm_kernel(std::int64_t n_pairs, const float* input,
                                                                       const float* scale, float* output) {
    __shared__ float inverse;
    const std::int64_t e = blockIdx.x;
    if (e >= n_pairs) {
        return;
    }
    const float* x = input + kPairPitch * e;
    float* y = output + kPairPitch * e;
    if (threadIdx.x == 0) {
        inverse = scalar_rms_inverse(x);
    }
    __syncthreads();
    for (int c = static_cast<int>(threadIdx.x); c < kRadialHidden; c += static_cast<int>(blockDim.x)) {
        const float v = (x[c] * inverse) * scale[c];
        y[c] = v * (1.0f / (1.0f + expf(-v)));
    }
}

// One block per pair: the 256 radial features times the pair's envelope.
__global__ void __launch_bounds__(kPairThreads) radial_envelope_kernel(std::int64_t n_pairs, const float* envelope,
                                                                       float* features) {
    const std::int64_t e = blockIdx.x;
    if (e >= n_pairs) {
        return;
    }
    for (int c = static_cast<int>(threadIdx.x); c < kRadialFeatureWidth; c += static_cast<int>(blockDim.x)) {
        features[kRadialFeatureWidth * e + c] = features[kRadialFeatureWidth * e + c] * envelope[e];
    }
}

// A pair network's layer: C = A B over the pairs, every row of A lda apart
// and of C ldc apart.
void pair_layer(const float* a, std::int64_t lda, const float* b, float* c, std::int64_t ldc, std::int64_t n_pairs,
                std::int64_t inputs, std::int64_t outputs, cudaStream_t stream, const char* message) {
    launch_row_major_gemm(a, b, c, single_product(n_pairs, outputs, inputs, lda, outputs, ldc), stream, message);
}

}  // namespace

void launch_pair_geometry(const PairGraph& graph, const DeviceModel& model, std::int32_t* active,
                          const Workspace& w, cudaStream_t stream) {
    ORBELIX_LAUNCH_THREADS(build_rotation_gie_kernel, graph.n_pairs, kPairBlock, stream,
                           "VELK4 rotation kernel launch failed", RotationArgs{graph, model, w.rotation_rows, w.gie_values});
    ORBELIX_LAUNCH_THREADS(prepare_geometry_kernel, graph.n_pairs, kPairBlock, stream,
                           "VELK4 geometry kernel launch failed",
                           GeometryArgs{graph, model, active, w.radial_rows, w.pair_envelope});
}

void launch_environment_radial_mlp(std::int64_t n_pairs, const DeviceModel& model, const Workspace& w,
                                   cudaStream_t stream) {
    if (n_pairs <= 0) {
        return;
    }
    pair_layer(w.radial_rows, kRadialRowWidth, model.env_rbf_layer1, w.radial_hidden, kPairPitch, n_pairs,
               kRadialFunctions, kEnvRadialHidden, stream, "VELK4 environment radial layer1 projection launch failed");
    ORBELIX_LAUNCH_THREADS(environment_silu_kernel, kEnvRadialHidden * n_pairs, kElementThreads, stream,
                           "VELK4 environment radial activation launch failed",
                           SiluArgs{n_pairs, w.radial_hidden, 0, kEnvRadialHidden});
    pair_layer(w.radial_hidden, kPairPitch, model.env_rbf_layer2, w.radial_hidden + kEnvRadialHidden, kPairPitch,
               n_pairs, kEnvRadialHidden, kEnvRadialHidden, stream,
               "VELK4 environment radial layer2 projection launch failed");
}

void launch_environment_input(const PairGraph& graph, const std::int32_t* types, const DeviceModel& model,
                              const Workspace& w, cudaStream_t stream) {
    ORBELIX_LAUNCH_THREADS(prepare_environment_input_kernel, graph.n_pairs, kPairBlock, stream,
                           "VELK4 environment input kernel launch failed",
                           EnvironmentInputArgs{graph, types, w.radial_hidden, model, w.edge_hidden});
}

void launch_environment_mlp(std::int64_t n_pairs, const DeviceModel& model, const Workspace& w, cudaStream_t stream) {
    if (n_pairs <= 0) {
        return;
    }
    pair_layer(w.edge_hidden, kPairPitch, model.env_g_layer1, w.edge_hidden + kEnvInput, kPairPitch, n_pairs,
               kEnvInput, kEnvHidden, stream, "VELK4 environment layer1 projection launch failed");
    ORBELIX_LAUNCH_THREADS(environment_silu_kernel, kEnvHidden * n_pairs, kElementThreads, stream,
                           "VELK4 environment activation launch failed",
                           SiluArgs{n_pairs, w.edge_hidden, kEnvInput, kEnvHidden});
    pair_layer(w.edge_hidden + kEnvInput, kPairPitch, model.env_g_layer2, w.edge_gate, kEnvFeatures, n_pairs,
               kEnvHidden, kEnvFeatures, stream, "VELK4 environment layer2 projection launch failed");
}

void launch_environment_aggregate(const PairGraph& graph, const Workspace& w, cudaStream_t stream) {
    ORBELIX_LAUNCH_BLOCKS(prepare_environment_aggregate_kernel, graph.n_atoms, kAtomThreads, stream,
                          "VELK4 environment aggregation kernel launch failed",
                          AggregateArgs{graph, w.pair_envelope, w.edge_gate, w.atom_scratch + kDescriptorOffset,
                                        w.atom_scratch + kNormaliserOffset});
}

void launch_radial_mlp(std::int64_t n_pairs, const DeviceModel& model, const Workspace& w, cudaStream_t stream) {
    if (n_pairs <= 0) {
        return;
    }
    pair_layer(w.radial_rows, kRadialRowWidth, model.radial_layer1, w.radial_hidden, kPairPitch, n_pairs,
               kRadialFunctions, kRadialHidden, stream, "VELK4 radial layer1 projection launch failed");
    ORBELIX_LAUNCH_BLOCKS(radial_pre_norm_kernel, n_pairs, kPairThreads, stream,
                          "VELK4 radial normalization launch failed", n_pairs, w.radial_hidden,
                          model.radial_norm_scale, w.radial_hidden);
    pair_layer(w.radial_hidden, kPairPitch, model.radial_layer2, w.radial_features, kRadialFeatureWidth, n_pairs,
               kRadialHidden, kRadialFeatureWidth, stream, "VELK4 radial layer2 projection launch failed");
    ORBELIX_LAUNCH_BLOCKS(radial_envelope_kernel, n_pairs, kPairThreads, stream, "VELK4 radial envelope launch failed",
                          n_pairs, w.pair_envelope, w.radial_features);
}

void launch_film(std::int64_t n_atoms, const DeviceModel& model, const Workspace& w, cudaStream_t stream) {
    ORBELIX_LAUNCH_BLOCKS(prepare_film_kernel, n_atoms, kAtomThreads, stream, "VELK4 FiLM projection launch failed",
                          FilmArgs{n_atoms, w.atom_scratch + kDescriptorOffset, model, w.atom_scratch});
}

void launch_prepare_finalize(const PairGraph& graph, const std::int32_t* types, const DeviceModel& model,
                             const Workspace& w, cudaStream_t stream) {
    ORBELIX_LAUNCH_BLOCKS(prepare_finalize_kernel, graph.n_atoms, kAtomThreads, stream,
                          "VELK4 prepare finalize launch failed",
                          FinalizeArgs{graph, types, w.atom_scratch, w.atom_scratch + kNormaliserOffset, w.gie_values,
                                       model, w.radial_features, w.atom_state});
}

void launch_broadcast_activity(const std::int64_t* structure_offsets, std::int64_t n_structures,
                               std::int32_t* active, cudaStream_t stream) {
    ORBELIX_LAUNCH_BLOCKS(broadcast_frame_activity_kernel, n_structures, kAtomThreads, stream,
                          "VELK4 frame activity launch failed", structure_offsets, active);
}

}  // namespace orbelix::cuda::velk4
