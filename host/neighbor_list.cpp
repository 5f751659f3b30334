/*
 * Builds per-atom neighbour lists, with vectors and optional lattice shifts, for each structure of
 * a batch and joins them into batch-wide arrays. A structure must be fully periodic or fully
 * non-periodic. A periodic structure with a diagonal cell wider than twice the cutoff, with
 * neither pruning nor shifts asked, takes an orthorhombic path: atoms are wrapped into the box and
 * the 27 surrounding cells are searched with wrap-around. Every other case lists image entries,
 * binned into a grid of cells at least one cutoff wide, and clips a 3x3x3 search to the grid. Both
 * paths hand a search callback to fill_structure_list, and memory checks throw std::bad_alloc
 * before oversized expansions.
 */
#include "host/neighbor_list.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <new>
#include <numeric>
#include <stdexcept>
#include <utility>

#include "math/cell.h"
#include "math/checked.h"
#include "math/lattice_count.h"
#include "runtime/address_space.h"

namespace orbelix::host {

// Gives the slot range [first, last) of cell (x, y, z) in cell_entries. The dense layout indexes
// cell_start directly by x + cx (y + cy z).
std::pair<std::int32_t, std::int32_t> EntryGrid::entries_of(std::int32_t x, std::int32_t y, std::int32_t z) const {
    if (!sparse) {
        const std::int64_t cell =
            x + static_cast<std::int64_t>(count[0]) * (y + static_cast<std::int64_t>(count[1]) * z);
        return {cell_start[cell], cell_start[cell + 1]};
    }
    // Keys are ordered (z, y, x), the order sort_into_cells sorts them in, so a binary search over
    // the occupied cells finds them; an empty cell yields {0, 0}.
    const std::array<std::int32_t, 3> key{z, y, x};
    const auto found = std::lower_bound(occupied.begin(), occupied.end(), key);
    if (found == occupied.end() || *found != key) {
        return {0, 0};
    }
    const auto k = static_cast<std::size_t>(found - occupied.begin());
    return {cell_start[k], cell_start[k + 1]};
}

namespace {

constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr double kInt32MaxDouble = 2147483647.0;
constexpr double kRatioOneCell = 2147483648.0;  // 2^31: a ratio at or above it gives one cell
constexpr double kSingularDeterminant = 1e-14;
// Widens the grid box so that entries at its extremes fall inside it despite rounding.
constexpr double kGridPadding = 1e-10;

// True for a periodic structure, false for a non-periodic one; mixed flags
// are refused.
bool structure_periodic(const StructureBatchView& batch, std::int64_t s) {
    // Three flags per structure; only all-zero or all-one are accepted.
    const std::int32_t* flags = batch.pbc + 3 * s;
    if (flags[0] == 1 && flags[1] == 1 && flags[2] == 1) {
        return true;
    }
    if (flags[0] == 0 && flags[1] == 0 && flags[2] == 0) {
        return false;
    }
    throw std::invalid_argument("mixed periodicity is not supported; use all-zero or all-one pbc");
}

// The sparse layout for a grid of more cells than the larger of
// kMinGridCellLimit and kGridCellsPerEntry per entry (or than int64 counts).
bool sparse_grid(const std::int32_t* count, std::int64_t entries) {
    // A product that overflows int64 also chooses the sparse layout.
    std::int64_t plane = 0;
    std::int64_t total = 0;
    return !cuda::multiply_checked(count[0], count[1], &plane) || !cuda::multiply_checked(plane, count[2], &total) ||
           total > std::max(kMinGridCellLimit, cuda::saturating_product(entries, kGridCellsPerEntry));
}

// Cell index along one axis of a coordinate at offset `q` cells from the
// grid origin: truncated toward zero, 0 when not positive, at most count - 1.
std::int32_t axis_cell(double q, std::int32_t count) {
    // Written as !(q > 0) so NaN also maps to cell 0.
    if (!(q > 0.0)) {
        return 0;
    }
    // The bound is checked in double before the cast, so a coordinate far beyond the grid never
    // overflows the int32 conversion.
    if (q >= static_cast<double>(count - 1)) {
        return count - 1;
    }
    return static_cast<std::int32_t>(q);
}

// Stable sort of items 0 .. n - 1 into the grid's cells (counting sort in
// the dense layout, a stable sort by cell in the sparse one);
// cell_of(item, c) writes the item's cell coordinates (x, y, z) to c.
template <typename CellOf>
void sort_into_cells(EntryGrid& grid, std::int64_t n, CellOf&& cell_of) {
    grid.sparse = sparse_grid(grid.count, n);
    // cell_entries[slot] holds an item index; the slots of one cell are contiguous, cells in (z,
    // y, x) order.
    grid.cell_entries.assign(static_cast<std::size_t>(n), 0);
    grid.occupied.clear();
    std::vector<std::array<std::int32_t, 3>> keys(static_cast<std::size_t>(n));  // (z, y, x)
    for (std::int64_t e = 0; e < n; ++e) {
        std::int32_t c[3];
        cell_of(e, c);
        keys[e] = {c[2], c[1], c[0]};
    }
    if (!grid.sparse) {
        const std::int64_t total = std::int64_t{grid.count[0]} * grid.count[1] * grid.count[2];
        auto index = [&](const std::array<std::int32_t, 3>& key) {
            return key[2] + static_cast<std::int64_t>(grid.count[0]) *
                                (key[1] + static_cast<std::int64_t>(grid.count[1]) * key[0]);
        };
        // Counting sort: counts land one index ahead, and the prefix sums turn them into the start
        // slot of each cell with cell_start[total] = n.
        grid.cell_start.assign(static_cast<std::size_t>(total) + 1, 0);
        for (std::int64_t e = 0; e < n; ++e) {
            ++grid.cell_start[static_cast<std::size_t>(index(keys[e])) + 1];
        }
        for (std::int64_t c = 0; c < total; ++c) {
            grid.cell_start[c + 1] += grid.cell_start[c];
        }
        // A write cursor per cell, placing items in index order so each cell stays stable.
        std::vector<std::int32_t> placed(grid.cell_start.begin(), grid.cell_start.end() - 1);
        for (std::int64_t e = 0; e < n; ++e) {
            grid.cell_entries[placed[index(keys[e])]++] = static_cast<std::int32_t>(e);
        }
        return;
    }
    std::vector<std::int32_t> order(static_cast<std::size_t>(n));
    std::iota(order.begin(), order.end(), 0);
    // Lexicographic (z, y, x) order with ties in item order. `occupied` collects the distinct keys
    // and cell_start their first slot, closed with n.
    std::stable_sort(order.begin(), order.end(), [&](std::int32_t x, std::int32_t y) { return keys[x] < keys[y]; });
    grid.cell_start.clear();
    for (std::int64_t k = 0; k < n; ++k) {
        const std::array<std::int32_t, 3>& key = keys[order[k]];
        if (grid.occupied.empty() || grid.occupied.back() != key) {
            grid.occupied.push_back(key);
            grid.cell_start.push_back(static_cast<std::int32_t>(k));
        }
        grid.cell_entries[k] = order[k];
    }
    grid.cell_start.push_back(static_cast<std::int32_t>(n));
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
    // Offsets are local to the structure (n + 1 of them); neighbours, shifts, vectors and
    // distances are parallel arrays indexed by pair.
    StructureNeighborList list;
    list.offsets.assign(static_cast<std::size_t>(n) + 1, 0);
    // An empty structure still polls, so a stop request still throws.
    if (n == 0) {
        throw_if_cancelled(control);
        return list;
    }
    // Single pass: pairs are appended as found. An atom skipped on cancellation still gets an
    // empty offset range before the throw.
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
    // Otherwise two passes: count each atom's pairs, prefix-sum the offsets, size every array
    // once, then run the search again writing into place. The search must emit the same pairs in
    // the same order both times.
    std::vector<std::int64_t> counts(static_cast<std::size_t>(n), 0);
    for (std::int64_t i = 0; i < n; ++i) {
        if (!cancel_requested(control)) {
            std::int64_t& count = counts[i];
            search(i, [&count](const FoundPair&) { ++count; });
        }
    }
    // Thrown before sizing, so counts of skipped atoms never size the arrays.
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
        // An atom skipped here leaves its slots unset, but the throw after the loop keeps such a
        // list from being returned.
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

// Compared on squared distances: inclusive keeps pairs at exactly the cutoff, exclusive drops
// them.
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
            // Fractional coordinate u of the atom along lattice vector k; the lowest and highest
            // over the structure give the spread.
            const double u = cuda::fractional_coordinate(batch.positions + 3 * atom, inverse, k);
            if (atom == first || u < lowest) {
                lowest = u;
            }
            if (atom == first || u > highest) {
                highest = u;
            }
        }
        const double spread = highest - lowest;
        // Norm of column k of the inverse. Example: a cubic cell of edge 10 and cutoff 4 give 0.4
        // + 1 = 1.4 and range 1; atoms with u from -0.2 to 1.3 add a spread of 1.5, giving 2.9 and
        // range 2.
        const double norm = std::sqrt((inverse[k] * inverse[k] + inverse[3 + k] * inverse[3 + k]) +
                                      inverse[6 + k] * inverse[6 + k]);
        double reach = cutoff * norm + 1.0;
        if (spread > 1.0) {
            reach += spread;
        }
        // The negated test also refuses NaN.
        if (!(reach <= kInt32MaxDouble)) {
            throw std::length_error("host neighbor list image range is too large");
        }
        ranges[k] = static_cast<std::int32_t>(std::floor(reach));
    }
}

