// Host view of a validated structure batch: plain pointers and counts into
// arrays owned elsewhere (the Python batch's converted arrays).
#pragma once

#include <cstdint>

namespace orbelix::cuda {

struct StructureBatchView {
    const std::int32_t* numbers = nullptr;  // N atomic numbers
    const double* positions = nullptr;      // 3N Cartesian coordinates
    const double* cells = nullptr;          // 9S, row-major, rows are lattice vectors
    const std::int32_t* pbc = nullptr;      // 3S periodic flags
    const std::int64_t* offsets = nullptr;  // S + 1 structure offsets
    std::int64_t n_structures = 0;
    std::int64_t n_atoms = 0;
};

// Checks the content of a view (offsets, periodic flags, cells, atomic
// numbers, positions); raises std::invalid_argument at the first failed
// check. Reads host memory only.
void validate_structure_batch(const StructureBatchView& view);

}  // namespace orbelix::cuda
