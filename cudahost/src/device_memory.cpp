// Device memory of the stand-in. Allocations are carved out of a few large
// mappings of their own ("regions"), which, while protection is on (in
// strict processes), are inaccessible (PROT_NONE) while no copy, memset,
// kernel or library algorithm is running: host code that reads or writes
// device memory directly faults at once, as it would on a GPU, and the fault
// handler says what happened. Without protection they stay readable and
// writable.
//
// The protection is process-wide: the first operation that needs device
// memory opens every region, the last one to finish closes them again. One
// host thread's direct access while another thread's kernel runs thus goes
// unnoticed; every access outside all CUDA work is caught. Opening and
// closing costs one mprotect per region (a few for a large one of 4 KiB
// pages), made outside the lock: the thread that opens or closes marks a sweep in
// progress, which every other opener and closer waits for, and which a
// fork does not (the child sets its regions' protection again). A region
// that is freed leaves the books under the lock and is unmapped after it,
// its pages released a few MiB at a time first, so that neither the lock
// nor the kernel's own (which a fork takes too) is held across the release
// of a large region's pages. Allocations below 128 MiB share
// regions of 32 MiB or more (first fit, coalescing free lists), which stay
// mapped for reuse, and only larger ones get a region of their own. Regions
// are 2 MiB aligned and use transparent huge pages where the system offers
// them, which keeps mprotect cheap however much of them is in use (a 4 KiB
// page costs it tens of nanoseconds). Without protection (a fast process)
// an own region stays on 4 KiB pages: it comes and goes with its allocation,
// and a fresh huge page can cost more to fault in than its 4 KiB pages (on
// virtual machines that back guest memory lazily).
#include "internal.h"
#include "lock_order.h"

#include <sanitizer/asan_interface.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <new>
#include <vector>

