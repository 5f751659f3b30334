// Atomic cluster expansion features ("ACE") from a generated basis payload:
// per atom, the A-basis (one complex value per one-particle basis function:
// neighbour species, radial index n, l, m) summed over the neighbours from
// radial functions of a transformed distance and complex spherical harmonics,
// then per centre species each feature is the real part of a sum of
// coefficient-weighted products of A-basis values.
//
// The record arrives through its checks (AceParams::check and, for a batch
// with atoms, check_envelope): every index the kernel follows lies inside
// its table, so the kernel never reads outside its tables nor writes outside
// the atom's A-basis block and output row.
#pragma once

#include <cstdint>
#include <vector>

#include "graphs/device_call.h"
#include "runtime/host_output.h"

namespace orbelix::cuda {

// Bounds of the per-thread scratch and of the per-atom A-basis block.
constexpr std::int64_t kAceMaxBasis = 2048;
constexpr std::int32_t kAceMaxRadial = 256;
constexpr std::int32_t kAceMaxAngular = 20;

struct AceParams {
    std::vector<std::int32_t> species;           // configured atomic numbers (S)
    std::vector<std::int32_t> base_species;      // K: index into species
    std::vector<std::int32_t> base_radial;       // K: n, counted from 1
    std::vector<std::int32_t> base_angular;      // K: l in 0 .. max_angular
    std::vector<std::int32_t> base_magnetic;     // K: m, |m| <= l
    std::vector<double> radial_a;                // recurrence, per radial index from 0
    std::vector<double> radial_b;
    std::vector<double> radial_c;
    std::vector<std::int64_t> center_feature_offsets;  // S + 1
    std::vector<std::int64_t> feature_term_offsets;    // features + 1
    std::vector<std::int64_t> term_channel_offsets;    // terms + 1
    std::vector<std::int32_t> term_channels;           // A-basis indices
    std::vector<double> term_coefficients;             // per term
    std::int32_t max_radial = 1;                 // n_max <= radial_a.size()
    std::int32_t max_angular = 3;                // L
    double trans_a = 1.0;                        // x = ((a + r0) / (a + r))^p
    double trans_p = 2.0;
    double r0 = 2.5;
    double rcut = 5.0;                           // neighbor cutoff
    std::int64_t feature_count = 0;              // F
    // The envelope window, read only for a batch with atoms.
    std::int32_t p_right = 0;
    std::int32_t p_left = 0;
    double t_right = 0.0;
    double t_left = 0.0;

    // Refuses, with std::invalid_argument "invalid ACE CUDA basis payload", a
    // record whose tables disagree in length, whose radial count `n_max` (read
    // before it becomes max_radial) or degree exceeds the kernel's bounds,
    // whose transform would give non-finite rows, whose indices leave their
    // tables, or whose recurrence entries or term coefficients are not finite
    // where the kernel reads them (b_0, c_0, c_1, entries from n_max on and
    // the terms of features no species reaches are never read).
    void check(std::int64_t n_max) const;
    // The envelope window: a finite end wherever its exponent is not 0 (the
    // same message).
    void check_envelope() const;
};

HostOutput compute_ace(DeviceCall& call, const AceParams& params);

}  // namespace orbelix::cuda
