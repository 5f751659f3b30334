// Test entry: GoogleTest inside an embedded Python interpreter. In the host
// build every test program runs under all the strict rules of the CPU
// stand-in, and fails when it starts or ends without them.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#if defined(ORBELIX_DEVICE_HOST)
#include <cudahost/hooks.h>

#include <cstdio>
#endif

namespace {

// 0 when the stand-in's strict rules are all in force (or there is no
// stand-in), else 1 after saying so.
int require_strict(const char* when) {
#if defined(ORBELIX_DEVICE_HOST)
    if (cudahost_strict() != 1) {
        std::fprintf(stderr,
                     "test program %s without every strict rule of the CPU stand-in in force (is CUDAHOST_STRICT=0 "
                     "set, or did a test leave a fidelity mode off?): the tests run strict\n",
                     when);
        return 1;
    }
#else
    (void)when;
#endif
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (require_strict("started") != 0) return 1;
    int status;
    {
        pybind11::scoped_interpreter interpreter;
        status = RUN_ALL_TESTS();
    }
    if (require_strict("ended") != 0) return 1;
    return status;
}
