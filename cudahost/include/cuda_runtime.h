// CPU stand-in of the CUDA runtime API.
//
// Device code written for nvcc compiles unchanged as C++17 with g++ against
// this header: the execution-space qualifiers vanish, `__shared__` arrays
// become per-block storage, `threadIdx` and friends are per GPU thread, and
// kernels are started through cudahost::launch (see cudahost/launch.h),
// which runs every block of the grid on the CPU, the threads of a block as
// fibers with real barrier semantics.
//
// Host functions follow the documented semantics of the real runtime:
// status codes, a per-host-thread last error, in-order streams. Where a GPU
// fails a program that a CPU would let pass, the stand-in fails it too when
// the process is strict: every program linked against it starts so, the tests
// run so and fail when they do not, and CUDAHOST_STRICT=1 keeps any program
// so. Programs meant for real work (the installed Python module, the
// benchmarks) ask for fast at their start (cudahost_prefer_fast in
// cudahost/hooks.h), which turns the rules below off except the pointer
// checks: same results for a correct program, without their cost. The
// strict rules:
// - device memory is not host memory: allocations live in mappings of their
//   own that host code can reach only while a copy, memset, kernel or library
//   algorithm runs; a direct read or write faults at once, with a message
//   naming the address ("host access to CUDA device memory at 0x...");
// - a kernel launch whose arguments hold a pointer that no live cudaMalloc
//   returned (a parameter, or a field of a struct or array argument, found by
//   type, never by guessing from bytes) fails with cudaErrorIllegalAddress
//   and runs nothing; both sides of every copy are checked against its kind
//   (in fast processes too);
// - an asynchronous copy from device to (pageable) host memory lands only
//   when its stream is synchronised (or the device, or by cudaFree); until
//   then its destination holds 0xFF bytes (NaN as doubles) and, under
//   AddressSanitizer, is poisoned;
// - the legacy default stream does not order non-blocking streams: a
//   synchronous host-to-device or device-to-device cudaMemcpy, a cudaMemset
//   and any copy or memset queued on stream 0 may still be in flight when
//   the call returns, and reach the device only when something waits for
//   the legacy stream (its synchronisation, the device's, a synchronous copy
//   to the host, cudaFree, work on a blocking stream); a synchronous copy
//   waits for the legacy and the blocking streams, not for non-blocking ones;
// - threads of a block start and leave barriers in a shuffled order, shared
//   memory and new allocations start out as 0xFF bytes.
// Device memory is host memory, and the device has what the host can give:
// its total is the smaller of physical memory and the memory limit of the
// process's control group (cgroup v1 or v2); cudaMemGetInfo reports as free
// no more than that total less the live allocations, than the host says is
// available (MemAvailable), than the group's room under its limit (each less
// the allocations' pages not yet touched) and than the process may still map
// under its address-space limit (ulimit -v); and cudaMalloc refuses a request
// beyond it with cudaErrorMemoryAllocation, as a full GPU does, rather than
// granting pages that the kernel's OOM killer would take back. A program that
// sizes its work by the free memory sizes it by what it can get. The check is
// this process's: another process's allocations count once their pages are
// written, so processes allocating at the same moment can together be granted
// more than the host has; and host memory that is not a device allocation
// (a result copied back, say) is not counted.
// Blocks run on a pool of worker threads, one for each CPU the process may
// run on (its affinity mask), the launching thread counting as one; under
// ulimit -v, no more than take a quarter of the address space left. The
// threads of a block run on fibers whose 512 KiB stacks each have a guard
// page below them; a thread that waits at a barrier keeps its stack, so a
// block of n threads with barriers holds n stacks, as a block on a GPU holds
// its registers. All threads together hold no more stacks than a quarter of
// the kernel's mapping limit (vm.max_map_count; two mappings each, so half
// of the mappings it allows), save one for each thread that runs blocks, and,
// under ulimit -v, stacks that take no more than half of the address space
// that the rest of the process leaves: a block whose stacks cannot be had
// at once runs its threads on the one stack its thread holds, each copying
// its frames aside while it waits at a barrier, and never waits for stacks. Stacks that no
// block has used for half a second are unmapped. A fork waits for no launch
// (under AddressSanitizer, whose allocator does not survive a fork made
// while another thread allocates, it waits for the launches in flight): the
// child drops the launches and stacks of the threads it does not have and
// starts workers of its own; device code that forks stops the process.
// Fault injection, the baseline (strict or fast), the fidelity modes and the
// opt-outs (for tests of the stand-in itself) are reached through
// cudahost/hooks.h.
//
// What kernels may use (the subset both device builds run the same way):
// - __global__ kernels started with a grid and block of dim3 (block at most
//   1024 threads, 1024 x 1024 x 64; grid x up to 2^31 - 1, y and z up to
//   65535; a zero dimension is an invalid configuration), on a stream; no
//   dynamic shared memory (the launch has no size argument), no cooperative
//   or device-side launches; a kernel listed in cudahost/kernel_resources.def
//   (the cuda build's kernels, by launch name) launched with more threads per
//   block than its launch bound or registers allow fails with
//   cudaErrorLaunchOutOfResources, as on a GPU; a name the table does not
//   list (a kernel new since the table was written) keeps the general limits
//   above, and its first launch in the process says on stderr that its row is
//   missing (./run cuda update writes it);
// - kernel parameters that are scalars, pointers, or arrays and plain structs
//   (public fields, no base class, no bit-fields) of them, so that the launch
//   can find every pointer (cudahost/kernel_args.h);
// - __device__ / __host__ __device__ functions, __forceinline__,
//   __noinline__, __launch_bounds__ (not seen here: the table above holds
//   each kernel's limit);
// - statically sized __shared__ arrays declared inside the kernel, and
//   __syncthreads, __syncthreads_count / _and / _or as block barriers;
// - threadIdx, blockIdx, blockDim, gridDim;
// - atomicAdd / Sub / Exch / Min / Max / Inc / Dec / And / Or / Xor / CAS on
//   the integer types listed in cudahost/device_functions.h, atomicAdd and
//   atomicExch on float and double; __threadfence and its block and system
//   forms; __ldg; the bit casts (__double_as_longlong, __float_as_int, ...);
// - <cmath> functions plus the CUDA math extras of device_functions.h
//   (rsqrt, rcbrt, rhypot, norm3d, rnorm3d, sincospi, erfinv, ...);
// - the vector types (int2, double3, ...) and their make_ functions;
// - per-thread local arrays of fixed size (fiber stacks are 512 KiB).
// Not available: warp intrinsics (__shfl*, __ballot*, __any*, __all*,
// __syncwarp, __activemask) and any code that relies on warp-synchronous
// execution; __constant__ memory (the qualifier compiles to nothing and
// there is no cudaMemcpyToSymbol: pass tables through device pointers);
// textures and surfaces; half precision; device-side printf, assert and
// malloc; clock(); managed memory. A kernel needing one of them extends the
// stand-in first, with tests in cudahost/tests.
#pragma once

