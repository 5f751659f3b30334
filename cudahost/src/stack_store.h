// Fiber stacks of the threads that run blocks.
//
// A block's threads run on fibers, and a thread that waits at a barrier
// keeps its fiber, and so its stack, until the block goes on: a block of n
// threads with barriers can hold n stacks at once. Each stack is a mapping of
// its own with a PROT_NONE page below it, so that an overflowing thread
// faults instead of writing into a neighbour's frames: two of the kernel's
// mappings per stack, whose number the kernel bounds (vm.max_map_count), and
// 516 KiB of address space, which ulimit -v bounds.
//
// The stacks come from one store for the process. A thread that runs blocks
// takes its first stack from it, and keeps it between launches. When a block
// needs more (one of its threads waits at a barrier), the thread asks at once
// for all the block can need: the store grants them only while the stacks of
// all threads number no more than a quarter of the mapping limit (two
// mappings each: half of the mappings the kernel allows) and take no more
// than half of the address space that the rest of the process leaves, and
// otherwise refuses at once; the block then runs its threads on the one
// stack it has (see the executor), and the thread asks again at its next
// launch. Nothing ever waits for a stack. A thread gives its
// further stacks back when it leaves the blocks of a launch; the store keeps
// them for later blocks, and its own thread unmaps them, and takes back the
// first stacks of idle threads, once they have not been used for half a
// second.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace cudahost::detail {

// The usable bytes of a fiber stack (above its guard page).
constexpr std::size_t kStackBytes = 512 * 1024;
// The stack of a thread of our own (a pool worker runs the scheduler of its
// blocks there; their threads run on fiber stacks).
constexpr std::size_t kThreadStackBytes = 256 * 1024;

// The page size, which is also the size of a stack's guard page.
extern const std::size_t g_stack_page;
inline std::size_t stack_page() { return g_stack_page; }

// Starts a thread of our own: a stack of kThreadStackBytes, and every
// asynchronous signal blocked, so that signals keep going to the host's
// threads (Python handles them on its main thread). False when it cannot
// start.
bool start_thread(pthread_t* handle, void* (*entry)(void*), void* arg);

// The fiber stacks of the calling thread, each given by its base (the guard
// page; the stack proper is the kStackBytes above it).
class ThreadStacks {
public:
    ThreadStacks();
    ~ThreadStacks();
    ThreadStacks(const ThreadStacks&) = delete;
    ThreadStacks& operator=(const ThreadStacks&) = delete;

    // A stack for a new fiber of a block of `block_threads` threads: a free
    // one of the thread's; its first when it holds none (throws
    // std::bad_alloc when none can be mapped); when all it holds are in use,
    // all that the block can need at once, or null when the store refuses
    // them. After a refusal the thread asks no more until it leaves the
    // launch's blocks.
    char* take(std::size_t block_threads) {
        if (idle_.empty()) return take_more(block_threads);
        char* base = static_cast<char*>(idle_.back());
        idle_.pop_back();
        return base;
    }
    // The stack of a finished fiber is free again (never fails).
    void put(char* base) noexcept { idle_.push_back(base); }
    // The thread's first stack, while it holds it.
    char* first() const { return first_base_; }
    // How many stacks the thread holds.
    std::size_t held() const { return held_; }
    // The thread leaves the blocks of a launch (no fiber of it runs): it
    // keeps its first stack and gives the others back.
    void release();
    // In a forked child, the forking thread holds no stack (none came with
    // the fork), whatever it held when it forked between two blocks of its
    // launch (from a signal handler).
    void forget_in_child();

    // The stacks a thread holds, as the store sees them. `stack` is its
    // first stack: null (none), the stack's base while the thread keeps it
    // between launches, or the base with its lowest bit set (kInUseBit)
    // while the thread runs blocks on it; `uses` counts the launches it
    // served. The store's thread reads both, and takes a stack kept too
    // long. Under AddressSanitizer, `more` holds the further stacks the
    // store granted the thread for the launch it runs (under the store's
    // lock): a forked child, which does not have the thread, clears the
    // shadow their frames left (other builds keep it empty).
    struct alignas(64) Kept {
        std::atomic<std::uintptr_t> stack{0};
        std::atomic<std::uint64_t> uses{0};
        // The store's own record (under its lock): the uses it saw last, and
        // when (steady clock, ns); the further stacks.
        std::uint64_t seen_uses = 0;
        std::int64_t seen_at = 0;
        std::vector<void*> more;
    };
    static constexpr std::uintptr_t kInUseBit = 1;

private:
    char* take_more(std::size_t block_threads);

    std::vector<void*> idle_;     // held and free for the next fiber
    std::size_t held_ = 0;        // held in all, the first one included
    char* first_base_ = nullptr;  // the first one, while held
    bool refused_ = false;        // the store refused further stacks in this launch
    Kept kept_;
};

// The calling thread's stacks (made at its first use, gone with the thread).
extern __thread ThreadStacks* t_stacks;
ThreadStacks& make_thread_stacks();
inline ThreadStacks& thread_stacks() {
    ThreadStacks* stacks = t_stacks;
    return stacks != nullptr ? *stacks : make_thread_stacks();
}

// Stacks mapped now: held by threads, kept for them, or free in the store.
std::size_t mapped_stacks();

// The threads of the worker pool, the launching thread included; the store
// keeps room for their first stacks.
void set_pool_threads(std::size_t threads);

// Around a fork (in this order, after the pool's own preparation): the
// store's lock, held for its list operations only (under AddressSanitizer
// the fork also waits until no stack is being mapped or unmapped and no
// thread of the store's is half-started, waits of a few system calls). The
// child holds no stack: a fork copies none (the forking thread runs no
// block), and the store forgets those of every thread, kept, free or in use
// by a thread the child does not have, and those being mapped or unmapped;
// its own thread is not running in the child. Both start again at the
// child's first launch.
void stacks_made_at_load();
void stacks_prepare_fork();
void stacks_after_fork_in_parent();
void stacks_after_fork_in_child();

}  // namespace cudahost::detail
