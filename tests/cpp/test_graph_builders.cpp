// Sorted and canonical neighbor graph builders against a brute force over all
// periodic images and an independent model of the canonical cell grid.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "runtime/structure_batch.h"
#include "graphs/graph_build.h"
#include "graphs/graph_request.h"
#include "math/cell.h"
#include "math/lattice_count.h"
#include "runtime/device_batch.h"
#include "runtime/cuda_check.h"
#include "runtime/execution_context.h"
#include "tests/cpp/brute_sorted_graph.h"
#include "tests/cpp/support.h"

#if defined(ORBELIX_DEVICE_HOST)
#include <cudahost/hooks.h>
#endif

namespace oc = orbelix::cuda;

namespace {

using Vec3 = std::array<double, 3>;
using Cell = std::array<double, 9>;

struct StructureInput {
    Cell cell;
    bool periodic;
    std::vector<Vec3> positions;
};

// Every atom is hydrogen.
struct HostBatch : oc::test_support::HostBatchArrays {
    explicit HostBatch(const std::vector<StructureInput>& structures) {
        for (const auto& structure : structures) {
            add_structure(structure.cell.data(), structure.periodic,
                          std::vector<std::int32_t>(structure.positions.size(), 1), structure.positions);
        }
    }
};

struct Options {
    double cutoff = 3.0;
    bool tie_break_by_shift = true;
    bool float32_vectors = false;
    bool self_pairs = false;
    bool wrap_positions = true;
    bool inclusive_cutoff = false;
    int mode = 0;
};

std::string describe(const Options& o) {
    return std::string(o.mode == 1 ? "canonical" : "sorted") + " tie=" + std::to_string(o.tie_break_by_shift) +
           " f32=" + std::to_string(o.float32_vectors) + " self=" + std::to_string(o.self_pairs) +
           " wrap=" + std::to_string(o.wrap_positions) + " incl=" + std::to_string(o.inclusive_cutoff);
}

struct Pair {
    std::int32_t j;
    std::array<std::int32_t, 3> shift;
    Vec3 vector;
    double d2;
};
using Rows = std::vector<std::vector<Pair>>;

struct GraphCopy {
    Rows rows;
    std::vector<std::int64_t> offsets;
    std::int64_t pair_count = 0;
    std::int64_t max_neighbor_count = 0;
};

// The builder entry with the request spelled out flag by flag (mode 1 is the
// canonical order, any other the sorted one).
void build_with_flags(oc::NeighborGraph& graph, oc::ExecutionContext& context, oc::DeviceBatch& batch,
                      const oc::StructureBatchView& view, bool tie_break_by_shift, bool float32_vectors,
                      double cutoff, bool self_pairs, bool wrap_positions, bool inclusive_cutoff, int mode) {
    oc::GraphRequest request;
    request.cutoff = cutoff;
    request.order = mode == 1 ? oc::GraphOrder::canonical : oc::GraphOrder::sorted;
    request.tie_break_by_shift = tie_break_by_shift;
    request.float32_vectors = float32_vectors;
    request.self_pairs = self_pairs;
    request.wrap_positions = wrap_positions;
    request.inclusive_cutoff = inclusive_cutoff;
    oc::build_neighbor_graph(graph, context, batch, view, request);
}

GraphCopy download_graph(const oc::NeighborGraph& graph, oc::ExecutionContext& context, std::int64_t n_atoms) {
    GraphCopy copy;
    copy.pair_count = graph.pair_count;
    copy.max_neighbor_count = graph.max_neighbor_count;
    const auto p = static_cast<std::size_t>(graph.pair_count);
    copy.offsets.resize(static_cast<std::size_t>(n_atoms + 1));
    std::vector<std::int32_t> neighbors(p), shifts(3 * p);
    std::vector<double> vectors(3 * p), distances(p);
    auto fetch = [&](void* dst, const void* src, std::size_t bytes) {
        if (bytes > 0) {
            oc::check_cuda(cudaMemcpyAsync(dst, src, bytes, cudaMemcpyDeviceToHost, context.stream), "test download");
        }
    };
    fetch(copy.offsets.data(), graph.offsets.data(), copy.offsets.size() * sizeof(std::int64_t));
    fetch(neighbors.data(), graph.neighbors.data(), p * sizeof(std::int32_t));
    fetch(shifts.data(), graph.shifts.data(), 3 * p * sizeof(std::int32_t));
    fetch(vectors.data(), graph.vectors.data(), 3 * p * sizeof(double));
    fetch(distances.data(), graph.distances.data(), p * sizeof(double));
    context.synchronize();
    copy.rows.resize(static_cast<std::size_t>(n_atoms));
    for (std::int64_t i = 0; i < n_atoms; ++i) {
        for (std::int64_t q = copy.offsets[i]; q < copy.offsets[i + 1] && q < graph.pair_count; ++q) {
            copy.rows[i].push_back(Pair{neighbors[q],
                                        {shifts[3 * q], shifts[3 * q + 1], shifts[3 * q + 2]},
                                        {vectors[3 * q], vectors[3 * q + 1], vectors[3 * q + 2]},
                                        distances[q]});
        }
    }
    return copy;
}

// ---- reference ----------------------------------------------------------------

Cell inverse_of(const Cell& cell) {
    Cell inverse{};
    if (!oc::invert3x3(cell.data(), inverse.data())) {
        throw std::logic_error("singular test cell");
    }
    return inverse;
}

double fractional(const double* r, const Cell& inverse, int k) {
    return (r[0] * inverse[k] + r[1] * inverse[3 + k]) + r[2] * inverse[6 + k];
}

double translation(const Cell& cell, std::int64_t a, std::int64_t b, std::int64_t c, int k) {
    return (static_cast<double>(a) * cell[k] + static_cast<double>(b) * cell[3 + k]) +
           static_cast<double>(c) * cell[6 + k];
}

// Neighbor image coordinate r + aA + bB + cC (the home image is r itself).
double image(const double* r, const Cell& cell, std::int64_t a, std::int64_t b, std::int64_t c, int k) {
    if (a == 0 && b == 0 && c == 0) {
        return r[k];
    }
    return translation(cell, a, b, c, k) + r[k];
}

Vec3 wrapped(const double* r, const Cell& cell, const Cell& inverse) {
    double u[3];
    for (int k = 0; k < 3; ++k) {
        const double value = fractional(r, inverse, k);
        u[k] = value - std::floor(value);
    }
    Vec3 out{};
    for (int k = 0; k < 3; ++k) {
        out[k] = (u[0] * cell[k] + u[1] * cell[3 + k]) + u[2] * cell[6 + k];
    }
    return out;
}

Cell cell_of(const HostBatch& hb, std::int64_t s) {
    Cell cell{};
    std::copy(hb.cells.begin() + 9 * s, hb.cells.begin() + 9 * s + 9, cell.begin());
    return cell;
}

// Every pair within the cutoff: for each pair of atoms, every image whose
// fractional offset can reach the cutoff, bounded from the atoms' actual
// fractional difference (so it holds for any unwrapped position).
Rows brute_force(const HostBatch& hb, const Options& o) {
    const bool wrap = o.mode != 1 && o.wrap_positions;
    Rows rows(static_cast<std::size_t>(hb.n_atoms()));
    const double cutoff2 = o.cutoff * o.cutoff;
    for (std::int64_t s = 0; s < hb.n_structures(); ++s) {
        const std::int64_t start = hb.offsets[s];
        const std::int64_t end = hb.offsets[s + 1];
        const bool periodic = hb.pbc[3 * s] == 1;
        const Cell cell = cell_of(hb, s);
        Cell inverse{};
        double reach[3] = {0.0, 0.0, 0.0};
        std::vector<Vec3> r(static_cast<std::size_t>(end - start));
        for (std::int64_t a = start; a < end; ++a) {
            std::copy(hb.positions.begin() + 3 * a, hb.positions.begin() + 3 * a + 3, r[a - start].begin());
        }
        if (periodic) {
            inverse = inverse_of(cell);
            for (int k = 0; k < 3; ++k) {
                reach[k] = o.cutoff * std::sqrt(inverse[k] * inverse[k] + inverse[3 + k] * inverse[3 + k] +
                                                inverse[6 + k] * inverse[6 + k]);
            }
            if (wrap) {
                for (auto& position : r) {
                    position = wrapped(position.data(), cell, inverse);
                }
            }
        }
        for (std::int64_t i = start; i < end; ++i) {
            const double* ri = r[i - start].data();
            for (std::int64_t j = start; j < end; ++j) {
                const double* rj = r[j - start].data();
                std::int64_t lo[3] = {0, 0, 0};
                std::int64_t hi[3] = {0, 0, 0};
                if (periodic) {
                    for (int k = 0; k < 3; ++k) {
                        const double du = fractional(rj, inverse, k) - fractional(ri, inverse, k);
                        lo[k] = static_cast<std::int64_t>(std::floor(-du - reach[k])) - 1;
                        hi[k] = static_cast<std::int64_t>(std::ceil(-du + reach[k])) + 1;
                    }
                }
                for (std::int64_t a = lo[0]; a <= hi[0]; ++a) {
                    for (std::int64_t b = lo[1]; b <= hi[1]; ++b) {
                        for (std::int64_t c = lo[2]; c <= hi[2]; ++c) {
                            if (i == j && a == 0 && b == 0 && c == 0 && !o.self_pairs) {
                                continue;
                            }
                            Pair pair{static_cast<std::int32_t>(j),
                                      {static_cast<std::int32_t>(a), static_cast<std::int32_t>(b),
                                       static_cast<std::int32_t>(c)},
                                      {},
                                      0.0};
                            Vec3 exact{};
                            for (int k = 0; k < 3; ++k) {
                                const double p = image(rj, cell, a, b, c, k);
                                exact[k] = p - ri[k];
                                pair.vector[k] = o.float32_vectors && o.mode != 1
                                                     ? static_cast<double>(static_cast<float>(p) -
                                                                           static_cast<float>(ri[k]))
                                                     : exact[k];
                            }
                            pair.d2 = (exact[0] * exact[0] + exact[1] * exact[1]) + exact[2] * exact[2];
                            if (o.inclusive_cutoff ? pair.d2 <= cutoff2 : pair.d2 < cutoff2) {
                                rows[i].push_back(pair);
                            }
                        }
                    }
                }
            }
        }
    }
    return rows;
}

// Order of a sorted row: squared distance, then the tie-break.
void order_sorted(Rows& rows, bool tie_break_by_shift) {
    for (auto& row : rows) {
        std::sort(row.begin(), row.end(), [&](const Pair& x, const Pair& y) {
            auto norm = [](const Pair& p) {
                return std::int64_t{p.shift[0]} * p.shift[0] + std::int64_t{p.shift[1]} * p.shift[1] +
                       std::int64_t{p.shift[2]} * p.shift[2];
            };
            if (tie_break_by_shift) {
                return std::make_tuple(x.d2, norm(x), x.shift, x.j) < std::make_tuple(y.d2, norm(y), y.shift, y.j);
            }
            return std::make_tuple(x.d2, x.j, x.shift) < std::make_tuple(y.d2, y.j, y.shift);
        });
    }
}

// Model of the canonical grid: each pair (i, j, shift) is the image entry of
// j in the structure's expansion, found in a grid cell; a row lists its pairs
// by that cell's index (z slowest, x fastest) and then by entry index (image a,
// b, c, then atom). Structures whose atoms spread over more than one cell are
// searched with positions folded into the cell; the shift of a pair then
// relates the caller's positions.
void order_canonical(Rows& rows, const HostBatch& hb, double cutoff) {
    for (std::int64_t s = 0; s < hb.n_structures(); ++s) {
        const std::int64_t start = hb.offsets[s];
        const std::int64_t end = hb.offsets[s + 1];
        if (end == start) {
            continue;
        }
        const std::int64_t atoms = end - start;
        const bool periodic = hb.pbc[3 * s] == 1;
        const Cell cell = cell_of(hb, s);
        std::int64_t n[3] = {0, 0, 0};
        std::vector<Vec3> q(static_cast<std::size_t>(atoms));
        std::vector<std::array<std::int64_t, 3>> fold(static_cast<std::size_t>(atoms), {0, 0, 0});
        for (std::int64_t a = 0; a < atoms; ++a) {
            std::copy(hb.positions.begin() + 3 * (start + a), hb.positions.begin() + 3 * (start + a) + 3,
                      q[a].begin());
        }
        if (periodic) {
            const Cell inverse = inverse_of(cell);
            bool spread = false;
            for (int k = 0; k < 3; ++k) {
                n[k] = static_cast<std::int64_t>(std::floor(
                    cutoff * std::sqrt(inverse[k] * inverse[k] + inverse[3 + k] * inverse[3 + k] +
                                       inverse[6 + k] * inverse[6 + k]) +
                    1.0));
                double lo = INFINITY, hi = -INFINITY;
                for (const auto& r : q) {
                    lo = std::min(lo, fractional(r.data(), inverse, k));
                    hi = std::max(hi, fractional(r.data(), inverse, k));
                }
                spread = spread || hi - lo > 1.0;
            }
            if (spread) {
                for (std::int64_t a = 0; a < atoms; ++a) {
                    Vec3 original = q[a];
                    for (int k = 0; k < 3; ++k) {
                        fold[a][k] = static_cast<std::int64_t>(std::floor(fractional(original.data(), inverse, k)));
                    }
                    for (int k = 0; k < 3; ++k) {
                        q[a][k] = original[k] - translation(cell, fold[a][0], fold[a][1], fold[a][2], k);
                    }
                }
            }
        }
        double lo[3], size[3];
        std::int64_t dims[3];
        for (int k = 0; k < 3; ++k) {
            double mn = q[0][k], mx = q[0][k];
            for (const auto& r : q) {
                mn = std::min(mn, r[k]);
                mx = std::max(mx, r[k]);
            }
            const double pad = periodic ? (std::fabs(cell[k]) * n[0] + std::fabs(cell[3 + k]) * n[1]) +
                                              std::fabs(cell[6 + k]) * n[2]
                                        : 0.0;
            lo[k] = (mn - pad) - 1e-10;
            const double width = (mx + pad + 1e-10) - lo[k];
            dims[k] = std::max<std::int64_t>(1, static_cast<std::int64_t>(width / cutoff));
            size[k] = std::max(width / static_cast<double>(dims[k]), cutoff);
        }
        auto cell_index = [&](const double* p, std::int64_t* c) {
            for (int k = 0; k < 3; ++k) {
                const double v = std::floor((p[k] - lo[k]) / size[k]);
                c[k] = std::max<std::int64_t>(0, std::min<std::int64_t>(static_cast<std::int64_t>(v), dims[k] - 1));
            }
        };
        for (std::int64_t i = start; i < end; ++i) {
            std::int64_t own[3];
            cell_index(q[i - start].data(), own);
            std::vector<std::pair<std::tuple<std::int64_t, std::int64_t>, Pair>> keyed;
            for (const Pair& pair : rows[i]) {
                const std::int64_t j = pair.j - start;
                std::int64_t image_shift[3];
                for (int k = 0; k < 3; ++k) {
                    image_shift[k] = pair.shift[k] - fold[i - start][k] + fold[j][k];
                    ASSERT_LE(std::llabs(image_shift[k]), n[k]) << "entry outside the scanned images";
                }
                const std::int64_t image_index =
                    ((image_shift[0] + n[0]) * (2 * n[1] + 1) + (image_shift[1] + n[1])) * (2 * n[2] + 1) +
                    (image_shift[2] + n[2]);
                double p[3];
                for (int k = 0; k < 3; ++k) {
                    p[k] = image(q[j].data(), cell, image_shift[0], image_shift[1], image_shift[2], k);
                }
                std::int64_t c[3];
                cell_index(p, c);
                for (int k = 0; k < 3; ++k) {
                    ASSERT_LE(std::llabs(c[k] - own[k]), 1) << "pair outside the neighboring cells";
                }
                keyed.push_back({{c[0] + dims[0] * (c[1] + dims[1] * c[2]), image_index * atoms + j}, pair});
            }
            std::sort(keyed.begin(), keyed.end(),
                      [](const auto& x, const auto& y) { return x.first < y.first; });
            for (std::size_t k = 0; k < keyed.size(); ++k) {
                rows[i][k] = keyed[k].second;
            }
        }
    }
}

bool same_pair(const Pair& x, const Pair& y) {
    return x.j == y.j && x.shift == y.shift && x.vector == y.vector && x.d2 == y.d2;
}

std::string show(const Pair& p) {
    return "(j=" + std::to_string(p.j) + " shift=" + std::to_string(p.shift[0]) + "," + std::to_string(p.shift[1]) +
           "," + std::to_string(p.shift[2]) + " d2=" + std::to_string(p.d2) + ")";
}

// Exact comparison of a built graph with the expected rows: first as
// multisets (clear message for a missed or extra pair), then in order.
void expect_graph(const GraphCopy& got, const Rows& expected, const std::string& label) {
    std::int64_t total = 0;
    std::int64_t largest = 0;
    ASSERT_EQ(got.offsets.size(), expected.size() + 1) << label;
    EXPECT_EQ(got.offsets[0], 0) << label;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        total += static_cast<std::int64_t>(expected[i].size());
        largest = std::max<std::int64_t>(largest, static_cast<std::int64_t>(expected[i].size()));
        ASSERT_EQ(got.offsets[i + 1], total) << label << " atom " << i;
        auto key = [](const Pair& p) { return std::make_tuple(p.j, p.shift); };
        auto a = got.rows[i];
        auto b = expected[i];
        auto by_key = [&](const Pair& x, const Pair& y) { return key(x) < key(y); };
        std::sort(a.begin(), a.end(), by_key);
        std::sort(b.begin(), b.end(), by_key);
        for (std::size_t k = 0; k < a.size(); ++k) {
            ASSERT_TRUE(same_pair(a[k], b[k])) << label << " atom " << i << ": got " << show(a[k]) << " expected "
                                               << show(b[k]);
        }
        for (std::size_t k = 0; k < a.size(); ++k) {
            ASSERT_TRUE(same_pair(got.rows[i][k], expected[i][k]))
                << label << " atom " << i << " position " << k << ": got " << show(got.rows[i][k]) << " expected "
                << show(expected[i][k]);
        }
    }
    EXPECT_EQ(got.pair_count, total) << label;
    EXPECT_EQ(got.max_neighbor_count, largest) << label;
}

