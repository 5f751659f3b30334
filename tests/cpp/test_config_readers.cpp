// Configuration readers: accepted values, defaults, messages and the
// conversion rules they share.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/config_readers.h"
#include "tests/cpp/support.h"

namespace py = pybind11;
using namespace orbelix::cuda;

namespace {

// Cast errors from the binding library begin with this text; expect_cast_error checks that a
// message starts with it and then looks for the offending type's name.
constexpr const char* kCastPrefix = "Unable to cast Python instance of type ";

// Globals in which the test values are written: numpy and a few helper types.
py::dict scope() {
    // The namespace is built on the first call and then held by reference in a function-local
    // static, so every test evaluates its expressions against the same globals. The classes give a
    // Mapping that is not a dict, a dict subclass, an object whose __index__ returns 9, and a dict
    // whose subscription raises RuntimeError.
    static py::dict& globals = test_support::python_namespace(R"(
import numpy as np
import types
from decimal import Decimal
from fractions import Fraction
from collections.abc import Mapping

class Pairs(Mapping):
    def __init__(self, data): self._data = dict(data)
    def __getitem__(self, key): return self._data[key]
    def __iter__(self): return iter(self._data)
    def __len__(self): return len(self._data)

class SubDict(dict):
    pass

class Index:
    def __index__(self): return 9

class Broken(dict):
    def __getitem__(self, key): raise RuntimeError("subscription failed")
)");
    return globals;
}

// Evaluates one Python expression in the shared globals, so expressions may use np, types,
// Decimal, Fraction and the helper classes by name.
py::object value(const std::string& expression) {
    return py::eval(expression, scope());
}

// {key: <expression>}
py::dict config_with(const char* key, const std::string& expression) {
    py::dict config;
    config[key] = value(expression);
    return config;
}

// Returns str() of the object's Python type, for example "<class 'str'>"; expect_cast_error only
// requires this text to appear somewhere in the cast message.
std::string type_name(const py::handle& object) {
    return py::str(py::type::handle_of(object)).cast<std::string>();
}

// Runs call and checks that it raises the binding library's cast error naming
// the value's type.
void expect_cast_error(const std::function<void()>& call, const std::string& type) {
    // A call that returns normally records a failure without stopping the test; any exception
    // other than py::cast_error passes through to the test.
    try {
        call();
        ADD_FAILURE() << "no cast error for a value of type " << type;
    } catch (const py::cast_error& error) {
        const std::string message = error.what();
        // rfind with start position 0 can only match at index 0, so this checks that the message
        // begins with the prefix.
        EXPECT_EQ(message.rfind(kCastPrefix, 0), 0u) << message;
        EXPECT_NE(message.find(type), std::string::npos) << message;
    }
}

// Compares the whole message obtained through test_support::message_of with the expected text, so
// the key prefix and the suffix must both match exactly.
void expect_invalid(const std::function<void()>& call, const std::string& message) {
    EXPECT_EQ(test_support::message_of(call), message);
}

using Doubles = std::vector<double>;
using Ints = std::vector<std::int32_t>;

}  // namespace

