// Execution of kernel launches on the CPU.
//
// Blocks of a launch are spread over a lazily started pool of worker
// threads (one per hardware thread, the launching thread included). A block
// runs entirely on one OS thread; its GPU threads run on fibers with pooled,
// guarded stacks. A fiber runs thread after thread of the block as long as
// none of them reaches a barrier; a thread that does suspends with its fiber
// and the next thread starts on a new one. When every thread that has not
// exited waits at the barrier, all of them resume.
#include "internal.h"

#include <boost/context/fiber.hpp>
#include <sanitizer/asan_interface.h>

#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <numeric>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

__thread uint3 threadIdx;
__thread uint3 blockIdx;
__thread dim3 blockDim;
__thread dim3 gridDim;

namespace cudahost::detail {
namespace {

namespace ctx = boost::context;

// ---------------------------------------------------------------------------
// Fiber stacks. A block's threads run on fibers, and every thread of a block
// that waits at a barrier keeps its fiber, and so its stack, until the block
// is released: a block of n threads with barriers holds up to n stacks at
// once. Each stack is a mapping of its own with a PROT_NONE page below it, so
// that an overflowing thread faults instead of writing into the stack of a
// neighbour: two of the kernel's mappings per stack, whose number the kernel
// bounds (vm.max_map_count), and 516 KiB of address space, which ulimit -v
// bounds. The top of each stack is offset by a different multiple of a cache
// line so that the hot frames of many suspended threads do not all fall into
// the same cache sets.
//
// The stacks live in one store for the process. A thread that runs blocks
// takes its first stack from it (and keeps it between launches), and when a
// block needs more (a thread waits at a barrier), all the block can need at
// once: up to its thread count. These further stacks are granted within a
// budget, so that the stacks of all threads together stay within a quarter
// of the mapping limit and within half of the address space that the rest of
// the process leaves; a block whose stacks are not to be had waits until
// other blocks give theirs back, in the order the blocks asked. A block that
// could not have them even then runs its threads on the one stack it holds:
// a thread that waits at a barrier copies its frames aside, and back before
// it goes on (slower, and a launch then fails with no memory only when the
// copies cannot be allocated). A thread gives its further stacks back when it
// has no more blocks of a launch to run; the store keeps them for the next
// launches, and its own thread unmaps them, and takes back the first stacks
// of idle threads, once they have not been used for half a second.
//
// Under AddressSanitizer a stack's shadow is cleared whenever the stack
// leaves a fiber: frames of a fiber that was unwound or abandoned may leave
// redzone poison behind, and once the stack is unmapped the same addresses
// may become another OS thread's stack, where stale poison would report an
// overflow that never happened.
// ---------------------------------------------------------------------------
constexpr std::size_t kStackBytes = 512 * 1024;
// Stacks a thread may take beyond the budget for its first one: the pool's
// threads, and this many host threads launching at the same time.
constexpr std::size_t kHostThreadAllowance = 64;
// Free stacks unused this long are unmapped.
constexpr auto kIdleStacks = std::chrono::milliseconds(500);
// The stack of a thread of our own (a worker runs the scheduler of its
// blocks there; their threads run on fiber stacks).
constexpr std::size_t kThreadStackBytes = 256 * 1024;

// What a worker takes of the address space: its own stack, its first fiber
// stack (each with a guard page) and the heap that the C library reserves
// for a thread's first allocation (64 MiB on 64-bit glibc, which shared
// memory, a thread-local block of the kernel's module, needs at once).
constexpr std::size_t kWorkerBytes = kThreadStackBytes + kStackBytes + (std::size_t{64} << 20) + (2 << 12);

// The threads of the pool (its workers and the launching thread).
std::atomic<std::size_t> g_pool_threads{1};

// Starts a thread of our own: a small stack, and every asynchronous signal
// blocked, so that signals keep going to the host's threads (Python handles
// them on its main thread). False when it cannot start.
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

// A thread's first stack, kept for its next launch while it runs none; the
// store's thread takes it back once it has been idle for kIdleStacks.
// `stack` is null (none kept), kInUse (the thread runs blocks on it) or the
// stack kept; `uses` counts the launches it served.
struct alignas(64) FirstStack {
    std::atomic<void*> stack{nullptr};
    std::atomic<std::uint64_t> uses{0};
    // The store's thread's own record (under the store's lock): the count of
    // uses it saw last, and when.
    std::uint64_t seen_uses = 0;
    std::chrono::steady_clock::time_point seen_at;
};
void* const kInUse = reinterpret_cast<void*>(std::uintptr_t{1});

class StackStore {
public:
    static StackStore& instance() {
        static StackStore* s = new StackStore;
        return *s;
    }

    // A first stack for a thread whose own was taken back (or that never
    // had one): a free one, or a new mapping. `slot` is where the thread
    // keeps it between launches.
    void* take_first(FirstStack* slot) {
        {
            std::lock_guard<std::mutex> lock(*m_);
            if (std::find(slots_.begin(), slots_.end(), slot) == slots_.end()) slots_.push_back(slot);
            if (trimmer_running_locked()) wake_trimmer_locked();
            if (!free_.empty()) {
                void* base = free_.back();
                free_.pop_back();
                return base;
            }
            ++mapped_;
            ++pending_;
        }
        void* base = map_stack();
        std::lock_guard<std::mutex> lock(*m_);
        --pending_;
        if (base == nullptr) {
            --mapped_;
            throw std::bad_alloc();
        }
        return base;
    }

