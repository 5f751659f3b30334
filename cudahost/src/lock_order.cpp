// The lock-order check (see lock_order.h).
#include "lock_order.h"

#include "internal.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace cudahost::detail {

namespace {

constexpr unsigned kRanks = static_cast<unsigned>(LockRank::count);
static_assert(kRanks <= 32, "the ranks held are one bit each");

const char* const kRankNames[] = {
    "stream drain", "stream registry", "stream queue", "launch gate",        "worker pool",
    "module TLS",   "stack store",     "host memory",  "device memory",      "call counter names",
    "armed failures", "launch log",    "kernel limits",
};
static_assert(sizeof(kRankNames) / sizeof(kRankNames[0]) == kRanks, "one name per rank");

}  // namespace

// Writes the whole text to stderr with write(2), looping over short writes and stopping at an
// error or a zero return; it goes through no stdio buffer or lock.
void write_text(const char* text) {
    std::size_t n = std::strlen(text);
    while (n > 0) {
        const ssize_t written = write(STDERR_FILENO, text, n);
        if (written <= 0) return;
        text += written;
        n -= static_cast<std::size_t>(written);
    }
}

// Bit r is set while this thread holds a lock of rank r; each thread starts with none.
__thread std::uint32_t t_lock_ranks_held = 0;

void lock_order_broken(unsigned taken, std::uint32_t held) {
    write_text("cudahost: the ");
    write_text(kRankNames[taken]);
    write_text(" lock was taken while the ");
    // 31 - clz gives the highest bit set in held, the latest-ranked lock held: for held = 0b1000,
    // clz is 28 and rank 3, "launch gate". held is never 0 here, since lock_order_acquire calls
    // this only when held >> r is nonzero.
    write_text(kRankNames[31u - static_cast<unsigned>(__builtin_clz(held))]);
    write_text(" lock is held, against the order in which a fork takes them (lock_order.h): "
               "a fork could deadlock on them\n");
    std::abort();
}

}  // namespace cudahost::detail
