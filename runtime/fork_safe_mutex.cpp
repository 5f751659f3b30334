#include "runtime/fork_safe_mutex.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <exception>

namespace orbelix::cuda {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "the futex word must be a plain 32-bit word");

namespace {

// All constant-initialised: nothing here has a guard that a fork could
// leave half-set.
std::atomic<std::uint64_t> numbers_given{0};
thread_local std::uint64_t thread_number = 0;

// What this process knows of the fork that made it (both 0 in a process
// that did not come from a fork since the library loaded): the forking
// thread's number and the count of numbers given out at that moment.
std::atomic<std::uint64_t> forking_thread{0};
std::atomic<std::uint64_t> numbered_before_fork{0};

// Runs in the child of every fork, on the forking thread, before fork()
// returns there. Threads numbered before this fork, other than the forking
// thread, are not in the child; that includes every thread an earlier fork
// already left behind.
void note_fork_in_child() {
    forking_thread.store(thread_number, std::memory_order_relaxed);
    numbered_before_fork.store(numbers_given.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

// Registered when the library loads, before any thread can hold a mutex.
[[maybe_unused]] const int fork_handler_registered = pthread_atfork(nullptr, nullptr, &note_fork_in_child);

bool lost(std::uint64_t owner) noexcept {
    return owner <= numbered_before_fork.load(std::memory_order_relaxed) &&
           owner != forking_thread.load(std::memory_order_relaxed);
}

ForkSafeMutex::Holder classify(std::uint64_t owner, std::uint64_t self) noexcept {
    if (owner == 0) {
        return ForkSafeMutex::Holder::none;
    }
    if (owner == self) {
        return ForkSafeMutex::Holder::this_thread;
    }
    return lost(owner) ? ForkSafeMutex::Holder::lost_thread : ForkSafeMutex::Holder::live_thread;
}

void futex_wait(std::atomic<std::uint32_t>* word, std::uint32_t seen) noexcept {
    // Returns at once when the word no longer holds `seen`; a signal or a
    // spurious wake-up returns too: the caller looks again.
    (void)syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}

void futex_wake_all(std::atomic<std::uint32_t>* word) noexcept {
    (void)syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr,
                  0);
}

}  // namespace

std::uint64_t this_thread_number() noexcept {
    if (thread_number == 0) {
        thread_number = numbers_given.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    return thread_number;
}

ForkSafeMutex::Holder ForkSafeMutex::holder() const noexcept {
    return classify(owner_.load(std::memory_order_acquire), this_thread_number());
}

ForkSafeMutex::Holder ForkSafeMutex::try_lock() noexcept {
    const std::uint64_t self = this_thread_number();
    std::uint64_t owner = 0;
    if (owner_.compare_exchange_strong(owner, self, std::memory_order_acquire, std::memory_order_acquire)) {
        return Holder::none;
    }
    return classify(owner, self);
}

ForkSafeMutex::Holder ForkSafeMutex::lock() noexcept {
    const std::uint64_t self = this_thread_number();
    for (;;) {
        std::uint64_t owner = 0;
        if (owner_.compare_exchange_strong(owner, self, std::memory_order_acquire, std::memory_order_acquire)) {
            return Holder::none;
        }
        const Holder seen = classify(owner, self);
        if (seen != Holder::live_thread) {
            return seen;
        }
        // Counted as a waiter before the word is read: unlock() either sees
        // the count and wakes, or released the mutex before the word was
        // read, and then the owner check below sees it free.
        waiters_.fetch_add(1, std::memory_order_seq_cst);
        const std::uint32_t released = released_.load(std::memory_order_seq_cst);
        if (owner_.load(std::memory_order_seq_cst) == owner) {
            futex_wait(&released_, released);
        }
        waiters_.fetch_sub(1, std::memory_order_seq_cst);
    }
}

bool ForkSafeMutex::take_from_lost() noexcept {
    const std::uint64_t self = this_thread_number();
    std::uint64_t owner = owner_.load(std::memory_order_acquire);
    return owner != 0 && owner != self && lost(owner) &&
           owner_.compare_exchange_strong(owner, self, std::memory_order_acquire, std::memory_order_acquire);
}

bool ForkSafeMutex::lock_replacing_lost() noexcept {
    for (;;) {
        const Holder seen = lock();
        if (seen == Holder::none) {
            return false;
        }
        if (seen == Holder::this_thread) {
            std::terminate();  // a re-entry: waiting would never end
        }
        if (seen == Holder::lost_thread && take_from_lost()) {
            return true;
        }
        // Another thread took it over from the lost holder first: wait for
        // that one like any live holder.
    }
}

void ForkSafeMutex::unlock() noexcept {
    owner_.store(0, std::memory_order_seq_cst);
    released_.fetch_add(1, std::memory_order_seq_cst);
    if (waiters_.load(std::memory_order_seq_cst) != 0) {
        futex_wake_all(&released_);
    }
}

}  // namespace orbelix::cuda
