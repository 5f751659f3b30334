#include "descriptors/c00ps_mlff/c00ps_mlff.h"

#include <cuda_runtime.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "descriptors/atom_rows/atom_rows.h"
#include "descriptors/order_dispatch/order_dispatch.h"
#include "descriptors/c00ps_mlff/c00ps_radial.h"
#include "math/checked.h"
#include "math/scalar.h"
#include "math/spherical_harmonics.h"

namespace orbelix::cuda {

namespace {

constexpr double kEightPiSquared = 78.95683520871486;  // 8 pi^2
constexpr double kInverseFourPi = 0.07957747154594767;  // 1 / (4 pi)
constexpr double kSqrtTwo = 1.4142135623730951;
// Instances of the kernel by the largest l_max they hold; the default
// (l_max 4) takes the smallest.
using C00psDegreeBounds = OrderBounds<8, kC00psMaxDegree>;

// The host tables of a call: the payload's per-channel arrays laid end to
// end, with the start of each channel, and the start of each degree's block
// of coefficients in an atom's row.
struct C00psHostTables {
    std::vector<std::int32_t> radial_counts;
    std::vector<std::int64_t> zero_offsets;
    std::vector<std::int64_t> norm_offsets;
    std::vector<std::int64_t> table_offsets;
    std::vector<double> zeros;
    std::vector<double> norms;
    std::vector<double> tables;
    std::vector<std::int64_t> coefficient_offsets;
};

// Their device copies.
struct C00psTables {
    ReadOnly<std::int32_t> radial_counts;
    ReadOnly<std::int64_t> zero_offsets;
    ReadOnly<std::int64_t> norm_offsets;
    ReadOnly<std::int64_t> table_offsets;
    ReadOnly<double> zeros;   // null without an analytic basis
    ReadOnly<double> norms;   // null without an analytic basis
    ReadOnly<double> tables;  // null without a tabulated basis
    ReadOnly<std::int64_t> coefficient_offsets;
};

constexpr auto kC00psTables = table_set(
    table(&C00psHostTables::radial_counts, &C00psTables::radial_counts, "could not upload C00PS radial counts"),
    table(&C00psHostTables::zero_offsets, &C00psTables::zero_offsets, "could not upload C00PS zero offsets"),
    table(&C00psHostTables::norm_offsets, &C00psTables::norm_offsets, "could not upload C00PS norm offsets"),
    table(&C00psHostTables::table_offsets, &C00psTables::table_offsets, "could not upload C00PS table offsets"),
    table(&C00psHostTables::zeros, &C00psTables::zeros, "could not upload C00PS zeros"),
    table(&C00psHostTables::norms, &C00psTables::norms, "could not upload C00PS norms"),
    table(&C00psHostTables::tables, &C00psTables::tables, "could not upload C00PS radial tables"),
    table(&C00psHostTables::coefficient_offsets, &C00psTables::coefficient_offsets,
          "could not upload C00PS coefficient offsets"));

struct C00psKernelArgs {
    AtomFrame frame;
    C00psTables tables;
    std::int32_t cutoff_kind;
    double r_cut;
    double radial_sigma;
    bool include_radial;
    bool include_angular;
    bool normalize_radial;
    bool normalize_angular;
    bool super_vector;
    bool exclude_self_interaction;
    double radial_weight;
    double angular_weight;
    std::int32_t l_max;
    std::int32_t samples;
    std::int64_t features;   // F
    std::int64_t evaluated;  // coefficients of the degrees 0 .. l_max, a prefix of the P per atom
    // P coefficients per atom (every payload channel), coefficient q of atom
    // i at q N + i (the threads of a warp touch consecutive doubles).
    double* workspace;
    double* output;  // N x F
};

// g_{l,n}(r) of the tabulated or analytic basis.
__device__ __forceinline__ double c00ps_radial(const C00psKernelArgs& a, int l, std::int32_t n, double r) {
    const C00psTables& t = a.tables;
    if (a.radial_sigma > 0.0) {
        return c00ps_catmull_rom(t.tables + t.table_offsets[l] + static_cast<std::int64_t>(n) * a.samples, a.samples,
                                 r, a.r_cut);
    }
    const double x = r * t.zeros[t.zero_offsets[l] + n] / a.r_cut;
    return c00ps_spherical_bessel(l, x) * c00ps_cutoff(a.cutoff_kind, r, a.r_cut) / t.norms[t.norm_offsets[l] + n];
}

// True for a pair the expansion takes: 1e-12 < r <= r_cut.
__device__ __forceinline__ bool c00ps_pair(const C00psKernelArgs& a, const FramePair& pair) {
    const double r = pair.r();
    return r > 1e-12 && r <= a.r_cut;
}

// Multiplies values[0 .. count) (stride 1) by 1 / sqrt(sum of squares) when
// that sum is above 1e-20.
__device__ __forceinline__ void c00ps_normalize(double* values, std::int64_t count) {
    double q2 = 0.0;
    for (std::int64_t k = 0; k < count; ++k) {
        q2 += values[k] * values[k];
    }
    if (q2 > 1e-20) {
        const double scale = 1.0 / sqrt(q2);
        for (std::int64_t k = 0; k < count; ++k) {
            values[k] *= scale;
        }
    }
}

// The harmonic table holds l_max <= MaxDegree.
template <int MaxDegree>
__global__ void __launch_bounds__(kAtomRowsBlock) c00ps_mlff_kernel(const C00psKernelArgs args) {
    const AtomFrame& f = args.frame;
    const C00psTables& t = args.tables;
    const std::int64_t i = thread_item();
    if (i >= f.atoms) {
        return;
    }
    const int s_c = frame_species(f, i);
    if (s_c < 0) {
        return;
    }
    const std::int64_t N = f.atoms;
    double* c = args.workspace + i;  // coefficient q at c[q N]
    for (std::int64_t q = 0; q < args.evaluated; ++q) {  // the degrees above l_max are never read
        c[q * N] = 0.0;
    }

    const int l_max = args.l_max;
    double Y[(MaxDegree + 1) * (MaxDegree + 1)];
    for (const FramePair pair : frame_pairs(f, i)) {
        if (!c00ps_pair(args, pair)) {
            continue;
        }
        const int s_j = frame_species(f, pair.atom);
        if (s_j < 0) {
            continue;
        }
        const double r = pair.r();
        const auto v = f.vectors + 3 * pair.index;
        direction_harmonics(l_max, v[0], v[1], v[2], Y);
        for (int l = 0; l <= l_max; ++l) {
            const std::int32_t n_l = t.radial_counts[l];
            const int width = 2 * l + 1;
            for (std::int32_t n = 0; n < n_l; ++n) {
                const double g = c00ps_radial(args, l, n, r);
                const std::int64_t start =
                    t.coefficient_offsets[l] + (static_cast<std::int64_t>(s_j) * n_l + n) * width;
                for (int k = 0; k < width; ++k) {
                    c[(start + k) * N] += g * Y[l * l + k];
                }
            }
        }
    }

    double* row = args.output + i * args.features;
    std::int64_t radial_count = 0;
    if (args.include_radial) {
        radial_count = static_cast<std::int64_t>(f.species_count) * t.radial_counts[0];
        for (std::int64_t q = 0; q < radial_count; ++q) {
            row[q] = c[(t.coefficient_offsets[0] + q) * N];
        }
        if (args.normalize_radial) {
            c00ps_normalize(row, radial_count);
        }
    }

    if (args.include_angular) {
        const std::int64_t begin = f.offsets[i];
        const std::int64_t end = f.offsets[i + 1];
        const bool has_pairs = end > begin;
        std::int64_t column = radial_count;
        for (int l = 0; l <= l_max; ++l) {
            const std::int32_t n_l = t.radial_counts[l];
            const std::int64_t K = static_cast<std::int64_t>(f.species_count) * n_l;
            if (K < 1) {
                continue;
            }
            const int width = 2 * l + 1;
            const double w_l = sqrt(kEightPiSquared / width);
            const double self_scale = width * kInverseFourPi;
            const std::int64_t base = t.coefficient_offsets[l];
            for (std::int64_t ca = 0; ca < K; ++ca) {
                const std::int64_t s_a = ca / n_l;
                const std::int32_t n_a = static_cast<std::int32_t>(ca - s_a * n_l);
                for (std::int64_t cb = ca; cb < K; ++cb) {
                    const std::int64_t s_b = cb / n_l;
                    const std::int32_t n_b = static_cast<std::int32_t>(cb - s_b * n_l);
                    double d = 0.0;
                    for (int k = 0; k < width; ++k) {
                        d += c[(base + ca * width + k) * N] * c[(base + cb * width + k) * N];
                    }
                    if (args.exclude_self_interaction && s_a == s_c && s_b == s_c && has_pairs) {
                        for (const FramePair pair : frame_pairs_in(f, begin, end)) {
                            if (!c00ps_pair(args, pair) || frame_species(f, pair.atom) != s_c) {
                                continue;
                            }
                            const double r = pair.r();
                            const double g_a = c00ps_radial(args, l, n_a, r);
                            const double g_b = n_b == n_a ? g_a : c00ps_radial(args, l, n_b, r);
                            d -= self_scale * g_a * g_b;
                        }
                    }
                    row[column++] = w_l * (n_a == n_b ? 1.0 : kSqrtTwo) * d;
                }
            }
        }
        if (args.normalize_angular) {
            c00ps_normalize(row + radial_count, args.features - radial_count);
        }
    }

    if (args.super_vector) {
        if (args.include_radial) {
            const double scale = sqrt(args.radial_weight);
            for (std::int64_t q = 0; q < radial_count; ++q) {
                row[q] *= scale;
            }
        }
        if (args.include_angular) {
            const double scale = sqrt(args.angular_weight);
            for (std::int64_t q = radial_count; q < args.features; ++q) {
                row[q] *= scale;
            }
        }
        c00ps_normalize(row, args.features);
    }
}

// Concatenation of per-channel arrays and the start of each channel in it.
void concatenate(const std::vector<std::vector<double>>& channels, std::vector<double>& flat,
                 std::vector<std::int64_t>& starts) {
    starts.clear();
    flat.clear();
    for (const auto& channel : channels) {
        starts.push_back(static_cast<std::int64_t>(flat.size()));
        flat.insert(flat.end(), channel.begin(), channel.end());
    }
}

}  // namespace

std::int64_t c00ps_mlff_feature_count(std::int64_t species, const std::vector<std::int32_t>& radial_counts,
                                      std::int32_t l_max, bool include_radial, bool include_angular) {
    if (species < 0 || radial_counts.empty() || l_max < 0 ||
        static_cast<std::size_t>(l_max) >= radial_counts.size()) {
        return -1;
    }
    std::int64_t count = 0;
    if (include_radial) {
        if (radial_counts[0] < 0 || !multiply_checked(species, radial_counts[0], &count)) {
            return -1;
        }
    }
    if (include_angular) {
        for (std::int32_t l = 0; l <= l_max; ++l) {
            std::int64_t k = 0;
            std::int64_t pairs = 0;
            if (radial_counts[l] < 0 || !multiply_checked(species, radial_counts[l], &k) ||
                !multiply_checked(k % 2 == 0 ? k / 2 : k, k % 2 == 0 ? k + 1 : (k + 1) / 2, &pairs) ||
                pairs > std::numeric_limits<std::int64_t>::max() - count) {
                return -1;
            }
            count += pairs;
        }
    }
    return count;
}

HostOutput compute_c00ps_mlff(DeviceCall& call, const C00psMlffParams& params) {
    const auto L = static_cast<std::int64_t>(params.radial_counts.size());
    const auto S = static_cast<std::int64_t>(params.species.size());
    // Host tables first: the per-call device copies read them until freed.
    C00psHostTables host;
    host.radial_counts = params.radial_counts;
    concatenate(params.basis_zeros, host.zeros, host.zero_offsets);
    concatenate(params.basis_norms, host.norms, host.norm_offsets);
    concatenate(params.basis_values, host.tables, host.table_offsets);
    host.coefficient_offsets.resize(static_cast<std::size_t>(L));
    std::int64_t P = 0;
    for (std::int64_t l = 0; l < L; ++l) {
        host.coefficient_offsets[static_cast<std::size_t>(l)] = P;
        const std::int64_t block =
            checked_product<std::int64_t>(checked_product<std::int64_t>(S, params.radial_counts[l],
                                                                        "requested CUDA workspace is too large"),
                                          2 * l + 1, "requested CUDA workspace is too large");
        P = checked_sum<std::int64_t>(P, block, "requested CUDA workspace is too large");
    }

    AtomRowsCall rows(call, params.features);
    rows.build_graph(params.r_cut);
    C00psKernelArgs args{};
    args.frame = rows.frame(params.species, "could not upload C00PS species");
    args.tables = rows.upload_set(host, kC00psTables);

    const std::int64_t N = rows.atoms();
    const std::uint64_t workspace_bytes = checked_product<std::uint64_t>(
        checked_product<std::uint64_t>(static_cast<std::uint64_t>(P), static_cast<std::uint64_t>(N),
                                       "requested CUDA workspace is too large"),
        sizeof(double), "requested CUDA workspace is too large");
    args.output = rows.clear_output("could not clear C00PS output");
    args.workspace = static_cast<double*>(rows.workspace(workspace_bytes));
    args.cutoff_kind = params.cutoff_kind;
    args.r_cut = params.r_cut;
    args.radial_sigma = params.radial_sigma;
    args.include_radial = params.include_radial;
    args.include_angular = params.include_angular;
    args.normalize_radial = params.normalize_radial;
    args.normalize_angular = params.normalize_angular;
    args.super_vector = params.super_vector;
    args.exclude_self_interaction = params.exclude_self_interaction;
    args.radial_weight = params.radial_weight;
    args.angular_weight = params.angular_weight;
    args.l_max = params.l_max;
    args.samples = kC00psSamples;
    args.features = params.features;
    args.evaluated = params.l_max + 1 < L ? host.coefficient_offsets[static_cast<std::size_t>(params.l_max) + 1] : P;
    launch_for_order(params.l_max, C00psDegreeBounds{}, [&](auto degree_bound) {
        constexpr int L = decltype(degree_bound)::value;
        ORBELIX_LAUNCH_ATOM_ROWS(rows, (c00ps_mlff_kernel<L>), "CUDA C00PSMLFF kernel launch failed", args);
    });
    return rows.download();
}

}  // namespace orbelix::cuda