// A missing key and a key bound to None must both give the reader's default. The none dict binds
// None under every key the readers here look at: "k" for the keyed readers, and the fixed keys of
// read_species and read_feature_count.
TEST(ConfigReaders, AbsentAndNoneGiveTheDefault) {
    py::dict absent;
    py::dict none;
    for (const char* key : {"k", "species", "_cuda_feature_count"}) {
        none[key] = py::none();
    }
    for (const py::dict& config : {absent, none}) {
        EXPECT_EQ(read_string(config, "k", "fallback"), "fallback");
        EXPECT_TRUE(read_bool(config, "k", true));
        EXPECT_FALSE(read_bool(config, "k", false));
        EXPECT_EQ(read_int(config, "k", -7), -7);
        EXPECT_EQ(read_double(config, "k", 2.25), 2.25);
        EXPECT_TRUE(read_species(config).empty());
        EXPECT_EQ(read_feature_count(config, 11), 11);
        EXPECT_TRUE(read_numeric_array(config, "k").empty());
        // A scalar default for read_number_or_array comes back as a one-element vector.
        EXPECT_EQ(read_number_or_array(config, "k", 1.5), Doubles({1.5}));
        EXPECT_TRUE(read_array_sequence(config, "k").empty());
        // Per-species readers repeat the default once per species, so a count of 3 gives {4, 4, 4}
        // and a count of 0 gives an empty vector.
        EXPECT_EQ(read_species_ints(config, "k", 4, 3), Ints({4, 4, 4}));
        EXPECT_EQ(read_species_doubles(config, "k", 2, 0.5), Doubles({0.5, 0.5}));
        EXPECT_EQ(read_species_ints(config, "k", 4, 0), Ints());
        // For a missing or None key, read_object returns a new empty dict rather than the
        // configuration it was given.
        const py::dict object = read_object(config, "k");
        EXPECT_EQ(object.size(), 0u);
        EXPECT_FALSE(object.is(config));
    }
    // Two reads of an absent object give two new dicts.
    EXPECT_FALSE(read_object(absent, "k").is(read_object(absent, "k")));
}

// Each table pairs a Python expression with its converted value. read_bool gets the opposite of
// the expected result as its default, so a fallback to the default cannot pass by accident.
TEST(ConfigReaders, ScalarReadersConvertAcceptedValues) {
    struct BoolCase {
        const char* expression;
        bool expected;
    };
    // Numbers convert to bool by truthiness, so any nonzero int or float, including -1 and 0.5, is
    // true. numpy scalars are accepted like Python ones.
    for (const BoolCase& c : std::vector<BoolCase>{{"True", true},
                                                   {"False", false},
                                                   {"0", false},
                                                   {"3", true},
                                                   {"-1", true},
                                                   {"0.0", false},
                                                   {"0.5", true},
                                                   {"np.bool_(True)", true},
                                                   {"np.bool_(False)", false},
                                                   {"np.int64(0)", false},
                                                   {"np.float32(2)", true}}) {
        EXPECT_EQ(read_bool(config_with("k", c.expression), "k", !c.expected), c.expected) << c.expression;
    }

    struct IntCase {
        const char* expression;
        std::int32_t expected;
    };
    // Integers accept bools, numpy integers, objects with __index__ (Index() gives 9) and an
    // integral Decimal. The accepted range ends exactly at the int32 bounds, and -2147483647 - 1
    // spells the minimum without an out-of-range literal.
    for (const IntCase& c : std::vector<IntCase>{{"5", 5},
                                                 {"-12", -12},
                                                 {"True", 1},
                                                 {"False", 0},
                                                 {"np.int64(42)", 42},
                                                 {"np.uint8(200)", 200},
                                                 {"Index()", 9},
                                                 {"Decimal(7)", 7},
                                                 {"2**31 - 1", 2147483647},
                                                 {"-2**31", -2147483647 - 1}}) {
        EXPECT_EQ(read_int(config_with("k", c.expression), "k", -1), c.expected) << c.expression;
    }

    struct DoubleCase {
        const char* expression;
        double expected;
    };
    // Doubles accept ints, bools, numpy scalars, Decimal and Fraction. Infinity is returned rather
    // than refused, and HUGE_VAL is the C++ infinity it is compared with.
    for (const DoubleCase& c : std::vector<DoubleCase>{{"2.5", 2.5},
                                                       {"3", 3.0},
                                                       {"True", 1.0},
                                                       {"np.float32(0.5)", 0.5},
                                                       {"np.int16(-4)", -4.0},
                                                       {"Decimal('0.125')", 0.125},
                                                       {"Fraction(1, 4)", 0.25},
                                                       {"float('inf')", HUGE_VAL}}) {
        EXPECT_EQ(read_double(config_with("k", c.expression), "k", -1.0), c.expected) << c.expression;
    }

    struct StringCase {
        const char* expression;
        std::string expected;
    };
    for (const StringCase& c : std::vector<StringCase>{{"'abc'", "abc"},
                                                       {"''", ""},
                                                       {"'\\u00e9'", "\xc3\xa9"},
                                                       {"b'abc'", "abc"},
                                                       {"bytearray(b'xy')", "xy"}}) {
        EXPECT_EQ(read_string(config_with("k", c.expression), "k", "default"), c.expected) << c.expression;
    }
}

