// Atom-centred symmetry functions of the Behler-Parrinello kind: for every
// atom one row of radial functions (G1, G2, G3) per neighbour species and of
// angular functions (G4, G5) per unordered pair of neighbour species. One
// device thread per atom walks its sorted neighbour row once for the radial
// terms and once per pair of entries for the angular terms.
#include <cuda_runtime.h>

#include <cstdint>

#include "descriptors/acsf/acsf.h"
#include "descriptors/atom_rows/atom_rows.h"
#include "descriptors/triplets/triplet_limit.h"
#include "graphs/atom_frame.h"
#include "math/scalar.h"
#include "runtime/table_set.h"

namespace orbelix::cuda {

namespace {

// 2 max(0, (1 + lambda cos)/2)^zeta.
__device__ inline double acsf_angular_factor(double cos_theta, double zeta, double lambda) {
    const double base = 0.5 * (1.0 + lambda * cos_theta);
    return 2.0 * pow(base > 0.0 ? base : 0.0, zeta);
}

// The device copies of the parameter rows.
struct AcsfTables {
    ReadOnly<double> g2;  // rows (eta, Rs)
    ReadOnly<double> g3;  // kappa values
    ReadOnly<double> g4;  // rows (eta, zeta, lambda)
    ReadOnly<double> g5;  // rows (eta, zeta, lambda)
};

constexpr auto kAcsfTables = table_set(table(&AcsfParams::g2, &AcsfTables::g2, "could not upload ACSF G2 parameters"),
                                       table(&AcsfParams::g3, &AcsfTables::g3, "could not upload ACSF G3 parameters"),
                                       table(&AcsfParams::g4, &AcsfTables::g4, "could not upload ACSF G4 parameters"),
                                       table(&AcsfParams::g5, &AcsfTables::g5, "could not upload ACSF G5 parameters"));

struct AcsfKernelArgs {
    AtomFrame frame;
    AcsfTables tables;
    double r_cut;
    std::int32_t k2;  // rows of each table
    std::int32_t k3;
    std::int32_t k4;
    std::int32_t k5;
    double* output;
};

// One leg of an angular triplet: the neighbour's squared distance, distance,
// cutoff weight and vector.
struct AcsfLeg {
    double d2;
    double r;
    double fc;
    ReadOnly<double> v;
};

__device__ __forceinline__ AcsfLeg acsf_leg(const AtomFrame& f, const FramePair& pair, double r_cut) {
    const double d2 = pair.d2();
    const double r = pair.r();
    return AcsfLeg{d2, r, cosine_cutoff(r, r_cut), f.vectors + 3 * pair.index};
}

static __global__ void acsf_kernel(AcsfKernelArgs args) {
    const AtomFrame& f = args.frame;
    const AcsfTables& t = args.tables;
    const std::int64_t atom = thread_item();
    if (atom >= f.atoms) {
        return;
    }
    const double r_cut = args.r_cut;
    const std::int32_t k2 = args.k2;
    const std::int32_t k3 = args.k3;
    const std::int32_t k4 = args.k4;
    const std::int32_t k5 = args.k5;
    const std::int32_t S = f.species_count;
    const std::int32_t radial_width = 1 + k2 + k3;
    const std::int32_t angular_width = k4 + k5;
    // The row width fits int32 (AcsfParams::check); S (S + 1) alone may not.
    const std::int64_t S64 = S;
    const std::int64_t F = S64 * radial_width + S64 * (S64 + 1) / 2 * angular_width;
    double* row = args.output + atom * F;

    for (const FramePair pair : frame_pairs(f, atom)) {
        const int s = frame_species(f, pair.atom);
        if (s < 0) {
            continue;
        }
        const double r = pair.r();
        const double fc = cosine_cutoff(r, r_cut);
        double* block = row + s * radial_width;
        block[0] += fc;
        for (std::int32_t k = 0; k < k2; ++k) {
            const double dr = r - t.g2[2 * k + 1];
            block[1 + k] += fc * exp(-t.g2[2 * k] * (dr * dr));
        }
        for (std::int32_t k = 0; k < k3; ++k) {
            block[1 + k2 + k] += fc * cos(t.g3[k] * r);
        }
    }

    if (angular_width == 0) {
        return;
    }
    double* angular = row + S * radial_width;
    const std::int64_t begin = f.offsets[atom];
    for (const FramePair pair_j : frame_pairs(f, atom)) {
        const int s_j = frame_species(f, pair_j.atom);
        if (s_j < 0) {
            continue;
        }
        const AcsfLeg leg_j = acsf_leg(f, pair_j, r_cut);
        for (const FramePair pair_k : frame_pairs_in(f, begin, pair_j.index)) {
            const int s_k = frame_species(f, pair_k.atom);
            if (s_k < 0) {
                continue;
            }
            const AcsfLeg leg_k = acsf_leg(f, pair_k, r_cut);
            const double dx = leg_j.v[0] - leg_k.v[0];
            const double dy = leg_j.v[1] - leg_k.v[1];
            const double dz = leg_j.v[2] - leg_k.v[2];
            const double r_jk2 = dx * dx + dy * dy + dz * dz;
            const double r_jk = sqrt(r_jk2);
            double cos_theta = 0.0;
            if (leg_j.r > 0.0 && leg_k.r > 0.0) {
                cos_theta = (leg_j.v[0] * leg_k.v[0] + leg_j.v[1] * leg_k.v[1] + leg_j.v[2] * leg_k.v[2]) /
                            (leg_j.r * leg_k.r);
                cos_theta = cos_theta < -1.0 ? -1.0 : (cos_theta > 1.0 ? 1.0 : cos_theta);
            }
            const double fc_jk = r_jk <= r_cut ? cosine_cutoff(r_jk, r_cut) : 0.0;
            const int lo = s_j < s_k ? s_j : s_k;
            const int hi = s_j < s_k ? s_k : s_j;
            const std::int32_t q = lo * S + hi - lo * (lo + 1) / 2;
            double* block = angular + q * angular_width;
            const double radial_product = leg_j.fc * leg_k.fc;
            if (r_jk <= r_cut) {
                const double exponent = leg_j.d2 + leg_k.d2 + r_jk2;
                for (std::int32_t k = 0; k < k4; ++k) {
                    const auto p = t.g4 + 3 * k;
                    block[k] += radial_product * fc_jk * acsf_angular_factor(cos_theta, p[1], p[2]) *
                                exp(-p[0] * exponent);
                }
            }
            const double exponent = leg_j.d2 + leg_k.d2;
            for (std::int32_t k = 0; k < k5; ++k) {
                const auto p = t.g5 + 3 * k;
                block[k4 + k] += radial_product * acsf_angular_factor(cos_theta, p[1], p[2]) * exp(-p[0] * exponent);
            }
        }
    }
}

}  // namespace

HostOutput compute_acsf(DeviceCall& call, const AcsfParams& params) {
    const auto K2 = static_cast<std::int32_t>(params.g2.size() / 2);
    const auto K3 = static_cast<std::int32_t>(params.g3.size());
    const auto K4 = static_cast<std::int32_t>(params.g4.size() / 3);
    const auto K5 = static_cast<std::int32_t>(params.g5.size() / 3);
    const bool angular = K4 + K5 > 0;
    AtomRowsCall rows(call, params.feature_count());
    // A cutoff that is not positive and finite is the graph builder's to
    // refuse, before any neighbour estimate is made from it.
    if (angular && is_finite_number(params.r_cut)) {
        require_triplet_density(call.view, params.r_cut, "ACSF");
    }
    rows.build_graph(params.r_cut);
    if (angular) {
        require_triplet_neighbors(rows.graph(), "ACSF");
    }
    AcsfKernelArgs args{};
    args.output = rows.clear_output("could not clear CUDA ACSF output");
    args.frame = rows.frame(params.species, "could not upload ACSF species");
    args.tables = rows.upload_set(params, kAcsfTables);
    args.r_cut = params.r_cut;
    args.k2 = K2;
    args.k3 = K3;
    args.k4 = K4;
    args.k5 = K5;
    ORBELIX_LAUNCH_ATOM_ROWS(rows, acsf_kernel, "CUDA ACSF kernel launch failed", args);
    return rows.download();
}

}  // namespace orbelix::cuda
