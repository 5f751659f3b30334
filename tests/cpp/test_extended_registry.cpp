// Extended-descriptor registry: the table, exact-name lookup, cancellation and
// dispatch.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/extended_registry.h"
#include "runtime/cuda_check.h"
#include "tests/cpp/support.h"

namespace py = pybind11;
using namespace orbelix::cuda;

namespace {

const std::vector<std::string> kNames = {
    "AtomicComposition", "SortedDistances", "SphericalExpansionByPair", "SOAP", "SOAPTurbo", "ACSF", "ACE",
    "LodeSphericalExpansion", "CoulombMatrix", "SineMatrix", "EwaldSumMatrix", "MBTR", "LMBTR", "ValleOganov",
    "EAD", "SO3", "SO4", "SNAP", "LBispectrum", "MTP", "C00PSMLFF"};

// The namespace is built once, through a static reference, and shared by every test. Control
// counts each cancelled() call and returns the answer given to it. Failing raises ValueError, and
// Silent has no cancelled at all.
py::dict scope() {
    static py::dict& globals = test_support::python_namespace(R"(
import numpy as np

class Control:
    def __init__(self, answer):
        self.answer = answer
        self.calls = 0
    def cancelled(self):
        self.calls += 1
        return self.answer

class Failing:
    def cancelled(self):
        raise ValueError("control failed")

class Silent:
    pass
)");
    return globals;
}

// Evaluates in the shared namespace, so each "Control(...)" string gives a fresh instance whose
// calls starts at 0. numpy is available there as np.
py::object value(const std::string& expression) {
    return py::eval(expression, scope());
}

// Backend-side objects the dispatcher hands to an entry.
struct Backendish {
    std::unique_ptr<ExecutionContext> context;
    // Value-initialized and never filled.
    DeviceBatch batch{};
    NeighborGraph graph{};
    StructureBatchView view{};
    py::dict config;
};

// Returns nullptr when no context can be opened. Callers treat that as the absence of a CUDA
// device and skip.
std::unique_ptr<Backendish> make_backendish() {
    auto parts = std::make_unique<Backendish>();
    parts->context = test_support::open_context();
    if (!parts->context) {
        return nullptr;
    }
    return parts;
}

}  // namespace

// Each row must match kNames at the same index, and its name_length must equal strlen, so a name
// can hold no NUL and needs no other terminator. Each entry must be non-null, and the lookup must
// return that same row. The set then proves the 21 names are distinct.
TEST(ExtendedRegistry, TableHoldsTheTwentyOneNamesInOrder) {
    ASSERT_EQ(extended_descriptor_count, kNames.size());
    std::set<std::string> distinct;
    for (std::size_t i = 0; i < extended_descriptor_count; ++i) {
        const ExtendedDescriptorEntry& row = extended_descriptor_registry[i];
        const std::string name(row.name, row.name_length);
        EXPECT_EQ(name, kNames[i]) << i;
        EXPECT_EQ(row.name_length, std::strlen(row.name)) << name;
        EXPECT_NE(row.entry, nullptr) << name;
        EXPECT_EQ(find_extended_descriptor(name), i);
        EXPECT_TRUE(supports_extended_descriptor(name));
        distinct.insert(name);
    }
    EXPECT_EQ(distinct.size(), kNames.size());
}

// Within each family every row must hold the very same entry pointer as the family's first name.
// For example, CoulombMatrix, SineMatrix and EwaldSumMatrix all resolve to one function.
TEST(ExtendedRegistry, RowsOfOneFamilyShareTheirEntry) {
    const std::vector<std::vector<std::string>> families = {
        {"AtomicComposition", "SortedDistances", "SphericalExpansionByPair"},
        {"CoulombMatrix", "SineMatrix", "EwaldSumMatrix"},
        {"MBTR", "LMBTR", "ValleOganov"},
        {"EAD", "LodeSphericalExpansion"},
        {"SO3", "SO4", "SNAP", "LBispectrum"}};
    for (const auto& family : families) {
        const auto first = extended_descriptor_registry[find_extended_descriptor(family[0])].entry;
        for (const auto& name : family) {
            EXPECT_EQ(extended_descriptor_registry[find_extended_descriptor(name)].entry, first) << name;
        }
    }
}

