// The registry: the rows of backend/descriptor_table.def, each bound to its
// family's make() and the variant the family builds for the name.
#include <memory>
#include <string>

#include "backend/descriptor.h"
#include "backend/families.h"

namespace orbelix::cuda {

namespace {

#define ORBELIX_DESCRIPTOR(name, level, family, variant) \
    DescriptorRow{name, level, static_cast<std::int32_t>(variant), &families::family::make},
const DescriptorRow rows[] = {
#include "backend/descriptor_table.def"
};
#undef ORBELIX_DESCRIPTOR

}  // namespace

const DescriptorRow* find_descriptor_row(const std::string& name) {
    for (const DescriptorRow& row : rows) {
        if (name == row.name) {
            return &row;
        }
    }
    return nullptr;
}

}  // namespace orbelix::cuda
