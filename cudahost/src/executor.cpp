// Execution of kernel launches on the CPU.
//
// Blocks of a launch are spread over a lazily started pool of worker
// threads (one per hardware thread, the launching thread included). A block
// runs entirely on one OS thread; its GPU threads run on fibers with guarded
// stacks (stack_store.h). A fiber runs thread after thread of the block as
// long as none of them reaches a barrier; a thread that does suspends with
// its fiber and the next thread starts on a new one. When every thread that
// has not exited waits at the barrier, all of them resume.
//
// A block whose further stacks the store refuses runs all its threads on the
// one stack its OS thread holds: a thread that waits at a barrier copies its
// frames aside, and back before it goes on. That is slower than stacks of
// their own, but every worker keeps running blocks whatever the host lets the
// process map.
#include "internal.h"
#include "lock_order.h"
#include "stack_store.h"

// The threads that share a stack copy their frames from the context that a
// suspended fiber saved on its stack, where fcontext (Boost.Context's
// default implementation) keeps it; its other implementations keep it
// elsewhere.
#if defined(BOOST_USE_UCONTEXT) || defined(BOOST_USE_WINFIB)
#error "cudahost needs Boost.Context's default implementation (fcontext): the threads of a block that share a stack copy their frames from the context a suspended fiber saved on its stack, where only fcontext keeps it. Build without BOOST_USE_UCONTEXT and BOOST_USE_WINFIB."
#endif

#include <boost/context/fiber.hpp>
#include <sanitizer/asan_interface.h>

#include <dlfcn.h>
#include <link.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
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

std::atomic<unsigned> g_test_pause[static_cast<unsigned>(TestPoint::count)];

namespace {
std::atomic<int> g_test_paused[static_cast<unsigned>(TestPoint::count)];
}  // namespace

