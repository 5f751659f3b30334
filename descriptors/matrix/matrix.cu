// Coulomb, sine and Ewald sum matrices: one n x n matrix of pairwise terms
// per structure, zero-padded and flattened after a row permutation, or
// reduced to its eigenvalue spectrum. One device thread per structure.
#include <cuda_runtime.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "descriptors/matrix/matrix.h"
#include "descriptors/order_dispatch/order_dispatch.h"
#include "graphs/atom_frame.h"
#include "math/cell.h"
#include "math/scalar.h"
#include "runtime/cuda_check.h"
#include "runtime/launch.h"

namespace orbelix::cuda {

namespace {

constexpr int kMatrixBlock = 64;
// Instances of the kernel by the largest padded size n they hold.
using MatrixSizeBounds = OrderBounds<64, kMaxMatrixAtoms>;


// Inverse of the row-major cell by the adjugate; false when the determinant
// is not finite or its magnitude is at most 1e-12 (a singular cell).

struct EwaldParameters {
    double a;
    double r_cut;
    double g_cut;
};

// Screening parameter and cutoffs of one structure of c atoms in a cell of
// volume V: a given value is used when positive, otherwise it is derived.
__host__ __device__ inline EwaldParameters ewald_parameters(std::int64_t c, double volume, double accuracy, double w,
                                                            double r_cut, double g_cut, double a) {
    EwaldParameters p;
    p.a = a > 0.0 ? a : kSqrtPi * pow(static_cast<double>(c) * w / (volume * volume), 1.0 / 6.0);
    p.r_cut = r_cut > 0.0 ? r_cut : sqrt(-log(accuracy)) / p.a;
    p.g_cut = g_cut > 0.0 ? g_cut : 2.0 * p.a * sqrt(-log(accuracy));
    return p;
}

__device__ inline double pythag(double x, double y) {
    const double ax = fabs(x);
    const double ay = fabs(y);
    if (ax > ay) {
        const double q = ay / ax;
        return ax * sqrt(1.0 + q * q);
    }
    if (ay == 0.0) {
        return 0.0;
    }
    const double q = ax / ay;
    return ay * sqrt(1.0 + q * q);
}

// Eigenvalues of the symmetric c x c block of m (row stride n, lower triangle
// read, block overwritten): Householder tridiagonalisation, then the QL
// algorithm with implicit shifts. Eigenvalues land in d; e is scratch.
__device__ inline void symmetric_eigenvalues(double* m, std::int64_t n, int c, double* d, double* e) {
    for (int i = c - 1; i > 0; --i) {
        const int l = i - 1;
        double h = 0.0;
        double* row_i = m + i * n;
        if (l > 0) {
            double scale = 0.0;
            for (int k = 0; k <= l; ++k) {
                scale += fabs(row_i[k]);
            }
            if (scale == 0.0) {
                e[i] = row_i[l];
            } else {
                for (int k = 0; k <= l; ++k) {
                    row_i[k] /= scale;
                    h += row_i[k] * row_i[k];
                }
                double f = row_i[l];
                double g = f >= 0.0 ? -sqrt(h) : sqrt(h);
                e[i] = scale * g;
                h -= f * g;
                row_i[l] = f - g;
                f = 0.0;
                for (int j = 0; j <= l; ++j) {
                    g = 0.0;
                    for (int k = 0; k <= j; ++k) {
                        g += m[j * n + k] * row_i[k];
                    }
                    for (int k = j + 1; k <= l; ++k) {
                        g += m[k * n + j] * row_i[k];
                    }
                    e[j] = g / h;
                    f += e[j] * row_i[j];
                }
                const double hh = f / (h + h);
                for (int j = 0; j <= l; ++j) {
                    f = row_i[j];
                    g = e[j] - hh * f;
                    e[j] = g;
                    for (int k = 0; k <= j; ++k) {
                        m[j * n + k] -= f * e[k] + g * row_i[k];
                    }
                }
            }
        } else {
            e[i] = row_i[l];
        }
        d[i] = h;
    }
    e[0] = 0.0;
    for (int i = 0; i < c; ++i) {
        d[i] = m[i * n + i];
    }

    for (int i = 1; i < c; ++i) {
        e[i - 1] = e[i];
    }
    e[c - 1] = 0.0;
    for (int l = 0; l < c; ++l) {
        int iterations = 0;
        int m_index;
        do {
            for (m_index = l; m_index < c - 1; ++m_index) {
                const double dd = fabs(d[m_index]) + fabs(d[m_index + 1]);
                if (fabs(e[m_index]) + dd == dd) {
                    break;
                }
            }
            if (m_index != l) {
                if (iterations++ == 100) {
                    break;
                }
                double g = (d[l + 1] - d[l]) / (2.0 * e[l]);
                double r = pythag(g, 1.0);
                g = d[m_index] - d[l] + e[l] / (g + (g >= 0.0 ? fabs(r) : -fabs(r)));
                double s = 1.0;
                double cs = 1.0;
                double p = 0.0;
                int i;
                for (i = m_index - 1; i >= l; --i) {
                    double f = s * e[i];
                    const double b = cs * e[i];
                    r = pythag(f, g);
                    e[i + 1] = r;
                    if (r == 0.0) {
                        d[i + 1] -= p;
                        e[m_index] = 0.0;
                        break;
                    }
                    s = f / r;
                    cs = g / r;
                    g = d[i + 1] - p;
                    r = (d[i] - g) * s + 2.0 * cs * b;
                    p = s * r;
                    d[i + 1] = g + p;
                    g = cs * r - b;
                }
                if (r == 0.0 && i >= l) {
                    continue;
                }
                d[l] -= p;
                e[l] = g;
                e[m_index] = 0.0;
            }
        } while (m_index != l);
    }
}

// Real-space and reciprocal-space lattice sums of the pair (i, j): u is the
// fractional position of the wrapped atom i, reach the real-space image reach
// along each cell vector, m_range the reciprocal index range.
template <typename Position>
__device__ inline double ewald_lattice_sum(const double* h, double volume, const double* u, const double* wrapped_i,
                                           const double* wrapped_j, const Position& r_i, const Position& r_j,
                                           const double* b, const long long* m_range, const double* reach,
                                           double a, double r_cut, double g_cut) {
    long long lo[3];
    long long hi[3];
    for (int k = 0; k < 3; ++k) {
        lo[k] = static_cast<long long>(floor(u[k] - reach[k]));
        hi[k] = static_cast<long long>(ceil(u[k] + reach[k]));
    }
    const double base[3] = {wrapped_j[0] - wrapped_i[0], wrapped_j[1] - wrapped_i[1], wrapped_j[2] - wrapped_i[2]};
    const double r_cut2 = r_cut * r_cut;
    double real_sum = 0.0;
    for (long long n0 = lo[0]; n0 < hi[0]; ++n0) {
        for (long long n1 = lo[1]; n1 < hi[1]; ++n1) {
            for (long long n2 = lo[2]; n2 < hi[2]; ++n2) {
                const double f0 = static_cast<double>(n0);
                const double f1 = static_cast<double>(n1);
                const double f2 = static_cast<double>(n2);
                const double dx = base[0] + f0 * h[0] + f1 * h[3] + f2 * h[6];
                const double dy = base[1] + f0 * h[1] + f1 * h[4] + f2 * h[7];
                const double dz = base[2] + f0 * h[2] + f1 * h[5] + f2 * h[8];
                const double d2 = dx * dx + dy * dy + dz * dz;
                if (d2 > 1e-16 && d2 <= r_cut2) {
                    const double d = sqrt(d2);
                    real_sum += erfc(a * d) / d;
                }
            }
        }
    }

    const double rx = r_j[0] - r_i[0];
    const double ry = r_j[1] - r_i[1];
    const double rz = r_j[2] - r_i[2];
    const double g_cut2 = g_cut * g_cut;
    const double inv_4a2 = 1.0 / (4.0 * a * a);
    double reciprocal_sum = 0.0;
    for (long long h0 = -m_range[0]; h0 <= m_range[0]; ++h0) {
        for (long long h1 = -m_range[1]; h1 <= m_range[1]; ++h1) {
            for (long long h2 = -m_range[2]; h2 <= m_range[2]; ++h2) {
                const double f0 = static_cast<double>(h0);
                const double f1 = static_cast<double>(h1);
                const double f2 = static_cast<double>(h2);
                const double gx = f0 * b[0] + f1 * b[3] + f2 * b[6];
                const double gy = f0 * b[1] + f1 * b[4] + f2 * b[7];
                const double gz = f0 * b[2] + f1 * b[5] + f2 * b[8];
                const double g2 = gx * gx + gy * gy + gz * gz;
                if (g2 > 1e-24 && g2 <= g_cut2) {
                    reciprocal_sum += cos(gx * rx + gy * ry + gz * rz) * exp(-g2 * inv_4a2) / g2;
                }
            }
        }
    }
    return real_sum + 4.0 * kPi / volume * reciprocal_sum;
}

// The Ewald settings as given: accuracy, weight w, cutoffs and width, each
// worked out per structure when not positive.
struct EwaldSettings {
    double accuracy;
    double w;
    double r_cut;
    double g_cut;
    double a;
};

struct MatrixArgs {
    AtomFrame frame;  // the batch; no graph
    std::int32_t n;
    std::int64_t stride;  // workspace doubles per structure
    std::int32_t kind;
    std::int32_t permutation;
    double exponent;
    EwaldSettings ewald;
    double* workspace;
    double* output;
};

// The per-thread tables hold structures of up to MaxAtoms atoms (n <= MaxAtoms).
template <int MaxAtoms>
static __global__ void matrix_kernel(MatrixArgs args) {
    const AtomFrame& frame = args.frame;
    const std::int32_t n = args.n;
    const std::int32_t kind = args.kind;
    const std::int32_t permutation = args.permutation;
    const std::int64_t s = thread_item();
    if (s >= frame.structures) {
        return;
    }
    const std::int64_t feature_count =
        permutation == kPermutationEigen ? static_cast<std::int64_t>(n) : static_cast<std::int64_t>(n) * n;
    double* row = args.output + s * feature_count;
    const std::int64_t first = frame.structure_offsets[s];
    const int c = static_cast<int>(frame.structure_offsets[s + 1] - first);
    if (c <= 0) {
        for (std::int64_t f = 0; f < feature_count; ++f) {
            row[f] = 0.0;
        }
        return;
    }
    const std::int64_t nn = n;
    double* m = args.workspace + s * args.stride;
    double h[9];  // the cell, read once
    for (int k = 0; k < 9; ++k) {
        h[k] = frame.cells[9 * s + k];
    }
    const auto z = frame.numbers + first;
    const auto r = frame.positions + 3 * first;

    double inverse[9];
    double det = 0.0;
    bool regular = false;
    if (kind != kCoulombMatrix) {
        regular = invert_cell(h, inverse, &det);
    }

    EwaldParameters ewald = {0.0, 0.0, 0.0};
    double b[9];
    long long m_range[3] = {0, 0, 0};
    double reach[3] = {0.0, 0.0, 0.0};
    double* wrapped = m + nn * nn;
    double volume = 0.0;
    if (kind == kEwaldMatrix && regular) {
        volume = fabs(det);
        const EwaldSettings& given = args.ewald;
        ewald = ewald_parameters(c, volume, given.accuracy, given.w, given.r_cut, given.g_cut, given.a);
        for (int k = 0; k < 3; ++k) {
            // b_k is 2 pi times column k of the inverse cell.
            b[3 * k + 0] = 2.0 * kPi * inverse[k];
            b[3 * k + 1] = 2.0 * kPi * inverse[3 + k];
            b[3 * k + 2] = 2.0 * kPi * inverse[6 + k];
            // |h_k| = |G . A_k| / 2 pi <= g_cut |A_k| / 2 pi bounds every
            // reciprocal vector inside the cutoff, also for skewed cells.
            const double length_a = sqrt(h[3 * k] * h[3 * k] + h[3 * k + 1] * h[3 * k + 1] + h[3 * k + 2] * h[3 * k + 2]);
            m_range[k] = static_cast<long long>(ceil(ewald.g_cut * length_a / (2.0 * kPi))) + 1;
            reach[k] = ewald.r_cut * sqrt(inverse[k] * inverse[k] + inverse[3 + k] * inverse[3 + k] +
                                          inverse[6 + k] * inverse[6 + k]);
        }
        for (int i = 0; i < c; ++i) {
            double f[3];
            for (int k = 0; k < 3; ++k) {
                f[k] = r[3 * i] * inverse[k] + r[3 * i + 1] * inverse[3 + k] + r[3 * i + 2] * inverse[6 + k];
                f[k] -= floor(f[k]);
            }
            for (int k = 0; k < 3; ++k) {
                wrapped[3 * i + k] = f[0] * h[k] + f[1] * h[3 + k] + f[2] * h[6 + k];
            }
        }
    }

    for (int i = 0; i < c; ++i) {
        for (int j = 0; j < c; ++j) {
            m[i * nn + j] = 0.0;
        }
    }
    for (int i = 0; i < c; ++i) {
        const double zi = static_cast<double>(z[i]);
        double u[3] = {0.0, 0.0, 0.0};
        if (kind == kEwaldMatrix && regular) {
            const double* wi = wrapped + 3 * i;
            for (int k = 0; k < 3; ++k) {
                const double f = wi[0] * inverse[k] + wi[1] * inverse[3 + k] + wi[2] * inverse[6 + k];
                u[k] = f - floor(f);
            }
        }
        for (int j = 0; j < c; ++j) {
            const double zj = static_cast<double>(z[j]);
            double value = 0.0;
            if (kind == kEwaldMatrix) {
                if (regular) {
                    const double sum = ewald_lattice_sum(h, volume, u, wrapped + 3 * i, wrapped + 3 * j, r + 3 * i,
                                                         r + 3 * j, b, m_range, reach, ewald.a, ewald.r_cut,
                                                         ewald.g_cut);
                    const double a2 = ewald.a * ewald.a;
                    if (i != j) {
                        value = zi * zj * sum - kPi * zi * zj / (volume * a2);
                    } else {
                        value = 0.5 * zi * zi * sum - ewald.a * zi * zi / kSqrtPi - kPi * zi * zi / (2.0 * volume * a2);
                    }
                }
            } else if (i == j) {
                value = 0.5 * pow(zi, args.exponent);
            } else if (kind == kCoulombMatrix) {
                const double dx = r[3 * i] - r[3 * j];
                const double dy = r[3 * i + 1] - r[3 * j + 1];
                const double dz = r[3 * i + 2] - r[3 * j + 2];
                value = zi * zj / sqrt(dx * dx + dy * dy + dz * dz);
            } else if (regular) {
                const double dx = r[3 * i] - r[3 * j];
                const double dy = r[3 * i + 1] - r[3 * j + 1];
                const double dz = r[3 * i + 2] - r[3 * j + 2];
                double v[3] = {0.0, 0.0, 0.0};
                for (int k = 0; k < 3; ++k) {
                    const double frac = dx * inverse[k] + dy * inverse[3 + k] + dz * inverse[6 + k];
                    const double sn = sin(kPi * frac);
                    const double s2 = sn * sn;
                    v[0] += s2 * h[3 * k];
                    v[1] += s2 * h[3 * k + 1];
                    v[2] += s2 * h[3 * k + 2];
                }
                const double length = sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
                value = length <= 1e-14 ? 0.0 : zi * zj / length;
            }
            m[i * nn + j] = value;
        }
    }

    double values[MaxAtoms];
    double scratch[MaxAtoms];
    int order[MaxAtoms];

    if (permutation == kPermutationEigen) {
        symmetric_eigenvalues(m, nn, c, values, scratch);
        // Stable insertion sort by descending magnitude.
        for (int i = 1; i < c; ++i) {
            const double key = values[i];
            int j = i - 1;
            while (j >= 0 && fabs(values[j]) < fabs(key)) {
                values[j + 1] = values[j];
                --j;
            }
            values[j + 1] = key;
        }
        for (int i = 0; i < c; ++i) {
            row[i] = values[i];
        }
        for (std::int64_t i = c; i < nn; ++i) {
            row[i] = 0.0;
        }
        return;
    }

    for (int i = 0; i < c; ++i) {
        order[i] = i;
    }
    if (permutation == kPermutationSortedL2) {
        double largest = 0.0;
        for (int i = 0; i < c; ++i) {
            double q = 0.0;
            for (int j = 0; j < c; ++j) {
                q += m[i * nn + j] * m[i * nn + j];
            }
            values[i] = q;
            if (q > largest) {
                largest = q;
            }
        }
        for (int i = 1; i < c; ++i) {
            const double key = values[i];
            const int index = order[i];
            int j = i - 1;
            while (j >= 0 && values[j] < key) {
                values[j + 1] = values[j];
                order[j + 1] = order[j];
                --j;
            }
            values[j + 1] = key;
            order[j + 1] = index;
        }
        // Rows whose norms agree within the tolerance keep their order in
        // the structure.
        const double tolerance = 8.881784197001252e-16 * (largest > 1.0 ? largest : 1.0);
        int start = 0;
        while (start < c) {
            int end = start + 1;
            while (end < c && fabs(values[end - 1] - values[end]) <= tolerance) {
                ++end;
            }
            for (int i = start + 1; i < end; ++i) {
                const int index = order[i];
                int j = i - 1;
                while (j >= start && order[j] > index) {
                    order[j + 1] = order[j];
                    --j;
                }
                order[j + 1] = index;
            }
            start = end;
        }
    }
    for (std::int64_t i = 0; i < nn; ++i) {
        for (std::int64_t j = 0; j < nn; ++j) {
            row[i * nn + j] = (i < c && j < c) ? m[order[i] * nn + order[j]] : 0.0;
        }
    }
}

// The atom count of the batch's largest structure (0 for none).
std::int64_t largest_structure(const StructureBatchView& view) {
    std::int64_t largest = 0;
    for (std::int64_t s = 0; s < view.n_structures; ++s) {
        const std::int64_t count = view.offsets[s + 1] - view.offsets[s];
        if (count > largest) {
            largest = count;
        }
    }
    return largest;
}

// Most lattice-sum terms (atom pairs times real-space images plus
// reciprocal vectors) of one structure, which one device thread computes.
constexpr double kMaxEwaldTerms = 1073741824.0;

// The Ewald values that the kernel will use, checked on the host for every
// structure that uses them.
void validate_ewald_parameters(const StructureBatchView& view, double accuracy, double w, double r_cut,
                               double g_cut, double a) {
    const auto refuse = []() { throw std::invalid_argument("invalid EwaldSumMatrix parameters"); };
    for (std::int64_t s = 0; s < view.n_structures; ++s) {
        const std::int64_t c = view.offsets[s + 1] - view.offsets[s];
        if (c <= 0) {
            continue;
        }
        double inverse[9];
        double det = 0.0;
        if (!invert_cell(view.cells + 9 * s, inverse, &det)) {
            continue;
        }
        if (std::isnan(r_cut) || std::isnan(g_cut) || std::isnan(a)) {
            refuse();
        }
        if ((r_cut <= 0.0 || g_cut <= 0.0) && !(accuracy > 0.0 && accuracy < 1.0)) {
            refuse();
        }
        if (a <= 0.0 && !(w > 0.0)) {
            refuse();
        }
        const double volume = std::fabs(det);
        const EwaldParameters p = ewald_parameters(c, volume, accuracy, w, r_cut, g_cut, a);
        for (const double value : {p.a, p.r_cut, p.g_cut}) {
            if (!(is_finite_number(value) && value > 0.0)) {
                refuse();
            }
        }
        // The constant terms of the matrix, at the structure's largest
        // atomic number: pi Z^2 / (V a^2), a Z^2 / sqrt(pi), and the
        // reciprocal-space factor 1 / (4 a^2).
        double z_max = 0.0;
        for (std::int64_t atom = view.offsets[s]; atom < view.offsets[s + 1]; ++atom) {
            z_max = std::max(z_max, static_cast<double>(view.numbers[atom]));
        }
        const double z2 = z_max * z_max;
        const double a2 = p.a * p.a;
        if (!is_finite_number(kPi * z2 / (volume * a2)) || !is_finite_number(p.a * z2 / kSqrtPi) ||
            !is_finite_number(1.0 / (4.0 * a2))) {
            refuse();
        }
        // The work of the lattice sums, bounded before the kernel runs: each
        // of the c^2 atom pairs visits the real-space images inside a box of
        // about 2 reach + 2 cells along each cell vector and the reciprocal
        // vectors of a box of 2 m + 1 along each reciprocal vector.
        double images = 1.0;
        double vectors = 1.0;
        for (int k = 0; k < 3; ++k) {
            const double* row = view.cells + 9 * s + 3 * k;
            const double length = std::sqrt(row[0] * row[0] + row[1] * row[1] + row[2] * row[2]);
            const double column = std::sqrt(inverse[k] * inverse[k] + inverse[3 + k] * inverse[3 + k] +
                                             inverse[6 + k] * inverse[6 + k]);
            images *= 2.0 * std::ceil(p.r_cut * column) + 2.0;
            vectors *= 2.0 * (std::ceil(p.g_cut * length / (2.0 * kPi)) + 1.0) + 1.0;
        }
        const double terms = static_cast<double>(c) * static_cast<double>(c) * (images + vectors);
        if (!(terms <= kMaxEwaldTerms)) {
            throw std::invalid_argument("invalid EwaldSumMatrix parameters: the lattice sums of a structure need "
                                        "more than 1073741824 terms for this cell");
        }
    }
}

}  // namespace

std::int64_t matrix_size(std::int32_t n_atoms_max, const StructureBatchView& view) {
    return n_atoms_max > 0 ? n_atoms_max : largest_structure(view);
}

void MatrixParams::check_size(const StructureBatchView& view) const {
    if (size > kMaxMatrixAtoms) {
        throw std::invalid_argument("CUDA matrix descriptors require 1 <= n_atoms_max <= 256");
    }
    if (largest_structure(view) > size) {
        throw std::invalid_argument("structure exceeds n_atoms_max");
    }
}

void MatrixParams::check_exponent(const StructureBatchView& view) const {
    if (kind == kEwaldMatrix) {
        return;
    }
    // The diagonal 0.5 Z^exponent, at the batch's largest atomic number.
    std::int32_t z_max = 1;
    for (std::int64_t atom = 0; atom < view.n_atoms; ++atom) {
        z_max = std::max(z_max, view.numbers[atom]);
    }
    if (!is_finite_number(exponent) || !is_finite_number(0.5 * std::pow(static_cast<double>(z_max), exponent))) {
        throw std::invalid_argument("invalid CUDA matrix exponent");
    }
}

void MatrixParams::check_ewald(const StructureBatchView& view) const {
    if (kind == kEwaldMatrix) {
        validate_ewald_parameters(view, accuracy, w, r_cut, g_cut, a);
    }
}

HostOutput compute_matrix(DeviceCall& call, const MatrixParams& params) {
    ExecutionContext& context = call.context;
    const StructureBatchView& view = call.view;
    const std::int64_t structures = view.n_structures;
    const std::int64_t n = params.size;
    HostOutput out;
    out.rows = structures;
    out.level = RowLevel::structure;
    if (n == 0) {
        return out;
    }
    const std::int32_t kind = params.kind;
    const std::int32_t permutation = params.permutation;
    const std::int64_t feature_count = permutation == kPermutationEigen ? n : n * n;
    const std::int64_t stride = n * n + (kind == kEwaldMatrix ? 3 * n : 0);

    const auto total = static_cast<std::uint64_t>(structures) * static_cast<std::uint64_t>(feature_count);
    double* output = context.output_buffer(total);
    auto* workspace = static_cast<double*>(
        context.workspace(static_cast<std::uint64_t>(structures) * static_cast<std::uint64_t>(stride) * sizeof(double)));

    const MatrixArgs args{atom_frame(call.batch, call.graph),
                                          static_cast<std::int32_t>(n),
                                          stride,
                                          kind,
                                          permutation,
                                          params.exponent,
                                          EwaldSettings{params.accuracy, params.w, params.r_cut, params.g_cut, params.a},
                                          workspace,
                                          output};
    launch_for_order(static_cast<int>(n), MatrixSizeBounds{}, [&](auto size_bound) {
        constexpr int kAtoms = decltype(size_bound)::value;
        ORBELIX_LAUNCH_THREADS((matrix_kernel<kAtoms>), structures, kMatrixBlock, context.stream,
                               "CUDA matrix kernel launch failed", args);
    });

    out.values = context.download_matrix(structures, feature_count, &out.check);
    out.cols = feature_count;
    return out;
}

}  // namespace orbelix::cuda