// Every refused value must raise the cast error that names its Python type, not
// std::invalid_argument. Ints refuse floats, text and values just outside int32, and bools refuse
// text and containers even when empty. Feature counts refuse floats and 2**63, and species refuse
// text, bytes, scalars, sets, dicts, floats and items outside int32.
TEST(ConfigReaders, RefusedScalarsRaiseTheCastError) {
    struct Case {
        const char* reader;
        const char* expression;
    };
    const std::vector<Case> cases = {
        {"bool", "'yes'"},          {"bool", "''"},
        {"bool", "[1]"},            {"bool", "()"},
        {"bool", "{}"},             {"int", "2.0"},
        {"int", "np.float64(2)"},   {"int", "2**31"},
        {"int", "-2**31 - 1"},      {"int", "'3'"},
        {"int", "[1]"},             {"double", "'1.5'"},
        {"double", "[1.0]"},        {"string", "5"},
        {"string", "['a']"},        {"feature_count", "1.0"},
        {"feature_count", "2**63"}, {"feature_count", "'3'"},
        {"species", "'12'"},        {"species", "b'\\x01'"},
        {"species", "5"},           {"species", "{1, 2}"},
        {"species", "[1.0, 2.0]"},  {"species", "np.array([1.5])"},
        {"species", "[2**31]"},     {"species", "{1: 2}"},
    };
    for (const Case& c : cases) {
        const std::string reader = c.reader;
        // read_species and read_feature_count take no key argument, so their values must be stored
        // under the keys they read; every other reader is given "k".
        const char* key = reader == "species" ? "species" : reader == "feature_count" ? "_cuda_feature_count" : "k";
        const py::dict config = config_with(key, c.expression);
        SCOPED_TRACE(reader + " of " + c.expression);
        // The expected type name comes from the stored value itself, so numpy types and builtin
        // types are named as Python reports them.
        expect_cast_error(
            [&] {
                if (reader == "bool") {
                    (void)read_bool(config, key, false);
                } else if (reader == "int") {
                    (void)read_int(config, key, 0);
                } else if (reader == "double") {
                    (void)read_double(config, key, 0.0);
                } else if (reader == "string") {
                    (void)read_string(config, key, "");
                } else if (reader == "feature_count") {
                    (void)read_feature_count(config, 0);
                } else {
                    (void)read_species(config);
                }
            },
            type_name(config[key]));
    }
}

// Species come back in the given order, with duplicates and negative numbers kept. They can be
// read from lists, tuples, ranges and numpy integer arrays, and bools convert to 1 or 0.
TEST(ConfigReaders, SpeciesKeepOrderDuplicatesAndSigns) {
    struct Case {
        const char* expression;
        Ints expected;
    };
    for (const Case& c : std::vector<Case>{{"[8, 1, 8, -3]", {8, 1, 8, -3}},
                                           {"(6, 1)", {6, 1}},
                                           {"range(3, 6)", {3, 4, 5}},
                                           {"np.array([14, 8], dtype=np.int64)", {14, 8}},
                                           {"[True, np.int8(2)]", {1, 2}},
                                           {"[]", {}}}) {
        EXPECT_EQ(read_species(config_with("species", c.expression)), c.expected) << c.expression;
    }
}

