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
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "host/neighbor_list.h"
#include "host/neighbor_pairs.h"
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

// Sizes beyond what the list can hold fail with std::length_error before
// anything of that size is allocated: atoms spread far apart for the cutoff
// (a grid of 1e9 cells), a nearly singular cell (image ranges beyond int32),
// an image expansion beyond the entry index, a wide box with one atom on the
// orthorhombic path (a grid of (1e6)^3 cells).
TEST(HostNeighborList, LimitsFailInOrder) {
    auto length_error_of = [](const HostBatchArrays& batch, bool shifts) -> std::string {
        try {
            build(batch, 1.0, true, shifts);
        } catch (const std::length_error& error) {
            return error.what();
        }
        return "no std::length_error";
    };
    const double no_cell[9] = {};
    HostBatchArrays apart;
    apart.add_structure(no_cell, false, {1, 1}, std::vector<double>{0.0, 0.0, 0.0, 1e9, 0.0, 0.0});
    EXPECT_EQ(length_error_of(apart, true), "host neighbor list grid is too large");
    HostBatchArrays thin;
    const double thin_cell[9] = {1.0, 0, 0, 0, 1.0, 0, 0, 0, 2e-14};
    thin.add_structure(thin_cell, true, {1}, std::vector<double>{0, 0, 0});
    EXPECT_EQ(length_error_of(thin, true), "host neighbor list image range is too large");
    HostBatchArrays crowded;
    const double small_cell[9] = {1e-3, 0, 0, 0, 1e-3, 0, 0, 0, 1e-3};
    crowded.add_structure(small_cell, true, {1}, std::vector<double>{0, 0, 0});
    EXPECT_EQ(length_error_of(crowded, true), "host neighbor list image expansion is too large");
    HostBatchArrays box;
    const double wide[9] = {1e6, 0, 0, 0, 1e6, 0, 0, 0, 1e6};
    box.add_structure(wide, true, {1}, std::vector<double>{0, 0, 0});
    EXPECT_EQ(length_error_of(box, false), "host neighbor list grid is too large");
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
