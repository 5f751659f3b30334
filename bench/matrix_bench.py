"""Throughput of the matrix descriptors (Ewald on 100 cells of 32 atoms, one
third of them strongly skewed) and of the basic descriptors, in rows per
second.

    PYTHONPATH=<build>/python python bench/matrix_bench.py [--seconds S] [--quick]
"""

import argparse
import math

import numpy as np

from common import QUICK_SECONDS, Batch, add_quick_option, seconds_per_call
from orbelix import _cuda


def crystal_cells(count, atoms, rng):
    """Cells of `atoms` atoms at about 12 cubic angstrom per atom; every third
    cell has a 15 degree angle between its first two vectors."""
    structures = []
    for k in range(count):
        edge = (12.0 * atoms) ** (1 / 3)
        if k % 3 == 2:
            angle = math.radians(15)
            cell = np.array([[edge, 0, 0], [edge * math.cos(angle), edge * math.sin(angle), 0], [0, 0, edge]])
            cell *= (edge**3 / abs(np.linalg.det(cell))) ** (1 / 3)
        else:
            cell = np.diag(edge * rng.uniform(0.9, 1.1, 3))
        frac = rng.uniform(0, 1, (atoms, 3))
        structures.append((rng.choice([1, 6, 8, 14], atoms), frac @ cell, cell, True))
    return structures


def molecules(count, rng):
    out = []
    for _ in range(count):
        n = int(rng.integers(5, 20))
        out.append((rng.choice([1, 6, 7, 8], n), rng.uniform(0, 4.0, (n, 3)), None, False))
    return out


def measure(name, config, batch, seconds):
    backend = _cuda.CudaBackend(name, config)
    result, per_call = seconds_per_call(backend, batch, seconds)
    rows = result["values"].shape[0]
    backend.close()
    print(f"{name:26s} {str(config):60s} rows {rows:6d}  {per_call * 1e3:9.2f} ms/call  {rows / per_call:12.1f} rows/s")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=2.0, help="time per case")
    add_quick_option(parser)
    args = parser.parse_args()
    if args.quick:
        args.seconds = QUICK_SECONDS
    cell_count = 12 if args.quick else 100
    rng = np.random.default_rng(0)
    cells = Batch(crystal_cells(cell_count, 32, rng))
    mols = Batch(molecules(100 if args.quick else 1000, rng))
    measure("EwaldSumMatrix", {"permutation": "none"}, cells, args.seconds)
    measure("EwaldSumMatrix", {"permutation": "eigenspectrum"}, cells, args.seconds)
    skewed = Batch([s for k, s in enumerate(crystal_cells(cell_count, 32, np.random.default_rng(0))) if k % 3 == 2])
    measure("EwaldSumMatrix", {"permutation": "none"}, skewed, args.seconds)
    measure("SineMatrix", {}, cells, args.seconds)
    measure("CoulombMatrix", {}, mols, args.seconds)
    measure("CoulombMatrix", {"permutation": "eigenspectrum"}, mols, args.seconds)
    measure("AtomicComposition", {"species": [1, 6, 7, 8]}, mols, args.seconds)
    measure("AtomicComposition", {"species": [1, 6, 7, 8], "per_system": False}, mols, args.seconds)
    measure("SortedDistances", {"species": [1, 6, 7, 8], "cutoff": 4.0}, mols, args.seconds)
    measure("SortedDistances", {"species": [1, 6, 8, 14], "cutoff": 5.0}, cells, args.seconds)
    measure("SphericalExpansionByPair", {"cutoff": 4.0}, mols, args.seconds)


if __name__ == "__main__":
    main()
