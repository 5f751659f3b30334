// Launch limits of the cuda build's kernels (cudahost/kernel_resources.def):
// a launch under a listed name with more threads per block than its launch
// bound or registers allow fails as on a GPU, a launch within it runs; a name
// without a row keeps the general limits and is reported once.
#include "common.h"

#include <map>
#include <sstream>
#include <string>
#include <vector>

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

// The lines of `text` that name `kernel`.
std::vector<std::string> lines_naming(const std::string& text, const std::string& kernel) {
    std::vector<std::string> found;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(" " + kernel + " ") != std::string::npos) found.push_back(line);
    }
    return found;
}

// A kernel added without the cuda build has no row yet: it runs within the
// general limits, and the stand-in says once per name that its row is
// missing and how to add it, however often it is launched.
TEST_F(StandIn, AKernelWithoutARowRunsWithinTheGeneralLimitsAndIsReportedOnce) {
    DeviceArray<int> count(1);
    const std::string fresh = "fresh_family_kernel", other = "(fresh_family_kernel<3>)";
    ASSERT_EQ(launch_limits().count(fresh), 0u);
    ASSERT_EQ(launch_limits().count(other), 0u);
    ::testing::internal::CaptureStderr();
    const int full = launch_as(fresh, dim3(1024), count);
    const int beyond = launch_as(fresh, dim3(1025), count);
    const int cube = launch_as(fresh, dim3(8, 8, 16), count);
    const int instance = launch_as(other, dim3(32), count);
    const int again = launch_as(other, dim3(1024), count);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(full, 1024);
    EXPECT_EQ(beyond, -cudaErrorInvalidConfiguration);
    EXPECT_EQ(cube, 1024);
    EXPECT_EQ(instance, 32);
    EXPECT_EQ(again, 1024);
    for (const std::string& name : {fresh, other}) {
        SCOPED_TRACE(name);
        const auto reported = lines_naming(err, name);
        ASSERT_EQ(reported.size(), 1u) << err;
        EXPECT_NE(reported[0].find("no row in cudahost/kernel_resources.def"), std::string::npos);
        EXPECT_NE(reported[0].find("./run cuda update"), std::string::npos);
    }
    // A listed name says nothing.
    ::testing::internal::CaptureStderr();
    EXPECT_GT(launch_as(kRows[0].launch_name, dim3(32), count), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
