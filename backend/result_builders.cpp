#include "backend/result_builders.h"

#include <sys/mman.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "backend/control_protocol.h"

namespace orbelix::cuda {

namespace {

bool shape_matches(std::uint64_t size, std::int64_t rows, std::int64_t cols) {
    return rows >= 0 && cols >= 0 &&
           (cols == 0 ? size == 0
                      : size % static_cast<std::uint64_t>(cols) == 0 &&
                            size / static_cast<std::uint64_t>(cols) == static_cast<std::uint64_t>(rows));
}

// Copies n values, noting on the way whether one of them is NaN or infinite.
bool copy_checked(double* out, const double* in, std::uint64_t n) {
    unsigned bad = 0;
    for (std::uint64_t k = 0; k < n; ++k) {
        const double value = in[k];
        out[k] = value;
        bad |= !(std::fabs(value) <= std::numeric_limits<double>::max()) ? 1u : 0u;
    }
    return bad == 0;
}

// ---------------------------------------------------------------------------
// Memory of large result arrays. Each result is a new array; fresh memory
// from the system arrives zero-filled page by page, which costs as much as
// writing the result itself. While backends are open, the memory of the
// last large result array the caller dropped is kept and handed to the next
// large result (each result is written in full before it is returned). The
// arrays come from NumPy's own allocation path with this memory handler
// installed for their creation only, so they own their memory like any
// other array and NumPy frees it through the handler.
// ---------------------------------------------------------------------------

// Arrays below this size come from malloc as usual.
constexpr std::size_t kRecycledBytes = std::size_t{8} << 20;

// `mutex` is taken only by threads that hold the interpreter lock, and never
// across anything that could release it (no Python call, no wait): NumPy
// calls the handler's functions with the interpreter lock held (creating a
// result array, freeing or resizing one), and the backends note their
// opening and closing with it held. A thread that forks holds the
// interpreter lock too, so at a fork no other thread is inside the mutex
// and the child finds it free.
struct RecycledMemory {
    std::mutex mutex;
    std::unordered_map<void*, std::size_t> capacities;  // large blocks handed out
    void* kept = nullptr;                                // a dropped block, ready for reuse
    std::size_t kept_capacity = 0;
    std::int64_t open_backends = 0;
};

// Made when the library loads and never destroyed, so that an array freed
// late in the life of the process still finds it.
RecycledMemory* const recycled = new RecycledMemory;

RecycledMemory& recycled_memory() {
    return *recycled;
}

void* fresh_block(std::size_t size) {
    void* block = std::malloc(size);
#if defined(MADV_HUGEPAGE)
    if (block != nullptr) {
        // Large arrays in huge pages where the system offers them, as NumPy
        // does for its own.
        const std::uintptr_t page = 4096;
        const auto first = (reinterpret_cast<std::uintptr_t>(block) + page - 1) / page * page;
        const auto last = (reinterpret_cast<std::uintptr_t>(block) + size) / page * page;
        if (last > first) {
            (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
        }
    }
#endif
    return block;
}

void* recycled_malloc(void*, std::size_t size) {
    if (size < kRecycledBytes) {
        return std::malloc(size > 0 ? size : 1);
    }
    RecycledMemory& memory = recycled_memory();
    void* stale = nullptr;
    {
        std::lock_guard<std::mutex> lock(memory.mutex);
        if (memory.kept != nullptr) {
            if (memory.kept_capacity >= size && memory.kept_capacity / 2 <= size) {
                void* block = memory.kept;
                memory.capacities[block] = memory.kept_capacity;
                memory.kept = nullptr;
                memory.kept_capacity = 0;
                return block;
            }
            stale = memory.kept;
            memory.kept = nullptr;
            memory.kept_capacity = 0;
        }
    }
    std::free(stale);
    void* block = fresh_block(size);
    if (block != nullptr) {
        std::lock_guard<std::mutex> lock(memory.mutex);
        memory.capacities[block] = size;
    }
    return block;
}

void* recycled_calloc(void*, std::size_t count, std::size_t size) {
    return std::calloc(count > 0 ? count : 1, size > 0 ? size : 1);
}

void recycled_free(void*, void* block, std::size_t) {
    if (block == nullptr) {
        return;
    }
    RecycledMemory& memory = recycled_memory();
    void* stale = block;
    {
        std::lock_guard<std::mutex> lock(memory.mutex);
        const auto found = memory.capacities.find(block);
        if (found != memory.capacities.end()) {
            const std::size_t capacity = found->second;
            memory.capacities.erase(found);
            if (memory.open_backends > 0) {
                stale = memory.kept;
                memory.kept = block;
                memory.kept_capacity = capacity;
            }
        }
    }
    std::free(stale);
}

void* recycled_realloc(void*, void* block, std::size_t size) {
    if (block != nullptr) {
        RecycledMemory& memory = recycled_memory();
        std::lock_guard<std::mutex> lock(memory.mutex);
        memory.capacities.erase(block);
    }
    return std::realloc(block, size > 0 ? size : 1);
}

// NumPy's memory handler record (version 1) and the two functions of its C
// API that install one for the current context.
struct DataMemAllocator {
    void* ctx;
    void* (*malloc)(void*, std::size_t);
    void* (*calloc)(void*, std::size_t, std::size_t);
    void* (*realloc)(void*, void*, std::size_t);
    void (*free)(void*, void*, std::size_t);
};
struct DataMemHandler {
    char name[127];
    std::uint8_t version;
    DataMemAllocator allocator;
};

DataMemHandler recycled_handler = {"orbelix_cuda_results", 1,
                                   {nullptr, recycled_malloc, recycled_calloc, recycled_realloc, recycled_free}};

using SetHandler = PyObject* (*)(PyObject*);

// The handler capsule and NumPy's PyDataMem_SetHandler, or nulls when this
// NumPy has no memory handlers (before 1.22).
struct NumpyHandler {
    py::object capsule;
    SetHandler set = nullptr;
};

// Made at the first result, with the interpreter lock held, and kept for
// the life of the process. No C++ guard: a thread importing NumPy's module
// below may hand the interpreter lock to another thread (which then makes
// its own and keeps whichever was set first), and a child forked meanwhile
// finds the pointer unset and makes one itself.
std::atomic<NumpyHandler*> numpy_handler_made{nullptr};

NumpyHandler* make_numpy_handler() {
    auto* found = new NumpyHandler;
    try {
        py::module_ multiarray;
        try {
            multiarray = py::module_::import("numpy._core.multiarray");
        } catch (const py::error_already_set&) {
            multiarray = py::module_::import("numpy.core.multiarray");
        }
        const py::capsule api = multiarray.attr("_ARRAY_API");
        void** table = static_cast<void**>(api.get_pointer());
        const auto feature_version = reinterpret_cast<unsigned int (*)()>(table[211])();
        if (feature_version >= 0x0000000fu) {  // NumPy 1.22: memory handlers
            found->set = reinterpret_cast<SetHandler>(table[304]);
            found->capsule =
                py::reinterpret_steal<py::object>(PyCapsule_New(&recycled_handler, "mem_handler", nullptr));
            if (!found->capsule) {
                throw py::error_already_set();
            }
        }
    } catch (const py::error_already_set&) {
        found->set = nullptr;
        found->capsule = py::object();
    }
    return found;
}

const NumpyHandler& numpy_handler() {
    NumpyHandler* handler = numpy_handler_made.load(std::memory_order_acquire);
    if (handler == nullptr) {
        NumpyHandler* made = make_numpy_handler();
        if (numpy_handler_made.compare_exchange_strong(handler, made, std::memory_order_acq_rel)) {
            handler = made;
        } else {
            delete made;  // another thread's came first (the interpreter lock is held)
        }
    }
    return *handler;
}

// A new uninitialised float64 matrix, its memory from the recycling handler.
py::array_t<double> new_result_matrix(std::int64_t rows, std::int64_t cols) {
    const NumpyHandler& handler = numpy_handler();
    if (handler.set == nullptr) {
        return py::array_t<double>({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)});
    }
    PyObject* previous = handler.set(handler.capsule.ptr());
    if (previous == nullptr) {
        throw py::error_already_set();
    }
    const py::object restore = py::reinterpret_steal<py::object>(previous);
    try {
        py::array_t<double> matrix({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)});
        PyObject* ours = handler.set(restore.ptr());
        Py_XDECREF(ours);
        return matrix;
    } catch (...) {
        PyObject* ours = handler.set(restore.ptr());
        Py_XDECREF(ours);
        throw;
    }
}

void* allocate_numpy_matrix(std::int64_t rows, std::int64_t cols, double** data) {
    py::gil_scoped_acquire gil;
    py::array_t<double> matrix = new_result_matrix(rows, cols);
    *data = matrix.mutable_data();
    return matrix.release().ptr();
}

void release_numpy_matrix(void* owner) {
    py::gil_scoped_acquire gil;
    Py_XDECREF(static_cast<PyObject*>(owner));
}

}  // namespace

