#include "descriptors/rotational/rotational_cache.h"

#include <utility>

#include "descriptors/rotational/clebsch_gordan_tables.h"
#include "runtime/cuda_check.h"

namespace orbelix::cuda {

BispectrumDeviceTables RotationalCache::get_bispectrum_tables(ExecutionContext& context, std::int32_t J,
                                                              std::int32_t diagonal, bool is_lbispectrum) {
    if (valid && J == j_key && diagonal == diagonal_key && is_lbispectrum == lbispectrum_key) {
        return tables_;
    }
    const BispectrumCoupling coupling = build_bispectrum_coupling(J, diagonal, is_lbispectrum);
    BispectrumTables host = flatten_bispectrum_coupling(coupling);
    release_tables();
    // The copies read host_, which stays until the device tables are
    // released: they may still be queued when this returns.
    host_ = std::move(host);
    device_.emplace(context.stream);
    BispectrumDeviceTables tables = upload_set(*device_, host_, kBispectrumTables);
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
    // Drains the stream before it frees anything; only then may the host
    // tables go.
    device_.reset();
    host_ = BispectrumTables{};
    clear_cuda_error();
}

}  // namespace orbelix::cuda
