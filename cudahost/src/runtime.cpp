// Host side of the CPU stand-in: devices, memory, streams, status codes and
// the test hooks.
#include "internal.h"
#include "kernel_limits.h"
#include "lock_order.h"

#include "cudahost/hooks.h"

#include <sanitizer/asan_interface.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

// A device-to-host copy into pageable memory whose data waits in `staged`
// until the stream is synchronised; its destination holds 0xFF bytes (and,
// under AddressSanitizer, is poisoned) until then. `thread` is the number of
// the thread that made the copy (a forked child keeps only its own thread's).
// `check`: the destination is checked for its 0xFF bytes before it is
// written, except when a forked child lands again a copy that a thread it
// does not have was landing at the fork.
struct Landing {
    void* dst;
    std::size_t count;
    std::shared_ptr<unsigned char[]> staged;
    std::uint64_t thread;
    bool check = true;
};

// Work queued on a stream, with the number of the thread that queued it.
struct QueuedWork {
    std::function<void()> op;
    std::uint64_t thread;
};

struct CUstream_st {
    unsigned int flags = cudaStreamDefault;
    bool legacy = false;
    // The registry's hold and those of the threads that go through every
    // stream (a device-wide synchronisation): the last one deletes it.
    std::atomic<int> holds{1};
    cudahost::detail::RankedMutex queue_mutex{cudahost::detail::LockRank::stream_queue};
    // Work not run yet: everything in deferred mode, and in any mode the
    // memory operations of the legacy stream that may still be in flight
    // when their call has returned.
    std::deque<QueuedWork> queue;             // guarded by queue_mutex
    std::vector<Landing> landings;            // guarded by queue_mutex
    // The copies that a synchronisation is landing now, taken from
    // `landings` under both the drain lock and queue_mutex (guarded by
    // queue_mutex; read without it by the thread that holds the drain lock).
    std::vector<Landing> landing_now;
    // Copies queued on the stream and not landed (or dropped) yet: a
    // synchronisation that finds none returns at once.
    std::atomic<std::size_t> unlanded{0};
    // One drain at a time, in order; held while the drain runs the work, and
    // while a synchronisation lands the stream's copies.
    cudahost::detail::RankedMutex drain_mutex{cudahost::detail::LockRank::stream_drain};
    // First failure of queued work that ran after its call had returned,
    // reported by the stream's next synchronisation.
    std::atomic<int> failure{0};
};

namespace cudahost::detail {

namespace {

// The stand-in's own variable, read once as the runtime reads its CUDA_*
// variables: "0" starts the process fast, "1" keeps it strict even where a
// program prefers fast (cudahost_prefer_fast). An empty value counts as
// unset; any other value is ignored as well, and said so once on stderr.
const char* strict_variable() {
    static const char* value = [] {
        const char* v = std::getenv("CUDAHOST_STRICT");
        if (v == nullptr) {
            return "";
        }
        if (*v != '\0' && std::strcmp(v, "0") != 0 && std::strcmp(v, "1") != 0) {
            std::fprintf(stderr,
                         "cudahost: CUDAHOST_STRICT=\"%s\" is ignored, only 0 (fast) and 1 (strict) are read: "
                         "the program keeps its default, strict unless it asks for fast as the installed "
                         "module and the benchmarks do\n",
                         v);
        }
        return v;
    }();
    return value;
}

}  // namespace

bool strict_at_start() { return std::strcmp(strict_variable(), "0") != 0; }

Modes& modes() {
    static Modes* m = new Modes;
    return *m;
}

namespace {

constexpr int kRuntimeVersion = 12000;
constexpr int kDriverVersion = 12000;

// ---------------------------------------------------------------------------
// Per host thread state.
// ---------------------------------------------------------------------------
thread_local cudaError_t t_last_error = cudaSuccess;
thread_local int t_device = 0;

// Every thread that queues work gets a number, never 0, from a process-wide
// counter (both constant-initialised: nothing here is half-made at a fork).
// The forking thread keeps its number in the child, where the work of every
// other number is that of a thread the child does not have.
std::atomic<std::uint64_t> g_thread_numbers{0};
thread_local std::uint64_t t_thread_number = 0;

std::uint64_t thread_number() {
    if (t_thread_number == 0) t_thread_number = g_thread_numbers.fetch_add(1, std::memory_order_relaxed) + 1;
    return t_thread_number;
}

cudaError_t fail(cudaError_t status) {
    t_last_error = status;
    return status;
}

// ---------------------------------------------------------------------------
// Call counters and armed failures, by API name. The entry points of the
// runtime have fixed slots, in this order, so that counting a call takes no
// lock; other names (a library algorithm's, a hook's) get theirs on first
// use.
// ---------------------------------------------------------------------------
constexpr const char* kApiNames[] = {
    "cudaGetDeviceCount", "cudaSetDevice", "cudaGetDevice", "cudaGetDeviceProperties", "cudaDeviceGetAttribute",
    "cudaDeviceSynchronize", "cudaDeviceReset", "cudaRuntimeGetVersion", "cudaDriverGetVersion", "cudaMemGetInfo",
    "cudaStreamCreateWithFlags", "cudaStreamCreate", "cudaStreamDestroy", "cudaStreamSynchronize", "cudaMalloc",
    "cudaFree", "cudaMemcpy", "cudaMemcpyAsync", "cudaMemset", "cudaMemsetAsync", "cudaGetLastError",
    "cudaPeekAtLastError", "cudaFuncGetAttributes", "cudaOccupancyMaxActiveBlocksPerMultiprocessor", "launch",
};

constexpr bool same_name(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

// The fixed slot of an entry point, evaluated at compile time (constexpr
// slots): a name missing from kApiNames does not compile.
constexpr int api_slot(const char* name) {
    for (int i = 0; i < static_cast<int>(sizeof(kApiNames) / sizeof(kApiNames[0])); ++i) {
        if (same_name(kApiNames[i], name)) return i;
    }
    throw "an entry point without a fixed slot in kApiNames";
}

struct Armed {
    int slot;
    int remaining;
    int status;
};

class ApiTable {
public:
    static constexpr int kCapacity = 512;

    ApiTable() {
        for (const char* name : kApiNames) names_.emplace_back(name);
    }

    // Slot of a name, registered on first use; -1 once the table is full.
    int slot(const char* name) {
        std::lock_guard<RankedMutex> lock(m_);
        for (std::size_t i = 0; i < names_.size(); ++i) {
            if (names_[i] == name) return static_cast<int>(i);
        }
        if (names_.size() >= static_cast<std::size_t>(kCapacity)) return -1;
        names_.emplace_back(name);
        return static_cast<int>(names_.size() - 1);
    }

    // Counts a call; returns the armed status for it or 0.
    int enter(int slot) {
        if (slot < 0) return 0;
        counts_[slot].fetch_add(1, std::memory_order_relaxed);
        if (!any_armed_.load(std::memory_order_acquire)) return 0;
        std::lock_guard<RankedMutex> lock(armed_mutex_);
        int status = 0;
        for (auto it = armed_.begin(); it != armed_.end();) {
            if (it->slot == slot && --it->remaining == 0) {
                if (status == 0) status = it->status;
                it = armed_.erase(it);
            } else {
                ++it;
            }
        }
        any_armed_.store(!armed_.empty(), std::memory_order_release);
        return status;
    }

    void arm(int slot, int nth, int status) {
        if (slot < 0) return;
        std::lock_guard<RankedMutex> lock(armed_mutex_);
        armed_.push_back(Armed{slot, nth, status});
        any_armed_.store(true, std::memory_order_release);
    }

    long long count(int slot) { return slot < 0 ? 0 : counts_[slot].load(std::memory_order_relaxed); }

    // Around a fork (both locks nest in nothing).
    void lock_for_fork() {
        m_.lock();
        armed_mutex_.lock();
    }
    void unlock_after_fork() {
        armed_mutex_.unlock();
        m_.unlock();
    }

    void reset() {
        {
            std::lock_guard<RankedMutex> lock(armed_mutex_);
            armed_.clear();
            any_armed_.store(false, std::memory_order_release);
        }
        for (auto& c : counts_) c.store(0, std::memory_order_relaxed);
    }

private:
    RankedMutex m_{LockRank::api_names};
    std::vector<std::string> names_;
    std::atomic<long long> counts_[kCapacity] = {};
    RankedMutex armed_mutex_{LockRank::api_armed};
    std::vector<Armed> armed_;
    std::atomic<bool> any_armed_{false};
};

ApiTable& apis() {
    static ApiTable* t = new ApiTable;
    return *t;
}

// Every entry point starts with this: count the call, fail it if armed.
#define CUDAHOST_ENTER(name)                                        \
    constexpr int api_slot_ = api_slot(name);                       \
    if (int armed_ = apis().enter(api_slot_); armed_ != 0) {        \
        return fail(static_cast<cudaError_t>(armed_));              \
    }

// ---------------------------------------------------------------------------
// Hooks state.
// ---------------------------------------------------------------------------
struct LogEntry {
    std::string name;
    dim3 grid;
    dim3 block;
};

struct Hooks {
    std::atomic<int> device_count{1};
    std::atomic<int> driver_version{kDriverVersion};
    std::atomic<int> device_failure{0};
    std::atomic<std::size_t> memory_limit{0};
    std::atomic<bool> log_on{false};
    RankedMutex log_mutex{LockRank::launch_log};
    std::deque<LogEntry> log;  // deque: names keep their address
};

Hooks& hooks() {
    static Hooks* h = new Hooks;
    return *h;
}

// The device's memory: the memory limit set through the hooks, else what
// the host can give (host_memory.cpp).
std::size_t total_memory() {
    std::size_t limit = hooks().memory_limit.load();
    if (limit != 0) return limit;
    std::size_t free = 0;
    std::size_t total = 0;
    host_memory_info(&free, &total);
    return total;
}

// ---------------------------------------------------------------------------
// Streams. In eager mode work runs when it is submitted, except the memory
// operations of the legacy stream that the runtime lets run on after their
// call returns (a synchronous copy from pageable memory, a memset): they
// wait in the legacy stream's queue until something waits for that stream,
// so that work on a non-blocking stream, which is not ordered after them,
// still sees the memory as it was. In deferred mode all work waits in its
// stream's queue until something drains the stream. Device-to-host copies
// land when their stream is synchronised.
// ---------------------------------------------------------------------------
cudaError_t run_op(const std::function<void()>& op) {
    try {
        DeviceAccess access;
        op();
    } catch (const std::bad_alloc&) {
        return cudaErrorMemoryAllocation;
    }
    return cudaSuccess;
}

bool all_ones(const unsigned char* p, std::size_t n) {
    std::uint64_t all = ~std::uint64_t{0};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, p + i, 8);
        all &= word;
    }
    for (; i < n; ++i) all &= 0xFFFFFFFFFFFFFF00ull | p[i];
    return all == ~std::uint64_t{0};
}

// Fills a copy's host destination with 0xFF bytes and poisons it until the
// copy lands.
void poison_destination(void* dst, std::size_t count) {
    fill_bytes(dst, 0xFF, count);
    ASAN_POISON_MEMORY_REGION(dst, count);
}

class Streams {
public:
    Streams() { legacy_.legacy = true; }

