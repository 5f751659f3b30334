// Name routing of the basic and matrix entries, which Python reaches only
// through the registry's own names.
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/numpy.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/extended_registry.h"
#include "runtime/batch.h"
#include "runtime/cuda_check.h"
#include "tests/cpp/support.h"

namespace py = pybind11;
using namespace orbelix::cuda;

namespace {

// open() returns false when no context can be made, and each test then skips.
struct Fixture {
    std::unique_ptr<ExecutionContext> context;
    DeviceBatch batch{};
    NeighborGraph graph{};
    test_support::HostBatchArrays host;
    StructureBatchView view{};

    bool open() {
        context = test_support::open_context();
        if (!context) {
            return false;
        }
        // A triclinic periodic cell, row-major with lattice vectors as rows, holding one molecule
        // of three atoms (14, 8, 1).
        const double cell[9] = {3.1, 0.0, 0.0, 0.8, 3.0, 0.0, 0.4, 0.3, 3.6};
        host.add_structure(cell, true, {14, 8, 1}, std::vector<double>{0.1, 0.2, 0.3, 1.4, 0.9, 1.1, 2.9, 0.7, 2.5});
        view = host.view();
        upload_batch(batch, *context, view);
        return true;
    }

    py::dict run(ExtendedDescriptorFn entry, const std::string& name, const py::dict& config) {
        // Forwards the fixture state, the requested name and the config. The last two arguments
        // are passed as py::none() and nullptr.
        return entry(*context, batch, graph, view, name, config, py::none(), nullptr);
    }
};

std::vector<double> values_of(const py::dict& result) {
    // Copies the result's "values" array into a vector so whole results can be compared.
    const auto array = result["values"].cast<py::array_t<double>>();
    return std::vector<double>(array.data(), array.data() + array.size());
}

}  // namespace

TEST(BasicEntry, UnknownNameIsRefused) {
    Fixture f;
    if (!f.open()) {
        GTEST_SKIP() << "no device";
    }
    py::dict config;
    config["species"] = py::make_tuple(1, 8);
    try {
        // "Composition" is not a basic name, and the refusal message carries the name as given.
        f.run(&compute_basic_descriptor, "Composition", config);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "unknown basic CUDA descriptor: Composition");
    }
}

TEST(MatrixEntry, UnlistedNameComputesTheEwaldMatrix) {
    Fixture f;
    if (!f.open()) {
        GTEST_SKIP() << "no device";
    }
    py::dict config;
    config["permutation"] = "none";
    // An unlisted name gets the same values as EwaldSumMatrix, yet its labels carry the requested
    // name, as in "AnyOtherMatrix:0".
    const std::vector<double> ewald = values_of(f.run(&compute_matrix_descriptor, "EwaldSumMatrix", config));
    const py::dict other = f.run(&compute_matrix_descriptor, "AnyOtherMatrix", config);
    EXPECT_EQ(values_of(other), ewald);
    EXPECT_EQ(py::cast<std::string>(py::list(other["labels"])[0]), "AnyOtherMatrix:0");
    const std::vector<double> coulomb = values_of(f.run(&compute_matrix_descriptor, "CoulombMatrix", config));
    // Coulomb values that differ show the fallback only applies to unlisted names.
    EXPECT_NE(coulomb, ewald);
}
