/*
 * Builds, on the host, the Clebsch-Gordan coupling tables of the bispectrum. clebsch_gordan
 * evaluates one coefficient by an alternating factorial sum read from a table made at compile
 * time. bispectrum_triples chooses the (j1, j2, j) triples. add_triple expands each triple into Z
 * elements, each a list of outer terms that pair U indices with CG weights, plus a projection onto
 * the upper half of U_j. flatten_bispectrum_coupling packs every triple into offset-indexed
 * arrays. build_bispectrum_coupling fills u_block_offsets for j = 0 .. J before any add_triple
 * call, because add_triple reads them as block starts.
 */
#include "descriptors/rotational/clebsch_gordan_tables.h"

#include <algorithm>
#include <cmath>

namespace orbelix::cuda {

namespace {

// The array sits in a struct so that the constexpr make_factorials can return it by value.
struct FactorialTable {
    double values[25];
};

constexpr FactorialTable make_factorials() {
    FactorialTable table{};
    table.values[0] = 1.0;
    for (int k = 1; k < 25; ++k) {
        table.values[k] = table.values[k - 1] * k;
    }
    return table;
}

// Computed by the compiler (the same products, rounded alike), so that no
// first use has to make it.
constexpr FactorialTable kFactorials = make_factorials();

// n! for n = 0 .. 24, exact in double up to 22!.
double factorial(int n) {
    // n is not checked, so callers keep it within 0 .. 24. With J <= 10 the largest argument
    // clebsch_gordan passes is (10 + 10 + 10) / 2 + 1 = 16.
    return kFactorials.values[n];
}

// (first index, last index, term count) of the index pairs (m1, m2) of one
// Z row or column m: m1 from m1min up, m2 from m2max down.
struct CouplingRange {
    int m1min;
    int m2max;
    int count;
};

// Every pair it yields has m1 + m2 = m + (j1 + j2 - j) / 2. Example: j1 = j2 = 1, j = 2, m = 1
// gives m1min 0, m2max 1, count 2, so the pairs are (0, 1) and (1, 0).
CouplingRange coupling_range(int m, int j1, int j2, int j) {
    CouplingRange range;
    range.m1min = std::max(0, (2 * m - j - j2 + j1) / 2);
    range.m2max = (2 * m - j - (2 * range.m1min - j1) + j2) / 2;
    range.count = std::min(j1, (2 * m - j + j2 + j1) / 2) - range.m1min + 1;
    return range;
}

}  // namespace

double clebsch_gordan(int j1, int a, int j2, int b, int j) {
    const int twice_m = j + a + b;
    // (j + a + b) / 2 is the row index of the coupled state, so it must be a whole number within 0
    // .. j.
    if (twice_m % 2 != 0 || twice_m / 2 < 0 || twice_m / 2 > j) {
        return 0.0;
    }
    // Outside the triangle or with mismatched parities no term exists.
    for (const int value : {j1 + j2 - j, j1 - j2 + j, -j1 + j2 + j, j1 + a, j1 - a, j2 + b, j2 - b}) {
        if (value < 0 || value % 2 != 0) {
            return 0.0;
        }
    }
    const int c = a + b;
    // low and high keep all six factorial arguments in the sum non-negative.
    const int low = std::max({0, -(j - j2 + a) / 2, -(j - j1 - b) / 2});
    const int high = std::min({(j1 + j2 - j) / 2, (j1 - a) / 2, (j2 + b) / 2});
    double sum = 0.0;
    for (int z = low; z <= high; ++z) {
        const double denominator = factorial(z) * factorial((j1 + j2 - j) / 2 - z) * factorial((j1 - a) / 2 - z) *
                                   factorial((j2 + b) / 2 - z) * factorial((j - j2 + a) / 2 + z) *
                                   factorial((j - j1 - b) / 2 + z);
        sum += ((z % 2 == 0) ? 1.0 : -1.0) / denominator;
    }
    const double delta = std::sqrt(factorial((j1 + j2 - j) / 2) * factorial((j1 - j2 + j) / 2) *
                                   factorial((-j1 + j2 + j) / 2) / factorial((j1 + j2 + j) / 2 + 1));
    // The factor j + 1 is 2J + 1 in the two-j convention. Example: (1, 1, 1, -1, 0) has the single
    // term z = 0 with sum 1, delta sqrt(1 / 2!) and norm 1, so the result is 1 / sqrt(2).
    const double norm = std::sqrt(factorial((j1 + a) / 2) * factorial((j1 - a) / 2) * factorial((j2 + b) / 2) *
                                  factorial((j2 - b) / 2) * factorial((j + c) / 2) * factorial((j - c) / 2) *
                                  static_cast<double>(j + 1));
    return sum * delta * norm;
}

std::vector<BispectrumTripleIndex> bispectrum_triples(int J, int diagonal, bool is_lbispectrum) {
    std::vector<BispectrumTripleIndex> triples;
    if (is_lbispectrum && diagonal == 2) {
        for (int t = 0; t <= J; ++t) {
            triples.push_back({t, t, t});
        }
        return triples;
    }
    for (int j1 = 0; j1 <= J; ++j1) {
        for (int j2 = 0; j2 <= j1; ++j2) {
            // j starts at j1 - j2 and steps by 2, so j1 + j2 + j is always even. For J = 2 without
            // LBispectrum, the kept triples are (0,0,0), (1,0,1), (1,1,2), (2,0,2) and (2,2,2).
            for (int j = j1 - j2; j <= std::min(J, j1 + j2); j += 2) {
                bool keep = j >= j1;
                if (is_lbispectrum) {
                    keep = diagonal == 0 || (diagonal == 1 && j1 == j2) || (diagonal == 3 && j >= j1);
                }
                if (keep) {
                    triples.push_back({j1, j2, j});
                }
            }
        }
    }
    return triples;
}

void add_triple(BispectrumCoupling& coupling, int j1, int j2, int j) {
    BispectrumTriple triple{j1, j2, j, {}, {}};
    // A triple with an odd sum keeps its slot in the feature order but has no Z elements and no
    // projection. Triples from bispectrum_triples never take this branch.
    if ((j1 + j2 + j) % 2 != 0) {
        coupling.triples.push_back(std::move(triple));
        return;
    }
    const std::vector<std::int64_t>& start = coupling.u_block_offsets;
    // Only the rows mb = 0 .. j / 2 are built; the projection below reads no other rows.
    for (int mb = 0; mb <= j / 2; ++mb) {
        const CouplingRange rows = coupling_range(mb, j1, j2, j);
        for (int ma = 0; ma <= j; ++ma) {
            const CouplingRange columns = coupling_range(ma, j1, j2, j);
            std::vector<BispectrumOuterTerm> element;
            for (int k = 0; k < rows.count; ++k) {
                const int mb1 = rows.m1min + k;
                const int mb2 = rows.m2max - k;
                BispectrumOuterTerm outer{clebsch_gordan(j1, 2 * mb1 - j1, j2, 2 * mb2 - j2, j), {}};
                for (int t = 0; t < columns.count; ++t) {
                    const int ma1 = columns.m1min + t;
                    const int ma2 = columns.m2max - t;
                    // These are flat U indices: block start plus row times (j + 1) plus column,
                    // following the layout of the header.
                    outer.inner.push_back({start[j1] + static_cast<std::int64_t>(j1 + 1) * mb1 + ma1,
                                           start[j2] + static_cast<std::int64_t>(j2 + 1) * mb2 + ma2,
                                           clebsch_gordan(j1, 2 * ma1 - j1, j2, 2 * ma2 - j2, j)});
                }
                element.push_back(std::move(outer));
            }
            triple.z_elements.push_back(std::move(element));
        }
    }
    // The upper half of U_j; the centre of an even j counts half.
    if (j == 0) {
        triple.projection.push_back({start[0], 0, 0.5});
    } else {
        for (int mb = 0; 2 * mb < j; ++mb) {
            for (int ma = 0; ma <= j; ++ma) {
                // local is also the position of (mb, ma) in z_elements, which runs ma = 0 .. j
                // within each mb.
                const std::int64_t local = static_cast<std::int64_t>(mb) * (j + 1) + ma;
                triple.projection.push_back({start[j] + local, local, 1.0});
            }
        }
        if (j % 2 == 0) {
            const int mb = j / 2;
            for (int ma = 0; ma < j / 2; ++ma) {
                const std::int64_t local = static_cast<std::int64_t>(mb) * (j + 1) + ma;
                triple.projection.push_back({start[j] + local, local, 1.0});
            }
            // The centre (j / 2, j / 2) is j / 2 (j + 1) + j / 2. For j = 2 the projection reads
            // locals 0, 1, 2, 3, and 4 at half weight.
            const std::int64_t centre = static_cast<std::int64_t>(j / 2) * (j + 2);
            triple.projection.push_back({start[j] + centre, centre, 0.5});
        }
    }
    coupling.triples.push_back(std::move(triple));
}

BispectrumCoupling build_bispectrum_coupling(int J, int diagonal, bool is_lbispectrum) {
    BispectrumCoupling coupling;
    coupling.J = J;
    for (int j = 0; j <= J; ++j) {
        coupling.u_block_offsets.push_back(bispectrum_u_block(j));
    }
    for (const BispectrumTripleIndex& t : bispectrum_triples(J, diagonal, is_lbispectrum)) {
        add_triple(coupling, t.j1, t.j2, t.j);
    }
    return coupling;
}

// Each offsets array starts at 0 and gains one entry per item, so n items give n + 1 offsets.
// There is one inner offset per outer term, one Z offset per Z element and one projection offset
// per triple.
BispectrumTables flatten_bispectrum_coupling(const BispectrumCoupling& coupling) {
    BispectrumTables tables;
    tables.z_offsets.push_back(0);
    tables.inner_offsets.push_back(0);
    tables.projection_offsets.push_back(0);
    // The projection z indices are local to their triple; adding the Z element count of all
    // earlier triples makes them index the flat z_offsets.
    std::int64_t z_before = 0;  // Z elements of the earlier triples
    for (const BispectrumTriple& triple : coupling.triples) {
        for (const std::vector<BispectrumOuterTerm>& element : triple.z_elements) {
            for (const BispectrumOuterTerm& outer : element) {
                tables.outer_coefficients.push_back(outer.coefficient);
                for (const BispectrumInnerTerm& inner : outer.inner) {
                    tables.first_indices.push_back(inner.first_index);
                    tables.second_indices.push_back(inner.second_index);
                    tables.cg_coefficients.push_back(inner.cg);
                }
                tables.inner_offsets.push_back(static_cast<std::int64_t>(tables.first_indices.size()));
            }
            tables.z_offsets.push_back(static_cast<std::int64_t>(tables.outer_coefficients.size()));
        }
        for (const BispectrumProjectionTerm& term : triple.projection) {
            tables.projection_u_indices.push_back(term.u_index);
            tables.projection_z_indices.push_back(term.z_index + z_before);
            tables.projection_scales.push_back(term.scale);
        }
        tables.projection_offsets.push_back(static_cast<std::int64_t>(tables.projection_u_indices.size()));
        z_before += static_cast<std::int64_t>(triple.z_elements.size());
    }
    return tables;
}

}  // namespace orbelix::cuda