void note_backend_opened() {
    RecycledMemory& memory = recycled_memory();
    std::lock_guard<std::mutex> lock(memory.mutex);
    ++memory.open_backends;
}

void note_backend_closed() noexcept {
    RecycledMemory& memory = recycled_memory();
    void* stale = nullptr;
    {
        std::lock_guard<std::mutex> lock(memory.mutex);
        if (--memory.open_backends <= 0) {
            memory.open_backends = 0;
            stale = memory.kept;
            memory.kept = nullptr;
            memory.kept_capacity = 0;
        }
    }
    std::free(stale);
}

void install_host_matrix_allocator() {
    HostMatrixAllocator allocator;
    allocator.allocate = &allocate_numpy_matrix;
    allocator.release = &release_numpy_matrix;
    set_host_matrix_allocator(allocator);
}

py::array_t<double> to_numpy_matrix(const std::vector<double>& values, std::int64_t rows, std::int64_t cols) {
    // The caller hands exactly rows x cols values; refuse anything else rather
    // than read past the vector.
    if (!shape_matches(values.size(), rows, cols)) {
        throw std::invalid_argument("result values do not match the result shape");
    }
    py::array_t<double> matrix({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)});
    if (!values.empty()) {
        std::memcpy(matrix.mutable_data(), values.data(), values.size() * sizeof(double));
    }
    return matrix;
}

