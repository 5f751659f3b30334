// Internal interfaces shared by the runtime and the executor.
#pragma once

#include <cuda_runtime.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

namespace cudahost::detail {

// The fidelity a process starts with: strict (every rule on), unless the
// environment says CUDAHOST_STRICT=0.
bool strict_at_start();

// Run-time switches set through the hooks. The fidelity rules start as the
// process baseline says (see strict_at_start and cudahost_set_strict).
struct Modes {
    std::atomic<bool> strict_baseline{strict_at_start()};
    std::atomic<bool> nan_fill_allocations{strict_at_start()};
    std::atomic<bool> nan_fill_shared{strict_at_start()};
    std::atomic<bool> shuffle{strict_at_start()};
    // Device-to-host copies into pageable memory staged and landed at the
    // synchronisation (off: they write their destination when they run).
    std::atomic<bool> staged_downloads{strict_at_start()};
    // Memory operations of the legacy stream left in flight until something
    // waits for it (off: they run in call order like everything else).
    std::atomic<bool> legacy_in_flight{strict_at_start()};
    std::atomic<unsigned long long> shuffle_seed{0};
    std::atomic<bool> deferred{false};
    std::atomic<bool> serial{false};
    std::atomic<int> failing_stacks{0};  // thread stacks still to fail
};
Modes& modes();

// A validated launch, ready to run.
struct LaunchRecord {
    std::unique_ptr<KernelBody> body;
    dim3 grid;
    dim3 block;
};

// Runs every block of the launch and returns when all have finished. Throws
// std::bad_alloc when the memory for a thread's stack could not be mapped
// (after every block already started has finished).
void execute_launch(const LaunchRecord& launch);

// The hardware threads the worker pool is sized for: the CPUs the process
// may run on (its affinity mask), unless set (0: those again). The pool
// follows at the next launch.
unsigned hardware_threads();
void set_hardware_threads(unsigned count);
// The current pool's workers (0: none yet), and those that have started.
unsigned pool_workers(unsigned* started);
// Fiber stacks mapped now, held by threads or kept for later blocks.
std::size_t mapped_thread_stacks();

// Writes `text` to stderr with write(2) alone: safe in a signal handler, in
// a fork's handlers and where a lock may be held (lock_order.cpp).
void write_text(const char* text);

// Points where the tests of the fork hold a thread of the stand-in
// (cudahost_set_test_pause): each pauses a thread that reaches it while its
// pause is set, for up to that many microseconds or until it is set to 0.
// One relaxed load while none is set.
enum class TestPoint : unsigned {
    fork_prepared,     // a fork's preparation, holding every lock it takes
    region_unmap,      // a freed region out of the books, before its unmap
    worker_start,      // a new worker of a pool being built, not yet counted
    protection_sweep,  // a sweep of the regions' protection, after its first region
    count
};
extern std::atomic<unsigned> g_test_pause[static_cast<unsigned>(TestPoint::count)];
void pause_at(TestPoint point);
inline void test_pause(TestPoint point) {
    if (__builtin_expect(g_test_pause[static_cast<unsigned>(point)].load(std::memory_order_relaxed) != 0, 0)) {
        pause_at(point);
    }
}
// Sets a point's pause (0: none, and the threads that pause there go on);
// the threads pausing at a point now. A forked child starts with none set.
void set_test_pause(unsigned point, unsigned microseconds);
int test_paused(unsigned point);

// What each part makes once for the process, made when the library loads
// (so that nothing is ever half-made at a fork).
void executor_made_at_load();
void host_memory_made_at_load();
void device_memory_made_at_load();

// A fork: runtime.cpp registers one set of handlers, which take every lock
// of the stand-in that a thread the child does not have could hold, in the
// order in which they nest (lock_order.h: the streams', the executor's, the
// host memory's, the device memory's, then those that nest in nothing,
// kernel_limits.h's among them; each held for a few map or list operations
// only: no lock a fork takes is held across a launch, the build or stop of
// the worker pool, an unmapping or a sweep of device memory's protection),
// and release them after the fork, in the child once each part has dropped
// what the other threads held. These are the parts' own. A fork that the
// child could not go on from stops the process at once, with a message that
// says why: one from device code, or one that a signal handler makes while
// its thread starts or stops the pool's threads.
void refuse_fork_that_cannot_go_on();
void executor_prepare_fork();
void executor_after_fork_in_parent();
void executor_after_fork_in_child();
void host_memory_prepare_fork();
void host_memory_after_fork();
void device_memory_prepare_fork();
void device_memory_after_fork_in_parent();
void device_memory_after_fork_in_child();

// Device memory (device_memory.cpp): allocations in mappings of their own,
// inaccessible to host code outside a DeviceAccess scope.
// A block of at least `size` bytes (256-byte aligned, rounded up to 256), or
// null when no memory could be mapped. Reachable by the caller only inside a
// DeviceAccess scope.
void* device_allocate(std::size_t size);
// Frees a block; false for a pointer that no device_allocate returned.
bool device_release(void* p);
// [p, p + n) lies inside one live allocation (of its requested size).
bool device_contains(const void* p, std::size_t n);
// Every pointer lies in a live allocation or just past its end.
bool device_arguments_valid(const std::vector<const void*>& pointers);
// [p, p + n) overlaps device memory, live or freed.
bool device_overlaps(const void* p, std::size_t n);
std::size_t device_bytes();
// Bytes of live allocations on pages that hold no host memory yet.
std::size_t device_unbacked_bytes();
std::size_t device_count();
std::vector<void*> device_allocations();
// Protection of device memory outside DeviceAccess scopes (on in strict
// processes).
void set_device_protection(bool on);
bool device_protection();

// What the host can give the device (host_memory.cpp). The total: physical
// memory within the limits of the process's control groups. The free
// memory: the least of the total less the live allocations, the host's
// available memory and the room under each group's limit, the last two less
// the live allocations' pages still to come; as reported, also within the
// address space left under ulimit -v.
void host_memory_info(std::size_t* free, std::size_t* total);
// A device allocation of `size` bytes when they fit the free memory, else
// null (device_allocate's block, or its null).
void* host_memory_allocate(std::size_t size);
// A large block went back to the host: the next allocation reads afresh.
void host_memory_returned();
// The directory the host's files are read under ("" or null: /).
void set_host_memory_root(const char* root);
// The most mappings the kernel lets the process have (vm.max_map_count,
// read under that directory; the kernel's default, 65530, when it cannot
// be read).
std::size_t host_map_count_limit();
// What the process may still map under its address-space limit (ulimit -v);
// SIZE_MAX without one.
std::size_t host_address_space_left();

// Makes device memory reachable from host code until the matching close.
void open_device_memory();
void close_device_memory();

// Makes device memory reachable from host code for its lifetime: the work
// of a copy, a memset, a kernel or a library algorithm. Nests, also across
// threads; memory is protected again when the last scope ends.
class DeviceAccess {
public:
    DeviceAccess() { open_device_memory(); }
    ~DeviceAccess() { close_device_memory(); }
    DeviceAccess(const DeviceAccess&) = delete;
    DeviceAccess& operator=(const DeviceAccess&) = delete;
};

// Copies count bytes between non-overlapping ranges; large copies are split
// over the worker pool, as a copy engine would stream them.
void copy_bytes(void* dst, const void* src, std::size_t count);
// Sets count bytes to `value`, large fills split over the worker pool too.
void fill_bytes(void* dst, int value, std::size_t count);

}  // namespace cudahost::detail
