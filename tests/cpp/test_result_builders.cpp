// Result builders: key order, shapes, labels and metadata rules, the
// download with the interpreter lock released, the adoption of downloaded
// arrays and the refusal of non-finite results.
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cuda_runtime.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "backend/backend.h"
#include "backend/descriptor.h"
#include "backend/result_builders.h"
#include "runtime/cuda_check.h"
#include "tests/cpp/support.h"

namespace py = pybind11;
using namespace orbelix::cuda;

namespace {

// The static reference is bound on the first call only, so every test in this file shares one
// Python namespace with numpy imported as np. The metadata test stores `marker` in it and the
// download test runs its counting thread in it.
py::dict scope() {
    static py::dict& globals = test_support::python_namespace("import numpy as np\n");
    return globals;
}

// Evaluates an expression in the shared namespace, so `np.` and names stored there earlier, such
// as `marker`, resolve.
py::object value(const std::string& expression) {
    return py::eval(expression, scope());
}

// Keys come back in the dictionary's iteration order, which for a Python dict is insertion order,
// so comparing the vector checks the order in which the builder inserted them.
std::vector<std::string> keys_of(const py::dict& dict) {
    std::vector<std::string> keys;
    for (const auto& item : dict) {
        keys.push_back(item.first.cast<std::string>());
    }
    return keys;
}

// The labels expected when none are configured: the name, a colon and the index from 0. For
// example, ("EAD", 2) gives "EAD:0" and "EAD:1".
std::vector<std::string> generated(const std::string& name, int count) {
    std::vector<std::string> labels;
    for (int i = 0; i < count; ++i) {
        labels.push_back(name + ":" + std::to_string(i));
    }
    return labels;
}

}  // namespace

// The same six values serve as 3 x 2 at atom level and as 2 x 3 at structure level; only the atom
// result carries row_offsets, placed between level and labels.
TEST(ResultBuilders, AtomAndStructureLevelsKeepTheKeyOrder) {
    const std::vector<double> values = {1, 2, 3, 4, 5, 6};
    const std::vector<std::int64_t> offsets = {0, 1, 3};
    const py::dict config;

    const py::dict atom = make_result(values, 3, 2, "EAD", config, false, offsets);
    EXPECT_EQ(keys_of(atom), (std::vector<std::string>{"values", "level", "row_offsets", "labels", "metadata"}));
    EXPECT_EQ(atom["level"].cast<std::string>(), "atom");
    EXPECT_EQ(atom["row_offsets"].cast<std::vector<std::int64_t>>(), offsets);
    // The offsets must come back as an int64 numpy array, not merely as something that casts to
    // the vector.
    EXPECT_TRUE(py::array_t<std::int64_t>::check_(atom["row_offsets"]));
    EXPECT_EQ(atom["labels"].cast<std::vector<std::string>>(), generated("EAD", 2));

    const py::dict structure = make_result(values, 2, 3, "CoulombMatrix", config, true, offsets);
    EXPECT_EQ(keys_of(structure), (std::vector<std::string>{"values", "level", "labels", "metadata"}));
    EXPECT_EQ(structure["level"].cast<std::string>(), "structure");
    EXPECT_EQ(structure["labels"].cast<std::vector<std::string>>(), generated("CoulombMatrix", 3));
    // A result's metadata equals what make_metadata builds on its own from the same configuration
    // and name.
    EXPECT_TRUE(structure["metadata"].cast<py::dict>().equal(make_metadata(config, "CoulombMatrix")));
}

