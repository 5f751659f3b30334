// Conversion of caller values to NumPy arrays that native code may read
// through typed pointers: C-contiguous, of the element type (any cast NumPy
// can make, forced), in native byte order and aligned to the element type.
// A caller's array that is misaligned (a view into a byte buffer at an odd
// offset) or byte-swapped is copied; one that already has the layout is used
// as it is unless a private copy is asked for.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace orbelix::cuda {

namespace py = pybind11;

template <typename T>
using AlignedArray = py::array_t<T, py::array::c_style | py::array::forcecast>;

// The converted array, or a null handle (the Python error cleared) when
// NumPy refuses the value. With `private_copy` the array is always a new
// one that no other object refers to, so nothing the caller does while the
// array is in use can change it.
template <typename T>
AlignedArray<T> aligned_array(const py::handle& value, bool private_copy = false) {
    // NumPy's NPY_ARRAY_ENSURECOPY, which the binding library does not name.
    constexpr int ensure_copy = 0x0020;
    using api = py::detail::npy_api;
    int flags = api::NPY_ARRAY_ENSUREARRAY_ | api::NPY_ARRAY_C_CONTIGUOUS_ | api::NPY_ARRAY_ALIGNED_ |
                api::NPY_ARRAY_FORCECAST_;
    if (private_copy) {
        flags |= ensure_copy;
    }
    PyObject* converted =
        api::get().PyArray_FromAny_(value.ptr(), py::dtype::of<T>().release().ptr(), 0, 0, flags, nullptr);
    if (converted == nullptr) {
        PyErr_Clear();
    }
    return py::reinterpret_steal<AlignedArray<T>>(converted);
}

}  // namespace orbelix::cuda
