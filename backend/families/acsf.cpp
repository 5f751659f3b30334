// "ACSF".
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "backend/config_readers.h"
#include "backend/descriptor.h"
#include "descriptors/acsf/acsf.h"
#include "math/finite_bounds.h"
#include "math/scalar.h"

namespace orbelix::cuda::families::acsf {

namespace {

// One list of an object-form parameter key; empty when absent or None.
std::vector<double> read_array_item_or_empty(const py::dict& object, const char* key) {
    const py::object value = lookup_key(object, key);
    if (value.is_none()) {
        return {};
    }
    std::vector<double> values;
    if (!load_number_list(value, values)) {
        raise_cast_error(value, "std::vector<double>");
    }
    return values;
}

// The "g3_params" list.
std::vector<double> read_array_item(const py::dict& config, const char* key) {
    const py::object value = lookup_key(config, key);
    if (value.is_none()) {
        return {};
    }
    std::vector<double> values;
    if (!load_number_list(value, values)) {
        throw std::invalid_argument(std::string(key) + " must be an array");
    }
    return values;
}

// Rows of a G2 (width 2) or G4/G5 (width 3) key, flattened: either a
// sequence of rows or an object of lists whose cartesian product gives them.
std::vector<double> read_acsf_parameters(const py::dict& config, const char* key, int width) {
    const py::object value = lookup_key(config, key);
    std::vector<double> flat;
    if (value.is_none()) {
        return flat;
    }
    if (PyDict_Check(value.ptr()) != 0) {
        const auto object = py::reinterpret_borrow<py::dict>(value);
        const std::vector<double> eta = read_array_item_or_empty(object, "eta");
        if (width == 2) {
            std::vector<double> rs = read_array_item_or_empty(object, "Rs");
            if (rs.empty()) {
                rs = read_array_item_or_empty(object, "rs");
            }
            for (const double e : eta) {
                for (const double r : rs) {
                    flat.push_back(e);
                    flat.push_back(r);
                }
            }
            return flat;
        }
        const std::vector<double> zeta = read_array_item_or_empty(object, "zeta");
        std::vector<double> lambda = read_array_item_or_empty(object, "lambda");
        if (lambda.empty()) {
            lambda = read_array_item_or_empty(object, "lambdas");
        }
        for (const double e : eta) {
            for (const double z : zeta) {
                for (const double l : lambda) {
                    flat.push_back(e);
                    flat.push_back(z);
                    flat.push_back(l);
                }
            }
        }
        return flat;
    }
    const py::sequence rows(value);  // the binding library's type error for a non-sequence
    const std::size_t count = rows.size();
    flat.reserve(count * static_cast<std::size_t>(width));
    for (std::size_t index = 0; index < count; ++index) {
        const py::sequence row(rows[index]);
        if (row.size() != static_cast<std::size_t>(width)) {
            throw std::invalid_argument(std::string(key) + " has an invalid row width");
        }
        for (int column = 0; column < width; ++column) {
            double entry = 0.0;
            const py::object item = row[static_cast<std::size_t>(column)];
            if (!load_number(item, entry)) {
                throw std::invalid_argument(std::string(key) + " must be an array or object");
            }
            flat.push_back(entry);
        }
    }
    return flat;
}

[[noreturn]] void refuse_values(const char* key) {
    throw std::invalid_argument(std::string(key) + " has values that give non-finite ACSF terms");
}

// Refuses parameter rows whose terms are not finite somewhere inside the
// cutoff: non-finite entries, a G2 Gaussian exp(-eta (r - Rs)^2) that
// overflows for r in [0, r_cut] (eta negative), a G3 kappa r_cut beyond the
// doubles, and a G4/G5 product A exp(-eta (d_j^2 + d_k^2 + r_jk^2)), with the
// angular factor A = 2 ((1 + lambda cos)/2)^zeta, that can overflow
// (negative zeta diverges where the base vanishes). The cutoff itself is the
// graph builder's to refuse.
void check_finite_terms(const AcsfParams& params) {
    const double r_cut = params.r_cut;
    if (!(is_finite_number(r_cut) && r_cut > 0.0)) {
        return;
    }
    for (std::size_t k = 0; k + 1 < params.g2.size(); k += 2) {
        if (!finite_gaussian(params.g2[k], params.g2[k + 1], r_cut)) {
            refuse_values("g2_params");
        }
    }
    for (const double kappa : params.g3) {
        if (!is_finite_number(kappa * r_cut)) {
            refuse_values("g3_params");
        }
    }
    const double span = 3.0 * (r_cut * r_cut);
    for (const auto& [key, rows] : {std::pair<const char*, const std::vector<double>*>{"g4_params", &params.g4},
                                    std::pair<const char*, const std::vector<double>*>{"g5_params", &params.g5}}) {
        for (std::size_t k = 0; k + 2 < rows->size(); k += 3) {
            const double eta = (*rows)[k];
            const double zeta = (*rows)[k + 1];
            const double lambda = (*rows)[k + 2];
            if (!is_finite_number(eta) || !is_finite_number(zeta) || !is_finite_number(lambda) || zeta < 0.0) {
                refuse_values(key);
            }
            const double exponent = std::max(-eta * 0.0, -eta * span);
            const double base = (1.0 + std::fabs(lambda)) / 2.0;
            const double angular = 2.0 * std::pow(base, zeta);
            if (std::isnan(exponent) || !is_finite_number(angular) ||
                !finite_exponential(exponent + std::log(angular > 0.0 ? angular : 1.0))) {
                refuse_values(key);
            }
        }
    }
}

AcsfParams read_params(const ComputeCall& call) {
    const py::dict& config = call.config;
    AcsfParams params;
    params.species = read_required_species(config, "ACSF");
    params.r_cut = read_double(config, "r_cut", 6.0);
    params.g2 = read_acsf_parameters(config, "g2_params", 2);
    params.g3 = read_array_item(config, "g3_params");
    params.g4 = read_acsf_parameters(config, "g4_params", 3);
    params.g5 = read_acsf_parameters(config, "g5_params", 3);
    check_finite_terms(params);
    return params;
}

}  // namespace

std::unique_ptr<Descriptor> make(std::int32_t /*variant*/, const std::string& /*name*/, const py::dict& config) {
    return make_extended(config, read_params, compute_acsf);
}

}  // namespace orbelix::cuda::families::acsf
