// Host NEP descriptors: the definition of models/nep/nep_definition.h in
// double precision over the host neighbor list (periodic images from the
// list, no replication), with progress and cancellation. NepCalculator's
// compute (models/nep/nep_calculator.h) runs compute_nep_descriptors_cpu.
#pragma once

#include <cstdint>
#include <vector>

#include "host/compute_control.h"
#include "host/neighbor_list.h"
#include "models/nep/nep_model.h"
#include "runtime/structure_batch.h"

namespace orbelix::host {

// Rows of every atom of the batch (n_atoms x model.dim, batch order) into
// `out`. Resets the control with the structure count; num_threads 1 builds
// and evaluates structure by structure (one progress mark each), any other
// value builds one list for a batch of at most one structure (a mark at the
// end) or works structure by structure for larger batches. Throws
// CancelledError at the end when asked to stop; rows of atoms not evaluated
// are left as they were.
// Errors: std::invalid_argument "structure contains an element not present in
// the NEP model: <Z>" (after the reset, before any list), and those of
// build_host_neighbor_list.
void compute_nep_descriptors_cpu(const cuda::StructureBatchView& batch, const NepModel& model,
                                 std::int32_t num_threads, double* out, ControlHandle control);

// Scratch of compute_nep_atom_cpu, reused for every atom.
struct NepAtomScratch {
    std::vector<double> radial_sums;   // n_max_radial + 1
    std::vector<double> angular_sums;  // 80 per channel, n_max_angular + 1 channels
    std::vector<double> blocks;        // num_L (n_max_angular + 1), block-major
    std::vector<double> basis;         // larger basis size + 1
    std::vector<double> components;    // 80
    std::vector<double> channels;      // n_max_angular + 1
    explicit NepAtomScratch(const NepModel& model);
};

// Row `out` (dim values) of a centre atom of type `centre_type` from its
// neighbor view; `types` is indexed by the view's neighbor indices. Entries
// with a squared distance of 0 or less (the own pair) add nothing.
void compute_nep_atom_cpu(const NepModel& model, std::int32_t centre_type, const HostNeighborView& view,
                          const std::int32_t* types, NepAtomScratch& scratch, double* out);

// phi_0 .. phi_basis_size of the NEP radial basis at distance r for cutoff
// rc into `out` (basis_size + 1 values); r is not checked against 0 or rc.
void nep_radial_functions(std::int32_t basis_size, double* out, double rc, double r);

}  // namespace orbelix::host
