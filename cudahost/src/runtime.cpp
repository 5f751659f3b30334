// Host side of the CPU stand-in: devices, memory, streams, status codes and
// the test hooks.
#include "internal.h"
#include "kernel_limits.h"

#include "cudahost/hooks.h"

#include <sanitizer/asan_interface.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

struct CUstream_st {
    unsigned int flags = cudaStreamDefault;
    bool legacy = false;
    std::mutex queue_mutex;
    std::deque<std::function<void()>> queue;  // deferred mode only
    std::mutex drain_mutex;                   // one drain at a time, in order
    // First failure of queued work that ran after its call had returned,
    // reported by the stream's next synchronisation.
    std::atomic<int> failure{0};
};

namespace cudahost::detail {

Modes& modes() {
    static Modes* m = new Modes;
    return *m;
}

namespace {

constexpr int kRuntimeVersion = 12000;
constexpr int kDriverVersion = 12000;

// ---------------------------------------------------------------------------
// Per host thread state.
// ---------------------------------------------------------------------------
thread_local cudaError_t t_last_error = cudaSuccess;
thread_local int t_device = 0;

cudaError_t fail(cudaError_t status) {
    t_last_error = status;
    return status;
}

// ---------------------------------------------------------------------------
// Call counters and armed failures, by API name.
// ---------------------------------------------------------------------------
struct Armed {
    int slot;
    int remaining;
    int status;
};

class ApiTable {
public:
    static constexpr int kCapacity = 512;

    // Slot of a name, registered on first use; -1 once the table is full.
    int slot(const char* name) {
        std::lock_guard<std::mutex> lock(m_);
        for (std::size_t i = 0; i < names_.size(); ++i) {
            if (names_[i] == name) return static_cast<int>(i);
        }
        if (names_.size() >= static_cast<std::size_t>(kCapacity)) return -1;
        names_.emplace_back(name);
        return static_cast<int>(names_.size() - 1);
    }

    // Counts a call; returns the armed status for it or 0.
    int enter(int slot) {
        if (slot < 0) return 0;
        counts_[slot].fetch_add(1, std::memory_order_relaxed);
        if (!any_armed_.load(std::memory_order_acquire)) return 0;
        std::lock_guard<std::mutex> lock(armed_mutex_);
        int status = 0;
        for (auto it = armed_.begin(); it != armed_.end();) {
            if (it->slot == slot && --it->remaining == 0) {
                if (status == 0) status = it->status;
                it = armed_.erase(it);
            } else {
                ++it;
            }
        }
        any_armed_.store(!armed_.empty(), std::memory_order_release);
        return status;
    }

    void arm(int slot, int nth, int status) {
        if (slot < 0) return;
        std::lock_guard<std::mutex> lock(armed_mutex_);
        armed_.push_back(Armed{slot, nth, status});
        any_armed_.store(true, std::memory_order_release);
    }

    long long count(int slot) { return slot < 0 ? 0 : counts_[slot].load(std::memory_order_relaxed); }

