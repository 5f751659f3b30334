// The host NEP calculator against the float64 NumPy reference of
// tests/python/ref_nep.py (true periodic neighbors, no replication) on the
// shared systems and several models, its thread-count modes, progress and
// cancellation, and its failures.
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <atomic>
#include <cmath>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host/compute_control.h"
#include "host/nep_calculator.h"
#include "models/nep/nep_calculator.h"
#include "tests/cpp/host_systems.h"

namespace py = pybind11;
using namespace orbelix::host_test;
using orbelix::CancelledError;
using orbelix::ComputeControl;
using orbelix::NepCalculator;
using orbelix::cuda::test_support::message_of;

namespace {

struct Model {
    std::string path;
    py::object params;
    std::int64_t dim;
};

Model model(const std::string& name, int seed, const py::dict& options) {
    const py::tuple made = python_references()["nep_model"](name, seed, **options);
    return {made[0].cast<std::string>(), made[1], made[1]["dim"].cast<std::int64_t>()};
}

// Builds a new calculator for each call, so no state carries over between calls. The output is
// prefilled with -1.0, so any entry the calculator never writes still reads -1.0; the failure test
// depends on this.
std::vector<double> host_rows(const Model& m, const HostBatchArrays& batch, std::int32_t threads,
                              ComputeControl* control = nullptr) {
    NepCalculator calculator({m.path, "", threads});
    // The row width per atom is the model's dim, so for a batch of 3 atoms and dim 30 this buffer
    // holds 90 values.
    std::vector<double> out(static_cast<std::size_t>(batch.n_atoms() * m.dim), -1.0);
    calculator.compute(batch.view(), out.data(), control);
    return out;
}

// Feeds the reference's nep_descriptors function and the batch arrays to the nep_rows helper. With
// magnitude set, it returns a per-entry magnitude instead of the descriptor. The reference test
// uses that magnitude as the scale of its tolerance.
std::vector<double> reference_rows(const Model& m, const HostBatchArrays& batch, bool magnitude = false) {
    return doubles(python_references()["nep_rows"](python_references()["ref_nep"].attr("nep_descriptors"),
                                                    batch.numbers, batch.positions, batch.cells, batch.pbc,
                                                    batch.offsets, m.params, py::arg("magnitude") = magnitude));
}

// Repeats the triclinic structure as separate periodic structures. With many copies, the
// cancellation test has a long run to interrupt.
HostBatchArrays many_structures(int copies) {
    HostBatchArrays batch;
    const HostBatchArrays& one = host_systems()[1].batch;  // triclinic
    for (int k = 0; k < copies; ++k) {
        batch.add_structure(one.cells.data(), true, one.numbers, one.positions);
    }
    return batch;
}

}  // namespace

// Every shared system under models of every version, with per-type cutoffs,
// without angular degrees, with the highest degree and every flag, and with
// a species listed twice (the host evaluates what the reader accepts).
TEST(HostNep, MatchesTheDoublePrecisionReference) {
    using py::arg;
    const std::vector<Model> models = {
        model("v3", 1, py::dict(arg("version") = 3, arg("species") = py::make_tuple("O", "H", "Si"))),
        model("v4_flags", 2,
              py::dict(arg("species") = py::make_tuple("O", "H", "Si"), arg("l_max") = 8,
                       arg("flags") = py::make_tuple(1, 1, 1, 1, 1, 1), arg("n_max") = py::make_tuple(6, 5))),
        model("v5_per_type", 3,
              py::dict(arg("version") = 5, arg("species") = py::make_tuple("Si", "O", "H"),
                       arg("cutoffs") = py::make_tuple(py::make_tuple(3.2, 2.1), py::make_tuple(2.7, 2.9),
                                                       py::make_tuple(2.2, 1.6)))),
        model("no_angular", 4,
              py::dict(arg("species") = py::make_tuple("H", "O", "Si"), arg("l_max") = 0,
                       arg("flags") = py::make_tuple(1, 0, 1))),
        model("twice", 5, py::dict(arg("species") = py::make_tuple("O", "H", "Si", "O"))),
    };
    for (const Model& m : models) {
        for (const HostSystem& system : host_systems()) {
            // Labels any failure with the model and system it came from.
            SCOPED_TRACE(m.path + " " + system.name);
            const std::vector<double> expected = reference_rows(m, system.batch);
            const std::vector<double> magnitude = reference_rows(m, system.batch, true);
            // Thread count 0 and thread count 1 must each match the reference independently.
            for (const std::int32_t threads : {0, 1}) {
                const std::vector<double> actual = host_rows(m, system.batch, threads);
                ASSERT_EQ(actual.size(), expected.size());
                for (std::size_t k = 0; k < actual.size(); ++k) {
                    // The tolerance is relative with an absolute floor: for a magnitude of 2.0 it
                    // is 2e-12 + 1e-15. An entry whose terms cancel to near zero still gets a
                    // nonzero bound.
                    EXPECT_NEAR(actual[k], expected[k], 1e-12 * magnitude[k] + 1e-15) << "entry " << k;
                }
            }
        }
    }
}

