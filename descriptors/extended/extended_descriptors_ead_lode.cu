// Embedded atom densities ("EAD") and the reciprocal-space LODE expansion
// ("LodeSphericalExpansion"), which share one registry entry.
//
// EAD: per atom and per (order l, exponent eta, centre Rs), l!/Rc^(2l) times
// the sum of the squared normalised Cartesian moments, of every total order
// up to l, of the atomic-number-weighted Gaussian density of the neighbours.
//
// LODE: per atom, the potential of the Gaussian-smeared atoms of each species
// (a 1/r^p interaction) summed over the periodic structure in reciprocal
// space and expanded on the orthonormalised Gaussian radial basis times real
// spherical harmonics. One device thread per atom in both kernels.
#include <cuda_runtime.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/config_readers.h"
#include "backend/extended_registry.h"
#include "backend/result_builders.h"
#include "descriptors/extended/extended_common.h"
#include "descriptors/extended/lode_reciprocal.h"
#include "descriptors/extended/lode_special_functions.h"
#include "descriptors/extended/soap_harmonics.h"
#include "descriptors/local/radial_basis.h"
#include "graphs/neighbor_graph.h"
#include "runtime/cuda_check.h"
#include "runtime/launch.h"
#include "runtime/offsets_search.h"

namespace orbelix::cuda {

namespace {

constexpr int kBlock = 64;

// EAD: largest order and the number of monomials x^lx y^ly z^lz of total
// order up to it, (L + 1)(L + 2)(L + 3) / 6.
constexpr int kEadMaxOrder = 8;
constexpr int kEadMonomials = (kEadMaxOrder + 1) * (kEadMaxOrder + 2) * (kEadMaxOrder + 3) / 6;

// LODE: largest angular order (the harmonics tables of one thread), largest
// radial size a thread keeps the contracted radial values for, and species
// accumulated per pass over a structure's atoms.
constexpr int kLodeMaxAngular = kSoapMaxAngular;
constexpr int kLodeMaxRadial = 32;
constexpr int kLodeSpeciesBlock = 8;

unsigned int grid_for(std::int64_t count) { return static_cast<unsigned int>((count + kBlock - 1) / kBlock); }

// n_atoms x F and F itself, refused when they do not fit 64 bits.
std::uint64_t output_product(std::uint64_t a, std::uint64_t b) {
    return checked_product<std::uint64_t>(a, b, "requested CUDA output buffer is too large");
}

// ---------------------------------------------------------------------------
// EAD
// ---------------------------------------------------------------------------

__global__ void ead_kernel(const std::int32_t* __restrict__ numbers, const std::int64_t* __restrict__ offsets,
                           const std::int32_t* __restrict__ neighbors, const double* __restrict__ vectors,
                           const double* __restrict__ distances, double Rc, const double* __restrict__ eta,
                           std::int32_t n_eta, const double* __restrict__ Rs, std::int32_t n_Rs, std::int32_t L,
                           std::int64_t n_atoms, double* __restrict__ out) {
    const std::int64_t i = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i >= n_atoms) {
        return;
    }
    const std::int64_t F = static_cast<std::int64_t>(L + 1) * n_eta * n_Rs;
    double* row = out + i * F;
    const std::int64_t begin = offsets[i];
    const std::int64_t end = offsets[i + 1];

    // 1 / sqrt(lx! ly! lz!) per monomial, in the order (L', lx, ly).
    double factorial[kEadMaxOrder + 1];
    factorial[0] = 1.0;
    for (int k = 1; k <= kEadMaxOrder; ++k) {
        factorial[k] = factorial[k - 1] * k;
    }
    double normalization[kEadMonomials];
    int monomials = 0;
    for (int order = 0; order <= L; ++order) {
        for (int lx = 0; lx <= order; ++lx) {
            for (int ly = 0; ly <= order - lx; ++ly) {
                const int lz = order - lx - ly;
                normalization[monomials++] = sqrt(factorial[lx] * factorial[ly] * factorial[lz]);
            }
        }
    }

