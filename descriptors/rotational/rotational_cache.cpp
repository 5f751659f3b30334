#include "descriptors/rotational/rotational_cache.h"

#include <cuda_runtime.h>

#include <vector>

#include "descriptors/rotational/clebsch_gordan_tables.h"
#include "descriptors/rotational/coupling_upload_messages.h"
#include "runtime/cuda_check.h"

namespace orbelix::cuda {

namespace {

// Exactly host.size() elements into the empty buffer, then the copy on the
// stream; nothing for an empty array.
template <typename T>
void upload_table(DeviceBuffer<T>& buffer, const std::vector<T>& host, cudaStream_t stream, const char* phrase) {
    if (host.empty()) {
        return;
    }
    buffer.allocate(host.size(), phrase);
    check_cuda(cudaMemcpyAsync(buffer.data(), host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice, stream),
               phrase);
}

}  // namespace

BispectrumDeviceTables RotationalCache::stored() const {
    BispectrumDeviceTables tables;
    tables.z_offsets = z_offsets.data();
    tables.inner_offsets = inner_offsets.data();
    tables.outer_coefficients = outer_coefficients.data();
    tables.first_indices = first_indices.data();
    tables.second_indices = second_indices.data();
    tables.cg_coefficients = cg_coefficients.data();
    tables.projection_offsets = projection_offsets.data();
    tables.projection_u_indices = projection_u_indices.data();
    tables.projection_z_indices = projection_z_indices.data();
    tables.projection_scales = projection_scales.data();
    tables.feature_count = feature_count;
    return tables;
}

BispectrumDeviceTables RotationalCache::get_bispectrum_tables(ExecutionContext& context, std::int32_t J,
                                                              std::int32_t diagonal, bool is_lbispectrum) {
    if (valid && J == j_key && diagonal == diagonal_key && is_lbispectrum == lbispectrum_key) {
        return stored();
    }
    const BispectrumCoupling coupling = build_bispectrum_coupling(J, diagonal, is_lbispectrum);
    const BispectrumTables host = flatten_bispectrum_coupling(coupling);
    release_tables();
    const cudaStream_t stream = context.stream;
    upload_table(z_offsets, host.z_offsets, stream, kBispectrumPhrases[0]);
    upload_table(inner_offsets, host.inner_offsets, stream, kBispectrumPhrases[1]);
    upload_table(outer_coefficients, host.outer_coefficients, stream, kBispectrumPhrases[2]);
    upload_table(first_indices, host.first_indices, stream, kBispectrumPhrases[3]);
    upload_table(second_indices, host.second_indices, stream, kBispectrumPhrases[4]);
    upload_table(cg_coefficients, host.cg_coefficients, stream, kBispectrumPhrases[5]);
    upload_table(projection_offsets, host.projection_offsets, stream, kBispectrumPhrases[6]);
    upload_table(projection_u_indices, host.projection_u_indices, stream, kBispectrumPhrases[7]);
    upload_table(projection_z_indices, host.projection_z_indices, stream, kBispectrumPhrases[8]);
    upload_table(projection_scales, host.projection_scales, stream, kBispectrumPhrases[9]);
    j_key = J;
    diagonal_key = diagonal;
    lbispectrum_key = is_lbispectrum;
    feature_count = static_cast<std::int64_t>(coupling.triples.size());
    valid = true;
    return stored();
}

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