    // `count` further stacks for a thread that holds its first one, appended
    // to `into`. Waits while other threads hold what it needs; false when
    // they cannot be had even once those are back (or cannot be mapped).
    bool take_more(std::size_t count, std::vector<void*>& into) {
        std::unique_lock<std::mutex> lock(*m_);
        const std::uint64_t ticket = next_ticket_++;
        cv_->wait(lock, [&] { return serving_ == ticket; });
        wake_trimmer_locked();
        std::size_t reused = 0;
        std::size_t fresh = 0;
        bool granted = false;
        for (;;) {
            const std::size_t cap = more_cap();
            if (count > cap) break;
            if (more_ + count <= cap) {
                reused = std::min(count, free_.size());
                fresh = count - reused;
                if (fresh == 0 || fresh_fits(fresh)) {
                    granted = true;
                    break;
                }
            }
            // Only threads holding further stacks give stacks back (they
            // never wait for more): without them, nothing is to come.
            if (more_ == 0) break;
            cv_->wait(lock);
        }
        ++serving_;
        cv_->notify_all();
        if (!granted) return false;
        more_ += count;
        mapped_ += fresh;
        pending_ += fresh;
        last_use_ = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < reused; ++i) {
            into.push_back(free_.back());
            free_.pop_back();
        }
        lock.unlock();
        if (fresh == 0) return true;
        std::size_t made = 0;
        for (; made < fresh; ++made) {
            void* base = map_stack();
            if (base == nullptr) break;
            into.push_back(base);
        }
        lock.lock();
        pending_ -= fresh;
        if (made < fresh) {
            // Back what was taken, and no memory for this block.
            mapped_ -= fresh - made;
            more_ -= count;
            for (std::size_t i = 0; i < reused + made; ++i) {
                free_.push_back(into.back());
                into.pop_back();
            }
            cv_->notify_all();
            return false;
        }
        return true;
    }

    // Gives back further stacks. The store keeps them for the next blocks;
    // its own thread unmaps them once none has been taken or given back for
    // kIdleStacks (at once, when that thread cannot start).
    void give_more(std::vector<void*>& stacks) {
        std::vector<void*> unmap;
        {
            std::lock_guard<std::mutex> lock(*m_);
            more_ -= stacks.size();
            last_use_ = std::chrono::steady_clock::now();
            if (trimmer_running_locked()) {
                wake_trimmer_locked();
                free_.insert(free_.end(), stacks.begin(), stacks.end());
            } else {
                unmapping_ += stacks.size();
                unmap.swap(stacks);
            }
            cv_->notify_all();
        }
        stacks.clear();
        unmap_counted(unmap);
    }

    // A thread that ends: its first stack, kept in `slot`, goes.
    void forget(FirstStack* slot) {
        std::vector<void*> unmap;
        {
            std::lock_guard<std::mutex> lock(*m_);
            auto it = std::find(slots_.begin(), slots_.end(), slot);
            if (it == slots_.end()) return;
            slots_.erase(it);
            void* base = slot->stack.exchange(nullptr);
            if (base != nullptr && base != kInUse) {
                unmap.push_back(base);
                ++unmapping_;
            }
        }
        unmap_counted(unmap);
    }

    std::size_t mapped() {
        std::lock_guard<std::mutex> lock(*m_);
        return mapped_;
    }

    std::size_t page() const { return page_; }

