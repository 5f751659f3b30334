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

// The device copies of the payload's tables.
struct AceTables {
    ReadOnly<std::int32_t> base_species;
    ReadOnly<std::int32_t> base_radial;
    ReadOnly<std::int32_t> base_angular;
    ReadOnly<std::int32_t> base_magnetic;
    ReadOnly<double> radial_a;
    ReadOnly<double> radial_b;
    ReadOnly<double> radial_c;
    ReadOnly<std::int64_t> center_feature_offsets;
    ReadOnly<std::int64_t> feature_term_offsets;
    ReadOnly<std::int64_t> term_channel_offsets;
    ReadOnly<std::int32_t> term_channels;
    ReadOnly<double> term_coefficients;
};

constexpr auto kAceTables = table_set(
    table(&AceParams::base_species, &AceTables::base_species, "could not upload ACE base species"),
    table(&AceParams::base_radial, &AceTables::base_radial, "could not upload ACE base radial indices"),
    table(&AceParams::base_angular, &AceTables::base_angular, "could not upload ACE base angular indices"),
    table(&AceParams::base_magnetic, &AceTables::base_magnetic, "could not upload ACE magnetic indices"),
    table(&AceParams::radial_a, &AceTables::radial_a, "could not upload ACE radial recurrence"),
    table(&AceParams::radial_b, &AceTables::radial_b, "could not upload ACE radial recurrence offset"),
    table(&AceParams::radial_c, &AceTables::radial_c, "could not upload ACE radial recurrence second offset"),
    table(&AceParams::center_feature_offsets, &AceTables::center_feature_offsets,
          "could not upload ACE center feature offsets"),
    table(&AceParams::feature_term_offsets, &AceTables::feature_term_offsets,
          "could not upload ACE feature term offsets"),
    table(&AceParams::term_channel_offsets, &AceTables::term_channel_offsets,
          "could not upload ACE term channel offsets"),
    table(&AceParams::term_channels, &AceTables::term_channels, "could not upload ACE term channels"),
    table(&AceParams::term_coefficients, &AceTables::term_coefficients, "could not upload ACE term coefficients"));

struct AceKernelArgs {
    AtomFrame frame;
    AceTables tables;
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
    std::int64_t feature_count;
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
static __global__ void __launch_bounds__(64) ace_cuda_kernel(AceKernelArgs args) {
    const AtomFrame& f = args.frame;
    const AceTables& t = args.tables;
    const std::int64_t i = thread_item();
    const std::int64_t K = args.basis_count;
    if (i >= f.atoms || K > kAceMaxBasis) {
        return;
    }
    const int si = frame_species(f, i);
    if (si < 0) {
        return;
    }
    double2* __restrict__ A = args.workspace + i * K;
    for (std::int64_t b = 0; b < K; ++b) {
        A[b] = make_double2(0.0, 0.0);
    }
    double radial[MaxRadial];
    double2 harmonics[complex_harmonics_full_size(MaxAngular)];
    const std::int32_t n_max = args.max_radial;
    for (const FramePair pair : frame_pairs(f, i)) {
        const double r = pair.r();
        if (r <= 0.0) {
            continue;
        }
        const int sj = frame_species(f, pair.atom);
        if (sj < 0) {
            continue;
        }
        // Radial functions of the transformed distance inside the envelope
        // window; a pair outside an active window adds nothing.
        const double x = pow((args.trans_a + args.r0) / (args.trans_a + r), args.trans_p);
        if ((args.p_left > 0 && x < args.t_left) || (args.p_right > 0 && x > args.t_right)) {
            continue;
        }
        const double envelope = envelope_factor(x - args.t_left, args.p_left) * envelope_factor(x - args.t_right, args.p_right);
        radial[0] = t.radial_a[0] * envelope;
        if (n_max >= 2) {
            radial[1] = fma(x, t.radial_a[1], t.radial_b[1]) * radial[0];
        }
        for (int n = 2; n < n_max; ++n) {
            radial[n] = fma(fma(x, t.radial_a[n], t.radial_b[n]), radial[n - 1], t.radial_c[n] * radial[n - 2]);
        }
        const auto v = f.vectors + 3 * pair.index;
        complex_direction_harmonics(args.max_angular, v[0], v[1], v[2], /*clamp_cos_theta=*/true, harmonics);
        for (std::int64_t b = 0; b < K; ++b) {
            const std::int32_t n = t.base_radial[b];
            if (t.base_species[b] != sj || n < 1 || n > n_max) {
                continue;
            }
            const std::int32_t l = t.base_angular[b];
            const double2 y = harmonics[l * l + l + t.base_magnetic[b]];
            const double value = radial[n - 1];
            A[b] = make_double2(fma(y.x, value, A[b].x), fma(y.y, value, A[b].y));
        }
    }
    // Features of the centre species: columns 0 .. count - 1 of the row.
    const std::int64_t first = t.center_feature_offsets[si];
    const std::int64_t last = t.center_feature_offsets[si + 1];
    double* __restrict__ row = args.output + i * args.feature_count;
    for (std::int64_t q = first; q < last; ++q) {
        double value = 0.0;
        const std::int64_t term_end = t.feature_term_offsets[q + 1];
        for (std::int64_t term = t.feature_term_offsets[q]; term < term_end; ++term) {
            double re = t.term_coefficients[term];
            double im = 0.0;
            const std::int64_t slot_end = t.term_channel_offsets[term + 1];
            for (std::int64_t c = t.term_channel_offsets[term]; c < slot_end; ++c) {
                const double2 factor = A[t.term_channels[c]];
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

    AceKernelArgs a{};
    a.frame = rows.frame(params.species, "could not upload ACE species");
    a.tables = rows.upload_set(params, kAceTables);
    a.output = rows.clear_output("could not clear ACE output");
    a.workspace = static_cast<double2*>(rows.workspace(checked_product<std::uint64_t>(
        checked_product<std::uint64_t>(static_cast<std::uint64_t>(K), static_cast<std::uint64_t>(rows.atoms()),
                                       "requested CUDA output buffer is too large"),
        2 * sizeof(double), "requested CUDA output buffer is too large")));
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
