/*
 * Maps each extended descriptor name to its family's entry function through a fixed table, and
 * sends a compute call to that entry. A lookup walks the table in order and compares the stored
 * length before the bytes, so only an exact name matches. compute_extended_descriptor checks for
 * cancellation before the lookup, so a cancelled call raises even for an unknown name. An unknown
 * name raises invalid_argument, and a row pointing to compute_unavailable_descriptor raises
 * through throw_unavailable_in_build. The static_assert ties the table's length to
 * extended_descriptor_count from the header.
 */
#include "backend/extended_registry.h"

#include <cstring>
#include <stdexcept>

#include "backend/components.h"

namespace orbelix::cuda {

// The length comes from the literal's array size minus its terminating null, so "SOAP" stores 4;
// the macro needs a string literal, because a pointer would give the pointer's size instead.
#define ORBELIX_REGISTRY_ROW(name, entry) \
    ExtendedDescriptorEntry { sizeof(name) - 1, name, &entry }

// One row per descriptor name. A family whose entry is not in this build yet
// points to compute_unavailable_descriptor; the families switch their own rows
// when their entries land. Rows sharing an entry stay together in their groups:
// basic (0-2), matrix (8-10), MBTR (11-13), EAD/LODE (7, 14), rotational (15-18).
const ExtendedDescriptorEntry extended_descriptor_registry[] = {
    ORBELIX_REGISTRY_ROW("AtomicComposition", compute_basic_descriptor),
    ORBELIX_REGISTRY_ROW("SortedDistances", compute_basic_descriptor),
    ORBELIX_REGISTRY_ROW("SphericalExpansionByPair", compute_basic_descriptor),
    ORBELIX_REGISTRY_ROW("SOAP", compute_soap_descriptor),
    ORBELIX_REGISTRY_ROW("SOAPTurbo", compute_unavailable_descriptor),
    ORBELIX_REGISTRY_ROW("ACSF", compute_acsf_descriptor),
    ORBELIX_REGISTRY_ROW("ACE", compute_unavailable_descriptor),
    ORBELIX_REGISTRY_ROW("LodeSphericalExpansion", compute_ead_lode_descriptor),
    ORBELIX_REGISTRY_ROW("CoulombMatrix", compute_matrix_descriptor),
    ORBELIX_REGISTRY_ROW("SineMatrix", compute_matrix_descriptor),
    ORBELIX_REGISTRY_ROW("EwaldSumMatrix", compute_matrix_descriptor),
    ORBELIX_REGISTRY_ROW("MBTR", compute_mbtr_descriptor),
    ORBELIX_REGISTRY_ROW("LMBTR", compute_mbtr_descriptor),
    ORBELIX_REGISTRY_ROW("ValleOganov", compute_mbtr_descriptor),
    ORBELIX_REGISTRY_ROW("EAD", compute_ead_lode_descriptor),
    ORBELIX_REGISTRY_ROW("SO3", compute_unavailable_descriptor),
    ORBELIX_REGISTRY_ROW("SO4", compute_unavailable_descriptor),
    ORBELIX_REGISTRY_ROW("SNAP", compute_unavailable_descriptor),
    ORBELIX_REGISTRY_ROW("LBispectrum", compute_unavailable_descriptor),
    ORBELIX_REGISTRY_ROW("MTP", compute_unavailable_descriptor),
    ORBELIX_REGISTRY_ROW("C00PSMLFF", compute_unavailable_descriptor),
};

#undef ORBELIX_REGISTRY_ROW

// The array is declared extern with extended_descriptor_count elements, so adding or removing a
// row without changing that count stops the build here.
static_assert(sizeof(extended_descriptor_registry) / sizeof(extended_descriptor_registry[0]) ==
                  extended_descriptor_count,
              "the extended-descriptor registry holds one row per name");

std::size_t find_extended_descriptor(const std::string& name) {
    for (std::size_t index = 0; index < extended_descriptor_count; ++index) {
        const ExtendedDescriptorEntry& row = extended_descriptor_registry[index];
        // Checking the length first keeps memcmp inside both buffers and rejects prefixes and
        // extensions: "MBTR" (length 4) matches neither "LMBTR" nor "MBT".
        if (row.name_length == name.size() && std::memcmp(row.name, name.data(), row.name_length) == 0) {
            return index;
        }
    }
    // The count itself, one past the last valid index, is the not-found result that the two
    // callers below test for.
    return extended_descriptor_count;
}

bool supports_extended_descriptor(const std::string& name) {
    return find_extended_descriptor(name) < extended_descriptor_count;
}

py::dict compute_extended_descriptor(ExecutionContext& context, DeviceBatch& batch, NeighborGraph& graph,
                                     const StructureBatchView& view, const std::string& name, const py::dict& config,
                                     const py::object& control, RotationalCache* cache) {
    throw_if_cancelled(control);
    const std::size_t index = find_extended_descriptor(name);
    if (index == extended_descriptor_count) {
        throw std::invalid_argument("CUDA backend does not support this extended descriptor");
    }
    return extended_descriptor_registry[index].entry(context, batch, graph, view, name, config, control, cache);
}

// Only the name is passed on; the other arguments are unnamed and unused.
py::dict compute_unavailable_descriptor(ExecutionContext&, DeviceBatch&, NeighborGraph&, const StructureBatchView&,
                                        const std::string& name, const py::dict&, const py::object&,
                                        RotationalCache*) {
    throw_unavailable_in_build(name);
}

}  // namespace orbelix::cuda