    // In a forked child only the forking thread lives on, and it runs no
    // block: the free stacks and its own first one are still there, the
    // others are lost to it.
    void forget_other_threads(FirstStack* own) {
        m_ = new std::mutex;
        cv_ = new std::condition_variable;
        trim_cv_ = new std::condition_variable;
        trimmer_ = Trimmer::none;
        trimmer_asleep_ = false;
        const bool kept = std::find(slots_.begin(), slots_.end(), own) != slots_.end();
        slots_.clear();
        if (kept) slots_.push_back(own);
        void* own_stack = kept ? own->stack.load() : nullptr;
        mapped_ = free_.size() + (own_stack != nullptr && own_stack != kInUse ? 1 : 0);
        pending_ = 0;
        unmapping_ = 0;
        more_ = 0;
        serving_ = next_ticket_;
    }

private:
    StackStore() : page_(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))) {}

    enum class Trimmer { none, running, failed };

    bool trimmer_running_locked() {
        if (trimmer_ == Trimmer::none) {
            pthread_t handle;
            trimmer_ = start_thread(&handle, &StackStore::trimmer_entry, this) ? Trimmer::running : Trimmer::failed;
            if (trimmer_ == Trimmer::running) pthread_detach(handle);
        }
        return trimmer_ == Trimmer::running;
    }

    void wake_trimmer_locked() {
        if (trimmer_asleep_) {
            trimmer_asleep_ = false;
            trim_cv_->notify_one();
        }
    }

    static void* trimmer_entry(void* self) {
        static_cast<StackStore*>(self)->trim_when_idle();
        return nullptr;
    }

    // The store's own thread: unmaps the free stacks once none has been
    // taken or given back for kIdleStacks, and takes back the first stacks
    // of threads that have started no launch for as long. With nothing kept
    // and no thread running blocks, it sleeps until stacks are taken again
    // (a thread that has kept none takes its first from the store). It never
    // allocates: a thread's first allocation (or free) makes the C library
    // reserve a heap of 64 MiB for it.
    void trim_when_idle() {
        std::unique_lock<std::mutex> lock(*m_);
        std::condition_variable* cv = trim_cv_;
        using clock = std::chrono::steady_clock;
        constexpr std::size_t kBatch = 64;
        void* batch[kBatch];
        for (;;) {
            const clock::time_point now = clock::now();
            clock::time_point due = clock::time_point::max();
            std::size_t taken = 0;
            if (!free_.empty()) {
                if (now >= last_use_ + kIdleStacks) {
                    while (!free_.empty() && taken < kBatch) {
                        batch[taken++] = free_.back();
                        free_.pop_back();
                    }
                } else {
                    due = last_use_ + kIdleStacks;
                }
            }
            for (FirstStack* slot : slots_) {
                if (taken == kBatch) break;
                void* base = slot->stack.load(std::memory_order_relaxed);
                if (base == nullptr) continue;
                const std::uint64_t uses = slot->uses.load(std::memory_order_relaxed);
                if (base == kInUse || uses != slot->seen_uses) {
                    // Running, or used since: idle from now at the earliest.
                    slot->seen_uses = uses;
                    slot->seen_at = now;
                    due = std::min(due, now + kIdleStacks);
                } else if (now < slot->seen_at + kIdleStacks) {
                    due = std::min(due, slot->seen_at + kIdleStacks);
                } else if (slot->stack.compare_exchange_strong(base, nullptr, std::memory_order_acquire)) {
                    batch[taken++] = base;
                } else {
                    due = std::min(due, now + kIdleStacks);  // taken by its thread just now
                }
            }
            if (taken > 0) {
                unmapping_ += taken;
                lock.unlock();
                for (std::size_t i = 0; i < taken; ++i) unmap_stack(batch[i]);
                lock.lock();
                // Counted until they are gone.
                unmapping_ -= taken;
                mapped_ -= taken;
                continue;
            }
            if (due == clock::time_point::max()) {
                trimmer_asleep_ = true;
                cv->wait(lock);
                trimmer_asleep_ = false;
            } else {
                cv->wait_until(lock, due);
            }
        }
    }

    // Unmaps stacks already counted as being unmapped.
    void unmap_counted(const std::vector<void*>& unmap) {
        if (unmap.empty()) return;
        for (void* base : unmap) unmap_stack(base);
        std::lock_guard<std::mutex> lock(*m_);
        unmapping_ -= unmap.size();
        mapped_ -= unmap.size();
    }

    // The further stacks all threads may hold together: a quarter of the
    // mapping limit in stacks (half of it in mappings), less an allowance
    // for each thread's first stack.
    std::size_t more_cap() const {
        const std::size_t all = host_map_count_limit() / 4;
        const std::size_t firsts = std::min(all / 2, g_pool_threads.load(std::memory_order_relaxed) +
                                                         kHostThreadAllowance);
        return all - firsts;
    }

    // Under an address-space limit, the stacks (those mapped and `fresh`
    // more) take no more than half of what the rest of the process leaves:
    // the address space left and what the stacks in it take now (not those
    // still to be mapped, nor those being unmapped).
    bool fresh_fits(std::size_t fresh) const {
        const std::size_t left = host_address_space_left();
        if (left == std::numeric_limits<std::size_t>::max()) return true;
        const std::size_t span = kStackBytes + page_;
        const std::size_t in_place = mapped_ - pending_ - unmapping_;
        return (mapped_ + fresh) * span <= (left + in_place * span) / 2;
    }

    void* map_stack() const {
        void* p = mmap(nullptr, kStackBytes + page_, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
        if (p == MAP_FAILED) return nullptr;
        if (mprotect(p, page_, PROT_NONE) != 0) {
            munmap(p, kStackBytes + page_);
            return nullptr;
        }
        return p;
    }

    void unmap_stack(void* base) const {
        ASAN_UNPOISON_MEMORY_REGION(static_cast<char*>(base) + page_, kStackBytes);
        munmap(base, kStackBytes + page_);
    }

    // Pointers, so that a forked child can start from new ones.
    std::mutex* m_ = new std::mutex;
    std::condition_variable* cv_ = new std::condition_variable;
    std::condition_variable* trim_cv_ = new std::condition_variable;
    Trimmer trimmer_ = Trimmer::none;
    bool trimmer_asleep_ = false;  // until stacks are taken again
    std::chrono::steady_clock::time_point last_use_;
    std::size_t page_;
    std::vector<void*> free_;
    std::vector<FirstStack*> slots_;  // of the threads that have taken a first stack
    std::size_t mapped_ = 0;     // mapped in all: free, kept and held by threads
    std::size_t pending_ = 0;    // of those, still to be mapped
    std::size_t unmapping_ = 0;  // and being unmapped
    std::size_t more_ = 0;       // further stacks held
    std::uint64_t next_ticket_ = 0;
    std::uint64_t serving_ = 0;
};

struct StackHold;
extern __thread StackHold* t_hold;

// The stacks the calling thread holds: `held` in all, `idle` of them free
// for its next fiber; its first one kept in `first` while it runs no block.
struct StackHold {
    std::vector<void*> idle;
    std::size_t held = 0;
    char* first_base = nullptr;  // the first one, while held
    FirstStack first;
    ~StackHold() {
        release();
        StackStore::instance().forget(&first);
        t_hold = nullptr;
    }
    // Keeps one stack and gives the others back to the store (no fiber of
    // this thread runs).
    void release() {
        if (held == 0) return;
        held = 0;
        void* base = idle.back();
        idle.pop_back();
        if (!idle.empty()) StackStore::instance().give_more(idle);
        first.uses.store(first.uses.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        first.stack.store(base, std::memory_order_release);
    }
};

// The calling thread's stacks. A plain thread-local pointer is one lookup;
// the record itself (built on first use, its destructor run when the thread
// ends) is reached through it.
__thread StackHold* t_hold = nullptr;

StackHold& make_hold() {
    thread_local StackHold hold;
    t_hold = &hold;
    return hold;
}

inline StackHold& stacks_of_thread() {
    StackHold* hold = t_hold;
    return hold != nullptr ? *hold : make_hold();
}

struct BlockRun;
__thread BlockRun* t_run = nullptr;
std::uint32_t block_threads(const BlockRun* run);

// The stacks of the calling thread go back when it leaves the blocks of a
// launch, however it leaves them.
struct ReleaseStacks {
    ~ReleaseStacks() { stacks_of_thread().release(); }
};

struct PooledStack {
    ctx::stack_context allocate();
    void deallocate(ctx::stack_context& sc) noexcept;
};

// ---------------------------------------------------------------------------
// One block.
// ---------------------------------------------------------------------------
struct ThreadFrame {
    ctx::fiber scheduler;  // where to go when this thread suspends
    uint3 idx;
};

// The generator of shuffled thread orders: SplitMix64, cheap to seed per
// block (a Mersenne twister costs more to seed than a small block to run).
struct OrderRng {
    using result_type = std::uint64_t;
    std::uint64_t state;
    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return ~result_type{0}; }
    result_type operator()() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
};

