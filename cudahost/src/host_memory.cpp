// What the host can give the device. The device's memory is the host's, and
// the host shares it: with other processes, and, in a container or a
// service's slice, under the memory limit of the process's control group.
// A GPU that is full refuses an allocation; the host, asked for pages it
// does not have, ends a process (the kernel's OOM killer) when they are first
// touched, long after the allocation was granted. So the device counts as
// total the smaller of physical memory and the group's limit, and as free
// the least of
// - that total less its live allocations,
// - what the host says is available (MemAvailable of /proc/meminfo),
// - the room left under the limit of each control group the process is in
//   (its own and those above it): the limit less the group's usage, the
//   group's inactive file cache (which the kernel reclaims first) not
//   counted as used,
// each of the last two less the part of the device's live allocations that
// holds no host pages yet (mapped, but never touched: the host has not given
// it, and it will when a kernel writes there). cudaMalloc refuses a request
// beyond it, as a full GPU does. cudaMemGetInfo also reports no more than
// the process may still map under its address-space limit (ulimit -v), where
// an allocation's own mapping fails.
//
// The figures come from reading files: /proc/meminfo and the files of the
// groups that have a limit (those without one are looked at again once a
// second), a few microseconds, plus a mincore pass over the live allocations
// not yet known to be fully backed: about 1 to 2 ms per GiB of them still
// untouched (8 GiB untouched, about 15 ms per reading), taken under the lock
// that every allocation takes. Large requests and cudaMemGetInfo read them
// afresh; smaller requests use the last reading, less what was granted
// since, until it is a second old or the grants since pass kReadingSlack
// (the most that a stale reading can overstate), or a large block went back
// to the host.
//
// The figures are this process's view: another process's allocations count
// only once their pages are written, so processes that allocate at the same
// moment can each be granted what only one of them can have. And they bound
// device allocations alone: the host memory a caller's results take after a
// compute is not counted.
#include "internal.h"
#include "lock_order.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

namespace cudahost::detail {
namespace {

constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();
// Requests of this size or more read the host's figures afresh.
constexpr std::size_t kLargeRequest = std::size_t{32} << 20;
// The most granted on one reading before the next.
constexpr std::size_t kReadingSlack = std::size_t{64} << 20;
constexpr auto kReadingLifetime = std::chrono::seconds(1);
// The kernel's default vm.max_map_count.
constexpr std::size_t kDefaultMapCountLimit = 65530;
// Group limits at or above this are no limit (cgroup v1 writes "no limit" as
// the largest page count, 0x7FFFFFFFFFFFF000 bytes).
constexpr std::size_t kNoGroupLimit = std::size_t{1} << 60;

std::size_t saturating_sub(std::size_t a, std::size_t b) { return a > b ? a - b : 0; }

// What the process may still map under its address-space limit (RLIMIT_AS):
// no allocation can take more (its mapping fails), and the free memory the
// device reports says so. Unlimited without such a limit.
std::size_t address_space_left() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kUnlimited;
    std::size_t pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%zu", &pages) != 1) pages = 0;
        std::fclose(statm);
    }
    const std::size_t mapped = pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return saturating_sub(static_cast<std::size_t>(limit.rlim_cur), mapped);
}

// Physical memory as the kernel counts it, or kUnlimited when it cannot
// say.
std::size_t machine_memory() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return kUnlimited;
    const auto count = static_cast<std::size_t>(pages);
    const auto size = static_cast<std::size_t>(page);
    return count > kUnlimited / size ? kUnlimited : count * size;
}

// The whole of a small file (/proc and cgroup files are read in one go), or
// false when it cannot be read.
bool read_file(const std::string& path, std::string* text) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    text->clear();
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0) {
            close(fd);
            return false;
        }
        if (n == 0) break;
        text->append(buffer, static_cast<std::size_t>(n));
        if (text->size() > (std::size_t{1} << 20)) break;
    }
    close(fd);
    return true;
}

