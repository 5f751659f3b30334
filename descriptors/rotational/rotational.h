// Rotational descriptors: "SO3" (power spectrum of neighbour-density
// coefficients over complex spherical harmonics and an orthonormalised
// polynomial radial basis) and the bispectra "SO4", "SNAP" and
// "LBispectrum" (hyperspherical harmonics U_j of the neighbour density
// coupled through Clebsch-Gordan tables).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "descriptors/rotational/clebsch_gordan_tables.h"
#include "descriptors/rotational/rotational_cache.h"
#include "graphs/device_call.h"
#include "runtime/host_output.h"

namespace orbelix::cuda {

// The four names of the family: "SO3", "SO4", "SNAP" and "LBispectrum".
enum RotationalKind : std::int32_t { kRotationalSO3 = 0, kRotationalSO4 = 1, kRotationalSNAP = 2,
                                     kRotationalLBispectrum = 3 };

// Largest SO3 radial and angular orders the kernel's arrays hold.
constexpr int kSo3MaxOrder = 8;

struct RotationalParams {
    std::int32_t kind = kRotationalSO3;
    std::int32_t nmax = 3;      // SO3: radial functions; 1 for the bispectra
    std::int32_t lmax = 3;      // SO3: largest l; SO4 and SNAP: J / 2
    std::int32_t twojmax = 3;   // LBispectrum: J
    std::int32_t diagonal = 3;  // LBispectrum triple selection; part of the cache key
    double rcut = 3.5;
    double alpha = 2.0;         // SO3 Gaussian exponent
    double rfac0 = 1.0;         // bispectrum: fraction of pi reached at the cutoff
    double rmin0 = 0.0;         // bispectrum: inner radius
    double rcutfac = 1.0;       // LBispectrum with element radii
    bool weight_on = false;     // SO3: negate unlike neighbours
    bool normalize_U = false;   // bispectrum: block j times 4 pi / sqrt(j + 1)
};

// The checks of a parameter set, in order: "invalid CUDA rotational
// descriptor parameters", "CUDA SO3 supports nmax and lmax up to 8 in the
// current kernel", "<name> CUDA expansion order is limited to 10".
void check_rotational_params(const std::string& name, const RotationalParams& params);

// The per-element values of the batch's species (weights and radii in the
// same species order, either may be empty) as the kernel reads them. A
// radius must not be NaN ("<name> element_radii must not be NaN"; every
// radius enters the graph cutoff, and an infinite one gives an infinite
// cutoff, which the graph builder refuses). A weight is read for each
// neighbour that passes the pair tests (a distance above 1e-8, at most the
// pair cutoff, a pair cutoff above rmin0): when the largest pair cutoff a
// neighbour of its species can have (rcut, or its radius plus the largest
// radius, times rcutfac) lets a pair pass, the weight must have a finite
// cube, since the bispectrum is cubic in the weights ("<name> weights must
// be finite with a finite cube"); otherwise it is never read and not looked
// at.
void check_rotational_element_values(const std::string& name, const RotationalParams& params,
                                     const std::vector<double>& weights, const std::vector<double>& radii);

// J of a bispectrum kind: twojmax for LBispectrum, 2 lmax otherwise.
std::int32_t rotational_expansion_order(const RotationalParams& params);

// Features per atom: (lmax + 1) nmax (nmax + 1) / 2 for SO3, the number of
// triples for the bispectra. The parameters must have passed the checks.
std::int64_t rotational_feature_count(const RotationalParams& params);

// Everything the driver needs beyond the parameters, read and checked by the
// binding layer before any device work.
struct RotationalSetup {
    std::string name;
    RotationalParams params;
    std::int64_t feature_count = 0;
    std::vector<double> weights;  // per atom (SNAP, LBispectrum with "weights"), else empty
    std::vector<double> radii;    // per atom (LBispectrum with "element_radii"), else empty
    double graph_cutoff = 0.0;
};

// SO3 radial table of `quadrature_points` Gauss-Chebyshev nodes on [0, rcut]:
// rows n = 0 .. nmax - 1 of g_n(r_q) r_q^2 sqrt(1 - x_q^2) (pi / Q)(rcut / 2),
// then the Q nodes r_q. The Gaussian of the density enters on the device as
// exp(-alpha (r - r_q)^2) e^{-x} i_l(x), x = 2 alpha r r_q, which stays
// finite where exp(-alpha r^2) exp(-alpha r_q^2) i_l(x) overflows.
struct So3RadialTable {
    std::vector<double> values;  // nmax Q weights, then Q nodes
    std::int32_t quadrature_points = 0;
};
So3RadialTable so3_radial_quadrature(std::int32_t nmax, std::int32_t lmax, double rcut);

// S^(-1/2) of a symmetric n x n matrix (row-major) by the Jacobi method with
// largest-pivot choice; std::invalid_argument "SO3 radial overlap matrix is
// not positive definite" for an eigenvalue that is not positive and finite.
std::vector<double> inverse_sqrt_overlap(const std::vector<double>& S, std::int32_t n);

// The rows of every atom of the call's batch. `cache` (null for "SO3")
// provides the bispectrum tables; without it they are built for this call.
HostOutput compute_rotational(DeviceCall& call, const RotationalSetup& setup, RotationalCache* cache);

}  // namespace orbelix::cuda
