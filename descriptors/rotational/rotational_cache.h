// Per-backend device cache of the bispectrum coupling tables of "SO4",
// "SNAP" and "LBispectrum", keyed by the expansion order J, the "diagonal"
// selector and whether the tables were built for "LBispectrum". Created empty
// on the host (no device call); the bispectrum driver fills it on its first
// compute call.
#pragma once

#include <cstdint>
#include <optional>

#include "descriptors/rotational/clebsch_gordan_tables.h"
#include "runtime/device_buffer.h"
#include "runtime/execution_context.h"
#include "runtime/table_set.h"

namespace orbelix::cuda {

// The cached tables handed to the bispectrum driver; the cache keeps
// ownership of the device arrays.
struct BispectrumDeviceTables {
    ReadOnly<std::int64_t> z_offsets{};
    ReadOnly<std::int64_t> inner_offsets{};
    ReadOnly<double> outer_coefficients{};
    ReadOnly<std::int64_t> first_indices{};
    ReadOnly<std::int64_t> second_indices{};
    ReadOnly<double> cg_coefficients{};
    ReadOnly<std::int64_t> projection_offsets{};
    ReadOnly<std::int64_t> projection_u_indices{};
    ReadOnly<std::int64_t> projection_z_indices{};
    ReadOnly<double> projection_scales{};
    std::int64_t feature_count = 0;
};

// The ten coupling arrays as one set, in table order.
constexpr auto kBispectrumTables = table_set(
    table(&BispectrumTables::z_offsets, &BispectrumDeviceTables::z_offsets,
          "could not upload CUDA bispectrum Z offsets"),
    table(&BispectrumTables::inner_offsets, &BispectrumDeviceTables::inner_offsets,
          "could not upload CUDA bispectrum inner offsets"),
    table(&BispectrumTables::outer_coefficients, &BispectrumDeviceTables::outer_coefficients,
          "could not upload CUDA bispectrum outer coefficients"),
    table(&BispectrumTables::first_indices, &BispectrumDeviceTables::first_indices,
          "could not upload CUDA bispectrum first indices"),
    table(&BispectrumTables::second_indices, &BispectrumDeviceTables::second_indices,
          "could not upload CUDA bispectrum second indices"),
    table(&BispectrumTables::cg_coefficients, &BispectrumDeviceTables::cg_coefficients,
          "could not upload CUDA bispectrum CG coefficients"),
    table(&BispectrumTables::projection_offsets, &BispectrumDeviceTables::projection_offsets,
          "could not upload CUDA bispectrum projection offsets"),
    table(&BispectrumTables::projection_u_indices, &BispectrumDeviceTables::projection_u_indices,
          "could not upload CUDA bispectrum projection U indices"),
    table(&BispectrumTables::projection_z_indices, &BispectrumDeviceTables::projection_z_indices,
          "could not upload CUDA bispectrum projection Z indices"),
    table(&BispectrumTables::projection_scales, &BispectrumDeviceTables::projection_scales,
          "could not upload CUDA bispectrum projection scales"));

struct RotationalCache {
    bool valid = false;               // the device tables belong to the keys
    std::int32_t j_key = -1;          // J of the tables
    std::int32_t diagonal_key = -1;   // "diagonal" of the tables
    bool lbispectrum_key = false;     // built for "LBispectrum"
    std::int64_t feature_count = 0;   // number of triples of the tables

    RotationalCache() = default;
    RotationalCache(const RotationalCache&) = delete;
    RotationalCache& operator=(const RotationalCache&) = delete;
    ~RotationalCache() { release_tables(); }

    // The tables of (J, diagonal, is_lbispectrum): the stored ones when the
    // key matches (no host or device work), else built, the old ones freed
    // and the ten arrays uploaded on the context's stream. A failed upload
    // leaves the cache invalid with its keys unchanged; arrays uploaded
    // before the failure stay until the next release. The host tables the
    // copies read stay with the arrays.
    BispectrumDeviceTables get_bispectrum_tables(ExecutionContext& context, std::int32_t J, std::int32_t diagonal,
                                                 bool is_lbispectrum);

    // Drains the stream the tables were uploaded on, then frees the device
    // tables and their host source and clears `valid`; the keys stay. Never
    // throws.
    void release_tables() noexcept;

private:
    // The host source of the device tables, declared before them: it
    // outlives every queued copy.
    BispectrumTables host_;
    // The device copies of the set, an array each (none for an empty one).
    std::optional<DeviceTables> device_;
    BispectrumDeviceTables tables_;
};

}  // namespace orbelix::cuda