    void reset() {
        {
            std::lock_guard<std::mutex> lock(armed_mutex_);
            armed_.clear();
            any_armed_.store(false, std::memory_order_release);
        }
        for (auto& c : counts_) c.store(0, std::memory_order_relaxed);
    }

private:
    std::mutex m_;
    std::vector<std::string> names_;
    std::atomic<long long> counts_[kCapacity] = {};
    std::mutex armed_mutex_;
    std::vector<Armed> armed_;
    std::atomic<bool> any_armed_{false};
};

ApiTable& apis() {
    static ApiTable* t = new ApiTable;
    return *t;
}

// Every entry point starts with this: count the call, fail it if armed.
#define CUDAHOST_ENTER(name)                                        \
    static const int api_slot_ = apis().slot(name);                 \
    if (int armed_ = apis().enter(api_slot_); armed_ != 0) {        \
        return fail(static_cast<cudaError_t>(armed_));              \
    }

// ---------------------------------------------------------------------------
// Hooks state.
// ---------------------------------------------------------------------------
struct LogEntry {
    std::string name;
    dim3 grid;
    dim3 block;
};

struct Hooks {
    std::atomic<int> device_count{1};
    std::atomic<int> device_failure{0};
    std::atomic<std::size_t> memory_limit{0};
    std::atomic<bool> log_on{false};
    std::mutex log_mutex;
    std::deque<LogEntry> log;  // deque: names keep their address
};

Hooks& hooks() {
    static Hooks* h = new Hooks;
    return *h;
}

// ---------------------------------------------------------------------------
// Device memory: ordinary host memory, 256-byte aligned, tracked.
// ---------------------------------------------------------------------------
class Allocations {
public:
    void add(void* p, std::size_t size) {
        std::lock_guard<std::mutex> lock(m_);
        blocks_.emplace(reinterpret_cast<std::uintptr_t>(p), size);
        bytes_ += size;
    }
    bool remove(void* p) {
        std::lock_guard<std::mutex> lock(m_);
        auto it = blocks_.find(reinterpret_cast<std::uintptr_t>(p));
        if (it == blocks_.end()) return false;
        bytes_ -= it->second;
        blocks_.erase(it);
        return true;
    }
    // True when [p, p + n) lies inside one live allocation.
    bool contains(const void* p, std::size_t n) {
        auto a = reinterpret_cast<std::uintptr_t>(p);
        std::lock_guard<std::mutex> lock(m_);
        auto it = blocks_.upper_bound(a);
        if (it == blocks_.begin()) return false;
        --it;
        return a >= it->first && n <= it->second && a - it->first <= it->second - n;
    }
    bool is_device(const void* p) { return contains(p, 1); }
    std::size_t bytes() {
        std::lock_guard<std::mutex> lock(m_);
        return bytes_;
    }
    std::size_t count() {
        std::lock_guard<std::mutex> lock(m_);
        return blocks_.size();
    }
    std::vector<void*> all() {
        std::lock_guard<std::mutex> lock(m_);
        std::vector<void*> out;
        for (auto& b : blocks_) out.push_back(reinterpret_cast<void*>(b.first));
        return out;
    }

private:
    std::mutex m_;
    std::map<std::uintptr_t, std::size_t> blocks_;
    std::size_t bytes_ = 0;
};

Allocations& allocations() {
    static Allocations* a = new Allocations;
    return *a;
}

std::size_t total_memory() {
    std::size_t limit = hooks().memory_limit.load();
    if (limit != 0) return limit;
    long pages = sysconf(_SC_PHYS_PAGES);
    long page = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return std::size_t(16) << 30;
    return static_cast<std::size_t>(pages) * static_cast<std::size_t>(page);
}

// ---------------------------------------------------------------------------
// Streams. In eager mode work runs when it is submitted. In deferred mode it
// waits in the stream's queue until something drains the stream.
// ---------------------------------------------------------------------------
cudaError_t run_op(const std::function<void()>& op) {
    try {
        op();
    } catch (const std::bad_alloc&) {
        return cudaErrorMemoryAllocation;
    }
    return cudaSuccess;
}

class Streams {
public:
    Streams() { legacy_.legacy = true; }

    CUstream_st* create(unsigned int flags) {
        auto* s = new CUstream_st;
        s->flags = flags;
        std::lock_guard<std::mutex> lock(m_);
        live_.insert(s);
        return s;
    }

    // The stream behind a handle, null for an unknown handle.
    CUstream_st* resolve(cudaStream_t handle) {
        if (handle == nullptr) return &legacy_;
        std::lock_guard<std::mutex> lock(m_);
        return live_.count(handle) ? handle : nullptr;
    }

    bool destroy(cudaStream_t handle) {
        {
            std::lock_guard<std::mutex> lock(m_);
            if (handle == nullptr || live_.erase(handle) == 0) return false;
        }
        drain(handle);
        delete handle;
        return true;
    }

    int count() {
        std::lock_guard<std::mutex> lock(m_);
        return static_cast<int>(live_.size());
    }

    static void drain(CUstream_st* s) {
        std::lock_guard<std::mutex> drain_lock(s->drain_mutex);
        for (;;) {
            std::function<void()> op;
            {
                std::lock_guard<std::mutex> lock(s->queue_mutex);
                if (s->queue.empty()) return;
                op = std::move(s->queue.front());
                s->queue.pop_front();
            }
            op();
        }
    }

    // Waits for what synchronising `s` waits for. The legacy stream is
    // ordered with every blocking stream.
    void synchronize(CUstream_st* s) {
        if (s->legacy) {
            drain_blocking();
            drain(&legacy_);
        } else {
            if (!(s->flags & cudaStreamNonBlocking)) drain(&legacy_);
            drain(s);
        }
    }

    // The failures of queued work on every stream, cleared; the first one.
    cudaError_t take_failures() {
        cudaError_t first = take_failure(&legacy_);
        std::lock_guard<std::mutex> lock(m_);
        for (CUstream_st* s : live_) {
            const cudaError_t e = take_failure(s);
            if (first == cudaSuccess) first = e;
        }
        return first;
    }