TEST(ResultBuilders, ValuesMatrixIsAnOwnedRowMajorCopy) {
    struct Case {
        std::int64_t rows;
        std::int64_t cols;
    };
    // The zero-row, zero-column and fully empty cases check that an empty result still keeps its
    // two-dimensional shape.
    for (const Case& c : std::vector<Case>{{3, 2}, {1, 5}, {0, 4}, {2, 0}, {0, 0}}) {
        std::vector<double> values(static_cast<std::size_t>(c.rows * c.cols));
        for (std::size_t i = 0; i < values.size(); ++i) {
            // Each element gets a distinct value, 0.5 * i - 1; for 3 x 2 that is -1, -0.5, 0, 0.5,
            // 1, 1.5, so a transposed or shifted copy would fail the comparison below.
            values[i] = 0.5 * static_cast<double>(i) - 1.0;
        }
        const py::dict result = make_result(values, c.rows, c.cols, "SOAP", py::dict(), false, {0, c.rows});
        const auto matrix = result["values"].cast<py::array>();
        SCOPED_TRACE(std::to_string(c.rows) + " x " + std::to_string(c.cols));
        ASSERT_EQ(matrix.ndim(), 2);
        EXPECT_EQ(matrix.shape(0), c.rows);
        EXPECT_EQ(matrix.shape(1), c.cols);
        EXPECT_TRUE(matrix.dtype().is(py::dtype::of<double>()));
        EXPECT_TRUE(matrix.flags() & py::array::c_style);
        // owndata shows that the array holds its own buffer rather than pointing into the vector.
        EXPECT_TRUE(matrix.owndata());
        // Strides are compared only when both dimensions are nonzero; for 3 x 2 doubles a row step
        // is 2 * 8 = 16 bytes and a column step is 8.
        if (c.rows > 0 && c.cols > 0) {
            EXPECT_EQ(matrix.strides(0), c.cols * 8);
            EXPECT_EQ(matrix.strides(1), 8);
        }
        // Element (r, k) is values[r * cols + k], and later changes of the
        // vector do not reach the array.
        const auto typed = matrix.cast<py::array_t<double>>();
        auto view = typed.unchecked<2>();
        for (std::int64_t r = 0; r < c.rows; ++r) {
            for (std::int64_t k = 0; k < c.cols; ++k) {
                EXPECT_EQ(view(r, k), values[static_cast<std::size_t>(r * c.cols + k)]);
            }
        }
        // Overwriting the vector after the build must leave the array unchanged, which a view into
        // the vector would not.
        if (!values.empty()) {
            values[0] = 1e300;
            EXPECT_NE(view(0, 0), 1e300);
        }
        // The generated labels number one per column, so 2 for the 3 x 2 case and 0 for the 2 x 0
        // case.
        EXPECT_EQ(py::len(result["labels"]), static_cast<std::size_t>(c.cols));
    }
}

TEST(ResultBuilders, MismatchedValuesAreRefused) {
    // A size other than rows * cols is refused: 3 or 5 values for 2 x 2, and 1 value for 1 x 0.
    // The last case has 0 values against -1 * 0 = 0, so the negative row count itself is what is
    // refused.
    EXPECT_THROW(to_numpy_matrix({1, 2, 3}, 2, 2), std::invalid_argument);
    EXPECT_THROW(to_numpy_matrix({1, 2, 3, 4, 5}, 2, 2), std::invalid_argument);
    EXPECT_THROW(to_numpy_matrix({1}, 1, 0), std::invalid_argument);
    EXPECT_THROW(to_numpy_matrix({}, -1, 0), std::invalid_argument);
}

// An empty vector still gives a one-dimensional int64 array, and 1 << 40 checks that offsets
// beyond 32 bits survive the conversion.
TEST(ResultBuilders, Offsets) {
    const auto empty = to_numpy_offsets({});
    EXPECT_EQ(empty.ndim(), 1);
    EXPECT_EQ(empty.size(), 0);
    EXPECT_TRUE(empty.dtype().is(py::dtype::of<std::int64_t>()));
    const std::vector<std::int64_t> offsets = {0, 4, 4, (std::int64_t{1} << 40)};
    EXPECT_EQ(to_numpy_offsets(offsets).cast<std::vector<std::int64_t>>(), offsets);
}