    CUstream_st* create(unsigned int flags) {
        auto* s = new CUstream_st;
        s->flags = flags;
        std::lock_guard<RankedMutex> lock(m_);
        live_.insert(s);
        if (!(flags & cudaStreamNonBlocking)) blocking_live_.fetch_add(1, std::memory_order_relaxed);
        return s;
    }

    // The stream behind a handle, null for an unknown handle.
    CUstream_st* resolve(cudaStream_t handle) {
        if (handle == nullptr || handle == cudaStreamLegacy) return &legacy_;
        std::lock_guard<RankedMutex> lock(m_);
        return live_.count(handle) ? handle : nullptr;
    }

    bool destroy(cudaStream_t handle) {
        {
            std::lock_guard<RankedMutex> lock(m_);
            if (handle == nullptr || handle == cudaStreamLegacy || live_.erase(handle) == 0) return false;
            if (!(handle->flags & cudaStreamNonBlocking)) blocking_live_.fetch_sub(1, std::memory_order_relaxed);
        }
        drain(handle);
        land(handle);
        let_go(handle);
        return true;
    }

    int count() {
        std::lock_guard<RankedMutex> lock(m_);
        return static_cast<int>(live_.size());
    }

    static void drain(CUstream_st* s) {
        std::lock_guard<RankedMutex> drain_lock(s->drain_mutex);
        for (;;) {
            std::function<void()> op;
            {
                std::lock_guard<RankedMutex> lock(s->queue_mutex);
                if (s->queue.empty()) return;
                op = std::move(s->queue.front().op);
                s->queue.pop_front();
            }
            op();
        }
    }

    // Writes the staged data of the stream's finished device-to-host copies
    // into their destinations. A destination that no longer holds the 0xFF
    // bytes it was given was written or released by host code before the
    // synchronisation: a fault of the caller, reported before it corrupts
    // anything. The copies land under the stream's drain lock, so that a
    // synchronisation of the stream that another thread's (a device-wide
    // one, say) has just taken them from waits until they have landed.
    static void land(CUstream_st* s) {
        if (s->unlanded.load(std::memory_order_acquire) == 0) return;
        std::lock_guard<RankedMutex> drain_lock(s->drain_mutex);
        {
            std::lock_guard<RankedMutex> lock(s->queue_mutex);
            if (s->landings.empty()) return;
            s->landing_now.swap(s->landings);
        }
        const std::vector<Landing>& pending = s->landing_now;
        for (const Landing& l : pending) {
            ASAN_UNPOISON_MEMORY_REGION(l.dst, l.count);
            if (l.check && !all_ones(static_cast<const unsigned char*>(l.dst), l.count)) {
                std::fprintf(stderr,
                             "cudahost: host memory at %p that a device-to-host copy of %zu bytes was to fill changed "
                             "before its stream was synchronised (host code wrote to it or released it)\n",
                             l.dst, l.count);
                std::abort();
            }
        }
        for (const Landing& l : pending) copy_bytes(l.dst, l.staged.get(), l.count);
        std::vector<Landing> done;
        {
            std::lock_guard<RankedMutex> lock(s->queue_mutex);
            done.swap(s->landing_now);
        }
        s->unlanded.fetch_sub(done.size(), std::memory_order_release);
    }

