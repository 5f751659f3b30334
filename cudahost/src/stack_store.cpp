// The store of fiber stacks (see stack_store.h).
#include "stack_store.h"

#include "internal.h"
#include "lock_order.h"

#include <sanitizer/asan_interface.h>

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <new>

namespace cudahost::detail {

namespace {

// Free stacks unused this long are unmapped, and so are the first stacks of
// threads that have started no launch for as long.
constexpr std::int64_t kIdleNs = 500'000'000;

constexpr std::uintptr_t kInUseBit = ThreadStacks::kInUseBit;

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

const std::size_t g_page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));

// A stack and its guard page. A forked child does not get it (its thread
// is not in the child, or runs no block at the fork): the fork copies none
// of the stacks' mappings, thousands of them at times, so that it costs no
// more beside barrier kernels than beside any other work.
void* map_stack() {
    void* p = mmap(nullptr, kStackBytes + g_page, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    if (mprotect(p, g_page, PROT_NONE) != 0 || madvise(p, kStackBytes + g_page, MADV_DONTFORK) != 0) {
        munmap(p, kStackBytes + g_page);
        return nullptr;
    }
    return p;
}

// Under AddressSanitizer a stack's shadow is cleared before it goes: frames
// of a fiber that was unwound or abandoned may leave redzone poison behind,
// and the same addresses may become another OS thread's stack once the
// mapping is gone, where stale poison would report an overflow that never
// happened.
void unmap_stack(void* base) {
    ASAN_UNPOISON_MEMORY_REGION(static_cast<char*>(base) + g_page, kStackBytes);
    munmap(base, kStackBytes + g_page);
}

// A stack in use that a forked child did not get. Under AddressSanitizer the
// child's shadow still holds what the frames of its fibers left there, which
// a mapping the child makes at those addresses must not meet.
void forget_in_child([[maybe_unused]] void* base) {
    ASAN_UNPOISON_MEMORY_REGION(static_cast<char*>(base) + g_page, kStackBytes);
}

// Whether the store records the further stacks each thread runs blocks on
// (Kept::more): only the sanitizer's shadow needs them, in a forked child.
// Under the sanitizer a fork also waits for the stacks being mapped or
// unmapped and for the store's thread to start, since the sanitizer's
// runtime does not survive a fork made while another thread starts (see
// the executor's launch gate); elsewhere it waits for none of them.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kRecordMore = true;
constexpr bool kForkWaitsForMappings = true;
#else
constexpr bool kRecordMore = false;
constexpr bool kForkWaitsForMappings = false;
#endif

using Kept = ThreadStacks::Kept;

class Store {
public:
    // A first stack for a thread that keeps none: a free one, or a new
    // mapping (never refused: the thread cannot run a block without one).
    // `slot` is where the thread keeps it between launches; it records the
    // stack as in use.
    void* take_first(Kept* slot) {
        {
            std::lock_guard<RankedMutex> lock(m_);
            if (std::find(slots_.begin(), slots_.end(), slot) == slots_.end()) slots_.push_back(slot);
            ++firsts_;
            if (trimmer_running_locked()) wake_trimmer_locked();
            if (!free_.empty()) {
                void* base = free_.back();
                free_.pop_back();
                slot->stack.store(reinterpret_cast<std::uintptr_t>(base) | kInUseBit, std::memory_order_relaxed);
                return base;
            }
            ++mapped_;
            ++pending_;
        }
        void* base = map_stack();
        std::lock_guard<RankedMutex> lock(m_);
        --pending_;
        if (base == nullptr) {
            --mapped_;
            --firsts_;
        } else {
            slot->stack.store(reinterpret_cast<std::uintptr_t>(base) | kInUseBit, std::memory_order_relaxed);
        }
        settled_locked();
        if (base == nullptr) throw std::bad_alloc();
        return base;
    }

    // `count` further stacks for the thread of `slot`, which holds its
    // first one, appended to `into`, when they fit now; false at once when
    // they do not (or cannot be mapped). `into` has room for them.
    bool take_more(std::size_t count, std::vector<void*>& into, Kept* slot) {
        const std::size_t all = host_map_count_limit() / 4;
        std::unique_lock<RankedMutex> lock(m_);
        const std::size_t reused = std::min(count, free_.size());
        const std::size_t fresh = count - reused;
        if (fresh > 0 && !fresh_fits_locked(fresh, all)) return false;
        if (kRecordMore) slot->more.reserve(slot->more.size() + count);
        mapped_ += fresh;
        pending_ += fresh;
        last_use_ = now_ns();
        if (trimmer_running_locked()) wake_trimmer_locked();
        for (std::size_t i = 0; i < reused; ++i) {
            into.push_back(free_.back());
            if (kRecordMore) slot->more.push_back(free_.back());
            free_.pop_back();
        }
        if (fresh == 0) return true;
        lock.unlock();
        std::size_t made = 0;
        for (; made < fresh; ++made) {
            void* base = map_stack();
            if (base == nullptr) break;
            into.push_back(base);
        }
        lock.lock();
        pending_ -= fresh;
        if (made < fresh) {
            // Back what was taken: no memory for this block.
            mapped_ -= fresh - made;
            if (kRecordMore) slot->more.resize(slot->more.size() - reused);
            for (std::size_t i = 0; i < reused + made; ++i) {
                free_.push_back(into.back());
                into.pop_back();
            }
        } else if (kRecordMore) {
            slot->more.insert(slot->more.end(), into.end() - static_cast<std::ptrdiff_t>(made), into.end());
        }
        settled_locked();
        return made == fresh;
    }

    // Gives back the further stacks of the thread of `slot`, all of them.
    // The store keeps them for the next blocks; its own thread unmaps them
    // once none has been taken or given back for kIdleNs (at once, while
    // that thread cannot start).
    void give_more(std::vector<void*>& stacks, Kept* slot) {
        std::vector<void*> unmap;
        {
            std::lock_guard<RankedMutex> lock(m_);
            if (kRecordMore) slot->more.clear();
            last_use_ = now_ns();
            if (trimmer_running_locked()) {
                wake_trimmer_locked();
                free_.insert(free_.end(), stacks.begin(), stacks.end());
            } else {
                unmapping_ += stacks.size();
                unmap.swap(stacks);
            }
        }
        stacks.clear();
        unmap_counted(unmap);
    }

    // A thread that ends: its first stack, kept in `slot`, goes.
    void forget(Kept* slot) {
        std::vector<void*> unmap;
        {
            NativeLock lock(m_);
            wait_for_fork_locked(lock);
            auto it = std::find(slots_.begin(), slots_.end(), slot);
            if (it == slots_.end()) return;
            slots_.erase(it);
            const std::uintptr_t kept = slot->stack.exchange(0);
            if (kept != 0 && (kept & kInUseBit) == 0) {
                unmap.push_back(reinterpret_cast<void*>(kept));
                ++unmapping_;
                --firsts_;
            }
        }
        unmap_counted(unmap);
    }

    std::size_t mapped() {
        std::lock_guard<RankedMutex> lock(m_);
        return mapped_;
    }

    void set_pool_threads(std::size_t threads) { pool_threads_.store(threads, std::memory_order_relaxed); }

    // The forking thread holds the lock from here until the fork is done.
    // It waits for no stack being mapped or unmapped outside the lock: the
    // child forgets every stack anyway, and those being unmapped do not come
    // with the fork (nor does a stack being mapped, unless the fork falls
    // between its mmap and its madvise: 516 KiB of address space the child
    // never uses). Under the sanitizer it does wait for them, and no mapping,
    // unmapping or start of the store's thread begins meanwhile that the
    // launch gate does not hold back already (a thread's end, the store's
    // thread).
    void prepare_fork() {
        NativeLock lock(m_);
        if (kForkWaitsForMappings) {
            ++fork_waiters_;
            settled_cv_.wait(lock.native(),
                             [&] { return pending_ == 0 && unmapping_ == 0 && trimmer_ != Trimmer::starting; });
        }
        lock.keep_locked();
    }

    void parent_after_fork() {
        if (kForkWaitsForMappings && --fork_waiters_ == 0) {
            fork_done_cv_.notify_all();
            trim_cv_.notify_all();
        }
        m_.unlock();
    }

    // Only the forking thread lives on in the child, and it runs no block.
    // No stack came with it (they are not copied at a fork): the store
    // forgets them all, the free ones, those that threads keep between
    // launches, those that threads the child does not have were running
    // blocks on (their first stacks and, under AddressSanitizer, the
    // further ones in their records)
    // and the forking thread's own kept one. The store's thread is gone: it
    // starts again when stacks are next taken or given back. Nothing is
    // allocated here.
    void child_after_fork() {
        free_.clear();
        for (Kept* slot : slots_) {
            // Only stacks in use hold frames (a stack is cleared when its
            // fiber ends).
            const std::uintptr_t first = slot->stack.load(std::memory_order_relaxed);
            if ((first & kInUseBit) != 0) {
                forget_in_child(reinterpret_cast<void*>(first & ~kInUseBit));
                for (void* base : slot->more) forget_in_child(base);
            }
            slot->stack.store(0, std::memory_order_relaxed);
            slot->more.clear();
        }
        slots_.clear();  // the forking thread's slot comes back with its next first stack
        firsts_ = 0;
        mapped_ = 0;
        pending_ = 0;
        unmapping_ = 0;
        fork_waiters_ = 0;
        trimmer_ = Trimmer::none;
        trimmer_asleep_ = false;
        new (&trim_cv_) std::condition_variable;
        new (&settled_cv_) std::condition_variable;
        new (&fork_done_cv_) std::condition_variable;
        m_.unlock();
    }

private:
    enum class Trimmer { none, starting, running, failed };

    // Whether `fresh` more stacks may be mapped: all stacks within a quarter
    // of the mapping limit (`all`, in stacks), with room kept for a first
    // stack of every pool thread, and under an address-space limit within
    // half of what the rest of the process leaves: the address space left
    // and what the stacks in it take now (not those still to be mapped, nor
    // those being unmapped).
    bool fresh_fits_locked(std::size_t fresh, std::size_t all) const {
        const std::size_t firsts = std::max(firsts_, pool_threads_.load(std::memory_order_relaxed));
        const std::size_t others = mapped_ - firsts_;
        if (firsts >= all || others + fresh > all - firsts) return false;
        const std::size_t left = host_address_space_left();
        if (left == std::numeric_limits<std::size_t>::max()) return true;
        const std::size_t span = kStackBytes + g_page;
        const std::size_t in_place = mapped_ - pending_ - unmapping_;
        return (mapped_ + fresh) * span <= (left + in_place * span) / 2;
    }

    // A mapping or unmapping outside the lock has ended: a fork that waits
    // for them may go on.
    void settled_locked() {
        if (fork_waiters_ > 0) settled_cv_.notify_all();
    }

    // Under the sanitizer, while a fork waits for the mappings in progress,
    // none begins.
    void wait_for_fork_locked(NativeLock& lock) {
        if (!kForkWaitsForMappings) return;
        while (fork_waiters_ > 0) fork_done_cv_.wait(lock.native());
    }

    // Whether the store's thread runs (or is starting), which starts it when
    // it does not. A thread that could not start is tried again kIdleNs
    // later; meanwhile stacks given back are unmapped at once.
    bool trimmer_running_locked() {
        if (trimmer_ == Trimmer::failed && now_ns() >= trimmer_failed_at_ + kIdleNs) trimmer_ = Trimmer::none;
        if (trimmer_ == Trimmer::none) {
            pthread_t handle;
            trimmer_ = Trimmer::starting;
            if (start_thread(&handle, &Store::trimmer_entry, this)) {
                pthread_detach(handle);
            } else {
                trimmer_ = Trimmer::failed;
                trimmer_failed_at_ = now_ns();
            }
        }
        return trimmer_ == Trimmer::running || trimmer_ == Trimmer::starting;
    }

    void wake_trimmer_locked() {
        if (trimmer_asleep_) {
            trimmer_asleep_ = false;
            trim_cv_.notify_one();
        }
    }

    static void* trimmer_entry(void* self) {
        static_cast<Store*>(self)->trim_when_idle();
        return nullptr;
    }

    // The store's own thread: unmaps the free stacks once none has been
    // taken or given back for kIdleNs, and takes back the first stacks of
    // threads that have started no launch for as long. With nothing kept
    // and no thread running blocks, it sleeps until stacks are taken again.
    // It never allocates: a thread's first allocation (or free) makes the C
    // library reserve a heap of 64 MiB for it.
    void trim_when_idle() {
        NativeLock lock(m_);
        trimmer_ = Trimmer::running;
        settled_locked();
        constexpr std::size_t kBatch = 64;
        void* batch[kBatch];
        for (;;) {
            if (kForkWaitsForMappings && fork_waiters_ > 0) {
                trim_cv_.wait(lock.native());  // woken once the fork is done
                continue;
            }
            const std::int64_t now = now_ns();
            std::int64_t due = std::numeric_limits<std::int64_t>::max();
            std::size_t taken = 0;
            std::size_t firsts = 0;
            if (!free_.empty()) {
                if (now >= last_use_ + kIdleNs) {
                    while (!free_.empty() && taken < kBatch) {
                        batch[taken++] = free_.back();
                        free_.pop_back();
                    }
                } else {
                    due = last_use_ + kIdleNs;
                }
            }
            for (Kept* slot : slots_) {
                if (taken == kBatch) break;
                std::uintptr_t base = slot->stack.load(std::memory_order_relaxed);
                if (base == 0) continue;
                const std::uint64_t uses = slot->uses.load(std::memory_order_relaxed);
                if ((base & kInUseBit) != 0 || uses != slot->seen_uses) {
                    // Running, or used since: idle from now at the earliest.
                    slot->seen_uses = uses;
                    slot->seen_at = now;
                    due = std::min(due, now + kIdleNs);
                } else if (now < slot->seen_at + kIdleNs) {
                    due = std::min(due, slot->seen_at + kIdleNs);
                } else if (slot->stack.compare_exchange_strong(base, 0, std::memory_order_acquire)) {
                    batch[taken++] = reinterpret_cast<void*>(base);
                    ++firsts;
                } else {
                    due = std::min(due, now + kIdleNs);  // taken by its thread just now
                }
            }
            if (taken > 0) {
                unmapping_ += taken;
                firsts_ -= firsts;
                lock.unlock();
                for (std::size_t i = 0; i < taken; ++i) unmap_stack(batch[i]);
                lock.lock();
                // Counted until they are gone.
                unmapping_ -= taken;
                mapped_ -= taken;
                settled_locked();
                continue;
            }
            if (due == std::numeric_limits<std::int64_t>::max()) {
                trimmer_asleep_ = true;
                trim_cv_.wait(lock.native());
                trimmer_asleep_ = false;
            } else {
                trim_cv_.wait_for(lock.native(), std::chrono::nanoseconds(due - now));
            }
        }
    }

    // Unmaps stacks already counted as being unmapped.
    void unmap_counted(const std::vector<void*>& unmap) {
        if (unmap.empty()) return;
        for (void* base : unmap) unmap_stack(base);
        std::lock_guard<RankedMutex> lock(m_);
        unmapping_ -= unmap.size();
        mapped_ -= unmap.size();
        settled_locked();
    }

    RankedMutex m_{LockRank::stack_store};
    std::condition_variable trim_cv_;
    std::condition_variable settled_cv_;    // what a fork waits on (under the sanitizer)
    std::condition_variable fork_done_cv_;  // what waits for that fork
    std::size_t fork_waiters_ = 0;
    Trimmer trimmer_ = Trimmer::none;
    std::int64_t trimmer_failed_at_ = 0;
    bool trimmer_asleep_ = false;  // until stacks are taken again
    std::int64_t last_use_ = 0;
    std::vector<void*> free_;
    std::vector<Kept*> slots_;   // of the threads that have taken a first stack
    std::size_t mapped_ = 0;     // mapped in all: free, kept and held by threads
    std::size_t firsts_ = 0;     // of those, threads' first stacks, held or kept
    std::size_t pending_ = 0;    // of those, still to be mapped
    std::size_t unmapping_ = 0;  // and being unmapped
    std::atomic<std::size_t> pool_threads_{1};
};

// Never destroyed: threads may still give stacks back while the process
// exits.
Store& store() {
    static Store* s = new Store;
    return *s;
}

}  // namespace

