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

#include <cstddef>
#include <new>

namespace orbelix::cuda::algorithms {

namespace {

struct max_of {
    __host__ __device__ std::int32_t operator()(std::int32_t a, std::int32_t b) const { return a < b ? b : a; }
};

struct widen {
    __host__ __device__ std::int64_t operator()(std::int32_t value) const { return value; }
};

// The allocator of a library call's temporary storage: cudaMalloc, as the
// library's own default, but a failed allocation raises what check_cuda makes
// of its status (CudaOutOfMemory only for a device without memory left). A
// failed release is ignored, as every release of the backend ignores it.
class TemporaryStorage {
public:
    using value_type = char;

    explicit TemporaryStorage(const char* name) : name_(name) {}

    char* allocate(std::ptrdiff_t bytes) {
        void* pointer = nullptr;
        if (const cudaError_t status = cudaMalloc(&pointer, static_cast<std::size_t>(bytes)); status != cudaSuccess) {
            (void)cudaGetLastError();
            throw_temporary_storage_failure(name_, status);
        }
        return static_cast<char*>(pointer);
    }

    void deallocate(char* pointer, std::size_t /*bytes*/) noexcept {
        if (cudaFree(pointer) != cudaSuccess) {
            (void)cudaGetLastError();
        }
    }

private:
    const char* name_;
};

// Runs one library call with its temporary storage taken by
// TemporaryStorage. A failure inside it (a launch, a synchronisation) may
// leave its status as the thread's last CUDA error; it is cleared before the
// exception travels on, so that the next launch check, on this backend or
// any other of the thread, does not report it again. A std::bad_alloc that
// the library raises itself (a temporary buffer shorter than asked) is a
// device out of memory here, not the host.
template <typename Call>
auto guarded(const char* name, cudaStream_t stream, Call call) {
    TemporaryStorage storage(name);
    try {
        return call(thrust::cuda::par(storage).on(stream));
    } catch (const std::bad_alloc&) {
        (void)cudaGetLastError();
        throw_temporary_storage_failure(name, cudaErrorMemoryAllocation);
    } catch (...) {
        (void)cudaGetLastError();
        throw;
    }
}

}  // namespace

void inclusive_scan(const std::int32_t* in, std::int64_t* out, std::int64_t n, cudaStream_t stream) {
    if (n <= 0) return;
    auto first = thrust::make_transform_iterator(in, widen{});
    guarded("thrust::inclusive_scan", stream,
            [&](auto policy) { thrust::inclusive_scan(policy, first, first + n, out); });
}

void inclusive_scan_inplace(std::int64_t* data, std::int64_t n, cudaStream_t stream) {
    if (n <= 0) return;
    guarded("thrust::inclusive_scan", stream,
            [&](auto policy) { thrust::inclusive_scan(policy, data, data + n, data); });
}

void exclusive_scan(const std::int32_t* in, std::int32_t* out, std::int64_t n, cudaStream_t stream) {
    if (n <= 0) return;
    guarded("thrust::exclusive_scan", stream,
            [&](auto policy) { thrust::exclusive_scan(policy, in, in + n, out, std::int32_t{0}); });
}

std::int32_t maximum(const std::int32_t* in, std::int64_t n, std::int32_t init, cudaStream_t stream) {
    if (n <= 0) return init;
    return guarded("thrust::reduce", stream,
                   [&](auto policy) { return thrust::reduce(policy, in, in + n, init, max_of{}); });
}

void sequence(std::int32_t* out, std::int64_t n, cudaStream_t stream) {
    if (n <= 0) return;
    guarded("thrust::sequence", stream, [&](auto policy) { thrust::sequence(policy, out, out + n); });
}

void copy(const std::int32_t* src, std::int32_t* dst, std::int64_t n, cudaStream_t stream) {
    if (n <= 0) return;
    guarded("thrust::copy", stream, [&](auto policy) { thrust::copy(policy, src, src + n, dst); });
}

void stable_sort_by_key(std::int32_t* keys, std::int32_t* values, std::int64_t n, cudaStream_t stream) {
    if (n <= 0) return;
    guarded("thrust::stable_sort_by_key", stream,
            [&](auto policy) { thrust::stable_sort_by_key(policy, keys, keys + n, values); });
}

}  // namespace orbelix::cuda::algorithms