// The image entries of one structure (general path) and the box of all of
// them, which the grid spans.
struct StructureEntries {
    std::vector<ImageEntry> entries;
    double lowest[3] = {0.0, 0.0, 0.0};
    double highest[3] = {0.0, 0.0, 0.0};
};

// The box of the listed entries' positions.
void bound_entries(StructureEntries& out) {
    // The loop guard leaves the box at zero when there are no entries.
    for (int k = 0; k < 3 && !out.entries.empty(); ++k) {
        out.lowest[k] = out.highest[k] = out.entries[0].position[k];
        for (const ImageEntry& e : out.entries) {
            out.lowest[k] = std::min(out.lowest[k], e.position[k]);
            out.highest[k] = std::max(out.highest[k], e.position[k]);
        }
    }
}

// The memory a list may take: the machine's, and no more than the process
// may still map under its address-space limit (ulimit -v).
std::size_t usable_memory_bytes() {
    // sysconf returns -1 when it cannot tell; then only the address-space bound applies.
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGESIZE);
    std::size_t usable = std::numeric_limits<std::size_t>::max();
    if (pages > 0 && page > 0) {
        usable = static_cast<std::size_t>(pages) * static_cast<std::size_t>(page);
    }
    return std::min(usable, cuda::address_space_left());
}

