// "CoulombMatrix", "SineMatrix" and "EwaldSumMatrix": the configuration,
// read and checked against the batch (MatrixParams' checks) before any
// device work.
#include <stdexcept>
#include <string>

#include "backend/config_readers.h"
#include "backend/descriptor.h"
#include "descriptors/matrix/matrix.h"

namespace orbelix::cuda::families::matrix {

namespace {

// The permutation name is read and checked first, then the size; the exponent and Ewald keys are
// read only after the size check passes, so an invalid permutation is reported before any size or
// exponent problem.
MatrixParams read_params(std::int32_t kind, const ComputeCall& call) {
    const py::dict& config = call.config;
    const StructureBatchView& view = call.view;
    MatrixParams params;
    params.kind = kind;
    // "n_atoms_max" defaults to 0; matrix_size combines it with the batch view to give the matrix
    // size.
    const std::int32_t n_atoms_max = read_int(config, "n_atoms_max", 0);
    const std::string permutation_name = read_string(config, "permutation", "sorted_l2");
    // Only these three names are accepted; an absent key takes "sorted_l2", and any other name
    // throws before the size is computed.
    if (permutation_name == "none") {
        params.permutation = kPermutationNone;
    } else if (permutation_name == "sorted_l2") {
        params.permutation = kPermutationSortedL2;
    } else if (permutation_name == "eigenspectrum") {
        params.permutation = kPermutationEigen;
    } else {
        throw std::invalid_argument("invalid CUDA matrix permutation");
    }

    params.size = matrix_size(n_atoms_max, view);
    params.check_size(view);
    // For size 0 the remaining keys are never read, so a malformed exponent or Ewald value does
    // not fail such a call.
    if (params.size == 0) {
        return params;  // an empty result; nothing else is read
    }
    params.exponent = read_double(config, "exponent", 2.4);
    params.check_exponent(view);
    params.accuracy = read_double(config, "accuracy", 1e-05);
    params.w = read_double(config, "w", 1.0);
    params.r_cut = read_double(config, "r_cut", 0.0);
    params.g_cut = read_double(config, "g_cut", 0.0);
    params.a = read_double(config, "a", 0.0);
    // The Ewald settings are checked together, only after all five have been read.
    params.check_ewald(view);
    return params;
}

}  // namespace

// The family variant becomes the kind given to read_params on each compute call.
std::unique_ptr<Descriptor> make(std::int32_t variant, const std::string& /*name*/, const py::dict& config) {
    return make_extended(config, variant, read_params, compute_matrix);
}

}  // namespace orbelix::cuda::families::matrix
