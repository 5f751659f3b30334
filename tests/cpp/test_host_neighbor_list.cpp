// The host neighbor list against the brute-force enumeration of the tests
// (tests/python/brute_neighbors.py) on the shared systems, its two paths,
// its fill variants, its limits and its failures.
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "host/neighbor_list.h"
#include "host/neighbor_pairs.h"
#include "math/cell.h"
#include "tests/cpp/host_systems.h"

namespace py = pybind11;
using namespace orbelix::host;
using namespace orbelix::host_test;
using orbelix::CancelledError;
using orbelix::ComputeControl;
using orbelix::cuda::test_support::message_of;

namespace {

using Key = std::array<long long, 5>;  // i, j, shift (batch-wide indices)

// (i, j, shift) -> vector of every pair of a list built with shifts.
std::map<Key, std::array<double, 3>> pairs_of(const HostNeighborList& list) {
    std::map<Key, std::array<double, 3>> pairs;
    for (std::size_t i = 0; i + 1 < list.offsets.size(); ++i) {
        for (std::int64_t p = list.offsets[i]; p < list.offsets[i + 1]; ++p) {
            const Key key{static_cast<long long>(i), list.neighbors[p], list.shifts[3 * p], list.shifts[3 * p + 1],
                          list.shifts[3 * p + 2]};
            EXPECT_TRUE(pairs.emplace(key, std::array<double, 3>{list.vectors[3 * p], list.vectors[3 * p + 1],
                                                                  list.vectors[3 * p + 2]})
                            .second)
                << "(neighbor, shift) twice under atom " << i;
            const double* v = list.vectors.data() + 3 * p;
            EXPECT_EQ(list.distances[p], (v[0] * v[0] + v[1] * v[1]) + v[2] * v[2]);
        }
    }
    return pairs;
}

// The brute-force pairs of every structure of the batch.
std::map<Key, std::array<double, 3>> brute_pairs(const HostBatchArrays& batch, double cutoff, bool inclusive) {
    std::map<Key, std::array<double, 3>> pairs;
    const py::list structures = reference_structures(batch);
    for (std::size_t s = 0; s < structures.size(); ++s) {
        const py::tuple structure = structures[s];
        const long long first = batch.offsets[s];
        const py::list found = python_references()["brute_neighbors"].attr("neighbor_pairs")(
            structure[1], structure[2], structure[3], cutoff, inclusive);
        for (const py::handle item : found) {
            const py::tuple pair = item.cast<py::tuple>();
            const auto shift = pair[2].cast<std::array<long long, 3>>();
            const std::vector<double> vector = doubles(pair[3]);
            pairs.emplace(Key{first + pair[0].cast<long long>(), first + pair[1].cast<long long>(), shift[0], shift[1],
                              shift[2]},
                          std::array<double, 3>{vector[0], vector[1], vector[2]});
        }
    }
    return pairs;
}

// The same pairs by a direct enumeration in C++ (for the larger inputs):
// every atom pair and every image whose fractional coordinates lie within
// the cutoff's reach of the centre along each lattice vector.
std::map<Key, std::array<double, 3>> direct_pairs(const HostBatchArrays& batch, double cutoff) {
    std::map<Key, std::array<double, 3>> pairs;
    for (std::size_t s = 0; s + 1 < batch.offsets.size(); ++s) {
        const double* cell = batch.cells.data() + 9 * s;
        const bool periodic = batch.pbc[3 * s] == 1;
        double inverse[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        double reach[3] = {0.0, 0.0, 0.0};
        if (periodic) {
            orbelix::cuda::invert3x3(cell, inverse);
            for (int k = 0; k < 3; ++k) {
                reach[k] = cutoff * std::sqrt(inverse[k] * inverse[k] + inverse[3 + k] * inverse[3 + k] +
                                              inverse[6 + k] * inverse[6 + k]) + 1e-9;
            }
        }
        for (std::int64_t i = batch.offsets[s]; i < batch.offsets[s + 1]; ++i) {
            const double* ri = batch.positions.data() + 3 * i;
            for (std::int64_t j = batch.offsets[s]; j < batch.offsets[s + 1]; ++j) {
                const double* rj = batch.positions.data() + 3 * j;
                long long low[3] = {0, 0, 0};
                long long high[3] = {0, 0, 0};
                for (int k = 0; k < periodic * 3; ++k) {
                    const double du = orbelix::cuda::fractional_coordinate(rj, inverse, k) -
                                      orbelix::cuda::fractional_coordinate(ri, inverse, k);
                    low[k] = static_cast<long long>(std::ceil(-du - reach[k]));
                    high[k] = static_cast<long long>(std::floor(-du + reach[k]));
                }
                for (long long a = low[0]; a <= high[0]; ++a) {
                    for (long long b = low[1]; b <= high[1]; ++b) {
                        for (long long c = low[2]; c <= high[2]; ++c) {
                            std::array<double, 3> d;
                            for (int k = 0; k < 3; ++k) {
                                d[k] = (a * cell[k] + b * cell[3 + k] + c * cell[6 + k]) * periodic + rj[k] - ri[k];
                            }
                            if ((d[0] * d[0] + d[1] * d[1]) + d[2] * d[2] <= cutoff * cutoff) {
                                pairs.emplace(Key{i, j, a, b, c}, d);
                            }
                        }
                    }
                }
            }
        }
    }
    return pairs;
}

void expect_same_pairs(const std::map<Key, std::array<double, 3>>& actual,
                       const std::map<Key, std::array<double, 3>>& expected, double tolerance) {
    ASSERT_EQ(actual.size(), expected.size());
    for (const auto& [key, vector] : expected) {
        const auto found = actual.find(key);
        ASSERT_NE(found, actual.end()) << "missing pair " << key[0] << " " << key[1] << " (" << key[2] << ", "
                                       << key[3] << ", " << key[4] << ")";
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(found->second[k], vector[k], tolerance);
        }
    }
}

HostNeighborList build(const HostBatchArrays& batch, double cutoff, bool inclusive = true, bool shifts = true,
                       std::int32_t threads = 0, bool prune = false, ComputeControl* control = nullptr) {
    HostNeighborList list;
    build_host_neighbor_list(list, batch.view(), control, threads, inclusive, prune, cutoff, shifts);
    return list;
}

// (i, j, vector rounded to 1e-9) of every pair, sorted: the pairs of a list
// built without shifts.
std::vector<std::tuple<long long, long long, long long, long long, long long>> unshifted_pairs(
    const HostNeighborList& list) {
    std::vector<std::tuple<long long, long long, long long, long long, long long>> pairs;
    for (std::size_t i = 0; i + 1 < list.offsets.size(); ++i) {
        for (std::int64_t p = list.offsets[i]; p < list.offsets[i + 1]; ++p) {
            pairs.emplace_back(i, list.neighbors[p], std::llround(list.vectors[3 * p] * 1e9),
                               std::llround(list.vectors[3 * p + 1] * 1e9), std::llround(list.vectors[3 * p + 2] * 1e9));
        }
    }
    std::sort(pairs.begin(), pairs.end());
    return pairs;
}

const HostSystem& system_named(const std::string& name) {
    for (const HostSystem& system : host_systems()) {
        if (system.name == name) {
            return system;
        }
    }
    throw std::logic_error("no system " + name);
}

}  // namespace

