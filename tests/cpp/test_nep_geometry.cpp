// NEP periodic replication and the NEP cell-list neighbor graph, checked
// against a brute-force search over all periodic images of the structures
// as the caller gave them.
#include <gtest/gtest.h>

#include <cuda_runtime.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "models/nep/nep_geometry.h"
#include "runtime/device_batch.h"
#include "runtime/cuda_check.h"
#include "runtime/execution_context.h"
#include "tests/cpp/support.h"

#if defined(ORBELIX_DEVICE_HOST)
#include "cudahost/hooks.h"
// Tests that use the cudahost hooks begin with this macro. Built with ORBELIX_DEVICE_HOST it does
// nothing; otherwise it skips the test with the message below.
#define REQUIRE_STAND_IN() (void)0
#else
#define REQUIRE_STAND_IN() GTEST_SKIP() << "needs the hooks of the CPU stand-in"
#endif

namespace {

using orbelix::cuda::build_nep_neighbor_graph;
using orbelix::cuda::CudaOutOfMemory;
using orbelix::cuda::DeviceBatch;
using orbelix::cuda::ExecutionContext;
using orbelix::cuda::expand_nep_batch;
using orbelix::cuda::NeighborGraph;
using orbelix::cuda::NepCellList;
using orbelix::cuda::nep_cell_list_dimensions;
using orbelix::cuda::nep_image_counts;
using orbelix::cuda::StructureBatchView;
using orbelix::cuda::test_support::copy_to_host;
using orbelix::cuda::expanded_view;

using Vec3 = std::array<double, 3>;
using Cell = std::array<double, 9>;

// Cells are row-major with the lattice vectors a, b, c as rows, which is how at_fractions and
// brute_force read them. The zero cube serves as the cell of non-periodic structures.
Cell cubic(double edge) { return {edge, 0, 0, 0, edge, 0, 0, 0, edge}; }
Cell orthorhombic(double a, double b, double c) { return {a, 0, 0, 0, b, 0, 0, 0, c}; }

// ---------------------------------------------------------------------------
// Host batches.
// ---------------------------------------------------------------------------
struct HostBatch : orbelix::cuda::test_support::HostBatchArrays {
    // Atomic numbers cycle through 1 .. 7 over the whole batch.
    void add(const Cell& cell, bool periodic, const std::vector<Vec3>& atoms) {
        // numbers.size() counts the atoms already in the batch, so the cycle continues across
        // structures. With 5 atoms present, the next atom gets 1 + 5 % 7 = 6 and the one after it
        // 7.
        std::vector<std::int32_t> z;
        for (std::size_t i = 0; i < atoms.size(); ++i) {
            z.push_back(static_cast<std::int32_t>(1 + (numbers.size() + i) % 7));
        }
        add_structure(cell.data(), periodic, z, atoms);
    }
    // positions holds x, y, z of each atom in turn, over the whole batch.
    Vec3 position(std::int64_t i) const { return {positions[3 * i], positions[3 * i + 1], positions[3 * i + 2]}; }
};

// Atoms at the given fractional coordinates of a cell.
std::vector<Vec3> at_fractions(const Cell& cell, const std::vector<Vec3>& fractions) {
    // Each position is f0 a + f1 b + f2 c. Fractions outside [0, 1) give atoms outside the cell,
    // which the cases use as unwrapped coordinates.
    std::vector<Vec3> out;
    for (const Vec3& f : fractions) {
        Vec3 r{};
        for (int k = 0; k < 3; ++k) {
            r[k] = f[0] * cell[k] + f[1] * cell[3 + k] + f[2] * cell[6 + k];
        }
        out.push_back(r);
    }
    return out;
}

std::vector<Vec3> random_fractions(std::mt19937_64& rng, int count, double low, double high) {
    std::uniform_real_distribution<double> u(low, high);
    std::vector<Vec3> out;
    for (int i = 0; i < count; ++i) {
        out.push_back({u(rng), u(rng), u(rng)});
    }
    return out;
}

// A skewed cell: a diagonal of the given edges plus off-diagonal terms of up
// to `tilt` times the edges, in every row.
Cell random_triclinic(std::mt19937_64& rng, double low, double high, double tilt) {
    // The off-diagonal entries of row i are scaled by that row's own diagonal e, so the tilt is
    // relative: with tilt 0.35 a row of length about e leans by up to 0.35 e in each other
    // direction.
    std::uniform_real_distribution<double> edge(low, high);
    std::uniform_real_distribution<double> t(-tilt, tilt);
    Cell cell{};
    for (int i = 0; i < 3; ++i) {
        const double e = edge(rng);
        for (int k = 0; k < 3; ++k) {
            cell[3 * i + k] = i == k ? e : t(rng) * e;
        }
    }
    return cell;
}

// Uniform points in the cube of side extent whose lowest corner is origin.
std::vector<Vec3> random_cluster(std::mt19937_64& rng, int count, double extent, Vec3 origin = {0, 0, 0}) {
    std::uniform_real_distribution<double> u(0.0, extent);
    std::vector<Vec3> out;
    for (int i = 0; i < count; ++i) {
        out.push_back({origin[0] + u(rng), origin[1] + u(rng), origin[2] + u(rng)});
    }
    return out;
}

// ---------------------------------------------------------------------------
// Brute force over all periodic images, independent of the code under test.
// ---------------------------------------------------------------------------
struct Pair {
    std::int64_t j;  // source atom of the neighbor
    Vec3 d;          // displacement from the centre to the neighbor image
};

Vec3 cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
double norm(const Vec3& a) { return std::sqrt(dot(a, a)); }

// For every atom i, lists each image of each atom j of the same structure that lies closer than
// the cutoff, with its displacement; other images of i itself are included. Only the first pbc
// flag of a structure is read. A non-periodic structure keeps reach and centre at zero and so
// tests only the direct displacement.
std::vector<std::vector<Pair>> brute_force(const HostBatch& b, double cutoff) {
    std::vector<std::vector<Pair>> rows(static_cast<std::size_t>(b.n_atoms()));
    for (std::int64_t s = 0; s < b.n_structures(); ++s) {
        const double* c = b.cells.data() + 9 * s;
        const Vec3 lattice[3] = {{c[0], c[1], c[2]}, {c[3], c[4], c[5]}, {c[6], c[7], c[8]}};
        const bool periodic = b.pbc[3 * s] == 1;
        Vec3 reciprocal[3]{};
        std::int64_t reach[3] = {0, 0, 0};
        if (periodic) {
            // The reciprocal vector of axis k is (a_{k+1} x a_{k+2}) / V. Its length is one over
            // the spacing of the lattice planes across that axis, so cutoff * |b_k| counts the
            // spacings the cutoff spans. For the 12-wide cube at cutoff 3.5 that is 0.29, giving a
            // reach of ceil(0.29) + 1 = 2 translations each way.
            const double volume = dot(lattice[0], cross(lattice[1], lattice[2]));
            for (int k = 0; k < 3; ++k) {
                const Vec3 r = cross(lattice[(k + 1) % 3], lattice[(k + 2) % 3]);
                reciprocal[k] = {r[0] / volume, r[1] / volume, r[2] / volume};
                // cutoff / plane spacing, plus one for the rounding of the centre
                reach[k] = static_cast<std::int64_t>(std::ceil(cutoff * norm(reciprocal[k]))) + 1;
            }
        }
        for (std::int64_t i = b.offsets[s]; i < b.offsets[s + 1]; ++i) {
            for (std::int64_t j = b.offsets[s]; j < b.offsets[s + 1]; ++j) {
                const Vec3 ri = b.position(i);
                const Vec3 rj = b.position(j);
                const Vec3 d0{rj[0] - ri[0], rj[1] - ri[1], rj[2] - ri[2]};
                std::int64_t centre[3] = {0, 0, 0};
                for (int k = 0; k < 3 && periodic; ++k) {
                    // The fractional coordinate of d0 along axis k, rounded and negated, is the
                    // translation that brings d0 nearest the origin. A fraction of 2.6 gives
                    // centre -3 and a shifted fraction of -0.4; the window then spans reach
                    // translations on each side.
                    centre[k] = -std::llround(dot(d0, reciprocal[k]));
                }
                for (std::int64_t na = centre[0] - reach[0]; na <= centre[0] + reach[0]; ++na) {
                    for (std::int64_t nb = centre[1] - reach[1]; nb <= centre[1] + reach[1]; ++nb) {
                        for (std::int64_t nc = centre[2] - reach[2]; nc <= centre[2] + reach[2]; ++nc) {
                            // Only the atom itself at zero translation is skipped. Its other
                            // images stay, so a lone atom in a small cell lists its own copies.
                            if (i == j && na == 0 && nb == 0 && nc == 0) {
                                continue;
                            }
                            Vec3 d{};
                            for (int k = 0; k < 3; ++k) {
                                d[k] = d0[k] + na * lattice[0][k] + nb * lattice[1][k] + nc * lattice[2][k];
                            }
                            // Strictly below, so a pair exactly at the cutoff is not a neighbor,
                            // the same rule PairAtTheCutoffIsExcluded demands of the builder.
                            if (dot(d, d) < cutoff * cutoff) {
                                rows[i].push_back({j, d});
                            }
                        }
                    }
                }
            }
        }
    }
    return rows;
}

// ---------------------------------------------------------------------------
// Running the replication and the builder, reading the graph back.
// ---------------------------------------------------------------------------
struct Slot {
    std::int64_t j;  // neighbor index in the searched batch
    Vec3 d;
    // The value the graph stores in distances for this pair. expect_matches_brute_force requires
    // it to equal the single-precision squared length of d, so it is a squared distance.
    double squared;
};

// Host copy of a built graph, one row per searched atom, with the layout facts the tests check.
// These are padded or CSR, the slot width of the padded layout (0 in CSR), and pair_count, which
// in the padded layout counts every slot, used or not.
struct GraphRows {
    bool padded = false;
    std::int64_t slot_stride = 0;
    std::int64_t pair_count = 0;
    std::vector<std::vector<Slot>> rows;
};

// Synchronises first so the device arrays hold the finished build before they are copied; with no
// atoms it returns empty rows before reading anything. In the padded layout row i starts at slot i
// * slot_stride and holds counts[i] entries. In CSR the offsets delimit the rows, must run from 0
// to pair_count, and must agree with the per-atom counts.
GraphRows read_graph(NeighborGraph& graph, ExecutionContext& context, std::int64_t atoms) {
    context.synchronize();
    const NepCellList& layout = graph.scratch<NepCellList>();
    GraphRows out;
    out.padded = layout.padded;
    out.slot_stride = layout.slot_stride;
    out.pair_count = graph.pair_count;
    out.rows.resize(static_cast<std::size_t>(atoms));
    if (atoms == 0) {
        return out;
    }
    const auto n = static_cast<std::size_t>(atoms);
    const auto pairs = static_cast<std::size_t>(graph.pair_count);
    const std::vector<std::int32_t> counts = copy_to_host(layout.neighbor_counts, n);
    const std::vector<std::int32_t> neighbors = copy_to_host(graph.neighbors, pairs);
    const std::vector<double> vectors = copy_to_host(graph.vectors, 3 * pairs);
    const std::vector<double> distances = copy_to_host(graph.distances, pairs);
    std::vector<std::int64_t> offsets;
    if (!layout.padded) {
        offsets = copy_to_host(graph.offsets, n + 1);
        EXPECT_EQ(offsets[0], 0);
        EXPECT_EQ(offsets[n], graph.pair_count);
    }
    for (std::size_t i = 0; i < n; ++i) {
        std::int64_t first;
        std::int64_t count;
        if (layout.padded) {
            first = static_cast<std::int64_t>(i) * layout.slot_stride;
            count = counts[i];
            EXPECT_LE(count, layout.slot_stride);
        } else {
            first = offsets[i];
            count = offsets[i + 1] - offsets[i];
            EXPECT_EQ(count, counts[i]) << "atom " << i;
        }
        for (std::int64_t k = first; k < first + count; ++k) {
            out.rows[i].push_back(
                {neighbors[k], {vectors[3 * k], vectors[3 * k + 1], vectors[3 * k + 2]}, distances[k]});
        }
    }
    return out;
}

// Replicates when needed, builds, and maps every searched atom back to its
// source atom.
struct NepRun {
    bool replicated = false;
    GraphRows graph;
    std::vector<std::int64_t> source_of;
};

// Kept across calls so that later uploads, replications and builds run on arrays already sized by
// earlier ones.
struct NepState {
    ExecutionContext context{0};
    DeviceBatch batch{};
    DeviceBatch expanded{};
    NeighborGraph graph{};
};

// Searches the replicated batch only when expand_nep_batch reports that it made copies, and the
// uploaded batch otherwise. The return value decides, because state.expanded may still hold the
// arrays and atom count of an earlier replication.
NepRun run_nep(NepState& state, const HostBatch& b, double cutoff) {
    NepRun run;
    const StructureBatchView view = b.view();
    orbelix::cuda::upload_batch(state.batch, state.context, view);
    run.replicated = expand_nep_batch(state.expanded, state.context, state.batch, view, cutoff);
    std::int64_t searched = b.n_atoms();
    if (run.replicated) {
        build_nep_neighbor_graph(state.graph, state.context, state.expanded, expanded_view(state.expanded), cutoff);
        searched = state.expanded.n_atoms;
        const std::vector<std::int64_t>& replicated_offsets = state.expanded.host_offsets;
        // Copies of a structure come out so that the local index t modulo the structure's atom
        // count is the source's local index. Two atoms in two images give sources 0, 1, 0, 1. An
        // empty structure has an empty replicated range, so the modulo never runs with n_s = 0.
        for (std::int64_t s = 0; s < b.n_structures(); ++s) {
            const std::int64_t n_s = b.offsets[s + 1] - b.offsets[s];
            for (std::int64_t t = replicated_offsets[s]; t < replicated_offsets[s + 1]; ++t) {
                run.source_of.push_back(b.offsets[s] + (t - replicated_offsets[s]) % n_s);
            }
        }
    } else {
        build_nep_neighbor_graph(state.graph, state.context, state.batch, view, cutoff);
        for (std::int64_t g = 0; g < b.n_atoms(); ++g) {
            run.source_of.push_back(g);
        }
    }
    EXPECT_EQ(static_cast<std::int64_t>(run.source_of.size()), searched);
    run.graph = read_graph(state.graph, state.context, searched);
    return run;
}

// Every searched atom (each copy of a replicated atom too) must list exactly
// the neighbors that the brute force finds for its source atom: same source
// neighbors, same displacements up to single-precision rounding. Pairs
// within 1e-4 of the cutoff are left out on both sides (single against double
// precision may decide them differently).
void expect_matches_brute_force(const HostBatch& b, double cutoff, const NepRun& run) {
    // Brute-force rows are indexed by source atom, so every copy of an atom is held to the same
    // list.
    const std::vector<std::vector<Pair>> expected = brute_force(b, cutoff);
    // The tolerance grows with cutoffs above 1: it is 1e-4 up to cutoff 1 and 3.5e-4 at cutoff
    // 3.5. It serves both for the band around the cutoff and for comparing displacement
    // components.
    const double tolerance = 1e-4 * std::max(1.0, cutoff);
    auto ambiguous = [&](const Vec3& d) { return std::fabs(norm(d) - cutoff) < tolerance; };
    std::int64_t failures = 0;
    // Stops after five failures so that one broken case does not flood the log.
    for (std::size_t t = 0; t < run.graph.rows.size() && failures < 5; ++t) {
        const std::int64_t g = run.source_of[t];
        std::vector<Pair> want;
        for (const Pair& p : expected[g]) {
            if (!ambiguous(p.d)) {
                want.push_back(p);
            }
        }
        // used marks brute-force entries already claimed. Two graph slots with the same source and
        // displacement therefore need two brute-force entries, and a duplicated slot is reported.
        std::vector<bool> used(want.size(), false);
        std::size_t matched = 0;
        for (const Slot& slot : run.graph.rows[t]) {
            // Single-precision geometry, exactly as stored.
            const auto x = static_cast<float>(slot.d[0]);
            const auto y = static_cast<float>(slot.d[1]);
            const auto z = static_cast<float>(slot.d[2]);
            // Exact equalities: the stored components must be widened floats, and the squared
            // distance must be the float fma chain bit for bit, with x*x added to y*y first and
            // z*z last.
            EXPECT_EQ(static_cast<double>(x), slot.d[0]);
            EXPECT_EQ(static_cast<double>(y), slot.d[1]);
            EXPECT_EQ(static_cast<double>(z), slot.d[2]);
            EXPECT_EQ(slot.squared, static_cast<double>(std::fma(z, z, std::fma(x, x, y * y))));
            EXPECT_LT(slot.squared, cutoff * cutoff);
            // Compared with the searched index t rather than the source, so copies of the same
            // source atom may list each other.
            EXPECT_NE(static_cast<std::int64_t>(t), slot.j);
            // Ambiguous slots still face the checks above but are not matched.
            if (ambiguous(slot.d)) {
                continue;
            }
            // Neighbors are matched by source atom, since the brute force knows only the caller's
            // atoms.
            const std::int64_t j = run.source_of[slot.j];
            bool found = false;
            for (std::size_t k = 0; k < want.size() && !found; ++k) {
                if (!used[k] && want[k].j == j && std::fabs(want[k].d[0] - slot.d[0]) < tolerance &&
                    std::fabs(want[k].d[1] - slot.d[1]) < tolerance &&
                    std::fabs(want[k].d[2] - slot.d[2]) < tolerance) {
                    used[k] = true;
                    found = true;
                    ++matched;
                }
            }
            if (!found) {
                ADD_FAILURE() << "atom " << t << " (source " << g << "): unexpected neighbor " << slot.j << " (source "
                              << j << ") at (" << slot.d[0] << ", " << slot.d[1] << ", " << slot.d[2] << ")";
                ++failures;
            }
        }
        // Missing neighbors show up here, because brute-force entries that no slot claimed leave
        // matched short.
        if (matched != want.size()) {
            ADD_FAILURE() << "atom " << t << " (source " << g << "): " << matched << " of " << want.size()
                          << " brute-force neighbors found";
            ++failures;
        }
    }
}

using NepGeometry = orbelix::cuda::test_support::StandInTest;

// Expects exactly the exception type given (not a subclass) with the message;
// a message ending in ": " is a phrase followed by the CUDA error string.
template <typename Exception>
void expect_throw_message(const std::function<void()>& call, const std::string& message) {
    // The type check compares typeid, so an exception of a class derived from Exception fails it.
    // Exceptions not derived from std::exception pass through. For a message ending in ": " the
    // expected text must be a strict prefix, so some error text has to follow it.
    try {
        call();
        ADD_FAILURE() << "no exception, expected \"" << message << "\"";
    } catch (const std::exception& error) {
        EXPECT_TRUE(typeid(error) == typeid(Exception)) << "wrong exception type for: " << error.what();
        const std::string what = error.what();
        if (message.size() >= 2 && message.compare(message.size() - 2, 2, ": ") == 0) {
            EXPECT_EQ(what.substr(0, message.size()), message);
            EXPECT_GT(what.size(), message.size());
        } else {
            EXPECT_EQ(what, message);
        }
    }
}

// ---------------------------------------------------------------------------
// Fixtures of the oracle table.
// ---------------------------------------------------------------------------
struct OracleCase {
    // replicated and padded are the outcomes run_nep must report for the case.
    std::string name;
    HostBatch batch;
    double cutoff;
    bool replicated;
    bool padded;
};

// Six periodic cells with edges of 2.2 to 4.5 and tilts of up to 0.35, holding 1, 2, 3, 4, 1 and 2
// atoms (1 + s % 4).
HostBatch small_triclinic_cells(std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    HostBatch b;
    for (int s = 0; s < 6; ++s) {
        const Cell cell = random_triclinic(rng, 2.2, 4.5, 0.35);
        // Fractions outside [0, 1): unwrapped positions.
        b.add(cell, true, at_fractions(cell, random_fractions(rng, 1 + s % 4, -0.7, 1.7)));
    }
    return b;
}

// Seven structures that mix empty, thin, non-periodic, small and large cells, so one build handles
// structures that need copies next to ones that do not.
HostBatch mixed_batch(std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    HostBatch b;
    b.add(orthorhombic(1.0, 1.5, 2.0), true, {});  // thin and empty: replicated, no atom
    const Cell small = random_triclinic(rng, 2.5, 3.5, 0.3);
    b.add(small, true, at_fractions(small, random_fractions(rng, 3, 0.0, 1.0)));
    b.add(cubic(5.0), false, {});
    b.add(cubic(0.0), false, random_cluster(rng, 25, 6.0, {-3.0, 10.0, 2.0}));  // non-periodic, any cell
    const Cell large = cubic(12.0);                                             // 3 x 3 x 3 cells at cutoff 3.5
    b.add(large, true, at_fractions(large, random_fractions(rng, 60, -0.2, 1.2)));
    const Cell medium = random_triclinic(rng, 8.6, 9.0, 0.08);  // 2 cells along each axis
    b.add(medium, true, at_fractions(medium, random_fractions(rng, 20, 0.0, 1.0)));
    b.add(cubic(3.0), true, {});
    return b;
}

std::vector<OracleCase> oracle_cases() {
    std::vector<OracleCase> cases;
    // Every width here is well under 2 x 4.0, so every cell of the batch must be copied.
    cases.push_back({"small triclinic cells, cutoff above the cell width", small_triclinic_cells(11), 4.0, true, true});
    cases.push_back({"small triclinic cells, cutoff near half the width", small_triclinic_cells(12), 1.9, true, true});
    {
        HostBatch b;
        // One atom in a 2-wide cube at cutoff 4.5 has only its own images as neighbors, from
        // ceil(9 / 2) = 5 copies per axis.
        b.add(cubic(2.0), true, {{0.3, 0.2, 0.1}});
        cases.push_back({"one atom and its own images", b, 4.5, true, true});
    }
    {
        std::mt19937_64 rng(3);
        HostBatch b;
        // Non-periodic structures with zero and non-zero cells, one empty and one far from the
        // origin; nothing is copied.
        b.add(cubic(0.0), false, random_cluster(rng, 30, 5.0));
        b.add(cubic(0.0), false, {});
        b.add(cubic(1.0), false, random_cluster(rng, 12, 3.0, {100.0, -50.0, 7.0}));
        cases.push_back({"non-periodic structures", b, 3.0, false, true});
    }
    cases.push_back({"mixed batch with empty structures", mixed_batch(5), 3.5, true, true});
    {
        std::mt19937_64 rng(8);
        HostBatch b;
        const Cell large = cubic(12.0);
        // Every width is at least 2 x 3.5 = 7, so no structure is copied, though the medium cell's
        // atoms lie up to a cell outside it.
        b.add(large, true, at_fractions(large, random_fractions(rng, 60, 0.0, 1.0)));
        const Cell medium = random_triclinic(rng, 8.6, 9.0, 0.08);
        b.add(medium, true, at_fractions(medium, random_fractions(rng, 25, -1.0, 2.0)));
        b.add(cubic(7.5), true, at_fractions(cubic(7.5), random_fractions(rng, 5, 0.0, 1.0)));
        cases.push_back({"large periodic cells need no copies", b, 3.5, false, true});
    }
    {
        // A vast vacuum box: 4194304 cells per axis by the cutoff alone.
        HostBatch b;
        // Some pairs meet only across the boundary: x = 1 and x = edge - 1 are 2 apart through the
        // wrap, and (0.5, 0.5, edge - 0.5) reaches the first atom through the z wrap.
        const double edge = 20971520.0;
        b.add(cubic(edge), true,
              {{1.0, 2.0, 3.0},
               {2.5, 2.0, 3.0},
               {1.0, 5.5, 3.0},
               {edge - 1.0, 2.0, 3.0},
               {1.0e7, 1.0e7, 1.0e7},
               {1.0e7 + 3.0, 1.0e7, 1.0e7 - 1.0},
               {0.5, 0.5, edge - 0.5},
               {-2.0, 3.0, 3.0}});
        cases.push_back({"vacuum box", b, 5.0, false, true});
    }
    {
        // One non-periodic structure of 4097 atoms makes the padded layout
        // 4097 x 4097 slots, above the limit: the CSR layout.
        std::mt19937_64 rng(21);
        HostBatch b = mixed_batch(22);
        b.add(cubic(0.0), false, random_cluster(rng, 4097, 60.0, {0.0, 0.0, 0.0}));
        cases.push_back({"CSR layout", b, 3.5, true, false});
    }
    return cases;
}

TEST_F(NepGeometry, ReplicateThenBuildMatchesBruteForce) {
    // One state for the whole table: every build reuses and grows the arrays
    // of the previous one, whose stale contents must not leak into the next.
    NepState state;
    for (const OracleCase& c : oracle_cases()) {
        SCOPED_TRACE(c.name);
        const NepRun run = run_nep(state, c.batch, c.cutoff);
        EXPECT_EQ(run.replicated, c.replicated);
        EXPECT_EQ(run.graph.padded, c.padded);
        expect_matches_brute_force(c.batch, c.cutoff, run);
    }
}

// Runs the two table cases with the widest mix of structures and with the CSR layout, under the
// cudahost deferred and shuffle settings (seed 12345). Both graphs must still match the brute
// force.
TEST_F(NepGeometry, DeferredAndShuffledStreamGivesTheSameGraph) {
    REQUIRE_STAND_IN();
#if defined(ORBELIX_DEVICE_HOST)
    cudahost_set_deferred(1);
    cudahost_set_shuffle(1, 12345);
#endif
    NepState state;
    for (const OracleCase& c : oracle_cases()) {
        if (c.name != "mixed batch with empty structures" && c.name != "CSR layout") {
            continue;
        }
        SCOPED_TRACE(c.name);
        const NepRun run = run_nep(state, c.batch, c.cutoff);
        EXPECT_EQ(run.graph.padded, c.padded);
        expect_matches_brute_force(c.batch, c.cutoff, run);
    }
}

// Row order: stencil cells dz, dy, dx (each -1, 0, +1, wrapped), then
// lane-major order (atom index mod 32, then index / 32) inside each cell.
TEST_F(NepGeometry, RowOrderFollowsStencilAndLaneMajorOrder) {
    // The 70 points span 0.69 along x, under the cutoff of 2.0, so every atom neighbors every
    // other and a row shows the order alone. Lanes 0 to 5 hold three atoms each (lane 0: 0, 32,
    // 64), lanes 6 to 31 two.
    HostBatch b;
    // 70 atoms of a non-periodic structure: one cell, all within the cutoff.
    std::vector<Vec3> atoms;
    for (int i = 0; i < 70; ++i) {
        atoms.push_back({0.01 * i, 0.0, 0.0});
    }
    b.add(cubic(0.0), false, atoms);
    NepState state;
    const NepRun run = run_nep(state, b, 2.0);
    std::vector<std::int64_t> lane_major;
    for (int lane = 0; lane < 32; ++lane) {
        for (int a = lane; a < 70; a += 32) {
            lane_major.push_back(a);
        }
    }
    for (std::int64_t i = 0; i < 70; ++i) {
        std::vector<std::int64_t> expected;
        for (std::int64_t a : lane_major) {
            if (a != i) {
                expected.push_back(a);
            }
        }
        std::vector<std::int64_t> got;
        for (const Slot& slot : run.graph.rows[i]) {
            got.push_back(slot.j);
        }
        EXPECT_EQ(got, expected) << "atom " << i;
    }

    // A periodic grid of 3 x 1 x 1 cells (9.4 / 3.1 along a, 5 / 3.1 along
    // b and c), searched as given: x in [0, 3.13), [3.13, 6.27), [6.27, 9.4).
    HostBatch p;
    // Atoms 1 and 5 (x 2.0, 2.5) fall in cell 0, atoms 2 and 3 (5.0, 4.6) in cell 1, and atoms 0
    // and 4 (6.5, 7.0) in cell 2. The 5-wide axes hold one cell each, so only dx varies. The batch
    // is built as given, without replication.
    p.add(orthorhombic(9.4, 5.0, 5.0), true,
          {{6.5, 1, 1}, {2.0, 1, 1}, {5.0, 1, 1}, {4.6, 1, 1}, {7.0, 1, 1}, {2.5, 1, 1}});
    // m and inverse are filled by the call but not checked here.
    double m[9];
    double inverse[9];
    ASSERT_EQ(nep_cell_list_dimensions(p.cells.data(), 6, m, inverse, 3.1), (std::array<std::int32_t, 3>{3, 1, 1}));
    orbelix::cuda::upload_batch(state.batch, state.context, p.view());
    build_nep_neighbor_graph(state.graph, state.context, state.batch, p.view(), 3.1);
    const GraphRows rows = read_graph(state.graph, state.context, 6);
    auto neighbors_of = [&](std::int64_t i) {
        std::vector<std::int64_t> out;
        for (const Slot& slot : rows.rows[i]) {
            out.push_back(slot.j);
        }
        return out;
    };
    // Atom 3 (cell 1): cell 0 holds 1 and 5, cell 1 holds 2, cell 2 holds 0 and 4.
    EXPECT_EQ(neighbors_of(3), (std::vector<std::int64_t>{1, 5, 2, 0, 4}));
    // Atom 1 (cell 0): cell 2 first (wrapped; both beyond the cutoff), then 5, then 2 and 3.
    EXPECT_EQ(neighbors_of(1), (std::vector<std::int64_t>{5, 2, 3}));
    // Atom 0 (cell 2): cell 1 holds 2 and 3, cell 2 holds 4, cell 0 (wrapped)
    // holds 1 and 5, at 4.9 and 4.0: out of reach.
    EXPECT_EQ(neighbors_of(0), (std::vector<std::int64_t>{2, 3, 4}));
}

// The rows of one periodic structure of the searched batch as a scan of its
// cell list finds them: cells of the cell-list dimensions, atoms in each in
// lane-major order, the stencil dz, dy, dx, and the minimum-image test in
// single precision, evaluated here on the host.
std::vector<std::vector<Slot>> cell_list_scan(const std::vector<double>& xyz, const double* cell, double cutoff) {
    const auto atoms = static_cast<std::int64_t>(xyz.size() / 3);
    double m[9];
    double inverse[9];
    // Also fills m (the transposed cell) and its inverse, used below to go between Cartesian and
    // fractional coordinates.
    const std::array<std::int32_t, 3> n = nep_cell_list_dimensions(cell, atoms, m, inverse, cutoff);
    std::vector<std::int64_t> cell_of(static_cast<std::size_t>(atoms));
    std::vector<std::array<std::int64_t, 3>> coordinates(static_cast<std::size_t>(atoms));
    for (std::int64_t a = 0; a < atoms; ++a) {
        const double* r = xyz.data() + 3 * a;
        for (int k = 0; k < 3; ++k) {
            // The fractional coordinate along axis k, wrapped into [0, 1). The clamp keeps a
            // coordinate that rounds up to 1, such as a tiny negative u, in the last cell.
            double u = (inverse[3 * k] * r[0] + inverse[3 * k + 1] * r[1]) + inverse[3 * k + 2] * r[2];
            u = u - std::floor(u);
            coordinates[a][k] = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(u * n[k])), 0, n[k] - 1);
        }
        // Flat cell index with x fastest, then y, then z.
        cell_of[a] = coordinates[a][0] + n[0] * (coordinates[a][1] + std::int64_t{n[1]} * coordinates[a][2]);
    }
    // Lane-major order first, then a stable sort by cell, so atoms keep lane-major order within
    // each cell.
    std::vector<std::int64_t> order;
    for (std::int64_t lane = 0; lane < 32; ++lane) {
        for (std::int64_t a = lane; a < atoms; a += 32) {
            order.push_back(a);
        }
    }
    std::stable_sort(order.begin(), order.end(), [&](std::int64_t x, std::int64_t y) { return cell_of[x] < cell_of[y]; });
    std::vector<std::vector<std::int64_t>> members(static_cast<std::size_t>(std::int64_t{n[0]} * n[1] * n[2]));
    for (const std::int64_t a : order) {
        members[cell_of[a]].push_back(a);
    }
    std::vector<std::vector<Slot>> rows(static_cast<std::size_t>(atoms));
    for (std::int64_t i = 0; i < atoms; ++i) {
        const double* ri = xyz.data() + 3 * i;
        // An axis gets offset -1 only with at least 2 cells and +1 only with at least 3, so no
        // cell is visited twice. With 2 cells, -1 already reaches the other cell and +1 would
        // reach it again.
        for (int dz = n[2] >= 2 ? -1 : 0; dz <= (n[2] >= 3 ? 1 : 0); ++dz) {
            for (int dy = n[1] >= 2 ? -1 : 0; dy <= (n[1] >= 3 ? 1 : 0); ++dy) {
                for (int dx = n[0] >= 2 ? -1 : 0; dx <= (n[0] >= 3 ? 1 : 0); ++dx) {
                    const std::int64_t x = (coordinates[i][0] + dx + n[0]) % n[0];
                    const std::int64_t y = (coordinates[i][1] + dy + n[1]) % n[1];
                    const std::int64_t z = (coordinates[i][2] + dz + n[2]) % n[2];
                    const std::int64_t visited = x + n[0] * (y + std::int64_t{n[1]} * z);
                    for (const std::int64_t j : members[visited]) {
                        if (j == i) {
                            continue;
                        }
                        const double* rj = xyz.data() + 3 * j;
                        const double d[3] = {rj[0] - ri[0], rj[1] - ri[1], rj[2] - ri[2]};
                        double u[3];
                        for (int k = 0; k < 3; ++k) {
                            // rint removes the nearest whole cell, leaving fractions in [-0.5,
                            // 0.5], the minimum image. The result goes back to Cartesian with m in
                            // double, is rounded to float, and is squared in the builder's fma
                            // order.
                            u[k] = (inverse[3 * k] * d[0] + inverse[3 * k + 1] * d[1]) + inverse[3 * k + 2] * d[2];
                            u[k] = u[k] - std::rint(u[k]);
                        }
                        float f[3];
                        for (int k = 0; k < 3; ++k) {
                            f[k] = static_cast<float>((m[3 * k] * u[0] + m[3 * k + 1] * u[1]) + m[3 * k + 2] * u[2]);
                        }
                        const float squared = std::fma(f[2], f[2], std::fma(f[0], f[0], f[1] * f[1]));
                        // Compared in double against the squared cutoff, strictly, so a pair at
                        // the cutoff is dropped as it is in the builder.
                        if (static_cast<double>(squared) < cutoff * cutoff) {
                            rows[i].push_back({j, {f[0], f[1], f[2]}, squared});
                        }
                    }
                }
            }
        }
    }
    return rows;
}

