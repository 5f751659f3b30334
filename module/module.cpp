// The `_cuda` extension module.
#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <utility>

#include "backend/backend.h"
#include "runtime/cuda_check.h"

#if defined(ORBELIX_DEVICE_HOST)
#include <cudahost/hooks.h>
#endif

namespace py = pybind11;

namespace {

using orbelix::cuda::Backend;

// The texts that help() shows; docs/usage.md is the full guide. The first
// line of the module's docstring is its name line and stays as it is.
constexpr const char* kModuleDoc = R"doc(Orbelix optional CUDA backend

Build a backend for one descriptor name with CudaBackend(name, config) or
create_backend(name, config), call its compute(batch, control=None) on
batches of concatenated structures, and close() it when done. Each compute
returns a dictionary with a float64 matrix "values", its "level" ("atom",
"structure" or "pair"), "row_offsets" (atom and pair levels), "pair_records"
(pair level), "labels" and "metadata".

A batch is any object with the attributes numbers (int32, N), positions
(float64, N x 3), cells (float64, S x 3 x 3, rows are the lattice vectors),
pbc (int32, S x 3, all 0 or all 1 per structure) and offsets (int64, S + 1,
from 0 to N): structure s holds the atoms offsets[s] .. offsets[s + 1] - 1.

Errors:
- ValueError: bad batch content, bad configuration values and payloads,
  an unknown name.
- TypeError: constructor arguments that do not convert (a name that is
  not a str, bytes or bytearray, a config that is not a dict, keyword
  arguments); Python's own TypeError from list() of a "_cuda_labels" or
  dict() of an "execution" value that does not convert.
- RuntimeError: a configuration value of the wrong type or a cancelled()
  answer without a truth value of its own (the message of the conversion
  library, pybind11: "Unable to cast Python instance of type ..."), a
  closed backend, a backend in a forked child that another thread was
  computing with at the fork, a cancelled call, a NEP model file that
  cannot be opened or read, CUDA failures, non-finite results.
- KeyError: a payload key that "SOAPTurbo", "ACE", "MTP" or "C00PSMLFF"
  looks up directly, missing from "_cuda_payload" (a missing numeric
  array of those payloads reads as empty and raises ValueError).
- OverflowError: a NEP model count that overflows.
- AttributeError: a batch or control object without an attribute or
  method that the call reads, raised by that object.
- CudaUnavailable (an ImportError): no usable GPU. CudaOutOfMemory (a
  MemoryError): a lack of device memory, or a size beyond the device
  indices.
Errors raised by your own objects (control methods, batch attributes)
pass through unchanged.

A batch without atoms gives results without atom or pair rows, except for
"SO3", "SO4", "SNAP" and "LBispectrum", which raise ValueError "<name>
requires at least one atom". The configuration keys of every name are in
docs/usage.md.)doc";

#if defined(ORBELIX_DEVICE_HOST)
// Appended to the module's docstring in the host build.
constexpr const char* kHostBuildDoc = R"doc(

Host build: the kernels run on the CPU through cudahost, the stand-in of
the CUDA runtime, which this module puts in its fast mode at import (the
same results, without the fault-hunting checks). CUDAHOST_STRICT=1 in the
environment keeps every check on (slower: to hunt a fault); 0 or unset
leaves it fast, and any other value is ignored with one line on stderr.)doc";
#endif

// Docstring of CudaUnavailable, set on the registered exception type's __doc__ below; the
// ImportError base it names is the one passed at registration.
constexpr const char* kUnavailableDoc = R"doc(No usable CUDA device: no GPU, no driver, or a driver too old for the
runtime. A subclass of ImportError, so `except ImportError` catches it;
CudaBackend(...) raises it, create_backend(...) raises a plain ImportError
with the same message.)doc";

// Docstring of CudaOutOfMemory, set the same way; its MemoryError base comes from the
// registration, and the plain MemoryError of create_backend comes from the catch in that function.
constexpr const char* kOutOfMemoryDoc = R"doc(The device could not hold what a call needs, or a size exceeds what the
device indices can address (for example "requested CUDA output buffer is
too large"). A subclass of MemoryError; create_backend(...) raises a plain
MemoryError with the same message.)doc";

