/* Test hooks of the CPU stand-in of the CUDA runtime.
 *
 * A plain C interface so that C++ tests and Python (ctypes) reach the same
 * switches. Hooks are process-wide. cudahost_reset_hooks() restores every
 * hook and mode to its default; it does not touch live allocations or
 * streams.
 *
 * API names are the runtime function names ("cudaMalloc", "cudaMemcpyAsync",
 * ...), "launch" for kernel launches, and the names the library algorithms
 * register ("thrust::inclusive_scan", ...). */
#ifndef CUDAHOST_HOOKS_H
#define CUDAHOST_HOOKS_H

#include <stddef.h>

#define CUDAHOST_HOOK __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* Restores all hooks and modes to their defaults: one device, no armed
 * failures, no memory limit, zero call counters, launch log off and empty,
 * NaN fill of allocations on, every other mode off. */
CUDAHOST_HOOK void cudahost_reset_hooks(void);

/* Devices. cudaGetDeviceCount reports `count` (0: it fails with
 * cudaErrorNoDevice). A non-zero `status` makes cudaGetDeviceCount,
 * cudaSetDevice, cudaGetDeviceProperties and cudaDeviceGetAttribute fail
 * with that status; 0 lifts it. */
CUDAHOST_HOOK void cudahost_set_device_count(int count);
CUDAHOST_HOOK void cudahost_fail_device_query(int status);

/* Makes the nth next call (1 = the very next) of the named API fail with
 * `status` without any other effect. Several failures may be armed at once,
 * also for the same API. Returns 0, or -1 for nth < 1, status 0 or no name. */
CUDAHOST_HOOK int cudahost_fail_call(const char* api, int nth, int status);

/* Device-memory limit in bytes over all live allocations (0: none);
 * cudaMalloc beyond it fails with cudaErrorMemoryAllocation. */
CUDAHOST_HOOK void cudahost_set_memory_limit(size_t bytes);
CUDAHOST_HOOK size_t cudahost_live_allocation_count(void);
CUDAHOST_HOOK size_t cudahost_live_allocation_bytes(void);
CUDAHOST_HOOK int cudahost_live_stream_count(void);

/* Calls of the named API since the last reset, failed ones included. */
CUDAHOST_HOOK long long cudahost_call_count(const char* api);

/* Launch log: one entry per launch call (rejected ones included), in call
 * order. `name` is the name the launch was given; the pointer stays valid
 * until the log is cleared. Returns 1, or 0 when `index` is past the end. */
CUDAHOST_HOOK void cudahost_launch_log_enable(int on);
CUDAHOST_HOOK size_t cudahost_launch_log_size(void);
CUDAHOST_HOOK int cudahost_launch_log_entry(size_t index, const char** name, unsigned int grid[3],
                                            unsigned int block[3]);
CUDAHOST_HOOK void cudahost_launch_log_clear(void);

/* Fidelity modes. */
/* New allocations filled with 0xFF bytes (NaN as doubles). Default on. */
CUDAHOST_HOOK void cudahost_set_nan_fill_allocations(int on);
/* Each block's shared memory filled with 0xFF bytes before it runs. */
CUDAHOST_HOOK void cudahost_set_nan_fill_shared(int on);
/* The threads of every block start (and leave each barrier) in a shuffled
 * order drawn from `seed` and the block index. */
CUDAHOST_HOOK void cudahost_set_shuffle(int on, unsigned long long seed);
/* Kernels, memsets and device-to-device copies on a stream wait in its
 * queue until the stream is synchronised. Turning it off drains all queues. */
CUDAHOST_HOOK void cudahost_set_deferred(int on);
/* All blocks of a launch one after the other in block order, on one thread. */
CUDAHOST_HOOK void cudahost_set_serial(int on);

/* Entry point of operations outside the runtime API that want counting and
 * fault injection under their own name: counts one call and returns the
 * armed status for it, 0 when the call should proceed. An armed failure is
 * also recorded as the calling thread's last error, as the runtime calls
 * that fail inside a library algorithm record theirs. */
CUDAHOST_HOOK int cudahost_enter_api(const char* api);

#ifdef __cplusplus
}
#endif

#endif /* CUDAHOST_HOOKS_H */
