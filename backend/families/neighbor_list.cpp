// "NeighborList": the pair records of the canonical graph.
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
        call.finish();

        const std::int64_t pairs = output.pair_count;
        std::vector<double> values(static_cast<std::size_t>(pairs) * 4);
        std::vector<double> records(static_cast<std::size_t>(pairs) * 5);
        for (std::int64_t p = 0; p < pairs; ++p) {
            const double* record = output.records.data() + neighbor_record_width * p;
            for (int k = 0; k < 5; ++k) {
                records[static_cast<std::size_t>(5 * p + k)] = record[k];
            }
            for (int k = 0; k < 4; ++k) {
                values[static_cast<std::size_t>(4 * p + k)] = record[5 + k];
            }
        }
        output.records = std::vector<double>();

        py::dict result;
        result["values"] = to_numpy_matrix(values, pairs, 4);
        result["level"] = "pair";
        result["row_offsets"] = to_numpy_offsets(output.pair_row_offsets);
        result["pair_records"] = to_numpy_matrix(records, pairs, 5);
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