    // Drops the copies of `s` still to land: their destinations keep their
    // 0xFF bytes and are no longer poisoned.
    static void abandon(CUstream_st* s) {
        if (s->unlanded.load(std::memory_order_acquire) == 0) return;
        std::lock_guard<RankedMutex> drain_lock(s->drain_mutex);
        std::vector<Landing> pending;
        {
            std::lock_guard<RankedMutex> lock(s->queue_mutex);
            pending.swap(s->landings);
        }
        for (const Landing& l : pending) ASAN_UNPOISON_MEMORY_REGION(l.dst, l.count);
        s->unlanded.fetch_sub(pending.size(), std::memory_order_release);
    }

    void abandon_all() {
        abandon(&legacy_);
        for (CUstream_st* s : Held(*this, kAll).streams) abandon(s);
    }

    // Waits for what synchronising `s` waits for, and lands its copies. The
    // legacy stream is ordered with every blocking stream.
    void synchronize(CUstream_st* s) {
        if (s->legacy) {
            for (CUstream_st* b : Held(*this, kBlocking).streams) {
                drain(b);
                land(b);
            }
            drain(&legacy_);
            land(&legacy_);
        } else {
            if (!(s->flags & cudaStreamNonBlocking)) drain(&legacy_);
            drain(s);
            land(s);
        }
    }

    // What a synchronous copy from device memory waits for: the legacy
    // stream and the blocking streams, not the non-blocking ones.
    void wait_legacy() {
        for (CUstream_st* b : Held(*this, kBlocking).streams) drain(b);
        drain(&legacy_);
    }

    // The failures of queued work on every stream, cleared; the first one.
    cudaError_t take_failures() {
        cudaError_t first = take_failure(&legacy_);
        std::lock_guard<RankedMutex> lock(m_);
        for (CUstream_st* s : live_) {
            const cudaError_t e = take_failure(s);
            if (first == cudaSuccess) first = e;
        }
        return first;
    }

    void drain_all() {
        drain(&legacy_);
        for (CUstream_st* s : Held(*this, kAll).streams) drain(s);
    }

    // The device-wide synchronisation: every queue drained, every copy landed.
    void synchronize_all() {
        const Held live(*this, kAll);
        drain(&legacy_);
        for (CUstream_st* s : live.streams) drain(s);
        land(&legacy_);
        for (CUstream_st* s : live.streams) land(s);
    }

    // Whether work submitted to `s` now waits in its queue (`in_flight`: a
    // memory operation that may outlive its call on the legacy stream).
    static bool queues(const CUstream_st* s, bool in_flight) {
        return modes().deferred.load() || (s->legacy && in_flight && modes().legacy_in_flight.load());
    }

    // Runs `op` now (returning its failure) or queues it. Work that cannot
    // get the host memory it runs in (a thread stack of a launch, a copy's)
    // fails with cudaErrorMemoryAllocation.
    cudaError_t submit(CUstream_st* s, std::function<void()> op, bool in_flight = false) {
        // Implicit ordering of the legacy stream with blocking streams.
        if (s->legacy) {
            for (CUstream_st* b : Held(*this, kBlocking).streams) drain(b);
        } else if (!(s->flags & cudaStreamNonBlocking)) {
            drain(&legacy_);
        }
        if (!queues(s, in_flight)) {
            if (s->legacy) drain(&legacy_);  // after the legacy work still queued
            return run_op(op);
        }
        const std::uint64_t thread = thread_number();
        std::lock_guard<RankedMutex> lock(s->queue_mutex);
        s->queue.push_back(QueuedWork{[s, op = std::move(op)] {
                                          const cudaError_t status = run_op(op);
                                          int none = 0;
                                          if (status != cudaSuccess) {
                                              s->failure.compare_exchange_strong(none, static_cast<int>(status));
                                          }
                                      },
                                      thread});
        return cudaSuccess;
    }

    // Queues a device-to-host copy into pageable host memory: the device
    // data is taken in stream order, the destination filled when the stream
    // is synchronised (staged downloads), or when the copy runs.
    cudaError_t submit_download(CUstream_st* s, void* dst, const void* src, std::size_t count) {
        if (!modes().staged_downloads.load()) {
            return submit(s, [dst, src, count] { copy_bytes(dst, src, count); }, true);
        }
        std::shared_ptr<unsigned char[]> staged(new (std::nothrow) unsigned char[count]);
        if (!staged) return cudaErrorMemoryAllocation;
        const cudaError_t status = submit(
            s, [staged, src, count] { copy_bytes(staged.get(), src, count); }, true);
        if (status != cudaSuccess) return status;
        poison_destination(dst, count);
        const std::uint64_t thread = thread_number();
        std::lock_guard<RankedMutex> lock(s->queue_mutex);
        s->landings.push_back(Landing{dst, count, std::move(staged), thread});
        s->unlanded.fetch_add(1, std::memory_order_relaxed);
        return cudaSuccess;
    }

    // The failure that queued work of `s` met since the last call, cleared.
    static cudaError_t take_failure(CUstream_st* s) { return static_cast<cudaError_t>(s->failure.exchange(0)); }

    std::vector<CUstream_st*> all() {
        std::lock_guard<RankedMutex> lock(m_);
        return std::vector<CUstream_st*>(live_.begin(), live_.end());
    }

    // Around a fork, the streams' locks come first: the registry's, then
    // every queue's (counted as one rank held). The drain locks are not
    // taken: a drain holds its lock while it runs the stream's work, which a
    // fork does not wait for.
    void lock_for_fork() {
        m_.lock();
        lock_order_acquire(LockRank::stream_queue);
        legacy_.queue_mutex.native().lock();
        for (CUstream_st* s : live_) s->queue_mutex.native().lock();
    }
    void unlock_after_fork() {
        for (CUstream_st* s : live_) s->queue_mutex.native().unlock();
        legacy_.queue_mutex.native().unlock();
        lock_order_release(LockRank::stream_queue);
        m_.unlock();
    }
    // In the child only the forking thread lives on. The drains that other
    // threads were running are gone with them (with the work they had taken
    // from the queue); the work and the copies that other threads queued
    // are dropped too, not run or landed: their destinations may be on those
    // threads' stacks, which the child gives to its next threads. What the
    // forking thread queued stays, in order, for the child's next drain;
    // its copies that another thread was landing at the fork land again
    // (their destinations may already hold part of the data).
    void after_fork_in_child() {
        const std::uint64_t self = thread_number();
        std::vector<QueuedWork> dropped_work;
        std::vector<Landing> dropped_copies;
        const auto keep_own = [&](CUstream_st* s) {
            s->drain_mutex.renew_in_child();
            std::deque<QueuedWork> queue;
            for (QueuedWork& w : s->queue) {
                if (w.thread == self) {
                    queue.push_back(std::move(w));
                } else {
                    dropped_work.push_back(std::move(w));
                }
            }
            s->queue.swap(queue);
            std::vector<Landing> landings;
            for (Landing& l : s->landing_now) {
                l.check = false;
                (l.thread == self ? landings : dropped_copies).push_back(std::move(l));
            }
            s->landing_now.clear();
            for (Landing& l : s->landings) (l.thread == self ? landings : dropped_copies).push_back(std::move(l));
            s->landings.swap(landings);
            s->unlanded.store(s->landings.size(), std::memory_order_relaxed);
        };
        keep_own(&legacy_);
        for (CUstream_st* s : live_) keep_own(s);
        unlock_after_fork();
        // Released with no lock held: what the work holds goes with it.
        for (const Landing& l : dropped_copies) ASAN_UNPOISON_MEMORY_REGION(l.dst, l.count);
    }

private:
    enum Which { kAll, kBlocking };

