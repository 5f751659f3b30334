"""What the Python benchmarks share: the batch object, the two
workloads most of them time (a periodic 1,000-atom cell and 1,000 small
molecules) and the timing loop.

Run the benchmarks as scripts (python bench/<name>.py): this folder is then
on the module path.
"""

import argparse
import os
import sys
import time

import numpy as np


# The batch builder shared with the example and the tests:
# Batch(structures) from (numbers, positions, cell or None, periodic) tuples.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "examples"))
from structure_batch import make_batch as Batch  # noqa: E402


def crystal(atoms=1000, density=0.1, seed=1):
    """One periodic cubic cell of `atoms` atoms (H and O) on a jittered
    simple-cubic arrangement, which keeps neighbours at physical distances."""
    rng = np.random.default_rng(seed)
    edge = (atoms / density) ** (1.0 / 3.0)
    side = int(np.ceil(atoms ** (1.0 / 3.0)))
    grid = np.array(np.meshgrid(*[np.arange(side)] * 3, indexing="ij")).reshape(3, -1).T[:atoms]
    positions = (grid + 0.15 * rng.normal(size=grid.shape)) * (edge / side)
    numbers = rng.choice([1, 8], size=atoms)
    return numbers, positions, np.eye(3) * edge, True


# Diamond silicon: the conventional cubic cell (a = 5.431 Angstrom, 8 atoms)
# and the cells of the supercells the pool and fork benchmarks use.
SILICON_A = 5.431
SILICON_CELLS = {256: (4, 4, 2), 64: (2, 2, 2), 32: (2, 2, 1)}


def silicon(atoms=256):
    """A periodic diamond-silicon supercell of `atoms` atoms (32, 64 or 256:
    2 x 2 x 1, 2 x 2 x 2 or 4 x 4 x 2 conventional cells)."""
    a = SILICON_A
    fractional = np.array([[0, 0, 0], [1, 1, 1], [0, 2, 2], [1, 3, 3], [2, 0, 2], [3, 1, 3], [2, 2, 0], [3, 3, 1]]) / 4
    cells = SILICON_CELLS[atoms]
    positions = np.array([(f + [i, j, k]) * a for i in range(cells[0]) for j in range(cells[1]) for k in range(cells[2])
                          for f in fractional])
    return np.full(len(positions), 14), positions, a * np.diag(cells).astype(float), True


def molecules(count=1000, seed=2, box=None):
    """`count` water molecules, randomly rotated and placed: free molecules,
    or each alone in a periodic cubic box of edge `box`."""
    rng = np.random.default_rng(seed)
    water = np.array([[0.0, 0.0, 0.0], [0.96, 0.0, 0.0], [-0.24, 0.93, 0.0]])
    out = []
    for _ in range(count):
        q, _ = np.linalg.qr(rng.normal(size=(3, 3)))
        cell = np.zeros((3, 3)) if box is None else np.eye(3) * box
        out.append((np.array([8, 1, 1]), water @ q.T + rng.normal(size=3), cell, box is not None))
    return out


def add_quick_option(parser):
    """--quick: the workloads at QUICK_SIZES and about QUICK_SECONDS of
    timing per case (./run bench --quick passes it to every benchmark)."""
    parser.add_argument("--quick", action="store_true", help="small workloads and short timing (a smoke run)")


QUICK_SIZES = {"atoms": 216, "molecules": 100}
QUICK_SECONDS = 0.05


def timing_options(doc, default_seconds):
    """The command line of a throughput benchmark, described by the first
    line of `doc`: --seconds (least timed seconds per case) and --quick.
    Returns (quick, seconds per case)."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=default_seconds,
                        help=f"least timed seconds per case (default {default_seconds:g})")
    add_quick_option(parser)
    args = parser.parse_args()
    return args.quick, (QUICK_SECONDS if args.quick else args.seconds)


def sizes(quick):
    """(atoms of the periodic cell, number of molecules) of a run."""
    return (QUICK_SIZES["atoms"], QUICK_SIZES["molecules"]) if quick else (1000, 1000)


def seconds_per_call(backend, batch, seconds):
    """Runs backend.compute(batch) once to grow the device buffers, then
    again until `seconds` have passed; returns the warm-up result and the
    mean time of the timed calls."""
    result = backend.compute(batch)
    calls, start = 0, time.perf_counter()
    while True:
        backend.compute(batch)
        calls += 1
        elapsed = time.perf_counter() - start
        if elapsed >= seconds:
            return result, elapsed / calls