    void drain_all() {
        drain(&legacy_);
        std::lock_guard<std::mutex> lock(m_);
        for (CUstream_st* s : live_) drain(s);
    }

    // Runs `op` now (eager mode, returning its failure) or queues it. Work
    // that cannot get the host memory it runs in (a thread stack of a
    // launch, a copy's) fails with cudaErrorMemoryAllocation.
    cudaError_t submit(CUstream_st* s, std::function<void()> op) {
        if (!modes().deferred.load()) {
            return run_op(op);
        }
        // Implicit ordering of the legacy stream with blocking streams.
        if (s->legacy) {
            drain_blocking();
        } else if (!(s->flags & cudaStreamNonBlocking)) {
            drain(&legacy_);
        }
        std::lock_guard<std::mutex> lock(s->queue_mutex);
        s->queue.push_back([s, op = std::move(op)] {
            const cudaError_t status = run_op(op);
            int none = 0;
            if (status != cudaSuccess) s->failure.compare_exchange_strong(none, static_cast<int>(status));
        });
        return cudaSuccess;
    }

    // The failure that queued work of `s` met since the last call, cleared.
    static cudaError_t take_failure(CUstream_st* s) { return static_cast<cudaError_t>(s->failure.exchange(0)); }

    std::vector<CUstream_st*> all() {
        std::lock_guard<std::mutex> lock(m_);
        return std::vector<CUstream_st*>(live_.begin(), live_.end());
    }

private:
    void drain_blocking() {
        std::lock_guard<std::mutex> lock(m_);
        for (CUstream_st* s : live_) {
            if (!(s->flags & cudaStreamNonBlocking)) drain(s);
        }
    }

