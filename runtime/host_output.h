// What a device driver hands back to the binding layer: the feature matrix
// and its row layout as host arrays.
#pragma once

#include <cstdint>
#include <vector>

namespace orbelix::cuda {

enum class RowLevel { atom, structure, pair };

struct HostOutput {
    std::vector<double> values;  // rows x cols, row-major
    std::int64_t rows = 0;
    std::int64_t cols = 0;
    RowLevel level = RowLevel::atom;
    std::vector<std::int64_t> row_offsets;  // atom and pair rows: S + 1 offsets
    std::vector<double> pair_records;       // pair rows: (i, j, a, b, c) per row
};

}  // namespace orbelix::cuda