namespace cudahost::detail {
namespace {

constexpr std::size_t kAlignment = 256;
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kSharedRegionBytes = std::size_t{32} << 20;
// Blocks of this size or more get a region of their own, unmapped on free.
constexpr std::size_t kOwnRegionBytes = std::size_t{128} << 20;
// A freed region's pages go back, and a region's protection changes, a step
// at a time: the kernel holds its lock of the address space (which a fork
// takes too) across each call, for every page of its range (the release of
// a GiB of touched 4 KiB pages takes 100 to 250 ms, an mprotect of it about
// 90). A release starts with 8 MiB (a millisecond or two of such pages), a
// protection change with 64 MiB (so that a shared region takes one call, as
// does any region of huge pages, which an mprotect changes 512 times faster);
// a step doubles while steps take less than a quarter of a millisecond, and
// halves again above two, down to the first.
constexpr std::size_t kReleaseStepBytes = std::size_t{8} << 20;
constexpr std::size_t kProtectStepBytes = std::size_t{64} << 20;
constexpr auto kQuickStep = std::chrono::microseconds(250);
constexpr auto kSlowStep = std::chrono::microseconds(2000);

// The device-access windows the calling thread has open (a forked child
// keeps those of the forking thread, which a fork from a signal handler may
// have interrupted).
__thread int t_open_windows = 0;

// The regions as the fault handler sees them: a fixed table read without
// locks (slot pairs of [first, last) addresses; 0 marks a free slot).
constexpr int kRegionSlots = 4096;
std::atomic<std::uintptr_t> g_region_first[kRegionSlots];
std::atomic<std::uintptr_t> g_region_last[kRegionSlots];
struct sigaction g_previous_segv;

bool in_device_region(std::uintptr_t address) {
    for (int i = 0; i < kRegionSlots; ++i) {
        const std::uintptr_t first = g_region_first[i].load(std::memory_order_relaxed);
        if (first != 0 && address >= first && address < g_region_last[i].load(std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}

// Says what a fault on device memory means, then lets the handler that was
// there before (Python's faulthandler, a sanitizer, the default action) do
// what it does with a segmentation fault.
void on_segv(int signal, siginfo_t* info, void* context) {
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    if (info->si_code == SEGV_ACCERR && in_device_region(address)) {
        char hex[2 + 16 + 1] = "0x";
        for (int k = 0; k < 16; ++k) hex[2 + k] = "0123456789abcdef"[(address >> (60 - 4 * k)) & 0xF];
        hex[18] = '\0';
        write_text("cudahost: host access to CUDA device memory at ");
        write_text(hex);
        write_text(" outside any CUDA call (device memory is reached only through copies, memsets, kernels and "
                   "library algorithms)\n");
    }
    const struct sigaction& previous = g_previous_segv;
    if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
        previous.sa_sigaction(signal, info, context);
    } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN && previous.sa_handler != nullptr) {
        previous.sa_handler(signal);
    } else {
        // The faulting access runs again on return and ends the process.
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        sigaction(SIGSEGV, &fallback, nullptr);
    }
}

void install_fault_handler() {
    struct sigaction action {};
    action.sa_sigaction = on_segv;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, &g_previous_segv);
}

std::size_t round_up(std::size_t value, std::size_t step) {
    return (value + step - 1) / step * step;
}

struct Region {
    char* base = nullptr;
    std::size_t size = 0;
    bool own = false;                        // holds one large block
    std::map<std::size_t, std::size_t> free;  // shared regions: offset -> length
    int slot = -1;
    // Device-access windows opened before it was mapped (all of them, when
    // one was open then): a region that no window has reached since holds
    // no page, which its unmap takes microseconds to find.
    std::uint64_t windows_at_map = 0;
};

struct Block {
    std::size_t size;     // as requested
    std::size_t rounded;  // as carved
    Region* region;
    bool backed = false;  // every page held host memory when last looked at
};

// Addresses of a region: one that a sweep changes the protection of, or one
// that has left the books and is to be unmapped.
struct Span {
    char* base = nullptr;
    std::size_t size = 0;
};

// Applies `op` to the range of `span` step by step, from steps of `first`
// bytes (see kReleaseStepBytes).
template <class Op>
void in_steps(const Span& span, const std::size_t first, Op op) {
    std::size_t step = first;
    for (std::size_t done = 0; done < span.size;) {
        const std::size_t length = std::min(step, span.size - done);
        const auto start = std::chrono::steady_clock::now();
        op(span.base + done, length);
        done += length;
        const auto took = std::chrono::steady_clock::now() - start;
        if (took < kQuickStep) {
            step *= 2;
        } else if (took > kSlowStep && step > first) {
            step /= 2;
        }
    }
}

// Sets the protection of a region.
void protect(const Span& span, int prot) {
    in_steps(span, kProtectStepBytes, [prot](char* first, std::size_t length) { mprotect(first, length, prot); });
}

class DeviceMemory {
public:
    static DeviceMemory& instance();

    void* allocate(std::size_t size) {
        const std::size_t rounded = round_up(size, kAlignment);
        if (rounded < size) return nullptr;
        NativeLock lock(mutex_);
        Region* region = nullptr;
        std::size_t offset = 0;
        if (rounded >= kOwnRegionBytes) {
            region = map_region(rounded, true, lock);
        } else {
            for (auto& [base, r] : regions_) {
                if (!r.own && carve(r, rounded, &offset)) {
                    region = &r;
                    break;
                }
            }
            if (region == nullptr) {
                region = map_region(std::max(kSharedRegionBytes, rounded), false, lock);
                if (region != nullptr) carve(*region, rounded, &offset);
            }
        }
        if (region == nullptr) return nullptr;
        char* p = region->base + offset;
        blocks_.emplace(reinterpret_cast<std::uintptr_t>(p), Block{size, rounded, region, false});
        bytes_.fetch_add(size, std::memory_order_relaxed);
        ASAN_UNPOISON_MEMORY_REGION(p, rounded);
        return p;
    }

