// The host Wigner-block routines of VELK4: table validation and its
// messages, output and batch checks, identities, and agreement with the
// NumPy reference (tests/python/ref_velk4.py) and the device's frame.
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/numpy.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "math/wigner.h"
#include "models/velk4/velk4_wigner.h"
#include "tests/cpp/support.h"

namespace py = pybind11;
using namespace orbelix::cuda;
using namespace orbelix::cuda::velk4_wigner;
using test_support::to_numpy;
using test_support::to_vector;

namespace {

// The eps argument passed to every routine below.
constexpr float kEps = 1e-7f;

// The tables are converted once to contiguous float32 or int64 arrays so to_vector can read them
// flat. The blocks and quaternions helpers take flat arrays and return flat float64 arrays.
py::dict& scope() {
    static py::dict& globals = test_support::python_tests_namespace(R"(
import numpy as np
import ref_velk4 as ref
l2_tensor, l3_coefficients, l3_exponents = ref.wigner_payload_tables()
c2, e2 = ref._wigner_polynomial(2)
flat = lambda a, t: np.ascontiguousarray(a, dtype=t).ravel()
tables = (flat(l2_tensor, np.float32), flat(l3_coefficients, np.float32), flat(l3_exponents, np.int64),
          flat(c2, np.float32), flat(e2, np.int64))
def blocks(q):
    return flat(ref.low_order_wigner_blocks(l2_tensor, l3_coefficients, l3_exponents,
                                            np.asarray(q, np.float32).reshape(-1, 4)), np.float64)
def quaternions(v):
    return flat(ref.edge_quaternion_batch(np.asarray(v, np.float32).reshape(-1, 3)), np.float64)
)");
    return globals;
}

struct Tables {
    // Members are filled from the Python tuple in declaration order when tables() first builds the
    // object.
    std::vector<float> l2 = to_vector<float>(scope()["tables"][py::int_(0)]);
    std::vector<float> l3 = to_vector<float>(scope()["tables"][py::int_(1)]);
    std::vector<std::int64_t> l3_exponents = to_vector<std::int64_t>(scope()["tables"][py::int_(2)]);
    std::vector<float> l2_monomials = to_vector<float>(scope()["tables"][py::int_(3)]);
    std::vector<std::int64_t> l2_exponents = to_vector<std::int64_t>(scope()["tables"][py::int_(4)]);