// A box with more shifts to examine than are listed at once has them
// counted first, and refused (with the std::bad_alloc that listing them
// would end in) when their entries cannot fit in memory. `box` is the
// LatticeShiftBox of the other arguments.
void require_entry_memory(const double* cell, const cuda::ReducedLattice& lattice, const std::int32_t* ranges,
                          const double* low, const double* high, const cuda::LatticeShiftBox& box,
                          std::int64_t atoms) {
    // A box whose examined shifts fit in one listing skips the count.
    if (!(box.examined() > cuda::kShiftsListedAtOnce)) {
        return;
    }
    const auto shifts = static_cast<double>(cuda::count_lattice_shifts_in_box(cell, lattice, ranges, low, high));
    // Each shift costs its index triple plus one ImageEntry per atom.
    const double bytes =
        shifts * (sizeof(std::array<std::int32_t, 3>) + static_cast<double>(atoms) * sizeof(ImageEntry));
    if (bytes > static_cast<double>(usable_memory_bytes())) {
        throw std::bad_alloc();
    }
}

// Refuses, with the std::bad_alloc that filling it would end in, a periodic
// structure whose pairs certainly need more memory than the machine has:
// every ordered pair of atoms meets the lattice points of a cutoff ball
// around their difference as images (math/lattice_count.h), all within the
// image ranges, which reach every pair whatever cell the atoms were given in.
void require_pair_memory(const StructureBatchView& batch, std::int64_t first, std::int64_t end, const double* cell,
                         const std::int32_t* ranges, double cutoff, bool with_shifts) {
    // Bytes per stored pair: the int32 neighbour, plus three int32 shift components when asked,
    // plus three vector doubles and the distance. That is 48 bytes with shifts and 36 without.
    const double pair_bytes = (with_shifts ? 4.0 * sizeof(std::int32_t) : sizeof(std::int32_t)) + 4.0 * sizeof(double);
    const double storable = static_cast<double>(usable_memory_bytes()) / pair_bytes;
    const cuda::ReducedLattice lattice = cuda::reduced_lattice(cell);
    const auto n = static_cast<double>(end - first);
    // Length scale for the rounding tolerance: the cutoff plus (range + 1) times the length of
    // each lattice vector.
    double scale = cutoff;
    for (int k = 0; k < 3; ++k) {
        const double* row = cell + 3 * k;
        scale += (ranges[k] + 1.0) * std::sqrt((row[0] * row[0] + row[1] * row[1]) + row[2] * row[2]);
    }
    // First a cheap upper bound, n^2 times the lattice points in a slightly enlarged ball; when
    // that fits, no further work is done.
    if (!(n * n * cuda::lattice_points_in_ball_upper_bound(lattice, cutoff + 1e-9 * scale) > storable)) {
        return;
    }
    for (std::int64_t k = 3 * first; k < 3 * end; ++k) {
        // For the lower bound the scale also grows with the atoms' coordinates, and the ball
        // shrinks by the tolerance and the lattice-count margin. Memory is refused only when even
        // this lower bound of pairs exceeds what fits.
        scale = std::max(scale, cutoff + 2.0 * std::fabs(batch.positions[k]));
    }
    const double radius = cutoff - 1e-9 * scale - cuda::lattice_count_margin(lattice, scale);
    std::int64_t budget = cuda::kLatticeCountBudget;
    if (cuda::image_pairs_lower_bound(lattice, batch.positions + 3 * first, end - first, radius, storable + 1.0,
                                      budget) > storable) {
        throw std::bad_alloc();
    }
}