    std::mutex m_;
    std::unordered_set<CUstream_st*> live_;
    CUstream_st legacy_;
};

Streams& streams() {
    static Streams* s = new Streams;
    return *s;
}

// ---------------------------------------------------------------------------
// Copies.
// ---------------------------------------------------------------------------
bool valid_kind(int kind) { return kind >= cudaMemcpyHostToHost && kind <= cudaMemcpyDefault; }

// Resolves cudaMemcpyDefault from the pointers and checks that the device
// side of the copy lies in live allocations.
cudaError_t check_copy(void* dst, const void* src, std::size_t count, cudaMemcpyKind& kind) {
    if (!valid_kind(kind)) return cudaErrorInvalidMemcpyDirection;
    if (dst == nullptr || src == nullptr) return cudaErrorInvalidValue;
    Allocations& a = allocations();
    if (kind == cudaMemcpyDefault) {
        bool d = a.is_device(dst), s = a.is_device(src);
        kind = d ? (s ? cudaMemcpyDeviceToDevice : cudaMemcpyHostToDevice)
                 : (s ? cudaMemcpyDeviceToHost : cudaMemcpyHostToHost);
    }
    bool dst_device = kind == cudaMemcpyHostToDevice || kind == cudaMemcpyDeviceToDevice;
    bool src_device = kind == cudaMemcpyDeviceToHost || kind == cudaMemcpyDeviceToDevice;
    if (dst_device && !a.contains(dst, count)) return cudaErrorInvalidValue;
    if (src_device && !a.contains(src, count)) return cudaErrorInvalidValue;
    return cudaSuccess;
}

void fill_properties(cudaDeviceProp* p, int device) {
    std::memset(p, 0, sizeof(*p));
    std::snprintf(p->name, sizeof(p->name), "cudahost CPU device %d", device);
    unsigned hw = std::thread::hardware_concurrency();
    p->totalGlobalMem = total_memory();
    p->sharedMemPerBlock = 48 * 1024;
    p->regsPerBlock = 65536;
    p->warpSize = 32;
    p->memPitch = std::size_t(1) << 31;
    p->maxThreadsPerBlock = 1024;
    p->maxThreadsDim[0] = 1024;
    p->maxThreadsDim[1] = 1024;
    p->maxThreadsDim[2] = 64;
    p->maxGridSize[0] = 2147483647;
    p->maxGridSize[1] = 65535;
    p->maxGridSize[2] = 65535;
    p->totalConstMem = 64 * 1024;
    p->major = 8;
    p->minor = 0;
    p->textureAlignment = 512;
    p->multiProcessorCount = hw > 0 ? static_cast<int>(hw) : 1;
    p->integrated = 0;
    p->canMapHostMemory = 0;
    p->concurrentKernels = 1;
    p->ECCEnabled = 0;
    p->pciBusID = device;
    p->asyncEngineCount = 1;
    p->unifiedAddressing = 1;
    p->memoryBusWidth = 256;
    p->l2CacheSize = 4 * 1024 * 1024;
    p->maxThreadsPerMultiProcessor = 2048;
    p->sharedMemPerMultiprocessor = 164 * 1024;
    p->regsPerMultiprocessor = 65536;
    p->managedMemory = 0;
    p->isMultiGpuBoard = 0;
    p->sharedMemPerBlockOptin = 163 * 1024;
    p->maxBlocksPerMultiProcessor = 32;
}

cudaError_t check_device(int device) {
    if (int f = hooks().device_failure.load(); f != 0) return static_cast<cudaError_t>(f);
    int n = hooks().device_count.load();
    if (n <= 0) return cudaErrorNoDevice;
    if (device < 0 || device >= n) return cudaErrorInvalidDevice;
    return cudaSuccess;
}

struct ErrorText {
    cudaError_t code;
    const char* name;
    const char* text;
};

constexpr ErrorText kErrors[] = {
    {cudaSuccess, "cudaSuccess", "no error"},
    {cudaErrorInvalidValue, "cudaErrorInvalidValue", "invalid argument"},
    {cudaErrorMemoryAllocation, "cudaErrorMemoryAllocation", "out of memory"},
    {cudaErrorInitializationError, "cudaErrorInitializationError", "initialization error"},
    {cudaErrorCudartUnloading, "cudaErrorCudartUnloading", "driver shutting down"},
    {cudaErrorInvalidConfiguration, "cudaErrorInvalidConfiguration", "invalid configuration argument"},
    {cudaErrorInvalidPitchValue, "cudaErrorInvalidPitchValue", "invalid pitch argument"},
    {cudaErrorInvalidSymbol, "cudaErrorInvalidSymbol", "invalid device symbol"},
    {cudaErrorInvalidDevicePointer, "cudaErrorInvalidDevicePointer", "invalid device pointer"},
    {cudaErrorInvalidMemcpyDirection, "cudaErrorInvalidMemcpyDirection", "invalid copy direction for memcpy"},
    {cudaErrorInsufficientDriver, "cudaErrorInsufficientDriver",
     "CUDA driver version is insufficient for CUDA runtime version"},
    {cudaErrorInvalidDeviceFunction, "cudaErrorInvalidDeviceFunction", "invalid device function"},
    {cudaErrorNoDevice, "cudaErrorNoDevice", "no CUDA-capable device is detected"},
    {cudaErrorInvalidDevice, "cudaErrorInvalidDevice", "invalid device ordinal"},
    {cudaErrorInvalidResourceHandle, "cudaErrorInvalidResourceHandle", "invalid resource handle"},
    {cudaErrorNotReady, "cudaErrorNotReady", "device not ready"},
    {cudaErrorIllegalAddress, "cudaErrorIllegalAddress", "an illegal memory access was encountered"},
    {cudaErrorLaunchOutOfResources, "cudaErrorLaunchOutOfResources", "too many resources requested for launch"},
    {cudaErrorLaunchTimeout, "cudaErrorLaunchTimeout", "the launch timed out and was terminated"},
    {cudaErrorLaunchFailure, "cudaErrorLaunchFailure", "unspecified launch failure"},
    {cudaErrorNotSupported, "cudaErrorNotSupported", "operation not supported"},
    {cudaErrorSystemDriverMismatch, "cudaErrorSystemDriverMismatch",
     "system has unsupported display driver / cuda driver combination"},
    {cudaErrorUnknown, "cudaErrorUnknown", "unknown error"},
};

const ErrorText* find_error(cudaError_t code) {
    for (const auto& e : kErrors) {
        if (e.code == code) return &e;
    }
    return nullptr;
}

bool valid_config(dim3 grid, dim3 block) {
    if (grid.x == 0 || grid.y == 0 || grid.z == 0) return false;
    if (block.x == 0 || block.y == 0 || block.z == 0) return false;
    if (block.x > 1024 || block.y > 1024 || block.z > 64) return false;
    if (static_cast<unsigned long long>(block.x) * block.y * block.z > 1024) return false;
    if (grid.x > 2147483647u || grid.y > 65535 || grid.z > 65535) return false;
    return true;
}

}  // namespace

void launch_body(const char* name, dim3 grid, dim3 block, cudaStream_t stream, std::unique_ptr<KernelBody> body) {
    Hooks& h = hooks();
    if (h.log_on.load(std::memory_order_relaxed)) {
        std::lock_guard<std::mutex> lock(h.log_mutex);
        h.log.push_back(LogEntry{name ? name : "", grid, block});
    }
    static const int slot = apis().slot("launch");
    if (int armed = apis().enter(slot); armed != 0) {
        fail(static_cast<cudaError_t>(armed));
        return;
    }
    CUstream_st* s = streams().resolve(stream);
    if (s == nullptr) {
        fail(cudaErrorInvalidResourceHandle);
        return;
    }
    if (!valid_config(grid, block) || !body) {
        fail(cudaErrorInvalidConfiguration);
        return;
    }
    if (cudaError_t e = check_kernel_limits(name, block); e != cudaSuccess) {
        fail(e);
        return;
    }
    auto launch = std::make_shared<LaunchRecord>(LaunchRecord{std::move(body), grid, block});
    if (cudaError_t e = streams().submit(s, [launch] { execute_launch(*launch); }); e != cudaSuccess) fail(e);
}

}  // namespace cudahost::detail

