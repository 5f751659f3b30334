// Lookup of the row that holds an element in a batch-style offsets array
// (structure offsets, graph row starts): offsets[0] <= ... <= offsets[rows].
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

namespace orbelix::cuda {

// The last row r in [0, rows) whose start offsets[r] is at most index, i.e.
// the row holding element index (empty rows before it are skipped). Binary
// search; index must lie in [offsets[0], offsets[rows]). `offsets` is a
// pointer or a read-only view of one.
template <typename Offsets, typename Row>
__host__ __device__ __forceinline__ Row find_offset_row(const Offsets& offsets, Row rows, std::int64_t index) {
    Row lo = 0;
    Row hi = rows;
    while (lo + 1 < hi) {
        const Row mid = lo + (hi - lo) / 2;
        if (offsets[mid] <= index) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return lo;
}

}  // namespace orbelix::cuda
