// Host Wigner-block routines of VELK4: the smooth edge quaternion and the
// low-order Wigner blocks (degrees 1 to 3) that the device's rotation kernel
// evaluates, from the same payload tables, on the CPU. They validate the
// tables, evaluate single blocks, the 16 x 16 block-diagonal matrix of one
// quaternion and batches of either. Single precision, except the quaternion
// norms (summed and rooted in double); the table sums are plain products and
// additions, so their last bits may differ from the device's fused sums.
//
// Every routine checks its arguments before it writes anything, raising
// std::invalid_argument; once those checks pass it cannot fail. The batch
// routines take a thread count only to refuse a negative one: all work runs
// on the calling thread.
#pragma once

#include <cstdint>

namespace orbelix::cuda::velk4_wigner {

// A block of degree l as a list of monomials of total degree 2l in
// (w, x, y, z): four exponents per monomial, and (2l+1)^2 x monomial_count
// coefficients (entry (i, j) owns those from (i (2l+1) + j) x count).
struct WignerMonomialTable {
    std::int32_t degree = 0;
    std::int32_t total_degree = 0;
    std::uint64_t monomial_count = 0;
    const std::int64_t* exponents = nullptr;
    const float* coefficients = nullptr;
};

// D_2 as a dense 25 x 4^4 tensor (or, when null, as monomials) and D_3 as
// monomials.
struct WignerLowOrderTables {
    const float* l2_tensor = nullptr;
    std::uint64_t l2_tensor_size = 0;
    WignerMonomialTable l2_monomials;
    WignerMonomialTable l3_monomials;

    WignerLowOrderTables() = default;
    // Copies the tables and validates them (validate_wigner_tables).
    WignerLowOrderTables(const float* l2_tensor, std::uint64_t l2_tensor_size, const WignerMonomialTable& l2_monomials,
                         const WignerMonomialTable& l3_monomials);
};

// The table is of `degree` (2 or 3), has its monomial count (35 or 84), both
// arrays, and exponents in 0 .. 2l summing to 2l for every monomial.
void validate_wigner_monomials(const WignerMonomialTable& table, std::int32_t degree);
// The l = 2 monomials when there is no tensor, else a 6400-value tensor;
// then the l = 3 monomials.
void validate_wigner_tables(const WignerLowOrderTables& tables);

// Entries of a validated table's block at the quaternion (not normalised).
void evaluate_wigner_monomials(const WignerMonomialTable& table, float* out, float w, float x, float y, float z);
// The 25 entries of D_2 from the dense tensor at the quaternion.
void wigner_l2_from_tensor(const float* tensor, float* out, float w, float x, float y, float z);

// q / (float) sqrt(w^2 + x^2 + y^2 + z^2 + eps^2), the sum in double.
void normalize_quaternion(const float q[4], float out[4], float eps);
// The smooth edge quaternion of the direction (x, y, z) / r.
void edge_quaternion(float x, float y, float z, float r, float out[4], float eps);
// From the vector alone: r = sqrtf(x^2 + y^2 + z^2 + eps^2).
void edge_quaternion(const float vector[3], float out[4], float eps);
// From the vector and its distance d: r = sqrtf(d^2 + eps^2).
void edge_quaternion(const float vector[3], float distance, float out[4], float eps);

// Raises "<what> output is null" for a null pointer with a non-zero count.
void require_output(const void* pointer, std::uint64_t count, const char* what);

// Blocks of the normalised quaternion q (four values, normalised here).
void wigner_l1_block(const float q[4], float* out, float eps);
// The 3 x 3 rotation matrix of the normalised q, row by row.
void quaternion_rotation_matrix(const float q[4], float* out, float eps);
// Validates the table against its own degree, then evaluates it.
void wigner_monomial_block(const float q[4], const WignerMonomialTable& table, float* out, float eps);
void wigner_l2_block(const WignerLowOrderTables& tables, const float q[4], float* out, float eps);
void wigner_l3_block(const WignerLowOrderTables& tables, const float q[4], float* out, float eps);
// The 16 x 16 block-diagonal matrix: 1, D_1, D_2, D_3 (q normalised once).
void low_order_wigner_blocks(const WignerLowOrderTables& tables, const float q[4], float* out, float eps);

// `count` quaternions (four floats each) to count x 256 values.
void low_order_wigner_blocks_batch(const WignerLowOrderTables& tables, const float* quaternions, std::uint64_t count,
                                   float* out, std::int32_t num_threads, float eps);
// `count` vectors (three floats each) to four floats each.
void edge_quaternion_batch(const float* vectors, std::uint64_t count, float* out, std::int32_t num_threads, float eps);

}  // namespace orbelix::cuda::velk4_wigner
