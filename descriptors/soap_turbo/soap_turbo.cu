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
#include "math/soap_turbo_radial.h"

namespace orbelix::cuda {

namespace {

constexpr double kFourPi = 12.566370614359172;
constexpr double kSqrtTwo = 1.4142135623730951;
// Instances of the kernel by the largest l_max they hold; the default
// (l_max 6) takes the smallest.
using SoapTurboDegreeBounds = OrderBounds<8, kSoapTurboMaxDegree>;

struct SoapTurboKernelArgs {
    const std::int32_t* numbers;
    const std::int64_t* offsets;
    const std::int32_t* neighbors;
    const std::int32_t* shifts;
    const double* vectors;
    const double* distances;
    const std::int32_t* species;
    std::int32_t species_count;
    const std::int32_t* alpha_max;
    const std::int32_t* channel_offsets;
    const std::int32_t* central_mask;
    const double* radial_widths;
    const double* radial_scaling;
    const double* angular_widths;
    const double* angular_scaling;
    const double* amplitudes;
    const double* center_weights;
    const double* transforms;        // per species in order, alpha^2 values each
    const double* gaussian_columns;  // per species in order, alpha values each; null without gauss
    SoapTurboRadialSetup setup;
    std::int32_t l_max;
    std::int64_t channels;  // C
    std::int64_t packed;    // K
    std::int64_t dense;     // D
    std::int64_t features;  // Q
    const std::int64_t* compression_offsets;  // null when the map is not used
    const std::int64_t* compression_sources;
    const double* compression_factors;
    std::int64_t atoms;  // N
    // C K complex coefficients per atom: the real and imaginary parts of
    // complex element e of atom i at (2e) N + i and (2e + 1) N + i, so the
    // threads of a warp touch consecutive doubles.
    double* workspace;
    double* dense_scratch;  // D values per atom, value t of atom i at t N + i; null when unused
    double* output;         // N x Q
};

// The basis of species s; its transform follows those of the species before it.
__device__ __forceinline__ SoapTurboSpeciesBasis species_basis(const SoapTurboKernelArgs& a, int s) {
    std::int64_t start = 0;
    for (int before = 0; before < s; ++before) {
        start += static_cast<std::int64_t>(a.alpha_max[before]) * a.alpha_max[before];
    }
    return SoapTurboSpeciesBasis{a.alpha_max[s], a.radial_widths[s], a.radial_scaling[s], a.amplitudes[s],
                                 a.transforms + start};
}

// Start of species s' Gaussian column: after the columns of the species before it.
__device__ __forceinline__ std::int64_t column_start(const SoapTurboKernelArgs& a, int s) {
    std::int64_t start = 0;
    for (int before = 0; before < s; ++before) {
        start += a.alpha_max[before];
    }
    return start;
}

// The per-thread tables hold l_max <= MaxDegree.
template <int MaxDegree>
__global__ void __launch_bounds__(kAtomRowsBlock) soap_turbo_cuda_kernel(const SoapTurboKernelArgs a) {
    const std::int64_t i = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i >= a.atoms) {
        return;
    }
    const int s_c = species_index(a.numbers[i], a.species, a.species_count);
    if (s_c < 0 || a.central_mask == nullptr || a.central_mask[s_c] == 0) {
        return;
    }
    const std::int64_t N = a.atoms;
    const std::int64_t K = a.packed;
    const int l_max = a.l_max;
    double* c = a.workspace + i;  // part q (2 per complex element) at c[q N]
    const std::int64_t parts = 2 * a.channels * K;
    for (std::int64_t q = 0; q < parts; ++q) {
        c[q * N] = 0.0;
    }

    const double rc = a.setup.rcut_hard;
    double R[kSoapTurboMaxAlpha];
    // The centre's own density.
    {
        const SoapTurboSpeciesBasis basis = species_basis(a, s_c);
        const double weight = a.center_weights[s_c];
        const std::int64_t first = a.channel_offsets[s_c];
        if (a.setup.gauss) {
            if (weight != 0.0) {
                soap_turbo_central_gaussian(a.setup, basis, a.angular_widths[s_c], weight,
                                            a.gaussian_columns + column_start(a, s_c), R);
                for (int n = 0; n < basis.alpha; ++n) {
                    c[2 * (first + n) * K * N] += R[n];
                }
            }
        } else if (soap_turbo_radial_coefficients(0.0, a.setup, basis, weight, R)) {
            // At r = 0 only (l, m) = (0, 0) is non-zero: (rc / sigma_t)^2 Y_00.
            const double sigma_t = a.angular_widths[s_c];
            const double angular = rc * rc / (sigma_t * sigma_t) * kHarmonicY00;
            for (int n = 0; n < basis.alpha; ++n) {
                c[2 * (first + n) * K * N] += kFourPi * R[n] * angular;
            }
        }
    }