void pause_at(TestPoint point) {
    const auto p = static_cast<unsigned>(point);
    const unsigned microseconds = g_test_pause[p].load();
    if (microseconds == 0) return;
    g_test_paused[p].fetch_add(1);
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(microseconds);
    while (g_test_pause[p].load() != 0 && std::chrono::steady_clock::now() < until) {
        const timespec step{0, 100'000};
        nanosleep(&step, nullptr);
    }
    g_test_paused[p].fetch_sub(1);
}

void set_test_pause(unsigned point, unsigned microseconds) {
    if (point < static_cast<unsigned>(TestPoint::count)) g_test_pause[point].store(microseconds);
}

int test_paused(unsigned point) {
    return point < static_cast<unsigned>(TestPoint::count) ? g_test_paused[point].load() : 0;
}

namespace {

namespace ctx = boost::context;

// What a worker takes of the address space: its own stack, its first fiber
// stack (each with a guard page) and the heap that the C library reserves
// for a thread's first allocation (64 MiB on 64-bit glibc, which shared
// memory, a thread-local block of the kernel's module, needs at once).
constexpr std::size_t kWorkerBytes = kThreadStackBytes + kStackBytes + (std::size_t{64} << 20) + (2 << 12);

struct BlockRun;
__thread BlockRun* t_run = nullptr;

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

// The frames of the threads of a block that share a stack, kept aside while
// they wait at a barrier: one slot of `slots` each. The slots of the threads
// in the block's `waiting` and `ready` lists are in `waiting` and `ready`, in
// the same order (kept apart from the fibers, so that the records every
// barrier moves stay one pointer each). An OS thread keeps its slots for the
// blocks of a launch, so that their memory is allocated once per launch.
struct ParkedFrames {
    std::vector<std::vector<char>> slots;
    std::vector<std::uint32_t> free;  // slots that hold no frames
    std::vector<std::uint32_t> waiting;
    std::vector<std::uint32_t> ready;
    bool in_use = false;  // by a block of this OS thread
};

ParkedFrames& thread_parked_frames() {
    thread_local ParkedFrames parked;
    return parked;
}

void release_parked_frames() {
    ParkedFrames& parked = thread_parked_frames();
    if (parked.in_use || parked.slots.empty()) return;
    parked.slots = {};
    parked.free = {};
    parked.waiting = {};
    parked.ready = {};
}

// The stacks of the calling thread go back when it leaves the blocks of a
// launch, however it leaves them.
struct ReleaseStacks {
    ~ReleaseStacks() {
        thread_stacks().release();
        release_parked_frames();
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
    // When the further stacks its threads need are refused, the threads of
    // the block share the first one (`shared`, as each fiber is given it),
    // their frames parked in `parked` while they wait.
    bool sharing = false;
    ctx::stack_context shared;
    std::size_t shared_fibers = 0;  // fibers on it that have not finished
    ParkedFrames* parked = nullptr;
    std::unique_ptr<ParkedFrames> own_parked;  // when the OS thread's are in use by an enclosing block
};

__thread ThreadFrame* t_frame = nullptr;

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

// The stack a fiber is given on the stack mapped at `base`: its top offset
// by a colour from the address (stable for a reused stack, spread over the
// cache sets of one page), so that the hot frames of many suspended threads
// do not all fall into the same cache sets.
ctx::stack_context stack_at(char* base) {
    const std::size_t page = stack_page();
    const std::size_t offset = ((reinterpret_cast<std::uintptr_t>(base) / page) * 17 % (page / 64)) * 64;
    ctx::stack_context sc;
    sc.size = kStackBytes - offset;
    sc.sp = base + page + kStackBytes - offset;
    return sc;
}

// The mapping a fiber's stack lies in: the first page boundary at or above
// its top ends it.
char* stack_base(const ctx::stack_context& sc) {
    const std::size_t page = stack_page();
    const auto top = (reinterpret_cast<std::uintptr_t>(sc.sp) + page - 1) / page * page;
    return reinterpret_cast<char*>(top - kStackBytes - page);
}

// Where a suspended fiber's frames begin: the context fcontext saved on its
// stack (the fiber holds nothing else).
static_assert(sizeof(ctx::fiber) == sizeof(void*), "a fiber is the pointer to its saved context");
char* saved_context(const ctx::fiber& f) { return *reinterpret_cast<char* const*>(&f); }

// Copies the frames of a thread that waits out of the shared stack, which is
// then free for the next thread: the last one of `waiting`. A thread whose
// frames cannot be kept (no memory) is unwound where it is, and leaves
// `waiting`.
void park_frames(BlockRun& run) {
    ctx::fiber& fiber = run.waiting.back();
    ParkedFrames& parked = *run.parked;
    char* from = saved_context(fiber);
    char* top = static_cast<char*>(run.shared.sp);
    // Under AddressSanitizer the frames' redzones go with the stack: the
    // next thread starts on a clean one.
    ASAN_UNPOISON_MEMORY_REGION(top - run.shared.size, run.shared.size);
    try {
        if (parked.free.empty()) {
            parked.slots.emplace_back();
            parked.free.reserve(parked.slots.size());  // unpark_frames must not fail
            parked.free.push_back(static_cast<std::uint32_t>(parked.slots.size() - 1));
        }
        parked.waiting.reserve(run.waiting.size());
        const std::uint32_t slot = parked.free.back();
        parked.slots[slot].assign(from, top);
        parked.free.pop_back();
        parked.waiting.push_back(slot);
    } catch (...) {
        run.waiting.pop_back();  // unwinds it
        throw;
    }
}

// Puts the frames of a waiting thread back where they were; their slot is
// free again.
void unpark_frames(BlockRun& run, ctx::fiber& fiber, std::uint32_t slot) {
    ParkedFrames& parked = *run.parked;
    ASAN_UNPOISON_MEMORY_REGION(static_cast<char*>(run.shared.sp) - run.shared.size, run.shared.size);
    const std::vector<char>& frames = parked.slots[slot];
    std::memcpy(saved_context(fiber), frames.data(), frames.size());
    parked.free.push_back(slot);
}

// The release order of a barrier's threads: the shuffle of `ready` (the same
// draws as for the threads themselves), applied to their slots as well.
void shuffle_shared(BlockRun& run) {
    ParkedFrames& parked = *run.parked;
    const std::size_t n = run.ready.size();
    std::vector<std::uint32_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
    std::shuffle(order.begin(), order.end(), *run.rng);
    std::vector<ctx::fiber> fibers(n);
    std::vector<std::uint32_t> slots(n);
    for (std::size_t i = 0; i < n; ++i) {
        fibers[i] = std::move(run.ready[order[i]]);
        slots[i] = parked.ready[order[i]];
    }
    run.ready.swap(fibers);
    parked.ready.swap(slots);
}

// The threads of the block go on on the first stack of the calling thread,
// whose one waiting thread (the first) parks its frames.
ctx::stack_context share_first_stack(BlockRun& run, char* first_base) {
    ParkedFrames& own = thread_parked_frames();
    if (!own.in_use) {
        own.in_use = true;
        run.parked = &own;
    } else {
        run.own_parked = std::make_unique<ParkedFrames>();
        run.parked = run.own_parked.get();
    }
    run.parked->waiting.clear();
    run.parked->ready.clear();
    run.shared = stack_at(first_base);
    run.sharing = true;
    run.shared_fibers = 1;
    park_frames(run);
    ++run.shared_fibers;
    return run.shared;
}

struct PooledStack {
    ctx::stack_context allocate();
    void deallocate(ctx::stack_context& sc) noexcept;
};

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
    ThreadStacks& stacks = thread_stacks();
    char* base = stacks.take(run != nullptr ? run->count : 1);
    if (base == nullptr) {
        // A thread of the block waits at a barrier, on the one stack the
        // calling thread holds: the others share it.
        if (run == nullptr || stacks.held() != 1 || run->waiting.size() != 1) throw std::bad_alloc();
        return share_first_stack(*run, stacks.first());
    }
    return stack_at(base);
}

void PooledStack::deallocate(ctx::stack_context& sc) noexcept {
    BlockRun* run = t_run;
    if (run != nullptr && run->sharing && sc.sp == run->shared.sp) {
        if (--run->shared_fibers > 0) return;
        run->sharing = false;  // every thread on it has finished
    }
    char* base = stack_base(sc);
    ASAN_UNPOISON_MEMORY_REGION(base + stack_page(), kStackBytes);
    thread_stacks().put(base);
}

void run_fibers(BlockRun& run);

// Unwinds the threads of a block that failed while they shared a stack, each
// on its own frames.
void abandon_shared(BlockRun& run) {
    ParkedFrames& parked = *run.parked;
    for (std::size_t i = 0; i < run.waiting.size(); ++i) {
        unpark_frames(run, run.waiting[i], parked.waiting[i]);
        run.waiting[i] = ctx::fiber();
    }
    for (std::size_t i = run.ready_pos; i < run.ready.size(); ++i) {
        unpark_frames(run, run.ready[i], parked.ready[i]);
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
        if (run.parked != nullptr) run.parked->in_use = false;
        throw;
    }
    if (run.parked != nullptr) run.parked->in_use = false;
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
    ParkedFrames& parked = *run.parked;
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
                unpark_frames(run, run.ready[run.ready_pos], parked.ready[run.ready_pos]);
                f = std::move(run.ready[run.ready_pos++]);
                break;
            }
            if (run.waiting.empty()) return;
            release_barrier(run);
            parked.ready.clear();
            std::swap(parked.ready, parked.waiting);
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

// The modules of kernels launched so far (taken around a fork).
RankedMutex g_module_tls_mutex{LockRank::module_tls};

std::map<const void*, ModuleTls>& module_tls_cache() {
    static auto* cache = new std::map<const void*, ModuleTls>;
    return *cache;
}

ModuleTls module_tls(const void* kernel) {
    std::map<const void*, ModuleTls>* cache = &module_tls_cache();
    std::lock_guard<RankedMutex> lock(g_module_tls_mutex);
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
    // kRunning, kComplete once every block has finished, or kAsleep while
    // the launching thread sleeps on it (a futex: no lock that a thread
    // lost at a fork could hold).
    std::atomic<int> state{kRunning};
    static constexpr int kRunning = 0;
    static constexpr int kComplete = 1;
    static constexpr int kAsleep = 2;
    // The first failure of a block (a thread's stack that could not be
    // mapped): the blocks not yet started are skipped, and the launching
    // thread rethrows it once every claimed block has finished, so that no
    // worker thread ends the process and no worker still runs a block of a
    // launch whose caller has gone. Written by the block that claims it.
    std::atomic<bool> failed{false};
    std::atomic<bool> error_claimed{false};
    std::exception_ptr error;
    // In a forked child, whose launching thread forked from a signal
    // handler while it waited for this launch: its blocks ran on threads
    // the child does not have.
    std::atomic<bool> forked_away{false};
};

void futex_wake_all(std::atomic<int>* word) {
    syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}
void futex_wait(std::atomic<int>* word, int value) {
    syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}
static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free,
              "a futex is the int of an atomic");

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

constexpr auto kSpin = std::chrono::microseconds(50);

void finish(Job& job) {
    if (job.state.exchange(Job::kComplete, std::memory_order_acq_rel) == Job::kAsleep) futex_wake_all(&job.state);
}

// Returns once every block of the job has finished.
void wait_for(Job& job) {
    int state = Job::kRunning;
    if (!job.state.compare_exchange_strong(state, Job::kAsleep, std::memory_order_acq_rel)) return;
    while (job.state.load(std::memory_order_acquire) == Job::kAsleep) futex_wait(&job.state, Job::kAsleep);
}

void run_blocks(Job& job, std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t b = first; b < last && !job.failed.load(std::memory_order_relaxed); ++b) {
        try {
            run_block(*job.launch, job.opt, b);
        } catch (...) {
            // The launching thread reads it after the count of finished
            // blocks that this block adds to.
            if (!job.error_claimed.exchange(true, std::memory_order_relaxed)) job.error = std::current_exception();
            job.failed.store(true, std::memory_order_relaxed);
        }
    }
}

