// Device part of the "NeighborList" output: the canonical graph of the batch
// filtered into pair records.
#pragma once

#include <cstdint>
#include <vector>

#include "graphs/device_call.h"

namespace orbelix::cuda {

// Values per pair: centre i, neighbor j, image a, b, c (the record) and dx,
// dy, dz, distance (the values).
constexpr std::int64_t neighbor_record_width = 9;

struct NeighborRecords {
    HostValues values;                           // pair_count x 4: dx, dy, dz, distance
    HostValues records;                          // pair_count x 5: i, j, a, b, c
    std::vector<std::int64_t> pair_row_offsets;  // S + 1 cumulative pair counts
    std::int64_t pair_count = 0;
    ValueCheck check = ValueCheck::unchecked;  // of the values
};

// Builds the canonical graph of the uploaded batch (every pair within the
// inclusive cutoff, each atom's own pair included), keeps the pairs the two
// flags select and downloads their values and records, atom after atom,
// straight into the arrays the result returns. Runs without the interpreter
// lock; touches no Python object.
struct NeighborListParams {
    double cutoff = 6.0;
    bool full_neighbor_list = true;
    bool self_pairs = false;
};

NeighborRecords compute_neighbor_records(DeviceCall& call, const NeighborListParams& params);

}  // namespace orbelix::cuda
