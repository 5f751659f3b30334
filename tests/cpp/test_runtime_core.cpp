// Runtime core against the CPU stand-in: the CUDA status check, the execution
// context, the device batch and the neighbor-graph record, with the stand-in's
// fault injection, launch log and live-allocation counters. The stand-in
// exists only in the host build; the CUDA build compiles this file empty.
#include <gtest/gtest.h>

#if defined(ORBELIX_DEVICE_HOST)

#include <cuda_runtime.h>
#include <cudahost/hooks.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "graphs/graph_request.h"
#include "runtime/device_batch.h"
#include "runtime/cuda_check.h"
#include "runtime/execution_context.h"
#include "runtime/launch.h"
#include "tests/cpp/support.h"

using namespace orbelix::cuda;
using test_support::copy_to_host;
using test_support::HostBatchArrays;

namespace {

// Each value names one exception class that a test expects; runtime means exactly
// std::runtime_error and not a class derived from it.
enum class Kind { runtime, out_of_memory, unavailable, invalid_argument };

// The name is used only in failure messages.
const char* kind_name(Kind kind) {
    switch (kind) {
        case Kind::out_of_memory:
            return "CudaOutOfMemory";
        case Kind::unavailable:
            return "CudaUnavailable";
        case Kind::invalid_argument:
            return "std::invalid_argument";
        default:
            return "std::runtime_error";
    }
}

// The match is by exact typeid, not by catch or dynamic_cast. CudaOutOfMemory and CudaUnavailable
// are also caught as std::runtime_error, so a looser check could not tell them apart from a plain
// runtime error.
bool is_kind(const std::exception& error, Kind kind) {
    switch (kind) {
        case Kind::out_of_memory:
            return typeid(error) == typeid(CudaOutOfMemory);
        case Kind::unavailable:
            return typeid(error) == typeid(CudaUnavailable);
        case Kind::invalid_argument:
            return typeid(error) == typeid(std::invalid_argument);
        default:
            return typeid(error) == typeid(std::runtime_error);
    }
}

// Runs call and checks the exact exception type and message.
void expect_error(const std::function<void()>& call, Kind kind, const std::string& message) {
    // A call that returns normally is a failure; anything derived from std::exception is caught,
    // and then both its exact type and its what() text are checked.
    try {
        call();
        ADD_FAILURE() << "no exception; expected " << kind_name(kind) << " \"" << message << "\"";
    } catch (const std::exception& error) {
        EXPECT_TRUE(is_kind(error, kind)) << "got " << typeid(error).name() << ", expected " << kind_name(kind);
        EXPECT_EQ(std::string(error.what()), message);
    }
}

// "<phrase>: <the runtime's error string>".
std::string cuda_message(const char* phrase, int status) {
    // The status goes through cudaError_t so the text comes from the same cudaGetErrorString
    // lookup that the error checks use.
    return std::string(phrase) + ": " + cudaGetErrorString(static_cast<cudaError_t>(status));
}

// Tests take this count before and after an action to tell whether that action reached the named
// API.
long long calls(const char* api) {
    return cudahost_call_count(api);
}

// A host batch of S structures with the given atom counts.
struct HostBatch : HostBatchArrays {
    // Atom k, counted across all structures, is placed at (0.5k, -1.25k, 3 + k); structure s gets
    // a cell of edge 4 + s, with pbc off when s is even and on when s is odd. For {12, 8} this
    // gives 20 numbers, 60 position values, 18 cell values and 6 pbc flags.
    explicit HostBatch(const std::vector<std::int64_t>& atoms_per_structure) {
        for (std::size_t s = 0; s < atoms_per_structure.size(); ++s) {
            for (std::int64_t i = 0; i < atoms_per_structure[s]; ++i) {
                const auto atom = static_cast<double>(numbers.size());
                // Taking the modulo keeps atomic numbers between 1 and 90 however many atoms the
                // batch has.
                numbers.push_back(static_cast<std::int32_t>(1 + numbers.size() % 90));
                positions.insert(positions.end(), {0.5 * atom, -1.25 * atom, 3.0 + atom});
            }
            const double edge = 4.0 + static_cast<double>(s);
            cells.insert(cells.end(), {edge, 0, 0, 0.5, edge, 0, 0.25, 0.75, edge});
            const std::int32_t flag = static_cast<std::int32_t>(s % 2);
            pbc.insert(pbc.end(), {flag, flag, flag});
            // After each structure the running atom count is appended, so for {12, 8} this appends
            // 12 and then 20.
            offsets.push_back(static_cast<std::int64_t>(numbers.size()));
        }
    }
};

using RuntimeCore = test_support::LeakCheckedTest;
using CudaCheck = RuntimeCore;
using Context = RuntimeCore;
using Batch = RuntimeCore;
using Graph = RuntimeCore;

}  // namespace

// ---------------------------------------------------------------------------
// check_cuda
// ---------------------------------------------------------------------------

TEST_F(CudaCheck, StatusMapping) {
    // Status 0 never throws, whatever the message is.
    EXPECT_NO_THROW(check_cuda(0, "anything at all"));
    struct Case {
        int status;
        Kind kind;
    };
    // Only the allocation failure maps to CudaOutOfMemory; missing or mismatched drivers, no
    // device and cudaErrorUnknown map to CudaUnavailable, and every other status, raw numbers
    // included, maps to a plain std::runtime_error.
    const std::vector<Case> cases = {
        {cudaErrorMemoryAllocation, Kind::out_of_memory},
        {cudaErrorInsufficientDriver, Kind::unavailable},
        {cudaErrorNoDevice, Kind::unavailable},
        {cudaErrorSystemDriverMismatch, Kind::unavailable},
        {cudaErrorUnknown, Kind::unavailable},
        {cudaErrorInvalidValue, Kind::runtime},
        {cudaErrorInitializationError, Kind::runtime},
        {cudaErrorInvalidConfiguration, Kind::runtime},
        {cudaErrorInvalidDevice, Kind::runtime},
        {cudaErrorInvalidDevicePointer, Kind::runtime},
        {cudaErrorInvalidResourceHandle, Kind::runtime},
        {cudaErrorNotReady, Kind::runtime},
        {cudaErrorIllegalAddress, Kind::runtime},
        {cudaErrorLaunchFailure, Kind::runtime},
        {cudaErrorNotSupported, Kind::runtime},
        {34, Kind::runtime},
        {36, Kind::runtime},
        {802, Kind::runtime},
        {998, Kind::runtime},
        {1000, Kind::runtime},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        // The message is always the phrase, a colon and the runtime's error string for the status.
        expect_error([&] { check_cuda(c.status, "could not upload pbc"); }, c.kind,
                     cuda_message("could not upload pbc", c.status));
        // Out of memory and unavailability are runtime errors too.
        EXPECT_THROW(check_cuda(c.status, "x"), std::runtime_error);
    }
}