// Under AddressSanitizer a fork waits for the launches in flight, each with
// the part of it that every worker runs (until the worker has given its
// stacks and frames back): GCC's sanitizer runtime takes none of its
// allocator's locks around a fork, so a child forked while a thread of ours
// allocates could wait for ever on a lock that thread held. Launches that
// start meanwhile wait until the fork is done; a worker does not wait, it
// leaves the job to the others and looks again (so that no fork waits for a
// thread that waits for the fork). A launch that a block's thread starts
// inside another (a copy, say) is part of it. A fork does not wait for the
// launch of the forking thread itself (a signal handler that forks while its
// thread waits for its launch): the workers in flight finish its blocks
// meanwhile. Without the sanitizer nothing waits: a fork takes short locks
// alone, and the child drops the launches that other threads were running
// (see executor_after_fork_in_child).
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kForkWaitsForLaunches = true;
#else
constexpr bool kForkWaitsForLaunches = false;
#endif

class LaunchGate {
public:
    void enter() {
        if (t_depth_++ > 0) return;
        while (!try_enter_counted()) {
            NativeLock lock(m_);
            cv_.wait(lock.native(), [&] { return !forking_.load(std::memory_order_relaxed); });
        }
    }

    // A worker's part of a launch: false while a fork waits.
    bool try_enter() {
        if (t_depth_ > 0) {
            ++t_depth_;
            return true;
        }
        if (!try_enter_counted()) return false;
        t_depth_ = 1;
        return true;
    }

