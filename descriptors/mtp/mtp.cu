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

__device__ __forceinline__ bool is_home_self_pair(const std::int32_t* shifts, std::int64_t pair, std::int32_t neighbor,
                                                  std::int64_t atom) {
    return neighbor == atom && shifts[3 * pair] == 0 && shifts[3 * pair + 1] == 0 && shifts[3 * pair + 2] == 0;
}

// ---------------------------------------------------------------- MLIP-4

struct Mlip4KernelArguments {
    const std::int32_t* numbers;
    const std::int64_t* offsets;
    const std::int32_t* neighbors;
    const std::int32_t* shifts;
    const double* vectors;
    const double* distances;
    const std::int32_t* species;
    std::int32_t species_count;
    std::int32_t radial_kind;
    std::int32_t basis_size;
    std::int32_t funcs_count;
    double min_dist;
    double max_dist;
    double maxdist_sq;
    double maxdist_sq_minus_eps;
    double exp_ratio;
    double zeroth;
    const double* recursive;
    const double* vdw;
    const double* parameters;
    double scaling;
    const std::int32_t* moments;
    std::int64_t moment_count;
    const std::int32_t* kinds;
    const std::int32_t* linear_ids;
    const double* linear_coefficients;
    std::int64_t evaluator_count;
    const std::int64_t* product_offsets;
    const std::int32_t* product_left;
    const std::int32_t* product_right;
    const double* product_coefficients;
    const std::int32_t* output_ids;
    std::int64_t feature_count;
    std::int64_t n_atoms;
    double* workspace;
    double* output;
};