// Positive counts are returned as given, up to at least 2**40, which needs the 64-bit result.
// Zero, negative values and False fall back to the default of 5, and True counts as 1.
TEST(ConfigReaders, FeatureCounts) {
    struct Case {
        const char* expression;
        std::int64_t expected;  // with default 5
    };
    for (const Case& c : std::vector<Case>{{"7", 7},
                                           {"True", 1},
                                           {"0", 5},
                                           {"-3", 5},
                                           {"False", 5},
                                           {"np.int32(12)", 12},
                                           {"2**40", std::int64_t{1} << 40}}) {
        EXPECT_EQ(read_feature_count(config_with("_cuda_feature_count", c.expression), 5), c.expected)
            << c.expression;
    }
}

// Dicts and dict subclasses are returned as the very same object. Lists of pairs, other Mapping
// types and mapping proxies are converted into new dicts with equal content.
TEST(ConfigReaders, ReadObject) {
    const py::dict inner = value("{'a': 1}");
    py::dict config;
    config["plain"] = inner;
    config["subclass"] = value("SubDict(b=2)");
    config["pairs"] = value("[('x', 1), ('y', 2)]");
    config["mapping"] = value("Pairs({'m': 3})");
    config["proxy"] = value("types.MappingProxyType({'p': 4})");
    config["number"] = py::int_(5);
    config["text"] = py::str("ab");
    config["ragged"] = value("[(1, 2, 3)]");

    EXPECT_TRUE(read_object(config, "plain").is(inner));
    EXPECT_TRUE(read_object(config, "subclass").is(config["subclass"]));
    const py::dict pairs = read_object(config, "pairs");
    EXPECT_TRUE(pairs.equal(value("{'x': 1, 'y': 2}")));
    EXPECT_TRUE(read_object(config, "mapping").equal(value("{'m': 3}")));
    EXPECT_TRUE(read_object(config, "proxy").equal(value("{'p': 4}")));
    // Numbers, text and a list holding a triple instead of a pair are all refused with "<key> must
    // be an object".
    for (const char* key : {"number", "text", "ragged"}) {
        expect_invalid([&] { (void)read_object(config, key); }, std::string(key) + " must be an object");
    }
}

// Arrays of any shape or memory order are flattened in C order. A Fortran-ordered 2x3 array still
// reads 0 to 5, and the strided slice [:, ::2, 1] of a 2x3x2 arange reads 1, 5, 7, 11. numpy
// string arrays holding numeric text convert, and zero-dimensional arrays give one value.
TEST(ConfigReaders, NumericArrays) {
    struct Case {
        const char* expression;
        Doubles expected;
        const char* error;  // message suffix after the key, or null
    };
    const std::vector<Case> cases = {
        {"np.arange(6).reshape(2, 3)", {0, 1, 2, 3, 4, 5}, nullptr},
        {"np.asfortranarray(np.arange(6.0).reshape(2, 3))", {0, 1, 2, 3, 4, 5}, nullptr},
        {"np.arange(12.0).reshape(2, 3, 2)[:, ::2, 1]", {1, 5, 7, 11}, nullptr},
        {"np.array(2.5)", {2.5}, nullptr},
        {"np.array([True, False])", {1, 0}, nullptr},
        {"np.array(['1.5', '-2'])", {1.5, -2}, nullptr},
        {"np.zeros((0, 3))", {}, nullptr},
        {"[1, 2.5, True]", {1, 2.5, 1}, nullptr},
        {"(np.float32(0.5), Decimal('2'))", {0.5, 2}, nullptr},
        {"range(3)", {0, 1, 2}, nullptr},
        {"[]", {}, nullptr},
        {"[[1, 2]]", {}, " must be an array of numbers"},
        {"[1, 'a']", {}, " must be an array of numbers"},
        {"5", {}, " must be an array of numbers"},
        {"2.5", {}, " must be an array of numbers"},
        {"'12'", {}, " must be an array of numbers"},
        {"b'12'", {}, " must be an array of numbers"},
        {"{1: 2}", {}, " must be an array of numbers"},
        {"{1.0, 2.0}", {}, " must be an array of numbers"},
        {"np.array(['a', 'b'])", {}, " must be a numeric array"},
        {"np.array([{}, 1], dtype=object)", {}, " must be a numeric array"},
    };
    for (const Case& c : cases) {
        // Every case stores its value under "grid", and the expected message is that key followed
        // by the case's suffix.
        const py::dict config = config_with("grid", c.expression);
        if (c.error == nullptr) {
            EXPECT_EQ(read_numeric_array(config, "grid"), c.expected) << c.expression;
        } else {
            SCOPED_TRACE(c.expression);
            expect_invalid([&] { (void)read_numeric_array(config, "grid"); }, std::string("grid") + c.error);
        }
    }
}