// Every system (wrapped and unwrapped positions, cells shorter than the
// cutoff, several structures, empty ones), both cutoff tests and both fill
// variants, against the brute force; the variants give identical arrays.
TEST(HostNeighborList, MatchesTheBruteForceOnEverySystem) {
    for (const HostSystem& system : host_systems()) {
        for (const double cutoff : {kSystemCutoff, 4.6}) {
            for (const bool inclusive : {true, false}) {
                SCOPED_TRACE(system.name + " cutoff " + std::to_string(cutoff) + (inclusive ? " inclusive" : ""));
                const HostNeighborList appended = build(system.batch, cutoff, inclusive, true, 1);
                const HostNeighborList counted = build(system.batch, cutoff, inclusive, true, 0);
                EXPECT_EQ(appended.offsets, counted.offsets);
                EXPECT_EQ(appended.neighbors, counted.neighbors);
                EXPECT_EQ(appended.shifts, counted.shifts);
                EXPECT_EQ(appended.vectors, counted.vectors);
                EXPECT_EQ(appended.distances, counted.distances);
                EXPECT_EQ(appended.cutoff, cutoff);
                ASSERT_EQ(appended.offsets.size(), system.batch.numbers.size() + 1);
                expect_same_pairs(pairs_of(appended), brute_pairs(system.batch, cutoff, inclusive), 1e-12);
                // Every atom's own pair is there.
                for (std::size_t i = 0; i < system.batch.numbers.size(); ++i) {
                    const HostNeighborView view = atom_neighbors(appended, static_cast<std::int64_t>(i));
                    std::int64_t own = 0;
                    for (std::int64_t k = 0; k < view.count; ++k) {
                        own += is_self_pair(view, k, static_cast<std::int64_t>(i)) ? 1 : 0;
                    }
                    EXPECT_EQ(own, 1) << "atom " << i;
                }
            }
        }
    }
}

