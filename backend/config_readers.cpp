/*
 * Turns values from a backend's configuration dictionary and its prepared model payload into C++
 * numbers, strings, vectors and dicts, raising std::invalid_argument with the key at the front of
 * the message when a value has the wrong shape. Every reader goes through lookup_key first, so an
 * absent key and None give the same default. Scalars and lists go through the binding library's
 * casters with conversion allowed, while NumPy arrays take a separate path through an aligned
 * float64 copy. Per-species readers either spread one value over the species count or require
 * exactly one value per species.
 */
#include "backend/config_readers.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "backend/numpy_arrays.h"

namespace orbelix::cuda {

// read_species_weights reads this table at index z - 1, and only for z in 1..118, so it must stay
// in atomic-number order with exactly 118 entries.
const char* const element_symbols[118] = {
    "H",  "He", "Li", "Be", "B",  "C",  "N",  "O",  "F",  "Ne", "Na", "Mg", "Al", "Si", "P",  "S",  "Cl", "Ar",
    "K",  "Ca", "Sc", "Ti", "V",  "Cr", "Mn", "Fe", "Co", "Ni", "Cu", "Zn", "Ga", "Ge", "As", "Se", "Br", "Kr",
    "Rb", "Sr", "Y",  "Zr", "Nb", "Mo", "Tc", "Ru", "Rh", "Pd", "Ag", "Cd", "In", "Sn", "Sb", "Te", "I",  "Xe",
    "Cs", "Ba", "La", "Ce", "Pr", "Nd", "Pm", "Sm", "Eu", "Gd", "Tb", "Dy", "Ho", "Er", "Tm", "Yb", "Lu", "Hf",
    "Ta", "W",  "Re", "Os", "Ir", "Pt", "Au", "Hg", "Tl", "Pb", "Bi", "Po", "At", "Rn", "Fr", "Ra", "Ac", "Th",
    "Pa", "U",  "Np", "Pu", "Am", "Cm", "Bk", "Cf", "Es", "Fm", "Md", "No", "Lr", "Rf", "Db", "Sg", "Bh", "Hs",
    "Mt", "Ds", "Rg", "Cn", "Nh", "Fl", "Mc", "Lv", "Ts", "Og",
};

namespace {

using FloatArray = AlignedArray<double>;

// Gives "<key><text>", so every text starts with a space: key "max_radial" and " must be a number"
// give "max_radial must be a number".
std::string with_key(const char* key, const char* text) {
    std::string message = key;
    message += text;
    return message;
}

bool is_str(const py::handle& value) {
    return PyUnicode_Check(value.ptr()) != 0;
}

bool is_sequence(const py::handle& value) {
    return PySequence_Check(value.ptr()) != 0;
}

// Element-wise conversion of a sequence that is neither str nor bytes; false
// when the value is not such a sequence or an element does not convert.
// Errors raised by Python while iterating propagate.
template <typename T>
bool load_sequence(const py::handle& value, std::vector<T>& out) {
    // str and bytes pass PySequence_Check but are refused here. Mappings and sets fail
    // PySequence_Check, so they are refused as well.
    if (!is_sequence(value) || is_str(value) || PyBytes_Check(value.ptr()) != 0) {
        return false;
    }
    // The true flag allows conversion, so Python ints load into a vector of doubles; a failed load
    // leaves out untouched.
    py::detail::make_caster<std::vector<T>> caster;
    if (!caster.load(value, true)) {
        return false;
    }
    out = py::detail::cast_op<std::vector<T>&&>(std::move(caster));
    return true;
}

template <typename T>
bool load_scalar(const py::handle& value, T& out) {
    py::detail::make_caster<T> caster;
    if (!caster.load(value, true)) {
        return false;
    }
    out = py::detail::cast_op<T>(caster);
    return true;
}

// C-contiguous, aligned float64 array of an array-like (a copy unless the
// value already is one); null when NumPy refuses it.
FloatArray as_float_array(const py::handle& value) {
    return aligned_array<double>(value);
}

std::vector<double> array_values(const FloatArray& array) {
    const double* data = array.data();
    return std::vector<double>(data, data + array.size());
}

bool is_ndarray(const py::handle& value) {
    return py::isinstance<py::array>(value);
}

// None gives count copies of the default. A non-str sequence must convert element by element and
// have exactly count entries. Anything else must be one scalar, which is copied count times. With
// count 3, the value 5 gives [5, 5, 5], and [1, 2] fails with " must have one value per species".
template <typename T>
std::vector<T> read_per_species(const py::dict& config, const char* key, T default_value, std::size_t count,
                                const char* conversion_message) {
    const py::object value = lookup_key(config, key);
    if (value.is_none()) {
        return std::vector<T>(count, default_value);
    }
    // bytes reach this branch and fail in load_sequence with the conversion message.
    if (is_sequence(value) && !is_str(value)) {
        std::vector<T> values;
        if (!load_sequence(value, values)) {
            throw std::invalid_argument(with_key(key, conversion_message));
        }
        if (values.size() != count) {
            throw std::invalid_argument(with_key(key, " must have one value per species"));
        }
        return values;
    }
    T scalar{};
    if (!load_scalar(value, scalar)) {
        throw std::invalid_argument(with_key(key, conversion_message));
    }
    return std::vector<T>(count, scalar);
}

}  // namespace

// Membership is checked before indexing, so a missing key gives None instead of a KeyError; a key
// stored with None therefore looks the same as an absent key to every reader.
py::object lookup_key(const py::dict& config, const char* key) {
    if (!config.contains(key)) {
        return py::none();
    }
    return config[key];
}

// The text depends on PYBIND11_DETAILED_ERROR_MESSAGES, so that this error reads like the binding
// library's own cast errors in either build.
[[noreturn]] void raise_cast_error(const py::handle& value, const char* cpp_type) {
    std::string message = "Unable to cast Python instance of type ";
    message += py::str(py::type::handle_of(value)).cast<std::string>();
#if defined(PYBIND11_DETAILED_ERROR_MESSAGES)
    message += " to C++ type '";
    message += cpp_type;
    message += "'";
#else
    (void)cpp_type;
    message += " to C++ type '?' (#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode for details)";
#endif
    throw py::cast_error(message);
}

bool load_number(const py::handle& value, double& out) {
    return load_scalar(value, out);
}

bool load_number_list(const py::handle& value, std::vector<double>& out) {
    return load_sequence(value, out);
}

std::string read_string(const py::dict& config, const char* key, const std::string& default_value) {
    const py::object value = lookup_key(config, key);
    if (value.is_none()) {
        return default_value;
    }
    // A value of the wrong type raises the binding library's cast_error; it does not fall back to
    // the default.
    return value.cast<std::string>();
}

bool read_bool(const py::dict& config, const char* key, bool default_value) {
    const py::object value = lookup_key(config, key);
    if (value.is_none()) {
        return default_value;
    }
    return value.cast<bool>();
}

std::int32_t read_int(const py::dict& config, const char* key, std::int32_t default_value) {
    const py::object value = lookup_key(config, key);
    if (value.is_none()) {
        return default_value;
    }
    return value.cast<std::int32_t>();
}

double read_double(const py::dict& config, const char* key, double default_value) {
    const py::object value = lookup_key(config, key);
    if (value.is_none()) {
        return default_value;
    }
    return value.cast<double>();
}

py::dict read_object(const py::dict& config, const char* key) {
    const py::object value = lookup_key(config, key);
    if (value.is_none()) {
        return py::dict();
    }
    // A dict or dict subclass is returned as the same object, not a copy.
    if (PyDict_Check(value.ptr()) != 0) {
        return py::reinterpret_borrow<py::dict>(value);
    }
    // Calls dict(value), which accepts mappings and sequences of pairs.
    PyObject* converted = PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyDict_Type), value.ptr(), nullptr);
    if (converted == nullptr) {
        // dict() refused the value. Exhaustion of memory and interrupts are
        // not refusals and keep their own type.
        if (PyErr_ExceptionMatches(PyExc_Exception) == 0 || PyErr_ExceptionMatches(PyExc_MemoryError) != 0) {
            throw py::error_already_set();
        }
        PyErr_Clear();
        throw std::invalid_argument(with_key(key, " must be an object"));
    }
    return py::reinterpret_steal<py::dict>(converted);
}

