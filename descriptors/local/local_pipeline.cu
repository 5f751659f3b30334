#include "descriptors/local/local_pipeline.h"

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "descriptors/order_dispatch/order_dispatch.h"
#include "math/checked.h"
#include "math/gaussian_radial.h"
#include "math/radial_basis.h"
#include "math/scalar.h"
#include "math/spherical_harmonics.h"
#include "runtime/cuda_check.h"
#include "runtime/launch.h"
#include "runtime/table_set.h"

namespace orbelix::cuda {

namespace {

constexpr int kBlockSize = 128;
constexpr std::int32_t kMaxAngularOrder = kMaxHarmonicOrder;

// ---------------------------------------------------------------------------
// Kernels
// ---------------------------------------------------------------------------

// One thread per edge: the neighbour's species index, then the row of
// v * nr radial values R[l][n'] followed by the v^2 harmonics Y[lm].
//
// At least four blocks per multiprocessor: with the register budget that
// leaves (128 per thread), ptxas allocates every order without spilling.
template <int L>
__global__ void __launch_bounds__(kBlockSize, 4) compute_edge_basis(EdgeBasisArgs args) {
    const auto edge = static_cast<std::uint64_t>(thread_item());
    if (edge >= args.edge_count) {
        return;
    }
    const AtomFrame& f = args.frame;
    const auto vectors = f.vectors;
    const auto radial_constants = args.tables.radial_constants;
    const auto gamma_values = args.tables.gamma_values;
    const auto gamma_denominators = args.tables.gamma_denominators;
    const auto orthonormalization = args.tables.orthonormalization;
    const auto powers = args.tables.powers;
    constexpr int v = L + 1;
    const int nr = args.n_radial;
    const std::uint64_t width = static_cast<std::uint64_t>(v) * static_cast<std::uint64_t>(v + nr);
    double* __restrict__ row = args.edge_values + edge * width;

    args.edge_species[edge] = frame_species(f, f.neighbors[edge]);

    const double r = pair_distance(f.distances[edge]);
    const double fc = local_cutoff_function(r, args.cutoff);
    if (fc == 0.0) {
        for (std::uint64_t k = 0; k < width; ++k) {
            row[k] = 0.0;
        }
        return;
    }

    direction_harmonics(L, vectors[3 * edge], vectors[3 * edge + 1], vectors[3 * edge + 2],
                        row + static_cast<std::uint64_t>(v) * nr);

    const LocalGaussianFactors factors = local_gaussian_factors(r, args.density_width);
    radial_channel_rows<L>(factors, nr, radial_constants, gamma_values, gamma_denominators, orthonormalization,
                           TabulatedChannelPowers{powers, nr}, row);
    for (int k = 0; k < v * nr; ++k) {
        row[k] *= fc;
    }
}

struct CoefficientArgs {
    AtomFrame frame;
    std::int32_t n_radial;
    std::int32_t angular_order;
    std::int32_t width;       // of an edge row
    std::uint64_t count;      // threads: atoms x species x n_radial
    // The edge basis's rows, which this kernel only reads.
    ReadOnly<std::int32_t> edge_species;
    ReadOnly<double> edge_values;
    double* coefficients;
};

// One thread per (atom, s, n): the v^2 coefficients (atom, s, n, lm), each the
// sum over the atom's edges to neighbours of species s, in edge order, of
// R[l][n] Y[lm].
__global__ void __launch_bounds__(kBlockSize) compute_coefficients(CoefficientArgs args) {
    const auto t = static_cast<std::uint64_t>(thread_item());
    if (t >= args.count) {
        return;
    }
    const AtomFrame& f = args.frame;
    const std::int32_t n_radial = args.n_radial;
    const std::int64_t v = static_cast<std::int64_t>(args.angular_order) + 1;
    const std::int64_t harmonics = v * v;
    const std::uint64_t per_atom = static_cast<std::uint64_t>(f.species_count) * static_cast<std::uint64_t>(n_radial);
    const std::uint64_t atom = t / per_atom;
    const std::int64_t q = static_cast<std::int64_t>(t % per_atom);
    const std::int64_t s = q / n_radial;
    const std::int64_t n = q % n_radial;
    double* out = args.coefficients + t * static_cast<std::uint64_t>(harmonics);
    for (std::int64_t lm = 0; lm < harmonics; ++lm) {
        out[lm] = 0.0;
    }
    const std::int64_t end = f.offsets[atom + 1];
    for (std::int64_t k = f.offsets[atom]; k < end; ++k) {
        if (args.edge_species[k] != s) {
            continue;
        }
        const auto row = args.edge_values + static_cast<std::uint64_t>(k) * static_cast<std::uint64_t>(args.width);
        const auto angular = row + v * n_radial;
        for (std::int64_t l = 0; l < v; ++l) {
            const double radial = row[l * n_radial + n];
            for (std::int64_t lm = l * l; lm <= l * l + 2 * l; ++lm) {
                out[lm] += radial * angular[lm];
            }
        }
    }
}

struct AssemblyArgs {
    AtomFrame frame;
    std::int32_t n_radial;
    std::int32_t output_order;       // max_angular
    std::int32_t coefficient_order;  // the angular order of the coefficients
    std::int32_t kind;
    std::int32_t per_atom;  // coefficients per atom
    std::int32_t features;  // per atom
    std::int32_t block;     // features per centre species
    std::uint64_t count;    // threads: atoms x block / n_radial
    ReadOnly<double> coefficients;  // the coefficient kernel's, only read here
    double* output;
    std::int32_t* nonfinite;  // set to 1 on a non-finite feature
};

// One thread per run of nr consecutive features of a centre-species block
// (the radial index is the fastest in every layout): the thread writes its
// features into the centre atom's own block and zero into every other block,
// so that each output element is written once (an atom whose species is not
// listed gets zeros throughout).
__global__ void __launch_bounds__(kBlockSize) assemble_features(AssemblyArgs args) {
    const auto t = static_cast<std::uint64_t>(thread_item());
    if (t >= args.count) {
        return;
    }
    const AtomFrame& f = args.frame;
    const std::int32_t species_count = f.species_count;
    const std::int64_t nr = args.n_radial;
    const std::uint64_t runs = static_cast<std::uint64_t>(args.block) / static_cast<std::uint64_t>(nr);
    const std::uint64_t atom = t / runs;
    const std::int64_t first = static_cast<std::int64_t>(t % runs) * nr;
    const std::int32_t centre = frame_species(f, static_cast<std::int64_t>(atom));
    double* row = args.output + atom * static_cast<std::uint64_t>(args.features) + static_cast<std::uint64_t>(first);
    for (std::int32_t c = 0; c < species_count; ++c) {
        if (c != centre) {
            double* zeros = row + static_cast<std::uint64_t>(c) * static_cast<std::uint64_t>(args.block);
            for (std::int64_t j = 0; j < nr; ++j) {
                zeros[j] = 0.0;
            }
        }
    }
    if (centre < 0) {
        return;
    }
    double* target = row + static_cast<std::uint64_t>(centre) * static_cast<std::uint64_t>(args.block);
    const std::int64_t stride = (static_cast<std::int64_t>(args.coefficient_order) + 1) *
                                (static_cast<std::int64_t>(args.coefficient_order) + 1);
    const auto base = args.coefficients + atom * static_cast<std::uint64_t>(args.per_atom);
    auto coef = [base, nr, stride](std::int64_t s, std::int64_t n, std::int64_t lm) {
        return base[(s * nr + n) * stride + lm];
    };
    // Within a run only the radial index of the last position changes: the
    // rest of the feature index is decoded once.
    bool finite = true;
    if (args.kind == 2) {
        const std::int64_t s = first / nr;
        for (std::int64_t j = 0; j < nr; ++j) {
            const double value = coef(s, j, 0);
            target[j] = value;
            finite = finite && is_finite_number(value);
        }
    } else if (args.kind == 3) {
        const std::int64_t per_pair = nr * nr * (static_cast<std::int64_t>(args.output_order) + 1);
        std::int64_t pair = first / per_pair;
        std::int64_t s1 = 0;
        while (pair >= species_count - s1) {
            pair -= species_count - s1;
            ++s1;
        }
        const std::int64_t s2 = s1 + pair;
        const std::int64_t rest = first % per_pair;
        const std::int64_t l = rest / (nr * nr);
        const std::int64_t n = (rest % (nr * nr)) / nr;
        const double mixed = s1 == s2 ? 1.0 : 1.4142135623730951;
        const double sign = (l % 2 == 0) ? 1.0 : -1.0;
        const double scale = sqrt(2.0 * static_cast<double>(l) + 1.0);
        const auto left = base + (s1 * nr + n) * stride + l * l;
        for (std::int64_t j = 0; j < nr; ++j) {
            const auto right = base + (s2 * nr + j) * stride + l * l;
            double sum = 0.0;
            for (std::int64_t m = 0; m <= 2 * l; ++m) {
                sum += left[m] * right[m];
            }
            const double value = sum * mixed * sign / scale;
            target[j] = value;
            finite = finite && is_finite_number(value);
        }
    } else {
        const std::int64_t per_species = (static_cast<std::int64_t>(args.output_order) + 1) *
                                         (static_cast<std::int64_t>(args.output_order) + 1) * nr;
        const std::int64_t s = first / per_species;
        const std::int64_t rest = first % per_species;
        std::int64_t l = 0;
        while ((l + 1) * (l + 1) * nr <= rest) {
            ++l;
        }
        const std::int64_t m = (rest - l * l * nr) / nr - l;
        for (std::int64_t j = 0; j < nr; ++j) {
            const double value = coef(s, j, l * l + l + m);
            target[j] = value;
            finite = finite && is_finite_number(value);
        }
    }
    if (!finite) {
        atomicExch(args.nonfinite, 1);
    }
}

// ---------------------------------------------------------------------------
// Host side
// ---------------------------------------------------------------------------

[[noreturn]] void throw_size_overflow() {
    throw CudaOutOfMemory("CUDA local descriptor sizes exceed int32 capacity");
}

constexpr const char* kSizeOverflow = "CUDA local descriptor sizes exceed int32 capacity";

std::uint64_t checked_product(std::uint64_t a, std::uint64_t b) {
    return orbelix::cuda::checked_product(a, b, kSizeOverflow);
}

std::uint64_t checked_sum(std::uint64_t a, std::uint64_t b) {
    return orbelix::cuda::checked_sum(a, b, kSizeOverflow);
}

void require_int32(std::uint64_t value) {
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        throw_size_overflow();
    }
}

// Blocks of 128 threads for n threads; the count travels in the 32-bit grid.
void require_grid(std::uint64_t threads) {
    require_int32(threads / kBlockSize + (threads % kBlockSize != 0 ? 1 : 0));
}

std::uint64_t align8(std::uint64_t bytes) {
    return checked_sum(bytes, 7) & ~std::uint64_t{7};
}

// The radial tables of the edge basis, in upload order.
constexpr auto kLocalTables = table_set(
    table(&LocalRadialTables::exponents, &LocalTables::radial_constants, "could not upload CUDA radial constants"),
    table(&LocalRadialTables::gamma_values, &LocalTables::gamma_values, "could not upload CUDA radial gamma values"),
    table(&LocalRadialTables::gamma_denominators, &LocalTables::gamma_denominators,
          "could not upload CUDA radial gamma denominators"),
    table(&LocalRadialTables::orthonormalization, &LocalTables::orthonormalization,
          "could not upload CUDA radial orthonormalization"),
    table(&LocalRadialTables::powers, &LocalTables::powers, "could not upload CUDA radial powers"));

// Lays tables one after the other from the head of the workspace, each at an
// 8-byte boundary, and copies them there; without a workspace (a first pass)
// it only measures them: `end` is the first byte past the last.
struct WorkspaceTables {
    char* base;
    cudaStream_t stream;
    std::uint64_t end = 0;