// Scalars become one-element vectors, and sequences and one-dimensional arrays are read in order,
// so a stride-2 slice gives 0, 2, 4. numpy arrays that are zero-dimensional, two-dimensional or
// hold text all get the one-dimensional message. Text, bytes, lists with a non-number or a nested
// list, and dicts get the number-or-array message.
TEST(ConfigReaders, NumberOrArray) {
    struct Case {
        const char* expression;
        Doubles expected;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"2.5", {2.5}, nullptr},
        {"3", {3}, nullptr},
        {"True", {1}, nullptr},
        {"np.float64(1.5)", {1.5}, nullptr},
        {"Fraction(3, 4)", {0.75}, nullptr},
        {"[]", {}, nullptr},
        {"()", {}, nullptr},
        {"[1, 2]", {1, 2}, nullptr},
        {"range(2)", {0, 1}, nullptr},
        {"np.array([1, 2], dtype=np.int32)", {1, 2}, nullptr},
        {"np.arange(6.0)[::2]", {0, 2, 4}, nullptr},
        {"np.array(1.0)", {}, " must be a one-dimensional array"},
        {"np.ones((2, 2))", {}, " must be a one-dimensional array"},
        {"np.array(['a'])", {}, " must be a one-dimensional array"},
        {"'abc'", {}, " must be a number or numeric array"},
        {"'2.5'", {}, " must be a number or numeric array"},
        {"b'ab'", {}, " must be a number or numeric array"},
        {"[1, 'a']", {}, " must be a number or numeric array"},
        {"[[1.0]]", {}, " must be a number or numeric array"},
        {"{'a': 1}", {}, " must be a number or numeric array"},
    };
    for (const Case& c : cases) {
        const py::dict config = config_with("sigma", c.expression);
        if (c.error == nullptr) {
            EXPECT_EQ(read_number_or_array(config, "sigma", -1.0), c.expected) << c.expression;
        } else {
            SCOPED_TRACE(c.expression);
            expect_invalid([&] { (void)read_number_or_array(config, "sigma", -1.0); }, std::string("sigma") + c.error);
        }
    }
}

// Each item becomes one row, so rows may differ in length or be empty, and a 2x3 array gives two
// rows of three. Items that are numbers, are nested too deeply or hold text are refused as not
// one-dimensional arrays, and so are text and bytes as a whole. Scalars, dicts and sets are
// refused as not being sequences.
TEST(ConfigReaders, ArraySequence) {
    using Rows = std::vector<Doubles>;
    struct Case {
        const char* expression;
        Rows expected;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"np.arange(6).reshape(2, 3)", {{0, 1, 2}, {3, 4, 5}}, nullptr},
        {"[[1, 2], [3]]", {{1, 2}, {3}}, nullptr},
        {"([1.5], np.array([2, 3]), (4,), [])", {{1.5}, {2, 3}, {4}, {}}, nullptr},
        {"[np.arange(4.0)[::2]]", {{0, 2}}, nullptr},
        {"[]", {}, nullptr},
        {"[1, 2]", {}, " must contain one-dimensional arrays"},
        {"[[1], [[2]]]", {}, " must contain one-dimensional arrays"},
        {"[['a']]", {}, " must contain one-dimensional arrays"},
        {"'ab'", {}, " must contain one-dimensional arrays"},
        {"b'ab'", {}, " must contain one-dimensional arrays"},
        {"5", {}, " must be a sequence of numeric arrays"},
        {"{'a': [1]}", {}, " must be a sequence of numeric arrays"},
        {"{(1,)}", {}, " must be a sequence of numeric arrays"},
    };
    for (const Case& c : cases) {
        const py::dict config = config_with("rows", c.expression);
        if (c.error == nullptr) {
            EXPECT_EQ(read_array_sequence(config, "rows"), c.expected) << c.expression;
        } else {
            SCOPED_TRACE(c.expression);
            expect_invalid([&] { (void)read_array_sequence(config, "rows"); }, std::string("rows") + c.error);
        }
    }
}