// Included before the qualifier macros are defined: libstdc++ spells one of
// its attributes `__noinline__`, which must not be expanded.
#include <memory>

#include <cmath>
#include <math.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>

#if defined(__CUDACC__)
#error "cudahost's cuda_runtime.h is for the host build; nvcc uses the toolkit's header"
#endif

#define CUDAHOST_API __attribute__((visibility("default")))

// ---------------------------------------------------------------------------
// Execution-space and storage qualifiers.
// ---------------------------------------------------------------------------
#define __global__
#define __device__
#define __host__
#define __constant__
#define __forceinline__ __inline__ __attribute__((always_inline))
#define __noinline__ __attribute__((noinline))
#define __launch_bounds__(...)
// A block runs to completion on one OS thread before that thread takes
// another block, so a function-local thread_local is exactly one block's
// shared memory. All threads of the block see the same object.
#define __shared__ static thread_local

// ---------------------------------------------------------------------------
// Vector types. Plain aggregates with the alignment the CUDA ABI gives them.
// ---------------------------------------------------------------------------
#define CUDAHOST_VEC1(T, N, A)                \
    struct alignas(A) N##1 {                  \
        T x;                                  \
    };                                        \
    inline N##1 make_##N##1(T x) { return N##1{x}; }
#define CUDAHOST_VEC2(T, N, A)                \
    struct alignas(A) N##2 {                  \
        T x, y;                               \
    };                                        \
    inline N##2 make_##N##2(T x, T y) { return N##2{x, y}; }
#define CUDAHOST_VEC3(T, N)                   \
    struct N##3 {                             \
        T x, y, z;                            \
    };                                        \
    inline N##3 make_##N##3(T x, T y, T z) { return N##3{x, y, z}; }
#define CUDAHOST_VEC4(T, N, A)                \
    struct alignas(A) N##4 {                  \
        T x, y, z, w;                         \
    };                                        \
    inline N##4 make_##N##4(T x, T y, T z, T w) { return N##4{x, y, z, w}; }
#define CUDAHOST_VECS(T, N, A1, A2, A4) \
    CUDAHOST_VEC1(T, N, A1) CUDAHOST_VEC2(T, N, A2) CUDAHOST_VEC3(T, N) CUDAHOST_VEC4(T, N, A4)

