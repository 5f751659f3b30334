// The `_cuda` extension module.
#include <pybind11/pybind11.h>

#include "runtime/cuda_check.h"

namespace py = pybind11;

PYBIND11_MODULE(_cuda, m) {
    m.doc() = "Orbelix optional CUDA backend";
    py::register_exception<orbelix::cuda::CudaUnavailable>(m, "CudaUnavailable", PyExc_ImportError);
    py::register_exception<orbelix::cuda::CudaOutOfMemory>(m, "CudaOutOfMemory", PyExc_MemoryError);
}
