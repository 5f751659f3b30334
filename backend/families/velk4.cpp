// "VELK4": the loader of its network for the VELK branch (velk.h).
#include "backend/descriptor.h"
#include "backend/families/velk.h"

namespace orbelix::cuda::families::velk {

std::unique_ptr<VelkModel> load_velk4(ExecutionContext& /*context*/, const py::dict& /*payload*/,
                                      std::int64_t /*features*/) {
    // The VELK4 network is not part of this build yet.
    throw_unavailable_in_build("VELK4");
}

}  // namespace orbelix::cuda::families::velk
