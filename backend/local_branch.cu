#include "backend/local_branch.h"

#include <stdexcept>

namespace orbelix::cuda {

bool is_local_descriptor(const std::string& name) {
    return name == "SphericalExpansion" || name == "SoapRadialSpectrum" || name == "SoapPowerSpectrum";
}

py::dict compute_local_branch(const std::string& name, const py::dict&, ExecutionContext&, DeviceBatch&,
                              NeighborGraph&, const StructureBatchView&, const py::object&, const py::object&) {
    throw std::runtime_error(name + " CUDA support is not available in this build yet");
}

}  // namespace orbelix::cuda
