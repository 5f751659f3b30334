// VELK4C: an equivariant network whose sizes come from its payload,
// evaluated by one device kernel with one thread per atom.
//
//   Velk4cPayload      the parsed model dictionary (filled by the binding
//                      layer), checked by Velk4cPayload::check
//   Velk4cModel        the device-resident model of one backend: type map,
//                      coefficient offsets, Gram pair lists, scratch layout,
//                      per-type-pair tables and the 22 device arrays
//   compute_velk4c     N x F values of an uploaded batch and its sorted graph
//
// Notation: NT types, C channels, L = lmax (2..4), R radial functions, M radial
// modes, H radial hidden width, P pair hidden width, C_l the width of degree l
// (C_0 = C), r_l the probe rank of degree l (l >= 1), T degree triples, F
// values per atom.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "graphs/neighbor_graph.h"
#include "models/checkpoint_types.h"
#include "runtime/device_batch.h"
#include "runtime/device_buffer.h"
#include "runtime/execution_context.h"

namespace orbelix::cuda {

// The configuration payload's own "type_numbers" (beside the model
// dictionary), as the binding layer found it: present or not, whether it
// converted to a one-dimensional, non-empty int32 array, and its entries.
struct Velk4cTypeList {
    bool present = false;
    bool valid = false;
    std::vector<std::int32_t> numbers;
};

struct Velk4cPayload {
    double rcut = 0.0;
    std::int32_t ntypes = 0;
    std::int32_t channels = 0;
    std::int32_t lmax = 0;
    std::int32_t n_radial = 0;
    std::int32_t radial_modes = 0;
    std::int32_t radial_hidden = 0;
    std::int32_t pair_hidden = 0;
    bool calibrate = true;
    std::vector<float> type_embedding;              // (NT + 1) x C
    std::vector<float> radial_freqs;                // R
    std::vector<float> radial_w0;                   // R x 2H
    std::vector<float> radial_w1;                   // H x C
    std::vector<float> radial_mode_w;               // H x M
    std::vector<float> pair_w0;                     // 2C x 2P
    std::vector<float> pair_w1;                     // P x (M + 2)C
    std::vector<std::int32_t> degree_channels;      // C_0 .. C_L
    std::vector<std::int32_t> bispectrum_ranks;     // r_1 .. r_L
    std::vector<float> readout_alignment;           // C_1 x C_1, then C_2 x C_2
    std::vector<std::int64_t> readout_alignment_offsets;   // 3
    std::vector<float> readout_projections;         // per degree C_l x r_l, or empty
    std::vector<std::int64_t> readout_projection_offsets;  // L + 1
    std::vector<float> bispectrum_coupling;         // per triple (2l1+1)(2l2+1)(2l3+1)
    std::vector<std::int64_t> coupling_offsets;     // T + 1
    std::vector<std::int32_t> degree_triples;       // l1, l2, l3 per triple
    std::vector<std::int64_t> probe_offsets;        // T + 1
    std::vector<std::int64_t> probe_index;          // flat index into a triple's contraction
    std::vector<float> probe_scale;                 // one per probe index
    std::vector<float> output_mean;                 // F
    std::vector<float> output_stddev;               // F
    std::vector<std::int32_t> type_numbers;         // NT or empty

