// "SOAPTurbo": per atom, the channel-pair power spectrum of the centre's own
// density and its neighbours' Gaussian densities, expanded on a polynomial
// radial basis with a soft-cutoff filter ("poly3", or "poly3gauss" with a
// Gaussian radial function for the centre) and complex spherical harmonics,
// optionally contracted by a sparse compression map, then normalised. The
// package prepares the orthonormalisation matrices, channel layout, central
// mask and compression map.
#pragma once

#include <cstdint>
#include <vector>

#include "graphs/device_call.h"
#include "runtime/host_output.h"

namespace orbelix::cuda {

// Largest channel count of the packed coefficient block.
constexpr std::int64_t kSoapTurboMaxChannels = 256;

// Everything the driver needs, passed through check() first: the layout is
// consistent (channel ranges inside 0 .. C, transforms and Gaussian columns
// as long as the species' radial counts ask, K and D the counts the layout
// implies, and in compressed mode a map whose offsets run from 0 to the
// number of sources without decreasing and whose sources lie in 0 .. D - 1).
struct SoapTurboParams {
    std::vector<std::int32_t> species;          // S, not empty
    std::vector<std::int32_t> alpha_max;        // S, 1 .. 10 (11 with gauss)
    std::vector<std::int32_t> channel_offsets;  // S + 1, last = C
    std::vector<std::int32_t> central_allowed;  // S
    std::vector<double> basis_transforms;       // per species alpha^2, row-major
    std::vector<double> gaussian_columns;       // per species alpha (gauss only)
    std::vector<std::int64_t> compression_offsets;
    std::vector<std::int64_t> compression_sources;
    std::vector<double> compression_factors;
    bool gauss = false;
    std::int32_t l_max = 6;
    double rcut_hard = 5.0;
    double rcut_soft = 5.0;
    double nf = 1.0;
    std::int32_t radial_enhancement = 0;
    std::vector<double> atom_sigma_r;          // S each
    std::vector<double> atom_sigma_r_scaling;
    std::vector<double> atom_sigma_t;
    std::vector<double> atom_sigma_t_scaling;
    std::vector<double> amplitude_scaling;
    std::vector<double> central_weight;
    std::int64_t channels = 0;       // C
    std::int64_t packed = 0;         // K = (l_max + 1)(l_max + 2) / 2
    std::int64_t dense = 0;          // D = C (C + 1) / 2 (l_max + 1)
    std::int64_t features = 0;       // Q
    bool compressed = false;         // the map is applied or its scratch row used

    // Refuses a record the kernel cannot follow, in this order: a shape,
    // count or range outside the above, "invalid SOAPTurbo CUDA basis
    // payload"; an alpha_max outside 1 .. 10 (11 with gauss), "SOAPTurbo
    // alpha_max exceeds the supported CUDA range"; in compressed mode an
    // unusable map, "invalid SOAPTurbo CUDA compression map"; an inconsistent
    // layout or a non-finite value that the kernel reads (entries and settings
    // it never reads are not checked), the payload message again; and
    // more species than an int32 counts.
    void check() const;
};

HostOutput compute_soap_turbo(DeviceCall& call, const SoapTurboParams& params);

}  // namespace orbelix::cuda
