// Moment tensor descriptors ("MTP"), three engines chosen by the prepared
// payload: an MLIP-4 evaluator program, an MLIP-2 moment engine and, without
// a usable payload, generic moment invariants from plain configuration keys.
//
// The parameter records arrive through their checks (check() beside each
// record): every table length and index the kernels follow lies inside its
// table, so a kernel never reads or writes outside its tables, its atom's
// workspace row or its atom's output row.
#pragma once

#include <cstdint>
#include <vector>

#include "graphs/device_call.h"
#include "runtime/host_output.h"

namespace orbelix::cuda {

// Radial basis kinds of an MLIP-4 payload ("radial_kind").
enum MtpRadialKind : std::int32_t {
    kMtpRadialCinf = 0,
    kMtpRadialChebyshev = 1,
    kMtpRadialInverseRecursive = 2,
    kMtpRadialDamped = 3,
};

// Evaluator kinds of an MLIP-4 program ("eval_kinds"); every other value is
// a product evaluator.
enum Mlip4EvaluatorKind : std::int32_t {
    kMlip4Moment = 0,
    kMlip4Linear = 1,
};

// Bounds of the per-thread radial scratch and of the per-atom slot rows.
constexpr std::int32_t kMlip4MaxBasis = 64;
constexpr std::int32_t kMlip4MaxRadial = 32;
constexpr std::int32_t kMlip2MaxBasis = 128;
constexpr std::int32_t kMlip2MaxRadial = 64;
constexpr std::int64_t kMtpMaxSlots = 65536;
// Largest power of x, y or z that a moment record of the MLIP engines may
// ask for: the kernels form powers (and r to their sum) by repeated
// multiplication. A moment tensor of rank nu has powers that sum to nu, and
// the level 2 + 4 mu + nu of every moment of a potential is at most its
// level, so even a level-28 potential (beyond those in use) has ranks of 26
// at most.
constexpr std::int32_t kMtpMaxMomentPower = 64;
// Generic engine: channels and the highest moment rank.
constexpr std::int32_t kGenericMaxChannels = 256;
constexpr std::int32_t kGenericMaxRank = 5;

// An MLIP-4 evaluator payload. Sizes: S = species, B = basis functions, R =
// radial functions, M = moments.size() / 4 records, E = eval_kinds.size()
// evaluators, T = product terms, F = scalar_output_ids.size() columns.
struct Mlip4Params {
    std::vector<std::int32_t> species;                // configured atomic numbers
    std::vector<double> model_parameters;             // ((si S + sj) R + f) B + k
    std::vector<double> radial_recursive;             // triples, k >= 1 at 3 (k - 1)
    std::vector<double> radial_vdw_params;            // c0, c1, then one radius per species
    std::vector<std::int32_t> moments;                // (mu, a, b, c) per record
    std::vector<std::int32_t> eval_kinds;             // one per evaluator
    std::vector<std::int32_t> eval_linear_ids;        // 3 per evaluator, negative = absent
    std::vector<double> eval_linear_coefficients;     // 3 per evaluator
    std::vector<std::int64_t> eval_product_offsets;   // E + 1
    std::vector<std::int32_t> eval_product_left;      // T
    std::vector<std::int32_t> eval_product_right;     // T
    std::vector<double> eval_product_coefficients;    // T
    std::vector<std::int32_t> scalar_output_ids;      // F
    std::int64_t feature_count = 0;                   // F
    std::int32_t radial_kind = kMtpRadialChebyshev;
    std::int32_t basis_size = 1;                      // B
    std::int32_t funcs_count = 1;                     // R
    double min_dist = 0.0;
    double max_dist = 0.0;                            // also the neighbor cutoff
    double scaling = 1.0;
    double zeroth = 0.0;
    double exp_ratio = 0.0;
    double maxdist_sq = 0.0;
    double maxdist_sq_minus_eps = 0.0;

    // Refuses a program the kernel cannot follow, with `model_species_count`
    // the length of the payload's "model_species": in order, std::invalid_
    // argument "invalid MLIP-4 MTP CUDA evaluator payload" for sizes and
    // radii out of range, "MLIP-4 Cinf radial evaluator payload is
    // incomplete" / "MLIP-4 damped radial evaluator payload is incomplete"
    // for a short radial table, "MLIP-4 scalar output id is out of range",
    // then the first message again for indices outside their tables, powers
    // beyond kMtpMaxMomentPower and terms that would not stay finite.
    void check(std::int64_t model_species_count) const;
};

// An MLIP-2 payload. Q = basic.size() / 4 records, P = times.size() / 4
// product records, M moment slots, F = mapping.size() + 1 columns.
struct Mlip2Params {
    std::vector<std::int32_t> species;
    std::vector<double> radial_coefficients;  // ((si S + sj) R + f) B + k
    std::vector<std::int32_t> basic;          // (mu, a, b, c) per record; record q feeds slot q
    std::vector<std::int32_t> times;          // (first, second, multiplicity, target) per record
    std::vector<std::int32_t> mapping;        // moment slot of columns 1 .. F - 1
    std::int32_t basis_size = 1;              // B
    std::int32_t funcs_count = 1;             // R
    std::int32_t moments_count = 1;           // M
    double min_dist = 0.0;
    double max_dist = 0.0;
    double scaling = 1.0;
    bool repulsive = false;                   // "RBChebyshev_repuls"
    std::int64_t feature_count = 1;           // F

    // Refuses, with std::invalid_argument "invalid MLIP-2 MTP CUDA evaluator
    // payload", a payload whose "species_count" (`model_species_count`) is not
    // the species', whose sizes, radii or tables are out of range, whose
    // records leave their slots, or whose powers or radial basis would not
    // stay finite.
    void check(std::int64_t model_species_count) const;
};

// The generic engine's channel layout: channel c = (s R + f) B + k for
// neighbor species s, radial function f and Chebyshev order k.
struct GenericMomentParams {
    std::vector<std::int32_t> species;
    std::vector<std::int32_t> channel_species;  // per channel: species index
    std::vector<std::int32_t> channel_indices;  // per channel: f B + k
    std::int32_t basis_size = 4;                // B
    std::int32_t max_rank = 2;
    double min_dist = 0.0;
    double max_dist = 5.0;                      // also the neighbor cutoff
    std::int64_t feature_count = 0;             // F (the layout count unless configured)

    // Refuses, with std::invalid_argument "invalid CUDA generic descriptor
    // parameters", no columns, a channel count (S R B, `channels`) outside
    // 1 .. kGenericMaxChannels, a rank outside 0 .. kGenericMaxRank and radii
    // that are not finite with 0 <= min_dist < max_dist.
    void check(std::int64_t channels) const;
};

// The generic engine's radial sizes B and R, checked before anything is
// derived from them: "MTP radial basis sizes must be positive".
void check_generic_basis_sizes(std::int32_t basis_size, std::int32_t funcs_count);

// Moment components per channel: 1 + 3 + ... + 3^max_rank.
std::int64_t generic_moment_components(std::int32_t max_rank);
// Columns of the generic layout: (max_rank + 1) C (C + 1) / 2 + C (max_rank / 2 + 1).
std::int64_t generic_layout_count(std::int64_t channels, std::int32_t max_rank);

HostOutput compute_mtp_mlip4(DeviceCall& call, const Mlip4Params& params);
HostOutput compute_mtp_mlip2(DeviceCall& call, const Mlip2Params& params);
HostOutput compute_generic_moments(DeviceCall& call, const GenericMomentParams& params);

}  // namespace orbelix::cuda
