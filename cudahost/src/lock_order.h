// The locks of the stand-in and the one order in which they nest.
//
// A fork takes every lock that a thread the child does not have could hold
// (see runtime.cpp), in this order: were any code path to take them in
// another order, a fork could wait for ever for a lock whose holder waits
// for one the fork already holds. Every lock below is a RankedMutex, which
// checks the order on every acquisition, in every build: a thread that takes
// a lock while it holds one of the same or a later rank stops the process
// with a message that names both, at once, instead of deadlocking some day
// against a fork. The fork's own preparation takes every lock of a rank at
// once (all the streams' queues), which it alone may do.
//
// A drain of a stream holds its lock while it runs the stream's work, which
// takes any of the others: that lock comes first, and a fork never takes it
// (the child renews the drain locks instead: the work a drain was running on
// another thread at the fork is lost with that thread).
#pragma once

#include <cstdint>
#include <mutex>
#include <new>

namespace cudahost::detail {

enum class LockRank : unsigned {
    stream_drain,      // a stream's drain (held while its work runs)
    stream_registry,   // the set of live streams
    stream_queue,      // a stream's queue of work
    launch_gate,       // launches in flight (builds with AddressSanitizer)
    pool,              // the worker pool, as launches find it
    module_tls,        // the modules of the kernels launched so far
    stack_store,       // the fiber stacks
    host_memory,       // what the host can give the device
    device_memory,     // device allocations and their protection
    api_names,         // the names of the call counters
    api_armed,         // failures armed through the hooks
    launch_log,        // the launch log
    kernel_limits,     // names without a resource row, said once
    count
};

// The lock-order check, per thread: the ranks held, one bit each (a thread
// holds at most one lock of a rank, but for the fork's preparation, which
// counts the streams' queues as one). The default TLS model of a shared
// library: the library takes none of the static TLS block that the process
// reserves for its start-up libraries, so it loads (with dlopen, as Python
// loads a module) after any other library that took that block.
extern __thread std::uint32_t t_lock_ranks_held;

// Says which lock was taken against the order, and stops the process.
[[noreturn]] void lock_order_broken(unsigned taken, std::uint32_t held);

// `rank` is about to be taken (checked first), or has been released.
inline void lock_order_acquire(LockRank rank) {
    const auto r = static_cast<unsigned>(rank);
    const std::uint32_t held = t_lock_ranks_held;
    if (__builtin_expect((held >> r) != 0, 0)) lock_order_broken(r, held);
    t_lock_ranks_held = held | (std::uint32_t{1} << r);
}
inline void lock_order_release(LockRank rank) noexcept {
    t_lock_ranks_held &= ~(std::uint32_t{1} << static_cast<unsigned>(rank));
}

class RankedMutex {
public:
    explicit constexpr RankedMutex(LockRank rank) noexcept : rank_(rank) {}
    RankedMutex(const RankedMutex&) = delete;
    RankedMutex& operator=(const RankedMutex&) = delete;

    void lock() {
        lock_order_acquire(rank_);
        m_.lock();
    }
    bool try_lock() {
        lock_order_acquire(rank_);
        if (m_.try_lock()) return true;
        lock_order_release(rank_);
        return false;
    }
    void unlock() noexcept {
        m_.unlock();
        lock_order_release(rank_);
    }

    // For a condition variable's wait, which releases and takes the mutex
    // again while the thread still counts as its holder.
    std::mutex& native() noexcept { return m_; }

    // In a forked child: a lock that a thread the child does not have held
    // at the fork (never one the forking thread holds) is made anew, free.
    void renew_in_child() noexcept { new (&m_) std::mutex; }

    LockRank rank() const noexcept { return rank_; }

private:
    std::mutex m_;
    const LockRank rank_;
};

// A lock of a RankedMutex through its native mutex, for a condition
// variable (std::condition_variable waits on a std::unique_lock<std::mutex>
// alone), with the order check of RankedMutex.
class NativeLock {
public:
    explicit NativeLock(RankedMutex& m) : m_(m), lock_(m.native(), std::defer_lock) { lock(); }
    ~NativeLock() {
        if (lock_.owns_lock()) unlock();
    }
    NativeLock(const NativeLock&) = delete;
    NativeLock& operator=(const NativeLock&) = delete;

    void lock() {
        lock_order_acquire(m_.rank());
        lock_.lock();
    }
    void unlock() noexcept {
        lock_.unlock();
        lock_order_release(m_.rank());
    }
    // What a condition variable waits on.
    std::unique_lock<std::mutex>& native() noexcept { return lock_; }
    // The mutex stays locked past this object (a fork's preparation).
    void keep_locked() noexcept { lock_.release(); }

private:
    RankedMutex& m_;
    std::unique_lock<std::mutex> lock_;
};

}  // namespace cudahost::detail
