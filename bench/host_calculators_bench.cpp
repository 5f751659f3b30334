// Host reference calculators on one thread: the host neighbor list (general
// path with shifts, orthorhombic path without, and atoms given up to k cells
// outside their cell, whose spread widens the image range), the neighbor-pair
// records, the local descriptors (expansion, power spectrum), the LODE
// expansion, the per-pair expansion and the NEP descriptors, for periodic
// bulk cells of 216 and 1728 atoms. Each case runs once to warm up, then the
// median of `repetitions` runs (fewer once a case has taken 1 s) is reported.
//
//   host_calculators_bench [repetitions] [--quick: one call each, the small sizes]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench/quick_flag.h"
#include "descriptors/local/local_parameters.h"
#include "host/local_descriptors.h"
#include "host/neighbor_list.h"
#include "host/neighbor_pairs.h"
#include "host/spherical_expansion.h"
#include "models/nep/nep_calculator.h"
#include "tests/cpp/support.h"

namespace {

using HostBatch = orbelix::cuda::test_support::HostBatchArrays;
using orbelix::cuda::LocalDescriptorParameters;

// Lattice spacing of the bulk cells and the cutoff passed to every neighbor search and descriptor
// below.
constexpr double kSpacing = 2.7;
constexpr double kCutoff = 5.0;

// A periodic cubic cell of k^3 jittered sites, atoms moved up to `unwrap`
// cells away.
HostBatch bulk(int k, std::mt19937_64& rng, int unwrap = 0) {
    // Each coordinate is jittered by up to 0.3 and then shifted by a whole number of cell edges
    // drawn from [-unwrap, unwrap]; with unwrap 0 the shift is always zero.
    std::uniform_real_distribution<double> jitter(-0.3, 0.3);
    std::uniform_int_distribution<int> cells_away(-unwrap, unwrap);
    const double edge = kSpacing * k;
    const double cell[9] = {edge, 0, 0, 0, edge, 0, 0, 0, edge};
    std::vector<double> xyz;
    std::vector<std::int32_t> z;
    for (int a = 0; a < k; ++a) {
        for (int b = 0; b < k; ++b) {
            for (int c = 0; c < k; ++c) {
                const int site[3] = {a, b, c};
                for (int d = 0; d < 3; ++d) {
                    xyz.push_back(kSpacing * site[d] + jitter(rng) + edge * cells_away(rng));
                }
                // Species alternate by site parity, 6 and 8 in a checkerboard, so both species
                // listed in the descriptor parameters appear.
                z.push_back((a + b + c) % 2 == 0 ? 6 : 8);
            }
        }
    }
    HostBatch batch;
    batch.add_structure(cell, true, z, xyz);
    return batch;
}

// Calls run once untimed, then time up to repetitions calls, stopping early once the timed total
// reaches one second after at least one call. The result is the element at size/2 of the sorted
// times: the third of five, or the larger of two.
double median_seconds(int repetitions, const std::function<void()>& run) {
    run();
    std::vector<double> times;
    double total = 0.0;
    for (int r = 0; r < repetitions && (r == 0 || total < 1.0); ++r) {
        const auto start = std::chrono::steady_clock::now();
        run();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        times.push_back(seconds);
        total += seconds;
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// A NEP model of carbon and oxygen (version 4, l_max 4 with two flags),
// seeded values, written next to the working directory.
std::string write_nep_model(const std::string& path) {
    // With these sizes dim is 5 + 6*5 = 35, and values comes to 8*37*2 + 1 + 5*6*2*2 + 5*6*2*2 +
    // 35 = 868 numbers written after the header.
    const int n_radial = 4, n_angular = 4, k_radial = 5, k_angular = 5, types = 2, hidden = 8;
    const int num_l = 4 + 2;
    const int dim = (n_radial + 1) + num_l * (n_angular + 1);
    const long long values = static_cast<long long>(hidden) * (dim + 2) * types + 1 +
                             static_cast<long long>(n_radial + 1) * (k_radial + 1) * types * types +
                             static_cast<long long>(n_angular + 1) * (k_angular + 1) * types * types + dim;
    std::ofstream file(path);
    file << "nep4 2 C O\ncutoff 5.0 4.0 1 1\nn_max " << n_radial << " " << n_angular << "\nbasis_size " << k_radial
         << " " << k_angular << "\nl_max 4 2 1\nANN " << hidden << " 0\n";
    // A fixed seed makes the model, and so the NEP timings, the same on every run.
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    for (long long i = 0; i < values; ++i) {
        file << value(rng) << "\n";
    }
    return path;
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = orbelix::bench::take_quick_flag(argc, argv);
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : (quick ? 1 : 5);
    std::mt19937_64 rng(11);
    std::printf("%-44s %8s %12s %14s\n", "case", "atoms", "seconds", "per atom (us)");
    auto report = [](const std::string& name, std::int64_t atoms, double seconds) {
        std::printf("%-44s %8lld %12.4f %14.2f\n", name.c_str(), static_cast<long long>(atoms), seconds,
                    1e6 * seconds / static_cast<double>(atoms));
    };
    // k = 6 and 12 give 216 and 1728 atoms; quick mode keeps only the first.
    for (const int k : {6, 12}) {
        if (quick && k > 6) {
            break;
        }
        const HostBatch batch = bulk(k, rng);
        const std::int64_t atoms = batch.n_atoms();
        // The list is declared outside the timed lambdas, so every call builds into the same
        // object.
        orbelix::host::HostNeighborList list;
        report("neighbor list, shifts (general path)", atoms, median_seconds(repetitions, [&] {
                   orbelix::host::build_host_neighbor_list(list, batch.view(), nullptr, 0, true, false, kCutoff, true);
               }));
        // Same call as the one above except for its last argument, which the two labels tie to
        // shifts.
        report("neighbor list, no shifts (orthorhombic)", atoms, median_seconds(repetitions, [&] {
                   orbelix::host::build_host_neighbor_list(list, batch.view(), nullptr, 0, true, false, kCutoff, false);
               }));
        report("neighbor-pair records, half list", atoms, median_seconds(repetitions, [&] {
                   (void)orbelix::host::compute_neighbor_pairs_cpu(batch.view(), false, false, 0, nullptr, kCutoff);
               }));
    }
    // The same 6^3 cell with atoms shifted by up to 1 or 2 whole cells, timing the list build on
    // positions spread outside the cell.
    for (const int unwrap : {1, 2}) {
        if (quick && unwrap > 1) {
            break;
        }
        const HostBatch batch = bulk(6, rng, unwrap);
        orbelix::host::HostNeighborList list;
        report("neighbor list, atoms up to " + std::to_string(unwrap) + " cells away", batch.n_atoms(),
               median_seconds(repetitions, [&] {
                   orbelix::host::build_host_neighbor_list(list, batch.view(), nullptr, 0, true, false, kCutoff, true);
               }));
    }

    // rng has advanced through the earlier cells, so this jitter differs from the first 216-atom
    // batch but is fixed across runs by the seed 11.
    const HostBatch batch = bulk(6, rng);
    const std::int64_t atoms = batch.n_atoms();
    LocalDescriptorParameters p;
    p.species = {6, 8};
    p.cutoff = kCutoff;
    p.max_radial = 6;
    p.max_angular = 4;
    // One buffer, sized with features_per_atom(3), is reused as the output of all three descriptor
    // modes.
    std::vector<double> out(static_cast<std::size_t>(atoms * p.features_per_atom(3)));
    report("spherical expansion (nr 7, L 4)", atoms, median_seconds(repetitions, [&] {
               orbelix::host::compute_local_descriptors_cpu(batch.view(), p, 0, out.data(), nullptr);
           }));
    report("power spectrum (nr 7, L 4)", atoms, median_seconds(repetitions, [&] {
               orbelix::host::compute_local_descriptors_cpu(batch.view(), p, 3, out.data(), nullptr);
           }));
    report("LODE p = 1 (k_cutoff 2.5)", atoms, median_seconds(repetitions, [&] {
               orbelix::host::compute_local_descriptors_cpu(batch.view(), p, orbelix::host::kLocalLode, out.data(),
                                                            nullptr);
           }));
    report("per-pair expansion (nr 7, L 4)", atoms, median_seconds(repetitions, [&] {
               (void)orbelix::host::compute_spherical_expansion_cpu(batch.view(), p, nullptr);
           }));
    // The model is written into the working directory, loaded by the calculator, and the file is
    // removed before returning.
    const std::string model = write_nep_model("host_calculators_bench_nep.txt");
    orbelix::NepCalculator nep({model, "", 1});
    // One row of nep.dim() values per atom.
    std::vector<double> rows(static_cast<std::size_t>(atoms * nep.dim()));
    report("NEP (l_max 4, two flags)", atoms,
           median_seconds(repetitions, [&] { nep.compute(batch.view(), rows.data(), nullptr); }));
    std::remove(model.c_str());
    return 0;
}
