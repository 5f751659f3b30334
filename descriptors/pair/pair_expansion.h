// "SphericalExpansionByPair": the spherical expansion of every neighbour's
// Gaussian density seen from its centre atom, one row per ordered pair of the
// canonical graph (each atom's own zero-length pair included), with the pair
// records (centre, neighbour, image shift) alongside.
#pragma once

#include <cstdint>

#include "graphs/device_call.h"
#include "runtime/host_output.h"

namespace orbelix::cuda {

struct PairExpansionParams {
    std::int32_t max_angular = 4;
    std::int32_t max_radial = 6;
    double density_width = 0.3;
    double cutoff = 6.0;

    // Refuses, in this order: a negative max_radial or a max_angular outside
    // 0 .. 7, std::invalid_argument "invalid CUDA spherical pair orders"; a
    // density width whose factors 1 / (2 w^2) and (pi / w^2)^(3/4) are not
    // finite positive numbers or a cutoff <= 0, "invalid CUDA spherical pair
    // parameters"; a row width beyond int32 or the column limit
    // (CudaOutOfMemory).
    void check() const;
    // (max_angular + 1)^2 (max_radial + 1), saturated at INT64_MAX.
    std::int64_t feature_count() const;
};

HostOutput compute_spherical_expansion_by_pair(DeviceCall& call, const PairExpansionParams& params);

}  // namespace orbelix::cuda
