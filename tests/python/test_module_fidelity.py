"""The installed module runs the CPU stand-in fast (without its strict
fidelity rules) unless CUDAHOST_STRICT=1 is set, and fast results are the
strict ones bit for bit; a value of CUDAHOST_STRICT other than 0 and 1 is
ignored and reported once on stderr. The tests themselves run strict
(conftest)."""

import json
import os
import subprocess
import sys

import numpy as np
import pytest

from conftest import compute, make_batch

# (name, configuration) of the computations compared.
CASES = [
    ("SphericalExpansion", dict(species=[1, 8, 14], max_radial=5, max_angular=4, cutoff=4.0, density_width=0.4)),
    ("SoapPowerSpectrum", dict(species=[1, 8, 14], max_radial=5, max_angular=4, cutoff=4.0, density_width=0.4)),
    ("NeighborList", dict(cutoff=3.5)),
]

# Computes CASES on the batch of the given file in a process of its own and
# saves every array of the results; prints whether the stand-in is strict.
CHILD = """
import ctypes, json, os, sys
import numpy as np
from orbelix import _cuda
strict = ctypes.CDLL(os.path.join(os.path.dirname(_cuda.__file__), "libcudahost.so")).cudahost_strict()
cases = json.loads(sys.argv[3])
data = np.load(sys.argv[1])
class Batch:
    pass
batch = Batch()
for key in ("numbers", "positions", "cells", "pbc", "offsets"):
    setattr(batch, key, data[key])
arrays = {}
for name, config in cases:
    backend = _cuda.CudaBackend(name, config)
    result = backend.compute(batch)
    backend.close()
    for key, value in result.items():
        if isinstance(value, np.ndarray):
            arrays[name + "/" + key] = value
np.savez(sys.argv[2], **arrays)
print(strict)
"""


def structures():
    rng = np.random.default_rng(7)
    out = []
    for _ in range(2):
        cell = np.diag([7.0, 7.5, 8.0]) + rng.uniform(-0.3, 0.3, size=(3, 3))
        out.append((rng.choice([1, 8, 14], size=40), rng.uniform(0, 1, size=(40, 3)) @ cell, cell, True))
    for count in (3, 9, 14):
        out.append((rng.choice([1, 8, 14], size=count), rng.uniform(-2.5, 2.5, size=(count, 3)), None, False))
    return out


def run_child(tmp_path, tag, batch, strict_variable):
    inputs = tmp_path / "batch.npz"
    np.savez(inputs, numbers=batch.numbers, positions=batch.positions, cells=batch.cells, pbc=batch.pbc,
             offsets=batch.offsets)
    outputs = tmp_path / f"{tag}.npz"
    env = {k: v for k, v in os.environ.items() if k != "CUDAHOST_STRICT"}
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    if strict_variable is not None:
        env["CUDAHOST_STRICT"] = strict_variable
    done = subprocess.run([sys.executable, "-c", CHILD, str(inputs), str(outputs), json.dumps(CASES)],
                          capture_output=True, text=True, env=env, timeout=600)
    assert done.returncode == 0, done.stderr[-2000:]
    with np.load(outputs) as data:
        return int(done.stdout.split()[-1]), {key: data[key] for key in data.files}


def test_module_runs_fast_unless_asked_and_fast_results_are_the_strict_ones(standin, module, tmp_path):
    batch = make_batch(structures())
    # This process is strict, as every test.
    assert standin.cudahost_strict() == 1
    strict_here = {}
    for name, config in CASES:
        for key, value in compute(module, name, batch, **config).items():
            if isinstance(value, np.ndarray):
                strict_here[f"{name}/{key}"] = value

    fast_flag, fast = run_child(tmp_path, "fast", batch, None)
    assert fast_flag == 0, "a fresh process that imports the module runs fast"
    strict_flag, strict = run_child(tmp_path, "strict", batch, "1")
    assert strict_flag == 1, "CUDAHOST_STRICT=1 keeps every strict rule on"

    assert sorted(fast) == sorted(strict_here) == sorted(strict)
    assert any(key.endswith("/values") and value.size > 0 for key, value in fast.items())
    for key in strict_here:
        for other in (fast, strict):
            assert other[key].dtype == strict_here[key].dtype, key
            assert other[key].shape == strict_here[key].shape, key
            assert other[key].tobytes() == strict_here[key].tobytes(), key



# Imports the module, computes on two backends in turn and prints whether the
# stand-in is strict.
STRICT_CHILD = """
import ctypes, os
from types import SimpleNamespace
import numpy as np
from orbelix import _cuda
batch = SimpleNamespace(numbers=np.array([1, 1], np.int32), positions=np.array([[0.0, 0.0, 0.0], [0.0, 0.0, 0.7]]),
                        cells=np.zeros((1, 3, 3)), pbc=np.zeros((1, 3), np.int32), offsets=np.array([0, 2], np.int64))
for _ in range(2):
    backend = _cuda.CudaBackend("NeighborList", {"cutoff": 2.0})
    assert backend.compute(batch)["values"].shape == (2, 4)
    backend.close()
print(ctypes.CDLL(os.path.join(os.path.dirname(_cuda.__file__), "libcudahost.so")).cudahost_strict())
"""

IGNORED = ('cudahost: CUDAHOST_STRICT="{}" is ignored, only 0 (fast) and 1 (strict) are read: the program keeps '
           'its default, strict unless it asks for fast as the installed module and the benchmarks do')


# (CUDAHOST_STRICT or None for unset, strict afterwards, whether the value is
# reported as ignored)
STRICT_VALUES = [
    (None, 0, False), ("", 0, False), ("0", 0, False), ("1", 1, False),
    ("true", 0, True), ("yes", 0, True), ("2", 0, True), (" 1", 0, True), ("1 ", 0, True), ("on", 0, True),
]


@pytest.mark.parametrize("value, strict, reported", STRICT_VALUES, ids=[repr(v[0]) for v in STRICT_VALUES])
def test_only_0_and_1_are_read_and_other_values_are_reported_once(module, value, strict, reported):
    env = {k: v for k, v in os.environ.items() if k != "CUDAHOST_STRICT"}
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    if value is not None:
        env["CUDAHOST_STRICT"] = value
    done = subprocess.run([sys.executable, "-c", STRICT_CHILD], capture_output=True, text=True, env=env, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    assert int(done.stdout.split()[-1]) == strict
    lines = [line for line in done.stderr.splitlines() if "CUDAHOST_STRICT" in line]
    assert lines == ([IGNORED.format(value)] if reported else [])
