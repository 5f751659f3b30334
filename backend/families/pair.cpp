// "SphericalExpansionByPair".
#include "backend/config_readers.h"
#include "backend/descriptor.h"
#include "descriptors/pair/pair_expansion.h"

namespace orbelix::cuda::families::pair {

namespace {

// Defaults are max_angular 4, max_radial 6, density_width 0.3 and cutoff 6.0. All four are read
// before the single check, so a cast error on a later key comes before any range error.
PairExpansionParams read_params(const ComputeCall& call) {
    PairExpansionParams params;
    params.max_angular = read_int(call.config, "max_angular", 4);
    params.max_radial = read_int(call.config, "max_radial", 6);
    params.density_width = read_double(call.config, "density_width", 0.3);
    params.cutoff = read_double(call.config, "cutoff", 6.0);
    params.check();
    return params;
}

}  // namespace

// This family has no variant, and read_params takes only the call.
std::unique_ptr<Descriptor> make(std::int32_t /*variant*/, const std::string& /*name*/, const py::dict& config) {
    return make_extended(config, read_params, compute_spherical_expansion_by_pair);
}

}  // namespace orbelix::cuda::families::pair
