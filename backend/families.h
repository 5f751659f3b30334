// The bindings of the families the registry rows name: for each family of
// backend/descriptor_table.def, families::<family>::make, defined in
// backend/families/<family>.cpp, and the variants of the families that serve
// several names (from the families' own headers).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "backend/descriptor.h"
#include "backend/families/velk.h"
#include "descriptors/basic/basic.h"
#include "descriptors/local/local_parameters.h"
#include "descriptors/matrix/matrix.h"
#include "descriptors/mbtr/mbtr.h"
#include "descriptors/rotational/rotational.h"

namespace orbelix::cuda {

#define ORBELIX_DESCRIPTOR(name, level, family, variant)                                                 \
    namespace families::family {                                                                          \
    std::unique_ptr<Descriptor> make(std::int32_t variant_of_name, const std::string& descriptor,         \
                                     const py::dict& config);                                             \
    }
#include "backend/descriptor_table.def"
#undef ORBELIX_DESCRIPTOR

}  // namespace orbelix::cuda