    // The live streams (or the blocking ones among them), held until this
    // goes: a stream destroyed meanwhile is deleted by the last holder.
    struct Held {
        Held(Streams& owner, Which which) {
            // Without blocking streams (the common case) the legacy stream
            // is ordered with nothing: no lock.
            if (which == kBlocking && owner.blocking_live_.load(std::memory_order_relaxed) == 0) return;
            std::lock_guard<RankedMutex> lock(owner.m_);
            streams.reserve(owner.live_.size());
            for (CUstream_st* s : owner.live_) {
                if (which == kBlocking && (s->flags & cudaStreamNonBlocking)) continue;
                s->holds.fetch_add(1, std::memory_order_relaxed);
                streams.push_back(s);
            }
        }
        ~Held() {
            for (CUstream_st* s : streams) let_go(s);
        }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        std::vector<CUstream_st*> streams;
    };

    static void let_go(CUstream_st* s) {
        if (s->holds.fetch_sub(1, std::memory_order_acq_rel) == 1) delete s;
    }

    RankedMutex m_{LockRank::stream_registry};
    std::unordered_set<CUstream_st*> live_;
    std::atomic<int> blocking_live_{0};  // of live_, the blocking ones
    CUstream_st legacy_;
};

Streams& streams() {
    static Streams* s = new Streams;
    return *s;
}

// Every fidelity rule on (strict) or off (fast). Work that the legacy stream
// still holds in flight runs now when its rule goes off (unless streams are
// deferred), so that the fast order is simply the call order.
void apply_fidelity(bool strict) {
    Modes& m = modes();
    m.nan_fill_allocations.store(strict);
    m.nan_fill_shared.store(strict);
    m.shuffle.store(strict);
    m.staged_downloads.store(strict);
    m.legacy_in_flight.store(strict);
    if (!strict && !m.deferred.load()) Streams::drain(streams().resolve(nullptr));
    set_device_protection(strict);
}

// ---------------------------------------------------------------------------
// Copies.
// ---------------------------------------------------------------------------
bool valid_kind(int kind) { return kind >= cudaMemcpyHostToHost && kind <= cudaMemcpyDefault; }

// Resolves cudaMemcpyDefault from the pointers and checks both sides of the
// copy against its kind: a device side must lie in one live allocation, a
// host side must not touch device memory at all.
cudaError_t check_copy(void* dst, const void* src, std::size_t count, cudaMemcpyKind& kind) {
    if (!valid_kind(kind)) return cudaErrorInvalidMemcpyDirection;
    if (dst == nullptr || src == nullptr) return cudaErrorInvalidValue;
    if (kind == cudaMemcpyDefault) {
        bool d = device_contains(dst, 1), s = device_contains(src, 1);
        kind = d ? (s ? cudaMemcpyDeviceToDevice : cudaMemcpyHostToDevice)
                 : (s ? cudaMemcpyDeviceToHost : cudaMemcpyHostToHost);
    }
    bool dst_device = kind == cudaMemcpyHostToDevice || kind == cudaMemcpyDeviceToDevice;
    bool src_device = kind == cudaMemcpyDeviceToHost || kind == cudaMemcpyDeviceToDevice;
    if (dst_device ? !device_contains(dst, count) : device_overlaps(dst, count)) return cudaErrorInvalidValue;
    if (src_device ? !device_contains(src, count) : device_overlaps(src, count)) return cudaErrorInvalidValue;
    return cudaSuccess;
}

// Runs or queues a copy into device memory on `s`. A pageable host source
// has been read when the call returns: a queued copy takes it from a copy.
cudaError_t submit_to_device(CUstream_st* s, void* dst, const void* src, std::size_t count, cudaMemcpyKind kind) {
    if (kind == cudaMemcpyDeviceToDevice) {
        return streams().submit(s, [dst, src, count] { std::memmove(dst, src, count); }, true);
    }
    if (!Streams::queues(s, true)) {
        return streams().submit(s, [dst, src, count] { copy_bytes(dst, src, count); }, true);
    }
    std::shared_ptr<unsigned char[]> staged(new (std::nothrow) unsigned char[count]);
    if (!staged) return cudaErrorMemoryAllocation;
    std::memcpy(staged.get(), src, count);
    return streams().submit(s, [dst, staged, count] { copy_bytes(dst, staged.get(), count); }, true);
}

void fill_properties(cudaDeviceProp* p, int device) {
    std::memset(p, 0, sizeof(*p));
    std::snprintf(p->name, sizeof(p->name), "cudahost CPU device %d", device);
    const unsigned hw = hardware_threads();
    p->totalGlobalMem = total_memory();
    p->sharedMemPerBlock = 48 * 1024;
    p->regsPerBlock = 65536;
    p->warpSize = 32;
    p->memPitch = std::size_t(1) << 31;
    p->maxThreadsPerBlock = 1024;
    p->maxThreadsDim[0] = 1024;
    p->maxThreadsDim[1] = 1024;
    p->maxThreadsDim[2] = 64;
    p->maxGridSize[0] = 2147483647;
    p->maxGridSize[1] = 65535;
    p->maxGridSize[2] = 65535;
    p->totalConstMem = 64 * 1024;
    p->major = 8;
    p->minor = 0;
    p->textureAlignment = 512;
    p->multiProcessorCount = hw > 0 ? static_cast<int>(hw) : 1;
    p->integrated = 0;
    p->canMapHostMemory = 0;
    p->concurrentKernels = 1;
    p->ECCEnabled = 0;
    p->pciBusID = device;
    p->asyncEngineCount = 1;
    p->unifiedAddressing = 1;
    p->memoryBusWidth = 256;
    p->l2CacheSize = 4 * 1024 * 1024;
    p->maxThreadsPerMultiProcessor = 2048;
    p->sharedMemPerMultiprocessor = 164 * 1024;
    p->regsPerMultiprocessor = 65536;
    p->managedMemory = 0;
    p->isMultiGpuBoard = 0;
    p->sharedMemPerBlockOptin = 163 * 1024;
    p->maxBlocksPerMultiProcessor = 32;
}

cudaError_t check_device(int device) {
    if (int f = hooks().device_failure.load(); f != 0) return static_cast<cudaError_t>(f);
    int n = hooks().device_count.load();
    if (n <= 0) return cudaErrorNoDevice;
    if (device < 0 || device >= n) return cudaErrorInvalidDevice;
    return cudaSuccess;
}

struct ErrorText {
    cudaError_t code;
    const char* name;
    const char* text;
};

constexpr ErrorText kErrors[] = {
    {cudaSuccess, "cudaSuccess", "no error"},
    {cudaErrorInvalidValue, "cudaErrorInvalidValue", "invalid argument"},
    {cudaErrorMemoryAllocation, "cudaErrorMemoryAllocation", "out of memory"},
    {cudaErrorInitializationError, "cudaErrorInitializationError", "initialization error"},
    {cudaErrorCudartUnloading, "cudaErrorCudartUnloading", "driver shutting down"},
    {cudaErrorInvalidConfiguration, "cudaErrorInvalidConfiguration", "invalid configuration argument"},
    {cudaErrorInvalidPitchValue, "cudaErrorInvalidPitchValue", "invalid pitch argument"},
    {cudaErrorInvalidSymbol, "cudaErrorInvalidSymbol", "invalid device symbol"},
    {cudaErrorInvalidDevicePointer, "cudaErrorInvalidDevicePointer", "invalid device pointer"},
    {cudaErrorInvalidMemcpyDirection, "cudaErrorInvalidMemcpyDirection", "invalid copy direction for memcpy"},
    {cudaErrorInsufficientDriver, "cudaErrorInsufficientDriver",
     "CUDA driver version is insufficient for CUDA runtime version"},
    {cudaErrorInvalidDeviceFunction, "cudaErrorInvalidDeviceFunction", "invalid device function"},
    {cudaErrorNoDevice, "cudaErrorNoDevice", "no CUDA-capable device is detected"},
    {cudaErrorInvalidDevice, "cudaErrorInvalidDevice", "invalid device ordinal"},
    {cudaErrorInvalidResourceHandle, "cudaErrorInvalidResourceHandle", "invalid resource handle"},
    {cudaErrorNotReady, "cudaErrorNotReady", "device not ready"},
    {cudaErrorIllegalAddress, "cudaErrorIllegalAddress", "an illegal memory access was encountered"},
    {cudaErrorLaunchOutOfResources, "cudaErrorLaunchOutOfResources", "too many resources requested for launch"},
    {cudaErrorLaunchTimeout, "cudaErrorLaunchTimeout", "the launch timed out and was terminated"},
    {cudaErrorLaunchFailure, "cudaErrorLaunchFailure", "unspecified launch failure"},
    {cudaErrorNotSupported, "cudaErrorNotSupported", "operation not supported"},
    {cudaErrorSystemDriverMismatch, "cudaErrorSystemDriverMismatch",
     "system has unsupported display driver / cuda driver combination"},
    {cudaErrorUnknown, "cudaErrorUnknown", "unknown error"},
};

const ErrorText* find_error(cudaError_t code) {
    for (const auto& e : kErrors) {
        if (e.code == code) return &e;
    }
    return nullptr;
}

// What cudaMalloc does after its call is counted: device memory within the
// memory limit, filled with 0xFF bytes in NaN-fill mode.
cudaError_t allocate(void** ptr, std::size_t size) {
    if (ptr == nullptr) return cudaErrorInvalidValue;
    if (size == 0) {
        *ptr = nullptr;
        return cudaSuccess;
    }
    const std::size_t limit = hooks().memory_limit.load();
    if (limit != 0 && (size > limit || device_bytes() > limit - size)) return cudaErrorMemoryAllocation;
    void* p = host_memory_allocate(size);
    if (p == nullptr) return cudaErrorMemoryAllocation;
    const std::size_t rounded = (size + 255) / 256 * 256;
    if (modes().nan_fill_allocations.load()) {
        DeviceAccess access;
        fill_bytes(p, 0xFF, rounded);
    }
    // A GPU allocation is rounded up too, and a kernel that reads or writes
    // past the requested size goes unnoticed there: under AddressSanitizer the
    // rounding tail is poisoned, so such an access is reported here.
    ASAN_POISON_MEMORY_REGION(static_cast<char*>(p) + size, rounded - size);
    *ptr = p;
    return cudaSuccess;
}

bool valid_config(dim3 grid, dim3 block) {
    if (grid.x == 0 || grid.y == 0 || grid.z == 0) return false;
    if (block.x == 0 || block.y == 0 || block.z == 0) return false;
    if (block.x > 1024 || block.y > 1024 || block.z > 64) return false;
    if (static_cast<unsigned long long>(block.x) * block.y * block.z > 1024) return false;
    if (grid.x > 2147483647u || grid.y > 65535 || grid.z > 65535) return false;
    return true;
}

// A fork takes the locks of the stand-in, in the order in which they nest
// (lock_order.h), so that none is held in the child by a thread it does not
// have. Each is held for a few map or list operations only (no launch, no
// drain of a stream, no build or stop of the worker pool, no unmapping), so
// the fork waits for no work; each part drops in the child what the other
// threads held or were doing. Device code cannot fork, nor can a signal
// handler while its thread starts or stops the pool's threads: the process
// stops with a message before any lock is taken (the forking thread may
// hold some of them). Registered when the library loads, whatever the
// process does later. The tests pause a fork here (cudahost_set_test_pause)
// while it holds every lock, so that other threads' calls meet it.
void prepare_fork() {
    refuse_fork_that_cannot_go_on();
    streams().lock_for_fork();
    executor_prepare_fork();
    host_memory_prepare_fork();
    device_memory_prepare_fork();
    apis().lock_for_fork();
    hooks().log_mutex.lock();
    kernel_limits_prepare_fork();
    test_pause(TestPoint::fork_prepared);
}

void after_fork_in_parent() {
    kernel_limits_after_fork();
    hooks().log_mutex.unlock();
    apis().unlock_after_fork();
    device_memory_after_fork_in_parent();
    host_memory_after_fork();
    executor_after_fork_in_parent();
    streams().unlock_after_fork();
}

void after_fork_in_child() {
    kernel_limits_after_fork();
    hooks().log_mutex.unlock();
    apis().unlock_after_fork();
    device_memory_after_fork_in_child();
    host_memory_after_fork();
    executor_after_fork_in_child();
    streams().after_fork_in_child();
}

// Everything the stand-in makes once for the process is made when the
// library loads, before any thread can use it: none of it can be half-made
// at a fork, which the child would find "in progress" for ever. Then the
// fork handlers.
[[maybe_unused]] const int g_fork_handlers = [] {
    strict_variable();
    modes();
    apis();
    hooks();
    streams();
    kernel_limits_made_at_load();
    host_memory_made_at_load();
    device_memory_made_at_load();
    executor_made_at_load();
    return pthread_atfork(prepare_fork, after_fork_in_parent, after_fork_in_child);
}();

}  // namespace

