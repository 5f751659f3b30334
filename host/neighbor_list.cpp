#include "host/neighbor_list.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "math/cell.h"
#include "math/checked.h"

namespace orbelix::host {

namespace {

constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr double kInt32MaxDouble = 2147483647.0;
constexpr double kRatioOneCell = 2147483648.0;  // 2^31: a ratio at or above it gives one cell
constexpr double kSingularDeterminant = 1e-14;
constexpr double kGridPadding = 1e-10;

[[noreturn]] void throw_grid_too_large() {
    throw std::length_error("host neighbor list grid is too large");
}

// True for a periodic structure, false for a non-periodic one; mixed flags
// are refused.
bool structure_periodic(const StructureBatchView& batch, std::int64_t s) {
    const std::int32_t* flags = batch.pbc + 3 * s;
    if (flags[0] == 1 && flags[1] == 1 && flags[2] == 1) {
        return true;
    }
    if (flags[0] == 0 && flags[1] == 0 && flags[2] == 0) {
        return false;
    }
    throw std::invalid_argument("mixed periodicity is not supported; use all-zero or all-one pbc");
}

// The largest grid a structure of `entries` image entries may have.
std::int64_t grid_cell_limit(std::int64_t entries) {
    return std::max(kMinGridCellLimit, cuda::saturating_product(entries, kGridCellsPerEntry));
}

// Total cells of a grid of the given counts, refused beyond the limit.
std::int64_t grid_total(const std::int32_t* count, std::int64_t entries) {
    std::int64_t plane = 0;
    std::int64_t total = 0;
    if (!cuda::multiply_checked(count[0], count[1], &plane) || !cuda::multiply_checked(plane, count[2], &total) ||
        total > grid_cell_limit(entries)) {
        throw_grid_too_large();
    }
    return total;
}

// Cell index along one axis of a coordinate at offset `q` cells from the
// grid origin: truncated toward zero, 0 when not positive, at most count - 1.
std::int32_t axis_cell(double q, std::int32_t count) {
    if (!(q > 0.0)) {
        return 0;
    }
    if (q >= static_cast<double>(count - 1)) {
        return count - 1;
    }
    return static_cast<std::int32_t>(q);
}

// Stable counting sort of items 0 .. n - 1 into the grid's cells;
// cell_of(item) gives the item's cell index.
template <typename CellOf>
void sort_into_cells(EntryGrid& grid, std::int64_t total_cells, std::int64_t n, CellOf&& cell_of) {
    grid.cell_start.assign(static_cast<std::size_t>(total_cells) + 1, 0);
    grid.cell_entries.assign(static_cast<std::size_t>(n), 0);
    std::vector<std::int32_t> cells(static_cast<std::size_t>(n));
    for (std::int64_t e = 0; e < n; ++e) {
        cells[e] = cell_of(e);
        ++grid.cell_start[static_cast<std::size_t>(cells[e]) + 1];
    }
    for (std::int64_t c = 0; c < total_cells; ++c) {
        grid.cell_start[c + 1] += grid.cell_start[c];
    }
    std::vector<std::int32_t> placed(grid.cell_start.begin(), grid.cell_start.end() - 1);
    for (std::int64_t e = 0; e < n; ++e) {
        grid.cell_entries[placed[cells[e]]++] = static_cast<std::int32_t>(e);
    }
}

// One kept pair, as a search reports it.
struct FoundPair {
    std::int32_t neighbor;
    std::int32_t shift[3];
    double vector[3];
    double distance;
};

// Runs search(i, emit) for every atom i = 0 .. n - 1 of a structure and
// collects what it emits, by one of the two fill variants, with the
// cancellation polls of a structure search.
template <typename Search>
StructureNeighborList fill_structure_list(std::int64_t n, bool with_shifts, std::int32_t num_threads,
                                          ControlHandle control, Search&& search) {
    StructureNeighborList list;
    list.offsets.assign(static_cast<std::size_t>(n) + 1, 0);
    if (n == 0) {
        throw_if_cancelled(control);
        return list;
    }
    if (num_threads == 1) {
        auto append = [&](const FoundPair& pair) {
            list.neighbors.push_back(pair.neighbor);
            if (with_shifts) {
                list.shifts.insert(list.shifts.end(), pair.shift, pair.shift + 3);
            }
            list.vectors.insert(list.vectors.end(), pair.vector, pair.vector + 3);
            list.distances.push_back(pair.distance);
        };
        for (std::int64_t i = 0; i < n; ++i) {
            if (!cancel_requested(control)) {
                search(i, append);
            }
            list.offsets[i + 1] = static_cast<std::int64_t>(list.neighbors.size());
        }
        throw_if_cancelled(control);
        return list;
    }
    std::vector<std::int64_t> counts(static_cast<std::size_t>(n), 0);
    for (std::int64_t i = 0; i < n; ++i) {
        if (!cancel_requested(control)) {
            std::int64_t& count = counts[i];
            search(i, [&count](const FoundPair&) { ++count; });
        }
    }
    throw_if_cancelled(control);
    for (std::int64_t i = 0; i < n; ++i) {
        list.offsets[i + 1] = list.offsets[i] + counts[i];
    }
    const auto total = static_cast<std::size_t>(list.offsets[n]);
    list.neighbors.resize(total);
    if (with_shifts) {
        list.shifts.resize(3 * total);
    }
    list.vectors.resize(3 * total);
    list.distances.resize(total);
    for (std::int64_t i = 0; i < n; ++i) {
        if (cancel_requested(control)) {
            continue;
        }
        std::int64_t position = list.offsets[i];
        search(i, [&](const FoundPair& pair) {
            list.neighbors[position] = pair.neighbor;
            if (with_shifts) {
                std::copy(pair.shift, pair.shift + 3, list.shifts.begin() + 3 * position);
            }
            std::copy(pair.vector, pair.vector + 3, list.vectors.begin() + 3 * position);
            list.distances[position] = pair.distance;
            ++position;
        });
    }
    throw_if_cancelled(control);
    return list;
}

bool pair_kept(double d2, double cutoff2, bool inclusive_cutoff) {
    return inclusive_cutoff ? d2 <= cutoff2 : d2 < cutoff2;
}

// Image ranges of a periodic structure along its three lattice vectors: the
// cutoff over the spacing of the lattice planes, plus one, plus the spread
// of the atoms' fractional coordinates along that vector when it exceeds one
// cell (positions outside the cell), so that every pair within the cutoff is
// reached whatever cell the atoms were given in.
void image_ranges(const StructureBatchView& batch, std::int64_t first, std::int64_t end, const double* inverse,
                  double cutoff, std::int32_t* ranges) {
    for (int k = 0; k < 3; ++k) {
        double lowest = 0.0;
        double highest = 0.0;
        for (std::int64_t atom = first; atom < end; ++atom) {
            const double u = cuda::fractional_coordinate(batch.positions + 3 * atom, inverse, k);
            if (atom == first || u < lowest) {
                lowest = u;
            }
            if (atom == first || u > highest) {
                highest = u;
            }
        }
        const double spread = highest - lowest;
        const double norm = std::sqrt((inverse[k] * inverse[k] + inverse[3 + k] * inverse[3 + k]) +
                                      inverse[6 + k] * inverse[6 + k]);
        double reach = cutoff * norm + 1.0;
        if (spread > 1.0) {
            reach += spread;
        }
        if (!(reach <= kInt32MaxDouble)) {
            throw std::length_error("host neighbor list image range is too large");
        }
        ranges[k] = static_cast<std::int32_t>(std::floor(reach));
    }
}

// The image entries of one structure (general path).
std::vector<ImageEntry> structure_entries(const StructureBatchView& batch, std::int64_t s, bool periodic,
                                          double cutoff, bool prune_images) {
    const std::int64_t first = batch.offsets[s];
    const std::int64_t end = batch.offsets[s + 1];
    const std::int64_t n = end - first;
    std::vector<ImageEntry> entries;
    auto entry = [](std::int64_t atom, std::int32_t a, std::int32_t b, std::int32_t c, double x, double y,
                    double z) {
        ImageEntry e;
        e.atom = static_cast<std::int32_t>(atom);
        e.shift[0] = a;
        e.shift[1] = b;
        e.shift[2] = c;
        e.position[0] = x;
        e.position[1] = y;
        e.position[2] = z;
        return e;
    };
    if (!periodic) {
        entries.reserve(static_cast<std::size_t>(n));
        for (std::int64_t atom = first; atom < end; ++atom) {
            const double* p = batch.positions + 3 * atom;
            entries.push_back(entry(atom, 0, 0, 0, p[0], p[1], p[2]));
        }
        return entries;
    }
    const double* cell = batch.cells + 9 * s;
    const double det = cuda::cell_determinant(cell);
    if (!std::isfinite(det) || std::fabs(det) < kSingularDeterminant) {
        throw std::invalid_argument("cell matrix is singular");
    }
    double inverse[9];
    cuda::adjugate_inverse(cell, det, inverse);
    std::int32_t ranges[3];
    image_ranges(batch, first, end, inverse, cutoff, ranges);
    std::int64_t images = 1;
    for (int k = 0; k < 3; ++k) {
        if (!cuda::multiply_checked(images, 2 * std::int64_t{ranges[k]} + 1, &images)) {
            throw std::length_error("host neighbor list image expansion is too large");
        }
    }
    std::int64_t total = 0;
    if (!cuda::multiply_checked(images, n, &total) || total > kInt32Max) {
        throw std::length_error("host neighbor list image expansion is too large");
    }
    entries.reserve(static_cast<std::size_t>(total));
    if (!prune_images) {
        for (std::int32_t i0 = -ranges[0]; i0 <= ranges[0]; ++i0) {
            for (std::int32_t i1 = -ranges[1]; i1 <= ranges[1]; ++i1) {
                for (std::int32_t i2 = -ranges[2]; i2 <= ranges[2]; ++i2) {
                    for (std::int64_t atom = first; atom < end; ++atom) {
                        const double* p = batch.positions + 3 * atom;
                        double q[3];
                        for (int k = 0; k < 3; ++k) {
                            q[k] = cuda::lattice_translation(cell, i0, i1, i2, k) + p[k];
                        }
                        entries.push_back(entry(atom, i0, i1, i2, q[0], q[1], q[2]));
                    }
                }
            }
        }
        return entries;
    }
    for (std::int64_t atom = first; atom < end; ++atom) {
        const double* p = batch.positions + 3 * atom;
        entries.push_back(entry(atom, 0, 0, 0, p[0], p[1], p[2]));
    }
    for (std::int32_t i0 = -ranges[0]; i0 <= ranges[0]; ++i0) {
        for (std::int32_t i1 = -ranges[1]; i1 <= ranges[1]; ++i1) {
            for (std::int32_t i2 = -ranges[2]; i2 <= ranges[2]; ++i2) {
                if (i0 == 0 && i1 == 0 && i2 == 0) {
                    continue;
                }
                for (std::int64_t atom = first; atom < end; ++atom) {
                    const double* p = batch.positions + 3 * atom;
                    const double f0 = cuda::fractional_coordinate(p, inverse, 0) - i0;
                    const double f1 = cuda::fractional_coordinate(p, inverse, 1) - i1;
                    const double f2 = cuda::fractional_coordinate(p, inverse, 2) - i2;
                    double q[3];
                    for (int k = 0; k < 3; ++k) {
                        q[k] = (f0 * cell[k] + f1 * cell[3 + k]) + f2 * cell[6 + k];
                    }
                    entries.push_back(entry(atom, -i0, -i1, -i2, q[0], q[1], q[2]));
                }
            }
        }
    }
    // Keep the home entries and the images within the cutoff of some atom.
    std::vector<ImageEntry> kept;
    kept.reserve(entries.size());
    for (const ImageEntry& e : entries) {
        bool keep = e.shift[0] == 0 && e.shift[1] == 0 && e.shift[2] == 0;
        for (std::int64_t atom = first; !keep && atom < end; ++atom) {
            const double* p = batch.positions + 3 * atom;
            const double dx = e.position[0] - p[0];
            const double dy = e.position[1] - p[1];
            const double dz = e.position[2] - p[2];
            keep = std::sqrt((dx * dx + dy * dy) + dz * dz) < cutoff;
        }
        if (keep) {
            kept.push_back(e);
        }
    }
    return kept;
}

// The cell grid over the entries: cells at least one cutoff wide over the
// entries' bounding box.
EntryGrid entry_grid(const std::vector<ImageEntry>& entries, double cutoff) {
    EntryGrid grid;
    for (int k = 0; k < 3; ++k) {
        double lowest = entries[0].position[k];
        double highest = lowest;
        for (const ImageEntry& e : entries) {
            lowest = std::min(lowest, e.position[k]);
            highest = std::max(highest, e.position[k]);
        }
        grid.lower[k] = lowest - kGridPadding;
        grid.upper[k] = highest + kGridPadding;
        const double extent = grid.upper[k] - grid.lower[k];
        const double ratio = extent / cutoff;
        grid.count[k] = !(ratio < kRatioOneCell) ? 1 : std::max(1, static_cast<std::int32_t>(ratio));
        grid.width[k] = std::max(extent / grid.count[k], cutoff);
    }
    const auto n = static_cast<std::int64_t>(entries.size());
    const std::int64_t total = grid_total(grid.count, n);
    sort_into_cells(grid, total, n, [&](std::int64_t e) {
        std::int32_t c[3];
        for (int k = 0; k < 3; ++k) {
            c[k] = axis_cell((entries[e].position[k] - grid.lower[k]) / grid.width[k], grid.count[k]);
        }
        return static_cast<std::int32_t>(c[0] + static_cast<std::int64_t>(grid.count[0]) *
                                                     (c[1] + static_cast<std::int64_t>(grid.count[1]) * c[2]));
    });
    return grid;
}

}  // namespace

StructureNeighborList build_structure_neighbor_list(const StructureBatchView& batch, std::int64_t s,
                                                    ControlHandle control, std::int32_t num_threads,
                                                    bool inclusive_cutoff, double cutoff, bool prune_images,
                                                    bool with_shifts) {
    const std::int64_t first = batch.offsets[s];
    const std::int64_t n = batch.offsets[s + 1] - first;
    const bool periodic = structure_periodic(batch, s);
    if (periodic && !prune_images && !with_shifts) {
        const double* cell = batch.cells + 9 * s;
        const bool diagonal =
            cell[1] == 0.0 && cell[2] == 0.0 && cell[3] == 0.0 && cell[5] == 0.0 && cell[6] == 0.0 && cell[7] == 0.0;
        bool wide = true;
        for (int k = 0; k < 3; ++k) {
            const double edge = cell[4 * k];
            wide = wide && edge > 2.0 * cutoff && edge / cutoff <= kInt32MaxDouble;
        }
        if (diagonal && wide) {
            return build_orthorhombic_neighbor_list(batch, s, cell, control, num_threads, cutoff, inclusive_cutoff);
        }
    }
    const std::vector<ImageEntry> entries = structure_entries(batch, s, periodic, cutoff, prune_images);
    if (entries.empty()) {
        return fill_structure_list(n, with_shifts, num_threads, control, [](std::int64_t, auto&&) {});
    }
    const EntryGrid grid = entry_grid(entries, cutoff);
    const double cutoff2 = cutoff * cutoff;
    auto search = [&](std::int64_t i, auto&& emit) {
        const double* p = batch.positions + 3 * (first + i);
        std::int32_t c[3];
        for (int k = 0; k < 3; ++k) {
            c[k] = axis_cell((p[k] - grid.lower[k]) / grid.width[k], grid.count[k]);
        }
        const std::int32_t z_end = std::min(c[2] + 1, grid.count[2] - 1);
        const std::int32_t y_end = std::min(c[1] + 1, grid.count[1] - 1);
        const std::int32_t x_end = std::min(c[0] + 1, grid.count[0] - 1);
        for (std::int32_t z = std::max(c[2] - 1, 0); z <= z_end; ++z) {
            for (std::int32_t y = std::max(c[1] - 1, 0); y <= y_end; ++y) {
                for (std::int32_t x = std::max(c[0] - 1, 0); x <= x_end; ++x) {
                    const std::int64_t cell_index =
                        x + static_cast<std::int64_t>(grid.count[0]) * (y + static_cast<std::int64_t>(grid.count[1]) * z);
                    for (std::int32_t slot = grid.cell_start[cell_index]; slot < grid.cell_start[cell_index + 1];
                         ++slot) {
                        const ImageEntry& e = entries[grid.cell_entries[slot]];
                        FoundPair pair;
                        pair.vector[0] = e.position[0] - p[0];
                        pair.vector[1] = e.position[1] - p[1];
                        pair.vector[2] = e.position[2] - p[2];
                        pair.distance = (pair.vector[0] * pair.vector[0] + pair.vector[1] * pair.vector[1]) +
                                        pair.vector[2] * pair.vector[2];
                        if (pair_kept(pair.distance, cutoff2, inclusive_cutoff)) {
                            pair.neighbor = e.atom;
                            pair.shift[0] = e.shift[0];
                            pair.shift[1] = e.shift[1];
                            pair.shift[2] = e.shift[2];
                            emit(pair);
                        }
                    }
                }
            }
        }
    };
    return fill_structure_list(n, with_shifts, num_threads, control, search);
}

StructureNeighborList build_orthorhombic_neighbor_list(const StructureBatchView& batch, std::int64_t s,
                                                       const double* cell, ControlHandle control,
                                                       std::int32_t num_threads, double cutoff,
                                                       bool inclusive_cutoff) {
    const std::int64_t first = batch.offsets[s];
    const std::int64_t n = batch.offsets[s + 1] - first;
    const double box[3] = {cell[0], cell[4], cell[8]};
    std::vector<double> wrapped(static_cast<std::size_t>(3 * n));
    for (std::int64_t i = 0; i < n; ++i) {
        for (int k = 0; k < 3; ++k) {
            const double x = batch.positions[3 * (first + i) + k];
            double folded = x - std::floor(x / box[k]) * box[k];
            if (!(folded < box[k])) {
                folded = 0.0;
            }
            wrapped[3 * i + k] = folded;
        }
    }
    EntryGrid grid;
    for (int k = 0; k < 3; ++k) {
        grid.lower[k] = 0.0;
        grid.upper[k] = box[k];
        grid.count[k] = std::max(2, static_cast<std::int32_t>(box[k] / cutoff));
        grid.width[k] = box[k] / grid.count[k];
    }
    const std::int64_t total = grid_total(grid.count, n);
    auto cell_coordinates = [&](std::int64_t i, std::int32_t* c) {
        for (int k = 0; k < 3; ++k) {
            c[k] = axis_cell(wrapped[3 * i + k] / grid.width[k], grid.count[k]);
        }
    };
    sort_into_cells(grid, total, n, [&](std::int64_t i) {
        std::int32_t c[3];
        cell_coordinates(i, c);
        return static_cast<std::int32_t>(c[0] + static_cast<std::int64_t>(grid.count[0]) *
                                                     (c[1] + static_cast<std::int64_t>(grid.count[1]) * c[2]));
    });
    const double cutoff2 = cutoff * cutoff;
    auto search = [&](std::int64_t i, auto&& emit) {
        std::int32_t c[3];
        cell_coordinates(i, c);
        const double* p = wrapped.data() + 3 * i;
        for (std::int32_t dz = -1; dz <= 1; ++dz) {
            for (std::int32_t dy = -1; dy <= 1; ++dy) {
                for (std::int32_t dx = -1; dx <= 1; ++dx) {
                    const std::int32_t visit[3] = {c[0] + dx, c[1] + dy, c[2] + dz};
                    std::int32_t index[3];
                    double shift[3];
                    for (int k = 0; k < 3; ++k) {
                        index[k] = visit[k];
                        shift[k] = 0.0;
                        if (visit[k] < 0) {
                            index[k] += grid.count[k];
                            shift[k] = -1.0;
                        } else if (visit[k] >= grid.count[k]) {
                            index[k] -= grid.count[k];
                            shift[k] = 1.0;
                        }
                    }
                    const std::int64_t cell_index =
                        index[0] + static_cast<std::int64_t>(grid.count[0]) *
                                       (index[1] + static_cast<std::int64_t>(grid.count[1]) * index[2]);
                    for (std::int32_t slot = grid.cell_start[cell_index]; slot < grid.cell_start[cell_index + 1];
                         ++slot) {
                        const std::int32_t j = grid.cell_entries[slot];
                        const double* q = wrapped.data() + 3 * static_cast<std::int64_t>(j);
                        FoundPair pair;
                        for (int k = 0; k < 3; ++k) {
                            pair.vector[k] = (q[k] - p[k]) + shift[k] * box[k];
                        }
                        pair.distance = (pair.vector[0] * pair.vector[0] + pair.vector[1] * pair.vector[1]) +
                                        pair.vector[2] * pair.vector[2];
                        if (pair_kept(pair.distance, cutoff2, inclusive_cutoff)) {
                            pair.neighbor = static_cast<std::int32_t>(first + j);
                            pair.shift[0] = pair.shift[1] = pair.shift[2] = 0;
                            emit(pair);
                        }
                    }
                }
            }
        }
    };
    return fill_structure_list(n, false, num_threads, control, search);
}

HostNeighborList& build_host_neighbor_list(HostNeighborList& out, const StructureBatchView& batch,
                                           ControlHandle control, std::int32_t num_threads, bool inclusive_cutoff,
                                           bool prune_images, double cutoff, bool with_shifts) {
    if (!std::isfinite(cutoff) || !(cutoff > 0.0)) {
        throw std::invalid_argument("neighbor cutoff must be finite and positive");
    }
    out = HostNeighborList{};
    out.cutoff = cutoff;
    // Batch-wide atom indices are int32.
    if (batch.n_atoms > kInt32Max) {
        throw std::length_error("host neighbor list batch is too large");
    }
    out.offsets.assign(static_cast<std::size_t>(batch.n_atoms) + 1, 0);
    const std::int64_t S = batch.n_structures;
    if (S == 0) {
        return out;
    }
    if (S == 1) {
        StructureNeighborList list = build_structure_neighbor_list(batch, 0, control, num_threads, inclusive_cutoff,
                                                                   cutoff, prune_images, with_shifts);
        out.offsets = std::move(list.offsets);
        out.neighbors = std::move(list.neighbors);
        out.vectors = std::move(list.vectors);
        out.distances = std::move(list.distances);
        if (with_shifts) {
            out.shifts = std::move(list.shifts);
        }
        return out;
    }
    std::vector<StructureNeighborList> lists(static_cast<std::size_t>(S));
    for (std::int64_t s = 0; s < S; ++s) {
        if (cancel_requested(control)) {
            continue;
        }
        lists[s] = build_structure_neighbor_list(batch, s, control, num_threads, inclusive_cutoff, cutoff,
                                                 prune_images, with_shifts);
    }
    if (cancel_requested(control)) {
        out = HostNeighborList{};
        throw CancelledError();
    }
    for (std::int64_t s = 0; s < S; ++s) {
        const std::int64_t first = batch.offsets[s];
        const std::vector<std::int64_t>& local = lists[s].offsets;
        for (std::int64_t k = 0; k < batch.offsets[s + 1] - first; ++k) {
            out.offsets[first + k + 1] = out.offsets[first + k] + (local[k + 1] - local[k]);
        }
    }
    const auto total = static_cast<std::size_t>(out.offsets[batch.n_atoms]);
    out.neighbors.reserve(total);
    out.distances.reserve(total);
    out.vectors.reserve(3 * total);
    if (with_shifts) {
        out.shifts.reserve(3 * total);
    }
    for (StructureNeighborList& list : lists) {
        out.neighbors.insert(out.neighbors.end(), list.neighbors.begin(), list.neighbors.end());
        out.vectors.insert(out.vectors.end(), list.vectors.begin(), list.vectors.end());
        out.distances.insert(out.distances.end(), list.distances.begin(), list.distances.end());
        if (with_shifts) {
            out.shifts.insert(out.shifts.end(), list.shifts.begin(), list.shifts.end());
        }
        list = StructureNeighborList{};
    }
    return out;
}

}  // namespace orbelix::host