// Atoms given far outside their cell (many cells apart) lose no pair: the
// image range grows with the spread of the atoms.
TEST(HostNeighborList, AtomsFarOutsideTheirCellKeepEveryPair) {
    const double cell[9] = {2.0, 0.0, 0.0, 0.7, 1.9, 0.0, 0.2, -0.4, 2.2};
    HostBatchArrays batch;
    batch.add_structure(cell, true, {1, 1, 8},
                        std::vector<double>{0.1, 0.1, 0.1, 40.2, -13.0, 7.5, -31.0, 22.0, -60.0});
    expect_same_pairs(pairs_of(build(batch, 3.1)), brute_pairs(batch, 3.1, true), 1e-9);
}

TEST(HostNeighborList, EdgeCasesOfThePairTest) {
    const double no_cell[9] = {};
    {
        HostBatchArrays batch;
        batch.add_structure(no_cell, false, {1}, std::vector<double>{0.5, 0.5, 0.5});
        const HostNeighborList list = build(batch, 2.0);
        EXPECT_EQ(list.offsets, (std::vector<std::int64_t>{0, 1}));
        EXPECT_EQ(list.neighbors, (std::vector<std::int32_t>{0}));
        EXPECT_EQ(list.distances, (std::vector<double>{0.0}));
    }
    {
        HostBatchArrays batch;
        batch.add_structure(no_cell, false, {1, 1}, std::vector<double>{0.0, 0.0, 0.0, 1.5, 0.0, 0.0});
        EXPECT_EQ(build(batch, 1.5, true).neighbors.size(), 4u);
        EXPECT_EQ(build(batch, 1.5, false).neighbors.size(), 2u);
    }
    {
        // Cell shorter than the cutoff: the atom's own images are neighbors.
        const double cell[9] = {2.5, 0, 0, 0, 2.5, 0, 0, 0, 2.5};
        HostBatchArrays batch;
        batch.add_structure(cell, true, {1}, std::vector<double>{0.2, 0.3, 0.4});
        const auto pairs = pairs_of(build(batch, 3.0));
        ASSERT_EQ(pairs.count(Key{0, 0, 1, 0, 0}), 1u);
        ASSERT_EQ(pairs.count(Key{0, 0, -1, 0, 0}), 1u);
        EXPECT_NEAR(pairs.at(Key{0, 0, -1, 0, 0})[0], -2.5, 1e-15);
        EXPECT_EQ(pairs.size(), 7u);  // itself and the six face images (2.5 sqrt 2 > 3)
    }
}

// A wide orthorhombic box without shifts takes the orthorhombic path; it
// lists the pairs of the general path (in another order), and pruning keeps
// the pairs of the general path too.
TEST(HostNeighborList, OrthorhombicPathAndPruningListTheSamePairs) {
    for (const double cutoff : {kSystemCutoff, 2.0}) {
        const HostBatchArrays& batch = system_named("box").batch;
        const double* cell = batch.cells.data();
        const StructureNeighborList direct =
            build_orthorhombic_neighbor_list(batch.view(), 0, cell, nullptr, 0, cutoff, true);
        const HostNeighborList unshifted = build(batch, cutoff, true, false);
        EXPECT_TRUE(unshifted.shifts.empty());
        EXPECT_EQ(unshifted.offsets, direct.offsets);
        EXPECT_EQ(unshifted.neighbors, direct.neighbors);
        EXPECT_EQ(unshifted.vectors, direct.vectors);
        const HostNeighborList general = build(batch, cutoff, true, true);
        HostNeighborList general_unshifted = general;
        general_unshifted.shifts.clear();
        EXPECT_EQ(unshifted_pairs(unshifted), unshifted_pairs(general_unshifted));
    }
    for (const HostSystem& system : host_systems()) {
        SCOPED_TRACE(system.name);
        expect_same_pairs(pairs_of(build(system.batch, kSystemCutoff, true, true, 0, true)),
                          pairs_of(build(system.batch, kSystemCutoff)), 1e-12);
    }
}

