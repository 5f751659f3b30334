// The host calculators against the independent NumPy/mpmath references of
// tests/python (closed-form radial integrals over brute-force neighbors, the
// full-sphere reciprocal-space LODE expansion), their errors, their progress
// and cancellation through ComputeControl, their thread-count modes and the
// per-thread LODE radial-integral cache.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "descriptors/local/local_parameters.h"
#include "descriptors/lode/lode_reciprocal.h"
#include "host/local_descriptors.h"
#include "host/local_support.h"
#include "host/neighbor_pairs.h"
#include "host/spherical_expansion.h"
#include "tests/cpp/host_systems.h"

namespace py = pybind11;
using namespace orbelix::host;
using namespace orbelix::host_test;
using orbelix::CancelledError;
using orbelix::ComputeControl;
using orbelix::cuda::LocalDescriptorParameters;
using orbelix::cuda::test_support::message_of;

namespace {

// Linear search over the shared test systems by name; a missing name throws std::logic_error, so a
// misspelt system fails the test instead of returning a dangling reference.
const HostSystem& system_named(const std::string& name) {
    for (const HostSystem& system : host_systems()) {
        if (system.name == name) {
            return system;
        }
    }
    throw std::logic_error("no system " + name);
}

// Shared small setup: with max_radial 2 and max_angular 2 there are three radial functions (the
// references receive max_radial + 1) and nine (l, m) channels per species block.
LocalDescriptorParameters small_parameters() {
    LocalDescriptorParameters p;
    p.species = system_species();
    p.cutoff = kSystemCutoff;
    p.density_width = 0.45;
    p.max_radial = 2;
    p.max_angular = 2;
    p.k_cutoff = 2.0;
    p.radial_radius = 3.0;
    return p;
}

// The LODE kind has the same per-atom width as the spherical expansion (kind 0), so its row width
// is asked for with kind 0.
std::int64_t features(const LocalDescriptorParameters& p, std::int32_t kind) {
    return p.features_per_atom(kind == kLocalLode ? 0 : kind);
}

std::vector<double> local_rows(const HostBatchArrays& batch, const LocalDescriptorParameters& p, std::int32_t kind,
                               ComputeControl* control = nullptr) {
    // The buffer is prefilled with -1.0 so any entry the calculator leaves unwritten differs from
    // the reference and fails the comparison.
    std::vector<double> out(static_cast<std::size_t>(batch.n_atoms() * features(p, kind)), -1.0);
    compute_local_descriptors_cpu(batch.view(), p, kind, out.data(), control);
    return out;
}

py::dict reference_scope() {
    // The Python helpers are built once in a function-local static namespace and reused by every
    // test. local_reference skips structures with no atoms and returns an empty array when none
    // remain. pair_reference sets mpmath to 30 digits before evaluating the radial integrals.
    static py::dict& scope = orbelix::cuda::test_support::python_namespace(R"(
import mpmath as mp
import numpy as np

def local_reference(refs, structures, species, nr, L, rc, w, kind):
    """Feature rows from the closed-form coefficients of test_local_reference."""
    tlr = refs["test_local_reference"]
    rows = []
    for structure in structures:
        if len(structure[0]) == 0:
            continue
        c = tlr.closed_form_coefficients(structure, species, nr, L, rc, w)
        rows.append(tlr.features_from_coefficients(c, structure[0], species, kind, L))
    return np.concatenate(rows).ravel() if rows else np.zeros(0)

def pair_reference(refs, vector, nr, L, rc, w):
    """Expansion of one neighbor at `vector`: fc R_n(r) Y_lm, from the
    closed-form radial integral (mpmath) over the mpmath basis."""
    tlr, references = refs["test_local_reference"], refs["references"]
    mp.mp.dps = 30
    r = float(np.linalg.norm(vector))
    fc = references.cutoff_function(r, rc)
    _, b, ortho = references.radial_basis(nr, rc)
    y = references.real_harmonics(L, np.asarray(vector, float), short=1e-6)[0]
    out = np.zeros(((L + 1) ** 2, nr))
    for l in range(L + 1):
        integrals = np.array([float(tlr.radial_integral(l, n, b[n], w, r)) for n in range(nr)])
        radial = fc * (integrals @ ortho)
        for lm in range(l * l, (l + 1) ** 2):
            out[lm] = radial * y[lm]
    return out.ravel()
)");
    return scope;
}

// A control that another thread cancels once `after` structures are done.
struct CancelAfter {
    // Declared before watcher, so the control exists before the thread that polls it starts.
    ComputeControl control;
    std::thread watcher;
    // Lets the destructor end the busy-wait when the calculation finishes before `after`
    // structures are reported.
    std::atomic<bool> stop{false};