// ---------------------------------------------------------------------------
// Replication: counts, layout contract, worked examples.
// ---------------------------------------------------------------------------
TEST_F(NepGeometry, ImageCountsOfWorkedExamples) {
    // Every expectation agrees with ceil(2 x cutoff / width) per axis. The 10-wide cube needs 1
    // copy at cutoff 5 and 2 at 5.1; the 6 x 20 x 4 box gives ceil(10/6) = 2, ceil(10/20) = 1 and
    // ceil(10/4) = 3.
    const Cell cube = cubic(10.0);
    EXPECT_EQ(nep_image_counts(cube.data(), 5.0), (std::array<std::int32_t, 3>{1, 1, 1}));
    EXPECT_EQ(nep_image_counts(cube.data(), 5.1), (std::array<std::int32_t, 3>{2, 2, 2}));
    const Cell box = orthorhombic(6.0, 20.0, 4.0);
    EXPECT_EQ(nep_image_counts(box.data(), 5.0), (std::array<std::int32_t, 3>{2, 1, 3}));
    // A sheared cell: the widths are the plane spacings, not the edge lengths.
    // A sheared cell: widths are plane spacings (3.2, 4, 10 here), not the
    // edge lengths (4, 5, 10).
    const Cell sheared{4.0, 0, 0, 3.0, 4.0, 0, 0, 0, 10.0};
    EXPECT_EQ(nep_image_counts(sheared.data(), 1.6), (std::array<std::int32_t, 3>{1, 1, 1}));
    // Against widths of 3.2, 4 and 10: at cutoff 2.0 only 4.0 > 3.2 needs a second copy, and at
    // 2.1 the 4.2 also exceeds 4.
    EXPECT_EQ(nep_image_counts(sheared.data(), 2.0), (std::array<std::int32_t, 3>{2, 1, 1}));
    EXPECT_EQ(nep_image_counts(sheared.data(), 2.1), (std::array<std::int32_t, 3>{2, 2, 1}));
}