// Class docstring of CudaBackend, passed to py::class_ below; the positional-only rule it
// describes is enforced by py::pos_only in the init binding, not by Backend.
constexpr const char* kBackendDoc = R"doc(One descriptor or model on CUDA device 0, with a stream of its own.

CudaBackend(name, config, /): name is a descriptor name such as
"NeighborList", "SOAP" or "ACSF"; config is a dict (not another mapping)
that the backend keeps by reference and reads again at every compute call.
Both arguments are positional only; a keyword call, a name that is not a
str, bytes or bytearray, or a config that is not a dict raises TypeError.
An unknown name raises ValueError "CUDA backend does not support this
descriptor"; no usable GPU raises CudaUnavailable.)doc";

// Docstring of the py::init binding, which converts the two arguments to std::string and py::dict
// before Backend's constructor runs; a failed conversion there is what raises the TypeError it
// mentions.
constexpr const char* kInitDoc = R"doc(Build a backend for the descriptor `name` configured by the dict `config`.

Works out the feature count before the device is touched, then creates the
execution context on device 0 (CudaUnavailable without a usable GPU).
Arguments that do not convert raise TypeError; configuration errors
raise ValueError, RuntimeError (a value of the wrong type, a NEP model
file that cannot be opened) or OverflowError (a NEP model count that
overflows). Payloads of the descriptor names are read at each compute
call, where a missing payload key raises KeyError.)doc";

// Docstring of the feature_count property, bound read-only to Backend::feature_count with no
// setter, so assigning to it from Python fails.
constexpr const char* kFeatureCountDoc = R"doc(Features per output row (int, read-only).

Fixed at construction for "NeighborList" (4), the local descriptors, "NEP"
and the VELK models; for the other names it is "_cuda_feature_count" when
the configuration gives one, else 0 until a compute call returns "values"
with at least one column, which sets it to that width for good: later
results of another width leave it as it is.)doc";

// Docstring of compute; control defaults to None through the py::arg default in the binding, so a
// call with only a batch is accepted.
constexpr const char* kComputeDoc = R"doc(Compute the descriptor of every structure of `batch`.

batch: any object with the attributes numbers, positions, cells, pbc and
offsets (converted to int32, float64, float64, int32 and int64 arrays).
control: None, or an object with reset(total), cancelled() and
mark_completed(): reset is called once with the number of structures,
cancelled() after reset, after the device work and, for most names, once
in between (a true answer raises RuntimeError "descriptor computation
cancelled"; the answer must be a bool, None or an object with a truth value
of its own, such as a number or a one-element NumPy array: a list, a str,
an empty or longer array raise the conversion library's RuntimeError),
mark_completed() once per structure after the whole batch is done. A batch
attribute or control method that is missing raises the object's own
AttributeError.

Returns a dict with "values" (float64, rows x features), "level",
"row_offsets" (atom and pair levels: int64, structures + 1), "pair_records"
(pair level: float64, pairs x 5 = centre, neighbor, three image shifts),
"labels" (list of str) and "metadata". A closed backend raises
RuntimeError "CUDA backend is closed"; an invalid batch or configuration
value raises ValueError, a configuration value of the wrong type
RuntimeError with the message of the conversion library (pybind11), a
missing payload key KeyError.)doc";

// Docstring of metadata, which is bound with no arguments beyond the backend itself.
constexpr const char* kMetadataDoc = R"doc(The metadata dictionary of this backend's results:
{"descriptor": name, "backend": "orbelix-cuda",
 "execution": {"device": "cuda", "num_threads": T}}, where T is the
"num_threads" entry of the configuration's "execution" mapping as given, or
None when there is none; an "execution" value that dict() refuses raises
dict()'s own error here and in compute. "device" is "cuda" in every build, the host build
(kernels on the CPU) included. Built from the configuration as it stands;
answers on a closed backend too.)doc";

// Docstring of close; dropping the last Python reference reaches Backend's destructor because the
// class is held by std::shared_ptr.
constexpr const char* kCloseDoc = R"doc(Release the device memory, the stream and the execution context.

Closing twice is harmless; afterwards compute raises RuntimeError "CUDA
backend is closed" while feature_count and metadata() still answer.
Dropping the last reference to the backend closes it too.)doc";