// ---- fixtures -----------------------------------------------------------------

Cell cubic(double edge) { return {edge, 0, 0, 0, edge, 0, 0, 0, edge}; }

Cell random_triclinic(std::mt19937_64& rng, double edge) {
    std::uniform_real_distribution<double> tilt(-0.3, 0.3);
    Cell cell{};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            cell[3 * r + c] = edge * ((r == c ? 1.0 : 0.0) + tilt(rng));
        }
    }
    return cell;
}

Vec3 from_fractional(const Cell& cell, double u, double v, double w) {
    Vec3 r{};
    for (int k = 0; k < 3; ++k) {
        r[k] = (u * cell[k] + v * cell[3 + k]) + w * cell[6 + k];
    }
    return r;
}

StructureInput random_periodic(std::mt19937_64& rng, double edge, int atoms, double lo = 0.0, double hi = 1.0) {
    StructureInput structure{random_triclinic(rng, edge), true, {}};
    std::uniform_real_distribution<double> frac(lo, hi);
    for (int a = 0; a < atoms; ++a) {
        structure.positions.push_back(from_fractional(structure.cell, frac(rng), frac(rng), frac(rng)));
    }
    return structure;
}

StructureInput random_molecule(std::mt19937_64& rng, int atoms, double extent) {
    StructureInput structure{{0, 0, 0, 0, 0, 0, 0, 0, 0}, false, {}};
    std::uniform_real_distribution<double> coord(-extent, extent);
    for (int a = 0; a < atoms; ++a) {
        structure.positions.push_back({coord(rng), coord(rng), coord(rng)});
    }
    return structure;
}

