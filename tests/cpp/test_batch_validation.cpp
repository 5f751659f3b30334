// Structure batch validation (host view) and reading (numpy arrays).
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/numpy.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/structure_batch.h"
#include "backend/structure_batch_arrays.h"
#include "tests/cpp/support.h"

namespace py = pybind11;
using orbelix::cuda::read_structure_batch;
using orbelix::cuda::StructureBatchView;
using orbelix::cuda::validate_structure_batch;
using orbelix::cuda::test_support::message_of;

namespace {

// Three structures: periodic cubic (2 atoms), free with a zero cell (1 atom),
// empty periodic. Cases edit the vectors before the view is taken.
struct HostBatch : orbelix::cuda::test_support::HostBatchArrays {
    // Offsets {0, 2, 3, 3} make structure 2 empty. Positions hold 3 atoms times 3 coordinates.
    HostBatch() {
        numbers = {1, 8, 6};
        positions = {0, 0, 0, 1, 0, 0, 5, 5, 5};
        // Cells take 9 values per structure: indices 0..8 are structure 0, 9..17 structure 1, and
        // 18..26 structure 2.
        cells = {4, 0, 0, 0, 4, 0, 0, 0, 4,  //
                 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
                 2, 0, 0, 0, 2, 0, 0, 0, 2};
        pbc = {1, 1, 1, 0, 0, 0, 1, 1, 1};
        offsets = {0, 2, 3, 3};
    }
};

struct Case {
    const char* label;
    // An edit changes either the host vectors or the view's own fields.
    std::function<void(HostBatch&, StructureBatchView&)> edit;
    const char* message;  // empty: valid
};

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Cases that make two faults at once show the order of checks. Counts and offsets come first, then
// null arrays, offset bounds and monotonicity. Then each structure in turn is checked for pbc
// values, mixing, finite cells and a nonsingular cell. Atomic numbers come next, then positions.
const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        {"valid", [](HostBatch&, StructureBatchView&) {}, ""},
        {"negative structure count", [](HostBatch&, StructureBatchView& v) { v.n_structures = -1; },
         "invalid structure batch"},
        {"negative atom count", [](HostBatch&, StructureBatchView& v) { v.n_atoms = -1; }, "invalid structure batch"},
        {"no offsets", [](HostBatch&, StructureBatchView& v) { v.offsets = nullptr; }, "invalid structure batch"},
        {"empty batch", [](HostBatch& b, StructureBatchView& v) {
             // An empty batch needs only offsets {0}. Even a null numbers pointer is accepted.
             b.offsets = {0};
             v.offsets = b.offsets.data();
             v.n_structures = 0;
             v.n_atoms = 0;
             v.numbers = nullptr;  // nothing else is looked at
         }, ""},
        {"empty batch with atoms", [](HostBatch&, StructureBatchView& v) { v.n_structures = 0; },
         "empty structure batch has non-empty atom data"},
        {"empty batch starting at 1", [](HostBatch& b, StructureBatchView& v) {
             // Zero counts with offsets[0] = 1 are still refused, so the first offset is checked
             // as well as the counts.
             b.offsets[0] = 1;
             v.n_structures = 0;
             v.n_atoms = 0;
         }, "empty structure batch has non-empty atom data"},
        {"null numbers", [](HostBatch&, StructureBatchView& v) { v.numbers = nullptr; },
         "structure batch contains null arrays"},
        {"null positions", [](HostBatch&, StructureBatchView& v) { v.positions = nullptr; },
         "structure batch contains null arrays"},
        {"null cells", [](HostBatch&, StructureBatchView& v) { v.cells = nullptr; },
         "structure batch contains null arrays"},
        {"null pbc", [](HostBatch&, StructureBatchView& v) { v.pbc = nullptr; },
         "structure batch contains null arrays"},
        {"first offset not 0", [](HostBatch& b, StructureBatchView&) { b.offsets[0] = 1; },
         "offsets do not describe the flattened arrays"},
        {"last offset not N", [](HostBatch& b, StructureBatchView&) { b.offsets[3] = 2; },
         "offsets do not describe the flattened arrays"},
        {"decreasing offsets", [](HostBatch& b, StructureBatchView&) { b.offsets = {0, 3, 1, 3}; },
         "offsets must be monotonic"},
        {"negative start", [](HostBatch& b, StructureBatchView&) { b.offsets = {0, -1, 3, 3}; },
         "offsets must be monotonic"},
        {"end beyond N", [](HostBatch& b, StructureBatchView&) { b.offsets = {0, 4, 3, 3}; },
         "offsets must be monotonic"},
        {"pbc flag 2", [](HostBatch& b, StructureBatchView&) { b.pbc[4] = 2; }, "pbc must contain only 0 or 1"},
        {"pbc flag -1", [](HostBatch& b, StructureBatchView&) { b.pbc[0] = -1; }, "pbc must contain only 0 or 1"},
        {"mixed pbc", [](HostBatch& b, StructureBatchView&) { b.pbc[2] = 0; },
         "mixed periodicity is not supported; use all-zero or all-one pbc"},
        {"pbc checked before mixing", [](HostBatch& b, StructureBatchView&) { b.pbc = {1, 0, 2, 0, 0, 0, 1, 1, 1}; },
         "pbc must contain only 0 or 1"},
        {"NaN in a free cell", [](HostBatch& b, StructureBatchView&) { b.cells[13] = kNaN; },
         "cells must be finite"},
        {"infinite periodic cell", [](HostBatch& b, StructureBatchView&) { b.cells[0] = -kInf; },
         "cells must be finite"},
        {"singular periodic cell", [](HostBatch& b, StructureBatchView&) { b.cells[8] = 0; },
         "cells must be nonsingular"},
        {"singular cell of an empty structure", [](HostBatch& b, StructureBatchView&) { b.cells[26] = 0; },
         "cells must be nonsingular"},
        {"singular cells without periodicity", [](HostBatch& b, StructureBatchView&) {
             // All-zero cells pass when every pbc flag is 0. Only periodic structures must be
             // nonsingular, yet the NaN case shows free cells must still be finite.
             b.cells = std::vector<double>(27, 0.0);
             b.pbc = std::vector<std::int32_t>(9, 0);
         }, ""},
        {"determinant exactly 1e-14", [](HostBatch& b, StructureBatchView&) {
             // The determinant here is 1e-14 * 1 * 1, which is accepted, while 0.99e-14 is
             // refused. The threshold is inclusive.
             b.cells[0] = 1e-14;
             b.cells[4] = 1;
             b.cells[8] = 1;
         }, ""},
        {"determinant just below 1e-14", [](HostBatch& b, StructureBatchView&) {
             b.cells[0] = 0.99e-14;
             b.cells[4] = 1;
             b.cells[8] = 1;
         }, "cells must be nonsingular"},
        {"negative determinant", [](HostBatch& b, StructureBatchView&) { b.cells[0] = -4; }, ""},
        {"overflowing determinant", [](HostBatch& b, StructureBatchView&) {
             // Each entry is finite, but 1e200 cubed overflows to infinity. The refusal comes from
             // the nonsingular check, not the finiteness one.
             b.cells[0] = b.cells[4] = b.cells[8] = 1e200;
         }, "cells must be nonsingular"},
        {"atomic number 0", [](HostBatch& b, StructureBatchView&) { b.numbers[1] = 0; },
         "atomic numbers must be positive"},
        {"negative atomic number", [](HostBatch& b, StructureBatchView&) { b.numbers[2] = -6; },
         "atomic numbers must be positive"},
        {"NaN position", [](HostBatch& b, StructureBatchView&) { b.positions[5] = kNaN; },
         "positions must be finite"},
        {"infinite position", [](HostBatch& b, StructureBatchView&) { b.positions[6] = kInf; },
         "positions must be finite"},
        {"largest finite position", [](HostBatch& b, StructureBatchView&) {
             // Only finiteness is required of positions; the largest double passes.
             b.positions[6] = std::numeric_limits<double>::max();
         }, ""},
        {"structures before atoms", [](HostBatch& b, StructureBatchView&) {
             // cells[9] belongs to structure 1. Its message wins over the NaN at atom 0's
             // position, so structure checks run before atom checks.
             b.positions[0] = kNaN;
             b.cells[9] = kNaN;
         }, "cells must be finite"},
        {"number before position", [](HostBatch& b, StructureBatchView&) {
             b.positions[0] = kNaN;
             b.numbers[0] = 0;
         }, "atomic numbers must be positive"},
        {"first failing structure wins", [](HostBatch& b, StructureBatchView&) {
             // Structure 0 fails on its cell before structure 1's bad pbc flag is looked at, so
             // structures are checked one at a time.
             b.cells[0] = kNaN;  // structure 0: cells
             b.pbc[3] = 3;       // structure 1: pbc
         }, "cells must be finite"},
    };
    return table;
}

}  // namespace