    double moments[kEadMonomials];
    double xp[kEadMaxOrder + 1];
    double yp[kEadMaxOrder + 1];
    double zp[kEadMaxOrder + 1];
    for (std::int32_t q = 0; q < n_eta; ++q) {
        for (std::int32_t s = 0; s < n_Rs; ++s) {
            for (int m = 0; m < monomials; ++m) {
                moments[m] = 0.0;
            }
            for (std::int64_t e = begin; e < end; ++e) {
                const double squared = distances[e];
                const double r = sqrt(squared > 0.0 ? squared : 0.0);
                if (!(r > 1e-12 && r < Rc)) {
                    continue;
                }
                const double zj = static_cast<double>(numbers[neighbors[e]]);
                const double fc = 0.5 * (cos(kPi * r / Rc) + 1.0);
                const double shifted = r - Rs[s];
                const double g = exp(-eta[q] * (shifted * shifted));
                xp[0] = 1.0;
                yp[0] = 1.0;
                zp[0] = 1.0;
                for (int k = 1; k <= L; ++k) {
                    xp[k] = xp[k - 1] * vectors[3 * e];
                    yp[k] = yp[k - 1] * vectors[3 * e + 1];
                    zp[k] = zp[k - 1] * vectors[3 * e + 2];
                }
                int m = 0;
                for (int order = 0; order <= L; ++order) {
                    for (int lx = 0; lx <= order; ++lx) {
                        for (int ly = 0; ly <= order - lx; ++ly) {
                            const int lz = order - lx - ly;
                            moments[m] += fc * (g * xp[lx] * yp[ly] * zp[lz] / normalization[m]) * zj;
                            ++m;
                        }
                    }
                }
            }
            // The value of order l sums the squared moments of every order
            // up to l: a running sum over the orders.
            double acc = 0.0;
            double scale_factorial = 1.0;
            double rc_power = 1.0;
            int m = 0;
            for (int l = 0; l <= L; ++l) {
                if (l > 0) {
                    scale_factorial *= l;
                    rc_power *= Rc * Rc;
                }
                const int count = (l + 1) * (l + 2) / 2;
                for (int k = 0; k < count; ++k, ++m) {
                    acc += moments[m] * moments[m];
                }
                row[(static_cast<std::int64_t>(l) * n_eta + q) * n_Rs + s] = acc * scale_factorial / rc_power;
            }
        }
    }
}

py::dict compute_ead(ExecutionContext& context, DeviceBatch& batch, NeighborGraph& graph,
                     const StructureBatchView& view, const py::dict& config) {
    const py::dict parameters = read_object(config, "parameters");
    const std::int32_t L = read_int(parameters, "L", 3);
    const std::vector<double> eta = read_numeric_array(parameters, "eta");
    const std::vector<double> Rs = read_numeric_array(parameters, "Rs");
    const double Rc = read_double(config, "Rc", 6.0);
    if (L < 0 || L > kEadMaxOrder || Rc <= 0.0 || eta.empty() || Rs.empty()) {
        throw std::invalid_argument("invalid CUDA EAD parameters");
    }
    require_int32_size(static_cast<std::int64_t>(eta.size()));
    require_int32_size(static_cast<std::int64_t>(Rs.size()));
    const std::int64_t F = static_cast<std::int64_t>(
        output_product(output_product(static_cast<std::uint64_t>(L + 1), eta.size()), Rs.size()));
    if (read_feature_count(config, F) != F) {
        throw std::invalid_argument("CUDA EAD feature count mismatch");
    }

    build_velk_neighbor_graph(graph, context, batch, view, /*tie_break_by_shift=*/true, /*float32_vectors=*/false, Rc,
                              /*self_pairs=*/false, /*wrap_positions=*/true, /*inclusive_cutoff=*/true, /*mode=*/0);

    DeviceTables tables(context.stream);
    const double* eta_device = tables.upload(eta, "could not upload EAD eta");
    const double* rs_device = tables.upload(Rs, "could not upload EAD centers");

    const std::int64_t n_atoms = view.n_atoms;
    const std::uint64_t count = output_product(static_cast<std::uint64_t>(n_atoms), static_cast<std::uint64_t>(F));
    double* output = context.output_buffer(count);
    if (count > 0) {
        check_cuda(cudaMemsetAsync(output, 0, count * sizeof(double), context.stream),
                   "could not clear CUDA EAD output");
        ORBELIX_LAUNCH(ead_kernel, grid_for(n_atoms), kBlock, context.stream, batch.numbers, graph.offsets,
                       graph.neighbors, graph.vectors, graph.distances, Rc, eta_device,
                       static_cast<std::int32_t>(eta.size()), rs_device, static_cast<std::int32_t>(Rs.size()), L,
                       n_atoms, output);
        check_cuda(cudaGetLastError(), "CUDA EAD kernel launch failed");
    }
    const std::vector<double> values = download_output(context, count);
    const std::vector<std::int64_t> row_offsets(view.offsets, view.offsets + view.n_structures + 1);
    return make_result(values, n_atoms, F, "EAD", config, false, row_offsets);
}

// ---------------------------------------------------------------------------
// LODE
// ---------------------------------------------------------------------------

// Every output element receives its terms in the order of the structure's
// vectors; the potential, harmonics and contracted radial values of a vector
// are computed once and reused for every neighbour species, m and n'.
__global__ void lode_exact_kernel(
    const std::int32_t* __restrict__ numbers, const double* __restrict__ positions,
    const std::int64_t* __restrict__ offsets, const std::int32_t* __restrict__ species, std::int32_t n_species,
    std::int32_t n_radial, std::int32_t max_angular, double density_width, std::int32_t exponent,
    const std::int64_t* __restrict__ k_offsets, const double* __restrict__ k_vectors,
    const double* __restrict__ k_norms, const double* __restrict__ radial_widths,
    const double* __restrict__ radial_prefactors, const double* __restrict__ gamma_values,
    const double* __restrict__ gamma_denominators, const double* __restrict__ radial_orthonormalization,
    const double* __restrict__ cells, std::int64_t n_structures, std::int64_t n_atoms, std::int64_t feature_count,
    double* __restrict__ out) {
    const std::int64_t i = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i >= n_atoms) {
        return;
    }
    const std::int64_t structure = find_offset_row(offsets, n_structures, i);
    const std::int32_t c = species_index(numbers[i], species, n_species);
    if (c < 0) {
        return;
    }
    const double volume = fabs(cell_determinant(cells + 9 * structure));
    if (volume == 0.0) {
        return;
    }
    const int L = max_angular;
    const int nr = n_radial;
    const std::int64_t harmonic_count = static_cast<std::int64_t>(L + 1) * (L + 1);
    double* row = out + i * feature_count;
    const double xi = positions[3 * i];
    const double yi = positions[3 * i + 1];
    const double zi = positions[3 * i + 2];
    const std::int64_t atom_begin = offsets[structure];
    const std::int64_t atom_end = offsets[structure + 1];