std::vector<std::int32_t> read_species(const py::dict& config) {
    const py::object value = lookup_key(config, "species");
    if (value.is_none()) {
        return {};
    }
    std::vector<std::int32_t> species;
    // A non-sequence, str, bytes or a non-integer element raises the same cast error that casting
    // to a vector of ints would raise.
    if (!load_sequence(value, species)) {
        raise_cast_error(value, "std::vector<int>");
    }
    return species;
}

std::vector<std::int32_t> read_required_species(const py::dict& config, const std::string& owner) {
    std::vector<std::int32_t> species = read_species(config);
    if (species.empty()) {
        throw std::invalid_argument(owner + " species must not be empty");
    }
    return species;
}

std::int64_t read_feature_count(const py::dict& config, std::int64_t default_value) {
    const py::object value = lookup_key(config, "_cuda_feature_count");
    if (value.is_none()) {
        return default_value;
    }
    const auto count = value.cast<std::int64_t>();
    // A count of 0 or below (for example 0 or -1) counts as unset and gives the default; a value
    // that is not an integer still raises the cast error.
    return count >= 1 ? count : default_value;
}

std::vector<double> read_numeric_array(const py::dict& config, const char* key) {
    const py::object value = lookup_key(config, key);
    if (value.is_none()) {
        return {};
    }
    // An ndarray of any shape is flattened into the vector in C order, because the aligned copy is
    // C-contiguous; any other value must be a flat sequence of numbers.
    if (is_ndarray(value)) {
        const FloatArray array = as_float_array(value);
        if (!array) {
            throw std::invalid_argument(with_key(key, " must be a numeric array"));
        }
        return array_values(array);
    }
    std::vector<double> values;
    if (!load_sequence(value, values)) {
        throw std::invalid_argument(with_key(key, " must be an array of numbers"));
    }
    return values;
}