TEST_F(NepGeometry, ReplicationLayoutContract) {
    HostBatch b;
    // Cutoff 5: a 6-wide first axis needs two copies, the others one.
    b.add(orthorhombic(6.0, 20.0, 20.0), true, {{1.0, 2.0, 3.0}, {4.0, 5.0, 6.0}});
    // The non-periodic structure is carried over once, unchanged.
    b.add(cubic(0.0), false, {{7.0, 8.0, 9.0}, {10.0, 11.0, 12.0}, {13.0, 14.0, 15.0}});
    NepState state;
    orbelix::cuda::upload_batch(state.batch, state.context, b.view());
    // Each structure is laid out image by image. The two source atoms come first, then both again
    // shifted by a = (6, 0, 0), then the non-periodic structure's three atoms, giving 7 atoms from
    // 5 sources.
    ASSERT_TRUE(expand_nep_batch(state.expanded, state.context, state.batch, b.view(), 5.0));
    const DeviceBatch& out = state.expanded;
    state.context.synchronize();
    EXPECT_TRUE(out.expanded);
    EXPECT_EQ(out.n_structures, 2);
    EXPECT_EQ(out.n_atoms, 7);
    EXPECT_EQ(out.source_atoms, 5);
    EXPECT_EQ(out.host_offsets, (std::vector<std::int64_t>{0, 4, 7}));
    EXPECT_EQ(out.host_pbc, (std::vector<std::int32_t>{1, 1, 1, 0, 0, 0}));
    // The copied structure gets the supercell, with the a row doubled to 12 and b and c kept; the
    // non-periodic cell stays zero.
    std::vector<double> cells{12.0, 0, 0, 0, 20.0, 0, 0, 0, 20.0};
    cells.insert(cells.end(), 9, 0.0);
    EXPECT_EQ(out.host_cells, cells);
    // Per source atom come the index of its first copy, the distance between its copies (its
    // structure's atom count) and its number of copies. Per structure come the copies along each
    // axis: (2, 1, 1) and (1, 1, 1).
    EXPECT_EQ(copy_to_host(out.expansion_mapping, 5), (std::vector<std::int64_t>{0, 1, 4, 5, 6}));
    EXPECT_EQ(copy_to_host(out.expansion_strides, 5), (std::vector<std::int64_t>{2, 2, 3, 3, 3}));
    EXPECT_EQ(copy_to_host(out.expansion_replicas, 5), (std::vector<std::int32_t>{2, 2, 1, 1, 1}));
    EXPECT_EQ(copy_to_host(out.expansion_counts, 6), (std::vector<std::int32_t>{2, 1, 1, 1, 1, 1}));
    EXPECT_EQ(copy_to_host(out.offsets, 3), (std::vector<std::int64_t>{0, 4, 7}));
    EXPECT_EQ(copy_to_host(out.cells, 18), cells);
    EXPECT_EQ(copy_to_host(out.pbc, 6), (std::vector<std::int32_t>{1, 1, 1, 0, 0, 0}));
    EXPECT_EQ(copy_to_host(out.numbers, 7),
              (std::vector<std::int32_t>{b.numbers[0], b.numbers[1], b.numbers[0], b.numbers[1], b.numbers[2],
                                         b.numbers[3], b.numbers[4]}));
    EXPECT_EQ(copy_to_host(out.positions, 21),
              (std::vector<double>{1, 2, 3, 4, 5, 6, 7, 2, 3, 10, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
}

TEST_F(NepGeometry, ReplicaImageOrderRunsWithCFastest) {
    // Counts (2, 2, 3) over a skewed cell; the copy of source atom g in image
    // k = (ia * nb + ib) * nc + ic lies at mapping[g] + k * stride[g], shifted
    // by ia a + ib b + ic c.
    const Cell cell{6.0, 0.5, 0.0, 0.3, 7.0, 0.0, 0.2, -0.4, 4.0};
    HostBatch b;
    b.add(cubic(0.0), false, {{9, 9, 9}});
    b.add(cell, true, {{0.1, 0.2, 0.3}, {1.5, 2.5, 3.5}, {-1.0, 8.0, 2.0}});
    NepState state;
    orbelix::cuda::upload_batch(state.batch, state.context, b.view());
    const double cutoff = 5.0;
    const std::array<std::int32_t, 3> counts = nep_image_counts(cell.data(), cutoff);
    ASSERT_EQ(counts, (std::array<std::int32_t, 3>{2, 2, 3}));
    ASSERT_TRUE(expand_nep_batch(state.expanded, state.context, state.batch, b.view(), cutoff));
    state.context.synchronize();
    const DeviceBatch& out = state.expanded;
    // One non-periodic atom plus 3 atoms in 12 images.
    ASSERT_EQ(out.n_atoms, 1 + 3 * 12);
    const std::vector<std::int64_t> mapping = copy_to_host(out.expansion_mapping, 4);
    const std::vector<std::int64_t> strides = copy_to_host(out.expansion_strides, 4);
    const std::vector<std::int32_t> replicas = copy_to_host(out.expansion_replicas, 4);
    const std::vector<double> positions = copy_to_host(out.positions, 3 * static_cast<std::size_t>(out.n_atoms));
    const std::vector<std::int32_t> numbers = copy_to_host(out.numbers, static_cast<std::size_t>(out.n_atoms));
    EXPECT_EQ(mapping, (std::vector<std::int64_t>{0, 1, 2, 3}));
    // Stride 3 is the periodic structure's atom count, so the three copies of one image sit
    // together.
    EXPECT_EQ(strides, (std::vector<std::int64_t>{1, 3, 3, 3}));
    EXPECT_EQ(replicas, (std::vector<std::int32_t>{1, 12, 12, 12}));
    std::vector<bool> seen(static_cast<std::size_t>(out.n_atoms), false);
    for (std::int64_t g = 0; g < 4; ++g) {
        for (std::int64_t k = 0; k < replicas[g]; ++k) {
            const std::int64_t t = mapping[g] + k * strides[g];
            ASSERT_LT(t, out.n_atoms);
            EXPECT_FALSE(seen[t]);
            seen[t] = true;
            EXPECT_EQ(numbers[t], b.numbers[g]);
            // Decodes k with nb = 2 and nc = 3; k = 7 gives ia = 1, ib = 0, ic = 1, and (1 * 2 +
            // 0) * 3 + 1 = 7.
            const std::int64_t ia = g == 0 ? 0 : k / 6;
            const std::int64_t ib = g == 0 ? 0 : (k / 3) % 2;
            const std::int64_t ic = g == 0 ? 0 : k % 3;
            for (int j = 0; j < 3; ++j) {
                const double shift = ia * cell[j] + ib * cell[3 + j] + ic * cell[6 + j];
                EXPECT_NEAR(positions[3 * t + j], b.positions[3 * g + j] + shift, 1e-12)
                    << "atom " << g << " image " << k;
            }
        }
    }
    // Image (0, 0, 0) holds the source positions exactly; image 1 is +c.
    EXPECT_EQ(positions[3 * 1], 0.1);
    EXPECT_EQ(positions[3 * (1 + 3) + 2], 0.3 + 4.0);
    // The supercell rows are the cell rows times the counts: a = (12, 1, 0), b = (0.6, 14, 0), c =
    // (0.6, -1.2, 12), whose diagonals are checked.
    EXPECT_EQ(out.host_cells[9 + 0], 12.0);
    EXPECT_EQ(out.host_cells[9 + 4], 14.0);
    EXPECT_EQ(out.host_cells[9 + 8], 12.0);
}

TEST_F(NepGeometry, NothingToReplicateLeavesTheOutputAlone) {
    NepState state;
    HostBatch thin;
    thin.add(cubic(3.0), true, {{0, 0, 0}});
    orbelix::cuda::upload_batch(state.batch, state.context, thin.view());
    // Fills state.expanded with a real replication first, so that it is visible what the later
    // call leaves in place.
    ASSERT_TRUE(expand_nep_batch(state.expanded, state.context, state.batch, thin.view(), 2.0));
    state.context.synchronize();
    const std::int32_t* numbers = state.expanded.numbers.data();
    const std::int64_t atoms = state.expanded.n_atoms;

    HostBatch plain;
    plain.add(cubic(0.0), false, {{0, 0, 0}, {1, 1, 1}});
    plain.add(cubic(10.0), true, {{0, 0, 0}});  // 10 wide, cutoff 5: one copy
    orbelix::cuda::upload_batch(state.batch, state.context, plain.view());
    // No structure needs copies, since 10 >= 2 x 5 and the other structure is non-periodic. The
    // call returns false and clears the flag and the host metadata, but keeps the earlier device
    // arrays and n_atoms, so callers must go by the return value.
    EXPECT_FALSE(expand_nep_batch(state.expanded, state.context, state.batch, plain.view(), 5.0));
    EXPECT_FALSE(state.expanded.expanded);
    EXPECT_EQ(state.expanded.source_atoms, 0);
    EXPECT_TRUE(state.expanded.host_cells.empty());
    EXPECT_TRUE(state.expanded.host_pbc.empty());
    EXPECT_TRUE(state.expanded.host_offsets.empty());
    EXPECT_EQ(state.expanded.numbers.data(), numbers);
    EXPECT_EQ(state.expanded.n_atoms, atoms);
}

TEST_F(NepGeometry, ReplicationWithoutAtomsLaunchesNothing) {
    REQUIRE_STAND_IN();
    NepState state;
    HostBatch b;
    b.add(cubic(1.0), true, {});  // thin: counts (10, 10, 10), but no atom
    b.add(cubic(0.0), false, {});
    orbelix::cuda::upload_batch(state.batch, state.context, b.view());
#if defined(ORBELIX_DEVICE_HOST)
    // Launches are logged from here on, so the replication and the build below can be shown to
    // launch nothing.
    cudahost_launch_log_enable(1);
    cudahost_launch_log_clear();
#endif
    ASSERT_TRUE(expand_nep_batch(state.expanded, state.context, state.batch, b.view(), 5.0));
    state.context.synchronize();
    EXPECT_EQ(state.expanded.n_atoms, 0);
    EXPECT_EQ(state.expanded.host_offsets, (std::vector<std::int64_t>{0, 0, 0}));
    // An empty batch gives an empty graph, also without a launch.
    StructureBatchView view;
    // A view over the empty replicated metadata, with two structures and zero atoms.
    view.cells = state.expanded.host_cells.data();
    view.pbc = state.expanded.host_pbc.data();
    view.offsets = state.expanded.host_offsets.data();
    view.n_structures = 2;
    view.n_atoms = 0;
    build_nep_neighbor_graph(state.graph, state.context, state.expanded, view, 5.0);
    EXPECT_EQ(state.graph.pair_count, 0);
    EXPECT_FALSE(state.graph.scratch<NepCellList>().padded);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
#if defined(ORBELIX_DEVICE_HOST)
    EXPECT_EQ(cudahost_launch_log_size(), 0u);
#endif
}

// ---------------------------------------------------------------------------
// Cell-list dimensions.
// ---------------------------------------------------------------------------

// The shrink as written: lower the largest dimension (x before y before z on
// ties) until there are no more cells than atoms; exact 128-bit products.
std::array<std::int32_t, 3> shrink_step_by_step(std::array<std::int64_t, 3> n, std::int64_t atoms) {
    // Capacity is at least one cell even with no atoms. The product is taken in __int128 because
    // three counts of 2^22 already reach 2^66, past 64 bits.
    const auto capacity = static_cast<__int128>(std::max<std::int64_t>(atoms, 1));
    while (capacity < static_cast<__int128>(n[0]) * n[1] * n[2]) {
        int k = 0;
        // The strict comparisons choose x on ties, and y before z. Worked example: (1, 3, 8) for
        // 20 atoms lowers z to 7 (21 cells) and then to 6 (18 cells), giving (1, 3, 6).
        if (n[1] > n[0]) {
            k = 1;
        }
        if (n[2] > n[k]) {
            k = 2;
        }
        --n[k];
    }
    return {static_cast<std::int32_t>(n[0]), static_cast<std::int32_t>(n[1]), static_cast<std::int32_t>(n[2])};
}

TEST_F(NepGeometry, CellListDimensionsOfWorkedExamples) {
    double m[9];
    double inverse[9];
    const Cell cube = cubic(10.0);
    // The 10-wide cube at cutoff 3 gives floor(10/3) = 3 cells per axis. For 8 atoms the shrink
    // runs (3, 3, 3), (2, 3, 3), (2, 2, 3), (2, 2, 2); 27 atoms keep all 27 cells, and no atoms
    // leave a single cell.
    EXPECT_EQ(nep_cell_list_dimensions(cube.data(), 8, m, inverse, 3.0), (std::array<std::int32_t, 3>{2, 2, 2}));
    EXPECT_EQ(nep_cell_list_dimensions(cube.data(), 27, m, inverse, 3.0), (std::array<std::int32_t, 3>{3, 3, 3}));
    EXPECT_EQ(nep_cell_list_dimensions(cube.data(), 0, m, inverse, 3.0), (std::array<std::int32_t, 3>{1, 1, 1}));
    const Cell skew{2.0, 0.0, 0.0, 1.0, 4.0, 0.0, 0.5, 0.25, 8.0};
    nep_cell_list_dimensions(skew.data(), 100, m, inverse, 1.0);
    // m is the transposed cell, inverse its inverse.
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            EXPECT_EQ(m[3 * i + j], skew[3 * j + i]);
            double product = 0.0;
            for (int k = 0; k < 3; ++k) {
                product += m[3 * i + k] * inverse[3 * k + j];
            }
            EXPECT_NEAR(product, i == j ? 1.0 : 0.0, 1e-14);
        }
    }
    // Plane spacings V / |b x c| = 64 / 33.03 = 1.94, V / |c x a| = 64 / 16.008
    // = 3.998 and V / |a x b| = 8 at cutoff 1: 24 cells for 100 atoms.
    EXPECT_EQ(nep_cell_list_dimensions(skew.data(), 100, m, inverse, 1.0), (std::array<std::int32_t, 3>{1, 3, 8}));
    EXPECT_EQ(nep_cell_list_dimensions(skew.data(), 20, m, inverse, 1.0), (std::array<std::int32_t, 3>{1, 3, 6}));
}

TEST_F(NepGeometry, CellListShrinkMatchesTheStepwiseRule) {
    std::mt19937_64 rng(77);
    std::uniform_int_distribution<int> edge(1, 300);
    std::uniform_int_distribution<std::int64_t> atoms(0, 200000);
    double m[9];
    double inverse[9];
    for (int trial = 0; trial < 300; ++trial) {
        const std::array<std::int64_t, 3> n{edge(rng), edge(rng), edge(rng)};
        // One trial in three uses fewer than 50 atoms, so the shrink runs far down; the others, up
        // to 200000 atoms against up to 2.7e7 cells, cover partial shrinks.
        const std::int64_t count = trial % 3 == 0 ? atoms(rng) % 50 : atoms(rng);
        // Orthorhombic widths n + 0.5 at cutoff 1 give n cells per axis.
        const Cell cell = orthorhombic(n[0] + 0.5, n[1] + 0.5, n[2] + 0.5);
        EXPECT_EQ(nep_cell_list_dimensions(cell.data(), count, m, inverse, 1.0), shrink_step_by_step(n, count))
            << n[0] << " " << n[1] << " " << n[2] << " atoms " << count;
    }
}

TEST_F(NepGeometry, VacuumBoxGridIsClampedBeforeTheShrink) {
    // 4194304 (2^22) cells per axis by the cutoff: their product, 2^66, wraps
    // to 0 in 64 bits; the grid must still end with no more cells than atoms,
    // and equal to the step-by-step shrink.
    double m[9];
    double inverse[9];
    const Cell box = cubic(20971520.0);
    for (std::int64_t count : {std::int64_t{1}, std::int64_t{8}, std::int64_t{1000}, std::int64_t{123457}}) {
        const std::array<std::int32_t, 3> n = nep_cell_list_dimensions(box.data(), count, m, inverse, 5.0);
        EXPECT_LE(std::int64_t{n[0]} * n[1] * n[2], std::max<std::int64_t>(count, 1));
        EXPECT_EQ(n, shrink_step_by_step({4194304, 4194304, 4194304}, count)) << count;
    }
    const Cell slab = orthorhombic(20971520.0, 1.0e6, 15.0);
    // Before the shrink the axes hold 4194304, 200000 and 3 cells. x comes down alone until it
    // meets y, then x and y fall together to (6, 6, 3) = 108 cells, and one more step on x gives
    // (5, 6, 3) = 90.
    EXPECT_EQ(nep_cell_list_dimensions(slab.data(), 100, m, inverse, 5.0), (std::array<std::int32_t, 3>{5, 6, 3}));
    EXPECT_EQ(nep_cell_list_dimensions(slab.data(), 100, m, inverse, 5.0),
              shrink_step_by_step({4194304, 200000, 3}, 100));
}

// ---------------------------------------------------------------------------
// Graph: worked examples and layouts.
// ---------------------------------------------------------------------------
TEST_F(NepGeometry, MinimumImageVectorInSinglePrecision) {
    HostBatch b;
    // The atoms are 9.5 apart directly and 0.5 apart through the boundary, so the only neighbor is
    // the image: -0.5 from atom 0 and +0.5 from atom 1. 0.25 is exact in float, hence the exact
    // equality. A 10-wide cube needs no copies at cutoff 1.
    b.add(cubic(10.0), true, {{0.25, 1.0, 1.0}, {9.75, 1.0, 1.0}});
    NepState state;
    const NepRun run = run_nep(state, b, 1.0);
    ASSERT_FALSE(run.replicated);
    ASSERT_TRUE(run.graph.padded);
    ASSERT_EQ(run.graph.rows[0].size(), 1u);
    ASSERT_EQ(run.graph.rows[1].size(), 1u);
    EXPECT_EQ(run.graph.rows[0][0].j, 1);
    EXPECT_EQ(run.graph.rows[0][0].d, (Vec3{-0.5, 0.0, 0.0}));
    EXPECT_EQ(run.graph.rows[0][0].squared, 0.25);
    EXPECT_EQ(run.graph.rows[1][0].d, (Vec3{0.5, 0.0, 0.0}));
}

TEST_F(NepGeometry, PairAtTheCutoffIsExcluded) {
    HostBatch b;
    // Atom 1 lies exactly at the cutoff and is dropped, while atom 2 at 1.4999 is kept. Atoms 1
    // and 2 are about 2.12 apart, so row 1 is empty.
    b.add(cubic(0.0), false, {{0.0, 0.0, 0.0}, {1.5, 0.0, 0.0}, {0.0, 1.4999, 0.0}});
    NepState state;
    const NepRun run = run_nep(state, b, 1.5);
    ASSERT_EQ(run.graph.rows[0].size(), 1u);
    EXPECT_EQ(run.graph.rows[0][0].j, 2);
    EXPECT_TRUE(run.graph.rows[1].empty());
}

TEST_F(NepGeometry, LayoutChoiceAtTheSlotLimit) {
    // One non-periodic structure of 4096 atoms: one cell, W = 4096 slots per
    // atom and N W = 16777216, the largest padded graph.
    std::mt19937_64 rng(4);
    HostBatch b;
    b.add(cubic(0.0), false, random_cluster(rng, 4096, 40.0));
    NepState state;
    NepRun run = run_nep(state, b, 2.0);
    EXPECT_TRUE(run.graph.padded);
    EXPECT_EQ(run.graph.slot_stride, 4096);
    EXPECT_EQ(run.graph.pair_count, 16777216);
    expect_matches_brute_force(b, 2.0, run);
    // One more atom, in a structure of its own: 4097 x 4096 slots, CSR.
    b.add(cubic(0.0), false, {{0, 0, 0}});
    // Reuses the state of the padded build, so the CSR build also runs on arrays sized by the
    // previous graph.
    run = run_nep(state, b, 2.0);
    EXPECT_FALSE(run.graph.padded);
    EXPECT_EQ(run.graph.slot_stride, 0);
    std::int64_t pairs = 0;
    for (const auto& row : run.graph.rows) {
        pairs += static_cast<std::int64_t>(row.size());
    }
    EXPECT_EQ(run.graph.pair_count, pairs);
    // The lone atom has index 4096 and no neighbors.
    EXPECT_TRUE(run.graph.rows[4096].empty());
    expect_matches_brute_force(b, 2.0, run);
}

TEST_F(NepGeometry, PairTotalAboveInt32IsRefused) {
    // 46342 atoms within the cutoff of one another: 46342 x 46341 =
    // 2147534622 pairs, just above 2147483647; each atom's count fits int32,
    // the total does not.
    HostBatch b;
    std::vector<Vec3> atoms;
    // A 37 x 37 grid of 0.001 spacing stacked in 34 layers; the whole set spans under 0.07, well
    // inside the cutoff of 1.0.
    for (int i = 0; i < 46342; ++i) {
        atoms.push_back({0.001 * (i % 37), 0.001 * ((i / 37) % 37), 0.001 * (i / 1369)});
    }
    b.add(cubic(0.0), false, atoms);
    NepState state;
    orbelix::cuda::upload_batch(state.batch, state.context, b.view());
    expect_throw_message<CudaOutOfMemory>(
        [&] { build_nep_neighbor_graph(state.graph, state.context, state.batch, b.view(), 1.0); },
        "CUDA NEP graph storage is too large");
    // Nothing was sized for the refused total.
    EXPECT_LT(state.graph.neighbors.capacity(), 2147483648u);
}

TEST_F(NepGeometry, CountOfAThinCellStopsOncePastTheIndex) {
    // One atom 1e17 A from the origin in a cell 1e-4 A thin: 208000 copies,
    // whose coordinates round together, and no bound to refuse them before
    // the count. The count stops once the pairs counted pass the int32 index:
    // most copies never search.
    HostBatch b;
    b.add(orthorhombic(3.0, 3.0, 1e-4), true, {{1e17, 1e17, 1e17}});
    NepState state;
    orbelix::cuda::upload_batch(state.batch, state.context, b.view());
    ASSERT_TRUE(expand_nep_batch(state.expanded, state.context, state.batch, b.view(), 2.6));
    const std::int64_t copies = state.expanded.n_atoms;
    ASSERT_EQ(copies, 208000);
    expect_throw_message<CudaOutOfMemory>(
        [&] {
            build_nep_neighbor_graph(state.graph, state.context, state.expanded, expanded_view(state.expanded), 2.6);
        },
        "CUDA NEP graph storage is too large");
    auto& scratch = state.graph.scratch<orbelix::cuda::NepCellList>();
    std::vector<std::int32_t> counts(static_cast<std::size_t>(copies));
    ASSERT_EQ(cudaMemcpy(counts.data(), scratch.neighbor_counts.data(), counts.size() * sizeof(std::int32_t),
                         cudaMemcpyDeviceToHost),
              cudaSuccess);
    // Counted from the per-atom neighbor counts left in the scratch after the refusal; an atom
    // with a nonzero count had its search run.
    const auto searched = std::count_if(counts.begin(), counts.end(), [](std::int32_t c) { return c > 0; });
    EXPECT_GT(searched, 0);
    EXPECT_LT(searched, copies / 4);
    EXPECT_LT(state.graph.neighbors.capacity(), 2147483648u);
}

// ---------------------------------------------------------------------------
// Pair bounds of replicated structures, and graphs refused before any device
// work.
// ---------------------------------------------------------------------------

// Pairs of the replicated graph by brute force: every copy of an atom of a
// replicated structure has the brute-force neighbors of its source atom.
std::int64_t replicated_brute_force_pairs(const HostBatch& b, double cutoff) {
    // Only periodic structures with more than one image count here, since the bounds below are
    // held to this total. Non-periodic structures and periodic ones that need no copies add
    // nothing.
    const std::vector<std::vector<Pair>> rows = brute_force(b, cutoff);
    std::int64_t total = 0;
    for (std::int64_t s = 0; s < b.n_structures(); ++s) {
        if (b.pbc[3 * s] != 1) {
            continue;
        }
        const std::array<std::int32_t, 3> counts = nep_image_counts(b.cells.data() + 9 * s, cutoff);
        const std::int64_t replicas = std::int64_t{counts[0]} * counts[1] * counts[2];
        // With replicas = 1 the loop condition fails at once, so such a structure's atoms are
        // never summed.
        for (std::int64_t i = b.offsets[s]; i < b.offsets[s + 1] && replicas > 1; ++i) {
            total += replicas * static_cast<std::int64_t>(rows[i].size());
        }
    }
    return total;
}

HostBatch one_structure(const Cell& cell, const std::vector<Vec3>& fractions) {
    HostBatch b;
    b.add(cell, true, at_fractions(cell, fractions));
    return b;
}

TEST_F(NepGeometry, PairBoundsEncloseTheBruteForceCount) {
    std::mt19937_64 rng(31);
    const Cell thin_skewed{1.2, 0, 0, 0, 1.2, 0, 1.19, 1.19, 0.1};
    struct Case {
        std::string name;
        HostBatch batch;
        double cutoff;
    };
    std::vector<Case> cases;
    cases.push_back({"tiny cube, unwrapped atoms", one_structure(cubic(0.3), random_fractions(rng, 3, -0.5, 1.5)), 1.5});
    // Reduction of the rows is what makes this cell's bound useful.
    cases.push_back({"thin skewed cell", one_structure(thin_skewed, random_fractions(rng, 4, 0.0, 1.0)), 1.3});
    cases.push_back({"flat cell", one_structure(orthorhombic(2.4, 3.9, 0.01), random_fractions(rng, 3, 0.0, 1.0)), 2.0});
    cases.push_back({"one atom far from its cell", one_structure(cubic(0.5), {{2000.2, -4000.0, 0.6}}), 1.2});
    // About 1e10 A from the origin: the bound still leaves room for the
    // rounding of the copies' coordinates, and still counts.
    cases.push_back({"flat cell far from the origin",
                     one_structure(orthorhombic(2.4, 3.9, 0.01), {{4.1e9, -2.5e9, 1e12}, {4.1e9 + 0.5, -2.5e9, 1e12}}),
                     2.0});
    cases.push_back({"small triclinic cells", small_triclinic_cells(11), 4.0});
    cases.push_back({"mixed batch with empty and wide structures", mixed_batch(5), 3.5});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::int64_t pairs = replicated_brute_force_pairs(c.batch, c.cutoff);
        const std::int64_t lower = orbelix::cuda::nep_replicated_pair_lower_bound(c.batch.view(), c.cutoff);
        // Every case holds at least one copied structure with neighbors, so the lower bound must
        // be positive.
        EXPECT_GT(lower, 0);
        EXPECT_LE(lower, pairs);
        // Only pairs within 1e-4 of the cutoff are left out of the bound.
        EXPECT_GE(lower, 0.99 * static_cast<double>(pairs));
        EXPECT_GE(orbelix::cuda::nep_replicated_pair_upper_bound(c.batch.view(), c.cutoff), pairs);
    }
}

