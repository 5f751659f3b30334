/*
 * Carries one compute call from upload to result. upload_batch copies the view to the device with
 * the interpreter lock released. result turns host output into the values array and result
 * dictionary, and complete checks cancellation and marks each structure completed.
 * ExtendedDescriptor uploads the batch, checks cancellation, runs its own step and builds its
 * result through the same path.
 */
#include "backend/descriptor.h"

#include <utility>
#include <vector>

#include "backend/config_readers.h"
#include "backend/control_protocol.h"

namespace orbelix::cuda {

void ComputeCall::upload_batch() {
    py::gil_scoped_release release;
    ::orbelix::cuda::upload_batch(batch, context, view);
}

void ComputeCall::complete(bool check_cancellation) {
    if (check_cancellation) {
        throw_if_cancelled(control);
    }
    // Marks once per structure, for example three calls for a batch of three. The cancellation
    // check comes first, so a cancelled call raises before any structure is marked.
    for (std::int64_t s = 0; s < view.n_structures; ++s) {
        mark_structure_completed(control);
    }
}

py::dict ComputeCall::result(HostOutput&& output, const ResultForm& form, Completion completion) {
    py::array_t<double> values = result_values(output, name);
    // after_dictionary builds the dictionary before checking cancellation and marking.
    // after_values checks cancellation and marks before building it, and any other completion
    // marks without checking cancellation.
    if (completion == Completion::after_dictionary) {
        py::dict dictionary = result_dictionary(std::move(values), std::move(output), form, name, config);
        complete(true);
        return dictionary;
    }
    complete(completion == Completion::after_values);
    return result_dictionary(std::move(values), std::move(output), form, name, config);
}

LocalOrders read_local_orders(const py::dict& config) {
    const std::vector<std::int32_t> species = read_species(config);
    const std::int32_t max_radial = read_int(config, "max_radial", 6);
    const std::int32_t max_angular = read_int(config, "max_angular", 4);
    return {species.size(), max_radial, max_angular};
}

ExtendedDescriptor::ExtendedDescriptor(const py::dict& config) {
    (void)read_local_orders(config);
    // Values below 1 count as "not known yet": the first result sets it.
    features_ = read_feature_count(config, 0);
}

py::dict ExtendedDescriptor::compute(ComputeCall& call) {
    call.upload_batch();
    throw_if_cancelled(call.control);
    return call.result(run(call), ResultForm{}, Completion::after_dictionary);
}

}  // namespace orbelix::cuda