    double2 A[complex_harmonics_half_size(MaxDegree)];
    double iota[MaxDegree + 1];
    const std::int64_t begin = a.offsets[i];
    const std::int64_t end = a.offsets[i + 1];
    const int packed_used = (l_max + 1) * (l_max + 2) / 2;
    for (std::int64_t p = begin; p < end; ++p) {
        const std::int32_t j = a.neighbors[p];
        if (j == i && a.shifts[3 * p] == 0 && a.shifts[3 * p + 1] == 0 && a.shifts[3 * p + 2] == 0) {
            continue;
        }
        const int s_j = species_index(a.numbers[j], a.species, a.species_count);
        if (s_j < 0) {
            continue;
        }
        const double d2 = a.distances[p];
        const double r = sqrt(d2 > 0.0 ? d2 : 0.0);
        if (!(r < rc)) {
            continue;
        }
        const SoapTurboSpeciesBasis basis = species_basis(a, s_j);
        if (!soap_turbo_radial_coefficients(r, a.setup, basis, 1.0, R)) {
            continue;
        }
        const double sigma_t = a.angular_widths[s_j] + a.angular_scaling[s_j] * r;
        // cos theta from the pair distance; the azimuth phi = atan2(y, x)
        // through its cosine and sine x / hypot(x, y), y / hypot(x, y) (phi = 0
        // on the z axis, where sin theta = 0 removes every m > 0 anyway).
        HarmonicAngles angles{1.0, 0.0, 1.0, 0.0};
        if (r >= 1e-14) {
            const double x = a.vectors[3 * p];
            const double y = a.vectors[3 * p + 1];
            angles.cos_theta = fmin(1.0, fmax(-1.0, a.vectors[3 * p + 2] / r));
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
        const std::int64_t first = a.channel_offsets[s_j];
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
    double* row = a.output + i * a.features;
    const bool scratch = a.dense > 0 && a.compression_offsets != nullptr;
    const std::int64_t dest_stride = scratch ? N : 1;
    double* dest = scratch ? a.dense_scratch + i : row;
    std::int64_t t = 0;
    for (std::int64_t ca = 0; ca < a.channels; ++ca) {
        const double* u = c + 2 * ca * K * N;
        for (std::int64_t cb = ca; cb < a.channels; ++cb) {
            const double* v = c + 2 * cb * K * N;
            const double f = ca == cb ? 1.0 : kSqrtTwo;
            for (int l = 0; l <= l_max; ++l) {
                const std::int64_t k0 = l * (l + 1) / 2;
                double sum = u[(2 * k0) * N] * v[(2 * k0) * N] + u[(2 * k0 + 1) * N] * v[(2 * k0 + 1) * N];
                for (int m = 1; m <= l; ++m) {
                    const std::int64_t k = k0 + m;
                    sum += 2.0 * (u[(2 * k) * N] * v[(2 * k) * N] + u[(2 * k + 1) * N] * v[(2 * k + 1) * N]);
                }
                dest[t * dest_stride] = f * sum;
                ++t;
            }
        }
    }

    if (scratch) {
        if (a.features != a.dense) {
            for (std::int64_t f = 0; f < a.features; ++f) {
                double value = 0.0;
                for (std::int64_t e = a.compression_offsets[f]; e < a.compression_offsets[f + 1]; ++e) {
                    value += a.compression_factors[e] * dest[a.compression_sources[e] * N];
                }
                row[f] = value;
            }
        } else {
            for (std::int64_t f = 0; f < a.features; ++f) {
                row[f] = dest[f * N];
            }
        }
    }

    double norm = 0.0;
    for (std::int64_t f = 0; f < a.features; ++f) {
        norm += row[f] * row[f];
    }
    norm = sqrt(norm);
    if (norm >= 1e-5) {
        for (std::int64_t f = 0; f < a.features; ++f) {
            row[f] /= norm;
        }
    }
}

}  // namespace

HostOutput compute_soap_turbo(DeviceCall& call, const SoapTurboParams& params) {
    const auto S = static_cast<std::int32_t>(params.species.size());
    AtomRowsCall rows(call, params.features);
    rows.build_graph(params.rcut_hard);
    SoapTurboKernelArgs args{};
    args.species = rows.upload(params.species, "could not upload SOAPTurbo species");
    args.alpha_max = rows.upload(params.alpha_max, "could not upload SOAPTurbo alpha_max");
    args.channel_offsets = rows.upload(params.channel_offsets, "could not upload SOAPTurbo channel offsets");
    args.central_mask = rows.upload(params.central_allowed, "could not upload SOAPTurbo central mask");
    args.radial_widths = rows.upload(params.atom_sigma_r, "could not upload SOAPTurbo radial widths");
    args.radial_scaling = rows.upload(params.atom_sigma_r_scaling, "could not upload SOAPTurbo radial scaling");
    args.angular_widths = rows.upload(params.atom_sigma_t, "could not upload SOAPTurbo angular widths");
    args.angular_scaling = rows.upload(params.atom_sigma_t_scaling, "could not upload SOAPTurbo angular scaling");
    args.amplitudes = rows.upload(params.amplitude_scaling, "could not upload SOAPTurbo amplitudes");
    args.center_weights = rows.upload(params.central_weight, "could not upload SOAPTurbo center weights");
    args.transforms = rows.upload(params.basis_transforms, "could not upload SOAPTurbo radial transforms");
    args.gaussian_columns = rows.upload(params.gaussian_columns, "could not upload SOAPTurbo Gaussian column");
    const std::int64_t* compression_offsets =
        rows.upload(params.compression_offsets, "could not upload SOAPTurbo compression offsets");
    if (!params.compression_sources.empty()) {
        args.compression_sources =
            rows.upload(params.compression_sources, "could not upload SOAPTurbo compression sources");
        args.compression_factors =
            rows.upload(params.compression_factors, "could not upload SOAPTurbo compression factors");
    }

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

    args.numbers = call.batch.numbers.data();
    args.offsets = call.graph.offsets.data();
    args.neighbors = call.graph.neighbors.data();
    args.shifts = call.graph.shifts.data();
    args.vectors = call.graph.vectors.data();
    args.distances = call.graph.distances.data();
    args.species_count = S;
    args.setup = SoapTurboRadialSetup{params.rcut_hard, params.rcut_soft / params.rcut_hard, params.nf,
                                      params.radial_enhancement, params.gauss};
    args.l_max = params.l_max;
    args.channels = params.channels;
    args.packed = params.packed;
    args.dense = params.dense;
    args.features = params.features;
    args.compression_offsets = params.compressed ? compression_offsets : nullptr;
    args.atoms = N;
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
