// Host pieces of the rotational descriptors that have no Python path of
// their own: the Clebsch-Gordan coefficients and the ten flat coupling
// tables against the NumPy reference (exact rationals, its own table
// builder), the SO3 radial table and the Jacobi inverse square root against
// the reference, and the bispectrum driver without a cache (per-call tables)
// against the cached path.
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "descriptors/rotational/clebsch_gordan_tables.h"
#include "descriptors/rotational/rotational.h"
#include "descriptors/rotational/rotational_cache.h"
#include "runtime/device_batch.h"
#include "runtime/execution_context.h"
#include "tests/cpp/support.h"

namespace py = pybind11;
using namespace orbelix::cuda;
using test_support::to_vector;

namespace {

py::module_& reference() {
    return test_support::python_tests_module("ref_rotational");
}

}  // namespace

// The loops run over doubled indices, stepping by 2: with j1 = 3 the projection a takes -3, -1, 1,
// 3. Only j2 <= j1 is visited, so each unordered pair of j1 and j2 is compared in one order only.
// Only the largest absolute deviation is kept, so a failure reports that value and not which
// coefficient gave it.
TEST(RotationalTables, ClebschGordanMatchesExactRationals) {
    double worst = 0.0;
    for (int j1 = 0; j1 <= kBispectrumMaxOrder; ++j1) {
        for (int j2 = 0; j2 <= j1; ++j2) {
            for (int j = j1 - j2; j <= j1 + j2; j += 2) {
                for (int a = -j1; a <= j1; a += 2) {
                    for (int b = -j2; b <= j2; b += 2) {
                        // Every coefficient makes one call into the embedded interpreter, so this
                        // loop costs about as much as the number of index tuples up to
                        // kBispectrumMaxOrder.
                        const double expected = reference().attr("clebsch_gordan")(j1, a, j2, b, j).cast<double>();
                        worst = std::max(worst, std::fabs(clebsch_gordan(j1, a, j2, b, j) - expected));
                    }
                }
            }
        }
    }
    EXPECT_LT(worst, 1e-14);
    // With doubled arguments this is j1 = j2 = 1/2, m1 = 1/2, m2 = -1/2, J = 1, whose coefficient
    // is 1/sqrt(2).
    EXPECT_NEAR(clebsch_gordan(1, 1, 1, -1, 2), 1.0 / std::sqrt(2.0), 1e-15);
    // Here a + b = 4, so the coupled projection is 2 while j = 2 allows at most 1; the function
    // must return exactly zero for such a tuple.
    EXPECT_EQ(clebsch_gordan(2, 2, 2, 2, 2), 0.0);  // m = 2 > j / 2
}