TEST(HostNeighborList, ViewsOfAListWithoutShifts) {
    const HostBatchArrays& batch = system_named("water").batch;
    const HostNeighborList list = build(batch, kSystemCutoff, true, false);
    for (std::int64_t atom = 0; atom < 3; ++atom) {
        const HostNeighborView view = atom_neighbors(list, atom);
        EXPECT_EQ(view.shifts, nullptr);
        EXPECT_EQ(view.count, 3);
        for (std::int64_t k = 0; k < view.count; ++k) {
            EXPECT_FALSE(is_self_pair(view, k, atom));
        }
    }
}

TEST(HostNeighborList, Failures) {
    const HostBatchArrays& water = system_named("water").batch;
    for (const double cutoff : {0.0, -1.0, std::nan(""), double(INFINITY)}) {
        EXPECT_EQ(message_of([&] { build(water, cutoff); }), "neighbor cutoff must be finite and positive");
    }
    HostBatchArrays mixed;
    const double cell[9] = {3, 0, 0, 0, 3, 0, 0, 0, 3};
    mixed.add_structure(cell, true, {1}, std::vector<double>{0, 0, 0});
    mixed.pbc = {1, 0, 1};
    EXPECT_EQ(message_of([&] { build(mixed, 2.0); }), "mixed periodicity is not supported; use all-zero or all-one pbc");
    HostBatchArrays singular;
    const double flat[9] = {1e-5, 0, 0, 0, 1e-5, 0, 0, 0, 1e-5};  // determinant 1e-15
    singular.add_structure(flat, true, {1}, std::vector<double>{0, 0, 0});
    EXPECT_EQ(message_of([&] { build(singular, 2.0); }), "cell matrix is singular");
}

// The cell grid of the general path over every image entry of structure s
// (image ranges as the list takes them: the cutoff over the plane spacing,
// plus one, plus the atoms' spread beyond one cell), and the key of an entry
// in the order the list promises: its cell (z, then y, then x), then its
// index among the entries (image a, b, c ascending, then atom).
struct GridModel {
    double lower[3];
    double width[3];
    std::int32_t count[3];
    std::int32_t ranges[3] = {0, 0, 0};
    std::int64_t atoms = 0;

    GridModel(const HostBatchArrays& batch, std::int64_t s, double cutoff) {
        const std::int64_t first = batch.offsets[s];
        atoms = batch.offsets[s + 1] - first;
        const double* cell = batch.cells.data() + 9 * s;
        const bool periodic = batch.pbc[3 * s] == 1;
        double inverse[9];
        if (periodic) {
            orbelix::cuda::invert3x3(cell, inverse);
            for (int k = 0; k < 3; ++k) {
                double low = INFINITY;
                double high = -INFINITY;
                for (std::int64_t a = first; a < first + atoms; ++a) {
                    const double u = orbelix::cuda::fractional_coordinate(batch.positions.data() + 3 * a, inverse, k);
                    low = std::min(low, u);
                    high = std::max(high, u);
                }
                const double norm = std::sqrt(inverse[k] * inverse[k] + inverse[3 + k] * inverse[3 + k] +
                                              inverse[6 + k] * inverse[6 + k]);
                ranges[k] = static_cast<std::int32_t>(std::floor(cutoff * norm + 1.0 + (high - low > 1.0 ? high - low : 0.0)));
            }
        }
        for (int k = 0; k < 3; ++k) {
            double low = INFINITY;
            double high = -INFINITY;
            for_each_entry(batch, s, [&](std::int64_t, const double* q, const std::int32_t*) {
                low = std::min(low, q[k]);
                high = std::max(high, q[k]);
            });
            lower[k] = low - 1e-10;
            const double extent = (high + 1e-10) - lower[k];
            count[k] = extent / cutoff >= 2147483648.0 ? 1 : std::max(1, static_cast<std::int32_t>(extent / cutoff));
            width[k] = std::max(extent / count[k], cutoff);
        }
    }

