#include "descriptors/ead/ead.h"

#include <cuda_runtime.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "descriptors/atom_rows/atom_rows.h"
#include "descriptors/order_dispatch/order_dispatch.h"
#include "graphs/atom_frame.h"
#include "math/scalar.h"
#include "runtime/table_set.h"

namespace orbelix::cuda {

namespace {

// Monomials x^lx y^ly z^lz of total order up to `order`.
constexpr int ead_monomials(int order) {
    return (order + 1) * (order + 2) * (order + 3) / 6;
}
// Instances of the kernel by the largest order L they hold; the default
// (L 3) takes the smallest.
using EadOrderBounds = OrderBounds<4, kEadMaxOrder>;

// The Gaussian exponents and centres on the device.
struct EadTables {
    ReadOnly<double> eta;
    ReadOnly<double> Rs;
};

constexpr auto kEadTables = table_set(table(&EadParams::eta, &EadTables::eta, "could not upload EAD eta"),
                                      table(&EadParams::Rs, &EadTables::Rs, "could not upload EAD centers"));

struct EadKernelArgs {
    AtomFrame frame;
    EadTables tables;
    double Rc;
    std::int32_t n_eta;
    std::int32_t n_Rs;
    std::int32_t L;
    double* output;
};

// The per-thread tables hold L <= MaxOrder.
template <int MaxOrder>
__global__ void ead_kernel(EadKernelArgs args) {
    const AtomFrame& f = args.frame;
    const std::int64_t i = thread_item();
    if (i >= f.atoms) {
        return;
    }
    const double Rc = args.Rc;
    const auto eta = args.tables.eta;
    const auto Rs = args.tables.Rs;
    const std::int32_t n_eta = args.n_eta;
    const std::int32_t n_Rs = args.n_Rs;
    const std::int32_t L = args.L;
    const std::int64_t F = static_cast<std::int64_t>(L + 1) * n_eta * n_Rs;
    double* row = args.output + i * F;

    // 1 / sqrt(lx! ly! lz!) per monomial, in the order (L', lx, ly).
    double factorial[MaxOrder + 1];
    factorial[0] = 1.0;
    for (int k = 1; k <= MaxOrder; ++k) {
        factorial[k] = factorial[k - 1] * k;
    }
    double normalization[ead_monomials(MaxOrder)];
    int monomials = 0;
    for (int order = 0; order <= L; ++order) {
        for (int lx = 0; lx <= order; ++lx) {
            for (int ly = 0; ly <= order - lx; ++ly) {
                const int lz = order - lx - ly;
                normalization[monomials++] = sqrt(factorial[lx] * factorial[ly] * factorial[lz]);
            }
        }
    }

    double moments[ead_monomials(MaxOrder)];
    double xp[MaxOrder + 1];
    double yp[MaxOrder + 1];
    double zp[MaxOrder + 1];
    for (std::int32_t q = 0; q < n_eta; ++q) {
        for (std::int32_t s = 0; s < n_Rs; ++s) {
            for (int m = 0; m < monomials; ++m) {
                moments[m] = 0.0;
            }
            for (const FramePair pair : frame_pairs(f, i)) {
                const double r = pair.r();
                if (!(r > 1e-12 && r < Rc)) {
                    continue;
                }
                const double zj = static_cast<double>(f.numbers[pair.atom]);
                const auto v = f.vectors + 3 * pair.index;
                const double fc = cosine_cutoff(r, Rc);
                const double shifted = r - Rs[s];
                const double g = exp(-eta[q] * (shifted * shifted));
                xp[0] = 1.0;
                yp[0] = 1.0;
                zp[0] = 1.0;
                for (int k = 1; k <= L; ++k) {
                    xp[k] = xp[k - 1] * v[0];
                    yp[k] = yp[k - 1] * v[1];
                    zp[k] = zp[k - 1] * v[2];
                }
                int m = 0;
                for (int order = 0; order <= L; ++order) {
                    for (int lx = 0; lx <= order; ++lx) {
                        for (int ly = 0; ly <= order - lx; ++ly) {
                            const int lz = order - lx - ly;
                            moments[m] += fc * (g * xp[lx] * yp[ly] * zp[lz] / normalization[m]) * zj;
                            ++m;
                        }
                    }
                }
            }
            // The value of order l sums the squared moments of every order
            // up to l: a running sum over the orders.
            double acc = 0.0;
            double scale_factorial = 1.0;
            double rc_power = 1.0;
            int m = 0;
            for (int l = 0; l <= L; ++l) {
                if (l > 0) {
                    scale_factorial *= l;
                    rc_power *= Rc * Rc;
                }
                const int count = (l + 1) * (l + 2) / 2;
                for (int k = 0; k < count; ++k, ++m) {
                    acc += moments[m] * moments[m];
                }
                row[(static_cast<std::int64_t>(l) * n_eta + q) * n_Rs + s] = acc * scale_factorial / rc_power;
            }
        }
    }
}

}  // namespace

HostOutput compute_ead(DeviceCall& call, const EadParams& params) {
    AtomRowsCall rows(call, ead_feature_count(params.L, params.eta.size(), params.Rs.size()));
    rows.build_graph(params.Rc);
    EadKernelArgs args{};
    args.frame = rows.frame();
    args.tables = rows.upload_set(params, kEadTables);
    args.Rc = params.Rc;
    args.n_eta = static_cast<std::int32_t>(params.eta.size());
    args.n_Rs = static_cast<std::int32_t>(params.Rs.size());
    args.L = params.L;
    args.output = rows.clear_output("could not clear CUDA EAD output");
    launch_for_order(params.L, EadOrderBounds{}, [&](auto order_bound) {
        constexpr int kOrder = decltype(order_bound)::value;
        ORBELIX_LAUNCH_ATOM_ROWS(rows, (ead_kernel<kOrder>), "CUDA EAD kernel launch failed", args);
    });
    return rows.download();
}

}  // namespace orbelix::cuda
