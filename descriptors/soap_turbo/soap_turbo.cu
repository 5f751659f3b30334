#include "descriptors/soap_turbo/soap_turbo.h"

#include <cuda_runtime.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "descriptors/atom_rows/atom_rows.h"
#include "descriptors/order_dispatch/order_dispatch.h"
#include "math/checked.h"
#include "math/complex_harmonics.h"
#include "math/scalar.h"
#include "descriptors/soap_turbo/soap_turbo_radial.h"

namespace orbelix::cuda {

namespace {

constexpr double kFourPi = 12.566370614359172;
constexpr double kSqrtTwo = 1.4142135623730951;
// Instances of the kernel by the largest l_max they hold; the default
// (l_max 6) takes the smallest.
using SoapTurboDegreeBounds = OrderBounds<8, kSoapTurboMaxDegree>;

// The device copies of the prepared basis, layout and compression map.
struct SoapTurboTables {
    ReadOnly<std::int32_t> alpha_max;
    ReadOnly<std::int32_t> channel_offsets;
    ReadOnly<std::int32_t> central_mask;
    ReadOnly<double> radial_widths;
    ReadOnly<double> radial_scaling;
    ReadOnly<double> angular_widths;
    ReadOnly<double> angular_scaling;
    ReadOnly<double> amplitudes;
    ReadOnly<double> center_weights;
    ReadOnly<double> transforms;        // per species in order, alpha^2 values each
    ReadOnly<double> gaussian_columns;  // per species in order, alpha values each; null without gauss
    ReadOnly<std::int64_t> compression_offsets;  // null when the map is not used
    ReadOnly<std::int64_t> compression_sources;
    ReadOnly<double> compression_factors;
};

constexpr auto kSoapTurboTables = table_set(
    table(&SoapTurboParams::alpha_max, &SoapTurboTables::alpha_max, "could not upload SOAPTurbo alpha_max"),
    table(&SoapTurboParams::channel_offsets, &SoapTurboTables::channel_offsets,
          "could not upload SOAPTurbo channel offsets"),
    table(&SoapTurboParams::central_allowed, &SoapTurboTables::central_mask, "could not upload SOAPTurbo central mask"),
    table(&SoapTurboParams::atom_sigma_r, &SoapTurboTables::radial_widths, "could not upload SOAPTurbo radial widths"),
    table(&SoapTurboParams::atom_sigma_r_scaling, &SoapTurboTables::radial_scaling,
          "could not upload SOAPTurbo radial scaling"),
    table(&SoapTurboParams::atom_sigma_t, &SoapTurboTables::angular_widths, "could not upload SOAPTurbo angular widths"),
    table(&SoapTurboParams::atom_sigma_t_scaling, &SoapTurboTables::angular_scaling,
          "could not upload SOAPTurbo angular scaling"),
    table(&SoapTurboParams::amplitude_scaling, &SoapTurboTables::amplitudes, "could not upload SOAPTurbo amplitudes"),
    table(&SoapTurboParams::central_weight, &SoapTurboTables::center_weights,
          "could not upload SOAPTurbo center weights"),
    table(&SoapTurboParams::basis_transforms, &SoapTurboTables::transforms,
          "could not upload SOAPTurbo radial transforms"),
    table(&SoapTurboParams::gaussian_columns, &SoapTurboTables::gaussian_columns,
          "could not upload SOAPTurbo Gaussian column"),
    table(&SoapTurboParams::compression_offsets, &SoapTurboTables::compression_offsets,
          "could not upload SOAPTurbo compression offsets"),
    table(&SoapTurboParams::compression_sources, &SoapTurboTables::compression_sources,
          "could not upload SOAPTurbo compression sources"),
    table(&SoapTurboParams::compression_factors, &SoapTurboTables::compression_factors,
          "could not upload SOAPTurbo compression factors"));

struct SoapTurboKernelArgs {
    AtomFrame frame;
    SoapTurboTables tables;
    SoapTurboRadialSetup setup;
    std::int32_t l_max;
    std::int64_t channels;  // C
    std::int64_t packed;    // K
    std::int64_t dense;     // D
    std::int64_t features;  // Q
    // C K complex coefficients per atom: the real and imaginary parts of
    // complex element e of atom i at (2e) N + i and (2e + 1) N + i, so the
    // threads of a warp touch consecutive doubles.
    double* workspace;
    double* dense_scratch;  // D values per atom, value t of atom i at t N + i; null when unused
    double* output;         // N x Q
};

// The basis of species s; its transform follows those of the species before it.
// The transform and the channel offsets are read through their plain
// pointers: with read-only loads of them ptxas spills soap_turbo_cuda_kernel
// (it settles on fewer registers), the other tables and the frame keep theirs.
__device__ __forceinline__ SoapTurboSpeciesBasis<const double*> species_basis(const SoapTurboTables& t, int s) {
    std::int64_t start = 0;
    for (int before = 0; before < s; ++before) {
        start += static_cast<std::int64_t>(t.alpha_max[before]) * t.alpha_max[before];
    }
    return SoapTurboSpeciesBasis<const double*>{t.alpha_max[s], t.radial_widths[s], t.radial_scaling[s],
                                                t.amplitudes[s], t.transforms.get() + start};
}

// Start of species s' Gaussian column: after the columns of the species before it.
__device__ __forceinline__ std::int64_t column_start(const SoapTurboTables& t, int s) {
    std::int64_t start = 0;
    for (int before = 0; before < s; ++before) {
        start += t.alpha_max[before];
    }
    return start;
}

// The per-thread tables hold l_max <= MaxDegree.
template <int MaxDegree>
__global__ void __launch_bounds__(kAtomRowsBlock) soap_turbo_cuda_kernel(const SoapTurboKernelArgs args) {
    const AtomFrame& f = args.frame;
    const SoapTurboTables& t = args.tables;
    const std::int64_t i = thread_item();
    if (i >= f.atoms) {
        return;
    }
    const int s_c = frame_species(f, i);
    if (s_c < 0 || !t.central_mask || t.central_mask[s_c] == 0) {
        return;
    }
    const std::int64_t N = f.atoms;
    const std::int64_t K = args.packed;
    const int l_max = args.l_max;
    double* c = args.workspace + i;  // part q (2 per complex element) at c[q N]
    const std::int64_t parts = 2 * args.channels * K;
    for (std::int64_t q = 0; q < parts; ++q) {
        c[q * N] = 0.0;
    }

    const double rc = args.setup.rcut_hard;
    double R[kSoapTurboMaxAlpha];
    // The centre's own density.
    {
        const auto basis = species_basis(t, s_c);
        const double weight = t.center_weights[s_c];
        const std::int64_t first = t.channel_offsets.get()[s_c];
        if (args.setup.gauss) {
            if (weight != 0.0) {
                soap_turbo_central_gaussian(args.setup, basis, t.angular_widths[s_c], weight,
                                            t.gaussian_columns + column_start(t, s_c), R);
                for (int n = 0; n < basis.alpha; ++n) {
                    c[2 * (first + n) * K * N] += R[n];
                }
            }
        } else if (soap_turbo_radial_coefficients(0.0, args.setup, basis, weight, R)) {
            // At r = 0 only (l, m) = (0, 0) is non-zero: (rc / sigma_t)^2 Y_00.
            const double sigma_t = t.angular_widths[s_c];
            const double angular = rc * rc / (sigma_t * sigma_t) * kHarmonicY00;
            for (int n = 0; n < basis.alpha; ++n) {
                c[2 * (first + n) * K * N] += kFourPi * R[n] * angular;
            }
        }
    }

    double2 A[complex_harmonics_half_size(MaxDegree)];
    double iota[MaxDegree + 1];
    const int packed_used = (l_max + 1) * (l_max + 2) / 2;
    for (const FramePair pair : frame_pairs(f, i)) {
        const int s_j = frame_species(f, pair.atom);
        if (s_j < 0) {
            continue;
        }
        const double r = pair.r();
        if (!(r < rc)) {
            continue;
        }
        const auto basis = species_basis(t, s_j);
        if (!soap_turbo_radial_coefficients(r, args.setup, basis, 1.0, R)) {
            continue;
        }
        const double sigma_t = t.angular_widths[s_j] + t.angular_scaling[s_j] * r;
        // cos theta from the pair distance; the azimuth phi = atan2(y, x)
        // through its cosine and sine x / hypot(x, y), y / hypot(x, y) (phi = 0
        // on the z axis, where sin theta = 0 removes every m > 0 anyway).
        HarmonicAngles angles{1.0, 0.0, 1.0, 0.0};
        if (r >= 1e-14) {
            const auto v = f.vectors + 3 * pair.index;
            const double x = v[0];
            const double y = v[1];
            angles.cos_theta = fmin(1.0, fmax(-1.0, v[2] / r));
            const double planar = hypot(x, y);
            if (planar > 0.0) {
                angles.cos_phi = x / planar;
                angles.sin_phi = y / planar;
            }
        }
        angles.sin_theta = sqrt(fmax(0.0, 1.0 - angles.cos_theta * angles.cos_theta));
        complex_harmonics_half(l_max, angles, true, A);
        soap_turbo_scaled_bessel(l_max, r / sigma_t, iota);
        const double scale = rc * rc / (sigma_t * sigma_t);
        for (int l = 0, k = 0; l <= l_max; ++l) {
            const double factor = scale * iota[l];
            for (int m = 0; m <= l; ++m, ++k) {
                A[k].x *= factor;
                A[k].y *= factor;
            }
        }
        const std::int64_t first = t.channel_offsets.get()[s_j];
        for (int n = 0; n < basis.alpha; ++n) {
            const double weight = kFourPi * R[n];
            double* channel = c + 2 * (first + n) * K * N;
            for (int k = 0; k < packed_used; ++k) {
                channel[(2 * k) * N] += weight * A[k].x;
                channel[(2 * k + 1) * N] += weight * A[k].y;
            }
        }
    }

    // Power spectrum of channel pairs, l fastest.
    double* row = args.output + i * args.features;
    const bool scratch = args.dense > 0 && static_cast<bool>(t.compression_offsets);
    const std::int64_t dest_stride = scratch ? N : 1;
    double* dest = scratch ? args.dense_scratch + i : row;
    std::int64_t column = 0;
    for (std::int64_t ca = 0; ca < args.channels; ++ca) {
        const double* u = c + 2 * ca * K * N;
        for (std::int64_t cb = ca; cb < args.channels; ++cb) {
            const double* v = c + 2 * cb * K * N;
            const double factor = ca == cb ? 1.0 : kSqrtTwo;
            for (int l = 0; l <= l_max; ++l) {
                const std::int64_t k0 = l * (l + 1) / 2;
                double sum = u[(2 * k0) * N] * v[(2 * k0) * N] + u[(2 * k0 + 1) * N] * v[(2 * k0 + 1) * N];
                for (int m = 1; m <= l; ++m) {
                    const std::int64_t k = k0 + m;
                    sum += 2.0 * (u[(2 * k) * N] * v[(2 * k) * N] + u[(2 * k + 1) * N] * v[(2 * k + 1) * N]);
                }
                dest[column * dest_stride] = factor * sum;
                ++column;
            }
        }
    }

    if (scratch) {
        if (args.features != args.dense) {
            for (std::int64_t q = 0; q < args.features; ++q) {
                double value = 0.0;
                for (std::int64_t e = t.compression_offsets[q]; e < t.compression_offsets[q + 1]; ++e) {
                    value += t.compression_factors[e] * dest[t.compression_sources[e] * N];
                }
                row[q] = value;
            }
        } else {
            for (std::int64_t q = 0; q < args.features; ++q) {
                row[q] = dest[q * N];
            }
        }
    }

    double norm = 0.0;
    for (std::int64_t q = 0; q < args.features; ++q) {
        norm += row[q] * row[q];
    }
    norm = sqrt(norm);
    if (norm >= 1e-5) {
        for (std::int64_t q = 0; q < args.features; ++q) {
            row[q] /= norm;
        }
    }
}

}  // namespace

HostOutput compute_soap_turbo(DeviceCall& call, const SoapTurboParams& params) {
    AtomRowsCall rows(call, params.features);
    rows.build_graph(params.rcut_hard);
    SoapTurboKernelArgs args{};
    args.frame = rows.frame(params.species, "could not upload SOAPTurbo species");
    args.tables = rows.upload_set(params, kSoapTurboTables);

    const std::int64_t N = rows.atoms();
    double* output = rows.clear_output("could not clear SOAPTurbo output");
    // E = 2 K C doubles per atom, then in compressed mode N D scratch values.
    const char* too_large = "SOAPTurbo CUDA workspace is too large";
    constexpr std::uint64_t kLimit = std::uint64_t{1} << 61;
    const auto per_atom = static_cast<std::uint64_t>(2 * params.packed * params.channels);
    const std::uint64_t blocks = checked_product<std::uint64_t>(per_atom, static_cast<std::uint64_t>(N), too_large);
    std::uint64_t total = blocks;
    if (params.compressed) {
        total = checked_sum<std::uint64_t>(
            blocks,
            checked_product<std::uint64_t>(static_cast<std::uint64_t>(N), static_cast<std::uint64_t>(params.dense),
                                           too_large),
            too_large);
    }
    if (total >= kLimit) {
        throw CudaOutOfMemory(too_large);
    }
    auto* workspace = static_cast<double*>(rows.workspace(total * sizeof(double)));

    if (!params.compressed) {
        args.tables.compression_offsets = {};
    }
    args.setup = SoapTurboRadialSetup{params.rcut_hard, params.rcut_soft / params.rcut_hard, params.nf,
                                      params.radial_enhancement, params.gauss};
    args.l_max = params.l_max;
    args.channels = params.channels;
    args.packed = params.packed;
    args.dense = params.dense;
    args.features = params.features;
    args.workspace = workspace;
    args.dense_scratch = params.compressed && workspace != nullptr ? workspace + blocks : nullptr;
    args.output = output;
    launch_for_order(params.l_max, SoapTurboDegreeBounds{}, [&](auto degree_bound) {
        constexpr int L = decltype(degree_bound)::value;
        ORBELIX_LAUNCH_ATOM_ROWS(rows, (soap_turbo_cuda_kernel<L>), "SOAPTurbo CUDA kernel launch failed", args);
    });
    return rows.download();
}

}  // namespace orbelix::cuda
