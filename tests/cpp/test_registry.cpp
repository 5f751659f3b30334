// The registry: the table of every name, exact-name lookup, the families'
// shared bindings, and the order of an extended call (upload, cancellation,
// driver).
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/numpy.h>

#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/control_protocol.h"
#include "backend/descriptor.h"
#include "backend/families.h"
#include "runtime/cuda_check.h"
#include "tests/cpp/support.h"

namespace py = pybind11;
using namespace orbelix::cuda;

namespace {

const std::vector<std::string> kNames = {
    "AtomicComposition", "SortedDistances", "SphericalExpansionByPair", "SOAP", "SOAPTurbo", "ACSF", "ACE",
    "LodeSphericalExpansion", "CoulombMatrix", "SineMatrix", "EwaldSumMatrix", "MBTR", "LMBTR", "ValleOganov",
    "EAD", "SO3", "SO4", "SNAP", "LBispectrum", "MTP", "C00PSMLFF"};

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

py::object value(const std::string& expression) {
    return py::eval(expression, scope());
}

// Backend-side objects a descriptor computes with.
struct Backendish {
    std::unique_ptr<ExecutionContext> context;
    DeviceBatch batch{};
    NeighborGraph graph{};
    test_support::HostBatchArrays host;
    StructureBatchView view{};
    py::dict config;
    py::object offsets = py::none();

    py::dict compute(const std::string& name, const py::object& control) {
        std::unique_ptr<Descriptor> descriptor = find_descriptor_row(name)->make(name, config);
        ComputeCall call{name, config, *context, batch, graph, view, control, offsets};
        return descriptor->compute(call);
    }
};

std::unique_ptr<Backendish> make_backendish() {
    auto parts = std::make_unique<Backendish>();
    parts->context = test_support::open_context();
    if (!parts->context) {
        return nullptr;
    }
    const double cell[9] = {3.1, 0.0, 0.0, 0.8, 3.0, 0.0, 0.4, 0.3, 3.6};
    parts->host.add_structure(cell, true, {14, 8}, std::vector<double>{0.1, 0.2, 0.3, 1.4, 0.9, 1.1});
    parts->view = parts->host.view();
    return parts;
}

std::vector<const DescriptorRow*> rows_of(DescriptorPath path) {
    std::vector<const DescriptorRow*> found;
    for (std::size_t i = 0; i < descriptor_row_count(); ++i) {
        if (descriptor_rows()[i].path == path) {
            found.push_back(&descriptor_rows()[i]);
        }
    }
    return found;
}

}  // namespace

TEST(Registry, TableHoldsEveryNameOnce) {
    std::set<std::string> distinct;
    for (std::size_t i = 0; i < descriptor_row_count(); ++i) {
        const DescriptorRow& row = descriptor_rows()[i];
        EXPECT_EQ(find_descriptor_row(row.name), &row) << row.name;
        EXPECT_NE(row.make, nullptr) << row.name;
        const std::string level = row.level;
        EXPECT_TRUE(level == "atom" || level == "structure" || level == "pair" || level == "atom|structure")
            << row.name;
        distinct.insert(row.name);
    }
    EXPECT_EQ(distinct.size(), descriptor_row_count());
    // The twenty-one extended names, in their order.
    std::vector<std::string> extended;
    for (const DescriptorRow* row : rows_of(DescriptorPath::extended)) {
        extended.push_back(row->name);
    }
    EXPECT_EQ(extended, kNames);
    EXPECT_EQ(rows_of(DescriptorPath::neighbor_list).size(), 1u);
    EXPECT_EQ(rows_of(DescriptorPath::local).size(), 3u);
    EXPECT_EQ(rows_of(DescriptorPath::model_payload).size(), 2u);
    EXPECT_EQ(rows_of(DescriptorPath::model_file).size(), 1u);
    EXPECT_EQ(descriptor_row_count(), 28u);
}

