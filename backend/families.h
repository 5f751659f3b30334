// The bindings of the families the registry rows name: for each family of
// backend/descriptor_table.def, families::<family>::make, defined in
// backend/families/<family>.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "backend/descriptor.h"

namespace orbelix::cuda {

#define ORBELIX_DESCRIPTOR(name, level, state, path, family)                                  \
    namespace families::family {                                                               \
    std::unique_ptr<Descriptor> make(const std::string& descriptor, const py::dict& config);   \
    }
#include "backend/descriptor_table.def"
#undef ORBELIX_DESCRIPTOR

}  // namespace orbelix::cuda