// The number after "key" at the start of a line of `text` ("MemAvailable:",
// "inactive_file "), times `unit`; false when no such line holds one.
bool find_value(const std::string& text, const char* key, std::size_t unit, std::size_t* value) {
    const std::size_t length = std::strlen(key);
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        if (end - at > length && text.compare(at, length, key) == 0) {
            const char* p = text.c_str() + at + length;
            while (*p == ' ' || *p == '\t') ++p;
            if (*p < '0' || *p > '9') return false;
            char* stop = nullptr;
            const unsigned long long v = std::strtoull(p, &stop, 10);
            *value = v > kUnlimited / unit ? kUnlimited : static_cast<std::size_t>(v) * unit;
            return true;
        }
        at = end + 1;
    }
    return false;
}

// A file holding one number of bytes, or "max" (no limit).
bool read_bytes(const std::string& path, std::size_t* value) {
    std::string text;
    if (!read_file(path, &text)) return false;
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\n')) ++i;
    if (text.compare(i, 3, "max") == 0) {
        *value = kUnlimited;
        return true;
    }
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
    const unsigned long long v = std::strtoull(text.c_str() + i, nullptr, 10);
    *value = v >= kNoGroupLimit ? kUnlimited : static_cast<std::size_t>(v);
    return true;
}

// Mount points in /proc/self/mountinfo escape space, tab, newline and
// backslash as three octal digits.
std::string unescape(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
            field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

std::vector<std::string> split(const std::string& line, char separator) {
    std::vector<std::string> fields;
    std::size_t at = 0;
    for (;;) {
        const std::size_t end = line.find(separator, at);
        fields.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) return fields;
        at = end + 1;
    }
}

bool has_word(const std::string& list, const char* word) {
    for (const std::string& w : split(list, ',')) {
        if (w == word) return true;
    }
    return false;
}

// A control group with a memory controller, one level of the process's path.
struct GroupLevel {
    std::string dir;
    bool v2 = false;
    bool limited = false;  // had a limit when last looked at
};

// The directories of the process's memory control group and of the groups
// above it, up to the root of the mounted hierarchy: cgroup v1's memory
// hierarchy where one is mounted, else the unified (v2) one. Empty where
// there is none, or no limit can apply.
std::vector<GroupLevel> find_groups(const std::string& root) {
    std::string cgroup;
    std::string mountinfo;
    if (!read_file(root + "/proc/self/cgroup", &cgroup) || !read_file(root + "/proc/self/mountinfo", &mountinfo)) {
        return {};
    }
    std::string v1_path;
    std::string v2_path;
    bool have_v1 = false;
    bool have_v2 = false;
    for (const std::string& line : split(cgroup, '\n')) {
        // hierarchy-ID:controller-list:path
        const std::size_t first = line.find(':');
        const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        if (line.compare(0, first, "0") == 0 && controllers.empty()) {
            v2_path = path;
            have_v2 = true;
        } else if (has_word(controllers, "memory")) {
            v1_path = path;
            have_v1 = true;
        }
    }
    std::string mount;
    std::string mount_root;
    std::string path;
    bool v2 = false;
    for (const std::string& line : split(mountinfo, '\n')) {
        // id parent major:minor root mount-point options [optional...] - type source super-options
        const std::vector<std::string> fields = split(line, ' ');
        std::size_t dash = 0;
        while (dash < fields.size() && fields[dash] != "-") ++dash;
        if (dash < 5 || dash + 3 > fields.size()) continue;
        const std::string& type = fields[dash + 1];
        const std::string super_options = dash + 3 < fields.size() ? fields[dash + 3] : "";
        if (have_v1 && type == "cgroup" && has_word(super_options, "memory")) {
            mount = unescape(fields[4]);
            mount_root = unescape(fields[3]);
            path = v1_path;
            v2 = false;
            break;
        }
        if (have_v2 && !have_v1 && type == "cgroup2" && mount.empty()) {
            mount = unescape(fields[4]);
            mount_root = unescape(fields[3]);
            path = v2_path;
            v2 = true;
        }
    }
    // A group's path is absolute, from the hierarchy's root: one that is not
    // names no group.
    if (mount.empty() || path.empty() || path[0] != '/') return {};
    // The mount shows the hierarchy from mount_root down.
    std::string relative;
    if (mount_root == "/") {
        relative = path;
    } else if (path.compare(0, mount_root.size(), mount_root) == 0 &&
               (path.size() == mount_root.size() || path[mount_root.size()] == '/')) {
        relative = path.substr(mount_root.size());
    }
    while (!relative.empty() && relative.back() == '/') relative.pop_back();
    std::vector<GroupLevel> levels;
    const std::string base = root + mount;
    for (;;) {
        levels.push_back(GroupLevel{base + relative, v2, false});
        const std::size_t slash = relative.rfind('/');
        if (slash == std::string::npos) break;
        relative.erase(slash);
    }
    return levels;
}

