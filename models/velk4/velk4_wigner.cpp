/*
 * Host-side evaluation of the VELK4 low-order Wigner rotation blocks. It checks the degree-2 and
 * degree-3 monomial tables, or the dense degree-2 tensor, turns edge vectors into quaternions, and
 * builds each degree's block and the 16 x 16 block-diagonal matrix of one rotation. Every block
 * routine first copies and normalizes its quaternion with the squared epsilon. D_1 is computed
 * directly, D_2 comes from the tensor when one is set and from monomials otherwise, and D_3 comes
 * from monomials. WignerLowOrderTables validates itself on construction, and the batch routines
 * loop the single-item routines after check_batch.
 */
#include "models/velk4/velk4_wigner.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "math/wigner.h"
#include "models/velk4/velk4_shapes.h"

namespace orbelix::cuda::velk4_wigner {

namespace {

// Squares in double, so a float eps of 1e-6 yields 1e-12 without rounding the product back to
// float.
double squared_epsilon(float eps) {
    return static_cast<double>(eps) * static_cast<double>(eps);
}

// Copies first so the caller's quaternion is left unchanged, because the shared
// normalize_quaternion works in place.
void normalized(const float q[4], float out[4], float eps) {
    out[0] = q[0];
    out[1] = q[1];
    out[2] = q[2];
    out[3] = q[3];
    ::orbelix::cuda::normalize_quaternion(out, squared_epsilon(eps));
}

// The checks every batch routine makes, in order, with its message prefix.
void check_batch(const void* input, const void* output, std::uint64_t count, std::int32_t num_threads,
                 const std::string& prefix) {
    // A zero count accepts null buffers but still refuses a negative thread count, so an empty
    // batch with null pointers succeeds.
    if (count == 0) {
        if (num_threads < 0) {
            throw std::invalid_argument(prefix + " num_threads must be non-negative");
        }
        return;
    }
    if (input == nullptr || output == nullptr) {
        throw std::invalid_argument(prefix + " buffer is null");
    }
    if (num_threads < 0) {
        throw std::invalid_argument(prefix + " num_threads must be non-negative");
    }
    // The count must fit a signed 64-bit value.
    if (count > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw std::invalid_argument(prefix + " edge count is too large");
    }
}

// validate_wigner_tables has checked whichever source is chosen here: the tensor's size, or the
// degree-2 monomial table.
void evaluate_l2(const WignerLowOrderTables& tables, const float q[4], float* out) {
    if (tables.l2_tensor != nullptr) {
        wigner_l2_tensor<false>(tables.l2_tensor, q, out);
    } else {
        evaluate_wigner_monomials(tables.l2_monomials, out, q[0], q[1], q[2], q[3]);
    }
}

}  // namespace

WignerLowOrderTables::WignerLowOrderTables(const float* tensor, std::uint64_t tensor_size,
                                           const WignerMonomialTable& l2, const WignerMonomialTable& l3)
    : l2_tensor(tensor), l2_tensor_size(tensor_size), l2_monomials(l2), l3_monomials(l3) {
    validate_wigner_tables(*this);
}

// The declared degree must equal the requested one and its total degree must be twice that, before
// the range check. So a degree-4 table asked for as degree 4 gets the second message. The counts
// 35 and 84 are the numbers of monomials of total degree 4 and 6 in four variables.
void validate_wigner_monomials(const WignerMonomialTable& table, std::int32_t degree) {
    if (degree != table.degree || 2 * static_cast<std::int64_t>(degree) != table.total_degree) {
        throw std::invalid_argument("invalid VELK4 Wigner monomial payload");
    }
    if (degree != 2 && degree != 3) {
        throw std::invalid_argument("VELK4 low-order Wigner degree must be 2 or 3");
    }
    const std::uint64_t expected = degree == 2 ? 35 : 84;
    if (table.monomial_count != expected || table.exponents == nullptr || table.coefficients == nullptr) {
        throw std::invalid_argument("invalid VELK4 Wigner monomial payload");
    }
    const std::int64_t total = 2 * static_cast<std::int64_t>(degree);
    // Each monomial's four exponents must lie in [0, 2 * degree] and sum to it exactly. For degree
    // 3, {2, 1, 3, 0} passes, {7, 0, 0, 0} is out of range and {1, 1, 1, 1} has the wrong degree.
    for (std::uint64_t n = 0; n < table.monomial_count; ++n) {
        std::int64_t sum = 0;
        for (int v = 0; v < 4; ++v) {
            const std::int64_t e = table.exponents[4 * n + static_cast<std::uint64_t>(v)];
            if (e < 0 || e > total) {
                throw std::invalid_argument("VELK4 Wigner exponent is out of range");
            }
            sum += e;
        }
        if (sum != total) {
            throw std::invalid_argument("VELK4 Wigner exponent has incorrect degree");
        }
    }
}

// A set tensor skips the degree-2 monomial checks but must hold exactly 25 x 4^4 = 6400 values.
// The degree-3 table is checked in both cases.
void validate_wigner_tables(const WignerLowOrderTables& tables) {
    if (tables.l2_tensor == nullptr) {
        validate_wigner_monomials(tables.l2_monomials, 2);
    } else if (tables.l2_tensor_size != velk4::kWignerL2TensorSize) {
        throw std::invalid_argument("invalid VELK4 Wigner l=2 tensor payload");
    }
    validate_wigner_monomials(tables.l3_monomials, 3);
}

void evaluate_wigner_monomials(const WignerMonomialTable& table, float* out, float w, float x, float y, float z) {
    const float q[4] = {w, x, y, z};
    wigner_monomials<false>(table.coefficients, table.exponents, static_cast<int>(table.monomial_count),
                            table.degree, q, out);
}

void wigner_l2_from_tensor(const float* tensor, float* out, float w, float x, float y, float z) {
    const float q[4] = {w, x, y, z};
    wigner_l2_tensor<false>(tensor, q, out);
}

void normalize_quaternion(const float q[4], float out[4], float eps) {
    normalized(q, out, eps);
}

// The direction is divided by the caller's r, so it is a unit vector only when r is the vector's
// length.
void edge_quaternion(float x, float y, float z, float r, float out[4], float eps) {
    smooth_edge_quaternion(x / r, y / r, z / r, squared_epsilon(eps), out);
}

void edge_quaternion(const float vector[3], float out[4], float eps) {
    const float x = vector[0];
    const float y = vector[1];
    const float z = vector[2];
    // Padding with eps squared keeps r above zero for a zero vector. For (3, 4, 0) r is about 5
    // and the direction (0.6, 0.8, 0).
    const float r = std::sqrt(x * x + y * y + z * z + eps * eps);
    edge_quaternion(x, y, z, r, out, eps);
}

void edge_quaternion(const float vector[3], float distance, float out[4], float eps) {
    // Uses the caller's distance instead of recomputing the norm, padded the same way.
    const float r = std::sqrt(distance * distance + eps * eps);
    edge_quaternion(vector[0], vector[1], vector[2], r, out, eps);
}

// A zero count allows a null output; the block routines always pass a non-zero count.
void require_output(const void* pointer, std::uint64_t count, const char* what) {
    if (count != 0 && pointer == nullptr) {
        throw std::invalid_argument(std::string(what) + " output is null");
    }
}

void wigner_l1_block(const float q[4], float* out, float eps) {
    require_output(out, 9, "VELK4 l=1 block");
    float n[4];
    normalized(q, n, eps);
    wigner_l1(n, out);
}

// Row-major rotation matrix of the normalized quaternion (w, x, y, z). The identity quaternion (1,
// 0, 0, 0) gives ones on the diagonal and zeros elsewhere.
void quaternion_rotation_matrix(const float q[4], float* out, float eps) {
    require_output(out, 9, "VELK4 rotation matrix");
    float n[4];
    normalized(q, n, eps);
    const float w = n[0];
    const float x = n[1];
    const float y = n[2];
    const float z = n[3];
    out[0] = 1.0f - 2.0f * (y * y + z * z);
    out[1] = 2.0f * (x * y - w * z);
    out[2] = 2.0f * (x * z + w * y);
    out[3] = 2.0f * (x * y + w * z);
    out[4] = 1.0f - 2.0f * (z * z + x * x);
    out[5] = 2.0f * (y * z - w * x);
    out[6] = 2.0f * (x * z - w * y);
    out[7] = 2.0f * (y * z + w * x);
    out[8] = 1.0f - 2.0f * (x * x + y * y);
}

// Validates against the table's own degree, so only consistency and exponent ranges are checked.
// The output is (2l+1)^2 values, 49 for degree 3.
void wigner_monomial_block(const float q[4], const WignerMonomialTable& table, float* out, float eps) {
    validate_wigner_monomials(table, table.degree);
    const std::uint64_t size = 2 * static_cast<std::uint64_t>(table.degree) + 1;
    require_output(out, size * size, "VELK4 Wigner monomial block");
    float n[4];
    normalized(q, n, eps);
    evaluate_wigner_monomials(table, out, n[0], n[1], n[2], n[3]);
}

void wigner_l2_block(const WignerLowOrderTables& tables, const float q[4], float* out, float eps) {
    require_output(out, 25, "VELK4 l=2 block");
    float n[4];
    normalized(q, n, eps);
    evaluate_l2(tables, n, out);
}

void wigner_l3_block(const WignerLowOrderTables& tables, const float q[4], float* out, float eps) {
    require_output(out, 49, "VELK4 l=3 block");
    float n[4];
    normalized(q, n, eps);
    evaluate_wigner_monomials(tables.l3_monomials, out, n[0], n[1], n[2], n[3]);
}

// The result is a row-major 16 x 16 matrix whose blocks sit on the diagonal starting at l^2: 0, 1,
// 4 and 9. For example, D_2 entry (i, j) goes to 16 * (4 + i) + 4 + j. The memset leaves every
// value off the blocks at zero.
void low_order_wigner_blocks(const WignerLowOrderTables& tables, const float q[4], float* out, float eps) {
    require_output(out, velk4::kLowOrderBlockValues, "VELK4 low-order Wigner blocks");
    float n[4];
    normalized(q, n, eps);
    float d1[9];
    float d2[25];
    float d3[49];
    wigner_l1(n, d1);
    evaluate_l2(tables, n, d2);
    evaluate_wigner_monomials(tables.l3_monomials, d3, n[0], n[1], n[2], n[3]);
    std::memset(out, 0, velk4::kLowOrderBlockValues * sizeof(float));
    // The degree-0 block is the constant 1.
    out[0] = 1.0f;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            out[16 * (1 + i) + 1 + j] = d1[3 * i + j];
        }
    }
    for (int i = 0; i < 5; ++i) {
        for (int j = 0; j < 5; ++j) {
            out[16 * (4 + i) + 4 + j] = d2[5 * i + j];
        }
    }
    for (int i = 0; i < 7; ++i) {
        for (int j = 0; j < 7; ++j) {
            out[16 * (9 + i) + 9 + j] = d3[7 * i + j];
        }
    }
}

// Quaternion e is read at 4 * e, and its 256-value matrix is written at 256 * e.
void low_order_wigner_blocks_batch(const WignerLowOrderTables& tables, const float* quaternions, std::uint64_t count,
                                   float* out, std::int32_t num_threads, float eps) {
    check_batch(quaternions, out, count, num_threads, "VELK4 Wigner batch");
    for (std::uint64_t e = 0; e < count; ++e) {
        low_order_wigner_blocks(tables, quaternions + 4 * e, out + velk4::kLowOrderBlockValues * e, eps);
    }
}

void edge_quaternion_batch(const float* vectors, std::uint64_t count, float* out, std::int32_t num_threads,
                           float eps) {
    check_batch(vectors, out, count, num_threads, "VELK4 edge quaternion");
    for (std::uint64_t e = 0; e < count; ++e) {
        edge_quaternion(vectors + 3 * e, out + 4 * e, eps);
    }
}

}  // namespace orbelix::cuda::velk4_wigner
