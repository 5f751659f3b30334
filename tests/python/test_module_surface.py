"""The Python surface of the module: classes, signatures, exceptions."""

import collections
import os
import shutil
import subprocess
import sys

import pytest

from conftest import check_device_unavailable, make_batch


def test_module_shape(module):
    assert module.__doc__.splitlines()[0] == "Orbelix optional CUDA backend"
    assert issubclass(module.CudaUnavailable, ImportError)
    assert issubclass(module.CudaOutOfMemory, MemoryError)
    assert module.CudaUnavailable.__module__.endswith("_cuda")
    public = {name for name in dir(module) if not name.startswith("__")}
    assert public == {"CudaUnavailable", "CudaOutOfMemory", "CudaBackend", "create_backend"}


def test_signatures(module):
    # name and config are named in help() but positional only
    assert "(self: orbelix._cuda.CudaBackend, name: str, config: dict, /) -> None" in module.CudaBackend.__init__.__doc__
    assert "(self: orbelix._cuda.CudaBackend, batch: object, control: object = None) -> object" \
        in module.CudaBackend.compute.__doc__
    assert "-> dict" in module.CudaBackend.metadata.__doc__
    assert "-> None" in module.CudaBackend.close.__doc__
    assert "(name: str, config: dict, /) -> orbelix._cuda.CudaBackend" in module.create_backend.__doc__


def test_help_documents_every_member(module):
    members = [module, module.CudaUnavailable, module.CudaOutOfMemory, module.CudaBackend,
               module.CudaBackend.__init__, module.CudaBackend.compute, module.CudaBackend.metadata,
               module.CudaBackend.close, module.CudaBackend.feature_count, module.create_backend]
    for member in members:
        # a text of its own beyond pybind11's signature line
        lines = [line for line in (member.__doc__ or "").splitlines() if line.strip()]
        assert len(lines) >= 2 or (lines and "(" not in lines[0]), member
    # the module's text names every exception a caller can meet
    for error in ("ValueError", "TypeError", "RuntimeError", "KeyError", "OverflowError", "AttributeError",
                  "CudaUnavailable", "CudaOutOfMemory"):
        assert error in module.__doc__, error
    # the host build says that it runs fast, and how to make it strict
    host_build = os.path.exists(os.path.join(os.path.dirname(module.__file__), "libcudahost.so"))
    assert ("CUDAHOST_STRICT=1" in module.__doc__) == host_build
    for error in ("TypeError", "ValueError", "RuntimeError", "OverflowError"):
        assert error in module.CudaBackend.__init__.__doc__, error
    for error in ("AttributeError", "KeyError"):
        assert error in module.CudaBackend.compute.__doc__, error
    text = module.CudaBackend.compute.__doc__
    for word in ("numbers", "positions", "cells", "pbc", "offsets", "reset", "cancelled", "mark_completed",
                 '"values"', '"level"', '"row_offsets"', '"pair_records"', '"labels"', '"metadata"'):
        assert word in text


@pytest.mark.parametrize("make", ["CudaBackend", "create_backend"])
def test_both_constructors_build_a_backend(module, make):
    backend = getattr(module, make)("NeighborList", {"cutoff": 2.0})
    assert isinstance(backend, module.CudaBackend)
    assert backend.feature_count == 4
    assert backend.compute(make_batch([([1, 1], [[0, 0, 0], [0, 0, 1]], None, False)]))["values"].shape == (2, 4)
    backend.close()


def test_argument_conversion(module):
    with pytest.raises(TypeError):
        module.CudaBackend(name="NeighborList", config={})
    with pytest.raises(TypeError):
        module.create_backend("NeighborList", config={})
    with pytest.raises(TypeError):
        module.CudaBackend("NeighborList", collections.OrderedDict().items())
    with pytest.raises(TypeError):
        module.CudaBackend("NeighborList", collections.ChainMap({}))
    with pytest.raises(TypeError):
        module.CudaBackend(3, {})

    class Config(dict):
        pass

    module.CudaBackend(b"NeighborList", Config()).close()
    # the string conversion takes bytes and bytearray names, read as UTF-8
    for name in (b"NeighborList", bytearray(b"NeighborList")):
        assert module.create_backend(name, {}).metadata()["descriptor"] == "NeighborList"
    with pytest.raises(ValueError, match="^CUDA backend does not support this descriptor$"):
        module.CudaBackend(b"\xff", {})
    module.CudaBackend("NeighborList", collections.OrderedDict()).close()


