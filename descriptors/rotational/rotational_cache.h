// Per-backend device cache of the bispectrum coupling tables of "SO4",
// "SNAP" and "LBispectrum", keyed by the expansion order J, the "diagonal"
// selector and whether the tables were built for "LBispectrum". Created empty
// on the host (no device call); the bispectrum driver fills it on its first
// compute call.
#pragma once

#include <cstdint>

#include "runtime/device_buffer.h"
#include "runtime/execution_context.h"

namespace orbelix::cuda {

// The cached tables handed to the bispectrum driver; the cache keeps
// ownership of the device arrays.
struct BispectrumDeviceTables {
    const std::int64_t* z_offsets = nullptr;
    const std::int64_t* inner_offsets = nullptr;
    const double* outer_coefficients = nullptr;
    const std::int64_t* first_indices = nullptr;
    const std::int64_t* second_indices = nullptr;
    const double* cg_coefficients = nullptr;
    const std::int64_t* projection_offsets = nullptr;
    const std::int64_t* projection_u_indices = nullptr;
    const std::int64_t* projection_z_indices = nullptr;
    const double* projection_scales = nullptr;
    std::int64_t feature_count = 0;
};

struct RotationalCache {
    bool valid = false;               // the device tables below belong to the keys
    std::int32_t j_key = -1;          // J of the tables
    std::int32_t diagonal_key = -1;   // "diagonal" of the tables
    bool lbispectrum_key = false;     // built for "LBispectrum"
    std::int64_t feature_count = 0;   // number of triples of the tables
    // The ten coupling arrays; empty when not allocated (an empty array is
    // never allocated).
    DeviceBuffer<std::int64_t> z_offsets;
    DeviceBuffer<std::int64_t> inner_offsets;
    DeviceBuffer<double> outer_coefficients;
    DeviceBuffer<std::int64_t> first_indices;
    DeviceBuffer<std::int64_t> second_indices;
    DeviceBuffer<double> cg_coefficients;
    DeviceBuffer<std::int64_t> projection_offsets;
    DeviceBuffer<std::int64_t> projection_u_indices;
    DeviceBuffer<std::int64_t> projection_z_indices;
    DeviceBuffer<double> projection_scales;

    RotationalCache() = default;
    RotationalCache(const RotationalCache&) = delete;
    RotationalCache& operator=(const RotationalCache&) = delete;
    ~RotationalCache() { release_tables(); }

    // The tables of (J, diagonal, is_lbispectrum): the stored ones when the
    // key matches (no host or device work), else built, the old ones freed
    // and the ten arrays uploaded on the context's stream. A failed upload
    // leaves the cache invalid with its keys unchanged; arrays uploaded
    // before the failure stay until the next release.
    BispectrumDeviceTables get_bispectrum_tables(ExecutionContext& context, std::int32_t J, std::int32_t diagonal,
                                                 bool is_lbispectrum);

    // Frees the device tables and clears `valid`; the keys stay. Never throws.
    void release_tables() noexcept;

private:
    BispectrumDeviceTables stored() const;
};

}  // namespace orbelix::cuda
