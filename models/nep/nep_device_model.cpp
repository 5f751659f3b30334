/*
 * Builds the single-precision device copy of a NEP model's descriptor tables. The constructor
 * checks every size and species against the kernel limits before any device call. It then selects
 * the context's device, narrows each double table to float and uploads it with a synchronous copy.
 * The host-side type_of_z lookup maps atomic numbers to model types, with -1 for atomic numbers
 * the model lacks, and is uploaded first. release frees the six buffers and is also what the
 * destructor runs.
 */
#include <cuda_runtime.h>

#include <stdexcept>

#include "models/nep/nep_device_model.h"

namespace orbelix::cuda {

namespace {

// Allocates exactly the vector's elements and copies them synchronously; an
// empty vector leaves the buffer empty. A failed copy frees the allocation
// before it raises with the same phrase.
template <typename T>
void upload_model_array(const std::vector<T>& values, DeviceBuffer<T>& slot, const char* phrase) {
    slot.upload_synchronous(values.data(), values.size(), phrase);
}

// Narrows each value to float, so the device tables carry single precision.
std::vector<float> to_float(const std::vector<double>& values) {
    return std::vector<float>(values.begin(), values.end());
}

// Inclusive at both ends: within(12, 0, 12) holds, so a limit constant itself is accepted.
bool within(std::int64_t value, std::int64_t low, std::int64_t high) {
    return value >= low && value <= high;
}

}  // namespace

CudaNepModel::CudaNepModel(const ExecutionContext& context, const NepDescriptorParameters& params)
    : version(params.version),
      n_types(params.n_types),
      n_max_radial(params.n_max_radial),
      n_max_angular(params.n_max_angular),
      basis_size_radial(params.basis_size_radial),
      basis_size_angular(params.basis_size_angular),
      l_max(params.l_max),
      num_L(params.num_L),
      dim(params.dim),
      rc_radial_max(params.rc_radial_max),
      rc_angular_max(params.rc_angular_max),
      flags(params.flags),
      type_of_z(kNepTypeLookupSize, -1) {
    // atomic_numbers must have exactly n_types entries, because the species loop below reads one
    // per type.
    if (n_types < 1 || dim < 1 || params.atomic_numbers.size() != static_cast<std::size_t>(n_types)) {
        throw std::invalid_argument("invalid NEP descriptor model dimensions");
    }
    if (!within(n_max_radial, 0, kNepMaxRadialN) || !within(n_max_angular, 0, kNepMaxAngularN) ||
        !within(basis_size_radial, 0, kNepMaxBasisSize) || !within(basis_size_angular, 0, kNepMaxBasisSize) ||
        !within(l_max, 0, kNepMaxLMax) || !within(num_L, 0, kNepMaxNumL)) {
        throw std::invalid_argument("unsupported NEP descriptor model dimensions");
    }
    // Exact: n_types may be as large as int32 allows.
    using u128 = unsigned __int128;
    const u128 pairs = static_cast<u128>(n_types) * static_cast<u128>(n_types);
    // For example, 2 types with n_max_radial 4 and basis_size_radial 8 give pairs 4 and radial 4 *
    // 5 * 9 = 180, which is the [pair][n][k] count.
    const u128 radial = pairs * static_cast<u128>(n_max_radial + 1) * static_cast<u128>(basis_size_radial + 1);
    const u128 angular = pairs * static_cast<u128>(n_max_angular + 1) * static_cast<u128>(basis_size_angular + 1);
    // angular_cutoffs is compared with radial_cutoffs, whose size is checked first, so both must
    // equal pairs.
    if (params.radial_cutoffs.size() != pairs || params.angular_cutoffs.size() != params.radial_cutoffs.size() ||
        params.radial_coefficients.size() != radial || params.angular_coefficients.size() != angular ||
        params.q_scalers.size() != static_cast<std::size_t>(dim)) {
        throw std::invalid_argument("incomplete NEP descriptor model parameters");
    }
    for (std::int32_t t = 0; t < n_types; ++t) {
        const std::int32_t z = params.atomic_numbers[static_cast<std::size_t>(t)];
        // Rejects z of 0 and any z past 118, which would fall outside the lookup. A repeated z
        // finds its slot already set from -1, so it is refused.
        if (z < 1 || z >= kNepTypeLookupSize || type_of_z[static_cast<std::size_t>(z)] != -1) {
            throw std::invalid_argument("invalid or duplicate NEP model species");
        }
        type_of_z[static_cast<std::size_t>(z)] = t;
    }

    // Done after all checks, so that invalid input never touches the device. Also done before the
    // uploads so the buffers are allocated on the context's device.
    select_device(context.device, "could not select the CUDA device");
    // A failure below destroys the buffers uploaded so far.
    upload_model_array(type_of_z, type_lookup, "could not upload NEP type lookup");
    upload_model_array(to_float(params.radial_cutoffs), radial_cutoffs, "could not upload NEP radial cutoffs");
    upload_model_array(to_float(params.angular_cutoffs), angular_cutoffs, "could not upload NEP angular cutoffs");
    upload_model_array(to_float(params.radial_coefficients), radial_coefficients,
                       "could not upload NEP radial coefficients");
    upload_model_array(to_float(params.angular_coefficients), angular_coefficients,
                       "could not upload NEP angular coefficients");
    upload_model_array(to_float(params.q_scalers), q_scalers, "could not upload NEP q scalers");
    // The kernels run on the context's stream, which is not ordered after
    // the copies.
    finish_synchronous_uploads("could not upload NEP model");
}

// Each buffer is released in turn, and the pending CUDA error is then cleared.
void CudaNepModel::release() noexcept {
    type_lookup.release();
    radial_cutoffs.release();
    angular_cutoffs.release();
    radial_coefficients.release();
    angular_coefficients.release();
    q_scalers.release();
    clear_cuda_error();
}

}  // namespace orbelix::cuda
