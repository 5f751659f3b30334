// "ACE": the configuration and the generated basis payload under
// "_cuda_payload", read in full and checked before the graph is built or any
// device memory is taken. Besides the consistency of the payload's tables,
// the checks bound every index the kernel follows to its table and refuse
// radial parameters and tables that would give non-finite rows.
#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "backend/config_readers.h"
#include "backend/descriptor.h"
#include "descriptors/ace/ace.h"

namespace orbelix::cuda::families::ace {

namespace {

AceParams read_params(const ComputeCall& call) {
    const py::dict& config = call.config;
    const py::dict payload = read_prepared_payload(config, "ACE CUDA backend requires its generated basis payload");
    AceParams p;
    p.species = read_species(config);
    p.base_species = read_required<std::vector<std::int32_t>>(payload, "base_species");
    p.base_radial = read_required<std::vector<std::int32_t>>(payload, "base_radial");
    p.base_angular = read_required<std::vector<std::int32_t>>(payload, "base_angular");
    p.base_magnetic = read_required<std::vector<std::int32_t>>(payload, "base_magnetic");
    p.radial_a = read_numeric_array(payload, "radial_a");
    p.radial_b = read_numeric_array(payload, "radial_b");
    p.radial_c = read_numeric_array(payload, "radial_c");
    p.center_feature_offsets = read_required<std::vector<std::int64_t>>(payload, "center_feature_offsets");
    p.feature_term_offsets = read_required<std::vector<std::int64_t>>(payload, "feature_term_offsets");
    p.term_channel_offsets = read_required<std::vector<std::int64_t>>(payload, "term_channel_offsets");
    p.term_channels = read_required<std::vector<std::int32_t>>(payload, "term_channels");
    p.term_coefficients = read_numeric_array(payload, "term_coefficients");
    const std::int64_t n_max = payload.contains("max_radial") ? read_required<std::int32_t>(payload, "max_radial")
                                                              : static_cast<std::int64_t>(p.radial_a.size());
    p.max_angular = payload.contains("max_angular") ? read_required<std::int32_t>(payload, "max_angular")
                                                    : read_int(config, "N", 3);
    const py::dict trans = read_object(config, "trans");
    p.trans_a = read_double(trans, "a", 1.0);
    p.trans_p = read_double(trans, "p", 2.0);
    p.r0 = read_double(config, "r0", 2.5);
    p.rcut = read_double(config, "rcut", 5.0);
    p.feature_count = read_feature_count(config, 0);

    p.check(n_max);
    p.max_radial = static_cast<std::int32_t>(n_max);
    // The envelope window matters only when something is computed.
    if (call.view.n_atoms > 0) {
        p.p_right = read_required<std::int32_t>(payload, "radial_p_right");
        p.p_left = read_required<std::int32_t>(payload, "radial_p_left");
        p.t_right = read_required<double>(payload, "radial_t_right");
        p.t_left = read_required<double>(payload, "radial_t_left");
        p.check_envelope();
    }
    return p;
}

}  // namespace

std::unique_ptr<Descriptor> make(std::int32_t /*variant*/, const std::string& /*name*/, const py::dict& config) {
    return make_extended(config, read_params, compute_ace);
}

}  // namespace orbelix::cuda::families::ace