struct Fixture {
    std::string name;
    std::vector<StructureInput> structures;
    double cutoff;
    bool unwrapped;  // positions outside the cell: the unwrapped sorted search is not expected complete
};

std::vector<Fixture> fixtures() {
    std::mt19937_64 rng(20240611);
    std::vector<Fixture> list;
    list.push_back({"triclinic, cutoff below the cell", {random_periodic(rng, 7.0, 24)}, 2.6, false});
    list.push_back({"triclinic, cutoff above the cell", {random_periodic(rng, 2.2, 3)}, 4.7, false});
    {
        StructureInput faces{random_triclinic(rng, 5.0), true, {}};
        const double f[] = {0.0, 1e-12, 0.5, 1.0 - 1e-12, 1.0 - 1e-16};
        for (double u : f) {
            faces.positions.push_back(from_fractional(faces.cell, u, 1.0 - u, u));
            faces.positions.push_back(from_fractional(faces.cell, u, 0.25, 1e-13));
        }
        list.push_back({"atoms on and near cell faces", {faces}, 2.5, false});
    }
    list.push_back({"unwrapped positions", {random_periodic(rng, 4.5, 10, -3.0, 4.0)}, 2.9, true});
    list.push_back({"unwrapped, cutoff above the cell", {random_periodic(rng, 2.0, 4, -6.0, 5.0)}, 3.3, true});
    {
        StructureInput far{cubic(10.0), true, {{0.5, 0.0, 0.0}, {29.0, 0.0, 0.0}, {-40.2, 9.9, 0.1}}};
        list.push_back({"unwrapped, atoms many cells apart", {far}, 3.0, true});
    }
    {
        // Thin cells: a skewed one whose image ranges are far wider than the
        // images within reach, and a flat one with a cutoff of a few planes.
        StructureInput skewed{{3.0, 0, 0, 0, 3.0, 0, 1.4, 1.1, 0.05}, true, {}};
        StructureInput flat{{3.0, 0, 0, 0, 3.0, 0, 0, 0, 1e-4}, true, {}};
        std::uniform_real_distribution<double> frac(0.0, 1.0);
        for (int a = 0; a < 4; ++a) {
            skewed.positions.push_back(from_fractional(skewed.cell, frac(rng), frac(rng), frac(rng)));
            flat.positions.push_back(from_fractional(flat.cell, frac(rng), frac(rng), frac(rng)));
        }
        list.push_back({"thin skewed cell", {skewed}, 1.2, false});
        list.push_back({"thin cell, cutoff of a few planes", {flat}, 3e-4, false});
    }
    {
        StructureInput shifted = random_periodic(rng, 5.0, 9, 2.0, 2.9);
        list.push_back({"whole structure two cells out, spread below one", {shifted}, 2.4, false});
    }
    {
        StructureInput empty{cubic(5.0), true, {}};
        StructureInput empty_open{{0, 0, 0, 0, 0, 0, 0, 0, 0}, false, {}};
        StructureInput lone{{0, 0, 0, 0, 0, 0, 0, 0, 0}, false, {{1.0, 2.0, 3.0}}};
        list.push_back({"mixed batch with empty structures",
                        {empty, random_periodic(rng, 6.0, 8), empty_open, random_molecule(rng, 7, 2.5), empty,
                         random_periodic(rng, 2.5, 2), lone, random_periodic(rng, 4.0, 6, -1.5, 2.5), empty_open},
                        3.1,
                        true});
    }
    return list;
}

std::vector<Options> option_table(double cutoff, bool unwrapped) {
    std::vector<Options> table;
    for (int self = 0; self < 2; ++self) {
        for (int incl = 0; incl < 2; ++incl) {
            Options canonical;
            canonical.cutoff = cutoff;
            canonical.mode = 1;
            canonical.wrap_positions = false;
            canonical.self_pairs = self;
            canonical.inclusive_cutoff = incl;
            table.push_back(canonical);
            for (int tie = 0; tie < 2; ++tie) {
                for (int f32 = 0; f32 < 2; ++f32) {
                    for (int wrap = 0; wrap < 2; ++wrap) {
                        if (unwrapped && !wrap) {
                            continue;
                        }
                        Options o;
                        o.cutoff = cutoff;
                        o.tie_break_by_shift = tie;
                        o.float32_vectors = f32;
                        o.wrap_positions = wrap;
                        o.self_pairs = self;
                        o.inclusive_cutoff = incl;
                        table.push_back(o);
                    }
                }
            }
        }
    }
    return table;
}

class GraphBuilders : public oc::test_support::StandInTest {
protected:
    void SetUp() override {
        StandInTest::SetUp();
        context = std::make_unique<oc::ExecutionContext>(0);
    }
    void TearDown() override {
        graph.release();
        batch.release();
        context.reset();
        StandInTest::TearDown();
    }

    GraphCopy build(const HostBatch& hb, const Options& o) {
        const auto view = hb.view();
        oc::upload_batch(batch, *context, view);
        build_with_flags(graph, *context, batch, view, o.tie_break_by_shift, o.float32_vectors, o.cutoff,
                                      o.self_pairs, o.wrap_positions, o.inclusive_cutoff, o.mode);
        return download_graph(graph, *context, hb.n_atoms());
    }

    Rows expected(const HostBatch& hb, const Options& o) {
        Rows rows = brute_force(hb, o);
        if (o.mode == 1) {
            order_canonical(rows, hb, o.cutoff);
        } else {
            order_sorted(rows, o.tie_break_by_shift);
        }
        return rows;
    }

    void check_fixture(const Fixture& fixture) {
        HostBatch hb(fixture.structures);
        for (const Options& o : option_table(fixture.cutoff, fixture.unwrapped)) {
            const std::string label = fixture.name + " [" + describe(o) + "]";
            expect_graph(build(hb, o), expected(hb, o), label);
            if (::testing::Test::HasFatalFailure()) {
                return;
            }
        }
    }

    // The canonical graph of a fixture with and without self pairs and an
    // inclusive cutoff, against the grid model.
    void check_canonical(const Fixture& fixture) {
        const HostBatch hb(fixture.structures);
        for (int flags = 0; flags < 4; ++flags) {
            Options o;
            o.mode = 1;
            o.wrap_positions = false;
            o.cutoff = fixture.cutoff;
            o.self_pairs = (flags & 1) != 0;
            o.inclusive_cutoff = (flags & 2) != 0;
            expect_graph(build(hb, o), expected(hb, o), fixture.name + " [" + describe(o) + "]");
            if (::testing::Test::HasFatalFailure()) {
                return;
            }
        }
    }

    std::unique_ptr<oc::ExecutionContext> context;
    oc::DeviceBatch batch{};
    oc::NeighborGraph graph{};
};

// ---- oracle tables --------------------------------------------------------------

TEST_F(GraphBuilders, MatchBruteForceOnFixtureTable) {
    for (const Fixture& fixture : fixtures()) {
        SCOPED_TRACE(fixture.name);
        check_fixture(fixture);
        if (HasFatalFailure()) {
            return;
        }
    }
}

