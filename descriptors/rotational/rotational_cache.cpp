#include "descriptors/rotational/rotational_cache.h"

#include <cuda_runtime.h>

#include <utility>
#include <vector>

#include "descriptors/rotational/clebsch_gordan_tables.h"
#include "runtime/cuda_check.h"

namespace orbelix::cuda {

BispectrumDeviceTables RotationalCache::get_bispectrum_tables(ExecutionContext& context, std::int32_t J,
                                                              std::int32_t diagonal, bool is_lbispectrum) {
    if (valid && J == j_key && diagonal == diagonal_key && is_lbispectrum == lbispectrum_key) {
        return tables_;
    }
    const BispectrumCoupling coupling = build_bispectrum_coupling(J, diagonal, is_lbispectrum);
    const BispectrumTables host = flatten_bispectrum_coupling(coupling);
    release_tables();
    const cudaStream_t stream = context.stream;
    // Exactly the host array's bytes, then the copy on the stream; nothing
    // for an empty array.
    BispectrumDeviceTables tables = upload_set_with(host, kBispectrumTables, [&](const auto& array, const char* phrase) {
        using T = typename std::decay_t<decltype(array)>::value_type;
        if (array.empty()) {
            return static_cast<const T*>(nullptr);
        }
        arrays_.reserve(arrays_.size() + 1);  // so that keeping the array cannot fail
        DeviceBuffer<unsigned char> buffer;
        buffer.allocate(array.size() * sizeof(T), phrase);
        T* data = reinterpret_cast<T*>(buffer.data());
        arrays_.push_back(std::move(buffer));
        check_cuda(cudaMemcpyAsync(data, array.data(), array.size() * sizeof(T), cudaMemcpyHostToDevice, stream),
                   phrase);
        return static_cast<const T*>(data);
    });
    j_key = J;
    diagonal_key = diagonal;
    lbispectrum_key = is_lbispectrum;
    feature_count = static_cast<std::int64_t>(coupling.triples.size());
    tables.feature_count = feature_count;
    tables_ = tables;
    valid = true;
    return tables_;
}

void RotationalCache::release_tables() noexcept {
    valid = false;
    tables_ = BispectrumDeviceTables{};
    for (DeviceBuffer<unsigned char>& array : arrays_) {
        array.release();
    }
    arrays_.clear();
    clear_cuda_error();
}

}  // namespace orbelix::cuda
