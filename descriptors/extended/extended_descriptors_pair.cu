// "SphericalExpansionByPair": the spherical expansion of every neighbour's
// Gaussian density seen from its centre atom, one row per ordered pair of the
// canonical graph (each atom's own zero-length pair included), with the pair
// records (centre, neighbour, image shift) alongside.
#include <cuda_runtime.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/result_builders.h"
#include "descriptors/extended/extended_descriptors_basic.h"
#include "descriptors/extended/extended_common.h"
#include "descriptors/local/local_device_functions.h"
#include "descriptors/local/radial_basis.h"
#include "runtime/cuda_check.h"
#include "runtime/launch.h"
#include "runtime/offsets_search.h"

namespace orbelix::cuda {

namespace {

constexpr int kPairBlock = 128;
constexpr int kMaxPairAngular = 31;

// One thread per pair p. The expansion row of the pair is written in the
// layout [lm][n']; the slot of m = -l holds the radial values R[l][n'] while
// the other orders of l are written from it, and is overwritten last.
template <int L>
__global__ void spherical_pair_kernel(const std::int64_t* __restrict__ offsets,
                                      const std::int32_t* __restrict__ neighbors,
                                      const std::int32_t* __restrict__ shifts, const double* __restrict__ vectors,
                                      const double* __restrict__ squared_distances, std::int64_t atom_count,
                                      double cutoff, double density_width, std::int32_t nr,
                                      const double* __restrict__ radial_constants,
                                      const double* __restrict__ gamma_values,
                                      const double* __restrict__ gamma_denominators,
                                      const double* __restrict__ orthonormalization, double* __restrict__ records,
                                      double* __restrict__ output) {
    const std::int64_t p =
        static_cast<std::int64_t>(blockIdx.x) * static_cast<std::int64_t>(blockDim.x) + threadIdx.x;
    const std::int64_t pair_count = offsets[atom_count];
    if (p >= pair_count) {
        return;
    }
    const std::int64_t lo = find_offset_row(offsets, atom_count, p);
    double* record = records + 5 * p;
    record[0] = static_cast<double>(lo);
    record[1] = static_cast<double>(neighbors[p]);
    record[2] = static_cast<double>(shifts[3 * p]);
    record[3] = static_cast<double>(shifts[3 * p + 1]);
    record[4] = static_cast<double>(shifts[3 * p + 2]);

    constexpr int kHarmonics = (L + 1) * (L + 1);
    const std::int64_t width = static_cast<std::int64_t>(kHarmonics) * nr;
    double* row = output + p * width;
    const double d2 = squared_distances[p];
    const double r = sqrt(d2 > 0.0 ? d2 : 0.0);
    const double fc = local_cutoff_function(r, cutoff);
    if (fc == 0.0) {
        for (std::int64_t k = 0; k < width; ++k) {
            row[k] = 0.0;
        }
        return;
    }
    double harmonics[kHarmonics];
    local_real_spherical_harmonics(L, vectors[3 * p], vectors[3 * p + 1], vectors[3 * p + 2], harmonics);
    const LocalGaussianFactors factors = local_gaussian_factors(r, density_width);
    for (int l = 0; l <= L; ++l) {
        double* radial = row + static_cast<std::int64_t>(l) * l * nr;
        for (int k = 0; k < nr; ++k) {
            radial[k] = 0.0;
        }
        const double x_power = local_x_power(factors, l);
        for (int n = 0; n < nr; ++n) {
            const std::int64_t i = static_cast<std::int64_t>(l) * nr + n;
            const double b = radial_constants[i];
            const double integral =
                local_radial_integral(factors, l, n, b, gamma_values[i], gamma_denominators[l], x_power,
                                      local_radial_power(factors.a, b, n, l));
            const double* o = orthonormalization + i * nr;
            for (int k = 0; k < nr; ++k) {
                radial[k] += integral * o[k];
            }
        }
        for (int m = l; m >= -l; --m) {
            const int lm = l * l + l + m;
            const double scale = fc * harmonics[lm];
            double* target = row + static_cast<std::int64_t>(lm) * nr;
            for (int k = 0; k < nr; ++k) {
                target[k] = scale * radial[k];
            }
        }
    }
}

struct PairKernelArguments {
    const std::int64_t* offsets;
    const std::int32_t* neighbors;
    const std::int32_t* shifts;
    const double* vectors;
    const double* squared_distances;
    std::int64_t atom_count;
    std::int64_t pair_count;
    double cutoff;
    double density_width;
    std::int32_t nr;
    const double* radial_constants;
    const double* gamma_values;
    const double* gamma_denominators;
    const double* orthonormalization;
    double* records;
    double* output;
};

template <int L>
void launch_spherical_pair_instance(cudaStream_t stream, const PairKernelArguments& a) {
    const auto blocks = static_cast<unsigned int>((a.pair_count + kPairBlock - 1) / kPairBlock);
    ORBELIX_LAUNCH((spherical_pair_kernel<L>), blocks, kPairBlock, stream, a.offsets, a.neighbors, a.shifts,
                   a.vectors, a.squared_distances, a.atom_count, a.cutoff, a.density_width, a.nr, a.radial_constants,
                   a.gamma_values, a.gamma_denominators, a.orthonormalization, a.records, a.output);
}

// Chooses the instance of order max_angular by a chain of comparisons.
template <int L>
void launch_spherical_pair_chain(int max_angular, cudaStream_t stream, const PairKernelArguments& a) {
    if constexpr (L > kMaxPairAngular) {
        (void)max_angular;
        (void)stream;
        (void)a;
        throw std::invalid_argument("CUDA pair descriptor max_angular is too large");
    } else {
        if (max_angular == L) {
            launch_spherical_pair_instance<L>(stream, a);
        } else {
            launch_spherical_pair_chain<L + 1>(max_angular, stream, a);
        }
    }
}

void launch_spherical_pair_kernel(int max_angular, cudaStream_t stream, const PairKernelArguments& a) {
    if (max_angular < 0) {
        throw std::invalid_argument("CUDA pair descriptor max_angular is too large");
    }
    launch_spherical_pair_chain<0>(max_angular, stream, a);
}

// n elements of a device array, copied with the interpreter lock released
// (held again on return and on failure). n = 0 touches nothing.
template <typename T>
std::vector<T> download_device_array(const T* device, std::uint64_t n, ExecutionContext& context,
                                     const char* phrase) {
    if (n == 0) {
        return {};
    }
    std::vector<T> host(n, T{});
    py::gil_scoped_release release;
    check_cuda(cudaMemcpyAsync(host.data(), device, n * sizeof(T), cudaMemcpyDeviceToHost, context.stream), phrase);
    context.synchronize();
    return host;
}

}  // namespace

py::dict compute_spherical_expansion_by_pair(ExecutionContext& context, DeviceBatch& batch, NeighborGraph& graph,
                                             const StructureBatchView& view, std::int32_t max_radial, double cutoff,
                                             double density_width, std::int32_t max_angular, const std::string& name,
                                             const py::dict& config) {
    if (max_radial < 0 || static_cast<std::uint32_t>(max_angular) > static_cast<std::uint32_t>(kMaxPairAngular)) {
        throw std::invalid_argument("invalid CUDA spherical pair orders");
    }
    if (density_width <= 0.0 || cutoff <= 0.0) {
        throw std::invalid_argument("invalid CUDA spherical pair parameters");
    }
    const std::int64_t nr = static_cast<std::int64_t>(max_radial) + 1;
    const std::int64_t v = static_cast<std::int64_t>(max_angular) + 1;
    const std::int64_t feature_count = v * v * nr;
    require_int32_size(feature_count);

    build_velk_neighbor_graph(graph, context, batch, view, /*tie_break_by_shift=*/true, /*float32_vectors=*/false,
                              cutoff, /*self_pairs=*/true, /*wrap_positions=*/false, /*inclusive_cutoff=*/false,
                              /*mode=*/1);
    const std::int64_t pair_count = graph.pair_count;
    const std::uint64_t total =
        checked_product(static_cast<std::uint64_t>(pair_count), static_cast<std::uint64_t>(feature_count),
                        "requested CUDA output buffer is too large");
    double* output = context.output_buffer(total);

    std::vector<LocalRadialBasis> bases;
    bases.reserve(static_cast<std::size_t>(v));
    for (std::int32_t l = 0; l <= max_angular; ++l) {
        bases.emplace_back(static_cast<std::int32_t>(nr), l, cutoff);
    }
    const LocalRadialTables radial = flatten_radial_bases(bases);

    DeviceTables tables(context.stream);
    double* records = tables.allocate<double>(static_cast<std::size_t>(5 * pair_count),
                                              "could not allocate CUDA pair records");
    const double* device_constants = tables.upload(radial.exponents, "could not upload CUDA pair radial constants");
    const double* device_gammas = tables.upload(radial.gamma_values, "could not upload CUDA pair radial gamma values");
    const double* device_denominators =
        tables.upload(radial.gamma_denominators, "could not upload CUDA pair radial denominators");
    const double* device_orthonormalization =
        tables.upload(radial.orthonormalization, "could not upload CUDA pair radial orthonormalization");

    if (pair_count > 0) {
        const PairKernelArguments arguments{graph.offsets,
                                            graph.neighbors,
                                            graph.shifts,
                                            graph.vectors,
                                            graph.distances,
                                            view.n_atoms,
                                            pair_count,
                                            cutoff,
                                            density_width,
                                            static_cast<std::int32_t>(nr),
                                            device_constants,
                                            device_gammas,
                                            device_denominators,
                                            device_orthonormalization,
                                            records,
                                            output};
        launch_spherical_pair_kernel(max_angular, context.stream, arguments);
        check_cuda(cudaGetLastError(), "CUDA spherical pair kernel launch failed");
    }

    const std::vector<double> values = download_output(context, total);
    const std::vector<double> host_records = download_device_array<double>(
        records, static_cast<std::uint64_t>(5 * pair_count), context, "could not download CUDA pair records");
    // A batch without atoms has no graph rows at all: every structure then
    // ends at pair 0.
    std::vector<std::int64_t> graph_offsets;
    if (view.n_atoms > 0) {
        graph_offsets = download_device_array<std::int64_t>(graph.offsets, static_cast<std::uint64_t>(view.n_atoms + 1),
                                                            context, "could not download CUDA pair graph offsets");
    }
    std::vector<std::int64_t> row_offsets;
    row_offsets.reserve(static_cast<std::size_t>(view.n_structures + 1));
    row_offsets.push_back(0);
    for (std::int64_t s = 0; s < view.n_structures; ++s) {
        row_offsets.push_back(graph_offsets.empty() ? 0 : graph_offsets[static_cast<std::size_t>(view.offsets[s + 1])]);
    }

    py::dict result;
    result["values"] = to_numpy_matrix(values, pair_count, feature_count);
    result["level"] = "pair";
    result["row_offsets"] = to_numpy_offsets(row_offsets);
    result["pair_records"] = to_numpy_matrix(host_records, pair_count, 5);
    result["labels"] = make_labels(config, name, feature_count);
    result["metadata"] = make_metadata(config, name);
    return result;
}

}  // namespace orbelix::cuda