    // Frees a block. A region it leaves empty (its own, or a second empty
    // shared one) leaves the books here and is unmapped after the lock, or
    // at once when no device-access window has been open since it was
    // mapped (none of its pages is touched, as no copy, memset, kernel or
    // library algorithm could reach it).
    bool release(void* p) {
        Span gone;
        bool own = false;
        {
            NativeLock lock(mutex_);
            // A sweep in progress may still list the region: nothing leaves
            // the books until it has ended.
            wait_locked(lock, [&] { return !sweeping_; });
            auto it = blocks_.find(reinterpret_cast<std::uintptr_t>(p));
            if (it == blocks_.end()) return false;
            const Block block = it->second;
            blocks_.erase(it);
            bytes_.fetch_sub(block.size, std::memory_order_relaxed);
            Region& region = *block.region;
            own = region.own;
            if (own) {
                gone = take_out_locked(region);
            } else {
                // A kernel that still uses the block is reported by AddressSanitizer.
                ASAN_POISON_MEMORY_REGION(p, block.rounded);
                give_back(region, static_cast<std::size_t>(static_cast<char*>(p) - region.base), block.rounded);
                // Keep one empty shared region for the next allocations, not more.
                if (region.free.size() == 1 && region.free.begin()->second == region.size) {
                    for (auto& [base, other] : regions_) {
                        if (&other != &region && !other.own && other.free.size() == 1 &&
                            other.free.begin()->second == other.size) {
                            gone = take_out_locked(region);
                            break;
                        }
                    }
                }
            }
        }
        if (gone.base != nullptr) unmap(gone);
        if (own) host_memory_returned();
        return true;
    }

    // [p, p + n) lies inside one live allocation.
    bool contains(const void* p, std::size_t n) {
        std::lock_guard<RankedMutex> lock(mutex_);
        return contains_locked(reinterpret_cast<std::uintptr_t>(p), n);
    }

    // Every pointer lies inside a live allocation or just past its end.
    bool valid_arguments(const std::vector<const void*>& pointers) {
        if (pointers.empty()) return true;
        std::lock_guard<RankedMutex> lock(mutex_);
        for (const void* p : pointers) {
            const auto a = reinterpret_cast<std::uintptr_t>(p);
            auto it = blocks_.upper_bound(a);
            if (it == blocks_.begin()) return false;
            --it;
            if (a - it->first > it->second.size) return false;
        }
        return true;
    }

    // [p, p + n) overlaps device memory, live or freed.
    bool overlaps(const void* p, std::size_t n) {
        const auto a = reinterpret_cast<std::uintptr_t>(p);
        const std::uintptr_t end = n > UINTPTR_MAX - a ? UINTPTR_MAX : a + n;
        std::lock_guard<RankedMutex> lock(mutex_);
        auto it = regions_.lower_bound(end);
        if (it == regions_.begin()) return false;
        --it;
        return it->first + it->second.size > a;
    }

    // Written under the lock; read without it, as a figure that may be a
    // moment old, like the runtime's own.
    std::size_t bytes() const { return bytes_.load(std::memory_order_relaxed); }

    // Bytes of live blocks on pages that hold no host memory yet. A page
    // shared by two blocks counts once; the free parts of shared regions do
    // not count, though their pages may be resident. A block found backed
    // in full is not looked at again: its pages stay (anonymous memory
    // leaves only for swap, which the host's available memory leaves out).
    std::size_t unbacked() {
        std::lock_guard<RankedMutex> lock(mutex_);
        const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
        std::size_t pages = 0;
        // The blocks of each region not known to be backed (both maps are in
        // address order), from the first one's page to the last one's, asked
        // of mincore in one call; then each block's pages, those shared with
        // the block before counted once.
        auto block = blocks_.begin();
        for (auto& [base, region] : regions_) {
            const std::uintptr_t end = base + region.size;
            while (block != blocks_.end() && block->first < base) ++block;
            while (block != blocks_.end() && block->first < end && block->second.backed) ++block;
            if (block == blocks_.end() || block->first >= end) continue;
            auto after = block;
            std::uintptr_t span_end = base;
            for (auto b = block; b != blocks_.end() && b->first < end; ++b) {
                if (!b->second.backed) {
                    span_end = std::max(span_end, b->first + b->second.size);
                    after = std::next(b);
                }
            }
            const std::uintptr_t span_first = block->first / page * page;
            span_end = std::min(end, (span_end + page - 1) / page * page);
            resident_.resize((span_end - span_first) / page);
            if (mincore(reinterpret_cast<void*>(span_first), span_end - span_first, resident_.data()) != 0) {
                std::fill(resident_.begin(), resident_.end(), 0);
            }
            std::uintptr_t counted = span_first;  // pages below are counted
            for (; block != after; ++block) {
                if (block->second.backed) continue;
                const std::uintptr_t first_page = block->first / page * page;
                const std::uintptr_t last = (block->first + block->second.size + page - 1) / page * page;
                const std::size_t absent = absent_pages((first_page - span_first) / page, (last - first_page) / page);
                block->second.backed = absent == 0;
                // Pages shared with the block before were counted with it.
                if (first_page < counted && absent > 0) {
                    pages += absent_pages((counted - span_first) / page, (last - std::min(counted, last)) / page);
                } else {
                    pages += absent;
                }
                counted = std::max(counted, last);
            }
        }
        return pages * static_cast<std::size_t>(page);
    }
    std::size_t count() {
        std::lock_guard<RankedMutex> lock(mutex_);
        return blocks_.size();
    }
    std::vector<void*> all() {
        std::lock_guard<RankedMutex> lock(mutex_);
        std::vector<void*> out;
        for (auto& b : blocks_) out.push_back(reinterpret_cast<void*>(b.first));
        return out;
    }