TEST(ValidateStructureBatch, Table) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.label);
        HostBatch batch;
        StructureBatchView view = batch.view();
        // An edit may reassign a vector and so move its data.
        c.edit(batch, view);
        // Keep the pointers the edit did not replace in step with the vectors.
        if (view.numbers != nullptr) view.numbers = batch.numbers.data();
        if (view.positions != nullptr) view.positions = batch.positions.data();
        if (view.cells != nullptr) view.cells = batch.cells.data();
        if (view.pbc != nullptr) view.pbc = batch.pbc.data();
        if (view.offsets != nullptr) view.offsets = batch.offsets.data();
        // An empty expected message marks a batch that must pass.
        if (std::string(c.message).empty()) {
            EXPECT_NO_THROW(validate_structure_batch(view));
        } else {
            EXPECT_EQ(message_of([&] { validate_structure_batch(view); }), c.message);
        }
    }
}

namespace {

py::object make_batch_object(const std::string& source) {
    py::dict scope;
    // numpy and types are imported into a fresh scope so the source strings can use np and types.
    py::exec("import numpy as np\nimport types\n", scope);
    return py::eval(source, scope);
}

// One periodic structure of two atoms, in a cell of 3 times the identity.
const char* kGoodBatch =
    "types.SimpleNamespace(numbers=np.array([1, 8], np.int32), positions=np.zeros((2, 3)),"
    " cells=np.eye(3)[None] * 3.0, pbc=np.ones((1, 3), np.int32), offsets=np.array([0, 2]))";

}  // namespace

