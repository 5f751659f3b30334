// "MTP": the engine is chosen on every compute call by the configuration's
// "_cuda_payload": a payload holding "model_parameters" is an MLIP-4
// evaluator program, one holding "alpha_index_basic" an MLIP-2 payload, and
// anything else (no payload, None, or neither key) leaves the descriptor to
// the generic moment engine, which reads plain configuration keys.
//
// Every payload is read in full before it is checked, and checked in full
// before the graph is built or any device memory is taken; besides the
// consistency rules of each format, the checks bound every index the kernels
// follow to its table and every power they multiply out, and refuse tables
// and radial settings that would make the rows non-finite.
#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "backend/config_readers.h"
#include "backend/descriptor.h"
#include "descriptors/mtp/mtp.h"
#include "math/checked.h"

namespace orbelix::cuda::families::mtp {

namespace {

// The payload as a dict: a dict as it is, anything else through dict(),
// whose errors propagate.
py::dict as_payload(const py::object& value) {
    return py::dict(value);
}

// The radial basis sizes and the distance range, under the keys both payload
// formats share; two readers, since MLIP-2 reads its moment count between
// them and the order of the reads sets the first error a payload gets.
template <typename Params>
void read_radial_sizes(const py::dict& payload, Params& p) {
    p.basis_size = read_required<std::int32_t>(payload, "radial_basis_size");
    p.funcs_count = read_required<std::int32_t>(payload, "radial_funcs_count");
}

template <typename Params>
void read_radial_range(const py::dict& payload, Params& p) {
    p.min_dist = read_required<double>(payload, "radial_min_dist");
    p.max_dist = read_required<double>(payload, "radial_max_dist");
}

// ---------------------------------------------------------------- MLIP-4

Mlip4Params read_mlip4(const py::dict& config) {
    const py::dict payload = read_prepared_payload(config, "MLIP-4 MTP CUDA backend requires its evaluator payload");
    Mlip4Params p;
    p.species = read_species(config);
    const auto model_species = read_required<std::vector<std::int32_t>>(payload, "model_species");
    p.model_parameters = read_numeric_array(payload, "model_parameters");
    p.radial_recursive = read_numeric_array(payload, "radial_recursive");
    p.radial_vdw_params = read_numeric_array(payload, "radial_vdw_params");
    p.moments = read_required<std::vector<std::int32_t>>(payload, "moments");
    p.eval_kinds = read_required<std::vector<std::int32_t>>(payload, "eval_kinds");
    p.eval_linear_ids = read_required<std::vector<std::int32_t>>(payload, "eval_linear_ids");
    p.eval_linear_coefficients = read_numeric_array(payload, "eval_linear_coefficients");
    p.eval_product_offsets = read_required<std::vector<std::int64_t>>(payload, "eval_product_offsets");
    p.eval_product_left = read_required<std::vector<std::int32_t>>(payload, "eval_product_left");
    p.eval_product_right = read_required<std::vector<std::int32_t>>(payload, "eval_product_right");
    p.eval_product_coefficients = read_numeric_array(payload, "eval_product_coefficients");
    p.scalar_output_ids = read_required<std::vector<std::int32_t>>(payload, "scalar_output_ids");
    p.feature_count = read_feature_count(config, 0);
    p.radial_kind = read_required<std::int32_t>(payload, "radial_kind");
    read_radial_sizes(payload, p);
    read_radial_range(payload, p);
    p.scaling = read_required<double>(payload, "radial_scaling");
    p.zeroth = read_required<double>(payload, "radial_zeroth");
    p.exp_ratio = read_required<double>(payload, "radial_exp_ratio");
    p.maxdist_sq = read_required<double>(payload, "radial_maxdist_sq");
    p.maxdist_sq_minus_eps = read_required<double>(payload, "radial_maxdist_sq_minus_eps");

    p.check(static_cast<std::int64_t>(model_species.size()));
    return p;
}

// ---------------------------------------------------------------- MLIP-2

Mlip2Params read_mlip2(const py::dict& config) {
    const py::dict payload = as_payload(py::object(config["_cuda_payload"]));
    Mlip2Params p;
    p.species = read_species(config);
    p.radial_coefficients = read_numeric_array(payload, "radial_coefficients");
    p.basic = read_required<std::vector<std::int32_t>>(payload, "alpha_index_basic");
    p.times = read_required<std::vector<std::int32_t>>(payload, "alpha_index_times");
    p.mapping = read_required<std::vector<std::int32_t>>(payload, "alpha_moment_mapping");
    const auto species_count = read_required<std::int32_t>(payload, "species_count");
    read_radial_sizes(payload, p);
    p.moments_count = read_required<std::int32_t>(payload, "alpha_moments_count");
    read_radial_range(payload, p);
    p.scaling = read_required<double>(payload, "scaling");
    p.repulsive = read_string(payload, "radial_basis_type", "RBChebyshev") == "RBChebyshev_repuls";
    p.feature_count = read_feature_count(config, 0);

    p.check(species_count);
    return p;
}

// ---------------------------------------------------------------- generic

GenericMomentParams read_generic(const py::dict& config, const std::string& name) {
    GenericMomentParams p;
    p.species = read_required_species(config, name);
    p.basis_size = read_int(config, "radial_basis_size", 4);
    const std::int32_t funcs_count = read_int(config, "radial_funcs_count", 1);
    p.max_rank = read_int(config, "max_rank", 2);
    p.min_dist = read_double(config, "min_dist", 0.0);
    const double r_cut = read_double(config, "r_cut", 5.0);
    p.max_dist = read_double(config, "max_dist", r_cut);
    check_generic_basis_sizes(p.basis_size, funcs_count);
    const auto S = static_cast<std::int64_t>(p.species.size());
    const std::int64_t C = saturating_product(saturating_product(S, funcs_count), p.basis_size);
    // The layout count matters only for a layout the checks below accept.
    const bool sane_layout = C <= kGenericMaxChannels && p.max_rank >= 0 && p.max_rank <= kGenericMaxRank;
    p.feature_count = read_feature_count(config, sane_layout ? generic_layout_count(C, p.max_rank) : 0);
    p.check(C);
    for (std::int32_t s = 0; s < S; ++s) {
        for (std::int32_t f = 0; f < funcs_count; ++f) {
            for (std::int32_t k = 0; k < p.basis_size; ++k) {
                p.channel_species.push_back(s);
                p.channel_indices.push_back(f * p.basis_size + k);
            }
        }
    }
    return p;
}

// The engine of this call, by the keys of the payload.
HostOutput compute_mtp(ComputeCall& call) {
    const py::dict& config = call.config;
    const py::object value = lookup_key(config, "_cuda_payload");
    if (!value.is_none()) {
        const py::dict payload = as_payload(value);
        if (payload.contains("model_parameters")) {
            const Mlip4Params params = read_mlip4(config);
            DeviceCall device = call.device();
            return compute_mtp_mlip4(device, params);
        }
        if (payload.contains("alpha_index_basic")) {
            const Mlip2Params params = read_mlip2(config);
            DeviceCall device = call.device();
            return compute_mtp_mlip2(device, params);
        }
    }
    const GenericMomentParams params = read_generic(config, call.name);
    DeviceCall device = call.device();
    return compute_generic_moments(device, params);
}

}  // namespace

std::unique_ptr<Descriptor> make(std::int32_t /*variant*/, const std::string& /*name*/, const py::dict& config) {
    return make_extended(config, compute_mtp);
}

}  // namespace orbelix::cuda::families::mtp
