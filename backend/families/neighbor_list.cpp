// "NeighborList": the pair records of the canonical graph.
#include <utility>
#include <vector>

#include "backend/config_readers.h"
#include "backend/descriptor.h"
#include "backend/result_builders.h"
#include "descriptors/neighbor_list/neighbor_records.h"

namespace orbelix::cuda::families::neighbor_list {

namespace {

class NeighborListDescriptor final : public Descriptor {
public:
    py::dict compute(ComputeCall& call) override {
        call.upload_batch();
        NeighborListParams params;
        params.cutoff = read_double(call.config, "cutoff", 6.0);
        params.full_neighbor_list = read_bool(call.config, "full_neighbor_list", true);
        params.self_pairs = read_bool(call.config, "self_pairs", false);

        NeighborRecords output;
        {
            py::gil_scoped_release release;
            DeviceCall device = call.device();
            output = compute_neighbor_records(device, params);
        }
        const std::int64_t pairs = output.pair_count;
        ValueCheck check = output.check;
        py::array_t<double> values = result_matrix(std::move(output.values), pairs, 4, &check);
        if (check == ValueCheck::nonfinite) {
            throw_nonfinite_result(call.name);
        }
        call.finish();

        ValueCheck records_check = ValueCheck::finite;
        py::dict result;
        result["values"] = values;
        result["level"] = "pair";
        result["row_offsets"] = to_numpy_offsets(output.pair_row_offsets);
        result["pair_records"] = result_matrix(std::move(output.records), pairs, 5, &records_check);
        py::list labels;
        for (const char* label : {"dx", "dy", "dz", "distance"}) {
            labels.append(py::str(label));
        }
        result["labels"] = labels;
        result["metadata"] = make_metadata(call.config, call.name);
        return result;
    }
};

}  // namespace

std::unique_ptr<Descriptor> make(const std::string& /*name*/, const py::dict& /*config*/) {
    return std::make_unique<NeighborListDescriptor>();
}

}  // namespace orbelix::cuda::families::neighbor_list
