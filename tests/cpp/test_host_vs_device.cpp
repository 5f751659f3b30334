// Every host calculator against the device name it mirrors, on the shared
// table of systems: the same batch through a backend of the device name and
// through the host calculator, for every option the calculator takes.
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "descriptors/local/local_parameters.h"
#include "host/compute_control.h"
#include "host/local_descriptors.h"
#include "host/neighbor_pairs.h"
#include "host/spherical_expansion.h"
#include "models/nep/nep_calculator.h"
#include "tests/cpp/host_systems.h"

namespace py = pybind11;
using namespace orbelix::host_test;
using orbelix::cuda::LocalDescriptorParameters;

namespace {

using PairKey = std::array<long long, 5>;  // i, j, shift
using PairRows = std::map<PairKey, std::vector<double>>;

// Rows keyed by (i, j, shift) of one structure's part of a pair result.
PairRows keyed_rows(const std::vector<double>& keys, std::size_t key_width, const std::vector<double>& values,
                    std::size_t value_width, std::size_t value_start, std::int64_t first, std::int64_t end) {
    // Keys are stored as doubles, so each of the five key columns (i, j and three shifts) is
    // rounded to an integer. The values are the row entries from value_start to value_width. For
    // host records of width 9 with value_start 5, that gives four values per pair. A map keyed
    // this way makes the comparison independent of pair order.
    PairRows rows;
    for (std::int64_t p = first; p < end; ++p) {
        PairKey key;
        for (int k = 0; k < 5; ++k) {
            key[k] = std::llround(keys[p * key_width + k]);
        }
        const auto begin = values.begin() + static_cast<std::ptrdiff_t>(p * value_width + value_start);
        const auto inserted = rows.emplace(key, std::vector<double>(begin, begin + static_cast<std::ptrdiff_t>(
                                                                                  value_width - value_start)));
        // A duplicate key would silently drop a row from the comparison, so it is reported here.
        EXPECT_TRUE(inserted.second) << "pair listed twice";
    }
    return rows;
}

// Same per-structure row counts, the same pairs in each structure and the
// same values of each pair.
void expect_same_pairs(const std::vector<std::int64_t>& host_offsets, const PairRows& host_rows_all,
                       const std::vector<std::int64_t>& device_offsets, const PairRows& device_rows_all,
                       double tolerance, const std::string& what) {
    // Offsets must match exactly. Given equal pair counts, unique keys and every device key found
    // on the host, the two key sets are identical.
    EXPECT_EQ(host_offsets, device_offsets) << what;
    ASSERT_EQ(host_rows_all.size(), device_rows_all.size()) << what;
    // A single scale, the largest device magnitude floored at 1e-300, sets an absolute tolerance
    // for every column of every pair.
    double scale = 1e-300;
    for (const auto& [key, row] : device_rows_all) {
        scale = std::max(scale, largest_magnitude(row));
    }
    for (const auto& [key, expected] : device_rows_all) {
        const auto found = host_rows_all.find(key);
        ASSERT_NE(found, host_rows_all.end()) << what << ": host lacks pair " << key[0] << " " << key[1] << " ("
                                              << key[2] << ", " << key[3] << ", " << key[4] << ")";
        ASSERT_EQ(found->second.size(), expected.size());
        for (std::size_t k = 0; k < expected.size(); ++k) {
            EXPECT_NEAR(found->second[k], expected[k], tolerance * scale)
                << what << ": pair " << key[0] << " " << key[1] << " column " << k;
        }
    }
}

// Builds a Python keyword dictionary from name and value pairs for the device backend.
py::dict config_of(std::initializer_list<std::pair<const char*, py::object>> items) {
    py::dict config;
    for (const auto& [key, value] : items) {
        config[key] = value;
    }
    return config;
}

// Settings shared by the host and device local calculators. Only num_threads varies between cases.
LocalDescriptorParameters local_parameters(std::int32_t num_threads) {
    LocalDescriptorParameters p;
    p.species = system_species();
    p.cutoff = kSystemCutoff;
    p.density_width = 0.4;
    p.max_radial = 4;
    p.max_angular = 3;
    p.num_threads = num_threads;
    return p;
}

py::dict local_config() {
    // Derived from local_parameters, so the device config and the host parameters cannot disagree.
    const LocalDescriptorParameters p = local_parameters(0);
    return config_of({{"species", py::cast(p.species)},
                      {"cutoff", py::float_(p.cutoff)},
                      {"density_width", py::float_(p.density_width)},
                      {"max_radial", py::int_(p.max_radial)},
                      {"max_angular", py::int_(p.max_angular)}});
}

void check_neighbor_pairs(const HostSystem& system, bool full, bool self, std::int32_t threads) {
    const py::dict config = config_of({{"cutoff", py::float_(kSystemCutoff)},
                                       {"full_neighbor_list", py::bool_(full)},
                                       {"self_pairs", py::bool_(self)}});
    const py::dict device = device_compute("NeighborList", config, system.batch);
    const auto host = orbelix::host::compute_neighbor_pairs_cpu(system.batch.view(), full, self, threads, nullptr,
                                                                kSystemCutoff);
    const std::vector<std::int64_t> device_offsets = int64s(device["row_offsets"]);
    const std::vector<double> records = doubles(device["pair_records"]);
    const std::vector<double> values = doubles(device["values"]);
    // The device returns four values per pair, so the pair count is the value count divided by 4.
    // On the host, the last row offset is the pair count.
    const auto pairs = static_cast<std::int64_t>(values.size() / 4);
    expect_same_pairs(host.row_offsets, keyed_rows(host.records, 9, host.records, 9, 5, 0, host.row_offsets.back()),
                      device_offsets, keyed_rows(records, 5, values, 4, 0, 0, pairs), 1e-14, "pair records");
}

void check_local(const HostSystem& system, const char* name, std::int32_t kind, std::int32_t threads) {
    const py::dict device = device_compute(name, local_config(), system.batch);
    const std::vector<double> expected = doubles(device["values"]);
    // Prefilled with -1.0 and sized from the device result, so any entry the host leaves unwritten
    // shows up as a mismatch.
    std::vector<double> host(expected.size(), -1.0);
    orbelix::host::compute_local_descriptors_cpu(system.batch.view(), local_parameters(threads), kind, host.data(),
                                                 nullptr);
    expect_close(host, expected, 1e-12, name);
}

void check_lode(const HostSystem& system, std::int32_t exponent) {
    // Starts from the shared settings and overrides the radial order, width, k_cutoff, exponent
    // and radial radius. The device config lists these values but no cutoff.
    LocalDescriptorParameters p = local_parameters(0);
    p.max_radial = 3;
    p.density_width = 0.5;
    p.k_cutoff = 2.6;
    p.exponent = exponent;
    p.radial_radius = 3.5;
    const py::dict config = config_of({{"species", py::cast(p.species)},
                                       {"max_radial", py::int_(p.max_radial)},
                                       {"max_angular", py::int_(p.max_angular)},
                                       {"density_width", py::float_(p.density_width)},
                                       {"k_cutoff", py::float_(p.k_cutoff)},
                                       {"exponent", py::int_(p.exponent)},
                                       {"radial_radius", py::float_(p.radial_radius)}});
    const py::dict device = device_compute("LodeSphericalExpansion", config, system.batch);
    const std::vector<double> expected = doubles(device["values"]);
    std::vector<double> host(expected.size(), -1.0);
    orbelix::host::compute_local_descriptors_cpu(system.batch.view(), p, orbelix::host::kLocalLode, host.data(),
                                                 nullptr);
    expect_close(host, expected, 1e-11, "LODE");
}

void check_pair_expansion(const HostSystem& system, std::int32_t threads) {
    const LocalDescriptorParameters p = local_parameters(threads);
    const py::dict device = device_compute("SphericalExpansionByPair", local_config(), system.batch);
    const auto host = orbelix::host::compute_spherical_expansion_cpu(system.batch.view(), p, nullptr);
    const std::vector<double> values = doubles(device["values"]);
    const std::vector<double> records = doubles(device["pair_records"]);
    // Coefficients per pair are (max_angular + 1)^2 (max_radial + 1). With orders 3 and 4 that is
    // 16 * 5 = 80. Each host row is 9 + 80 = 89 wide: the key in columns 0 to 4 and the values
    // from column 9.
    const std::size_t width = static_cast<std::size_t>((p.max_angular + 1) * (p.max_angular + 1) * (p.max_radial + 1));
    // Device pair records carry five key columns each, so the pair count is the record count
    // divided by 5.
    const auto pairs = static_cast<std::int64_t>(records.size() / 5);
    const auto host_pairs = host.row_offsets.back();
    expect_same_pairs(host.row_offsets, keyed_rows(host.values, 9 + width, host.values, 9 + width, 9, 0, host_pairs),
                      int64s(device["row_offsets"]), keyed_rows(records, 5, values, width, 0, 0, pairs), 1e-12,
                      "pair expansion");
}

// Single-precision device rows against the double-precision host rows,
// entry by entry within the tolerance of ref_nep (1e-5 of each entry's term
// magnitude, looser for neighbors near the cutoff).
void check_nep(const HostSystem& system, std::int32_t threads) {
    // The tuple holds the model path and the reference parameters. The device gets the path, and
    // the tolerance helper gets the parameters.
    const py::tuple model = system_nep_model();
    const std::string path = model[0].cast<std::string>();
    py::dict config;
    config["model_path"] = path;
    const py::dict device = device_compute("NEP", config, system.batch);
    const std::vector<double> expected = doubles(device["values"]);
    orbelix::NepCalculator calculator({path, "", threads});
    std::vector<double> host(expected.size(), -1.0);
    calculator.compute(system.batch.view(), host.data(), nullptr);
    const HostBatchArrays& b = system.batch;
    // Per-entry tolerances come from the reference's nep_tolerance, evaluated through nep_rows on
    // the same batch arrays.
    const std::vector<double> tolerance = doubles(python_references()["nep_rows"](
        python_references()["ref_nep"].attr("nep_tolerance"), b.numbers, b.positions, b.cells, b.pbc, b.offsets,
        model[1]));
    ASSERT_EQ(host.size(), tolerance.size());
    for (std::size_t k = 0; k < host.size(); ++k) {
        EXPECT_NEAR(host[k], expected[k], tolerance[k]) << "entry " << k;
    }
}

// The label becomes part of the test name. periodic_only marks cases that are skipped on systems
// without a cell for every structure.
struct CalculatorCase {
    std::string label;
    bool periodic_only;
    std::function<void(const HostSystem&)> check;
};

const std::vector<CalculatorCase>& calculator_cases() {
    // Built once and kept in a fixed order, because the parameter index selects a case by
    // position. That gives four neighbor-list cases, three local, five LODE, one pair expansion
    // and two NEP: 15 cases.
    static const std::vector<CalculatorCase> cases = [] {
        std::vector<CalculatorCase> out;
        for (const bool full : {true, false}) {
            for (const bool self : {true, false}) {
                const std::string label =
                    std::string("NeighborList_") + (full ? "full" : "half") + (self ? "_self" : "_noself");
                // Both fill variants of the host list.
                const std::int32_t threads = full ? 1 : 0;
                out.push_back({label, false, [=](const HostSystem& s) { check_neighbor_pairs(s, full, self, threads); }});
            }
        }
        out.push_back({"SphericalExpansion", false,
                       [](const HostSystem& s) { check_local(s, "SphericalExpansion", 0, 1); }});
        out.push_back({"SoapRadialSpectrum", false,
                       [](const HostSystem& s) { check_local(s, "SoapRadialSpectrum", 2, 0); }});
        out.push_back({"SoapPowerSpectrum", false,
                       [](const HostSystem& s) { check_local(s, "SoapPowerSpectrum", 3, 4); }});
        for (const std::int32_t p : {1, 2, 3, 6, 9}) {
            out.push_back({"Lode_p" + std::to_string(p), true, [p](const HostSystem& s) { check_lode(s, p); }});
        }
        out.push_back({"SphericalExpansionByPair", false, [](const HostSystem& s) { check_pair_expansion(s, 0); }});
        for (const std::int32_t threads : {0, 1}) {
            out.push_back({"NEP_threads" + std::to_string(threads), false,
                           [threads](const HostSystem& s) { check_nep(s, threads); }});
        }
        return out;
    }();
    return cases;
}

// The parameter tuple is (system index, case index) into the shared system table and
// calculator_cases.
class HostVsDevice : public ::testing::TestWithParam<std::tuple<int, int>> {};

}  // namespace

TEST_P(HostVsDevice, Agree) {
    const HostSystem& system = host_systems()[std::get<0>(GetParam())];
    const CalculatorCase& calculator = calculator_cases()[std::get<1>(GetParam())];
    // LODE cases run only on systems whose every structure is periodic; all other cases run on
    // every system.
    if (calculator.periodic_only && !system.all_periodic) {
        GTEST_SKIP() << "the LODE expansion needs a cell for every structure";
    }
    calculator.check(system);
}

INSTANTIATE_TEST_SUITE_P(
    SystemsAndCalculators, HostVsDevice,
    ::testing::Combine(::testing::Range(0, static_cast<int>(host_systems().size())),
                       ::testing::Range(0, static_cast<int>(calculator_cases().size()))),
    [](const ::testing::TestParamInfo<std::tuple<int, int>>& info) {
        // The test name joins the system name and the case label, so each combination is named
        // uniquely.
        return host_systems()[std::get<0>(info.param)].name + "_" +
               calculator_cases()[std::get<1>(info.param)].label;
    });
