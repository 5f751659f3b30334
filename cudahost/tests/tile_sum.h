// A shared-memory tree reduction over tiles of 1024 values: each block sums
// its tile into out[blockIdx.x]. Used by the stand-in's tests and its
// benchmark.
#pragma once

#include <cuda_runtime.h>

static __global__ void tile_sum_kernel(const double* in, double* out, long long n) {
    __shared__ double tile[1024];
    const int t = threadIdx.x;
    for (int i = t; i < 1024; i += blockDim.x) {
        const long long g = blockIdx.x * 1024LL + i;
        tile[i] = g < n ? in[g] : 0.0;
    }
    __syncthreads();
    for (int stride = 512; stride > 0; stride >>= 1) {
        for (int i = t; i < stride; i += blockDim.x) tile[i] += tile[i + stride];
        __syncthreads();
    }
    if (t == 0) out[blockIdx.x] = tile[0];
}
