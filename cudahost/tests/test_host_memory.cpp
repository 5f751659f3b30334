// The device's memory is what the host can give: physical memory within the
// limits of the process's control groups, free as far as the host says it is
// available and the groups have room. The host's files are read under a fake
// root here, laid out as a machine with cgroup v1 or v2 shows them.
#include "common.h"

#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace {

constexpr std::size_t MiB = std::size_t{1} << 20;
// A layout's total that is the machine's physical memory.
constexpr std::size_t kMachineMemory = ~std::size_t{0};

std::size_t physical_memory() {
    return static_cast<std::size_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// What the process may still map under its address-space limit, or
// kMachineMemory without one: read here from the kernel's own figures, as
// the reference the stand-in's free memory is held to.
std::size_t address_space_left() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMachineMemory;
    std::size_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const std::size_t mapped = pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return limit.rlim_cur > mapped ? limit.rlim_cur - mapped : 0;
}

// A directory laid out as / is for the stand-in: proc/meminfo,
// proc/self/{cgroup,mountinfo} and the groups' files. Removed at the end.
class FakeHost {
public:
    FakeHost() {
        char pattern[] = "/tmp/cudahost-host-XXXXXX";
        const char* made = mkdtemp(pattern);
        EXPECT_NE(made, nullptr);
        root_ = made != nullptr ? made : "";
    }
    ~FakeHost() {
        cudahost_set_host_root(nullptr);
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    FakeHost(const FakeHost&) = delete;
    FakeHost& operator=(const FakeHost&) = delete;

    void write(const std::string& path, const std::string& text) const {
        const std::filesystem::path file = root_ + "/" + path;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << text;
    }
    void meminfo(std::size_t total, std::size_t available) const {
        write("proc/meminfo", "MemTotal:       " + std::to_string(total / 1024) +
                                  " kB\nMemFree:        1024 kB\nMemAvailable:   " + std::to_string(available / 1024) +
                                  " kB\nBuffers:           0 kB\n");
    }
    const char* root() const { return root_.c_str(); }

private:
    std::string root_;
};

struct Figures {
    std::size_t free = 0;
    std::size_t total = 0;
};

Figures mem_get_info() {
    Figures f;
    EXPECT_EQ(cudaMemGetInfo(&f.free, &f.total), cudaSuccess);
    return f;
}

// No larger than what the files give, and smaller by no more than the
// device's live bytes (whose pages the files may not count yet).
void expect_free_near(std::size_t free, std::size_t expected) {
    EXPECT_LE(free, expected);
    EXPECT_GE(free + cudahost_live_allocation_bytes(), expected);
}

const char* const kV1Mounts =
    "25 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n"
    "32 25 0:29 / /sys/fs/cgroup ro,nosuid - tmpfs tmpfs ro,mode=755\n"
    "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid - cgroup cgroup rw,cpu,cpuacct\n"
    "36 32 0:33 / /sys/fs/cgroup/memory rw,nosuid - cgroup cgroup rw,memory\n"
    "42 32 0:39 / /sys/fs/cgroup/unified rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
const char* const kV1Groups = "12:pids:/jobs/run\n5:memory:/jobs/run\n3:cpu,cpuacct:/jobs/run\n0::/jobs/run\n";
const char* const kV2Mounts =
    "25 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n"
    "30 25 0:26 / /sys/fs/cgroup rw,nosuid,nodev - cgroup2 cgroup2 rw,nsdelegate,memory_recursiveprot\n";
// A container's view: the hierarchy mounted from its own group down.
const char* const kV2ContainerMount = "30 25 0:26 /docker/4f1e /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n";
// No v1 limit, written as the kernel writes it.
const char* const kV1NoLimit = "9223372036854771712\n";

// Each layout: the files under the fake root, and the device's total and
// free memory they give with no device memory in use; the total is never
// above the machine's own memory.
struct Layout {
    const char* name;
    std::map<std::string, std::string> files;
    std::size_t total;
    std::size_t free;
};

std::string bytes(std::size_t n) { return std::to_string(n) + "\n"; }

std::vector<Layout> layouts() {
    const std::string v1 = "sys/fs/cgroup/memory/jobs/run/";
    const std::string v1_parent = "sys/fs/cgroup/memory/jobs/";
    const std::string v2 = "sys/fs/cgroup/system.slice/job.service/";
    const std::string v2_parent = "sys/fs/cgroup/system.slice/";
    return {
        // The host's word alone: no group has a memory limit.
        {"no group limit (v1)",
         {{"proc/self/cgroup", kV1Groups},
          {"proc/self/mountinfo", kV1Mounts},
          {v1 + "memory.limit_in_bytes", kV1NoLimit},
          {v1 + "memory.usage_in_bytes", bytes(900 * MiB)},
          {v1_parent + "memory.limit_in_bytes", kV1NoLimit},
          {"sys/fs/cgroup/memory/memory.limit_in_bytes", kV1NoLimit}},
         4096 * MiB,
         300 * MiB},
        // The group's limit less its usage, its inactive file cache not
        // counted as used: 512 - (400 - 100).
        {"v1 limit",
         {{"proc/self/cgroup", kV1Groups},
          {"proc/self/mountinfo", kV1Mounts},
          {v1 + "memory.limit_in_bytes", bytes(512 * MiB)},
          {v1 + "memory.usage_in_bytes", bytes(400 * MiB)},
          {v1 + "memory.stat", "cache 104857600\nrss 314572800\ninactive_file 1048576\ntotal_cache 104857600\n"
                               "total_inactive_file " + std::to_string(100 * MiB) + "\n"},
          {v1_parent + "memory.limit_in_bytes", kV1NoLimit}},
         512 * MiB,
         212 * MiB},
        // A limit above the process's own group counts too.
        {"v1 limit of the parent",
         {{"proc/self/cgroup", kV1Groups},
          {"proc/self/mountinfo", kV1Mounts},
          {v1 + "memory.limit_in_bytes", bytes(2048 * MiB)},
          {v1 + "memory.usage_in_bytes", bytes(100 * MiB)},
          {v1_parent + "memory.limit_in_bytes", bytes(256 * MiB)},
          {v1_parent + "memory.usage_in_bytes", bytes(200 * MiB)}},
         256 * MiB,
         56 * MiB},
        {"v2 limit",
         {{"proc/self/cgroup", "0::/system.slice/job.service\n"},
          {"proc/self/mountinfo", kV2Mounts},
          {v2 + "memory.max", bytes(1024 * MiB)},
          {v2 + "memory.current", bytes(1000 * MiB)},
          {v2 + "memory.stat", "anon 629145600\nfile 419430400\nactive_file 0\ninactive_file " +
                                   std::to_string(150 * MiB) + "\n"},
          {v2_parent + "memory.max", "max\n"},
          {v2_parent + "memory.current", bytes(3000 * MiB)}},
         1024 * MiB,
         174 * MiB},
        // The group has room, the host has less: the host decides.
        {"v2 limit above the host's available memory",
         {{"proc/self/cgroup", "0::/system.slice/job.service\n"},
          {"proc/self/mountinfo", kV2Mounts},
          {v2 + "memory.max", bytes(3072 * MiB)},
          {v2 + "memory.current", bytes(100 * MiB)},
          {v2_parent + "memory.max", "max\n"}},
         3072 * MiB,
         300 * MiB},
        // A container's view: the group's own directory is mounted as the
        // hierarchy's root.
        {"v2 group mounted as the root",
         {{"proc/self/cgroup", "0::/docker/4f1e\n"},
          {"proc/self/mountinfo", kV2ContainerMount},
          {"sys/fs/cgroup/memory.max", bytes(640 * MiB)},
          {"sys/fs/cgroup/memory.current", bytes(600 * MiB)}},
         640 * MiB,
         40 * MiB},
        // A group path that is not absolute names no group: the limit
        // below its directory does not apply.
        {"group path not absolute",
         {{"proc/self/cgroup", "0::a/b\n"},
          {"proc/self/mountinfo", kV2Mounts},
          {"sys/fs/cgroup/a/b/memory.max", bytes(64 * MiB)},
          {"sys/fs/cgroup/a/memory.max", bytes(64 * MiB)},
          {"sys/fs/cgroup/memory.max", bytes(64 * MiB)}},
         4096 * MiB,
         300 * MiB},
        // The same path under a container's mount, which shows the
        // hierarchy from the container's group down: "a/b" is not below
        // that group, which would leave the mount's own directory as its
        // group. It names no group: neither that directory's limit nor one
        // below it applies.
        {"group path not absolute under a group mounted as the root",
         {{"proc/self/cgroup", "0::a/b\n"},
          {"proc/self/mountinfo", kV2ContainerMount},
          {"sys/fs/cgroup/memory.max", bytes(64 * MiB)},
          {"sys/fs/cgroup/a/b/memory.max", bytes(64 * MiB)},
          {"sys/fs/cgroup/a/memory.max", bytes(64 * MiB)}},
         4096 * MiB,
         300 * MiB},
        // A MemTotal of 1 TiB is no more than the machine has.
        {"MemTotal above the machine's memory",
         {{"proc/meminfo", "MemTotal:       1073741824 kB\nMemAvailable:   " + std::to_string(300 * MiB / 1024) +
                               " kB\n"},
          {"proc/self/cgroup", "0::/\n"},
          {"proc/self/mountinfo", kV2Mounts}},
         std::size_t{1} << 40,
         300 * MiB},
        // A MemTotal too large to read is no more than the machine has.
        {"MemTotal beyond 64 bits",
         {{"proc/meminfo", "MemTotal:       99999999999999999999 kB\nMemAvailable:   " +
                               std::to_string(300 * MiB / 1024) + " kB\n"},
          {"proc/self/cgroup", "0::/\n"},
          {"proc/self/mountinfo", kV2Mounts}},
         kMachineMemory,
         300 * MiB},
    };
}

// The host has 4 GiB and says 300 MiB are available; each layout's groups
// bring that down, or not.
TEST_F(StandIn, DeviceMemoryIsWhatTheHostAndTheMemoryGroupsGive) {
    for (const Layout& layout : layouts()) {
        SCOPED_TRACE(layout.name);
        FakeHost host;
        host.meminfo(4096 * MiB, 300 * MiB);
        for (const auto& [path, text] : layout.files) host.write(path, text);
        cudahost_set_host_root(host.root());
        const std::size_t total = std::min(layout.total, physical_memory());
        const Figures f = mem_get_info();
        EXPECT_EQ(f.total, total);
        expect_free_near(f.free, layout.free);
        cudaDeviceProp prop;
        ASSERT_EQ(cudaGetDeviceProperties(&prop, 0), cudaSuccess);
        EXPECT_EQ(prop.totalGlobalMem, total);
        // A request beyond the free memory is refused as a full GPU refuses
        // it; one within it is granted.
        void* block = nullptr;
        EXPECT_EQ(cudaMalloc(&block, layout.free + 4 * MiB), cudaErrorMemoryAllocation);
        EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
        EXPECT_EQ(block, nullptr);
        ASSERT_EQ(cudaMalloc(&block, layout.free - 16 * MiB), cudaSuccess);
        EXPECT_EQ(cudaFree(block), cudaSuccess);
    }
}

std::size_t mem_available() {
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    std::size_t kb = 0;
    std::string unit;
    while (meminfo >> key >> kb >> unit) {
        if (key == "MemAvailable:") return kb * 1024;
    }
    return 0;
}

// On this machine itself: never more free than the host says is available.
TEST_F(StandIn, FreeMemoryIsNoMoreThanTheHostSaysIsAvailable) {
    const std::size_t before = mem_available();
    if (before == 0) GTEST_SKIP() << "no MemAvailable in /proc/meminfo";
    const Figures f = mem_get_info();
    const std::size_t after = mem_available();
    EXPECT_LE(f.free, std::max(before, after));
    EXPECT_GT(f.free, 0u);
    EXPECT_LE(f.free, f.total);
}

// Without the host's files (no /proc), physical memory is the total and
// only the device's own allocations count against it, within the address
// space the process may still map (all of it without ulimit -v).
TEST_F(StandIn, WithoutTheHostsFilesPhysicalMemoryIsTheTotal) {
    FakeHost host;
    cudahost_set_host_root(host.root());
    const std::size_t physical = physical_memory();
    const std::size_t left_before = address_space_left();
    const Figures f = mem_get_info();
    const std::size_t left_after = address_space_left();
    const std::size_t room = physical - cudahost_live_allocation_bytes();
    EXPECT_EQ(f.total, physical);
    EXPECT_GE(f.free, std::min(room, std::min(left_before, left_after)));
    EXPECT_LE(f.free, std::min(room, std::max(left_before, left_after)));
}

// Pages that the device's allocations have not touched yet are not in use
// on the host, so the host still counts them as available: the device does
// not, since a kernel may write them at any time.
TEST_F(StandIn, UntouchedDeviceMemoryCountsAsTaken) {
    FakeHost host;
    host.meminfo(4096 * MiB, 300 * MiB);
    cudahost_set_host_root(host.root());
    cudahost_set_nan_fill_allocations(0);  // leaves new allocations untouched
    void* block = nullptr;
    ASSERT_EQ(cudaMalloc(&block, 200 * MiB), cudaSuccess);
    expect_free_near(mem_get_info().free, 100 * MiB);
    void* more = nullptr;
    EXPECT_EQ(cudaMalloc(&more, 150 * MiB), cudaErrorMemoryAllocation);
    (void)cudaGetLastError();
    // Written, the block's pages are the host's to count.
    ASSERT_EQ(cudaMemset(block, 0, 200 * MiB), cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    host.meminfo(4096 * MiB, 100 * MiB);
    expect_free_near(mem_get_info().free, 100 * MiB);
    EXPECT_EQ(cudaFree(block), cudaSuccess);
    host.meminfo(4096 * MiB, 300 * MiB);
    ASSERT_EQ(cudaMalloc(&more, 150 * MiB), cudaSuccess);
    EXPECT_EQ(cudaFree(more), cudaSuccess);
}

// cudaMemGetInfo and large requests read the host's figures afresh; small
// requests go by the last reading, less what was granted since, for a short
// while and a small amount.
TEST_F(StandIn, SmallRequestsGoByTheLastReadingLargeOnesReadAgain) {
    FakeHost host;
    host.meminfo(4096 * MiB, 300 * MiB);
    cudahost_set_host_root(host.root());
    expect_free_near(mem_get_info().free, 300 * MiB);
    host.meminfo(4096 * MiB, 20 * MiB);
    void* small = nullptr;
    ASSERT_EQ(cudaMalloc(&small, 8 * MiB), cudaSuccess);  // the last reading had room
    void* large = nullptr;
    EXPECT_EQ(cudaMalloc(&large, 40 * MiB), cudaErrorMemoryAllocation);
    (void)cudaGetLastError();
    expect_free_near(mem_get_info().free, 20 * MiB);
    // What small requests are granted on one reading adds up: 20 MiB
    // available cover two more of 8 MiB, not ten.
    std::vector<void*> blocks;
    cudaError_t status = cudaSuccess;
    for (int k = 0; k < 10 && status == cudaSuccess; ++k) {
        void* p = nullptr;
        status = cudaMalloc(&p, 8 * MiB);
        if (status == cudaSuccess) blocks.push_back(p);
    }
    EXPECT_EQ(status, cudaErrorMemoryAllocation);
    (void)cudaGetLastError();
    EXPECT_EQ(blocks.size(), 2u);
    for (void* p : blocks) cudaFree(p);
    cudaFree(small);
}

}  // namespace