void launch_body(const char* name, dim3 grid, dim3 block, cudaStream_t stream, std::unique_ptr<KernelBody> body) {
    Hooks& h = hooks();
    if (h.log_on.load(std::memory_order_relaxed)) {
        std::lock_guard<RankedMutex> lock(h.log_mutex);
        h.log.push_back(LogEntry{name ? name : "", grid, block});
    }
    constexpr int slot = api_slot("launch");
    if (int armed = apis().enter(slot); armed != 0) {
        fail(static_cast<cudaError_t>(armed));
        return;
    }
    CUstream_st* s = streams().resolve(stream);
    if (s == nullptr) {
        fail(cudaErrorInvalidResourceHandle);
        return;
    }
    if (!valid_config(grid, block) || !body) {
        fail(cudaErrorInvalidConfiguration);
        return;
    }
    if (cudaError_t e = check_kernel_limits(name, block); e != cudaSuccess) {
        fail(e);
        return;
    }
    // A pointer that no cudaMalloc returned faults on the device as soon as
    // a thread uses it; it is refused here instead, before any thread runs.
    if (!device_arguments_valid(body->pointers())) {
        fail(cudaErrorIllegalAddress);
        return;
    }
    auto launch = std::make_shared<LaunchRecord>(LaunchRecord{std::move(body), grid, block});
    if (cudaError_t e = streams().submit(s, [launch] { execute_launch(*launch); }); e != cudaSuccess) fail(e);
}

}  // namespace cudahost::detail