TEST(Registry, RowsOfOneFamilyShareTheirBinding) {
    const std::vector<std::vector<std::string>> families = {
        {"AtomicComposition", "SortedDistances"},
        {"CoulombMatrix", "SineMatrix", "EwaldSumMatrix"},
        {"MBTR", "LMBTR", "ValleOganov"},
        {"SO3", "SO4", "SNAP", "LBispectrum"},
        {"SphericalExpansion", "SoapRadialSpectrum", "SoapPowerSpectrum"},
        {"VELK4", "VELK4C"}};
    for (const auto& family : families) {
        const auto first = find_descriptor_row(family[0])->make;
        for (const auto& name : family) {
            EXPECT_EQ(find_descriptor_row(name)->make, first) << name;
        }
    }
}

TEST(Registry, LookupIsExact) {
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
                                             "neighborlist"};
    for (const std::string& name : absent) {
        EXPECT_EQ(find_descriptor_row(name), nullptr) << name;
    }
    for (const char* name : {"NeighborList", "SphericalExpansion", "NEP", "AtomicComposition", "C00PSMLFF"}) {
        ASSERT_NE(find_descriptor_row(name), nullptr) << name;
        EXPECT_STREQ(find_descriptor_row(name)->name, name);
    }
}

TEST(Registry, ControlCancelledConversions) {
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
        EXPECT_EQ(control.attr("calls").cast<int>(), 1) << c.answer;
    }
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

// Every extended row checks cancellation after the upload and before its
// driver reads anything; pending rows then fail with their own name.
TEST(Registry, ExtendedCallsCheckCancellationBeforeTheDriver) {
    auto parts = make_backendish();
    if (!parts) {
        GTEST_SKIP() << "no CUDA device";
    }
    // A configuration every driver would refuse: only the cancellation or the
    // pending error can come first.
    parts->config["species"] = "not a list";
    for (const DescriptorRow* row : rows_of(DescriptorPath::extended)) {
        SCOPED_TRACE(row->name);
        const py::object cancelling = value("Control(True)");
        try {
            (void)parts->compute(row->name, cancelling);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "descriptor computation cancelled");
        }
        EXPECT_EQ(cancelling.attr("calls").cast<int>(), 1);
        // The control's own failures pass through unchanged.
        EXPECT_THROW((void)parts->compute(row->name, value("Failing()")), py::error_already_set);
        EXPECT_THROW((void)parts->compute(row->name, value("Control('x')")), py::cast_error);
        if (row->state == DescriptorState::pending) {
            for (const py::object& control : {py::object(py::none()), value("Control(False)")}) {
                try {
                    (void)parts->compute(row->name, control);
                    ADD_FAILURE() << "computed";
                } catch (const std::invalid_argument& error) {
                    ADD_FAILURE() << error.what();
                } catch (const std::runtime_error& error) {
                    EXPECT_EQ(std::string(error.what()),
                              std::string(row->name) + " CUDA support is not available in this build yet");
                }
            }
        }
    }
}

// The basic family's binding refuses a name outside its rows; the matrix
// family computes the Ewald matrix for any name but its other two.
TEST(Registry, FamilyBindingsOfSharedRows) {
    try {
        (void)families::basic::make("Composition", py::dict());
        FAIL() << "no exception";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "unknown basic CUDA descriptor: Composition");
    }
    auto parts = make_backendish();
    if (!parts) {
        GTEST_SKIP() << "no device";
    }
    parts->config["permutation"] = "none";
    const auto run = [&](const std::string& name) {
        std::unique_ptr<Descriptor> descriptor = families::matrix::make(name, parts->config);
        ComputeCall call{name, parts->config, *parts->context, parts->batch, parts->graph, parts->view, py::none(),
                         parts->offsets};
        return descriptor->compute(call);
    };
    const auto values_of = [](const py::dict& result) {
        const auto array = result["values"].cast<py::array_t<double>>();
        return std::vector<double>(array.data(), array.data() + array.size());
    };
    const std::vector<double> ewald = values_of(run("EwaldSumMatrix"));
    const py::dict other = run("AnyOtherMatrix");
    EXPECT_EQ(values_of(other), ewald);
    EXPECT_EQ(py::cast<std::string>(py::list(other["labels"])[0]), "AnyOtherMatrix:0");
    EXPECT_NE(values_of(run("CoulombMatrix")), ewald);
}