TEST_F(CudaCheck, ReportingAFailureClearsTheLastError) {
    // A failed allocation is recorded as the thread's last error ...
    ASSERT_EQ(cudahost_fail_call("cudaMalloc", 1, cudaErrorMemoryAllocation), 0);
    void* pointer = nullptr;
    const cudaError_t status = cudaMalloc(&pointer, 64);
    ASSERT_EQ(status, cudaErrorMemoryAllocation);
    // Peeking reads the recorded error without clearing it, so it is still there when check_cuda
    // runs.
    ASSERT_EQ(cudaPeekAtLastError(), cudaErrorMemoryAllocation);
    // ... and reporting it clears it, so the next launch check is clean.
    EXPECT_THROW(check_cuda(status, "could not allocate"), CudaOutOfMemory);
    EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
    // A successful status leaves a recorded error alone.
    ASSERT_EQ(cudahost_fail_call("cudaMalloc", 1, cudaErrorInvalidValue), 0);
    ASSERT_EQ(cudaMalloc(&pointer, 64), cudaErrorInvalidValue);
    // A success status does not touch the recorded error; only a failing status, or
    // clear_cuda_error, clears it.
    check_cuda(0, "nothing");
    EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidValue);
    clear_cuda_error();
    EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
}

TEST_F(CudaCheck, OutOfMemoryDoesNotPoisonTheNextLaunch) {
    // The failure this guards against: after one CudaOutOfMemory the next
    // launch check reported the stale allocation failure.
    ExecutionContext context(0);
    DeviceBatch batch{};
    const HostBatch host({5});
    upload_batch(batch, context, host.view());
    // The limit leaves only 64 bytes of headroom, so a request for 1000 doubles (8000 bytes)
    // fails; setting the limit to 0 afterwards lifts it again.
    cudahost_set_memory_limit(cudahost_live_allocation_bytes() + 64);
    EXPECT_THROW(context.output_buffer(1000), CudaOutOfMemory);
    cudahost_set_memory_limit(0);
    // Staging allocates and launches a kernel, so it would throw if the failed output allocation
    // were still recorded as the last error.
    EXPECT_NO_THROW(batch.stage_soa_positions(context));
    context.synchronize();
}

// ---------------------------------------------------------------------------
// ExecutionContext
// ---------------------------------------------------------------------------

TEST_F(Context, ConstructionFailures) {
    // arrange sets up the hooks before construction; each case gives the ordinal to construct with
    // and the exact exception class and message it expects.
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::int32_t ordinal;
        Kind kind;
        std::string message;
    };
    // A failing device count query reports the generic unavailable message whatever its status. A
    // failed cudaSetDevice keeps its status, so its kind follows the status mapping:
    // cudaErrorInvalidDevice gives runtime, cudaErrorUnknown gives unavailable. With a driver
    // version of 0, an insufficient-driver status also gives the generic message.
    const std::vector<Case> cases = {
        {"no device", [] { cudahost_set_device_count(0); }, 0, Kind::unavailable, "CUDA device is unavailable"},
        {"driver older than the runtime", [] { cudahost_fail_device_query(cudaErrorInsufficientDriver); }, 0,
         Kind::unavailable,
         cuda_message("CUDA driver is older than this build's runtime", cudaErrorInsufficientDriver)},
        {"no driver installed",
         [] {
             cudahost_fail_device_query(cudaErrorInsufficientDriver);
             cudahost_set_driver_version(0);
         },
         0, Kind::unavailable, "CUDA device is unavailable"},
        {"failing count query", [] { cudahost_fail_device_query(cudaErrorNoDevice); }, 0, Kind::unavailable,
         "CUDA device is unavailable"},
        {"failing count query, runtime status", [] { cudahost_fail_device_query(cudaErrorInvalidValue); }, 0,
         Kind::unavailable, "CUDA device is unavailable"},
        {"ordinal -1", [] {}, -1, Kind::unavailable, "requested CUDA device is unavailable"},
        {"ordinal equal to the count", [] { cudahost_set_device_count(2); }, 2, Kind::unavailable,
         "requested CUDA device is unavailable"},
        {"failing selection", [] { cudahost_fail_call("cudaSetDevice", 1, cudaErrorInvalidDevice); }, 0,
         Kind::runtime, cuda_message("could not select the CUDA device", cudaErrorInvalidDevice)},
        {"failing selection, driver", [] { cudahost_fail_call("cudaSetDevice", 1, cudaErrorUnknown); }, 0,
         Kind::unavailable, cuda_message("could not select the CUDA device", cudaErrorUnknown)},
        {"failing stream creation",
         [] { cudahost_fail_call("cudaStreamCreateWithFlags", 1, cudaErrorMemoryAllocation); }, 0,
         Kind::out_of_memory, cuda_message("could not create the CUDA stream", cudaErrorMemoryAllocation)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Hooks are reset at the start of every case, so device counts and armed failures from one
        // case do not reach the next.
        cudahost_reset_hooks();
        c.arrange();
        expect_error([&] { ExecutionContext context(c.ordinal); }, c.kind, c.message);
        // A constructor that throws must leave no stream, no allocation and no recorded error
        // behind.
        EXPECT_EQ(cudahost_live_stream_count(), streams_);
        EXPECT_EQ(cudahost_live_allocation_count(), allocations_);
        EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
    }
    cudahost_reset_hooks();
    // With two devices ordinal 1 is valid, and exactly one stream is created for it.
    cudahost_set_device_count(2);
    ExecutionContext second(1);
    EXPECT_EQ(second.device, 1);
    EXPECT_NE(second.stream, nullptr);
    EXPECT_EQ(cudahost_live_stream_count(), streams_ + 1);
}

