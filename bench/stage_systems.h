// The systems the stage benchmarks time: a 1,000-atom periodic cell of
// water-like density and 1,000 free water molecules (with --quick, 216 atoms
// and 100 molecules: quick_edge and quick_molecules).
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "tests/cpp/support.h"

namespace orbelix::cuda::stage_systems {

using HostBatch = test_support::HostBatchArrays;

constexpr int quick_edge = 6;
constexpr int quick_molecules = 100;

// k x k x k (default 10) jittered sites 2.2 apart (about 0.09 atoms per
// cubic angstrom, roughly liquid water), two thirds hydrogen, one third
// oxygen.
inline HostBatch periodic_cell(std::mt19937_64& rng, int k = 10) {
    std::uniform_real_distribution<double> jitter(-0.3, 0.3);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const double spacing = 2.2;
    std::vector<std::int32_t> z;
    std::vector<double> xyz;
    for (int x = 0; x < k; ++x) {
        for (int y = 0; y < k; ++y) {
            for (int w = 0; w < k; ++w) {
                z.push_back(u(rng) < 2.0 / 3.0 ? 1 : 8);
                xyz.push_back(spacing * x + jitter(rng));
                xyz.push_back(spacing * y + jitter(rng));
                xyz.push_back(spacing * w + jitter(rng));
            }
        }
    }
    const double edge = spacing * k;
    const double cell[9] = {edge, 0, 0, 0, edge, 0, 0, 0, edge};
    HostBatch b;
    b.add_structure(cell, true, z, xyz);
    return b;
}

// `count` (default 1,000) free water molecules with jittered geometry.
inline HostBatch water_molecules(std::mt19937_64& rng, int count = 1000) {
    std::uniform_real_distribution<double> jitter(-0.05, 0.05);
    const double no_cell[9] = {};
    HostBatch b;
    for (int m = 0; m < count; ++m) {
        std::vector<double> xyz = {0.0, 0.0, 0.1, 0.76, 0.0, -0.48, -0.76, 0.0, -0.48};
        for (double& c : xyz) {
            c += jitter(rng);
        }
        b.add_structure(no_cell, false, {8, 1, 1}, xyz);
    }
    return b;
}

}  // namespace orbelix::cuda::stage_systems