struct BlockRun {
    const KernelBody* body = nullptr;
    dim3 dims;
    std::uint32_t count = 0;
    const std::uint32_t* order = nullptr;  // start order, null: index order
    std::uint32_t next = 0;                // next thread to start
    std::vector<ctx::fiber> waiting;       // arrived at the current barrier
    std::vector<ctx::fiber> ready;         // released, not yet resumed
    std::size_t ready_pos = 0;
    OrderRng* rng = nullptr;               // shuffles the release order
    int arrived_true = 0;
    bool arrived_all = true;
    int result_count = 0;
    bool result_and = true;
    bool result_or = false;
    // When the stacks of all its threads cannot be had, the threads of the
    // block share the first one: a thread that waits at a barrier leaves its
    // frames in a slot of `frames`, and gets them back before it goes on.
    // The slots of the threads in `waiting` and `ready` are in
    // `waiting_frames` and `ready_frames`, in the same order (kept apart, so
    // that the records every barrier moves stay one pointer each).
    bool sharing = false;
    ctx::stack_context shared;       // that stack, as each fiber is given it
    std::size_t shared_fibers = 0;   // fibers on it that have not finished
    std::vector<std::vector<char>> frames;
    std::vector<std::uint32_t> free_frames;  // slots of `frames` that hold none
    std::vector<std::uint32_t> waiting_frames;
    std::vector<std::uint32_t> ready_frames;
};

__thread ThreadFrame* t_frame = nullptr;

std::uint32_t block_threads(const BlockRun* run) { return run != nullptr ? run->count : 1; }

inline uint3 unflatten(std::uint64_t i, dim3 d) {
    uint3 v;
    v.x = static_cast<unsigned>(i % d.x);
    v.y = static_cast<unsigned>((i / d.x) % d.y);
    v.z = static_cast<unsigned>(i / (static_cast<std::uint64_t>(d.x) * d.y));
    return v;
}

ctx::fiber thread_main(ctx::fiber&& scheduler) {
    BlockRun* run = t_run;
    ThreadFrame frame{std::move(scheduler), {}};
    while (run->next < run->count) {
        std::uint32_t t = run->order ? run->order[run->next] : run->next;
        ++run->next;
        frame.idx = unflatten(t, run->dims);
        threadIdx = frame.idx;
        t_frame = &frame;
        run->body->run_thread();
    }
    t_frame = nullptr;
    return std::move(frame.scheduler);
}

// The stack a fiber was given on the stack mapped at `base`: its top offset
// by a colour from the address (stable for a reused stack, spread over the
// cache sets of one page).
ctx::stack_context stack_at(char* base) {
    const std::size_t page = StackStore::instance().page();
    const std::size_t offset = ((reinterpret_cast<std::uintptr_t>(base) / page) * 17 % (page / 64)) * 64;
    ctx::stack_context sc;
    sc.size = kStackBytes - offset;
    sc.sp = base + page + kStackBytes - offset;
    return sc;
}

// Where a suspended fiber's frames begin: the context it saved on its stack
// (the fiber holds nothing else).
static_assert(sizeof(ctx::fiber) == sizeof(void*), "a fiber is the pointer to its saved context");
char* saved_context(const ctx::fiber& f) { return *reinterpret_cast<char* const*>(&f); }

// Copies the frames of a thread that waits out of the shared stack, which is
// then free for the next thread: the last one of `waiting`. A thread whose
// frames cannot be kept (no memory) is unwound where it is, and leaves
// `waiting`.
void park_frames(BlockRun& run) {
    ctx::fiber& fiber = run.waiting.back();
    char* from = saved_context(fiber);
    char* top = static_cast<char*>(run.shared.sp);
    // Under AddressSanitizer the frames' redzones go with the stack: the
    // next thread starts on a clean one.
    ASAN_UNPOISON_MEMORY_REGION(top - run.shared.size, run.shared.size);
    try {
        if (run.free_frames.empty()) {
            run.frames.emplace_back();
            run.free_frames.reserve(run.frames.size());  // unpark_frames must not fail
            run.free_frames.push_back(static_cast<std::uint32_t>(run.frames.size() - 1));
        }
        run.waiting_frames.reserve(run.waiting.size());
        const std::uint32_t slot = run.free_frames.back();
        run.frames[slot].assign(from, top);
        run.free_frames.pop_back();
        run.waiting_frames.push_back(slot);
    } catch (...) {
        run.waiting.pop_back();  // unwinds it
        throw;
    }
}

// Puts the frames of a waiting thread back where they were; their slot is
// free again.
void unpark_frames(BlockRun& run, ctx::fiber& fiber, std::uint32_t slot) {
    ASAN_UNPOISON_MEMORY_REGION(static_cast<char*>(run.shared.sp) - run.shared.size, run.shared.size);
    const std::vector<char>& frames = run.frames[slot];
    std::memcpy(saved_context(fiber), frames.data(), frames.size());
    run.free_frames.push_back(slot);
}

// The release order of a barrier's threads: the shuffle of `ready` (the same
// draws as for the threads themselves), applied to their slots as well.
void shuffle_shared(BlockRun& run) {
    const std::size_t n = run.ready.size();
    std::vector<std::uint32_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
    std::shuffle(order.begin(), order.end(), *run.rng);
    std::vector<ctx::fiber> fibers(n);
    std::vector<std::uint32_t> slots(n);
    for (std::size_t i = 0; i < n; ++i) {
        fibers[i] = std::move(run.ready[order[i]]);
        slots[i] = run.ready_frames[order[i]];
    }
    run.ready.swap(fibers);
    run.ready_frames.swap(slots);
}

// The threads of the block go on on the first stack of the calling thread,
// whose one waiting thread (the first) parks its frames.
ctx::stack_context share_first_stack(BlockRun& run, char* first_base) {
    run.shared = stack_at(first_base);
    run.sharing = true;
    run.shared_fibers = 1;
    park_frames(run);
    ++run.shared_fibers;
    return run.shared;
}