TEST_F(Context, OutputBufferGrowsExactlyAndOnlyUpward) {
    ExecutionContext context(0);
    // Sizes count doubles. A zero request with no buffer returns null and allocates nothing.
    EXPECT_EQ(context.output_buffer(0), nullptr);
    EXPECT_EQ(cudahost_live_allocation_count(), allocations_);

    // The buffer is allocated at exactly the requested size, here 10 doubles or 80 bytes, with no
    // rounding up.
    double* ten = context.output_buffer(10);
    ASSERT_NE(ten, nullptr);
    EXPECT_EQ(context.output.capacity(), 10u);
    EXPECT_EQ(bytes(), 80u);
    // Requests that fit, including zero once a buffer exists, return the same pointer and leave
    // the capacity as it is.
    EXPECT_EQ(context.output_buffer(4), ten);
    EXPECT_EQ(context.output_buffer(0), ten);
    EXPECT_EQ(context.output.capacity(), 10u);

    // The larger buffer replaces the smaller one.
    context.output_buffer(11);
    EXPECT_EQ(context.output.capacity(), 11u);
    EXPECT_EQ(bytes(), 88u);
    // Only one more allocation than the baseline is live, so the 10-double buffer was freed when
    // the 11-double one replaced it.
    EXPECT_EQ(cudahost_live_allocation_count(), allocations_ + 1);
}

TEST_F(Context, OutputBufferLimits) {
    ExecutionContext context(0);
    double* kept = context.output_buffer(8);
    // 2^61 doubles are 2^64 bytes, which overflows a 64-bit size, so the size check refuses the
    // request before anything is freed or allocated.
    const std::uint64_t too_large = std::uint64_t{1} << 61;
    expect_error([&] { context.output_buffer(too_large); }, Kind::out_of_memory,
                 "requested CUDA output buffer is too large");
    EXPECT_EQ(context.output.data(), kept);
    EXPECT_EQ(context.output.capacity(), 8u);

    // One below passes the size check and fails in the allocation, which
    // leaves no buffer; the next request allocates again.
    expect_error([&] { context.output_buffer(too_large - 1); }, Kind::out_of_memory,
                 cuda_message("could not allocate the CUDA output buffer", cudaErrorMemoryAllocation));
    EXPECT_EQ(context.output.data(), nullptr);
    EXPECT_EQ(context.output.capacity(), 0u);
    EXPECT_NE(context.output_buffer(3), nullptr);
    EXPECT_EQ(context.output.capacity(), 3u);

    // A failed release keeps the old buffer.
    double* old = context.output.data();
    // The free fails while the 3-double buffer is being replaced; the error names the release, and
    // the old pointer and capacity stay in place.
    cudahost_fail_call("cudaFree", 1, cudaErrorInvalidValue);
    expect_error([&] { context.output_buffer(5); }, Kind::runtime,
                 cuda_message("could not release the CUDA output buffer", cudaErrorInvalidValue));
    EXPECT_EQ(context.output.data(), old);
    EXPECT_EQ(context.output.capacity(), 3u);
    EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
}

TEST_F(Context, Workspace) {
    ExecutionContext context(0);
    // The workspace counts bytes, not doubles. Unlike output_buffer, a zero request returns null
    // even when a workspace exists, though the workspace itself is kept.
    EXPECT_EQ(context.workspace(0), nullptr);
    void* thousand = context.workspace(1000);
    ASSERT_NE(thousand, nullptr);
    EXPECT_EQ(context.workspace_bytes.capacity(), 1000u);
    EXPECT_EQ(context.workspace(0), nullptr);
    EXPECT_EQ(context.workspace_bytes.data(), thousand);
    EXPECT_EQ(context.workspace(999), thousand);
    context.workspace(1001);
    EXPECT_EQ(context.workspace_bytes.capacity(), 1001u);
    EXPECT_EQ(bytes(), 1001u);

    // A failed allocation while growing leaves no workspace, because the old 1001 bytes were
    // released before it.
    cudahost_fail_call("cudaMalloc", 1, cudaErrorMemoryAllocation);
    expect_error([&] { context.workspace(2000); }, Kind::out_of_memory,
                 cuda_message("could not allocate the CUDA workspace", cudaErrorMemoryAllocation));
    EXPECT_EQ(context.workspace_bytes.data(), nullptr);
    EXPECT_EQ(context.workspace_bytes.capacity(), 0u);
    // With no workspace left, workspace(10) has nothing to free, so the armed cudaFree failure
    // waits and hits the release made when growing to 20; the 10-byte workspace survives it.
    cudahost_fail_call("cudaFree", 1, cudaErrorInvalidValue);
    context.workspace(10);
    void* ten = context.workspace_bytes.data();
    expect_error([&] { context.workspace(20); }, Kind::runtime,
                 cuda_message("could not release the CUDA workspace", cudaErrorInvalidValue));
    EXPECT_EQ(context.workspace_bytes.data(), ten);
    EXPECT_EQ(context.workspace_bytes.capacity(), 10u);
}

// Calls that allocate switch to the context's device even when the caller has selected another
// one. The calls measured afterwards must not call cudaSetDevice at all, so device 0, chosen by
// the caller, is still current at the end.
TEST_F(Context, DeviceSelectionRules) {
    cudahost_set_device_count(2);
    ExecutionContext context(1);
    const auto selections = [] { return calls("cudaSetDevice"); };
    const auto current = [] {
        int device = -1;
        EXPECT_EQ(cudaGetDevice(&device), cudaSuccess);
        return device;
    };
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    context.output_buffer(4);
    EXPECT_EQ(current(), 1);
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    context.workspace(4);
    EXPECT_EQ(current(), 1);

    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    long long before = selections();
    context.workspace(0);
    (void)context.download(4);
    (void)context.download_range(1, 2);
    context.synchronize();
    context.close();
    EXPECT_EQ(selections(), before);
    EXPECT_EQ(current(), 0);
}

