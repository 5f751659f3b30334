// The `_cuda` extension module.
#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <utility>

#include "backend/backend.h"
#include "runtime/cuda_check.h"

namespace py = pybind11;

namespace {

using orbelix::cuda::Backend;

// create_backend reports the two CUDA exception types as the built-in
// ImportError and MemoryError, with the same message.
std::shared_ptr<Backend> create_backend(std::string name, py::dict config) {
    try {
        return std::make_shared<Backend>(std::move(name), std::move(config));
    } catch (const orbelix::cuda::CudaUnavailable& error) {
        PyErr_SetString(PyExc_ImportError, error.what());
        throw py::error_already_set();
    } catch (const orbelix::cuda::CudaOutOfMemory& error) {
        PyErr_SetString(PyExc_MemoryError, error.what());
        throw py::error_already_set();
    }
}

}  // namespace

PYBIND11_MODULE(_cuda, m) {
    m.doc() = "Orbelix optional CUDA backend";
    py::register_exception<orbelix::cuda::CudaUnavailable>(m, "CudaUnavailable", PyExc_ImportError);
    py::register_exception<orbelix::cuda::CudaOutOfMemory>(m, "CudaOutOfMemory", PyExc_MemoryError);

    py::class_<Backend, std::shared_ptr<Backend>>(m, "CudaBackend")
        .def(py::init<std::string, py::dict>())
        .def_property_readonly("feature_count", &Backend::feature_count)
        .def("compute", &Backend::compute, py::arg("batch"), py::arg("control") = py::none())
        .def("metadata", &Backend::metadata)
        .def("close", &Backend::close);

    m.def("create_backend", &create_backend);
}