    // A fork holds the lock for no longer than a few map operations take:
    // no sweep and no unmapping holds it.
    void lock_for_fork() { mutex_.lock(); }
    void unlock_after_fork() { mutex_.unlock(); }
    // Only the forking thread lives on in the child, with the windows it had
    // open (none, unless the fork interrupted its CUDA work from a signal
    // handler). A sweep that another thread was making is lost with it, and
    // regions that were being unmapped did not come with the fork: every
    // region gets the protection wanted now.
    void after_fork_in_child() {
        open_count_ = t_open_windows;
        const int want = wanted_locked();
        if (sweeping_ || applied_ != want) {
            for (auto& [base, region] : regions_) protect(Span{region.base, region.size}, want);
        }
        applied_ = want;
        sweeping_ = false;
        unmapping_ = 0;
        waiters_ = 0;
        new (&cv_) std::condition_variable;
        mutex_.unlock();
    }

    void open() {
        NativeLock lock(mutex_);
        ++open_count_;
        ++windows_;
        ++t_open_windows;
        if (sweeping_ || applied_ != wanted_locked()) settle_locked(lock);
    }
    void close() {
        NativeLock lock(mutex_);
        --open_count_;
        --t_open_windows;
        if (sweeping_ || applied_ != wanted_locked()) settle_locked(lock);
    }
    bool protection() {
        std::lock_guard<RankedMutex> lock(mutex_);
        return protect_;
    }
    void set_protection(bool on) {
        NativeLock lock(mutex_);
        protect_ = on;
        if (sweeping_ || applied_ != wanted_locked()) settle_locked(lock);
    }

private:
    // The protection every region should have now.
    int wanted_locked() const { return protect_ && open_count_ == 0 ? PROT_NONE : PROT_READ | PROT_WRITE; }
    // The protection a region mapped now gets: the one every region has, or
    // is getting from the sweep in progress.
    int current_locked() const { return sweeping_ ? sweep_to_ : applied_; }

    template <class Ready>
    void wait_locked(NativeLock& lock, Ready ready) {
        while (!ready()) {
            ++waiters_;
            cv_.wait(lock.native());
            --waiters_;
        }
    }
    void wake_locked() {
        if (waiters_ > 0) cv_.notify_all();
    }

    // Returns once every region has the protection wanted (a caller that
    // opens a window may use device memory then). The regions are listed
    // under the lock and swept after it, the sweep marked in progress:
    // other openers and closers wait for it, allocations map new regions
    // with the protection it gives, and no region leaves the books
    // meanwhile (whose addresses the sweep could otherwise change after
    // another mapping got them).
    void settle_locked(NativeLock& lock) {
        for (;;) {
            wait_locked(lock, [&] { return !sweeping_; });
            const int want = wanted_locked();
            if (applied_ == want) return;
            bool listed = true;
            try {
                sweep_.clear();
                sweep_.reserve(regions_.size());
            } catch (const std::bad_alloc&) {
                listed = false;
            }
            if (!listed) {
                // No memory for the list: the sweep holds the lock.
                for (auto& [base, region] : regions_) protect(Span{region.base, region.size}, want);
                applied_ = want;
                return;
            }
            for (auto& [base, region] : regions_) sweep_.push_back(Span{region.base, region.size});
            sweeping_ = true;
            sweep_to_ = want;
            lock.unlock();
            for (std::size_t i = 0; i < sweep_.size(); ++i) {
                protect(sweep_[i], want);
                if (i == 0) test_pause(TestPoint::protection_sweep);
            }
            lock.lock();
            applied_ = want;
            sweeping_ = false;
            wake_locked();
        }
    }

