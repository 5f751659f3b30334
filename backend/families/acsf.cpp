// "ACSF".
#include <string>
#include <vector>

#include "backend/config_readers.h"
#include "backend/descriptor.h"
#include "descriptors/acsf/acsf.h"

namespace orbelix::cuda::families::acsf {

namespace {

// One list of an object-form parameter key; empty when absent or None.
std::vector<double> read_array_item_or_empty(const py::dict& object, const char* key) {
    const py::object value = lookup_key(object, key);
    if (value.is_none()) {
        return {};
    }
    std::vector<double> values;
    // A value that load_number_list cannot read raises the binding layer's cast error naming
    // std::vector<double>, not an invalid_argument naming the key as read_array_item does.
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
        // For "g3_params" the message is "g3_params must be an array".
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
    // The object form expands to the cartesian product of its lists, with the last list varying
    // fastest: G2 with eta [1, 2] and Rs [0.5] flattens to [1, 0.5, 2, 0.5]. An empty or missing
    // list gives no rows at all.
    if (PyDict_Check(value.ptr()) != 0) {
        const auto object = py::reinterpret_borrow<py::dict>(value);
        const std::vector<double> eta = read_array_item_or_empty(object, "eta");
        if (width == 2) {
            std::vector<double> rs = read_array_item_or_empty(object, "Rs");
            // "rs" is consulted only when "Rs" is absent, None or empty, so a non-empty "Rs"
            // always wins.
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
        // Width-3 rows are (eta, zeta, lambda): eta [1], zeta [1, 4], lambda [-1, 1] give four
        // rows, (1,1,-1), (1,1,1), (1,4,-1), (1,4,1).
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
    // In the row form each row must hold exactly `width` entries, and an entry that is not a
    // number raises "<key> must be an array or object".
    const py::sequence rows(value);  // the binding library's type error for a non-sequence
    const std::size_t count = rows.size();
    // rows times width is the exact final size when every row is valid.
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

AcsfParams read_params(const ComputeCall& call) {
    const py::dict& config = call.config;
    AcsfParams params;
    params.species = read_required_species(config, "ACSF");
    params.r_cut = read_double(config, "r_cut", 6.0);
    params.g2 = read_acsf_parameters(config, "g2_params", 2);
    // G3 has a single parameter per function, so its value is a plain list rather than rows.
    params.g3 = read_array_item(config, "g3_params");
    params.g4 = read_acsf_parameters(config, "g4_params", 3);
    params.g5 = read_acsf_parameters(config, "g5_params", 3);
    // The checks run only after all four lists are read, so a malformed list raises before any
    // parameter check.
    params.check();
    return params;
}

}  // namespace

std::unique_ptr<Descriptor> make(std::int32_t /*variant*/, const std::string& /*name*/, const py::dict& config) {
    // Neither the variant nor the name is used; the one reader and driver serve the single "ACSF"
    // name.
    return make_extended(config, read_params, compute_acsf);
}

}  // namespace orbelix::cuda::families::acsf