std::vector<double> read_number_or_array(const py::dict& config, const char* key, double default_value) {
    const py::object value = lookup_key(config, key);
    if (value.is_none()) {
        // None gives a one-element vector holding the default, while an empty list gives an empty
        // vector.
        return {default_value};
    }
    // Unlike read_numeric_array, an ndarray must be one-dimensional here, so a zero-dimensional
    // array is refused even though a plain number is accepted below.
    if (is_ndarray(value)) {
        const FloatArray array = as_float_array(value);
        if (!array || array.ndim() != 1) {
            throw std::invalid_argument(with_key(key, " must be a one-dimensional array"));
        }
        return array_values(array);
    }
    if (is_sequence(value) && !is_str(value)) {
        std::vector<double> values;
        if (!load_sequence(value, values)) {
            throw std::invalid_argument(with_key(key, " must be a number or numeric array"));
        }
        return values;
    }
    double scalar = 0.0;
    if (!load_scalar(value, scalar)) {
        throw std::invalid_argument(with_key(key, " must be a number or numeric array"));
    }
    return {scalar};
}

std::vector<std::vector<double>> read_array_sequence(const py::dict& config, const char* key) {
    const py::object value = lookup_key(config, key);
    if (value.is_none()) {
        return {};
    }
    // Each item must become a one-dimensional float64 array, and the rows may differ in length.
    if (!is_sequence(value)) {
        throw std::invalid_argument(with_key(key, " must be a sequence of numeric arrays"));
    }
    const auto sequence = py::reinterpret_borrow<py::sequence>(value);
    const std::size_t length = sequence.size();
    std::vector<std::vector<double>> rows;
    rows.reserve(length);
    for (std::size_t index = 0; index < length; ++index) {
        // Indexing goes through Python, so an error raised by the sequence's own item access
        // propagates.
        const py::object item = sequence[index];
        const FloatArray array = as_float_array(item);
        if (!array || array.ndim() != 1) {
            throw std::invalid_argument(with_key(key, " must contain one-dimensional arrays"));
        }
        rows.push_back(array_values(array));
    }
    return rows;
}

std::vector<std::int32_t> read_species_ints(const py::dict& config, const char* key, std::int32_t default_value,
                                            std::size_t count) {
    return read_per_species<std::int32_t>(config, key, default_value, count, " must be an integer or integer array");
}

