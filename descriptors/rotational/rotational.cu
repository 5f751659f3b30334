#include "descriptors/rotational/rotational.h"

#include <cuda_runtime.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "descriptors/atom_rows/atom_rows.h"
#include "descriptors/order_dispatch/order_dispatch.h"
#include "math/checked.h"
#include "math/complex_harmonics.h"
#include "math/scalar.h"
#include "math/scaled_spherical_bessel.h"
#include "runtime/cuda_check.h"
#include "runtime/launch.h"

namespace orbelix::cuda {

namespace {

constexpr double kFourPi = 12.566370614359172;
constexpr double kTwoSqrtTwoPi = 8.885765876316732;  // 2 sqrt(2) pi
// Instances of so3_kernel by the largest radial count and angular order
// they hold, and of rotational_kernel by the largest expansion order J: the
// defaults (SO3 nmax = lmax = 3, LBispectrum J = 3, SO4 and SNAP J = 6)
// take the smallest instance that holds them.
using So3RadialBounds = OrderBounds<4, kSo3MaxOrder>;
using So3AngularBounds = OrderBounds<3, kSo3MaxOrder>;
using BispectrumBounds = OrderBounds<4, 6, kBispectrumMaxOrder>;

struct So3KernelArgs {
    AtomFrame frame;
    std::int32_t nmax;
    std::int32_t lmax;
    double rcut;
    double alpha;
    bool weight_on;
    std::int32_t quadrature_points;
    const double* radial_table;  // nmax Q weights, then the Q nodes
    std::int64_t feature_count;
    double* output;
};

// One atom per thread: the coefficients c[n][l][m] of the neighbour density
// (neighbour weight, cosine cutoff, Gaussian smearing, radial basis n,
// harmonic Y_lm), then the power spectrum over m of each (n1 >= n2, l).
// The arrays hold nmax <= MaxRadial and lmax <= MaxAngular.
template <int MaxRadial, int MaxAngular>
__global__ void so3_kernel(const So3KernelArgs args) {
    constexpr int kHarmonics = (MaxAngular + 1) * (MaxAngular + 1);
    const AtomFrame& f = args.frame;
    const std::int64_t i = thread_item();
    if (i >= f.atoms) {
        return;
    }
    const int nmax = args.nmax;
    const int lmax = args.lmax;
    const int Q = args.quadrature_points;
    const int harmonics = (lmax + 1) * (lmax + 1);
    const double rcut = args.rcut;
    const double alpha = args.alpha;
    const double* weights = args.radial_table;
    const double* nodes = args.radial_table + static_cast<std::int64_t>(nmax) * Q;

    double2 c[MaxRadial * kHarmonics];  // c[n harmonics + l^2 + l + m]
    for (int k = 0; k < nmax * harmonics; ++k) {
        c[k] = make_double2(0.0, 0.0);
    }
    double factor[MaxAngular + 1];
    for (int l = 0; l <= lmax; ++l) {
        factor[l] = sqrt(kTwoSqrtTwoPi / sqrt(2.0 * l + 1.0));
    }

    const std::int32_t own_number = f.numbers[i];
    for (const FramePair pair : frame_pairs(f, i)) {
        const double r = pair.r();
        if (r <= 0.0 || r >= rcut) {
            continue;
        }
        const std::int32_t number = f.numbers[pair.atom];
        double2 Y[kHarmonics];
        const auto v = f.vectors + 3 * pair.index;
        complex_direction_harmonics(lmax, v[0], v[1], v[2], false, Y);
        const double cutoff = cosine_cutoff(r, rcut);
        double w = static_cast<double>(number);
        if (args.weight_on && number != own_number) {
            w = -w;
        }
        const double amplitude = cutoff * kFourPi * w;

        // I[n][l] = sum_q T[n][q] exp(-alpha (r - r_q)^2) e^{-x} i_l(x),
        // x = 2 alpha r r_q: the Gaussians of the pair and of the node
        // folded into the scaled Bessel function.
        double radial[MaxRadial * (MaxAngular + 1)];
        for (int k = 0; k < nmax * (lmax + 1); ++k) {
            radial[k] = 0.0;
        }
        for (int q = 0; q < Q; ++q) {
            const double node = nodes[q];
            const double offset = r - node;
            const double gaussian = exp(-alpha * offset * offset);
            double bessel[MaxAngular + 1];
            scaled_spherical_bessel_i(lmax, 2.0 * alpha * r * node, bessel);
            for (int n = 0; n < nmax; ++n) {
                const double weight = weights[n * Q + q] * gaussian;
                for (int l = 0; l <= lmax; ++l) {
                    radial[n * (lmax + 1) + l] += weight * bessel[l];
                }
            }
        }
        for (int n = 0; n < nmax; ++n) {
            for (int l = 0; l <= lmax; ++l) {
                const double scale = amplitude * radial[n * (lmax + 1) + l] * factor[l];
                for (int m = -l; m <= l; ++m) {
                    const int h = l * l + l + m;
                    c[n * harmonics + h].x += scale * Y[h].x;
                    c[n * harmonics + h].y += scale * Y[h].y;
                }
            }
        }
    }

    double* row = args.output + i * args.feature_count;
    std::int64_t k = 0;
    for (int n1 = 0; n1 < nmax; ++n1) {
        for (int n2 = 0; n2 <= n1; ++n2) {
            for (int l = 0; l <= lmax; ++l) {
                double sum = 0.0;
                for (int m = -l; m <= l; ++m) {
                    const double2 a = c[n1 * harmonics + l * l + l + m];
                    const double2 b = c[n2 * harmonics + l * l + l + m];
                    sum += a.x * b.x + a.y * b.y;
                }
                if (k < args.feature_count) {
                    row[k] = sum;
                }
                ++k;
            }
        }
    }
}

struct RotationalKernelArgs {
    AtomFrame frame;
    BispectrumDeviceTables tables;
    const double* weights;  // per atom, or null
    const double* radii;    // per atom, or null
    std::int32_t kind;
    std::int32_t lmax;
    std::int32_t twojmax;
    double rcut;
    double rfac0;
    double rmin0;
    double rcutfac;
    bool normalize_U;
    std::int32_t feature_count;
    double* output;
};

__device__ __forceinline__ double2 complex_product(double2 a, double2 b) {
    return make_double2(a.x * b.x - a.y * b.y, a.x * b.y + a.y * b.x);
}

// conj(a) u
__device__ __forceinline__ double2 conjugate_product(double2 a, double2 u) {
    return make_double2(a.x * u.x + a.y * u.y, a.x * u.y - a.y * u.x);
}

// One atom per thread: U_tot = w_self I + sum over neighbours of s w U(a, b)
// (hyperspherical harmonics of the neighbour's point on the 3-sphere, block
// by block from the previous one), then each feature contracts U_tot with
// the Clebsch-Gordan Z elements of its triple. The arrays hold J <= MaxJ.
template <int MaxJ>
__global__ void rotational_kernel(const RotationalKernelArgs args) {
    const AtomFrame& f = args.frame;
    const std::int64_t i = thread_item();
    if (i >= f.atoms) {
        return;
    }
    const int order = args.kind == kRotationalLBispectrum ? args.twojmax : 2 * args.lmax;
    const int J = order > 0 ? order : 0;
    if (J > MaxJ) {
        return;
    }
    const int u_size = bispectrum_u_size(J);
    double2 u_total[bispectrum_u_size(MaxJ)];
    // The neighbour's blocks j - 1 and j (ping-pong by the parity of j).
    double2 u_block[2][(MaxJ + 1) * (MaxJ + 1)];

    const double w_self = args.kind == kRotationalSO4 ? static_cast<double>(f.numbers[i]) : 1.0;
    for (int k = 0; k < u_size; ++k) {
        u_total[k] = make_double2(0.0, 0.0);
    }
    for (int j = 0; j <= J; ++j) {
        for (int ma = 0; ma <= j; ++ma) {
            u_total[bispectrum_u_block(j) + ma * (j + 1) + ma].x = w_self;
        }
    }

    const double rmin0 = args.rmin0;
    for (const FramePair pair : frame_pairs(f, i)) {
        const double r = pair.r();
        if (r <= 1e-8) {
            continue;
        }
        const std::int32_t neighbour = pair.atom;
        const double rc = args.radii != nullptr ? (args.radii[i] + args.radii[neighbour]) * args.rcutfac : args.rcut;
        if (rc <= rmin0 || r > rc) {
            continue;
        }
        const auto v = f.vectors + 3 * pair.index;
        const double x = v[0];
        const double y = v[1];
        const double z = v[2];
        const double rho = sqrt(x * x + y * y + z * z);
        const double s = r <= rmin0 ? 1.0 : cosine_cutoff(r - rmin0, rc - rmin0);
        double w = 1.0;
        if (args.kind == kRotationalSO4) {
            w = static_cast<double>(f.numbers[neighbour]);
        } else if (args.weights != nullptr) {
            w = args.weights[neighbour];
        }
        const double sw = s * w;
        u_total[0].x += sw;  // U_0 = 1
        if (rho <= 1e-14) {
            continue;  // the identity of block 0 alone
        }
        const double theta0 = args.rfac0 * kPi * (rho - rmin0) / fmax(rc - rmin0, 1e-12);
        const double sin_over_rho = sin(theta0) / rho;
        const double2 a = make_double2(cos(theta0), -z * sin_over_rho);
        const double2 b = make_double2(y * sin_over_rho, -x * sin_over_rho);

        u_block[0][0] = make_double2(1.0, 0.0);
        for (int j = 1; j <= J; ++j) {
            const double2* previous = u_block[(j - 1) & 1];
            double2* current = u_block[j & 1];
            for (int k = 0; k < (j + 1) * (j + 1); ++k) {
                current[k] = make_double2(0.0, 0.0);
            }
            // Rows with 2 mb <= j from block j - 1 ...
            for (int mb = 0; 2 * mb <= j; ++mb) {
                for (int ma = 0; ma < j; ++ma) {
                    const double2 u = previous[mb * j + ma];
                    const double2 au = conjugate_product(a, u);
                    const double2 bu = conjugate_product(b, u);
                    const double ca = sqrt(static_cast<double>(j - ma) / static_cast<double>(j - mb));
                    const double cb = -sqrt(static_cast<double>(ma + 1) / static_cast<double>(j - mb));
                    double2& left = current[mb * (j + 1) + ma];
                    left.x += ca * au.x;
                    left.y += ca * au.y;
                    double2& right = current[mb * (j + 1) + ma + 1];
                    right.x += cb * bu.x;
                    right.y += cb * bu.y;
                }
            }
            // ... and the others by U(j - mb, j - ma) = (-1)^(mb + ma) conj U(mb, ma).
            for (int mb = 0; 2 * mb <= j; ++mb) {
                for (int ma = 0; ma <= j; ++ma) {
                    const double2 u = current[mb * (j + 1) + ma];
                    current[(j - mb) * (j + 1) + (j - ma)] =
                        ((mb + ma) & 1) ? make_double2(-u.x, u.y) : make_double2(u.x, -u.y);
                }
            }
            double2* total = u_total + bispectrum_u_block(j);
            for (int k = 0; k < (j + 1) * (j + 1); ++k) {
                total[k].x += sw * current[k].x;
                total[k].y += sw * current[k].y;
            }
        }
    }

    if (args.normalize_U) {
        for (int j = 0; j <= J; ++j) {
            const double scale = kFourPi / sqrt(j + 1.0);
            double2* block = u_total + bispectrum_u_block(j);
            for (int k = 0; k < (j + 1) * (j + 1); ++k) {
                block[k].x *= scale;
                block[k].y *= scale;
            }
        }
    }

    const BispectrumDeviceTables& t = args.tables;
    double* row = args.output + i * static_cast<std::int64_t>(args.feature_count);
    for (std::int32_t k = 0; k < args.feature_count; ++k) {
        double B = 0.0;
        for (std::int64_t p = t.projection_offsets[k]; p < t.projection_offsets[k + 1]; ++p) {
            const std::int64_t e = t.projection_z_indices[p];
            double2 Z = make_double2(0.0, 0.0);
            for (std::int64_t o = t.z_offsets[e]; o < t.z_offsets[e + 1]; ++o) {
                double2 inner = make_double2(0.0, 0.0);
                for (std::int64_t q = t.inner_offsets[o]; q < t.inner_offsets[o + 1]; ++q) {
                    const double cg = t.cg_coefficients[q];
                    const double2 first = u_total[t.first_indices[q]];
                    const double2 term =
                        complex_product(make_double2(cg * first.x, cg * first.y), u_total[t.second_indices[q]]);
                    inner.x += term.x;
                    inner.y += term.y;
                }
                const double coefficient = t.outer_coefficients[o];
                Z.x += coefficient * inner.x;
                Z.y += coefficient * inner.y;
            }
            const double2 u = u_total[t.projection_u_indices[p]];
            B += t.projection_scales[p] * (u.x * Z.x + u.y * Z.y);
        }
        row[k] = 2.0 * B;
    }
}

}  // namespace

std::int32_t rotational_expansion_order(const RotationalParams& params) {
    return params.kind == kRotationalLBispectrum ? params.twojmax : 2 * params.lmax;
}

constexpr const char* kInvalidRotationalParameters = "invalid CUDA rotational descriptor parameters";

void check_rotational_params(const std::string& name, const RotationalParams& p) {
    const bool finite = is_finite_number(p.rcut) && is_finite_number(p.alpha) && is_finite_number(p.rfac0) &&
                        is_finite_number(p.rmin0) && is_finite_number(p.rcutfac);
    const bool valid = finite && p.rcut > 0.0 && p.alpha > 0.0 && p.rfac0 > 0.0 && p.rmin0 >= 0.0 &&
                       p.rcutfac > 0.0 && p.lmax >= 0 && p.nmax > 0 && p.diagonal >= 0 && p.diagonal <= 3 &&
                       (p.kind == kRotationalSO3 || p.twojmax >= 0);
    if (!valid) {
        throw std::invalid_argument(kInvalidRotationalParameters);
    }
    if (p.kind == kRotationalSO3) {
        if (p.nmax > kSo3MaxOrder || p.lmax > kSo3MaxOrder) {
            throw std::invalid_argument("CUDA SO3 supports nmax and lmax up to 8 in the current kernel");
        }
        return;
    }
    // 2 lmax in 64 bits: lmax may be any non-negative int32.
    if (static_cast<std::int64_t>(p.kind == kRotationalLBispectrum ? p.twojmax : 2LL * p.lmax) >
        kBispectrumMaxOrder) {
        throw std::invalid_argument(name + " CUDA expansion order is limited to 10");
    }
}

void check_rotational_element_values(const std::string& name, const RotationalParams& params,
                                     const std::vector<double>& weights, const std::vector<double>& radii) {
    for (const double radius : radii) {
        if (std::isnan(radius)) {
            throw std::invalid_argument(name + " element_radii must not be NaN");
        }
    }
    const double largest_radius = radii.empty() ? 0.0 : *std::max_element(radii.begin(), radii.end());
    for (std::size_t s = 0; s < weights.size(); ++s) {
        // The largest pair cutoff of a neighbour of species s, and the
        // kernel's pair tests: skip r <= 1e-8, rc <= rmin0 and r > rc.
        const double reach = radii.empty() ? params.rcut : (largest_radius + radii[s]) * params.rcutfac;
        const bool read = reach > 1e-8 && reach > params.rmin0;
        const double w = weights[s];
        if (read && !is_finite_number(w * w * w)) {
            throw std::invalid_argument(name + " weights must be finite with a finite cube");
        }
    }
}

std::int64_t rotational_feature_count(const RotationalParams& params) {
    if (params.kind == kRotationalSO3) {
        return static_cast<std::int64_t>(params.lmax + 1) * params.nmax * (params.nmax + 1) / 2;
    }
    return static_cast<std::int64_t>(
        bispectrum_triples(rotational_expansion_order(params), params.diagonal, params.kind == kRotationalLBispectrum)
            .size());
}

HostOutput compute_rotational(DeviceCall& call, const RotationalSetup& setup, RotationalCache* cache) {
    const RotationalParams& p = setup.params;
    const bool so3 = p.kind == kRotationalSO3;
    const bool is_lbispectrum = p.kind == kRotationalLBispectrum;
    // Host tables first: they outlive the per-call device copies below.
    So3RadialTable radial;
    BispectrumTables call_tables;
    if (so3) {
        radial = so3_radial_quadrature(p.nmax, p.lmax, p.rcut);
    } else if (cache == nullptr) {
        call_tables = flatten_bispectrum_coupling(
            build_bispectrum_coupling(rotational_expansion_order(p), p.diagonal, is_lbispectrum));
    }

    AtomRowsCall rows(call, setup.feature_count);
    rows.build_graph(setup.graph_cutoff);
    BispectrumDeviceTables tables;
    if (!so3 && cache != nullptr) {
        // After the graph build, which has drained the stream: tables a
        // rebuild frees are no longer read by an earlier kernel.
        tables = cache->get_bispectrum_tables(call.context, rotational_expansion_order(p), p.diagonal,
                                              is_lbispectrum);
    }
    const double* weights = rows.upload(setup.weights, "could not upload rotational weights");
    const double* radii = rows.upload(setup.radii, "could not upload rotational radii");
    if (!so3 && cache == nullptr) {
        tables = rows.upload_set(call_tables, kBispectrumTables);
        tables.feature_count = static_cast<std::int64_t>(call_tables.projection_offsets.size()) - 1;
    }
    const double* radial_table = so3 ? rows.upload(radial.values, "could not upload CUDA SO3 radial basis") : nullptr;
    double* output = rows.clear_output("could not clear CUDA rotational output");

    const AtomFrame frame = atom_frame(call.batch, call.graph);
    if (so3) {
        const So3KernelArgs args{frame,        p.nmax, p.lmax, p.rcut, p.alpha, p.weight_on, radial.quadrature_points,
                                 radial_table, setup.feature_count, output};
        launch_for_order(p.nmax, So3RadialBounds{}, [&](auto radial_bound) {
            launch_for_order(p.lmax, So3AngularBounds{}, [&](auto angular_bound) {
                constexpr int N = decltype(radial_bound)::value;
                constexpr int L = decltype(angular_bound)::value;
                ORBELIX_LAUNCH_ATOM_ROWS(rows, (so3_kernel<N, L>), "CUDA SO3 kernel launch failed", args);
            });
        });
    } else {
        const RotationalKernelArgs args{frame, tables, weights, radii, p.kind, p.lmax, p.twojmax, p.rcut, p.rfac0,
                                        p.rmin0, p.rcutfac, p.normalize_U,
                                        static_cast<std::int32_t>(setup.feature_count), output};
        launch_for_order(rotational_expansion_order(p), BispectrumBounds{}, [&](auto order_bound) {
            constexpr int J = decltype(order_bound)::value;
            ORBELIX_LAUNCH_ATOM_ROWS(rows, (rotational_kernel<J>), "CUDA rotational kernel launch failed", args);
        });
    }
    return rows.download();
}

}  // namespace orbelix::cuda