// The view reads private copies: what the caller writes into its arrays
// after the batch was read (a control object during the call) does not reach
// it. The offsets object itself is kept, for the row offsets of results.
TEST(ReadStructureBatch, ViewReadsPrivateCopies) {
    py::object batch = make_batch_object(kGoodBatch);
    auto arrays = read_structure_batch(batch);
    // Only the offsets object is kept as given. Yet the view reads elsewhere, at a private copy.
    EXPECT_TRUE(arrays.offsets.is(batch.attr("offsets")));
    EXPECT_FALSE(arrays.numbers.is(batch.attr("numbers")));
    EXPECT_FALSE(arrays.positions.is(batch.attr("positions")));
    EXPECT_FALSE(arrays.cells.is(batch.attr("cells")));
    EXPECT_FALSE(arrays.pbc.is(batch.attr("pbc")));
    EXPECT_EQ(arrays.view.n_structures, 1);
    EXPECT_EQ(arrays.view.n_atoms, 2);
    EXPECT_NE(arrays.view.offsets, arrays.offsets.data());
    // Every array is overwritten after the read. The checks below see the values as they were
    // read.
    py::exec("batch.numbers[:] = 0\nbatch.positions[:] = float('nan')\nbatch.cells[:] = 0\nbatch.pbc[:] = 7\n"
             "batch.offsets[:] = -1\n",
             py::dict(py::arg("batch") = batch));
    EXPECT_EQ(arrays.view.numbers[1], 8);
    EXPECT_EQ(arrays.view.positions[5], 0.0);
    EXPECT_EQ(arrays.view.cells[8], 3.0);
    EXPECT_EQ(arrays.view.pbc[2], 1);
    EXPECT_EQ(arrays.view.offsets[1], 2);
}

// Arrays whose data is not aligned to their element type (views into a byte
// buffer at odd offsets) or not in native byte order are read through aligned
// copies with the same values.
TEST(ReadStructureBatch, MisalignedAndSwappedArraysAreReadThroughAlignedCopies) {
    // shifted() places an array at an odd byte offset in a bytearray, so its elements are
    // misaligned. pbc is big-endian instead.
    py::dict scope;
    py::exec(R"(
import numpy as np
import types

def shifted(array, offset):
    view = np.frombuffer(bytearray(array.nbytes + 8), array.dtype, array.size, offset).reshape(array.shape)
    view[...] = array
    return view

batch = types.SimpleNamespace(
    numbers=shifted(np.array([1, 8], np.int32), 1), positions=shifted(np.arange(6.0).reshape(2, 3), 3),
    cells=shifted(np.eye(3)[None] * 3.0, 5), pbc=np.ones((1, 3), ">i4"), offsets=shifted(np.array([0, 2]), 7))
)",
             scope);
    py::object batch = scope["batch"];
    // This confirms the shift really produced a misaligned array, which the rest of the test
    // depends on.
    ASSERT_FALSE(batch.attr("positions").attr("flags").attr("aligned").cast<bool>());
    auto arrays = read_structure_batch(batch);
    const auto aligned = [](const void* p, std::size_t size) { return reinterpret_cast<std::uintptr_t>(p) % size == 0; };
    EXPECT_TRUE(aligned(arrays.view.numbers, sizeof(std::int32_t)));
    EXPECT_TRUE(aligned(arrays.view.positions, sizeof(double)));
    EXPECT_TRUE(aligned(arrays.view.cells, sizeof(double)));
    EXPECT_TRUE(aligned(arrays.view.offsets, sizeof(std::int64_t)));
    // The offsets were misaligned too, so here even the kept offsets object is an aligned copy.
    EXPECT_TRUE(aligned(arrays.offsets.data(), sizeof(std::int64_t)));
    EXPECT_EQ(arrays.view.numbers[1], 8);
    EXPECT_EQ(arrays.view.positions[5], 5.0);
    EXPECT_EQ(arrays.view.cells[4], 3.0);
    // The big-endian pbc reads back as native 1.
    EXPECT_EQ(arrays.view.pbc[2], 1);
    EXPECT_EQ(arrays.view.offsets[1], 2);
}