StructureEntries structure_entries(const StructureBatchView& batch, std::int64_t s, bool periodic, double cutoff,
                                   bool prune_images, bool with_shifts) {
    const std::int64_t first = batch.offsets[s];
    const std::int64_t end = batch.offsets[s + 1];
    const std::int64_t n = end - first;
    StructureEntries out;
    std::vector<ImageEntry>& entries = out.entries;
    // Builds one entry: batch-wide atom index, integer shift and Cartesian position.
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
    // Non-periodic: one home entry per atom, shift zero, no images.
    if (!periodic) {
        entries.reserve(static_cast<std::size_t>(n));
        for (std::int64_t atom = first; atom < end; ++atom) {
            const double* p = batch.positions + 3 * atom;
            entries.push_back(entry(atom, 0, 0, 0, p[0], p[1], p[2]));
        }
        bound_entries(out);
        return out;
    }
    const double* cell = batch.cells + 9 * s;
    const double det = cuda::cell_determinant(cell);
    // Refused before inverting: a non-finite determinant, or one below 1e-14 in magnitude.
    if (!std::isfinite(det) || std::fabs(det) < kSingularDeterminant) {
        throw std::invalid_argument("cell matrix is singular");
    }
    double inverse[9];
    cuda::adjugate_inverse(cell, det, inverse);
    std::int32_t ranges[3];
    image_ranges(batch, first, end, inverse, cutoff, ranges);
    // images = product of (2 r_k + 1); ranges (1, 1, 2) give 3 * 3 * 5 = 45. The product is
    // checked for int64 overflow.
    std::int64_t images = 1;
    for (int k = 0; k < 3; ++k) {
        if (!cuda::multiply_checked(images, 2 * std::int64_t{ranges[k]} + 1, &images)) {
            throw std::length_error("host neighbor list image expansion is too large");
        }
    }
    std::int64_t total = 0;
    // Entry and slot indices of the grid are int32, so the whole expansion must fit below 2^31
    // even when fewer entries are listed.
    if (!cuda::multiply_checked(images, n, &total) || total > kInt32Max) {
        throw std::length_error("host neighbor list image expansion is too large");
    }
    if (n > 0) {
        // Pair memory is checked before any entry is listed.
        require_pair_memory(batch, first, end, cell, ranges, cutoff, with_shifts);
    }
    if (!prune_images) {
        // The box of every entry of the ranges, from its corners: each
        // coordinate of an entry rises with every shift component (rounding
        // included), so the extreme shifts give its extremes. Only the images
        // that can come within the cutoff of an atom are listed, in their
        // order; the others would never be met.
        double low[3];
        double high[3];
        for (int k = 0; k < 3; ++k) {
            std::int32_t lowest_shift[3];
            for (int r = 0; r < 3; ++r) {
                // Coordinate k of an entry is the sum over r of shift_r cell[3r + k] plus p_k, so
                // it is least at -range where cell[3r + k] >= 0 and at +range otherwise. The
                // opposite corner gives the most.
                lowest_shift[r] = cell[3 * r + k] >= 0.0 ? -ranges[r] : ranges[r];
            }
            double least = 0.0;
            double most = 0.0;
            for (std::int64_t atom = first; atom < end; ++atom) {
                const double p = batch.positions[3 * atom + k];
                least = atom == first ? p : std::min(least, p);
                most = atom == first ? p : std::max(most, p);
            }
            out.lowest[k] = cuda::lattice_translation(cell, lowest_shift[0], lowest_shift[1], lowest_shift[2], k) + least;
            out.highest[k] =
                cuda::lattice_translation(cell, -lowest_shift[0], -lowest_shift[1], -lowest_shift[2], k) + most;
            // An image p_j + t lies within the cutoff of some p_i only if t_k lies within [p_i -
            // p_j - cutoff, p_i - p_j + cutoff], which this box around every atom difference
            // contains.
            low[k] = (least - cutoff) - most;
            high[k] = (most + cutoff) - least;
        }
        // An empty structure keeps its computed box but lists no entries; the caller then returns
        // empty lists.
        if (n == 0) {
            return out;
        }
        const cuda::ReducedLattice lattice = cuda::reduced_lattice(cell);
        const cuda::LatticeShiftBox box(cell, lattice, ranges, low, high);
        require_entry_memory(cell, lattice, ranges, low, high, box, n);
        const auto shifts = cuda::lattice_shifts_in_box(cell, lattice, ranges, low, high, box);
        // Entries are listed shift by shift, all atoms of each shift in atom order.
        entries.reserve(shifts.size() * static_cast<std::size_t>(n));
        for (const auto& shift : shifts) {
            for (std::int64_t atom = first; atom < end; ++atom) {
                const double* p = batch.positions + 3 * atom;
                double q[3];
                for (int k = 0; k < 3; ++k) {
                    q[k] = cuda::lattice_translation(cell, shift[0], shift[1], shift[2], k) + p[k];
                }
                entries.push_back(entry(atom, shift[0], shift[1], shift[2], q[0], q[1], q[2]));
            }
        }
        return out;
    }
    // Pruning path: home entries first, then every nonzero shift of the full ranges.
    entries.reserve(static_cast<std::size_t>(total));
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
                    // The image goes through fractional coordinates minus i and back to Cartesian,
                    // so it equals p plus the translation by -i; the shift is recorded as (-i0,
                    // -i1, -i2).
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
        // Home entries are always kept; an image is kept only when it lies strictly closer than
        // the cutoff (true distance) to some atom of the structure, whatever inclusive_cutoff
        // says.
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
    entries = std::move(kept);
    bound_entries(out);
    return out;
}

