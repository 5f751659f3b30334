/*
 * Computes NEP descriptors on the host. The calculator's compute takes a mutex and forwards any
 * non-empty batch to compute_nep_descriptors_cpu. That function maps atomic numbers to model
 * types, builds neighbor lists at the larger of the radial and angular cutoffs, and writes dim
 * doubles per atom through compute_nep_atom_cpu. The per-atom routine accumulates radial sums and
 * angular component sums in a NepAtomScratch, reduces the angular sums to blocks, and scales every
 * value by its q_scaler. One scratch is reused for all atoms and zeroed at the start of each atom.
 */
#include "host/nep_calculator.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>

#include "models/nep/nep_calculator.h"
#include "models/nep/nep_definition.h"

namespace orbelix {

void NepCalculator::compute(const cuda::StructureBatchView& batch, double* out, ComputeControl* control) {
    if (closed()) {
        throw std::runtime_error("NEP calculator is closed");
    }
    // Serialises concurrent compute calls on one calculator.
    const std::lock_guard<std::mutex> lock(compute_mutex_);
    // An empty batch returns without writing out or touching the control.
    if (batch.n_atoms != 0) {
        host::compute_nep_descriptors_cpu(batch, *model_, num_threads_, out, control);
    }
}

namespace host {

// The basis buffer takes the larger of the two basis sizes plus one, so the radial and angular
// bases can share it in turn.
NepAtomScratch::NepAtomScratch(const NepModel& model)
    : radial_sums(static_cast<std::size_t>(model.n_max_radial) + 1),
      angular_sums(static_cast<std::size_t>(nep::kAngularComponents) * (static_cast<std::size_t>(model.n_max_angular) + 1)),
      blocks(static_cast<std::size_t>(model.num_L) * (static_cast<std::size_t>(model.n_max_angular) + 1)),
      basis(static_cast<std::size_t>(std::max(model.basis_size_radial, model.basis_size_angular)) + 1),
      components(nep::kAngularComponents),
      channels(static_cast<std::size_t>(model.n_max_angular) + 1) {}

void nep_radial_functions(std::int32_t basis_size, double* out, double rc, double r) {
    nep::radial_basis(r, rc, basis_size, out);
}

void compute_nep_atom_cpu(const NepModel& model, std::int32_t centre_type, const HostNeighborView& view,
                          const std::int32_t* types, NepAtomScratch& scratch, double* out) {
    const std::int32_t T = model.n_types;
    const std::int64_t n_radial = model.n_max_radial + 1;
    const std::int64_t n_angular = model.n_max_angular + 1;
    const std::int64_t k_radial = model.basis_size_radial + 1;
    const std::int64_t k_angular = model.basis_size_angular + 1;
    std::fill(scratch.radial_sums.begin(), scratch.radial_sums.end(), 0.0);
    std::fill(scratch.angular_sums.begin(), scratch.angular_sums.end(), 0.0);
    std::fill(scratch.blocks.begin(), scratch.blocks.end(), 0.0);
    double* phi = scratch.basis.data();
    for (std::int64_t k = 0; k < view.count; ++k) {
        const double d2 = view.distances[k];
        // Skips the own pair and any non-positive squared distance, where r would be 0 and the
        // inverse below infinite.
        if (!(d2 > 0.0)) {
            continue;
        }
        // Row-major index over (centre type, neighbor type), e.g. T 3, centre 1, neighbor 2 gives
        // 5; it selects the cutoffs and coefficient blocks of that pair.
        const std::int64_t pair = static_cast<std::int64_t>(centre_type) * T + types[view.neighbors[k]];
        const double r = std::sqrt(d2);
        // Each pair type has its own cutoff, which can be below the list cutoff; neighbors beyond
        // it add nothing to the radial sums.
        if (r < model.radial_cutoffs[pair]) {
            nep::radial_basis(r, model.radial_cutoffs[pair], model.basis_size_radial, phi);
            const double* c = model.radial_coefficients.data() + pair * n_radial * k_radial;
            for (std::int64_t n = 0; n < n_radial; ++n) {
                double q = 0.0;
                for (std::int64_t b = 0; b < k_radial; ++b) {
                    q += c[n * k_radial + b] * phi[b];
                }
                scratch.radial_sums[n] += q;
            }
        }
        // phi is overwritten here with the angular basis, which is safe because this neighbor's
        // radial sums are already done.
        if (model.l_max > 0 && r < model.angular_cutoffs[pair]) {
            nep::radial_basis(r, model.angular_cutoffs[pair], model.basis_size_angular, phi);
            const double inverse = 1.0 / r;
            const double* d = view.vectors + 3 * k;
            double* y = scratch.components.data();
            nep::angular_components(model.l_max, d[0] * inverse, d[1] * inverse, d[2] * inverse, y);
            // Only the first (l_max + 1)^2 - 1 components are accumulated, e.g. 24 for l_max 4;
            // the rest of each kAngularComponents slot stays zero.
            const std::int64_t used = static_cast<std::int64_t>(model.l_max + 1) * (model.l_max + 1) - 1;
            const double* c = model.angular_coefficients.data() + pair * n_angular * k_angular;
            for (std::int64_t n = 0; n < n_angular; ++n) {
                double g = 0.0;
                for (std::int64_t b = 0; b < k_angular; ++b) {
                    g += c[n * k_angular + b] * phi[b];
                }
                double* s = scratch.angular_sums.data() + n * nep::kAngularComponents;
                for (std::int64_t component = 0; component < used; ++component) {
                    s[component] += g * y[component];
                }
            }
        }
    }
    // Blocks are stored block-major, blocks[block * n_angular + n], which is the order in which
    // they are copied out below.
    for (std::int64_t n = 0; n < n_angular; ++n) {
        const double* s = scratch.angular_sums.data() + n * nep::kAngularComponents;
        nep::for_each_angular_block(model.l_max, model.flags.data(), s,
                                    [&](int block, double value) { scratch.blocks[block * n_angular + n] = value; });
    }
    // The output row is the n_radial radial values followed by num_L * n_angular angular values,
    // each scaled by the q_scaler at the same position.
    for (std::int64_t n = 0; n < n_radial; ++n) {
        out[n] = scratch.radial_sums[n] * model.q_scalers[n];
    }
    const std::int64_t angular_count = static_cast<std::int64_t>(model.num_L) * n_angular;
    for (std::int64_t c = 0; c < angular_count; ++c) {
        out[n_radial + c] = scratch.blocks[c] * model.q_scalers[n_radial + c];
    }
}

namespace {

// The batch view of structure s alone (offsets 0 and its atom count).
struct StructureView {
    std::int64_t offsets[2];
    cuda::StructureBatchView view;