// Rows for 0 and 3 threads are compared with the single-thread rows by exact vector equality.
// Splitting the work across threads must therefore not change a single bit of any value.
TEST(HostNep, ThreadCountModesGiveIdenticalRows) {
    const Model m = model("modes", 6, py::dict(py::arg("species") = py::make_tuple("O", "H", "Si")));
    for (const HostSystem& system : host_systems()) {
        const std::vector<double> one = host_rows(m, system.batch, 1);
        EXPECT_EQ(host_rows(m, system.batch, 0), one) << system.name;
        EXPECT_EQ(host_rows(m, system.batch, 3), one) << system.name;
    }
    EXPECT_EQ(message_of([&] { NepCalculator({m.path, "", -1}); }), "NEP num_threads must be non-negative");
}

TEST(HostNep, RadialFunctionsAreTheChebyshevBasis) {
    const py::object basis = python_references()["ref_nep"].attr("chebyshev_basis");
    for (const double r : {0.3, 1.7, 2.95}) {
        std::vector<double> phi(7);
        // Fills seven values, orders 0 to 6, for the same order count, 3.0 and distance as the
        // Python basis. The distance 2.95 sits just inside 3.0.
        orbelix::host::nep_radial_functions(6, phi.data(), 3.0, r);
        const std::vector<double> expected = doubles(basis(r, 3.0, 6));
        for (int k = 0; k <= 6; ++k) {
            EXPECT_NEAR(phi[k], expected[k], 1e-15) << r << " " << k;
        }
    }
}

// Progress: none for a batch without atoms; one mark per structure (empty
// ones too) structure by structure; one mark at the end for one structure
// with a thread count other than 1; an old request is cleared by the reset.
TEST(HostNep, Progress) {
    const Model m = model("progress", 7, py::dict(py::arg("species") = py::make_tuple("O", "H", "Si")));
    // The five-structure system, including one structure with no atoms, exercises the
    // one-mark-per-structure rule.
    const HostBatchArrays& batch = host_systems()[5].batch;  // five structures, one without atoms
    ASSERT_EQ(batch.n_structures(), 5);
    for (const std::int32_t threads : {1, 0}) {
        ComputeControl control;
        // The control is cancelled before the call. The call still succeeds and ends uncancelled,
        // so compute must reset the control before it checks for cancellation.
        control.cancel();
        EXPECT_NO_THROW(host_rows(m, batch, threads, &control));
        EXPECT_EQ(control.completed(), 5);
        EXPECT_EQ(control.total(), 5);
        EXPECT_FALSE(control.cancelled());
    }
    ComputeControl single;
    // A single structure with thread count 0 still ends with exactly one completed mark.
    host_rows(m, host_systems()[1].batch, 0, &single);
    EXPECT_EQ(single.completed(), 1);
    ComputeControl untouched;
    // Gives this control a state a reset would overwrite: total 9, one mark and a pending cancel.
    untouched.reset(9);
    untouched.mark_completed();
    untouched.cancel();
    HostBatchArrays no_atoms;
    const double cell[9] = {3, 0, 0, 0, 3, 0, 0, 0, 3};
    no_atoms.add_structure(cell, true, std::vector<std::int32_t>{}, std::vector<double>{});
    // A batch without atoms neither resets nor marks the control and does not throw, even though a
    // cancel is pending; all three values stay as they were set.
    EXPECT_NO_THROW(host_rows(m, no_atoms, 1, &untouched));
    EXPECT_EQ(untouched.total(), 9);
    EXPECT_EQ(untouched.completed(), 1);
    EXPECT_TRUE(untouched.cancelled());
    // An isolated atom has a row of zeros.
    HostBatchArrays isolated;
    const double no_cell[9] = {};
    isolated.add_structure(no_cell, false, {14}, std::vector<double>{1.0, 2.0, 3.0});
    // A non-periodic cell holding a single Si atom has no neighbors, so its whole row of dim
    // entries is zero.
    EXPECT_EQ(host_rows(m, isolated, 1), std::vector<double>(static_cast<std::size_t>(m.dim), 0.0));
}

