/*
 * Implements the execution context. The constructor checks the driver and the device count,
 * selects the device and creates a non-blocking stream. The output, workspace and result-flag
 * buffers grow on demand, and output_buffer, workspace and result_flag refuse a closed context and
 * select the device first. Downloads queue a device-to-host copy on the stream and wait for it;
 * the matrix downloads do this with the interpreter lock released and report finiteness, either
 * from a device flag or by scanning chunks as they land. close marks the context closed once, then
 * release drains the stream, frees every buffer and destroys the stream, ignoring statuses.
 */
#include "runtime/execution_context.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>

#include "runtime/interpreter_lock.h"

namespace orbelix::cuda {

namespace {

// 2^61 doubles take 2^64 bytes, which no 64-bit byte count can hold, so reserve_output refuses any
// request at or above this.
constexpr std::uint64_t kMaxOutputDoubles = std::uint64_t{1} << 61;
constexpr const char* kSelectPhrase = "could not select the CUDA device";
constexpr const char* kDownloadPhrase = "could not copy descriptor data from the CUDA device";
// Doubles per checked chunk of a download. A chunk is checked by the calling
// thread right after its copy: 1 MiB chunks are still in the caches then; a
// download of 64 MiB or more goes in 8 MiB chunks, whose copies stream at
// full speed, which outweighs checking them from memory.
constexpr std::uint64_t kCheckedChunk = 131072;
constexpr std::uint64_t kLargeCheckedChunk = 1048576;
// The threshold counts doubles, so it is 64 MiB. For example, n = 10,000,000 goes in chunks of
// 1,048,576 doubles: nine full chunks and a last one of 562,816.
constexpr std::uint64_t kLargeDownload = 8388608;

// Whether all n values are finite: no value has an exponent of all ones.
// On the bit patterns and without an early exit, so that the loop vectorises.
bool all_finite(const double* values, std::uint64_t n) {
    // A double is NaN or infinite exactly when its 11 exponent bits are all set. For 1.0 (bits
    // 0x3ff0000000000000) the masked value differs from the mask, so bad stays 0.
    constexpr std::uint64_t kExponent = 0x7ff0000000000000ull;
    std::uint64_t bad = 0;
    for (std::uint64_t k = 0; k < n; ++k) {
        std::uint64_t bits;
        std::memcpy(&bits, values + k, sizeof(bits));
        // OR-ing in each comparison keeps one set bit for good and needs no branch.
        bad |= static_cast<std::uint64_t>((bits & kExponent) == kExponent);
    }
    return bad == 0;
}

// The version of the installed CUDA driver, 0 when there is none.
int installed_driver_version() {
    int version = 0;
    if (cudaDriverGetVersion(&version) != cudaSuccess) {
        // Cleared so that a later launch check does not report the failed query.
        clear_cuda_error();
        return 0;
    }
    return version;
}

}  // namespace

ExecutionContext::ExecutionContext(std::int32_t device_ordinal) : device(device_ordinal) {
    int count = 0;
    const cudaError_t status = cudaGetDeviceCount(&count);
    if (status == cudaErrorInsufficientDriver && installed_driver_version() > 0) {
        // A driver is there but older than this build's runtime (with no
        // driver at all the runtime reports the same status): say so.
        clear_cuda_error();
        throw CudaUnavailable(std::string("CUDA driver is older than this build's runtime: ") +
                              cudaGetErrorString(status));
    }
    // Any other failed status, or zero devices, gives the generic error.
    if (status != cudaSuccess || count < 1) {
        clear_cuda_error();
        throw CudaUnavailable("CUDA device is unavailable");
    }
    // No CUDA call failed here, so there is no last error to clear.
    if (device < 0 || device >= count) {
        throw CudaUnavailable("requested CUDA device is unavailable");
    }
    select_device(device, kSelectPhrase);
    cudaStream_t created = nullptr;
    // Non-blocking, so work on this stream is not ordered after the legacy stream. The member is
    // set only after creation succeeded.
    check_cuda(cudaStreamCreateWithFlags(&created, cudaStreamNonBlocking), "could not create the CUDA stream");
    stream = created;
}

ExecutionContext::~ExecutionContext() {
    close();
}

void ExecutionContext::reserve_output(std::uint64_t n) {
    if (output.capacity() >= n) {
        return;
    }
    // The size is checked only when the buffer must grow, and before any CUDA call.
    if (n >= kMaxOutputDoubles) {
        throw CudaOutOfMemory("requested CUDA output buffer is too large");
    }
    // reserve_output is public, so it selects the device itself before it frees or allocates.
    select_device(device, kSelectPhrase);
    output.reserve(n, {"could not release the CUDA output buffer", "could not allocate the CUDA output buffer"});
}

// With n = 0 and nothing grown, capacity 0 already suffices and the null data pointer is returned.
double* ExecutionContext::output_buffer(std::uint64_t n) {
    if (closed) {
        throw std::runtime_error("CUDA execution context is closed");
    }
    select_device(device, kSelectPhrase);
    reserve_output(n);
    return output.data();
}

void ExecutionContext::reserve_workspace(std::uint64_t n) {
    if (workspace_bytes.capacity() >= n) {
        return;
    }
    select_device(device, kSelectPhrase);
    workspace_bytes.reserve(n, {"could not release the CUDA workspace", "could not allocate the CUDA workspace"});
}

void* ExecutionContext::workspace(std::uint64_t n) {
    if (closed) {
        throw std::runtime_error("CUDA execution context is closed");
    }
    // n = 0 returns null without selecting the device, even when a workspace exists.
    if (n == 0) {
        return nullptr;
    }
    select_device(device, kSelectPhrase);
    reserve_workspace(n);
    return workspace_bytes.data();
}

std::vector<double> ExecutionContext::download(std::uint64_t n) {
    return download_range(0, n);
}

std::vector<double> ExecutionContext::download_range(std::uint64_t offset, std::uint64_t n) {
    if (n == 0) {
        return {};
    }
    const std::uint64_t capacity = output.capacity();
    // offset is checked first, so capacity - offset cannot wrap. Capacity 100, offset 90, n 20
    // gives 20 > 10 and throws.
    if (output.empty() || offset > capacity || n > capacity - offset) {
        throw std::runtime_error("CUDA output buffer is not large enough");
    }
    std::vector<double> values(n, 0.0);
    check_cuda(cudaMemcpyAsync(values.data(), output.data() + offset, n * sizeof(double), cudaMemcpyDeviceToHost,
                               stream),
               "could not copy descriptor data from the CUDA device");
    if (!closed && stream != nullptr) {
        check_cuda(cudaStreamSynchronize(stream), "CUDA stream synchronization failed");
    }
    return values;
}

std::int32_t* ExecutionContext::result_flag() {
    if (closed) {
        throw std::runtime_error("CUDA execution context is closed");
    }
    select_device(device, kSelectPhrase);
    // The flag is allocated on the first call only. Each call queues the clear on the stream, so
    // it precedes the kernel queued after it.
    result_flag_.reserve(1, {"could not release the CUDA result flag", "could not allocate the CUDA result flag"});
    check_cuda(cudaMemsetAsync(result_flag_.data(), 0, sizeof(std::int32_t), stream),
               "could not clear the CUDA result flag");
    return result_flag_.data();
}

HostValues ExecutionContext::download_matrix(std::int64_t rows, std::int64_t cols, ValueCheck* check,
                                             const std::int32_t* nonfinite_flag) {
    return download_matrix_from(nullptr, rows, cols, check, kDownloadPhrase, nonfinite_flag);
}

HostValues ExecutionContext::download_matrix_from(const double* device_array, std::int64_t rows, std::int64_t cols,
                                                  ValueCheck* check, const char* phrase,
                                                  const std::int32_t* nonfinite_flag) {
    // *check is set before the early return, so an empty matrix counts as finite.
    HostValues values = HostValues::matrix(rows, cols);
    *check = ValueCheck::finite;
    const std::uint64_t n = values.size();
    if (n == 0) {
        return values;
    }
    if (device_array == nullptr) {
        // A null array means the output buffer, which must hold all rows × cols values.
        if (output.empty() || n > output.capacity()) {
            throw std::runtime_error("CUDA output buffer is not large enough");
        }
        device_array = output.data();
    }
    bool finite = true;
    {
        // The lock is taken back when `unlocked` leaves scope, also on failure.
        Unlocked unlocked;
        if (nonfinite_flag != nullptr) {
            std::int32_t flag = 0;
            // If a later check throws, this waits for the stream, so neither copy lands in values
            // or in the local flag after they are gone.
            PendingCopies pending(stream);
            check_cuda(cudaMemcpyAsync(values.data(), device_array, n * sizeof(double), cudaMemcpyDeviceToHost,
                                       stream),
                       phrase);
            check_cuda(cudaMemcpyAsync(&flag, nonfinite_flag, sizeof(flag), cudaMemcpyDeviceToHost, stream), phrase);
            check_cuda(cudaStreamSynchronize(stream), "CUDA stream synchronization failed");
            // The flag is read only after the synchronisation above.
            finite = flag == 0;
        } else {
            finite = copy_to_host_checked(values.data(), device_array, n, stream, phrase);
        }
    }
    *check = finite ? ValueCheck::finite : ValueCheck::nonfinite;
    return values;
}

bool copy_to_host_checked(double* host, const double* device_array, std::uint64_t n, cudaStream_t stream,
                          const char* phrase) {
    bool finite = true;
    const std::uint64_t chunk = n < kLargeDownload ? kCheckedChunk : kLargeCheckedChunk;
    for (std::uint64_t first = 0; first < n; first += chunk) {
        const std::uint64_t count = std::min(chunk, n - first);
        check_cuda(cudaMemcpyAsync(host + first, device_array + first, count * sizeof(double), cudaMemcpyDeviceToHost,
                                   stream),
                   phrase);
        // The chunk is there only once the stream has been synchronised.
        check_cuda(cudaStreamSynchronize(stream), "CUDA stream synchronization failed");
        // all_finite stands first in the &&, so every chunk is scanned. The loop also keeps
        // copying after a non-finite value is found.
        finite = all_finite(host + first, count) && finite;
    }
    return finite;
}

PendingCopies::~PendingCopies() {
    // The wait happens only when an exception arose after construction; on normal exit the caller
    // has already synchronised.
    if (std::uncaught_exceptions() > exceptions_) {
        (void)cudaStreamSynchronize(stream_);
        clear_cuda_error();
    }
}

void ExecutionContext::synchronize() {
    if (closed || stream == nullptr) {
        return;
    }
    check_cuda(cudaStreamSynchronize(stream), "CUDA stream synchronization failed");
}

// Draining first keeps queued kernels and copies from using memory freed below. The last error is
// cleared once at the end, since every status here is ignored.
void ExecutionContext::release() noexcept {
    if (stream != nullptr) {
        (void)cudaStreamSynchronize(stream);
    }
    output.release();
    workspace_bytes.release();
    result_flag_.release();
    if (stream != nullptr) {
        (void)cudaStreamDestroy(stream);
        stream = nullptr;
    }
    clear_cuda_error();
}

void ExecutionContext::close() noexcept {
    // The destructor calls close as well, so an explicit close followed by destruction releases
    // only once.
    if (closed) {
        return;
    }
    closed = true;
    release();
}

}  // namespace orbelix::cuda
