// Device part of the "NeighborList" output: the canonical graph of the batch
// filtered into pair records.
#pragma once

#include <cstdint>

#include "graphs/device_call.h"

namespace orbelix::cuda {

// Values per pair: centre i, neighbor j, image a, b, c (the record) and dx,
// dy, dz, distance (the values).
constexpr std::int64_t neighbor_record_width = 9;

struct NeighborListParams {
    double cutoff = 6.0;
    bool full_neighbor_list = true;
    bool self_pairs = false;
};

// Builds the canonical graph of the uploaded batch (every pair within the
// inclusive cutoff, each atom's own pair included), keeps the pairs the two
// flags select and downloads their values (dx, dy, dz, distance) and records
// (i, j, a, b, c), atom after atom, straight into the arrays the result
// returns: pair rows, with S + 1 cumulative pair counts as row offsets. Runs
// without the interpreter lock; touches no Python object.
HostOutput compute_neighbor_records(DeviceCall& call, const NeighborListParams& params);

}  // namespace orbelix::cuda