ctx::stack_context PooledStack::allocate() {
    std::atomic<int>& failing = modes().failing_stacks;
    for (int left = failing.load(); left > 0;) {
        if (failing.compare_exchange_weak(left, left - 1)) throw std::bad_alloc();
    }
    BlockRun* run = t_run;
    if (run != nullptr && run->sharing) {
        // The last thread on the shared stack has parked its frames.
        ++run->shared_fibers;
        return run->shared;
    }
    StackHold& hold = stacks_of_thread();
    if (hold.idle.empty()) {
        StackStore& store = StackStore::instance();
        if (hold.held == 0) {
            if (hold.idle.capacity() == 0) hold.idle.reserve(1);
            void* base = hold.first.stack.exchange(kInUse, std::memory_order_acquire);
            if (base == nullptr) {
                try {
                    base = store.take_first(&hold.first);
                } catch (...) {
                    hold.first.stack.store(nullptr, std::memory_order_relaxed);
                    throw;
                }
            }
            hold.idle.push_back(base);
            hold.held = 1;
            hold.first_base = static_cast<char*>(base);
        } else {
            // A thread of the block waits at a barrier: take what the whole
            // block can need, or else share the first stack.
            const std::size_t want = std::max<std::size_t>(block_threads(run), hold.held + 1);
            hold.idle.reserve(want);  // deallocate adds to it and must not fail
            if (!store.take_more(want - hold.held, hold.idle)) {
                if (run == nullptr || hold.held != 1 || run->waiting.size() != 1) throw std::bad_alloc();
                return share_first_stack(*run, hold.first_base);
            }
            hold.held = want;
        }
    }
    char* base = static_cast<char*>(hold.idle.back());
    hold.idle.pop_back();
    return stack_at(base);
}

void PooledStack::deallocate(ctx::stack_context& sc) noexcept {
    BlockRun* run = t_run;
    if (run != nullptr && run->sharing && sc.sp == run->shared.sp) {
        if (--run->shared_fibers > 0) return;
        run->sharing = false;  // every thread on it has finished
    }
    const std::size_t page = StackStore::instance().page();
    // The stack ends at the first page boundary at or above sp.
    auto top = (reinterpret_cast<std::uintptr_t>(sc.sp) + page - 1) / page * page;
    char* base = reinterpret_cast<char*>(top - kStackBytes - page);
    ASAN_UNPOISON_MEMORY_REGION(base + page, kStackBytes);
    stacks_of_thread().idle.push_back(base);
}

void run_fibers(BlockRun& run);

// Unwinds the threads of a block that failed while they shared a stack, each
// on its own frames.
void abandon_shared(BlockRun& run) {
    for (std::size_t i = 0; i < run.waiting.size(); ++i) {
        unpark_frames(run, run.waiting[i], run.waiting_frames[i]);
        run.waiting[i] = ctx::fiber();
    }
    for (std::size_t i = run.ready_pos; i < run.ready.size(); ++i) {
        unpark_frames(run, run.ready[i], run.ready_frames[i]);
        run.ready[i] = ctx::fiber();
    }
}

void run_threads(BlockRun& run) {
    // Restores the enclosing block's record on every way out, a failure to
    // start a thread (no memory for its stack) included.
    struct Restore {
        BlockRun* outer;
        ~Restore() { t_run = outer; }
    } restore{t_run};
    t_run = &run;
    try {
        run_fibers(run);
    } catch (...) {
        if (run.sharing) abandon_shared(run);
        throw;
    }
}

// Every thread that has not exited waits: the barrier lets them go on.
inline void release_barrier(BlockRun& run) {
    run.result_count = run.arrived_true;
    run.result_and = run.arrived_all;
    run.result_or = run.arrived_true > 0;
    run.arrived_true = 0;
    run.arrived_all = true;
    run.ready.clear();
    run.ready_pos = 0;
    std::swap(run.ready, run.waiting);
}

void run_shared_fibers(BlockRun& run, ctx::fiber f);

void run_fibers(BlockRun& run) {
    for (;;) {
        ctx::fiber f;
        if (run.next < run.count) {
            f = ctx::fiber(std::allocator_arg, PooledStack{}, thread_main);
            // Its stack is the first one, shared from now on.
            if (run.sharing) return run_shared_fibers(run, std::move(f));
        } else if (run.ready_pos < run.ready.size()) {
            f = std::move(run.ready[run.ready_pos++]);
        } else if (!run.waiting.empty()) {
            release_barrier(run);
            if (run.rng) std::shuffle(run.ready.begin(), run.ready.end(), *run.rng);
            continue;
        } else {
            break;
        }
        f = std::move(f).resume();
        if (f) run.waiting.push_back(std::move(f));
    }
}

// The rest of a block whose threads share a stack, from `f`, the thread
// that starts on it: each thread parks its frames when it waits and gets
// them back before it goes on. Every thread from here on runs on that stack,
// and the first one waits at its barrier until all have started: the stack
// stays shared (`sharing`) while any thread waits or is to run.
void run_shared_fibers(BlockRun& run, ctx::fiber f) {
    for (;;) {
        f = std::move(f).resume();
        if (f) {
            run.waiting.push_back(std::move(f));
            park_frames(run);
        }
        for (;;) {
            if (run.next < run.count) {
                f = ctx::fiber(std::allocator_arg, PooledStack{}, thread_main);
                break;
            }
            if (run.ready_pos < run.ready.size()) {
                unpark_frames(run, run.ready[run.ready_pos], run.ready_frames[run.ready_pos]);
                f = std::move(run.ready[run.ready_pos++]);
                break;
            }
            if (run.waiting.empty()) return;
            release_barrier(run);
            run.ready_frames.clear();
            std::swap(run.ready_frames, run.waiting_frames);
            if (run.rng) shuffle_shared(run);
        }
    }
}

enum class BarrierKind { plain, count, all, any };

int barrier(int predicate, BarrierKind kind) {
    BlockRun* run = t_run;
    ThreadFrame* frame = t_frame;
    if (run == nullptr || frame == nullptr) {
        // Not inside a kernel: a block of one thread.
        return predicate != 0;
    }
    if (predicate != 0) {
        ++run->arrived_true;
    } else {
        run->arrived_all = false;
    }
    frame->scheduler = std::move(frame->scheduler).resume();
    t_frame = frame;
    threadIdx = frame->idx;
    switch (kind) {
        case BarrierKind::count: return run->result_count;
        case BarrierKind::all: return run->result_and ? 1 : 0;
        case BarrierKind::any: return run->result_or ? 1 : 0;
        default: return 0;
    }
}