py::array_t<double> result_matrix(HostValues&& values, std::int64_t rows, std::int64_t cols, ValueCheck* check) {
    if (!shape_matches(values.size(), rows, cols)) {
        throw std::invalid_argument("result values do not match the result shape");
    }
    if (values.owner() != nullptr && values.rows() == rows && values.cols() == cols) {
        if (*check == ValueCheck::unchecked) {
            // Values written into the array by other means than a checked
            // download: one look at them.
            unsigned bad = 0;
            for (const double value : values) {
                bad |= !(std::fabs(value) <= std::numeric_limits<double>::max()) ? 1u : 0u;
            }
            *check = bad == 0 ? ValueCheck::finite : ValueCheck::nonfinite;
        }
        return py::reinterpret_steal<py::array_t<double>>(static_cast<PyObject*>(values.release_owner()));
    }
    py::array_t<double> matrix = new_result_matrix(rows, cols);
    if (!values.empty()) {
        if (*check == ValueCheck::unchecked) {
            *check = copy_checked(matrix.mutable_data(), values.data(), values.size()) ? ValueCheck::finite
                                                                                       : ValueCheck::nonfinite;
        } else {
            std::memcpy(matrix.mutable_data(), values.data(), values.size() * sizeof(double));
        }
    } else if (*check == ValueCheck::unchecked) {
        *check = ValueCheck::finite;
    }
    return matrix;
}

void throw_nonfinite_result(const std::string& name) {
    throw std::runtime_error("CUDA " + name + " descriptor produced non-finite values");
}