    void leave() {
        if (--t_depth_ > 0) return;
        leave_counted();
    }

    // The forking thread holds the gate's lock until the fork is done, once
    // no launch but its own is in flight.
    void prepare_fork() {
        const std::size_t own = t_depth_ > 0 ? 1 : 0;
        NativeLock lock(m_);
        forking_.store(true, std::memory_order_seq_cst);
        cv_.wait(lock.native(), [&] { return running_.load(std::memory_order_seq_cst) == own; });
        lock.keep_locked();
    }

    void after_fork_in_parent() {
        forking_.store(false, std::memory_order_seq_cst);
        m_.unlock();
        cv_.notify_all();
    }

    // No launch runs in the child but the forking thread's own, if it forked
    // in one: the threads that waited are not there.
    void after_fork_in_child() {
        forking_.store(false, std::memory_order_relaxed);
        running_.store(t_depth_ > 0 ? 1 : 0, std::memory_order_relaxed);
        new (&cv_) std::condition_variable;
        m_.unlock();
    }

private:
    bool try_enter_counted() {
        running_.fetch_add(1, std::memory_order_seq_cst);
        if (!forking_.load(std::memory_order_seq_cst)) return true;
        leave_counted();
        return false;
    }

    // A fork waits for no launch in flight but its thread's own: its wait
    // can end when one or none is left.
    void leave_counted() {
        if (running_.fetch_sub(1, std::memory_order_seq_cst) <= 2 && forking_.load(std::memory_order_seq_cst)) {
            std::lock_guard<RankedMutex> lock(m_);
            cv_.notify_all();
        }
    }

