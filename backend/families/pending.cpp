// Names known to the registry whose device code this build does not have yet.
// Their construction and compute calls fail where the finished families will
// do their work, with RuntimeError "<name> CUDA support is not available in
// this build yet".
#include <memory>
#include <stdexcept>

#include "backend/config_readers.h"
#include "backend/descriptor.h"

namespace orbelix::cuda {

namespace {

// An extended family without its driver: the call uploads the batch and
// checks cancellation as every extended call does, then fails.
class PendingExtended : public Descriptor {
public:
    py::dict compute(ComputeCall& call) override {
        begin_extended_call(call);
        throw_unavailable_in_build(call.name);
    }
};

}  // namespace

namespace families::pending_extended {

std::unique_ptr<Descriptor> make(const std::string& /*name*/, const py::dict& /*config*/) {
    return std::make_unique<PendingExtended>();
}

}  // namespace families::pending_extended

}  // namespace orbelix::cuda