// A name that is not found makes find_extended_descriptor return extended_descriptor_count, one
// past the last row. The absent list covers case, leading and trailing spaces, prefixes, a longer
// name and embedded NULs. "SOAP\0" of length 5 must miss SOAP, so the match uses the whole length
// and not a C-string compare.
TEST(ExtendedRegistry, LookupIsExact) {
    const std::vector<std::string> absent = {"",
                                             "soap",
                                             "SOAP ",
                                             " SOAP",
                                             "SOA",
                                             "SOAPT",
                                             std::string("SOAP\0", 5),
                                             std::string("SO\0P", 4),
                                             "mbtr",
                                             "C00PSMLFF2",
                                             "NeighborList",
                                             "SphericalExpansion",
                                             "NEP"};
    for (const std::string& name : absent) {
        EXPECT_EQ(find_extended_descriptor(name), extended_descriptor_count) << name;
        EXPECT_FALSE(supports_extended_descriptor(name)) << name;
    }
    // The first and last rows of kNames, which pins both ends of the order.
    EXPECT_EQ(find_extended_descriptor("AtomicComposition"), 0u);
    EXPECT_EQ(find_extended_descriptor("C00PSMLFF"), 20u);
}

// None gives false without any call. For any other object, cancelled() is called once and its
// result is cast to bool. Numbers and numpy scalars follow their truth value, so -2 and 0.5 cancel
// and np.int64(0) does not.
TEST(ExtendedRegistry, ControlCancelledConversions) {
    EXPECT_FALSE(control_cancelled(py::none()));
    struct Case {
        const char* answer;
        bool cancelled;
    };
    for (const Case& c : std::vector<Case>{{"True", true},
                                           {"1", true},
                                           {"-2", true},
                                           {"0.5", true},
                                           {"np.True_", true},
                                           {"False", false},
                                           {"0", false},
                                           {"0.0", false},
                                           {"None", false},
                                           {"np.int64(0)", false}}) {
        const py::object control = value(std::string("Control(") + c.answer + ")");
        EXPECT_EQ(control_cancelled(control), c.cancelled) << c.answer;
        // One query per conversion: calls counts how many times cancelled() ran.
        EXPECT_EQ(control.attr("calls").cast<int>(), 1) << c.answer;
    }
    // Strings, lists and dicts are not read for their Python truthiness. Even '' and {} raise
    // py::cast_error, with pybind11's "Unable to cast" message.
    for (const char* answer : {"'yes'", "''", "[1]", "{}"}) {
        const py::object control = value(std::string("Control(") + answer + ")");
        try {
            (void)control_cancelled(control);
            ADD_FAILURE() << answer;
        } catch (const py::cast_error& error) {
            EXPECT_EQ(std::string(error.what()).rfind("Unable to cast Python instance of type ", 0), 0u)
                << error.what();
        }
    }
    // Errors of the lookup and of the call reach the caller unchanged.
    try {
        (void)control_cancelled(value("Silent()"));
        ADD_FAILURE() << "missing cancelled accepted";
    } catch (const py::error_already_set& error) {
        EXPECT_TRUE(error.matches(PyExc_AttributeError));
    }
    try {
        (void)control_cancelled(value("Failing()"));
        ADD_FAILURE() << "failing cancelled accepted";
    } catch (const py::error_already_set& error) {
        EXPECT_TRUE(error.matches(PyExc_ValueError));
    }
}