TEST(RotationalTables, FlatTablesEqualTheReferenceBuilder) {
    // J is passed as twojmax, diagonal selects which (j1, j2, j) triples the builder keeps, and lb
    // switches between the LBispectrum and SNAP couplings, as the kind chosen below shows.
    struct Key {
        int J;
        int diagonal;
        bool lb;
    };
    const std::vector<Key> keys = {{0, 3, false}, {1, 3, false}, {3, 2, true},  {4, 1, true},
                                   {6, 3, false}, {7, 0, true},  {10, 3, false}, {10, 0, true}};
    for (const Key& key : keys) {
        // The C++ builder's output goes through flatten_bispectrum_coupling, and the result is
        // compared field by field with the dict the Python builder returns for the same key.
        const BispectrumTables tables = flatten_bispectrum_coupling(build_bispectrum_coupling(key.J, key.diagonal, key.lb));
        const py::dict expected = reference().attr("coupling_tables")(key.J, key.diagonal, key.lb);
        const std::string where = "J " + std::to_string(key.J) + " diagonal " + std::to_string(key.diagonal);
        // Index and offset tables, and projection_scales, must match exactly; only the two
        // coefficient tables further down get a 1e-14 tolerance.
        EXPECT_EQ(tables.z_offsets, to_vector<std::int64_t>(expected["z_offsets"])) << where;
        EXPECT_EQ(tables.inner_offsets, to_vector<std::int64_t>(expected["inner_offsets"])) << where;
        EXPECT_EQ(tables.first_indices, to_vector<std::int64_t>(expected["first_indices"])) << where;
        EXPECT_EQ(tables.second_indices, to_vector<std::int64_t>(expected["second_indices"])) << where;
        EXPECT_EQ(tables.projection_offsets, to_vector<std::int64_t>(expected["projection_offsets"])) << where;
        EXPECT_EQ(tables.projection_u_indices, to_vector<std::int64_t>(expected["projection_u_indices"])) << where;
        EXPECT_EQ(tables.projection_z_indices, to_vector<std::int64_t>(expected["projection_z_indices"])) << where;
        EXPECT_EQ(tables.projection_scales, to_vector<double>(expected["projection_scales"])) << where;
        // Each pair holds a pointer to a coefficient table and the dict key of its reference, so
        // one loop checks both tables.
        for (const auto& [got, name] : {std::pair{&tables.outer_coefficients, "outer_coefficients"},
                                        std::pair{&tables.cg_coefficients, "cg_coefficients"}}) {
            const auto want = to_vector<double>(expected[name]);
            ASSERT_EQ(got->size(), want.size()) << where << " " << name;
            for (std::size_t k = 0; k < want.size(); ++k) {
                EXPECT_NEAR((*got)[k], want[k], 1e-14) << where << " " << name << " " << k;
            }
        }
        // Only LBispectrum keys and even-J keys are checked against the feature count; lmax is J /
        // 2, so J = 10 gives lmax 5.
        if (key.lb || key.J % 2 == 0) {
            RotationalParams p;
            p.kind = key.lb ? kRotationalLBispectrum : kRotationalSNAP;
            p.lmax = key.J / 2;
            p.twojmax = key.J;
            p.diagonal = key.diagonal;
            // projection_offsets has one entry more than there are projection segments, so its
            // size minus one must equal the number of features.
            EXPECT_EQ(rotational_feature_count(p),
                      static_cast<std::int64_t>(tables.projection_offsets.size()) - 1)
                << where;
        }
    }
    // The smallest case spelled out.
    const BispectrumTables zero = flatten_bispectrum_coupling(build_bispectrum_coupling(0, 3, false));
    // With J = 0 there is a single z entry (offsets 0 to 1), a single projection scale of 0.5 and
    // a single Clebsch-Gordan coefficient of 1.
    EXPECT_EQ(zero.z_offsets, (std::vector<std::int64_t>{0, 1}));
    EXPECT_EQ(zero.projection_scales, (std::vector<double>{0.5}));
    EXPECT_EQ(zero.cg_coefficients, (std::vector<double>{1.0}));
}

TEST(RotationalTables, So3RadialTableAndOverlapRootMatchTheReference) {
    // For {3, 3} the quadrature has 10 * 7 = 70 points, and values holds 4 rows of 70: rows 0 to 2
    // hold the radial functions and row 3 holds the radii of the nodes.
    for (const auto& [nmax, lmax] : std::vector<std::pair<int, int>>{{1, 0}, {3, 3}, {6, 2}, {8, 8}}) {
        const double rcut = 3.7;
        const double alpha = 0.8;
        const So3RadialTable table = so3_radial_quadrature(nmax, lmax, rcut);
        const int Q = table.quadrature_points;
        ASSERT_EQ(Q, 10 * (nmax + lmax + 1));
        ASSERT_EQ(table.values.size(), static_cast<std::size_t>(nmax + 1) * Q);
        // The reference table carries exp(-alpha r_q^2), which the device
        // applies with the pair's Gaussian.
        const py::tuple expected = reference().attr("so3_radial_table")(nmax, lmax, rcut, alpha);
        // Element 0 of the reference tuple is turned into nested Python lists with numpy, so it
        // can be cast to a vector of rows.
        const auto T = py::module_::import("numpy").attr("asarray")(expected[0]).attr("tolist")()
                           .cast<std::vector<std::vector<double>>>();
        // Element 1 of what chebyshev_nodes returns gives the reference radii of the quadrature
        // nodes.
        const auto nodes = to_vector<double>(reference().attr("chebyshev_nodes")(nmax, lmax, rcut)[py::int_(1)]);
        double largest = 0.0;
        for (const auto& row : T) {
            for (double v : row) {
                largest = std::max(largest, std::fabs(v));
            }
        }
        // The tolerance scales with the largest magnitude in the reference table, and it is looser
        // for nmax >= 8.
        const double tolerance = nmax >= 8 ? 1e-6 : 1e-11;
        for (int n = 0; n < nmax; ++n) {
            for (int q = 0; q < Q; ++q) {
                // Row nmax is read as the radius of node q, so each node is checked once per n,
                // against the reference and within 1e-14 * rcut.
                const double r = table.values[static_cast<std::size_t>(nmax) * Q + q];
                EXPECT_NEAR(r, nodes[q], 1e-14 * rcut);
                // The C++ table omits the Gaussian factor, so the test multiplies in exp(-alpha
                // r^2) before comparing with the reference row.
                EXPECT_NEAR(table.values[n * Q + q] * std::exp(-alpha * r * r), T[n][q], tolerance * largest)
                    << "nmax " << nmax << " n " << n << " q " << q;
            }
        }
    }
    // The Jacobi inverse square root against the reference's, and its refusal.
    py::object overlap = reference().attr("so3_overlap")(8);
    const auto S = to_vector<double>(overlap.attr("ravel")());
    // S is the 8 x 8 overlap matrix flattened in numpy's row-major order, and W comes back in the
    // same layout, so the two vectors are compared entry by entry.
    const auto W = inverse_sqrt_overlap(S, 8);
    const auto expected = to_vector<double>(reference().attr("inverse_sqrt_jacobi")(overlap).attr("ravel")());
    for (std::size_t k = 0; k < W.size(); ++k) {
        // The bound has a relative part of 1e-9 and an absolute part of 1e-6, so entries near zero
        // are not held to relative precision.
        EXPECT_NEAR(W[k], expected[k], 1e-9 * std::fabs(expected[k]) + 1e-6);
    }
    // A 0 x 0 matrix gives an empty result and does not throw.
    EXPECT_TRUE(inverse_sqrt_overlap({}, 0).empty());
    // [[1, 2], [2, 1]] has eigenvalues 3 and -1, so the function has to throw, with exactly this
    // message.
    EXPECT_EQ(test_support::message_of([] { (void)inverse_sqrt_overlap({1.0, 2.0, 2.0, 1.0}, 2); }),
              "SO3 radial overlap matrix is not positive definite");
}