    // visit(entry index, position, shift) for every entry, in entry order.
    template <typename Visit>
    void for_each_entry(const HostBatchArrays& batch, std::int64_t s, Visit&& visit) const {
        const double* cell = batch.cells.data() + 9 * s;
        std::int64_t e = 0;
        for (std::int32_t a = -ranges[0]; a <= ranges[0]; ++a) {
            for (std::int32_t b = -ranges[1]; b <= ranges[1]; ++b) {
                for (std::int32_t c = -ranges[2]; c <= ranges[2]; ++c) {
                    const std::int32_t shift[3] = {a, b, c};
                    for (std::int64_t atom = 0; atom < atoms; ++atom, ++e) {
                        const double* p = batch.positions.data() + 3 * (batch.offsets[s] + atom);
                        double q[3];
                        for (int k = 0; k < 3; ++k) {
                            q[k] = orbelix::cuda::lattice_translation(cell, a, b, c, k) + p[k];
                        }
                        visit(e, q, shift);
                    }
                }
            }
        }
    }

    std::array<long long, 4> key(const double* q, std::int64_t entry) const {
        std::array<long long, 4> out{0, 0, 0, entry};
        for (int k = 0; k < 3; ++k) {
            const double x = (q[k] - lower[k]) / width[k];
            out[2 - k] = x > 0.0 ? std::min<long long>(static_cast<long long>(x), count[k] - 1) : 0;
        }
        return out;
    }
};

// Every row of structure s of a list built with shifts comes in grid order.
void expect_grid_order(const HostNeighborList& list, const HostBatchArrays& batch, std::int64_t s, double cutoff) {
    const GridModel model(batch, s, cutoff);
    // Entry index and key of each (atom, shift) of the structure.
    std::map<std::array<long long, 4>, std::array<long long, 4>> keys;
    model.for_each_entry(batch, s, [&](std::int64_t e, const double* q, const std::int32_t* shift) {
        keys[{batch.offsets[s] + e % model.atoms, shift[0], shift[1], shift[2]}] = model.key(q, e);
    });
    for (std::int64_t i = batch.offsets[s]; i < batch.offsets[s + 1]; ++i) {
        for (std::int64_t p = list.offsets[i] + 1; p < list.offsets[i + 1]; ++p) {
            const auto at = [&](std::int64_t q) {
                return keys.at({list.neighbors[q], list.shifts[3 * q], list.shifts[3 * q + 1], list.shifts[3 * q + 2]});
            };
            ASSERT_LT(at(p - 1), at(p)) << "atom " << i << " pair " << p;
        }
    }
}

// Inputs whose grid is far larger than their entries take the sparse layout
// and give the pairs of the brute force, each row in grid order: atoms far
// apart, a gas in a large cube, a large periodic box with shifts, and a wide
// box without shifts (orthorhombic path). Sizes beyond what the list can
// index still fail with std::length_error before anything of that size is
// allocated: a nearly singular cell (image ranges beyond int32) and an image
// expansion beyond the entry index.
TEST(HostNeighborList, SparseInputsAndLimits) {
    struct Row {
        std::string name;
        HostBatchArrays batch;
        double cutoff;
        bool shifts;
        std::string length_error;  // empty: computed
    };
    const double no_cell[9] = {};
    std::mt19937_64 rng(41);
    std::vector<Row> rows;
    auto add = [&](const std::string& name, const double* cell, bool periodic, const std::vector<double>& xyz,
                   double cutoff, bool shifts, const std::string& error) {
        Row row{name, {}, cutoff, shifts, error};
        row.batch.add_structure(cell, periodic, std::vector<std::int32_t>(xyz.size() / 3, 1), xyz);
        rows.push_back(std::move(row));
    };
    auto uniform = [&](int atoms, double edge) {
        std::uniform_real_distribution<double> coordinate(0.0, edge);
        std::vector<double> xyz(3 * static_cast<std::size_t>(atoms));
        for (double& x : xyz) {
            x = coordinate(rng);
        }
        return xyz;
    };
    const double cube_1000[9] = {1000, 0, 0, 0, 1000, 0, 0, 0, 1000};
    const double box_250[9] = {250, 0, 0, 0, 250, 0, 0, 0, 250};
    const double wide[9] = {1e6, 0, 0, 0, 1e6, 0, 0, 0, 1e6};
    const double thin[9] = {1.0, 0, 0, 0, 1.0, 0, 0, 0, 2e-14};
    const double small[9] = {1e-3, 0, 0, 0, 1e-3, 0, 0, 0, 1e-3};
    add("two atoms on the diagonal of a 300 A cube", no_cell, false, {0, 0, 0, 300, 300, 300}, 1.0, true, "");
    add("1000-atom gas in a 1000 A cube", no_cell, false, uniform(1000, 1000.0), 3.0, true, "");
    add("1000-atom gas in a periodic 1000 A cube", cube_1000, true, uniform(1000, 1000.0), 3.0, true, "");
    add("1000 atoms in a periodic 250 A box", box_250, true, uniform(1000, 250.0), 1.0, true, "");
    add("two atoms 1e9 A apart", no_cell, false, {0, 0, 0, 1e9, 0, 0}, 1.0, true, "");
    add("one atom in a 1e6 A box, no shifts", wide, true, {0, 0, 0}, 1.0, false, "");
    const double flat[9] = {3.0, 0, 0, 0, 3.0, 0, 0, 0, 1e-6};
    const std::vector<double> water{0, 0, 0, 0.96, 0, 0, -0.24, 0.93, 0};
    add("water in a cell 1e-6 A thick, cutoff of 2000 planes", flat, true, water, 2e-3, true, "");
    add("nearly singular cell", thin, true, {0, 0, 0}, 1.0, true, "host neighbor list image range is too large");
    add("image expansion beyond the entry index", small, true, {0, 0, 0}, 1.0, true,
        "host neighbor list image expansion is too large");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (!row.length_error.empty()) {
            try {
                build(row.batch, row.cutoff, true, row.shifts);
                ADD_FAILURE() << "no std::length_error";
            } catch (const std::length_error& error) {
                EXPECT_EQ(std::string(error.what()), row.length_error);
            }
            continue;
        }
        const HostNeighborList list = build(row.batch, row.cutoff, true, row.shifts);
        if (row.shifts) {
            expect_same_pairs(pairs_of(list), direct_pairs(row.batch, row.cutoff), 1e-9);
            expect_grid_order(list, row.batch, 0, row.cutoff);
        } else {
            HostNeighborList general = build(row.batch, row.cutoff, true, true);
            general.shifts.clear();
            EXPECT_EQ(unshifted_pairs(list), unshifted_pairs(general));
        }
    }
}