// Only a list of exactly `count` items comes back as the configuration's own object. Other
// iterables of the right length, such as a tuple, a numpy array, a generator or the string 'ab'
// (split into characters), are copied into a new list. A wrong length, None or an absent key falls
// back to the generated labels.
TEST(ResultBuilders, LabelsRules) {
    struct Case {
        const char* labels;                 // expression for "_cuda_labels", null for absent
        std::int64_t count;
        bool same_object;                   // the configuration's own list comes back
        std::vector<std::string> expected;  // empty: the generated labels
    };
    const std::vector<Case> cases = {
        {nullptr, 3, false, {}},
        {"None", 2, false, {}},
        {"['a', 'b', 'c']", 3, true, {"a", "b", "c"}},
        {"['a', 'b', 'c']", 2, false, {}},
        {"['a', 'b', 'c']", 4, false, {}},
        {"('x', 'y')", 2, false, {"x", "y"}},
        {"('x', 'y', 'z')", 2, false, {}},
        {"np.array(['p', 'q'])", 2, false, {"p", "q"}},
        {"(s for s in ['g', 'h'])", 2, false, {"g", "h"}},
        {"'ab'", 2, false, {"a", "b"}},
        {"[]", 0, true, {}},
        {"['only']", 0, false, {}},
    };
    for (const Case& c : cases) {
        py::dict config;
        if (c.labels != nullptr) {
            config["_cuda_labels"] = value(c.labels);
        }
        SCOPED_TRACE(c.labels == nullptr ? "absent" : c.labels);
        const py::list labels = make_labels(config, "ACSF", c.count);
        // Identity is compared with the configured object, or with None when the key is absent, so
        // an absent key can never count as the same object.
        EXPECT_EQ(labels.is(config.contains("_cuda_labels") ? py::object(config["_cuda_labels"]) : py::none()),
                  c.same_object);
        const std::vector<std::string> expected =
            c.expected.empty() ? generated("ACSF", static_cast<int>(c.count)) : c.expected;
        std::vector<std::string> got;
        for (const auto& item : labels) {
            // Items are turned into text with str(), so numpy string items compare as plain
            // strings.
            got.push_back(py::str(item).cast<std::string>());
        }
        EXPECT_EQ(got, expected);
    }
    // Items of a list of the right length are neither examined nor converted.
    py::dict config;
    // [1, None] with count 2 comes back as it is, although neither item is a string.
    config["_cuda_labels"] = value("[1, None]");
    const py::list labels = make_labels(config, "X", 2);
    EXPECT_TRUE(labels.is(config["_cuda_labels"]));
    // A negative count gives no labels; a label index has no leading zeros.
    EXPECT_EQ(py::len(make_labels(py::dict(), "X", -4)), 0u);
    EXPECT_EQ(make_labels(py::dict(), "X", 11)[10].cast<std::string>(), "X:10");
}

// An int is not iterable, so Python's list(3) raises TypeError, which reaches the caller as
// error_already_set.
TEST(ResultBuilders, LabelsOfANumberRaiseTypeError) {
    py::dict config;
    config["_cuda_labels"] = 3;
    try {
        (void)make_labels(config, "X", 3);
        ADD_FAILURE() << "list(3) accepted";
    } catch (const py::error_already_set& error) {
        EXPECT_TRUE(error.matches(PyExc_TypeError));
    }
}