    double legendre[kSoapLegendreCapacity];
    double harmonics[kSoapHarmonicCapacity];
    double integrals[kLodeMaxRadial];
    double radial[(kLodeMaxAngular + 1) * kLodeMaxRadial];  // at l nr + n'
    double cos_sums[kLodeSpeciesBlock];
    double sin_sums[kLodeSpeciesBlock];

    for (std::int64_t t = k_offsets[structure]; t < k_offsets[structure + 1]; ++t) {
        const double kx = k_vectors[3 * t];
        const double ky = k_vectors[3 * t + 1];
        const double kz = k_vectors[3 * t + 2];
        const double k = k_norms[t];
        const double phase_i = kx * xi + ky * yi + kz * zi;
        const double cos_i = cos(phase_i);
        const double sin_i = sin(phase_i);
        const double amplitude = 2.0 * (4.0 * kLodePi / volume) * lode_potential(k, density_width, exponent);

        double dx;
        double dy;
        double dz;
        soap_unit_direction(kx / k, ky / k, kz / k, dx, dy, dz);
        soap_real_harmonics(dx, dy, dz, L, legendre, harmonics);

        for (int l = 0; l <= L; ++l) {
            for (int n = 0; n < nr; ++n) {
                double value = 0.0;
                // The driver has evaluated the worst case of every (l, n)
                // before the launch; a failure cannot happen here.
                lode_radial_integral(l, n, k, radial_widths[n], radial_prefactors[n], gamma_values[l * nr + n],
                                     gamma_denominators[l], &value);
                integrals[n] = value;
            }
            for (int np = 0; np < nr; ++np) {
                double sum = 0.0;
                for (int n = 0; n < nr; ++n) {
                    sum += radial_orthonormalization[(static_cast<std::int64_t>(l) * nr + n) * nr + np] * integrals[n];
                }
                radial[l * nr + np] = sum;
            }
        }

        for (std::int32_t first = 0; first < n_species; first += kLodeSpeciesBlock) {
            const std::int32_t block = n_species - first < kLodeSpeciesBlock ? n_species - first : kLodeSpeciesBlock;
            for (int b = 0; b < block; ++b) {
                cos_sums[b] = 0.0;
                sin_sums[b] = 0.0;
            }
            for (std::int64_t j = atom_begin; j < atom_end; ++j) {
                const std::int32_t a = species_index(numbers[j], species, n_species) - first;
                if (a < 0 || a >= block) {
                    continue;
                }
                const double phase = kx * positions[3 * j] + ky * positions[3 * j + 1] + kz * positions[3 * j + 2];
                cos_sums[a] += cos(phase);
                sin_sums[a] += sin(phase);
            }
            for (int b = 0; b < block; ++b) {
                const double re = sin_i * sin_sums[b] + cos_i * cos_sums[b];
                const double im = sin_i * cos_sums[b] - cos_i * sin_sums[b];
                double* target = row + (static_cast<std::int64_t>(c) * n_species + first + b) * harmonic_count * nr;
                for (int l = 0; l <= L; ++l) {
                    const int phase_class = l % 4;
                    const double sign = (phase_class == 0 || phase_class == 3) ? 1.0 : -1.0;
                    const double coefficient = amplitude * ((l % 2 == 1) ? im : re) * sign;
                    for (int m = -l; m <= l; ++m) {
                        const int lm = l * l + l + m;
                        const double angular = coefficient * harmonics[lm];
                        double* element = target + static_cast<std::int64_t>(lm) * nr;
                        for (int np = 0; np < nr; ++np) {
                            element[np] += angular * radial[l * nr + np];
                        }
                    }
                }
            }
        }
    }
}

