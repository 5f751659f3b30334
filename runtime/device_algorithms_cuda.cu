// Thrust implementation of the library algorithms, on the caller's stream.
#include "runtime/device_algorithms.h"

#include <thrust/copy.h>
#include <thrust/execution_policy.h>
#include <thrust/functional.h>
#include <thrust/iterator/transform_iterator.h>
#include <thrust/reduce.h>
#include <thrust/scan.h>
#include <thrust/sequence.h>
#include <thrust/sort.h>
#include <thrust/system/cuda/execution_policy.h>

#include <new>

namespace orbelix::cuda::algorithms {

namespace {

struct max_of {
    __host__ __device__ std::int32_t operator()(std::int32_t a, std::int32_t b) const { return a < b ? b : a; }
};

struct widen {
    __host__ __device__ std::int64_t operator()(std::int32_t value) const { return value; }
};

// Runs one library call. A failure inside it (a launch, an allocation of
// temporary storage, a synchronisation) may leave its status as the thread's
// last CUDA error; it is cleared before the exception travels on, so that
// the next launch check, on this backend or any other of the thread, does
// not report it again. The library reports a temporary allocation the
// device could not satisfy as a std::bad_alloc (its own subclass), which
// is a device out of memory here, not the host.
template <typename Call>
auto guarded(const char* name, Call call) -> decltype(call()) {
    try {
        return call();
    } catch (const std::bad_alloc&) {
        (void)cudaGetLastError();
        throw_temporary_storage_exhausted(name);
    } catch (...) {
        (void)cudaGetLastError();
        throw;
    }
}

}  // namespace

void inclusive_scan(const std::int32_t* in, std::int64_t* out, std::int64_t n, cudaStream_t stream) {
    if (n <= 0) return;
    auto first = thrust::make_transform_iterator(in, widen{});
    guarded("thrust::inclusive_scan",
            [&] { thrust::inclusive_scan(thrust::cuda::par.on(stream), first, first + n, out); });
}

void inclusive_scan_inplace(std::int64_t* data, std::int64_t n, cudaStream_t stream) {
    if (n <= 0) return;
    guarded("thrust::inclusive_scan",
            [&] { thrust::inclusive_scan(thrust::cuda::par.on(stream), data, data + n, data); });
}

void exclusive_scan(const std::int32_t* in, std::int32_t* out, std::int64_t n, cudaStream_t stream) {
    if (n <= 0) return;
    guarded("thrust::exclusive_scan",
            [&] { thrust::exclusive_scan(thrust::cuda::par.on(stream), in, in + n, out, std::int32_t{0}); });
}

std::int32_t maximum(const std::int32_t* in, std::int64_t n, std::int32_t init, cudaStream_t stream) {
    if (n <= 0) return init;
    return guarded("thrust::reduce",
                   [&] { return thrust::reduce(thrust::cuda::par.on(stream), in, in + n, init, max_of{}); });
}

void sequence(std::int32_t* out, std::int64_t n, cudaStream_t stream) {
    if (n <= 0) return;
    guarded("thrust::sequence", [&] { thrust::sequence(thrust::cuda::par.on(stream), out, out + n); });
}

void copy(const std::int32_t* src, std::int32_t* dst, std::int64_t n, cudaStream_t stream) {
    if (n <= 0) return;
    guarded("thrust::copy", [&] { thrust::copy(thrust::cuda::par.on(stream), src, src + n, dst); });
}

void stable_sort_by_key(std::int32_t* keys, std::int32_t* values, std::int64_t n, cudaStream_t stream) {
    if (n <= 0) return;
    guarded("thrust::stable_sort_by_key",
            [&] { thrust::stable_sort_by_key(thrust::cuda::par.on(stream), keys, keys + n, values); });
}

}  // namespace orbelix::cuda::algorithms