// The marker is stored in the namespace so that the case expression "marker" evaluates to this
// very object.
TEST(ResultBuilders, MetadataRules) {
    const py::object marker = value("object()");
    scope()["marker"] = marker;
    struct Case {
        const char* execution;  // null: no "execution" key
        const char* num_threads;
    };
    // An absent execution entry, None, or a mapping without num_threads gives None. A present
    // value passes through with its own type, so '8' stays a string. A list of pairs is accepted
    // because dict() builds a mapping from pairs.
    const std::vector<Case> cases = {
        {nullptr, "None"},
        {"None", "None"},
        {"{}", "None"},
        {"{'device': 'cpu'}", "None"},
        {"{'num_threads': 4}", "4"},
        {"{'num_threads': None}", "None"},
        {"{'num_threads': '8'}", "'8'"},
        {"[('num_threads', 2)]", "2"},
        {"{'num_threads': marker}", "marker"},
    };
    for (const Case& c : cases) {
        py::dict config;
        if (c.execution != nullptr) {
            config["execution"] = value(c.execution);
        }
        SCOPED_TRACE(c.execution == nullptr ? "absent" : c.execution);
        const py::dict metadata = make_metadata(config, "MBTR");
        // The metadata keys keep a fixed order. The execution entry holds only device and
        // num_threads, and device is "cuda" even when the input says 'cpu'.
        EXPECT_EQ(keys_of(metadata), (std::vector<std::string>{"descriptor", "backend", "execution"}));
        EXPECT_EQ(metadata["descriptor"].cast<std::string>(), "MBTR");
        EXPECT_EQ(metadata["backend"].cast<std::string>(), "orbelix-cuda");
        const auto execution = metadata["execution"].cast<py::dict>();
        EXPECT_EQ(keys_of(execution), (std::vector<std::string>{"device", "num_threads"}));
        EXPECT_EQ(execution["device"].cast<std::string>(), "cuda");
        const py::object expected = value(c.num_threads);
        const py::object got = execution["num_threads"];
        // Passed through unchanged: the same object for non-interned values.
        EXPECT_TRUE(got.equal(expected));
        // The type check catches conversions that equality misses: in Python, 4 == 4.0, so a float
        // 4.0 would pass equal() alone.
        EXPECT_TRUE(py::type::handle_of(got).is(py::type::handle_of(expected)));
        if (expected.is(marker)) {
            EXPECT_TRUE(got.is(marker));
        }
    }
    // dict() of an execution value that is no mapping: Python's errors.
    for (const auto& [expression, error_type] :
         std::vector<std::pair<const char*, PyObject*>>{{"5", PyExc_TypeError}, {"'ab'", PyExc_ValueError}}) {
        py::dict config;
        config["execution"] = value(expression);
        try {
            (void)make_metadata(config, "MBTR");
            ADD_FAILURE() << expression;
        } catch (const py::error_already_set& error) {
            EXPECT_TRUE(error.matches(error_type)) << expression;
        }
    }
}

// The byte 0xff cannot occur in UTF-8, so turning the name into a Python str raises
// UnicodeDecodeError.
TEST(ResultBuilders, NameThatIsNotUtf8RaisesUnicodeDecodeError) {
    try {
        (void)make_metadata(py::dict(), std::string("bad\xff"));
        ADD_FAILURE() << "invalid UTF-8 accepted";
    } catch (const py::error_already_set& error) {
        EXPECT_TRUE(error.matches(PyExc_UnicodeDecodeError));
    }
}

// The configuration is read again at each call, so the second result reflects the changed labels
// and thread count, and the first result keeps its own.
TEST(ResultBuilders, ConfigurationChangesReachTheNextResult) {
    py::dict config;
    const std::vector<double> values = {1, 2};
    config["_cuda_labels"] = value("['u', 'v']");
    config["execution"] = value("{'num_threads': 1}");
    const py::dict first = make_result(values, 1, 2, "SO3", config, false, {0, 1});
    config["_cuda_labels"] = value("['w', 'z']");
    config["execution"] = value("{'num_threads': 3}");
    const py::dict second = make_result(values, 1, 2, "SO3", config, false, {0, 1});
    EXPECT_EQ(first["labels"].cast<std::vector<std::string>>(), (std::vector<std::string>{"u", "v"}));
    EXPECT_EQ(second["labels"].cast<std::vector<std::string>>(), (std::vector<std::string>{"w", "z"}));
    EXPECT_EQ(first["metadata"]["execution"]["num_threads"].cast<int>(), 1);
    EXPECT_EQ(second["metadata"]["execution"]["num_threads"].cast<int>(), 3);
}