TEST_F(Context, DownloadRanges) {
    ExecutionContext context(0);
    std::vector<double> host(10);
    for (std::size_t i = 0; i < host.size(); ++i) {
        // The host values run from -2 upward in steps of 1.5, so every slot holds a different
        // value and a wrong offset shows in the comparison.
        host[i] = 1.5 * static_cast<double>(i) - 2.0;
    }
    double* output = context.output_buffer(10);
    // 80 bytes are the 10 doubles of the buffer.
    ASSERT_EQ(cudaMemcpyAsync(output, host.data(), 80, cudaMemcpyHostToDevice, context.stream), cudaSuccess);

    struct Case {
        std::uint64_t offset;
        std::uint64_t n;
        bool ok;
    };
    // A request is accepted when offset + n <= 10, or when n is 0 at any offset, 11 included. The
    // sums built from ~0 wrap around in 64 bits, and they still have to be refused.
    const std::vector<Case> cases = {{0, 10, true}, {4, 6, true}, {9, 1, true}, {0, 0, true},
                                     {10, 0, true}, {11, 0, true}, {0, 11, false}, {10, 1, false},
                                     {4, 7, false}, {11, 1, false}, {~std::uint64_t{0}, 2, false},
                                     {2, ~std::uint64_t{0}, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + " + " + std::to_string(c.n));
        const long long copies = calls("cudaMemcpyAsync");
        if (c.ok) {
            // When n is 0 the expected range is empty and the offset is not used, which also keeps
            // offset 11 from pointing past the host vector.
            const std::vector<double> expected(host.begin() + static_cast<std::ptrdiff_t>(c.n ? c.offset : 0),
                                               host.begin() + static_cast<std::ptrdiff_t>(c.n ? c.offset + c.n : 0));
            EXPECT_EQ(context.download_range(c.offset, c.n), expected);
            if (c.offset == 0) {
                // download(n) must give the same result as download_range(0, n).
                EXPECT_EQ(context.download(c.n), expected);
            }
        } else {
            expect_error([&] { (void)context.download_range(c.offset, c.n); }, Kind::runtime,
                         "CUDA output buffer is not large enough");
            if (c.offset == 0) {
                expect_error([&] { (void)context.download(c.n); }, Kind::runtime,
                             "CUDA output buffer is not large enough");
            }
            // Refused requests are checked before any copy is issued, so the count of
            // cudaMemcpyAsync calls must not change.
            EXPECT_EQ(calls("cudaMemcpyAsync"), copies) << "a refused request reached the device";
        }
    }

    // The download waits for work queued before it on the stream.
    ASSERT_EQ(cudaMemsetAsync(output, 0, 80, context.stream), cudaSuccess);
    // The memset is queued on the same stream before the download, so zeros here show that the
    // download runs after earlier work on that stream.
    EXPECT_EQ(context.download(10), std::vector<double>(10, 0.0));

    cudahost_fail_call("cudaMemcpyAsync", 1, cudaErrorIllegalAddress);
    expect_error([&] { (void)context.download(3); }, Kind::runtime,
                 cuda_message("could not copy descriptor data from the CUDA device", cudaErrorIllegalAddress));
    cudahost_fail_call("cudaStreamSynchronize", 1, cudaErrorUnknown);
    // A failed stream synchronization during download_range is reported with its own message;
    // cudaErrorUnknown maps to unavailable, while cudaErrorLaunchFailure below maps to runtime.
    expect_error([&] { (void)context.download_range(2, 3); }, Kind::unavailable,
                 cuda_message("CUDA stream synchronization failed", cudaErrorUnknown));
    cudahost_fail_call("cudaStreamSynchronize", 1, cudaErrorLaunchFailure);
    expect_error([&] { context.synchronize(); }, Kind::runtime,
                 cuda_message("CUDA stream synchronization failed", cudaErrorLaunchFailure));
    EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
}

TEST_F(Context, DownloadWaitsForDeferredWork) {
    // Deferred mode is switched on before the context is built; the download must still return the
    // memset's zeros.
    cudahost_set_deferred(1);
    ExecutionContext context(0);
    double* output = context.output_buffer(4);
    ASSERT_EQ(cudaMemsetAsync(output, 0, 32, context.stream), cudaSuccess);
    EXPECT_EQ(context.download(4), std::vector<double>(4, 0.0));
}

TEST_F(Context, CloseReleasesOnceAndRefusesLaterUse) {
    ExecutionContext context(0);
    context.output_buffer(16);
    context.workspace(64);
    EXPECT_EQ(cudahost_live_stream_count(), streams_ + 1);

    // close frees both buffers and the stream, sets their pointers to null, drops both capacities
    // to zero and sets closed.
    context.close();
    EXPECT_TRUE(context.closed);
    EXPECT_EQ(cudahost_live_allocation_count(), allocations_);
    EXPECT_EQ(bytes(), 0u);
    EXPECT_EQ(cudahost_live_stream_count(), streams_);
    EXPECT_EQ(context.output.data(), nullptr);
    EXPECT_EQ(context.workspace_bytes.data(), nullptr);
    EXPECT_EQ(context.stream, nullptr);
    EXPECT_EQ(context.output.capacity(), 0u);
    EXPECT_EQ(context.workspace_bytes.capacity(), 0u);

    // A second close, and waiting on a closed context, change nothing.
    EXPECT_NO_THROW(context.close());
    EXPECT_NO_THROW(context.synchronize());
    EXPECT_EQ(cudahost_live_allocation_count(), allocations_);
    EXPECT_EQ(cudahost_live_stream_count(), streams_);

    // Every request on a closed context throws, a zero request included.
    expect_error([&] { context.output_buffer(1); }, Kind::runtime, "CUDA execution context is closed");
    expect_error([&] { context.output_buffer(0); }, Kind::runtime, "CUDA execution context is closed");
    expect_error([&] { context.workspace(1); }, Kind::runtime, "CUDA execution context is closed");
    expect_error([&] { context.workspace(0); }, Kind::runtime, "CUDA execution context is closed");
    // Downloads of zero elements return empty even after close; a non-empty one fails the size
    // check rather than reporting that the context is closed.
    EXPECT_TRUE(context.download(0).empty());
    EXPECT_TRUE(context.download_range(5, 0).empty());
    expect_error([&] { (void)context.download(1); }, Kind::runtime, "CUDA output buffer is not large enough");
}

TEST_F(Context, DestructorReleasesAnOpenContext) {
    {
        ExecutionContext context(0);
        context.output_buffer(3);
        context.workspace(5);
        ASSERT_GT(bytes(), 0u);
    }
    // The destructor of a context that is still open frees its buffers and its stream just as
    // close does.
    EXPECT_EQ(cudahost_live_allocation_count(), allocations_);
    EXPECT_EQ(bytes(), 0u);
    EXPECT_EQ(cudahost_live_stream_count(), streams_);
}

TEST_F(Context, ReleaseIgnoresFailuresAndClearsTheLastError) {
    double* output = nullptr;
    {
        ExecutionContext context(0);
        output = context.output_buffer(3);
        // Both the synchronization and the free are armed to fail; close must swallow both
        // failures, clear the last error and still set the pointer to null.
        cudahost_fail_call("cudaStreamSynchronize", 1, cudaErrorLaunchFailure);
        cudahost_fail_call("cudaFree", 1, cudaErrorInvalidValue);
        EXPECT_NO_THROW(context.close());
        EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
        EXPECT_EQ(context.output.data(), nullptr);
    }
    // The injected failure left that buffer allocated: free it here.
    EXPECT_EQ(cudaFree(output), cudaSuccess);
}

// ---------------------------------------------------------------------------
// DeviceBatch
// ---------------------------------------------------------------------------

