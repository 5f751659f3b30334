// Device pipeline of the local spherical-expansion descriptors: per-edge radial
// and angular basis, per-atom expansion coefficients and the feature rows of
// "SphericalExpansion" (kind 0), "SoapRadialSpectrum" (kind 2) and
// "SoapPowerSpectrum" (kind 3).
#pragma once

#include <cuda_runtime.h>

#include <cstdint>
#include <vector>

#include "descriptors/local/local_parameters.h"
#include "graphs/atom_frame.h"
#include "graphs/device_call.h"

namespace orbelix::cuda {

// Wall-clock seconds spent in each stage of one call. Only benchmarks ask for
// them: the stream is then synchronised after every stage.
struct LocalStageTimes {
    double tables = 0.0;        // radial bases and table uploads
    double edge_basis = 0.0;    // compute_edge_basis
    double coefficients = 0.0;  // compute_coefficients
    double assembly = 0.0;      // assemble_features, download
};

// Features of every atom of the uploaded batch from its built neighbor graph
// (canonical, with self pairs): n_atoms x F values, row-major, F as counted
// by LocalDescriptorParameters::features_per_atom, downloaded into a new host
// matrix (the array the result returns). Empty for a batch without atoms. A
// NaN or infinity among them raises std::runtime_error "CUDA local
// descriptors produced non-finite values". Per-call tables live in the
// context's workspace.
HostValues compute_local_descriptors(DeviceCall& call, const LocalDescriptorParameters& parameters,
                                     std::int32_t kind, LocalStageTimes* stage_times = nullptr);

// The radial tables of every angular order l (flatten_radial_bases), on the
// device.
struct LocalTables {
    ReadOnly<double> radial_constants;    // the exponents, per (l, n)
    ReadOnly<double> gamma_values;        // per (l, n)
    ReadOnly<double> gamma_denominators;  // per l
    ReadOnly<double> orthonormalization;  // per (l, n, n')
    ReadOnly<double> powers;              // per (l, n)
};

// What the per-edge basis kernel reads and writes, passed by value.
struct EdgeBasisArgs {
    AtomFrame frame;
    LocalTables tables;
    double cutoff;
    double density_width;
    std::int32_t n_radial;
    std::uint64_t edge_count;
    double* edge_values;
    std::int32_t* edge_species;
};

// Launches compute_edge_basis<angular_order> (0 .. 31) over the edges, checked
// with "CUDA edge basis kernel launch failed"; any other order raises
// std::invalid_argument "unsupported CUDA angular order".
void launch_edge_basis(std::int32_t angular_order, cudaStream_t stream, const EdgeBasisArgs& args);

}  // namespace orbelix::cuda
