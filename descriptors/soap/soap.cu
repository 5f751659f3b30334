// SOAP: smooth-overlap-of-atomic-positions power spectra. Each atom's
// weighted, species-resolved density of Gaussians is expanded in a radial
// basis prepared by the Python layer (Gaussian-type orbitals or a tabulated
// polynomial basis) and in real spherical harmonics; the coefficients are
// contracted into rotation-invariant power spectra, optionally compressed and
// optionally averaged per structure. One device thread per output row.
#include <cuda_runtime.h>

#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "descriptors/atom_rows/atom_rows.h"
#include "descriptors/order_dispatch/order_dispatch.h"
#include "descriptors/soap/soap.h"
#include "math/checked.h"
#include "math/gaussian_bessel.h"
#include "math/scalar.h"
#include "math/spherical_harmonics.h"
#include "runtime/cuda_check.h"
#include "runtime/device_buffer.h"
#include "runtime/launch.h"
#include "runtime/table_set.h"

namespace orbelix::cuda {

namespace {

constexpr double kPiToThreeHalves = 5.568327996831707;
constexpr const char* kPowerLaunch = "CUDA SOAP power kernel launch failed";
// Instances of the coefficient kernel by the largest n_max and l_max they
// hold; the defaults (n_max 8, l_max 6) take the smallest.
using SoapRadialBounds = OrderBounds<8, kSoapMaxRadial>;
using SoapAngularBounds = OrderBounds<8, kSoapMaxAngular>;

// Distance weight of one pair (before the self-pair override).
__host__ __device__ inline double soap_distance_weight(std::int32_t weighting, double r, double r0, double c, double d,
                                                       double m) {
    const double x = r0 > 0.0 ? r / r0 : 0.0;
    switch (weighting) {
        case kWeightPoly: {
            if (r > r0) {
                return 0.0;
            }
            const double base = 1.0 - 3.0 * (x * x) + 2.0 * (x * x * x);
            return c * pow(base > 0.0 ? base : 0.0, m);
        }
        case kWeightPow:
            return c / (d + pow(x > 1e-30 ? x : 1e-30, m));
        case kWeightExp:
            return c / (d + exp(-x));
        default:
            return 1.0;
    }
}

// The call's tables on the device. GTO (gto_tables): per (l, k) the
// product a alpha and the sum a + alpha, then a^l per l; per (l, n, k) beta
// times (a + alpha)^-(l + 3/2). Polynomial: the grid, its quadrature weights
// and the basis values per (n, node).
struct SoapTables {
    ReadOnly<double> species_weights;  // one per species, or null
    ReadOnly<double> gto_rates;
    ReadOnly<double> gto_weights;
    ReadOnly<double> grid;
    ReadOnly<double> quadrature_weights;
    ReadOnly<double> basis_values;
};

// The host side of SoapTables, in upload order (after the frame's species).
struct SoapHostTables {
    std::vector<double> species_weights;
    std::vector<double> gto_rates;    // the alphas for the polynomial basis
    std::vector<double> gto_weights;  // the betas for the polynomial basis
    std::vector<double> grid;
    std::vector<double> quadrature_weights;
    std::vector<double> basis_values;
};

constexpr auto kSoapTables = table_set(
    table(&SoapHostTables::species_weights, &SoapTables::species_weights, "could not upload SOAP species weights"),
    table(&SoapHostTables::gto_rates, &SoapTables::gto_rates, "could not upload SOAP GTO alphas"),
    table(&SoapHostTables::gto_weights, &SoapTables::gto_weights, "could not upload SOAP GTO betas"),
    table(&SoapHostTables::grid, &SoapTables::grid, "could not upload SOAP polynomial grid"),
    table(&SoapHostTables::quadrature_weights, &SoapTables::quadrature_weights,
          "could not upload SOAP polynomial quadrature weights"),
    table(&SoapHostTables::basis_values, &SoapTables::basis_values, "could not upload SOAP polynomial basis"));

// Expansion coefficients of one atom per thread: row (u, n, l, m) at
// (u N + n) L^2 + l^2 + l + m, u the neighbour's species channel.
struct SoapCoefficientArgs {
    AtomFrame frame;
    SoapTables tables;
    std::int32_t channels;
    std::int32_t n_max;
    std::int32_t l_max;
    std::int32_t radial_basis;
    double cutoff;
    double sigma;
    bool shared_rates;  // GTO: every l has the same alphas
    std::int32_t grid_size;
    SoapWeightingParams weighting;
    double* coefficients;
};

// The per-thread tables hold n_max <= MaxRadial and l_max <= MaxAngular.
template <int MaxRadial, int MaxAngular>
__global__ void soap_coefficients_kernel(SoapCoefficientArgs args) {
    const AtomFrame& f = args.frame;
    const SoapTables& t = args.tables;
    const std::int64_t atom = thread_item();
    if (atom >= f.atoms) {
        return;
    }
    const std::int32_t n_max = args.n_max;
    const std::int32_t l_max = args.l_max;
    const std::int32_t channels = args.channels;
    const int n_angular = l_max + 1;
    const std::int64_t harmonic_count = static_cast<std::int64_t>(n_angular) * n_angular;
    const std::int64_t width = static_cast<std::int64_t>(channels) * n_max * harmonic_count;
    double* row = args.coefficients + atom * width;
    for (std::int64_t k = 0; k < width; ++k) {
        row[k] = 0.0;
    }
    const std::int64_t begin = f.offsets[atom];
    const std::int64_t end = f.offsets[atom + 1];
    if (begin >= end) {
        return;
    }

    // Harmonics Y(l, m) at l^2 + l + m.
    double harmonics[(MaxAngular + 1) * (MaxAngular + 1)];
    double bessel[MaxAngular + 2];
    double radial[MaxRadial * (MaxAngular + 1)];
    double gto_exponentials[MaxRadial];

    for (const FramePair pair : frame_pairs_in(f, begin, end)) {
        const std::int32_t s = frame_species(f, pair.atom);
        if (s < 0) {
            continue;
        }
        const double r_squared = pair.d2();
        const double r = pair.r();
        if (r >= args.cutoff) {
            continue;
        }
        const bool self_pair = is_home_self_pair(f, pair.index, atom);
        const double ws = t.species_weights ? t.species_weights[s] : 1.0;
        const SoapWeightingParams& weighting = args.weighting;
        double w = soap_distance_weight(weighting.function, r, weighting.r0, weighting.c, weighting.d, weighting.m);
        if (weighting.has_w0 && self_pair) {
            w = weighting.w0;
        }
        const double q = ws * w;
        if (q == 0.0) {
            continue;
        }
        const auto v = f.vectors + 3 * pair.index;
        direction_harmonics(l_max, v[0], v[1], v[2], harmonics);
        const std::int64_t channel = channels == 1 ? 0 : s;
        double* channel_row = row + channel * n_max * harmonic_count;

        if (args.radial_basis == kSoapGto) {
            // exp(-a alpha r^2 / (a + alpha)) for each exponent of channel l,
            // worked out once when every channel has the same exponents.
            const auto a_powers = t.gto_rates + 2 * n_angular * n_max;
            auto exponentials = [&](int l) {
                const auto rates = t.gto_rates + 2 * l * n_max;
                for (int k = 0; k < n_max; ++k) {
                    gto_exponentials[k] = exp(-(rates[2 * k] * r_squared) / rates[2 * k + 1]);
                }
            };
            if (args.shared_rates) {
                exponentials(0);
            }
            // r^l by a running product over the channels (exact to a few
            // roundings, and no power function per pair and channel).
            double r_power = 1.0;
            for (int l = 0; l < n_angular; ++l) {
                if (l > 0) {
                    r_power *= r;
                }
                const double prefactor = kPiToThreeHalves * r_power * a_powers[l];
                if (!args.shared_rates) {
                    exponentials(l);
                }
                // Sums over the primitives k; the weights that turn them into
                // the basis functions n are applied once per atom below.
                const double scale = q * prefactor;
                for (int k = 0; k < n_max; ++k) {
                    const double scaled = scale * gto_exponentials[k];
                    double* target = channel_row + k * harmonic_count + l * l;
                    for (int lm = 0; lm <= 2 * l; ++lm) {
                        target[lm] += scaled * harmonics[l * l + lm];
                    }
                }
            }
        } else {
            const int radial_count = n_max * n_angular;
            for (int k = 0; k < radial_count; ++k) {
                radial[k] = 0.0;
            }
            const std::int32_t grid_size = args.grid_size;
            for (std::int32_t g = 0; g < grid_size; ++g) {
                const double r_g = t.grid[g];
                soap_gaussian_bessel_row(r, r_g, args.sigma, l_max, bessel);
                const double node_weight = t.quadrature_weights[g] * (r_g * r_g);
                for (int n = 0; n < n_max; ++n) {
                    const double value = node_weight * t.basis_values[static_cast<std::int64_t>(n) * grid_size + g];
                    double* target = radial + n * n_angular;
                    for (int l = 0; l < n_angular; ++l) {
                        target[l] += value * bessel[l];
                    }
                }
            }
            for (int n = 0; n < n_max; ++n) {
                for (int l = 0; l < n_angular; ++l) {
                    const double weight = q * (4.0 * kPi * radial[n * n_angular + l]);
                    double* target = channel_row + n * harmonic_count + l * l;
                    for (int lm = 0; lm <= 2 * l; ++lm) {
                        target[lm] += weight * harmonics[l * l + lm];
                    }
                }
            }
        }
    }
    if (args.radial_basis == kSoapGto) {
        // The atom's sums over primitives k, per (channel, l, m), into the
        // coefficients of the basis functions: c[n] = sum over k of
        // beta[l][n][k] (a + alpha_k)^-(l + 3/2) sums[k].
        double* sums = gto_exponentials;
        for (std::int64_t channel = 0; channel < channels; ++channel) {
            double* channel_row = row + channel * n_max * harmonic_count;
            for (int l = 0; l < n_angular; ++l) {
                for (int lm = l * l; lm <= l * l + 2 * l; ++lm) {
                    for (int k = 0; k < n_max; ++k) {
                        sums[k] = channel_row[k * harmonic_count + lm];
                    }
                    for (int n = 0; n < n_max; ++n) {
                        const auto weight = t.gto_weights + (static_cast<std::int64_t>(l) * n_max + n) * n_max;
                        double sum = 0.0;
                        for (int k = 0; k < n_max; ++k) {
                            sum += weight[k] * sums[k];
                        }
                        channel_row[n * harmonic_count + lm] = sum;
                    }
                }
            }
        }
    }
}

// pi sqrt(8 / (2l + 1)) times the sum over m of a[l^2 + l + m] b[l^2 + l + m].
__host__ __device__ inline double soap_power_entry(const double* a, const double* b, int l) {
    double sum = 0.0;
    for (int lm = l * l; lm <= l * l + 2 * l; ++lm) {
        sum += a[lm] * b[lm];
    }
    return kPi * sqrt(8.0 / (2.0 * l + 1.0)) * sum;
}

// Power-spectrum row of one coefficient row (atom or structure) per thread.
// `species_sums` holds n_max L^2 doubles per row, used by "mu1nu1" only.
__global__ void soap_power_kernel(const double* __restrict__ coefficients, std::int64_t n_rows, std::int64_t width,
                                  std::int32_t n_features, std::int32_t n_species, std::int32_t channels,
                                  std::int32_t n_max, std::int32_t l_max, std::int32_t compression,
                                  double* __restrict__ output, double* __restrict__ species_sums) {
    const std::int64_t row = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (row >= n_rows) {
        return;
    }
    const double* coefficient_row = coefficients + row * width;
    double* out = output + row * n_features;
    const int n_angular = l_max + 1;
    const std::int64_t harmonic_count = static_cast<std::int64_t>(n_angular) * n_angular;
    const std::int64_t channel_width = n_max * harmonic_count;
    std::int64_t f = 0;

    if (compression == kSoapMu1Nu1) {
        double* total = species_sums + row * channel_width;
        for (std::int64_t k = 0; k < channel_width; ++k) {
            double sum = 0.0;
            for (std::int32_t v = 0; v < channels; ++v) {
                sum += coefficient_row[v * channel_width + k];
            }
            total[k] = sum;
        }
        for (std::int32_t u = 0; u < n_species; ++u) {
            const double* a = coefficient_row + u * channel_width;
            for (int l = 0; l < n_angular; ++l) {
                for (int n = 0; n < n_max; ++n) {
                    for (int n2 = 0; n2 < n_max; ++n2) {
                        out[f++] = soap_power_entry(a + n * harmonic_count, total + n2 * harmonic_count, l);
                    }
                }
            }
        }
        return;
    }

    if (compression == kSoapMu2 || compression == kSoapCrossover) {
        const std::int32_t blocks = compression == kSoapMu2 ? 1 : n_species;
        for (std::int32_t u = 0; u < blocks; ++u) {
            const double* a = coefficient_row + (channels == 1 ? 0 : u) * channel_width;
            for (int l = 0; l < n_angular; ++l) {
                for (int n = 0; n < n_max; ++n) {
                    for (int n2 = n; n2 < n_max; ++n2) {
                        out[f++] = soap_power_entry(a + n * harmonic_count, a + n2 * harmonic_count, l);
                    }
                }
            }
        }
        return;
    }

    for (std::int32_t u = 0; u < n_species; ++u) {
        for (std::int32_t u2 = u; u2 < n_species; ++u2) {
            const double* a = coefficient_row + (channels == 1 ? 0 : u) * channel_width;
            const double* b = coefficient_row + (channels == 1 ? 0 : u2) * channel_width;
            for (int l = 0; l < n_angular; ++l) {
                for (int n = 0; n < n_max; ++n) {
                    for (int n2 = u == u2 ? n : 0; n2 < n_max; ++n2) {
                        out[f++] = soap_power_entry(a + n * harmonic_count, b + n2 * harmonic_count, l);
                    }
                }
            }
        }
    }
}

// Mean of the rows (coefficient or power rows) of each structure's atoms.
__global__ void soap_average_rows_kernel(const std::int64_t* __restrict__ offsets, std::int64_t n_structures,
                                         std::int64_t width, const double* __restrict__ rows,
                                         double* __restrict__ output) {
    const std::int64_t structure = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (structure >= n_structures) {
        return;
    }
    double* out = output + structure * width;
    for (std::int64_t k = 0; k < width; ++k) {
        out[k] = 0.0;
    }
    const std::int64_t begin = offsets[structure];
    const std::int64_t end = offsets[structure + 1];
    if (end <= begin) {
        return;
    }
    for (std::int64_t atom = begin; atom < end; ++atom) {
        const double* in = rows + atom * width;
        for (std::int64_t k = 0; k < width; ++k) {
            out[k] += in[k];
        }
    }
    const double scale = 1.0 / static_cast<double>(end - begin);
    for (std::int64_t k = 0; k < width; ++k) {
        out[k] *= scale;
    }
}

// The r-independent factors of the GTO radial integral, worked out once per
// call with the arithmetic the kernel used per pair:
//   rates: (a alpha[l][k], a + alpha[l][k]) for each l and k, then a^l for each l;
//   weights: beta[l][n][k] (a + alpha[l][k])^-(l + 3/2).
struct GtoTables {
    std::vector<double> rates;
    std::vector<double> weights;
    bool shared_rates = true;
};

GtoTables gto_tables(const std::vector<double>& alphas, const std::vector<double>& betas, std::int64_t n_max,
                     std::int64_t n_angular, double sigma) {
    const double a = 1.0 / (2.0 * sigma * sigma);
    GtoTables tables;
    tables.rates.resize(static_cast<std::size_t>(2 * n_angular * n_max + n_angular));
    tables.weights.resize(static_cast<std::size_t>(n_angular * n_max * n_max));
    for (std::int64_t l = 0; l < n_angular; ++l) {
        for (std::int64_t k = 0; k < n_max; ++k) {
            const double alpha = alphas[static_cast<std::size_t>(l * n_max + k)];
            const double base = a + alpha;
            tables.rates[static_cast<std::size_t>(2 * (l * n_max + k))] = a * alpha;
            tables.rates[static_cast<std::size_t>(2 * (l * n_max + k) + 1)] = base;
            tables.shared_rates = tables.shared_rates && alpha == alphas[static_cast<std::size_t>(k)];
            const double power = pow(base, -(static_cast<double>(l) + 1.5));
            for (std::int64_t n = 0; n < n_max; ++n) {
                const std::size_t at = static_cast<std::size_t>((l * n_max + n) * n_max + k);
                tables.weights[at] = betas[at] * power;
            }
        }
        tables.rates[static_cast<std::size_t>(2 * n_angular * n_max + l)] = pow(a, static_cast<double>(l));
    }
    return tables;
}

// Workspace sizes: their overflow is refused as too large a request.
std::uint64_t workspace_product(std::uint64_t a, std::uint64_t b) {
    return checked_product(a, b, "requested CUDA workspace is too large");
}

std::uint64_t workspace_sum(std::uint64_t a, std::uint64_t b) {
    return checked_sum(a, b, "requested CUDA workspace is too large");
}

}  // namespace

HostOutput compute_soap(DeviceCall& call, const SoapParams& params) {
    const std::int32_t n_max = params.n_max;
    const std::int32_t l_max = params.l_max;
    const std::int32_t compression = params.compression;
    const SoapAverage average = params.average;
    const std::int64_t S = static_cast<std::int64_t>(params.species.size());
    const std::int64_t N = n_max;
    const std::int64_t L = l_max + 1;
    const std::int64_t C = compression == kSoapMu2 ? 1 : S;
    const std::int64_t F = soap_feature_count(S, n_max, l_max, compression);
    const std::int64_t W = N * C * L * L;
    const double cutoff = params.graph_cutoff();

    // The GTO exponents and contractions reach the kernel as the tables of
    // their per-call factors; the host tables outlive the per-call copies.
    GtoTables gto;
    SoapHostTables host;
    // Atom rows without averaging; one row per structure with it.
    AtomRowsCall rows(call, F, average == SoapAverage::kOff ? RowLevel::atom : RowLevel::structure);
    rows.build_graph(sorted_graph_request(cutoff, /*self_pairs=*/true, /*wrap_positions=*/true));
    host = SoapHostTables{params.species_weights, {}, {}, params.radial_grid, params.radial_weights,
                          params.radial_values};
    if (params.radial_basis == kSoapGto) {
        gto = gto_tables(params.alphas, params.betas, N, L, params.sigma);
        host.gto_rates = std::move(gto.rates);
        host.gto_weights = std::move(gto.weights);
    } else {
        host.gto_rates = params.alphas;
        host.gto_weights = params.betas;
    }
    SoapCoefficientArgs args{};
    args.frame = rows.frame(params.species, "could not upload SOAP species");
    args.tables = rows.upload_set(host, kSoapTables);

    const std::int64_t n_atoms = rows.atoms();
    const std::int64_t n_structures = call.view.n_structures;
    const std::int64_t power_rows = average == SoapAverage::kInner ? n_structures : n_atoms;

    // Workspace: atom coefficients, then the outer power rows or the inner
    // mean coefficients, then the mu1nu1 species sums of the power rows.
    const std::uint64_t coefficient_count = workspace_product(static_cast<std::uint64_t>(n_atoms), W);
    std::uint64_t second_count = 0;
    if (average == SoapAverage::kOuter) {
        second_count = workspace_product(static_cast<std::uint64_t>(n_atoms), static_cast<std::uint64_t>(F));
    } else if (average == SoapAverage::kInner) {
        second_count = workspace_product(static_cast<std::uint64_t>(n_structures), W);
    }
    const std::uint64_t sums_count =
        compression == kSoapMu1Nu1
            ? workspace_product(static_cast<std::uint64_t>(power_rows), static_cast<std::uint64_t>(N * L * L))
            : 0;
    const std::uint64_t workspace_count = workspace_sum(workspace_sum(coefficient_count, second_count), sums_count);

    double* output = rows.clear_output("could not clear CUDA SOAP output");
    double* workspace = static_cast<double*>(rows.workspace(workspace_product(workspace_count, sizeof(double))));
    double* atom_coefficients = workspace;
    double* second = workspace + coefficient_count;
    double* species_sums = compression == kSoapMu1Nu1 ? second + second_count : nullptr;

    if (n_atoms > 0) {
        args.channels = static_cast<std::int32_t>(C);
        args.n_max = n_max;
        args.l_max = l_max;
        args.radial_basis = params.radial_basis;
        args.cutoff = cutoff;
        args.sigma = params.sigma;
        args.shared_rates = gto.shared_rates;
        args.grid_size = static_cast<std::int32_t>(params.radial_grid.size());
        args.weighting = params.weighting;
        args.coefficients = atom_coefficients;
        launch_for_order(n_max, SoapRadialBounds{}, [&](auto radial_bound) {
            launch_for_order(l_max, SoapAngularBounds{}, [&](auto angular_bound) {
                constexpr int N = decltype(radial_bound)::value;
                constexpr int L = decltype(angular_bound)::value;
                ORBELIX_LAUNCH_THREADS((soap_coefficients_kernel<N, L>), n_atoms, kAtomRowsBlock, rows.stream(),
                                       "CUDA SOAP coefficient kernel launch failed", args);
            });
        });
    }

    const std::int32_t F32 = static_cast<std::int32_t>(F);
    const std::int32_t S32 = static_cast<std::int32_t>(S);
    const std::int32_t C32 = static_cast<std::int32_t>(C);
    const std::int64_t* structure_offsets = call.batch.offsets.data();
    // The rows: power rows of the atoms, means of the atoms' power rows
    // ("outer"), or power rows of the atoms' mean coefficients ("inner").
    switch (average) {
        case SoapAverage::kOff:
            ORBELIX_LAUNCH_ATOM_ROWS(rows, soap_power_kernel, kPowerLaunch, atom_coefficients, n_atoms, W, F32, S32,
                                     C32, n_max, l_max, compression, output, species_sums);
            break;
        case SoapAverage::kOuter:
            if (n_atoms > 0) {
                ORBELIX_LAUNCH_THREADS(soap_power_kernel, n_atoms, kAtomRowsBlock, rows.stream(), kPowerLaunch,
                                       atom_coefficients, n_atoms, W, F32, S32, C32, n_max, l_max, compression, second,
                                       species_sums);
            }
            ORBELIX_LAUNCH_ATOM_ROWS(rows, soap_average_rows_kernel, "CUDA SOAP outer power average launch failed",
                                     structure_offsets, n_structures, F, second, output);
            break;
        case SoapAverage::kInner:
            ORBELIX_LAUNCH_ATOM_ROWS(rows, soap_average_rows_kernel, "CUDA SOAP coefficient average launch failed",
                                     structure_offsets, n_structures, W, atom_coefficients, second);
            ORBELIX_LAUNCH_ATOM_ROWS(rows, soap_power_kernel, "CUDA SOAP inner power kernel launch failed", second,
                                     n_structures, W, F32, S32, C32, n_max, l_max, compression, output, species_sums);
            break;
    }
    return rows.download();
}

std::int64_t soap_feature_count(std::int64_t species, std::int64_t n_max, std::int64_t l_max, std::int32_t compression) {
    const std::int64_t S = species;
    const std::int64_t N = n_max;
    const std::int64_t L = l_max + 1;
    // Saturating: a count beyond int64 reads as INT64_MAX, which every
    // size check refuses.
    const auto times = [](std::int64_t a, std::int64_t b) { return saturating_product(a, b); };
    const std::int64_t pairs_with_order = times(N, N + 1) / 2;
    switch (compression) {
        case kSoapMu2:
            return times(L, pairs_with_order);
        case kSoapMu1Nu1:
            return times(times(times(S, N), N), L);
        case kSoapCrossover:
            return times(times(L, S), pairs_with_order);
        default:
            return times(L, saturating_sum(times(S, pairs_with_order), times(times(times(S, S - 1) / 2, N), N)));
    }
}

}  // namespace orbelix::cuda
