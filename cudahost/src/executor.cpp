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
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <cstdint>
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
// Fiber stacks: mapped once per OS thread and reused; a PROT_NONE page below
// each stack makes an overflowing thread fault instead of writing into the
// stack of a neighbour. The top of each stack is offset by a different
// multiple of a cache line so that the hot frames of many suspended threads
// do not all fall into the same cache sets.
//
// Under AddressSanitizer a stack's shadow is cleared whenever the stack
// leaves a fiber: frames of a fiber that was unwound or abandoned may leave
// redzone poison behind, and once the stack is unmapped the same addresses
// may become another OS thread's stack, where stale poison would report an
// overflow that never happened.
// ---------------------------------------------------------------------------
constexpr std::size_t kStackBytes = 512 * 1024;

class StackPool {
public:
    StackPool() : page_(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))) {}
    StackPool(const StackPool&) = delete;
    StackPool& operator=(const StackPool&) = delete;
    ~StackPool() {
        for (void* base : free_) {
            unpoison(base);
            munmap(base, kStackBytes + page_);
        }
    }

    ctx::stack_context allocate() {
        char* base;
        std::size_t offset;
        std::atomic<int>& failing = modes().failing_stacks;
        for (int left = failing.load(); left > 0;) {
            if (failing.compare_exchange_weak(left, left - 1)) throw std::bad_alloc();
        }
        if (!free_.empty()) {
            base = static_cast<char*>(free_.back());
            free_.pop_back();
        } else {
            void* p = mmap(nullptr, kStackBytes + page_, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
            if (p == MAP_FAILED) throw std::bad_alloc();
            if (mprotect(p, page_, PROT_NONE) != 0) {
                munmap(p, kStackBytes + page_);
                throw std::bad_alloc();
            }
            base = static_cast<char*>(p);
        }
        // Colour from the address: stable for a reused stack, spread over
        // the cache sets of one page.
        offset = ((reinterpret_cast<std::uintptr_t>(base) / page_) * 17 % (page_ / 64)) * 64;
        ctx::stack_context sc;
        sc.size = kStackBytes - offset;
        sc.sp = base + page_ + kStackBytes - offset;
        return sc;
    }

    void deallocate(ctx::stack_context& sc) noexcept {
        // The stack ends at the first page boundary at or above sp.
        auto top = (reinterpret_cast<std::uintptr_t>(sc.sp) + page_ - 1) / page_ * page_;
        void* base = reinterpret_cast<void*>(top - kStackBytes - page_);
        unpoison(base);
        free_.push_back(base);
    }

private:
    // The usable part of a stack (above its guard page); a no-op without
    // AddressSanitizer.
    void unpoison(void* base) const noexcept {
        ASAN_UNPOISON_MEMORY_REGION(static_cast<char*>(base) + page_, kStackBytes);
        (void)base;
    }

    std::size_t page_;
    std::vector<void*> free_;
};

thread_local StackPool t_stacks;

struct PooledStack {
    ctx::stack_context allocate() { return t_stacks.allocate(); }
    void deallocate(ctx::stack_context& sc) noexcept { t_stacks.deallocate(sc); }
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
};

__thread BlockRun* t_run = nullptr;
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

void run_threads(BlockRun& run) {
    // Restores the enclosing block's record on every way out, a failure to
    // start a thread (no memory for its stack) included.
    struct Restore {
        BlockRun* outer;
        ~Restore() { t_run = outer; }
    } restore{t_run};
    t_run = &run;
    for (;;) {
        ctx::fiber f;
        if (run.next < run.count) {
            f = ctx::fiber(std::allocator_arg, PooledStack{}, thread_main);
        } else if (run.ready_pos < run.ready.size()) {
            f = std::move(run.ready[run.ready_pos++]);
        } else if (!run.waiting.empty()) {
            // Every thread that has not exited waits: release the barrier.
            run.result_count = run.arrived_true;
            run.result_and = run.arrived_all;
            run.result_or = run.arrived_true > 0;
            run.arrived_true = 0;
            run.arrived_all = true;
            run.ready.clear();
            run.ready_pos = 0;
            std::swap(run.ready, run.waiting);
            if (run.rng) std::shuffle(run.ready.begin(), run.ready.end(), *run.rng);
            continue;
        } else {
            break;
        }
        f = std::move(f).resume();
        if (f) run.waiting.push_back(std::move(f));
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

void work(Job& job) {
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
    explicit Pool(unsigned workers) : workers_(0) {
        // Workers block asynchronous signals so that they keep going to the
        // host's threads (Python handles them on its main thread).
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &old);
        // A thread that cannot start (no room left for its stack, under an
        // address-space limit) leaves the work to those that did: the
        // calling thread runs every block when none did.
        for (unsigned i = 0; i < workers; ++i) {
            try {
                std::thread([this] { worker_loop(); }).detach();
            } catch (const std::system_error&) {
                break;
            }
            ++workers_;
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }

    unsigned workers() const { return workers_; }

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

    unsigned workers_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::shared_ptr<Job>> jobs_;
    std::atomic<std::size_t> queued_{0};
    int sleepers_ = 0;
};

// The pool starts with the first launch that needs it. A forked child
// inherits no threads: it forgets the parent's pool (leaking it) and starts
// its own on demand.
std::atomic<Pool*> g_pool{nullptr};
std::mutex* g_pool_mutex = new std::mutex;

void forget_pool_in_child() {
    g_pool.store(nullptr);
    g_pool_mutex = new std::mutex;
}

Pool& pool() {
    Pool* p = g_pool.load(std::memory_order_acquire);
    if (p != nullptr) return *p;
    std::lock_guard<std::mutex> lock(*g_pool_mutex);
    p = g_pool.load(std::memory_order_acquire);
    if (p == nullptr) {
        static bool registered = false;
        if (!registered) {
            pthread_atfork(nullptr, nullptr, forget_pool_in_child);
            registered = true;
        }
        unsigned hw = std::thread::hardware_concurrency();
        p = new Pool(hw > 1 ? hw - 1 : 1);
        g_pool.store(p, std::memory_order_release);
    }
    return *p;
}

// Runs the `total` blocks of `launch` in order on this thread when `serial`,
// else on the pool: `balanced` claims blocks in chunks small enough to
// balance the load (about 16 chunks per thread) and large enough to keep the
// counters cold, otherwise one block at a time.
void dispatch_blocks(const LaunchRecord& launch, const ExecOptions& opt, std::uint64_t total, bool serial,
                     bool balanced) {
    if (serial) {
        for (std::uint64_t b = 0; b < total; ++b) run_block(launch, opt, b);
        return;
    }
    auto job = std::make_shared<Job>();
    job->launch = &launch;
    job->opt = opt;
    job->total = total;
    Pool& p = pool();
    const std::uint64_t threads = p.workers() + 1;
    job->chunk = balanced ? std::max<std::uint64_t>(1, std::min<std::uint64_t>(64, total / (threads * 16))) : 1;
    p.run(job);
}

}  // namespace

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