    template <typename T>
    const T* operator()(const std::vector<T>& host, const char* phrase) {
        const std::uint64_t offset = end;
        const std::uint64_t bytes = host.size() * sizeof(T);
        end = align8(offset + bytes);
        if (base == nullptr) {
            return nullptr;
        }
        if (bytes != 0) {
            check_cuda(cudaMemcpyAsync(base + offset, host.data(), bytes, cudaMemcpyHostToDevice, stream), phrase);
        }
        return reinterpret_cast<const T*>(base + offset);
    }
};

struct PlacedTables {
    const std::int32_t* species;
    LocalTables radial;
};

// The species, then the radial tables.
PlacedTables place_tables(WorkspaceTables& place, const std::vector<std::int32_t>& species,
                          const LocalRadialTables& radial) {
    const std::int32_t* device_species = place(species, "could not upload CUDA species");
    return PlacedTables{device_species, upload_set_with(radial, kLocalTables, place)};
}

template <int L>
void launch_edge_basis_order(cudaStream_t stream, const EdgeBasisArgs& args) {
    ORBELIX_LAUNCH_THREADS((compute_edge_basis<L>), args.edge_count, kBlockSize, stream,
                           "CUDA edge basis kernel launch failed", args);
}

double seconds_since(std::chrono::steady_clock::time_point& start) {
    const auto now = std::chrono::steady_clock::now();
    const double elapsed = std::chrono::duration<double>(now - start).count();
    start = now;
    return elapsed;
}

}  // namespace

