// Edge frames and low-order Wigner blocks (math/wigner.h) against independent
// references: the rotation matrix of a quaternion, and the Wigner matrices of
// real spherical harmonics integrated over the sphere (tests/python/ref_velk4.py,
// wigner_exact), which know nothing of the polynomial tables.
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/numpy.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "math/wigner.h"
#include "tests/cpp/support.h"

namespace py = pybind11;
using namespace orbelix::cuda;
using test_support::to_vector;

namespace {

// Builds the Python namespace once and keeps a reference to it in a function-local static, so the
// script runs on the first call only. The script covers the imports, the flattening of the tables
// and the three helper definitions. The tables come back as one tuple of contiguous flat arrays:
// float32 for the two coefficient tables and int64 for the exponents, which is what to_vector
// reads element by element. Each helper flattens its result to doubles in row-major order.
py::dict& scope() {
    static py::dict& globals = test_support::python_tests_namespace(R"(
import numpy as np
import ref_velk4 as ref
l2_tensor, l3_coefficients, l3_exponents = ref.wigner_payload_tables()
tables = (np.ascontiguousarray(l2_tensor, dtype=np.float32).ravel(),
          np.ascontiguousarray(l3_coefficients, dtype=np.float32).ravel(),
          np.ascontiguousarray(l3_exponents, dtype=np.int64).ravel())
def exact(q):
    return np.asarray(ref.wigner_exact(ref.rotation_from_quaternion(np.asarray(q, dtype=float))), dtype=float).ravel()
def rotation(q):
    return np.asarray(ref.rotation_from_quaternion(np.asarray(q, dtype=float)), dtype=float).ravel()
def product(p, q):
    return np.asarray(ref.quaternion_product(np.asarray(p, float), np.asarray(q, float)), dtype=float).ravel()
)");
    return globals;
}

// Passes the four components as one Python tuple to the named helper and converts the flat result.
// For "exact" that is the 256 entries of the 16 x 16 reference matrix, and for "rotation" the 9
// entries of the 3 x 3 rotation, both row-major.
std::vector<double> call(const char* name, const float q[4]) {
    return to_vector<double>(scope()[name](py::make_tuple(q[0], q[1], q[2], q[3])));
}

// 16 x 16 block-diagonal matrix from the device routines (fused or plain).
template <bool Fused>
std::array<float, 256> blocks(const float q[4]) {
    // The three tables are converted once and held in statics, so every later call passes the same
    // host pointers to the device routines without going back to Python.
    static const std::vector<float> l2 = to_vector<float>(scope()["tables"][py::int_(0)]);
    static const std::vector<float> l3 = to_vector<float>(scope()["tables"][py::int_(1)]);
    static const std::vector<std::int64_t> exponents = to_vector<std::int64_t>(scope()["tables"][py::int_(2)]);
    float d1[9];
    float d2[25];
    float d3[49];
    wigner_l1(q, d1);
    wigner_l2_tensor<Fused>(l2.data(), q, d2);
    wigner_monomials<Fused>(l3.data(), exponents.data(), 84, 3, q, d3);
    // Value-initialised, so every entry outside the four diagonal blocks stays zero; entry 0 is
    // the 1 x 1 block of l = 0.
    std::array<float, 256> out{};
    out[0] = 1.0f;
    // Block l starts at row and column l*l, because the blocks before it have 1 + 3 + ... + (2l -
    // 1) = l*l rows. For l = 2 the 5 x 5 block covers indices 4 to 8, and d2[5 * i + j] lands at
    // out[16 * (4 + i) + 4 + j]. The l = 3 block ends at 9 + 6 = 15.
    for (int l = 1; l <= 3; ++l) {
        const float* d = l == 1 ? d1 : (l == 2 ? d2 : d3);
        const int size = 2 * l + 1;
        for (int i = 0; i < size; ++i) {
            for (int j = 0; j < size; ++j) {
                out[16 * (l * l + i) + l * l + j] = d[size * i + j];
            }
        }
    }
    return out;
}

// Four independent normal draws point uniformly over the unit 3-sphere once normalised, so the
// trials favour no rotation axis.
std::array<float, 4> random_unit_quaternion(std::mt19937& rng) {
    std::normal_distribution<float> normal;
    float q[4] = {normal(rng), normal(rng), normal(rng), normal(rng)};
    normalize_quaternion(q, 0.0);
    return {q[0], q[1], q[2], q[3]};
}

// The seed is fixed, so the 12 rotations are the same on every run. The fused and the plain
// template are both held to 2e-6 per entry against the reference.
TEST(MathWigner, BlocksAreTheWignerMatricesOfRealHarmonics) {
    std::mt19937 rng(5);
    for (int trial = 0; trial < 12; ++trial) {
        const std::array<float, 4> q = random_unit_quaternion(rng);
        const std::vector<double> want = call("exact", q.data());
        const std::array<float, 256> fused = blocks<true>(q.data());
        const std::array<float, 256> plain = blocks<false>(q.data());
        for (int t = 0; t < 256; ++t) {
            EXPECT_NEAR(fused[t], want[t], 2e-6) << "entry " << t;
            EXPECT_NEAR(plain[t], want[t], 2e-6) << "entry " << t;
        }
    }
}

// The blocks must compose like the rotations: the matrix of the product quaternion equals the
// matrix product of the two factors. The product is formed in Python, rounded back to float for
// the device routine, and the 16-term sums run in double. The tolerance is wider than above
// because the rounding of r and of both factors adds up.
TEST(MathWigner, BlocksFollowTheQuaternionProduct) {
    std::mt19937 rng(6);
    for (int trial = 0; trial < 8; ++trial) {
        const std::array<float, 4> p = random_unit_quaternion(rng);
        const std::array<float, 4> q = random_unit_quaternion(rng);
        const std::vector<double> pq = to_vector<double>(
            scope()["product"](py::make_tuple(p[0], p[1], p[2], p[3]), py::make_tuple(q[0], q[1], q[2], q[3])));
        const float r[4] = {static_cast<float>(pq[0]), static_cast<float>(pq[1]), static_cast<float>(pq[2]),
                            static_cast<float>(pq[3])};
        const std::array<float, 256> dp = blocks<true>(p.data());
        const std::array<float, 256> dq = blocks<true>(q.data());
        const std::array<float, 256> dr = blocks<true>(r);
        for (int i = 0; i < 16; ++i) {
            for (int j = 0; j < 16; ++j) {
                double sum = 0.0;
                for (int k = 0; k < 16; ++k) {
                    sum += static_cast<double>(dp[16 * i + k]) * dq[16 * k + j];
                }
                EXPECT_NEAR(dr[16 * i + j], sum, 1e-5) << i << "," << j;
            }
        }
    }
}

// The edge frame turns the pair direction onto +z, smoothly in the
// direction, and its m' = 0 rows are the harmonics of the direction.
TEST(MathWigner, EdgeFrameTakesTheDirectionOntoZ) {
    std::mt19937 rng(7);
    std::normal_distribution<float> normal;
    for (int trial = 0; trial < 40; ++trial) {
        float u[3] = {normal(rng), normal(rng), normal(rng)};
        // Trial 0 replaces the random draw with a direction just off -z, so the frame is also
        // checked close to the axis where the case further down expects the quaternion (0, 0, 1,
        // 0).
        if (trial == 0) {
            u[0] = 1e-4f, u[1] = -2e-4f, u[2] = -1.0f;  // next to -z
        }
        // Normalised after the override too, so both the random and the forced direction enter as
        // unit vectors in float.
        const float n = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
        for (float& x : u) {
            x /= n;
        }
        float q[4];
        smooth_edge_quaternion(u[0], u[1], u[2], kEdgeEpsilon2Double, q);
        EXPECT_NEAR(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3], 1.0, 1e-6);
        // r is row-major, so row i dotted with u is component i of R u, and the frame must send u
        // to (0, 0, 1).
        const std::vector<double> r = call("rotation", q);
        for (int i = 0; i < 3; ++i) {
            const double turned = r[3 * i] * u[0] + r[3 * i + 1] * u[1] + r[3 * i + 2] * u[2];
            EXPECT_NEAR(turned, i == 2 ? 1.0 : 0.0, 2e-6) << "trial " << trial;
        }
        float d1[9];
        wigner_l1(q, d1);
        // Entries 3, 4, 5 are row 1 of the 3 x 3 l = 1 block, its m' = 0 row, which must read
        // (u_y, u_z, -u_x).
        EXPECT_NEAR(d1[3], u[1], 2e-6);
        EXPECT_NEAR(d1[4], u[2], 2e-6);
        EXPECT_NEAR(d1[5], -u[0], 2e-6);
    }
}

TEST(MathWigner, EdgeFrameOnTheAxes) {
    struct Case {
        float u[3];
        float q[4];
    };
    // h is 1/sqrt(2) rounded to float. Each case pairs a direction on an axis with the exact
    // quaternion the frame must return, each component to within 1e-6.
    const float h = 0.70710677f;
    const Case cases[] = {
        {{0.0f, 0.0f, 1.0f}, {1.0f, 0.0f, 0.0f, 0.0f}},
        {{0.0f, 0.0f, -1.0f}, {0.0f, 0.0f, 1.0f, 0.0f}},
        {{1.0f, 0.0f, 0.0f}, {-h, 0.0f, h, 0.0f}},
    };
    for (const Case& c : cases) {
        float q[4];
        smooth_edge_quaternion(c.u[0], c.u[1], c.u[2], kEdgeEpsilon2Double, q);
        for (int v = 0; v < 4; ++v) {
            EXPECT_NEAR(q[v], c.q[v], 1e-6);
        }
    }
}

}  // namespace
