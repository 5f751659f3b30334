// The systems the host calculators are checked on, shared by their tests:
// the same structures go to the device names and to the host calculators.
// Also: the Python batch object of a system, a compute call of a device name
// on a fresh backend, the NumPy references of tests/python, and helpers that
// turn numpy results into vectors. Include after GoogleTest and pybind11.
#pragma once

#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "backend/backend.h"
#include "tests/cpp/support.h"

namespace orbelix::host_test {

namespace py = pybind11;
using cuda::test_support::HostBatchArrays;

struct HostSystem {
    std::string name;
    HostBatchArrays batch;
    bool all_periodic = true;  // every structure periodic (a cell the LODE expansion can use)
};

namespace systems_detail {

constexpr double kTriclinic[9] = {2.9, 0.0, 0.0, 0.4, 3.1, 0.0, -0.3, 0.2, 3.3};
constexpr double kNoCell[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};

inline void add_water(HostBatchArrays& batch) {
    batch.add_structure(kNoCell, false, {8, 1, 1},
                        std::vector<double>{0.0, 0.0, 0.1, 0.76, 0.0, -0.48, -0.71, 0.12, -0.5});
}

inline void add_triclinic(HostBatchArrays& batch) {
    batch.add_structure(kTriclinic, true, {14, 8, 8},
                        std::vector<double>{0.1, 0.2, 0.0, 1.3, 0.9, 0.4, 0.5, 1.9, 1.6});
}

}  // namespace systems_detail

// Species of every system, in the order the local calculators get them.
inline std::vector<std::int32_t> system_species() {
    return {8, 1, 14};
}

// Cutoff used with the systems; no pair of any system lies at exactly this
// distance.
constexpr double kSystemCutoff = 3.0;

inline const std::vector<HostSystem>& host_systems() {
    static const std::vector<HostSystem> systems = [] {
        using namespace systems_detail;
        std::vector<HostSystem> out;
        {
            HostSystem s{"water", {}, false};
            add_water(s.batch);
            out.push_back(s);
        }
        {
            // Cell shorter than the cutoff: images of every atom, own images too.
            HostSystem s{"triclinic", {}, true};
            add_triclinic(s.batch);
            out.push_back(s);
        }
        {
            const double cell[9] = {2.5, 0, 0, 0, 2.5, 0, 0, 0, 2.5};
            HostSystem s{"small_cubic", {}, true};
            s.batch.add_structure(cell, true, {14}, std::vector<double>{0.3, 0.2, 0.1});
            out.push_back(s);
        }
        {
            // Edges above twice the cutoff.
            const double cell[9] = {7.0, 0, 0, 0, 6.5, 0, 0, 0, 7.5};
            HostSystem s{"box", {}, true};
            s.batch.add_structure(cell, true, {8, 1, 1, 14, 8},
                                  std::vector<double>{0.2, 0.3, 0.4, 0.9, 0.1, 0.8, -0.1, 6.1, 0.7, 3.4, 3.1, 3.9,
                                                      6.6, 6.2, 7.1});
            out.push_back(s);
        }
        {
            // The triclinic structure with atoms given several cells away.
            HostSystem s{"unwrapped", {}, true};
            const double* c = kTriclinic;
            const double base[9] = {0.1, 0.2, 0.0, 1.3, 0.9, 0.4, 0.5, 1.9, 1.6};
            const int moves[3][3] = {{2, -3, 1}, {-5, 0, 0}, {0, 4, -2}};
            std::vector<double> xyz(9);
            for (int a = 0; a < 3; ++a) {
                for (int k = 0; k < 3; ++k) {
                    xyz[3 * a + k] =
                        base[3 * a + k] + moves[a][0] * c[k] + moves[a][1] * c[3 + k] + moves[a][2] * c[6 + k];
                }
            }
            s.batch.add_structure(c, true, {14, 8, 8}, xyz);
            out.push_back(s);
        }
        {
            // Several structures, one without atoms, one isolated atom.
            HostSystem s{"batch", {}, false};
            add_water(s.batch);
            add_triclinic(s.batch);
            s.batch.add_structure(kTriclinic, true, std::vector<std::int32_t>{}, std::vector<double>{});
            s.batch.add_structure(kNoCell, false, {1}, std::vector<double>{4.0, -1.0, 2.0});
            add_triclinic(s.batch);
            out.push_back(s);
        }
        {
            HostSystem s{"empty", {}, true};
            out.push_back(s);
        }
        return out;
    }();
    return systems;
}

// The batch object the backend reads, over copies of the arrays.
inline py::object python_batch(const HostBatchArrays& batch) {
    py::module_ np = py::module_::import("numpy");
    py::module_ types = py::module_::import("types");
    const py::ssize_t atoms = static_cast<py::ssize_t>(batch.numbers.size());
    const py::ssize_t structures = static_cast<py::ssize_t>(batch.offsets.size()) - 1;
    py::array_t<std::int32_t> numbers(atoms, batch.numbers.data());
    py::array_t<double> positions({atoms, py::ssize_t{3}}, batch.positions.data());
    py::array_t<double> cells({structures, py::ssize_t{3}, py::ssize_t{3}}, batch.cells.data());
    py::array_t<std::int32_t> pbc({structures, py::ssize_t{3}}, batch.pbc.data());
    py::array_t<std::int64_t> offsets(static_cast<py::ssize_t>(batch.offsets.size()), batch.offsets.data());
    return types.attr("SimpleNamespace")(py::arg("numbers") = numbers, py::arg("positions") = positions,
                                         py::arg("cells") = cells, py::arg("pbc") = pbc,
                                         py::arg("offsets") = offsets);
}

// The result of one compute call of a device name on a new backend.
inline py::dict device_compute(const std::string& name, const py::dict& config, const HostBatchArrays& batch) {
    cuda::Backend backend(name, config);
    py::object result = backend.compute(python_batch(batch), py::none());
    backend.close();
    return result.cast<py::dict>();
}

inline std::vector<double> doubles(const py::handle& array) {
    return cuda::test_support::to_vector<double>(array);
}

inline std::vector<std::int64_t> int64s(const py::handle& array) {
    return cuda::test_support::to_vector<std::int64_t>(array);
}

// The NumPy references of tests/python (brute_neighbors, references and the
// reference parts of test_local_reference and test_lode, imported without
// their pytest fixtures), with a few helpers of these tests.
inline py::dict python_references() {
    static py::dict& scope = cuda::test_support::python_tests_namespace(R"(
import os
import sys
import types

import numpy as np

# The test modules import their fixtures from conftest, which needs the
# built module; the references need none of them.
_fixtures = types.ModuleType("conftest")
_fixtures.compute = _fixtures.compute_once = _fixtures.make_batch = None
sys.modules.setdefault("conftest", _fixtures)

import atexit
import shutil
import tempfile

import brute_neighbors
import ref_nep
import references
import test_local_reference
import test_lode

_model_dir = tempfile.mkdtemp(prefix="host_nep_models_")
atexit.register(shutil.rmtree, _model_dir, True)

def nep_model(name, seed, **options):
    """(path, params) of a seeded NEP model file written for the test."""
    params = ref_nep.make_nep_params(seed, **options)
    path = os.path.join(_model_dir, name + ".txt")
    ref_nep.write_nep_model(path, params)
    return path, params

def nep_rows(function, numbers, positions, cells, pbc, offsets, params, **options):
    """A ref_nep batch function on the flat arrays of a test batch."""
    return function(np.asarray(numbers, np.int32), np.asarray(positions, float).reshape(-1, 3),
                    np.asarray(cells, float).reshape(-1, 3, 3), np.asarray(pbc, np.int32).reshape(-1, 3),
                    np.asarray(offsets, np.int64), params, **options)

def structures(numbers, positions, cells, pbc, offsets):
    """(numbers, positions, cell, periodic) per structure of a flat batch."""
    positions = np.asarray(positions, float).reshape(-1, 3)
    cells = np.asarray(cells, float).reshape(-1, 3, 3)
    out = []
    for s in range(len(offsets) - 1):
        a, b = offsets[s], offsets[s + 1]
        out.append((list(numbers[a:b]), positions[a:b], cells[s], bool(pbc[3 * s])))
    return out
)");
    return scope;
}

// A NEP model file for the species of the systems, the cutoffs (3.0, 2.6)
// and every angular flag: (path, parameters of ref_nep).
inline py::tuple system_nep_model() {
    static py::tuple& model = *new py::tuple(python_references()["nep_model"](
        "systems", 11, py::arg("species") = py::make_tuple("O", "H", "Si"),
        py::arg("cutoffs") = py::make_tuple(py::make_tuple(3.0, 2.6)),
        py::arg("flags") = py::make_tuple(1, 1, 1, 1, 1, 1)));
    return model;
}

// structures(...) of a batch, for the references.
inline py::object reference_structures(const HostBatchArrays& batch) {
    return python_references()["structures"](batch.numbers, batch.positions, batch.cells, batch.pbc, batch.offsets);
}

// Largest |value|, at least 1e-300.
inline double largest_magnitude(const std::vector<double>& values) {
    double largest = 1e-300;
    for (const double v : values) {
        largest = std::max(largest, std::fabs(v));
    }
    return largest;
}

// Element-wise agreement within tolerance * (largest |expected|).
inline void expect_close(const std::vector<double>& actual, const std::vector<double>& expected, double tolerance,
                         const std::string& what) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    const double scale = largest_magnitude(expected);
    std::size_t bad = 0;
    for (std::size_t k = 0; k < actual.size(); ++k) {
        if (!(std::fabs(actual[k] - expected[k]) <= tolerance * scale)) {
            if (++bad <= 5) {
                ADD_FAILURE() << what << ": element " << k << " is " << actual[k] << ", expected " << expected[k];
            }
        }
    }
    EXPECT_EQ(bad, 0u) << what;
}

}  // namespace orbelix::host_test