const std::size_t g_stack_page = g_page;

__thread ThreadStacks* t_stacks = nullptr;

ThreadStacks& make_thread_stacks() {
    thread_local ThreadStacks stacks;
    t_stacks = &stacks;
    return stacks;
}

bool start_thread(pthread_t* handle, void* (*entry)(void*), void* arg) {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    pthread_attr_t attr;
    const bool made = pthread_attr_init(&attr) == 0;
    const bool sized = made && pthread_attr_setstacksize(&attr, kThreadStackBytes) == 0;
    const bool started = pthread_create(handle, sized ? &attr : nullptr, entry, arg) == 0;
    if (made) pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return started;
}

ThreadStacks::ThreadStacks() = default;

ThreadStacks::~ThreadStacks() {
    release();
    store().forget(&kept_);
    t_stacks = nullptr;
}

// The thread holds no free stack: its first one, or all that its block can
// need.
char* ThreadStacks::take_more(std::size_t block_threads) {
    if (held_ == 0) {
        if (idle_.capacity() == 0) idle_.reserve(1);
        // The stack kept since the last launch, unless the store's thread
        // takes it back first.
        std::uintptr_t kept = kept_.stack.load(std::memory_order_relaxed);
        while (kept != 0 && !kept_.stack.compare_exchange_weak(kept, kept | kInUseBit, std::memory_order_acquire)) {
        }
        void* base = kept != 0 ? reinterpret_cast<void*>(kept & ~kInUseBit) : store().take_first(&kept_);
        held_ = 1;
        first_base_ = static_cast<char*>(base);
        return first_base_;
    }
    if (refused_) return nullptr;
    const std::size_t want = std::max(block_threads, held_ + 1);
    idle_.reserve(want);  // put() adds to it and must not fail
    if (!store().take_more(want - held_, idle_, &kept_)) {
        refused_ = true;
        return nullptr;
    }
    held_ = want;
    char* base = static_cast<char*>(idle_.back());
    idle_.pop_back();
    return base;
}

