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

class LocalDescriptor final : public Descriptor {
public:
    explicit LocalDescriptor(std::int32_t kind) : kind_(kind) {}

    py::dict compute(ComputeCall& call) override {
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
        throw_if_cancelled(call.control);

        HostValues values;
        {
            py::gil_scoped_release release;
            build_neighbor_graph(call.graph, call.context, call.batch, call.view,
                                 canonical_graph_request(parameters.cutoff));
            DeviceCall device = call.device();
            values = compute_local_descriptors(device, parameters, kind_);
        }
        call.finish();

        py::dict result;
        ValueCheck check = ValueCheck::finite;  // checked by the pipeline's download
        result["values"] = result_matrix(std::move(values), call.view.n_atoms, features, &check);
        result["level"] = "atom";
        result["row_offsets"] = call.row_offsets;
        result["labels"] = indexed_labels(call.name, features);
        result["metadata"] = make_metadata(call.config, call.name);
        return result;
    }

private:
    std::int32_t kind_;
};

}  // namespace

std::unique_ptr<Descriptor> make(const std::string& name, const py::dict& /*config*/) {
    return std::make_unique<LocalDescriptor>(local_kind(name));
}

}  // namespace orbelix::cuda::families::local