constexpr const char* kLodeInaccurate =
    "CUDA LODE radial integrals cannot be evaluated accurately for these parameters";

// Refuses an argument range that the radial integrals cannot be evaluated
// accurately for: every (l, n) is tried at the largest argument of each form
// of the confluent hypergeometric function that the structures' vectors
// reach (where its series needs the most terms) and, when the vectors reach
// beyond the transformed series, at the start of the large-argument form.
void check_lode_radial_integrals(const std::vector<LocalRadialBasis>& bases, std::int32_t nr, double k_max) {
    if (!(k_max > 0.0)) {
        return;
    }
    for (const LocalRadialBasis& basis : bases) {
        for (std::int32_t n = 0; n < nr; ++n) {
            const double s = basis.widths[n];
            const double ks = k_max * s;
            const double z_max = ks * ks / 2.0;
            std::vector<double> probes = {k_max};
            if (z_max > kLodeAsymptoticStart) {
                const double inner = std::sqrt(2.0 * kLodeAsymptoticStart) / s;
                probes = {inner, std::nextafter(inner, 2.0 * inner), k_max};
            }
            for (const double k : probes) {
                double value = 0.0;
                if (!lode_radial_integral(basis.l, n, k, s, basis.prefactors[n], basis.gamma_values[n],
                                          basis.gamma_denominator, &value)) {
                    throw std::invalid_argument(kLodeInaccurate);
                }
            }
        }
    }
}