// The limit of one group and the room left under it, or false when it has
// no (readable) limit.
bool group_room(const GroupLevel& group, std::size_t* limit, std::size_t* room) {
    std::size_t usage = 0;
    std::string stat;
    std::size_t inactive_file = 0;
    if (group.v2) {
        if (!read_bytes(group.dir + "/memory.max", limit) || *limit == kUnlimited) return false;
        if (!read_bytes(group.dir + "/memory.current", &usage)) usage = 0;
        if (read_file(group.dir + "/memory.stat", &stat)) find_value(stat, "inactive_file", 1, &inactive_file);
    } else {
        if (!read_bytes(group.dir + "/memory.limit_in_bytes", limit) || *limit == kUnlimited) return false;
        if (!read_bytes(group.dir + "/memory.usage_in_bytes", &usage)) usage = 0;
        // v1 usage counts the group's children too, as does the total_ figure.
        if (read_file(group.dir + "/memory.stat", &stat)) find_value(stat, "total_inactive_file", 1, &inactive_file);
    }
    *room = saturating_sub(*limit, saturating_sub(usage, inactive_file));
    return true;
}

struct Reading {
    std::size_t total = kUnlimited;     // physical memory, within the groups' limits
    std::size_t headroom = kUnlimited;  // available now, less the live allocations' pages still to come
    std::chrono::steady_clock::time_point at;
};

class HostMemory {
public:
    void lock_for_fork() { mutex_.lock(); }
    void unlock_after_fork() { mutex_.unlock(); }

    static HostMemory& instance() {
        static HostMemory* m = new HostMemory;
        return *m;
    }

    // A fresh reading: the free memory, within the address space left, and
    // the total.
    void info(std::size_t* free, std::size_t* total) {
        std::lock_guard<RankedMutex> lock(mutex_);
        refresh_locked();
        *free = std::min(free_locked(), address_space_left());
        *total = reading_.total;
    }

    void* allocate(std::size_t size) {
        std::lock_guard<RankedMutex> lock(mutex_);
        if (!valid_ || size >= kLargeRequest || granted_ + size > kReadingSlack ||
            returned_.load(std::memory_order_relaxed) != returned_at_reading_ ||
            std::chrono::steady_clock::now() - reading_.at > kReadingLifetime) {
            refresh_locked();
        }
        if (size > free_locked()) return nullptr;
        void* p = device_allocate(size);
        if (p != nullptr) granted_ += size;
        return p;
    }

    void returned() { returned_.fetch_add(1, std::memory_order_relaxed); }

    // vm.max_map_count, read once for each directory the files are read
    // under.
    std::size_t map_count_limit() {
        std::size_t limit = map_count_limit_.load(std::memory_order_acquire);
        if (limit != 0) return limit;
        std::lock_guard<RankedMutex> lock(mutex_);
        std::string text;
        limit = kDefaultMapCountLimit;
        if (read_file(root_ + "/proc/sys/vm/max_map_count", &text)) {
            char* stop = nullptr;
            const unsigned long long v = std::strtoull(text.c_str(), &stop, 10);
            if (stop != text.c_str() && (*stop == '\n' || *stop == '\0') && v > 0 &&
                v < (std::numeric_limits<std::size_t>::max() >> 2)) {
                limit = static_cast<std::size_t>(v);
            }
        }
        map_count_limit_.store(limit, std::memory_order_release);
        return limit;
    }

