// A device pointer to data that no kernel reading it through this view
// writes while it runs: the per-atom frame's batch and graph, and the
// per-call tables of the families. A kernel argument struct holds its
// pointers by value, and nvcc sees no __restrict__ on a struct field, so a
// plain pointer field would be read through the ordinary global load path;
// the view reads through __ldg, the read-only data cache (ld.global.nc), as
// the kernels did when these arrays were separate __restrict__ parameters.
//
//   ReadOnly<double> rates;        // a field of a table set or of the frame
//   rates[k]                       // a read-only load
//   const auto row = rates + 3 * i;
//   row[0], row[1], row[2]         // still read-only loads
//
// It is a plain struct of one pointer (an aggregate: the stand-in's launch
// check finds and checks the pointer), with no implicit conversion to a raw
// pointer, so that no read silently leaves the read-only path; get() gives
// the pointer where one is needed (host code, a null check of a layout).
// Never hand a view of a buffer to a kernel that writes that buffer.
#pragma once

#include <cuda_runtime.h>

#include <cstddef>
#include <cstdint>

namespace orbelix::cuda {

template <typename T>
struct ReadOnly {
    const T* data;

    __host__ __device__ __forceinline__ const T* get() const { return data; }
    __host__ __device__ __forceinline__ explicit operator bool() const { return data != nullptr; }

    // A read-only load on a GPU and in the host build (the stand-in's __ldg);
    // host code of the cuda build never reads device memory, but may see
    // the view's type.
    template <typename Index>
    __host__ __device__ __forceinline__ T operator[](Index index) const {
        return load(data + index);
    }
    __host__ __device__ __forceinline__ T operator*() const { return load(data); }

    template <typename Index>
    __host__ __device__ __forceinline__ ReadOnly operator+(Index offset) const {
        return ReadOnly{data + offset};
    }

    __host__ __device__ __forceinline__ static T load(const T* pointer) {
#if defined(__CUDA_ARCH__) || defined(ORBELIX_DEVICE_HOST)
        return __ldg(pointer);
#else
        return *pointer;
#endif
    }
};

// The view of `pointer`.
template <typename T>
__host__ __device__ __forceinline__ ReadOnly<T> read_only(const T* pointer) {
    return ReadOnly<T>{pointer};
}

}  // namespace orbelix::cuda
