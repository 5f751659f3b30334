// Counts of lattice points in a ball (host code): how many periodic images of
// one atom lie within a radius of another, bounded from below and from
// above without visiting the images one by one. The graph builders and the
// NEP replication refuse a structure whose pairs certainly cannot be stored
// with these bounds, before any image is enumerated.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <array>
#include <limits>
#include <vector>

#include "math/cell.h"

#include "math/lattice_reduction.h"

namespace orbelix::cuda {

namespace lattice_detail {

inline double dot(const double* x, const double* y) { return (x[0] * y[0] + x[1] * y[1]) + x[2] * y[2]; }

inline void cross(const double* x, const double* y, double* out) {
    out[0] = x[1] * y[2] - x[2] * y[1];
    out[1] = x[2] * y[0] - x[0] * y[2];
    out[2] = x[0] * y[1] - x[1] * y[0];
}

// Largest ratio of a row's length to the spacing of its lattice planes (1
// for an orthogonal cell); infinite for a singular or non-finite cell.
inline double row_lean(const double* rows) {
    double normal[3];
    cross(rows + 3, rows + 6, normal);
    const double volume = std::fabs(dot(rows, normal));
    double lean = 1.0;
    for (int k = 0; k < 3; ++k) {
        cross(rows + 3 * ((k + 1) % 3), rows + 3 * ((k + 2) % 3), normal);
        const double ratio = std::sqrt(dot(rows + 3 * k, rows + 3 * k)) * std::sqrt(dot(normal, normal)) / volume;
        lean = std::isfinite(ratio) ? std::max(lean, ratio) : std::numeric_limits<double>::infinity();
    }
    return lean;
}

}  // namespace lattice_detail

// Columns searched on each side of a centre, per lattice direction, by one
// exact count.
constexpr double kMaxColumnReach = 64.0;
// Columns that the exact counts of one batch may examine.
constexpr std::int64_t kLatticeCountBudget = std::int64_t{1} << 24;

// A reduced basis of a periodic cell's lattice (math/lattice_reduction.h):
// rows[3r..3r+2] = sum_c m[3r + c] A_c for the rows A_c of the cell, in the
// order the reduction leaves them (the cell itself when it does not settle).
struct ReducedLattice {
    double rows[9];
    std::int64_t m[9];
    int shortest = 2;              // the shortest row: the direction of the counts' columns
    std::int64_t coefficient = 1;  // largest |m| entry
    double volume = 0.0;           // |det|, 0 for a cell that is not a finite basis
    double lean = 1.0;             // larger row_lean of the given and of the reduced rows
};

inline ReducedLattice reduced_lattice(const double* cell) {
    ReducedLattice out;
    reduce_lattice(cell, out.m, out.rows);
    for (int r = 0; r < 3; ++r) {
        if (lattice_detail::dot(out.rows + 3 * r, out.rows + 3 * r) <
            lattice_detail::dot(out.rows + 3 * out.shortest, out.rows + 3 * out.shortest)) {
            out.shortest = r;
        }
    }
    for (const std::int64_t c : out.m) {
        out.coefficient = std::max<std::int64_t>(out.coefficient, c < 0 ? -c : c);
    }
    double normal[3];
    lattice_detail::cross(out.rows + 3, out.rows + 6, normal);
    const double volume = std::fabs(lattice_detail::dot(out.rows, normal));
    out.volume = std::isfinite(volume) ? volume : 0.0;
    out.lean = std::max(lattice_detail::row_lean(cell), lattice_detail::row_lean(out.rows));
    return out;
}

// Room the counts below leave for their own rounding and for that of a
// distance test over coordinates of size `scale`: a radius shrunk by it
// still bounds the images the test accepts from below.
inline double lattice_count_margin(const ReducedLattice& lattice, double scale) {
    return 1e-10 * static_cast<double>(1 + lattice.coefficient) * lattice.lean * scale;
}

// Fewest points of a lattice that any ball of `radius` holds, from below.
// `rows` (row-major) is a basis of the lattice; the translates of the cell
// they span tile space, each holding exactly one point of every coset of the
// lattice. The translates that meet the ball shrunk by the cell's diameter
// (at most the sum of the row lengths) lie wholly inside the ball and cover
// the shrunk ball, so there are at least vol(shrunk ball) / vol(cell) of
// them. A reduced basis, whose diameter is small, gives the best bound; 0
// when the shrunk ball is empty or the basis is not a finite one.
inline double lattice_points_in_ball_lower_bound(const double* rows, double radius) {
    double diameter = 0.0;
    for (int r = 0; r < 3; ++r) {
        const double* v = rows + 3 * r;
        diameter += std::sqrt((v[0] * v[0] + v[1] * v[1]) + v[2] * v[2]);
    }
    const double volume = std::fabs((rows[0] * (rows[4] * rows[8] - rows[5] * rows[7]) -
                                     rows[1] * (rows[3] * rows[8] - rows[5] * rows[6])) +
                                    rows[2] * (rows[3] * rows[7] - rows[4] * rows[6]));
    const double inner = radius - diameter;
    if (!(inner > 0.0) || !(volume > 0.0) || !std::isfinite(volume) || !std::isfinite(inner)) {
        return 0.0;
    }
    return 4.0 / 3.0 * 3.141592653589793 * inner * inner * inner / volume;
}

// Most points of the lattice that any closed ball of `radius` holds: their
// coefficients along each reduced row lie in an interval of 2 radius over
// the spacing of that row's lattice planes, which holds at most its length
// plus one integers. Infinite for a cell that is not a finite basis.
inline double lattice_points_in_ball_upper_bound(const ReducedLattice& lattice, double radius) {
    if (!(lattice.volume > 0.0)) {
        return std::numeric_limits<double>::infinity();
    }
    double count = 1.0;
    for (int k = 0; k < 3; ++k) {
        double normal[3];
        lattice_detail::cross(lattice.rows + 3 * ((k + 1) % 3), lattice.rows + 3 * ((k + 2) % 3), normal);
        const double span = 2.0 * radius * std::sqrt(lattice_detail::dot(normal, normal)) / lattice.volume;
        count *= std::floor(span * (1.0 + 1e-9)) + 1.0;
    }
    return std::isfinite(count) ? count : std::numeric_limits<double>::infinity();
}

namespace lattice_detail {

// The reduced rows as (a, b, c) with c the shortest; the columns of the
// exact count run along c and are searched kMaxColumnReach deep along a and b.
struct Columns {
    const double* a;
    const double* b;
    const double* c;
    double bc[3];
    double ca[3];
    double volume;
    double cc;

