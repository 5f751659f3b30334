// The address space of this process (host code): what it has mapped, and
// what it may still map under its address-space limit (RLIMIT_AS, ulimit -v).
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <limits>

namespace orbelix::cuda {

// Bytes of address space this process has mapped (0 when it cannot be read).
inline std::size_t mapped_bytes() {
    std::size_t pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%zu", &pages) != 1) {
            pages = 0;
        }
        std::fclose(statm);
    }
    const long page = sysconf(_SC_PAGESIZE);
    return pages * static_cast<std::size_t>(page > 0 ? page : 4096);
}

// Bytes this process may still map under its soft address-space limit; the
// largest size_t without a limit.
inline std::size_t address_space_left() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return std::numeric_limits<std::size_t>::max();
    }
    const std::size_t mapped = mapped_bytes();
    const auto cap = static_cast<std::size_t>(limit.rlim_cur);
    return mapped < cap ? cap - mapped : 0;
}

}  // namespace orbelix::cuda
