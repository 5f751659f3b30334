// "SOAP": smooth overlap of atomic positions with a GTO or a tabulated
// polynomial radial basis, optional compression and averaging.
#pragma once

#include <cstdint>
#include <vector>

#include "graphs/device_call.h"
#include "runtime/host_output.h"

namespace orbelix::cuda {

// Largest radial and angular orders the per-thread tables hold.
constexpr int kSoapMaxRadial = 32;
constexpr int kSoapMaxAngular = 20;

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
};

// Features per row of the layout.
std::int64_t soap_feature_count(std::int64_t species, std::int64_t n_max, std::int64_t l_max, std::int32_t compression);

HostOutput compute_soap(DeviceCall& call, const SoapParams& params);

}  // namespace orbelix::cuda