// The cell grid over the entries: cells at least one cutoff wide over the
// box of every entry of the structure.
EntryGrid entry_grid(const StructureEntries& structure, double cutoff) {
    const std::vector<ImageEntry>& entries = structure.entries;
    EntryGrid grid;
    for (int k = 0; k < 3; ++k) {
        // Grid box: the entry box, padded.
        grid.lower[k] = structure.lowest[k] - kGridPadding;
        grid.upper[k] = structure.highest[k] + kGridPadding;
        const double extent = grid.upper[k] - grid.lower[k];
        const double ratio = extent / cutoff;
        // Count is floor(extent / cutoff), at least 1, or 1 when that ratio reaches 2^31. Example:
        // extent 10.5 and cutoff 3 give 3 cells of width 3.5; extent 2 gives 1 cell of width 3.
        grid.count[k] = !(ratio < kRatioOneCell) ? 1 : std::max(1, static_cast<std::int32_t>(ratio));
        // Width at least the cutoff, so any pair within the cutoff lies in the same or adjacent
        // cells, which the 3x3x3 search relies on.
        grid.width[k] = std::max(extent / grid.count[k], cutoff);
    }
    sort_into_cells(grid, static_cast<std::int64_t>(entries.size()), [&](std::int64_t e, std::int32_t* c) {
        for (int k = 0; k < 3; ++k) {
            c[k] = axis_cell((entries[e].position[k] - grid.lower[k]) / grid.width[k], grid.count[k]);
        }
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
    // The orthorhombic path reports no shifts, so it is taken only when shifts are not asked and
    // pruning is off.
    if (periodic && !prune_images && !with_shifts) {
        const double* cell = batch.cells + 9 * s;
        // Row-major cell: the six off-diagonal entries must be exactly zero.
        const bool diagonal =
            cell[1] == 0.0 && cell[2] == 0.0 && cell[3] == 0.0 && cell[5] == 0.0 && cell[6] == 0.0 && cell[7] == 0.0;
        bool wide = true;
        for (int k = 0; k < 3; ++k) {
            const double edge = cell[4 * k];
            // An edge over twice the cutoff gives at least 2 cells per axis, each at least one
            // cutoff wide. The ratio bound keeps the cell count within int32.
            wide = wide && edge > 2.0 * cutoff && edge / cutoff <= kInt32MaxDouble;
        }
        if (diagonal && wide) {
            return build_orthorhombic_neighbor_list(batch, s, cell, control, num_threads, cutoff, inclusive_cutoff);
        }
    }
    const StructureEntries structure = structure_entries(batch, s, periodic, cutoff, prune_images, with_shifts);
    const std::vector<ImageEntry>& entries = structure.entries;
    if (entries.empty()) {
        // No entries: every atom gets an empty range, with the usual polls.
        return fill_structure_list(n, with_shifts, num_threads, control, [](std::int64_t, auto&&) {});
    }
    const EntryGrid grid = entry_grid(structure, cutoff);
    const double cutoff2 = cutoff * cutoff;
    auto search = [&](std::int64_t i, auto&& emit) {
        const double* p = batch.positions + 3 * (first + i);
        std::int32_t c[3];
        for (int k = 0; k < 3; ++k) {
            // The atom's own cell; axis_cell clamps it into the grid.
            c[k] = axis_cell((p[k] - grid.lower[k]) / grid.width[k], grid.count[k]);
        }
        // Neighbouring cells are clipped at the grid's edges without wrap-around, since periodic
        // images are explicit entries.
        const std::int32_t z_end = std::min(c[2] + 1, grid.count[2] - 1);
        const std::int32_t y_end = std::min(c[1] + 1, grid.count[1] - 1);
        const std::int32_t x_end = std::min(c[0] + 1, grid.count[0] - 1);
        for (std::int32_t z = std::max(c[2] - 1, 0); z <= z_end; ++z) {
            for (std::int32_t y = std::max(c[1] - 1, 0); y <= y_end; ++y) {
                for (std::int32_t x = std::max(c[0] - 1, 0); x <= x_end; ++x) {
                    const auto [first_slot, last_slot] = grid.entries_of(x, y, z);
                    for (std::int32_t slot = first_slot; slot < last_slot; ++slot) {
                        const ImageEntry& e = entries[grid.cell_entries[slot]];
                        FoundPair pair;
                        pair.vector[0] = e.position[0] - p[0];
                        pair.vector[1] = e.position[1] - p[1];
                        pair.vector[2] = e.position[2] - p[2];
                        // pair.distance holds the squared length here, the value compared with
                        // cutoff2 and the value stored.
                        pair.distance = (pair.vector[0] * pair.vector[0] + pair.vector[1] * pair.vector[1]) +
                                        pair.vector[2] * pair.vector[2];
                        // An atom's own home entry gives a zero vector, which passes either test,
                        // so each atom lists itself with shift zero.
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
            // Folds into [0, box); when rounding yields exactly box, the coordinate is set to 0.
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
        // floor(box / cutoff) is already at least 2 on this path, so width = box / count is at
        // least the cutoff.
        grid.count[k] = std::max(2, static_cast<std::int32_t>(box[k] / cutoff));
        grid.width[k] = box[k] / grid.count[k];
    }
    auto cell_coordinates = [&](std::int64_t i, std::int32_t* c) {
        for (int k = 0; k < 3; ++k) {
            c[k] = axis_cell(wrapped[3 * i + k] / grid.width[k], grid.count[k]);
        }
    };
    sort_into_cells(grid, n, cell_coordinates);
    const double cutoff2 = cutoff * cutoff;
    auto search = [&](std::int64_t i, auto&& emit) {
        std::int32_t c[3];
        cell_coordinates(i, c);
        const double* p = wrapped.data() + 3 * i;
        for (std::int32_t dz = -1; dz <= 1; ++dz) {
            for (std::int32_t dy = -1; dy <= 1; ++dy) {
                for (std::int32_t dx = -1; dx <= 1; ++dx) {
                    // A visited index of -1 or count wraps to the opposite side, and the neighbour
                    // is then taken one box over (shift -1 or +1).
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
                    const auto [first_slot, last_slot] = grid.entries_of(index[0], index[1], index[2]);
                    for (std::int32_t slot = first_slot; slot < last_slot; ++slot) {
                        const std::int32_t j = grid.cell_entries[slot];
                        const double* q = wrapped.data() + 3 * static_cast<std::int64_t>(j);
                        FoundPair pair;
                        for (int k = 0; k < 3; ++k) {
                            // Example: box 10, p = 9.5 and q = 0.5 reached through shift +1 give
                            // 0.5 - 9.5 + 10 = 1.
                            pair.vector[k] = (q[k] - p[k]) + shift[k] * box[k];
                        }
                        pair.distance = (pair.vector[0] * pair.vector[0] + pair.vector[1] * pair.vector[1]) +
                                        pair.vector[2] * pair.vector[2];
                        if (pair_kept(pair.distance, cutoff2, inclusive_cutoff)) {
                            // Batch-wide index first + j; shifts are reported as zero, and the
                            // wrap is carried only by the vector.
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
    // Checked before `out` is reset, so an invalid cutoff leaves `out` untouched.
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
    // A single structure's list is moved over whole, without copying.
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
        // A cancelled batch skips the remaining structures, and a structure search that sees the
        // stop throws itself.
        if (cancel_requested(control)) {
            continue;
        }
        lists[s] = build_structure_neighbor_list(batch, s, control, num_threads, inclusive_cutoff, cutoff,
                                                 prune_images, with_shifts);
    }
    if (cancel_requested(control)) {
        // Cleared before throwing, so no partial list is left in `out`.
        out = HostNeighborList{};
        throw CancelledError();
    }
    for (std::int64_t s = 0; s < S; ++s) {
        const std::int64_t first = batch.offsets[s];
        const std::vector<std::int64_t>& local = lists[s].offsets;
        // Each structure's local counts are rebased onto batch-wide offsets. Neighbour indices are
        // already batch-wide, so they are copied unchanged.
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
        // Each structure's list is freed once copied, which lowers peak memory during the join.
        list = StructureNeighborList{};
    }
    return out;
}

}  // namespace orbelix::host
