/* Test hooks of the CPU stand-in of the CUDA runtime.
 *
 * A plain C interface so that C++ tests and Python (ctypes) reach the same
 * switches. Hooks are process-wide. cudahost_reset_hooks() restores every
 * hook to its default and every fidelity mode to the process baseline; it
 * does not touch live allocations or streams.
 *
 * The baseline fidelity of a process is strict or fast. Strict turns every
 * rule of the top of cuda_runtime.h on: device memory protected from host
 * code, device-to-host copies landing at the synchronisation, the legacy
 * stream's memory operations left in flight, threads shuffled, shared memory
 * and new allocations filled with 0xFF bytes. Fast turns them all off, for
 * real work on the CPU: the same results for a correct program, without
 * the cost. Launch-argument pointers and the sides of copies are checked in
 * both.
 *
 * Every program linked against the stand-in starts strict, and the tests run
 * so (their entry points fail when a test program starts or ends without
 * every rule in force; only tests of the stand-in itself turn one off, and
 * reset after). The installed Python module asks for fast at its import
 * (cudahost_prefer_fast), as do the benchmarks. The environment variable
 * CUDAHOST_STRICT, read once by the stand-in, overrides both: 1 keeps every
 * rule on in any program (to hunt a fault in real work), 0 starts every
 * program fast (and so fails the tests). An empty value counts as unset; any
 * other value is ignored, and the stand-in says so once on stderr.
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

/* Restores all hooks to their defaults and the modes to the baseline: one
 * device, a driver of version 12000, no armed failures, no memory limit, the
 * host's files read under /, no failing thread stacks, the pool sized for the
 * process's CPUs, zero call counters,
 * launch log off and empty, deferred streams and serial blocks off, shuffle
 * seed 0, and every fidelity mode on (strict baseline) or off (fast
 * baseline). */
CUDAHOST_HOOK void cudahost_reset_hooks(void);

/* Sets the baseline fidelity of the process, strict (on != 0) or fast, and
 * applies it: every fidelity mode below on or off. Turning the rules off
 * runs the memory operations the legacy stream still holds in flight. */
CUDAHOST_HOOK void cudahost_set_strict(int on);
/* 1 when every strict rule is in force (device memory protected, staged
 * downloads, the legacy stream's laxness, shuffled threads, NaN fills, no
 * serial blocks), else 0. */
CUDAHOST_HOOK int cudahost_strict(void);
/* What a program meant for real work calls at its start: the baseline
 * becomes fast, unless CUDAHOST_STRICT=1 is set. Returns cudahost_strict(). */
CUDAHOST_HOOK int cudahost_prefer_fast(void);

/* Devices. cudaGetDeviceCount reports `count` (0: it fails with
 * cudaErrorNoDevice). A non-zero `status` makes cudaGetDeviceCount,
 * cudaSetDevice, cudaGetDeviceProperties and cudaDeviceGetAttribute fail
 * with that status; 0 lifts it. */
CUDAHOST_HOOK void cudahost_set_device_count(int count);
CUDAHOST_HOOK void cudahost_fail_device_query(int status);
/* The version cudaDriverGetVersion reports (default 12000; 0: no driver is
 * installed, as the real call reports it). */
CUDAHOST_HOOK void cudahost_set_driver_version(int version);

/* Makes the nth next call (1 = the very next) of the named API fail with
 * `status` without any other effect. Several failures may be armed at once,
 * also for the same API. Returns 0, or -1 for nth < 1, status 0 or no name. */
CUDAHOST_HOOK int cudahost_fail_call(const char* api, int nth, int status);

/* Device-memory limit in bytes over all live allocations (0: none);
 * cudaMalloc beyond it fails with cudaErrorMemoryAllocation. */
CUDAHOST_HOOK void cudahost_set_memory_limit(size_t bytes);
/* The directory under which the stand-in reads what the host can give the
 * device, in place of /: proc/meminfo (MemTotal, MemAvailable),
 * proc/self/cgroup and proc/self/mountinfo, and the memory control group
 * files (cgroup v1 memory.limit_in_bytes, memory.usage_in_bytes and
 * memory.stat, v2 memory.max, memory.current and memory.stat) in the
 * directories that those two give, taken under `root` as well; and
 * proc/sys/vm/max_map_count, the kernel's limit on a process's mappings,
 * which bounds the thread stacks below. NULL or "": the real one. */
CUDAHOST_HOOK void cudahost_set_host_root(const char* root);
CUDAHOST_HOOK size_t cudahost_live_allocation_count(void);
CUDAHOST_HOOK size_t cudahost_live_allocation_bytes(void);
CUDAHOST_HOOK int cudahost_live_stream_count(void);

/* The next `count` thread stacks that kernel launches map fail as if the
 * system had no memory left for them (0: none). The launch then fails with
 * cudaErrorMemoryAllocation: at the launch, or, for work a deferred stream
 * runs later, at that stream's next synchronisation. */
CUDAHOST_HOOK void cudahost_fail_thread_stacks(int count);

/* Blocks run on a pool of worker threads, one per hardware thread the
 * process may run on (its CPU affinity mask, as nproc reads it, at the
 * process's first launch and again at a forked child's; a later change of the
 * mask is not followed), the launching thread counting as one; under an
 * address-space limit (ulimit -v), no more workers than take a quarter of
 * what is left, at about 65 MiB each. cudaDeviceProp's multiProcessorCount is
 * that number of hardware threads. This sizes the pool as on a machine where
 * the process may run on `count` hardware threads (0: the process's own); the
 * pool is rebuilt at the next launch. Call it while no launch runs. */
CUDAHOST_HOOK void cudahost_set_hardware_threads(int count);
/* The pool's worker threads now (0 before its first launch of several
 * blocks), and in `started` (unless NULL) how many of them have started:
 * all of them once the launch that made the pool has begun. */