TEST_F(Batch, UploadCopiesAndGrowsExactly) {
    ExecutionContext context(0);
    DeviceBatch batch{};
    // numbers_capacity counts atoms and cells_capacity counts cell values (9 for each structure);
    // the other arrays follow from them: positions 3 times the atoms, pbc 3 for each structure,
    // offsets one more than the structures.
    struct Step {
        std::vector<std::int64_t> atoms;
        std::uint64_t numbers_capacity;
        std::uint64_t cells_capacity;
    };
    // 20 atoms in 2 structures, then 10 in 1 (reuse), then 21 in 3 (exact
    // regrowth of the per-atom and per-structure arrays).
    const std::vector<Step> steps = {
        {{12, 8}, 20, 18},
        {{10}, 20, 18},
        {{7, 7, 7}, 21, 27},
        {{0, 0, 0}, 21, 27},
    };
    const std::int32_t* numbers = nullptr;
    for (const Step& step : steps) {
        const HostBatch host(step.atoms);
        const auto view = host.view();
        SCOPED_TRACE(view.n_atoms);
        // Reuse is expected only after a first upload, and only when both the per-atom and the
        // per-structure arrays already hold enough.
        const bool reuse = numbers != nullptr && batch.numbers.capacity() >= host.numbers.size() &&
                           batch.cells.capacity() >= host.cells.size();
        upload_batch(batch, context, view);
        context.synchronize();
        if (reuse) {
            EXPECT_EQ(batch.numbers.data(), numbers) << "arrays large enough are kept";
        }
        numbers = batch.numbers.data();
        EXPECT_EQ(batch.n_atoms, view.n_atoms);
        EXPECT_EQ(batch.n_structures, view.n_structures);
        EXPECT_EQ(batch.numbers.capacity(), step.numbers_capacity);
        EXPECT_EQ(batch.positions.capacity(), 3 * step.numbers_capacity);
        EXPECT_EQ(batch.cells.capacity(), step.cells_capacity);
        EXPECT_EQ(batch.pbc.capacity(), step.cells_capacity / 3);
        EXPECT_EQ(batch.offsets.capacity(), step.cells_capacity / 9 + 1);
        EXPECT_EQ(copy_to_host(batch.numbers, host.numbers.size()), host.numbers);
        EXPECT_EQ(copy_to_host(batch.positions, host.positions.size()), host.positions);
        EXPECT_EQ(copy_to_host(batch.cells, host.cells.size()), host.cells);
        EXPECT_EQ(copy_to_host(batch.pbc, host.pbc.size()), host.pbc);
        EXPECT_EQ(copy_to_host(batch.offsets, host.offsets.size()), host.offsets);
        // The device holds these five arrays and nothing else: a regrowth
        // returns the smaller array.
        EXPECT_EQ(bytes(), batch.numbers.capacity() * 4 + batch.positions.capacity() * 8 +
                               batch.cells.capacity() * 8 + batch.pbc.capacity() * 4 + batch.offsets.capacity() * 8);
    }
    batch.release();
}

TEST_F(Batch, EmptyBatchUploadsOnlyTheOffsets) {
    ExecutionContext context(0);
    DeviceBatch batch{};
    // A default view with only offsets set, pointing at the single value 0, describes a batch with
    // no structures and no atoms.
    StructureBatchView view;
    const std::int64_t zero = 0;
    view.offsets = &zero;
    upload_batch(batch, context, view);
    EXPECT_EQ(bytes(), sizeof(std::int64_t)) << "the device holds the one offset alone";
    EXPECT_EQ(batch.offsets.capacity(), 1u);
    EXPECT_EQ(batch.numbers.data(), nullptr);
    EXPECT_EQ(batch.positions.data(), nullptr);
    EXPECT_EQ(batch.cells.data(), nullptr);
    EXPECT_EQ(batch.pbc.data(), nullptr);
    EXPECT_EQ(copy_to_host(batch.offsets, 1), std::vector<std::int64_t>{0});
    // A second empty upload keeps that array.
    const std::int64_t* offsets = batch.offsets.data();
    upload_batch(batch, context, view);
    EXPECT_EQ(batch.offsets.data(), offsets);
    EXPECT_EQ(bytes(), sizeof(std::int64_t));
    context.synchronize();
}

TEST_F(Batch, UploadTurnsAReplicationBackIntoAPlainBatch) {
    ExecutionContext context(0);
    DeviceBatch batch{};
    // The fields set here mark the batch as an expanded one, with host copies and device expansion
    // arrays in place.
    batch.expanded = true;
    batch.source_atoms = 4;
    batch.host_cells.assign(9, 1.0);
    batch.host_pbc.assign(3, 1);
    batch.host_offsets.assign(2, 0);
    ensure_batch_storage(batch.expansion_mapping, 4);
    ensure_batch_storage(batch.expansion_counts, 3);
    std::int64_t* mapping = batch.expansion_mapping.data();
    const HostBatch host({3});
    // A plain upload clears the expansion state and empties the host vectors but keeps their
    // capacity. It does not touch the device expansion arrays, their pointers and capacities
    // included, and it does not allocate SoA positions.
    upload_batch(batch, context, host.view());
    EXPECT_FALSE(batch.expanded);
    EXPECT_EQ(batch.source_atoms, 0);
    EXPECT_TRUE(batch.host_cells.empty());
    EXPECT_TRUE(batch.host_pbc.empty());
    EXPECT_TRUE(batch.host_offsets.empty());
    EXPECT_GE(batch.host_cells.capacity(), 9u) << "storage is kept";
    EXPECT_EQ(batch.expansion_mapping.data(), mapping);
    EXPECT_EQ(batch.expansion_mapping.capacity(), 4u);
    EXPECT_EQ(batch.expansion_counts.capacity(), 3u);
    EXPECT_EQ(batch.positions_soa.data(), nullptr);
    context.synchronize();
}

