// The three "MTP" engines. Each kernel runs one thread per atom over the
// atom's sorted neighbour row, accumulates its moments in the atom's own row
// of the execution context's workspace and writes the atom's own output row;
// the drivers upload the validated tables for the call, clear the output and
// launch one kernel.
#include "descriptors/mtp/mtp.h"

#include <cuda_runtime.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "descriptors/atom_rows/atom_rows.h"
#include "descriptors/order_dispatch/order_dispatch.h"
#include "math/checked.h"
#include "math/scalar.h"

namespace orbelix::cuda {

namespace {

// e, the base of the inverse-recursive basis' exponential.
constexpr double kEuler = 2.718281828459045;

std::uint64_t size_product(std::uint64_t a, std::uint64_t b) {
    return checked_product<std::uint64_t>(a, b, "requested CUDA output buffer is too large");
}

// Workspace bytes of `per_atom` doubles for each of n_atoms atoms.
std::uint64_t workspace_bytes(std::int64_t per_atom, std::int64_t n_atoms) {
    return size_product(size_product(static_cast<std::uint64_t>(per_atom), static_cast<std::uint64_t>(n_atoms)),
                        sizeof(double));
}

// value^power as `power` equal factors multiplied left to right; 1 for a
// power below 1.
__device__ __forceinline__ double repeated_power(double value, std::int64_t power) {
    double result = 1.0;
    for (std::int64_t k = 0; k < power; ++k) {
        result *= value;
    }
    return result;
}

// ---------------------------------------------------------------- MLIP

// What the MLIP-4 and MLIP-2 kernels share of a payload's radial set-up.
struct MlipRadial {
    ReadOnly<double> coefficients;  // ((si S + sj) R + f) B + k
    std::int32_t basis_size;        // B
    std::int32_t funcs_count;       // R
    double max_dist;
};

// The neighbour sums of the MLIP engines for atom i of species si: the
// atom's moment row W of `count` values cleared, then for each pair with a
// configured species at a distance r in (0, max_dist], fill(pair, r, sj,
// basis) writes the basis values, which are contracted with the coefficients
// of the species pair into the R radial values (times `scale` when kScaled),
// and add(pair, r, radial) adds the pair's moments to W.
template <int MaxBasis, int MaxRadial, bool kScaled, typename Fill, typename Add>
__device__ __forceinline__ void mlip_neighbor_sums(const AtomFrame& f, std::int64_t i, int si, const MlipRadial& radial,
                                                   double scale, double* W, std::int64_t count, Fill&& fill,
                                                   Add&& add) {
    for (std::int64_t e = 0; e < count; ++e) {
        W[e] = 0.0;
    }
    double basis[MaxBasis];
    double rad[MaxRadial];
    for (int k = 0; k < MaxBasis; ++k) {
        basis[k] = 0.0;
    }
    for (int n = 0; n < MaxRadial; ++n) {
        rad[n] = 0.0;
    }
    const std::int32_t S = f.species_count;
    const std::int32_t B = radial.basis_size;
    const std::int32_t R = radial.funcs_count;
    for (const FramePair pair : frame_pairs(f, i)) {
        const double r = pair.r();
        if (r <= 0.0 || r > radial.max_dist) {
            continue;
        }
        const int sj = frame_species(f, pair.atom);
        if (sj < 0) {
            continue;
        }
        fill(pair, r, sj, basis);
        const auto coefficients = radial.coefficients + (static_cast<std::int64_t>(si) * S + sj) * R * B;
        for (int n = 0; n < R; ++n) {
            double sum = 0.0;
            for (int k = 0; k < B; ++k) {
                sum += coefficients[n * B + k] * basis[k];
            }
            rad[n] = kScaled ? scale * sum : sum;
        }
        add(pair, r, static_cast<const double*>(rad));
    }
}

// The Chebyshev basis of the MLIP engines at r: (r - max)^2 times T_k of r
// mapped from [min, max] onto [-1, 1], k = 0 .. B - 1.
__device__ __forceinline__ void mlip_chebyshev_basis(double r, double min_dist, double max_dist, int B,
                                                     double* basis) {
    const double xi = (2.0 * r - (min_dist + max_dist)) / (max_dist - min_dist);
    const double d = r - max_dist;
    basis[0] = d * d;
    if (B >= 2) {
        basis[1] = d * (d * xi);
    }
    for (int k = 2; k < B; ++k) {
        basis[k] = 2.0 * xi * basis[k - 1] - basis[k - 2];
    }
}

// ---------------------------------------------------------------- MLIP-4

// The device copies of an MLIP-4 payload's tables.
struct Mlip4Tables {
    ReadOnly<double> parameters;
    ReadOnly<double> recursive;
    ReadOnly<double> vdw;
    ReadOnly<std::int32_t> moments;
    ReadOnly<std::int32_t> kinds;
    ReadOnly<std::int32_t> linear_ids;
    ReadOnly<double> linear_coefficients;
    ReadOnly<std::int64_t> product_offsets;
    ReadOnly<std::int32_t> product_left;
    ReadOnly<std::int32_t> product_right;
    ReadOnly<double> product_coefficients;
    ReadOnly<std::int32_t> output_ids;
};

constexpr auto kMlip4Tables = table_set(
    table(&Mlip4Params::model_parameters, &Mlip4Tables::parameters, "could not upload MLIP-4 radial parameters"),
    table(&Mlip4Params::radial_recursive, &Mlip4Tables::recursive, "could not upload MLIP-4 radial recurrence"),
    table(&Mlip4Params::radial_vdw_params, &Mlip4Tables::vdw, "could not upload MLIP-4 damped radial parameters"),
    table(&Mlip4Params::moments, &Mlip4Tables::moments, "could not upload MLIP-4 moments"),
    table(&Mlip4Params::eval_kinds, &Mlip4Tables::kinds, "could not upload MLIP-4 evaluator kinds"),
    table(&Mlip4Params::eval_linear_ids, &Mlip4Tables::linear_ids, "could not upload MLIP-4 linear evaluator ids"),
    table(&Mlip4Params::eval_linear_coefficients, &Mlip4Tables::linear_coefficients,
          "could not upload MLIP-4 linear evaluator coefficients"),
    table(&Mlip4Params::eval_product_offsets, &Mlip4Tables::product_offsets,
          "could not upload MLIP-4 product evaluator offsets"),
    table(&Mlip4Params::eval_product_left, &Mlip4Tables::product_left,
          "could not upload MLIP-4 product evaluator left ids"),
    table(&Mlip4Params::eval_product_right, &Mlip4Tables::product_right,
          "could not upload MLIP-4 product evaluator right ids"),
    table(&Mlip4Params::eval_product_coefficients, &Mlip4Tables::product_coefficients,
          "could not upload MLIP-4 product evaluator coefficients"),
    table(&Mlip4Params::scalar_output_ids, &Mlip4Tables::output_ids, "could not upload MLIP-4 scalar output ids"));

struct Mlip4KernelArgs {
    AtomFrame frame;
    Mlip4Tables tables;
    std::int32_t radial_kind;
    std::int32_t basis_size;
    std::int32_t funcs_count;
    double min_dist;
    double max_dist;
    double maxdist_sq;
    double maxdist_sq_minus_eps;
    double exp_ratio;
    double zeroth;
    double scaling;
    std::int64_t moment_count;
    std::int64_t evaluator_count;
    std::int64_t feature_count;
    double* workspace;
    double* output;
};

// The radial basis b_0 .. b_(B-1) of one pair at r (q = r^2) by the payload's
// kind; the damped kind writes b_0 and b_1 only.
__device__ inline void mlip4_radial_basis(const Mlip4KernelArgs& a, double r, double q, int si, int sj,
                                          double* basis) {
    const std::int32_t B = a.basis_size;
    const auto vdw = a.tables.vdw;
    switch (a.radial_kind) {
        case kMtpRadialCinf:
            if (q < a.maxdist_sq_minus_eps) {
                const double x = q / a.maxdist_sq;
                basis[0] = a.zeroth * exp(a.exp_ratio / (1.0 - x));
                double before = 0.0;  // b_(k-2)
                for (int k = 1; k < B; ++k) {
                    const auto t = a.tables.recursive + 3 * (k - 1);
                    basis[k] = t[0] * ((x + t[1]) * basis[k - 1] + t[2] * before);
                    before = basis[k - 1];
                }
            } else {
                for (int k = 0; k < B; ++k) {
                    basis[k] = 0.0;
                }
            }
            break;
        case kMtpRadialChebyshev:
            if (q < a.maxdist_sq) {
                mlip_chebyshev_basis(r, a.min_dist, a.max_dist, B, basis);
            } else {
                for (int k = 0; k < B; ++k) {
                    basis[k] = 0.0;
                }
            }
            break;
        case kMtpRadialInverseRecursive: {
            const double inner = 1.02 * a.min_dist * a.min_dist;
            if (q <= inner) {
                basis[0] = 2.5;
                for (int k = 1; k < B; ++k) {
                    basis[k] = 0.0;
                }
            } else if (q < a.maxdist_sq) {
                const double x = a.min_dist * a.min_dist / q;
                const double g = exp(1.0 / (x - 1.0));
                const double damp = 1.0 - kEuler * g;
                basis[0] = 2.5 * (damp * damp * damp);
                if (B >= 2) {
                    basis[1] = 102.29506754983308 * (x * x * x) * g;
                }
                // The recurrence starts at the second triple, with 0 in
                // place of b_0 in the b_(k-2) slot.
                for (int k = 2; k < B; ++k) {
                    const auto t = a.tables.recursive + 3 * (k - 1);
                    const double before = k >= 3 ? basis[k - 2] : 0.0;
                    basis[k] = t[0] * ((x + t[1]) * basis[k - 1] + t[2] * before);
                }
            } else {
                for (int k = 0; k < B; ++k) {
                    basis[k] = 0.0;
                }
            }
            break;
        }
        default: {  // damped
            const double r0 = vdw[0] * (vdw[2 + si] + vdw[2 + sj]) + vdw[1];
            const double r0_2 = r0 * r0;
            const double r0_6 = r0_2 * (r0_2 * r0_2);
            const double r_6 = q * (q * q);
            basis[0] = 100.0 / (r_6 + r0_6);
            if (B >= 2) {
                basis[1] = 100.0 / (q * r_6 + r0_2 * r0_6);
            }
            break;
        }
    }
}

static __global__ void mtp4_cuda_kernel(Mlip4KernelArgs args) {
    const AtomFrame& f = args.frame;
    const Mlip4Tables& t = args.tables;
    const std::int64_t i = thread_item();
    const std::int64_t E = args.evaluator_count;
    if (i >= f.atoms || static_cast<std::uint64_t>(E - 1) > static_cast<std::uint64_t>(kMtpMaxSlots - 1)) {
        return;
    }
    const int si = frame_species(f, i);
    if (si < 0) {
        return;
    }
    double* __restrict__ W = args.workspace + i * E;
    const MlipRadial radial{t.parameters, args.basis_size, args.funcs_count, args.max_dist};
    mlip_neighbor_sums<kMlip4MaxBasis, kMlip4MaxRadial, true>(
        f, i, si, radial, args.scaling, W, E,
        [&](const FramePair& pair, double r, int sj, double* basis) {
            const double d2 = pair.d2();
            mlip4_radial_basis(args, r, d2 > 0.0 ? d2 : 0.0, si, sj, basis);
        },
        [&](const FramePair& pair, double r, const double* rad) {
            const auto v = f.vectors + 3 * pair.index;
            const double x = v[0];
            const double y = v[1];
            const double z = v[2];
            for (std::int64_t m = 0; m < args.moment_count; ++m) {
                const std::int32_t mu = t.moments[4 * m];
                const std::int32_t pa = t.moments[4 * m + 1];
                const std::int32_t pb = t.moments[4 * m + 2];
                const std::int32_t pc = t.moments[4 * m + 3];
                if (pc > 1 || mu < 0 || mu >= args.funcs_count) {
                    continue;
                }
                const double numerator =
                    repeated_power(x, pa) * repeated_power(y, pb) * repeated_power(z, pc) * rad[mu];
                const std::int64_t order = static_cast<std::int64_t>(pa) + pb + pc;
                W[m] += numerator / repeated_power(r, order);
            }
        });
    // The program, in order: each evaluator sees what the earlier ones wrote.
    for (std::int64_t e = 0; e < E; ++e) {
        const std::int32_t kind = t.kinds[e];
        if (kind == kMlip4Moment) {
            continue;
        }
        double v = 0.0;
        if (kind == kMlip4Linear) {
            for (int term = 0; term < 3; ++term) {
                const std::int32_t id = t.linear_ids[3 * e + term];
                if (id >= 0) {
                    v = fma(t.linear_coefficients[3 * e + term], W[id], v);
                }
            }
        } else {
            const std::int64_t stop = t.product_offsets[e + 1];
            for (std::int64_t term = t.product_offsets[e]; term < stop; ++term) {
                v = fma(t.product_coefficients[term] * W[t.product_left[term]], W[t.product_right[term]], v);
            }
        }
        W[e] = v;
    }
    double* __restrict__ row = args.output + i * args.feature_count;
    for (std::int64_t k = 0; k < args.feature_count; ++k) {
        row[k] = W[t.output_ids[k]];
    }
}

// ---------------------------------------------------------------- MLIP-2

// The device copies of an MLIP-2 payload's tables.
struct Mlip2Tables {
    ReadOnly<double> coefficients;
    ReadOnly<std::int32_t> basic;
    ReadOnly<std::int32_t> times;
    ReadOnly<std::int32_t> mapping;
};

constexpr auto kMlip2Tables = table_set(
    table(&Mlip2Params::radial_coefficients, &Mlip2Tables::coefficients, "could not upload MLIP-2 radial coefficients"),
    table(&Mlip2Params::basic, &Mlip2Tables::basic, "could not upload MLIP-2 basic indices"),
    table(&Mlip2Params::times, &Mlip2Tables::times, "could not upload MLIP-2 product indices"),
    table(&Mlip2Params::mapping, &Mlip2Tables::mapping, "could not upload MLIP-2 moment mapping"));

struct Mlip2KernelArgs {
    AtomFrame frame;
    Mlip2Tables tables;
    std::int32_t basis_size;
    std::int32_t funcs_count;
    std::int32_t moments_count;
    double min_dist;
    double max_dist;
    double scaling;
    bool repulsive;
    std::int64_t basic_count;
    std::int64_t times_count;
    std::int64_t feature_count;
    double* workspace;
    double* output;
};

static __global__ void mtp2_cuda_kernel(Mlip2KernelArgs args) {
    const AtomFrame& f = args.frame;
    const Mlip2Tables& t = args.tables;
    const std::int64_t i = thread_item();
    const std::int32_t M = args.moments_count;
    if (i >= f.atoms || M < 1 || M > kMtpMaxSlots) {
        return;
    }
    const int si = frame_species(f, i);
    if (si < 0) {
        return;
    }
    double* __restrict__ W = args.workspace + i * M;
    const std::int32_t B = args.basis_size;
    const MlipRadial radial{t.coefficients, B, args.funcs_count, args.max_dist};
    mlip_neighbor_sums<kMlip2MaxBasis, kMlip2MaxRadial, false>(
        f, i, si, radial, 1.0, W, M,
        [&](const FramePair&, double r, int, double* basis) {
            // Chebyshev basis; the repulsive form holds closer pairs at min_dist.
            const double rr = args.repulsive && r < args.min_dist ? args.min_dist : r;
            mlip_chebyshev_basis(rr, args.min_dist, args.max_dist, B, basis);
            for (int k = 0; k < B; ++k) {
                basis[k] *= args.scaling;
            }
        },
        [&](const FramePair& pair, double r, const double* rad) {
            const auto v = f.vectors + 3 * pair.index;
            const double x = v[0];
            const double y = v[1];
            const double z = v[2];
            for (std::int64_t q = 0; q < args.basic_count; ++q) {
                const std::int32_t mu = t.basic[4 * q];
                if (mu < 0 || mu >= args.funcs_count) {
                    continue;
                }
                const std::int32_t pa = t.basic[4 * q + 1];
                const std::int32_t pb = t.basic[4 * q + 2];
                const std::int32_t pc = t.basic[4 * q + 3];
                const double numerator =
                    repeated_power(z, pc) * (repeated_power(y, pb) * (repeated_power(x, pa) * rad[mu]));
                const std::int64_t order = static_cast<std::int64_t>(pa) + pb + pc;
                W[q] += numerator / repeated_power(r, order);
            }
        });
    for (std::int64_t k = 0; k < args.times_count; ++k) {
        const std::int32_t first = t.times[4 * k];
        const std::int32_t second = t.times[4 * k + 1];
        const std::int32_t multiplicity = t.times[4 * k + 2];
        const std::int32_t target = t.times[4 * k + 3];
        if (first < 0 || first >= M || second < 0 || second >= M || target < 0 || target >= M) {
            continue;
        }
        W[target] = fma(W[first] * static_cast<double>(multiplicity), W[second], W[target]);
    }
    double* __restrict__ row = args.output + i * args.feature_count;
    row[0] = 1.0;
    for (std::int64_t k = 0; k + 1 < args.feature_count; ++k) {
        const std::int32_t id = t.mapping[k];
        if (id >= 0 && id < M) {
            row[k + 1] = W[id];
        }
    }
}

// ---------------------------------------------------------------- generic

// Moment components per channel up to rank `rank`: 1 + 3 + ... + 3^rank.
constexpr int generic_components(int rank) {
    return rank == 0 ? 1 : 3 * generic_components(rank - 1) + 1;
}

// Instances of the kernel by the largest moment rank and Chebyshev basis
// size they hold; the default (rank 2, 4 Chebyshev orders) takes the
// smallest.
using GenericRankBounds = OrderBounds<4, kGenericMaxRank>;
using GenericBasisBounds = OrderBounds<16, kGenericMaxChannels>;

// The device copies of the channel layout.
struct GenericTables {
    ReadOnly<std::int32_t> channel_species;
    ReadOnly<std::int32_t> channel_indices;
};

constexpr auto kGenericTables = table_set(
    table(&GenericMomentParams::channel_species, &GenericTables::channel_species,
          "could not upload generic descriptor channel species"),
    table(&GenericMomentParams::channel_indices, &GenericTables::channel_indices,
          "could not upload generic descriptor channel indices"));

struct GenericKernelArgs {
    AtomFrame frame;
    GenericTables tables;
    std::int32_t channel_count;
    std::int32_t max_rank;
    double min_dist;
    double max_dist;
    std::int64_t feature_count;
    std::int64_t components;  // W
    std::int32_t basis_size;
    double* workspace;
    double* output;
};

// The per-thread tables hold max_rank <= MaxRank and B <= MaxBasis.
template <int MaxRank, int MaxBasis>
static __global__ void generic_moment_kernel(GenericKernelArgs args) {
    const AtomFrame& f = args.frame;
    const std::int64_t i = thread_item();
    if (i >= f.atoms) {
        return;
    }
    const std::int32_t C = args.channel_count;
    const std::int64_t W = args.components;
    const std::int32_t max_rank = args.max_rank;
    const std::int32_t B = args.basis_size > 1 ? args.basis_size : 1;
    double* __restrict__ moments = args.workspace + i * C * W;
    for (std::int64_t e = 0; e < C * W; ++e) {
        moments[e] = 0.0;
    }
    // Tensor powers of the unit vector, rank after rank: component e of rank
    // nu is u[d_0] u[d_1] ... u[d_(nu-1)] with d_p the p-th base-3 digit of e.
    double powers[generic_components(MaxRank)];
    double chebyshev[MaxBasis];
    const double span = args.max_dist - args.min_dist > 1e-12 ? args.max_dist - args.min_dist : 1e-12;
    for (const FramePair pair : frame_pairs(f, i)) {
        const int sj = frame_species(f, pair.atom);
        if (sj < 0) {
            continue;
        }
        const double r = pair.r();
        if (r < args.min_dist || r > args.max_dist || r < 1e-12) {
            continue;
        }
        const double t = (r - args.min_dist) / span;
        const double fc = (cos(kPi * t) + 1.0) / 2.0;
        const double xh = 2.0 * t - 1.0;
        const double inverse = 1.0 / r;
        const auto v = f.vectors + 3 * pair.index;
        const double u[3] = {v[0] * inverse, v[1] * inverse, v[2] * inverse};
        powers[0] = 1.0;
        std::int64_t previous = 0;  // offset of rank nu - 1
        std::int64_t width = 1;     // 3^(nu - 1)
        for (int nu = 1; nu <= max_rank; ++nu) {
            const std::int64_t base = previous + width;
            for (std::int64_t e = 0; e < 3 * width; ++e) {
                powers[base + e] = powers[previous + e % width] * u[e / width];
            }
            previous = base;
            width *= 3;
        }
        chebyshev[0] = 1.0;
        if (B >= 2) {
            chebyshev[1] = xh;
        }
        for (int k = 2; k < B; ++k) {
            chebyshev[k] = 2.0 * xh * chebyshev[k - 1] - chebyshev[k - 2];
        }
        for (std::int32_t c = 0; c < C; ++c) {
            if (args.tables.channel_species[c] != sj) {
                continue;
            }
            const std::int32_t fn = args.tables.channel_indices[c] / B;
            const std::int32_t k = args.tables.channel_indices[c] % B;
            const double radial = fc * fc * (fn == 0 ? 1.0 : pow(t, static_cast<double>(fn))) * chebyshev[k];
            double* __restrict__ channel = moments + c * W;
            for (std::int64_t e = 0; e < W; ++e) {
                channel[e] += radial * powers[e];
            }
        }
    }
    // Invariants: per channel the full pairwise traces of the even ranks,
    // then per rank the contractions of every channel pair (c1 <= c2), the
    // ranks cycling when more columns are asked for than the layout has.
    const std::int64_t K = max_rank / 2 + 1;
    const std::int64_t first = static_cast<std::int64_t>(C) * K;
    double* __restrict__ row = args.output + i * args.feature_count;
    int nu = 0;
    std::int32_t c1 = 0;
    std::int32_t c2 = 0;
    std::int64_t rank_offset = 0;  // offset of rank nu
    std::int64_t rank_width = 1;   // 3^nu
    for (std::int64_t q = 0; q < args.feature_count; ++q) {
        double value = 0.0;
        if (q < first) {
            const std::int64_t c = q / K;
            const std::int64_t h = q % K;
            const double* channel = moments + c * W;
            if (h == 0) {
                value = channel[0];
            } else {
                // Rank 2h starts at (3^(2h) - 1) / 2.
                std::int64_t nine_h = 1;
                for (std::int64_t k = 0; k < h; ++k) {
                    nine_h *= 9;
                }
                const std::int64_t offset = (nine_h - 1) / 2;
                std::int64_t three_h = 1;
                for (std::int64_t k = 0; k < h; ++k) {
                    three_h *= 3;
                }
                for (std::int64_t e = 0; e < three_h; ++e) {
                    std::int64_t index = 0;
                    std::int64_t digits = e;
                    std::int64_t place = nine_h / 9;  // 9^(h - 1 - p) for digit p
                    for (std::int64_t d = 0; d < h; ++d) {
                        index += 4 * (digits % 3) * place;
                        digits /= 3;
                        place /= 9;
                    }
                    value += channel[offset + index];
                }
            }
        } else {
            const double* left = moments + static_cast<std::int64_t>(c1) * W + rank_offset;
            const double* right = moments + static_cast<std::int64_t>(c2) * W + rank_offset;
            for (std::int64_t e = 0; e < rank_width; ++e) {
                value = fma(left[e], right[e], value);
            }
            if (++c2 == C) {
                if (++c1 == C) {
                    c1 = 0;
                    if (++nu > max_rank) {
                        nu = 0;
                        rank_offset = 0;
                        rank_width = 1;
                    } else {
                        rank_offset += rank_width;
                        rank_width *= 3;
                    }
                }
                c2 = c1;
            }
        }
        row[q] = value;
    }
}

}  // namespace

std::int64_t generic_moment_components(std::int32_t max_rank) {
    std::int64_t total = 0;
    std::int64_t width = 1;
    for (std::int32_t nu = 0; nu <= max_rank; ++nu) {
        total += width;
        width *= 3;
    }
    return total;
}

std::int64_t generic_layout_count(std::int64_t channels, std::int32_t max_rank) {
    const std::int64_t pairs = saturating_product(channels, channels + 1) / 2;
    return saturating_sum(saturating_product(static_cast<std::int64_t>(max_rank) + 1, pairs),
                          saturating_product(channels, static_cast<std::int64_t>(max_rank / 2) + 1));
}

HostOutput compute_mtp_mlip4(DeviceCall& call, const Mlip4Params& params) {
    AtomRowsCall rows(call, params.feature_count);
    rows.build_graph(params.max_dist);
    Mlip4KernelArgs a{};
    a.frame = rows.frame(params.species, "could not upload MLIP-4 species");
    a.tables = rows.upload_set(params, kMlip4Tables);
    const std::int64_t E = static_cast<std::int64_t>(params.eval_kinds.size());
    a.output = rows.clear_output("could not clear MLIP-4 MTP output");
    a.workspace = static_cast<double*>(rows.workspace(workspace_bytes(E, rows.atoms())));
    a.radial_kind = params.radial_kind;
    a.basis_size = params.basis_size;
    a.funcs_count = params.funcs_count;
    a.min_dist = params.min_dist;
    a.max_dist = params.max_dist;
    a.maxdist_sq = params.maxdist_sq;
    a.maxdist_sq_minus_eps = params.maxdist_sq_minus_eps;
    a.exp_ratio = params.exp_ratio;
    a.zeroth = params.zeroth;
    a.scaling = params.scaling;
    a.moment_count = static_cast<std::int64_t>(params.moments.size() / 4);
    a.evaluator_count = E;
    a.feature_count = params.feature_count;
    ORBELIX_LAUNCH_ATOM_ROWS(rows, mtp4_cuda_kernel, "MLIP-4 MTP CUDA kernel launch failed", a);
    return rows.download();
}

HostOutput compute_mtp_mlip2(DeviceCall& call, const Mlip2Params& params) {
    AtomRowsCall rows(call, params.feature_count);
    rows.build_graph(params.max_dist);
    Mlip2KernelArgs a{};
    a.frame = rows.frame(params.species, "could not upload MLIP-2 species");
    a.tables = rows.upload_set(params, kMlip2Tables);
    a.output = rows.clear_output("could not clear MLIP-2 MTP output");
    a.workspace = static_cast<double*>(rows.workspace(workspace_bytes(params.moments_count, rows.atoms())));
    a.basis_size = params.basis_size;
    a.funcs_count = params.funcs_count;
    a.moments_count = params.moments_count;
    a.min_dist = params.min_dist;
    a.max_dist = params.max_dist;
    a.scaling = params.scaling;
    a.repulsive = params.repulsive;
    a.basic_count = static_cast<std::int64_t>(params.basic.size() / 4);
    a.times_count = static_cast<std::int64_t>(params.times.size() / 4);
    a.feature_count = params.feature_count;
    ORBELIX_LAUNCH_ATOM_ROWS(rows, mtp2_cuda_kernel, "MLIP-2 MTP CUDA kernel launch failed", a);
    return rows.download();
}

HostOutput compute_generic_moments(DeviceCall& call, const GenericMomentParams& params) {
    const std::int64_t C = static_cast<std::int64_t>(params.channel_species.size());
    const std::int64_t W = generic_moment_components(params.max_rank);
    AtomRowsCall rows(call, params.feature_count);
    rows.build_graph(params.max_dist);
    GenericKernelArgs a{};
    a.frame = rows.frame(params.species, "could not upload generic descriptor species");
    a.tables = rows.upload_set(params, kGenericTables);
    a.output = rows.clear_output("could not clear generic CUDA descriptor output");
    a.workspace = static_cast<double*>(rows.workspace(workspace_bytes(saturating_product(C, W), rows.atoms())));
    a.channel_count = static_cast<std::int32_t>(C);
    a.max_rank = params.max_rank;
    a.min_dist = params.min_dist;
    a.max_dist = params.max_dist;
    a.feature_count = params.feature_count;
    a.components = W;
    a.basis_size = params.basis_size;
    launch_for_order(params.max_rank, GenericRankBounds{}, [&](auto rank_bound) {
        launch_for_order(std::max(params.basis_size, 1), GenericBasisBounds{}, [&](auto basis_bound) {
            constexpr int kRank = decltype(rank_bound)::value;
            constexpr int kBasis = decltype(basis_bound)::value;
            ORBELIX_LAUNCH_ATOM_ROWS(rows, (generic_moment_kernel<kRank, kBasis>),
                                     "generic CUDA descriptor kernel launch failed", a);
        });
    });
    return rows.download();
}

}  // namespace orbelix::cuda
