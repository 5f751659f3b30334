// "CoulombMatrix", "SineMatrix" and "EwaldSumMatrix": one n x n matrix per
// structure (or its n eigenvalues), its rows and columns ordered by the
// permutation.
#pragma once

#include <cstdint>

#include "graphs/device_call.h"
#include "runtime/host_output.h"
#include "runtime/structure_batch.h"

namespace orbelix::cuda {

enum MatrixKind : std::int32_t { kSineMatrix = 0, kEwaldMatrix = 1, kCoulombMatrix = 2 };
enum MatrixPermutation : std::int32_t { kPermutationNone = 0, kPermutationSortedL2 = 1, kPermutationEigen = 2 };

// Largest matrix size (atoms of one structure) the kernel holds.
constexpr int kMaxMatrixAtoms = 256;

struct MatrixParams {
    std::int32_t kind = kCoulombMatrix;
    std::int32_t permutation = kPermutationSortedL2;
    std::int64_t size = 0;  // n: n_atoms_max, or the largest structure; 0 gives an empty result
    double exponent = 2.4;
    double accuracy = 1e-05;
    double w = 1.0;
    double r_cut = 0.0;
    double g_cut = 0.0;
    double a = 0.0;

    // The checks against the call's batch, in this order, each refusal a
    // std::invalid_argument:
    // the size: at most 256 ("CUDA matrix descriptors require 1 <=
    // n_atoms_max <= 256") and no structure larger ("structure exceeds
    // n_atoms_max");
    void check_size(const StructureBatchView& view) const;
    // for the Coulomb and sine matrices, a finite exponent and diagonal
    // 0.5 Z^exponent at the batch's largest atomic number ("invalid CUDA
    // matrix exponent");
    void check_exponent(const StructureBatchView& view) const;
    // for the Ewald matrix, the parameters every structure with a cell uses
    // ("invalid EwaldSumMatrix parameters", and its lattice-sum limit).
    void check_ewald(const StructureBatchView& view) const;
};

// The matrix size of a call: n_atoms_max when positive, else the batch's
// largest structure.
std::int64_t matrix_size(std::int32_t n_atoms_max, const StructureBatchView& view);

HostOutput compute_matrix(DeviceCall& call, const MatrixParams& params);

}  // namespace orbelix::cuda