TEST(ReadStructureBatch, OtherValuesAreCastToCopies) {
    // Float numbers, a transposed (non-contiguous) positions array, a nested list of cells, bool
    // pbc and int32 offsets are all cast.
    py::object batch = make_batch_object(
        "types.SimpleNamespace(numbers=[1.9, 8.2], positions=np.zeros((3, 2)).T, cells=[[[3, 0, 0], [0, 3, 0], [0, 0, 3]]],"
        " pbc=np.array([[True, True, True]]), offsets=np.array([0, 2], np.int32))");
    auto arrays = read_structure_batch(batch);
    // 1.9 and 8.2 become 1 and 8 by truncation.
    EXPECT_EQ(arrays.view.numbers[0], 1);
    EXPECT_EQ(arrays.view.numbers[1], 8);
    EXPECT_EQ(arrays.view.pbc[2], 1);
    EXPECT_EQ(arrays.view.cells[8], 3.0);
    EXPECT_FALSE(arrays.positions.is(batch.attr("positions")));
    // The transposed positions are copied into C order.
    EXPECT_TRUE(arrays.positions.flags() & py::array::c_style);
}

TEST(ReadStructureBatch, ShapeAndLengthMessages) {
    // Changes that break an array's rank or type give the shape message. Changes that are well
    // shaped but disagree in count give the length message. Offsets of the right shape that end at
    // 3 for 2 atoms give the offsets message.
    const std::vector<std::pair<std::string, std::string>> table = {
        {"positions=np.zeros((2, 2))", "invalid StructureBatch array shapes"},
        {"numbers=np.zeros((2, 1), np.int32)", "invalid StructureBatch array shapes"},
        {"cells=np.zeros((1, 9))", "invalid StructureBatch array shapes"},
        {"pbc=np.ones(3, np.int32)", "invalid StructureBatch array shapes"},
        {"offsets=np.zeros(0, np.int64)", "invalid StructureBatch array shapes"},
        {"numbers=['x', 'y']", "invalid StructureBatch array shapes"},
        {"positions=np.zeros((3, 3))", "StructureBatch arrays have inconsistent lengths"},
        {"cells=np.zeros((2, 3, 3))", "StructureBatch arrays have inconsistent lengths"},
        {"pbc=np.ones((2, 3), np.int32)", "StructureBatch arrays have inconsistent lengths"},
        {"offsets=np.array([0, 3])", "offsets do not describe the flattened arrays"},
    };
    for (const auto& [change, message] : table) {
        SCOPED_TRACE(change);
        py::object batch = make_batch_object(kGoodBatch);
        // Each change is an attribute assignment run against a fresh good batch, with np supplied
        // for the right-hand side.
        py::exec("batch." + change, py::dict(py::arg("batch") = batch, py::arg("np") = py::module_::import("numpy")));
        EXPECT_EQ(message_of([&] { read_structure_batch(batch); }), message);
    }
}

TEST(ReadStructureBatch, MissingAttributeIsThePythonError) {
    // A missing attribute surfaces as the Python AttributeError itself, not as a message of the
    // reader.
    py::object batch = make_batch_object("types.SimpleNamespace(numbers=np.ones(1, np.int32))");
    try {
        read_structure_batch(batch);
        ADD_FAILURE() << "no exception";
    } catch (py::error_already_set& error) {
        EXPECT_TRUE(error.matches(PyExc_AttributeError));
    }
}