TEST_F(Batch, UploadFailures) {
    ExecutionContext context(0);
    DeviceBatch batch{};
    const HostBatch small({4});
    const HostBatch large({6, 5});
    const HostBatch larger({6, 5, 3});

    // Allocation of the second array fails: the first holds the new batch,
    // the failing one is empty, the counts are the new ones.
    cudahost_fail_call("cudaMalloc", 2, cudaErrorMemoryAllocation);
    expect_error([&] { upload_batch(batch, context, large.view()); }, Kind::out_of_memory,
                 cuda_message("could not upload positions", cudaErrorMemoryAllocation));
    EXPECT_EQ(batch.numbers.capacity(), 11u);
    EXPECT_EQ(batch.positions.data(), nullptr);
    EXPECT_EQ(batch.positions.capacity(), 0u);
    EXPECT_EQ(batch.n_atoms, 11);
    EXPECT_EQ(batch.n_structures, 2);
    EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);

    // The next upload repeats every step.
    upload_batch(batch, context, small.view());
    EXPECT_EQ(batch.positions.capacity(), 12u);
    context.synchronize();
    EXPECT_EQ(copy_to_host(batch.positions, 12), small.positions);

    // A failed release leaves the array as it was.
    std::int32_t* numbers = batch.numbers.data();
    // The 14-atom batch needs a larger numbers array, so the armed free failure hits releasing the
    // old one; the error names numbers and the 11-entry array stays in place.
    cudahost_fail_call("cudaFree", 1, cudaErrorInvalidDevicePointer);
    expect_error([&] { upload_batch(batch, context, larger.view()); }, Kind::runtime,
                 cuda_message("could not upload numbers", cudaErrorInvalidDevicePointer));
    EXPECT_EQ(batch.numbers.data(), numbers);
    EXPECT_EQ(batch.numbers.capacity(), 11u);

    // A failed copy and a failed device selection.
    cudahost_fail_call("cudaMemcpyAsync", 3, cudaErrorInvalidValue);
    expect_error([&] { upload_batch(batch, context, small.view()); }, Kind::runtime,
                 cuda_message("could not upload cells", cudaErrorInvalidValue));
    // cudaErrorNoDevice makes a failed device selection an unavailable error.
    cudahost_fail_call("cudaSetDevice", 1, cudaErrorNoDevice);
    expect_error([&] { upload_batch(batch, context, small.view()); }, Kind::unavailable,
                 cuda_message("could not select the CUDA device", cudaErrorNoDevice));
    context.synchronize();
}

TEST_F(Batch, StagingLayoutAndLaunchShape) {
    ExecutionContext context(0);
    DeviceBatch batch{};
    // Every kernel launch is recorded from here on, so each staging below can be checked for its
    // name and its grid.
    cudahost_launch_log_enable(1);

    struct Case {
        std::vector<std::int64_t> atoms;
        unsigned expected_blocks;
    };
    // 20 atoms first so that the positions capacity (60) then exceeds 3N.
    for (const Case& c : std::vector<Case>{{{20}, 1}, {{4, 6}, 1}, {{33}, 2}, {{32}, 1}, {{64, 1}, 3}}) {
        const HostBatch host(c.atoms);
        const auto n = static_cast<std::size_t>(host.view().n_atoms);
        SCOPED_TRACE(n);
        upload_batch(batch, context, host.view());
        cudahost_launch_log_clear();
        batch.stage_soa_positions(context);
        context.synchronize();

        const std::uint64_t stride = batch.positions.capacity() / 3;
        EXPECT_EQ(batch.soa_stride, stride);
        EXPECT_EQ(batch.positions_soa.capacity(), batch.positions.capacity());
        ASSERT_EQ(cudahost_launch_log_size(), 1u);
        const char* name = nullptr;
        unsigned grid[3] = {};
        unsigned block[3] = {};
        ASSERT_EQ(cudahost_launch_log_entry(0, &name, grid, block), 1);
        EXPECT_STREQ(name, "stage_positions_aos_to_soa_kernel");
        EXPECT_EQ(grid[0], c.expected_blocks);
        EXPECT_EQ(grid[1], 1u);
        EXPECT_EQ(grid[2], 1u);
        EXPECT_EQ(block[0], 32u);
        EXPECT_EQ(block[1], 1u);
        EXPECT_EQ(block[2], 1u);

        const std::vector<double> soa = copy_to_host(batch.positions_soa, 3 * stride);
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t k = 0; k < 3; ++k) {
                // Coordinate k of atom i moves from slot 3i + k to slot k * stride + i.
                EXPECT_EQ(soa[k * stride + i], host.positions[3 * i + k]) << i << "," << k;
            }
        }
    }

    // Slots beyond N are not written: a fresh staging buffer keeps its
    // NaN fill there.
    DeviceBatch fresh{};
    const HostBatch twenty({20});
    const HostBatch ten({10});
    upload_batch(fresh, context, twenty.view());
    upload_batch(fresh, context, ten.view());
    fresh.stage_soa_positions(context);
    context.synchronize();
    EXPECT_EQ(fresh.soa_stride, 20u);
    const std::vector<double> soa = copy_to_host(fresh.positions_soa, 60);
    for (std::size_t k = 0; k < 3; ++k) {
        for (std::size_t i = 0; i < 20; ++i) {
            if (i < 10) {
                EXPECT_EQ(soa[k * 20 + i], ten.positions[3 * i + k]);
            } else {
                EXPECT_TRUE(std::isnan(soa[k * 20 + i])) << k << "," << i;
            }
        }
    }
    fresh.release();
    batch.release();
}

TEST_F(Batch, StagingWithoutAtomsOnlySetsTheStride) {
    ExecutionContext context(0);
    cudahost_launch_log_enable(1);
    DeviceBatch batch{};
    // Staging a batch with no arrays sets the stride from the zero capacity and does nothing else.
    batch.stage_soa_positions(context);
    EXPECT_EQ(batch.soa_stride, 0u);
    const HostBatch some({5});
    upload_batch(batch, context, some.view());
    StructureBatchView empty;
    const std::int64_t zero = 0;
    empty.offsets = &zero;
    // After the empty upload the 15-entry positions array is still held, so staging sets the
    // stride to 5 but allocates nothing and launches nothing, since there are no atoms.
    upload_batch(batch, context, empty);
    const std::size_t held = bytes();
    batch.stage_soa_positions(context);
    EXPECT_EQ(batch.soa_stride, 5u);
    EXPECT_EQ(batch.positions_soa.data(), nullptr);
    EXPECT_EQ(bytes(), held) << "nothing staged, nothing allocated";
    EXPECT_EQ(cudahost_launch_log_size(), 0u);
    context.synchronize();
}