// Docstring of create_backend; the exception translation it describes is the pair of catch blocks
// in create_backend.
constexpr const char* kCreateDoc = R"doc(Build a CudaBackend for the descriptor `name` configured by the dict `config`.

The same as CudaBackend(name, config), except that a missing GPU raises the
built-in ImportError and a lack of device memory the built-in MemoryError
(with the same messages) instead of CudaUnavailable and CudaOutOfMemory.)doc";

// create_backend reports the two CUDA exception types as the built-in
// ImportError and MemoryError, with the same message.
std::shared_ptr<Backend> create_backend(std::string name, py::dict config) {
    // Only the two CUDA exception types are caught here; every other exception, such as
    // std::invalid_argument (which pybind11 maps to ValueError), propagates unchanged to
    // pybind11's own translation.
    try {
        // The shared_ptr matches the class's holder type, so Python receives the same CudaBackend
        // type it gets from the constructor.
        return std::make_shared<Backend>(std::move(name), std::move(config));
    } catch (const orbelix::cuda::CudaUnavailable& error) {
        // Setting the Python error and then throwing error_already_set makes pybind11 re-raise
        // exactly this error, so the built-in ImportError replaces the registered CudaUnavailable
        // mapping; the message is taken from what().
        PyErr_SetString(PyExc_ImportError, error.what());
        throw py::error_already_set();
    } catch (const orbelix::cuda::CudaOutOfMemory& error) {
        // Same translation for memory: the caller sees the built-in MemoryError instead of the
        // registered CudaOutOfMemory subclass.
        PyErr_SetString(PyExc_MemoryError, error.what());
        throw py::error_already_set();
    }
}

}  // namespace

// Module init: in the host build the device first switches to its fast mode; then the docstring is
// set, the two exception types are registered, and the class and the factory are bound.
PYBIND11_MODULE(_cuda, m) {
#if defined(ORBELIX_DEVICE_HOST)
    // The module is for real work: the CPU device runs without the strict
    // fidelity rules of the tests (same results, without their cost), unless
    // the stand-in is told otherwise (CUDAHOST_STRICT=1, read by itself).
    cudahost_prefer_fast();
#endif
#if defined(ORBELIX_DEVICE_HOST)
    // The host note is appended after the module text, so the name line at the start of kModuleDoc
    // stays first.
    m.doc() = std::string(kModuleDoc) + kHostBuildDoc;
#else
    // Device build: the module text alone, with no host note.
    m.doc() = kModuleDoc;
#endif
    // register_exception returns the new Python type, whose __doc__ is set in the same statement;
    // the third argument makes it a subclass of ImportError, so except ImportError catches it.
    py::register_exception<orbelix::cuda::CudaUnavailable>(m, "CudaUnavailable", PyExc_ImportError)
        .attr("__doc__") = kUnavailableDoc;
    // Registered the same way under MemoryError; check_cuda throws this C++ type for an allocation
    // failure, and the catch in create_backend matches the C++ type rather than this registration.
    py::register_exception<orbelix::cuda::CudaOutOfMemory>(m, "CudaOutOfMemory", PyExc_MemoryError)
        .attr("__doc__") = kOutOfMemoryDoc;

    // name and config are positional only (py::pos_only): the names show in
    // help() and keyword calls stay refused.
    py::class_<Backend, std::shared_ptr<Backend>>(m, "CudaBackend", kBackendDoc)
        .def(py::init<std::string, py::dict>(), py::arg("name"), py::arg("config"), py::pos_only(), kInitDoc)
        .def_property_readonly("feature_count", &Backend::feature_count, kFeatureCountDoc)
        .def("compute", &Backend::compute, py::arg("batch"), py::arg("control") = py::none(), kComputeDoc)
        .def("metadata", &Backend::metadata, kMetadataDoc)
        .def("close", &Backend::close, kCloseDoc);

    // The factory has the same positional-only signature as the constructor, so the two are called
    // alike and differ only in the exception types they raise.
    m.def("create_backend", &create_backend, py::arg("name"), py::arg("config"), py::pos_only(), kCreateDoc);
}
