#include "descriptors/lode/lode.h"

#include <cuda_runtime.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "descriptors/atom_rows/atom_rows.h"
#include "descriptors/lode/lode_reciprocal.h"
#include "math/cell.h"
#include "math/checked.h"
#include "math/lode_special_functions.h"
#include "math/offsets.h"
#include "math/radial_basis.h"
#include "math/scalar.h"
#include "math/spherical_harmonics.h"
#include "runtime/cuda_check.h"
#include "runtime/device_buffer.h"
#include "runtime/launch.h"
#include "runtime/table_set.h"

namespace orbelix::cuda {

namespace {

constexpr const char* kLodeLaunch = "CUDA LODE kernel launch failed";

std::uint64_t output_product(std::uint64_t a, std::uint64_t b) {
    return checked_product<std::uint64_t>(a, b, "requested CUDA output buffer is too large");
}

// The call's tables on the device: the structures' reciprocal vectors (those
// of structure s at k_offsets[s] .. k_offsets[s + 1] - 1) and the radial basis.
struct LodeTables {
    ReadOnly<std::int64_t> k_offsets;
    ReadOnly<double> k_vectors;  // 3 per vector
    ReadOnly<double> k_norms;
    ReadOnly<double> radial_widths;
    ReadOnly<double> radial_prefactors;
    ReadOnly<double> gamma_values;        // per (l, n)
    ReadOnly<double> gamma_denominators;  // per l
    ReadOnly<double> radial_orthonormalization;  // per (l, n, n')
};

// The host side of LodeTables, in upload order.
struct LodeHostTables {
    std::vector<std::int64_t> k_offsets;
    std::vector<double> k_vectors;
    std::vector<double> k_norms;
    std::vector<double> radial_widths;
    std::vector<double> radial_prefactors;
    std::vector<double> gamma_values;
    std::vector<double> gamma_denominators;
    std::vector<double> radial_orthonormalization;
};

constexpr auto kLodeTables = table_set(
    table(&LodeHostTables::k_offsets, &LodeTables::k_offsets, "could not upload LODE k offsets"),
    table(&LodeHostTables::k_vectors, &LodeTables::k_vectors, "could not upload LODE k vectors"),
    table(&LodeHostTables::k_norms, &LodeTables::k_norms, "could not upload LODE k norms"),
    table(&LodeHostTables::radial_widths, &LodeTables::radial_widths, "could not upload LODE radial widths"),
    table(&LodeHostTables::radial_prefactors, &LodeTables::radial_prefactors,
          "could not upload LODE radial prefactors"),
    table(&LodeHostTables::gamma_values, &LodeTables::gamma_values, "could not upload LODE gamma values"),
    table(&LodeHostTables::gamma_denominators, &LodeTables::gamma_denominators,
          "could not upload LODE gamma denominators"),
    table(&LodeHostTables::radial_orthonormalization, &LodeTables::radial_orthonormalization,
          "could not upload LODE radial orthonormalization"));

// What the kernels read and write, passed by value.
struct LodeArgs {
    AtomFrame frame;
    LodeTables tables;
    std::int32_t n_radial;
    std::int32_t max_angular;
    double density_width;
    std::int32_t exponent;
    std::int64_t n_vectors;
    std::int64_t feature_count;
    // Per reciprocal vector, `term_width` doubles: the amplitude, the
    // harmonics of its direction, its contracted radial values (at
    // l nr + n') and, per species, the sums of cos and of sin of the phases
    // of the structure's atoms of that species.
    std::int64_t term_width;
    double* vector_terms;
    double* out;
};

// One thread per reciprocal vector: what every atom of its structure shares
// about it, worked out once.
__global__ void lode_vector_terms_kernel(LodeArgs args) {
    const AtomFrame& f = args.frame;
    const LodeTables& tables = args.tables;
    const std::int64_t t = thread_item();
    if (t >= args.n_vectors) {
        return;
    }
    const std::int64_t structure = find_offset_row(tables.k_offsets, f.structures, t);
    const int L = args.max_angular;
    const int nr = args.n_radial;
    const std::int32_t n_species = f.species_count;
    const std::int64_t harmonic_count = static_cast<std::int64_t>(L + 1) * (L + 1);
    double* terms = args.vector_terms + t * args.term_width;
    double* harmonics = terms + 1;
    double* radial = harmonics + harmonic_count;
    double* cos_sums = radial + static_cast<std::int64_t>(L + 1) * nr;
    double* sin_sums = cos_sums + n_species;
    const double volume = fabs(cell_determinant(f.cells + 9 * structure));
    const double kx = tables.k_vectors[3 * t];
    const double ky = tables.k_vectors[3 * t + 1];
    const double kz = tables.k_vectors[3 * t + 2];
    const double k = tables.k_norms[t];
    terms[0] = 2.0 * (4.0 * kPi / volume) * lode_potential(k, args.density_width, args.exponent);
    direction_harmonics(L, kx / k, ky / k, kz / k, harmonics);
    double integrals[kLodeMaxRadial];
    for (int l = 0; l <= L; ++l) {
        for (int n = 0; n < nr; ++n) {
            double value = 0.0;
            // The driver has evaluated the worst case of every (l, n)
            // before the launch; a failure cannot happen here.
            lode_radial_integral(l, n, k, tables.radial_widths[n], tables.radial_prefactors[n],
                                 tables.gamma_values[l * nr + n], tables.gamma_denominators[l], &value);
            integrals[n] = value;
        }
        for (int np = 0; np < nr; ++np) {
            double sum = 0.0;
            for (int n = 0; n < nr; ++n) {
                sum += tables.radial_orthonormalization[(static_cast<std::int64_t>(l) * nr + n) * nr + np] *
                       integrals[n];
            }
            radial[l * nr + np] = sum;
        }
    }
    for (std::int32_t b = 0; b < n_species; ++b) {
        cos_sums[b] = 0.0;
        sin_sums[b] = 0.0;
    }
    for (std::int64_t j = f.structure_offsets[structure]; j < f.structure_offsets[structure + 1]; ++j) {
        const std::int32_t b = frame_species(f, j);
        if (b < 0) {
            continue;
        }
        const double phase = kx * f.positions[3 * j] + ky * f.positions[3 * j + 1] + kz * f.positions[3 * j + 2];
        cos_sums[b] += cos(phase);
        sin_sums[b] += sin(phase);
    }
}

// One thread per atom: every output element receives its terms in the order
// of the structure's vectors.
__global__ void lode_exact_kernel(LodeArgs args) {
    const AtomFrame& f = args.frame;
    const LodeTables& tables = args.tables;
    const std::int64_t i = thread_item();
    if (i >= f.atoms) {
        return;
    }
    const std::int32_t n_species = f.species_count;
    const std::int64_t structure = find_offset_row(f.structure_offsets, f.structures, i);
    const std::int32_t c = frame_species(f, i);
    if (c < 0) {
        return;
    }
    const double volume = fabs(cell_determinant(f.cells + 9 * structure));
    if (volume == 0.0) {
        return;
    }
    const int L = args.max_angular;
    const int nr = args.n_radial;
    const std::int64_t harmonic_count = static_cast<std::int64_t>(L + 1) * (L + 1);
    double* row = args.out + i * args.feature_count;
    const double xi = f.positions[3 * i];
    const double yi = f.positions[3 * i + 1];
    const double zi = f.positions[3 * i + 2];
    for (std::int64_t t = tables.k_offsets[structure]; t < tables.k_offsets[structure + 1]; ++t) {
        const double* terms = args.vector_terms + t * args.term_width;
        const double* harmonics = terms + 1;
        const double* radial = harmonics + harmonic_count;
        const double* cos_sums = radial + static_cast<std::int64_t>(L + 1) * nr;
        const double* sin_sums = cos_sums + n_species;
        const double amplitude = terms[0];
        const double phase_i =
            tables.k_vectors[3 * t] * xi + tables.k_vectors[3 * t + 1] * yi + tables.k_vectors[3 * t + 2] * zi;
        const double cos_i = cos(phase_i);
        const double sin_i = sin(phase_i);
        for (std::int32_t b = 0; b < n_species; ++b) {
            const double re = sin_i * sin_sums[b] + cos_i * cos_sums[b];
            const double im = sin_i * cos_sums[b] - cos_i * sin_sums[b];
            double* target = row + (static_cast<std::int64_t>(c) * n_species + b) * harmonic_count * nr;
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

}  // namespace

std::int64_t lode_feature_count(std::int64_t species, std::int32_t max_radial, std::int32_t max_angular) {
    const std::uint64_t harmonic_count =
        static_cast<std::uint64_t>(max_angular + 1) * static_cast<std::uint64_t>(max_angular + 1);
    const std::uint64_t count = output_product(
        output_product(output_product(static_cast<std::uint64_t>(species), static_cast<std::uint64_t>(species)),
                       static_cast<std::uint64_t>(max_radial) + 1),
        harmonic_count);
    if (count > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw CudaOutOfMemory("requested CUDA output buffer is too large");
    }
    return static_cast<std::int64_t>(count);
}

std::int64_t LodeParams::check() const {
    // Non-finite values are refused with the rest: NaN compares false.
    const auto positive_finite = [](double value) { return value > 0.0 && is_finite_number(value); };
    require_valid(positive_finite(cutoff) && positive_finite(density_width) && max_radial >= 0 && max_angular >= 0 &&
                      max_angular <= kLodeMaxAngular && positive_finite(k_cutoff) && exponent >= 1 &&
                      exponent <= 9 && positive_finite(radial_radius),
                  "invalid CUDA LODE parameters");
    require_int32_size(static_cast<std::int64_t>(species.size()));
    require_int32_size(static_cast<std::int64_t>(max_radial) + 1);
    return lode_feature_count(static_cast<std::int64_t>(species.size()), max_radial, max_angular);
}

void LodeParams::check_feature_count(std::int64_t configured) const {
    require_valid(configured == lode_feature_count(static_cast<std::int64_t>(species.size()), max_radial, max_angular),
                  "CUDA LODE feature count mismatch");
}

HostOutput compute_lode(DeviceCall& call, const LodeParams& params) {
    const StructureBatchView& view = call.view;
    const std::vector<std::int32_t>& species = params.species;
    const double density_width = params.density_width;
    const double k_cutoff = params.k_cutoff;
    const std::int32_t exponent = params.exponent;
    const double radial_radius = params.radial_radius;
    const std::int64_t S = static_cast<std::int64_t>(species.size());
    const std::int32_t nr = params.max_radial + 1;
    const std::int32_t L = params.max_angular;
    const std::int64_t F = lode_feature_count(S, params.max_radial, params.max_angular);

    // Host tables, declared before `rows` so that they outlive every queued
    // copy.
    const std::int64_t n_structures = view.n_structures;
    LodeHostTables host;
    host.k_offsets.assign(static_cast<std::size_t>(n_structures) + 1, 0);
    double k_max = 0.0;
    for (std::int64_t s = 0; s < n_structures; ++s) {
        const std::vector<LodeKVector> vectors = lode_reciprocal_vectors(view.cells + 9 * s, k_cutoff);
        if (vectors.empty()) {
            throw std::invalid_argument("no LODE reciprocal vectors for the current cell and k_cutoff");
        }
        // The amplitude 2 (4 pi / V) v_p(|k|) of every vector, as the kernel
        // forms it: a density width so small that w^2 k^2 / 2 vanishes (or a
        // cell so small) gives inf or NaN there, refused here.
        const double volume = std::fabs(cell_determinant(view.cells + 9 * s));
        for (const LodeKVector& v : vectors) {
            if (!is_finite_number(2.0 * (4.0 * kPi / volume) * lode_potential(v.norm, density_width, exponent))) {
                throw std::invalid_argument("invalid CUDA LODE parameters");
            }
        }
        for (const LodeKVector& v : vectors) {
            host.k_vectors.insert(host.k_vectors.end(), v.k, v.k + 3);
            host.k_norms.push_back(v.norm);
            k_max = v.norm > k_max ? v.norm : k_max;
        }
        host.k_offsets[static_cast<std::size_t>(s) + 1] = static_cast<std::int64_t>(host.k_norms.size());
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
    LocalRadialTables radial = flatten_radial_bases(bases);
    host.radial_widths = bases[0].widths;
    host.radial_prefactors = bases[0].prefactors;
    host.gamma_values = std::move(radial.gamma_values);
    host.gamma_denominators = std::move(radial.gamma_denominators);
    host.radial_orthonormalization = std::move(radial.orthonormalization);

    AtomRowsCall rows(call, F);
    // The column limit: the last of the bounds, after the checks above (whose
    // errors come first) and before any device work.
    require_feature_columns(F, "LodeSphericalExpansion");
    LodeArgs args{};
    args.frame = rows.frame(species, "could not upload LODE species");
    args.tables = rows.upload_set(host, kLodeTables);
    args.out = rows.clear_output("could not clear CUDA LODE output");
    if (rows.has_rows()) {
        args.n_radial = nr;
        args.max_angular = L;
        args.density_width = density_width;
        args.exponent = exponent;
        args.n_vectors = static_cast<std::int64_t>(host.k_norms.size());
        args.feature_count = F;
        args.term_width =
            1 + static_cast<std::int64_t>(L + 1) * (L + 1) + static_cast<std::int64_t>(L + 1) * nr + 2 * S;
        args.vector_terms = static_cast<double*>(rows.workspace(output_product(
            output_product(static_cast<std::uint64_t>(args.n_vectors), static_cast<std::uint64_t>(args.term_width)),
            sizeof(double))));
        ORBELIX_LAUNCH_THREADS(lode_vector_terms_kernel, args.n_vectors, kAtomRowsBlock, rows.stream(), kLodeLaunch,
                               args);
    }
    ORBELIX_LAUNCH_ATOM_ROWS(rows, lode_exact_kernel, kLodeLaunch, args);
    return rows.download();
}

}  // namespace orbelix::cuda
