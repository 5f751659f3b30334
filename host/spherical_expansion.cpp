/*
 * Builds one row per pair of the host neighbor list of a batch: the centre and neighbor indices,
 * cell shift, pair vector and distance, then the spherical expansion coefficients of the
 * neighbor's Gaussian density. Parameters and species are checked first. The control is then reset
 * and one neighbor list is built for the whole batch. The radial bases are built once and read
 * through DensityRadialRows. Structures are walked in batch order, with a cancellation check
 * before each and a progress mark after, and row_offsets records the cumulative row count.
 */
#include "host/spherical_expansion.h"

#include <cmath>
#include <stdexcept>

#include "host/local_support.h"
#include "host/neighbor_list.h"
#include "host/special_functions.h"
#include "math/gaussian_radial.h"
#include "math/radial_basis.h"
#include "math/spherical_harmonics.h"

namespace orbelix::host {

HostPairExpansion compute_spherical_expansion_cpu(const cuda::StructureBatchView& batch,
                                                  const cuda::LocalDescriptorParameters& parameters,
                                                  ControlHandle control) {
    auto positive_finite = [](double value) { return std::isfinite(value) && value > 0.0; };
    if (!positive_finite(parameters.cutoff) || !positive_finite(parameters.density_width) ||
        parameters.max_radial < 0 || parameters.max_angular < 0 || !positive_finite(parameters.k_cutoff) ||
        parameters.exponent < 1 || !positive_finite(parameters.radial_radius)) {
        throw std::invalid_argument("invalid local descriptor descriptor parameters");
    }
    validate_species(batch, parameters);
    reset_control(control, batch.n_structures);
    const double cutoff = parameters.cutoff;
    HostNeighborList list;
    build_host_neighbor_list(list, batch, control, parameters.num_threads, false, false, cutoff, true);

    LocalRadialBasisSet bases;
    bases.rebuild(parameters.max_radial, parameters.max_angular, cutoff);
    bases.set_density_width(parameters.density_width);
    const DensityRadialRows radial(bases.bases);

    const std::int32_t L = parameters.max_angular;
    const std::int64_t N = static_cast<std::int64_t>(parameters.max_radial) + 1;
    const std::int64_t harmonics = (static_cast<std::int64_t>(L) + 1) * (L + 1);
    // Nine identity and geometry columns precede the coefficients. For example, max_angular 2 and
    // max_radial 3 give 9 harmonics times N 4, so each row has 9 + 36 = 45 values.
    const std::int64_t width = 9 + harmonics * N;
    HostPairExpansion result;
    result.values.reserve(static_cast<std::size_t>(width) * list.neighbors.size());
    // The leading 0 lets structure s own rows row_offsets[s] to row_offsets[s + 1].
    result.row_offsets.assign(1, 0);

    std::vector<double> y(static_cast<std::size_t>(harmonics));
    std::vector<double> row(static_cast<std::size_t>(N));
    std::int64_t rows = 0;
    for (std::int64_t s = 0; s < batch.n_structures; ++s) {
        throw_if_cancelled(control);
        for (std::int64_t i = batch.offsets[s]; i < batch.offsets[s + 1]; ++i) {
            const HostNeighborView view = atom_neighbors(list, i);
            for (std::int64_t k = 0; k < view.count; ++k) {
                const std::size_t start = result.values.size();
                // Zero-filling here keeps the coefficients of pairs skipped below at 0.
                result.values.resize(start + static_cast<std::size_t>(width), 0.0);
                double* out = result.values.data() + start;
                const double* v = view.vectors + 3 * k;
                const double d2 = view.distances[k];
                // Clamping a negative squared distance to 0 keeps the square root from producing
                // NaN.
                const double r = std::sqrt(d2 > 0.0 ? d2 : 0.0);
                out[0] = static_cast<double>(i);
                out[1] = static_cast<double>(view.neighbors[k]);
                out[2] = static_cast<double>(view.shifts[3 * k]);
                out[3] = static_cast<double>(view.shifts[3 * k + 1]);
                out[4] = static_cast<double>(view.shifts[3 * k + 2]);
                out[5] = v[0];
                out[6] = v[1];
                out[7] = v[2];
                out[8] = r;
                ++rows;
                const double fc = cuda::local_cutoff_function(r, cutoff);
                // A pair outside the cutoff still keeps its row and counts in row_offsets, with
                // all coefficients 0.
                if (fc == 0.0) {
                    continue;
                }
                cuda::direction_harmonics(L, v[0], v[1], v[2], y.data());
                const cuda::LocalGaussianFactors factors = cuda::local_gaussian_factors(r, parameters.density_width);
                double* coefficients = out + 9;
                for (std::int32_t l = 0; l <= L; ++l) {
                    radial.row(factors, l, row.data());
                    // Orders l share one radial row across m = -l .. l, which are the lm indices
                    // l^2 to (l + 1)^2 - 1. For example, l = 1 covers lm 1, 2 and 3.
                    for (std::int64_t lm = static_cast<std::int64_t>(l) * l; lm < (l + 1) * (l + 1); ++lm) {
                        for (std::int64_t n = 0; n < N; ++n) {
                            coefficients[lm * N + n] = (row[n] * fc) * y[lm];
                        }
                    }
                }
            }
        }
        result.row_offsets.push_back(rows);
        mark_completed(control);
    }
    // A stop requested during the last structure is reported here rather than being lost.
    throw_if_cancelled(control);
    return result;
}

}  // namespace orbelix::host