// The radial basis b_0 .. b_(B-1) of one pair at r (q = r^2) by the payload's
// kind; the damped kind writes b_0 and b_1 only.
__device__ inline void mlip4_radial_basis(const Mlip4KernelArguments& a, double r, double q, int si, int sj,
                                          double* basis) {
    const std::int32_t B = a.basis_size;
    switch (a.radial_kind) {
        case kMtpRadialCinf:
            if (q < a.maxdist_sq_minus_eps) {
                const double x = q / a.maxdist_sq;
                basis[0] = a.zeroth * exp(a.exp_ratio / (1.0 - x));
                double before = 0.0;  // b_(k-2)
                for (int k = 1; k < B; ++k) {
                    const double* t = a.recursive + 3 * (k - 1);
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
                const double xi = (2.0 * r - (a.min_dist + a.max_dist)) / (a.max_dist - a.min_dist);
                const double d = r - a.max_dist;
                basis[0] = d * d;
                if (B >= 2) {
                    basis[1] = d * (d * xi);
                }
                for (int k = 2; k < B; ++k) {
                    basis[k] = 2.0 * xi * basis[k - 1] - basis[k - 2];
                }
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
                    const double* t = a.recursive + 3 * (k - 1);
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
            const double r0 = a.vdw[0] * (a.vdw[2 + si] + a.vdw[2 + sj]) + a.vdw[1];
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

static __global__ void mtp4_cuda_kernel(Mlip4KernelArguments a) {
    const std::int64_t i = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    const std::int64_t E = a.evaluator_count;
    if (i >= a.n_atoms || static_cast<std::uint64_t>(E - 1) > static_cast<std::uint64_t>(kMtpMaxSlots - 1)) {
        return;
    }
    const int si = species_index(a.numbers[i], a.species, a.species_count);
    if (si < 0) {
        return;
    }
    double* __restrict__ W = a.workspace + i * E;
    for (std::int64_t e = 0; e < E; ++e) {
        W[e] = 0.0;
    }
    double basis[kMlip4MaxBasis];
    double rad[kMlip4MaxRadial];
    for (int k = 0; k < kMlip4MaxBasis; ++k) {
        basis[k] = 0.0;
    }
    for (int f = 0; f < kMlip4MaxRadial; ++f) {
        rad[f] = 0.0;
    }
    const std::int32_t S = a.species_count;
    const std::int32_t B = a.basis_size;
    const std::int32_t R = a.funcs_count;
    const std::int64_t end = a.offsets[i + 1];
    for (std::int64_t p = a.offsets[i]; p < end; ++p) {
        const std::int32_t j = a.neighbors[p];
        if (is_home_self_pair(a.shifts, p, j, i)) {
            continue;
        }
        const double q = a.distances[p] > 0.0 ? a.distances[p] : 0.0;
        const double r = sqrt(q);
        if (r <= 0.0 || r > a.max_dist) {
            continue;
        }
        const int sj = species_index(a.numbers[j], a.species, S);
        if (sj < 0) {
            continue;
        }
        mlip4_radial_basis(a, r, q, si, sj, basis);
        const double* coefficients = a.parameters + (static_cast<std::int64_t>(si) * S + sj) * R * B;
        for (int f = 0; f < R; ++f) {
            double sum = 0.0;
            for (int k = 0; k < B; ++k) {
                sum += coefficients[f * B + k] * basis[k];
            }
            rad[f] = a.scaling * sum;
        }
        const double x = a.vectors[3 * p];
        const double y = a.vectors[3 * p + 1];
        const double z = a.vectors[3 * p + 2];
        for (std::int64_t m = 0; m < a.moment_count; ++m) {
            const std::int32_t mu = a.moments[4 * m];
            const std::int32_t pa = a.moments[4 * m + 1];
            const std::int32_t pb = a.moments[4 * m + 2];
            const std::int32_t pc = a.moments[4 * m + 3];
            if (pc > 1 || mu < 0 || mu >= R) {
                continue;
            }
            const double numerator = repeated_power(x, pa) * repeated_power(y, pb) * repeated_power(z, pc) * rad[mu];
            const std::int64_t order = static_cast<std::int64_t>(pa) + pb + pc;
            W[m] += numerator / repeated_power(r, order);
        }
    }
    // The program, in order: each evaluator sees what the earlier ones wrote.
    for (std::int64_t e = 0; e < E; ++e) {
        const std::int32_t kind = a.kinds[e];
        if (kind == kMlip4Moment) {
            continue;
        }
        double v = 0.0;
        if (kind == kMlip4Linear) {
            for (int t = 0; t < 3; ++t) {
                const std::int32_t id = a.linear_ids[3 * e + t];
                if (id >= 0) {
                    v = fma(a.linear_coefficients[3 * e + t], W[id], v);
                }
            }
        } else {
            const std::int64_t stop = a.product_offsets[e + 1];
            for (std::int64_t t = a.product_offsets[e]; t < stop; ++t) {
                v = fma(a.product_coefficients[t] * W[a.product_left[t]], W[a.product_right[t]], v);
            }
        }
        W[e] = v;
    }
    double* __restrict__ row = a.output + i * a.feature_count;
    for (std::int64_t k = 0; k < a.feature_count; ++k) {
        row[k] = W[a.output_ids[k]];
    }
}

// ---------------------------------------------------------------- MLIP-2

struct Mlip2KernelArguments {
    const std::int32_t* numbers;
    const std::int64_t* offsets;
    const std::int32_t* neighbors;
    const std::int32_t* shifts;
    const double* vectors;
    const double* distances;
    const std::int32_t* species;
    std::int32_t species_count;
    std::int32_t basis_size;
    std::int32_t funcs_count;
    std::int32_t moments_count;
    double min_dist;
    double max_dist;
    double scaling;
    bool repulsive;
    const double* coefficients;
    const std::int32_t* basic;
    std::int64_t basic_count;
    const std::int32_t* times;
    std::int64_t times_count;
    const std::int32_t* mapping;
    std::int64_t feature_count;
    std::int64_t n_atoms;
    double* workspace;
    double* output;
};

static __global__ void mtp2_cuda_kernel(Mlip2KernelArguments a) {
    const std::int64_t i = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    const std::int32_t M = a.moments_count;
    if (i >= a.n_atoms || M < 1 || M > kMtpMaxSlots) {
        return;
    }
    const int si = species_index(a.numbers[i], a.species, a.species_count);
    if (si < 0) {
        return;
    }
    double* __restrict__ W = a.workspace + i * M;
    for (std::int32_t m = 0; m < M; ++m) {
        W[m] = 0.0;
    }
    double basis[kMlip2MaxBasis];
    double rad[kMlip2MaxRadial];
    for (int k = 0; k < kMlip2MaxBasis; ++k) {
        basis[k] = 0.0;
    }
    for (int f = 0; f < kMlip2MaxRadial; ++f) {
        rad[f] = 0.0;
    }
    const std::int32_t S = a.species_count;
    const std::int32_t B = a.basis_size;
    const std::int32_t R = a.funcs_count;
    const std::int64_t end = a.offsets[i + 1];
    for (std::int64_t p = a.offsets[i]; p < end; ++p) {
        const std::int32_t j = a.neighbors[p];
        if (is_home_self_pair(a.shifts, p, j, i)) {
            continue;
        }
        const double r = sqrt(a.distances[p] > 0.0 ? a.distances[p] : 0.0);
        if (r <= 0.0 || r > a.max_dist) {
            continue;
        }
        const int sj = species_index(a.numbers[j], a.species, S);
        if (sj < 0) {
            continue;
        }
        // Chebyshev basis; the repulsive form holds closer pairs at min_dist.
        const double rr = a.repulsive && r < a.min_dist ? a.min_dist : r;
        const double xi = (2.0 * rr - (a.min_dist + a.max_dist)) / (a.max_dist - a.min_dist);
        const double d = rr - a.max_dist;
        basis[0] = d * d;
        if (B >= 2) {
            basis[1] = d * (d * xi);
        }
        for (int k = 2; k < B; ++k) {
            basis[k] = 2.0 * xi * basis[k - 1] - basis[k - 2];
        }
        for (int k = 0; k < B; ++k) {
            basis[k] *= a.scaling;
        }
        const double* coefficients = a.coefficients + (static_cast<std::int64_t>(si) * S + sj) * R * B;
        for (int f = 0; f < R; ++f) {
            double sum = 0.0;
            for (int k = 0; k < B; ++k) {
                sum += coefficients[f * B + k] * basis[k];
            }
            rad[f] = sum;
        }
        const double x = a.vectors[3 * p];
        const double y = a.vectors[3 * p + 1];
        const double z = a.vectors[3 * p + 2];
        for (std::int64_t q = 0; q < a.basic_count; ++q) {
            const std::int32_t mu = a.basic[4 * q];
            if (mu < 0 || mu >= R) {
                continue;
            }
            const std::int32_t pa = a.basic[4 * q + 1];
            const std::int32_t pb = a.basic[4 * q + 2];
            const std::int32_t pc = a.basic[4 * q + 3];
            const double numerator = repeated_power(z, pc) * (repeated_power(y, pb) * (repeated_power(x, pa) * rad[mu]));
            const std::int64_t order = static_cast<std::int64_t>(pa) + pb + pc;
            W[q] += numerator / repeated_power(r, order);
        }
    }
    for (std::int64_t t = 0; t < a.times_count; ++t) {
        const std::int32_t first = a.times[4 * t];
        const std::int32_t second = a.times[4 * t + 1];
        const std::int32_t multiplicity = a.times[4 * t + 2];
        const std::int32_t target = a.times[4 * t + 3];
        if (first < 0 || first >= M || second < 0 || second >= M || target < 0 || target >= M) {
            continue;
        }
        W[target] = fma(W[first] * static_cast<double>(multiplicity), W[second], W[target]);
    }
    double* __restrict__ row = a.output + i * a.feature_count;
    row[0] = 1.0;
    for (std::int64_t k = 0; k + 1 < a.feature_count; ++k) {
        const std::int32_t id = a.mapping[k];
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

struct GenericKernelArguments {
    const std::int32_t* numbers;
    const std::int64_t* offsets;
    const std::int32_t* neighbors;
    const double* vectors;
    const double* distances;
    const std::int32_t* species;
    std::int32_t species_count;
    const std::int32_t* channel_species;
    const std::int32_t* channel_indices;
    std::int32_t channel_count;
    std::int32_t max_rank;
    double min_dist;
    double max_dist;
    std::int64_t feature_count;
    std::int64_t n_atoms;
    std::int64_t components;  // W
    std::int32_t basis_size;
    double* workspace;
    double* output;
};

// The per-thread tables hold max_rank <= MaxRank and B <= MaxBasis.
template <int MaxRank, int MaxBasis>
static __global__ void generic_moment_kernel(GenericKernelArguments a) {
    const std::int64_t i = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i >= a.n_atoms) {
        return;
    }
    const std::int32_t C = a.channel_count;
    const std::int64_t W = a.components;
    const std::int32_t max_rank = a.max_rank;
    const std::int32_t B = a.basis_size > 1 ? a.basis_size : 1;
    double* __restrict__ moments = a.workspace + i * C * W;
    for (std::int64_t e = 0; e < C * W; ++e) {
        moments[e] = 0.0;
    }
    // Tensor powers of the unit vector, rank after rank: component e of rank
    // nu is u[d_0] u[d_1] ... u[d_(nu-1)] with d_p the p-th base-3 digit of e.
    double powers[generic_components(MaxRank)];
    double chebyshev[MaxBasis];
    const double span = a.max_dist - a.min_dist > 1e-12 ? a.max_dist - a.min_dist : 1e-12;
    const std::int64_t end = a.offsets[i + 1];
    for (std::int64_t p = a.offsets[i]; p < end; ++p) {
        const double r = sqrt(a.distances[p] > 0.0 ? a.distances[p] : 0.0);
        if (r < a.min_dist || r > a.max_dist || r < 1e-12) {
            continue;
        }
        const int sj = species_index(a.numbers[a.neighbors[p]], a.species, a.species_count);
        if (sj < 0) {
            continue;
        }
        const double t = (r - a.min_dist) / span;
        const double fc = (cos(kPi * t) + 1.0) / 2.0;
        const double xh = 2.0 * t - 1.0;
        const double inverse = 1.0 / r;
        const double u[3] = {a.vectors[3 * p] * inverse, a.vectors[3 * p + 1] * inverse,
                             a.vectors[3 * p + 2] * inverse};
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
            if (a.channel_species[c] != sj) {
                continue;
            }
            const std::int32_t f = a.channel_indices[c] / B;
            const std::int32_t k = a.channel_indices[c] % B;
            const double radial = fc * fc * (f == 0 ? 1.0 : pow(t, static_cast<double>(f))) * chebyshev[k];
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
    double* __restrict__ row = a.output + i * a.feature_count;
    int nu = 0;
    std::int32_t c1 = 0;
    std::int32_t c2 = 0;
    std::int64_t rank_offset = 0;  // offset of rank nu
    std::int64_t rank_width = 1;   // 3^nu
    for (std::int64_t q = 0; q < a.feature_count; ++q) {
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
    Mlip4KernelArguments a{};
    a.species = rows.upload(params.species, "could not upload MLIP-4 species");
    a.parameters = rows.upload(params.model_parameters, "could not upload MLIP-4 radial parameters");
    a.recursive = rows.upload(params.radial_recursive, "could not upload MLIP-4 radial recurrence");
    a.vdw = rows.upload(params.radial_vdw_params, "could not upload MLIP-4 damped radial parameters");
    a.moments = rows.upload(params.moments, "could not upload MLIP-4 moments");
    a.kinds = rows.upload(params.eval_kinds, "could not upload MLIP-4 evaluator kinds");
    a.linear_ids = rows.upload(params.eval_linear_ids, "could not upload MLIP-4 linear evaluator ids");
    a.linear_coefficients =
        rows.upload(params.eval_linear_coefficients, "could not upload MLIP-4 linear evaluator coefficients");
    a.product_offsets = rows.upload(params.eval_product_offsets, "could not upload MLIP-4 product evaluator offsets");
    if (!params.eval_product_left.empty()) {
        a.product_left = rows.upload(params.eval_product_left, "could not upload MLIP-4 product evaluator left ids");
        a.product_right = rows.upload(params.eval_product_right, "could not upload MLIP-4 product evaluator right ids");
        a.product_coefficients =
            rows.upload(params.eval_product_coefficients, "could not upload MLIP-4 product evaluator coefficients");
    }
    a.output_ids = rows.upload(params.scalar_output_ids, "could not upload MLIP-4 scalar output ids");
    const std::int64_t E = static_cast<std::int64_t>(params.eval_kinds.size());
    a.output = rows.clear_output("could not clear MLIP-4 MTP output");
    a.workspace = static_cast<double*>(rows.workspace(workspace_bytes(E, rows.atoms())));
    const NeighborGraph& graph = rows.graph();
    a.numbers = rows.batch().numbers.data();
    a.offsets = graph.offsets.data();
    a.neighbors = graph.neighbors.data();
    a.shifts = graph.shifts.data();
    a.vectors = graph.vectors.data();
    a.distances = graph.distances.data();
    a.species_count = static_cast<std::int32_t>(params.species.size());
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
    a.n_atoms = rows.atoms();
    ORBELIX_LAUNCH_ATOM_ROWS(rows, mtp4_cuda_kernel, "MLIP-4 MTP CUDA kernel launch failed", a);
    return rows.download();
}

HostOutput compute_mtp_mlip2(DeviceCall& call, const Mlip2Params& params) {
    AtomRowsCall rows(call, params.feature_count);
    rows.build_graph(params.max_dist);
    Mlip2KernelArguments a{};
    a.species = rows.upload(params.species, "could not upload MLIP-2 species");
    a.coefficients = rows.upload(params.radial_coefficients, "could not upload MLIP-2 radial coefficients");
    a.basic = rows.upload(params.basic, "could not upload MLIP-2 basic indices");
    a.times = rows.upload(params.times, "could not upload MLIP-2 product indices");
    a.mapping = rows.upload(params.mapping, "could not upload MLIP-2 moment mapping");
    a.output = rows.clear_output("could not clear MLIP-2 MTP output");
    a.workspace = static_cast<double*>(rows.workspace(workspace_bytes(params.moments_count, rows.atoms())));
    const NeighborGraph& graph = rows.graph();
    a.numbers = rows.batch().numbers.data();
    a.offsets = graph.offsets.data();
    a.neighbors = graph.neighbors.data();
    a.shifts = graph.shifts.data();
    a.vectors = graph.vectors.data();
    a.distances = graph.distances.data();
    a.species_count = static_cast<std::int32_t>(params.species.size());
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
    a.n_atoms = rows.atoms();
    ORBELIX_LAUNCH_ATOM_ROWS(rows, mtp2_cuda_kernel, "MLIP-2 MTP CUDA kernel launch failed", a);
    return rows.download();
}

HostOutput compute_generic_moments(DeviceCall& call, const GenericMomentParams& params) {
    const std::int64_t C = static_cast<std::int64_t>(params.channel_species.size());
    const std::int64_t W = generic_moment_components(params.max_rank);
    AtomRowsCall rows(call, params.feature_count);
    rows.build_graph(params.max_dist);
    GenericKernelArguments a{};
    a.species = rows.upload(params.species, "could not upload generic descriptor species");
    a.channel_species = rows.upload(params.channel_species, "could not upload generic descriptor channel species");
    a.channel_indices = rows.upload(params.channel_indices, "could not upload generic descriptor channel indices");
    a.output = rows.clear_output("could not clear generic CUDA descriptor output");
    a.workspace = static_cast<double*>(rows.workspace(workspace_bytes(saturating_product(C, W), rows.atoms())));
    const NeighborGraph& graph = rows.graph();
    a.numbers = rows.batch().numbers.data();
    a.offsets = graph.offsets.data();
    a.neighbors = graph.neighbors.data();
    a.vectors = graph.vectors.data();
    a.distances = graph.distances.data();
    a.species_count = static_cast<std::int32_t>(params.species.size());
    a.channel_count = static_cast<std::int32_t>(C);
    a.max_rank = params.max_rank;
    a.min_dist = params.min_dist;
    a.max_dist = params.max_dist;
    a.feature_count = params.feature_count;
    a.n_atoms = rows.atoms();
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