TEST_F(Batch, StagingFailures) {
    ExecutionContext context(0);
    DeviceBatch batch{};
    const HostBatch host({4});
    upload_batch(batch, context, host.view());

    const std::uint64_t capacity = batch.positions.capacity();
    // A capacity of 0, or one that is not a multiple of 3 such as 13, is refused before anything
    // is allocated.
    for (const std::uint64_t bad : {std::uint64_t{0}, std::uint64_t{13}}) {
        batch.positions.release();
        ensure_batch_storage(batch.positions, bad);
        expect_error([&] { batch.stage_soa_positions(context); }, Kind::runtime, "invalid CUDA position capacity");
    }
    batch.positions.release();
    upload_batch(batch, context, host.view());
    ASSERT_EQ(batch.positions.capacity(), capacity);

    cudahost_fail_call("cudaMalloc", 1, cudaErrorMemoryAllocation);
    expect_error([&] { batch.stage_soa_positions(context); }, Kind::out_of_memory,
                 cuda_message("could not allocate CUDA SoA positions", cudaErrorMemoryAllocation));
    EXPECT_EQ(batch.positions_soa.data(), nullptr);
    EXPECT_EQ(batch.positions_soa.capacity(), 0u);

    // The launch fails after the SoA array has been allocated, so its capacity of 12 is kept for
    // the retry.
    cudahost_fail_call("launch", 1, cudaErrorLaunchOutOfResources);
    expect_error([&] { batch.stage_soa_positions(context); }, Kind::runtime,
                 cuda_message("could not stage CUDA SoA positions", cudaErrorLaunchOutOfResources));
    EXPECT_EQ(batch.positions_soa.capacity(), 12u);
    EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
    // And then it works.
    batch.stage_soa_positions(context);
    context.synchronize();
    // SoA slot 3 is the x coordinate of atom 3, which sits at position 9 in the atom-major array.
    EXPECT_EQ(copy_to_host(batch.positions_soa, 4)[3], host.positions[9]);

    const HostBatch larger({7});
    upload_batch(batch, context, larger.view());
    // With 7 atoms the SoA array has to grow from 12 to 21, so the armed free failure hits
    // releasing it, and the old pointer stays.
    cudahost_fail_call("cudaFree", 1, cudaErrorInvalidValue);
    double* soa = batch.positions_soa.data();
    expect_error([&] { batch.stage_soa_positions(context); }, Kind::runtime,
                 cuda_message("could not release CUDA SoA positions", cudaErrorInvalidValue));
    EXPECT_EQ(batch.positions_soa.data(), soa);
    context.synchronize();
}

TEST_F(Batch, BatchStorageErrors) {
    DeviceBatch batch{};
    ensure_batch_storage(batch.expansion_replicas, 6);

    // Counts whose byte size overflows: the old array is released first.
    ensure_batch_storage(batch.positions, 4);
    ensure_batch_storage(batch.expansion_mapping, 4);
    const std::string too_large = "requested CUDA batch storage is too large";
    const std::string failed = cuda_message("could not allocate CUDA batch storage", cudaErrorMemoryAllocation);
    // Positions hold doubles: 2^61 * 8 = 2^64 overflows, while 2^61 - 1 passes the check and fails
    // in the allocation.
    expect_error([&] { ensure_batch_storage(batch.positions, std::uint64_t{1} << 61); },
                 Kind::out_of_memory, too_large);
    EXPECT_EQ(batch.positions.data(), nullptr);
    EXPECT_EQ(batch.positions.capacity(), 0u);
    expect_error(
        [&] {
            ensure_batch_storage(batch.expansion_mapping, std::uint64_t{1} << 61);
        },
        Kind::out_of_memory, too_large);
    EXPECT_EQ(batch.expansion_mapping.data(), nullptr);
    expect_error(
        [&] { ensure_batch_storage(batch.positions, (std::uint64_t{1} << 61) - 1); },
        Kind::out_of_memory, failed);
    expect_error(
        [&] {
            // Here the overflow bound is 2^62, so expansion_counts has 4-byte elements: 2^62 * 4 =
            // 2^64.
            ensure_batch_storage(batch.expansion_counts, std::uint64_t{1} << 62);
        },
        Kind::out_of_memory, too_large);
    expect_error(
        [&] {
            ensure_batch_storage(batch.expansion_counts, (std::uint64_t{1} << 62) - 1);
        },
        Kind::out_of_memory, failed);
    EXPECT_EQ(batch.expansion_counts.data(), nullptr);
    EXPECT_EQ(batch.expansion_counts.capacity(), 0u);

    cudahost_fail_call("cudaFree", 1, cudaErrorInvalidValue);
    // Growing from 6 to 7 needs a release, which fails; capacity 6 is kept and the recorded error
    // is cleared.
    expect_error([&] { ensure_batch_storage(batch.expansion_replicas, 7); },
                 Kind::runtime, cuda_message("could not release CUDA batch storage", cudaErrorInvalidValue));
    EXPECT_EQ(batch.expansion_replicas.capacity(), 6u);
    EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
}

TEST_F(Batch, ReleaseThenUploadWorksLikeAFirstUpload) {
    ExecutionContext context(0);
    DeviceBatch batch{};
    const HostBatch host({3, 4});
    upload_batch(batch, context, host.view());
    const std::size_t uploaded = bytes();
    batch.stage_soa_positions(context);
    // Staging and the expansion fields add state beyond the upload, and release must clear all of
    // it.
    ensure_batch_storage(batch.expansion_strides, 7);
    batch.expanded = true;
    batch.host_offsets.assign(3, 1);
    context.synchronize();

    batch.release();
    EXPECT_EQ(cudahost_live_allocation_count(), allocations_);
    EXPECT_EQ(bytes(), 0u);
    EXPECT_EQ(batch.numbers.data(), nullptr);
    EXPECT_EQ(batch.positions_soa.data(), nullptr);
    EXPECT_EQ(batch.expansion_strides.data(), nullptr);
    // All ten device arrays must be back to zero capacity, the expansion arrays included.
    EXPECT_EQ(batch.numbers.capacity() + batch.positions.capacity() + batch.positions_soa.capacity() +
                  batch.cells.capacity() + batch.pbc.capacity() + batch.offsets.capacity() +
                  batch.expansion_mapping.capacity() + batch.expansion_strides.capacity() +
                  batch.expansion_replicas.capacity() + batch.expansion_counts.capacity(),
              0u);
    EXPECT_EQ(batch.n_atoms, 0);
    EXPECT_EQ(batch.n_structures, 0);
    EXPECT_EQ(batch.soa_stride, 0u);
    EXPECT_FALSE(batch.expanded);
    EXPECT_TRUE(batch.host_offsets.empty());

    EXPECT_NO_THROW(batch.release());
    EXPECT_EQ(cudahost_live_allocation_count(), allocations_) << "a second release changes nothing";

    upload_batch(batch, context, host.view());
    // The SoA and expansion arrays are not brought back by a plain upload, so the byte count
    // matches that of the first upload.
    EXPECT_EQ(bytes(), uploaded) << "the device holds what a first upload holds";
    context.synchronize();
    EXPECT_EQ(copy_to_host(batch.positions, host.positions.size()), host.positions);
    // The destructor frees what is left (checked by TearDown).
}

