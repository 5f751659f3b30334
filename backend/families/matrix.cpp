// "CoulombMatrix", "SineMatrix" and "EwaldSumMatrix".
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "backend/config_readers.h"
#include "backend/descriptor.h"
#include "descriptors/matrix/matrix.h"
#include "math/scalar.h"

namespace orbelix::cuda::families::matrix {

namespace {

MatrixParams read_params(std::int32_t kind, const ComputeCall& call) {
    const py::dict& config = call.config;
    const StructureBatchView& view = call.view;
    MatrixParams params;
    params.kind = kind;
    const std::int32_t n_atoms_max = read_int(config, "n_atoms_max", 0);
    const std::string permutation_name = read_string(config, "permutation", "sorted_l2");
    if (permutation_name == "none") {
        params.permutation = kPermutationNone;
    } else if (permutation_name == "sorted_l2") {
        params.permutation = kPermutationSortedL2;
    } else if (permutation_name == "eigenspectrum") {
        params.permutation = kPermutationEigen;
    } else {
        throw std::invalid_argument("invalid CUDA matrix permutation");
    }

    std::int64_t largest = 0;
    for (std::int64_t s = 0; s < view.n_structures; ++s) {
        const std::int64_t count = view.offsets[s + 1] - view.offsets[s];
        if (count > largest) {
            largest = count;
        }
    }
    const std::int64_t n = n_atoms_max > 0 ? n_atoms_max : largest;
    if (n > kMaxMatrixAtoms) {
        throw std::invalid_argument("CUDA matrix descriptors require 1 <= n_atoms_max <= 256");
    }
    params.size = n;
    if (n == 0) {
        return params;  // an empty result; nothing else is read
    }
    if (largest > n) {
        throw std::invalid_argument("structure exceeds n_atoms_max");
    }
    params.exponent = read_double(config, "exponent", 2.4);
    if (params.kind != kEwaldMatrix) {
        // The diagonal 0.5 Z^exponent, at the batch's largest atomic number.
        std::int32_t z_max = 1;
        for (std::int64_t atom = 0; atom < view.n_atoms; ++atom) {
            z_max = std::max(z_max, view.numbers[atom]);
        }
        if (!is_finite_number(params.exponent) ||
            !is_finite_number(0.5 * std::pow(static_cast<double>(z_max), params.exponent))) {
            throw std::invalid_argument("invalid CUDA matrix exponent");
        }
    }
    params.accuracy = read_double(config, "accuracy", 1e-05);
    params.w = read_double(config, "w", 1.0);
    params.r_cut = read_double(config, "r_cut", 0.0);
    params.g_cut = read_double(config, "g_cut", 0.0);
    params.a = read_double(config, "a", 0.0);
    return params;
}

}  // namespace

std::unique_ptr<Descriptor> make(std::int32_t variant, const std::string& /*name*/, const py::dict& config) {
    return make_extended(config, variant, read_params, compute_matrix);
}

}  // namespace orbelix::cuda::families::matrix
