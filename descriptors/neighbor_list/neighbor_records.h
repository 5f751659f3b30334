// Device part of the "NeighborList" output: the canonical graph of the batch
// filtered into pair records.
#pragma once

#include <cstdint>
#include <vector>

#include "graphs/device_call.h"

namespace orbelix::cuda {

// Values per pair record: centre i, neighbor j, image a, b, c, dx, dy, dz,
// distance.
constexpr std::int64_t neighbor_record_width = 9;

struct NeighborRecords {
    std::vector<double> records;                // pair_count rows of 9 values
    std::vector<std::int64_t> pair_row_offsets;  // S + 1 cumulative pair counts
    std::int64_t pair_count = 0;
};

// Builds the canonical graph of the uploaded batch (every pair within the
// inclusive cutoff, each atom's own pair included), keeps the pairs the two
// flags select and downloads their records, atom after atom. Runs without
// the interpreter lock; touches no Python object.
struct NeighborListParams {
    double cutoff = 6.0;
    bool full_neighbor_list = true;
    bool self_pairs = false;
};

NeighborRecords compute_neighbor_records(DeviceCall& call, const NeighborListParams& params);

}  // namespace orbelix::cuda
