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
};

HostOutput compute_spherical_expansion_by_pair(DeviceCall& call, const PairExpansionParams& params);

}  // namespace orbelix::cuda
