/*
 * Computes per-atom local descriptors on the host. After checking the parameters and species, it
 * either hands the LODE kind to compute_lode_expansion_cpu or builds a host neighbor list and, for
 * each centre atom, sums the density coefficients c[s][n][lm] over neighbours inside the cutoff.
 * Each neighbour adds its cutoff weight times a radial row times a spherical harmonic. The
 * coefficients are then written out as a radial spectrum (l = 0 only), a power spectrum (summed
 * over m for each species pair) or the raw expansion, into the block of the centre's own species.
 * The control record is reset with the structure count, ticked once per finished structure and
 * checked for cancellation.
 */
#include "host/local_descriptors.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <unordered_map>

#include "descriptors/lode/lode_reciprocal.h"
#include "host/local_support.h"
#include "host/neighbor_list.h"
#include "host/special_functions.h"
#include "math/gaussian_radial.h"
#include "math/spherical_harmonics.h"

namespace orbelix::host {

namespace {

using cuda::LocalDescriptorParameters;
using cuda::StructureBatchView;

// NaN and infinities fail isfinite, so they are refused along with zero and negative values.
bool positive_finite(double value) {
    return std::isfinite(value) && value > 0.0;
}

void validate_parameters(const LocalDescriptorParameters& p) {
    // Only the lower bound of the exponent is checked here; the LODE kind adds its upper bound of
    // 9 later.
    if (!positive_finite(p.cutoff) || !positive_finite(p.density_width) || !positive_finite(p.k_cutoff) ||
        !positive_finite(p.radial_radius) || p.max_radial < 0 || p.max_angular < 0 || p.exponent <= 0) {
        throw std::invalid_argument("invalid local descriptor descriptor parameters");
    }
}

// Species index of every atom of the batch.
std::vector<std::int32_t> atom_species_indices(const StructureBatchView& batch,
                                               const LocalDescriptorParameters& parameters) {
    // Maps atomic number to position in parameters.species; if a number is listed twice, emplace
    // keeps its first position.
    std::unordered_map<std::int32_t, std::int32_t> index;
    for (std::size_t s = 0; s < parameters.species.size(); ++s) {
        index.emplace(parameters.species[s], static_cast<std::int32_t>(s));
    }
    std::vector<std::int32_t> species(static_cast<std::size_t>(batch.n_atoms));
    for (std::int64_t atom = 0; atom < batch.n_atoms; ++atom) {
        const auto found = index.find(batch.numbers[atom]);
        if (found == index.end()) {
            throw std::invalid_argument("batch contains an atomic number outside calculator species");
        }
        species[atom] = found->second;
    }
    return species;
}

// The radial basis set of the neighbor-density kinds, one per thread.
LocalRadialBasisSet& density_basis_set() {
    // Kept per thread, so calls on one thread reuse it while concurrent threads never share it.
    thread_local LocalRadialBasisSet set;
    return set;
}

}  // namespace

void compute_local_descriptors_cpu(const StructureBatchView& batch, const LocalDescriptorParameters& parameters,
                                   std::int32_t kind, double* out, ControlHandle control) {
    validate_parameters(parameters);
    validate_species(batch, parameters);
    reset_control(control, batch.n_structures);
    const std::vector<std::int32_t> atom_species = atom_species_indices(batch, parameters);

    if (kind == kLocalLode) {
        if (parameters.exponent > 9) {
            throw std::invalid_argument("LODE exponent must be between 1 and 9");
        }
        for (std::int64_t s = 0; s < batch.n_structures; ++s) {
            // Every structure's cell must give at least one reciprocal vector before any output is
            // written.
            if (cuda::lode_reciprocal_vectors(batch.cells + 9 * s, parameters.k_cutoff).empty()) {
                throw std::invalid_argument("no LODE reciprocal vectors for the current cell and k_cutoff");
            }
        }
        compute_lode_expansion_cpu(batch, parameters, atom_species, out, control);
        // A cancelled LODE run ends with CancelledError rather than returning as if complete.
        throw_if_cancelled(control);
        return;
    }

    const double cutoff = parameters.cutoff;
    HostNeighborList list;
    build_host_neighbor_list(list, batch, control, parameters.num_threads, true, false, cutoff, true);

    const std::int32_t L = kind == cuda::kLocalRadialSpectrum ? 0 : parameters.max_angular;
    const std::int64_t S = static_cast<std::int64_t>(parameters.species.size());
    const std::int64_t nr = static_cast<std::int64_t>(parameters.max_radial) + 1;
    // Harmonic count (L + 1)^2: L = 2 gives 9, and channel l occupies indices l*l to (l + 1)^2 -
    // 1.
    const std::int64_t harmonics = (static_cast<std::int64_t>(L) + 1) * (L + 1);
    const std::int64_t F = cuda::local_feature_count(kind, S, nr, static_cast<std::int64_t>(L) + 1);
    // Each output row holds S equal blocks; only the block of the centre's species is written, and
    // the fill below leaves the others at zero.
    const std::int64_t block = F / S;
    std::fill(out, out + batch.n_atoms * F, 0.0);

    LocalRadialBasisSet& set = density_basis_set();
    set.ensure(parameters.max_radial, L, cutoff);
    set.set_density_width(parameters.density_width);
    const DensityRadialRows radial(set.bases);

    std::vector<double> channel_factors(static_cast<std::size_t>(L) + 1);
    for (std::int32_t l = 0; l <= L; ++l) {
        // (-1)^l / sqrt(2l + 1): l = 1 gives -1/sqrt(3).
        channel_factors[l] = (l % 2 == 0 ? 1.0 : -1.0) / std::sqrt(2.0 * l + 1.0);
    }
    // c[s][n][lm] of the current centre atom.
    std::vector<double> c(static_cast<std::size_t>(S * nr * harmonics));
    std::vector<double> y(static_cast<std::size_t>(harmonics));
    std::vector<double> row(static_cast<std::size_t>(nr));
    auto coefficient = [&](std::int64_t s, std::int64_t n, std::int64_t lm) -> double& {
        return c[(s * nr + n) * harmonics + lm];
    };

    for (std::int64_t structure = 0; structure < batch.n_structures; ++structure) {
        if (cancel_requested(control)) {
            // Once cancelled, the remaining structures are skipped and their rows stay zero; the
            // throw after the loop then reports the cancellation.
            continue;
        }
        for (std::int64_t i = batch.offsets[structure]; i < batch.offsets[structure + 1]; ++i) {
            // Coefficients are per centre, so they are cleared before each atom.
            std::fill(c.begin(), c.end(), 0.0);
            const HostNeighborView view = atom_neighbors(list, i);
            for (std::int64_t k = 0; k < view.count; ++k) {
                const double d2 = view.distances[k];
                // A squared distance that rounds below zero is clamped so sqrt never sees a
                // negative value.
                const double r = std::sqrt(d2 > 0.0 ? d2 : 0.0);
                // Pairs at exactly the cutoff are dropped here, whatever the list holds.
                if (r >= cutoff) {
                    continue;
                }
                const double fc = cuda::local_cutoff_function(r, cutoff);
                if (fc == 0.0) {
                    continue;
                }
                const std::int64_t s = atom_species[view.neighbors[k]];
                const double* v = view.vectors + 3 * k;
                cuda::direction_harmonics(L, v[0], v[1], v[2], y.data());
                const cuda::LocalGaussianFactors factors = cuda::local_gaussian_factors(r, parameters.density_width);
                for (std::int32_t l = 0; l <= L; ++l) {
                    radial.row(factors, l, row.data());
                    for (std::int64_t n = 0; n < nr; ++n) {
                        const double value = fc * row[n];
                        // The 2l + 1 orders of channel l; for l = 1 that is lm = 1, 2, 3.
                        for (std::int64_t lm = static_cast<std::int64_t>(l) * l; lm < (l + 1) * (l + 1); ++lm) {
                            coefficient(s, n, lm) += value * y[lm];
                        }
                    }
                }
            }
            double* target = out + i * F + atom_species[i] * block;
            if (kind == cuda::kLocalRadialSpectrum) {
                for (std::int64_t s = 0; s < S; ++s) {
                    for (std::int64_t n = 0; n < nr; ++n) {
                        target[s * nr + n] = coefficient(s, n, 0);
                    }
                }
            } else if (kind == cuda::kLocalPowerSpectrum) {
                std::int64_t index = 0;
                for (std::int64_t s1 = 0; s1 < S; ++s1) {
                    for (std::int64_t s2 = s1; s2 < S; ++s2) {
                        // Only s2 >= s1 is stored, so each pair of distinct species is scaled by
                        // sqrt(2) to stand for both orders.
                        const double pair_factor = s1 == s2 ? 1.0 : std::sqrt(2.0);
                        for (std::int32_t l = 0; l <= L; ++l) {
                            for (std::int64_t p = 0; p < nr; ++p) {
                                for (std::int64_t q = 0; q < nr; ++q) {
                                    double sum = 0.0;
                                    for (std::int64_t lm = static_cast<std::int64_t>(l) * l; lm < (l + 1) * (l + 1);
                                         ++lm) {
                                        sum += coefficient(s2, q, lm) * coefficient(s1, p, lm);
                                    }
                                    // Written in order s1, s2, l, p, q, giving (L + 1) * nr * nr
                                    // values per species pair.
                                    target[index++] = sum * channel_factors[l] * pair_factor;
                                }
                            }
                        }
                    }
                }
            } else {
                for (std::int64_t s = 0; s < S; ++s) {
                    for (std::int64_t lm = 0; lm < harmonics; ++lm) {
                        for (std::int64_t n = 0; n < nr; ++n) {
                            // Output order is [s][lm][n], not the [s][n][lm] order of the internal
                            // array.
                            target[(s * harmonics + lm) * nr + n] = coefficient(s, n, lm);
                        }
                    }
                }
            }
        }
        // Only structures that ran to the end are ticked; skipped ones are not counted.
        mark_completed(control);
    }
    throw_if_cancelled(control);
}

}  // namespace orbelix::host
