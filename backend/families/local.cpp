// "SphericalExpansion", "SoapRadialSpectrum" and "SoapPowerSpectrum".
#include <stdexcept>
#include <vector>

#include "backend/config_readers.h"
#include "backend/control_protocol.h"
#include "backend/descriptor.h"
#include "backend/result_builders.h"
#include "descriptors/local/local_parameters.h"
#include "descriptors/local/local_pipeline.h"
#include "graphs/graph_request.h"
#include "math/checked.h"

namespace orbelix::cuda::families::local {

namespace {

// The count of the construction-time orders, without the pipeline's
// parameter checks.
std::int64_t construction_feature_count(std::int32_t kind, const std::string& name, const py::dict& config) {
    // Only the three orders are read, not cutoff or density width, so the count is known at
    // construction without touching a device.
    const LocalOrders orders = read_local_orders(config);
    if (orders.species_count == 0) {
        throw std::invalid_argument("species must not be empty");
    }
    if (orders.max_radial < 0 || orders.max_angular < 0) {
        throw std::invalid_argument("local descriptor orders must be non-negative");
    }
    // The +1 turns maximum orders into channel counts: max_radial 6 and max_angular 4 pass 7
    // radial and 5 angular channels.
    const std::int64_t count = checked_local_feature_count(kind, static_cast<std::int64_t>(orders.species_count),
                                                           static_cast<std::int64_t>(orders.max_radial) + 1,
                                                           static_cast<std::int64_t>(orders.max_angular) + 1);
    require_feature_columns(count, name);
    return count;
}

class LocalDescriptor final : public Descriptor {
public:
    LocalDescriptor(std::int32_t kind, const std::string& name, const py::dict& config)
        : kind_(kind), features_(construction_feature_count(kind, name, config)) {}

    std::int64_t features() const override { return features_; }

    py::dict compute(ComputeCall& call) override {
        // The upload comes before the configuration is read, so a bad parameter raises only after
        // the batch is on the device.
        call.upload_batch();
        // The configuration as it stands at this call.
        LocalDescriptorParameters parameters;
        parameters.species = read_species(call.config);
        parameters.cutoff = read_double(call.config, "cutoff", 6.0);
        parameters.density_width = read_double(call.config, "density_width", 0.3);
        parameters.max_radial = read_int(call.config, "max_radial", 6);
        parameters.max_angular = read_int(call.config, "max_angular", 4);
        // Validates the parameters; this count, not the backend's, sizes the result.
        const std::int64_t features = parameters.features_per_atom(kind_);
        require_feature_columns(features, call.name);
        // Cancellation is checked after validation and before the lock is released for the device
        // work.
        throw_if_cancelled(call.control);

        HostOutput output;
        {
            // Every parameter is already copied into C++ values, so nothing inside this block
            // touches a Python object while the lock is released.
            py::gil_scoped_release release;
            build_neighbor_graph(call.graph, call.context, call.batch, call.view,
                                 canonical_graph_request(parameters.cutoff));
            DeviceCall device = call.device();
            output.values = compute_local_descriptors(device, parameters, kind_);
        }
        // One row per atom of the whole batch; the row offsets passed with the form split the rows
        // by structure.
        output.rows = call.view.n_atoms;
        output.cols = features;
        output.check = ValueCheck::finite;  // checked by the pipeline's download
        // Plain indexed labels: "_cuda_labels" is not read.
        const std::string& name = call.name;
        // The lambda captures the name by reference; call.name stays alive for the whole result
        // call.
        const ResultForm form{[&name](std::int64_t columns) { return indexed_labels(name, columns); },
                              call.row_offsets};
        return call.result(std::move(output), form, Completion::after_values);
    }

private:
    std::int32_t kind_;
    std::int64_t features_;
};

}  // namespace

std::unique_ptr<Descriptor> make(std::int32_t variant, const std::string& name, const py::dict& config) {
    // The row's variant is passed on as the pipeline's kind.
    return std::make_unique<LocalDescriptor>(variant, name, config);
}

}  // namespace orbelix::cuda::families::local