// ---------------------------------------------------------------------------
// Shared-memory poisoning. `__shared__` arrays are thread-local variables of
// the module that holds the kernel. Device code has no other thread-local
// state, so on a pool worker (which runs nothing but blocks) that module's
// whole thread-local block is shared memory and can be filled before each
// block. The launching thread, whose block may also hold thread-local
// variables of the module's host code, keeps a copy of it while it runs
// blocks and puts it back afterwards.
// ---------------------------------------------------------------------------
struct ModuleTls {
    std::size_t module = 0;
    std::size_t size = 0;  // 0: nothing to fill
};

struct TlsIndex {
    unsigned long module;
    unsigned long offset;
};
extern "C" void* __tls_get_addr(TlsIndex*);

struct ModuleSearch {
    std::uintptr_t kernel;
    std::uintptr_t self;
    bool found = false;
    bool is_self = false;
    ModuleTls tls;
};

bool contains(const dl_phdr_info* info, std::uintptr_t addr) {
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        std::uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
        if (addr >= lo && addr < lo + ph.p_memsz) return true;
    }
    return false;
}

int module_callback(dl_phdr_info* info, std::size_t, void* data) {
    auto* s = static_cast<ModuleSearch*>(data);
    if (!contains(info, s->kernel)) return 0;
    s->found = true;
    s->is_self = contains(info, s->self);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        if (info->dlpi_phdr[i].p_type == PT_TLS) {
            s->tls.module = info->dlpi_tls_modid;
            s->tls.size = info->dlpi_phdr[i].p_memsz;
        }
    }
    return 1;
}

ModuleTls module_tls(const void* kernel) {
    static std::mutex* m = new std::mutex;
    static auto* cache = new std::map<const void*, ModuleTls>;
    std::lock_guard<std::mutex> lock(*m);
    auto it = cache->find(kernel);
    if (it != cache->end()) return it->second;
    ModuleSearch s;
    s.kernel = reinterpret_cast<std::uintptr_t>(kernel);
    s.self = reinterpret_cast<std::uintptr_t>(&module_callback);
    dl_iterate_phdr(module_callback, &s);
    ModuleTls out;
    if (s.found && !s.is_self) out = s.tls;
    cache->emplace(kernel, out);
    return out;
}

void* module_tls_block(const ModuleTls& tls) {
    TlsIndex index{tls.module, 0};
    return __tls_get_addr(&index);
}

void poison_shared(const ModuleTls& tls) {
    if (tls.size == 0) return;
    std::memset(module_tls_block(tls), 0xFF, tls.size);
}

// The launching thread's thread-local block of the kernel's module, kept
// while that thread runs blocks whose shared memory is filled over it.
class KeptModuleTls {
public:
    explicit KeptModuleTls(const ModuleTls& tls, bool fill) {
        if (!fill || tls.size == 0) return;
        block_ = static_cast<char*>(module_tls_block(tls));
        thread_local std::vector<char> saved;
        saved.assign(block_, block_ + tls.size);
        saved_ = &saved;
    }
    ~KeptModuleTls() {
        if (block_ != nullptr) std::memcpy(block_, saved_->data(), saved_->size());
    }
    KeptModuleTls(const KeptModuleTls&) = delete;
    KeptModuleTls& operator=(const KeptModuleTls&) = delete;

private:
    char* block_ = nullptr;
    std::vector<char>* saved_ = nullptr;
};

// ---------------------------------------------------------------------------
// Blocks of a launch.
// ---------------------------------------------------------------------------
struct ExecOptions {
    bool shuffle = false;
    unsigned long long seed = 0;
    bool fill_shared = false;
    ModuleTls tls;
};

std::uint64_t mix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

void run_block(const LaunchRecord& launch, const ExecOptions& opt, std::uint64_t b) {
    blockIdx = unflatten(b, launch.grid);
    blockDim = launch.block;
    gridDim = launch.grid;
    if (opt.fill_shared) poison_shared(opt.tls);

    BlockRun run;
    run.body = launch.body.get();
    run.dims = launch.block;
    run.count = launch.block.x * launch.block.y * launch.block.z;
    std::optional<OrderRng> rng;
    if (opt.shuffle) {
        thread_local std::vector<std::uint32_t> order;
        rng.emplace(OrderRng{mix(opt.seed ^ mix(b))});
        order.resize(run.count);
        std::iota(order.begin(), order.end(), 0u);
        std::shuffle(order.begin(), order.end(), *rng);
        run.order = order.data();
        run.rng = &*rng;
    }
    run_threads(run);
}

// ---------------------------------------------------------------------------
// Worker pool.
// ---------------------------------------------------------------------------
struct Job {
    const LaunchRecord* launch = nullptr;
    ExecOptions opt;
    std::uint64_t total = 0;
    std::uint64_t chunk = 1;  // blocks claimed at a time
    std::atomic<std::uint64_t> next{0};
    std::atomic<std::uint64_t> done{0};
    std::mutex m;
    std::condition_variable cv;
    bool complete = false;
    // The first failure of a block (a thread's stack that could not be
    // mapped): the blocks not yet started are skipped, and the launching
    // thread rethrows it once every claimed block has finished, so that no
    // worker thread ends the process and no worker still runs a block of a
    // launch whose caller has gone.
    std::atomic<bool> failed{false};
    std::exception_ptr error;
};

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

constexpr auto kSpin = std::chrono::microseconds(50);

void finish(Job& job) {
    std::lock_guard<std::mutex> lock(job.m);
    job.complete = true;
    job.cv.notify_all();
}

void run_blocks(Job& job, std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t b = first; b < last && !job.failed.load(std::memory_order_relaxed); ++b) {
        try {
            run_block(*job.launch, job.opt, b);
        } catch (...) {
            std::lock_guard<std::mutex> lock(job.m);
            if (!job.error) job.error = std::current_exception();
            job.failed.store(true, std::memory_order_relaxed);
        }
    }
}

