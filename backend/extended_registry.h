// Registry and dispatcher of the extended descriptors.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>

#include "backend/control_protocol.h"
#include "backend/structure_batch.h"
#include "graphs/neighbor_graph.h"
#include "runtime/batch.h"
#include "runtime/execution_context.h"

namespace orbelix::cuda {

namespace py = pybind11;

struct RotationalCache;

// Entry of one descriptor family: does the whole call and returns the result
// dictionary. Called with the interpreter lock held.
using ExtendedDescriptorFn = py::dict (*)(ExecutionContext& context, DeviceBatch& batch, NeighborGraph& graph,
                                          const StructureBatchView& view, const std::string& name,
                                          const py::dict& config, const py::object& control, RotationalCache* cache);

struct ExtendedDescriptorEntry {
    std::size_t name_length;
    const char* name;
    ExtendedDescriptorFn entry;
};

constexpr std::size_t extended_descriptor_count = 21;
extern const ExtendedDescriptorEntry extended_descriptor_registry[extended_descriptor_count];

// Row index of name, or extended_descriptor_count when absent.
std::size_t find_extended_descriptor(const std::string& name);
bool supports_extended_descriptor(const std::string& name);
py::dict compute_extended_descriptor(ExecutionContext& context, DeviceBatch& batch, NeighborGraph& graph,
                                     const StructureBatchView& view, const std::string& name, const py::dict& config,
                                     const py::object& control, RotationalCache* cache);

// Family entries (each defined in its own unit under descriptors/extended).
#define ORBELIX_EXTENDED_ENTRY(fn)                                                                                \
    py::dict fn(ExecutionContext& context, DeviceBatch& batch, NeighborGraph& graph, const StructureBatchView& view, \
                const std::string& name, const py::dict& config, const py::object& control, RotationalCache* cache)
ORBELIX_EXTENDED_ENTRY(compute_basic_descriptor);
ORBELIX_EXTENDED_ENTRY(compute_soap_descriptor);
ORBELIX_EXTENDED_ENTRY(compute_acsf_descriptor);
ORBELIX_EXTENDED_ENTRY(compute_ead_lode_descriptor);
ORBELIX_EXTENDED_ENTRY(compute_matrix_descriptor);
ORBELIX_EXTENDED_ENTRY(compute_mbtr_descriptor);
ORBELIX_EXTENDED_ENTRY(compute_soap_turbo_descriptor);
ORBELIX_EXTENDED_ENTRY(compute_ace_descriptor);
ORBELIX_EXTENDED_ENTRY(compute_rotational_descriptor);
ORBELIX_EXTENDED_ENTRY(compute_mtp_descriptor);
ORBELIX_EXTENDED_ENTRY(compute_c00ps_mlff_descriptor);
// Stand-in entry of families this build does not have yet: raises
// RuntimeError "<name> CUDA support is not available in this build yet".
ORBELIX_EXTENDED_ENTRY(compute_unavailable_descriptor);
#undef ORBELIX_EXTENDED_ENTRY

}  // namespace orbelix::cuda
