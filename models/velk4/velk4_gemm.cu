// Batched row-major single-precision matrix products, C[b] = A[b] B[b]: every
// dense linear map of the VELK4 network goes through launch_row_major_gemm,
// which picks a 64-row tile kernel (64 or 128 columns per block) for wide
// products, a one-thread-per-element kernel for products of fewer than 32
// rows, and a 16 x 16 tile kernel for the other small or oddly shaped ones,
// and splits problems beyond the launch-grid limits. C is overwritten. Every
// kernel sums the inner products the same way (fused multiply-adds in order
// of the inner index, from zero), so the choice never changes a result.
// On top of it: the per-degree linear map of equivariant rows and the
// product of two operands on the spherical grid.
#include <cuda_runtime.h>

#include <cstdint>
#include <limits>

#include "models/velk4/velk4_kernels.h"
#include "runtime/launch.h"

namespace orbelix::cuda::velk4 {

namespace {

// Rows and batch entries one launch covers (grid y and z at most 65,535).
constexpr std::int64_t kGridLimit = 65535;
constexpr std::int64_t kMaxRows = 16 * kGridLimit;
constexpr std::int64_t kMaxBatch = kGridLimit;

// Threads of a wide block (over 64 rows), the side of a strided block's
// square tile and the threads of a narrow block (along the columns).
constexpr int kWideThreads = 128;
constexpr int kWideRows = 64;
constexpr int kStridedTile = 16;
constexpr int kNarrowThreads = 128;

struct WideGemmArgs {
    const float* a;
    const float* b;
    float* c;
    std::int32_t m, n, k;
    std::int32_t lda, ldb, ldc;
    std::int32_t stride_a, stride_b, stride_c;
    std::int32_t batch;
};

struct StridedGemmArgs {
    const float* a;
    const float* b;
    float* c;
    GemmShape shape;
};

// Block (x, y, z): rows 64 y .. 64 y + 63 and columns T x .. T x + T - 1 of
// batch entry z; thread t owns 8 consecutive rows (8 (t / 16) ..) and T / 16
// columns spaced 16 apart (t mod 16 + 16 j).
template <int T>
__global__ void __launch_bounds__(kWideThreads) row_major_wide_gemm_kernel(WideGemmArgs args) {
    __shared__ float left_tile[kWideRows][17];
    __shared__ float right_tile[16][T];
    const int batch = static_cast<int>(blockIdx.z);
    if (batch >= args.batch) {
        return;
    }
    const int t = static_cast<int>(threadIdx.x);
    const int r0 = kWideRows * static_cast<int>(blockIdx.y);
    const int c0 = T * static_cast<int>(blockIdx.x);
    const int tr = t / 16;
    const int tc = t % 16;
    const float* a = args.a + static_cast<std::int64_t>(batch) * args.stride_a;
    const float* b = args.b + static_cast<std::int64_t>(batch) * args.stride_b;
    float* c = args.c + static_cast<std::int64_t>(batch) * args.stride_c;

    float acc[8][T / 16];
#pragma unroll
    for (int i = 0; i < 8; ++i) {
#pragma unroll
        for (int j = 0; j < T / 16; ++j) {
            acc[i][j] = 0.0f;
        }
    }
    for (int k0 = 0; k0 < args.k; k0 += 16) {
#pragma unroll
        for (int step = 0; step < 8; ++step) {
            const int i = t + kWideThreads * step;
            const int row = i / 16;
            const int kk = i % 16;
            left_tile[row][kk] = (r0 + row < args.m && k0 + kk < args.k)
                                     ? __ldg(a + static_cast<std::int64_t>(r0 + row) * args.lda + (k0 + kk))
                                     : 0.0f;
        }
#pragma unroll
        for (int step = 0; step < T / 8; ++step) {
            const int i = t + kWideThreads * step;
            const int kk = i / T;
            const int col = i % T;
            right_tile[kk][col] = (k0 + kk < args.k && c0 + col < args.n)
                                      ? __ldg(b + static_cast<std::int64_t>(k0 + kk) * args.ldb + (c0 + col))
                                      : 0.0f;
        }
        __syncthreads();
#pragma unroll
        for (int kk = 0; kk < 16; ++kk) {
#pragma unroll
            for (int i = 0; i < 8; ++i) {
                const float left = left_tile[8 * tr + i][kk];
#pragma unroll
                for (int j = 0; j < T / 16; ++j) {
                    acc[i][j] = fmaf(left, right_tile[kk][tc + 16 * j], acc[i][j]);
                }
            }
        }
        __syncthreads();
    }
#pragma unroll
    for (int i = 0; i < 8; ++i) {
        const int row = r0 + 8 * tr + i;
#pragma unroll
        for (int j = 0; j < T / 16; ++j) {
            const int col = c0 + tc + 16 * j;
            if (row < args.m && col < args.n) {
                c[static_cast<std::int64_t>(row) * args.ldc + col] = acc[i][j];
            }
        }
    }
}

// Thread (x, y) of block (bx, by, bz): element (16 by + y, 16 bx + x) of
// batch entry bz.
__global__ void __launch_bounds__(kStridedTile * kStridedTile) row_major_strided_gemm_kernel(StridedGemmArgs args) {
    __shared__ float left_tile[kStridedTile][kStridedTile];
    __shared__ float right_tile[kStridedTile][kStridedTile];
    const std::int64_t batch = blockIdx.z;
    if (batch >= args.shape.batch) {
        return;
    }
    const int x = static_cast<int>(threadIdx.x);
    const int y = static_cast<int>(threadIdx.y);
    const std::int64_t row = kStridedTile * static_cast<std::int64_t>(blockIdx.y) + y;
    const std::int64_t col = kStridedTile * static_cast<std::int64_t>(blockIdx.x) + x;
    const GemmShape& s = args.shape;
    const float* a = args.a + batch * s.stride_a;
    const float* b = args.b + batch * s.stride_b;
    float acc = 0.0f;
    for (std::int64_t k0 = 0; k0 < s.k; k0 += kStridedTile) {
        left_tile[y][x] = (row < s.m && k0 + x < s.k) ? __ldg(a + row * s.lda + k0 + x) : 0.0f;
        right_tile[y][x] = (col < s.n && k0 + y < s.k) ? __ldg(b + (k0 + y) * s.ldb + col) : 0.0f;
        __syncthreads();
        for (int j = 0; j < kStridedTile; ++j) {
            acc = fmaf(left_tile[y][j], right_tile[j][x], acc);
        }
        __syncthreads();
    }
    if (row < s.m && col < s.n) {
        args.c[batch * s.stride_c + row * s.ldc + col] = acc;
    }
}

// Thread x of block (bx, row, bz): element (row, 128 bx + x) of batch entry
// bz, the whole inner sum in one thread. For products of few rows (a few
// atoms): threads run along the columns, so the reads of B coalesce and
// those of A are shared; no tile, no barrier.
__global__ void __launch_bounds__(kNarrowThreads) row_major_narrow_gemm_kernel(StridedGemmArgs args) {
    const std::int64_t batch = blockIdx.z;
    const std::int64_t row = blockIdx.y;
    const std::int64_t col = kNarrowThreads * static_cast<std::int64_t>(blockIdx.x) + threadIdx.x;
    const GemmShape& s = args.shape;
    if (batch >= s.batch || row >= s.m || col >= s.n) {
        return;
    }
    const float* a = args.a + batch * s.stride_a + row * s.lda;
    const float* b = args.b + batch * s.stride_b + col;
    float acc = 0.0f;
    for (std::int64_t k = 0; k < s.k; ++k) {
        acc = fmaf(__ldg(a + k), __ldg(b + k * s.ldb), acc);
    }
    args.c[batch * s.stride_c + row * s.ldc + col] = acc;
}

__global__ void __launch_bounds__(kElementThreads) grid_product_kernel(const float* a, const float* b, std::uint64_t n,
                                                                       float* out) {
    const std::uint64_t i = static_cast<std::uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i < n) {
        out[i] = a[i] * b[i];
    }
}

bool fits_int32(std::int64_t value) {
    return value < static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) + 1;
}