TEST_F(NepGeometry, UnstorableReplicatedGraphsAreRefusedBeforeAnyDeviceWork) {
    REQUIRE_STAND_IN();
    std::mt19937_64 rng(32);
    const Cell thin_skewed{3.0, 0, 0, 0, 3.0, 0, 2.99, 2.99, 0.05};
    struct Case {
        std::string name;
        HostBatch batch;
        std::size_t memory_limit;  // 0: all of the host's memory
        std::string message;
    };
    const std::vector<Case> cases = {
        // 17576 copies of 5 atoms, each with about 30000 neighbours.
        {"tiny cube", one_structure(cubic(0.2), random_fractions(rng, 5, 0.0, 1.0)), 0,
         "CUDA NEP graph storage is too large"},
        // 1124864 copies of 6 atoms, each with about 1000 neighbours.
        {"thin skewed cell", one_structure(thin_skewed, random_fractions(rng, 6, 0.0, 1.0)), 0,
         "CUDA NEP graph storage is too large"},
        // About 6e8 pairs: an int32 index, but 20 GB.
        {"graph larger than the device memory", one_structure(cubic(0.2), random_fractions(rng, 2, 0.0, 1.0)),
         std::size_t{1} << 30, "could not allocate CUDA neighbor workspace: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from clean hooks and then caps the memory the host reports. The check
        // must fail without allocating, launching or reserving room in the graph's arrays.
        cudahost_reset_hooks();
        cudahost_set_memory_limit(c.memory_limit);
        const std::size_t live = cudahost_live_allocation_count();
        NeighborGraph graph;
        expect_throw_message<CudaOutOfMemory>(
            [&] { orbelix::cuda::require_nep_graph_storage(graph, c.batch.view(), 2.6); }, c.message);
        EXPECT_EQ(cudahost_live_allocation_count(), live);
        EXPECT_EQ(cudahost_call_count("launch"), 0);
        EXPECT_EQ(graph.neighbors.capacity(), 0u);
    }
    cudahost_set_memory_limit(0);
    // Batches that the replication refuses keep its message: a tiny cube next
    // to a structure of mixed periodic flags, and a cube too small to copy.
    HostBatch mixed = cases[0].batch;
    mixed.add(cubic(5.0), true, {{0, 0, 0}});
    // pbc[5] is the third flag of the second structure, giving (1, 1, 0).
    mixed.pbc[5] = 0;
    HostBatch vanishing = one_structure(cubic(1e-3), {{0.5, 0.5, 0.5}});
    for (const HostBatch* b : {&mixed, &vanishing}) {
        NeighborGraph graph;
        // require_nep_graph_storage lets these batches through, leaving the refusal and its
        // message to the replication.
        EXPECT_NO_THROW(orbelix::cuda::require_nep_graph_storage(graph, b->view(), 2.6));
    }
}

TEST_F(NepGeometry, StorableGraphsPassTheStorageCheck) {
    REQUIRE_STAND_IN();
    std::mt19937_64 rng(33);
    // 125 copies of 2 atoms, about 21000 pairs; the upper bound is above
    // what 2 MiB hold, so the lower bound decides.
    const HostBatch b = one_structure(cubic(0.6), random_fractions(rng, 2, 0.0, 1.0));
    const double cutoff = 1.3;
    // Each pair is counted as 36 bytes, as the graph is read back elsewhere: a 4-byte int32
    // neighbor index, three 8-byte displacement components and an 8-byte distance.
    const std::size_t limit = std::size_t{2} << 20;
    // The upper bound's bytes exceed 2 MiB while the true pairs' bytes fit, so passing shows that
    // the check is decided by the lower bound.
    ASSERT_GT(36.0 * static_cast<double>(orbelix::cuda::nep_replicated_pair_upper_bound(b.view(), cutoff)),
              static_cast<double>(limit));
    ASSERT_LT(36 * replicated_brute_force_pairs(b, cutoff), static_cast<std::int64_t>(limit));
    cudahost_set_memory_limit(limit);
    NeighborGraph graph;
    EXPECT_NO_THROW(orbelix::cuda::require_nep_graph_storage(graph, b.view(), cutoff));
    cudahost_set_memory_limit(0);
    // A device that cannot say how much memory it has left fails the check
    // with that call's status, and leaves no error behind.
    cudahost_fail_call("cudaMemGetInfo", 1, cudaErrorUnknown);
    expect_throw_message<orbelix::cuda::CudaUnavailable>(
        [&] { orbelix::cuda::require_nep_graph_storage(graph, b.view(), cutoff); },
        "could not allocate CUDA neighbor workspace: unknown error");
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    cudahost_fail_call("cudaMemGetInfo", 1, cudaErrorInvalidValue);
    expect_throw_message<std::runtime_error>(
        [&] { orbelix::cuda::require_nep_graph_storage(graph, b.view(), cutoff); },
        "could not allocate CUDA neighbor workspace: invalid argument");
    EXPECT_EQ(cudahost_call_count("launch"), 0);
}

// Thin skewed cells replicate into supercells whose cell lists have two
// cells along each axis, each holding a quarter of the thousands of copies:
// the CSR rows are found through bins of a reduced basis instead and come
// out as the scan of the cell list gives them, value for value.
TEST_F(NepGeometry, SearchGridGivesTheRowsOfTheCellListScan) {
    std::mt19937_64 rng(37);
    // The c row (3.7, 6.2, 0.3) makes the cell only 0.3 thick across c while a and b stay 9 wide.
    const Cell skewed{9.0, 0, 0, 0, 9.0, 0, 3.7, 6.2, 0.3};
    const HostBatch b = one_structure(skewed, random_fractions(rng, 4, 0.0, 1.0));
    NepState state;
    const double cutoff = 2.6;
    const NepRun run = run_nep(state, b, cutoff);
    ASSERT_TRUE(run.replicated);
    EXPECT_FALSE(run.graph.padded);
    // A non-empty bin array shows the rows came through the bin search.
    EXPECT_GT(state.graph.scratch<orbelix::cuda::NepCellList>().bin_items.capacity(), 0u);
    const auto atoms = static_cast<std::size_t>(state.expanded.n_atoms);
    const std::vector<std::vector<Slot>> expected =
        cell_list_scan(copy_to_host(state.expanded.positions, 3 * atoms), state.expanded.host_cells.data(), cutoff);
    ASSERT_EQ(run.graph.rows.size(), expected.size());
    for (std::size_t i = 0; i < atoms; ++i) {
        ASSERT_EQ(run.graph.rows[i].size(), expected[i].size()) << "atom " << i;
        for (std::size_t k = 0; k < expected[i].size(); ++k) {
            const Slot& got = run.graph.rows[i][k];
            // Asserted, so that a wrong neighbor stops the comparison of the rest before it
            // cascades into every later pair.
            ASSERT_EQ(got.j, expected[i][k].j) << "atom " << i << " pair " << k;
            EXPECT_EQ(got.d, expected[i][k].d);
            EXPECT_EQ(got.squared, expected[i][k].squared);
        }
    }
    expect_matches_brute_force(b, cutoff, run);
}

// ---------------------------------------------------------------------------
// Errors.
// ---------------------------------------------------------------------------

// An edit of a valid batch, of its view, of the uploaded device batch or of
// the cutoff, and the exception it must raise.
struct ErrorCase {
    std::string name;
    std::function<void(HostBatch&, StructureBatchView&, DeviceBatch&, double&)> edit;
    std::string message;
    bool out_of_memory;  // CudaOutOfMemory, else std::invalid_argument
};

// Applies the case's edit to a copy of `good` (uploaded as state.batch), its
// view and the cutoff, expects call(view, cutoff) to throw the case's
// exception, and restores the device batch's counts.
void expect_error_case(NepState& state, const HostBatch& good, double cutoff, const ErrorCase& c,
                       const std::function<void(const StructureBatchView&, double)>& call) {
    HostBatch h = good;
    StructureBatchView view = h.view();
    // Some edits change the device batch's counts to match an edited view. They are saved here and
    // put back afterwards, so the next case starts from the uploaded shape.
    const std::int64_t structures = state.batch.n_structures;
    const std::int64_t atoms = state.batch.n_atoms;
    c.edit(h, view, state.batch, cutoff);
    // Edits that assign new contents to h.cells or h.pbc may move their storage, so the view is
    // pointed at them again, while a pointer the edit set to null stays null. view.offsets is left
    // as the edit set it, which is why offset edits use static arrays that outlive the lambda.
    if (view.cells != nullptr) {
        view.cells = h.cells.data();
    }
    if (view.pbc != nullptr) {
        view.pbc = h.pbc.data();
    }
    const std::function<void()> run = [&] { call(view, cutoff); };
    if (c.out_of_memory) {
        expect_throw_message<CudaOutOfMemory>(run, c.message);
    } else {
        expect_throw_message<std::invalid_argument>(run, c.message);
    }
    state.batch.n_structures = structures;
    state.batch.n_atoms = atoms;
}

TEST_F(NepGeometry, ReplicationErrors) {
    NepState state;
    HostBatch good;
    // Cube 3 at the cutoff of 1.7 passed below needs ceil(3.4 / 3) = 2 copies per axis, so the
    // unedited batch would replicate.
    good.add(cubic(3.0), true, {{0, 0, 0}});
    orbelix::cuda::upload_batch(state.batch, state.context, good.view());

    // A nearly flat cell that is not singular (volume 238): every plane
    // spacing is about 2.4e-6, so each count is 2^22 and the product of the
    // three, 2^66, wraps to 0 in 64-bit arithmetic.
    const double eps = 10.0 / 4194303.5;
    const Cell flat{1.0e4, 0.0, 0.0, 0.0, 1.0e4, 0.0, 1.0e4, 1.0e4, eps};
    ASSERT_EQ(nep_image_counts(flat.data(), 5.0), (std::array<std::int32_t, 3>{4194304, 4194304, 4194304}));

    const std::vector<ErrorCase> cases = {
        {"structure count differs",
         [](HostBatch&, StructureBatchView& v, DeviceBatch&, double&) { v.n_structures = 2; },
         "invalid source batch for CUDA NEP expansion", false},
        {"atom count differs", [](HostBatch&, StructureBatchView& v, DeviceBatch&, double&) { v.n_atoms = 2; },
         "invalid source batch for CUDA NEP expansion", false},
        {"no offsets", [](HostBatch&, StructureBatchView& v, DeviceBatch&, double&) { v.offsets = nullptr; },
         "invalid source batch for CUDA NEP expansion", false},
        {"no cells", [](HostBatch&, StructureBatchView& v, DeviceBatch&, double&) { v.cells = nullptr; },
         "invalid source batch for CUDA NEP expansion", false},
        {"no pbc", [](HostBatch&, StructureBatchView& v, DeviceBatch&, double&) { v.pbc = nullptr; },
         "invalid source batch for CUDA NEP expansion", false},
        {"zero cutoff", [](HostBatch&, StructureBatchView&, DeviceBatch&, double& c) { c = 0.0; },
         "CUDA NEP expansion cutoff must be positive", false},
        {"negative cutoff", [](HostBatch&, StructureBatchView&, DeviceBatch&, double& c) { c = -1.0; },
         "CUDA NEP expansion cutoff must be positive", false},
        {"NaN cutoff",
         [](HostBatch&, StructureBatchView&, DeviceBatch&, double& c) { c = std::numeric_limits<double>::quiet_NaN(); },
         "CUDA NEP expansion cutoff must be positive", false},
        {"infinite cutoff",
         [](HostBatch&, StructureBatchView&, DeviceBatch&, double& c) { c = std::numeric_limits<double>::infinity(); },
         "CUDA NEP expansion cutoff must be positive", false},
        {"2^31 structures",
         [](HostBatch&, StructureBatchView& v, DeviceBatch& s, double&) {
             v.n_structures = s.n_structures = 1LL << 31;
         },
         "CUDA NEP expansion exceeds int32 index capacity", true},
        {"2^31 atoms",
         [](HostBatch&, StructureBatchView& v, DeviceBatch& s, double&) { v.n_atoms = s.n_atoms = 1LL << 31; },
         "CUDA NEP expansion exceeds int32 index capacity", true},
        {"mixed pbc (1, 1, 0)", [](HostBatch& h, StructureBatchView&, DeviceBatch&, double&) { h.pbc[2] = 0; },
         "CUDA NEP supports all-zero or all-one pbc per structure", false},
        {"mixed pbc (0, 1, 0)",
         [](HostBatch& h, StructureBatchView&, DeviceBatch&, double&) {
             h.pbc = {0, 1, 0};
         },
         "CUDA NEP supports all-zero or all-one pbc per structure", false},
        {"periodic cell with a zero row",
         [](HostBatch& h, StructureBatchView&, DeviceBatch&, double&) { h.cells[3] = h.cells[4] = h.cells[5] = 0.0; },
         "cannot expand a singular periodic NEP cell", false},
        {"2 cutoffs span more than 2^31 - 1 plane spacings",
         [](HostBatch& h, StructureBatchView&, DeviceBatch&, double&) {
             // A z spacing of 1e-9 against 2 x 1.7 = 3.4 gives about 3.4e9 spacings, past 2^31 -
             // 1.
             h.cells = {1.0e7, 0, 0, 0, 1.0e7, 0, 0, 0, 1.0e-9};
         },
         "CUDA NEP periodic image range is too large", false},
        {"2^32 copies",
         [](HostBatch& h, StructureBatchView&, DeviceBatch&, double&) {
             h.cells = {1.0e-5, 0, 0, 0, 1.0e-5, 0, 0, 0, 1.0e2};  // counts (340000, 340000, 1)
         },
         "CUDA NEP expanded batch is too large", true},
        {"counts whose 64-bit product wraps to 0",
         [flat](HostBatch& h, StructureBatchView&, DeviceBatch&, double& c) {
             h.cells.assign(flat.begin(), flat.end());
             c = 5.0;
         },
         "CUDA NEP expanded batch is too large", true},
        {"a structure of 2^30 atoms copied 8 times",
         [](HostBatch&, StructureBatchView& v, DeviceBatch& s, double&) {
             // With 2 copies per axis of the good cube, 2^30 atoms would become 2^33 copies.
             static const std::int64_t offsets[2] = {0, 1LL << 30};
             v.offsets = offsets;
             v.n_atoms = s.n_atoms = 1LL << 30;
         },
         "CUDA NEP expanded batch exceeds int32 index capacity", true},
        {"copies of two structures add up to 2^31",
         [](HostBatch& h, StructureBatchView& v, DeviceBatch& s, double&) {
             static const std::int64_t offsets[3] = {0, 1LL << 30, (1LL << 31) - 1};
             // The second structure alone makes 2 x (2^30 - 1) = 2^31 - 2 copies, which fits
             // int32; together with the first structure's 2^30 atoms the total does not.
             h.cells = {30, 0, 0, 0, 30, 0, 0, 0, 30, 3, 0, 0, 0, 30, 0, 0, 0, 30};  // (1,1,1), then (2,1,1)
             h.pbc = {1, 1, 1, 1, 1, 1};
             v.offsets = offsets;
             v.n_structures = s.n_structures = 2;
             v.n_atoms = s.n_atoms = (1LL << 31) - 1;
         },
         "CUDA NEP expanded batch exceeds int32 index capacity", true},
    };
    // A refused expansion must leave state.expanded's flag as it found it.
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        const bool before = state.expanded.expanded;
        expect_error_case(state, good, 1.7, c, [&](const StructureBatchView& view, double cutoff) {
            expand_nep_batch(state.expanded, state.context, state.batch, view, cutoff);
        });
        EXPECT_EQ(state.expanded.expanded, before);
    }
}