// 40 atoms in a cell 1e-6 A thick hold about 8e9 pairs (hundreds of GB)
// within 2.5 A: refused with std::bad_alloc before any of their 1.8e9 image
// entries is listed.
TEST(HostNeighborList, PairsBeyondTheMachineAreRefusedBeforeTheImages) {
    const double flat[9] = {3.0, 0, 0, 0, 3.0, 0, 0, 0, 1e-6};
    std::mt19937_64 rng(43);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> xyz;
    for (int atom = 0; atom < 40; ++atom) {
        xyz.insert(xyz.end(), {3.0 * unit(rng), 3.0 * unit(rng), 1e-6 * unit(rng)});
    }
    HostBatchArrays batch;
    batch.add_structure(flat, true, std::vector<std::int32_t>(40, 1), xyz);
    for (const bool shifts : {true, false}) {
        EXPECT_THROW(build(batch, 2.5, true, shifts), std::bad_alloc);
    }
}

// How far this process's resident memory has risen above what it was when
// the watch started (its peak is reset through /proc/self/clear_refs); -1
// where the peak cannot be reset or read.
class ResidentGrowth {
public:
    ResidentGrowth() {
        FILE* clear = std::fopen("/proc/self/clear_refs", "w");
        bool reset = clear != nullptr && std::fputs("5", clear) >= 0;
        reset = clear != nullptr && std::fclose(clear) == 0 && reset;
        start_ = reset ? field("VmRSS") : -1;
    }
    long long bytes() const {
        const long long peak = field("VmHWM");
        return start_ < 0 || peak < 0 ? -1 : peak - start_;
    }

private:
    static long long field(const char* name) {
        long long value = -1;
        if (FILE* status = std::fopen("/proc/self/status", "r")) {
            char line[256];
            const std::string prefix = std::string(name) + ": %lld kB";
            while (std::fgets(line, sizeof line, status) != nullptr) {
                long long kb = 0;
                if (std::sscanf(line, prefix.c_str(), &kb) == 1) {
                    value = kb * 1024;
                }
            }
            std::fclose(status);
        }
        return value;
    }
    long long start_ = -1;
};