// Runs blocks of the job until none is left to claim; the calling thread's
// fiber stacks then go back to the store, before it waits for anything.
void work(Job& job) {
    const ReleaseStacks release;
    for (;;) {
        const std::uint64_t first = job.next.fetch_add(job.chunk, std::memory_order_relaxed);
        if (first >= job.total) return;
        const std::uint64_t last = std::min(first + job.chunk, job.total);
        run_blocks(job, first, last);
        if (job.done.fetch_add(last - first, std::memory_order_acq_rel) + (last - first) == job.total) finish(job);
    }
}

class Pool {
public:
    explicit Pool(unsigned threads) : threads_(threads) {
        // Workers block asynchronous signals so that they keep going to the
        // host's threads (Python handles them on its main thread).
        // One worker per hardware thread, the calling thread counting as
        // one; under an address-space limit, no more than take a quarter of
        // what is left. A thread that cannot start (no room left for its
        // stack) leaves the work to those that did: the calling thread runs
        // every block when none did.
        unsigned workers = threads > 1 ? threads - 1 : 1;
        const std::size_t left = host_address_space_left();
        if (left != std::numeric_limits<std::size_t>::max()) {
            workers = static_cast<unsigned>(std::min<std::size_t>(workers, std::max<std::size_t>(1, left / 4 / kWorkerBytes)));
        }
        handles_.reserve(workers);
        for (unsigned i = 0; i < workers; ++i) {
            pthread_t handle;
            if (!start_thread(&handle, &Pool::entry, this)) break;
            handles_.push_back(handle);
        }
    }

    // Stops the workers (they are idle: no launch holds the pool).
    ~Pool() {
        {
            std::lock_guard<std::mutex> lock(m_);
            stop_ = true;
        }
        cv_.notify_all();
        for (pthread_t handle : handles_) pthread_join(handle, nullptr);
    }

    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // The hardware threads the pool was built for, and its workers.
    unsigned threads() const { return threads_; }
    unsigned workers() const { return static_cast<unsigned>(handles_.size()); }

    // Runs the job's blocks on the calling thread and the workers; returns
    // when all have finished.
    void run(const std::shared_ptr<Job>& job) {
        {
            std::lock_guard<std::mutex> lock(m_);
            jobs_.push_back(job);
            queued_.store(jobs_.size(), std::memory_order_release);
            const std::uint64_t chunks = (job->total + job->chunk - 1) / job->chunk;
            const std::uint64_t helpers = chunks - 1;
            for (std::uint64_t i = 0; i < helpers && i < static_cast<std::uint64_t>(sleepers_); ++i) cv_.notify_one();
        }
        work(*job);
        auto until = std::chrono::steady_clock::now() + kSpin;
        while (job->done.load(std::memory_order_acquire) != job->total && std::chrono::steady_clock::now() < until) {
            for (int i = 0; i < 64; ++i) cpu_relax();
        }
        {
            std::unique_lock<std::mutex> lock(job->m);
            job->cv.wait(lock, [&] { return job->complete; });
        }
        {
            std::lock_guard<std::mutex> lock(m_);
            auto it = std::find(jobs_.begin(), jobs_.end(), job);
            if (it != jobs_.end()) jobs_.erase(it);
            queued_.store(jobs_.size(), std::memory_order_release);
        }
        if (job->error) std::rethrow_exception(job->error);
    }

private:
    static void* entry(void* self) {
        static_cast<Pool*>(self)->worker_loop();
        return nullptr;
    }

    void worker_loop() {
        for (;;) {
            auto until = std::chrono::steady_clock::now() + kSpin;
            while (queued_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until) {
                for (int i = 0; i < 64; ++i) cpu_relax();
            }
            std::shared_ptr<Job> job;
            {
                std::unique_lock<std::mutex> lock(m_);
                while (jobs_.empty()) {
                    if (stop_) return;
                    ++sleepers_;
                    cv_.wait(lock);
                    --sleepers_;
                }
                job = jobs_.front();
                // Nobody else needs a job whose blocks are all taken.
                if (job->next.load(std::memory_order_relaxed) >= job->total) {
                    jobs_.pop_front();
                    queued_.store(jobs_.size(), std::memory_order_release);
                }
            }
            if (job->next.load(std::memory_order_relaxed) < job->total) work(*job);
        }
    }

    const unsigned threads_;
    std::vector<pthread_t> handles_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::shared_ptr<Job>> jobs_;
    std::atomic<std::size_t> queued_{0};
    int sleepers_ = 0;
    bool stop_ = false;
};

// The hardware threads the pool is sized for: those the hook sets, else the
// CPUs the process may run on.
std::atomic<unsigned> g_hardware_threads{0};

unsigned affinity_cpus() {
    // The mask may be larger than a cpu_set_t: grow it until it fits.
    for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) break;
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, set);
        const int status = sched_getaffinity(0, size, set);
        const int count = status == 0 ? CPU_COUNT_S(size, set) : 0;
        const int error = errno;
        CPU_FREE(set);
        if (status == 0 && count > 0) return static_cast<unsigned>(count);
        if (status != 0 && error != EINVAL) break;
    }
    const unsigned online = std::thread::hardware_concurrency();
    return online > 0 ? online : 1;
}

// The CPUs of the affinity mask, read at the first launch of the process
// (and of a forked child, which may have been given others); 0: not yet.
std::atomic<unsigned> g_affinity_cpus{0};

unsigned planned_threads() {
    const unsigned set = g_hardware_threads.load(std::memory_order_relaxed);
    if (set != 0) return set;
    unsigned cpus = g_affinity_cpus.load(std::memory_order_relaxed);
    if (cpus == 0) {
        cpus = affinity_cpus();
        g_affinity_cpus.store(cpus, std::memory_order_relaxed);
    }
    return cpus;
}

// The pool starts with the first launch that needs it, and again when the
// hardware threads it is sized for change; a pool that is replaced stops its
// workers when the last launch that uses it ends. A forked child inherits no
// threads: it forgets the parent's pool (leaking it) and starts its own on
// demand.
std::shared_ptr<Pool>* g_pool = new std::shared_ptr<Pool>;
std::mutex* g_pool_mutex = new std::mutex;

