#include "backend/components.h"

#include <memory>
#include <stdexcept>

#include "backend/backend.h"
#include "backend/config_readers.h"
#include "descriptors/extended/extended_descriptors_rotational_cache.h"

namespace orbelix::cuda {

void throw_unavailable_in_build(const std::string& name) {
    throw std::runtime_error(name + " CUDA support is not available in this build yet");
}

void create_backend_component(Backend& backend) {
    const std::string& name = backend.name;
    if (name == "SO4" || name == "SNAP" || name == "LBispectrum") {
        backend.rotational_cache = std::make_unique<RotationalCache>();
        return;
    }
    if (name == "NEP") {
        const std::string model_path = read_string(backend.config, "model_path", std::string());
        if (model_path.empty()) {
            throw std::invalid_argument("CUDA NEP backend requires model_path");
        }
        const std::string model_digest = read_string(backend.config, "model_digest", std::string());
        (void)model_digest;
        // The NEP model reader and device model are not part of this build.
        throw_unavailable_in_build(name);
    }
    if (name == "VELK4C" || name == "VELK4") {
        const py::dict payload = private_model_payload(backend.config, name);
        (void)payload;
        // The VELK device models are not part of this build.
        throw_unavailable_in_build(name);
    }
}

}  // namespace orbelix::cuda
