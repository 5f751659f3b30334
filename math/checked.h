// Checked integer arithmetic and the guards of the 32-bit device indices.
#pragma once

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/cuda_check.h"

namespace orbelix::cuda {

// a * b for non-negative a and b; CudaOutOfMemory(message) when the product
// does not fit T.
template <typename T>
T checked_product(T a, T b, const char* message) {
    if (a != 0 && b > std::numeric_limits<T>::max() / a) {
        throw CudaOutOfMemory(message);
    }
    return a * b;
}

// a + b for non-negative a and b; CudaOutOfMemory(message) on overflow.
template <typename T>
T checked_sum(T a, T b, const char* message) {
    if (b > std::numeric_limits<T>::max() - a) {
        throw CudaOutOfMemory(message);
    }
    return a + b;
}

// *out = a * b for non-negative a and b; false (out untouched) when either
// is negative or the product overflows int64.
inline bool multiply_checked(std::int64_t a, std::int64_t b, std::int64_t* out) {
    if (a < 0 || b < 0) {
        return false;
    }
    if (a != 0 && b > std::numeric_limits<std::int64_t>::max() / a) {
        return false;
    }
    *out = a * b;
    return true;
}

// a * b and a + b for non-negative values, saturated at INT64_MAX.
inline std::int64_t saturating_product(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    return multiply_checked(a, b, &out) ? out : std::numeric_limits<std::int64_t>::max();
}
inline std::int64_t saturating_sum(std::int64_t a, std::int64_t b) {
    if (b > std::numeric_limits<std::int64_t>::max() - a) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return a + b;
}

// Refusal of a size that the 32-bit device indices cannot hold.
[[noreturn]] inline void raise_int32_capacity() {
    throw CudaOutOfMemory("CUDA descriptor size exceeds int32 capacity");
}

// True when value is a valid 32-bit index count: 0 <= value <= INT32_MAX.
inline bool fits_int32(std::int64_t value) {
    return value >= 0 && value <= std::numeric_limits<std::int32_t>::max();
}

// Refuses a row width or table size that the 32-bit device indices cannot hold.
inline void require_int32_size(std::int64_t value) {
    if (!fits_int32(value)) {
        raise_int32_capacity();
    }
}

// One rule of a parameter record's check: std::invalid_argument(message)
// when it fails.
inline void require_valid(bool ok, const char* message) {
    if (!ok) {
        throw std::invalid_argument(message);
    }
}

// The length of a table as the signed count its checks compare.
template <typename T>
std::int64_t table_length(const std::vector<T>& values) {
    return static_cast<std::int64_t>(values.size());
}

// Most columns of one result: every column carries a label string (about 70
// bytes of host memory each) besides its values, so a count of this size
// already asks for gigabytes before the first row.
constexpr std::int64_t kMaxFeatureColumns = std::int64_t{1} << 24;

// Refuses a feature count beyond the column limit (or negative), before
// any buffer or label is built: CudaOutOfMemory "<name> CUDA feature count
// <count> exceeds the limit of 16777216 columns".
inline void require_feature_columns(std::int64_t count, const std::string& name) {
    if (count < 0 || count > kMaxFeatureColumns) {
        throw CudaOutOfMemory(name + " CUDA feature count " + std::to_string(count) + " exceeds the limit of " +
                              std::to_string(kMaxFeatureColumns) + " columns");
    }
}

}  // namespace orbelix::cuda
