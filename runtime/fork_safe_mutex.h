// A mutex that a forked child can reason about.
//
// After fork() only the forking thread lives on in the child: a std::mutex
// that another thread held at that moment stays locked for good, and a
// child that takes it waits forever. ForkSafeMutex records its holder as a
// thread number (thread_local, from a process-wide counter; the forking
// thread keeps its number in the child), and a handler that runs in every
// forked child notes the forking thread's number and how many numbers had
// been given out: a holder numbered before the fork, other than the forking
// thread, is a thread this process does not have. So a caller tells apart a
// free mutex, one it holds itself, one a live thread holds (worth waiting
// for) and one lost at a fork (never released).
//
// Waiting is a futex wait on a 32-bit word of the mutex itself: no
// user-space lock is taken, so nothing of a wait in progress survives a
// fork half-made. Plain C++17 on Linux, with no dependency on the device or
// on Python: callers that hold the interpreter lock try first and wait with
// it released.
#pragma once

#include <atomic>
#include <cstdint>

namespace orbelix::cuda {

// The calling thread's number: never 0, unique among the threads of the
// process, kept across a fork by the forking thread.
std::uint64_t this_thread_number() noexcept;

class ForkSafeMutex {
public:
    // Who holds the mutex, as the calling thread sees it.
    enum class Holder {
        none,         // free
        this_thread,  // the calling thread (a re-entry)
        live_thread,  // another thread of this process: it will release it
        lost_thread,  // a thread that was not copied by a fork: never released
    };

    constexpr ForkSafeMutex() noexcept = default;
    ForkSafeMutex(const ForkSafeMutex&) = delete;
    ForkSafeMutex& operator=(const ForkSafeMutex&) = delete;

    Holder holder() const noexcept;
    // Takes the mutex when it is free and returns Holder::none; otherwise
    // takes nothing and returns who holds it.
    Holder try_lock() noexcept;
    // Takes the mutex, waiting while a live thread holds it, and returns
    // Holder::none; returns this_thread or lost_thread at once, without
    // taking it.
    Holder lock() noexcept;
    // Takes the mutex from a holder lost at a fork; false (taking nothing)
    // when the holder is not lost, e.g. another thread took it over first.
    bool take_from_lost() noexcept;
    // Takes the mutex, waiting while a live thread holds it and taking it
    // over from a lost holder; true when it came from a lost holder, whose
    // update of what the mutex guards may be half-made. For callers that
    // never hold the mutex already (a re-entry terminates the process).
    bool lock_replacing_lost() noexcept;
    // Releases the mutex the calling thread holds and wakes its waiters.
    void unlock() noexcept;

private:
    std::atomic<std::uint64_t> owner_{0};     // the holder's thread number; 0 when free
    std::atomic<std::uint32_t> released_{0};  // futex word: counts releases
    std::atomic<std::uint32_t> waiters_{0};   // threads in a futex wait (or about to be)
};

}  // namespace orbelix::cuda
