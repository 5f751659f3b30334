// NEP model reader, cache, calculator, descriptor definition, device model
// and launcher. The model files come from the NumPy reference's writer
// (tests/python/ref_nep.py), which also gives the independent values the
// reader and the double-precision definition are checked against.
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cuda_runtime.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "models/nep/nep_calculator.h"
#include "models/nep/nep_definition.h"
#include "models/nep/nep_device_model.h"
#include "models/nep/nep_geometry.h"
#include "models/nep/nep_model.h"
#include "runtime/device_batch.h"
#include "runtime/execution_context.h"
#include "tests/cpp/support.h"

namespace {

namespace py = pybind11;
namespace nep = orbelix::nep;

using orbelix::load_nep_model;
using orbelix::NepCalculator;
using orbelix::NepCalculatorOptions;
using orbelix::NepDescriptorParameters;
using orbelix::NepModel;
using orbelix::parse_double_token;
using orbelix::parse_int_token;
using orbelix::cuda::CudaNepModel;
using orbelix::cuda::CudaOutOfMemory;
using orbelix::cuda::DeviceBatch;
using orbelix::cuda::ExecutionContext;
using orbelix::cuda::NeighborGraph;
using orbelix::cuda::test_support::HostBatchArrays;

// Returns the Python reference module through the test-support lookup on every call. All the
// independent values in these tests come from this module.
py::module_ ref() {
    return orbelix::cuda::test_support::python_tests_module("ref_nep");
}

// A scratch folder of the test process, removed at exit.
const std::string& scratch_folder() {
    // The folder is made once, in a function-local static initializer. The first caller creates
    // the folder and registers its removal at exit, and C++ runs that initialization only once
    // even if callers race.
    static const std::string* folder = [] {
        // mkdtemp overwrites the trailing XXXXXX in place, so the template must be a writable
        // array.
        char name[] = "/tmp/orbelix-nep-test-XXXXXX";
        const char* made = mkdtemp(name);
        if (made == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        auto* path = new std::string(made);  // never destroyed: read by the exit handler
        // By the time the exit handler runs, the static is already initialized, so its call to
        // scratch_folder() returns the same path without making a new folder. The single quotes
        // keep the path as one shell argument.
        std::atexit([] { (void)std::system(("rm -rf '" + scratch_folder() + "'").c_str()); });
        return path;
    }();
    return *folder;
}

// Binary mode writes the text byte for byte, so line endings such as CRLF arrive unchanged, and an
// existing file of that name is overwritten. The temporary stream closes at the end of the
// statement, so the file is complete before the path is returned.
std::string write_text(const std::string& name, const std::string& text) {
    const std::string path = scratch_folder() + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// Parameters of the reference's fabricator, with keyword arguments.
py::dict params(int seed, py::dict settings = py::dict()) {
    // The settings dict is unpacked as keyword arguments, so an empty dict gives the fabricator's
    // defaults for that seed.
    return ref().attr("make_nep_params")(seed, **settings).cast<py::dict>();
}

// The layout keywords change only the formatting the writer produces. Values go through the
// parameter dict. The returned string is the path the reference wrote.
std::string write_model(const std::string& name, const py::dict& p, py::dict layout = py::dict()) {
    return ref().attr("write_nep_model")(scratch_folder() + "/" + name, p, **layout).cast<std::string>();
}

// Flattens a NumPy array of any shape into a vector of doubles, so whole tables can be compared
// with one equality.
std::vector<double> flat(const py::handle& array) {
    return orbelix::cuda::test_support::to_vector<double>(array);
}

// A message as what() carries it: up to its first NUL.
std::string as_message(const std::string& text) {
    // Building a std::string from c_str() stops at the first NUL. A token with an embedded NUL
    // therefore yields its expected message cut at that byte, which is all a what() string can
    // hold.
    return text.c_str();
}

// Runs fn and returns the message of an Error it throws. Exceptions of other types escape and fail
// the test. A normal return gives a sentinel that cannot equal any expected message.
template <typename Error, typename Fn>
std::string error_of(Fn&& fn) {
    try {
        fn();
    } catch (const Error& error) {
        return error.what();
    }
    return "<no error of the expected type>";
}

// ------------------------------------------------------------------ tokens

TEST(NepTokens, IntegerTokensAreWholeBaseTenInt32) {
    // Accepted: an explicit plus, a negative zero, leading zeros, and both int32 bounds exactly.
    for (const auto& [token, value] : std::vector<std::pair<std::string, std::int32_t>>{
             {"12", 12}, {"+7", 7}, {"-0", 0}, {"007", 7}, {"2147483647", 2147483647}, {"-2147483648", INT32_MIN}}) {
        EXPECT_EQ(parse_int_token(token, "n"), value) << token;
    }
    // Rejected: empty and sign-only tokens, one past each int32 bound, a far larger overflow,
    // decimal, hex and exponent forms, surrounding spaces, a doubled or trailing sign, and a
    // two-byte non-ASCII token.
    for (const std::string token : {"", "+", "-", "2147483648", "-2147483649", "99999999999999999999", "1.0", "0x2",
                                    "1e3", " 1", "1 ", "--1", "1-", "\xd9\xa1"}) {
        // The message is the field name passed as the second argument followed by the raw token.
        // Every rejected token must report exactly that.
        EXPECT_EQ(error_of<std::invalid_argument>([&] { parse_int_token(token, "radial n_max"); }),
                  "invalid radial n_max: " + token);
    }
}

TEST(NepTokens, DoubleTokensAreWholeFiniteCNumbers) {
    // Hex floating syntax is accepted, so 0x1p-2 is 1 × 2^-2 = 0.25. Uppercase exponents, a bare
    // leading dot and plain integers are also read as doubles.
    for (const auto& [token, value] : std::vector<std::pair<std::string, double>>{
             {"1.5", 1.5}, {"-2e3", -2000.0}, {"+.5", 0.5}, {"0x1p-2", 0.25}, {"1E-300", 1e-300}, {"7", 7.0}}) {
        EXPECT_EQ(parse_double_token(token, "x"), value) << token;
    }
    // Overflow and underflow (subnormals included) are range errors.
    for (const std::string& token : std::vector<std::string>{"", "nan", "NAN", "inf", "-inf", "infinity", "1e999", "1e-320", "1e-400", "1.0f",
                                    "1,5", "0x", ".", "1.5 ", std::string("1\0", 2)}) {
        // Rejected: NaN and infinity spellings, overflow (1e999), the subnormal 1e-320 and the
        // total underflow 1e-400, a float suffix, a comma decimal, incomplete hex, a lone dot, a
        // trailing space, and a token whose NUL comes after a valid number. as_message cuts that
        // last expected message at the NUL.
        EXPECT_EQ(error_of<std::invalid_argument>([&] { parse_double_token(token, "NEP parameter"); }),
                  as_message("invalid NEP parameter: " + token));
    }
}

TEST(NepTokens, CountProductsOverflowWithTheirName) {
    // 2^32 × (2^32 − 1) = 2^64 − 2^32 still fits in uint64, so the product comes back exactly.
    EXPECT_EQ(orbelix::checked_count_product(std::uint64_t{1} << 32, (std::uint64_t{1} << 32) - 1, "radial basis"),
              (std::uint64_t{1} << 32) * ((std::uint64_t{1} << 32) - 1));
    // A zero factor gives zero even when the other factor is the largest uint64.
    EXPECT_EQ(orbelix::checked_count_product(~std::uint64_t{0}, 0, "radial basis"), 0u);
    // 2^32 × 2^32 = 2^64 is one past the uint64 range, so the call throws. The message embeds the
    // name passed in.
    EXPECT_EQ(error_of<std::overflow_error>(
                  [] { orbelix::checked_count_product(std::uint64_t{1} << 32, std::uint64_t{1} << 32, "angular coefficients"); }),
              "NEP angular coefficients is too large");
}

// ------------------------------------------------------------------ reader

// Every field of the parsed model against the reference reader's dict.
void expect_model_matches_reference(const NepModel& m, const py::dict& p) {
    // Every comparison is exact, doubles included, so the reader must reproduce the reference's
    // values bit for bit.
    EXPECT_EQ(m.version, p["version"].cast<int>());
    EXPECT_EQ(m.n_types, p["n_types"].cast<int>());
    EXPECT_EQ(m.n_max_radial, p["n_max_radial"].cast<int>());
    EXPECT_EQ(m.n_max_angular, p["n_max_angular"].cast<int>());
    EXPECT_EQ(m.basis_size_radial, p["basis_size_radial"].cast<int>());
    EXPECT_EQ(m.basis_size_angular, p["basis_size_angular"].cast<int>());
    EXPECT_EQ(m.l_max, p["l_max"].cast<int>());
    EXPECT_EQ(m.num_L, p["num_L"].cast<int>());
    EXPECT_EQ(m.dim, p["dim"].cast<int>());
    const auto flags = p["flags"].cast<std::vector<bool>>();
    // Six flags are indexed on both sides, so the reference list must hold at least six entries
    // even when fewer flags were given to the fabricator.
    for (int f = 0; f < 6; ++f) {
        EXPECT_EQ(m.flags[static_cast<std::size_t>(f)], flags[static_cast<std::size_t>(f)]) << f;
    }
    EXPECT_EQ(m.rc_radial_max, p["rc_radial_max"].cast<double>());
    EXPECT_EQ(m.rc_angular_max, p["rc_angular_max"].cast<double>());
    EXPECT_EQ(m.atomic_numbers, p["atomic_numbers"].cast<std::vector<std::int32_t>>());
    EXPECT_EQ(m.type_radial_cutoffs, p["type_radial_cutoffs"].cast<std::vector<double>>());
    EXPECT_EQ(m.type_angular_cutoffs, p["type_angular_cutoffs"].cast<std::vector<double>>());
    EXPECT_EQ(m.radial_cutoffs, flat(p["radial_cutoffs"]));
    EXPECT_EQ(m.angular_cutoffs, flat(p["angular_cutoffs"]));
    EXPECT_EQ(m.radial_coefficients, flat(p["radial_coefficients"]));
    EXPECT_EQ(m.angular_coefficients, flat(p["angular_coefficients"]));
    // The model keeps each coefficient table twice. The working order equals the reference dict
    // directly, and the file_ copies equal the reference's to_file_order conversion of the same
    // arrays.
    EXPECT_EQ(m.file_radial_coefficients, flat(ref().attr("to_file_order")(p["radial_coefficients"])));
    EXPECT_EQ(m.file_angular_coefficients, flat(ref().attr("to_file_order")(p["angular_coefficients"])));
    EXPECT_EQ(m.q_scalers, flat(p["q_scalers"]));
    // Sizes are compared first, then each reference atomic number is looked up with at(). at()
    // throws, failing the test, if the model lacks that key.
    const auto type_of_z = p["type_of_z"].cast<std::map<int, int>>();
    EXPECT_EQ(m.type_of_z.size(), type_of_z.size());
    for (const auto& [z, t] : type_of_z) {
        EXPECT_EQ(m.type_of_z.at(z), t) << z;
    }
}

TEST(NepReader, EveryHeaderFormAndLayoutReadsLikeTheReference) {
    using namespace py::literals;
    // The seed advances per header, so each file gets different values and a different layout.
    int seed = 0;
    for (const char* header : {"nep3", "nep3_zbl", "nep4", "nep4_zbl", "nep5", "nep5_zbl"}) {
        // The version digit is the fourth character: "nep5_zbl"[3] is '5'.
        const int version = header[3] - '0';
        // ZBL data is requested only for zbl headers below version 5. The second network size is
        // nonzero only for version 4.
        py::dict settings("version"_a = version, "species"_a = py::make_tuple("Si", "O", "C"),
                          "n_max"_a = py::make_tuple(3, 2), "basis_size"_a = py::make_tuple(4, 6), "l_max"_a = 3,
                          "flags"_a = py::make_tuple(0, 1, 0, 1), "header"_a = header,
                          "zbl"_a = std::string(header).find("zbl") != std::string::npos && version != 5,
                          "cutoffs"_a = py::make_tuple(py::make_tuple(5.0, 4.0), py::make_tuple(4.5, 3.5),
                                                       py::make_tuple(4.0, 4.2)),
                          "ann"_a = py::make_tuple(3, version == 4 ? 2 : 0), "extra_values"_a = 3);
        const py::dict p = params(++seed, settings);
        // The layout cycles with the seed. Seed 1 gives two values per line and blank lines, with
        // no comments and no CRLF. Seed 6 gives three values per line, comments and CRLF, with no
        // blank lines.
        const py::dict layout("values_per_line"_a = 1 + seed % 4, "comments"_a = seed % 2 == 0,
                              "crlf"_a = seed % 3 == 0, "blank_lines"_a = seed % 2 == 1);
        const std::string path = write_model(std::string(header) + ".txt", p, layout);
        // An empty digest keys the cache by path. The path is stored on the model unchanged.
        const std::shared_ptr<const NepModel> model = load_nep_model(path, "");
        EXPECT_EQ(model->path, path);
        // The model is checked against both the reference reader's result for the same file and
        // the fabricated parameters, tying the reader to the writer and to the source values
        // alike.
        expect_model_matches_reference(*model, ref().attr("read_nep_model")(path).cast<py::dict>());
        expect_model_matches_reference(*model, p);
    }
}

TEST(NepReader, OnlyReadableRegularFilesOpen) {
    const std::string folder = scratch_folder();
    const std::string fifo = folder + "/fifo";
    // A named pipe is not a regular file, so it must be refused along with the rest of the list
    // below.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string good = write_model("good.txt", params(3));
    // Refused: a directory, the FIFO, an endless character device, a missing file, good.txt
    // followed by an embedded NUL and a suffix, and the empty path. The NUL path would name a
    // valid file if cut at the NUL. Each load uses its own non-empty digest, so no cached model
    // can answer in place of an open.
    for (const std::string& path : {folder, fifo, std::string("/dev/zero"), folder + "/missing.txt",
                                    good + std::string("\0.bak", 5), std::string()}) {
        EXPECT_EQ(error_of<std::runtime_error>([&] { load_nep_model(path, "digest-" + path); }),
                  as_message("could not open NEP model: " + path));
    }
}

TEST(NepReader, SizeBoundAndLongLines) {
    const std::string big = write_text("big.txt", "nep4 1 H\n");
    // truncate pads the file with zero bytes to one byte past the limit. The first line is a valid
    // header, so only the size can cause the refusal.
    ASSERT_EQ(truncate(big.c_str(), static_cast<off_t>(orbelix::kNepModelMaxBytes + 1)), 0);
    EXPECT_EQ(error_of<std::invalid_argument>([&] { load_nep_model(big, ""); }), "NEP model file is too large");
    // Record boundaries mean nothing in the parameter block: the whole block
    // on one line of 4 MiB parses to the same model.
    const py::dict p = params(4);
    const std::string text = ref().attr("nep_model_text")(p).cast<std::string>();
    // With 2^30 values per line the whole parameter block lands on one line, and 8192-space
    // separators push that line past 4 MiB.
    const std::string one_line = ref()
                                     .attr("nep_model_text")(p, py::arg("values_per_line") = 1 << 30,
                                                             py::arg("separator") = std::string(8192, ' '))
                                     .cast<std::string>();
    ASSERT_GT(one_line.size(), std::size_t{4} << 20);
    // Both texts are parsed from memory. Equal coefficient and scaler arrays show that the line
    // layout had no effect.
    const auto expected = orbelix::parse_nep_model(text, "short");
    const auto parsed = orbelix::parse_nep_model(one_line, "long");
    EXPECT_EQ(parsed->radial_coefficients, expected->radial_coefficients);
    EXPECT_EQ(parsed->angular_coefficients, expected->angular_coefficients);
    EXPECT_EQ(parsed->q_scalers, expected->q_scalers);
}

// ------------------------------------------------------------------ cache

TEST(NepCache, LiveDigestWinsOverPathAndFile) {
    const std::string first = write_model("digest-a.txt", params(5));
    // This first load under the digest opens the file and creates the cache entry.
    const std::shared_ptr<const NepModel> a = load_nep_model(first, "cache-digest-1");
    // Same digest, another (missing) path: the live model, nothing opened.
    EXPECT_EQ(load_nep_model(scratch_folder() + "/absent.txt", "cache-digest-1"), a);
    // A failed read under another key leaves the entry alone.
    EXPECT_THROW(load_nep_model(scratch_folder() + "/absent.txt", "cache-digest-2"), std::runtime_error);
    // The digest still returns the same object after the failed read under a different digest.
    EXPECT_EQ(load_nep_model(first, "cache-digest-1"), a);
    // The path keys its own entry.
    const std::shared_ptr<const NepModel> by_path = load_nep_model(first, "");
    // Loading the same file with an empty digest uses the path entry, so it yields a separate
    // object from the digest entry.
    EXPECT_NE(by_path, a);
    EXPECT_EQ(load_nep_model(first, ""), by_path);
}

TEST(NepCache, ExpiredEntriesAreReadAgain) {
    const std::string path = write_model("expire.txt", params(6));
    // The returned pointer keeps the model alive for the first half of the test.
    std::shared_ptr<const NepModel> model = load_nep_model(path, "");
    const std::vector<double> before = model->q_scalers;
    // The file changes while the model is alive: the cache keeps the old one.
    write_model("expire.txt", params(7));
    // The temporary returned here is dropped at the end of the statement, but model still holds
    // the old object, so the old scalers come back.
    EXPECT_EQ(load_nep_model(path, "")->q_scalers, before);
    // Dropping the last outside reference expires the entry, so the next load rereads the file and
    // sees the seed-7 parameters.
    model.reset();
    EXPECT_NE(load_nep_model(path, "")->q_scalers, before);
    // The reread values match the fabricator's seed-7 scalers exactly.
    EXPECT_EQ(load_nep_model(path, "")->q_scalers, flat(params(7)["q_scalers"]));
}

TEST(NepCache, ConcurrentLoadsShareOneModel) {
    const std::string path = write_model("threads.txt", params(8));
    std::vector<std::shared_ptr<const NepModel>> models(8);
    {
        // The GIL stays released while the eight threads run and is taken back only after every
        // join.
        py::gil_scoped_release release;
        std::vector<std::thread> threads;
        for (std::size_t t = 0; t < models.size(); ++t) {
            // Each thread writes only its own slot, so the vector needs no lock. All threads use
            // one digest.
            threads.emplace_back([&, t] { models[t] = load_nep_model(path, "threads-digest"); });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    }
    for (const auto& model : models) {
        // Pointer equality: every concurrent load got the same model object.
        EXPECT_EQ(model, models[0]);
    }
}

// ------------------------------------------------------------------ calculator

TEST(NepCalculatorTest, LoadsFirstThenChecksThreads) {
    const std::string missing = scratch_folder() + "/no-model.txt";
    // The missing file is reported, not the negative thread count, so loading the model comes
    // before argument checks.
    EXPECT_EQ(error_of<std::runtime_error>([&] { NepCalculator(NepCalculatorOptions{missing, "", -1}); }),
              "could not open NEP model: " + missing);
    const std::string path = write_model("calculator.txt", params(9));
    // With a readable file, the same negative thread count is the error.
    EXPECT_EQ(error_of<std::invalid_argument>([&] { NepCalculator(NepCalculatorOptions{path, "", -1}); }),
              "NEP num_threads must be non-negative");
}

TEST(NepCalculatorTest, ExportsTheDescriptorPartAndSharesModelsByDigest) {
    const std::string path = write_model("export.txt", params(10));
    NepCalculator first(NepCalculatorOptions{path, "export-digest", 2});
    // This path does not exist, but the digest matches the first calculator's live model, so the
    // model is served from the cache without opening anything.
    NepCalculator second(NepCalculatorOptions{scratch_folder() + "/elsewhere.txt", "export-digest", 0});
    EXPECT_EQ(&first.model(), &second.model());
    const NepDescriptorParameters p = first.descriptor_parameters();
    const NepModel& m = first.model();
    // The default fabricated model has two species, atomic numbers 14 and 8, and one radial cutoff
    // per ordered type pair, 2 × 2 = 4.
    EXPECT_EQ(p.n_types, 2);
    EXPECT_EQ(p.radial_cutoffs.size(), 4u);
    EXPECT_EQ(p.angular_cutoffs, m.angular_cutoffs);
    // One scaler per descriptor column.
    EXPECT_EQ(p.q_scalers.size(), static_cast<std::size_t>(p.dim));
    EXPECT_EQ(p.radial_coefficients, m.radial_coefficients);
    EXPECT_EQ(p.angular_coefficients, m.angular_coefficients);
    EXPECT_EQ(p.atomic_numbers, (std::vector<std::int32_t>{14, 8}));
    EXPECT_EQ(p.num_L, m.num_L);
    EXPECT_EQ(p.flags, m.flags);
    EXPECT_EQ(first.dim(), m.dim);
    EXPECT_EQ(first.radial_cutoff(), m.rc_radial_max);
    EXPECT_EQ(first.num_threads(), 2);
    EXPECT_FALSE(first.closed());
    // close may be called twice without throwing, and closed() reports true afterwards.
    first.close();
    first.close();
    EXPECT_TRUE(first.closed());
    EXPECT_EQ(first.l_max(), m.l_max);  // the model stays after close
}

// ------------------------------------------------------------------ definition

TEST(NepDefinition, PolynomialsAndWeightsFollowTheirRules) {
    // Both tables are keyed by (l, m) tuples. Q_TABLE gives the integer coefficients for j = 0..l.
    const py::dict q_table = ref().attr("Q_TABLE");
    const py::dict c3b = ref().attr("C3B");
    for (int l = 1; l <= nep::kMaxDegree; ++l) {
        for (int m = 0; m <= l; ++m) {
            const auto expected = q_table[py::make_tuple(l, m)].cast<std::vector<long long>>();
            for (int j = 0; j <= l; ++j) {
                EXPECT_EQ(nep::angular_polynomial_coefficient(l, m, j), expected[static_cast<std::size_t>(j)])
                    << l << " " << m << " " << j;
            }
            const double weight = c3b[py::make_tuple(l, m)].cast<double>();
            // The tolerance is relative, 4e-16 × weight, about two ulps.
            EXPECT_NEAR(nep::three_body_weight(l, m), weight, 4e-16 * weight) << l << " " << m;
        }
    }
    // Published values.
    EXPECT_NEAR(nep::three_body_weight(1, 0), 0.238732414637843, 1e-15);
    EXPECT_NEAR(nep::three_body_weight(2, 1), 0.596831036594608, 1e-15);
    EXPECT_NEAR(nep::three_body_weight(4, 3), 1.56668147106084, 1e-14);
    EXPECT_EQ(nep::angular_polynomial_coefficient(8, 0, 8), 6435);
    EXPECT_EQ(nep::angular_polynomial_coefficient(5, 3, 0), -1);
}

TEST(NepDefinition, DoubleEvaluationMatchesTheReference) {
    // A fixed seed makes the random directions and sums the same on every run.
    std::mt19937_64 rng(11);
    std::normal_distribution<double> normal;
    py::object components = ref().attr("angular_components");
    py::object block = ref().attr("three_body_block");
    py::object invariant = ref().attr("flag_invariant");
    for (int trial = 0; trial < 20; ++trial) {
        std::array<double, 3> u{normal(rng), normal(rng), normal(rng)};
        // The direction is normalized to unit length before the angular components are taken.
        const double norm = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
        for (double& c : u) {
            c /= norm;
        }
        // l_max cycles through 1..kMaxDegree across the 20 trials.
        const int l_max = 1 + trial % nep::kMaxDegree;
        // The buffer is zero-filled and all kAngularComponents entries are compared, including
        // those above l_max.
        std::vector<double> y(nep::kAngularComponents, 0.0);
        nep::angular_components(l_max, u[0], u[1], u[2], y.data());
        const std::vector<double> expected = flat(components(std::vector<double>(u.begin(), u.end()), l_max));
        for (int c = 0; c < nep::kAngularComponents; ++c) {
            EXPECT_NEAR(y[static_cast<std::size_t>(c)], expected[static_cast<std::size_t>(c)], 1e-11) << trial << " " << c;
        }
        std::vector<double> s(nep::kAngularComponents);
        for (double& v : s) {
            v = normal(rng);
        }
        // The sums are wrapped as a NumPy array for the reference functions.
        const py::array_t<double> sums(s.size(), s.data());
        for (int l = 1; l <= nep::kMaxDegree; ++l) {
            const double want = block(sums, l).cast<double>();
            // The tolerance scales with 1 + |want|, so values near zero are held to 1e-13
            // absolutely.
            EXPECT_NEAR(nep::three_body_block(l, s.data()), want, 1e-13 * (1.0 + std::fabs(want))) << l;
        }
        for (int f = 0; f < nep::kFlagCount; ++f) {
            const double want = invariant(sums, f).cast<double>();
            EXPECT_NEAR(nep::flag_invariant(f, s.data()), want, 1e-13 * (1.0 + std::fabs(want))) << f;
        }
    }
    // The basis against the reference, and its closed form at r = rc / 2.
    for (const int basis_size : {0, 1, 2, 7, 16}) {
        for (const double r : {0.3, 1.7, 2.5, 4.999}) {
            // A basis of size n fills n + 1 values.
            std::vector<double> phi(static_cast<std::size_t>(basis_size) + 1);
            nep::radial_basis(r, 5.0, basis_size, phi.data());
            const std::vector<double> want = flat(ref().attr("chebyshev_basis")(std::vector<double>{r}, std::vector<double>{5.0}, basis_size));
            for (int k = 0; k <= basis_size; ++k) {
                EXPECT_NEAR(phi[static_cast<std::size_t>(k)], want[static_cast<std::size_t>(k)], 1e-15) << basis_size << " " << r;
            }
        }
    }
    double phi[3];
    // At half the cutoff, phi[1] and phi[2] coincide at 0.125 while phi[0] is 0.5. The 1e-16
    // tolerance asks for nearly exact results.
    nep::radial_basis(2.5, 5.0, 2, phi);
    EXPECT_NEAR(phi[0], 0.5, 1e-16);
    EXPECT_NEAR(phi[1], 0.125, 1e-16);
    EXPECT_NEAR(phi[2], 0.125, 1e-16);
    float phi_f[17];
    // The float instantiation takes 17 as its template argument and gets a buffer of 17 floats,
    // though only three are filled for basis size 2.
    nep::radial_basis<17>(2.5f, 5.0f, 2, phi_f);
    EXPECT_NEAR(phi_f[0], 0.5f, 1e-7f);
    EXPECT_NEAR(phi_f[2], 0.125f, 1e-7f);
}

// ------------------------------------------------------------------ device model

#if defined(ORBELIX_DEVICE_HOST)  // the stand-in's hooks

class NepDeviceModel : public orbelix::cuda::test_support::LeakCheckedTest {
protected:
    // A valid two-type record from a model file.
    NepDescriptorParameters record(py::dict settings = py::dict()) {
        // A fresh file name per call means no path-keyed cache entry from an earlier call can
        // answer. Seed 20 keeps the values fixed unless the settings change them.
        const std::string path = write_model("device-" + std::to_string(++files_) + ".txt", params(20, settings));
        // Only the descriptor parameters are kept, and the calculator is destroyed at the end of
        // the statement.
        return NepCalculator(NepCalculatorOptions{path, "", 0}).descriptor_parameters();
    }
    // Counts files written by this fixture instance to keep their names distinct.
    int files_ = 0;
};

TEST_F(NepDeviceModel, KeepsFloatTablesAndTheTypeMap) {
    const std::unique_ptr<ExecutionContext> context = orbelix::cuda::test_support::open_context();
    const NepDescriptorParameters p = record();
    {
        // The model lives in an inner scope so its device tables are released before the context
        // closes.
        const CudaNepModel model(*context, p);
        EXPECT_EQ(model.dim, p.dim);
        // The device holds float tables, so each double parameter is narrowed to float and
        // compared exactly.
        const auto floats = [](const std::vector<double>& v) { return std::vector<float>(v.begin(), v.end()); };
        using orbelix::cuda::test_support::copy_to_host;
        EXPECT_EQ(copy_to_host(model.radial_coefficients, p.radial_coefficients.size()), floats(p.radial_coefficients));
        EXPECT_EQ(copy_to_host(model.angular_coefficients, p.angular_coefficients.size()),
                  floats(p.angular_coefficients));
        EXPECT_EQ(copy_to_host(model.radial_cutoffs, 4), floats(p.radial_cutoffs));
        EXPECT_EQ(copy_to_host(model.angular_cutoffs, 4), floats(p.angular_cutoffs));
        EXPECT_EQ(copy_to_host(model.q_scalers, p.q_scalers.size()), floats(p.q_scalers));
        // The lookup has 119 entries, indexed by atomic numbers 0 through 118.
        const std::vector<std::int32_t> lookup = copy_to_host(model.type_lookup, 119);
        // The device lookup equals the host type_of_z vector. Si (14) is type 0 and O (8) is type
        // 1, in file order.
        EXPECT_EQ(lookup, model.type_of_z);
        EXPECT_EQ(lookup[14], 0);
        EXPECT_EQ(lookup[8], 1);
        for (const std::int64_t z : {14, 8}) {
            EXPECT_TRUE(model.supports_atomic_number(z));
        }
        // Refused: 0, elements absent from the model (1, 79, 118), values past the table (119,
        // 200), negatives, and a value beyond the int32 range.
        for (const std::int64_t z : std::vector<std::int64_t>{0, 1, 79, 118, 119, 200, -1, -8, std::int64_t{1} << 40}) {
            EXPECT_FALSE(model.supports_atomic_number(z)) << z;
        }
    }
    context->close();
}

TEST_F(NepDeviceModel, RefusesRecordsOutsideItsLimitsBeforeAnyDeviceCall) {
    using namespace py::literals;
    const std::unique_ptr<ExecutionContext> context = orbelix::cuda::test_support::open_context();
    const NepDescriptorParameters good = record();
    const auto refuse = [&](const NepDescriptorParameters& p) {
        // The cudaMalloc count is unchanged across a refusal, which shows the record was rejected
        // before any device allocation.
        const long long mallocs = cudahost_call_count("cudaMalloc");
        const std::string message = error_of<std::invalid_argument>([&] { CudaNepModel(*context, p); });
        EXPECT_EQ(cudahost_call_count("cudaMalloc"), mallocs);
        return message;
    };
    const std::string invalid = "invalid NEP descriptor model dimensions";
    const std::string unsupported = "unsupported NEP descriptor model dimensions";
    const std::string incomplete = "incomplete NEP descriptor model parameters";
    const std::string species = "invalid or duplicate NEP model species";
    struct Case {
        void (*change)(NepDescriptorParameters&);
        const std::string* message;
    };
    // Each case changes one field of a copy. Bad counts or a species list longer than n_types give
    // invalid. Values past the kernel limits (n_max_radial 12, n_max_angular 0..8, basis sizes
    // 0..16, l_max 8, num_L 14) give unsupported. Wrongly sized arrays give incomplete. A
    // repeated, zero or out-of-table atomic number gives species.
    const std::vector<Case> cases = {
        {[](NepDescriptorParameters& p) { p.n_types = 0; }, &invalid},
        {[](NepDescriptorParameters& p) { p.dim = 0; }, &invalid},
        {[](NepDescriptorParameters& p) { p.atomic_numbers.push_back(1); }, &invalid},
        {[](NepDescriptorParameters& p) { p.n_max_radial = 13; }, &unsupported},
        {[](NepDescriptorParameters& p) { p.n_max_angular = 9; }, &unsupported},
        {[](NepDescriptorParameters& p) { p.n_max_angular = -1; }, &unsupported},
        {[](NepDescriptorParameters& p) { p.basis_size_radial = 17; }, &unsupported},
        {[](NepDescriptorParameters& p) { p.basis_size_angular = -1; }, &unsupported},
        {[](NepDescriptorParameters& p) { p.l_max = 9; }, &unsupported},
        {[](NepDescriptorParameters& p) { p.num_L = 15; }, &unsupported},
        {[](NepDescriptorParameters& p) { p.radial_cutoffs.pop_back(); }, &incomplete},
        {[](NepDescriptorParameters& p) { p.angular_cutoffs.push_back(1.0); }, &incomplete},
        {[](NepDescriptorParameters& p) { p.radial_coefficients.pop_back(); }, &incomplete},
        {[](NepDescriptorParameters& p) { p.angular_coefficients.clear(); }, &incomplete},
        {[](NepDescriptorParameters& p) { p.q_scalers.push_back(1.0); }, &incomplete},
        {[](NepDescriptorParameters& p) { p.atomic_numbers = {14, 14}; }, &species},
        {[](NepDescriptorParameters& p) { p.atomic_numbers = {0, 8}; }, &species},
        {[](NepDescriptorParameters& p) { p.atomic_numbers = {14, 119}; }, &species},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Each case starts from an untouched copy of the good record.
        NepDescriptorParameters p = good;
        cases[i].change(p);
        EXPECT_EQ(refuse(p), *cases[i].message) << i;
    }
    // The largest model the kernels hold.
    const NepDescriptorParameters largest =
        record(py::dict("n_max"_a = py::make_tuple(12, 8), "basis_size"_a = py::make_tuple(16, 16), "l_max"_a = 8,
                        "flags"_a = py::make_tuple(1, 1, 1, 1, 1, 1)));
    // With l_max 8 and all six flags, num_L reaches 14, the bound whose successor 15 was refused
    // above.
    EXPECT_EQ(largest.num_L, 14);
    EXPECT_NO_THROW(CudaNepModel(*context, largest));
    context->close();
}

TEST_F(NepDeviceModel, UploadFailuresNameTheTableAndFreeEverything) {
    const std::unique_ptr<ExecutionContext> context = orbelix::cuda::test_support::open_context();
    const NepDescriptorParameters p = record();
    // The phrases are listed in upload order, so the nth failing call of either API must name the
    // nth table.
    const char* phrases[] = {"could not upload NEP type lookup", "could not upload NEP radial cutoffs",
                             "could not upload NEP angular cutoffs", "could not upload NEP radial coefficients",
                             "could not upload NEP angular coefficients", "could not upload NEP q scalers"};
    for (const char* api : {"cudaMalloc", "cudaMemcpy"}) {
        for (int nth = 1; nth <= 6; ++nth) {
            // The live allocation count before the attempt is the baseline that must be restored
            // afterwards.
            const std::size_t live = cudahost_live_allocation_count();
            // Clearing the hooks stops a failure armed in the previous iteration from carrying
            // over.
            cudahost_reset_hooks();
            // Arms the nth call of the named API to fail.
            ASSERT_EQ(cudahost_fail_call(api, nth, 2), 0);
            const std::string message = error_of<CudaOutOfMemory>([&] { CudaNepModel(*context, p); });
            // Only the text before the first colon is compared, which names the table.
            EXPECT_EQ(message.substr(0, message.find(':')), phrases[nth - 1]) << api << " " << nth;
            // The count returning to the baseline shows every table already allocated was freed
            // when construction failed.
            EXPECT_EQ(cudahost_live_allocation_count(), live);
        }
    }
    // No armed failure may leak into later tests.
    cudahost_reset_hooks();
    context->close();
}

// ------------------------------------------------------------------ launcher

class NepLauncher : public NepDeviceModel {};

TEST_F(NepLauncher, GroupingByTypeChangesOnlyTheSummationOrder) {
    using namespace py::literals;
    const std::unique_ptr<ExecutionContext> context = orbelix::cuda::test_support::open_context();
    // The single cutoff pair is 4.5 radial and 4.0 angular, matching the 4.5 used to build the
    // neighbor graph.
    const NepDescriptorParameters p = record(py::dict("species"_a = py::make_tuple("Si", "O", "C"),
                                                      "cutoffs"_a = py::make_tuple(py::make_tuple(4.5, 4.0))));
    // Three alternating types in a cluster: every neighbor run has length one.
    HostBatchArrays host;
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> u(0.0, 5.0);
    std::vector<std::int32_t> z;
    std::vector<double> xyz;
    for (int i = 0; i < 40; ++i) {
        // Types cycle Si, O, C, so consecutive atoms never share a type.
        z.push_back(std::array<std::int32_t, 3>{14, 8, 6}[static_cast<std::size_t>(i % 3)]);
        for (int k = 0; k < 3; ++k) {
            xyz.push_back(u(rng));
        }
    }
    // A zero cell with periodicity off makes an open cluster of 40 atoms in a 5 Å box.
    const double no_cell[9] = {};
    host.add_structure(no_cell, false, z, xyz);
    {
        const CudaNepModel model(*context, p);
        DeviceBatch batch;
        NeighborGraph graph;
        orbelix::cuda::upload_batch(batch, *context, host.view());
        orbelix::cuda::build_nep_neighbor_graph(graph, *context, batch, host.view(), 4.5);
        // Launches are logged only around the grouped computation.
        cudahost_launch_log_enable(1);
        const std::vector<double> grouped = orbelix::cuda::compute_nep_descriptors(*context, batch, graph, model, true);
        const char* name = nullptr;
        unsigned grid[3];
        unsigned block[3];
        // The grouped path launches exactly one kernel. Its 40 atoms fit in a single block of 128
        // threads.
        ASSERT_EQ(cudahost_launch_log_size(), 1u);
        ASSERT_EQ(cudahost_launch_log_entry(0, &name, grid, block), 1);
        EXPECT_EQ(grid[0], 1u);
        EXPECT_EQ(block[0], 128u);
        // The same descriptors, computed without grouping by type.
        const std::vector<double> single = orbelix::cuda::compute_nep_descriptors(*context, batch, graph, model, false);
        // The output has one row of dim values per atom: 40 × dim.
        ASSERT_EQ(grouped.size(), 40u * static_cast<std::size_t>(p.dim));
        double largest = 0.0;
        for (double v : single) {
            largest = std::max(largest, std::fabs(v));
        }
        for (std::size_t i = 0; i < grouped.size(); ++i) {
            // Float sums taken in a different order differ only by rounding, so the tolerance
            // scales with the largest magnitude in the ungrouped result.
            EXPECT_NEAR(grouped[i], single[i], 1e-5 * largest) << i;
        }
        EXPECT_NE(grouped, single);  // the sums really ran in another order
        // No atoms: nothing is launched.
        DeviceBatch empty;
        cudahost_launch_log_clear();
        // A default batch has no atoms. The result is empty and no kernel is launched.
        EXPECT_TRUE(orbelix::cuda::compute_nep_descriptors(*context, empty, graph, model, true).empty());
        EXPECT_EQ(cudahost_launch_log_size(), 0u);
        // Logging is switched back off before the model goes out of scope.
        cudahost_launch_log_enable(0);
    }
    context->close();
}

TEST_F(NepLauncher, OutputSizesThatDoNotFitAreRefusedBeforeTheDevice) {
    using namespace py::literals;
    const std::unique_ptr<ExecutionContext> context = orbelix::cuda::test_support::open_context();
    // dim 7: seven radial columns only.
    const NepDescriptorParameters p = record(py::dict("n_max"_a = py::make_tuple(6, 0), "l_max"_a = 0,
                                                      "flags"_a = py::make_tuple(0, 0)));
    ASSERT_EQ(p.dim, 7);
    {
        const CudaNepModel model(*context, p);
        NeighborGraph graph;
        const long long mallocs = cudahost_call_count("cudaMalloc");
        // Only the size fields of the batch are set. The size checks must throw before the empty
        // graph or any device memory is touched.
        const auto message = [&](std::int64_t atoms, bool expanded, std::int64_t sources) {
            DeviceBatch batch;
            batch.n_atoms = atoms;
            batch.expanded = expanded;
            batch.source_atoms = sources;
            try {
                (void)orbelix::cuda::compute_nep_descriptors(*context, batch, graph, model, true);
            } catch (const CudaOutOfMemory& error) {
                return std::string(error.what());
            }
            return std::string("<no CudaOutOfMemory>");
        };
        // 2^62 atoms × 7 columns exceeds the int64 range.
        EXPECT_EQ(message(std::int64_t{1} << 62, false, 0), "CUDA NEP descriptor output is too large");
        // For an expanded batch the reduced output is checked. Both zero and 2^62 source atoms are
        // refused with the reduced-output message.
        EXPECT_EQ(message(8, true, 0), "CUDA NEP reduced output is too large");
        EXPECT_EQ(message(8, true, std::int64_t{1} << 62), "CUDA NEP reduced output is too large");
        // With 2^60 sources the reduced size passes, and the 2^61-atom expanded output is the one
        // refused.
        EXPECT_EQ(message(std::int64_t{1} << 61, true, std::int64_t{1} << 60), "CUDA NEP expanded output is too large");
        // None of the refusals reached cudaMalloc.
        EXPECT_EQ(cudahost_call_count("cudaMalloc"), mallocs);
    }
    context->close();
}

#endif  // ORBELIX_DEVICE_HOST

}  // namespace
