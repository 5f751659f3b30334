// Linked into every C++ benchmark of the host build: like the installed
// module, a benchmark is real work, so the CPU stand-in runs fast (without
// its strict fidelity rules) from the start, unless CUDAHOST_STRICT=1 is set.
#include <cudahost/hooks.h>

namespace {

const int g_strict = cudahost_prefer_fast();

}  // namespace