// One case drives both per-species readers. The int results are converted to doubles so that both
// can be checked against the same expected vector. A scalar is repeated count times, while a
// sequence must have exactly count items. Floats are refused only by the int reader, and a count
// of 0 accepts a scalar or an empty list but not [1].
TEST(ConfigReaders, PerSpeciesValues) {
    struct Case {
        const char* expression;
        std::size_t count;
        Doubles expected;  // also the int results, converted
        const char* int_error;
        const char* double_error;
    };
    constexpr const char* kPerSpecies = " must have one value per species";
    constexpr const char* kInt = " must be an integer or integer array";
    constexpr const char* kDouble = " must be a number or numeric array";
    const std::vector<Case> cases = {
        {"2", 3, {2, 2, 2}, nullptr, nullptr},
        {"True", 2, {1, 1}, nullptr, nullptr},
        {"[1, 2, 3]", 3, {1, 2, 3}, nullptr, nullptr},
        {"(4, 5)", 2, {4, 5}, nullptr, nullptr},
        {"np.array([7, 8, 9])", 3, {7, 8, 9}, nullptr, nullptr},
        {"0.5", 3, {0.5, 0.5, 0.5}, kInt, nullptr},
        {"[0.5, 1.5]", 2, {0.5, 1.5}, kInt, nullptr},
        {"[1, 2]", 3, {}, kPerSpecies, kPerSpecies},
        {"[]", 2, {}, kPerSpecies, kPerSpecies},
        {"'x'", 3, {}, kInt, kDouble},
        {"'1'", 1, {}, kInt, kDouble},
        {"b'abc'", 3, {}, kInt, kDouble},
        {"[[1], [2]]", 2, {}, kInt, kDouble},
        {"{1: 2}", 1, {}, kInt, kDouble},
        {"5", 0, {}, nullptr, nullptr},
        {"[]", 0, {}, nullptr, nullptr},
        {"[1]", 0, {}, kPerSpecies, kPerSpecies},
    };
    for (const Case& c : cases) {
        // The int reader and the double reader are checked separately, because a case may be
        // accepted by one and refused by the other.
        const py::dict config = config_with("rc", c.expression);
        SCOPED_TRACE(c.expression);
        if (c.int_error == nullptr) {
            const Ints ints = read_species_ints(config, "rc", -1, c.count);
            EXPECT_EQ(Doubles(ints.begin(), ints.end()), c.expected);
        } else {
            expect_invalid([&] { (void)read_species_ints(config, "rc", -1, c.count); }, std::string("rc") + c.int_error);
        }
        if (c.double_error == nullptr) {
            EXPECT_EQ(read_species_doubles(config, "rc", c.count, -1.0), c.expected);
        } else {
            expect_invalid([&] { (void)read_species_doubles(config, "rc", c.count, -1.0); },
                           std::string("rc") + c.double_error);
        }
    }
}

