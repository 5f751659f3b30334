/*
 * Turns the host neighbor list into flat pair records. It builds one full, inclusive list with
 * shifts for the whole batch, then walks each structure's atoms in list order, drops own pairs and
 * one direction of each unordered pair as asked, and packs nine doubles per kept pair into a
 * per-structure buffer. The buffers are then concatenated, with cumulative record counts in
 * row_offsets. The control is reset to the structure count, marked once per finished structure,
 * and checked after collecting and again after concatenating.
 */
#include "host/neighbor_pairs.h"

#include <cmath>
#include <stdexcept>

#include "host/neighbor_list.h"

namespace orbelix::host {

namespace {

// One record per unordered pair: the larger neighbor index, and among an
// atom's own images the one whose first non-zero shift component is positive
// (the zero shift, the own pair, is kept).
bool first_of_unordered_pair(std::int64_t i, std::int32_t j, const std::int32_t* shift) {
    // Distinct atoms keep only the direction whose neighbor index is larger, e.g. centre 3 with
    // neighbor 5 is kept and centre 5 with neighbor 3 is dropped.
    if (j != i) {
        return j > i;
    }
    // For an atom's own images, shift (0, -1, 2) and its mirror (0, 1, -2) form one pair; the
    // first non-zero component decides, so only (0, 1, -2) is kept.
    for (int k = 0; k < 3; ++k) {
        if (shift[k] != 0) {
            return shift[k] > 0;
        }
    }
    // All three components are zero: this is the own pair, which is always kept here.
    return true;
}

}  // namespace

HostNeighborPairs compute_neighbor_pairs_cpu(const cuda::StructureBatchView& batch, bool full_list, bool self_pairs,
                                             std::int32_t num_threads, ControlHandle control, double cutoff) {
    if (!std::isfinite(cutoff) || !(cutoff > 0.0)) {
        throw std::invalid_argument("neighbor cutoff must be finite and positive");
    }
    if (num_threads < 0) {
        throw std::invalid_argument("num_threads must be non-negative");
    }
    reset_control(control, batch.n_structures);
    HostNeighborList list;
    // Shifts must be built because view.shifts is dereferenced below for every pair, including by
    // first_of_unordered_pair.
    build_host_neighbor_list(list, batch, control, num_threads, true, false, cutoff, true);

    const std::int64_t S = batch.n_structures;
    std::vector<std::vector<double>> per_structure(static_cast<std::size_t>(S));
    for (std::int64_t s = 0; s < S; ++s) {
        // Once cancelled, the remaining structures are skipped without being marked, and
        // throw_if_cancelled after the loop raises.
        if (cancel_requested(control)) {
            continue;
        }
        std::vector<double>& records = per_structure[s];
        for (std::int64_t i = batch.offsets[s]; i < batch.offsets[s + 1]; ++i) {
            const HostNeighborView view = atom_neighbors(list, i);
            for (std::int64_t k = 0; k < view.count; ++k) {
                if (!self_pairs && is_self_pair(view, k, i)) {
                    continue;
                }
                const std::int32_t j = view.neighbors[k];
                const std::int32_t* shift = view.shifts + 3 * k;
                if (!full_list && !first_of_unordered_pair(i, j, shift)) {
                    continue;
                }
                const double* d = view.vectors + 3 * k;
                const double d2 = view.distances[k];
                // The square root is clamped so that the own pair's zero, or any non-positive
                // squared distance, gives distance 0.
                records.insert(records.end(), {static_cast<double>(i), static_cast<double>(j),
                                               static_cast<double>(shift[0]), static_cast<double>(shift[1]),
                                               static_cast<double>(shift[2]), d[0], d[1], d[2],
                                               std::sqrt(d2 > 0.0 ? d2 : 0.0)});
            }
        }
        mark_completed(control);
    }
    throw_if_cancelled(control);

    HostNeighborPairs result;
    result.row_offsets.assign(static_cast<std::size_t>(S) + 1, 0);
    for (std::int64_t s = 0; s < S; ++s) {
        // Each record is nine doubles, so the buffer size divided by nine is that structure's
        // record count.
        result.row_offsets[s + 1] = result.row_offsets[s] + static_cast<std::int64_t>(per_structure[s].size() / 9);
    }
    result.records.reserve(9 * static_cast<std::size_t>(result.row_offsets[S]));
    for (std::vector<double>& records : per_structure) {
        result.records.insert(result.records.end(), records.begin(), records.end());
        // Each structure's buffer is released as soon as it is copied, instead of keeping every
        // buffer until the end.
        records = std::vector<double>{};
    }
    throw_if_cancelled(control);
    return result;
}

}  // namespace orbelix::host