py::dict compute_lode_expansion(ExecutionContext& context, DeviceBatch& batch, const StructureBatchView& view,
                                const py::dict& config) {
    const std::vector<std::int32_t> species = read_species(config);
    if (species.empty()) {
        throw std::invalid_argument("LODE species must not be empty");
    }
    const double cutoff = read_double(config, "cutoff", 6.0);
    const double density_width = read_double(config, "density_width", 0.3);
    const std::int32_t max_radial = read_int(config, "max_radial", 6);
    const std::int32_t max_angular = read_int(config, "max_angular", 4);
    const double k_cutoff = read_double(config, "k_cutoff", 2.5);
    const std::int32_t exponent = read_int(config, "exponent", 1);
    const double radial_radius = read_double(config, "radial_radius", cutoff);
    // Non-finite values are refused with the rest: NaN compares false.
    const auto positive_finite = [](double value) { return value > 0.0 && is_finite_number(value); };
    if (!positive_finite(cutoff) || !positive_finite(density_width) || max_radial < 0 || max_angular < 0 ||
        max_angular > kLodeMaxAngular || !positive_finite(k_cutoff) || exponent < 1 || exponent > 9 ||
        !positive_finite(radial_radius)) {
        throw std::invalid_argument("invalid CUDA LODE parameters");
    }
    require_int32_size(static_cast<std::int64_t>(species.size()));
    require_int32_size(static_cast<std::int64_t>(max_radial) + 1);
    const std::int64_t S = static_cast<std::int64_t>(species.size());
    const std::int32_t nr = max_radial + 1;
    const std::int32_t L = max_angular;
    const std::uint64_t harmonic_count = static_cast<std::uint64_t>(L + 1) * static_cast<std::uint64_t>(L + 1);
    const std::uint64_t F_unsigned = output_product(
        output_product(output_product(static_cast<std::uint64_t>(S), static_cast<std::uint64_t>(S)),
                        static_cast<std::uint64_t>(nr)),
        harmonic_count);
    if (F_unsigned > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw CudaOutOfMemory("requested CUDA output buffer is too large");
    }
    const std::int64_t F = static_cast<std::int64_t>(F_unsigned);
    if (require_feature_count(config, F, "LodeSphericalExpansion") != F) {
        throw std::invalid_argument("CUDA LODE feature count mismatch");
    }

    // Host tables, declared before the device tables so that they outlive
    // every queued copy.
    const std::int64_t n_structures = view.n_structures;
    std::vector<std::int64_t> k_offsets(static_cast<std::size_t>(n_structures) + 1, 0);
    std::vector<double> k_vectors;
    std::vector<double> k_norms;
    double k_max = 0.0;
    for (std::int64_t s = 0; s < n_structures; ++s) {
        const std::vector<LodeKVector> vectors = lode_reciprocal_vectors(view.cells + 9 * s, k_cutoff);
        if (vectors.empty()) {
            throw std::invalid_argument("no LODE reciprocal vectors for the current cell and k_cutoff");
        }
        for (const LodeKVector& v : vectors) {
            k_vectors.insert(k_vectors.end(), v.k, v.k + 3);
            k_norms.push_back(v.norm);
            k_max = v.norm > k_max ? v.norm : k_max;
        }
        k_offsets[static_cast<std::size_t>(s) + 1] = static_cast<std::int64_t>(k_norms.size());
    }

    // No basis of more functions than a thread keeps is regular (the overlap
    // matrix is singular from 27 functions on); refuse before building one,
    // whose cost grows with the cube of its size.
    if (nr > kLodeMaxRadial) {
        throw std::invalid_argument(kLodeInaccurate);
    }
    std::vector<LocalRadialBasis> bases;
    bases.reserve(static_cast<std::size_t>(L) + 1);
    for (std::int32_t l = 0; l <= L; ++l) {
        bases.emplace_back(nr, l, radial_radius);
    }
    check_lode_radial_integrals(bases, nr, k_max);
    const std::vector<double>& radial_widths = bases[0].widths;
    const std::vector<double>& radial_prefactors = bases[0].prefactors;
    const LocalRadialTables radial = flatten_radial_bases(bases);

    DeviceTables tables(context.stream);
    const std::int32_t* species_device = tables.upload(species, "could not upload LODE species");
    const std::int64_t* k_offsets_device = tables.upload(k_offsets, "could not upload LODE k offsets");
    const double* k_vectors_device = tables.upload(k_vectors, "could not upload LODE k vectors");
    const double* k_norms_device = tables.upload(k_norms, "could not upload LODE k norms");
    const double* widths_device = tables.upload(radial_widths, "could not upload LODE radial widths");
    const double* prefactors_device = tables.upload(radial_prefactors, "could not upload LODE radial prefactors");
    const double* gamma_values_device = tables.upload(radial.gamma_values, "could not upload LODE gamma values");
    const double* gamma_denominators_device =
        tables.upload(radial.gamma_denominators, "could not upload LODE gamma denominators");
    const double* orthonormalization_device =
        tables.upload(radial.orthonormalization, "could not upload LODE radial orthonormalization");

    const std::int64_t n_atoms = view.n_atoms;
    const std::uint64_t count = output_product(static_cast<std::uint64_t>(n_atoms), F_unsigned);
    double* output = context.output_buffer(count);
    if (count > 0) {
        check_cuda(cudaMemsetAsync(output, 0, count * sizeof(double), context.stream),
                   "could not clear CUDA LODE output");
        ORBELIX_LAUNCH(lode_exact_kernel, grid_for(n_atoms), kBlock, context.stream, batch.numbers, batch.positions,
                       batch.offsets, species_device, static_cast<std::int32_t>(S), nr, L, density_width, exponent,
                       k_offsets_device, k_vectors_device, k_norms_device, widths_device, prefactors_device,
                       gamma_values_device, gamma_denominators_device, orthonormalization_device, batch.cells,
                       n_structures, n_atoms, F, output);
        check_cuda(cudaGetLastError(), "CUDA LODE kernel launch failed");
    }
    const std::vector<double> values = download_output(context, count);
    const std::vector<std::int64_t> row_offsets(view.offsets, view.offsets + n_structures + 1);
    return make_result(values, n_atoms, F, "LodeSphericalExpansion", config, false, row_offsets);
}

}  // namespace

py::dict compute_ead_lode_descriptor(ExecutionContext& context, DeviceBatch& batch, NeighborGraph& graph,
                                     const StructureBatchView& view, const std::string& name, const py::dict& config,
                                     const py::object& /*control*/, RotationalCache* /*cache*/) {
    if (name == "EAD") {
        return compute_ead(context, batch, graph, view, config);
    }
    return compute_lode_expansion(context, batch, view, config);
}

}  // namespace orbelix::cuda
