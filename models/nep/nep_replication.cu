// Periodic replication of small cells for the NEP cell-list graph: every
// periodic structure whose cell is thinner than twice the cutoff along some
// lattice direction is turned into a supercell of na x nb x nc copies.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "math/cell.h"
#include "math/checked.h"
#include "math/lattice_reduction.h"
#include "math/offsets.h"
#include "models/nep/nep_geometry.h"
#include "runtime/launch.h"

namespace orbelix::cuda {

namespace {

constexpr int kReplicationBlock = 128;
constexpr std::int64_t kIndexLimit = std::int64_t{1} << 31;  // first count that int32 cannot hold

// One thread per replicated atom: finds its structure, image and source atom
// and writes the source atom shifted by the image's lattice translation.
__global__ void expand_nep_batch_kernel(std::int32_t structure_count, const std::int32_t* __restrict__ source_numbers,
                                        const double* __restrict__ source_positions,
                                        const double* __restrict__ source_cells,
                                        const std::int64_t* __restrict__ source_offsets,
                                        const std::int64_t* __restrict__ replicated_offsets,
                                        const std::int32_t* __restrict__ counts, std::int32_t* __restrict__ numbers,
                                        double* __restrict__ positions) {
    const std::int64_t t = static_cast<std::int64_t>(blockIdx.x) * static_cast<std::int64_t>(blockDim.x) + threadIdx.x;
    if (t >= replicated_offsets[structure_count]) {
        return;
    }
    const std::int64_t s = find_offset_row(replicated_offsets, structure_count, t);
    const std::int64_t n_s = source_offsets[s + 1] - source_offsets[s];
    if (n_s < 1) {
        return;
    }
    const std::int64_t local = t - replicated_offsets[s];
    const std::int64_t k = local / n_s;
    const std::int64_t atom = local % n_s;
    const std::int64_t g = source_offsets[s] + atom;
    const std::int64_t nb = counts[3 * s + 1];
    const std::int64_t nc = counts[3 * s + 2];
    const std::int64_t ia = k / (nb * nc);
    const std::int64_t rem = k % (nb * nc);
    const std::int64_t ib = rem / nc;
    const std::int64_t ic = rem % nc;
    const double* cell = source_cells + 9 * s;
    const double fa = static_cast<double>(ia);
    const double fb = static_cast<double>(ib);
    const double fc = static_cast<double>(ic);
    numbers[t] = source_numbers[g];
    for (int j = 0; j < 3; ++j) {
        const double shift = fma(cell[6 + j], fc, fma(cell[j], fa, cell[3 + j] * fb));
        positions[3 * t + j] = shift + source_positions[3 * g + j];
    }
}

template <typename T>
void upload_vector(DeviceBuffer<T>& destination, const std::vector<T>& host, cudaStream_t stream, const char* phrase) {
    if (host.empty()) {
        return;
    }
    check_cuda(cudaMemcpyAsync(destination.data(), host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice, stream),
               phrase);
}

using Vector3 = std::array<double, 3>;

double dot3(const Vector3& a, const Vector3& b) { return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2]; }

Vector3 cross3(const Vector3& a, const Vector3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// Columns searched on each side of a centre, per lattice direction.
constexpr double kMaxColumnReach = 64.0;
// Columns examined by one lower bound over a whole batch.
constexpr std::int64_t kColumnBudget = std::int64_t{1} << 24;

// A reduced basis of a periodic cell's lattice (the cell's rows when the
// reduction does not settle), its shortest row last.
struct ReducedLattice {
    Vector3 rows[3];
    std::int64_t coefficient = 1;  // largest |coefficient| of a reduced row in the cell's rows
};

ReducedLattice reduced_lattice(const double* cell) {
    std::int64_t m[9];
    double reduced[9];
    reduce_lattice(cell, m, reduced);
    ReducedLattice out;
    for (int r = 0; r < 3; ++r) {
        out.rows[r] = {reduced[3 * r], reduced[3 * r + 1], reduced[3 * r + 2]};
    }
    for (int i = 0; i < 2; ++i) {
        if (dot3(out.rows[i], out.rows[i]) < dot3(out.rows[2], out.rows[2])) {
            std::swap(out.rows[i], out.rows[2]);
        }
    }
    for (const std::int64_t c : m) {
        out.coefficient = std::max<std::int64_t>(out.coefficient, c < 0 ? -c : c);
    }
    return out;
}

// Largest ratio of a row's length to the spacing of its lattice planes (1
// for an orthogonal cell); infinite for a singular or non-finite cell.
double row_lean(const double* a, const double* b, const double* c) {
    const Vector3 rows[3] = {{a[0], a[1], a[2]}, {b[0], b[1], b[2]}, {c[0], c[1], c[2]}};
    const double volume = std::fabs(dot3(rows[0], cross3(rows[1], rows[2])));
    double lean = 1.0;
    for (int k = 0; k < 3; ++k) {
        const Vector3 normal = cross3(rows[(k + 1) % 3], rows[(k + 2) % 3]);
        const double ratio = std::sqrt(dot3(rows[k], rows[k])) * std::sqrt(dot3(normal, normal)) / volume;
        lean = std::isfinite(ratio) ? std::max(lean, ratio) : std::numeric_limits<double>::infinity();
    }
    return lean;
}

double row_lean(const double* cell) { return row_lean(cell, cell + 3, cell + 6); }

// A periodic structure whose cell needs more than one copy, with its copy
// count; false for every other structure (and for cells the replication
// itself refuses, which it reports).
bool replicated_structure(const StructureBatchView& view, std::int64_t s, double cutoff, std::int64_t& replicas) {
    const std::int32_t* flags = view.pbc + 3 * s;
    if (!(flags[0] == 1 && flags[1] == 1 && flags[2] == 1) || view.offsets[s + 1] <= view.offsets[s]) {
        return false;
    }
    std::array<std::int32_t, 3> counts{};
    try {
        counts = nep_image_counts(view.cells + 9 * s, cutoff);
    } catch (const std::invalid_argument&) {
        return false;
    }
    replicas = saturating_product(saturating_product(counts[0], counts[1]), counts[2]);
    return replicas > 1;
}

// Lower bound of the number of images x_j + L (L in the lattice) within
// `radius` of x_i, L = 0 included: the lattice is cut into columns along the
// shortest reduced row c, and each column met by the ball contributes the
// integers t of an open interval, counted exactly. Columns are searched
// around the centre only (a subset still bounds from below); `budget` falls
// by the columns examined.
std::int64_t images_within(const ReducedLattice& lattice, const Vector3& p, double radius, std::int64_t& budget) {
    const Vector3& a = lattice.rows[0];
    const Vector3& b = lattice.rows[1];
    const Vector3& c = lattice.rows[2];
    const Vector3 bc = cross3(b, c);
    const Vector3 ca = cross3(c, a);
    const double volume = dot3(a, bc);
    const double cc = dot3(c, c);
    if (!std::isfinite(volume) || volume == 0.0 || !(cc > 0.0)) {
        return 0;
    }
    // Fractional coordinates (along a and b) of the ball's centre -p, and the
    // reach of the ball in columns along a and b.
    const double g0 = -dot3(p, bc) / volume;
    const double g1 = -dot3(p, ca) / volume;
    const double reach0 = std::min(radius * std::sqrt(dot3(bc, bc)) / std::fabs(volume) + 1.0, kMaxColumnReach);
    const double reach1 = std::min(radius * std::sqrt(dot3(ca, ca)) / std::fabs(volume) + 1.0, kMaxColumnReach);
    if (!(std::fabs(g0) < 1e12) || !(std::fabs(g1) < 1e12) || !(reach0 >= 0.0) || !(reach1 >= 0.0)) {
        return 0;
    }
    const double radius_squared = radius * radius;
    std::int64_t count = 0;
    for (double i = std::ceil(g0 - reach0); i <= std::floor(g0 + reach0) && budget > 0; i += 1.0) {
        for (double j = std::ceil(g1 - reach1); j <= std::floor(g1 + reach1) && budget > 0; j += 1.0) {
            --budget;
            Vector3 w{};
            for (int k = 0; k < 3; ++k) {
                w[k] = p[k] + (i * a[k] + j * b[k]);
            }
            const double s = dot3(w, c) / cc;
            Vector3 across{};
            for (int k = 0; k < 3; ++k) {
                across[k] = w[k] - s * c[k];
            }
            const double rho_squared = dot3(across, across);
            if (!(rho_squared < radius_squared)) {
                continue;
            }
            // |w + t c| < radius  <=>  t in (-s - h, -s + h).
            const double h = std::sqrt((radius_squared - rho_squared) / cc);
            const double inside = std::ceil(-s + h) - std::floor(-s - h) - 1.0;
            if (inside > 0.0 && inside < 1e15) {
                count += static_cast<std::int64_t>(inside);
            }
        }
    }
    return count;
}

}  // namespace

std::int64_t nep_replicated_atom_count(const StructureBatchView& view, double cutoff) {
    std::int64_t total = 0;
    for (std::int64_t s = 0; s < view.n_structures; ++s) {
        const std::int32_t* flags = view.pbc + 3 * s;
        std::int64_t replicas = 1;
        if (flags[0] == 1 && flags[1] == 1 && flags[2] == 1) {
            std::array<std::int32_t, 3> counts{};
            try {
                counts = nep_image_counts(view.cells + 9 * s, cutoff);
            } catch (const std::invalid_argument&) {
                return -1;
            }
            replicas = std::min(saturating_product(saturating_product(counts[0], counts[1]), counts[2]), kIndexLimit);
        } else if (!(flags[0] == 0 && flags[1] == 0 && flags[2] == 0)) {
            return -1;
        }
        const std::int64_t copies = saturating_product(view.offsets[s + 1] - view.offsets[s], replicas);
        if (replicas >= kIndexLimit || copies >= kIndexLimit) {
            return -1;
        }
        total += copies;
        if (total >= kIndexLimit) {
            return -1;
        }
    }
    return total;
}

std::int64_t nep_replicated_pair_upper_bound(const StructureBatchView& view, double cutoff) {
    double total = 0.0;
    for (std::int64_t s = 0; s < view.n_structures; ++s) {
        std::int64_t replicas = 1;
        if (!replicated_structure(view, s, cutoff, replicas)) {
            continue;
        }
        // Every cell of the lattice holding an image within the cutoff lies
        // inside the ball of radius cutoff + D, D the diameter of the reduced
        // cell: at most vol(ball) / V images per atom pair.
        const ReducedLattice lattice = reduced_lattice(view.cells + 9 * s);
        const Vector3& a = lattice.rows[0];
        const Vector3& b = lattice.rows[1];
        const Vector3& c = lattice.rows[2];
        double diameter = 0.0;
        for (const double sa : {1.0, -1.0}) {
            for (const double sb : {1.0, -1.0}) {
                Vector3 d{};
                for (int k = 0; k < 3; ++k) {
                    d[k] = sa * a[k] + sb * b[k] + c[k];
                }
                diameter = std::max(diameter, std::sqrt(dot3(d, d)));
            }
        }
        const double volume = std::fabs(cell_determinant(view.cells + 9 * s));
        const double reach = cutoff + diameter;
        const auto atoms = static_cast<double>(view.offsets[s + 1] - view.offsets[s]);
        const double pairs = static_cast<double>(replicas) * atoms * atoms *
                             (4.0 / 3.0 * 3.141592653589793 * reach * reach * reach / volume * 1.01 + 1.0);
        total += std::isfinite(pairs) ? pairs : std::numeric_limits<double>::infinity();
    }
    return total < 9.0e18 ? static_cast<std::int64_t>(std::ceil(total)) : std::numeric_limits<std::int64_t>::max();
}

std::int64_t nep_replicated_pair_lower_bound(const StructureBatchView& view, double cutoff, std::int64_t enough) {
    std::int64_t total = 0;
    std::int64_t budget = kColumnBudget;
    for (std::int64_t s = 0; s < view.n_structures && total <= enough && budget > 0; ++s) {
        std::int64_t replicas = 1;
        if (!replicated_structure(view, s, cutoff, replicas)) {
            continue;
        }
        const double* cell = view.cells + 9 * s;
        const std::int64_t first = view.offsets[s];
        const std::int64_t atoms = view.offsets[s + 1] - first;
        const ReducedLattice lattice = reduced_lattice(cell);
        // Each image within `radius` of an atom is a distinct neighbour in the
        // supercell (every supercell height is at least twice the cutoff, so
        // the minimum image keeps it) and passes the single-precision
        // distance test: the radius leaves room for the rounding of the
        // components and of the coordinates.
        std::array<std::int32_t, 3> counts = nep_image_counts(cell, cutoff);
        double scale = cutoff;
        for (int row = 0; row < 3; ++row) {
            const double* v = cell + 3 * row;
            scale += counts[row] * std::sqrt((v[0] * v[0] + v[1] * v[1]) + v[2] * v[2]);
        }
        bool finite = true;
        for (std::int64_t k = 3 * first; k < 3 * (first + atoms); ++k) {
            finite = finite && std::isfinite(view.positions[k]);
            scale = std::max(scale, cutoff + 2.0 * std::fabs(view.positions[k]));
        }
        // Rounding in the builder and here grows with the coordinates and
        // with how far the cell's rows (given or reduced) lean over their
        // planes.
        const double lean = std::max(row_lean(cell), row_lean(lattice.rows[0].data(), lattice.rows[1].data(),
                                                              lattice.rows[2].data()));
        const double radius =
            cutoff * (1.0 - 1e-4) - 1e-10 * static_cast<double>(1 + lattice.coefficient) * lean * scale;
        if (!finite || !(radius > 0.0)) {
            continue;
        }
        std::int64_t per_copy = 0;  // pairs of one copy of the cell's atoms
        for (std::int64_t i = 0; i < atoms && budget > 0 && per_copy <= enough; ++i) {
            const double* xi = view.positions + 3 * (first + i);
            for (std::int64_t j = 0; j < atoms && budget > 0; ++j) {
                const double* xj = view.positions + 3 * (first + j);
                const Vector3 p{xj[0] - xi[0], xj[1] - xi[1], xj[2] - xi[2]};
                std::int64_t images = images_within(lattice, p, radius, budget);
                if (i == j && images > 0) {
                    --images;  // the atom itself
                }
                per_copy = saturating_sum(per_copy, images);
            }
        }
        total = saturating_sum(total, saturating_product(replicas, per_copy));
    }
    return total;
}

std::array<std::int32_t, 3> nep_image_counts(const double* cell, double cutoff) {
    const double transposed[9] = {cell[0], cell[3], cell[6], cell[1], cell[4], cell[7], cell[2], cell[5], cell[8]};
    double inverse[9];
    if (!invert3x3(transposed, inverse)) {
        throw std::invalid_argument("cannot expand a singular periodic NEP cell");
    }
    std::int32_t counts[3];
    for (int i = 0; i < 3; ++i) {
        const double* row = inverse + 3 * i;
        const double v = std::sqrt((row[0] * row[0] + row[1] * row[1]) + row[2] * row[2]) * (cutoff + cutoff);
        if (!std::isfinite(v) || v > 2147483647.0) {
            throw std::invalid_argument("CUDA NEP periodic image range is too large");
        }
        const double n = std::ceil(v - 1e-12);
        counts[i] = n <= 0.0 ? 1 : static_cast<std::int32_t>(n);
    }
    return {counts[0], counts[1], counts[2]};
}

bool expand_nep_batch(DeviceBatch& output, ExecutionContext& context, const DeviceBatch& source,
                      const StructureBatchView& view, double cutoff) {
    if (view.n_structures != source.n_structures || view.n_atoms != source.n_atoms || view.offsets == nullptr ||
        view.cells == nullptr || view.pbc == nullptr) {
        throw std::invalid_argument("invalid source batch for CUDA NEP expansion");
    }
    if (!std::isfinite(cutoff) || cutoff <= 0.0) {
        throw std::invalid_argument("CUDA NEP expansion cutoff must be positive");
    }
    const std::int64_t structures = view.n_structures;
    const std::int64_t atoms = view.n_atoms;
    if (structures < 0 || structures >= kIndexLimit || atoms < 0 || atoms >= kIndexLimit) {
        throw CudaOutOfMemory("CUDA NEP expansion exceeds int32 index capacity");
    }
    const auto s_count = static_cast<std::size_t>(structures);
    std::vector<std::int32_t> counts(3 * s_count, 1);
    std::vector<std::int64_t> replicated_offsets(s_count + 1, 0);
    std::vector<double> replicated_cells(9 * s_count, 0.0);
    std::vector<std::int32_t> replicated_pbc(3 * s_count, 0);
    std::int64_t total = 0;
    bool replicated = false;
    for (std::size_t s = 0; s < s_count; ++s) {
        const std::int32_t* flags = view.pbc + 3 * s;
        const double* cell = view.cells + 9 * s;
        if (flags[0] == 1 && flags[1] == 1 && flags[2] == 1) {
            const std::array<std::int32_t, 3> image_counts = nep_image_counts(cell, cutoff);
            counts[3 * s] = image_counts[0];
            counts[3 * s + 1] = image_counts[1];
            counts[3 * s + 2] = image_counts[2];
        } else if (!(flags[0] == 0 && flags[1] == 0 && flags[2] == 0)) {
            throw std::invalid_argument("CUDA NEP supports all-zero or all-one pbc per structure");
        }
        // Each count is below 2^31, so saturating the running product at 2^31
        // keeps every intermediate below 2^62: a product of three counts can
        // otherwise pass 2^64 and wrap to a small value.
        std::int64_t replicas = counts[3 * s];
        replicas = std::min(replicas * counts[3 * s + 1], kIndexLimit);
        replicas = std::min(replicas * counts[3 * s + 2], kIndexLimit);
        if (replicas >= kIndexLimit) {
            throw CudaOutOfMemory("CUDA NEP expanded batch is too large");
        }
        const std::int64_t n_s = view.offsets[s + 1] - view.offsets[s];
        if (n_s > (std::numeric_limits<std::int64_t>::max() - total) / replicas) {
            throw CudaOutOfMemory("CUDA NEP expanded batch is too large");
        }
        const std::int64_t copies = n_s * replicas;
        if (copies >= kIndexLimit) {
            throw CudaOutOfMemory("CUDA NEP expanded batch exceeds int32 index capacity");
        }
        total += copies;
        if (total >= kIndexLimit) {
            throw CudaOutOfMemory("CUDA NEP expanded batch exceeds int32 index capacity");
        }
        replicated_offsets[s + 1] = total;
        if (replicas > 1) {
            replicated = true;
        }
        for (int k = 0; k < 3; ++k) {
            replicated_pbc[3 * s + k] = flags[k];
        }
        for (int row = 0; row < 3; ++row) {
            const auto scale = static_cast<double>(counts[3 * s + row]);
            for (int k = 0; k < 3; ++k) {
                replicated_cells[9 * s + 3 * row + k] = cell[3 * row + k] * scale;
            }
        }
    }

    if (!replicated) {
        output.expanded = false;
        output.source_atoms = 0;
        output.host_cells.clear();
        output.host_pbc.clear();
        output.host_offsets.clear();
        return false;
    }

    require_device(context.device, "could not select the CUDA device");
    output.n_structures = source.n_structures;
    output.n_atoms = total;
    output.expanded = true;
    output.source_atoms = source.n_atoms;
    output.host_cells = std::move(replicated_cells);
    output.host_pbc = std::move(replicated_pbc);
    output.host_offsets = std::move(replicated_offsets);

    const auto n = static_cast<std::size_t>(atoms);
    std::vector<std::int64_t> mapping(n);
    std::vector<std::int64_t> strides(n);
    std::vector<std::int32_t> replica_counts(n);
    for (std::size_t s = 0; s < s_count; ++s) {
        const std::int64_t first = view.offsets[s];
        const std::int64_t n_s = view.offsets[s + 1] - first;
        const std::int32_t replicas = counts[3 * s] * counts[3 * s + 1] * counts[3 * s + 2];
        for (std::int64_t i = 0; i < n_s; ++i) {
            const auto g = static_cast<std::size_t>(first + i);
            mapping[g] = output.host_offsets[s] + i;
            strides[g] = n_s;
            replica_counts[g] = replicas;
        }
    }

    const auto t_count = static_cast<std::uint64_t>(total);
    ensure_batch_storage(output.numbers, t_count);
    ensure_batch_storage(output.positions, 3 * t_count);
    ensure_batch_storage(output.cells, 9 * s_count);
    ensure_batch_storage(output.pbc, 3 * s_count);
    ensure_batch_storage(output.offsets, s_count + 1);
    ensure_batch_storage(output.expansion_mapping, n);
    ensure_batch_storage(output.expansion_strides, n);
    ensure_batch_storage(output.expansion_replicas, n);
    ensure_batch_storage(output.expansion_counts, 3 * s_count);

    cudaStream_t stream = context.stream;
    upload_vector(output.cells, output.host_cells, stream, "could not upload expanded NEP cells");
    upload_vector(output.pbc, output.host_pbc, stream, "could not upload expanded NEP pbc");
    upload_vector(output.offsets, output.host_offsets, stream, "could not upload expanded NEP offsets");
    upload_vector(output.expansion_mapping, mapping, stream, "could not upload NEP expansion mapping");
    upload_vector(output.expansion_strides, strides, stream, "could not upload NEP expansion strides");
    upload_vector(output.expansion_replicas, replica_counts, stream, "could not upload NEP expansion replica counts");
    upload_vector(output.expansion_counts, counts, stream, "could not upload NEP expansion counts");

    // A replication may hold no atom at all (thin periodic cells without
    // atoms); a launch of zero blocks is an error on a GPU.
    if (total > 0) {
        ORBELIX_LAUNCH_THREADS(expand_nep_batch_kernel, total, kReplicationBlock, stream, "CUDA NEP batch expansion failed",
                               static_cast<std::int32_t>(structures), source.numbers.data(), source.positions.data(),
                               source.cells.data(), source.offsets.data(), output.offsets.data(),
                               output.expansion_counts.data(), output.numbers.data(), output.positions.data());
    }
    return true;
}

}  // namespace orbelix::cuda
