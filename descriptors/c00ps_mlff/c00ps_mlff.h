// "C00PSMLFF": per atom, the l = 0 expansion coefficients of the neighbour
// density (radial part) and the angular power spectrum of its expansion on a
// per-degree radial basis times real spherical harmonics. The radial basis
// is tabulated (10001 samples per function over [0, r_cut]) or analytic
// (spherical Bessel functions scaled by tabulated zeros, divided by
// tabulated norms, times a cutoff function); the package prepares it.
#pragma once

#include <cstdint>
#include <vector>

#include "graphs/device_call.h"
#include "runtime/host_output.h"

namespace orbelix::cuda {

// Largest degree the kernel's per-thread harmonic tables hold.
constexpr int kC00psMaxDegree = 20;
// Samples of one tabulated radial function.
constexpr std::int32_t kC00psSamples = 10001;

struct C00psMlffParams {
    std::vector<std::int32_t> species;        // not empty; order = species index
    std::vector<std::int32_t> radial_counts;  // n_l >= 0 for each payload channel l = 0 .. L - 1
    // Per channel: the analytic basis' argument scales and divisors (at least
    // n_l values for l <= l_max when the basis is analytic), and the tabulated
    // basis' n_l blocks of kC00psSamples samples (exactly, when tabulated).
    std::vector<std::vector<double>> basis_zeros;
    std::vector<std::vector<double>> basis_norms;
    std::vector<std::vector<double>> basis_values;
    std::int32_t l_max = 4;  // 0 .. min(L - 1, kC00psMaxDegree)
    double r_cut = 6.0;
    double radial_sigma = 0.5;  // above 0: tabulated basis; else analytic
    bool include_radial = true;
    bool include_angular = true;
    bool normalize_radial = false;
    bool normalize_angular = false;
    bool super_vector = false;
    bool exclude_self_interaction = true;
    double radial_weight = 1.0;
    double angular_weight = 1.0;
    std::int32_t cutoff_kind = 0;  // C00psCutoffKind
    std::int64_t features = 0;     // F of the layout (c00ps_mlff_feature_count)

    // The checks, in three steps as the record is read. The payload's shape
    // (species, l_max below the channel count, r_cut, radial_sigma and one
    // table per channel): "invalid C00PSMLFF CUDA basis payload".
    void check_payload() const;
    // Tabulated basis only: n_l blocks of kC00psSamples samples per channel,
    // "C00PSMLFF CUDA radial table has an unexpected size".
    void check_radial_tables() const;
    // `features` (the configured count) is the layout's, positive: "C00PSMLFF
    // CUDA feature count mismatch"; then everything the kernel reads is
    // inside its table and finite (the payload message again), and the
    // species fit an int32 count.
    void check() const;
};

// F = S n_0 (when include_radial) + sum over l <= l_max of K_l (K_l + 1) / 2,
// K_l = S n_l (when include_angular); -1 when a count is negative or the sum
// does not fit 64 bits.
std::int64_t c00ps_mlff_feature_count(std::int64_t species, const std::vector<std::int32_t>& radial_counts,
                                      std::int32_t l_max, bool include_radial, bool include_angular);

HostOutput compute_c00ps_mlff(DeviceCall& call, const C00psMlffParams& params);

}  // namespace orbelix::cuda
