// Typed readers over a backend's configuration dictionary. An absent key and
// a key holding None both give the reader's default. Call with the
// interpreter lock held.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/structure_batch.h"

namespace orbelix::cuda {

namespace py = pybind11;

// Element symbols "H" .. "Og", indexed by atomic number minus 1.
extern const char* const element_symbols[118];

// The value under key, or None when the key is absent.
py::object lookup_key(const py::dict& config, const char* key);

// The binding library's cast error for a value it cannot convert to cpp_type,
// worded as the library words its own.
[[noreturn]] void raise_cast_error(const py::handle& value, const char* cpp_type);

// One number as a double parameter accepts it; false when it does not convert.
bool load_number(const py::handle& value, double& out);

// A sequence of numbers that is neither str nor bytes (NumPy arrays
// included); false when the value is not such a sequence or an element does
// not convert. Errors raised by Python while iterating propagate.
bool load_number_list(const py::handle& value, std::vector<double>& out);

std::string read_string(const py::dict& config, const char* key, const std::string& default_value);
bool read_bool(const py::dict& config, const char* key, bool default_value);
std::int32_t read_int(const py::dict& config, const char* key, std::int32_t default_value);
double read_double(const py::dict& config, const char* key, double default_value);

// The dict under key (the same object when it is a dict; dict() of anything
// else); a new empty dict when absent or None.
py::dict read_object(const py::dict& config, const char* key);

// The "species" list as int32 atomic numbers (empty when absent or None).
std::vector<std::int32_t> read_species(const py::dict& config);

// read_species, refused with "<owner> species must not be empty" when empty.
std::vector<std::int32_t> read_required_species(const py::dict& config, const std::string& owner);

// "_cuda_feature_count" when it is at least 1, else the default.
std::int64_t read_feature_count(const py::dict& config, std::int64_t default_value);

std::vector<double> read_numeric_array(const py::dict& config, const char* key);
std::vector<double> read_number_or_array(const py::dict& config, const char* key, double default_value);
std::vector<std::vector<double>> read_array_sequence(const py::dict& config, const char* key);
std::vector<std::int32_t> read_species_ints(const py::dict& config, const char* key, std::int32_t default_value,
                                            std::size_t count);
std::vector<double> read_species_doubles(const py::dict& config, const char* key, std::size_t count,
                                         double default_value);

// One weight per species from a mapping keyed by atomic number, its decimal
// text or its element symbol; `mapping` may be None.
std::vector<double> read_species_weights(const py::handle& mapping, const std::vector<std::int32_t>& species,
                                         double default_value);

// The configuration's "_cuda_payload" as a dictionary.
py::dict private_model_payload(const py::dict& config, const std::string& name);

// The prepared "_cuda_payload" of a payload-driven descriptor: a missing key
// or None raises std::invalid_argument(missing_message); a dict (or dict
// subclass) is used as it is, anything else is converted with dict(), whose
// Python error propagates.
py::dict read_prepared_payload(const py::dict& config, const char* missing_message);

// payload[key] converted to T: a missing key raises the mapping's KeyError,
// a value that does not convert the binding library's cast error.
template <typename T>
T read_required(const py::dict& payload, const char* key) {
    return py::object(payload[key]).cast<T>();
}
// The payload's "feature_count" (positive).
std::int64_t payload_feature_count(const py::dict& config, const std::string& name);

// Sorted distinct atomic numbers of the batch.
std::vector<std::int32_t> batch_species(const StructureBatchView& view);

}  // namespace orbelix::cuda
