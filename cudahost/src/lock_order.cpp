// The lock-order check (see lock_order.h).
#include "lock_order.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace cudahost::detail {

namespace {

constexpr unsigned kRanks = static_cast<unsigned>(LockRank::count);
static_assert(kRanks <= 32, "the ranks held are one bit each");

const char* const kRankNames[kRanks] = {
    "stream drain", "stream registry", "stream queue", "launch gate",   "worker pool",
    "pool threads", "module TLS",      "stack store",  "host memory",   "device memory",
    "call counter names", "armed failures", "launch log", "kernel limits",
};

// Per thread: the ranks held (one bit each) and how many locks of each.
__thread std::uint32_t t_held_mask = 0;
__thread std::uint32_t t_held_count[kRanks];
__thread bool t_same_rank_allowed = false;

void write_text(const char* text) {
    std::size_t n = std::strlen(text);
    while (n > 0) {
        const ssize_t written = write(STDERR_FILENO, text, n);
        if (written <= 0) return;
        text += written;
        n -= static_cast<std::size_t>(written);
    }
}

[[noreturn]] void order_broken(unsigned taken, unsigned held) {
    write_text("cudahost: the ");
    write_text(kRankNames[taken]);
    write_text(" lock was taken while the ");
    write_text(kRankNames[held]);
    write_text(" lock is held, against the order in which a fork takes them (lock_order.h): "
               "a fork could deadlock on them\n");
    std::abort();
}

}  // namespace

void lock_order_acquire(LockRank rank) {
    const auto r = static_cast<unsigned>(rank);
    const std::uint32_t same_or_later = t_held_mask >> r;
    if (same_or_later != 0 && !(same_or_later == 1 && t_same_rank_allowed)) {
        order_broken(r, 31u - static_cast<unsigned>(__builtin_clz(t_held_mask)));
    }
    ++t_held_count[r];
    t_held_mask |= std::uint32_t{1} << r;
}

void lock_order_release(LockRank rank) noexcept {
    const auto r = static_cast<unsigned>(rank);
    if (t_held_count[r] > 0 && --t_held_count[r] == 0) t_held_mask &= ~(std::uint32_t{1} << r);
}

void lock_order_allow_same_rank(bool on) noexcept { t_same_rank_allowed = on; }

}  // namespace cudahost::detail