    // view.offsets points into this object's own array, so a copy of the struct would still point
    // at the source's offsets.
    StructureView(const cuda::StructureBatchView& batch, std::int64_t s) {
        const std::int64_t first = batch.offsets[s];
        offsets[0] = 0;
        offsets[1] = batch.offsets[s + 1] - first;
        view.numbers = batch.numbers + first;
        view.positions = batch.positions + 3 * first;
        view.cells = batch.cells + 9 * s;
        view.pbc = batch.pbc + 3 * s;
        view.offsets = offsets;
        view.n_structures = 1;
        view.n_atoms = offsets[1];
    }
};

}  // namespace

void compute_nep_descriptors_cpu(const cuda::StructureBatchView& batch, const NepModel& model,
                                 std::int32_t num_threads, double* out, ControlHandle control) {
    reset_control(control, batch.n_structures);
    std::vector<std::int32_t> types(static_cast<std::size_t>(batch.n_atoms));
    // An unknown element throws before any list is built or any output is written.
    for (std::int64_t atom = 0; atom < batch.n_atoms; ++atom) {
        const auto found = model.type_of_z.find(batch.numbers[atom]);
        if (found == model.type_of_z.end()) {
            throw std::invalid_argument("structure contains an element not present in the NEP model: " +
                                        std::to_string(batch.numbers[atom]));
        }
        types[atom] = found->second;
    }
    // One list at the larger cutoff serves both channels; the per-pair cutoffs trim it further.
    const double cutoff = std::max(model.rc_radial_max, model.rc_angular_max);
    const std::int64_t dim = model.dim;
    NepAtomScratch scratch(model);

    // A single structure (or an empty batch) with threading asked for builds one list for the
    // whole batch using num_threads, then evaluates the atoms serially.
    if (num_threads != 1 && batch.n_structures < 2) {
        HostNeighborList list;
        build_host_neighbor_list(list, batch, control, num_threads, true, false, cutoff, false);
        for (std::int64_t atom = 0; atom < batch.n_atoms; ++atom) {
            if (cancel_requested(control)) {
                break;
            }
            compute_nep_atom_cpu(model, types[atom], atom_neighbors(list, atom), types.data(), scratch,
                                 out + atom * dim);
        }
        // This path marks a single completion for the batch, which matches the reset count when
        // there is one structure.
        if (control != nullptr && !control->cancelled()) {
            control->mark_completed();
        }
        throw_if_cancelled(control);
        return;
    }

    // Structure by structure; with more than one thread asked for, a failed
    // list ends the loop and is raised after it.
    std::exception_ptr failure;
    for (std::int64_t s = 0; s < batch.n_structures; ++s) {
        if (cancel_requested(control)) {
            break;
        }
        const std::int64_t first = batch.offsets[s];
        // An empty structure builds no list but is still marked completed below.
        if (batch.offsets[s + 1] > first) {
            const StructureView one(batch, s);
            HostNeighborList list;
            if (num_threads == 1) {
                build_host_neighbor_list(list, one.view, control, 1, true, false, cutoff, false);
            } else {
                try {
                    build_host_neighbor_list(list, one.view, control, 1, true, false, cutoff, false);
                } catch (...) {
                    // Breaking here leaves this and the later structures unwritten and unmarked
                    // before the rethrow.
                    failure = std::current_exception();
                    break;
                }
            }
            for (std::int64_t k = 0; k < one.view.n_atoms; ++k) {
                // The list is built over the one-structure view, so neighbor indices are local to
                // it; types is therefore offset by first and atoms are indexed by k.
                compute_nep_atom_cpu(model, types[first + k], atom_neighbors(list, k), types.data() + first, scratch,
                                     out + (first + k) * dim);
            }
        }
        if (control != nullptr && !control->cancelled()) {
            control->mark_completed();
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    throw_if_cancelled(control);
}

}  // namespace host
}  // namespace orbelix