    // Everything the model relies on, in this order, each refusal a
    // std::invalid_argument: the size and index rules of
    // check_velk4c_payload; the payload's type list (present, valid, NT
    // entries, the same as type_numbers when that is not empty); the type
    // map of the list in use (build_velk4c_type_map); `features` (the
    // payload's "feature_count") equal to the output width; every float
    // table entry the model reads finite in float32.
    void check(const Velk4cTypeList& payload_types, std::int64_t features) const;
};

// Checks every size and index rule of a parsed payload, in a fixed order,
// raising std::invalid_argument ("VELK4C CUDA ..."); returns F.
std::int64_t check_velk4c_payload(const Velk4cPayload& payload);

// F = C + sum_l C_l (C_l + 1) / 2 + probes + r_1 r_2 + 2 + C.
std::int64_t velk4c_feature_count(const std::vector<std::int32_t>& degree_channels,
                                  const std::vector<std::int32_t>& ranks, std::int64_t probe_total);

// One atom's block of the per-call scratch; every field is in bytes.
struct Velk4cCudaLayout {
    std::uint64_t stride = 0;  // set per call: bytes_per_atom rounded up to 8
    std::uint64_t bytes_per_atom = 0;
    std::uint64_t sums_offset = 0;              // K + 2 doubles
    std::uint64_t radial_basis_offset = 0;      // R floats
    std::uint64_t radial_hidden_offset = 0;     // 2H floats
    std::uint64_t radial_gated_offset = 0;      // H floats
    std::uint64_t channel_weights_offset = 0;   // C floats
    std::uint64_t mode_weights_offset = 0;      // M floats
    std::uint64_t harmonics_offset = 0;         // 25 floats
    std::uint64_t edge_weights_offset = 0;      // C doubles
    std::uint64_t coefficients_offset = 0;      // K floats
    std::uint64_t aligned_offset = 0;           // K floats
    std::uint64_t probes_offset = 0;            // U floats
    std::uint64_t features_offset = 0;          // F floats
    std::uint64_t contraction_offset = 0;       // max(1, G, Q) floats
    std::uint64_t matrices_offset = 0;          // 9 max(1, r_2) floats
};

// The model's tables as the kernel reads them (device pointers; null for an
// empty array).
struct Velk4cKernelModel {
    double rcut;
    std::int32_t ntypes, channels;
    std::int32_t lmax, n_radial;
    std::int32_t radial_modes, radial_hidden;
    std::int32_t pair_hidden;
    bool calibrate;
    std::int64_t feature_count;
    std::int64_t coefficient_count;
    std::int64_t triple_count;
    const float* type_embedding;
    const float* radial_freqs;
    const float* radial_w0;
    const float* radial_w1;
    const float* radial_mode_w;
    const float* pair_scales;
    const float* pair_shifts;
    const float* pair_mixing;
    const float* alignment;
    const std::int64_t* alignment_offsets;
    const float* projections;
    const std::int64_t* projection_offsets;
    const float* coupling;
    const std::int64_t* coupling_offsets;
    const std::int32_t* degree_triples;
    const std::int64_t* probe_offsets;
    const std::int64_t* probe_indices;
    const float* probe_scales;
    const float* output_mean;
    const float* output_stddev;
    const std::int32_t* gram_indices;
    const float* gram_scales;
    const std::int32_t* degree_channels;
    const std::int32_t* bispectrum_ranks;
};

// The host tables a model derives from its payload, before any upload.
struct Velk4cHostTables {
    std::vector<std::int32_t> type_map;             // 119 entries, -1 where none
    std::vector<std::int64_t> coefficient_offsets;  // L + 2
    std::vector<std::int64_t> gram_offsets;         // L + 1
    std::vector<std::int32_t> gram_indices;         // a C_l + b per Gram pair
    std::vector<float> gram_scales;                 // 1 or sqrt(2)
    std::vector<float> pair_scales;                 // (NT + 1)^2 x C
    std::vector<float> pair_shifts;                 // (NT + 1)^2 x C
    std::vector<float> pair_mixing;                 // (NT + 1)^2 x C x M
    Velk4cCudaLayout layout;
};

// Type of each atomic number 0..118 (-1 where none); refuses an atomic number
// outside 1..118 or listed twice.
std::vector<std::int32_t> build_velk4c_type_map(const std::vector<std::int32_t>& type_numbers);

// Builds the host tables of a checked payload (the type map as above).
Velk4cHostTables build_velk4c_tables(const Velk4cPayload& payload);

class Velk4cModel {
public:
    // Builds the host tables and uploads the device arrays on the context's
    // device and stream; payload must have passed its checks. A
    // failed upload frees what was uploaded before the error propagates.
    Velk4cModel(ExecutionContext& context, const Velk4cPayload& payload);
    Velk4cModel(const Velk4cModel&) = delete;
    Velk4cModel& operator=(const Velk4cModel&) = delete;

    // The type of an atomic number, -1 for none.
    std::int32_t type_index(std::int32_t atomic_number) const;

    std::int32_t ntypes = 0, channels = 0, lmax = 0, n_radial = 0;
    std::int32_t radial_modes = 0, radial_hidden = 0, pair_hidden = 0;
    std::int32_t device = 0;
    double rcut = 0.0;
    bool calibrate = true;
    std::int64_t feature_count = 0;
    std::int64_t coefficient_count = 0;
    std::int64_t triple_count = 0;
    std::vector<std::int32_t> degree_channels;
    std::vector<std::int32_t> bispectrum_ranks;
    std::vector<std::int32_t> type_numbers;
    Velk4cHostTables tables;

    // The device arrays, in upload order.
    DeviceBuffer<float> type_embedding;
    DeviceBuffer<std::int32_t> degree_channels_device;
    DeviceBuffer<std::int32_t> bispectrum_ranks_device;
    DeviceBuffer<float> radial_freqs;
    DeviceBuffer<float> radial_w0;
    DeviceBuffer<float> radial_w1;
    DeviceBuffer<float> radial_mode_w;
    DeviceBuffer<float> pair_scales;
    DeviceBuffer<float> pair_shifts;
    DeviceBuffer<float> pair_mixing;
    DeviceBuffer<float> alignment;
    DeviceBuffer<std::int64_t> alignment_offsets;
    DeviceBuffer<float> projections;
    DeviceBuffer<std::int64_t> projection_offsets;
    DeviceBuffer<float> coupling;
    DeviceBuffer<std::int64_t> coupling_offsets;
    DeviceBuffer<std::int32_t> degree_triples;
    DeviceBuffer<std::int64_t> probe_offsets;
    DeviceBuffer<std::int64_t> probe_indices;
    DeviceBuffer<float> probe_scales;
    DeviceBuffer<float> output_mean;
    DeviceBuffer<float> output_stddev;
};

// N x F values, row-major, of the model on the uploaded batch (N =
// batch.n_atoms) and its graph; type_indices holds one type in [0, NT) per
// atom.
// Raises std::invalid_argument for invalid inputs (checked before any device
// work), CudaOutOfMemory for sizes beyond the index types, and CUDA failures
// through check_cuda. Waits for the stream before it returns.
std::vector<double> compute_velk4c(const Velk4cModel& model, ExecutionContext& context, const DeviceBatch& batch,
                                   const NeighborGraph& graph, const std::vector<std::int32_t>& type_indices);

}  // namespace orbelix::cuda
