// Atom-centred symmetry functions ("ACSF").
#pragma once

#include <cstdint>
#include <vector>

#include "graphs/device_call.h"
#include "runtime/host_output.h"

namespace orbelix::cuda {

struct AcsfParams {
    std::vector<std::int32_t> species;  // not empty
    double r_cut = 6.0;
    std::vector<double> g2;  // rows (eta, Rs)
    std::vector<double> g3;  // kappa values
    std::vector<double> g4;  // rows (eta, zeta, lambda)
    std::vector<double> g5;  // rows (eta, zeta, lambda)
};

HostOutput compute_acsf(DeviceCall& call, const AcsfParams& params);

}  // namespace orbelix::cuda