def test_feature_count_is_read_only(module):
    backend = module.CudaBackend("NeighborList", {})
    with pytest.raises(AttributeError):
        backend.feature_count = 5
    backend.close()


def test_no_device(module, standin):
    standin.cudahost_set_device_count(0)
    check_device_unavailable(module)


def test_out_of_memory_while_building(module, standin):
    standin.cudahost_fail_call(b"cudaStreamCreateWithFlags", 1, 2)
    with pytest.raises(module.CudaOutOfMemory) as raised:
        module.CudaBackend("NeighborList", {})
    assert str(raised.value).startswith("could not create the CUDA stream: ")
    standin.cudahost_fail_call(b"cudaStreamCreateWithFlags", 1, 2)
    with pytest.raises(MemoryError) as raised:
        module.create_backend("NeighborList", {})
    assert type(raised.value) is MemoryError
    assert str(raised.value).startswith("could not create the CUDA stream: ")


HOST_MEMORY_SCRIPT = """
import resource, sys
import numpy as np
from orbelix import _cuda
from conftest import make_batch
backend = _cuda.CudaBackend("SortedDistances", {"species": [1], "max_neighbors": 4_000_000})
with open("/proc/self/status") as status:
    size = [int(line.split()[1]) for line in status if line.startswith("VmSize")][0] * 1024
# Only the soft limit moves, within the hard one (which a process may not
# raise: under ulimit -v it is the limit of the shell), and is put back.
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
limit = size + (int(sys.argv[1]) << 20)
if hard != resource.RLIM_INFINITY:
    limit = min(limit, hard)
resource.setrlimit(resource.RLIMIT_AS, (limit, hard))
try:
    backend.compute(make_batch([]))
except MemoryError as error:
    print(repr(str(error)))
finally:
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
"""


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the address space of ASan is not limited")
@pytest.mark.parametrize("megabytes", [100, 250])
def test_running_out_of_host_memory_names_what_ran_out(megabytes):
    # 4,000,000 labels of an empty batch do not fit in the address space
    # left: whether the C++ side or the interpreter fails to allocate, the
    # MemoryError names the compute.
    here = os.path.dirname(os.path.abspath(__file__))
    done = subprocess.run([sys.executable, "-c", HOST_MEMORY_SCRIPT, str(megabytes)], cwd=here, capture_output=True,
                          text=True, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)), timeout=600)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == repr("CUDA SortedDistances compute ran out of host memory")


# A library that takes 1,280 bytes of the static TLS block, as OpenMP
# runtimes and large frameworks do: what glibc keeps of that block for
# libraries loaded later is then nearly all taken.
STATIC_TLS_LIBRARY = """
__thread char taken[1280] __attribute__((tls_model("initial-exec")));
char* taken_address(void) { return taken; }
"""

STATIC_TLS_SCRIPT = """
import ctypes, sys
try:
    ctypes.CDLL(sys.argv[1]).taken_address()
except OSError as error:
    print("library not loaded:", error)
    sys.exit(3)
import orbelix._cuda
"""


def test_the_module_imports_after_a_library_that_took_the_static_tls_block(tmp_path):
    # The module's libraries take none of the static TLS block, so a process
    # that loaded such a library first still imports it.
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler for the library that takes the static TLS block")
    source = tmp_path / "static_tls.c"
    source.write_text(STATIC_TLS_LIBRARY)
    library = tmp_path / "libstatic_tls.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-o", str(library), str(source)], check=True)
    here = os.path.dirname(os.path.abspath(__file__))
    done = subprocess.run([sys.executable, "-c", STATIC_TLS_SCRIPT, str(library)], cwd=here, capture_output=True,
                          text=True, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)), timeout=600)
    if done.returncode == 3:
        pytest.skip(done.stdout.strip())
    assert done.returncode == 0, done.stderr[-2000:]
