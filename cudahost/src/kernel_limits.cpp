// Launch limits of the device build's kernels. The cuda build's resource
// check writes cudahost/kernel_resources.def: per launch name (the kernel as
// its launch site spells it), kernel instance and target, the largest block
// the GPU accepts, from the kernel's __launch_bounds__ and its registers
// (the other columns, read-only loads last, are for the resource check). A
// GPU refuses a launch with more threads per block than that with
// cudaErrorLaunchOutOfResources ("too many resources requested for
// launch"), reported at the launch; the stand-in does the same, taking the
// smallest limit over the targets and instances of the name.
//
// A name the table does not list (a kernel added since the table was last
// written, which only a build with nvcc can do, or a test's own kernel) has
// resources the stand-in cannot know: it keeps the general limits that every
// supported GPU (compute capability 7.5 and above) sets for any kernel, those
// the launch's configuration check applies (1024 threads per block, 1024 x
// 1024 x 64), and says once per name and process, on stderr, that the row is
// missing. The cuda build's resource check fails until the row is there.
#include "kernel_limits.h"

#include "lock_order.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace cudahost::detail {
namespace {

struct Limit {
    const char* launch_name;
    unsigned max_threads;
};

const Limit kLimits[] = {
#define CUDAHOST_KERNEL(launch_name, kernel, target, block, registers, frame, spill_stores, spill_loads, shared, \
                        max_threads, readonly_loads)                                                             \
    {launch_name, max_threads},
#include "kernel_resources.def"
#undef CUDAHOST_KERNEL
};

const std::unordered_map<std::string_view, unsigned>& limits() {
    static const auto* table = [] {
        auto* t = new std::unordered_map<std::string_view, unsigned>;
        for (const Limit& limit : kLimits) {
            auto [it, added] = t->emplace(limit.launch_name, limit.max_threads);
            if (!added && limit.max_threads < it->second) it->second = limit.max_threads;
        }
        return t;
    }();
    return *table;
}

// Names reported in this process; each thread remembers the ones it has
// seen, so that a launch of a name already reported takes no lock.
RankedMutex g_reported_mutex{LockRank::kernel_limits};

std::unordered_set<std::string>& reported_names() {
    static auto* reported = new std::unordered_set<std::string>;
    return *reported;
}

void report_missing_row(const char* name) {
    thread_local std::unordered_set<std::string_view> seen;
    if (seen.count(name) != 0) return;
    std::unordered_set<std::string>* reported = &reported_names();
    std::lock_guard<RankedMutex> lock(g_reported_mutex);
    const auto [it, added] = reported->emplace(name);
    seen.emplace(*it);  // the set's nodes, and so the string, stay where they are
    if (!added) return;
    std::fprintf(stderr,
                 "cudahost: kernel %s has no row in cudahost/kernel_resources.def and runs within the general "
                 "limits (1024 threads per block); the table holds the module's kernels only: a new kernel of the "
                 "module gets its row from ./run cuda update (needs nvcc), committed with it, and a kernel that "
                 "only a test or a benchmark defines has none and needs none\n",
                 name);
}

}  // namespace

void kernel_limits_made_at_load() {
    limits();
    reported_names();
}

void kernel_limits_prepare_fork() { g_reported_mutex.lock(); }
void kernel_limits_after_fork() { g_reported_mutex.unlock(); }

cudaError_t check_kernel_limits(const char* name, dim3 block) {
    if (name == nullptr) return cudaSuccess;
    const auto& table = limits();
    const auto it = table.find(name);
    if (it == table.end()) {
        report_missing_row(name);
        return cudaSuccess;
    }
    const unsigned long long threads = static_cast<unsigned long long>(block.x) * block.y * block.z;
    return threads > it->second ? cudaErrorLaunchOutOfResources : cudaSuccess;
}

}  // namespace cudahost::detail
