// "MBTR", "LMBTR" and "ValleOganov": Gaussian-broadened histograms of one
// geometry function (atomic number, distance, inverse distance, angle or
// cosine) per species block, per structure or (local) per atom.
#pragma once

#include <cstdint>
#include <vector>

#include "graphs/device_call.h"
#include "runtime/host_output.h"

namespace orbelix::cuda {

// The three names of the family: "LMBTR" computes per atom by default,
// "ValleOganov" reads its own keys.
enum MbtrKind : std::int32_t { kMbtr = 0, kLmbtr = 1, kValleOganov = 2 };

enum MbtrGeometry : std::int32_t {
    kAtomicNumber = 0,
    kDistance = 1,
    kInverseDistance = 2,
    kAngle = 3,
    kCosine = 4,
};
enum MbtrWeighting : std::int32_t { kUnity = 0, kExp = 1, kInverseSquare = 2, kSmoothCutoff = 3 };
enum MbtrNormalization : std::int32_t { kNormNone = 0, kNormL2 = 1, kNormAtoms = 2, kNormValleOganov = 3 };

struct MbtrParams {
    std::vector<std::int32_t> species;
    std::int32_t geometry = kDistance;
    std::int32_t weighting = kUnity;
    std::int32_t normalization = kNormNone;
    double grid_min = 0.0;
    double grid_max = 6.0;
    double sigma = 0.1;
    std::int32_t n = 50;
    bool normalize_gaussians = true;
    double scale = 0.5;
    double threshold = 0.001;
    double r_cut = 0.0;
    double sharpness = 2.0;
    bool local = false;
};

HostOutput compute_mbtr(DeviceCall& call, const MbtrParams& params);

}  // namespace orbelix::cuda
