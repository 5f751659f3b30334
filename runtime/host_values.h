// Host memory of a result matrix.
//
// The binding layer installs an allocator that hands out the memory of the
// very array a result returns (a new NumPy array, not zero-filled): a
// download written there is the one write of the result on the host, and the
// result builders adopt the array without copying it. Without an allocator
// (C++ code without Python) the memory comes from the heap, not zero-filled
// either. A std::vector<double> can be moved in as well; the builders then
// copy it into a new array.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace orbelix::cuda {

struct HostMatrixAllocator {
    // A new, uninitialised float64 matrix of rows x cols: returns its owner
    // (a new reference the caller drops through `release`) and writes its
    // memory to *data. Reports failures by throwing. Callable with or without
    // the caller's interpreter lock.
    void* (*allocate)(std::int64_t rows, std::int64_t cols, double** data) = nullptr;
    // Drops an owner; never throws.
    void (*release)(void* owner) = nullptr;
};

namespace detail {

inline std::atomic<void* (*)(std::int64_t, std::int64_t, double**)>& matrix_allocate_hook() {
    static std::atomic<void* (*)(std::int64_t, std::int64_t, double**)> hook{nullptr};
    return hook;
}

inline std::atomic<void (*)(void*)>& matrix_release_hook() {
    static std::atomic<void (*)(void*)> hook{nullptr};
    return hook;
}

}  // namespace detail

// Installs the allocator (idempotent).
inline void set_host_matrix_allocator(const HostMatrixAllocator& allocator) noexcept {
    detail::matrix_release_hook().store(allocator.release);
    detail::matrix_allocate_hook().store(allocator.allocate);
}

class HostValues {
public:
    HostValues() = default;
    // Adopts a vector (no copy).
    HostValues(std::vector<double>&& values) noexcept  // NOLINT(google-explicit-constructor)
        : vector_(std::move(values)) {
        data_ = vector_.data();
        size_ = vector_.size();
    }
    HostValues(const std::vector<double>& values) : HostValues(std::vector<double>(values)) {}  // NOLINT
    HostValues(HostValues&& other) noexcept { take(std::move(other)); }
    HostValues& operator=(HostValues&& other) noexcept {
        if (this != &other) {
            drop();
            take(std::move(other));
        }
        return *this;
    }
    HostValues(const HostValues&) = delete;
    HostValues& operator=(const HostValues&) = delete;
    ~HostValues() { drop(); }

    // rows x cols doubles, not initialised, from the installed allocator (or
    // the heap). Negative or overflowing shapes raise std::bad_alloc.
    static HostValues matrix(std::int64_t rows, std::int64_t cols) {
        if (rows < 0 || cols < 0 ||
            (cols != 0 && static_cast<std::uint64_t>(rows) >
                              std::numeric_limits<std::size_t>::max() / sizeof(double) / static_cast<std::uint64_t>(cols))) {
            throw std::bad_alloc();
        }
        HostValues out;
        out.rows_ = rows;
        out.cols_ = cols;
        out.size_ = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
        if (auto allocate = detail::matrix_allocate_hook().load()) {
            double* data = nullptr;
            out.owner_ = allocate(rows, cols, &data);
            out.data_ = data;
        } else if (out.size_ > 0) {
            out.heap_.reset(new double[out.size_]);
            out.data_ = out.heap_.get();
        }
        return out;
    }

    double* data() noexcept { return data_; }
    const double* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    double& operator[](std::size_t k) noexcept { return data_[k]; }
    const double& operator[](std::size_t k) const noexcept { return data_[k]; }
    double* begin() noexcept { return data_; }
    double* end() noexcept { return data_ + size_; }
    const double* begin() const noexcept { return data_; }
    const double* end() const noexcept { return data_ + size_; }

    // The allocator's owner of the memory (null for heap memory or an
    // adopted vector) and the shape it was made with.
    void* owner() const noexcept { return owner_; }
    std::int64_t rows() const noexcept { return rows_; }
    std::int64_t cols() const noexcept { return cols_; }
    // Hands the owner to the caller, who drops it; the values become empty.
    void* release_owner() noexcept {
        void* owner = owner_;
        owner_ = nullptr;
        reset();
        return owner;
    }

private:
    void take(HostValues&& other) noexcept {
        // Moving a vector or a unique_ptr keeps its memory where it is.
        vector_ = std::move(other.vector_);
        heap_ = std::move(other.heap_);
        owner_ = std::exchange(other.owner_, nullptr);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        rows_ = std::exchange(other.rows_, -1);
        cols_ = std::exchange(other.cols_, -1);
        other.reset();
    }
    void drop() noexcept {
        if (owner_ != nullptr) {
            if (auto release = detail::matrix_release_hook().load()) {
                release(owner_);
            }
            owner_ = nullptr;
        }
        reset();
    }
    void reset() noexcept {
        vector_ = std::vector<double>();
        heap_.reset();
        data_ = nullptr;
        size_ = 0;
        rows_ = -1;
        cols_ = -1;
    }

    std::vector<double> vector_;
    std::unique_ptr<double[]> heap_;
    void* owner_ = nullptr;
    double* data_ = nullptr;
    std::size_t size_ = 0;
    std::int64_t rows_ = -1;
    std::int64_t cols_ = -1;
};

}  // namespace orbelix::cuda
