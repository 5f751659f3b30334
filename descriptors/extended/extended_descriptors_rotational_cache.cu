#include "descriptors/extended/extended_descriptors_rotational_cache.h"

#include <cuda_runtime.h>

#include "runtime/cuda_check.h"

namespace orbelix::cuda {

namespace {

template <typename T>
void free_table(T*& pointer) noexcept {
    if (pointer != nullptr) {
        (void)cudaFree(pointer);
        pointer = nullptr;
    }
}

}  // namespace

RotationalCache::RotationalCache() : state_(std::make_unique<RotationalCacheState>()) {}

RotationalCache::~RotationalCache() {
    release_tables();
}

void RotationalCache::release_tables() noexcept {
    if (!state_) {
        return;
    }
    RotationalCacheState& s = *state_;
    s.valid = false;
    free_table(s.z_offsets);
    free_table(s.inner_offsets);
    free_table(s.outer_coefficients);
    free_table(s.first_indices);
    free_table(s.second_indices);
    free_table(s.cg_coefficients);
    free_table(s.projection_offsets);
    free_table(s.projection_u_indices);
    free_table(s.projection_z_indices);
    free_table(s.projection_scales);
    clear_cuda_error();
}

}  // namespace orbelix::cuda