// A species is looked up first by its integer key, then by its number written as text, then by its
// element symbol, matched case-sensitively. A species with no match, or with no symbol such as
// 200, keeps the default. The second and third cases show the order: 6 wins over '6', and '6' wins
// over 'C'. Lists of pairs and Mapping objects work like dicts, and None works like an empty
// mapping.
TEST(ConfigReaders, SpeciesWeightsKeyPriority) {
    struct Case {
        const char* mapping;
        Ints species;
        Doubles expected;
    };
    const std::vector<Case> cases = {
        // Integer key, text key and symbol key, each on a different species;
        // 200 has no symbol and keeps the default.
        {"{8: 8.0, '1': 1.0, 'C': 6.0, 'Og': 9.0}", {1, 6, 8, 200}, {1.0, 6.0, 8.0, -1.0}},
        {"{6: 1.0, '6': 2.0, 'C': 3.0}", {6}, {1.0}},
        {"{'6': 2.0, 'C': 3.0}", {6}, {2.0}},
        {"{'c': 3.0, 'CARBON': 4.0}", {6}, {-1.0}},
        {"{'Og': 2.0, 118: np.float32(0.5)}", {118, 117}, {0.5, -1.0}},
        {"{0: 3.0, '-1': 2.0, 300: 4.0}", {0, -1, 300}, {3.0, 2.0, 4.0}},
        {"{'H': True, 99: 1.0}", {1, 1}, {1.0, 1.0}},
        {"[(6, 2.0), ('O', 0.25)]", {6, 8, 1}, {2.0, 0.25, -1.0}},
        {"Pairs({'Fe': 7})", {26}, {7.0}},
        {"{}", {1, 2}, {-1.0, -1.0}},
        {"None", {1, 6}, {-1.0, -1.0}},
        {"{1: 5.0}", {}, {}},
    };
    for (const Case& c : cases) {
        // read_species_weights receives the mapping object itself, not a configuration dict with a
        // key.
        EXPECT_EQ(read_species_weights(value(c.mapping), c.species, -1.0), c.expected) << c.mapping;
    }
}

// The first key found stops the search, and its value is converted even when it is None. So 6:
// None raises the cast error instead of falling back to 'C' or to the default, and so does a text
// weight.
TEST(ConfigReaders, SpeciesWeightsErrors) {
    // A key that is present always supplies the value, None included.
    const py::object none_value = value("{6: None, 'C': 2.0}");
    expect_cast_error([&] { (void)read_species_weights(none_value, {6}, 1.0); }, "NoneType");
    const py::object text_value = value("{'O': 'heavy'}");
    expect_cast_error([&] { (void)read_species_weights(text_value, {8}, 1.0); }, "str");
    // dict() of a value that is no mapping: Python's own error, unchanged.
    try {
        (void)read_species_weights(py::int_(5), {1}, 1.0);
        ADD_FAILURE() << "dict(5) accepted";
    } catch (const py::error_already_set& error) {
        // The value is passed to dict(), and the TypeError that dict() raises reaches the caller
        // as py::error_already_set.
        EXPECT_TRUE(error.matches(PyExc_TypeError));
    }
}

// Exceptions raised inside Python during a read are not turned into cast errors or
// std::invalid_argument. They arrive as py::error_already_set and keep their original Python
// exception type.
TEST(ConfigReaders, PythonErrorsPropagate) {
    // A failing subscription of the configuration itself.
    const py::dict broken = value("Broken(k=1)");
    try {
        (void)read_int(broken, "k", 0);
        ADD_FAILURE() << "subscription error swallowed";
    } catch (const py::error_already_set& error) {
        EXPECT_TRUE(error.matches(PyExc_RuntimeError));
    }
    // A sequence whose length cannot be taken (a zero-dimensional array is a
    // sequence type without a length).
    try {
        (void)read_species(config_with("species", "np.array(3)"));
        ADD_FAILURE() << "len() error swallowed";
    } catch (const py::error_already_set& error) {
        EXPECT_TRUE(error.matches(PyExc_TypeError));
    }
}