CUDAHOST_HOOK int cudahost_pool_workers(int* started);
/* The threads of a block run on stacks of 512 KiB, each mapped with a guard
 * page below it (two of the kernel's mappings); a thread that waits at a
 * barrier keeps its stack until the block goes on, so a block can hold as
 * many stacks as it has threads. The stacks mapped now: held by running
 * blocks, or kept for the next ones (unmapped once unused for half a second).
 * Every thread that runs blocks has one; the further stacks a block needs
 * are granted only while all stacks together number no more than a quarter
 * of the kernel's mapping limit (vm.max_map_count; two mappings each, so
 * half of the mappings it allows), room kept for one stack of every thread
 * of the pool, and under an address-space limit take no more than half of
 * what the rest of the process leaves. So the stacks mapped stay within that
 * number, save one for each thread that launches besides the pool's (and
 * for each of the pool's, were there more of them than it allows). When a
 * block's stacks are not granted, its threads share the one stack its
 * thread holds, each copying its frames aside while it waits at a barrier,
 * and the thread asks again at its next launch: nothing waits for stacks,
 * and the launch fails with cudaErrorMemoryAllocation only when those copies
 * cannot be allocated. A forked child starts with no stack mapped. */
CUDAHOST_HOOK size_t cudahost_mapped_thread_stacks(void);

/* Points where the stand-in's tests of the fork hold one of its threads
 * (off by default, and one load when off; cudahost_reset_hooks sets them
 * off). A thread that reaches `point` while its pause is set waits
 * there for up to `microseconds`, or until the pause is set to 0:
 *   CUDAHOST_PAUSE_FORK_PREPARED: a fork's preparation, holding every lock
 *     that a fork takes (other threads' calls meet them);
 *   CUDAHOST_PAUSE_REGION_UNMAP: a thread that frees device memory, once the
 *     region it unmaps has left the allocator's books, before its unmap;
 *   CUDAHOST_PAUSE_WORKER_START: each new worker of a pool being built,
 *     which the launch that builds it waits for;
 *   CUDAHOST_PAUSE_PROTECTION_SWEEP: a change of device memory's protection
 *     (strict processes), after its first region.
 * cudahost_test_paused: the threads waiting at `point` now. A forked child
 * starts with no pause set. */
#define CUDAHOST_PAUSE_FORK_PREPARED 0
#define CUDAHOST_PAUSE_REGION_UNMAP 1
#define CUDAHOST_PAUSE_WORKER_START 2
#define CUDAHOST_PAUSE_PROTECTION_SWEEP 3
CUDAHOST_HOOK void cudahost_set_test_pause(int point, unsigned int microseconds);
CUDAHOST_HOOK int cudahost_test_paused(int point);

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

/* Fidelity modes, each on in strict processes (the default) and off in fast
 * ones; cudahost_set_strict switches them all. */
/* Device memory inaccessible to host code except while a copy, memset,
 * kernel or library algorithm runs: a direct read or write faults, with a
 * message naming the address. */
CUDAHOST_HOOK void cudahost_set_protect_device_memory(int on);
/* New allocations filled with 0xFF bytes (NaN as doubles). */
CUDAHOST_HOOK void cudahost_set_nan_fill_allocations(int on);
/* Each block's shared memory filled with 0xFF bytes before it runs. */
CUDAHOST_HOOK void cudahost_set_nan_fill_shared(int on);
/* The threads of every block start (and leave each barrier) in a shuffled
 * order drawn from `seed` and the block index (seed 0 after a reset). */
CUDAHOST_HOOK void cudahost_set_shuffle(int on, unsigned long long seed);
/* Kernels, memsets and copies on a stream wait in its queue until the
 * stream is synchronised. Turning it off drains all queues (staged
 * device-to-host copies still land only when their stream is synchronised).
 * Default off. */
CUDAHOST_HOOK void cudahost_set_deferred(int on);
/* All blocks of a launch one after the other in block order, on the calling
 * thread. Default off. */
CUDAHOST_HOOK void cudahost_set_serial(int on);

/* Entry point of operations outside the runtime API that want counting and
 * fault injection under their own name: counts one call and returns the
 * armed status for it, 0 when the call should proceed. An armed failure is
 * also recorded as the calling thread's last error, as the runtime calls
 * that fail inside a library algorithm record theirs. */
CUDAHOST_HOOK int cudahost_enter_api(const char* api);

/* What the library algorithms of the host build (the stand-in's Thrust and
 * CUB) do on the device, done on the CPU:
 * - cudahost_library_pointer: 0 when [p, p + bytes) lies in one live
 *   allocation (or bytes is 0), else cudaErrorIllegalAddress, the error of
 *   a kernel that is given a pointer no cudaMalloc returned;
 * - cudahost_library_open / _close: device memory reachable from the
 *   calling code in between (nests like the stand-in's own work);
 * - cudahost_library_malloc: temporary storage, counted and failed as a
 *   call of "cudaMalloc" and subject to the memory limit; returns the
 *   status (also recorded as the thread's last error);
 * - cudahost_library_free: releases it without the device-wide
 *   synchronisation of cudaFree, so that a library call never orders work
 *   of other streams. */
CUDAHOST_HOOK int cudahost_library_pointer(const void* p, size_t bytes);
CUDAHOST_HOOK void cudahost_library_open(void);
CUDAHOST_HOOK void cudahost_library_close(void);
CUDAHOST_HOOK int cudahost_library_malloc(void** ptr, size_t bytes);
CUDAHOST_HOOK void cudahost_library_free(void* ptr);

#ifdef __cplusplus
}
#endif

#endif /* CUDAHOST_HOOKS_H */