void launch_edge_basis(std::int32_t angular_order, cudaStream_t stream, const EdgeBasisArgs& args) {
    if (angular_order < 0 || angular_order > kMaxAngularOrder) {
        throw std::invalid_argument("unsupported CUDA angular order");
    }
    launch_for_order(angular_order, EveryOrder<kMaxAngularOrder>{}, [&](auto order) {
        launch_edge_basis_order<decltype(order)::value>(stream, args);
    });
}

HostValues compute_local_descriptors(DeviceCall& call, const LocalDescriptorParameters& parameters,
                                     std::int32_t kind, LocalStageTimes* stage_times) {
    ExecutionContext& context = call.context;
    const DeviceBatch& batch = call.batch;
    const NeighborGraph& graph = call.graph;
    const std::vector<std::int32_t>& species = parameters.species;
    const std::int32_t max_radial = parameters.max_radial;
    const std::int32_t max_angular = parameters.max_angular;
    const double cutoff = parameters.cutoff;
    const double density_width = parameters.density_width;
    if (static_cast<std::uint32_t>(max_angular) > static_cast<std::uint32_t>(kMaxAngularOrder)) {
        throw std::invalid_argument("CUDA local descriptors support max_angular up to 31");
    }
    if (species.empty()) {
        throw std::invalid_argument("species must not be empty");
    }
    if (max_radial < 0) {
        throw std::invalid_argument("max_radial must be non-negative");
    }
    if (kind != kLocalSphericalExpansion && kind != kLocalRadialSpectrum && kind != kLocalPowerSpectrum) {
        throw std::invalid_argument("unsupported CUDA local descriptor kind");
    }
    auto clock = std::chrono::steady_clock::now();

    // Sizes, formed in 64 bits; those that reach the kernels as int32 are
    // refused rather than wrapped.
    const std::uint64_t s_count = species.size();
    const std::uint64_t nr = static_cast<std::uint64_t>(max_radial) + 1;
    const std::int32_t order = kind == kLocalRadialSpectrum ? 0 : max_angular;
    const std::uint64_t v = static_cast<std::uint64_t>(order) + 1;
    const std::uint64_t angular_out = static_cast<std::uint64_t>(max_angular) + 1;
    const std::uint64_t features = local_feature_count<std::uint64_t>(
        kind, s_count, nr, angular_out, [](std::uint64_t a, std::uint64_t b) { return checked_product(a, b); });
    const std::uint64_t per_atom = checked_product(checked_product(s_count, nr), checked_product(v, v));
    const std::uint64_t width = checked_product(v, checked_sum(v, nr));
    const std::uint64_t block = features / s_count;
    const std::uint64_t atoms = static_cast<std::uint64_t>(batch.n_atoms > 0 ? batch.n_atoms : 0);
    const std::uint64_t edges = static_cast<std::uint64_t>(graph.pair_count > 0 ? graph.pair_count : 0);
    for (const std::uint64_t value : {s_count, nr, per_atom, width, features, block}) {
        require_int32(value);
    }
    const std::uint64_t coefficient_count = checked_product(atoms, per_atom);
    const std::uint64_t feature_threads = checked_product(atoms, block);
    // Threads of the two per-atom kernels: one per (atom, species, n) and
    // one per run of nr features.
    const std::uint64_t coefficient_rows = checked_product(atoms, checked_product(s_count, nr));
    const std::uint64_t feature_runs = feature_threads / nr;
    const std::uint64_t output_count = checked_product(atoms, features);
    require_grid(edges);
    require_grid(coefficient_count);
    require_grid(feature_threads);

    // Radial bases of every angular order, with the density terms.
    std::vector<LocalRadialBasis> bases;
    bases.reserve(v);
    for (std::uint64_t l = 0; l < v; ++l) {
        bases.emplace_back(static_cast<std::int32_t>(nr), static_cast<std::int32_t>(l), cutoff);
        bases.back().set_density_width(density_width);
    }
    const LocalRadialTables radial = flatten_radial_bases(bases);
    // Widths so small or large that the density terms overflow cannot give
    // finite features.
    bool finite = std::isfinite(bases.front().density_exponent) && std::isfinite(bases.front().density_normalization);
    for (const double value : radial.powers) {
        finite = finite && std::isfinite(value);
    }
    if (!finite) {
        throw std::invalid_argument("local descriptor radial basis is numerically singular");
    }

    // Workspace regions, each 8-byte aligned: the species and the radial
    // tables, the edge rows, the edge species and the coefficients.
    const cudaStream_t stream = context.stream;
    WorkspaceTables measure{nullptr, stream};
    place_tables(measure, species, radial);
    const std::uint64_t edge_values_offset = measure.end;
    const std::uint64_t edge_species_offset =
        align8(checked_sum(edge_values_offset, checked_product(checked_product(edges, width), sizeof(double))));
    const std::uint64_t coefficients_offset =
        align8(checked_sum(edge_species_offset, checked_product(edges, sizeof(std::int32_t))));
    const std::uint64_t total_bytes =
        checked_sum(coefficients_offset, checked_product(coefficient_count, sizeof(double)));

    char* workspace = static_cast<char*>(context.workspace(total_bytes));
    WorkspaceTables place{workspace, stream};
    const auto [device_species, tables] = place_tables(place, species, radial);
    double* output = context.output_buffer(output_count);
    if (coefficient_count == 0) {
        return {};
    }
    // assemble_features, which writes every output value, notes a
    // non-finite one here.
    std::int32_t* nonfinite = context.result_flag();

    const AtomFrame frame = atom_frame(batch, graph, device_species, static_cast<std::int32_t>(s_count));
    auto* edge_values = reinterpret_cast<double*>(workspace + edge_values_offset);
    auto* edge_species = reinterpret_cast<std::int32_t*>(workspace + edge_species_offset);
    auto* coefficients = reinterpret_cast<double*>(workspace + coefficients_offset);
    if (stage_times != nullptr) {
        context.synchronize();
        stage_times->tables += seconds_since(clock);
    }

    if (edges > 0) {
        launch_edge_basis(order, stream,
                          EdgeBasisArgs{frame, tables, cutoff, density_width, static_cast<std::int32_t>(nr), edges,
                                             edge_values, edge_species});
    }
    if (stage_times != nullptr) {
        context.synchronize();
        stage_times->edge_basis += seconds_since(clock);
    }

    const CoefficientArgs coefficient_args{frame,
                                                     static_cast<std::int32_t>(nr),
                                                     order,
                                                     static_cast<std::int32_t>(width),
                                                     coefficient_rows,
                                                     read_only(edge_species),
                                                     read_only(edge_values),
                                                     coefficients};
    ORBELIX_LAUNCH_THREADS(compute_coefficients, coefficient_rows, kBlockSize, stream,
                           "CUDA spherical coefficient kernel launch failed", coefficient_args);
    if (stage_times != nullptr) {
        context.synchronize();
        stage_times->coefficients += seconds_since(clock);
    }

    const AssemblyArgs assembly_args{frame,
                                               static_cast<std::int32_t>(nr),
                                               max_angular,
                                               order,
                                               kind,
                                               static_cast<std::int32_t>(per_atom),
                                               static_cast<std::int32_t>(features),
                                               static_cast<std::int32_t>(block),
                                               feature_runs,
                                               read_only(coefficients),
                                               output,
                                               nonfinite};
    ORBELIX_LAUNCH_THREADS(assemble_features, feature_runs, kBlockSize, stream,
                           "CUDA local descriptor kernel launch failed", assembly_args);
    ValueCheck check = ValueCheck::unchecked;
    HostValues values = context.download_matrix(static_cast<std::int64_t>(atoms), static_cast<std::int64_t>(features),
                                                &check, nonfinite);
    if (stage_times != nullptr) {
        stage_times->assembly += seconds_since(clock);
    }
    // Never hand back a non-finite feature as a result.
    if (check == ValueCheck::nonfinite) {
        throw std::runtime_error("CUDA local descriptors produced non-finite values");
    }
    return values;
}

}  // namespace orbelix::cuda