CUDAHOST_VECS(signed char, char, 1, 2, 4)
CUDAHOST_VECS(unsigned char, uchar, 1, 2, 4)
CUDAHOST_VECS(short, short, 2, 4, 8)
CUDAHOST_VECS(unsigned short, ushort, 2, 4, 8)
CUDAHOST_VECS(int, int, 4, 8, 16)
CUDAHOST_VECS(unsigned int, uint, 4, 8, 16)
CUDAHOST_VECS(long, long, 8, 16, 16)
CUDAHOST_VECS(unsigned long, ulong, 8, 16, 16)
CUDAHOST_VECS(long long, longlong, 8, 16, 16)
CUDAHOST_VECS(unsigned long long, ulonglong, 8, 16, 16)
CUDAHOST_VECS(float, float, 4, 8, 16)
CUDAHOST_VECS(double, double, 8, 16, 16)

#undef CUDAHOST_VECS
#undef CUDAHOST_VEC1
#undef CUDAHOST_VEC2
#undef CUDAHOST_VEC3
#undef CUDAHOST_VEC4

struct dim3 {
    unsigned int x, y, z;
    constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1) : x(vx), y(vy), z(vz) {}
    constexpr dim3(uint3 v) : x(v.x), y(v.y), z(v.z) {}
    constexpr operator uint3() const { return uint3{x, y, z}; }
};

// ---------------------------------------------------------------------------
// Status codes and runtime types.
// ---------------------------------------------------------------------------
enum cudaError {
    cudaSuccess = 0,
    cudaErrorInvalidValue = 1,
    cudaErrorMemoryAllocation = 2,
    cudaErrorInitializationError = 3,
    cudaErrorCudartUnloading = 4,
    cudaErrorLaunchFailure = 719,
    cudaErrorInvalidConfiguration = 9,
    cudaErrorInvalidPitchValue = 12,
    cudaErrorInvalidSymbol = 13,
    cudaErrorInvalidDevicePointer = 17,
    cudaErrorInvalidMemcpyDirection = 21,
    cudaErrorInsufficientDriver = 35,
    cudaErrorInvalidDeviceFunction = 98,
    cudaErrorNoDevice = 100,
    cudaErrorInvalidDevice = 101,
    cudaErrorInvalidResourceHandle = 400,
    cudaErrorNotReady = 600,
    cudaErrorIllegalAddress = 700,
    cudaErrorLaunchOutOfResources = 701,
    cudaErrorLaunchTimeout = 702,
    cudaErrorSystemDriverMismatch = 803,
    cudaErrorNotSupported = 801,
    cudaErrorUnknown = 999,
};
typedef enum cudaError cudaError_t;

enum cudaMemcpyKind {
    cudaMemcpyHostToHost = 0,
    cudaMemcpyHostToDevice = 1,
    cudaMemcpyDeviceToHost = 2,
    cudaMemcpyDeviceToDevice = 3,
    cudaMemcpyDefault = 4,
};

struct CUstream_st;
typedef struct CUstream_st* cudaStream_t;

#define cudaStreamDefault 0x00
#define cudaStreamNonBlocking 0x01
// The legacy default stream by name (the null stream is the same stream).
#define cudaStreamLegacy ((cudaStream_t)0x1)

// A subset of the device properties, limited to fields present in every
// runtime version the project supports.
struct cudaDeviceProp {
    char name[256];
    size_t totalGlobalMem;
    size_t sharedMemPerBlock;
    int regsPerBlock;
    int warpSize;
    size_t memPitch;
    int maxThreadsPerBlock;
    int maxThreadsDim[3];
    int maxGridSize[3];
    size_t totalConstMem;
    int major;
    int minor;
    size_t textureAlignment;
    int multiProcessorCount;
    int integrated;
    int canMapHostMemory;
    int concurrentKernels;
    int ECCEnabled;
    int pciBusID;
    int pciDeviceID;
    int pciDomainID;
    int asyncEngineCount;
    int unifiedAddressing;
    int memoryBusWidth;
    int l2CacheSize;
    int maxThreadsPerMultiProcessor;
    size_t sharedMemPerMultiprocessor;
    int regsPerMultiprocessor;
    int managedMemory;
    int isMultiGpuBoard;
    size_t sharedMemPerBlockOptin;
    int maxBlocksPerMultiProcessor;
};