#if defined(ORBELIX_DEVICE_HOST)
// Deferred streams run every kernel, memset and device copy only when the
// stream is synchronised, and shuffled threads start and leave barriers in a
// random order: a builder that reads results before waiting, or relies on
// thread order, fails here.
TEST_F(GraphBuilders, MatchBruteForceWithDeferredStreamsAndShuffledThreads) {
    cudahost_set_deferred(1);
    cudahost_set_shuffle(1, 7);
    cudahost_set_nan_fill_shared(1);
    const auto list = fixtures();
    for (const Fixture& fixture : {list[0], list[1], list[3], list.back()}) {
        SCOPED_TRACE(fixture.name);
        check_fixture(fixture);
        if (HasFatalFailure()) {
            return;
        }
    }
}
#endif

// ---- the brute-force scan as oracle ------------------------------------------------

// Bit-for-bit equality of two downloaded graphs: offsets, then every pair in
// row order (neighbor, shift, vector and squared distance compared as bits).
void expect_identical(const GraphCopy& got, const GraphCopy& want, const std::string& label) {
    ASSERT_EQ(got.offsets, want.offsets) << label;
    EXPECT_EQ(got.pair_count, want.pair_count) << label;
    EXPECT_EQ(got.max_neighbor_count, want.max_neighbor_count) << label;
    for (std::size_t i = 0; i < want.rows.size(); ++i) {
        ASSERT_EQ(got.rows[i].size(), want.rows[i].size()) << label << " atom " << i;
        for (std::size_t k = 0; k < want.rows[i].size(); ++k) {
            const Pair& x = got.rows[i][k];
            const Pair& y = want.rows[i][k];
            const bool same = x.j == y.j && x.shift == y.shift &&
                              std::memcmp(x.vector.data(), y.vector.data(), sizeof(Vec3)) == 0 &&
                              std::memcmp(&x.d2, &y.d2, sizeof(double)) == 0;
            ASSERT_TRUE(same) << label << " atom " << i << " position " << k << ": got " << show(x) << " expected "
                              << show(y);
        }
    }
}

// Systems where a search by cells could part from a scan of all images:
// cells far smaller than the cutoff, skewed and nearly flat cells, atoms on a
// line, unwrapped positions (searched as given when wrapping is off, where
// the scan only reaches the images of its ranges), molecules and batches
// mixing all of them with empty structures.
std::vector<Fixture> oracle_systems() {
    std::vector<Fixture> list = fixtures();
    std::mt19937_64 rng(77);
    list.push_back({"tiny cubic cell", {{cubic(0.7), true, {{0.0, 0.0, 0.0}, {0.2, 0.3, 0.1}}}}, 3.1, true});
    list.push_back({"skewed cell", {{{3.0, 0, 0, 0, 3.0, 0, 2.9, 2.9, 0.25}, true, {{0, 0, 0}, {1.0, 1.0, 0.1}}}},
                    2.7, true});
    list.push_back({"nearly flat cell", {{{3.0, 0, 0, 0, 3.0, 0, 0, 0, 0.05}, true, {{0, 0, 0}, {1.0, 1.0, 0.02}}}},
                    2.2, true});
    {
        StructureInput line{{3.0, 0, 0, 0, 2.5, 0, 0, 0, 2.5}, true, {}};
        for (int a = 0; a < 60; ++a) {
            line.positions.push_back({0.05 * a, 0.0, 0.0});
        }
        list.push_back({"atoms on a line", {line}, 2.0, true});
    }
    list.push_back({"larger triclinic cell", {random_periodic(rng, 12.0, 150)}, 3.5, false});
    list.push_back({"sheared cell, unwrapped", {random_periodic(rng, 9.0, 60, -2.0, 3.0)}, 3.0, true});
    list.push_back({"molecule", {random_molecule(rng, 60, 6.0)}, 2.5, false});
    {
        StructureInput same_point{{0, 0, 0, 0, 0, 0, 0, 0, 0}, false, {{1.0, 1.0, 1.0}, {1.0, 1.0, 1.0}, {1.0, 1.0, 1.0}}};
        list.push_back({"mixed batch of odd cells",
                        {same_point, {cubic(0.9), true, {{0.1, 0.1, 0.1}}}, random_molecule(rng, 9, 2.0),
                         {{2.0, 0, 0, 1.99, 0.05, 0, 0.3, 0.2, 1.7}, true, {{0, 0, 0}, {0.5, 0.01, 0.8}}},
                         {cubic(5.0), true, {}}, random_periodic(rng, 3.0, 7, -4.0, 5.0)},
                        2.4,
                        true});
    }
    return list;
}

TEST_F(GraphBuilders, SortedEqualsBruteForceScanBitForBit) {
    oc::NeighborGraph oracle{};
    for (const Fixture& fixture : oracle_systems()) {
        const HostBatch hb(fixture.structures);
        const auto view = hb.view();
        oc::upload_batch(batch, *context, view);
        for (int flags = 0; flags < 32; ++flags) {
            oc::GraphRequest request;
            request.cutoff = fixture.cutoff;
            request.tie_break_by_shift = (flags & 1) != 0;
            request.float32_vectors = (flags & 2) != 0;
            request.self_pairs = (flags & 4) != 0;
            request.wrap_positions = (flags & 8) != 0;
            request.inclusive_cutoff = (flags & 16) != 0;
            const std::string label = fixture.name + " [" + std::to_string(flags) + "]";
            oc::build_neighbor_graph(graph, *context, batch, view, request);
            const GraphCopy got = download_graph(graph, *context, hb.n_atoms());
            oc::graph_build::brute::build_brute_sorted_graph(oracle, *context, batch, view, request);
            const GraphCopy want = download_graph(oracle, *context, hb.n_atoms());
            expect_identical(got, want, label);
            if (HasFatalFailure()) {
                oracle.release();
                return;
            }
        }
    }
    oracle.release();
}

// The canonical order on the same odd systems: cells much smaller than the
// cutoff put thousands of image entries into one grid cell (ordered there by
// merges), and large cells leave most image entries out of reach.
TEST_F(GraphBuilders, CanonicalMatchesTheGridModelOnOddSystems) {
    for (const Fixture& fixture : oracle_systems()) {
        check_canonical(fixture);
        if (HasFatalFailure()) {
            return;
        }
    }
}

// Structures rebuilt into one record in a changing order: grow-only storage
// reused by smaller builds must not leak pairs from earlier ones.
TEST_F(GraphBuilders, RebuildsIntoOneRecordAcrossSizes) {
    std::mt19937_64 rng(5);
    const HostBatch big({random_periodic(rng, 5.0, 30), random_molecule(rng, 20, 3.0)});
    const HostBatch small({random_molecule(rng, 3, 1.0)});
    const HostBatch none(std::vector<StructureInput>{StructureInput{cubic(3.0), true, {}}});
    for (int mode : {0, 1}) {
        Options o;
        o.mode = mode;
        o.wrap_positions = mode != 1;
        o.cutoff = 2.8;
        for (const HostBatch* hb : {&big, &small, &big, &none, &small}) {
            if (hb->n_atoms() == 0) {
                const auto view = hb->view();
                oc::upload_batch(batch, *context, view);
                build_with_flags(graph, *context, batch, view, true, false, o.cutoff, false,
                                              o.wrap_positions, false, mode);
                EXPECT_EQ(graph.pair_count, 0);
                EXPECT_EQ(graph.max_neighbor_count, 0);
                continue;
            }
            expect_graph(build(*hb, o), expected(*hb, o), describe(o));
        }
    }
}

// Grids of far more cells than image entries (a lone atom in a large cell,
// atoms far apart): the cells are the same, only stored sparsely, so rows,
// their order and every value must still match the grid model. Builds run
// into one record in turn with ordinary grids, so stale storage of either
// layout would show.
std::vector<Fixture> sparse_grid_systems() {
    std::mt19937_64 rng(31);
    std::vector<Fixture> list;
    list.push_back({"one atom in a 1000 A cube", {{cubic(1000.0), true, {{0.3, 0.4, 0.5}}}}, 2.845, false});
    list.push_back({"ordinary cell between sparse grids", {random_periodic(rng, 7.0, 24)}, 2.6, false});
    {
        StructureInput far{{0, 0, 0, 0, 0, 0, 0, 0, 0}, false,
                           {{0.0, 0.0, 0.0}, {1.1, 0.4, -0.3}, {400.0, -250.0, 90.0}, {401.5, -250.2, 90.1},
                            {-300.0, 380.0, -420.0}, {0.9, -0.8, 1.2}}};
        list.push_back({"molecule of atoms far apart", {far}, 3.0, false});
    }
    {
        // Atoms around one corner of a large triclinic cell: pairs reach
        // across its faces through the periodic images.
        StructureInput corner{random_triclinic(rng, 600.0), true, {}};
        std::uniform_real_distribution<double> near(-3.0, 3.0);
        for (int a = 0; a < 16; ++a) {
            corner.positions.push_back({near(rng), near(rng), near(rng)});
        }
        list.push_back({"atoms in one corner of a large cell", {corner}, 2.9, true});
    }
    {
        StructureInput lone{cubic(800.0), true, {{799.0, 1.0, 400.0}, {0.5, 0.2, 401.0}}};
        StructureInput empty{cubic(900.0), true, {}};
        list.push_back({"mixed batch of large and ordinary structures",
                        {random_periodic(rng, 6.0, 10), lone, empty, random_molecule(rng, 8, 2.5),
                         {cubic(2.0), true, {{0.1, 0.2, 0.3}}}},
                        3.2,
                        true});
    }
    return list;
}