using namespace cudahost::detail;

// ---------------------------------------------------------------------------
// Runtime API.
// ---------------------------------------------------------------------------
extern "C" {

cudaError_t cudaGetDeviceCount(int* count) {
    CUDAHOST_ENTER("cudaGetDeviceCount");
    if (count == nullptr) return fail(cudaErrorInvalidValue);
    // Device 0 is valid exactly when there is any device.
    if (cudaError_t e = check_device(0); e != cudaSuccess) {
        *count = 0;
        return fail(e);
    }
    *count = hooks().device_count.load();
    return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) {
    CUDAHOST_ENTER("cudaSetDevice");
    if (cudaError_t e = check_device(device); e != cudaSuccess) return fail(e);
    t_device = device;
    return cudaSuccess;
}

cudaError_t cudaGetDevice(int* device) {
    CUDAHOST_ENTER("cudaGetDevice");
    if (device == nullptr) return fail(cudaErrorInvalidValue);
    *device = t_device;
    return cudaSuccess;
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
    CUDAHOST_ENTER("cudaGetDeviceProperties");
    if (prop == nullptr) return fail(cudaErrorInvalidValue);
    if (cudaError_t e = check_device(device); e != cudaSuccess) return fail(e);
    fill_properties(prop, device);
    return cudaSuccess;
}

cudaError_t cudaDeviceGetAttribute(int* value, enum cudaDeviceAttr attr, int device) {
    CUDAHOST_ENTER("cudaDeviceGetAttribute");
    if (value == nullptr) return fail(cudaErrorInvalidValue);
    if (cudaError_t e = check_device(device); e != cudaSuccess) return fail(e);
    cudaDeviceProp p;
    fill_properties(&p, device);
    switch (attr) {
        case cudaDevAttrMaxThreadsPerBlock: *value = p.maxThreadsPerBlock; break;
        case cudaDevAttrMaxBlockDimX: *value = p.maxThreadsDim[0]; break;
        case cudaDevAttrMaxBlockDimY: *value = p.maxThreadsDim[1]; break;
        case cudaDevAttrMaxBlockDimZ: *value = p.maxThreadsDim[2]; break;
        case cudaDevAttrMaxGridDimX: *value = p.maxGridSize[0]; break;
        case cudaDevAttrMaxGridDimY: *value = p.maxGridSize[1]; break;
        case cudaDevAttrMaxGridDimZ: *value = p.maxGridSize[2]; break;
        case cudaDevAttrMaxSharedMemoryPerBlock: *value = static_cast<int>(p.sharedMemPerBlock); break;
        case cudaDevAttrTotalConstantMemory: *value = static_cast<int>(p.totalConstMem); break;
        case cudaDevAttrWarpSize: *value = p.warpSize; break;
        case cudaDevAttrMaxRegistersPerBlock: *value = p.regsPerBlock; break;
        case cudaDevAttrMultiProcessorCount: *value = p.multiProcessorCount; break;
        case cudaDevAttrIntegrated: *value = p.integrated; break;
        case cudaDevAttrConcurrentKernels: *value = p.concurrentKernels; break;
        case cudaDevAttrL2CacheSize: *value = p.l2CacheSize; break;
        case cudaDevAttrMaxThreadsPerMultiProcessor: *value = p.maxThreadsPerMultiProcessor; break;
        case cudaDevAttrUnifiedAddressing: *value = p.unifiedAddressing; break;
        case cudaDevAttrComputeCapabilityMajor: *value = p.major; break;
        case cudaDevAttrComputeCapabilityMinor: *value = p.minor; break;
        case cudaDevAttrMaxSharedMemoryPerMultiprocessor: *value = static_cast<int>(p.sharedMemPerMultiprocessor); break;
        case cudaDevAttrMaxRegistersPerMultiprocessor: *value = p.regsPerMultiprocessor; break;
        case cudaDevAttrManagedMemory: *value = p.managedMemory; break;
        case cudaDevAttrMaxSharedMemoryPerBlockOptin: *value = static_cast<int>(p.sharedMemPerBlockOptin); break;
        case cudaDevAttrMaxBlocksPerMultiprocessor: *value = p.maxBlocksPerMultiProcessor; break;
        default: return fail(cudaErrorInvalidValue);
    }
    return cudaSuccess;
}

cudaError_t cudaDeviceSynchronize(void) {
    CUDAHOST_ENTER("cudaDeviceSynchronize");
    streams().drain_all();
    if (cudaError_t e = streams().take_failures(); e != cudaSuccess) return fail(e);
    return cudaSuccess;
}

cudaError_t cudaDeviceReset(void) {
    CUDAHOST_ENTER("cudaDeviceReset");
    streams().drain_all();
    for (CUstream_st* s : streams().all()) streams().destroy(s);
    for (void* p : allocations().all()) {
        if (allocations().remove(p)) std::free(p);
    }
    return cudaSuccess;
}

cudaError_t cudaRuntimeGetVersion(int* version) {
    CUDAHOST_ENTER("cudaRuntimeGetVersion");
    if (version == nullptr) return fail(cudaErrorInvalidValue);
    *version = kRuntimeVersion;
    return cudaSuccess;
}

cudaError_t cudaDriverGetVersion(int* version) {
    CUDAHOST_ENTER("cudaDriverGetVersion");
    if (version == nullptr) return fail(cudaErrorInvalidValue);
    *version = kDriverVersion;
    return cudaSuccess;
}

cudaError_t cudaMemGetInfo(size_t* free_bytes, size_t* total_bytes) {
    CUDAHOST_ENTER("cudaMemGetInfo");
    if (free_bytes == nullptr || total_bytes == nullptr) return fail(cudaErrorInvalidValue);
    std::size_t total = total_memory();
    std::size_t used = allocations().bytes();
    *total_bytes = total;
    *free_bytes = used < total ? total - used : 0;
    return cudaSuccess;
}

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned int flags) {
    CUDAHOST_ENTER("cudaStreamCreateWithFlags");
    if (stream == nullptr || (flags != cudaStreamDefault && flags != cudaStreamNonBlocking)) {
        return fail(cudaErrorInvalidValue);
    }
    *stream = streams().create(flags);
    return cudaSuccess;
}