py::array_t<std::int64_t> to_numpy_offsets(const std::vector<std::int64_t>& offsets) {
    py::array_t<std::int64_t> array(static_cast<py::ssize_t>(offsets.size()));
    if (!offsets.empty()) {
        std::memcpy(array.mutable_data(), offsets.data(), offsets.size() * sizeof(std::int64_t));
    }
    return array;
}

py::list make_labels(const py::dict& config, const std::string& name, std::int64_t feature_count) {
    if (config.contains("_cuda_labels")) {
        const py::object given = config["_cuda_labels"];
        if (!given.is_none()) {
            // A list is used as it is; any other iterable goes through list().
            const py::list labels(given);
            if (static_cast<std::int64_t>(labels.size()) == feature_count) {
                return labels;
            }
        }
    }
    return indexed_labels(name, feature_count);
}

py::dict make_metadata(const py::dict& config, const std::string& name) {
    py::dict metadata;
    metadata["descriptor"] = py::str(name);
    metadata["backend"] = "orbelix-cuda";
    py::dict execution;
    execution["device"] = "cuda";
    py::object num_threads = py::none();
    if (config.contains("execution")) {
        const py::object settings = config["execution"];
        if (!settings.is_none()) {
            // A dict is used as it is; anything else goes through dict(), whose
            // errors propagate.
            const py::dict mapping(settings);
            if (mapping.contains("num_threads")) {
                num_threads = mapping["num_threads"];
            }
        }
    }
    execution["num_threads"] = num_threads;
    metadata["execution"] = execution;
    return metadata;
}

py::array_t<double> result_values(HostOutput& output, const std::string& name) {
    ValueCheck check = output.check;
    py::array_t<double> values = result_matrix(std::move(output.values), output.rows, output.cols, &check);
    if (check == ValueCheck::nonfinite) {
        throw_nonfinite_result(name);
    }
    return values;
}

py::dict result_dictionary(py::array_t<double>&& values, HostOutput&& output, const ResultForm& form,
                           const std::string& name, const py::dict& config) {
    py::dict result;
    result["values"] = std::move(values);
    const auto offsets = [&]() -> py::object {
        return form.row_offsets ? form.row_offsets : py::object(to_numpy_offsets(output.row_offsets));
    };
    switch (output.level) {
        case RowLevel::structure:
            result["level"] = "structure";
            break;
        case RowLevel::atom:
            result["level"] = "atom";
            result["row_offsets"] = offsets();
            break;
        case RowLevel::pair: {
            result["level"] = "pair";
            result["row_offsets"] = offsets();
            ValueCheck records_check = ValueCheck::finite;
            result["pair_records"] = result_matrix(std::move(output.pair_records), output.rows, 5, &records_check);
            break;
        }
    }
    result["labels"] = form.labels ? form.labels(output.cols) : make_labels(config, name, output.cols);
    result["metadata"] = make_metadata(config, name);
    return result;
}

py::dict make_result(HostOutput&& output, const std::string& name, const py::dict& config) {
    py::array_t<double> values = result_values(output, name);
    return result_dictionary(std::move(values), std::move(output), ResultForm{}, name, config);
}

py::dict make_result(const HostOutput& output, const std::string& name, const py::dict& config) {
    HostOutput copy;
    copy.values = std::vector<double>(output.values.begin(), output.values.end());
    copy.rows = output.rows;
    copy.cols = output.cols;
    copy.level = output.level;
    copy.row_offsets = output.row_offsets;
    copy.pair_records = std::vector<double>(output.pair_records.begin(), output.pair_records.end());
    copy.check = output.check;
    return make_result(std::move(copy), name, config);
}

py::dict make_result(const std::vector<double>& values, std::int64_t rows, std::int64_t cols, const std::string& name,
                     const py::dict& config, bool structure_level, const std::vector<std::int64_t>& row_offsets) {
    HostOutput output;
    output.values = std::vector<double>(values);
    output.rows = rows;
    output.cols = cols;
    output.level = structure_level ? RowLevel::structure : RowLevel::atom;
    if (!structure_level) {
        output.row_offsets = row_offsets;
    }
    return make_result(std::move(output), name, config);
}

}  // namespace orbelix::cuda