TEST_F(GraphBuilders, CanonicalMatchesTheGridModelOnSparseGrids) {
    const std::vector<Fixture> list = sparse_grid_systems();
#if defined(ORBELIX_DEVICE_HOST)
    // A dense grid of the lone atom's 1000 A cube would take hundreds of MB.
    {
        const HostBatch hb(list[0].structures);
        const auto view = hb.view();
        oc::upload_batch(batch, *context, view);
        const auto before = cudahost_live_allocation_bytes();
        build_with_flags(graph, *context, batch, view, true, false, list[0].cutoff, false, false, false, 1);
        EXPECT_LT(cudahost_live_allocation_bytes() - before, 1u << 20);
    }
    for (int deferred = 0; deferred < 2; ++deferred) {
        cudahost_set_deferred(deferred);
        cudahost_set_shuffle(1, 11 + deferred);
#else
    {
#endif
        for (const Fixture& fixture : list) {
            check_canonical(fixture);
            if (HasFatalFailure()) {
                return;
            }
        }
    }
}

// A thin skewed cell whose image ranges hold 2.5e6 images (1e7 entries, about
// 500 MB), of which a few thousand can come within the cutoff: the canonical
// graph expands only those, in the order of the whole expansion.
TEST_F(GraphBuilders, CanonicalEntriesFollowTheImagesWithinReach) {
    std::mt19937_64 rng(29);
    std::uniform_real_distribution<double> frac(0.0, 1.0);
    StructureInput skewed{{3.0, 0, 0, 0, 3.0, 0, 1.4, 1.1, 0.01}, true, {}};
    for (int a = 0; a < 4; ++a) {
        skewed.positions.push_back(from_fractional(skewed.cell, frac(rng), frac(rng), frac(rng)));
    }
    const Fixture fixture{"thin skewed cell, wide ranges", {skewed}, 1.2, false};
#if defined(ORBELIX_DEVICE_HOST)
    {
        const HostBatch hb(fixture.structures);
        const auto view = hb.view();
        oc::upload_batch(batch, *context, view);
        const auto before = cudahost_live_allocation_bytes();
        build_with_flags(graph, *context, batch, view, true, false, fixture.cutoff, false, false, false, 1);
        EXPECT_LT(cudahost_live_allocation_bytes() - before, 4u << 20);
    }
#endif
    check_canonical(fixture);
}

// Structures whose image ranges hold millions of images within reach of their
// atoms (thin cells, one of them with its atoms 1e6 A from the origin) in one
// batch with ordinary ones: their images are counted before they are listed,
// and each lands in its place among the others'.
TEST_F(GraphBuilders, CanonicalCountsManyImagesBeforeListingThem) {
    std::mt19937_64 rng(41);
    StructureInput thin_far{{3.0, 0, 0, 0, 3.0, 0, 0, 0, 1e-5}, true, {{1e6 + 0.4, 2e5 + 1.1, 1e6}, {1e6 + 1.3, 2e5, 1e6}}};
    StructureInput thin{{3.0, 0, 0, 0, 3.0, 0, 0, 0, 2e-5}, true, {{0.2, 0.1, 0.0}}};
    check_canonical({"thin cells among ordinary structures",
                     {random_periodic(rng, 5.0, 6), thin_far, random_molecule(rng, 5, 2.0), thin,
                      random_periodic(rng, 4.0, 3)},
                     1.2,
                     false});
}


// ---- worked examples -------------------------------------------------------------

struct Example {
    std::string name;
    std::vector<StructureInput> structures;
    Options options;
    std::vector<std::vector<std::tuple<int, int, int, int>>> rows;  // (j, a, b, c) per atom, in order
};

TEST_F(GraphBuilders, WorkedExamples) {
    const Cell open{0, 0, 0, 0, 0, 0, 0, 0, 0};
    auto opts = [](int mode, double cutoff, bool self, bool incl, bool tie = true) {
        Options o;
        o.mode = mode;
        o.cutoff = cutoff;
        o.self_pairs = self;
        o.inclusive_cutoff = incl;
        o.tie_break_by_shift = tie;
        o.wrap_positions = mode != 1;
        return o;
    };
    const std::vector<Example> examples = {
        {"pair exactly at the cutoff, exclusive", {{open, false, {{0, 0, 0}, {1, 0, 0}}}}, opts(0, 1.0, false, false),
         {{}, {}}},
        {"pair exactly at the cutoff, inclusive",
         {{open, false, {{0, 0, 0}, {1, 0, 0}}}},
         opts(0, 1.0, false, true),
         {{{1, 0, 0, 0}}, {{0, 0, 0, 0}}}},
        {"canonical pair exactly at the cutoff, inclusive",
         {{open, false, {{0, 0, 0}, {1, 0, 0}}}},
         opts(1, 1.0, false, true),
         {{{1, 0, 0, 0}}, {{0, 0, 0, 0}}}},
        {"canonical pair exactly at the cutoff, exclusive",
         {{open, false, {{0, 0, 0}, {1, 0, 0}}}},
         opts(1, 1.0, true, false),
         {{{0, 0, 0, 0}}, {{1, 0, 0, 0}}}},
        {"lone atom with its self pair", {{open, false, {{0.5, 0.5, 0.5}}}}, opts(0, 1.0, true, false), {{{0, 0, 0, 0}}}},
        {"lone atom without its self pair", {{open, false, {{0.5, 0.5, 0.5}}}}, opts(0, 1.0, false, false), {{}}},
        {"six self images ordered by shift",
         {{cubic(3.0), true, {{0, 0, 0}}}},
         opts(0, 3.5, false, false),
         {{{0, -1, 0, 0}, {0, 0, -1, 0}, {0, 0, 0, -1}, {0, 0, 0, 1}, {0, 0, 1, 0}, {0, 1, 0, 0}}}},
        {"six self images in image order",
         {{cubic(3.0), true, {{0, 0, 0}}}},
         opts(0, 3.5, false, false, false),
         {{{0, -1, 0, 0}, {0, 0, -1, 0}, {0, 0, 0, -1}, {0, 0, 0, 1}, {0, 0, 1, 0}, {0, 1, 0, 0}}}},
        // Grid of 4 cells of 4 + 5e-11 from -8 - 1e-10 per axis: the images at
        // -4 lie in cell 1, the atom and its images at +4 in cell 2, where
        // they follow entry (image) order.
        {"self images exactly at an inclusive cutoff",
         {{cubic(4.0), true, {{0, 0, 0}}}},
         opts(1, 4.0, true, true),
         {{{0, 0, 0, -1}, {0, 0, -1, 0}, {0, -1, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 1}, {0, 0, 1, 0}, {0, 1, 0, 0}}}},
        {"canonical rows in cell and atom order",
         {{open, false, {{0, 0, 0}, {1, 0, 0}}}},
         opts(1, 1.5, true, true),
         {{{0, 0, 0, 0}, {1, 0, 0, 0}}, {{0, 0, 0, 0}, {1, 0, 0, 0}}}},
        {"canonical, no image within the cutoff", {{cubic(4.0), true, {{0, 0, 0}}}}, opts(1, 3.0, true, false),
         {{{0, 0, 0, 0}}}},
        {"unwrapped pair three cells apart",
         {{cubic(10.0), true, {{0.5, 0, 0}, {29.0, 0, 0}}}},
         opts(1, 3.0, false, false),
         {{{1, -3, 0, 0}}, {{0, 3, 0, 0}}}},
        {"wrapped search of an atom at fractional 1.25",
         {{cubic(4.0), true, {{5.0, 1.0, 1.0}, {0.5, 1.0, 1.0}}}},
         opts(0, 1.0, false, false),
         {{{1, 0, 0, 0}}, {{0, 0, 0, 0}}}},
    };
    for (const Example& example : examples) {
        const HostBatch hb(example.structures);
        const GraphCopy got = build(hb, example.options);
        ASSERT_EQ(got.rows.size(), example.rows.size()) << example.name;
        for (std::size_t i = 0; i < got.rows.size(); ++i) {
            std::vector<std::tuple<int, int, int, int>> row;
            for (const Pair& p : got.rows[i]) {
                row.emplace_back(p.j, p.shift[0], p.shift[1], p.shift[2]);
            }
            EXPECT_EQ(row, example.rows[i]) << example.name << " atom " << i;
        }
    }
}

TEST_F(GraphBuilders, VectorValuesOfWorkedExamples) {
    const Cell open{0, 0, 0, 0, 0, 0, 0, 0, 0};
    {
        // Single-precision vectors: 2.5 minus the float of 1.2, in float;
        // the squared distance stays (2.5 - 1.2)^2 in double.
        const HostBatch hb({{open, false, {{1.2, 0, 0}, {2.5, 0, 0}}}});
        Options o;
        o.cutoff = 2.0;
        o.float32_vectors = true;
        const GraphCopy got = build(hb, o);
        ASSERT_EQ(got.rows[0].size(), 1u);
        EXPECT_EQ(got.rows[0][0].vector[0], 1.2999999523162842);
        EXPECT_EQ(got.rows[0][0].vector[1], 0.0);
        EXPECT_EQ(got.rows[0][0].d2, (2.5 - 1.2) * (2.5 - 1.2));
    }
    {
        // Unwrapped canonical pair: vector from the caller's positions.
        const HostBatch hb({{cubic(10.0), true, {{0.5, 0, 0}, {29.0, 0, 0}}}});
        Options o;
        o.mode = 1;
        o.wrap_positions = false;
        const GraphCopy got = build(hb, o);
        ASSERT_EQ(got.rows[0].size(), 1u);
        EXPECT_EQ(got.rows[0][0].vector, (Vec3{-1.5, 0.0, 0.0}));
        EXPECT_EQ(got.rows[0][0].d2, 2.25);
        ASSERT_EQ(got.rows[1].size(), 1u);
        EXPECT_EQ(got.rows[1][0].vector, (Vec3{1.5, 0.0, 0.0}));
    }
    {
        // Wrapped search: the atom at x = 5 (fractional 1.25) is searched at
        // x = 1, so its pair with x = 0.5 has shift 0 and vector -0.5.
        const HostBatch hb({{cubic(4.0), true, {{5.0, 1.0, 1.0}, {0.5, 1.0, 1.0}}}});
        Options o;
        o.cutoff = 1.0;
        const GraphCopy got = build(hb, o);
        ASSERT_EQ(got.rows[0].size(), 1u);
        EXPECT_EQ(got.rows[0][0].vector, (Vec3{-0.5, 0.0, 0.0}));
    }
}

TEST_F(GraphBuilders, EmptyBatchTouchesNothing) {
    // A graph with previous contents: an empty batch resets the scalars only.
    std::mt19937_64 rng(3);
    const HostBatch hb({random_molecule(rng, 4, 1.0)});
    Options o;
    build(hb, o);
    ASSERT_GT(graph.pair_count, 0);
    const std::int64_t* old_offsets = graph.offsets.data();
    const HostBatch empty(std::vector<StructureInput>{StructureInput{cubic(1.0), true, {}}});
    const auto view = empty.view();
    oc::upload_batch(batch, *context, view);
    for (int mode : {0, 1}) {
        graph.max_neighbor_count = 9;
        // Canonical mode does not look at wrap_positions when there are no atoms.
        build_with_flags(graph, *context, batch, view, true, false, 1.0, false, true, false, mode);
        EXPECT_EQ(graph.pair_count, 0);
        EXPECT_EQ(graph.max_neighbor_count, 0);
        EXPECT_EQ(graph.offsets.data(), old_offsets);
    }
    // No structures at all.
    const HostBatch zero_structures(std::vector<StructureInput>{});
    auto zero_view = zero_structures.view();
    const double no_cells[9] = {};
    const std::int32_t no_pbc[3] = {};
    zero_view.cells = no_cells;
    zero_view.pbc = no_pbc;
    oc::upload_batch(batch, *context, zero_view);
    build_with_flags(graph, *context, batch, zero_view, true, false, 1.0, false, false, false, 1);
    EXPECT_EQ(graph.pair_count, 0);
}

// ---- failures ----------------------------------------------------------------------

template <typename E>
void expect_message(const std::function<void()>& call, const std::string& message, const std::string& label) {
    try {
        call();
        ADD_FAILURE() << label << ": no exception, expected \"" << message << "\"";
    } catch (const E& error) {
        EXPECT_EQ(std::string(error.what()), message) << label;
    } catch (const std::exception& error) {
        ADD_FAILURE() << label << ": wrong exception type, message \"" << error.what() << "\"";
    }
}

enum class Kind { Invalid, OutOfMemory, Runtime };

struct ErrorCase {
    std::string label;
    std::vector<StructureInput> structures;
    double cutoff;
    int mode;
    bool wrap;
    Kind kind;
    std::string message;
};

TEST_F(GraphBuilders, RefusesInvalidInputWithItsMessage) {
    const Cell open{0, 0, 0, 0, 0, 0, 0, 0, 0};
    const StructureInput pair{open, false, {{0, 0, 0}, {1, 0, 0}}};
    const StructureInput flat{{1, 0, 0, 0, 1, 0, 2, 2, 0}, true, {{0, 0, 0}}};
    const StructureInput unit{cubic(1.0), true, {{0, 0, 0}}};
    // Determinant 2e-12 passes the singularity test; the third range is huge.
    const StructureInput nearly_flat{{1, 0, 0, 0, 1, 0, 0, 0, 2e-12}, true, {{0, 0, 0}}};
    // Ranges of about 1e9 along each vector: the image count, not its
    // product, must refuse it.
    const StructureInput tiny{cubic(1e-3), true, {{0, 0, 0}}};
    StructureInput many_atoms{cubic(1.0), true, {}};
    for (int a = 0; a < 300; ++a) {
        many_atoms.positions.push_back({0.001 * a, 0.0, 0.0});
    }
    const StructureInput far_apart{cubic(1.0), true, {{0, 0, 0}, {6e8, 0, 0}}};
    const std::string pbc_message = "CUDA VELK supports all-zero or all-one pbc per structure";
    const std::vector<ErrorCase> cases = {
        {"NaN cutoff", {pair}, NAN, 0, true, Kind::Invalid, "CUDA VELK graph cutoff must be positive"},
        {"negative cutoff", {pair}, -1.0, 1, false, Kind::Invalid, "CUDA VELK graph cutoff must be positive"},
        {"zero cutoff", {pair}, 0.0, 0, true, Kind::Invalid, "CUDA VELK graph cutoff must be positive"},
        {"infinite cutoff", {pair}, INFINITY, 0, true, Kind::Invalid, "CUDA VELK graph cutoff must be positive"},
        {"canonical with wrapping", {pair}, 2.0, 1, true, Kind::Invalid,
         "canonical CUDA graph ordering requires unnormalized positions"},
        {"singular cell", {flat}, 1.0, 0, true, Kind::Invalid, "cannot build a CUDA VELK graph from a singular cell"},
        {"singular cell, canonical", {flat}, 1.0, 1, false, Kind::Invalid,
         "cannot build a CUDA VELK graph from a singular cell"},
        {"nearly flat cell", {nearly_flat}, 1.0, 0, true, Kind::Invalid, "CUDA VELK periodic image range is too large"},
        {"cutoff beyond the index range", {unit}, 3e9, 1, false, Kind::Invalid,
         "CUDA VELK periodic image range is too large"},
        {"too many images", {unit}, 1000.0, 0, true, Kind::OutOfMemory, "CUDA VELK periodic image count is too large"},
        {"about 1e9 images per vector", {tiny}, 1e6, 1, false, Kind::OutOfMemory,
         "CUDA VELK periodic image count is too large"},
        {"canonical entries reach 2^31", {many_atoms}, 100.0, 1, false, Kind::OutOfMemory,
         "CUDA canonical graph is too large"},
        {"canonical grid of a large vacuum cell", {{cubic(1e4), true, {{0, 0, 0}}}}, 1.0, 1, false,
         Kind::OutOfMemory, "CUDA canonical graph cell-list index space is too large"},
        {"canonical grid whose cell count overflows 64 bits", {{cubic(2e6), true, {{0, 0, 0}}}}, 1.0, 1, false,
         Kind::OutOfMemory, "CUDA canonical graph cell-list index space is too large"},
        {"canonical grid over the index range", {{cubic(2e9), true, {{0, 0, 0}}}}, 1.0, 1, false, Kind::Invalid,
         "CUDA canonical graph dimensions are too large"},
        {"unwrapped atoms too many cells apart", {far_apart}, 0.5, 1, false, Kind::Invalid,
         "CUDA VELK periodic image range is too large"},
    };
    for (const ErrorCase& c : cases) {
        const HostBatch hb(c.structures);
        const auto view = hb.view();
        oc::upload_batch(batch, *context, view);
        auto call = [&] {
            build_with_flags(graph, *context, batch, view, true, false, c.cutoff, false, c.wrap, false,
                                          c.mode);
        };
        switch (c.kind) {
        case Kind::Invalid: expect_message<std::invalid_argument>(call, c.message, c.label); break;
        case Kind::OutOfMemory: expect_message<oc::CudaOutOfMemory>(call, c.message, c.label); break;
        case Kind::Runtime: expect_message<std::runtime_error>(call, c.message, c.label); break;
        }
        EXPECT_EQ(graph.pair_count, 0) << c.label;
    }
}

TEST_F(GraphBuilders, RefusesMixedPeriodicFlagsAndMismatchedShapes) {
    const Cell open{0, 0, 0, 0, 0, 0, 0, 0, 0};
    HostBatch hb({{cubic(3.0), true, {{0, 0, 0}}}, {open, false, {{0, 0, 0}}}});
    const std::vector<std::array<std::int32_t, 3>> flags = {{1, 1, 0}, {0, 0, 1}, {2, 2, 2}, {0, 1, 1}};
    for (const auto& f : flags) {
        hb.pbc[3] = f[0];
        hb.pbc[4] = f[1];
        hb.pbc[5] = f[2];
        const auto view = hb.view();
        oc::upload_batch(batch, *context, view);
        for (int mode : {0, 1}) {
            expect_message<std::invalid_argument>(
                [&] { build_with_flags(graph, *context, batch, view, true, false, 2.0, false, mode != 1, false, mode); },
                "CUDA VELK supports all-zero or all-one pbc per structure",
                "flags " + std::to_string(f[0]) + std::to_string(f[1]) + std::to_string(f[2]));
        }
    }
    hb.pbc[3] = hb.pbc[4] = hb.pbc[5] = 0;
    const auto view = hb.view();
    oc::upload_batch(batch, *context, view);
    const std::string shapes = "CUDA VELK host and device batches have different shapes";
    std::vector<std::pair<std::string, std::function<void(oc::StructureBatchView&)>>> changes = {
        {"atom count", [](oc::StructureBatchView& v) { v.n_atoms = 1; }},
        {"structure count", [](oc::StructureBatchView& v) { v.n_structures = 3; }},
        {"no offsets", [](oc::StructureBatchView& v) { v.offsets = nullptr; }},
        {"no cells", [](oc::StructureBatchView& v) { v.cells = nullptr; }},
        {"no pbc", [](oc::StructureBatchView& v) { v.pbc = nullptr; }},
    };
    for (auto& [label, change] : changes) {
        oc::StructureBatchView broken = view;
        change(broken);
        expect_message<std::invalid_argument>(
            [&] { build_with_flags(graph, *context, batch, broken, true, false, 2.0, false, true, false, 0); },
            shapes, label);
    }
    // Counts beyond the int32 indices are refused before any device work.
    oc::StructureBatchView huge = view;
    huge.n_atoms = std::int64_t{1} << 31;
    const std::int64_t saved = batch.n_atoms;
    batch.n_atoms = huge.n_atoms;
    expect_message<oc::CudaOutOfMemory>(
        [&] { build_with_flags(graph, *context, batch, huge, true, false, 2.0, false, true, false, 0); },
        "CUDA VELK batch is too large for graph index types", "2^31 atoms");
    batch.n_atoms = saved;
}

// More than 2147483647 pairs in total, each atom well below the per-atom
// limit: the 64-bit running sum must see the total and refuse it rather than
// size the outputs from a wrapped count.
TEST_F(GraphBuilders, RefusesPairTotalsBeyondInt32) {
    const Cell open{0, 0, 0, 0, 0, 0, 0, 0, 0};
    StructureInput heap{open, false, {}};
    heap.positions.assign(46341, Vec3{0.25, 0.5, 0.75});  // 46341^2 = 2147488281 pairs with self pairs
    const HostBatch hb({heap});
    const auto view = hb.view();
    oc::upload_batch(batch, *context, view);
    expect_message<oc::CudaOutOfMemory>(
        [&] { build_with_flags(graph, *context, batch, view, true, false, 1.0, true, true, false, 0); },
        "CUDA VELK graph storage is too large", "sorted");
    EXPECT_EQ(graph.pair_count, 0);
    EXPECT_EQ(graph.neighbors.capacity(), 0u);
    expect_message<oc::CudaOutOfMemory>(
        [&] { build_with_flags(graph, *context, batch, view, true, false, 1.0, true, false, false, 1); },
        "CUDA canonical graph storage is too large", "canonical");
    EXPECT_EQ(graph.neighbors.capacity(), 0u);
}

// The bound of each structure against the pairs both builders find, with
// positions inside the cell, spread over more than one cell (no bound for
// the sorted builder's given positions; the canonical builder folds them),
// and folded by the sorted builder. Thin cells, whose reduced cell is as wide
// as the cutoff ball, get their bound from the exact column counts alone,
// which leave out only pairs within rounding of the cutoff (here images at
// exactly the cutoff, 100 planes away). The same atoms moved 1e10 A away
// keep the bound of the sorted builder, which wraps them back into the cell
// before its pair test.
TEST_F(GraphBuilders, PairBoundNeverAboveThePairsTheBuildersFind) {
    std::mt19937_64 rng(17);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const std::vector<std::pair<std::string, Cell>> cells = {
        {"cube 1", {1, 0, 0, 0, 1, 0, 0, 0, 1}},
        {"triclinic", {2.1, 0, 0, 0.7, 1.9, 0, -0.4, 0.5, 1.7}},
        {"skewed", {3, 0, 0, 0, 3, 0, 2.99, 2.99, 0.2}},
        {"flat", {1.3, 0, 0, 0, 1.1, 0, 0, 0, 0.05}},
        {"tiny cube", {0.2, 0, 0, 0, 0.2, 0, 0, 0, 0.2}},
        {"thin", {3, 0, 0, 0, 3, 0, 0, 0, 0.01}},
        {"thin skewed", {3, 0, 0, 0, 3, 0, 1.4, 1.1, 0.05}},
    };
    const Vec3 far{1e10, 2e9, 1e10};
    for (const auto& [name, cell] : cells) {
        for (const auto& [spread, offset] : {std::pair{1.0, 0.0}, {3.0, 0.0}, {1.0, 1.0}}) {
            oc::test_support::HostBatchArrays hb;
            std::vector<double> xyz;
            for (int atom = 0; atom < 4; ++atom) {
                const double u[3] = {0.999 * spread * unit(rng), 0.999 * unit(rng), 0.999 * unit(rng)};
                for (int k = 0; k < 3; ++k) {
                    xyz.push_back(u[0] * cell[k] + u[1] * cell[3 + k] + u[2] * cell[6 + k] + offset * far[k]);
                }
            }
            hb.add_structure(cell.data(), true, 1, xyz);
            const auto view = hb.view();
            oc::upload_batch(batch, *context, view);
            for (const double cutoff : {1.0, 2.5}) {
                const oc::graph_build::GraphSetup setup =
                    oc::graph_build::prepare_structures(view, cutoff, [](std::int64_t, auto, auto, bool) {});
                const std::string label = name + " spread " + std::to_string(spread) + (offset > 0 ? " far" : "") +
                                          " cutoff " + std::to_string(cutoff);
                for (const bool wrap : {false, true}) {
                    for (const bool canonical : {false, true}) {
                        // The sorted search of unwrapped positions refuses folds that far.
                        if ((canonical && wrap) || (offset > 0 && !canonical && !wrap)) {
                            continue;
                        }
                        build_with_flags(graph, *context, batch, view, true, false, cutoff, false, wrap, false,
                                         canonical ? 1 : 0);
                        // Counted on until it passes the pairs found.
                        std::int64_t budget = oc::kLatticeCountBudget;
                        using oc::graph_build::PairPositions;
                        const PairPositions tested = wrap        ? PairPositions::wrapped
                                                     : canonical ? PairPositions::folded
                                                                 : PairPositions::given;
                        const double bound = oc::graph_build::periodic_pair_lower_bound(
                            view, setup, 0, cutoff, tested, graph.pair_count + 1.0, budget);
                        const std::string where = label + (wrap ? " folded" : "") +
                                                  (canonical ? " canonical" : " sorted");
                        EXPECT_LE(bound, static_cast<double>(graph.pair_count)) << where;
                        if (spread > 1.0 && !wrap && !canonical) {
                            EXPECT_EQ(bound, 0.0) << where;
                        } else if (name.rfind("thin", 0) == 0 && (offset == 0.0 || wrap)) {
                            // The bound of any ball gives next to nothing here.
                            EXPECT_LT(16.0 * oc::lattice_points_in_ball_lower_bound(setup.lattices[0].rows, cutoff),
                                      0.01 * static_cast<double>(graph.pair_count));
                            EXPECT_GE(bound, 0.99 * static_cast<double>(graph.pair_count)) << where;
                        }
                    }
                }
            }
        }
    }
}

#if defined(ORBELIX_DEVICE_HOST)
// One atom 1e10 A from the origin in a cell 1e-7 A thin: its 1.5e9 images all
// lie within the reach of the box, whose rounding room grows with the
// position, and their entries take 84 GB. In a cell 1e-6 A thin, 1.5e8
// entries take 8.4 GB of a device of 1 GB. Both are refused as their
// allocation would be, before any image is listed (1.8 GB and 18 GB of
// shifts, which the address space left here could not hold) or any kernel
// runs.
TEST_F(GraphBuilders, CanonicalRefusesEntriesBeyondTheDeviceBeforeListingThem) {
    struct Case {
        double thickness;
        std::size_t device_bytes;  // 0: the machine's
    };
    for (const Case& c : {Case{1e-7, 0}, Case{1e-6, std::size_t{1} << 30}}) {
        const HostBatch hb(std::vector<StructureInput>{
            StructureInput{{3.0, 0, 0, 0, 3.0, 0, 0, 0, c.thickness}, true, {{1e10, 2e9, 1e10}}}});
        const auto view = hb.view();
        oc::upload_batch(batch, *context, view);
        cudahost_set_memory_limit(c.device_bytes);
        cudahost_launch_log_clear();
        cudahost_launch_log_enable(1);
        const auto before = cudahost_live_allocation_bytes();
        {
            const oc::test_support::AddressSpaceLimit limit(std::size_t{512} << 20);
            expect_message<oc::CudaOutOfMemory>(
                [&] { build_with_flags(graph, *context, batch, view, true, false, 3.0, false, false, false, 1); },
                "could not allocate CUDA neighbor workspace: out of memory", std::to_string(c.thickness));
        }
        EXPECT_EQ(cudahost_launch_log_size(), 0u);
        EXPECT_EQ(cudahost_live_allocation_bytes(), before);
        cudahost_launch_log_enable(0);
        cudahost_launch_log_clear();
        cudahost_set_memory_limit(0);
    }
}
#endif

#if defined(ORBELIX_DEVICE_HOST)
// 50 atoms in a 0.2 A cube with a 14 A cutoff hold about 4e9 pairs: both
// builders refuse them with their storage message before any kernel runs.
TEST_F(GraphBuilders, PairBoundCellFarTooSmallRefusedBeforeTheSearch) {
    oc::test_support::HostBatchArrays hb;
    const Cell tiny{0.2, 0, 0, 0, 0.2, 0, 0, 0, 0.2};
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> unit(0.0, 0.2);
    std::vector<double> xyz;
    for (int k = 0; k < 150; ++k) {
        xyz.push_back(unit(rng));
    }
    hb.add_structure(tiny.data(), true, 1, xyz);
    const auto view = hb.view();
    oc::upload_batch(batch, *context, view);
    for (const bool canonical : {false, true}) {
        const std::string message =
            canonical ? "CUDA canonical graph storage is too large" : "CUDA VELK graph storage is too large";
        cudahost_launch_log_clear();
        cudahost_launch_log_enable(1);
        try {
            build_with_flags(graph, *context, batch, view, true, false, 14.0, false, !canonical, false,
                             canonical ? 1 : 0);
            ADD_FAILURE() << "no refusal: " << message;
        } catch (const oc::CudaOutOfMemory& error) {
            EXPECT_EQ(std::string(error.what()), message);
        }
        EXPECT_EQ(cudahost_launch_log_size(), 0u) << message;
        cudahost_launch_log_enable(0);
        cudahost_launch_log_clear();
        EXPECT_EQ(graph.neighbors.capacity(), 0u);
    }
}
#endif

#if defined(ORBELIX_DEVICE_HOST)
// CUDA failures of each step carry the step's phrase.
TEST_F(GraphBuilders, ReportsCudaFailuresWithTheirPhrase) {
    std::mt19937_64 rng(11);
    const HostBatch hb({random_periodic(rng, 4.0, 5)});
    const auto view = hb.view();
    struct Injected {
        int mode;
        const char* api;
        int nth;
        const char* prefix;
    };
    const std::vector<Injected> table = {
        {0, "cudaMemsetAsync", 1, "could not clear CUDA VELK graph overflow: "},
        {0, "cudaMemsetAsync", 2, "could not clear CUDA VELK graph bin counts: "},
        {0, "launch", 1, "CUDA VELK structure mapping failed: "},
        {0, "launch", 2, "CUDA VELK position normalization failed: "},
        {0, "launch", 3, "CUDA VELK graph binning failed: "},
        {0, "cudaMemcpyAsync", 3, "could not upload final CUDA VELK graph bin offset: "},
        {0, "launch", 4, "CUDA VELK graph binning failed: "},
        {0, "launch", 5, "CUDA VELK graph neighbor count failed: "},
        {0, "cudaMemsetAsync", 3, "could not clear CUDA VELK graph offset zero: "},
        {0, "launch", 6, "CUDA VELK graph neighbor fill failed: "},
        {0, "cudaMalloc", 1, "could not allocate CUDA neighbor workspace: "},
        {1, "cudaSetDevice", 1, "could not select the CUDA device for canonical graph construction: "},
        {1, "cudaMemsetAsync", 1, "could not clear CUDA canonical graph cell counts: "},
        {1, "cudaMemsetAsync", 2, "could not clear CUDA canonical graph overflow: "},
        {1, "launch", 1, "CUDA canonical graph expansion failed: "},
        {1, "launch", 2, "CUDA canonical graph cell assignment failed: "},
        {1, "launch", 3, "CUDA canonical graph cell ordering failed: "},
        {1, "launch", 4, "CUDA canonical graph neighbor count failed: "},
        {1, "cudaMemsetAsync", 3, "could not clear CUDA canonical graph offset zero: "},
        {1, "launch", 5, "CUDA canonical graph neighbor fill failed: "},
    };
    for (const Injected& injected : table) {
        graph.release();
        oc::upload_batch(batch, *context, view);
        context->synchronize();
        ASSERT_EQ(cudahost_fail_call(injected.api, injected.nth, 1), 0);
        try {
            build_with_flags(graph, *context, batch, view, true, false, 3.0, false,
                                          injected.mode != 1, false, injected.mode);
            ADD_FAILURE() << injected.prefix << " not raised";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()).rfind(injected.prefix, 0), 0u)
                << "expected " << injected.prefix << " got " << error.what();
        }
        cudahost_reset_hooks();
        EXPECT_EQ(cudaGetLastError(), cudaSuccess) << injected.prefix;
        context->synchronize();
    }
    // A failed device selection of the sorted builder has a fixed message.
    oc::upload_batch(batch, *context, view);
    ASSERT_EQ(cudahost_fail_call("cudaSetDevice", 1, 1), 0);
    expect_message<std::runtime_error>(
        [&] { build_with_flags(graph, *context, batch, view, true, false, 3.0, false, true, false, 0); },
        "could not select the CUDA device for VELK graph construction", "sorted device selection");
    cudahost_reset_hooks();
    // A graph that failed part-way is rebuilt correctly.
    Options o;
    expect_graph(build(hb, o), expected(hb, o), "rebuild after failures");
}