// For each stored value, its reference count is taken, all seven reads are run, and the count must
// come back unchanged. Most of the reads refuse their value partway through its items. Only
// std::invalid_argument is caught, so any other exception fails the test.
TEST(ConfigReaders, FailedReadsReleaseTheirReferences) {
    const py::module_ sys = py::module_::import("sys");
    const py::dict config;
    config["a"] = value("[1.0, 2.0, 'x']");
    config["b"] = value("[[1.0], [2.0], 3.0]");
    config["c"] = value("np.array(['q'])");
    config["d"] = value("[1.0, 2.0, 3.0]");
    const std::vector<std::function<void()>> reads = {
        [&] { (void)read_number_or_array(config, "a", 0.0); },
        [&] { (void)read_numeric_array(config, "a"); },
        [&] { (void)read_array_sequence(config, "b"); },
        [&] { (void)read_numeric_array(config, "c"); },
        [&] { (void)read_species_doubles(config, "a", 3, 0.0); },
        [&] { (void)read_species_doubles(config, "d", 3, 0.0); },
        [&] { (void)read_array_sequence(config, "d"); },
    };
    for (const char* key : {"a", "b", "c", "d"}) {
        // Holding item adds one reference, but it is held across both measurements, so it does not
        // change the comparison.
        const py::object item = config[key];
        const auto before = sys.attr("getrefcount")(item).cast<long>();
        for (const auto& read : reads) {
            try {
                read();
            } catch (const std::invalid_argument&) {
            }
        }
        EXPECT_EQ(sys.attr("getrefcount")(item).cast<long>(), before) << key;
    }
}

// batch_species returns the distinct atomic numbers in ascending order, so {8, 1, 1, 8, 6} gives
// {1, 6, 8}. An empty batch is passed a null numbers pointer with n_atoms 0.
TEST(ConfigReaders, BatchSpecies) {
    struct Case {
        Ints numbers;
        Ints expected;
    };
    for (const Case& c : std::vector<Case>{{{8, 1, 1, 8, 6}, {1, 6, 8}},
                                           {{}, {}},
                                           {{92}, {92}},
                                           {{118, 3, 200, 3, 118, 1}, {1, 3, 118, 200}}}) {
        StructureBatchView view;
        view.numbers = c.numbers.empty() ? nullptr : c.numbers.data();
        view.n_atoms = static_cast<std::int64_t>(c.numbers.size());
        view.n_structures = 1;
        EXPECT_EQ(batch_species(view), c.expected);
    }
}

// element_symbols is indexed by atomic number minus one. After the spot checks, every entry must
// be one uppercase letter, optionally followed by one lowercase letter, and there must be exactly
// 118 distinct symbols.
TEST(ConfigReaders, ElementSymbols) {
    // Spot checks across the table, including the ends and the f block.
    const std::vector<std::pair<int, const char*>> known = {
        {1, "H"},   {2, "He"},  {6, "C"},   {8, "O"},   {26, "Fe"}, {53, "I"},   {57, "La"}, {71, "Lu"},
        {74, "W"},  {79, "Au"}, {92, "U"},  {94, "Pu"}, {103, "Lr"}, {104, "Rf"}, {110, "Ds"}, {113, "Nh"},
        {114, "Fl"}, {115, "Mc"}, {116, "Lv"}, {117, "Ts"}, {118, "Og"}};
    for (const auto& [z, symbol] : known) {
        EXPECT_STREQ(element_symbols[z - 1], symbol) << z;
    }
    std::set<std::string> seen;
    for (const char* symbol : element_symbols) {
        const std::string s = symbol;
        // ASSERT stops the test at the first badly sized entry, so s[0] and s[1] are only read
        // from entries of length one or two.
        ASSERT_TRUE(s.size() == 1 || s.size() == 2) << s;
        EXPECT_TRUE(std::isupper(static_cast<unsigned char>(s[0]))) << s;
        if (s.size() == 2) {
            EXPECT_TRUE(std::islower(static_cast<unsigned char>(s[1]))) << s;
        }
        seen.insert(s);
    }
    EXPECT_EQ(seen.size(), 118u);
}
