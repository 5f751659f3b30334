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
};

// (L + 1) |eta| |Rs|, refused (CudaOutOfMemory) beyond 64 bits.
std::int64_t ead_feature_count(std::int32_t L, std::size_t eta_count, std::size_t rs_count);

HostOutput compute_ead(DeviceCall& call, const EadParams& params);

}  // namespace orbelix::cuda
