/*
 * Computes the per-atom LODE expansion structure by structure. The cell's reciprocal vectors give
 * each atom's phases and their sums per species. Each vector gets a potential-transform weight,
 * real spherical harmonics of its direction and radial integrals at |k|, and these combine into
 * one block per pair of centre species and neighbour species. A thread_local state keeps the
 * radial bases and a cache of radial rows keyed by |k| across calls, as long as the basis
 * parameters stay the same. The output is zeroed first, and a structure skipped on cancellation
 * keeps its zero rows.
 */
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <unordered_map>

#include "descriptors/lode/lode_reciprocal.h"
#include "host/local_descriptors.h"
#include "host/local_support.h"
#include "host/special_functions.h"
#include "math/cell.h"
#include "math/scalar.h"
#include "math/spherical_harmonics.h"

namespace orbelix::host {

namespace {

using cuda::LocalDescriptorParameters;
using cuda::LodeKVector;
using cuda::StructureBatchView;

// Buckets reserved each time the cache is emptied because the basis parameters changed.
constexpr std::size_t kCacheReserve = 512;
// The cache keeps at most kCacheValueBudget values (32 MiB), and between
// kCacheMinEntries and kCacheMaxEntries entries.
constexpr std::size_t kCacheValueBudget = std::size_t{1} << 22;
constexpr std::size_t kCacheMinEntries = 512;
constexpr std::size_t kCacheMaxEntries = 4096;

// R_l[n](|k|) of the LODE basis, by |k| (exact), for the basis parameters it
// was filled for.
struct LodeRadialCache {
    std::int32_t max_radial = 0;
    std::int32_t max_angular = 0;
    double radius = 0.0;
    // Keyed by the exact double |k|, so vectors of equal norm share one row of (max_angular + 1)
    // (max_radial + 1) values, laid out as l * nr + n.
    std::unordered_map<double, std::vector<double>> values;
};

struct LodeThreadState {
    LocalRadialBasisSet bases;
    LodeRadialCache cache;
};

LodeThreadState& lode_state() {
    // One state per thread, so calls on different threads share neither bases nor cache and need
    // no locking.
    thread_local LodeThreadState state;
    return state;
}

}  // namespace

std::size_t lode_radial_cache_limit(std::int32_t max_radial, std::int32_t max_angular) {
    // Example: max_radial 5, max_angular 3 give 4 * 6 = 24 values per entry; 2^22 / 24 = 174762 is
    // clamped to 4096. For max_radial = max_angular = 99 there are 10000 values, 419 entries,
    // raised to 512.
    const std::size_t per_entry = (static_cast<std::size_t>(max_angular) + 1) * (static_cast<std::size_t>(max_radial) + 1);
    // The max with 1 avoids division by zero when max_angular is -1 and per_entry is 0.
    return std::clamp(kCacheValueBudget / std::max<std::size_t>(per_entry, 1), kCacheMinEntries, kCacheMaxEntries);
}

std::size_t lode_radial_cache_size() {
    return lode_state().cache.values.size();
}

void compute_lode_expansion_cpu(const StructureBatchView& batch, const LocalDescriptorParameters& parameters,
                                const std::vector<std::int32_t>& atom_species, double* out, ControlHandle control) {
    if (parameters.species.empty()) {
        throw std::invalid_argument("species must not be empty");
    }
    if (parameters.max_radial < 0 || parameters.max_angular < 0) {
        throw std::invalid_argument("local descriptor orders must be non-negative");
    }
    const std::int64_t S = static_cast<std::int64_t>(parameters.species.size());
    const std::int64_t nr = static_cast<std::int64_t>(parameters.max_radial) + 1;
    const std::int32_t L = parameters.max_angular;
    const std::int64_t harmonics = (static_cast<std::int64_t>(L) + 1) * (L + 1);
    const std::int64_t F = S * S * nr * harmonics;
    // Example of F: S = 2, max_radial 3, max_angular 2 give 2 * 2 * 4 * 9 = 144 values per atom.
    // Zeroing the whole output leaves skipped structures, the blocks of other centre species and
    // absent neighbour species at 0.
    std::fill(out, out + batch.n_atoms * F, 0.0);

    LodeThreadState& state = lode_state();
    // Runs before the empty-batch return, so the thread's bases follow the parameters even when
    // there is nothing to compute.
    state.bases.ensure(parameters.max_radial, L, parameters.radial_radius);
    if (batch.n_structures == 0) {
        return;
    }
    LodeRadialCache& cache = state.cache;
    const std::size_t cache_limit = lode_radial_cache_limit(parameters.max_radial, L);
    const double sigma = parameters.density_width;
    // Length of one radial row: nr values for each l = 0 .. L.
    const std::size_t row_length = static_cast<std::size_t>((L + 1) * nr);

    for (std::int64_t structure = 0; structure < batch.n_structures; ++structure) {
        // A cancelled structure is skipped without throwing; the loop keeps polling, so later
        // structures are skipped too while the stop stays requested.
        if (cancel_requested(control)) {
            continue;
        }
        const double* cell = batch.cells + 9 * structure;
        const std::vector<LodeKVector> vectors = cuda::lode_reciprocal_vectors(cell, parameters.k_cutoff);
        if (vectors.empty()) {
            throw std::invalid_argument("no LODE reciprocal vectors for the current cell and k_cutoff");
        }
        const auto K = static_cast<std::int64_t>(vectors.size());
        // 4 pi over the cell volume |det|.
        const double volume_factor = 4.0 * cuda::kPi / std::fabs(cuda::cell_determinant(cell));
        const std::int64_t first = batch.offsets[structure];
        const std::int64_t atoms = batch.offsets[structure + 1] - first;

        // Phases of every atom, and their sums over the atoms of each species.
        std::vector<double> cosines(static_cast<std::size_t>(atoms * K));
        std::vector<double> sines(static_cast<std::size_t>(atoms * K));
        std::vector<double> cos_sums(static_cast<std::size_t>(S * K), 0.0);
        std::vector<double> sin_sums(static_cast<std::size_t>(S * K), 0.0);
        std::vector<std::int32_t> present;
        for (std::int64_t a = 0; a < atoms; ++a) {
            const double* r = batch.positions + 3 * (first + a);
            // The species index is used directly as the row of cos_sums and sin_sums and as a
            // block index, so it must lie in 0 .. S - 1.
            const std::int32_t s = atom_species[first + a];
            // Species met in this structure, in first-seen order; only their blocks are written,
            // since a species with no atoms has zero sums.
            if (std::find(present.begin(), present.end(), s) == present.end()) {
                present.push_back(s);
            }
            for (std::int64_t k = 0; k < K; ++k) {
                const double* q = vectors[k].k;
                const double phase = q[0] * r[0] + q[1] * r[1] + q[2] * r[2];
                cosines[a * K + k] = std::cos(phase);
                sines[a * K + k] = std::sin(phase);
                // cos_sums and sin_sums hold the real and imaginary parts of the sum of exp(i k.r)
                // over the atoms of species s.
                cos_sums[s * K + k] += cosines[a * K + k];
                sin_sums[s * K + k] += sines[a * K + k];
            }
        }

        // Potential transform (with the factor of the half space and the
        // volume), harmonics and radial integrals per vector.
        std::vector<double> weights(static_cast<std::size_t>(K));
        std::vector<double> y(static_cast<std::size_t>(K * harmonics));
        // The cached rows hold only for one basis: a change of max_radial, max_angular or radius
        // (compared exactly) empties the cache.
        if (cache.max_radial != parameters.max_radial || cache.max_angular != L ||
            cache.radius != parameters.radial_radius) {
            cache.values.clear();
            cache.values.reserve(kCacheReserve);
            cache.max_radial = parameters.max_radial;
            cache.max_angular = L;
            cache.radius = parameters.radial_radius;
        }
        for (std::int64_t k = 0; k < K; ++k) {
            const LodeKVector& vector = vectors[k];
            // Factor 2: the reciprocal vectors are taken from half of k-space, so each vector
            // stands for itself and its opposite.
            weights[k] = 2.0 * volume_factor * lode_potential_transform(parameters.exponent, vector.norm, sigma);
            cuda::real_spherical_harmonics(L, vector.direction[0], vector.direction[1], vector.direction[2],
                                           y.data() + k * harmonics);
        }
        // Rows of the vectors, looked up or computed; a full cache is emptied
        // before an insertion, so the rows of this structure are held by
        // value until it is done.
        std::vector<std::vector<double>> rows(static_cast<std::size_t>(K));
        std::vector<double> values(row_length);
        for (std::int64_t k = 0; k < K; ++k) {
            const double norm = vectors[k].norm;
            const auto found = cache.values.find(norm);
            if (found != cache.values.end()) {
                // Copied by value: a later insertion may clear the cache and destroy the entry.
                rows[k] = found->second;
                continue;
            }
            for (std::int32_t l = 0; l <= L; ++l) {
                lode_radial_row(state.bases.bases[l], norm, values.data() + static_cast<std::int64_t>(l) * nr);
            }
            // A full cache is emptied as a whole rather than evicting one entry, so its size never
            // exceeds cache_limit.
            if (cache.values.size() >= cache_limit) {
                cache.values.clear();
            }
            cache.values.emplace(norm, values);
            // emplace copied `values`, so the buffer can be reused for the next vector.
            rows[k] = values;
        }

        // T[lm][n][k] = R_l[n](|k|) Y(l, m)(k / |k|).
        std::vector<double> table(static_cast<std::size_t>(harmonics * nr * K));
        for (std::int32_t l = 0; l <= L; ++l) {
            // lm runs over l^2 .. (l + 1)^2 - 1, the 2l + 1 orders of l; for l = 2 that is lm 4 ..
            // 8.
            for (std::int64_t lm = static_cast<std::int64_t>(l) * l; lm < (l + 1) * (l + 1); ++lm) {
                for (std::int64_t n = 0; n < nr; ++n) {
                    double* t = table.data() + (lm * nr + n) * K;
                    for (std::int64_t k = 0; k < K; ++k) {
                        t[k] = rows[k][l * nr + n] * y[k * harmonics + lm];
                    }
                }
            }
        }

        std::vector<double> a_terms(static_cast<std::size_t>(K));
        std::vector<double> b_terms(static_cast<std::size_t>(K));
        for (std::int64_t i = 0; i < atoms; ++i) {
            const std::int64_t atom = first + i;
            const std::int64_t centre = atom_species[atom];
            const double* cos_i = cosines.data() + i * K;
            const double* sin_i = sines.data() + i * K;
            for (const std::int32_t s : present) {
                const double* sc = cos_sums.data() + s * K;
                const double* ss = sin_sums.data() + s * K;
                for (std::int64_t k = 0; k < K; ++k) {
                    // a is the sum over j of cos(k.(r_j - r_i)) and b is minus the sum of
                    // sin(k.(r_j - r_i)) over atoms j of species s, both weighted; the atom itself
                    // is included.
                    a_terms[k] = (sc[k] * cos_i[k] + ss[k] * sin_i[k]) * weights[k];
                    b_terms[k] = (sc[k] * sin_i[k] - ss[k] * cos_i[k]) * weights[k];
                }
                // Block (centre, s) of the atom's row; for S = 2, centre 1 and s 0 it starts at 2
                // * harmonics * nr.
                double* target = out + atom * F + (centre * S + s) * harmonics * nr;
                for (std::int32_t l = 0; l <= L; ++l) {
                    // Even l use the a terms and odd l the b terms, with signs +, -, -, + for l
                    // mod 4 = 0, 1, 2, 3; for l = 2 the a sums are negated.
                    const double sign = (l % 4 == 0 || l % 4 == 3) ? 1.0 : -1.0;
                    const std::vector<double>& terms = l % 2 == 0 ? a_terms : b_terms;
                    for (std::int64_t lm = static_cast<std::int64_t>(l) * l; lm < (l + 1) * (l + 1); ++lm) {
                        for (std::int64_t n = 0; n < nr; ++n) {
                            const double* t = table.data() + (lm * nr + n) * K;
                            double sum = 0.0;
                            for (std::int64_t k = 0; k < K; ++k) {
                                sum += t[k] * terms[k];
                            }
                            // Assigned rather than added: each (atom, centre, s, lm, n) value is
                            // written once per call.
                            target[lm * nr + n] = sign * sum;
                        }
                    }
                }
            }
        }
        // Reported only for structures actually computed, not for skipped ones.
        mark_completed(control);
    }
}

}  // namespace orbelix::host