void ThreadStacks::forget_in_child() {
    idle_.clear();
    held_ = 0;
    first_base_ = nullptr;
    refused_ = false;
}

void ThreadStacks::release() {
    refused_ = false;
    if (held_ == 0) return;
    // The first stack stays (the store records the others as the further
    // ones); every fiber has finished, so all of them are in idle_.
    if (held_ > 1) {
        const auto first = std::find(idle_.begin(), idle_.end(), first_base_);
        if (first != idle_.end()) std::swap(*first, idle_.back());
    }
    first_base_ = static_cast<char*>(idle_.back());
    idle_.pop_back();
    if (held_ > 1) store().give_more(idle_, &kept_);
    kept_.uses.store(kept_.uses.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    kept_.stack.store(reinterpret_cast<std::uintptr_t>(first_base_), std::memory_order_release);
    held_ = 0;
    first_base_ = nullptr;
}

std::size_t mapped_stacks() { return store().mapped(); }

void set_pool_threads(std::size_t threads) { store().set_pool_threads(threads); }

void stacks_made_at_load() { store(); }

void stacks_prepare_fork() { store().prepare_fork(); }

void stacks_after_fork_in_parent() { store().parent_after_fork(); }

void stacks_after_fork_in_child() {
    store().child_after_fork();
    if (t_stacks != nullptr) t_stacks->forget_in_child();
}

}  // namespace cudahost::detail