    explicit Columns(const ReducedLattice& lattice)
        : a(lattice.rows + 3 * ((lattice.shortest + 1) % 3)),
          b(lattice.rows + 3 * ((lattice.shortest + 2) % 3)),
          c(lattice.rows + 3 * lattice.shortest) {
        cross(b, c, bc);
        cross(c, a, ca);
        volume = dot(a, bc);
        cc = dot(c, c);
    }
    bool usable() const { return std::isfinite(volume) && volume != 0.0 && cc > 0.0; }
    // Columns on each side of a centre along a and b.
    double reach_a(double radius) const {
        return std::min(radius * std::sqrt(dot(bc, bc)) / std::fabs(volume) + 1.0, kMaxColumnReach);
    }
    double reach_b(double radius) const {
        return std::min(radius * std::sqrt(dot(ca, ca)) / std::fabs(volume) + 1.0, kMaxColumnReach);
    }
};

}  // namespace lattice_detail

// Columns one exact count below examines at most.
inline double lattice_count_columns(const ReducedLattice& lattice, double radius) {
    const lattice_detail::Columns columns(lattice);
    if (!columns.usable() || !(radius > 0.0)) {
        return 0.0;
    }
    return (2.0 * std::floor(columns.reach_a(radius)) + 2.0) * (2.0 * std::floor(columns.reach_b(radius)) + 2.0);
}

// Points L of the lattice with |p + L| < radius, from below: the lattice is
// cut into columns along its shortest reduced row c, and each column met by
// the ball contributes the integers t of an open interval, counted exactly.
// Columns are searched around the centre only (a subset still bounds from
// below); `budget` falls by the columns examined, and no column is examined
// once it is spent.
inline std::int64_t lattice_points_within(const ReducedLattice& lattice, const double* p, double radius,
                                          std::int64_t& budget) {
    using lattice_detail::dot;
    const lattice_detail::Columns columns(lattice);
    if (!columns.usable() || !(radius > 0.0)) {
        return 0;
    }
    const double* a = columns.a;
    const double* b = columns.b;
    const double* c = columns.c;
    // Fractional coordinates (along a and b) of the ball's centre -p, and the
    // reach of the ball in columns along a and b.
    const double g0 = -dot(p, columns.bc) / columns.volume;
    const double g1 = -dot(p, columns.ca) / columns.volume;
    const double reach0 = columns.reach_a(radius);
    const double reach1 = columns.reach_b(radius);
    if (!(std::fabs(g0) < 1e12) || !(std::fabs(g1) < 1e12) || !(reach0 >= 0.0) || !(reach1 >= 0.0)) {
        return 0;
    }
    const double radius_squared = radius * radius;
    std::int64_t count = 0;
    for (double i = std::ceil(g0 - reach0); i <= std::floor(g0 + reach0) && budget > 0; i += 1.0) {
        for (double j = std::ceil(g1 - reach1); j <= std::floor(g1 + reach1) && budget > 0; j += 1.0) {
            --budget;
            double w[3];
            for (int k = 0; k < 3; ++k) {
                w[k] = p[k] + (i * a[k] + j * b[k]);
            }
            const double s = dot(w, c) / columns.cc;
            double across[3];
            for (int k = 0; k < 3; ++k) {
                across[k] = w[k] - s * c[k];
            }
            const double rho_squared = dot(across, across);
            if (!(rho_squared < radius_squared)) {
                continue;
            }
            // |w + t c| < radius  <=>  t in (-s - h, -s + h).
            const double h = std::sqrt((radius_squared - rho_squared) / columns.cc);
            const double inside = std::ceil(-s + h) - std::floor(-s - h) - 1.0;
            if (inside > 0.0 && inside < 1e15) {
                count += static_cast<std::int64_t>(inside);
            }
        }
    }
    return count;
}

// Ordered pairs (i, j) of `atoms` atoms at `positions` (three per atom) and
// lattice points L with |x_j + L - x_i| < radius, less each atom's own pair
// (i = j, L = 0), from below. Every pair counts at least the points of any
// ball (lattice_points_in_ball_lower_bound); pairs are then counted exactly
// (lattice_points_within) one after the other while `budget` lasts. Stops
// as soon as the sum reaches `enough`.
inline double image_pairs_lower_bound(const ReducedLattice& lattice, const double* positions, std::int64_t atoms,
                                      double radius, double enough, std::int64_t& budget) {
    if (atoms <= 0 || !(radius > 0.0)) {
        return 0.0;
    }
    const auto n = static_cast<double>(atoms);
    const double ball = lattice_points_in_ball_lower_bound(lattice.rows, radius);
    double total = n * n * ball - n;
    for (std::int64_t i = 0; i < atoms && budget > 0 && total < enough; ++i) {
        const double* xi = positions + 3 * i;
        for (std::int64_t j = 0; j < atoms && budget > 0 && total < enough; ++j) {
            const double* xj = positions + 3 * j;
            const double p[3] = {xj[0] - xi[0], xj[1] - xi[1], xj[2] - xi[2]};
            const double excess = static_cast<double>(lattice_points_within(lattice, p, radius, budget)) - ball;
            total += std::max(excess, 0.0);
        }
    }
    return std::max(total, 0.0);
}

// The most image_pairs_lower_bound can give for `atoms` atoms with `budget`
// columns: every pair at most the points of a closed ball, and only the
// pairs the budget reaches above the points of any ball.
inline double image_pairs_lower_bound_reach(const ReducedLattice& lattice, std::int64_t atoms, double radius,
                                            std::int64_t budget) {
    const auto n = static_cast<double>(atoms);
    const double ball = lattice_points_in_ball_lower_bound(lattice.rows, radius);
    const double columns = lattice_count_columns(lattice, radius);
    const double counted = columns > 0.0 ? std::min(n * n, static_cast<double>(budget) / columns) : 0.0;
    const double most = lattice_points_in_ball_upper_bound(lattice, radius);
    return n * n * ball + (counted > 0.0 ? counted * (most - ball) : 0.0);
}

// Shifts of one box that a caller lists at once; a box with more to
// examine has them counted first (count_lattice_shifts_in_box), and listed
// only once their count has passed the caller's memory checks.
constexpr double kShiftsListedAtOnce = 1048576.0;

// What the box test of lattice_shifts_in_box works with: the room per axis
// it leaves for rounding, the shifts of the ranges, and the box of
// coefficients along the reduced rows that holds every lattice point of the
// box (with the number of its candidates, infinite when it cannot be used).
struct LatticeShiftBox {
    double slack[3];
    double extent = 0.0;  // the sum over the axes of the coordinates' reach
    double full = 1.0;    // shifts in the ranges
    double candidates = std::numeric_limits<double>::infinity();
    std::int64_t first[3] = {0, 0, 0};
    std::int64_t last[3] = {-1, -1, -1};