unsigned blocks_over(std::int64_t extent, std::int64_t tile) {
    return static_cast<unsigned>((extent + tile - 1) / tile);
}

void launch_piece(const float* a, const float* b, float* c, const GemmShape& s, cudaStream_t stream,
                  const char* message) {
    const bool wide = s.n >= 64 && fits_int32(s.n) && fits_int32(s.k) && fits_int32(s.lda) && fits_int32(s.ldb) &&
                      fits_int32(s.ldc) && fits_int32(s.stride_a) && fits_int32(s.stride_b) &&
                      fits_int32(s.stride_c) && s.m >= 32;
    if (s.m < 32) {
        const dim3 grid(blocks_over(s.n, kNarrowThreads), static_cast<unsigned>(s.m), static_cast<unsigned>(s.batch));
        ORBELIX_LAUNCH_GRID(row_major_narrow_gemm_kernel, grid, dim3(kNarrowThreads), stream, message,
                            StridedGemmArgs{a, b, c, s});
        return;
    }
    if (!wide) {
        const dim3 grid(blocks_over(s.n, kStridedTile), blocks_over(s.m, kStridedTile), static_cast<unsigned>(s.batch));
        ORBELIX_LAUNCH_GRID(row_major_strided_gemm_kernel, grid, dim3(kStridedTile, kStridedTile), stream, message,
                            StridedGemmArgs{a, b, c, s});
        return;
    }
    const WideGemmArgs args{a,
                            b,
                            c,
                            static_cast<std::int32_t>(s.m),
                            static_cast<std::int32_t>(s.n),
                            static_cast<std::int32_t>(s.k),
                            static_cast<std::int32_t>(s.lda),
                            static_cast<std::int32_t>(s.ldb),
                            static_cast<std::int32_t>(s.ldc),
                            static_cast<std::int32_t>(s.stride_a),
                            static_cast<std::int32_t>(s.stride_b),
                            static_cast<std::int32_t>(s.stride_c),
                            static_cast<std::int32_t>(s.batch)};
    // 128-column tiles for products of at least three of them, deep and tall
    // enough to fill them.
    constexpr int kWideTile = 128;
    if (s.n >= 3 * kWideTile && s.k >= kWideTile && s.m >= kWideRows) {
        const dim3 grid(blocks_over(s.n, kWideTile), blocks_over(s.m, kWideRows), static_cast<unsigned>(s.batch));
        ORBELIX_LAUNCH_GRID((row_major_wide_gemm_kernel<128>), grid, dim3(kWideThreads), stream, message, args);
    } else {
        const dim3 grid(blocks_over(s.n, 64), blocks_over(s.m, kWideRows), static_cast<unsigned>(s.batch));
        ORBELIX_LAUNCH_GRID((row_major_wide_gemm_kernel<64>), grid, dim3(kWideThreads), stream, message, args);
    }
}

}  // namespace

