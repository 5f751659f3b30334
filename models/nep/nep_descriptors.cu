// NEP descriptor kernels: one thread per atom evaluates the descriptor of
// models/nep/nep_definition.h in single precision from the atom's rows of the
// NEP graph (CSR or padded), and a second kernel averages the rows of the
// replicas of each atom of a replicated batch.
#include <cstdint>
#include <limits>
#include <vector>

#include "graphs/atom_frame.h"
#include "models/nep/nep_definition.h"
#include "models/nep/nep_device_model.h"
#include "models/nep/nep_geometry.h"
#include "runtime/launch.h"

namespace orbelix::cuda {

namespace {

constexpr int kNepBlock = 128;
constexpr int kRadialSums = kNepMaxRadialN + 1;  // 13
constexpr int kBasisValues = kNepMaxBasisSize + 1;  // 17
constexpr int kChunkChannels = 3;  // angular channels per sweep of the neighbors

// The model's device tables.
struct NepTables {
    const std::int32_t* type_lookup;  // 119 entries
    const float* radial_cutoffs;
    const float* angular_cutoffs;
    const float* radial_coefficients;   // [pair][n][k]
    const float* angular_coefficients;  // [pair][n][k]
    const float* q_scalers;
};

struct NepKernelArgs {
    AtomFrame frame;                      // CSR rows in the CSR layout; vectors three per pair or slot
    NepTables tables;
    const std::int32_t* neighbor_counts;  // filled slots per atom (padded layout), else null
    std::int64_t slot_stride;             // slots per atom (padded layout)
    std::int32_t n_types;
    std::int32_t n_max_radial;
    std::int32_t n_max_angular;
    std::int32_t basis_size_radial;
    std::int32_t basis_size_angular;
    std::int32_t l_max;
    bool flags[nep::kFlagCount];
    std::int32_t dim;
    double* output;  // n_atoms rows of dim values
};

struct NepReduceArgs {
    std::int64_t n_source;
    std::int32_t dim;
    const std::int64_t* expansion_mapping;
    const std::int64_t* expansion_strides;
    const std::int32_t* expansion_replicas;
    const double* expanded;  // rows of the replicated batch
    double* out;             // rows of the source batch
};

// Type of an atomic number, -1 outside the model.
__device__ __forceinline__ int nep_type(const std::int32_t* __restrict__ lookup, std::int32_t z) {
    return static_cast<std::uint32_t>(z) > 118u ? -1 : lookup[z];
}

// The displacement of a slot in single precision and its length,
// r = sqrt(fma(dz, dz, fma(dx, dx, dy dy))).
struct NepSlot {
    float x;
    float y;
    float z;
    float r;
};

__device__ __forceinline__ NepSlot nep_slot(const ReadOnly<double>& vectors, std::int64_t k) {
    NepSlot slot;
    slot.x = static_cast<float>(vectors[3 * k]);
    slot.y = static_cast<float>(vectors[3 * k + 1]);
    slot.z = static_cast<float>(vectors[3 * k + 2]);
    slot.r = sqrtf(fmaf(slot.z, slot.z, fmaf(slot.x, slot.x, slot.y * slot.y)));
    return slot;
}

// q_n += sum_k c(p, n, k) basis_k for n = 0 .. n_max, each a fused
// multiply-add chain from 0; `coefficients` points at the pair's table.
__device__ __forceinline__ void contract_radial(const float* __restrict__ coefficients, int n_max, int basis_size,
                                                const float* basis, float* q) {
    const int stride = basis_size + 1;
#pragma unroll
    for (int n = 0; n < kRadialSums; ++n) {
        if (n <= n_max) {
            float sum = 0.0f;
#pragma unroll
            for (int k = 0; k < kBasisValues; ++k) {
                if (k <= basis_size) {
                    sum = fmaf(coefficients[n * stride + k], basis[k], sum);
                }
            }
            q[n] += sum;
        }
    }
}

template <bool kGroupByType>
__global__ void __launch_bounds__(kNepBlock, 4) compute_nep_kernel(NepKernelArgs args) {
    const AtomFrame& f = args.frame;
    const NepTables& t = args.tables;
    const std::int64_t i = thread_item();
    if (i >= f.atoms) {
        return;
    }
    double* row = args.output + i * args.dim;
    const int ti = nep_type(t.type_lookup, f.numbers[i]);
    if (ti < 0) {
        for (int c = 0; c < args.dim; ++c) {
            row[c] = 0.0;
        }
        return;
    }
    std::int64_t first = 0;
    std::int64_t last = 0;
    if (args.neighbor_counts != nullptr) {
        first = i * args.slot_stride;
        last = first + args.neighbor_counts[i];
    } else {
        first = f.offsets[i];
        last = f.offsets[i + 1];
    }
    const int n_radial = args.n_max_radial;
    const int k_radial = args.basis_size_radial;
    const std::int64_t radial_table = static_cast<std::int64_t>(n_radial + 1) * (k_radial + 1);

    // Radial pass.
    float q[kRadialSums];
#pragma unroll
    for (int n = 0; n < kRadialSums; ++n) {
        q[n] = 0.0f;
    }
    float basis[kBasisValues];
    if (kGroupByType) {
        // Runs of neighbors of one type share one contraction.
        float group_sum[kBasisValues];
#pragma unroll
        for (int k = 0; k < kBasisValues; ++k) {
            group_sum[k] = 0.0f;
        }
        int group = -1;
        for (std::int64_t k = first; k < last; ++k) {
            const int tj = nep_type(t.type_lookup, f.numbers[f.neighbors[k]]);
            if (tj < 0) {
                continue;
            }
            if (tj != group) {
                if (group >= 0) {
                    const std::int64_t p = static_cast<std::int64_t>(ti) * args.n_types + group;
                    contract_radial(t.radial_coefficients + p * radial_table, n_radial, k_radial, group_sum, q);
                }
#pragma unroll
                for (int b = 0; b < kBasisValues; ++b) {
                    group_sum[b] = 0.0f;
                }
                group = tj;
            }
            const NepSlot slot = nep_slot(f.vectors, k);
            const float rc = t.radial_cutoffs[ti * args.n_types + tj];
            if (slot.r > 0.0f && slot.r < rc) {
                nep::radial_basis<kBasisValues>(slot.r, rc, k_radial, basis);
#pragma unroll
                for (int b = 0; b < kBasisValues; ++b) {
                    if (b <= k_radial) {
                        group_sum[b] += basis[b];
                    }
                }
            }
        }
        if (group >= 0) {
            const std::int64_t p = static_cast<std::int64_t>(ti) * args.n_types + group;
            contract_radial(t.radial_coefficients + p * radial_table, n_radial, k_radial, group_sum, q);
        }
    } else {
        for (std::int64_t k = first; k < last; ++k) {
            const int tj = nep_type(t.type_lookup, f.numbers[f.neighbors[k]]);
            if (tj < 0) {
                continue;
            }
            const std::int64_t p = static_cast<std::int64_t>(ti) * args.n_types + tj;
            const NepSlot slot = nep_slot(f.vectors, k);
            const float rc = t.radial_cutoffs[p];
            if (slot.r > 0.0f && slot.r < rc) {
                nep::radial_basis<kBasisValues>(slot.r, rc, k_radial, basis);
                contract_radial(t.radial_coefficients + p * radial_table, n_radial, k_radial, basis, q);
            }
        }
    }
#pragma unroll
    for (int n = 0; n < kRadialSums; ++n) {
        if (n <= n_radial) {
            row[n] = static_cast<double>(q[n]) * static_cast<double>(t.q_scalers[n]);
        }
    }

    // Angular pass: chunks of three channels, one sweep of the neighbors each.
    bool any_flag = false;
    for (int f = 0; f < nep::kFlagCount; ++f) {
        any_flag = any_flag || args.flags[f];
    }
    if (args.l_max < 1 && !any_flag) {
        return;
    }
    const int n_angular = args.n_max_angular;
    const int k_angular = args.basis_size_angular;
    const int l_max = args.l_max;
    const std::int64_t angular_table = static_cast<std::int64_t>(n_angular + 1) * (k_angular + 1);
    float sums[kChunkChannels * nep::kAngularComponents];
    for (int chunk = 0; chunk <= n_angular; chunk += kChunkChannels) {
        const int channels = n_angular - chunk + 1 < kChunkChannels ? n_angular - chunk + 1 : kChunkChannels;
        for (int c = 0; c < kChunkChannels * nep::kAngularComponents; ++c) {
            sums[c] = 0.0f;
        }
        // Degrees above l_max are not summed: with l_max 0 every sum stays 0.
        for (std::int64_t k = first; k < last && l_max >= 1; ++k) {
            const int tj = nep_type(t.type_lookup, f.numbers[f.neighbors[k]]);
            if (tj < 0) {
                continue;
            }
            const std::int64_t p = static_cast<std::int64_t>(ti) * args.n_types + tj;
            const NepSlot slot = nep_slot(f.vectors, k);
            const float rc = t.angular_cutoffs[p];
            if (!(slot.r > 0.0f) || !(slot.r < rc)) {
                continue;
            }
            nep::radial_basis<kBasisValues>(slot.r, rc, k_angular, basis);
            const float* coefficients = t.angular_coefficients + p * angular_table;
            float g[kChunkChannels];
#pragma unroll
            for (int c = 0; c < kChunkChannels; ++c) {
                float sum = 0.0f;
                if (c < channels) {
                    const float* channel = coefficients + (chunk + c) * (k_angular + 1);
#pragma unroll
                    for (int b = 0; b < kBasisValues; ++b) {
                        if (b <= k_angular) {
                            sum = fmaf(channel[b], basis[b], sum);
                        }
                    }
                }
                g[c] = sum;
            }
            const float inverse = 1.0f / slot.r;
            const float ux = slot.x * inverse;
            const float uy = slot.y * inverse;
            const float uz = slot.z * inverse;
            // Degree by degree: the components of one degree in registers,
            // added into each channel's sums (a runtime channel index keeps
            // the 240 sums in local memory).
            nep::static_for<1, nep::kMaxDegree + 1>([&](auto degree) {
                constexpr int l = decltype(degree)::value;
                if (l <= l_max) {
                    float y[2 * l + 1];
                    nep::degree_components<l>(ux, uy, uz, y);
#pragma unroll 1
                    for (int c = 0; c < channels; ++c) {
                        const float weight = c == 0 ? g[0] : (c == 1 ? g[1] : g[2]);
                        float* s = sums + c * nep::kAngularComponents + nep::component_index(l, 0);
#pragma unroll
                        for (int m = 0; m < 2 * l + 1; ++m) {
                            s[m] += weight * y[m];
                        }
                    }
                }
            });
        }
#pragma unroll 1
        for (int c = 0; c < channels; ++c) {
            const int n = chunk + c;
            nep::for_each_angular_block(l_max, args.flags, sums + c * nep::kAngularComponents, [&](int b, float value) {
                const long long column = nep::angular_column(n_radial, n_angular, b, n);
                if (column < args.dim) {
                    row[column] = static_cast<double>(t.q_scalers[column]) * static_cast<double>(value);
                }
            });
        }
    }
}

__global__ void __launch_bounds__(kNepBlock) reduce_expanded_nep_kernel(NepReduceArgs args) {
    const std::int64_t t = static_cast<std::int64_t>(blockIdx.x) * static_cast<std::int64_t>(blockDim.x) + threadIdx.x;
    if (t >= args.n_source * args.dim) {
        return;
    }
    const std::int64_t atom = t / args.dim;
    const std::int64_t d = t % args.dim;
    const std::int32_t replicas = args.expansion_replicas[atom];
    const std::int64_t base = args.expansion_mapping[atom];
    const std::int64_t stride = args.expansion_strides[atom];
    double sum = 0.0;
    for (std::int32_t r = 0; r < replicas; ++r) {
        sum += args.expanded[(base + r * stride) * args.dim + d];
    }
    args.out[t] = sum / static_cast<double>(replicas);
}

}  // namespace

std::vector<double> compute_nep_descriptors(ExecutionContext& context, const DeviceBatch& batch,
                                            NeighborGraph& graph, const CudaNepModel& model, bool group_by_type) {
    const std::int64_t atoms = batch.n_atoms;
    const std::int64_t dim = model.dim;
    if (atoms < 1 || dim < 1) {
        return {};
    }
    constexpr std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
    const auto m = static_cast<std::uint64_t>(atoms);
    const auto d = static_cast<std::uint64_t>(dim);
    if (m > limit / d) {
        throw CudaOutOfMemory("CUDA NEP descriptor output is too large");
    }
    const std::uint64_t rows_total = m * d;
    std::uint64_t total = rows_total;
    std::uint64_t reduced = 0;
    if (batch.expanded) {
        const std::int64_t sources = batch.source_atoms;
        if (sources < 1 || static_cast<std::uint64_t>(sources) > limit / d) {
            throw CudaOutOfMemory("CUDA NEP reduced output is too large");
        }
        reduced = static_cast<std::uint64_t>(sources) * d;
        if (reduced > limit - rows_total) {
            throw CudaOutOfMemory("CUDA NEP expanded output is too large");
        }
        total = rows_total + reduced;
    }
    double* out = context.output_buffer(total);

    NepKernelArgs args{};
    args.frame = atom_frame(batch, graph);
    args.tables = NepTables{model.type_lookup.data(),         model.radial_cutoffs.data(),
                            model.angular_cutoffs.data(),     model.radial_coefficients.data(),
                            model.angular_coefficients.data(), model.q_scalers.data()};
    const NepCellList& layout = graph.scratch<NepCellList>();
    args.neighbor_counts = layout.padded ? layout.neighbor_counts.data() : nullptr;
    args.slot_stride = layout.slot_stride;
    args.n_types = model.n_types;
    args.n_max_radial = model.n_max_radial;
    args.n_max_angular = model.n_max_angular;
    args.basis_size_radial = model.basis_size_radial;
    args.basis_size_angular = model.basis_size_angular;
    args.l_max = model.l_max;
    for (int flag = 0; flag < nep::kFlagCount; ++flag) {
        args.flags[flag] = model.flags[static_cast<std::size_t>(flag)];
    }
    args.dim = model.dim;
    args.output = out;
    if (group_by_type) {
        ORBELIX_LAUNCH_THREADS(compute_nep_kernel<true>, atoms, kNepBlock, context.stream,
                               "CUDA NEP descriptor kernel launch failed", args);
    } else {
        ORBELIX_LAUNCH_THREADS(compute_nep_kernel<false>, atoms, kNepBlock, context.stream,
                               "CUDA NEP descriptor kernel launch failed", args);
    }
    if (!batch.expanded) {
        return context.download(rows_total);
    }
    NepReduceArgs reduce{};
    reduce.n_source = batch.source_atoms;
    reduce.dim = model.dim;
    reduce.expansion_mapping = batch.expansion_mapping.data();
    reduce.expansion_strides = batch.expansion_strides.data();
    reduce.expansion_replicas = batch.expansion_replicas.data();
    reduce.expanded = out;
    reduce.out = out + rows_total;
    ORBELIX_LAUNCH_THREADS(reduce_expanded_nep_kernel, reduced, kNepBlock, context.stream,
                           "CUDA NEP replica reduction kernel launch failed", reduce);
    return context.download_range(rows_total, reduced);
}

}  // namespace orbelix::cuda