    LatticeShiftBox(const double* cell, const ReducedLattice& lattice, const std::int32_t* ranges, const double* low,
             const double* high) {
        for (int k = 0; k < 3; ++k) {
            double reach = std::fabs(low[k]) + std::fabs(high[k]);
            for (int r = 0; r < 3; ++r) {
                reach += std::fabs(cell[3 * r + k]) * ranges[r];
            }
            slack[k] = 1e-9 * reach;
            extent += reach;
        }
        for (int k = 0; k < 3; ++k) {
            full *= 2.0 * ranges[k] + 1.0;
        }
        double reduced_inverse[9];
        if (!std::isfinite(extent) || !invert3x3(lattice.rows, reduced_inverse)) {
            return;
        }
        candidates = 1.0;
        for (int r = 0; r < 3; ++r) {
            double lo = 0.0;
            double hi = 0.0;
            for (int k = 0; k < 3; ++k) {
                const double x = (low[k] - slack[k]) * reduced_inverse[3 * k + r];
                const double y = (high[k] + slack[k]) * reduced_inverse[3 * k + r];
                lo += std::min(x, y);
                hi += std::max(x, y);
            }
            const double from = std::floor(lo) - 1.0;
            const double to = std::ceil(hi) + 1.0;
            if (!(from >= -1e15 && to <= 1e15)) {
                candidates = std::numeric_limits<double>::infinity();
                return;
            }
            first[r] = static_cast<std::int64_t>(from);
            last[r] = static_cast<std::int64_t>(to);
            candidates *= to - from + 1.0;
        }
    }
    // Whether the translation of (a, b, c) lies in the box, rounding room
    // included.
    bool inside(const double* cell, const double* low, const double* high, std::int32_t a, std::int32_t b,
                std::int32_t c) const {
        for (int k = 0; k < 3; ++k) {
            const double t = lattice_translation(cell, a, b, c, k);
            if (!(t >= low[k] - slack[k] && t <= high[k] + slack[k])) {
                return false;
            }
        }
        return true;
    }
    // The shifts lattice_shifts_in_box looks at: those of the ranges, or the
    // candidates of the reduced rows when they are fewer.
    bool reduced() const { return candidates < full; }
    // An upper bound of the shifts lattice_shifts_in_box returns, known
    // without visiting any.
    double examined() const { return std::min(full, candidates); }
};

// The shifts (a, b, c), |a| <= ranges[0], |b| <= ranges[1], |c| <= ranges[2],
// whose lattice translation a A + b B + c C (math/cell.h, rows A, B, C of
// `cell`) lies in the box [low, high] per Cartesian axis, in ascending
// order of a, then b, then c: the images of a list over those ranges that
// can come that close, in the list's own order. The box test allows a
// relative 1e-9 of the coordinates for rounding (a few images more, never
// fewer). Candidates come from the reduced basis `lattice` when its box of
// coefficients is smaller than the ranges, so the work follows the lattice
// points in the box rather than the ranges of a skewed cell.
// `box` is the LatticeShiftBox of these arguments.
inline std::vector<std::array<std::int32_t, 3>> lattice_shifts_in_box(const double* cell,
                                                                       const ReducedLattice& lattice,
                                                                       const std::int32_t* ranges, const double* low,
                                                                       const double* high,
                                                                       const LatticeShiftBox& box) {
    std::vector<std::array<std::int32_t, 3>> shifts;
    if (!box.reduced()) {
        for (std::int32_t a = -ranges[0]; a <= ranges[0]; ++a) {
            for (std::int32_t b = -ranges[1]; b <= ranges[1]; ++b) {
                for (std::int32_t c = -ranges[2]; c <= ranges[2]; ++c) {
                    if (box.inside(cell, low, high, a, b, c)) {
                        shifts.push_back({a, b, c});
                    }
                }
            }
        }
        return shifts;
    }
    for (std::int64_t t0 = box.first[0]; t0 <= box.last[0]; ++t0) {
        for (std::int64_t t1 = box.first[1]; t1 <= box.last[1]; ++t1) {
            for (std::int64_t t2 = box.first[2]; t2 <= box.last[2]; ++t2) {
                std::int64_t shift[3];
                bool within = true;
                for (int c = 0; c < 3; ++c) {
                    shift[c] = (t0 * lattice.m[c] + t1 * lattice.m[3 + c]) + t2 * lattice.m[6 + c];
                    within = within && shift[c] >= -ranges[c] && shift[c] <= ranges[c];
                }
                if (within) {
                    const auto a = static_cast<std::int32_t>(shift[0]);
                    const auto b = static_cast<std::int32_t>(shift[1]);
                    const auto c = static_cast<std::int32_t>(shift[2]);
                    if (box.inside(cell, low, high, a, b, c)) {
                        shifts.push_back({a, b, c});
                    }
                }
            }
        }
    }
    std::sort(shifts.begin(), shifts.end());
    return shifts;
}

inline std::vector<std::array<std::int32_t, 3>> lattice_shifts_in_box(const double* cell,
                                                                       const ReducedLattice& lattice,
                                                                       const std::int32_t* ranges, const double* low,
                                                                       const double* high) {
    return lattice_shifts_in_box(cell, lattice, ranges, low, high, LatticeShiftBox(cell, lattice, ranges, low, high));
}

// How many shifts lattice_shifts_in_box returns, without listing them. Each
// component of lattice_translation is monotone in any one of a, b and c
// with the other two fixed (every product and sum rounds monotonically), so
// on a line of shifts along the widest range those in the box form one run,
// whose ends are found by bisection: the work is a few dozen translations
// per line, not one per shift.
inline std::int64_t count_lattice_shifts_in_box(const double* cell, const ReducedLattice& lattice,
                                                const std::int32_t* ranges, const double* low, const double* high) {
    const LatticeShiftBox box(cell, lattice, ranges, low, high);
    std::int64_t count = 0;
    if (!std::isfinite(box.extent)) {
        // Coordinates beyond the doubles: no order to rely on.
        for (std::int32_t a = -ranges[0]; a <= ranges[0]; ++a) {
            for (std::int32_t b = -ranges[1]; b <= ranges[1]; ++b) {
                for (std::int32_t c = -ranges[2]; c <= ranges[2]; ++c) {
                    count += box.inside(cell, low, high, a, b, c) ? 1 : 0;
                }
            }
        }
        return count;
    }
    int line = 0;
    for (int r = 1; r < 3; ++r) {
        if (ranges[r] > ranges[line]) {
            line = r;
        }
    }
    const int p = (line + 1) % 3;
    const int q = (line + 2) % 3;
    for (std::int32_t u = -ranges[p]; u <= ranges[p]; ++u) {
        for (std::int32_t v = -ranges[q]; v <= ranges[q]; ++v) {
            std::int64_t from = -ranges[line];
            std::int64_t to = ranges[line];
            for (int k = 0; k < 3 && from <= to; ++k) {
                auto at = [&](std::int64_t x) {
                    std::int32_t shift[3];
                    shift[line] = static_cast<std::int32_t>(x);
                    shift[p] = u;
                    shift[q] = v;
                    return lattice_translation(cell, shift[0], shift[1], shift[2], k);
                };
                const double lo = low[k] - box.slack[k];
                const double hi = high[k] + box.slack[k];
                const bool rising = !(cell[3 * line + k] < 0.0);
                // First x of [from, to] where `holds` starts to hold (to + 1
                // if it never does), for a `holds` that stays true once true.
                auto first_holding = [&](auto holds) {
                    std::int64_t left = from;
                    std::int64_t right = to + 1;
                    while (left < right) {
                        const std::int64_t mid = left + (right - left) / 2;
                        if (holds(mid)) {
                            right = mid;
                        } else {
                            left = mid + 1;
                        }
                    }
                    return left;
                };
                if (rising) {
                    const std::int64_t start = first_holding([&](std::int64_t x) { return at(x) >= lo; });
                    const std::int64_t stop = first_holding([&](std::int64_t x) { return !(at(x) <= hi); });
                    from = std::max(from, start);
                    to = std::min(to, stop - 1);
                } else {
                    const std::int64_t start = first_holding([&](std::int64_t x) { return at(x) <= hi; });
                    const std::int64_t stop = first_holding([&](std::int64_t x) { return !(at(x) >= lo); });
                    from = std::max(from, start);
                    to = std::min(to, stop - 1);
                }
            }
            if (from <= to) {
                count += to - from + 1;
            }
        }
    }
    return count;
}

}  // namespace orbelix::cuda