TEST_F(NepGeometry, GraphErrors) {
    NepState state;
    HostBatch good;
    // A periodic 10-wide cube next to a non-periodic atom, searched as given at cutoff 1.0. The
    // mixed pbc case below sets pbc[4], the middle flag of the non-periodic structure, giving (0,
    // 1, 0). The int32 case stretches the first row to 1e12, for 1e12 cells along x.
    good.add(cubic(10.0), true, {{0, 0, 0}, {1, 1, 1}});
    good.add(cubic(0.0), false, {{0, 0, 0}});
    orbelix::cuda::upload_batch(state.batch, state.context, good.view());

    const std::vector<ErrorCase> cases = {
        {"structure count differs",
         [](HostBatch&, StructureBatchView& v, DeviceBatch&, double&) { v.n_structures = 1; },
         "CUDA NEP host and device batches have different shapes", false},
        {"atom count differs", [](HostBatch&, StructureBatchView& v, DeviceBatch&, double&) { v.n_atoms = 2; },
         "CUDA NEP host and device batches have different shapes", false},
        {"no offsets", [](HostBatch&, StructureBatchView& v, DeviceBatch&, double&) { v.offsets = nullptr; },
         "CUDA NEP expanded batch is missing metadata", false},
        {"no cells", [](HostBatch&, StructureBatchView& v, DeviceBatch&, double&) { v.cells = nullptr; },
         "CUDA NEP expanded batch is missing metadata", false},
        {"no pbc", [](HostBatch&, StructureBatchView& v, DeviceBatch&, double&) { v.pbc = nullptr; },
         "CUDA NEP expanded batch is missing metadata", false},
        {"zero cutoff", [](HostBatch&, StructureBatchView&, DeviceBatch&, double& c) { c = 0.0; },
         "CUDA NEP cell-list cutoff must be positive", false},
        {"NaN cutoff",
         [](HostBatch&, StructureBatchView&, DeviceBatch&, double& c) { c = std::numeric_limits<double>::quiet_NaN(); },
         "CUDA NEP cell-list cutoff must be positive", false},
        {"infinite cutoff",
         [](HostBatch&, StructureBatchView&, DeviceBatch&, double& c) { c = std::numeric_limits<double>::infinity(); },
         "CUDA NEP cell-list cutoff must be positive", false},
        {"mixed pbc", [](HostBatch& h, StructureBatchView&, DeviceBatch&, double&) { h.pbc[4] = 1; },
         "CUDA NEP supports all-zero or all-one pbc per structure", false},
        {"singular periodic cell",
         [](HostBatch& h, StructureBatchView&, DeviceBatch&, double&) { h.cells[0] = h.cells[1] = h.cells[2] = 0.0; },
         "cannot build a CUDA NEP cell list for a singular cell", false},
        {"more cells per axis than int32 holds",
         [](HostBatch& h, StructureBatchView&, DeviceBatch&, double&) { h.cells[0] = 1.0e12; },
         "CUDA NEP cell-list dimensions are too large", false},
        {"a structure of 2^31 atoms",
         [](HostBatch&, StructureBatchView& v, DeviceBatch& s, double&) {
             static const std::int64_t offsets[3] = {0, 1LL << 31, 1LL << 31};
             v.offsets = offsets;
             v.n_atoms = s.n_atoms = 1LL << 31;
         },
         "CUDA NEP structure is too large for the cell-list index type", true},
        {"2^31 atoms in all",
         [](HostBatch&, StructureBatchView& v, DeviceBatch& s, double&) {
             static const std::int64_t offsets[3] = {0, 1LL << 30, 1LL << 31};
             v.offsets = offsets;
             v.n_atoms = s.n_atoms = 1LL << 31;
         },
         "CUDA NEP batch is too large for the cell-list index type", true},
        {"more than 2147483647 cells in all",
         [](HostBatch& h, StructureBatchView& v, DeviceBatch& s, double&) {
             // 1290^3 = 2146689000 cells for as many atoms, then 794647
             // cells along one axis, then one empty structure's cell.
             static const std::int64_t offsets[4] = {0, 2146689000, 2147483647, 2147483647};
             h.cells = {1290.5, 0, 0, 0,   1290.5, 0, 0, 0, 1290.5, 794647.5, 0, 0, 0, 0.5,
                        0,      0, 0, 0.5, 1,      0, 0, 0, 1,      0,        0, 0, 1};
             h.pbc = {1, 1, 1, 1, 1, 1, 0, 0, 0};
             v.offsets = offsets;
             v.n_structures = s.n_structures = 3;
             v.n_atoms = s.n_atoms = 2147483647;
         },
         "CUDA NEP cell-list index space is too large", true},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        expect_error_case(state, good, 1.0, c, [&](const StructureBatchView& view, double cutoff) {
            build_nep_neighbor_graph(state.graph, state.context, state.batch, view, cutoff);
        });
    }
    // The builder still works afterwards.
    const NepRun run = run_nep(state, good, 2.0);
    expect_matches_brute_force(good, 2.0, run);
}

