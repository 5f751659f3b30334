// The single-precision device copy of a NEP model's descriptor part, and the
// launcher of the NEP descriptor kernels over a batch and its NEP graph.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "graphs/neighbor_graph.h"
#include "models/nep/nep_calculator.h"
#include "runtime/device_batch.h"
#include "runtime/device_buffer.h"
#include "runtime/execution_context.h"

namespace orbelix::cuda {

// Sizes the kernels' per-thread arrays hold (13 radial sums, 17 basis
// values, three channels of 80 angular sums).
constexpr std::int32_t kNepMaxRadialN = 12;
constexpr std::int32_t kNepMaxAngularN = 8;
constexpr std::int32_t kNepMaxBasisSize = 16;
constexpr std::int32_t kNepMaxLMax = 8;
constexpr std::int32_t kNepMaxNumL = 14;
constexpr std::int32_t kNepTypeLookupSize = 119;  // atomic numbers 0 .. 118

class CudaNepModel {
public:
    // Checks the record (std::invalid_argument "invalid NEP descriptor model
    // dimensions", "unsupported NEP descriptor model dimensions", "incomplete
    // NEP descriptor model parameters", "invalid or duplicate NEP model
    // species") before any device call, then uploads the tables as floats
    // with synchronous copies on the context's device. A failure leaves no
    // device memory behind.
    CudaNepModel(const ExecutionContext& context, const NepDescriptorParameters& params);
    ~CudaNepModel() { release(); }
    CudaNepModel(const CudaNepModel&) = delete;
    CudaNepModel& operator=(const CudaNepModel&) = delete;

    // True when 0 < z < 119 and the model has a type for z.
    bool supports_atomic_number(std::int64_t z) const noexcept {
        return z > 0 && z < kNepTypeLookupSize && type_of_z[static_cast<std::size_t>(z)] >= 0;
    }
    // Frees the device arrays; CUDA errors are ignored.
    void release() noexcept;

    std::int32_t version = 0;
    std::int32_t n_types = 0;
    std::int32_t n_max_radial = 0;
    std::int32_t n_max_angular = 0;
    std::int32_t basis_size_radial = 0;
    std::int32_t basis_size_angular = 0;
    std::int32_t l_max = 0;
    std::int32_t num_L = 0;
    std::int32_t dim = 0;
    double rc_radial_max = 0.0;
    double rc_angular_max = 0.0;
    std::array<bool, 6> flags{};
    std::vector<std::int32_t> type_of_z;  // 119 entries, -1 where the model has no type
    DeviceBuffer<std::int32_t> type_lookup;
    DeviceBuffer<float> radial_cutoffs;        // per pair
    DeviceBuffer<float> angular_cutoffs;       // per pair
    DeviceBuffer<float> radial_coefficients;   // [pair][n][k]
    DeviceBuffer<float> angular_coefficients;  // [pair][n][k]
    DeviceBuffer<float> q_scalers;             // dim
};

// The NEP descriptors of every atom of `batch` (built with `graph`, the NEP
// graph of that batch), dim doubles per row. For a replicated batch the rows
// of each source atom's replicas are averaged: one row per source atom.
// Raises CudaOutOfMemory "CUDA NEP descriptor output is too large", "CUDA NEP
// reduced output is too large" or "CUDA NEP expanded output is too large"
// when the output does not fit its indices. Waits for the stream.
std::vector<double> compute_nep_descriptors(ExecutionContext& context, const DeviceBatch& batch,
                                            NeighborGraph& graph, const CudaNepModel& model, bool group_by_type);

}  // namespace orbelix::cuda