    static thread_local int t_depth_;
    std::atomic<std::size_t> running_{0};
    std::atomic<bool> forking_{false};
    RankedMutex m_{LockRank::launch_gate};
    std::condition_variable cv_;
};

thread_local int LaunchGate::t_depth_ = 0;
LaunchGate g_gate;

// A launch in flight, for the gate (nothing without the sanitizer).
struct InFlight {
    InFlight() {
        if (kForkWaitsForLaunches) g_gate.enter();
    }
    ~InFlight() {
        if (kForkWaitsForLaunches) g_gate.leave();
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
};

// A worker's part of a launch, for the gate: `entered` is false while a
// fork waits (the worker then leaves the job for now).
struct WorkerInFlight {
    WorkerInFlight() : entered(!kForkWaitsForLaunches || g_gate.try_enter()) {}
    ~WorkerInFlight() {
        if (kForkWaitsForLaunches && entered) g_gate.leave();
    }
    WorkerInFlight(const WorkerInFlight&) = delete;
    WorkerInFlight& operator=(const WorkerInFlight&) = delete;
    const bool entered;
};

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

// Whether the calling thread starts or stops the threads of a pool, which a
// fork from a signal handler must not interrupt: the child would wait for
// ever for threads it does not have.
__thread int t_pool_threads_busy = 0;
struct PoolThreadsBusy {
    PoolThreadsBusy() { ++t_pool_threads_busy; }
    ~PoolThreadsBusy() { --t_pool_threads_busy; }
    PoolThreadsBusy(const PoolThreadsBusy&) = delete;
    PoolThreadsBusy& operator=(const PoolThreadsBusy&) = delete;
};

class Pool;
// The job that the calling thread waits for in Pool::run, and its pool: a
// child forked by this thread (from a signal handler) cannot finish it.
__thread Job* t_waited_job = nullptr;
__thread Pool* t_waited_pool = nullptr;

[[noreturn]] void stop_forked_away() {
    write_text("cudahost: this process was forked by a thread that was waiting for its own launch (a fork from a "
               "signal handler); the launch's blocks ran on threads that the child does not have, so the child "
               "cannot finish it and stops here\n");
    std::abort();
}

// A pool is built and stopped outside every lock that a fork takes (a fork
// beside a thread that starts hundreds of workers does not wait for them);
// its own lock, m_, is a plain mutex: no fork takes it and it nests in
// nothing that a fork takes (the lock order of lock_order.h is that of the
// fork), and a child never uses the pool of its parent (it forgets it, and
// a launch that its forking thread had on it stops the child).
class Pool {
public:
    explicit Pool(unsigned threads) : threads_(threads) {
        // One worker per hardware thread, the calling thread counting as
        // one; under an address-space limit, no more than take a quarter of
        // what is left. A thread that cannot start (no room left for its
        // stack) leaves the work to those that did: the calling thread runs
        // every block when none did. The pool is ready once every worker it
        // started runs.
        unsigned workers = threads > 1 ? threads - 1 : 1;
        const std::size_t left = host_address_space_left();
        if (left != std::numeric_limits<std::size_t>::max()) {
            workers = static_cast<unsigned>(std::min<std::size_t>(workers, std::max<std::size_t>(1, left / 4 / kWorkerBytes)));
        }
        handles_.reserve(workers);
        const PoolThreadsBusy busy;
        for (unsigned i = 0; i < workers; ++i) {
            pthread_t handle;
            if (!start_thread(&handle, &Pool::entry, this)) break;
            handles_.push_back(handle);
        }
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [&] { return started_ == handles_.size(); });
    }