    void set_root(const char* root) {
        std::string path = root == nullptr ? "" : root;
        while (!path.empty() && path.back() == '/') path.pop_back();
        std::lock_guard<RankedMutex> lock(mutex_);
        if (path == root_) return;
        root_ = path;
        groups_found_ = false;
        valid_ = false;
        map_count_limit_.store(0);
    }

private:
    std::size_t free_locked() const {
        const std::size_t own = device_bytes();
        return std::min(saturating_sub(reading_.total, own), saturating_sub(reading_.headroom, granted_));
    }

    void refresh_locked() {
        const auto now = std::chrono::steady_clock::now();
        if (!groups_found_) {
            groups_ = find_groups(root_);
            groups_found_ = true;
            groups_checked_ = false;
        }
        // The groups without a limit are looked at again once a second, in
        // case one is set; the others at every reading.
        const bool check_all = !groups_checked_ || now - groups_checked_at_ > kReadingLifetime;
        if (check_all) {
            groups_checked_ = true;
            groups_checked_at_ = now;
        }
        returned_at_reading_ = returned_.load(std::memory_order_relaxed);
        Reading r;
        std::string meminfo;
        std::size_t physical = 0;
        if (read_file(root_ + "/proc/meminfo", &meminfo)) {
            find_value(meminfo, "MemTotal:", 1024, &physical);
            find_value(meminfo, "MemAvailable:", 1024, &r.headroom);
        }
        // The machine's own count bounds what a file says (a MemTotal too
        // large to read saturates), and stands in for it where there is none.
        if (physical == 0 || physical > machine_) physical = machine_;
        if (physical == kUnlimited) physical = std::size_t{16} << 30;
        r.total = physical;
        for (GroupLevel& group : groups_) {
            if (!check_all && !group.limited) continue;
            std::size_t limit = 0;
            std::size_t room = 0;
            group.limited = group_room(group, &limit, &room);
            if (group.limited) {
                r.total = std::min(r.total, limit);
                r.headroom = std::min(r.headroom, room);
            }
        }
        if (r.headroom != kUnlimited) r.headroom = saturating_sub(r.headroom, device_unbacked_bytes());
        r.at = now;
        reading_ = r;
        granted_ = 0;
        valid_ = true;
    }

    RankedMutex mutex_{LockRank::host_memory};
    const std::size_t machine_ = machine_memory();
    std::string root_;
    bool groups_found_ = false;
    std::vector<GroupLevel> groups_;
    bool groups_checked_ = false;
    std::chrono::steady_clock::time_point groups_checked_at_;
    bool valid_ = false;
    Reading reading_;
    std::size_t granted_ = 0;  // bytes granted since the reading
    std::atomic<unsigned long long> returned_{0};
    unsigned long long returned_at_reading_ = 0;
    std::atomic<std::size_t> map_count_limit_{0};  // 0: to be read
};

}  // namespace

void host_memory_made_at_load() { HostMemory::instance(); }
void host_memory_info(std::size_t* free, std::size_t* total) { HostMemory::instance().info(free, total); }
void* host_memory_allocate(std::size_t size) { return HostMemory::instance().allocate(size); }
void host_memory_returned() { HostMemory::instance().returned(); }
void set_host_memory_root(const char* root) { HostMemory::instance().set_root(root); }
std::size_t host_map_count_limit() { return HostMemory::instance().map_count_limit(); }
std::size_t host_address_space_left() { return address_space_left(); }

// Its lock nests the device memory's (an allocation holds both).
void host_memory_prepare_fork() { HostMemory::instance().lock_for_fork(); }
void host_memory_after_fork() { HostMemory::instance().unlock_after_fork(); }

}  // namespace cudahost::detail
