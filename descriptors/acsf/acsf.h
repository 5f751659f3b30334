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

    // Refuses, in this order, parameter rows whose terms are not finite
    // somewhere inside the cutoff, std::invalid_argument "<key> has values
    // that give non-finite ACSF terms" (a positive finite cutoff assumed: the
    // graph builder refuses the others); then a row width beyond int32 or
    // the column limit (CudaOutOfMemory).
    void check() const;
    // S (1 + K2 + K3) + S (S + 1) / 2 (K4 + K5) columns, saturated at
    // INT64_MAX.
    std::int64_t feature_count() const;
};

HostOutput compute_acsf(DeviceCall& call, const AcsfParams& params);

}  // namespace orbelix::cuda
