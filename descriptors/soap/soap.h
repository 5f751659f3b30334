// "SOAP": smooth overlap of atomic positions with a GTO or a tabulated
// polynomial radial basis, optional compression and averaging.
//
// The record arrives through its checks, in the order the binding layer
// reads it: check_orders, check_layout, check_feature_count, check_payload,
// check_species_weights, check_weighting (for a batch with atoms) and
// check_kernel_sizes. Past them every size the kernels carry fits their
// indices and every term of a row is finite.
#pragma once

#include <cstdint>
#include <vector>

#include "graphs/device_call.h"
#include "runtime/host_output.h"

namespace orbelix::cuda {

// Largest radial and angular orders the per-thread tables hold.
constexpr int kSoapMaxRadial = 32;
constexpr int kSoapMaxAngular = 20;

// sqrt(2 ln 1000): the Gaussian tail beyond r_cut that the GTO expansion
// keeps, added to r_cut in the graph cutoff.
constexpr double kSoapGaussianTailWidths = 3.7169221888498383;

enum SoapRadialBasis : std::int32_t { kSoapGto = 0, kSoapPolynomial = 1 };
enum SoapCompression : std::int32_t { kSoapOff = 0, kSoapMu2 = 1, kSoapMu1Nu1 = 2, kSoapCrossover = 3 };
enum class SoapAverage { kOff, kInner, kOuter };
enum SoapWeighting : std::int32_t { kWeightNone = 0, kWeightPoly = 1, kWeightPow = 2, kWeightExp = 3 };

// Distance weighting of the neighbours ("weighting"); w0 replaces the weight
// of each atom's own pair when given.
struct SoapWeightingParams {
    std::int32_t function = kWeightNone;
    double r0 = 1.0;
    double c = 1.0;
    double d = 0.0;
    double m = 1.0;
    double w0 = 1.0;
    bool has_w0 = false;
};

struct SoapParams {
    std::vector<std::int32_t> species;  // not empty
    std::int32_t n_max = 8;
    std::int32_t l_max = 6;
    double r_cut = 6.0;
    double sigma = 1.0;
    std::int32_t radial_basis = kSoapGto;
    std::int32_t compression = kSoapOff;
    SoapAverage average = SoapAverage::kInner;
    // GTO payload: alphas (n_max x (l_max + 1)), betas (l_max + 1 blocks of
    // n_max x n_max); polynomial payload: grid, quadrature weights and the
    // basis values (n_max rows over the grid).
    std::vector<double> alphas;
    std::vector<double> betas;
    std::vector<double> radial_grid;
    std::vector<double> radial_weights;
    std::vector<double> radial_values;
    SoapWeightingParams weighting;
    std::vector<double> species_weights;  // one per species

    // The neighbour cutoff of the graph: r_cut, plus the Gaussian tail for
    // the GTO basis.
    double graph_cutoff() const;

    // n_max in 1 .. 32, l_max in 0 .. 20, r_cut and sigma positive and
    // finite, with a usable exponent factor 1 / (2 sigma^2) and graph cutoff:
    // std::invalid_argument "invalid CUDA SOAP parameters".
    void check_orders() const;
    // The row length of the layout (species, orders, compression), refused
    // beyond int32 (CudaOutOfMemory "CUDA descriptor size exceeds int32
    // capacity") and beyond the column limit (require_feature_columns).
    std::int64_t check_layout() const;
    // The configured feature count against the layout's:
    // std::invalid_argument "CUDA SOAP feature count does not match its
    // layout".
    void check_feature_count(std::int64_t configured) const;
    // The radial payload: its shape ("CUDA SOAP polynomial payload has an
    // invalid shape", "CUDA SOAP GTO payload has an invalid shape"), then
    // finite tables and GTO terms ("invalid CUDA SOAP parameters").
    void check_payload() const;
    // Species weights whose squares are finite ("invalid CUDA SOAP
    // parameters").
    void check_species_weights() const;
    // The largest pair weight (species times distance weight, w0 included)
    // over the graph cutoff, squared, finite ("invalid CUDA SOAP
    // parameters"). Only for a batch with atoms, where the weighting is read.
    void check_weighting() const;
    // The species count, the row length and the node count fit the kernels'
    // 32-bit counts (CudaOutOfMemory "CUDA descriptor size exceeds int32
    // capacity").
    void check_kernel_sizes() const;
};

// Features per row of the layout.
std::int64_t soap_feature_count(std::int64_t species, std::int64_t n_max, std::int64_t l_max, std::int32_t compression);

HostOutput compute_soap(DeviceCall& call, const SoapParams& params);

}  // namespace orbelix::cuda