TEST_F(NepGeometry, DeviceFailuresAreReportedWithTheirStep) {
    REQUIRE_STAND_IN();
#if defined(ORBELIX_DEVICE_HOST)
    std::mt19937_64 rng(9);
    // The padded batch is a mixed batch. The CSR batch is another mixed batch plus the 4097-atom
    // cluster, which forces the CSR layout as in the oracle table.
    HostBatch padded = mixed_batch(31);
    HostBatch csr = mixed_batch(32);
    csr.add(cubic(0.0), false, random_cluster(rng, 4097, 60.0));
    struct Case {
        std::string name;
        const HostBatch* batch;
        const char* api;
        int nth;
        int status;
        std::string message;
        int kind;  // 0 runtime_error, 1 CudaOutOfMemory
    };
    // Launch order of a build on a replicated batch: the replication, the
    // position staging, cell assignment, lane-major order, then the fill
    // (padded) or the count and the fill (CSR).
    const std::vector<Case> cases = {
        {"device selection of the replication", &padded, "cudaSetDevice", 1, cudaErrorInvalidDevice,
         "could not select the CUDA device", 0},
        {"device selection of the builder", &padded, "cudaSetDevice", 2, cudaErrorInvalidDevice,
         "could not select the CUDA device", 0},
        {"replication launch", &padded, "launch", 1, cudaErrorLaunchOutOfResources,
         "CUDA NEP batch expansion failed: ", 0},
        {"cell assignment launch", &padded, "launch", 3, cudaErrorLaunchOutOfResources,
         "CUDA NEP cell assignment failed: ", 0},
        {"lane-major order launch", &padded, "launch", 4, cudaErrorLaunchOutOfResources,
         "CUDA NEP atom order construction failed: ", 0},
        {"padded fill launch", &padded, "launch", 5, cudaErrorLaunchOutOfResources,
         "CUDA NEP slot-major neighbor fill failed: ", 0},
        {"count launch", &csr, "launch", 5, cudaErrorLaunchOutOfResources, "CUDA NEP neighbor count failed: ", 0},
        {"CSR fill launch", &csr, "launch", 6, cudaErrorMemoryAllocation, "CUDA NEP neighbor fill failed: ", 1},
        {"cell count clear", &padded, "cudaMemsetAsync", 1, cudaErrorInvalidValue,
         "could not clear CUDA NEP cell counts: ", 0},
        {"offset zero clear", &csr, "cudaMemsetAsync", 2, cudaErrorInvalidValue,
         "could not clear CUDA NEP graph offset zero: ", 0},
        {"graph allocation", &padded, "cudaMalloc", 12, cudaErrorMemoryAllocation,
         "could not allocate CUDA neighbor workspace: ", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NepState state;
        const StructureBatchView view = c.batch->view();
        orbelix::cuda::upload_batch(state.batch, state.context, view);
        // The hooks are reset after the upload, so the nth call is counted from the replication
        // on.
        cudahost_reset_hooks();
        ASSERT_EQ(cudahost_fail_call(c.api, c.nth, c.status), 0);
        // The replication and then the build on the replicated batch at cutoff 3.5; the injected
        // failure may fall in either.
        auto call = [&] {
            ASSERT_TRUE(expand_nep_batch(state.expanded, state.context, state.batch, view, 3.5));
            build_nep_neighbor_graph(state.graph, state.context, state.expanded, expanded_view(state.expanded), 3.5);
        };
        if (c.kind == 1) {
            expect_throw_message<CudaOutOfMemory>(call, c.message);
        } else {
            expect_throw_message<std::runtime_error>(call, c.message);
        }
        // Clearing the hooks and then reading the last error shows that no failure is left pending
        // for the next case.
        cudahost_reset_hooks();
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    }
#endif
}

}  // namespace
