// Host build of the library algorithms: wait for the stream, then compute on
// the CPU directly on the device pointers, as the library's kernels would on
// the device. Each algorithm is a named call of the stand-in's hooks, so
// tests can count it and make it fail like the library would; it checks its
// pointers as a kernel launch does, reaches device memory only for its own
// work, and takes the temporary storage that the library's algorithm would
// allocate through the stand-in's device allocation (so that a device
// without memory left fails it, as it does the library's).
#include "runtime/device_algorithms.h"

#include <cudahost/hooks.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>

namespace orbelix::cuda::algorithms {
namespace {

// One device range an algorithm reads or writes.
struct Range {
    const void* pointer;
    std::int64_t elements;
    std::size_t element_size;
};

// The CPU's turn at one library call, from its start to the release of its
// temporary storage. Failures are reported here and cleared from the
// thread's last-error state, as a failing library call records its status
// there: the next launch check, on this backend or any other of the thread,
// must not see it again.
class LibraryCall {
public:
    LibraryCall(const char* name, cudaStream_t stream, std::initializer_list<Range> ranges,
                std::size_t temporary_bytes = 0)
        : name_(name) {
        if (int status = cudahost_enter_api(name); status != 0) {
            fail(status);
        }
        if (cudaError_t status = cudaStreamSynchronize(stream); status != cudaSuccess) {
            (void)cudaGetLastError();
            throw std::runtime_error(std::string("CUDA stream synchronization before ") + name +
                                     " failed: " + cudaGetErrorString(status));
        }
        for (const Range& range : ranges) {
            if (range.elements <= 0) continue;
            const auto bytes = static_cast<std::size_t>(range.elements) * range.element_size;
            if (int status = cudahost_library_pointer(range.pointer, bytes); status != 0) {
                fail(status);
            }
        }
        cudahost_library_open();  // before the allocation, whose fill then needs no window of its own
        if (temporary_bytes > 0) {
            if (int status = cudahost_library_malloc(&temporary_, temporary_bytes); status != 0) {
                cudahost_library_close();
                (void)cudaGetLastError();
                throw_temporary_storage_failure(name, static_cast<cudaError_t>(status));
            }
        }
    }
    ~LibraryCall() {
        cudahost_library_close();
        cudahost_library_free(temporary_);
    }
    LibraryCall(const LibraryCall&) = delete;
    LibraryCall& operator=(const LibraryCall&) = delete;

    void* temporary() const { return temporary_; }

private:
    [[noreturn]] void fail(int status) {
        (void)cudaGetLastError();
        throw std::runtime_error(std::string(name_) + " failed: " +
                                 cudaGetErrorString(static_cast<cudaError_t>(status)));
    }

    const char* name_;
    void* temporary_ = nullptr;
};

// The temporary storage of a scan or reduction: one partial result per tile
// of 1024 items, as the device algorithms keep them.
std::size_t tile_partials(std::int64_t n, std::size_t bytes_per_partial) {
    return n <= 0 ? 0 : (static_cast<std::size_t>(n) + 1023) / 1024 * bytes_per_partial + 256;
}

}  // namespace

void inclusive_scan(const std::int32_t* in, std::int64_t* out, std::int64_t n, cudaStream_t stream) {
    LibraryCall call("thrust::inclusive_scan", stream, {{in, n, 4}, {out, n, 8}}, tile_partials(n, 8));
    std::int64_t sum = 0;
    for (std::int64_t k = 0; k < n; ++k) {
        sum += in[k];
        out[k] = sum;
    }
}

void inclusive_scan_inplace(std::int64_t* data, std::int64_t n, cudaStream_t stream) {
    LibraryCall call("thrust::inclusive_scan", stream, {{data, n, 8}}, tile_partials(n, 8));
    for (std::int64_t k = 1; k < n; ++k) data[k] += data[k - 1];
}

void exclusive_scan(const std::int32_t* in, std::int32_t* out, std::int64_t n, cudaStream_t stream) {
    LibraryCall call("thrust::exclusive_scan", stream, {{in, n, 4}, {out, n, 4}}, tile_partials(n, 4));
    // 32-bit sums wrap as on the device; in and out may be the same array.
    std::uint32_t sum = 0;
    for (std::int64_t k = 0; k < n; ++k) {
        std::uint32_t value = static_cast<std::uint32_t>(in[k]);
        out[k] = static_cast<std::int32_t>(sum);
        sum += value;
    }
}

std::int32_t maximum(const std::int32_t* in, std::int64_t n, std::int32_t init, cudaStream_t stream) {
    LibraryCall call("thrust::reduce", stream, {{in, n, 4}}, tile_partials(n, 4));
    std::int32_t best = init;
    for (std::int64_t k = 0; k < n; ++k) best = std::max(best, in[k]);
    return best;
}

void sequence(std::int32_t* out, std::int64_t n, cudaStream_t stream) {
    LibraryCall call("thrust::sequence", stream, {{out, n, 4}});
    for (std::int64_t k = 0; k < n; ++k) out[k] = static_cast<std::int32_t>(k);
}

void copy(const std::int32_t* src, std::int32_t* dst, std::int64_t n, cudaStream_t stream) {
    LibraryCall call("thrust::copy", stream, {{src, n, 4}, {dst, n, 4}});
    if (n > 0) std::copy(src, src + n, dst);
}

void stable_sort_by_key(std::int32_t* keys, std::int32_t* values, std::int64_t n, cudaStream_t stream) {
    // The radix sort's alternate buffers of keys and values.
    using Pair = std::pair<std::int32_t, std::int32_t>;
    LibraryCall call("thrust::stable_sort_by_key", stream, {{keys, n, 4}, {values, n, 4}},
                     n > 1 ? static_cast<std::size_t>(n) * sizeof(Pair) : 0);
    if (n <= 1) return;
    auto* pairs = static_cast<Pair*>(call.temporary());
    for (std::int64_t k = 0; k < n; ++k) pairs[k] = {keys[k], values[k]};
    std::stable_sort(pairs, pairs + n, [](const Pair& a, const Pair& b) { return a.first < b.first; });
    for (std::int64_t k = 0; k < n; ++k) {
        keys[k] = pairs[k].first;
        values[k] = pairs[k].second;
    }
}

}  // namespace orbelix::cuda::algorithms