void forget_pool_in_child() {
    new std::shared_ptr<Pool>(std::move(*g_pool));  // its threads are gone: never destroyed
    g_pool = new std::shared_ptr<Pool>;
    g_pool_mutex = new std::mutex;
    g_affinity_cpus.store(0);
    StackStore::instance().forget_other_threads(&stacks_of_thread().first);
}

std::shared_ptr<Pool> pool() {
    const unsigned threads = planned_threads();
    std::shared_ptr<Pool> p = std::atomic_load(g_pool);
    if (p && p->threads() == threads) return p;
    std::lock_guard<std::mutex> lock(*g_pool_mutex);
    p = std::atomic_load(g_pool);
    if (p && p->threads() == threads) return p;
    static bool registered = false;
    if (!registered) {
        pthread_atfork(nullptr, nullptr, forget_pool_in_child);
        registered = true;
    }
    p = std::make_shared<Pool>(threads);
    g_pool_threads.store(p->workers() + std::size_t{1});
    std::atomic_store(g_pool, p);
    return p;
}

// Runs the `total` blocks of `launch` in order on this thread when `serial`,
// else on the pool: `balanced` claims blocks in chunks small enough to
// balance the load (about 16 chunks per thread) and large enough to keep the
// counters cold, otherwise one block at a time.
void dispatch_blocks(const LaunchRecord& launch, const ExecOptions& opt, std::uint64_t total, bool serial,
                     bool balanced) {
    if (serial) {
        const ReleaseStacks release;
        for (std::uint64_t b = 0; b < total; ++b) run_block(launch, opt, b);
        return;
    }
    auto job = std::make_shared<Job>();
    job->launch = &launch;
    job->opt = opt;
    job->total = total;
    const std::shared_ptr<Pool> p = pool();
    const std::uint64_t threads = p->workers() + 1;
    job->chunk = balanced ? std::max<std::uint64_t>(1, std::min<std::uint64_t>(64, total / (threads * 16))) : 1;
    p->run(job);
}

}  // namespace

void set_hardware_threads(unsigned count) { g_hardware_threads.store(count); }
unsigned hardware_threads() { return planned_threads(); }
std::size_t mapped_thread_stacks() { return StackStore::instance().mapped(); }

void execute_launch(const LaunchRecord& launch) {
    Modes& m = modes();
    ExecOptions opt;
    opt.shuffle = m.shuffle.load();
    opt.seed = m.shuffle_seed.load();
    opt.fill_shared = m.nan_fill_shared.load();
    bool serial = m.serial.load();
    if (opt.fill_shared) {
        opt.tls = module_tls(launch.body->kernel());
        opt.fill_shared = opt.tls.size > 0;
    }
    const std::uint64_t total =
        static_cast<std::uint64_t>(launch.grid.x) * launch.grid.y * static_cast<std::uint64_t>(launch.grid.z);
    const KeptModuleTls kept(opt.tls, opt.fill_shared);
    dispatch_blocks(launch, opt, total, serial || total == 1, true);
}

namespace {

// Copies and fills below this size run on the calling thread.
constexpr std::size_t kParallelCopyBytes = std::size_t{8} << 20;
constexpr std::size_t kCopyChunkBytes = std::size_t{1} << 20;

// One chunk of a large copy per block (one thread each).
class CopyBody final : public KernelBody {
public:
    CopyBody(void* dst, const void* src, std::size_t count)
        : KernelBody(nullptr), dst_(static_cast<char*>(dst)), src_(static_cast<const char*>(src)), count_(count) {}
    void run_thread() const override {
        const std::size_t first = static_cast<std::size_t>(blockIdx.x) * kCopyChunkBytes;
        const std::size_t bytes = std::min(kCopyChunkBytes, count_ - first);
        std::memcpy(dst_ + first, src_ + first, bytes);
    }

private:
    char* dst_;
    const char* src_;
    std::size_t count_;
};

// One chunk of a large fill per block (one thread each).
class FillBody final : public KernelBody {
public:
    FillBody(void* dst, int value, std::size_t count)
        : KernelBody(nullptr), dst_(static_cast<char*>(dst)), value_(value), count_(count) {}
    void run_thread() const override {
        const std::size_t first = static_cast<std::size_t>(blockIdx.x) * kCopyChunkBytes;
        std::memset(dst_ + first, value_, std::min(kCopyChunkBytes, count_ - first));
    }

private:
    char* dst_;
    int value_;
    std::size_t count_;
};

// Runs the blocks of a copy or fill: no shared memory to fill and no thread
// order to shuffle, plain blocks.
void run_chunks(std::unique_ptr<KernelBody> body, std::size_t count) {
    LaunchRecord record;
    record.body = std::move(body);
    record.grid = dim3(static_cast<unsigned>((count + kCopyChunkBytes - 1) / kCopyChunkBytes));
    record.block = dim3(1);
    ExecOptions opt;
    dispatch_blocks(record, opt, record.grid.x, modes().serial.load(), false);
}

}  // namespace

void fill_bytes(void* dst, int value, std::size_t count) {
    if (count < kParallelCopyBytes) {
        std::memset(dst, value, count);
        return;
    }
    run_chunks(std::make_unique<FillBody>(dst, value, count), count);
}

void copy_bytes(void* dst, const void* src, std::size_t count) {
    if (count < kParallelCopyBytes) {
        std::memcpy(dst, src, count);
        return;
    }
    run_chunks(std::make_unique<CopyBody>(dst, src, count), count);
}

}  // namespace cudahost::detail

extern "C" {
void __syncthreads(void) { cudahost::detail::barrier(1, cudahost::detail::BarrierKind::plain); }
int __syncthreads_count(int predicate) {
    return cudahost::detail::barrier(predicate, cudahost::detail::BarrierKind::count);
}
int __syncthreads_and(int predicate) { return cudahost::detail::barrier(predicate, cudahost::detail::BarrierKind::all); }
int __syncthreads_or(int predicate) { return cudahost::detail::barrier(predicate, cudahost::detail::BarrierKind::any); }
}
