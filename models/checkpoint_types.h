// The checkpoint type indices the VELK models take with every batch: one per
// atom, each a row of the model's per-type tables.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace orbelix::cuda {

// Refuses a list without exactly one entry per atom (count_message) and then
// the first index outside 0 .. ntypes - 1 (range_message), before any device
// work.
inline void check_type_indices(const std::vector<std::int32_t>& indices, std::int64_t atoms, std::int32_t ntypes,
                               const char* count_message, const char* range_message) {
    if (static_cast<std::int64_t>(indices.size()) != atoms) {
        throw std::invalid_argument(count_message);
    }
    for (const std::int32_t index : indices) {
        if (index < 0 || index >= ntypes) {
            throw std::invalid_argument(range_message);
        }
    }
}

}  // namespace orbelix::cuda
