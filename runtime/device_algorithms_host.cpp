// Host build of the library algorithms: wait for the stream, then compute on
// the CPU directly on the device pointers (device memory is host memory in
// this build). Each algorithm is a named call of the stand-in's hooks, so
// tests can count it and make it fail like the library would.
#include "runtime/device_algorithms.h"

#include <cudahost/hooks.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orbelix::cuda::algorithms {
namespace {

// Both failures are reported here and cleared from the thread's last-error
// state, as a failing library call records its status there: the next launch
// check, on this backend or any other of the thread, must not see it again.
void begin(const char* name, cudaStream_t stream) {
    if (int status = cudahost_enter_api(name); status != 0) {
        (void)cudaGetLastError();
        throw std::runtime_error(std::string(name) + " failed: " +
                                 cudaGetErrorString(static_cast<cudaError_t>(status)));
    }
    if (cudaError_t status = cudaStreamSynchronize(stream); status != cudaSuccess) {
        (void)cudaGetLastError();
        throw std::runtime_error(std::string("CUDA stream synchronization before ") + name +
                                 " failed: " + cudaGetErrorString(status));
    }
}

}  // namespace

void inclusive_scan(const std::int32_t* in, std::int64_t* out, std::int64_t n, cudaStream_t stream) {
    begin("thrust::inclusive_scan", stream);
    std::int64_t sum = 0;
    for (std::int64_t k = 0; k < n; ++k) {
        sum += in[k];
        out[k] = sum;
    }
}

void inclusive_scan_inplace(std::int64_t* data, std::int64_t n, cudaStream_t stream) {
    begin("thrust::inclusive_scan", stream);
    for (std::int64_t k = 1; k < n; ++k) data[k] += data[k - 1];
}

void exclusive_scan(const std::int32_t* in, std::int32_t* out, std::int64_t n, cudaStream_t stream) {
    begin("thrust::exclusive_scan", stream);
    // 32-bit sums wrap as on the device; in and out may be the same array.
    std::uint32_t sum = 0;
    for (std::int64_t k = 0; k < n; ++k) {
        std::uint32_t value = static_cast<std::uint32_t>(in[k]);
        out[k] = static_cast<std::int32_t>(sum);
        sum += value;
    }
}

std::int32_t maximum(const std::int32_t* in, std::int64_t n, std::int32_t init, cudaStream_t stream) {
    begin("thrust::reduce", stream);
    std::int32_t best = init;
    for (std::int64_t k = 0; k < n; ++k) best = std::max(best, in[k]);
    return best;
}

void sequence(std::int32_t* out, std::int64_t n, cudaStream_t stream) {
    begin("thrust::sequence", stream);
    for (std::int64_t k = 0; k < n; ++k) out[k] = static_cast<std::int32_t>(k);
}

void copy(const std::int32_t* src, std::int32_t* dst, std::int64_t n, cudaStream_t stream) {
    begin("thrust::copy", stream);
    if (n > 0) std::copy(src, src + n, dst);
}

void stable_sort_by_key(std::int32_t* keys, std::int32_t* values, std::int64_t n, cudaStream_t stream) {
    begin("thrust::stable_sort_by_key", stream);
    if (n <= 1) return;
    std::vector<std::pair<std::int32_t, std::int32_t>> pairs(static_cast<std::size_t>(n));
    for (std::int64_t k = 0; k < n; ++k) pairs[static_cast<std::size_t>(k)] = {keys[k], values[k]};
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::int64_t k = 0; k < n; ++k) {
        keys[k] = pairs[static_cast<std::size_t>(k)].first;
        values[k] = pairs[static_cast<std::size_t>(k)].second;
    }
}

}  // namespace orbelix::cuda::algorithms