cudaError_t cudaStreamCreate(cudaStream_t* stream) {
    CUDAHOST_ENTER("cudaStreamCreate");
    if (stream == nullptr) return fail(cudaErrorInvalidValue);
    *stream = streams().create(cudaStreamDefault);
    return cudaSuccess;
}

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
    CUDAHOST_ENTER("cudaStreamDestroy");
    if (!streams().destroy(stream)) return fail(cudaErrorInvalidResourceHandle);
    return cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
    CUDAHOST_ENTER("cudaStreamSynchronize");
    CUstream_st* s = streams().resolve(stream);
    if (s == nullptr) return fail(cudaErrorInvalidResourceHandle);
    streams().synchronize(s);
    if (cudaError_t e = Streams::take_failure(s); e != cudaSuccess) return fail(e);
    return cudaSuccess;
}

cudaError_t cudaMalloc(void** ptr, size_t size) {
    CUDAHOST_ENTER("cudaMalloc");
    if (ptr == nullptr) return fail(cudaErrorInvalidValue);
    if (size == 0) {
        *ptr = nullptr;
        return cudaSuccess;
    }
    const std::size_t limit = hooks().memory_limit.load();
    if (limit != 0 && (size > limit || allocations().bytes() > limit - size)) return fail(cudaErrorMemoryAllocation);
    const std::size_t rounded = (size + 255) / 256 * 256;
    if (rounded < size) return fail(cudaErrorMemoryAllocation);
    void* p = nullptr;
    if (posix_memalign(&p, 256, rounded) != 0 || p == nullptr) return fail(cudaErrorMemoryAllocation);
    if (modes().nan_fill_allocations.load()) std::memset(p, 0xFF, rounded);
    // A GPU allocation is rounded up too, and a kernel that reads or writes
    // past the requested size goes unnoticed there: under AddressSanitizer the
    // rounding tail is poisoned, so such an access is reported here.
    ASAN_POISON_MEMORY_REGION(static_cast<char*>(p) + size, rounded - size);
    allocations().add(p, size);
    *ptr = p;
    return cudaSuccess;
}

