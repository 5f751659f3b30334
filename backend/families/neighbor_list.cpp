// "NeighborList": the pair records of the canonical graph.
#include <utility>

#include "backend/config_readers.h"
#include "backend/descriptor.h"
#include "backend/result_builders.h"
#include "descriptors/neighbor_list/neighbor_records.h"

namespace orbelix::cuda::families::neighbor_list {

namespace {

// The columns of every pair row.
py::list pair_labels(std::int64_t /*columns*/) {
    // The column count is ignored; the four labels always match the fixed width reported by
    // features().
    py::list labels;
    for (const char* label : {"dx", "dy", "dz", "distance"}) {
        labels.append(py::str(label));
    }
    return labels;
}

class NeighborListDescriptor final : public Descriptor {
public:
    std::int64_t features() const override { return 4; }

    py::dict compute(ComputeCall& call) override {
        // The batch is uploaded before any configuration key is read, so a malformed key fails
        // after the upload.
        call.upload_batch();
        NeighborListParams params;
        params.cutoff = read_double(call.config, "cutoff", 6.0);
        // Defaults are cutoff 6.0, full neighbour list on and self pairs off, read fresh on every
        // compute call.
        params.full_neighbor_list = read_bool(call.config, "full_neighbor_list", true);
        params.self_pairs = read_bool(call.config, "self_pairs", false);

        HostOutput output;
        {
            // The interpreter lock is released only around the device work; the configuration
            // reads above need it held.
            py::gil_scoped_release release;
            DeviceCall device = call.device();
            output = compute_neighbor_records(device, params);
        }
        // "_cuda_labels" is not read.
        return call.result(std::move(output), ResultForm{pair_labels, py::object()}, Completion::after_values);
    }
};

}  // namespace

// The configuration is ignored here; every setting is read again on each compute call.
std::unique_ptr<Descriptor> make(std::int32_t /*variant*/, const std::string& /*name*/, const py::dict& /*config*/) {
    return std::make_unique<NeighborListDescriptor>();
}

}  // namespace orbelix::cuda::families::neighbor_list