    bool contains_locked(std::uintptr_t a, std::size_t n) const {
        auto it = blocks_.upper_bound(a);
        if (it == blocks_.begin()) return false;
        --it;
        const std::size_t size = it->second.size;
        return n <= size && a - it->first <= size - n;
    }

    Region* map_region(std::size_t bytes, bool own, NativeLock& lock) {
        const std::size_t size = round_up(bytes, kHugePage);
        if (size < bytes || size > SIZE_MAX - kHugePage) return nullptr;
        // Over-map by one huge page and trim to an aligned start. Under an
        // address-space limit, regions that other threads are unmapping
        // still count: a mapping that does not fit is tried again once they
        // are gone.
        void* raw = mmap(nullptr, size + kHugePage, current_locked(), MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                         -1, 0);
        if (raw == MAP_FAILED && unmapping_ > 0) {
            wait_locked(lock, [&] { return unmapping_ == 0; });
            raw = mmap(nullptr, size + kHugePage, current_locked(), MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        }
        if (raw == MAP_FAILED) return nullptr;
        const auto start = reinterpret_cast<std::uintptr_t>(raw);
        const std::uintptr_t aligned = round_up(start, kHugePage);
        if (aligned > start) munmap(raw, aligned - start);
        const std::uintptr_t tail = start + size + kHugePage - (aligned + size);
        if (tail > 0) munmap(reinterpret_cast<void*>(aligned + size), tail);
        char* base = reinterpret_cast<char*>(aligned);
        // Under protection an own region uses huge pages too: opening and
        // closing one of 4 KiB pages costs tens of milliseconds per GiB,
        // several times per compute, far more than faulting in its huge
        // pages once. Without protection it keeps the pages a fresh mapping
        // of that size gets anyway.
        if (!own || protect_) madvise(base, size, MADV_HUGEPAGE);
        if (!handler_installed_) {
            install_fault_handler();
            handler_installed_ = true;
        }
        Region& region = regions_[aligned];
        region.windows_at_map = open_count_ > 0 ? windows_ - 1 : windows_;
        region.base = base;
        region.size = size;
        region.own = own;
        if (!own) region.free.emplace(0, size);
        for (int i = 0; i < kRegionSlots; ++i) {
            if (g_region_first[i].load(std::memory_order_relaxed) == 0) {
                g_region_last[i].store(aligned + size, std::memory_order_relaxed);
                g_region_first[i].store(aligned, std::memory_order_release);
                region.slot = i;
                break;
            }
        }
        return &region;
    }

    // Takes a region out of the books, to be unmapped after the lock (a
    // region that holds no page is unmapped here: its span is then empty).
    // A fork from now on leaves it to the parent: the child neither copies
    // its page tables nor holds a mapping that it does not know of.
    Span take_out_locked(Region& region) {
        if (region.slot >= 0) g_region_first[region.slot].store(0, std::memory_order_release);
        const Span gone{region.base, region.size};
        const bool untouched = region.windows_at_map == windows_;
        regions_.erase(reinterpret_cast<std::uintptr_t>(region.base));
        if (untouched) {
            unmap_span(gone);
            return Span{};
        }
        madvise(gone.base, gone.size, MADV_DONTFORK);
        ++unmapping_;
        return gone;
    }

    static void unmap_span(const Span& gone) {
        // Stale poison would be reported on whatever is mapped here next.
        ASAN_UNPOISON_MEMORY_REGION(gone.base, gone.size);
        munmap(gone.base, gone.size);
    }

    // Unmaps a region taken out of the books, its pages released step by
    // step first.
    void unmap(const Span& gone) {
        test_pause(TestPoint::region_unmap);
        in_steps(gone, kReleaseStepBytes,
                 [](char* first, std::size_t length) { madvise(first, length, MADV_DONTNEED); });
        unmap_span(gone);
        std::lock_guard<RankedMutex> lock(mutex_);
        --unmapping_;
        wake_locked();
    }

    static bool carve(Region& region, std::size_t length, std::size_t* offset) {
        for (auto it = region.free.begin(); it != region.free.end(); ++it) {
            if (it->second < length) continue;
            *offset = it->first;
            const std::size_t rest = it->second - length;
            const std::size_t next = it->first + length;
            region.free.erase(it);
            if (rest > 0) region.free.emplace(next, rest);
            return true;
        }
        return false;
    }

    static void give_back(Region& region, std::size_t offset, std::size_t length) {
        auto next = region.free.lower_bound(offset);
        if (next != region.free.end() && offset + length == next->first) {
            length += next->second;
            next = region.free.erase(next);
        }
        if (next != region.free.begin()) {
            auto previous = std::prev(next);
            if (previous->first + previous->second == offset) {
                previous->second += length;
                return;
            }
        }
        region.free.emplace(offset, length);
    }

    // Pages from `first` on, `count` of them, that mincore found absent
    // (the low bit of each byte of resident_ clear), eight at a time.
    std::size_t absent_pages(std::size_t first, std::size_t count) const {
        const unsigned char* p = resident_.data() + first;
        std::size_t present = 0;
        std::size_t k = 0;
        for (; k + 8 <= count; k += 8) {
            std::uint64_t word;
            std::memcpy(&word, p + k, 8);
            present += static_cast<std::size_t>(__builtin_popcountll(word & 0x0101010101010101ULL));
        }
        for (; k < count; ++k) present += p[k] & 1;
        return count - present;
    }

    RankedMutex mutex_{LockRank::device_memory};
    std::vector<unsigned char> resident_;  // mincore's answer, reused
    std::map<std::uintptr_t, Region> regions_;
    std::map<std::uintptr_t, Block> blocks_;
    std::atomic<std::size_t> bytes_{0};
    int open_count_ = 0;
    std::uint64_t windows_ = 0;  // device-access windows opened so far
    bool protect_ = strict_at_start();
    int applied_ = protect_ ? PROT_NONE : PROT_READ | PROT_WRITE;  // when no sweep is in progress
    bool sweeping_ = false;
    int sweep_to_ = 0;
    std::vector<Span> sweep_;     // the regions of the sweep in progress
    std::size_t unmapping_ = 0;   // regions out of the books, not yet unmapped
    std::condition_variable cv_;  // a sweep ended, or an unmapping
    int waiters_ = 0;
    bool handler_installed_ = false;
};

DeviceMemory& DeviceMemory::instance() {
    static DeviceMemory* m = new DeviceMemory;
    return *m;
}

}  // namespace

void device_memory_made_at_load() { DeviceMemory::instance(); }
void* device_allocate(std::size_t size) { return DeviceMemory::instance().allocate(size); }
bool device_release(void* p) { return DeviceMemory::instance().release(p); }
bool device_contains(const void* p, std::size_t n) { return DeviceMemory::instance().contains(p, n); }
bool device_arguments_valid(const std::vector<const void*>& pointers) {
    return DeviceMemory::instance().valid_arguments(pointers);
}
bool device_overlaps(const void* p, std::size_t n) { return DeviceMemory::instance().overlaps(p, n); }
std::size_t device_bytes() { return DeviceMemory::instance().bytes(); }
std::size_t device_unbacked_bytes() { return DeviceMemory::instance().unbacked(); }
std::size_t device_count() { return DeviceMemory::instance().count(); }
std::vector<void*> device_allocations() { return DeviceMemory::instance().all(); }
void set_device_protection(bool on) { DeviceMemory::instance().set_protection(on); }
bool device_protection() { return DeviceMemory::instance().protection(); }

void open_device_memory() { DeviceMemory::instance().open(); }
void close_device_memory() { DeviceMemory::instance().close(); }

void device_memory_prepare_fork() { DeviceMemory::instance().lock_for_fork(); }
void device_memory_after_fork_in_parent() { DeviceMemory::instance().unlock_after_fork(); }
// Only the forking thread lives on, and it was not inside any CUDA work: no
// scope keeps device memory open in the child.
void device_memory_after_fork_in_child() { DeviceMemory::instance().after_fork_in_child(); }

}  // namespace cudahost::detail
