"""Shared fixtures of the Python tests."""

import ctypes
import gc
import os

# The NumPy references run single-threaded, before NumPy is first imported:
# the device's CPU stand-in already has a worker on every core, and OpenBLAS,
# given as many, maps a buffer of 32 MB and a thread stack of 8 MB per core
# for each of its two copies (NumPy's and SciPy's): 2.5 GB of address space
# on 32 cores, which leaves a process under ulimit -v 4000000 little room.
# The processes the tests start inherit it.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import pytest  # noqa: E402

from batches import Batch, make_batch  # noqa: F401 (the tests take them from here)
from standin_hooks import declare_hooks  # noqa: F401
# Every test's time limit, and what a test that runs past it prints.
from time_limits import pytest_configure, pytest_timeout_set_timer, pytest_unconfigure  # noqa: F401

cuda = pytest.importorskip("orbelix._cuda")


def _standin_path():
    return os.path.join(os.path.dirname(cuda.__file__), "libcudahost.so")


# The module runs its CPU device fast; the tests run it under every strict
# rule of the stand-in (and fail without them, see require_strict below).
if os.path.exists(_standin_path()):
    ctypes.CDLL(_standin_path()).cudahost_set_strict(1)


@pytest.fixture
def module():
    return cuda


def compute_once(module, name, config, batch, control=None):
    """One compute call on a new backend, closed afterwards."""
    backend = module.CudaBackend(name, config)
    try:
        return backend.compute(batch) if control is None else backend.compute(batch, control)
    finally:
        backend.close()


def compute(module, name, batch, control=None, **config):
    """compute_once with the configuration as keywords."""
    return compute_once(module, name, config, batch, control)


def check_device_unavailable(module):
    """Both constructors refuse a missing device with its message (CudaBackend
    as CudaUnavailable, create_backend as a plain ImportError); a name refused
    before the device is touched fails the same way as with a device."""
    with pytest.raises(module.CudaUnavailable) as raised:
        module.CudaBackend("NeighborList", {})
    assert str(raised.value) == "CUDA device is unavailable"
    with pytest.raises(ImportError) as raised:
        module.create_backend("NeighborList", {})
    assert type(raised.value) is ImportError
    assert str(raised.value) == "CUDA device is unavailable"
    with pytest.raises(ValueError, match="^CUDA backend does not support this descriptor$"):
        module.CudaBackend("Unknown", {})


def misaligned(array, offset):
    """The same values in a view `offset` bytes into a byte buffer."""
    array = np.ascontiguousarray(array)
    view = np.frombuffer(bytearray(array.nbytes + 8), array.dtype, array.size, offset).reshape(array.shape)
    view[...] = array
    return view


class RecordingControl:
    """Control object that logs every call; `cancel_at` lists the indices
    (0-based) of the cancelled() calls that answer True."""

    def __init__(self, cancel_at=()):
        self.calls = []
        self.cancel_at = set(cancel_at)
        self._asked = 0

    def reset(self, total):
        self.calls.append(("reset", total))

    def cancelled(self):
        answer = self._asked in self.cancel_at
        self._asked += 1
        self.calls.append(("cancelled",))
        return answer

    def mark_completed(self):
        self.calls.append(("mark_completed",))


def _standin_library():
    path = _standin_path()
    if not os.path.exists(path):
        return None
    return declare_hooks(ctypes.CDLL(path))


@pytest.fixture(autouse=True)
def require_strict():
    """Every test starts under all the strict rules of the CPU stand-in (host
    build); a test that turns one off resets the hooks before it ends."""
    lib = _standin_library()
    if lib is not None:
        assert lib.cudahost_strict() == 1, "the test started without every strict rule of the CPU stand-in in force"
    yield


# The library algorithms that take temporary device storage (one cudaMalloc
# per call on a non-empty input).
LIBRARY_ALGORITHMS_WITH_TEMPORARIES = (
    b"thrust::inclusive_scan", b"thrust::exclusive_scan", b"thrust::reduce", b"thrust::stable_sort_by_key")


def library_temporaries(lib):
    """The cudaMalloc calls of the library algorithms' temporary storage since
    the last reset of the hooks (every input of theirs being non-empty)."""
    return sum(lib.cudahost_call_count(name) for name in LIBRARY_ALGORITHMS_WITH_TEMPORARIES)


def launch_log(lib):
    """The stand-in's launch log: (launch name, blocks in x, threads per
    block) of each launch, in order."""
    grid = (ctypes.c_uint * 3)()
    block = (ctypes.c_uint * 3)()
    name = ctypes.c_char_p()
    entries = []
    for index in range(lib.cudahost_launch_log_size()):
        lib.cudahost_launch_log_entry(ctypes.c_size_t(index), ctypes.byref(name), grid, block)
        entries.append((name.value.decode(), grid[0], block[0] * block[1] * block[2]))
    return entries


def device_state(lib):
    """(live allocations, live streams) of the stand-in, after collecting
    unreachable backends."""
    gc.collect()
    return lib.cudahost_live_allocation_count(), lib.cudahost_live_stream_count()


@pytest.fixture
def standin():
    """The CPU stand-in of the CUDA runtime (host build only), hooks reset
    before and after the test."""
    lib = _standin_library()
    if lib is None:
        pytest.skip("needs the host device build")
    if hasattr(lib, "cudahost_reset_hooks"):
        lib.cudahost_reset_hooks()
    yield lib
    if hasattr(lib, "cudahost_reset_hooks"):
        lib.cudahost_reset_hooks()
