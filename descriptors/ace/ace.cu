// "ACE": one thread per atom accumulates the atom's A-basis over its sorted
// neighbour row in its own block of the execution context's workspace, then
// writes the features of its centre species into its output row.
#include "descriptors/ace/ace.h"

#include <cuda_runtime.h>

#include <cstdint>
#include <vector>

#include "descriptors/atom_rows/atom_rows.h"
#include "descriptors/order_dispatch/order_dispatch.h"
#include "math/complex_harmonics.h"
#include "math/scalar.h"

namespace orbelix::cuda {

namespace {

struct AceKernelArguments {
    const std::int32_t* numbers;
    const std::int64_t* offsets;
    const std::int32_t* neighbors;
    const std::int32_t* shifts;
    const double* vectors;
    const double* distances;
    const std::int32_t* species;
    std::int32_t species_count;
    const std::int32_t* base_species;
    const std::int32_t* base_radial;
    const std::int32_t* base_angular;
    const std::int32_t* base_magnetic;
    std::int64_t basis_count;  // K
    std::int32_t max_radial;   // n_max
    std::int32_t max_angular;  // L
    double trans_a;
    double trans_p;
    double r0;
    double t_left;
    double t_right;
    std::int32_t p_left;
    std::int32_t p_right;
    const double* radial_a;
    const double* radial_b;
    const double* radial_c;
    const std::int64_t* center_feature_offsets;
    const std::int64_t* feature_term_offsets;
    const std::int64_t* term_channel_offsets;
    const std::int32_t* term_channels;
    const double* term_coefficients;
    std::int64_t feature_count;
    std::int64_t n_atoms;
    double2* workspace;  // K complex values per atom
    double* output;
};

// Instances of the kernel by the largest n_max and L they hold; a basis of
// up to 16 radial functions and degree 8 takes the smallest.
using AceRadialBounds = OrderBounds<16, kAceMaxRadial>;
using AceAngularBounds = OrderBounds<8, kAceMaxAngular>;

// base^exponent for an integer exponent; 1 when the exponent is 0 or the
// base is 1 (a negative base keeps its sign for odd exponents).
__device__ __forceinline__ double envelope_factor(double base, std::int32_t exponent) {
    if (exponent == 0 || base == 1.0) {
        return 1.0;
    }
    return pow(base, static_cast<double>(exponent));
}

// The per-thread scratch holds n_max <= MaxRadial and L <= MaxAngular.
template <int MaxRadial, int MaxAngular>
static __global__ void __launch_bounds__(64) ace_cuda_kernel(AceKernelArguments a) {
    const std::int64_t i = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    const std::int64_t K = a.basis_count;
    if (i >= a.n_atoms || K > kAceMaxBasis) {
        return;
    }
    const int si = species_index(a.numbers[i], a.species, a.species_count);
    if (si < 0) {
        return;
    }
    double2* __restrict__ A = a.workspace + i * K;
    for (std::int64_t b = 0; b < K; ++b) {
        A[b] = make_double2(0.0, 0.0);
    }
    double radial[MaxRadial];
    double2 harmonics[complex_harmonics_full_size(MaxAngular)];
    const std::int32_t n_max = a.max_radial;
    const std::int64_t end = a.offsets[i + 1];
    for (std::int64_t p = a.offsets[i]; p < end; ++p) {
        const std::int32_t j = a.neighbors[p];
        if (j == i && a.shifts[3 * p] == 0 && a.shifts[3 * p + 1] == 0 && a.shifts[3 * p + 2] == 0) {
            continue;
        }
        const double r = sqrt(a.distances[p] > 0.0 ? a.distances[p] : 0.0);
        if (r <= 0.0) {
            continue;
        }
        const int sj = species_index(a.numbers[j], a.species, a.species_count);
        if (sj < 0) {
            continue;
        }
        // Radial functions of the transformed distance inside the envelope
        // window; a pair outside an active window adds nothing.
        const double x = pow((a.trans_a + a.r0) / (a.trans_a + r), a.trans_p);
        if ((a.p_left > 0 && x < a.t_left) || (a.p_right > 0 && x > a.t_right)) {
            continue;
        }
        const double envelope = envelope_factor(x - a.t_left, a.p_left) * envelope_factor(x - a.t_right, a.p_right);
        radial[0] = a.radial_a[0] * envelope;
        if (n_max >= 2) {
            radial[1] = fma(x, a.radial_a[1], a.radial_b[1]) * radial[0];
        }
        for (int n = 2; n < n_max; ++n) {
            radial[n] = fma(fma(x, a.radial_a[n], a.radial_b[n]), radial[n - 1], a.radial_c[n] * radial[n - 2]);
        }
        complex_direction_harmonics(a.max_angular, a.vectors[3 * p], a.vectors[3 * p + 1], a.vectors[3 * p + 2],
                                    /*clamp_cos_theta=*/true, harmonics);
        for (std::int64_t b = 0; b < K; ++b) {
            const std::int32_t n = a.base_radial[b];
            if (a.base_species[b] != sj || n < 1 || n > n_max) {
                continue;
            }
            const std::int32_t l = a.base_angular[b];
            const double2 y = harmonics[l * l + l + a.base_magnetic[b]];
            const double value = radial[n - 1];
            A[b] = make_double2(fma(y.x, value, A[b].x), fma(y.y, value, A[b].y));
        }
    }
    // Features of the centre species: columns 0 .. count - 1 of the row.
    const std::int64_t first = a.center_feature_offsets[si];
    const std::int64_t last = a.center_feature_offsets[si + 1];
    double* __restrict__ row = a.output + i * a.feature_count;
    for (std::int64_t q = first; q < last; ++q) {
        double value = 0.0;
        const std::int64_t term_end = a.feature_term_offsets[q + 1];
        for (std::int64_t t = a.feature_term_offsets[q]; t < term_end; ++t) {
            double re = a.term_coefficients[t];
            double im = 0.0;
            const std::int64_t slot_end = a.term_channel_offsets[t + 1];
            for (std::int64_t c = a.term_channel_offsets[t]; c < slot_end; ++c) {
                const double2 factor = A[a.term_channels[c]];
                const double next_re = re * factor.x - im * factor.y;
                im = fma(re, factor.y, im * factor.x);
                re = next_re;
            }
            value += re;
        }
        row[q - first] = value;
    }
}

}  // namespace

HostOutput compute_ace(DeviceCall& call, const AceParams& params) {
    const std::int64_t K = static_cast<std::int64_t>(params.base_species.size());
    AtomRowsCall rows(call, params.feature_count);
    rows.build_graph(params.rcut);

    AceKernelArguments a{};
    a.species = rows.upload(params.species, "could not upload ACE species");
    a.base_species = rows.upload(params.base_species, "could not upload ACE base species");
    a.base_radial = rows.upload(params.base_radial, "could not upload ACE base radial indices");
    a.base_angular = rows.upload(params.base_angular, "could not upload ACE base angular indices");
    a.base_magnetic = rows.upload(params.base_magnetic, "could not upload ACE magnetic indices");
    a.radial_a = rows.upload(params.radial_a, "could not upload ACE radial recurrence");
    a.radial_b = rows.upload(params.radial_b, "could not upload ACE radial recurrence offset");
    a.radial_c = rows.upload(params.radial_c, "could not upload ACE radial recurrence second offset");
    a.center_feature_offsets = rows.upload(params.center_feature_offsets, "could not upload ACE center feature offsets");
    a.feature_term_offsets = rows.upload(params.feature_term_offsets, "could not upload ACE feature term offsets");
    a.term_channel_offsets = rows.upload(params.term_channel_offsets, "could not upload ACE term channel offsets");
    a.term_channels = rows.upload(params.term_channels, "could not upload ACE term channels");
    a.term_coefficients = rows.upload(params.term_coefficients, "could not upload ACE term coefficients");

    a.output = rows.clear_output("could not clear ACE output");
    a.workspace = static_cast<double2*>(rows.workspace(checked_product<std::uint64_t>(
        checked_product<std::uint64_t>(static_cast<std::uint64_t>(K), static_cast<std::uint64_t>(rows.atoms()),
                                       "requested CUDA output buffer is too large"),
        2 * sizeof(double), "requested CUDA output buffer is too large")));
    a.numbers = rows.batch().numbers.data();
    a.offsets = rows.graph().offsets.data();
    a.neighbors = rows.graph().neighbors.data();
    a.shifts = rows.graph().shifts.data();
    a.vectors = rows.graph().vectors.data();
    a.distances = rows.graph().distances.data();
    a.species_count = static_cast<std::int32_t>(params.species.size());
    a.basis_count = K;
    a.max_radial = params.max_radial;
    a.max_angular = params.max_angular;
    a.trans_a = params.trans_a;
    a.trans_p = params.trans_p;
    a.r0 = params.r0;
    a.t_left = params.t_left;
    a.t_right = params.t_right;
    a.p_left = params.p_left;
    a.p_right = params.p_right;
    a.feature_count = params.feature_count;
    a.n_atoms = rows.atoms();
    launch_for_order(params.max_radial, AceRadialBounds{}, [&](auto radial_bound) {
        launch_for_order(params.max_angular, AceAngularBounds{}, [&](auto angular_bound) {
            constexpr int N = decltype(radial_bound)::value;
            constexpr int L = decltype(angular_bound)::value;
            ORBELIX_LAUNCH_ATOM_ROWS(rows, (ace_cuda_kernel<N, L>), "ACE CUDA kernel launch failed", a);
        });
    });
    return rows.download();
}

}  // namespace orbelix::cuda