cudaError_t cudaFree(void* ptr) {
    CUDAHOST_ENTER("cudaFree");
    if (ptr == nullptr) return cudaSuccess;
    // Freeing waits for the device, as the real call does.
    streams().drain_all();
    if (!allocations().remove(ptr)) return fail(cudaErrorInvalidValue);
    // (AddressSanitizer's free marks the whole block, tail included, as freed.)
    std::free(ptr);
    return cudaSuccess;
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, enum cudaMemcpyKind kind) {
    CUDAHOST_ENTER("cudaMemcpy");
    if (count == 0) return valid_kind(kind) ? cudaSuccess : fail(cudaErrorInvalidMemcpyDirection);
    if (cudaError_t e = check_copy(dst, src, count, kind); e != cudaSuccess) return fail(e);
    streams().drain_all();
    std::memmove(dst, src, count);
    return cudaSuccess;
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, enum cudaMemcpyKind kind,
                            cudaStream_t stream) {
    CUDAHOST_ENTER("cudaMemcpyAsync");
    CUstream_st* s = streams().resolve(stream);
    if (s == nullptr) return fail(cudaErrorInvalidResourceHandle);
    if (count == 0) return valid_kind(kind) ? cudaSuccess : fail(cudaErrorInvalidMemcpyDirection);
    if (cudaError_t e = check_copy(dst, src, count, kind); e != cudaSuccess) return fail(e);
    switch (kind) {
        case cudaMemcpyHostToDevice: {
            // A pageable source has been read when the call returns.
            if (!modes().deferred.load()) {
                std::memcpy(dst, src, count);
            } else {
                auto staged = std::make_shared<std::vector<unsigned char>>(
                    static_cast<const unsigned char*>(src), static_cast<const unsigned char*>(src) + count);
                streams().submit(s, [dst, staged] { std::memcpy(dst, staged->data(), staged->size()); });
            }
            break;
        }
        case cudaMemcpyDeviceToDevice:
            streams().submit(s, [dst, src, count] { std::memmove(dst, src, count); });
            break;
        default:
            // Into pageable host memory: complete when the call returns.
            streams().synchronize(s);
            if (cudaError_t e = Streams::take_failure(s); e != cudaSuccess) return fail(e);
            if (cudaError_t e = run_op([&] { copy_bytes(dst, src, count); }); e != cudaSuccess) return fail(e);
            break;
    }
    return cudaSuccess;
}

cudaError_t cudaMemset(void* ptr, int value, size_t count) {
    CUDAHOST_ENTER("cudaMemset");
    if (count == 0) return cudaSuccess;
    if (ptr == nullptr || !allocations().contains(ptr, count)) return fail(cudaErrorInvalidValue);
    streams().drain_all();
    std::memset(ptr, value, count);
    return cudaSuccess;
}

cudaError_t cudaMemsetAsync(void* ptr, int value, size_t count, cudaStream_t stream) {
    CUDAHOST_ENTER("cudaMemsetAsync");
    CUstream_st* s = streams().resolve(stream);
    if (s == nullptr) return fail(cudaErrorInvalidResourceHandle);
    if (count == 0) return cudaSuccess;
    if (ptr == nullptr || !allocations().contains(ptr, count)) return fail(cudaErrorInvalidValue);
    streams().submit(s, [ptr, value, count] { std::memset(ptr, value, count); });
    return cudaSuccess;
}

cudaError_t cudaGetLastError(void) {
    static const int slot = apis().slot("cudaGetLastError");
    cudaError_t e = t_last_error;
    t_last_error = cudaSuccess;
    if (int armed = apis().enter(slot); armed != 0) return static_cast<cudaError_t>(armed);
    return e;
}

cudaError_t cudaPeekAtLastError(void) {
    static const int slot = apis().slot("cudaPeekAtLastError");
    if (int armed = apis().enter(slot); armed != 0) return static_cast<cudaError_t>(armed);
    return t_last_error;
}

const char* cudaGetErrorString(cudaError_t error) {
    const ErrorText* e = find_error(error);
    return e ? e->text : "unrecognized error code";
}

const char* cudaGetErrorName(cudaError_t error) {
    const ErrorText* e = find_error(error);
    return e ? e->name : "unrecognized error code";
}

