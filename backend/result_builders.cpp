#include "backend/result_builders.h"

#include <cstring>
#include <stdexcept>

#include "backend/control_protocol.h"

namespace orbelix::cuda {

py::array_t<double> to_numpy_matrix(const std::vector<double>& values, std::int64_t rows, std::int64_t cols) {
    // The caller hands exactly rows x cols values; refuse anything else rather
    // than read past the vector.
    const auto size = static_cast<std::uint64_t>(values.size());
    const bool matches = rows >= 0 && cols >= 0 &&
                         (cols == 0 ? size == 0
                                    : size % static_cast<std::uint64_t>(cols) == 0 &&
                                          size / static_cast<std::uint64_t>(cols) == static_cast<std::uint64_t>(rows));
    if (!matches) {
        throw std::invalid_argument("result values do not match the result shape");
    }
    py::array_t<double> matrix({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)});
    if (!values.empty()) {
        std::memcpy(matrix.mutable_data(), values.data(), values.size() * sizeof(double));
    }
    return matrix;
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

py::dict make_result(const HostOutput& output, const std::string& name, const py::dict& config) {
    py::dict result;
    result["values"] = to_numpy_matrix(output.values, output.rows, output.cols);
    switch (output.level) {
        case RowLevel::structure:
            result["level"] = "structure";
            break;
        case RowLevel::atom:
            result["level"] = "atom";
            result["row_offsets"] = to_numpy_offsets(output.row_offsets);
            break;
        case RowLevel::pair:
            result["level"] = "pair";
            result["row_offsets"] = to_numpy_offsets(output.row_offsets);
            result["pair_records"] = to_numpy_matrix(output.pair_records, output.rows, 5);
            break;
    }
    result["labels"] = make_labels(config, name, output.cols);
    result["metadata"] = make_metadata(config, name);
    return result;
}

py::dict make_result(const std::vector<double>& values, std::int64_t rows, std::int64_t cols, const std::string& name,
                     const py::dict& config, bool structure_level, const std::vector<std::int64_t>& row_offsets) {
    HostOutput output;
    output.values = values;
    output.rows = rows;
    output.cols = cols;
    output.level = structure_level ? RowLevel::structure : RowLevel::atom;
    if (!structure_level) {
        output.row_offsets = row_offsets;
    }
    return make_result(output, name, config);
}

}  // namespace orbelix::cuda