enum cudaDeviceAttr {
    cudaDevAttrMaxThreadsPerBlock = 1,
    cudaDevAttrMaxBlockDimX = 2,
    cudaDevAttrMaxBlockDimY = 3,
    cudaDevAttrMaxBlockDimZ = 4,
    cudaDevAttrMaxGridDimX = 5,
    cudaDevAttrMaxGridDimY = 6,
    cudaDevAttrMaxGridDimZ = 7,
    cudaDevAttrMaxSharedMemoryPerBlock = 8,
    cudaDevAttrTotalConstantMemory = 9,
    cudaDevAttrWarpSize = 10,
    cudaDevAttrMaxRegistersPerBlock = 12,
    cudaDevAttrMultiProcessorCount = 16,
    cudaDevAttrIntegrated = 18,
    cudaDevAttrConcurrentKernels = 31,
    cudaDevAttrL2CacheSize = 38,
    cudaDevAttrMaxThreadsPerMultiProcessor = 39,
    cudaDevAttrUnifiedAddressing = 41,
    cudaDevAttrComputeCapabilityMajor = 75,
    cudaDevAttrComputeCapabilityMinor = 76,
    cudaDevAttrMaxSharedMemoryPerMultiprocessor = 81,
    cudaDevAttrMaxRegistersPerMultiprocessor = 82,
    cudaDevAttrManagedMemory = 83,
    cudaDevAttrMaxSharedMemoryPerBlockOptin = 97,
    cudaDevAttrMaxBlocksPerMultiprocessor = 106,
};

struct cudaFuncAttributes {
    size_t sharedSizeBytes;
    size_t constSizeBytes;
    size_t localSizeBytes;
    int maxThreadsPerBlock;
    int numRegs;
    int ptxVersion;
    int binaryVersion;
    int cacheModeCA;
    int maxDynamicSharedSizeBytes;
    int preferredShmemCarveout;
};

// ---------------------------------------------------------------------------
// Runtime API.
// ---------------------------------------------------------------------------
extern "C" {
CUDAHOST_API cudaError_t cudaGetDeviceCount(int* count);
CUDAHOST_API cudaError_t cudaSetDevice(int device);
CUDAHOST_API cudaError_t cudaGetDevice(int* device);
CUDAHOST_API cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device);
CUDAHOST_API cudaError_t cudaDeviceGetAttribute(int* value, enum cudaDeviceAttr attr, int device);
CUDAHOST_API cudaError_t cudaDeviceSynchronize(void);
CUDAHOST_API cudaError_t cudaDeviceReset(void);
CUDAHOST_API cudaError_t cudaRuntimeGetVersion(int* version);
CUDAHOST_API cudaError_t cudaDriverGetVersion(int* version);
CUDAHOST_API cudaError_t cudaMemGetInfo(size_t* free_bytes, size_t* total_bytes);

CUDAHOST_API cudaError_t cudaStreamCreate(cudaStream_t* stream);
CUDAHOST_API cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned int flags);
CUDAHOST_API cudaError_t cudaStreamDestroy(cudaStream_t stream);
CUDAHOST_API cudaError_t cudaStreamSynchronize(cudaStream_t stream);

CUDAHOST_API cudaError_t cudaMalloc(void** ptr, size_t size);
CUDAHOST_API cudaError_t cudaFree(void* ptr);
CUDAHOST_API cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, enum cudaMemcpyKind kind);
CUDAHOST_API cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, enum cudaMemcpyKind kind,
                                         cudaStream_t stream);
CUDAHOST_API cudaError_t cudaMemset(void* ptr, int value, size_t count);
CUDAHOST_API cudaError_t cudaMemsetAsync(void* ptr, int value, size_t count, cudaStream_t stream);

CUDAHOST_API cudaError_t cudaGetLastError(void);
CUDAHOST_API cudaError_t cudaPeekAtLastError(void);
CUDAHOST_API const char* cudaGetErrorString(cudaError_t error);
CUDAHOST_API const char* cudaGetErrorName(cudaError_t error);

CUDAHOST_API cudaError_t cudaFuncGetAttributes(cudaFuncAttributes* attr, const void* func);
CUDAHOST_API cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessor(int* num_blocks, const void* func,
                                                                       int block_size, size_t dynamic_smem);
}  // extern "C"

// Typed conveniences of the C++ runtime API.
template <class T>
inline cudaError_t cudaMalloc(T** ptr, size_t size) {
    return ::cudaMalloc(reinterpret_cast<void**>(ptr), size);
}
template <class T>
inline cudaError_t cudaFuncGetAttributes(cudaFuncAttributes* attr, T* entry) {
    return ::cudaFuncGetAttributes(attr, reinterpret_cast<const void*>(entry));
}
template <class T>
inline cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessor(int* num_blocks, T func, int block_size,
                                                                 size_t dynamic_smem) {
    return ::cudaOccupancyMaxActiveBlocksPerMultiprocessor(num_blocks, reinterpret_cast<const void*>(func),
                                                           block_size, dynamic_smem);
}

// ---------------------------------------------------------------------------
// Built-in variables, per GPU thread. The block runner rewrites them on
// every switch between the fibers of a block.
// ---------------------------------------------------------------------------
extern CUDAHOST_API __thread uint3 threadIdx;
extern CUDAHOST_API __thread uint3 blockIdx;
extern CUDAHOST_API __thread dim3 blockDim;
extern CUDAHOST_API __thread dim3 gridDim;

#include "cudahost/device_functions.h"
#include "cudahost/launch.h"