// With no CUDA context the test is skipped. The dispatcher is called with default batch, graph and
// view, and every case here must throw before it computes anything.
TEST(ExtendedRegistry, DispatchChecksCancellationBeforeTheName) {
    auto parts = make_backendish();
    if (!parts) {
        GTEST_SKIP() << "no CUDA device";
    }
    const auto dispatch = [&](const std::string& name, const py::object& control) {
        return compute_extended_descriptor(*parts->context, parts->batch, parts->graph, parts->view, name,
                                           parts->config, control, nullptr);
    };
    struct Case {
        const char* name;
        const char* control;  // expression; "None" for no control
        const char* message;
        bool invalid_argument;  // else std::runtime_error
    };
    // Cancellation is checked before the name. Any control answering true gives std::runtime_error
    // "descriptor computation cancelled", even for an unknown or empty name. Only a control that
    // is not cancelled, Control(None) included, lets an unknown name reach the invalid_argument
    // message.
    const std::vector<Case> cases = {
        {"NoSuchDescriptor", "Control(True)", "descriptor computation cancelled", false},
        {"", "Control(1)", "descriptor computation cancelled", false},
        {"SOAP", "Control(True)", "descriptor computation cancelled", false},
        {"NoSuchDescriptor", "Control(False)", "CUDA backend does not support this extended descriptor", true},
        {"soap", "None", "CUDA backend does not support this extended descriptor", true},
        {"SOAP ", "Control(None)", "CUDA backend does not support this extended descriptor", true},
    };
    for (const Case& c : cases) {
        const py::object control = value(c.control);
        SCOPED_TRACE(std::string(c.name) + " with " + c.control);
        try {
            (void)dispatch(c.name, control);
            ADD_FAILURE() << "no error";
        } catch (const std::invalid_argument& error) {
            EXPECT_TRUE(c.invalid_argument);
            EXPECT_STREQ(error.what(), c.message);
        } catch (const std::runtime_error& error) {
            EXPECT_FALSE(c.invalid_argument);
            EXPECT_STREQ(error.what(), c.message);
        }
        // Even when the name is refused afterwards, the control was asked exactly once per
        // dispatch.
        if (!control.is_none()) {
            EXPECT_EQ(control.attr("calls").cast<int>(), 1);
        }
    }
    // The control's own failures pass through the dispatcher unchanged.
    EXPECT_THROW((void)dispatch("SOAP", value("Failing()")), py::error_already_set);
    EXPECT_THROW((void)dispatch("SOAP", value("Control('x')")), py::cast_error);
}

// Only rows whose entry is compute_unavailable_descriptor are exercised here. Each is dispatched
// with no control and with a control that is not cancelled. It must throw std::runtime_error
// naming its own row, and any invalid_argument counts as a failure.
TEST(ExtendedRegistry, PendingFamiliesRaiseTheirOwnMessage) {
    auto parts = make_backendish();
    if (!parts) {
        GTEST_SKIP() << "no CUDA device";
    }
    // Each row whose family has not landed reaches the stand-in entry with its
    // own name; rows that point elsewhere are their families' to test.
    std::size_t pending = 0;
    for (std::size_t i = 0; i < extended_descriptor_count; ++i) {
        const ExtendedDescriptorEntry& row = extended_descriptor_registry[i];
        // Rows pointing to any other entry are skipped, so a table with no such rows passes with
        // pending 0.
        if (row.entry != &compute_unavailable_descriptor) {
            continue;
        }
        ++pending;
        const std::string name(row.name, row.name_length);
        // Both calls must pass the cancellation check without cancelling, so the error can only
        // come from the entry itself.
        for (const py::object& control : {py::object(py::none()), value("Control(False)")}) {
            try {
                (void)compute_extended_descriptor(*parts->context, parts->batch, parts->graph, parts->view, name,
                                                  parts->config, control, nullptr);
                ADD_FAILURE() << name << " computed";
            } catch (const std::invalid_argument& error) {
                ADD_FAILURE() << name << ": " << error.what();
            } catch (const std::runtime_error& error) {
                EXPECT_EQ(std::string(error.what()), name + " CUDA support is not available in this build yet");
            }
        }
    }
    // The count is written into the test's recorded properties, for example in gtest's XML output.
    // It is never asserted.
    RecordProperty("pending_rows", static_cast<int>(pending));
}
