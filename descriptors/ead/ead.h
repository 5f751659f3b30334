// Embedded atom densities ("EAD"): per atom and per (order l, exponent eta,
// centre Rs), l!/Rc^(2l) times the sum of the squared normalised Cartesian
// moments, of every total order up to l, of the atomic-number-weighted
// Gaussian density of the neighbours.
#pragma once

#include <cstdint>
#include <vector>

#include "graphs/device_call.h"
#include "runtime/host_output.h"

namespace orbelix::cuda {

// Largest moment order.
constexpr int kEadMaxOrder = 8;

struct EadParams {
    std::int32_t L = 3;
    std::vector<double> eta;  // not empty
    std::vector<double> Rs;   // not empty
    double Rc = 6.0;

    // Refuses, in this order: an order L outside 0 .. kEadMaxOrder, a cutoff
    // Rc <= 0, no eta or no Rs, or a term the kernel forms that would not be
    // finite (each Gaussian exp(-eta (r - Rs)^2) for r in [0, Rc], the scale
    // l! / Rc^(2l) of every order), std::invalid_argument "invalid CUDA EAD
    // parameters"; more eta or Rs values than an int32 counts; a feature
    // count beyond 64 bits or the column limit (CudaOutOfMemory).
    void check() const;
    // Refuses a configured feature count (0: none) other than the record's,
    // std::invalid_argument "CUDA EAD feature count mismatch".
    void check_feature_count(std::int64_t configured) const;
};

// (L + 1) |eta| |Rs|, refused (CudaOutOfMemory) beyond 64 bits.
std::int64_t ead_feature_count(std::int32_t L, std::size_t eta_count, std::size_t rs_count);

HostOutput compute_ead(DeviceCall& call, const EadParams& params);

}  // namespace orbelix::cuda
