// What a device driver hands back to the binding layer: the feature matrix
// and its row layout as host arrays.
//
// A driver fills `values` with DeviceCall::download_rows (or
// ExecutionContext::download_matrix), which downloads straight into the
// array the result returns and checks every value for finiteness as it
// lands; the result builders then adopt that array as it is. A driver may
// also move a std::vector<double> in: the builders copy it into a new array
// and check it in that same copy.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/host_values.h"

namespace orbelix::cuda {

enum class RowLevel { atom, structure, pair };

// What the download saw of the values: not looked at yet, all finite, or at
// least one NaN or infinity (the result builders refuse such a result).
enum class ValueCheck { unchecked, finite, nonfinite };

struct HostOutput {
    HostValues values;  // rows x cols, row-major
    std::int64_t rows = 0;
    std::int64_t cols = 0;
    RowLevel level = RowLevel::atom;
    std::vector<std::int64_t> row_offsets;  // atom and pair rows: S + 1 offsets
    HostValues pair_records;                // pair rows: (i, j, a, b, c) per row
    ValueCheck check = ValueCheck::unchecked;
};

}  // namespace orbelix::cuda