// Launch shapes: ceil(n / 128) blocks of 128, ceil(n / 32) blocks of 32 for
// the sorted count and fill, and no launch at all without work.
TEST_F(GraphBuilders, LaunchShapesAndNoEmptyLaunches) {
    const Cell open{0, 0, 0, 0, 0, 0, 0, 0, 0};
    StructureInput apart{open, false, {}};
    for (int a = 0; a < 130; ++a) {
        apart.positions.push_back({10.0 * a, 0.0, 0.0});
    }
    const HostBatch hb({apart});
    const auto view = hb.view();
    oc::upload_batch(batch, *context, view);
    context->synchronize();
    auto launches = [] {
        std::vector<std::tuple<std::string, unsigned, unsigned>> log;
        for (std::size_t k = 0; k < cudahost_launch_log_size(); ++k) {
            const char* name = nullptr;
            unsigned grid[3], block[3];
            cudahost_launch_log_entry(k, &name, grid, block);
            log.emplace_back(name, grid[0], block[0]);
        }
        cudahost_launch_log_clear();
        return log;
    };
    cudahost_launch_log_enable(1);
    build_with_flags(graph, *context, batch, view, true, false, 1.0, false, true, false, 0);
    auto log = launches();
    ASSERT_EQ(log.size(), 5u);  // no pairs: no fill
    for (std::size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(std::get<1>(log[k]), 2u);
        EXPECT_EQ(std::get<2>(log[k]), 128u);
    }
    EXPECT_EQ(std::get<1>(log[4]), 5u);
    EXPECT_EQ(std::get<2>(log[4]), 32u);
    // Canonical, on the same line (a sparse grid: 1290 cells for 130 image
    // entries) and on one 1.5 apart (a dense grid of 194 cells). Dense:
    // binning, placement, cell ordering, count; sparse: binning, then the
    // library sort, then the count. No pairs: no fill.
    StructureInput close{open, false, {}};
    for (int a = 0; a < 130; ++a) {
        close.positions.push_back({1.5 * a, 0.0, 0.0});
    }
    const HostBatch dense_hb({close});
    for (const bool dense : {false, true}) {
        const auto line = dense ? dense_hb.view() : view;
        oc::upload_batch(batch, *context, line);
        context->synchronize();
        cudahost_launch_log_clear();
        build_with_flags(graph, *context, batch, line, true, false, 1.0, false, false, false, 1);
        log = launches();
        ASSERT_EQ(log.size(), dense ? 4u : 2u);
        for (const auto& entry : log) {
            EXPECT_EQ(std::get<2>(entry), 128u);
        }
        // 130 entries, eight per thread of binning and placement; one thread per atom counting.
        EXPECT_EQ(std::get<1>(log[0]), 1u);
        EXPECT_EQ(std::get<1>(log.back()), 2u);
        if (dense) {
            EXPECT_EQ(std::get<1>(log[1]), 1u);
        }
        build_with_flags(graph, *context, batch, line, true, false, 1.0, true, false, false, 1);
        EXPECT_EQ(launches().size(), dense ? 5u : 3u);
        EXPECT_EQ(graph.pair_count, 130);
        EXPECT_EQ(graph.max_neighbor_count, 1);
    }
}
#endif

}  // namespace