// Both hooks are installed before any download; the helper below reads one row of n doubles.
TEST(ResultBuilders, DownloadOutputTakesTheLockBack) {
    const std::unique_ptr<ExecutionContext> context = test_support::open_context();
    if (!context) {
        GTEST_SKIP() << "no CUDA device";
    }
    install_interpreter_lock_hooks();
    install_host_matrix_allocator();
    // The first n doubles of the output buffer, as one row.
    const auto download = [&](std::int64_t n) {
        ValueCheck check = ValueCheck::unchecked;
        HostValues values = context->download_matrix(1, n, &check);
        return std::vector<double>(values.data(), values.data() + values.size());
    };
    EXPECT_TRUE(download(0).empty());
    const std::vector<double> host = {1.5, -2.0, 3.25, 8.0};
    // The output buffer is sized for four doubles, and the host values are copied into it on the
    // context's stream.
    double* device = context->output_buffer(host.size());
    ASSERT_EQ(cudaMemcpyAsync(device, host.data(), host.size() * sizeof(double), cudaMemcpyHostToDevice,
                              context->stream),
              cudaSuccess);
    EXPECT_EQ(download(3), std::vector<double>(host.begin(), host.begin() + 3));
    // After a download returns, the calling thread holds the interpreter lock again.
    EXPECT_EQ(PyGILState_Check(), 1);
    try {
        (void)download(5);
        ADD_FAILURE() << "download beyond the buffer accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "CUDA output buffer is not large enough");
    }
    EXPECT_EQ(PyGILState_Check(), 1);
    // The lock is really released during the download: a Python thread that
    // counts while it holds the lock moves only then. Waiting longer than the
    // interpreter's switch interval first makes it hand the lock over as soon
    // as it is released.
    py::exec(R"(
import threading
_count = 0
_stop = False
def _spin():
    global _count
    while not _stop:
        _count += 1
_thread = threading.Thread(target=_spin)
_thread.start()
)",
             scope());
    const auto count = [] { return scope()["_count"].cast<long>(); };
    // Each sleep happens while this thread holds the lock, so the spinning thread cannot count. An
    // unchanged count across the second sleep shows it is blocked, not merely slow.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const long idle_before = count();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(count(), idle_before);
    const long before = count();
    EXPECT_EQ(download(4), host);
    // The count can rise only if download_matrix released the lock while it worked.
    EXPECT_GT(count(), before);
    // Stopping and joining the thread keeps it from running into later tests that use the same
    // namespace.
    scope()["_stop"] = true;
    py::exec("_thread.join()\n", scope());
}