cudaError_t cudaFuncGetAttributes(cudaFuncAttributes* attr, const void* func) {
    CUDAHOST_ENTER("cudaFuncGetAttributes");
    if (attr == nullptr) return fail(cudaErrorInvalidValue);
    if (func == nullptr) return fail(cudaErrorInvalidDeviceFunction);
    std::memset(attr, 0, sizeof(*attr));
    attr->maxThreadsPerBlock = 1024;
    attr->numRegs = 32;
    attr->ptxVersion = 80;
    attr->binaryVersion = 80;
    attr->maxDynamicSharedSizeBytes = 48 * 1024;
    attr->preferredShmemCarveout = -1;
    return cudaSuccess;
}

cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessor(int* num_blocks, const void* func, int block_size,
                                                          size_t dynamic_smem) {
    CUDAHOST_ENTER("cudaOccupancyMaxActiveBlocksPerMultiprocessor");
    if (num_blocks == nullptr || block_size <= 0 || block_size > 1024 || dynamic_smem > 48 * 1024) {
        return fail(cudaErrorInvalidValue);
    }
    if (func == nullptr) return fail(cudaErrorInvalidDeviceFunction);
    int warps = (block_size + 31) / 32;
    *num_blocks = std::min(32, 64 / warps);
    return cudaSuccess;
}

// ---------------------------------------------------------------------------
// Hooks.
// ---------------------------------------------------------------------------
void cudahost_reset_hooks(void) {
    Hooks& h = hooks();
    h.device_count.store(1);
    h.device_failure.store(0);
    h.memory_limit.store(0);
    h.log_on.store(false);
    {
        std::lock_guard<std::mutex> lock(h.log_mutex);
        h.log.clear();
    }
    apis().reset();
    cudahost_set_deferred(0);
    Modes& m = modes();
    m.nan_fill_allocations.store(true);
    m.nan_fill_shared.store(false);
    m.shuffle.store(false);
    m.shuffle_seed.store(0);
    m.serial.store(false);
    m.failing_stacks.store(0);
}

void cudahost_fail_thread_stacks(int count) { modes().failing_stacks.store(count > 0 ? count : 0); }

void cudahost_set_device_count(int count) { hooks().device_count.store(count); }
void cudahost_fail_device_query(int status) { hooks().device_failure.store(status); }

int cudahost_fail_call(const char* api, int nth, int status) {
    if (api == nullptr || *api == '\0' || nth < 1 || status == 0) return -1;
    apis().arm(apis().slot(api), nth, status);
    return 0;
}

void cudahost_set_memory_limit(size_t bytes) { hooks().memory_limit.store(bytes); }
size_t cudahost_live_allocation_count(void) { return allocations().count(); }
size_t cudahost_live_allocation_bytes(void) { return allocations().bytes(); }
int cudahost_live_stream_count(void) { return streams().count(); }

long long cudahost_call_count(const char* api) {
    if (api == nullptr) return 0;
    return apis().count(apis().slot(api));
}

void cudahost_launch_log_enable(int on) { hooks().log_on.store(on != 0); }

size_t cudahost_launch_log_size(void) {
    std::lock_guard<std::mutex> lock(hooks().log_mutex);
    return hooks().log.size();
}

int cudahost_launch_log_entry(size_t index, const char** name, unsigned int grid[3], unsigned int block[3]) {
    std::lock_guard<std::mutex> lock(hooks().log_mutex);
    if (index >= hooks().log.size()) return 0;
    const LogEntry& e = hooks().log[index];
    if (name) *name = e.name.c_str();
    if (grid) {
        grid[0] = e.grid.x;
        grid[1] = e.grid.y;
        grid[2] = e.grid.z;
    }
    if (block) {
        block[0] = e.block.x;
        block[1] = e.block.y;
        block[2] = e.block.z;
    }
    return 1;
}

void cudahost_launch_log_clear(void) {
    std::lock_guard<std::mutex> lock(hooks().log_mutex);
    hooks().log.clear();
}

void cudahost_set_nan_fill_allocations(int on) { modes().nan_fill_allocations.store(on != 0); }
void cudahost_set_nan_fill_shared(int on) { modes().nan_fill_shared.store(on != 0); }

void cudahost_set_shuffle(int on, unsigned long long seed) {
    modes().shuffle_seed.store(seed);
    modes().shuffle.store(on != 0);
}

void cudahost_set_deferred(int on) {
    modes().deferred.store(on != 0);
    if (!on) streams().drain_all();
}

void cudahost_set_serial(int on) { modes().serial.store(on != 0); }

int cudahost_enter_api(const char* api) {
    if (api == nullptr) return 0;
    const int armed = apis().enter(apis().slot(api));
    if (armed != 0) fail(static_cast<cudaError_t>(armed));
    return armed;
}

}  // extern "C"