TEST_F(Batch, ReleaseIgnoresFailuresAndClearsTheLastError) {
    DeviceBatch batch{};
    ensure_batch_storage(batch.numbers, 3);
    ensure_batch_storage(batch.cells, 9);
    std::int32_t* numbers = batch.numbers.data();
    // Only the first free fails; release still goes on through the other arrays, does not throw,
    // and sets every pointer to null.
    cudahost_fail_call("cudaFree", 1, cudaErrorInvalidDevicePointer);
    EXPECT_NO_THROW(batch.release());
    EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
    EXPECT_EQ(batch.numbers.data(), nullptr);
    EXPECT_EQ(batch.cells.data(), nullptr);
    // The injected failure left the first array allocated: free it here.
    EXPECT_EQ(cudaFree(numbers), cudaSuccess);
}


// ---------------------------------------------------------------------------
// DeviceBuffer and the checked launches
// ---------------------------------------------------------------------------

namespace {

__global__ void fill_index_kernel(std::int64_t n, std::int32_t* out) {
    const std::int64_t i = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    // The last block may have threads past n, so the guard keeps them from writing.
    if (i < n) {
        out[i] = static_cast<std::int32_t>(i);
    }
}

}  // namespace

TEST_F(RuntimeCore, DeviceBufferMovesOwnershipAndFreesOnce) {
    cudaStream_t stream = nullptr;
    ASSERT_EQ(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking), cudaSuccess);
    {
        DeviceBuffer<double> first;
        // reserve takes an element count and two messages, the first for a failed release and the
        // second for a failed allocation.
        first.reserve(4, {"release", "allocate"});
        double* data = first.data();
        // Moving leaves the source with a null pointer and zero capacity, so only one buffer frees
        // the array.
        DeviceBuffer<double> second(std::move(first));
        EXPECT_EQ(first.data(), nullptr);
        EXPECT_EQ(first.capacity(), 0u);
        EXPECT_EQ(second.data(), data);
        EXPECT_EQ(second.capacity(), 4u);
        DeviceBuffer<double> third;
        third.reserve(2, {"release", "allocate"});
        third = std::move(second);  // frees third's own array first
        EXPECT_EQ(third.data(), data);
        // One live allocation above the baseline means third's 2-double array was freed by the
        // move assignment and the 4-double array is the only one left.
        EXPECT_EQ(cudahost_live_allocation_count(), allocations_ + 1);
        EXPECT_EQ(bytes(), 4 * sizeof(double));
        third.release(stream);
        EXPECT_EQ(cudahost_live_allocation_count(), allocations_);
        EXPECT_EQ(third.data(), nullptr);
        third.release(stream);
        EXPECT_EQ(cudahost_live_allocation_count(), allocations_) << "an empty buffer releases nothing";
    }
    // A size whose bytes do not fit size_t fails like an exhausted device.
    DeviceBuffer<double> huge;
    // ~0 / 4 doubles need more bytes than size_t can hold; this is reported as the message with
    // the allocation-failure string, exactly as a cudaMalloc failure would be.
    expect_error([&] { huge.allocate(~std::uint64_t{0} / 4, "could not allocate the table"); }, Kind::out_of_memory,
                 cuda_message("could not allocate the table", cudaErrorMemoryAllocation));
    EXPECT_EQ(huge.data(), nullptr);
    ASSERT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

TEST_F(RuntimeCore, CheckedLaunchesCoverTheThreadsAndCheckTheirStatus) {
    ExecutionContext context(0);
    DeviceBuffer<std::int32_t> out;
    out.reserve(300, {"release", "allocate"});
    cudahost_launch_log_enable(1);
    // A thread count of zero or below launches nothing, so no log entry appears.
    for (const std::int64_t n : {std::int64_t{0}, std::int64_t{-1}}) {
        ORBELIX_LAUNCH_THREADS(fill_index_kernel, n, 128, context.stream, "fill failed", n, out.data());
    }
    EXPECT_EQ(cudahost_launch_log_size(), 0u) << "no launch for no thread";
    // 300 threads in blocks of 128 need 3 blocks; the kernel's guard stops the 84 spare threads of
    // the last block.
    ORBELIX_LAUNCH_THREADS(fill_index_kernel, 300, 128, context.stream, "fill failed", std::int64_t{300}, out.data());
    // A launch of zero blocks is skipped as well, so the log holds only the 300-thread launch.
    ORBELIX_LAUNCH_BLOCKS(fill_index_kernel, 0, 128, context.stream, "fill failed", std::int64_t{300}, out.data());
    ASSERT_EQ(cudahost_launch_log_size(), 1u);
    const char* name = nullptr;
    unsigned grid[3] = {};
    unsigned block[3] = {};
    ASSERT_EQ(cudahost_launch_log_entry(0, &name, grid, block), 1);
    EXPECT_STREQ(name, "fill_index_kernel");
    EXPECT_EQ(grid[0], 3u);
    EXPECT_EQ(block[0], 128u);
    context.synchronize();
    const std::vector<std::int32_t> values = copy_to_host(out, 300);
    for (std::int32_t i = 0; i < 300; ++i) {
        ASSERT_EQ(values[static_cast<std::size_t>(i)], i);
    }
    // The armed launch failure surfaces with the caller's message, and the recorded error is
    // cleared afterwards.
    cudahost_fail_call("launch", 1, cudaErrorLaunchOutOfResources);
    expect_error(
        [&] {
            ORBELIX_LAUNCH_BLOCKS(fill_index_kernel, 2, 128, context.stream, "fill failed", std::int64_t{256},
                                  out.data());
        },
        Kind::runtime, cuda_message("fill failed", cudaErrorLaunchOutOfResources));
    EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
    cudahost_launch_log_enable(0);
}

// ---------------------------------------------------------------------------
// NeighborGraph record
// ---------------------------------------------------------------------------

TEST_F(Graph, FreshRecordReleasesNothing) {
    // A default-constructed graph holds no arrays, so release frees nothing and the pair count
    // stays at zero.
    NeighborGraph graph{};
    EXPECT_NO_THROW(graph.release());
    EXPECT_EQ(cudahost_live_allocation_count(), allocations_);
    EXPECT_EQ(graph.offsets.data(), nullptr);
    EXPECT_EQ(graph.pair_count, 0);
}

#endif  // ORBELIX_DEVICE_HOST