TEST(HostNep, CancellationWhileRunning) {
    const Model m = model("cancel", 8, py::dict(py::arg("species") = py::make_tuple("O", "H", "Si")));
    // 20000 copies of the triclinic structure give enough work that cancellation can land mid-run.
    const HostBatchArrays batch = many_structures(20000);
    for (const std::int32_t threads : {1, 0}) {
        bool stopped = false;
        // Runs up to eight attempts, because the computation can finish before the watcher's
        // cancel takes effect. One attempt that stops is enough.
        for (int attempt = 0; attempt < 8 && !stopped; ++attempt) {
            ComputeControl control;
            std::atomic<bool> done{false};
            std::thread watcher([&] {
                // Spins until three structures are done or the computation has returned. The done
                // flag keeps the watcher from spinning forever on a run that finishes.
                while (!done.load() && control.completed() < 3) {
                }
                control.cancel();
            });
            try {
                (void)host_rows(m, batch, threads, &control);
            } catch (const CancelledError&) {
                stopped = true;
                // The watcher waited for three marks before cancelling, and a cancelled run must
                // not have reached the last structure.
                EXPECT_GE(control.completed(), 3);
                EXPECT_LT(control.completed(), batch.n_structures());
                EXPECT_TRUE(control.cancelled());
            }
            // The watcher holds control and done by reference, so it must be released and joined
            // before they leave scope at the end of this attempt.
            done = true;
            watcher.join();
        }
        EXPECT_TRUE(stopped) << "threads " << threads;
    }
}

TEST(HostNep, Failures) {
    // The model lists only O and H, so the Si atom (atomic number 14) in the triclinic system is
    // rejected.
    const Model m = model("failures", 9, py::dict(py::arg("species") = py::make_tuple("O", "H")));
    HostBatchArrays with_si = host_systems()[1].batch;  // Si, O, O
    ComputeControl control;
    EXPECT_EQ(message_of([&] { host_rows(m, with_si, 1, &control); }),
              "structure contains an element not present in the NEP model: 14");
    // A total of 1 after the failure shows the control was reset for the one-structure batch
    // before the element check threw.
    EXPECT_EQ(control.total(), 1);  // reset before the check

    NepCalculator calculator({m.path, "", 0});
    // After close, compute throws a runtime_error instead of computing.
    calculator.close();
    std::vector<double> out(64);
    try {
        calculator.compute(host_systems()[0].batch.view(), out.data(), nullptr);
        FAIL() << "closed calculator computed";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "NEP calculator is closed");
    }

    // A list that cannot be built (mixed periodic flags in the third
    // structure) stops the loop: earlier rows are written, later ones kept.
    const double cell[9] = {3, 0, 0, 0, 3, 0, 0, 0, 3};
    for (const std::int32_t threads : {1, 0}) {
        HostBatchArrays batch;
        for (int s = 0; s < 4; ++s) {
            batch.add_structure(cell, true, {8, 1}, std::vector<double>{0.1, 0.2, 0.3, 1.0, 0.9, 0.4});
        }
        // pbc holds three flags per structure, so index 3 * 2 + 1 = 7 is the y flag of the third
        // structure. Setting it to zero makes that structure's flags 1, 0, 1.
        batch.pbc[3 * 2 + 1] = 0;
        std::vector<double> rows(static_cast<std::size_t>(batch.n_atoms() * m.dim), -1.0);
        NepCalculator nep({m.path, "", threads});
        EXPECT_EQ(message_of([&] { nep.compute(batch.view(), rows.data(), nullptr); }),
                  "mixed periodicity is not supported; use all-zero or all-one pbc");
        EXPECT_NE(rows[0], -1.0);
        // Each structure has two atoms, so the third structure's first row starts at atom 4,
        // offset 4 * dim. It must still hold -1.0, as must the end of the fourth structure.
        EXPECT_EQ(rows[static_cast<std::size_t>(4 * m.dim)], -1.0);
        EXPECT_EQ(rows.back(), -1.0);
    }
}
