#include "descriptors/ead/ead.h"

#include <cuda_runtime.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "descriptors/order_dispatch/order_dispatch.h"
#include "graphs/atom_frame.h"
#include "graphs/graph_request.h"
#include "math/checked.h"
#include "math/scalar.h"
#include "runtime/cuda_check.h"
#include "runtime/device_buffer.h"
#include "runtime/launch.h"
#include "runtime/table_set.h"

namespace orbelix::cuda {

namespace {

constexpr int kBlock = 64;
// Monomials x^lx y^ly z^lz of total order up to `order`.
constexpr int ead_monomials(int order) {
    return (order + 1) * (order + 2) * (order + 3) / 6;
}
// Instances of the kernel by the largest order L they hold; the default
// (L 3) takes the smallest.
using EadOrderBounds = OrderBounds<4, kEadMaxOrder>;

std::uint64_t output_product(std::uint64_t a, std::uint64_t b) {
    return checked_product<std::uint64_t>(a, b, "requested CUDA output buffer is too large");
}

// The Gaussian exponents and centres on the device.
struct EadTables {
    ReadOnly<double> eta;
    ReadOnly<double> Rs;
};

constexpr auto kEadTables = table_set(table(&EadParams::eta, &EadTables::eta, "could not upload EAD eta"),
                                      table(&EadParams::Rs, &EadTables::Rs, "could not upload EAD centers"));

struct EadKernelArguments {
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
__global__ void ead_kernel(EadKernelArguments a) {
    const AtomFrame& f = a.frame;
    const std::int64_t i = thread_item();
    if (i >= f.atoms) {
        return;
    }
    const double Rc = a.Rc;
    const auto eta = a.tables.eta;
    const auto Rs = a.tables.Rs;
    const std::int32_t n_eta = a.n_eta;
    const std::int32_t n_Rs = a.n_Rs;
    const std::int32_t L = a.L;
    const std::int64_t F = static_cast<std::int64_t>(L + 1) * n_eta * n_Rs;
    double* row = a.output + i * F;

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

std::int64_t ead_feature_count(std::int32_t L, std::size_t eta_count, std::size_t rs_count) {
    return static_cast<std::int64_t>(
        output_product(output_product(static_cast<std::uint64_t>(L + 1), eta_count), rs_count));
}

HostOutput compute_ead(DeviceCall& call, const EadParams& params) {
    ExecutionContext& context = call.context;
    NeighborGraph& graph = call.graph;
    const StructureBatchView& view = call.view;
    const std::int32_t L = params.L;
    const std::vector<double>& eta = params.eta;
    const std::vector<double>& Rs = params.Rs;
    const double Rc = params.Rc;
    const std::int64_t F = ead_feature_count(L, eta.size(), Rs.size());

    build_neighbor_graph(graph, context, call.batch, view,
                         sorted_graph_request(Rc, /*self_pairs=*/false, /*wrap_positions=*/true));

    DeviceTables device_tables(context.stream);
    const EadTables tables = upload_set(device_tables, params, kEadTables);

    const std::int64_t n_atoms = view.n_atoms;
    const std::uint64_t count = output_product(static_cast<std::uint64_t>(n_atoms), static_cast<std::uint64_t>(F));
    double* output = context.output_buffer(count);
    if (count > 0) {
        check_cuda(cudaMemsetAsync(output, 0, count * sizeof(double), context.stream),
                   "could not clear CUDA EAD output");
        const EadKernelArguments arguments{atom_frame(call.batch, graph),
                                           tables,
                                           Rc,
                                           static_cast<std::int32_t>(eta.size()),
                                           static_cast<std::int32_t>(Rs.size()),
                                           L,
                                           output};
        launch_for_order(L, EadOrderBounds{}, [&](auto order_bound) {
            constexpr int kOrder = decltype(order_bound)::value;
            ORBELIX_LAUNCH_THREADS((ead_kernel<kOrder>), n_atoms, kBlock, context.stream,
                                   "CUDA EAD kernel launch failed", arguments);
        });
    }
    return call.download_rows(count, n_atoms, F, RowLevel::atom);
}


}  // namespace orbelix::cuda
