// Launch limits of the cuda build's kernels (cudahost/kernel_resources.def):
// a launch under a listed name with more threads per block than its launch
// bound or registers allow fails as on a GPU, a launch within it runs.
#include "common.h"

#include <map>
#include <string>

namespace {

struct Row {
    const char* launch_name;
    const char* kernel;
    int target;
    unsigned block, registers, frame, spill_stores, spill_loads, shared, max_threads, readonly_loads;
};

const Row kRows[] = {
#define CUDAHOST_KERNEL(...) {__VA_ARGS__},
#include "kernel_resources.def"
#undef CUDAHOST_KERNEL
};

// The smallest limit of each launch name, over its targets and instances.
std::map<std::string, unsigned> launch_limits() {
    std::map<std::string, unsigned> limits;
    for (const Row& row : kRows) {
        auto [it, added] = limits.emplace(row.launch_name, row.max_threads);
        if (!added && row.max_threads < it->second) it->second = row.max_threads;
    }
    return limits;
}

static __global__ void count_threads_kernel(int* count) { atomicAdd(count, 1); }

// Launches one block under `name`: the threads that ran, or minus the
// launch's status.
int launch_as(const std::string& name, dim3 block, DeviceArray<int>& count) {
    count.fill(0);
    ::cudahost::launch(name.c_str(), count_threads_kernel, dim3(1), block, nullptr, count.get());
    const int status = cudaGetLastError();
    return status == cudaSuccess ? count.download()[0] : -status;
}

TEST_F(StandIn, LaunchBeyondAKernelsLimitIsRefusedAsOnAGpu) {
    DeviceArray<int> count(1);
    const auto limits = launch_limits();
    ASSERT_FALSE(limits.empty());
    for (const auto& [name, limit] : limits) {
        SCOPED_TRACE(name);
        ASSERT_GE(limit, 32u);
        EXPECT_EQ(launch_as(name, dim3(limit), count), static_cast<int>(limit));
        // The limit counts the threads of all three dimensions.
        EXPECT_EQ(launch_as(name, dim3(limit / 2, 2), count), static_cast<int>(limit / 2 * 2));
        if (limit < 1024) {
            EXPECT_EQ(launch_as(name, dim3(limit + 1), count), -cudaErrorLaunchOutOfResources);
            EXPECT_EQ(launch_as(name, dim3(1, limit / 2 + 1, 2), count), -cudaErrorLaunchOutOfResources);
        }
    }
    EXPECT_STREQ(cudaGetErrorString(cudaErrorLaunchOutOfResources), "too many resources requested for launch");
}

TEST_F(StandIn, NamesOutsideTheKernelTableKeepTheDeviceLimits) {
    DeviceArray<int> count(1);
    EXPECT_EQ(launch_as("count_threads_kernel", dim3(1024), count), 1024);
    EXPECT_EQ(launch_as("count_threads_kernel", dim3(1025), count), -cudaErrorInvalidConfiguration);
    // A listed name with a block beyond the device's limit is an invalid
    // configuration first, as on a GPU.
    EXPECT_EQ(launch_as(kRows[0].launch_name, dim3(1025), count), -cudaErrorInvalidConfiguration);
}

}  // namespace
