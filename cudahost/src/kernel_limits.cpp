// Launch limits of the device build's kernels. The cuda build's resource
// check writes cudahost/kernel_resources.def: per launch name (the kernel as
// its launch site spells it), kernel instance and target, the largest block
// the GPU accepts, from the kernel's __launch_bounds__ and its registers
// (the other columns, read-only loads last, are for the resource check). A
// GPU refuses a launch with more threads per block than that with
// cudaErrorLaunchOutOfResources ("too many resources requested for
// launch"), reported at the launch; the stand-in does the same, taking the
// smallest limit over the targets and instances of the name.
#include "kernel_limits.h"

#include <string_view>
#include <unordered_map>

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

}  // namespace

cudaError_t check_kernel_limits(const char* name, dim3 block) {
    if (name == nullptr) return cudaSuccess;
    const auto& table = limits();
    const auto it = table.find(name);
    if (it == table.end()) return cudaSuccess;
    const unsigned long long threads = static_cast<unsigned long long>(block.x) * block.y * block.z;
    return threads > it->second ? cudaErrorLaunchOutOfResources : cudaSuccess;
}

}  // namespace cudahost::detail