// A result downloaded with download_matrix is the array the dictionary
// returns (adopted, not copied), owning its memory; a non-finite value
// anywhere in it, also past the first chunk of the checked download, is
// found and refused with the descriptor's name.
TEST(ResultBuilders, DownloadedMatrixIsAdoptedAndCheckedForNonFiniteValues) {
    const std::unique_ptr<ExecutionContext> context = test_support::open_context();
    if (!context) {
        GTEST_SKIP() << "no CUDA device";
    }
    install_interpreter_lock_hooks();
    install_host_matrix_allocator();
    // 3001 x 97 gives 291097 doubles. Every value, 0.25 * (k % 1001) - 7, lies between -7 and 243,
    // so the clean upload is finite.
    const std::int64_t rows = 3001;
    const std::int64_t cols = 97;  // several chunks of the checked copy
    std::vector<double> host(static_cast<std::size_t>(rows * cols));
    for (std::size_t k = 0; k < host.size(); ++k) {
        host[k] = 0.25 * static_cast<double>(k % 1001) - 7.0;
    }
    double* device = context->output_buffer(host.size());
    auto upload = [&] {
        ASSERT_EQ(cudaMemcpyAsync(device, host.data(), host.size() * sizeof(double), cudaMemcpyHostToDevice,
                                  context->stream),
                  cudaSuccess);
    };
    upload();
    ValueCheck check = ValueCheck::unchecked;
    HostValues values = context->download_matrix(rows, cols, &check);
    EXPECT_EQ(check, ValueCheck::finite);
    EXPECT_EQ(PyGILState_Check(), 1);
    // A non-null owner is what lets make_result adopt this memory instead of copying it.
    ASSERT_NE(values.owner(), nullptr);
    const double* memory = values.data();
    HostOutput output;
    output.values = std::move(values);
    output.rows = rows;
    output.cols = cols;
    output.level = RowLevel::structure;
    output.check = check;
    const py::dict result = make_result(std::move(output), "SOAP", py::dict());
    const auto matrix = result["values"].cast<py::array_t<double>>();
    // The array's data pointer is the downloaded memory itself, so no copy was made.
    EXPECT_EQ(matrix.data(), memory);
    EXPECT_TRUE(matrix.owndata());
    EXPECT_EQ(matrix.shape(0), rows);
    EXPECT_EQ(matrix.shape(1), cols);
    EXPECT_EQ(std::vector<double>(matrix.data(), matrix.data() + host.size()), host);

    const std::size_t last = host.size() - 1;
    // Bad values are placed at the start, on either side of 131072, and at the last element, one
    // position and one kind of value at a time.
    for (const std::size_t at : {std::size_t{0}, std::size_t{131071}, std::size_t{131072}, last}) {
        for (const double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                                 -std::numeric_limits<double>::infinity()}) {
            const double kept = host[at];
            host[at] = bad;
            upload();
            // The host value is restored right after the upload, so the next case's upload carries
            // only its own bad value.
            host[at] = kept;
            HostOutput refused;
            refused.values = context->download_matrix(rows, cols, &refused.check);
            EXPECT_EQ(refused.check, ValueCheck::nonfinite) << at << " " << bad;
            refused.rows = rows;
            refused.cols = cols;
            try {
                (void)make_result(std::move(refused), "EwaldSumMatrix", py::dict());
                ADD_FAILURE() << "non-finite result accepted";
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "CUDA EwaldSumMatrix descriptor produced non-finite values");
            }
        }
    }
}

// Values a driver hands over in a vector are checked in the copy into the
// result array, with the same message for every name of the registry.
TEST(ResultBuilders, NonFiniteValuesAreRefusedForEveryName) {
    // The same table file expands each entry to its name literal, so every registered name is
    // tried.
    const char* const table_names[] = {
#define ORBELIX_DESCRIPTOR(name, level, family, variant) name,
#include "backend/descriptor_table.def"
#undef ORBELIX_DESCRIPTOR
    };
    for (const std::string name : table_names) {
        for (const double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
            HostOutput output;
            // The bad value sits at index 2, which is row 1, column 0 of the 2 x 2 matrix.
            output.values = std::vector<double>{1.0, 2.0, bad, 4.0};
            output.rows = 2;
            output.cols = 2;
            output.level = RowLevel::atom;
            output.row_offsets = {0, 2};
            try {
                (void)make_result(std::move(output), name, py::dict());
                ADD_FAILURE() << name << ": non-finite result accepted";
            } catch (const std::runtime_error& error) {
                EXPECT_EQ(std::string(error.what()), "CUDA " + name + " descriptor produced non-finite values");
            }
        }
        // The finite counterpart at structure level, without row offsets, must pass for the same
        // name.
        HostOutput fine;
        fine.values = std::vector<double>{1.0, 2.0, 3.0, 4.0};
        fine.rows = 2;
        fine.cols = 2;
        fine.level = RowLevel::structure;
        EXPECT_NO_THROW((void)make_result(std::move(fine), name, py::dict())) << name;
    }
}