    // These tables point into the vectors above and stay valid as long as the static object
    // returned by tables().
    WignerMonomialTable l3_table() const { return {3, 6, 84, l3_exponents.data(), l3.data()}; }
    WignerMonomialTable l2_table() const { return {2, 4, 35, l2_exponents.data(), l2_monomials.data()}; }
    // The dense form supplies the 6400-value tensor and an empty l=2 monomial table. The monomial
    // form has no tensor and supplies the l=2 monomials instead. Both share the same l=3 table.
    WignerLowOrderTables dense() const { return WignerLowOrderTables(l2.data(), 6400, {}, l3_table()); }
    WignerLowOrderTables monomial() const { return WignerLowOrderTables(nullptr, 0, l2_table(), l3_table()); }
};

// Built on first use and then shared by every test, so the Python tables are read only once.
const Tables& tables() {
    static const Tables t;
    return t;
}

TEST(Velk4Wigner, ValidatorsRefuseMalformedTables) {
    const Tables& t = tables();
    std::vector<std::int64_t> out_of_range = t.l2_exponents;
    // Puts an exponent of 5 into the degree-2 table.
    out_of_range[6] = 5;
    std::vector<std::int64_t> wrong_degree = t.l2_exponents;
    // Changes the first four exponents, one monomial's worth given four per monomial, so that
    // entry's exponents sum differently from the others.
    wrong_degree[0] = 1, wrong_degree[1] = 1, wrong_degree[2] = 1, wrong_degree[3] = 0;
    std::vector<std::int64_t> negative = t.l3_exponents;
    negative[9] = -1;
    // An otherwise well-formed table whose exponents are all 2, used only with degree 4.
    std::vector<std::int64_t> degree8(4 * 84, 2);
    struct Case {
        WignerMonomialTable table;
        std::int32_t degree;
        const char* message;
    };
    // Refusals covered: degree 4, a degree argument that disagrees with the table, a middle field
    // of 5 instead of 6, null exponents, an exponent too large, a monomial with the wrong total,
    // and a negative exponent. Each must produce exactly its message.
    const Case cases[] = {
        {{4, 8, 84, degree8.data(), t.l3.data()}, 4, "VELK4 low-order Wigner degree must be 2 or 3"},
        {{2, 4, 84, t.l3_exponents.data(), t.l3.data()}, 2, "invalid VELK4 Wigner monomial payload"},
        {{3, 6, 84, t.l3_exponents.data(), t.l3.data()}, 2, "invalid VELK4 Wigner monomial payload"},
        {{3, 5, 84, t.l3_exponents.data(), t.l3.data()}, 3, "invalid VELK4 Wigner monomial payload"},
        {{3, 6, 84, nullptr, t.l3.data()}, 3, "invalid VELK4 Wigner monomial payload"},
        {{2, 4, 35, out_of_range.data(), t.l2_monomials.data()}, 2, "VELK4 Wigner exponent is out of range"},
        {{2, 4, 35, wrong_degree.data(), t.l2_monomials.data()}, 2, "VELK4 Wigner exponent has incorrect degree"},
        {{3, 6, 84, negative.data(), t.l3.data()}, 3, "VELK4 Wigner exponent is out of range"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(test_support::message_of([&] { validate_wigner_monomials(c.table, c.degree); }), c.message);
    }
    // The real tables pass with their own degrees.
    validate_wigner_monomials(t.l2_table(), 2);
    validate_wigner_monomials(t.l3_table(), 3);

    // A 6399-value tensor is refused without a look at the (empty) monomials.
    WignerLowOrderTables bad_tensor;
    bad_tensor.l2_tensor = t.l2.data();
    bad_tensor.l2_tensor_size = 6399;
    bad_tensor.l3_monomials = t.l3_table();
    EXPECT_EQ(test_support::message_of([&] { validate_wigner_tables(bad_tensor); }),
              "invalid VELK4 Wigner l=2 tensor payload");
    // The constructor validates too. With no tensor and an empty l=2 monomial table, it is
    // refused.
    EXPECT_EQ(test_support::message_of([&] { WignerLowOrderTables(nullptr, 0, {}, t.l3_table()); }),
              "invalid VELK4 Wigner monomial payload");
    // The constructor also checks the l=3 table after accepting a full tensor.
    EXPECT_EQ(test_support::message_of([&] {
                  WignerLowOrderTables(t.l2.data(), 6400, {}, {3, 6, 84, negative.data(), t.l3.data()});
              }),
              "VELK4 Wigner exponent is out of range");
}

// Each case must fail with exactly its message. Batch calls check num_threads even when there are
// zero edges, and they refuse a 1 << 63 edge count before writing to an output buffer that is far
// too small.
TEST(Velk4Wigner, OutputAndBatchChecks) {
    const WignerLowOrderTables dense = tables().dense();
    const float q[4] = {1.0f, 0.0f, 0.0f, 0.0f};
    const std::vector<std::pair<std::function<void()>, std::string>> cases = {
        {[&] { wigner_l1_block(q, nullptr, kEps); }, "VELK4 l=1 block output is null"},
        {[&] { quaternion_rotation_matrix(q, nullptr, kEps); }, "VELK4 rotation matrix output is null"},
        {[&] { wigner_monomial_block(q, tables().l3_table(), nullptr, kEps); }, "VELK4 Wigner monomial block output is null"},
        {[&] { wigner_l2_block(dense, q, nullptr, kEps); }, "VELK4 l=2 block output is null"},
        {[&] { wigner_l3_block(dense, q, nullptr, kEps); }, "VELK4 l=3 block output is null"},
        {[&] { low_order_wigner_blocks(dense, q, nullptr, kEps); }, "VELK4 low-order Wigner blocks output is null"},
        {[&] { low_order_wigner_blocks_batch(dense, nullptr, 0, nullptr, -1, kEps); },
         "VELK4 Wigner batch num_threads must be non-negative"},
        {[&] { low_order_wigner_blocks_batch(dense, q, 1, nullptr, 0, kEps); }, "VELK4 Wigner batch buffer is null"},
        {[&] {
             float out[256];
             low_order_wigner_blocks_batch(dense, q, 1, out, -2, kEps);
         },
         "VELK4 Wigner batch num_threads must be non-negative"},
        {[&] {
             float out[4];
             low_order_wigner_blocks_batch(dense, q, std::uint64_t{1} << 63, out, 0, kEps);
         },
         "VELK4 Wigner batch edge count is too large"},
        {[&] { edge_quaternion_batch(nullptr, 0, nullptr, -1, kEps); },
         "VELK4 edge quaternion num_threads must be non-negative"},
        {[&] {
             // Non-null output but null vectors for three edges is reported as a null buffer.
             float out[12];
             edge_quaternion_batch(nullptr, 3, out, 0, kEps);
         },
         "VELK4 edge quaternion buffer is null"},
        {[&] {
             float out[4];
             edge_quaternion_batch(q, std::uint64_t{1} << 63, out, 1, kEps);
         },
         "VELK4 edge quaternion edge count is too large"},
    };
    for (const auto& [run, message] : cases) {
        EXPECT_EQ(test_support::message_of(run), message);
    }
    // Nothing to do, even with null arrays.
    low_order_wigner_blocks_batch(dense, nullptr, 0, nullptr, 0, kEps);
    edge_quaternion_batch(nullptr, 0, nullptr, 0, kEps);
}

// The random tables change only the l=2 and l=3 blocks. For the identity quaternion, every entry
// outside the diagonal blocks must be exactly zero, and the l=0 and l=1 blocks must be exactly the
// identity. The random l=2 and l=3 diagonal blocks are not checked.
TEST(Velk4Wigner, IdentitiesHoldWhateverTheTables) {
    std::vector<float> random_tensor(6400);
    std::vector<float> random_l3(4116);
    std::mt19937 rng(3);
    std::normal_distribution<float> normal;
    for (float& x : random_tensor) {
        x = normal(rng);
    }
    for (float& x : random_l3) {
        x = normal(rng);
    }
    const WignerLowOrderTables random(random_tensor.data(), 6400, {}, {3, 6, 84, tables().l3_exponents.data(), random_l3.data()});
    float out[256];
    const float unit[4] = {1.0f, 0.0f, 0.0f, 0.0f};
    low_order_wigner_blocks(random, unit, out, kEps);
    for (int i = 0; i < 16; ++i) {
        for (int j = 0; j < 16; ++j) {
            // Indices 0, 1-3, 4-8 and 9-15 belong to l = 0, 1, 2 and 3. For example, i = 5 falls
            // in block 2.
            const int bi = i == 0 ? 0 : (i < 4 ? 1 : (i < 9 ? 2 : 3));
            const int bj = j == 0 ? 0 : (j < 4 ? 1 : (j < 9 ? 2 : 3));
            if (bi != bj) {
                EXPECT_EQ(out[16 * i + j], 0.0f);
            } else if (bi <= 1) {
                EXPECT_EQ(out[16 * i + j], i == j ? 1.0f : 0.0f);
            }
        }
    }
    // A length-2 quaternion along the identity must still give exactly the identity matrix, with
    // entries 0, 4 and 8 equal to 1.
    const float doubled[4] = {2.0f, 0.0f, 0.0f, 0.0f};
    float r[9];
    quaternion_rotation_matrix(doubled, r, kEps);
    for (int t = 0; t < 9; ++t) {
        EXPECT_EQ(r[t], t % 4 == 0 ? 1.0f : 0.0f);
    }
}

// With exact tables the blocks are a representation: orthogonal, and the
// block of a product of rotations is the product of the blocks (so is the
// 3 x 3 rotation matrix).
TEST(Velk4Wigner, BlocksAreOrthogonalAndHomomorphic) {
    const WignerLowOrderTables dense = tables().dense();
    std::mt19937 rng(17);
    std::normal_distribution<double> normal;
    // The Hamilton product with the scalar part first. pq is formed in double from the unrounded p
    // and q, and only then rounded to float.
    const auto product = [](const double* p, const double* q, double* out) {
        out[0] = p[0] * q[0] - p[1] * q[1] - p[2] * q[2] - p[3] * q[3];
        out[1] = p[0] * q[1] + q[0] * p[1] + p[2] * q[3] - p[3] * q[2];
        out[2] = p[0] * q[2] + q[0] * p[2] + p[3] * q[1] - p[1] * q[3];
        out[3] = p[0] * q[3] + q[0] * p[3] + p[1] * q[2] - p[2] * q[1];
    };
    // Entry (i, j) of the product of two row-major n x n float matrices, summed in double.
    const auto matmul = [](const float* a, const float* b, int n, int i, int j) {
        double sum = 0.0;
        for (int k = 0; k < n; ++k) {
            sum += static_cast<double>(a[n * i + k]) * b[n * k + j];
        }
        return sum;
    };
    // The random quaternions are not normalised, so the blocks must not depend on the quaternion's
    // length.
    for (int trial = 0; trial < 12; ++trial) {
        double p[4];
        double q[4];
        double pq[4];
        for (int c = 0; c < 4; ++c) {
            p[c] = normal(rng);
            q[c] = normal(rng);
        }
        product(p, q, pq);
        const float pf[4] = {float(p[0]), float(p[1]), float(p[2]), float(p[3])};
        const float qf[4] = {float(q[0]), float(q[1]), float(q[2]), float(q[3])};
        const float pqf[4] = {float(pq[0]), float(pq[1]), float(pq[2]), float(pq[3])};
        float dp[256];
        float dq[256];
        float dpq[256];
        low_order_wigner_blocks(dense, pf, dp, kEps);
        low_order_wigner_blocks(dense, qf, dq, kEps);
        low_order_wigner_blocks(dense, pqf, dpq, kEps);
        for (int i = 0; i < 16; ++i) {
            for (int j = 0; j < 16; ++j) {
                double gram = 0.0;
                // Row i dotted with row j of D(p), which must be 1 on the diagonal and 0
                // elsewhere.
                for (int k = 0; k < 16; ++k) {
                    gram += static_cast<double>(dp[16 * i + k]) * dp[16 * j + k];
                }
                EXPECT_NEAR(gram, i == j ? 1.0 : 0.0, 1e-5) << trial << ": " << i << "," << j;
                EXPECT_NEAR(dpq[16 * i + j], matmul(dp, dq, 16, i, j), 1e-5) << trial << ": " << i << "," << j;
            }
        }
        float rp[9];
        float rq[9];
        float rpq[9];
        quaternion_rotation_matrix(pf, rp, kEps);
        quaternion_rotation_matrix(qf, rq, kEps);
        quaternion_rotation_matrix(pqf, rpq, kEps);
        for (int t = 0; t < 9; ++t) {
            EXPECT_NEAR(rpq[t], matmul(rp, rq, 3, t / 3, t % 3), 1e-5) << trial << ": " << t;
        }
    }
}

// Blocks and frames agree with the reference; the dense and monomial forms
// of D_2 agree; the single routines agree with the full matrix; and the
// distance form reproduces the device frame's double regularisation.
TEST(Velk4Wigner, BlocksAndFramesMatchTheReference) {
    std::mt19937 rng(9);
    std::normal_distribution<float> normal;
    const int count = 24;
    std::vector<float> vectors(3 * count);
    for (float& x : vectors) {
        x = 2.0f * normal(rng);
    }
    // The first two vectors point along +z and -z and must give the quaternions (1, 0, 0, 0) and
    // (0, 0, 1, 0), checked exactly below.
    vectors[0] = 0.0f, vectors[1] = 0.0f, vectors[2] = 1.0f;
    vectors[3] = 0.0f, vectors[4] = 0.0f, vectors[5] = -1.0f;
    std::vector<float> quaternions(4 * count);
    // Four threads here and zero in the batch call below; both counts are accepted.
    edge_quaternion_batch(vectors.data(), count, quaternions.data(), 4, kEps);
    const std::vector<double> want_q = to_vector<double>(scope()["quaternions"](to_numpy(vectors)));
    for (int t = 0; t < 4 * count; ++t) {
        EXPECT_NEAR(quaternions[t], want_q[t], 1e-6) << t;
    }
    EXPECT_EQ(std::vector<float>(quaternions.begin(), quaternions.begin() + 8),
              (std::vector<float>{1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f}));

    const WignerLowOrderTables dense = tables().dense();
    const WignerLowOrderTables monomial = tables().monomial();
    // Each edge gets a 16 x 16 matrix of 256 floats, with the l = 0 to 3 blocks on its diagonal.
    std::vector<float> out(256 * count);
    low_order_wigner_blocks_batch(dense, quaternions.data(), count, out.data(), 0, kEps);
    const std::vector<double> want = to_vector<double>(scope()["blocks"](to_numpy(quaternions)));
    for (std::size_t t = 0; t < out.size(); ++t) {
        EXPECT_NEAR(out[t], want[t], 4e-6) << t;
    }
    for (int e = 0; e < count; ++e) {
        const float* q = quaternions.data() + 4 * e;
        const float* full = out.data() + 256 * e;
        float d1[9];
        float d2[25];
        float d2m[25];
        float d3[49];
        float d3m[49];
        wigner_l1_block(q, d1, kEps);
        wigner_l2_block(dense, q, d2, kEps);
        wigner_l2_block(monomial, q, d2m, kEps);
        wigner_l3_block(dense, q, d3, kEps);
        wigner_monomial_block(q, tables().l3_table(), d3m, kEps);
        // The single-block routines must match the full matrix bit for bit. Only the monomial form
        // of D_2 is allowed to differ, by up to 2e-6.
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                EXPECT_EQ(d1[3 * i + j], full[16 * (1 + i) + 1 + j]);
            }
        }
        for (int i = 0; i < 5; ++i) {
            for (int j = 0; j < 5; ++j) {
                EXPECT_EQ(d2[5 * i + j], full[16 * (4 + i) + 4 + j]);
                EXPECT_NEAR(d2m[5 * i + j], d2[5 * i + j], 2e-6);
            }
        }
        for (int t = 0; t < 49; ++t) {
            EXPECT_EQ(d3[t], full[16 * (9 + t / 7) + 9 + t % 7]);
            // The dense l=3 block must equal the monomial routine exactly, so both paths must
            // produce identical bits from the same l=3 table.
            EXPECT_EQ(d3m[t], d3[t]);
        }
        // The device frame: r1 = sqrtf(|v|^2 + eps^2), r = sqrtf(r1^2 + eps^2).
        const float* v = vectors.data() + 3 * e;
        // The comparison below is exact, so this float arithmetic, including the order of the
        // terms in the sum, must produce the same bits as the device frame.
        const float r1 = std::sqrt(v[1] * v[1] + v[0] * v[0] + v[2] * v[2] + kEdgeEpsilon2);
        const float r = std::sqrt(r1 * r1 + kEdgeEpsilon2);
        float device[4];
        // The device form takes the direction already divided by the doubly regularised length r,
        // together with the double-precision epsilon.
        smooth_edge_quaternion(v[0] / r, v[1] / r, v[2] / r, kEdgeEpsilon2Double, device);
        float host[4];
        // The host form takes the raw vector and the once-regularised length r1, and must reach
        // the same quaternion bits.
        edge_quaternion(v, r1, host, kEps);
        for (int c = 0; c < 4; ++c) {
            EXPECT_EQ(host[c], device[c]);
        }
    }
}

}  // namespace
