// The VELK4C kernel (one thread evaluates one atom, from its neighbor pairs to
// its F output values) and compute_velk4c, which feeds it.
//
// Each thread keeps its working arrays in its own block of the call's scratch
// (sizes come from the payload); the per-pair work is a sine radial basis, a
// gated radial network, per-type-pair channel weights and harmonics up to the
// model's degree, accumulated into equivariant coefficients per degree and
// channel; per atom the coefficients are normalised, aligned, projected onto
// probes and turned into invariants.
#include <cuda_runtime.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "graphs/atom_frame.h"
#include "models/velk4c/racah_harmonics.h"
#include "models/velk4c/velk4c_model.h"
#include "runtime/cuda_check.h"
#include "runtime/launch.h"

namespace orbelix::cuda {

namespace {

constexpr unsigned kVelk4cBlock = 128;
constexpr float kPiF = 3.14159274f;
constexpr float kSqrt2F = 1.41421354f;
constexpr float kSqrt5F = 2.23606801f;
constexpr float kSqrt6F = 2.44948983f;

struct Velk4cKernelArgs {
    AtomFrame frame;  // the batch and its graph (shifts may be null); no species table
    const std::int32_t* type_indices;
    unsigned char* scratch;
    Velk4cCudaLayout layout;
    Velk4cKernelModel model;
    double* output;
};

template <typename T>
__device__ __forceinline__ T* area(unsigned char* block, std::uint64_t offset) {
    return reinterpret_cast<T*>(block + offset);
}

// The symmetric traceless 3 x 3 matrix of the five components of a degree-2
// probe (rows m = 0..4 at stride `step`), row by row.
__device__ __forceinline__ void degree2_matrix(const float* v, int step, float* out) {
    const float v0 = v[0], v1 = v[step], v2 = v[2 * step], v3 = v[3 * step], v4 = v[4 * step];
    const float xy = v0 / kSqrt2F;
    const float yz = v1 / kSqrt2F;
    const float xz = v3 / kSqrt2F;
    const float diagonal = v2 / kSqrt6F;
    const float split = v4 / kSqrt2F;
    out[0] = -diagonal + split;
    out[1] = xy;
    out[2] = xz;
    out[3] = xy;
    out[4] = -diagonal - split;
    out[5] = yz;
    out[6] = xz;
    out[7] = yz;
    out[8] = (2.0f * v2) / kSqrt6F;
}

// Row `row` of S applied to w, in double.
__device__ __forceinline__ double matrix_row(const float* S, int row, double wx, double wy, double wz) {
    return static_cast<double>(S[3 * row]) * wx + static_cast<double>(S[3 * row + 1]) * wy +
           static_cast<double>(S[3 * row + 2]) * wz;
}

// Offset of degree l's block in the coefficient vector:
// sum over l' < l of (2l' + 1) C_l'.
__device__ __forceinline__ std::int64_t coefficient_offset(const Velk4cKernelModel& m, int l) {
    std::int64_t offset = 0;
    for (int k = 0; k < l; ++k) {
        offset += static_cast<std::int64_t>(2 * k + 1) * m.degree_channels[k];
    }
    return offset;
}

// Offset of degree l's probes: sum over 1 <= l' < l of (2l' + 1) r_l'.
__device__ __forceinline__ std::int64_t probe_offset(const Velk4cKernelModel& m, int l) {
    std::int64_t offset = 0;
    for (int k = 1; k < l; ++k) {
        offset += static_cast<std::int64_t>(2 * k + 1) * m.bispectrum_ranks[k - 1];
    }
    return offset;
}

// Adds one neighbor pair of the thread's atom (type ti) into the sums.
__device__ __forceinline__ void accumulate_pair(const Velk4cKernelArgs& args, std::int64_t e, std::int32_t ti,
                                                unsigned char* block) {
    const Velk4cKernelModel& m = args.model;
    const Velk4cCudaLayout& layout = args.layout;
    const int C = m.channels, L = m.lmax, R = m.n_radial, M = m.radial_modes, H = m.radial_hidden;
    double* sums = area<double>(block, layout.sums_offset);
    float* basis = area<float>(block, layout.radial_basis_offset);
    float* hidden = area<float>(block, layout.radial_hidden_offset);
    float* gated = area<float>(block, layout.radial_gated_offset);
    float* channel_weights = area<float>(block, layout.channel_weights_offset);
    float* mode_weights = area<float>(block, layout.mode_weights_offset);
    float* harmonics = area<float>(block, layout.harmonics_offset);
    double* edge_weights = area<double>(block, layout.edge_weights_offset);

    const std::int32_t tj = args.type_indices[args.frame.neighbors[e]];
    const float dx = static_cast<float>(args.frame.vectors[3 * e]);
    const float dy = static_cast<float>(args.frame.vectors[3 * e + 1]);
    const float dz = static_cast<float>(args.frame.vectors[3 * e + 2]);
    const float r = sqrtf(fmaf(dz, dz, fmaf(dy, dy, dx * dx)) + 1e-14f);
    const float ux = dx / r, uy = dy / r, uz = dz / r;

    // Smooth envelope: t^4 (1 + s (4 + s (10 + s (20 + 35 s)))), s = 1 - t.
    const float rc = static_cast<float>(m.rcut);
    const float t = fminf(fmaxf((rc - r) / rc, 0.0f), 1.0f);
    const float s = 1.0f - t;
    float poly = 35.0f;
    poly = fmaf(poly, s, 20.0f);
    poly = fmaf(poly, s, 10.0f);
    poly = fmaf(poly, s, 4.0f);
    poly = fmaf(poly, s, 1.0f);
    const float t2 = t * t;
    const float envelope = (t2 * t2) * poly;

    for (int k = 0; k < R; ++k) {
        const float f = m.radial_freqs[k];
        const float xi = (r * f) / kPiF;
        if (xi == 0.0f) {
            basis[k] = f;
        } else {
            const float arg = kPiF * xi;
            basis[k] = (f * sinf(arg)) / arg;
        }
    }
    for (int h = 0; h < 2 * H; ++h) {
        float acc = 0.0f;
        for (int k = 0; k < R; ++k) {
            acc = fmaf(basis[k], m.radial_w0[k * 2 * H + h], acc);
        }
        hidden[h] = acc;
    }
    for (int h = 0; h < H; ++h) {
        const float z = hidden[h];
        const float gate = 1.0f / (1.0f + expf(-z));
        gated[h] = (z * gate) * hidden[H + h];
    }
    for (int c = 0; c < C; ++c) {
        float acc = 0.0f;
        for (int h = 0; h < H; ++h) {
            acc = fmaf(gated[h], m.radial_w1[h * C + c], acc);
        }
        channel_weights[c] = acc;
    }
    for (int q = 0; q < M; ++q) {
        float acc = 0.0f;
        for (int h = 0; h < H; ++h) {
            acc = fmaf(gated[h], m.radial_mode_w[h * M + q], acc);
        }
        mode_weights[q] = acc;
    }
    racah_harmonics(L, ux, uy, uz, harmonics);

    const double env = envelope;
    const double e2 = static_cast<double>(static_cast<float>(env * env));
    sums[0] += env * env;
    sums[1] += e2 * e2;
    const std::int64_t pair = static_cast<std::int64_t>(ti) * (m.ntypes + 1) + tj;
    for (int c = 0; c < C; ++c) {
        const std::int64_t row = pair * C + c;
        double a = static_cast<double>(channel_weights[c]) * static_cast<double>(m.pair_scales[row]) +
                   static_cast<double>(m.pair_shifts[row]);
        for (int q = 0; q < M; ++q) {
            a += static_cast<double>(m.pair_mixing[row * M + q]) * static_cast<double>(mode_weights[q]);
        }
        edge_weights[c] = a;
        sums[2 + c] += a * env;
    }
    // Degree 0 takes the envelope once, degrees 1 and up take it squared.
    double* block_sums = sums + 2 + C;
    for (int l = 1; l <= L; ++l) {
        const int width = m.degree_channels[l];
        for (int k = 0; k <= 2 * l; ++k) {
            const double y = harmonics[l * l + k];
            for (int c = 0; c < width; ++c) {
                block_sums[k * width + c] += (edge_weights[c] * e2) * y;
            }
        }
        block_sums += (2 * l + 1) * width;
    }
}

// The whole model in one thread needs about 96 registers: bounding the
// kernel to 128 threads with no occupancy target keeps it free of spills.
__global__ void __launch_bounds__(kVelk4cBlock, 1) velk4c_kernel(Velk4cKernelArgs args) {
    const AtomFrame& frame = args.frame;
    const std::int64_t i = thread_item();
    if (i >= frame.atoms) {
        return;
    }
    const Velk4cKernelModel& m = args.model;
    const Velk4cCudaLayout& layout = args.layout;
    unsigned char* block = args.scratch + static_cast<std::uint64_t>(i) * layout.stride;
    const int C = m.channels, L = m.lmax;
    const std::int64_t K = m.coefficient_count;
    const std::int32_t ti = args.type_indices[i];

    double* sums = area<double>(block, layout.sums_offset);
    for (std::int64_t k = 0; k < K + 2; ++k) {
        sums[k] = 0.0;
    }
    for (std::int64_t e = frame.offsets[i]; e < frame.offsets[i + 1]; ++e) {
        if (frame.shifts && is_home_self_pair(frame, e, i)) {
            continue;
        }
        accumulate_pair(args, e, ti, block);
    }

    // Normalised coefficients X, aligned coefficients Z.
    const double n0 = sqrt(sums[0] + 0.25);
    const double n1 = sqrt(sums[1] + 0.25);
    float* X = area<float>(block, layout.coefficients_offset);
    float* Z = area<float>(block, layout.aligned_offset);
    for (std::int64_t k = 0; k < K; ++k) {
        const double value = sums[2 + k] / (k < C ? n0 : n1);
        X[k] = static_cast<float>(value);
        Z[k] = X[k];
    }
    // Degrees 1 and 2: residual channel mixing, Z = X (1 + A).
    for (int l = 1; l <= 2; ++l) {
        const int width = m.degree_channels[l];
        const float* A = m.alignment + m.alignment_offsets[l - 1];
        const float* Xl = X + coefficient_offset(m, l);
        float* Zl = Z + coefficient_offset(m, l);
        for (int k = 0; k <= 2 * l; ++k) {
            for (int a = 0; a < width; ++a) {
                double acc = Xl[k * width + a];
                for (int b = 0; b < width; ++b) {
                    acc += static_cast<double>(Xl[k * width + b]) * static_cast<double>(A[b * width + a]);
                }
                Zl[k * width + a] = static_cast<float>(acc);
            }
        }
    }

    // Probes: degree l's rows projected onto its r_l probe directions, or
    // passed through when the degree has no projection block.
    float* probes = area<float>(block, layout.probes_offset);
    for (int l = 1; l <= L; ++l) {
        const int width = m.degree_channels[l];
        const int rank = m.bispectrum_ranks[l - 1];
        const std::int64_t lo = m.projection_offsets[l - 1];
        const std::int64_t hi = m.projection_offsets[l];
        const float* Zl = Z + coefficient_offset(m, l);
        float* out = probes + probe_offset(m, l);
        if (lo == hi) {
            for (int k = 0; k < (2 * l + 1) * width; ++k) {
                out[k] = Zl[k];
            }
            continue;
        }
        const float* projection = m.projections + lo;
        for (int k = 0; k <= 2 * l; ++k) {
            for (int q = 0; q < rank; ++q) {
                double acc = 0.0;
                for (int a = 0; a < width; ++a) {
                    acc += static_cast<double>(Zl[k * width + a]) * static_cast<double>(projection[a * rank + q]);
                }
                out[k * rank + q] = static_cast<float>(acc);
            }
        }
    }

    float* features = area<float>(block, layout.features_offset);
    float* W = area<float>(block, layout.contraction_offset);
    float* matrices = area<float>(block, layout.matrices_offset);
    std::int64_t f = 0;
    for (int c = 0; c < C; ++c) {
        features[f++] = Z[c];
    }
    // Gram invariants per degree, pairs a <= b.
    std::int64_t g = 0;
    for (int l = 1; l <= L; ++l) {
        const int width = m.degree_channels[l];
        const float* Zl = Z + coefficient_offset(m, l);
        const std::int64_t count = static_cast<std::int64_t>(width) * (width + 1) / 2;
        for (std::int64_t n = 0; n < count; ++n, ++g) {
            const int index = m.gram_indices[g];
            const int a = index / width;
            const int b = index % width;
            double acc = 0.0;
            for (int k = 0; k <= 2 * l; ++k) {
                acc += static_cast<double>(Zl[k * width + a]) * static_cast<double>(Zl[k * width + b]);
            }
            features[f++] = static_cast<float>(acc * static_cast<double>(m.gram_scales[g]));
        }
    }
    // Three-degree couplings of probes.
    const int r1 = m.bispectrum_ranks[0];
    const int r2 = m.bispectrum_ranks[1];
    const float* probes1 = probes;
    const float* probes2 = probes + 3 * m.bispectrum_ranks[0];
    for (std::int64_t t = 0; t < m.triple_count; ++t) {
        const int l1 = m.degree_triples[3 * t], l2 = m.degree_triples[3 * t + 1], l3 = m.degree_triples[3 * t + 2];
        const int ra = m.bispectrum_ranks[l1 - 1], rb = m.bispectrum_ranks[l2 - 1], rc = m.bispectrum_ranks[l3 - 1];
        const float* pu = probes + probe_offset(m, l1);
        const float* pw = probes + probe_offset(m, l2);
        const float* pv = probes + probe_offset(m, l3);
        const bool analytic = l1 == 1 && l2 == 1 && l3 == 2;
        if (analytic) {
            for (int q = 0; q < r2; ++q) {
                degree2_matrix(probes2 + q, r2, matrices + 9 * q);
            }
        }
        for (int q1 = 0; q1 < ra; ++q1) {
            for (int q2 = 0; q2 < rb; ++q2) {
                for (int q3 = 0; q3 < rc; ++q3) {
                    double value = 0.0;
                    if (analytic) {
                        // u . S(v) w / -sqrt(5)
                        const float* S = matrices + 9 * q3;
                        const double wx = pw[q2], wy = pw[rb + q2], wz = pw[2 * rb + q2];
                        const double s0 = matrix_row(S, 0, wx, wy, wz);
                        const double s1 = matrix_row(S, 1, wx, wy, wz);
                        const double s2 = matrix_row(S, 2, wx, wy, wz);
                        value = (static_cast<double>(pu[q1]) * s0 + static_cast<double>(pu[ra + q1]) * s1 +
                                 static_cast<double>(pu[2 * ra + q1]) * s2) /
                                -static_cast<double>(kSqrt5F);
                    } else {
                        const float* coupling = m.coupling + m.coupling_offsets[t];
                        const int n2 = 2 * l2 + 1, n3 = 2 * l3 + 1;
                        for (int m1 = 0; m1 <= 2 * l1; ++m1) {
                            const double u = pu[m1 * ra + q1];
                            for (int m2 = 0; m2 < n2; ++m2) {
                                const double w = pw[m2 * rb + q2];
                                for (int m3 = 0; m3 < n3; ++m3) {
                                    value += ((static_cast<double>(coupling[(m1 * n2 + m2) * n3 + m3]) * u) * w) *
                                             static_cast<double>(pv[m3 * rc + q3]);
                                }
                            }
                        }
                    }
                    W[(q1 * rb + q2) * rc + q3] = static_cast<float>(value);
                }
            }
        }
        for (std::int64_t j = m.probe_offsets[t]; j < m.probe_offsets[t + 1]; ++j) {
            features[f++] = W[m.probe_indices[j]] * m.probe_scales[j];
        }
    }
    // |S(q2) u(q1)|^2 of every degree-2 probe with every degree-1 probe.
    for (int q = 0; q < r2; ++q) {
        degree2_matrix(probes2 + q, r2, matrices + 9 * q);
    }
    for (int q2 = 0; q2 < r2; ++q2) {
        const float* S = matrices + 9 * q2;
        for (int q1 = 0; q1 < r1; ++q1) {
            const double ux = probes1[q1], uy = probes1[r1 + q1], uz = probes1[2 * r1 + q1];
            const double sx = matrix_row(S, 0, ux, uy, uz);
            const double sy = matrix_row(S, 1, ux, uy, uz);
            const double sz = matrix_row(S, 2, ux, uy, uz);
            features[f++] = static_cast<float>(sx * sx + sy * sy + sz * sz);
        }
    }
    features[f++] = static_cast<float>(n0);
    features[f++] = static_cast<float>(n1);
    for (int c = 0; c < C; ++c) {
        features[f++] = m.type_embedding[static_cast<std::int64_t>(ti) * C + c];
    }

    double* row = args.output + i * m.feature_count;
    for (std::int64_t k = 0; k < m.feature_count; ++k) {
        double value = features[k];
        if (m.calibrate) {
            value = (value - static_cast<double>(m.output_mean[k])) / static_cast<double>(m.output_stddev[k]);
        }
        row[k] = value;
    }
}

std::uint64_t round_up8(std::uint64_t n) {
    return (n + 7u) / 8u * 8u;
}

}  // namespace

std::vector<double> compute_velk4c(const Velk4cModel& model, ExecutionContext& context, const DeviceBatch& batch,
                                   const NeighborGraph& graph, const std::vector<std::int32_t>& type_indices) {
    const std::int64_t atoms = batch.n_atoms;
    if (model.device != context.device) {
        throw std::invalid_argument("VELK4C CUDA model and execution context use different devices");
    }
    if (atoms < 0) {
        throw std::invalid_argument("VELK4C CUDA received an invalid batch");
    }
    check_type_indices(type_indices, atoms, model.ntypes, "VELK4C CUDA type_indices must have one entry per atom",
                       "VELK4C CUDA type index is outside the checkpoint type map");
    if (atoms == 0) {
        return {};
    }
    if (graph.offsets.data() == nullptr) {
        throw std::invalid_argument("VELK4C CUDA received an invalid neighbor graph");
    }
    const auto count = static_cast<std::uint64_t>(atoms);
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    Velk4cCudaLayout layout = model.tables.layout;
    layout.stride = round_up8(layout.bytes_per_atom);
    if (layout.stride == 0 || layout.stride > max / count) {
        throw CudaOutOfMemory("VELK4C CUDA workspace is too large");
    }
    const auto F = static_cast<std::uint64_t>(model.feature_count);
    if (F > 0 && F > max / count) {
        throw CudaOutOfMemory("VELK4C CUDA output is too large");
    }
    double* output = context.output_buffer(count * F);

    select_device(context.device, "could not select the CUDA device for VELK4C compute");
    DeviceTables call_tables(context.stream);
    std::int32_t* types = call_tables.allocate<std::int32_t>(type_indices.size(), "could not allocate VELK4C CUDA type indices");
    check_cuda(cudaMemcpyAsync(types, type_indices.data(), type_indices.size() * sizeof(std::int32_t),
                               cudaMemcpyHostToDevice, context.stream),
               "could not upload VELK4C CUDA type indices");

    Velk4cKernelModel kernel_model{};
    kernel_model.rcut = model.rcut;
    kernel_model.ntypes = model.ntypes;
    kernel_model.channels = model.channels;
    kernel_model.lmax = model.lmax;
    kernel_model.n_radial = model.n_radial;
    kernel_model.radial_modes = model.radial_modes;
    kernel_model.radial_hidden = model.radial_hidden;
    kernel_model.pair_hidden = model.pair_hidden;
    kernel_model.calibrate = model.calibrate;
    kernel_model.feature_count = model.feature_count;
    kernel_model.coefficient_count = model.coefficient_count;
    kernel_model.triple_count = model.triple_count;
    kernel_model.type_embedding = model.type_embedding.data();
    kernel_model.radial_freqs = model.radial_freqs.data();
    kernel_model.radial_w0 = model.radial_w0.data();
    kernel_model.radial_w1 = model.radial_w1.data();
    kernel_model.radial_mode_w = model.radial_mode_w.data();
    kernel_model.pair_scales = model.pair_scales.data();
    kernel_model.pair_shifts = model.pair_shifts.data();
    kernel_model.pair_mixing = model.pair_mixing.data();
    kernel_model.alignment = model.alignment.data();
    kernel_model.alignment_offsets = model.alignment_offsets.data();
    kernel_model.projections = model.projections.data();
    kernel_model.projection_offsets = model.projection_offsets.data();
    kernel_model.coupling = model.coupling.data();
    kernel_model.coupling_offsets = model.coupling_offsets.data();
    kernel_model.degree_triples = model.degree_triples.data();
    kernel_model.probe_offsets = model.probe_offsets.data();
    kernel_model.probe_indices = model.probe_indices.data();
    kernel_model.probe_scales = model.probe_scales.data();
    kernel_model.output_mean = model.output_mean.data();
    kernel_model.output_stddev = model.output_stddev.data();
    kernel_model.degree_channels = model.degree_channels_device.data();
    kernel_model.bispectrum_ranks = model.bispectrum_ranks_device.data();

    // The Gram lists follow the atoms' scratch blocks in the workspace.
    const std::vector<std::int32_t>& gram_indices = model.tables.gram_indices;
    const std::vector<float>& gram_scales = model.tables.gram_scales;
    const auto grams = static_cast<std::uint64_t>(gram_indices.size());
    const std::uint64_t scratch_bytes = layout.stride * count;
    if (grams > (max - scratch_bytes) / 8u) {
        throw CudaOutOfMemory("VELK4C CUDA metadata is too large");
    }
    auto* workspace = static_cast<unsigned char*>(context.workspace(scratch_bytes + 8u * grams));
    auto* gram_index_area = reinterpret_cast<std::int32_t*>(workspace + scratch_bytes);
    auto* gram_scale_area = reinterpret_cast<float*>(workspace + scratch_bytes + 4u * grams);
    if (grams > 0) {
        check_cuda(cudaMemcpyAsync(gram_index_area, gram_indices.data(), 4u * grams, cudaMemcpyHostToDevice,
                                   context.stream),
                   "could not upload VELK4C gram indices");
        check_cuda(cudaMemcpyAsync(gram_scale_area, gram_scales.data(), 4u * grams, cudaMemcpyHostToDevice,
                                   context.stream),
                   "could not upload VELK4C gram scales");
    }
    kernel_model.gram_indices = gram_index_area;
    kernel_model.gram_scales = gram_scale_area;

    Velk4cKernelArgs args{atom_frame(batch, graph), types, workspace, layout, kernel_model, output};
    ORBELIX_LAUNCH_THREADS(velk4c_kernel, atoms, kVelk4cBlock, context.stream,
                           "VELK4C CUDA descriptor kernel launch failed", args);
    return context.download(count * F);
}

}  // namespace orbelix::cuda