    explicit CancelAfter(std::int64_t after) {
        // The thread starts in the constructor body, after every member (including stop) is
        // initialised. It spins without sleeping until the count is reached or stop is set.
        watcher = std::thread([this, after] {
            while (!stop.load() && control.completed() < after) {
            }
            // Runs whenever the loop exits, also after stop. A request that arrives after the run
            // has ended is seen by the caller as a completed run.
            control.cancel();
        });
    }
    ~CancelAfter() {
        // Setting stop before join is required: otherwise a run that reports fewer than `after`
        // structures would leave the watcher spinning forever and join would hang.
        stop = true;
        watcher.join();
    }
};

// Runs `check` with a control that another thread cancels once three
// structures are done, until the request arrives while the calculation runs
// (a loaded machine may run a whole batch before the other thread does).
// False when it never did in a few attempts.
bool cancelled_while_running(const std::function<void(ComputeControl&)>& check) {
    // Eight attempts bound the retries. Each attempt builds a fresh control and watcher, so
    // progress or cancel state never carries over between attempts.
    for (int attempt = 0; attempt < 8; ++attempt) {
        // Cancellation is requested once three structures are done, which is why the callers
        // expect completed() to be at least 3.
        CancelAfter cancelling(3);
        ComputeControl& control = cancelling.control;
        ::testing::TestPartResultArray failures;
        {
            ::testing::ScopedFakeTestPartResultReporter reporter(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
            // Failures raised by check on this thread are captured instead of reported, so an
            // attempt that raced past the cancellation can be discarded silently.
            check(control);
        }
        // A request that came after the last structure leaves the run
        // complete: try again.
        if (control.total() > 0 && control.completed() == control.total()) {
            continue;
        }
        // Only the failures of the attempt that was truly cancelled mid-run are forwarded to the
        // real test.
        for (int k = 0; k < failures.size(); ++k) {
            ADD_FAILURE() << failures.GetTestPartResult(k).message();
        }
        return true;
    }
    return false;
}

// Many copies of the triclinic structure.
HostBatchArrays many_structures(int copies) {
    HostBatchArrays batch;
    const HostBatchArrays& one = system_named("triclinic").batch;
    for (int k = 0; k < copies; ++k) {
        // Each copy reuses the triclinic cell, numbers and positions, so every structure has the
        // same neighbors and the same LODE reciprocal vectors.
        batch.add_structure(one.cells.data(), true, one.numbers, one.positions);
    }
    return batch;
}

}  // namespace

// Compares exactly the kinds 0, 2 and 3 against the Python closed form, on systems that cover a
// non-periodic molecule, a triclinic cell, unwrapped positions and a multi-structure batch.
TEST(HostLocalDescriptors, MatchTheClosedFormReference) {
    const LocalDescriptorParameters p = small_parameters();
    const py::dict refs = python_references();
    for (const char* name : {"water", "triclinic", "unwrapped", "batch"}) {
        const HostBatchArrays& batch = system_named(name).batch;
        // Kind codes are paired with the feature names that features_from_coefficients expects.
        for (const auto& [kind, label] : std::vector<std::pair<std::int32_t, const char*>>{
                 {0, "SphericalExpansion"}, {2, "SoapRadialSpectrum"}, {3, "SoapPowerSpectrum"}}) {
            SCOPED_TRACE(std::string(name) + " " + label);
            const std::vector<double> expected = doubles(reference_scope()["local_reference"](
                refs, reference_structures(batch), p.species, p.max_radial + 1, p.max_angular, p.cutoff,
                p.density_width, label));
            // 1e-10 is the tolerance for the closed-form local kinds.
            expect_close(local_rows(batch, p, kind), expected, 1e-10, label);
        }
    }
}

TEST(HostLocalDescriptors, LodeMatchesTheFullSphereReference) {
    LocalDescriptorParameters p = small_parameters();
    const py::object reference = python_references()["test_lode"].attr("reference");
    // Each system gets its own k_cutoff. Exponents 1, 4 and 7 sample the accepted range of 1 to 9
    // tested below.
    for (const auto& [name, k_cutoff] : std::vector<std::pair<const char*, double>>{
             {"triclinic", 2.2}, {"small_cubic", 2.6}, {"box", 1.6}}) {
        p.k_cutoff = k_cutoff;
        for (const std::int32_t exponent : {1, 4, 7}) {
            SCOPED_TRACE(std::string(name) + " p = " + std::to_string(exponent));
            p.exponent = exponent;
            const HostBatchArrays& batch = system_named(name).batch;
            const std::vector<double> expected = doubles(reference(
                reference_structures(batch), p.species, py::arg("max_radial") = p.max_radial,
                py::arg("max_angular") = p.max_angular, py::arg("k_cutoff") = p.k_cutoff,
                py::arg("exponent") = exponent, py::arg("density_width") = p.density_width,
                py::arg("radial_radius") = p.radial_radius));
            // LODE uses the looser 1e-9 tolerance.
            expect_close(local_rows(batch, p, kLocalLode), expected, 1e-9, "LODE");
        }
    }
}

// Edge cases of the layout: an isolated atom sees only itself (l = 0 only),
// a neighbor at exactly the cutoff adds nothing, the radial spectrum builds
// its basis with L = 0, the power spectrum's mixed-species blocks carry sqrt 2.
TEST(HostLocalDescriptors, LayoutEdgeCases) {
    LocalDescriptorParameters p = small_parameters();
    // Two species, two radial functions and four (l, m) channels give 2 x 2 x 4 x 2 = 32 values
    // per atom. The layout is centre species, then neighbor species, then lm, then n.
    p.species = {1, 8};
    p.max_radial = 1;
    p.max_angular = 1;
    // An all-zero cell together with the periodic flag false marks a structure without a cell.
    const double no_cell[9] = {};
    HostBatchArrays isolated;
    isolated.add_structure(no_cell, false, {8}, std::vector<double>{0.3, 0.1, 0.2});
    const std::vector<double> alone = local_rows(isolated, p, 0);
    // One atom, so the whole row is the 32 values of that atom.
    ASSERT_EQ(alone.size(), 2u * 2u * 2u * 4u);
    for (std::size_t k = 0; k < alone.size(); ++k) {
        // Block of centre species 1 (O), neighbor species 1, lm = 0.
        const bool own = k == 16 + 8 + 0 || k == 16 + 8 + 1;
        // Only the two radial entries of lm = 0 in the O-centre, O-neighbor block are non-zero.
        // This is the atom's own density, which has no angular part.
        EXPECT_EQ(alone[k] != 0.0, own) << k;
    }
    HostBatchArrays at_cutoff;
    // O at the origin and H exactly cutoff away along z.
    at_cutoff.add_structure(no_cell, false, {8, 1}, std::vector<double>{0.0, 0.0, 0.0, 0.0, 0.0, p.cutoff});
    std::vector<double> both = local_rows(at_cutoff, p, 0);
    // The H-centre block (first 16 values) of the O row is zero, as in the isolated atom.
    EXPECT_EQ(std::vector<double>(both.begin(), both.begin() + 16), std::vector<double>(alone.begin(), alone.begin() + 16));
    // The O block equals the isolated atom's block although the O sits at a different position.
    // This shows that the own contribution does not depend on position and that the H at the
    // cutoff adds nothing.
    EXPECT_EQ(std::vector<double>(both.begin() + 16, both.begin() + 32), std::vector<double>(alone.begin() + 16, alone.end()));

    p.max_angular = 4;
    // The radial spectrum keeps only l = 0: with four species-pair blocks of two n, 8 values
    // whatever max_angular is.
    EXPECT_EQ(features(p, 2), 2 * 2 * 2);
    p.max_angular = 1;
    // Power spectrum width: two centre species x three unordered neighbor-species pairs x 2 l x 2
    // x 2 (n, n') = 48.
    EXPECT_EQ(features(p, 3), 48);
    // Power spectrum of a water molecule: the (H, O) block is sqrt 2 times the
    // plain contraction of the expansion coefficients.
    p.species = {1, 8};
    const HostBatchArrays& water = system_named("water").batch;
    const std::vector<double> expansion = local_rows(water, p, 0);
    const std::vector<double> power = local_rows(water, p, 3);
    const std::int64_t F0 = features(p, 0);
    const std::int64_t F3 = features(p, 3);
    // F0 = 32 and F0 / 2 = 16 skips the H-centre block of atom 0's row. The lambda then indexes
    // (species s, lm, n) as (s * 4 + lm) * 2 + n.
    const double* c = expansion.data() + 0 * F0 + 1 * (F0 / 2);  // atom 0 (O), its block
    auto coefficient = [&](int s, int lm, int n) { return c[(s * 4 + lm) * 2 + n]; };
    // F3 = 48, so this skips the 24 H-centre values of atom 0's power row.
    const double* row = power.data() + 1 * (F3 / 2);
    // Pair (0, 1) follows (0, 0): 2 l-channels x 4 (p, q); l = 0, p = 0, q = 1.
    const double expected = coefficient(1, 0, 1) * coefficient(0, 0, 0) * std::sqrt(2.0);
    // With l = 0 there is a single m, so the contraction is one product. The relative tolerance of
    // 1e-15 asks for agreement to rounding.
    EXPECT_NEAR(row[8 + 1], expected, 1e-15 * std::fabs(expected));
}

// Every row against the closed-form expansion of its neighbor, on systems
// with images, unwrapped positions and a cutoff below 0.5 (the taper then
// spans the whole cutoff).
TEST(HostPairExpansion, MatchesTheClosedFormReferencePerPair) {
    LocalDescriptorParameters p = small_parameters();
    const double no_cell[9] = {};
    HostBatchArrays close_pair;
    // The neighbor is sqrt(0.01 + 0.04 + 0.0625), about 0.335, from the origin, which is inside
    // the 0.45 cutoff used for this structure below.
    close_pair.add_structure(no_cell, false, {1, 8}, std::vector<double>{0, 0, 0, 0.1, -0.2, 0.25});
    // (max_angular + 1)^2 = 9 lm channels times 3 radial functions. Each row holds a 9-value pair
    // record (two atom indices, three shift components, the vector, the distance) followed by
    // these D coefficients.
    const std::int64_t D = 9 * 3;
    for (const auto& [batch, cutoff] : std::vector<std::pair<const HostBatchArrays*, double>>{
             {&system_named("water").batch, 2.4},
             {&system_named("small_cubic").batch, 2.6},
             {&system_named("unwrapped").batch, 2.4},
             {&close_pair, 0.45}}) {
        p.cutoff = cutoff;
        SCOPED_TRACE(cutoff);
        const HostPairExpansion result = compute_spherical_expansion_cpu(batch->view(), p, nullptr);
        const std::int64_t rows = result.row_offsets.back();
        // row_offsets ends with the total row count, so values must hold exactly rows x (9 + D)
        // doubles.
        ASSERT_EQ(result.values.size(), static_cast<std::size_t>(rows * (9 + D)));
        for (std::int64_t row = 0; row < rows; ++row) {
            const double* values = result.values.data() + row * (9 + D);
            // The neighbor vector is read back from the record and fed to the independent per-pair
            // reference.
            const std::vector<double> vector{values[5], values[6], values[7]};
            // Exact equality: the stored distance is required to equal this particular summation
            // order, (x² + y²) + z², bit for bit.
            EXPECT_EQ(values[8], std::sqrt((vector[0] * vector[0] + vector[1] * vector[1]) + vector[2] * vector[2]));
            const std::vector<double> expected = doubles(reference_scope()["pair_reference"](
                python_references(), vector, p.max_radial + 1, p.max_angular, p.cutoff, p.density_width));
            expect_close(std::vector<double>(values + 9, values + 9 + D), expected, 1e-10, "pair row");
            // Same atom on both ends with a zero shift identifies the atom's own pair.
            if (values[0] == values[1] && values[2] == 0 && values[3] == 0 && values[4] == 0) {
                // The own pair: l = 0 only.
                for (std::int64_t k = 3; k < D; ++k) {
                    EXPECT_EQ(values[9 + k], 0.0);
                }
                EXPECT_GT(values[9], 0.0);
            }
        }
    }
}

// A pair at exactly the cutoff is not listed; max_angular 0 gives rows of
// 9 + N values.
TEST(HostPairExpansion, StrictCutoffAndRowWidth) {
    LocalDescriptorParameters p = small_parameters();
    // With L = 0 there is one lm channel, so a row is the 9-value record plus max_radial + 1 = 3
    // coefficients.
    p.max_angular = 0;
    p.cutoff = 1.5;
    const double no_cell[9] = {};
    HostBatchArrays pair;
    pair.add_structure(no_cell, false, {1, 1}, std::vector<double>{0, 0, 0, 0, 0, 1.5});
    const HostPairExpansion result = compute_spherical_expansion_cpu(pair.view(), p, nullptr);
    // Only the two own pairs remain. The two atoms are exactly 1.5 apart, equal to the cutoff, and
    // the bound is strict. The offsets are per structure: {0, 2} for one structure.
    EXPECT_EQ(result.row_offsets, (std::vector<std::int64_t>{0, 2}));
    ASSERT_EQ(result.values.size(), 2u * (9 + 3));
    // Own pair of atom 0: indices 0 and 0, zero shift, zero vector, zero distance.
    EXPECT_EQ(std::vector<double>(result.values.begin(), result.values.begin() + 9), std::vector<double>(9, 0.0));
    // The second row starts at value 12 and is atom 1's own pair, so both indices are 1.
    EXPECT_EQ(result.values[12], 1.0);
    EXPECT_EQ(result.values[13], 1.0);
}

TEST(HostCalculators, ParameterAndSpeciesErrors) {
    const HostBatchArrays& water = system_named("water").batch;
    const HostBatchArrays& triclinic = system_named("triclinic").batch;
    const LocalDescriptorParameters base = small_parameters();
    struct Case {
        std::function<void(LocalDescriptorParameters&)> change;
        std::string message;
    };
    // The same message is expected from every descriptor kind and from the pair expansion, so each
    // case checks validation shared by all of these entry points.
    const std::vector<Case> cases = {
        {[](auto& p) { p.density_width = 0.0; }, "invalid local descriptor descriptor parameters"},
        {[](auto& p) { p.k_cutoff = -1.0; }, "invalid local descriptor descriptor parameters"},
        {[](auto& p) { p.cutoff = NAN; }, "invalid local descriptor descriptor parameters"},
        {[](auto& p) { p.radial_radius = INFINITY; }, "invalid local descriptor descriptor parameters"},
        {[](auto& p) { p.max_radial = -1; }, "invalid local descriptor descriptor parameters"},
        {[](auto& p) { p.max_angular = -1; }, "invalid local descriptor descriptor parameters"},
        {[](auto& p) { p.exponent = 0; }, "invalid local descriptor descriptor parameters"},
        {[](auto& p) { p.species = {}; }, "species must not be empty"},
        {[](auto& p) { p.species = {8, 1, 8}; }, "species must contain unique atomic numbers"},
        {[](auto& p) { p.species = {8, 0}; }, "species must contain positive atomic numbers"},
        {[](auto& p) { p.species = {0}; }, "species must contain positive atomic numbers"},
        {[](auto& p) { p.species = {-1, 8}; }, "species must contain positive atomic numbers"},
        {[](auto& p) { p.species = {1, 14}; }, "batch contains an atomic number outside calculator species"},
    };
    for (const Case& c : cases) {
        LocalDescriptorParameters p = base;
        c.change(p);
        // A fresh 4096-value buffer per call. Only the thrown message is compared.
        for (const std::int32_t kind : {0, 2, 3, kLocalLode}) {
            std::vector<double> out(4096);
            EXPECT_EQ(message_of([&] { compute_local_descriptors_cpu(triclinic.view(), p, kind, out.data(), nullptr); }),
                      c.message)
                << "kind " << kind;
        }
        EXPECT_EQ(message_of([&] { compute_spherical_expansion_cpu(triclinic.view(), p, nullptr); }), c.message);
    }
    // A copy with one atomic number set to zero, checked directly against validate_species. It
    // gives its own message rather than the outside-species one.
    HostBatchArrays zero = triclinic;
    zero.numbers[1] = 0;
    EXPECT_EQ(message_of([&] { validate_species(zero.view(), base); }), "atomic numbers must be positive");

    // LODE only.
    std::vector<double> out(4096);
    LocalDescriptorParameters p = base;
    p.exponent = 10;
    // The local LODE kind accepts exponents 1 to 9 only.
    EXPECT_EQ(message_of([&] { compute_local_descriptors_cpu(triclinic.view(), p, kLocalLode, out.data(), nullptr); }),
              "LODE exponent must be between 1 and 9");
    // LODE needs an invertible cell. The water system is rejected as singular.
    EXPECT_EQ(message_of([&] { compute_local_descriptors_cpu(water.view(), base, kLocalLode, out.data(), nullptr); }),
              "cell matrix is singular");
    HostBatchArrays wide;
    const double cell[9] = {100, 0, 0, 0, 100, 0, 0, 0, 100};
    wide.add_structure(cell, true, {8}, std::vector<double>{0, 0, 0});
    p = base;
    p.k_cutoff = 0.01;
    // A 100-unit cube with k_cutoff 0.01 leaves no reciprocal vector inside the cutoff, and this
    // is reported as an error rather than returning empty rows.
    EXPECT_EQ(message_of([&] { compute_local_descriptors_cpu(wide.view(), p, kLocalLode, out.data(), nullptr); }),
              "no LODE reciprocal vectors for the current cell and k_cutoff");
    // A per-atom species index vector of length three, all zero, for the direct LODE expansion
    // entry point.
    const std::vector<std::int32_t> species(3, 0);
    p = base;
    p.exponent = 10;
    // The direct LODE expansion accepts exponent 0 as well, with range 0 to 9, unlike the local
    // kind.
    EXPECT_EQ(message_of([&] { compute_lode_expansion_cpu(triclinic.view(), p, species, out.data(), nullptr); }),
              "LODE exponent must be between 0 and 9");
    p = base;
    p.max_angular = -1;
    EXPECT_EQ(message_of([&] { compute_lode_expansion_cpu(triclinic.view(), p, species, out.data(), nullptr); }),
              "local descriptor orders must be non-negative");
    p = base;
    p.species = {};
    EXPECT_EQ(message_of([&] { compute_lode_expansion_cpu(triclinic.view(), p, species, out.data(), nullptr); }),
              "species must not be empty");

    // Neighbor-pair records.
    for (const double cutoff : {0.0, -2.0, double(NAN), double(INFINITY)}) {
        // These calls also pass num_threads = -1, yet the cutoff message is expected, so the
        // cutoff is checked first.
        EXPECT_EQ(message_of([&] { compute_neighbor_pairs_cpu(water.view(), true, true, -1, nullptr, cutoff); }),
                  "neighbor cutoff must be finite and positive");
    }
    // With a valid cutoff, the negative thread count is what is reported.
    EXPECT_EQ(message_of([&] { compute_neighbor_pairs_cpu(water.view(), true, true, -1, nullptr, 2.0); }),
              "num_threads must be non-negative");
}

// The thread count only picks how the neighbor list is filled: 0, 1 and 3
// give identical results.
TEST(HostCalculators, ThreadCountModesAgree) {
    const HostBatchArrays& batch = system_named("batch").batch;
    for (const std::int32_t kind : {0, 2, 3}) {
        LocalDescriptorParameters p = small_parameters();
        // One thread is the reference. 0 and 3 must reproduce it bit for bit (EXPECT_EQ on
        // doubles, no tolerance).
        p.num_threads = 1;
        const std::vector<double> one = local_rows(batch, p, kind);
        for (const std::int32_t threads : {0, 3}) {
            p.num_threads = threads;
            EXPECT_EQ(local_rows(batch, p, kind), one) << "kind " << kind << " threads " << threads;
        }
    }
    LocalDescriptorParameters p = small_parameters();
    p.num_threads = 1;
    const HostPairExpansion one = compute_spherical_expansion_cpu(batch.view(), p, nullptr);
    p.num_threads = 0;
    EXPECT_EQ(compute_spherical_expansion_cpu(batch.view(), p, nullptr).values, one.values);
    // Arguments after the view are: full list (false = half), include own pair, thread count,
    // control and cutoff, as the EdgeCases test shows.
    const HostNeighborPairs pairs_one = compute_neighbor_pairs_cpu(batch.view(), false, true, 1, nullptr, 3.0);
    for (const std::int32_t threads : {0, 3}) {
        const HostNeighborPairs pairs = compute_neighbor_pairs_cpu(batch.view(), false, true, threads, nullptr, 3.0);
        EXPECT_EQ(pairs.records, pairs_one.records);
        EXPECT_EQ(pairs.row_offsets, pairs_one.row_offsets);
    }
}

// Progress and cancellation of every calculator that resets the control:
// an old request is cleared by the reset and the run completes; a request
// made while it runs stops it with CancelledError after the structures done
// so far; an empty handle never stops.
TEST(HostCalculators, ProgressAndCancellation) {
    const LocalDescriptorParameters p = small_parameters();
    // 5000 structures make a run long enough for the watcher thread to cancel while it is still
    // running.
    const HostBatchArrays batch = many_structures(5000);
    const std::int64_t S = batch.n_structures();
    // One buffer sized for the power spectrum is reused by the expansion, power and LODE
    // calculators.
    std::vector<double> out(static_cast<std::size_t>(batch.n_atoms() * features(p, 3)));
    const std::vector<std::pair<std::string, std::function<void(ComputeControl*)>>> calculators = {
        {"pairs", [&](ComputeControl* c) { (void)compute_neighbor_pairs_cpu(batch.view(), true, false, 0, c, 3.0); }},
        {"expansion", [&](ComputeControl* c) { compute_local_descriptors_cpu(batch.view(), p, 0, out.data(), c); }},
        {"power", [&](ComputeControl* c) { compute_local_descriptors_cpu(batch.view(), p, 3, out.data(), c); }},
        {"lode", [&](ComputeControl* c) { compute_local_descriptors_cpu(batch.view(), p, kLocalLode, out.data(), c); }},
        {"pair expansion", [&](ComputeControl* c) { (void)compute_spherical_expansion_cpu(batch.view(), p, c); }},
    };
    for (const auto& [name, run] : calculators) {
        SCOPED_TRACE(name);
        EXPECT_NO_THROW(run(nullptr));
        // A cancel made before the call must be cleared when the calculator resets the control.
        // The run then completes with completed() and total() both equal to the structure count.
        ComputeControl old_request;
        old_request.cancel();
        EXPECT_NO_THROW(run(&old_request));
        EXPECT_FALSE(old_request.cancelled());
        EXPECT_EQ(old_request.completed(), S);
        EXPECT_EQ(old_request.total(), S);

        // Cancelled mid-run: at least the three structures that triggered the request are counted,
        // and fewer than all.
        EXPECT_TRUE(cancelled_while_running([&](ComputeControl& control) {
            EXPECT_THROW(run(&control), CancelledError);
            EXPECT_TRUE(control.cancelled());
            EXPECT_GE(control.completed(), 3);
            EXPECT_LT(control.completed(), S);
            EXPECT_EQ(control.total(), S);
        }));
    }
}

// Rows of structures finished before a cancellation are complete, the rest
// stay 0; a batch without structures resets the control to 0.
TEST(HostCalculators, CancelledRunsKeepFinishedRows) {
    const LocalDescriptorParameters p = small_parameters();
    const HostBatchArrays batch = many_structures(300);
    // Uncancelled rows of 300 structures, which the partial output is compared against.
    const std::vector<double> full = local_rows(batch, p, 0);
    const std::int64_t F = features(p, 0);
    std::vector<double> out(full.size(), 0.0);
    EXPECT_TRUE(cancelled_while_running([&](ComputeControl& control) {
        EXPECT_THROW(compute_local_descriptors_cpu(batch.view(), p, 0, out.data(), &control), CancelledError);
        const std::int64_t done = control.completed();
        // offsets is a prefix sum of atoms per structure. offsets[done] is the number of atoms in
        // the first done structures, so atoms_done x F values must match exactly.
        const std::int64_t atoms_done = batch.offsets[done];
        EXPECT_EQ(std::vector<double>(out.begin(), out.begin() + atoms_done * F),
                  std::vector<double>(full.begin(), full.begin() + atoms_done * F));
        // The structures after the last one reported were skipped entirely.
        EXPECT_EQ(std::vector<double>(out.begin() + atoms_done * F, out.end()),
                  std::vector<double>(out.size() - atoms_done * F, 0.0));
    }));

    HostBatchArrays empty;
    ComputeControl control;
    // total() is set to 7 first, so the checks below show that an empty batch resets it to 0.
    control.reset(7);
    EXPECT_EQ(compute_spherical_expansion_cpu(empty.view(), p, &control).row_offsets, std::vector<std::int64_t>{0});
    EXPECT_EQ(control.total(), 0);
    // The same control is reused with the neighbor-pair calculator on the empty batch: no records
    // and a single zero offset.
    const HostNeighborPairs none = compute_neighbor_pairs_cpu(empty.view(), true, true, 0, &control, 1.0);
    EXPECT_TRUE(none.records.empty());
    EXPECT_EQ(none.row_offsets, std::vector<std::int64_t>{0});
}

TEST(HostNeighborPairs, EdgeCases) {
    const double no_cell[9] = {};
    HostBatchArrays isolated;
    isolated.add_structure(no_cell, false, {1}, std::vector<double>{0.2, 0.3, 0.4});
    // Including own pairs, the isolated atom yields one all-zero record (indices 0 and 0, zero
    // shift, vector and distance).
    HostNeighborPairs own = compute_neighbor_pairs_cpu(isolated.view(), true, true, 0, nullptr, 2.0);
    EXPECT_EQ(own.records, std::vector<double>(9, 0.0));
    // Without own pairs, no records remain, yet the structure still gets its offsets {0, 0}.
    own = compute_neighbor_pairs_cpu(isolated.view(), true, false, 0, nullptr, 2.0);
    EXPECT_TRUE(own.records.empty());
    EXPECT_EQ(own.row_offsets, (std::vector<std::int64_t>{0, 0}));

    HostBatchArrays two;
    two.add_structure(no_cell, false, {1, 1}, std::vector<double>{0, 0, 0, 1.0, 0, 0});
    // Full list: both directions. Each record is i, j, three shift components, the vector and the
    // distance. The pair exactly 1.0 apart is listed at cutoff 1.0, unlike the strict bound of the
    // spherical expansion.
    EXPECT_EQ(compute_neighbor_pairs_cpu(two.view(), true, false, 0, nullptr, 1.0).records,
              (std::vector<double>{0, 1, 0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 0, 0, -1, 0, 0, 1}));
    // Half list keeps only the i = 0, j = 1 direction.
    EXPECT_EQ(compute_neighbor_pairs_cpu(two.view(), false, false, 0, nullptr, 1.0).records,
              (std::vector<double>{0, 1, 0, 0, 0, 1, 0, 0, 1}));

    // Own images of a short cell: half list keeps those whose first non-zero
    // shift component is positive.
    const double cell[9] = {2.5, 0, 0, 0, 2.5, 0, 0, 0, 2.5};
    HostBatchArrays images;
    images.add_structure(cell, true, {1}, std::vector<double>{0.1, 0.1, 0.1});
    // In a cube of side 2.5 with cutoff 3.0, the atom's nearest own images lie at 2.5 along each
    // axis (six of them). The next images are at 2.5 x sqrt 2, about 3.54, beyond the cutoff.
    const HostNeighborPairs half = compute_neighbor_pairs_cpu(images.view(), false, false, 0, nullptr, 3.0);
    std::set<std::vector<double>> shifts;
    for (std::size_t r = 0; r < half.records.size() / 9; ++r) {
        // Record entries 2 to 4 are the cell shift of the image.
        shifts.insert(std::vector<double>(half.records.begin() + 9 * r + 2, half.records.begin() + 9 * r + 5));
    }
    EXPECT_EQ(shifts, (std::set<std::vector<double>>{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}));

    const HostNeighborPairs batch = compute_neighbor_pairs_cpu(system_named("batch").batch.view(), true, false, 0,
                                                               nullptr, 3.0);
    // One offset per structure plus the leading 0: the batch system holds five structures.
    EXPECT_EQ(batch.row_offsets.size(), 6u);
    EXPECT_EQ(static_cast<std::size_t>(batch.row_offsets.back()) * 9, batch.records.size());
}

// The LODE radial integrals are kept per thread by |k|: identical cells share
// them, a new width does not touch them, and the cache never grows beyond its
// limit however many distinct |k| a thread sees.
TEST(HostLodeCache, SharedAcrossStructuresAndBounded) {
    std::thread([] {
        // The body runs on a fresh thread so the per-thread cache starts empty, whatever earlier
        // tests did on the main thread.
        EXPECT_EQ(lode_radial_cache_size(), 0u);
        LocalDescriptorParameters p = small_parameters();
        const HostBatchArrays& one = system_named("triclinic").batch;
        (void)local_rows(one, p, kLocalLode);
        const std::size_t after_one = lode_radial_cache_size();
        EXPECT_GT(after_one, 0u);
        (void)local_rows(many_structures(3), p, kLocalLode);
        EXPECT_EQ(lode_radial_cache_size(), after_one);
        const std::vector<double> narrow = local_rows(one, p, kLocalLode);
        p.density_width = 0.3;
        // A new width changes the LODE rows but not the cache size.
        EXPECT_NE(local_rows(one, p, kLocalLode), narrow);
        EXPECT_EQ(lode_radial_cache_size(), after_one);

        // Many cells with many distinct |k| each, one radial function: the
        // limit is the entry count bound.
        p.max_radial = 0;
        p.max_angular = 0;
        p.k_cutoff = 12.0;
        // With max_radial = max_angular = 0 the bound comes out as 4096 entries.
        const std::size_t limit = lode_radial_cache_limit(0, 0);
        EXPECT_EQ(limit, 4096u);
        HostBatchArrays cells;
        std::set<double> norms;
        for (int k = 0; k < 16; ++k) {
            // Sixteen slightly different triclinic cells give distinct reciprocal lattices. With
            // k_cutoff 12 their |k| values together outnumber the limit, which the ASSERT below
            // checks so the bound is actually exercised.
            const double cell[9] = {3.0 + 0.013 * k, 0.0, 0.0, 0.4, 3.1 + 0.007 * k, 0.0, -0.3, 0.2, 3.3 - 0.011 * k};
            cells.add_structure(cell, true, {8}, std::vector<double>{0.1, 0.2, 0.3});
            for (const auto& vector : orbelix::cuda::lode_reciprocal_vectors(cell, p.k_cutoff)) {
                norms.insert(vector.norm);
            }
        }
        ASSERT_GT(norms.size(), limit);
        const std::vector<double> first = local_rows(cells, p, kLocalLode);
        EXPECT_LE(lode_radial_cache_size(), limit);
        EXPECT_GT(lode_radial_cache_size(), 0u);
        // After entries have been dropped to stay within the limit, a rerun must give rows
        // bit-identical to the first run.
        EXPECT_EQ(local_rows(cells, p, kLocalLode), first);
        EXPECT_LE(lode_radial_cache_size(), limit);
        EXPECT_EQ(lode_radial_cache_limit(31, 31), 4096u);
        // The limit shrinks for larger orders: 4096 at (31, 31) but 512 at (127, 63).
        EXPECT_EQ(lode_radial_cache_limit(127, 63), 512u);
    }).join();
}

TEST(HostRadialBasisSet, RebuildsOnlyWhatChanged) {
    LocalRadialBasisSet set;
    // A new set holds sentinel values (-1 orders, zero radius, -1 width) until rebuild is called.
    EXPECT_EQ(set.max_radial, -1);
    EXPECT_EQ(set.max_angular, -1);
    EXPECT_EQ(set.radius, 0.0);
    EXPECT_EQ(set.density_width, -1.0);
    // rebuild(max_radial, max_angular, radius) makes one basis per l from 0 to 4, each with
    // max_radial + 1 = 7 functions.
    set.rebuild(6, 4, 5.0);
    ASSERT_EQ(set.bases.size(), 5u);
    for (std::size_t l = 0; l < set.bases.size(); ++l) {
        EXPECT_EQ(set.bases[l].n_radial, 7);
        EXPECT_EQ(set.bases[l].l, static_cast<std::int32_t>(l));
        EXPECT_EQ(set.bases[l].radius, 5.0);
    }
    set.set_density_width(0.3);
    EXPECT_EQ(set.density_width, 0.3);
    EXPECT_EQ(set.bases[2].density_width, 0.3);
    const double power = set.bases[2].powers[3];
    // For l = 2, n = 3 and width 0.3: (1 / (2 x 0.09) + exponents[3])^(-(3 + 2 + 3) / 2), that is,
    // the power -4.
    EXPECT_DOUBLE_EQ(power, std::pow(1.0 / (2 * 0.09) + set.bases[2].exponents[3], -(3.0 + 2 + 3) / 2));
    set.rebuild(0, 0, 2.0);
    ASSERT_EQ(set.bases.size(), 1u);
    EXPECT_EQ(set.bases[0].n_radial, 1);
    // A rebuild puts the width back to its sentinel, so set_density_width must be called again
    // after every rebuild.
    EXPECT_EQ(set.density_width, -1.0);
    set.set_density_width(0.3);
    EXPECT_EQ(set.bases[0].density_width, 0.3);
    // A basis that cannot be built leaves the set never built.
    EXPECT_EQ(message_of([&] { set.rebuild(60, 1, 5.0); }), "radial overlap matrix is singular, lower max_radial");
    // The failed rebuild also clears the earlier (0, 0) state: orders return to -1 and no bases
    // remain.
    EXPECT_EQ(set.max_radial, -1);
    EXPECT_EQ(set.max_angular, -1);
    EXPECT_TRUE(set.bases.empty());
}
