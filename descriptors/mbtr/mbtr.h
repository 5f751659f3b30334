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

// The constants of the grid's Gaussians.
constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kSqrt2Pi = 2.5066282746310002;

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

    // Refuses, in this order, with std::invalid_argument: a geometry,
    // weighting or normalization code outside its enum ("unsupported MBTR
    // geometry, weighting or normalization code"); a grid of fewer than 2
    // points, bounds that are not finite and increasing, or a width sigma
    // or spacing whose Gaussian factors are not finite ("MBTR grid needs
    // n >= 2, max > min and sigma > 0"); a smooth cutoff without a positive
    // finite sharpness ("MBTR smooth_cutoff sharpness must be positive");
    // exp weights that are not finite over the distances a term sums up to
    // cutoff() ("MBTR exp weighting needs a finite scale and threshold that
    // keep the weights finite"). Then, with CudaOutOfMemory, more species
    // than an int32 counts, a feature count beyond 64 bits ("requested CUDA
    // output buffer is too large") or beyond the column limit.
    void check() const;
    // The cutoff of the graph and of the weights: r_cut, else grid_max,
    // raised to where an exp weight falls below the threshold (as given for
    // atomic numbers).
    double cutoff() const;
    // n times the species blocks of the geometry and the row level.
    std::int64_t feature_count() const;
};

HostOutput compute_mbtr(DeviceCall& call, const MbtrParams& params);

}  // namespace orbelix::cuda