void launch_row_major_gemm(const float* a, const float* b, float* c, const GemmShape& shape, cudaStream_t stream,
                           const char* message) {
    if (shape.m < 1 || shape.n < 1 || shape.k < 1 || shape.batch < 1) {
        return;
    }
    for (std::int64_t b0 = 0; b0 < shape.batch; b0 += kMaxBatch) {
        for (std::int64_t r0 = 0; r0 < shape.m; r0 += kMaxRows) {
            GemmShape piece = shape;
            piece.batch = shape.batch - b0 < kMaxBatch ? shape.batch - b0 : kMaxBatch;
            piece.m = shape.m - r0 < kMaxRows ? shape.m - r0 : kMaxRows;
            launch_piece(a + b0 * shape.stride_a + r0 * shape.lda, b + b0 * shape.stride_b,
                         c + b0 * shape.stride_c + r0 * shape.ldc, piece, stream, message);
        }
    }
}

void launch_so3_linear(const float* input, std::int64_t rows, std::int64_t in_channels, std::int64_t out_channels,
                       const float* weight, float* output, cudaStream_t stream) {
    if (rows <= 0) {
        return;
    }
    for (std::int64_t l = 0; l < kDegrees; ++l) {
        // The 2l + 1 coefficients of degree l share the degree's matrix.
        const GemmShape s{rows,
                          out_channels,
                          in_channels,
                          kCoefficients * in_channels,
                          out_channels,
                          kCoefficients * out_channels,
                          in_channels,
                          0,
                          out_channels,
                          2 * l + 1};
        launch_row_major_gemm(input + l * l * in_channels, weight + l * in_channels * out_channels,
                              output + l * l * out_channels, s, stream, "VELK4 SO(3) linear projection launch failed");
    }
}

void launch_sphere_product(const float* grid_to, const float* grid_from, std::int64_t width, std::int64_t count,
                           float* left, float* right, float* spare, float* out, const SphereMessages& messages,
                           cudaStream_t stream) {
    const std::int64_t rows = kGridRows * width;
    const std::int64_t points = kGridPoints * width;
    const GemmShape to_grid{kGridPoints, width, kGridRows, kGridRows, width, width, 0, rows, points, count};
    launch_row_major_gemm(grid_to, left, spare, to_grid, stream, messages.left_to_grid);
    launch_row_major_gemm(grid_to, right, left, to_grid, stream, messages.right_to_grid);
    const std::uint64_t values = static_cast<std::uint64_t>(points * count);
    ORBELIX_LAUNCH_THREADS(grid_product_kernel, values, kElementThreads, stream, messages.product, spare, left, values,
                           right);
    const GemmShape from_grid{kGridRows, width, kGridPoints, kGridPoints, width, width, 0, points, rows, count};
    launch_row_major_gemm(grid_from, right, out, from_grid, stream, messages.from_grid);
}

}  // namespace orbelix::cuda::velk4
