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
#include <utility>
#include <vector>

#include "backend/control_protocol.h"
#include "backend/descriptor.h"
#include "backend/families.h"
#include "runtime/cuda_check.h"
#include "tests/cpp/support.h"

namespace py = pybind11;
using namespace orbelix::cuda;

namespace {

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

    // Made from an empty configuration, then computed with `config` as it
    // stands, as a backend whose caller changed its dictionary.
    py::dict compute(const DescriptorRow& row, const py::object& control) {
        const std::string name = row.name;
        std::unique_ptr<Descriptor> descriptor = row.make(row.variant, name, py::dict());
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

// The names of the table, in table order.
const std::vector<std::string> kTableNames = {
#define ORBELIX_DESCRIPTOR(name, level, family, variant) name,
#include "backend/descriptor_table.def"
#undef ORBELIX_DESCRIPTOR
};

// The rows of the extended families: one driver between the upload, a
// cancellation check and the result (every family but the neighbor list, the
// local descriptors and the models).
std::vector<const DescriptorRow*> extended_rows() {
    std::vector<const DescriptorRow*> found;
    for (const std::string& name : kTableNames) {
        const DescriptorRow* row = find_descriptor_row(name);
        if (row != nullptr && row->make != &families::neighbor_list::make && row->make != &families::local::make &&
            row->make != &families::nep::make && row->make != &families::velk::make) {
            found.push_back(row);
        }
    }
    return found;
}

}  // namespace

// Every name once, with a level, and its own variant of its family: rows
// that share a family never share a variant.
TEST(Registry, TableHoldsEveryNameOnce) {
    std::set<std::string> distinct;
    std::set<std::pair<MakeDescriptor, std::int32_t>> bindings;
    for (const std::string& name : kTableNames) {
        const DescriptorRow* found = find_descriptor_row(name);
        ASSERT_NE(found, nullptr) << name;
        const DescriptorRow& row = *found;
        EXPECT_EQ(row.name, name);
        EXPECT_NE(row.make, nullptr) << row.name;
        const std::string level = row.level;
        EXPECT_TRUE(level == "atom" || level == "structure" || level == "pair" || level == "atom|structure")
            << row.name;
        distinct.insert(row.name);
        EXPECT_TRUE(bindings.insert({row.make, row.variant}).second) << row.name;
    }
    EXPECT_EQ(distinct.size(), kTableNames.size());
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
// driver reads anything.
TEST(Registry, ExtendedCallsCheckCancellationBeforeTheDriver) {
    auto parts = make_backendish();
    if (!parts) {
        GTEST_SKIP() << "no CUDA device";
    }
    // A configuration every driver would refuse: only the cancellation can
    // come first.
    parts->config["species"] = "not a list";
    const std::vector<const DescriptorRow*> rows = extended_rows();
    EXPECT_FALSE(rows.empty());
    for (const DescriptorRow* row : rows) {
        SCOPED_TRACE(row->name);
        const py::object cancelling = value("Control(True)");
        try {
            (void)parts->compute(*row, cancelling);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "descriptor computation cancelled");
        }
        EXPECT_EQ(cancelling.attr("calls").cast<int>(), 1);
        // The control's own failures pass through unchanged.
        EXPECT_THROW((void)parts->compute(*row, value("Failing()")), py::error_already_set);
        EXPECT_THROW((void)parts->compute(*row, value("Control('x')")), py::cast_error);
    }
}
