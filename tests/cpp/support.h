// Shared fixtures of the C++ tests and benchmarks: host batches and their
// views, the view of a replicated NEP batch, a context that may be missing.
// With GoogleTest included before this header, also: device-to-host copies
// that report failures, exception messages, and the test fixtures that reset
// the CPU stand-in's hooks and check that nothing is left on the device.
// With pybind11 included before it: Python namespaces and modules for
// reference code, NumPy arrays to and from vectors.
#pragma once

#include <cuda_runtime.h>
#include <sys/resource.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/address_space.h"
#include "runtime/structure_batch.h"
#include "runtime/device_batch.h"
#include "runtime/cuda_check.h"
#include "runtime/execution_context.h"

#if defined(ORBELIX_DEVICE_HOST)
#include <cudahost/hooks.h>
#endif

#if defined(PYBIND11_VERSION_MAJOR)
#include <pybind11/eval.h>
#include <pybind11/numpy.h>
#endif

namespace orbelix::cuda::test_support {

// A view of host arrays with the counts given.
inline StructureBatchView batch_view(const std::vector<std::int32_t>& numbers, const std::vector<double>& positions,
                                     const std::vector<double>& cells, const std::vector<std::int32_t>& pbc,
                                     const std::vector<std::int64_t>& offsets, std::int64_t n_structures,
                                     std::int64_t n_atoms) {
    StructureBatchView view;
    view.numbers = numbers.data();
    view.positions = positions.data();
    view.cells = cells.data();
    view.pbc = pbc.data();
    view.offsets = offsets.data();
    view.n_structures = n_structures;
    view.n_atoms = n_atoms;
    return view;
}

// The host arrays of a structure batch, in the layout a StructureBatchView
// reads, filled one structure at a time.
struct HostBatchArrays {
    std::vector<std::int32_t> numbers;
    std::vector<double> positions;
    std::vector<double> cells;
    std::vector<std::int32_t> pbc;
    std::vector<std::int64_t> offsets{0};

    // Appends a structure: its row-major cell (9 values), one periodic flag
    // for all three axes, its atomic numbers and its positions (xyz per atom).
    void add_structure(const double* cell, bool periodic, const std::vector<std::int32_t>& z,
                       const std::vector<double>& xyz) {
        numbers.insert(numbers.end(), z.begin(), z.end());
        positions.insert(positions.end(), xyz.begin(), xyz.end());
        cells.insert(cells.end(), cell, cell + 9);
        pbc.insert(pbc.end(), 3, periodic ? 1 : 0);
        offsets.push_back(offsets.back() + static_cast<std::int64_t>(z.size()));
    }

    void add_structure(const double* cell, bool periodic, const std::vector<std::int32_t>& z,
                       const std::vector<std::array<double, 3>>& atoms) {
        std::vector<double> xyz;
        xyz.reserve(3 * atoms.size());
        for (const std::array<double, 3>& r : atoms) {
            xyz.insert(xyz.end(), r.begin(), r.end());
        }
        add_structure(cell, periodic, z, xyz);
    }

    // Every atom of the structure of atomic number z.
    void add_structure(const double* cell, bool periodic, std::int32_t z, const std::vector<double>& xyz) {
        add_structure(cell, periodic, std::vector<std::int32_t>(xyz.size() / 3, z), xyz);
    }

    std::int64_t n_structures() const { return static_cast<std::int64_t>(offsets.size()) - 1; }
    std::int64_t n_atoms() const { return offsets.back(); }