using namespace cudahost::detail;

// ---------------------------------------------------------------------------
// Runtime API.
// ---------------------------------------------------------------------------
extern "C" {

cudaError_t cudaGetDeviceCount(int* count) {
    CUDAHOST_ENTER("cudaGetDeviceCount");
    if (count == nullptr) return fail(cudaErrorInvalidValue);
    // Device 0 is valid exactly when there is any device.
    if (cudaError_t e = check_device(0); e != cudaSuccess) {
        *count = 0;
        return fail(e);
    }
    *count = hooks().device_count.load();
    return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) {
    CUDAHOST_ENTER("cudaSetDevice");
    if (cudaError_t e = check_device(device); e != cudaSuccess) return fail(e);
    t_device = device;
    return cudaSuccess;
}

cudaError_t cudaGetDevice(int* device) {
    CUDAHOST_ENTER("cudaGetDevice");
    if (device == nullptr) return fail(cudaErrorInvalidValue);
    *device = t_device;
    return cudaSuccess;
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
    CUDAHOST_ENTER("cudaGetDeviceProperties");
    if (prop == nullptr) return fail(cudaErrorInvalidValue);
    if (cudaError_t e = check_device(device); e != cudaSuccess) return fail(e);
    fill_properties(prop, device);
    return cudaSuccess;
}

cudaError_t cudaDeviceGetAttribute(int* value, enum cudaDeviceAttr attr, int device) {
    CUDAHOST_ENTER("cudaDeviceGetAttribute");
    if (value == nullptr) return fail(cudaErrorInvalidValue);
    if (cudaError_t e = check_device(device); e != cudaSuccess) return fail(e);
    cudaDeviceProp p;
    fill_properties(&p, device);
    switch (attr) {
        case cudaDevAttrMaxThreadsPerBlock: *value = p.maxThreadsPerBlock; break;
        case cudaDevAttrMaxBlockDimX: *value = p.maxThreadsDim[0]; break;
        case cudaDevAttrMaxBlockDimY: *value = p.maxThreadsDim[1]; break;
        case cudaDevAttrMaxBlockDimZ: *value = p.maxThreadsDim[2]; break;
        case cudaDevAttrMaxGridDimX: *value = p.maxGridSize[0]; break;
        case cudaDevAttrMaxGridDimY: *value = p.maxGridSize[1]; break;
        case cudaDevAttrMaxGridDimZ: *value = p.maxGridSize[2]; break;
        case cudaDevAttrMaxSharedMemoryPerBlock: *value = static_cast<int>(p.sharedMemPerBlock); break;
        case cudaDevAttrTotalConstantMemory: *value = static_cast<int>(p.totalConstMem); break;
        case cudaDevAttrWarpSize: *value = p.warpSize; break;
        case cudaDevAttrMaxRegistersPerBlock: *value = p.regsPerBlock; break;
        case cudaDevAttrMultiProcessorCount: *value = p.multiProcessorCount; break;
        case cudaDevAttrIntegrated: *value = p.integrated; break;
        case cudaDevAttrConcurrentKernels: *value = p.concurrentKernels; break;
        case cudaDevAttrL2CacheSize: *value = p.l2CacheSize; break;
        case cudaDevAttrMaxThreadsPerMultiProcessor: *value = p.maxThreadsPerMultiProcessor; break;
        case cudaDevAttrUnifiedAddressing: *value = p.unifiedAddressing; break;
        case cudaDevAttrComputeCapabilityMajor: *value = p.major; break;
        case cudaDevAttrComputeCapabilityMinor: *value = p.minor; break;
        case cudaDevAttrMaxSharedMemoryPerMultiprocessor: *value = static_cast<int>(p.sharedMemPerMultiprocessor); break;
        case cudaDevAttrMaxRegistersPerMultiprocessor: *value = p.regsPerMultiprocessor; break;
        case cudaDevAttrManagedMemory: *value = p.managedMemory; break;
        case cudaDevAttrMaxSharedMemoryPerBlockOptin: *value = static_cast<int>(p.sharedMemPerBlockOptin); break;
        case cudaDevAttrMaxBlocksPerMultiprocessor: *value = p.maxBlocksPerMultiProcessor; break;
        default: return fail(cudaErrorInvalidValue);
    }
    return cudaSuccess;
}

cudaError_t cudaDeviceSynchronize(void) {
    constexpr int slot = api_slot("cudaDeviceSynchronize");
    if (int armed = apis().enter(slot); armed != 0) {
        streams().abandon_all();
        return fail(static_cast<cudaError_t>(armed));
    }
    streams().synchronize_all();
    if (cudaError_t e = streams().take_failures(); e != cudaSuccess) return fail(e);
    return cudaSuccess;
}

cudaError_t cudaDeviceReset(void) {
    CUDAHOST_ENTER("cudaDeviceReset");
    streams().synchronize_all();
    for (CUstream_st* s : streams().all()) streams().destroy(s);
    for (void* p : device_allocations()) device_release(p);
    return cudaSuccess;
}

cudaError_t cudaRuntimeGetVersion(int* version) {
    CUDAHOST_ENTER("cudaRuntimeGetVersion");
    if (version == nullptr) return fail(cudaErrorInvalidValue);
    *version = kRuntimeVersion;
    return cudaSuccess;
}

cudaError_t cudaDriverGetVersion(int* version) {
    CUDAHOST_ENTER("cudaDriverGetVersion");
    if (version == nullptr) return fail(cudaErrorInvalidValue);
    *version = hooks().driver_version.load();
    return cudaSuccess;
}

cudaError_t cudaMemGetInfo(size_t* free_bytes, size_t* total_bytes) {
    CUDAHOST_ENTER("cudaMemGetInfo");
    if (free_bytes == nullptr || total_bytes == nullptr) return fail(cudaErrorInvalidValue);
    const std::size_t limit = hooks().memory_limit.load();
    const std::size_t used = device_bytes();
    std::size_t free = 0;
    std::size_t total = 0;
    host_memory_info(&free, &total);
    if (limit != 0) free = std::min(free, used < limit ? limit - used : 0);
    *total_bytes = limit != 0 ? limit : total;
    *free_bytes = free;
    return cudaSuccess;
}

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned int flags) {
    CUDAHOST_ENTER("cudaStreamCreateWithFlags");
    if (stream == nullptr || (flags != cudaStreamDefault && flags != cudaStreamNonBlocking)) {
        return fail(cudaErrorInvalidValue);
    }
    *stream = streams().create(flags);
    return cudaSuccess;
}

