#include "backend/local_branch.h"

#include <cstdint>
#include <vector>

#include "backend/config_readers.h"
#include "backend/control_protocol.h"
#include "backend/result_builders.h"
#include "descriptors/local/local_descriptors.h"
#include "descriptors/local/local_parameters.h"

namespace orbelix::cuda {

bool is_local_descriptor(const std::string& name) {
    return name == "SphericalExpansion" || name == "SoapRadialSpectrum" || name == "SoapPowerSpectrum";
}

py::dict compute_local_branch(const std::string& name, const py::dict& config, ExecutionContext& context,
                              DeviceBatch& batch, NeighborGraph& graph, const StructureBatchView& view,
                              const py::object& control, const py::object& row_offsets) {
    // The configuration as it stands at this call.
    LocalDescriptorParameters parameters;
    parameters.species = read_species(config);
    parameters.cutoff = read_double(config, "cutoff", 6.0);
    parameters.density_width = read_double(config, "density_width", 0.3);
    parameters.max_radial = read_int(config, "max_radial", 6);
    parameters.max_angular = read_int(config, "max_angular", 4);

    std::int32_t kind = kLocalSphericalExpansion;
    if (name == "SoapRadialSpectrum") {
        kind = kLocalRadialSpectrum;
    } else if (name == "SoapPowerSpectrum") {
        kind = kLocalPowerSpectrum;
    }
    // Validates the parameters; this count, not the backend's, sizes the result.
    const std::int64_t features = parameters.features_per_atom(kind);
    throw_if_cancelled(control);

    std::vector<double> values;
    {
        py::gil_scoped_release release;
        // Canonical graph with each atom's own pair and an inclusive cutoff.
        build_velk_neighbor_graph(graph, context, batch, view, /*tie_break_by_shift=*/true,
                                  /*float32_vectors=*/false, parameters.cutoff, /*self_pairs=*/true,
                                  /*wrap_positions=*/false, /*inclusive_cutoff=*/true, /*mode=*/1);
        values = compute_local_descriptors(context, batch, graph, parameters.species, parameters.max_radial,
                                           parameters.cutoff, parameters.density_width, parameters.max_angular, kind);
    }

    throw_if_cancelled(control);
    for (std::int64_t s = 0; s < view.n_structures; ++s) {
        mark_structure_completed(control);
    }

    py::dict result;
    result["values"] = to_numpy_matrix(values, view.n_atoms, features);
    result["level"] = "atom";
    result["row_offsets"] = row_offsets;
    result["labels"] = indexed_labels(name, features);
    result["metadata"] = make_metadata(config, name);
    return result;
}

}  // namespace orbelix::cuda
