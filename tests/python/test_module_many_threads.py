"""The CPU device on machines with many hardware threads: its worker pool is
sized as on machines of 64, 128 and 256 (a hook of the stand-in), and
VELK4, whose blocks of 256 threads wait at barriers, gives the values of a
pool of 8 bit for bit, with and without an address-space limit (ulimit -v
8000000), each in a process of its own. Under the sanitizers: 256 alone,
without a limit."""

import json
import os
import subprocess
import sys

import numpy as np

# 32 silicon atoms (four conventional cells): enough blocks in flight for
# every worker of a large pool to hold its block's stacks at once.
SCRIPT = r"""
import ctypes, json, resource, sys
import numpy as np
import ref_velk4 as ref
from conftest import Batch, _standin_path
from orbelix import _cuda

out, limit, pools = sys.argv[1], int(sys.argv[2]), json.loads(sys.argv[3])
if limit:
    hard = resource.getrlimit(resource.RLIMIT_AS)[1]
    resource.setrlimit(resource.RLIMIT_AS, (limit if hard == resource.RLIM_INFINITY else min(limit, hard), hard))
lib = ctypes.CDLL(_standin_path())
a = 5.431
fractional = np.array([[0, 0, 0], [1, 1, 1], [0, 2, 2], [1, 3, 3], [2, 0, 2], [3, 1, 3], [2, 2, 0], [3, 3, 1]]) / 4
cells = (2, 2, 1)
positions = np.array([(f + [i, j, k]) * a for i in range(cells[0]) for j in range(cells[1]) for k in range(cells[2])
                      for f in fractional])
n = len(positions)
batch = Batch(np.full(n, 14, np.int32), positions, (a * np.diag(cells).astype(float))[None].copy(),
              np.ones((1, 3), np.int32), np.array([0, n], np.int64))
backend = _cuda.CudaBackend("VELK4", {"_cuda_payload": ref.make_velk4_payload(0, (14,), rcut=4.0)})
for threads in pools:
    lib.cudahost_set_hardware_threads(threads)
    np.save(f"{out}/{threads}.npy", backend.compute(batch)["values"])
"""

LIMIT = 8000000 << 10
# Under the sanitizers (the run preloads the ASan runtime) VELK4 takes more
# than two minutes a pool on two cores: the reference and the largest pool
# alone, and no address-space limit, which AddressSanitizer does not bear
# (it needs the whole address space).
SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")
POOLS = (64, 128, 256) if not SANITIZED else (256,)


def run(tmp_path, limit, pools):
    here = os.path.dirname(os.path.abspath(__file__))
    out = tmp_path / str(limit)
    out.mkdir()
    done = subprocess.run([sys.executable, "-c", SCRIPT, str(out), str(limit), json.dumps(pools)], cwd=here,
                          capture_output=True, text=True, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)),
                          timeout=900)
    assert done.returncode == 0, done.stderr[-3000:]
    return {threads: np.load(out / f"{threads}.npy") for threads in pools}


def test_velk4_on_pools_of_many_threads_gives_the_values_of_eight(tmp_path):
    free = run(tmp_path, 0, [8, *POOLS])
    reference = free[8]
    assert reference.shape == (32, 64) and np.isfinite(reference).all()
    cases = [(f"{threads} threads", free[threads]) for threads in POOLS]
    if not SANITIZED:
        limited = run(tmp_path, LIMIT, list(POOLS))
        cases += [(f"{threads} threads, ulimit -v 8000000", limited[threads]) for threads in POOLS]
    for label, values in cases:
        assert values.tobytes() == reference.tobytes(), label