cudaError_t cudaStreamCreate(cudaStream_t* stream) {
    CUDAHOST_ENTER("cudaStreamCreate");
    if (stream == nullptr) return fail(cudaErrorInvalidValue);
    *stream = streams().create(cudaStreamDefault);
    return cudaSuccess;
}

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
    CUDAHOST_ENTER("cudaStreamDestroy");
    if (!streams().destroy(stream)) return fail(cudaErrorInvalidResourceHandle);
    return cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
    constexpr int slot = api_slot("cudaStreamSynchronize");
    CUstream_st* s = streams().resolve(stream);
    if (int armed = apis().enter(slot); armed != 0) {
        // A stream that fails its synchronisation has failed its work: the
        // copies still to land never will.
        if (s != nullptr) Streams::abandon(s);
        return fail(static_cast<cudaError_t>(armed));
    }
    if (s == nullptr) return fail(cudaErrorInvalidResourceHandle);
    streams().synchronize(s);
    if (cudaError_t e = Streams::take_failure(s); e != cudaSuccess) return fail(e);
    return cudaSuccess;
}

cudaError_t cudaMalloc(void** ptr, size_t size) {
    CUDAHOST_ENTER("cudaMalloc");
    if (cudaError_t e = allocate(ptr, size); e != cudaSuccess) return fail(e);
    return cudaSuccess;
}

cudaError_t cudaFree(void* ptr) {
    CUDAHOST_ENTER("cudaFree");
    if (ptr == nullptr) return cudaSuccess;
    // Freeing waits for the device, as the real call does.
    streams().synchronize_all();
    if (!device_release(ptr)) return fail(cudaErrorInvalidValue);
    return cudaSuccess;
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, enum cudaMemcpyKind kind) {
    CUDAHOST_ENTER("cudaMemcpy");
    if (count == 0) return valid_kind(kind) ? cudaSuccess : fail(cudaErrorInvalidMemcpyDirection);
    if (cudaError_t e = check_copy(dst, src, count, kind); e != cudaSuccess) return fail(e);
    cudaError_t status = cudaSuccess;
    switch (kind) {
        case cudaMemcpyHostToDevice:
        case cudaMemcpyDeviceToDevice:
            // Returns once a pageable source is staged; the transfer itself
            // is ordered on the legacy stream and may still be in flight.
            status = submit_to_device(streams().resolve(nullptr), dst, src, count, kind);
            break;
        case cudaMemcpyDeviceToHost:
            // Complete when the call returns, after the work of the legacy
            // stream and of the blocking streams (not of the non-blocking ones).
            streams().wait_legacy();
            status = run_op([&] { copy_bytes(dst, src, count); });
            break;
        default:
            std::memmove(dst, src, count);
            break;
    }
    return status == cudaSuccess ? cudaSuccess : fail(status);
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, enum cudaMemcpyKind kind,
                            cudaStream_t stream) {
    CUDAHOST_ENTER("cudaMemcpyAsync");
    CUstream_st* s = streams().resolve(stream);
    if (s == nullptr) return fail(cudaErrorInvalidResourceHandle);
    if (count == 0) return valid_kind(kind) ? cudaSuccess : fail(cudaErrorInvalidMemcpyDirection);
    if (cudaError_t e = check_copy(dst, src, count, kind); e != cudaSuccess) return fail(e);
    cudaError_t status = cudaSuccess;
    switch (kind) {
        case cudaMemcpyHostToDevice:
        case cudaMemcpyDeviceToDevice:
            status = submit_to_device(s, dst, src, count, kind);
            break;
        case cudaMemcpyDeviceToHost:
            status = streams().submit_download(s, dst, src, count);
            break;
        default:
            std::memmove(dst, src, count);
            break;
    }
    return status == cudaSuccess ? cudaSuccess : fail(status);
}

cudaError_t cudaMemset(void* ptr, int value, size_t count) {
    CUDAHOST_ENTER("cudaMemset");
    if (count == 0) return cudaSuccess;
    if (ptr == nullptr || !device_contains(ptr, count)) return fail(cudaErrorInvalidValue);
    // Asynchronous with respect to the host, on the legacy stream.
    const cudaError_t status = streams().submit(
        streams().resolve(nullptr), [ptr, value, count] { std::memset(ptr, value, count); }, true);
    return status == cudaSuccess ? cudaSuccess : fail(status);
}

cudaError_t cudaMemsetAsync(void* ptr, int value, size_t count, cudaStream_t stream) {
    CUDAHOST_ENTER("cudaMemsetAsync");
    CUstream_st* s = streams().resolve(stream);
    if (s == nullptr) return fail(cudaErrorInvalidResourceHandle);
    if (count == 0) return cudaSuccess;
    if (ptr == nullptr || !device_contains(ptr, count)) return fail(cudaErrorInvalidValue);
    const cudaError_t status = streams().submit(s, [ptr, value, count] { std::memset(ptr, value, count); }, true);
    return status == cudaSuccess ? cudaSuccess : fail(status);
}

cudaError_t cudaGetLastError(void) {
    constexpr int slot = api_slot("cudaGetLastError");
    cudaError_t e = t_last_error;
    t_last_error = cudaSuccess;
    if (int armed = apis().enter(slot); armed != 0) return static_cast<cudaError_t>(armed);
    return e;
}

cudaError_t cudaPeekAtLastError(void) {
    constexpr int slot = api_slot("cudaPeekAtLastError");
    if (int armed = apis().enter(slot); armed != 0) return static_cast<cudaError_t>(armed);
    return t_last_error;
}

const char* cudaGetErrorString(cudaError_t error) {
    const ErrorText* e = find_error(error);
    return e ? e->text : "unrecognized error code";
}

const char* cudaGetErrorName(cudaError_t error) {
    const ErrorText* e = find_error(error);
    return e ? e->name : "unrecognized error code";
}

cudaError_t cudaFuncGetAttributes(cudaFuncAttributes* attr, const void* func) {
    CUDAHOST_ENTER("cudaFuncGetAttributes");
    if (attr == nullptr) return fail(cudaErrorInvalidValue);
    if (func == nullptr) return fail(cudaErrorInvalidDeviceFunction);
    std::memset(attr, 0, sizeof(*attr));
    attr->maxThreadsPerBlock = 1024;
    attr->numRegs = 32;
    attr->ptxVersion = 80;
    attr->binaryVersion = 80;
    attr->maxDynamicSharedSizeBytes = 48 * 1024;
    attr->preferredShmemCarveout = -1;
    return cudaSuccess;
}

cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessor(int* num_blocks, const void* func, int block_size,
                                                          size_t dynamic_smem) {
    CUDAHOST_ENTER("cudaOccupancyMaxActiveBlocksPerMultiprocessor");
    if (num_blocks == nullptr || block_size <= 0 || block_size > 1024 || dynamic_smem > 48 * 1024) {
        return fail(cudaErrorInvalidValue);
    }
    if (func == nullptr) return fail(cudaErrorInvalidDeviceFunction);
    int warps = (block_size + 31) / 32;
    *num_blocks = std::min(32, 64 / warps);
    return cudaSuccess;
}

// ---------------------------------------------------------------------------
// Hooks.
// ---------------------------------------------------------------------------
void cudahost_reset_hooks(void) {
    Hooks& h = hooks();
    h.device_count.store(1);
    h.driver_version.store(kDriverVersion);
    h.device_failure.store(0);
    h.memory_limit.store(0);
    set_host_memory_root(nullptr);
    h.log_on.store(false);
    {
        std::lock_guard<RankedMutex> lock(h.log_mutex);
        h.log.clear();
    }
    apis().reset();
    cudahost_set_deferred(0);
    Modes& m = modes();
    m.shuffle_seed.store(0);
    m.serial.store(false);
    m.failing_stacks.store(0);
    set_hardware_threads(0);
    for (unsigned point = 0; point < static_cast<unsigned>(TestPoint::count); ++point) set_test_pause(point, 0);
    apply_fidelity(m.strict_baseline.load());
}

void cudahost_set_strict(int on) {
    modes().strict_baseline.store(on != 0);
    apply_fidelity(on != 0);
}

int cudahost_strict(void) {
    const Modes& m = modes();
    return m.nan_fill_allocations.load() && m.nan_fill_shared.load() && m.shuffle.load() &&
           m.staged_downloads.load() && m.legacy_in_flight.load() && !m.serial.load() && device_protection();
}

int cudahost_prefer_fast(void) {
    if (std::strcmp(strict_variable(), "1") != 0) cudahost_set_strict(0);
    return cudahost_strict();
}

void cudahost_fail_thread_stacks(int count) { modes().failing_stacks.store(count > 0 ? count : 0); }
void cudahost_set_hardware_threads(int count) { set_hardware_threads(count > 0 ? static_cast<unsigned>(count) : 0); }
static_assert(CUDAHOST_PAUSE_FORK_PREPARED == static_cast<int>(TestPoint::fork_prepared) &&
                  CUDAHOST_PAUSE_REGION_UNMAP == static_cast<int>(TestPoint::region_unmap) &&
                  CUDAHOST_PAUSE_WORKER_START == static_cast<int>(TestPoint::worker_start) &&
                  CUDAHOST_PAUSE_PROTECTION_SWEEP == static_cast<int>(TestPoint::protection_sweep),
              "the test points of hooks.h are those of internal.h");
void cudahost_set_test_pause(int point, unsigned int microseconds) {
    if (point >= 0) set_test_pause(static_cast<unsigned>(point), microseconds);
}
int cudahost_test_paused(int point) { return point >= 0 ? test_paused(static_cast<unsigned>(point)) : 0; }
size_t cudahost_mapped_thread_stacks(void) { return mapped_thread_stacks(); }
int cudahost_pool_workers(int* started) {
    unsigned running = 0;
    const unsigned workers = pool_workers(&running);
    if (started != nullptr) *started = static_cast<int>(running);
    return static_cast<int>(workers);
}

void cudahost_set_device_count(int count) { hooks().device_count.store(count); }
void cudahost_set_driver_version(int version) { hooks().driver_version.store(version); }
void cudahost_fail_device_query(int status) { hooks().device_failure.store(status); }

int cudahost_fail_call(const char* api, int nth, int status) {
    if (api == nullptr || *api == '\0' || nth < 1 || status == 0) return -1;
    apis().arm(apis().slot(api), nth, status);
    return 0;
}

void cudahost_set_memory_limit(size_t bytes) { hooks().memory_limit.store(bytes); }
void cudahost_set_host_root(const char* root) { set_host_memory_root(root); }
size_t cudahost_live_allocation_count(void) { return device_count(); }
size_t cudahost_live_allocation_bytes(void) { return device_bytes(); }
int cudahost_live_stream_count(void) { return streams().count(); }

long long cudahost_call_count(const char* api) {
    if (api == nullptr) return 0;
    return apis().count(apis().slot(api));
}

void cudahost_launch_log_enable(int on) { hooks().log_on.store(on != 0); }

size_t cudahost_launch_log_size(void) {
    std::lock_guard<RankedMutex> lock(hooks().log_mutex);
    return hooks().log.size();
}

int cudahost_launch_log_entry(size_t index, const char** name, unsigned int grid[3], unsigned int block[3]) {
    std::lock_guard<RankedMutex> lock(hooks().log_mutex);
    if (index >= hooks().log.size()) return 0;
    const LogEntry& e = hooks().log[index];
    if (name) *name = e.name.c_str();
    if (grid) {
        grid[0] = e.grid.x;
        grid[1] = e.grid.y;
        grid[2] = e.grid.z;
    }
    if (block) {
        block[0] = e.block.x;
        block[1] = e.block.y;
        block[2] = e.block.z;
    }
    return 1;
}

void cudahost_launch_log_clear(void) {
    std::lock_guard<RankedMutex> lock(hooks().log_mutex);
    hooks().log.clear();
}

void cudahost_set_nan_fill_allocations(int on) { modes().nan_fill_allocations.store(on != 0); }
void cudahost_set_nan_fill_shared(int on) { modes().nan_fill_shared.store(on != 0); }

void cudahost_set_shuffle(int on, unsigned long long seed) {
    modes().shuffle_seed.store(seed);
    modes().shuffle.store(on != 0);
}

void cudahost_set_deferred(int on) {
    modes().deferred.store(on != 0);
    if (!on) streams().drain_all();
}

void cudahost_set_serial(int on) { modes().serial.store(on != 0); }

void cudahost_set_protect_device_memory(int on) { set_device_protection(on != 0); }

int cudahost_library_pointer(const void* p, size_t bytes) {
    if (bytes == 0) return 0;
    return device_contains(p, bytes) ? 0 : static_cast<int>(cudaErrorIllegalAddress);
}

void cudahost_library_open(void) { open_device_memory(); }
void cudahost_library_close(void) { close_device_memory(); }

int cudahost_library_malloc(void** ptr, size_t bytes) {
    constexpr int slot = api_slot("cudaMalloc");
    if (int armed = apis().enter(slot); armed != 0) return fail(static_cast<cudaError_t>(armed));
    if (cudaError_t e = allocate(ptr, bytes); e != cudaSuccess) return fail(e);
    return 0;
}

void cudahost_library_free(void* ptr) {
    if (ptr != nullptr) device_release(ptr);
}

int cudahost_enter_api(const char* api) {
    if (api == nullptr) return 0;
    const int armed = apis().enter(apis().slot(api));
    if (armed != 0) fail(static_cast<cudaError_t>(armed));
    return armed;
}

}  // extern "C"
