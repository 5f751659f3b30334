// Many-body tensor representations: Gaussian-broadened histograms, on a fixed
// grid, of one geometry function per species block (atomic number, pair
// distance or inverse distance, angle or its cosine), one row per structure
// ("MBTR", "ValleOganov") or per atom ("LMBTR"). The three names share one
// driver that resolves a nested, a flat (prepared payload) or a Valle-Oganov
// configuration into one set of settings. One device thread per output row.
#include <cuda_runtime.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "descriptors/atom_rows/atom_rows.h"
#include "descriptors/mbtr/mbtr.h"
#include "descriptors/triplets/triplet_limit.h"
#include "graphs/atom_frame.h"
#include "math/cell.h"
#include "math/offsets.h"
#include "math/scalar.h"
#include "runtime/table_set.h"

namespace orbelix::cuda {

namespace {

// Species counts of the valle_oganov normalisation exist for this many species.
constexpr int kMbtrMaxCountedSpecies = 64;

// Block of the unordered pair (a, c), a <= c, among `count` elements.
__device__ inline std::int64_t mbtr_pair(std::int64_t a, std::int64_t c, std::int64_t count) {
    return a * count + c - a * (a + 1) / 2;
}

// The histogram grid: n bin centres from min to max, Gaussians of width sigma.
struct MbtrGrid {
    double min;
    double max;
    double sigma;
    std::int32_t n;
    bool normalize_gaussians;
};

// The weighting function of the terms and its parameters.
struct MbtrWeights {
    std::int32_t function;
    double scale;
    double threshold;
    double r_cut;
    double sharpness;
};

// Adds w times the bin means of a Gaussian centred at v into block `block`.
__device__ inline void mbtr_bin(double* row, std::int64_t block, double v, double w, const MbtrGrid& grid) {
    const double grid_min = grid.min;
    const double grid_max = grid.max;
    const double sigma = grid.sigma;
    const std::int32_t n = grid.n;
    if (w == 0.0 || !is_finite_number(v) || !is_finite_number(w)) {
        return;
    }
    const double reach = 8.0 * sigma;
    if (v < grid_min - reach || v > grid_max + reach) {
        return;
    }
    const double delta = (grid_max - grid_min) / static_cast<double>(n - 1);
    const double h = 0.5 * delta;
    const double last = static_cast<double>(n - 1);
    // Clamped in floating point, so that the conversions stay in range.
    double lo = ceil((v - reach - grid_min - h) / delta);
    lo = lo < 0.0 ? 0.0 : lo;
    lo = lo > last ? last : lo;
    double hi = floor((v + reach - grid_min + h) / delta);
    hi = hi > last ? last : hi;
    hi = hi < 0.0 ? 0.0 : hi;
    if (lo > hi) {
        return;
    }
    const double scale = 1.0 / (sigma * kSqrt2);
    const double height = grid.normalize_gaussians ? 1.0 : sigma * kSqrt2Pi;
    double* out = row + block * n;
    const auto k_lo = static_cast<std::int32_t>(lo);
    const auto k_hi = static_cast<std::int32_t>(hi);
    for (std::int32_t k = k_lo; k <= k_hi; ++k) {
        const double a = (grid_min - h) + static_cast<double>(k) * delta;
        const double c = a + delta;
        double g = (erf((c - v) * scale) - erf((a - v) * scale)) / (2.0 * delta);
        g *= height;
        out[k] += w * g;
    }
}

// 1 + p x^(p+1) - (p+1) x^p, x clamped to [0, 1].
__device__ inline double mbtr_smooth_cutoff(double x, double p) {
    x = x < 0.0 ? 0.0 : (x > 1.0 ? 1.0 : x);
    return 1.0 + p * pow(x, p + 1.0) - (p + 1.0) * pow(x, p);
}

__device__ inline double mbtr_pair_weight(const MbtrWeights& weights, double r) {
    const double r_cut = weights.r_cut;
    switch (weights.function) {
        case kExp: {
            const double w = exp(-weights.scale * r);
            return w < weights.threshold ? 0.0 : w;
        }
        case kInverseSquare: {
            if (r > r_cut) {
                return 0.0;
            }
            const double r2 = r * r;
            return 1.0 / (r2 > 1e-30 ? r2 : 1e-30);
        }
        case kSmoothCutoff:
            if (r_cut < 0.0 || r > r_cut) {
                return 0.0;
            }
            return mbtr_smooth_cutoff(r / r_cut, weights.sharpness);
        default:
            return 1.0;
    }
}

__device__ inline double mbtr_triplet_weight(const MbtrWeights& weights, double r_ij, double r_ik, double r_jk) {
    const double r_cut = weights.r_cut;
    const double sharpness = weights.sharpness;
    switch (weights.function) {
        case kExp: {
            const double w = exp(-weights.scale * (r_ij + r_ik + r_jk));
            return w < weights.threshold ? 0.0 : w;
        }
        case kInverseSquare: {
            if (r_ij > r_cut) {
                return 0.0;
            }
            const double r2 = r_ij * r_ij;
            return 1.0 / (r2 > 1e-30 ? r2 : 1e-30);
        }
        case kSmoothCutoff:
            if (r_ij > r_cut || r_ik > r_cut) {
                return 0.0;
            }
            return mbtr_smooth_cutoff(r_ij / r_cut, sharpness) * mbtr_smooth_cutoff(r_ik / r_cut, sharpness);
        default:
            return 1.0;
    }
}

// Cosine of the angle between the sides `near_a` and `near_b` of a triangle
// whose third side is `opposite`, clamped to [-1, 1]; NaN when a side at the
// vertex has zero length (coincident atoms).
__device__ inline double mbtr_vertex_cosine(double near_a, double near_b, double opposite) {
    double c = (near_a * near_a + near_b * near_b - opposite * opposite) / (2.0 * near_a * near_b);
    if (c != c) {
        return c;
    }
    return c < -1.0 ? -1.0 : (c > 1.0 ? 1.0 : c);
}

__device__ inline double mbtr_angle_value(std::int32_t geometry, double cosine) {
    return geometry == kCosine ? cosine : acos(cosine) * (180.0 / kPi);
}

// Per atom: the position of its number in the species list, -1 when absent.
struct MbtrTables {
    ReadOnly<std::int32_t> types;
};

struct MbtrHostTables {
    std::vector<std::int32_t> types;
};

constexpr auto kMbtrTables =
    table_set(table(&MbtrHostTables::types, &MbtrTables::types, "could not upload MBTR atom types"));

struct MbtrKernelArgs {
    AtomFrame frame;  // species: the count only (the types stand for the table)
    MbtrTables tables;
    std::int32_t geometry;
    std::int32_t normalization;
    MbtrGrid grid;
    MbtrWeights weights;
    bool local;  // rows per atom
    std::int64_t F;
    double* output;
};

static __global__ void mbtr_kernel(MbtrKernelArgs args) {
    const AtomFrame& f = args.frame;
    const auto types = args.tables.types;
    const std::int32_t geometry = args.geometry;
    const std::int32_t normalization = args.normalization;
    const MbtrGrid& grid = args.grid;
    const bool local = args.local;
    const std::int64_t F = args.F;
    const std::int64_t r = thread_item();
    const std::int64_t rows = local ? f.atoms : f.structures;
    if (r >= rows) {
        return;
    }
    std::int64_t s;
    std::int64_t centre_begin;
    std::int64_t centre_end;
    if (local) {
        s = find_offset_row(f.structure_offsets, f.structures, r);
        centre_begin = r;
        centre_end = r + 1;
    } else {
        s = r;
        centre_begin = f.structure_offsets[s];
        centre_end = f.structure_offsets[s + 1];
    }
    const std::int64_t atom_count = f.structure_offsets[s + 1] - f.structure_offsets[s];
    const std::int64_t S = f.species_count;
    const std::int64_t P = S * (S + 1) / 2;
    double* row = args.output + r * F;
    const bool three_body = geometry != kAtomicNumber && geometry != kDistance && geometry != kInverseDistance;

    std::int32_t counts[kMbtrMaxCountedSpecies];
    for (int t = 0; t < kMbtrMaxCountedSpecies; ++t) {
        counts[t] = 0;
    }
    const bool counted = !local && normalization == kNormValleOganov && geometry != kAtomicNumber &&
                         f.species_count <= kMbtrMaxCountedSpecies && atom_count > 0;
    if (counted) {
        for (std::int64_t a = f.structure_offsets[s]; a < f.structure_offsets[s + 1]; ++a) {
            if (types[a] >= 0) {
                counts[types[a]] += 1;
            }
        }
    }

    if (geometry == kAtomicNumber) {
        for (std::int64_t a = centre_begin; a < centre_end; ++a) {
            const std::int32_t t = types[a];
            if (t >= 0) {
                mbtr_bin(row, t, static_cast<double>(f.numbers[a]), 1.0, grid);
            }
        }
    } else if (!three_body) {
        for (std::int64_t i = centre_begin; i < centre_end; ++i) {
            const std::int32_t t_i = types[i];
            if (!local && t_i < 0) {
                continue;
            }
            for (const FramePair pair : frame_pairs(f, i)) {
                const std::int32_t j = pair.atom;
                const std::int32_t t_j = types[j];
                if (t_j < 0) {
                    continue;
                }
                const double dist = pair.r();
                if (dist <= 1e-12) {
                    continue;
                }
                const auto shift = f.shifts + 3 * pair.index;
                const bool home = shift[0] == 0 && shift[1] == 0 && shift[2] == 0;
                double w = mbtr_pair_weight(args.weights, dist);
                std::int64_t block;
                if (local) {
                    if (home && j == i) {
                        continue;
                    }
                    block = t_j + 1;
                } else {
                    if (home && j < i) {
                        continue;
                    }
                    if (!home) {
                        w *= 0.5;
                    }
                    block = t_i < t_j ? mbtr_pair(t_i, t_j, S) : mbtr_pair(t_j, t_i, S);
                }
                const double value = geometry == kDistance ? dist : 1.0 / dist;
                mbtr_bin(row, block, value, w, grid);
            }
        }
    } else {
        const std::int64_t elements = S + 1;
        const std::int64_t region_b = elements * (elements + 1) / 2;
        for (std::int64_t i = centre_begin; i < centre_end; ++i) {
            const std::int32_t t_i = types[i];
            if (!local && t_i < 0) {
                continue;
            }
            const std::int64_t begin = f.offsets[i];
            for (const FramePair pair_j : frame_pairs(f, i)) {
                const std::int32_t t_j = types[pair_j.atom];
                const double r_ij = pair_j.r();
                if (t_j < 0 || r_ij <= 1e-12) {
                    continue;
                }
                const auto v_j = f.vectors + 3 * pair_j.index;
                for (const FramePair pair_k : frame_pairs_in(f, begin, pair_j.index)) {
                    const std::int32_t t_k = types[pair_k.atom];
                    const double r_ik = pair_k.r();
                    if (t_k < 0 || r_ik <= 1e-12) {
                        continue;
                    }
                    const auto v_k = f.vectors + 3 * pair_k.index;
                    const double dx = v_j[0] - v_k[0];
                    const double dy = v_j[1] - v_k[1];
                    const double dz = v_j[2] - v_k[2];
                    const double r_jk = sqrt(dx * dx + dy * dy + dz * dz);
                    const double w = mbtr_triplet_weight(args.weights, r_ij, r_ik, r_jk);
                    if (w == 0.0) {
                        continue;
                    }
                    const double value_i = mbtr_angle_value(geometry, mbtr_vertex_cosine(r_ij, r_ik, r_jk));
                    if (!local) {
                        const std::int64_t pair = t_j < t_k ? mbtr_pair(t_j, t_k, S) : mbtr_pair(t_k, t_j, S);
                        mbtr_bin(row, t_i * P + pair, value_i, w, grid);
                        continue;
                    }
                    const std::int64_t e_j = t_j + 1;
                    const std::int64_t e_k = t_k + 1;
                    const std::int64_t pair_a = e_j < e_k ? mbtr_pair(e_j, e_k, elements) : mbtr_pair(e_k, e_j, elements);
                    mbtr_bin(row, pair_a, value_i, w, grid);
                    // Coincident neighbours (r_jk = 0) have no angle at j or k.
                    const double cos_j = mbtr_vertex_cosine(r_ij, r_jk, r_ik);
                    if (cos_j == cos_j) {
                        mbtr_bin(row, region_b + t_j * elements + e_k, mbtr_angle_value(geometry, cos_j), w, grid);
                    }
                    const double cos_k = mbtr_vertex_cosine(r_ik, r_jk, r_ij);
                    if (cos_k == cos_k) {
                        mbtr_bin(row, region_b + t_k * elements + e_j, mbtr_angle_value(geometry, cos_k), w, grid);
                    }
                }
            }
        }
    }

    if (normalization == kNormL2) {
        double sum = 0.0;
        for (std::int64_t column = 0; column < F; ++column) {
            sum += row[column] * row[column];
        }
        const double norm = sqrt(sum);
        if (norm > 0.0) {
            for (std::int64_t column = 0; column < F; ++column) {
                row[column] /= norm;
            }
        }
    } else if (normalization == kNormAtoms) {
        if (atom_count >= 1) {
            const double count = static_cast<double>(atom_count);
            for (std::int64_t column = 0; column < F; ++column) {
                row[column] /= count;
            }
        }
    } else if (normalization == kNormValleOganov && !local && geometry != kAtomicNumber &&
               f.species_count <= kMbtrMaxCountedSpecies) {
        const auto h = f.cells + 9 * s;
        const double volume = fabs(cell_determinant(h));
        for (std::int64_t a = 0; a < S; ++a) {
            for (std::int64_t c = a; c < S; ++c) {
                if (!three_body) {
                    const double ca = counts[a];
                    const double N = a == c ? 0.5 * ca * ca : ca * static_cast<double>(counts[c]);
                    if (N > 0.0) {
                        const double factor = volume / (4.0 * kPi * N);
                        double* block = row + mbtr_pair(a, c, S) * grid.n;
                        for (std::int32_t k = 0; k < grid.n; ++k) {
                            block[k] *= factor;
                        }
                    }
                    continue;
                }
                for (std::int64_t v = 0; v < S; ++v) {
                    const double N = static_cast<double>(counts[a]) * static_cast<double>(counts[v]) *
                                     static_cast<double>(counts[c]);
                    if (N > 0.0) {
                        const double factor = volume / N;
                        double* block = row + (v * P + mbtr_pair(a, c, S)) * grid.n;
                        for (std::int32_t k = 0; k < grid.n; ++k) {
                            block[k] *= factor;
                        }
                    }
                }
            }
        }
    }
}

// The valle_oganov normalisation scales by |det| of each structure's cell as
// stored, periodic or not; the finite entries of a free structure's cell can
// still give a determinant beyond the doubles, which is refused.
void require_finite_volumes(const StructureBatchView& view) {
    for (std::int64_t s = 0; s < view.n_structures; ++s) {
        if (view.offsets[s + 1] > view.offsets[s] && !is_finite_number(cell_determinant(view.cells + 9 * s))) {
            throw std::invalid_argument("valle_oganov normalization needs cells of finite volume");
        }
    }
}

}  // namespace

HostOutput compute_mbtr(DeviceCall& call, const MbtrParams& params) {
    const StructureBatchView& view = call.view;
    const auto S = static_cast<std::int32_t>(params.species.size());
    const double r_cut = params.cutoff();
    if (params.normalization == kNormValleOganov && !params.local && params.geometry != kAtomicNumber) {
        require_finite_volumes(view);
    }
    const bool angles = params.geometry == kAngle || params.geometry == kCosine;
    if (angles) {
        require_triplet_density(view, r_cut, "MBTR");
    }
    MbtrHostTables host{std::vector<std::int32_t>(static_cast<std::size_t>(view.n_atoms), -1)};
    for (std::int64_t atom = 0; atom < view.n_atoms; ++atom) {
        host.types[static_cast<std::size_t>(atom)] = species_index(view.numbers[atom], params.species.data(), S);
    }

    const std::int64_t F = params.feature_count();
    AtomRowsCall rows(call, F, params.local ? RowLevel::atom : RowLevel::structure);
    MbtrKernelArgs args{};
    args.output = rows.clear_output("could not clear CUDA MBTR output");
    args.tables = rows.upload_set(host, kMbtrTables);
    if (params.geometry != kAtomicNumber) {
        rows.build_graph(r_cut);
        if (angles) {
            require_triplet_neighbors(rows.graph(), "MBTR");
        }
    }
    args.frame = rows.frame();
    args.frame.species_count = S;  // the count only: the types stand for the table
    args.geometry = params.geometry;
    args.normalization = params.normalization;
    args.grid = MbtrGrid{params.grid_min, params.grid_max, params.sigma, params.n, params.normalize_gaussians};
    args.weights = MbtrWeights{params.weighting, params.scale, params.threshold, r_cut, params.sharpness};
    args.local = params.local;
    args.F = F;
    ORBELIX_LAUNCH_ATOM_ROWS(rows, mbtr_kernel, "CUDA MBTR kernel launch failed", args);
    return rows.download();
}

}  // namespace orbelix::cuda
