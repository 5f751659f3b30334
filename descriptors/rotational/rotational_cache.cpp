#include "descriptors/rotational/rotational_cache.h"

namespace orbelix::cuda {

void RotationalCache::release_tables() noexcept {
    valid = false;
    z_offsets.release();
    inner_offsets.release();
    outer_coefficients.release();
    first_indices.release();
    second_indices.release();
    cg_coefficients.release();
    projection_offsets.release();
    projection_u_indices.release();
    projection_z_indices.release();
    projection_scales.release();
    clear_cuda_error();
}

}  // namespace orbelix::cuda
