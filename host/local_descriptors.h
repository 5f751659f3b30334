// Host local descriptors: the spherical expansion of the Gaussian-smeared
// neighbor density, its radial and power spectra and the reciprocal-space
// LODE expansion, per atom, with the feature layout of the device pipelines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "descriptors/local/local_parameters.h"
#include "host/compute_control.h"
#include "runtime/structure_batch.h"

namespace orbelix::host {

// Kinds: cuda::kLocalSphericalExpansion (0), kLocalRadialSpectrum (2),
// kLocalPowerSpectrum (3) and the LODE expansion (4); any other value is
// computed as the spherical expansion.
constexpr std::int32_t kLocalLode = 4;

// Features of every atom into `out` (n_atoms rows of F doubles, F as the
// device pipelines count it for the kind; the LODE expansion has the layout
// of the spherical expansion). Each row holds one block per centre species;
// only the block of the atom's own species is written, the others are 0.
// Resets the control with the structure count, polls it before each
// structure, reports each finished structure and throws CancelledError after
// the loop when asked to stop (finished rows stay complete).
// Errors (std::invalid_argument): "invalid local descriptor descriptor
// parameters", those of validate_species, "LODE exponent must be between 1
// and 9", "no LODE reciprocal vectors for the current cell and k_cutoff",
// "cell matrix is singular", "local descriptor radial integral overflow", and
// those of the neighbor list and of the radial basis.
void compute_local_descriptors_cpu(const cuda::StructureBatchView& batch,
                                   const cuda::LocalDescriptorParameters& parameters, std::int32_t kind, double* out,
                                   ControlHandle control);

// The LODE branch: every atom's expansion of the potentials of the atoms of
// each species in the reciprocal vectors of its structure's cell, into `out`
// (n_atoms rows of S^2 (max_radial + 1) (max_angular + 1)^2). `atom_species`
// holds each atom's species index. Polls the control before each structure
// (a cancelled structure is skipped, its rows stay 0) and reports each
// finished one; it neither resets the control nor throws CancelledError.
// Errors (std::invalid_argument): "species must not be empty", "local
// descriptor orders must be non-negative", "no LODE reciprocal vectors for
// the current cell and k_cutoff", "cell matrix is singular", "LODE exponent
// must be between 0 and 9", "local descriptor radial integral overflow".
void compute_lode_expansion_cpu(const cuda::StructureBatchView& batch,
                                const cuda::LocalDescriptorParameters& parameters,
                                const std::vector<std::int32_t>& atom_species, double* out, ControlHandle control);

// The LODE radial integrals depend on |k| and the basis only: each thread
// keeps them by |k| across structures and calls, while max_radial,
// max_angular and radial_radius stay the same. The cache holds at most
// lode_radial_cache_limit entries of (max_angular + 1) (max_radial + 1)
// values: as many as 32 MiB hold, at least 512 and at most 4096 entries; a
// full cache is emptied before the next insertion.
std::size_t lode_radial_cache_limit(std::int32_t max_radial, std::int32_t max_angular);
// Entries the calling thread's cache holds now.
std::size_t lode_radial_cache_size();

}  // namespace orbelix::host