std::vector<double> read_species_doubles(const py::dict& config, const char* key, std::size_t count,
                                         double default_value) {
    return read_per_species<double>(config, key, default_value, count, " must be a number or numeric array");
}

std::vector<double> read_species_weights(const py::handle& mapping, const std::vector<std::int32_t>& species,
                                         double default_value) {
    std::vector<double> weights(species.size(), default_value);
    if (mapping.is_none()) {
        return weights;
    }
    // A dict is used as it is; anything else goes through dict(), whose errors
    // propagate.
    const py::dict weights_by_key(py::reinterpret_borrow<py::object>(mapping));
    // For each species the keys are tried in order: the int z, its decimal text, then its element
    // symbol. For z = 8 that is 8, "8", then element_symbols[7]. The first key found wins, and a
    // species with no key keeps default_value.
    for (std::size_t index = 0; index < species.size(); ++index) {
        const std::int32_t z = species[index];
        py::object key = py::int_(z);
        bool found = weights_by_key.contains(key);
        if (!found) {
            key = py::str(std::to_string(z));
            found = weights_by_key.contains(key);
        }
        // Symbols exist only for atomic numbers 1..118, so any other number stops after the two
        // numeric keys.
        if (!found && z >= 1 && z <= 118) {
            key = py::str(element_symbols[z - 1]);
            found = weights_by_key.contains(key);
        }
        if (found) {
            // The weight is cast to double, so a non-numeric value raises a cast error.
            weights[index] = py::object(weights_by_key[key]).cast<double>();
        }
    }
    return weights;
}

// A linear search per atom keeps each distinct number, then the list is sorted: numbers 8, 1, 8
// give [1, 8], and a batch with no atoms gives an empty vector.
std::vector<std::int32_t> batch_species(const StructureBatchView& view) {
    std::vector<std::int32_t> species;
    for (std::int64_t atom = 0; atom < view.n_atoms; ++atom) {
        const std::int32_t z = view.numbers[atom];
        if (std::find(species.begin(), species.end(), z) == species.end()) {
            species.push_back(z);
        }
    }
    std::sort(species.begin(), species.end());
    return species;
}

py::dict private_model_payload(const py::dict& config, const std::string& name) {
    // A missing key and a key holding None give the same message.
    if (!config.contains("_cuda_payload")) {
        throw std::invalid_argument(name + " CUDA backend requires the validated private model payload");
    }
    const py::object value = config["_cuda_payload"];
    if (value.is_none()) {
        throw std::invalid_argument(name + " CUDA backend requires the validated private model payload");
    }
    // dict subclasses pass isinstance and are used unchanged.
    if (py::isinstance<py::dict>(value)) {
        return py::reinterpret_borrow<py::dict>(value);
    }
    PyObject* converted = PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyDict_Type), value.ptr(), nullptr);
    if (converted == nullptr) {
        // Whatever error dict() raised is cleared and reported as a payload that is not a mapping.
        PyErr_Clear();
        throw std::invalid_argument(name + " CUDA model payload is not a mapping");
    }
    return py::reinterpret_steal<py::dict>(converted);
}

py::dict read_prepared_payload(const py::dict& config, const char* missing_message) {
    const py::object value = lookup_key(config, "_cuda_payload");
    if (value.is_none()) {
        throw std::invalid_argument(missing_message);
    }
    if (py::isinstance<py::dict>(value)) {
        return py::reinterpret_borrow<py::dict>(value);
    }
    // Unlike private_model_payload, the error raised by dict() propagates with its own Python
    // type.
    PyObject* converted = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), value.ptr());
    if (converted == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::dict>(converted);
}

std::int64_t payload_feature_count(const py::dict& config, const std::string& name) {
    const py::dict payload = private_model_payload(config, name);
    // A missing count and a non-positive count raise invalid_argument; a value that is not an
    // integer raises the binding library's cast error from py::cast.
    if (!payload.contains("feature_count")) {
        throw std::invalid_argument(name + " CUDA model payload is missing feature_count");
    }
    const std::int64_t count = py::cast<std::int64_t>(payload["feature_count"]);
    if (count <= 0) {
        throw std::invalid_argument(name + " CUDA model payload has an invalid feature count");
    }
    return count;
}

}  // namespace orbelix::cuda