#if defined(ORBELIX_DEVICE_HOST)
// The fixture's leak checks run after the body, which is why the test releases the graph and the
// batch and resets the context itself before it ends.
class RotationalDriver : public test_support::LeakCheckedTest {};

TEST_F(RotationalDriver, PerCallTablesGiveTheCachedResult) {
    auto context = std::make_unique<ExecutionContext>(0);
    test_support::HostBatchArrays hb;
    // The cell is a row-major 3 x 3 matrix; the four atoms have twelve coordinates, three for each
    // atom.
    const double cell[9] = {2.9, 0.0, 0.0, 0.3, 3.1, 0.0, -0.2, 0.1, 3.3};
    hb.add_structure(cell, true, {1, 6, 8, 6}, {0.1, 0.2, 0.3, 1.4, 0.9, 1.1, 2.6, 2.5, 0.4, 0.4, 2.2, 2.9});
    const StructureBatchView view = hb.view();
    DeviceBatch batch;
    NeighborGraph graph;
    upload_batch(batch, *context, view);
    DeviceCall call{*context, batch, graph, view};
    RotationalSetup setup;
    setup.name = "LBispectrum";
    setup.params.kind = kRotationalLBispectrum;
    setup.params.nmax = 1;
    setup.params.twojmax = 6;
    setup.params.diagonal = 0;
    setup.params.rfac0 = 0.99363;
    setup.params.normalize_U = true;
    // The feature count comes from kind, twojmax and diagonal, so it is taken once those are set;
    // rcutfac is set after it.
    setup.feature_count = rotational_feature_count(setup.params);
    setup.weights = {0.7, 1.2, 0.9, 1.2};
    setup.radii = {1.0, 1.5, 1.4, 1.5};
    setup.params.rcutfac = 1.1;
    // The graph cutoff is twice the largest radius times rcutfac: 2 * 1.5 * 1.1 = 3.3.
    setup.graph_cutoff = 2.0 * 1.5 * 1.1;
    // A null cache makes compute_rotational build its tables inside the call; the cached result
    // must equal it bit for bit, since the vectors are compared with ==.
    const HostOutput per_call = compute_rotational(call, setup, nullptr);
    {
        // The cache lives only inside this block, so it is destroyed before the graph and the
        // batch are released.
        RotationalCache cache;
        const HostOutput cached = compute_rotational(call, setup, &cache);
        EXPECT_EQ(std::vector<double>(per_call.values.begin(), per_call.values.end()),
                  std::vector<double>(cached.values.begin(), cached.values.end()));
        // With twojmax 6 and diagonal 0 the LBispectrum has 64 columns.
        EXPECT_EQ(per_call.cols, 64);
    }
    graph.release();
    batch.release();
    context.reset();
}
#endif