// One atom far from the origin in a thin periodic cell: a list within a few
// MB, or a refusal before any image is listed (the 5.4e8 images within 3 A of
// a cell 1e-7 A thin take 28 GB, beyond the address space left here), never
// the memory of the images. The list of the thicker cell is the brute
// force's. At 1e20 A the coordinates round the cutoff away (their spacing is
// 16384 A), and only the atom's own image is within reach.
TEST(HostNeighborList, OneFarAtomInAThinCellEndsAtOnce) {
    const orbelix::cuda::test_support::AddressSpaceLimit limit(std::size_t{512} << 20);
    if (!limit.active()) {
        GTEST_SKIP() << "the address space cannot be limited here";
    }
    enum class Outcome { list, bad_alloc, length_error };
    struct Case {
        double thickness;
        Outcome outcome;
    };
    for (const double far : {1e6, 1e10, 1e16, 1e20}) {
        for (const Case& c : {Case{1e-3, Outcome::list}, Case{1e-7, Outcome::bad_alloc},
                              Case{1e-9, Outcome::length_error}}) {
            char where[64];
            std::snprintf(where, sizeof where, "atom at %g A, cell %g A thin", far, c.thickness);
            SCOPED_TRACE(where);
            const double cell[9] = {3.0, 0, 0, 0, 3.0, 0, 0, 0, c.thickness};
            HostBatchArrays batch;
            batch.add_structure(cell, true, std::vector<std::int32_t>{8}, std::vector<double>{far, 0.2 * far, far});
            Outcome outcome = Outcome::list;
            HostNeighborList list;
            const ResidentGrowth growth;
            try {
                list = build(batch, 3.0, true, true);
            } catch (const std::bad_alloc&) {
                outcome = Outcome::bad_alloc;
            } catch (const std::length_error& error) {
                EXPECT_EQ(std::string(error.what()), "host neighbor list image range is too large");
                outcome = Outcome::length_error;
            }
            const long long peak = growth.bytes();
            const bool rounded_away = far >= 1e20 && c.outcome == Outcome::bad_alloc;
            EXPECT_EQ(static_cast<int>(outcome), static_cast<int>(rounded_away ? Outcome::list : c.outcome));
            if (rounded_away) {
                EXPECT_EQ(list.neighbors.size(), 1u);
            }
            if (peak >= 0) {
                EXPECT_LT(peak, std::int64_t{32} << 20);
            }
            if (outcome == Outcome::list && far <= 1e10) {
                expect_same_pairs(pairs_of(list), direct_pairs(batch, 3.0), 1e-9);
            }
        }
    }
}

TEST(HostNeighborList, SeveralStructuresAreTheConcatenationOfEachAlone) {
    const HostBatchArrays& batch = system_named("batch").batch;
    const HostNeighborList whole = build(batch, kSystemCutoff, true, true, 1);
    std::vector<std::int64_t> offsets{0};
    std::vector<std::int32_t> neighbors;
    std::vector<double> vectors;
    for (std::int64_t s = 0; s + 1 < static_cast<std::int64_t>(batch.offsets.size()); ++s) {
        const StructureNeighborList one =
            build_structure_neighbor_list(batch.view(), s, nullptr, 1, true, kSystemCutoff, false, true);
        for (std::size_t k = 1; k < one.offsets.size(); ++k) {
            offsets.push_back(offsets.back() + one.offsets[k] - one.offsets[k - 1]);
        }
        neighbors.insert(neighbors.end(), one.neighbors.begin(), one.neighbors.end());
        vectors.insert(vectors.end(), one.vectors.begin(), one.vectors.end());
    }
    EXPECT_EQ(whole.offsets, offsets);
    EXPECT_EQ(whole.neighbors, neighbors);
    EXPECT_EQ(whole.vectors, vectors);
}

// The builders only poll: a request set before they start (no reset) stops
// them with CancelledError, for one structure and for several.
TEST(HostNeighborList, BuildersStopOnAPendingRequest) {
    ComputeControl control;
    control.cancel();
    for (const char* name : {"triclinic", "batch", "box"}) {
        for (const std::int32_t threads : {0, 1}) {
            for (const bool shifts : {true, false}) {
                EXPECT_THROW(build(system_named(name).batch, kSystemCutoff, true, shifts, threads, false, &control),
                             CancelledError)
                    << name;
            }
        }
    }
    EXPECT_EQ(control.completed(), 0);
    ComputeControl idle;
    EXPECT_NO_THROW(build(system_named("batch").batch, kSystemCutoff, true, true, 0, false, &idle));
}