    // Stops the workers (they are idle: no launch holds the pool).
    ~Pool() {
        const PoolThreadsBusy busy;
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
    // The workers that have started.
    unsigned started() {
        std::lock_guard<std::mutex> lock(m_);
        return static_cast<unsigned>(started_);
    }

    // Runs the job's blocks on the calling thread and the workers; returns
    // when all have finished.
    void run(const std::shared_ptr<Job>& job) {
        struct Waited {
            Job* outer_job = t_waited_job;
            Pool* outer_pool = t_waited_pool;
            ~Waited() {
                t_waited_job = outer_job;
                t_waited_pool = outer_pool;
            }
        } waited;
        t_waited_pool = this;
        t_waited_job = job.get();
        {
            std::lock_guard<std::mutex> lock(m_);
            if (job->forked_away.load(std::memory_order_relaxed)) stop_forked_away();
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
        wait_for(*job);
        if (job->forked_away.load(std::memory_order_relaxed)) stop_forked_away();
        {
            std::lock_guard<std::mutex> lock(m_);
            auto it = std::find(jobs_.begin(), jobs_.end(), job);
            if (it != jobs_.end()) jobs_.erase(it);
            queued_.store(jobs_.size(), std::memory_order_release);
        }
        if (job->error) std::rethrow_exception(job->error);
    }

    // In a child forked by a thread that waited for a launch of this pool:
    // that thread takes the lock again (a lost worker may have held it) and
    // stops at once.
    void forget_in_child() {
        new (&m_) std::mutex;
        new (&cv_) std::condition_variable;
    }

private:
    static void* entry(void* self) {
        static_cast<Pool*>(self)->worker_loop();
        return nullptr;
    }

    void worker_loop() {
        test_pause(TestPoint::worker_start);
        {
            std::lock_guard<std::mutex> lock(m_);
            ++started_;
            cv_.notify_all();
        }
        for (;;) {
            auto until = std::chrono::steady_clock::now() + kSpin;
            while (queued_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until) {
                for (int i = 0; i < 64; ++i) cpu_relax();
            }
            {
                std::unique_lock<std::mutex> lock(m_);
                while (jobs_.empty()) {
                    if (stop_) return;
                    ++sleepers_;
                    cv_.wait(lock);
                    --sleepers_;
                }
            }
            // A worker's part of a launch, up to its stacks given back and
            // its hold on the job dropped, is in flight. While a fork waits
            // for the launches in flight, the worker leaves the job to the
            // others and looks again shortly (it may be stopped meanwhile).
            const WorkerInFlight in_flight;
            if (!in_flight.entered) {
                std::unique_lock<std::mutex> lock(m_);
                if (stop_) return;
                cv_.wait_for(lock, std::chrono::microseconds(200));
                continue;
            }
            std::shared_ptr<Job> job;
            {
                std::lock_guard<std::mutex> lock(m_);
                if (jobs_.empty()) continue;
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
    std::size_t started_ = 0;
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
// workers when the last launch that uses it ends. One thread builds it, the
// lock released meanwhile (others that need it wait), and publishes it
// whole: a pool being built when the process forks is lost to the child,
// which builds its own at its first launch.
RankedMutex g_pool_mutex{LockRank::pool};
// Under g_pool_mutex; never destroyed.
std::shared_ptr<Pool>& g_pool = *new std::shared_ptr<Pool>;
bool g_pool_building = false;
std::condition_variable& g_pool_built = *new std::condition_variable;

std::shared_ptr<Pool> pool() {
    const unsigned threads = planned_threads();
    std::shared_ptr<Pool> replaced;  // stops its workers after the lock, unless a launch still uses it
    {
        NativeLock lock(g_pool_mutex);
        while (g_pool_building) g_pool_built.wait(lock.native());
        if (g_pool && g_pool->threads() == threads) return g_pool;
        g_pool_building = true;
        replaced = std::move(g_pool);
    }
    std::shared_ptr<Pool> made;
    try {
        replaced.reset();
        made = std::make_shared<Pool>(threads);
    } catch (...) {
        NativeLock lock(g_pool_mutex);
        g_pool_building = false;
        g_pool_built.notify_all();
        throw;
    }
    NativeLock lock(g_pool_mutex);
    g_pool = made;
    g_pool_building = false;
    set_pool_threads(made->workers() + std::size_t{1});
    g_pool_built.notify_all();
    return made;
}

// Runs the `total` blocks of `launch` in order on this thread when `serial`,
// else on the pool: `balanced` claims blocks in chunks small enough to
// balance the load (about 16 chunks per thread) and large enough to keep the
// counters cold, otherwise one block at a time.
void dispatch_blocks(const LaunchRecord& launch, const ExecOptions& opt, std::uint64_t total, bool serial,
                     bool balanced) {
    // A pool replaced meanwhile stops its workers when `p` goes, before the
    // launch leaves the gate (under the sanitizer no fork meets a thread
    // that starts or ends).
    const InFlight in_flight;
    std::shared_ptr<Pool> p;
    if (serial) {
        const ReleaseStacks release;
        for (std::uint64_t b = 0; b < total; ++b) run_block(launch, opt, b);
        return;
    }
    auto job = std::make_shared<Job>();
    job->launch = &launch;
    job->opt = opt;
    job->total = total;
    p = pool();
    const std::uint64_t threads = p->workers() + 1;
    job->chunk = balanced ? std::max<std::uint64_t>(1, std::min<std::uint64_t>(64, total / (threads * 16))) : 1;
    p->run(job);
}

}  // namespace

void set_hardware_threads(unsigned count) { g_hardware_threads.store(count); }
unsigned pool_workers(unsigned* started) {
    std::shared_ptr<Pool> p;
    {
        std::lock_guard<RankedMutex> lock(g_pool_mutex);
        p = g_pool;
    }
    if (started != nullptr) *started = p ? p->started() : 0;
    return p ? p->workers() : 0;
}
unsigned hardware_threads() { return planned_threads(); }
std::size_t mapped_thread_stacks() { return mapped_stacks(); }

void executor_made_at_load() {
    module_tls_cache();
    stacks_made_at_load();
}

void refuse_fork_that_cannot_go_on() {
    if (t_run != nullptr) {
        write_text("cudahost: fork() called from device code (a thread of a kernel's block): device code cannot "
                   "fork on a GPU, and the child would hold a launch that no thread of it can finish; the process "
                   "stops here\n");
        std::abort();
    }
    if (t_pool_threads_busy > 0) {
        write_text("cudahost: fork() called while this thread starts or stops the threads of the worker pool (from "
                   "a signal handler): the child would wait for ever for threads that it does not have; the process "
                   "stops here\n");
        std::abort();
    }
}

// Around a fork, after the streams' locks: the pool as launches find it,
// the modules' record and the stack store, each taken for a few list
// operations at most (and, under the sanitizer, once no launch is in flight
// but the forking thread's own). The child has no worker: it forgets the
// parent's pool (leaking it, its threads are gone), the pool another thread
// was building and the launches that other threads were running, and starts
// a pool of its own at its first launch of several blocks, sized for the
// CPUs it may run on. A launch that the forking thread itself was waiting for
// (it forked from a signal handler) stops the child when the thread returns
// to it.
void executor_prepare_fork() {
    if (kForkWaitsForLaunches) g_gate.prepare_fork();
    g_pool_mutex.lock();
    g_module_tls_mutex.lock();
    stacks_prepare_fork();
}

void executor_after_fork_in_parent() {
    stacks_after_fork_in_parent();
    g_module_tls_mutex.unlock();
    g_pool_mutex.unlock();
    if (kForkWaitsForLaunches) g_gate.after_fork_in_parent();
}

void executor_after_fork_in_child() {
    stacks_after_fork_in_child();
    g_module_tls_mutex.unlock();
    new (&g_pool) std::shared_ptr<Pool>;  // the old one is never destroyed
    g_pool_building = false;
    new (&g_pool_built) std::condition_variable;
    set_pool_threads(1);
    g_affinity_cpus.store(0);
    if (Job* job = t_waited_job) {
        job->forked_away.store(true, std::memory_order_relaxed);
        job->failed.store(true, std::memory_order_relaxed);
        t_waited_pool->forget_in_child();
        job->state.store(Job::kComplete, std::memory_order_release);
        futex_wake_all(&job->state);
    }
    for (unsigned point = 0; point < static_cast<unsigned>(TestPoint::count); ++point) {
        g_test_pause[point].store(0, std::memory_order_relaxed);
        g_test_paused[point].store(0, std::memory_order_relaxed);
    }
    g_pool_mutex.unlock();
    if (kForkWaitsForLaunches) g_gate.after_fork_in_child();
}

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
