/*
 * Loads a NEP model by path and digest, keeps the shared reference, and checks the thread count
 * afterwards, so loader errors come before a thread-count error. descriptor_parameters reads the
 * held model and copies its descriptor fields into a plain record.
 */
#include "models/nep/nep_calculator.h"

#include <stdexcept>

namespace orbelix {

NepCalculator::NepCalculator(const NepCalculatorOptions& options)
    : model_(load_nep_model(options.model_path, options.model_digest)), num_threads_(options.num_threads) {
    // A bad file is reported before a bad thread count; the model reference
    // goes with the half-built calculator.
    if (num_threads_ < 0) {
        // Zero passes this check; per the options it selects the default host thread count.
        throw std::invalid_argument("NEP num_threads must be non-negative");
    }
}

NepDescriptorParameters NepCalculator::descriptor_parameters() const {
    const NepModel& m = *model_;
    NepDescriptorParameters p;
    p.version = m.version;
    p.n_types = m.n_types;
    p.n_max_radial = m.n_max_radial;
    p.n_max_angular = m.n_max_angular;
    p.basis_size_radial = m.basis_size_radial;
    p.basis_size_angular = m.basis_size_angular;
    p.l_max = m.l_max;
    p.num_L = m.num_L;
    p.flags = m.flags;
    p.dim = m.dim;
    p.rc_radial_max = m.rc_radial_max;
    p.rc_angular_max = m.rc_angular_max;
    p.atomic_numbers = m.atomic_numbers;
    p.radial_cutoffs = m.radial_cutoffs;
    p.angular_cutoffs = m.angular_cutoffs;
    // These vector assignments copy the data, so the returned record holds its own copies apart
    // from the model.
    p.radial_coefficients = m.radial_coefficients;
    p.angular_coefficients = m.angular_coefficients;
    p.q_scalers = m.q_scalers;
    return p;
}

}  // namespace orbelix
