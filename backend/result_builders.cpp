#include "backend/result_builders.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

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

void* allocate_numpy_matrix(std::int64_t rows, std::int64_t cols, double** data) {
    py::gil_scoped_acquire gil;
    py::array_t<double> matrix({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)});
    *data = matrix.mutable_data();
    return matrix.release().ptr();
}

void release_numpy_matrix(void* owner) {
    py::gil_scoped_acquire gil;
    Py_XDECREF(static_cast<PyObject*>(owner));
}

}  // namespace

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
    py::array_t<double> matrix({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)});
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

py::dict make_result(HostOutput&& output, const std::string& name, const py::dict& config) {
    ValueCheck check = output.check;
    py::array_t<double> values = result_matrix(std::move(output.values), output.rows, output.cols, &check);
    if (check == ValueCheck::nonfinite) {
        throw_nonfinite_result(name);
    }
    py::dict result;
    result["values"] = values;
    switch (output.level) {
        case RowLevel::structure:
            result["level"] = "structure";
            break;
        case RowLevel::atom:
            result["level"] = "atom";
            result["row_offsets"] = to_numpy_offsets(output.row_offsets);
            break;
        case RowLevel::pair: {
            result["level"] = "pair";
            result["row_offsets"] = to_numpy_offsets(output.row_offsets);
            ValueCheck records_check = ValueCheck::finite;
            result["pair_records"] = result_matrix(std::move(output.pair_records), output.rows, 5, &records_check);
            break;
        }
    }
    result["labels"] = make_labels(config, name, output.cols);
    result["metadata"] = make_metadata(config, name);
    return result;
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
