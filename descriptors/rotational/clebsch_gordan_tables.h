// Clebsch-Gordan coupling of the hyperspherical harmonics U_j (two-j
// convention: j is twice the angular momentum, 0 .. J with J <= 10), built on
// the host once per (J, triple selection) and flattened into the ten arrays
// the bispectrum kernel walks.
//
// U layout: block j (a (j + 1) x (j + 1) complex matrix, row mb, column ma)
// starts at j (j + 1)(2j + 1) / 6; element (mb, ma) at start + mb (j + 1) + ma.
#pragma once

#include <cstdint>
#include <vector>

namespace orbelix::cuda {

// Largest expansion order J.
constexpr int kBispectrumMaxOrder = 10;
// Complex elements of the U layout for J: (J + 1)(J + 2)(2J + 3) / 6.
constexpr int bispectrum_u_size(int J) { return (J + 1) * (J + 2) * (2 * J + 3) / 6; }
// Start of block j in the U layout.
constexpr int bispectrum_u_block(int j) { return j * (j + 1) * (2 * j + 1) / 6; }

struct BispectrumInnerTerm {
    std::int64_t first_index;   // U index of a j1 element
    std::int64_t second_index;  // U index of a j2 element
    double cg;
};

struct BispectrumOuterTerm {
    double coefficient;
    std::vector<BispectrumInnerTerm> inner;
};

struct BispectrumProjectionTerm {
    std::int64_t u_index;  // U index of a j element
    std::int64_t z_index;  // Z element of the triple
    double scale;          // 1.0, or 0.5 for the centre of an even j
};

struct BispectrumTriple {
    std::int32_t j1;
    std::int32_t j2;
    std::int32_t j;
    // Z elements (mb = 0 .. j / 2 outer, ma = 0 .. j inner), each a list of
    // outer terms.
    std::vector<std::vector<BispectrumOuterTerm>> z_elements;
    std::vector<BispectrumProjectionTerm> projection;
};

struct BispectrumCoupling {
    std::int32_t J = 0;
    std::vector<std::int64_t> u_block_offsets;
    std::vector<BispectrumTriple> triples;
};

// The ten flat arrays, in upload and kernel order.
struct BispectrumTables {
    std::vector<std::int64_t> z_offsets;
    std::vector<std::int64_t> inner_offsets;
    std::vector<double> outer_coefficients;
    std::vector<std::int64_t> first_indices;
    std::vector<std::int64_t> second_indices;
    std::vector<double> cg_coefficients;
    std::vector<std::int64_t> projection_offsets;
    std::vector<std::int64_t> projection_u_indices;
    std::vector<std::int64_t> projection_z_indices;
    std::vector<double> projection_scales;
};

// <j1/2, a/2; j2/2, b/2 | j/2, (a + b)/2> by Racah's formula; a and b are
// twice the magnetic numbers.
double clebsch_gordan(int j1, int a, int j2, int b, int j);

// The (j1, j2, j) triples of one feature each, in feature order:
// LBispectrum with diagonal 2 takes (t, t, t), t = 0 .. J; otherwise j1 =
// 0 .. J, j2 = 0 .. j1, j = j1 - j2 .. min(J, j1 + j2) step 2, kept when
// j >= j1 (SO4, SNAP; LBispectrum diagonal 3), j1 = j2 (diagonal 1) or
// always (diagonal 0).
struct BispectrumTripleIndex {
    std::int32_t j1;
    std::int32_t j2;
    std::int32_t j;
};
std::vector<BispectrumTripleIndex> bispectrum_triples(int J, int diagonal, bool is_lbispectrum);

BispectrumCoupling build_bispectrum_coupling(int J, int diagonal, bool is_lbispectrum);
void add_triple(BispectrumCoupling& coupling, int j1, int j2, int j);
BispectrumTables flatten_bispectrum_coupling(const BispectrumCoupling& coupling);

}  // namespace orbelix::cuda