    StructureBatchView view() const {
        return batch_view(numbers, positions, cells, pbc, offsets, n_structures(), n_atoms());
    }
};

// A context on device 0, or null when no CUDA device is usable.
inline std::unique_ptr<ExecutionContext> open_context() {
    try {
        return std::make_unique<ExecutionContext>(0);
    } catch (const CudaUnavailable&) {
        return nullptr;
    }
}

// While alive, the process may map at most `headroom` bytes beyond what it has
// mapped (the soft RLIMIT_AS; the hard limit stays): work that should be
// refused before it takes memory then fails instead of taking the machine.
// Does nothing under AddressSanitizer, whose shadow memory needs the whole
// address space; active() says whether the limit holds.
class AddressSpaceLimit {
public:
    explicit AddressSpaceLimit(std::size_t headroom) {
#if !defined(__SANITIZE_ADDRESS__)
        if (getrlimit(RLIMIT_AS, &saved_) != 0) {
            return;
        }
        const std::size_t mapped = mapped_bytes();
        struct rlimit limit = saved_;
        limit.rlim_cur = static_cast<rlim_t>(mapped + headroom);
        if (mapped > 0 && (saved_.rlim_max == RLIM_INFINITY || limit.rlim_cur <= saved_.rlim_max) &&
            (saved_.rlim_cur == RLIM_INFINITY || limit.rlim_cur < saved_.rlim_cur)) {
            active_ = setrlimit(RLIMIT_AS, &limit) == 0;
        }
#else
        (void)headroom;
#endif
    }
    ~AddressSpaceLimit() {
        if (active_) {
            setrlimit(RLIMIT_AS, &saved_);
        }
    }
    AddressSpaceLimit(const AddressSpaceLimit&) = delete;
    AddressSpaceLimit& operator=(const AddressSpaceLimit&) = delete;
    bool active() const { return active_; }

private:
    struct rlimit saved_ {};
    bool active_ = false;
};

// Restores the stand-in's hooks to their defaults (nothing in the CUDA build).
inline void reset_stand_in() {
#if defined(ORBELIX_DEVICE_HOST)
    cudahost_reset_hooks();
#endif
}

#if defined(PYBIND11_VERSION_MAJOR)  // pybind11

// A namespace (builtins included) in which the Python source has run, for a
// test file to keep in a function-local static. Never freed: no reference is
// dropped after the embedded interpreter has ended.
inline pybind11::dict& python_namespace(const char* source) {
    auto* globals = new pybind11::dict();
    pybind11::exec(source, *globals);
    return *globals;
}

// The elements of an array-like in a vector, converted to T.
template <typename T>
std::vector<T> to_vector(const pybind11::handle& value) {
    const auto array = pybind11::array_t<T, pybind11::array::c_style | pybind11::array::forcecast>::ensure(value);
    return std::vector<T>(array.data(), array.data() + array.size());
}

// A one-dimensional NumPy array holding a copy of the values.
template <typename T>
pybind11::array_t<T> to_numpy(const std::vector<T>& values) {
    return pybind11::array_t<T>(static_cast<pybind11::ssize_t>(values.size()), values.data());
}

#if defined(ORBELIX_SOURCE_DIR)
// The folder of the Python tests, whose NumPy references the C++ tests
// compare with, first on sys.path (put there once).
inline void import_python_tests() {
    static const bool done = [] {
        pybind11::module_::import("sys").attr("path").attr("insert")(0, ORBELIX_SOURCE_DIR "/tests/python");
        return true;
    }();
    (void)done;
}

// python_namespace with the Python tests importable.
inline pybind11::dict& python_tests_namespace(const std::string& source) {
    import_python_tests();
    return python_namespace(source.c_str());
}

// A module of the Python tests (a NumPy reference), imported once and, like
// python_namespace, never freed.
inline pybind11::module_& python_tests_module(const std::string& name) {
    static std::map<std::string, pybind11::module_*> modules;
    pybind11::module_*& module = modules[name];
    if (module == nullptr) {
        import_python_tests();
        module = new pybind11::module_(pybind11::module_::import(name.c_str()));
    }
    return *module;
}
#endif  // ORBELIX_SOURCE_DIR
#endif  // pybind11

#if defined(TEST_F)  // GoogleTest

// n elements copied from the device with cudaMemcpy; a failed copy fails
// the test.
template <typename T>
std::vector<T> copy_to_host(const T* device, std::size_t n) {
    std::vector<T> host(n);
    if (n > 0) {
        EXPECT_EQ(cudaMemcpy(host.data(), device, n * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
    }
    return host;
}

template <typename T>
std::vector<T> copy_to_host(const DeviceBuffer<T>& device, std::size_t n) {
    return copy_to_host(device.data(), n);
}

// The message of the std::invalid_argument that fn throws.
template <typename Fn>
std::string message_of(Fn&& fn) {
    try {
        fn();
    } catch (const std::invalid_argument& error) {
        return error.what();
    }
    return "<no std::invalid_argument>";
}

// Every test starts and ends with the stand-in's default hooks.
class StandInTest : public ::testing::Test {
protected:
    void SetUp() override { reset_stand_in(); }
    void TearDown() override { reset_stand_in(); }
};

#if defined(ORBELIX_DEVICE_HOST)
// Every test starts from default hooks and a clean last error, and must leave
// no device memory, stream or last error behind.
class LeakCheckedTest : public ::testing::Test {
protected:
    void SetUp() override {
        cudahost_reset_hooks();
        (void)cudaGetLastError();
        allocations_ = cudahost_live_allocation_count();
        bytes_ = cudahost_live_allocation_bytes();
        streams_ = cudahost_live_stream_count();
    }
    void TearDown() override {
        cudahost_reset_hooks();
        EXPECT_EQ(cudahost_live_allocation_count(), allocations_) << "device memory leaked";
        EXPECT_EQ(cudahost_live_stream_count(), streams_) << "stream leaked";
        EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess) << "last error left behind";
        (void)cudaGetLastError();
    }

    // Bytes allocated since the test started.
    std::size_t bytes() const { return cudahost_live_allocation_bytes() - bytes_; }

    std::size_t allocations_ = 0;
    std::size_t bytes_ = 0;
    int streams_ = 0;
};
#endif

#endif  // GoogleTest

}  // namespace orbelix::cuda::test_support
