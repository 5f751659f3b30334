#include "descriptors/pair/pair_expansion.h"

#include <cuda_runtime.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "descriptors/atom_rows/atom_rows.h"
#include "descriptors/order_dispatch/order_dispatch.h"
#include "graphs/atom_frame.h"
#include "graphs/graph_request.h"
#include "math/checked.h"
#include "math/gaussian_radial.h"
#include "math/offsets.h"
#include "math/radial_basis.h"
#include "math/scalar.h"
#include "math/spherical_harmonics.h"
#include "runtime/table_set.h"

namespace orbelix::cuda {

namespace {

constexpr int kMaxPairAngular = kMaxHarmonicOrder;

// The device copies of the radial tables of channels 0 .. L.
struct PairTables {
    ReadOnly<double> radial_constants;
    ReadOnly<double> gamma_values;
    ReadOnly<double> gamma_denominators;
    ReadOnly<double> orthonormalization;
};

constexpr auto kPairTables = table_set(
    table(&LocalRadialTables::exponents, &PairTables::radial_constants, "could not upload CUDA pair radial constants"),
    table(&LocalRadialTables::gamma_values, &PairTables::gamma_values, "could not upload CUDA pair radial gamma values"),
    table(&LocalRadialTables::gamma_denominators, &PairTables::gamma_denominators,
          "could not upload CUDA pair radial denominators"),
    table(&LocalRadialTables::orthonormalization, &PairTables::orthonormalization,
          "could not upload CUDA pair radial orthonormalization"));

struct PairKernelArgs {
    AtomFrame frame;
    PairTables tables;
    double cutoff;
    double density_width;
    std::int32_t nr;
    double* records;  // 5 per pair
    double* output;
};

// One thread per pair p. The expansion row of the pair is written in the
// layout [lm][n']; the slot of m = -l holds the radial values R[l][n'] while
// the other orders of l are written from it, and is overwritten last.
template <int L>
__global__ void spherical_pair_kernel(PairKernelArgs args) {
    const AtomFrame& f = args.frame;
    const PairTables& t = args.tables;
    const std::int64_t p = thread_item();
    const std::int64_t pair_count = f.offsets[f.atoms];
    if (p >= pair_count) {
        return;
    }
    const std::int64_t lo = find_offset_row(f.offsets, f.atoms, p);
    double* record = args.records + 5 * p;
    record[0] = static_cast<double>(lo);
    record[1] = static_cast<double>(f.neighbors[p]);
    record[2] = static_cast<double>(f.shifts[3 * p]);
    record[3] = static_cast<double>(f.shifts[3 * p + 1]);
    record[4] = static_cast<double>(f.shifts[3 * p + 2]);

    const int nr = args.nr;
    constexpr int kHarmonics = (L + 1) * (L + 1);
    const std::int64_t width = static_cast<std::int64_t>(kHarmonics) * nr;
    double* row = args.output + p * width;
    const double r = pair_distance(f.distances[p]);
    const double fc = local_cutoff_function(r, args.cutoff);
    if (fc == 0.0) {
        for (std::int64_t k = 0; k < width; ++k) {
            row[k] = 0.0;
        }
        return;
    }
    double harmonics[kHarmonics];
    const auto v = f.vectors + 3 * p;
    direction_harmonics(L, v[0], v[1], v[2], harmonics);
    const LocalGaussianFactors factors = local_gaussian_factors(r, args.density_width);
    for (int l = 0; l <= L; ++l) {
        // The slot of m = -l holds the radial values while the other orders
        // of l are written from it, and is overwritten last.
        double* radial = row + static_cast<std::int64_t>(l) * l * nr;
        const std::int64_t channel = static_cast<std::int64_t>(l) * nr;
        radial_channel_row(factors, l, nr, t.radial_constants + channel, t.gamma_values + channel,
                           t.gamma_denominators[l], t.orthonormalization + channel * nr, ComputedRadialPowers{},
                           radial);
        for (int m = l; m >= -l; --m) {
            const int lm = l * l + l + m;
            const double scale = fc * harmonics[lm];
            double* target = row + static_cast<std::int64_t>(lm) * nr;
            for (int k = 0; k < nr; ++k) {
                target[k] = scale * radial[k];
            }
        }
    }
}

}  // namespace

std::int64_t PairExpansionParams::feature_count() const {
    const std::int64_t v = static_cast<std::int64_t>(max_angular) + 1;
    return saturating_product(v * v, static_cast<std::int64_t>(max_radial) + 1);
}

void PairExpansionParams::check() const {
    if (max_radial < 0 || static_cast<std::uint32_t>(max_angular) > static_cast<std::uint32_t>(kMaxPairAngular)) {
        throw std::invalid_argument("invalid CUDA spherical pair orders");
    }
    // The density's factors 1 / (2 w^2) and (pi / w^2)^(3/4) must be numbers
    // (NaN and a width whose square vanishes are refused with the rest).
    const bool usable_width = is_finite_number(density_width) && density_width > 0.0 &&
                              is_finite_number(1.0 / (2.0 * density_width * density_width)) &&
                              is_finite_number(std::pow(kPi / (density_width * density_width), 0.75));
    if (!usable_width || cutoff <= 0.0) {
        throw std::invalid_argument("invalid CUDA spherical pair parameters");
    }
    require_int32_size(feature_count());
    require_feature_columns(feature_count(), "SphericalExpansionByPair");
}

HostOutput compute_spherical_expansion_by_pair(DeviceCall& call, const PairExpansionParams& params) {
    const StructureBatchView& view = call.view;
    const std::int32_t nr = params.max_radial + 1;
    // The host radial tables, declared before `rows` so that they outlive
    // every queued copy; filled after the graph build, whose errors come
    // first.
    LocalRadialTables radial;
    AtomRowsCall rows(call, params.feature_count(), RowLevel::pair);
    GraphRequest request = canonical_graph_request(params.cutoff);
    request.inclusive_cutoff = false;
    rows.build_graph(request);
    const std::int64_t pair_count = rows.row_count();
    PairKernelArgs args{};
    args.output = rows.output_rows();

    std::vector<LocalRadialBasis> bases;
    bases.reserve(static_cast<std::size_t>(params.max_angular) + 1);
    for (std::int32_t l = 0; l <= params.max_angular; ++l) {
        bases.emplace_back(nr, l, params.cutoff);
    }
    radial = flatten_radial_bases(bases);

    args.records =
        rows.allocate<double>(static_cast<std::size_t>(5 * pair_count), "could not allocate CUDA pair records");
    args.tables = rows.upload_set(radial, kPairTables);
    args.frame = rows.frame();
    args.cutoff = params.cutoff;
    args.density_width = params.density_width;
    args.nr = nr;
    launch_for_order(params.max_angular, EveryOrder<kMaxPairAngular>{}, [&](auto order) {
        constexpr int L = decltype(order)::value;
        ORBELIX_LAUNCH_ATOM_ROWS(rows, (spherical_pair_kernel<L>), "CUDA spherical pair kernel launch failed", args);
    });

    HostOutput out = rows.download();
    ValueCheck records_check = ValueCheck::unchecked;
    out.pair_records = call.context.download_matrix_from(args.records, pair_count, 5, &records_check,
                                                         "could not download CUDA pair records");
    // A batch without atoms has no graph rows at all: every structure then
    // ends at pair 0.
    std::vector<std::int64_t> graph_offsets;
    if (view.n_atoms > 0) {
        graph_offsets = call.context.download_array_unlocked<std::int64_t>(
            rows.graph().offsets.data(), static_cast<std::uint64_t>(view.n_atoms + 1),
            "could not download CUDA pair graph offsets");
    }
    std::vector<std::int64_t>& row_offsets = out.row_offsets;
    row_offsets.reserve(static_cast<std::size_t>(view.n_structures + 1));
    row_offsets.push_back(0);
    for (std::int64_t s = 0; s < view.n_structures; ++s) {
        row_offsets.push_back(graph_offsets.empty() ? 0 : graph_offsets[static_cast<std::size_t>(view.offsets[s + 1])]);
    }
    return out;
}

}  // namespace orbelix::cuda
