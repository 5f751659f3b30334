"""Batches of the tests, built from lists of (numbers, positions, cell or
None, periodic) structures: the batch object the module computes on (the
builder shared with the example and the benchmarks) and its arrays in the
order the NumPy references take them. Needs no built module."""

import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "examples"))
from structure_batch import StructureBatch as Batch, make_batch  # noqa: E402, F401


def arrays(batch):
    """(numbers, positions, cells, pbc, offsets) of a batch object."""
    return batch.numbers, batch.positions, batch.cells, batch.pbc, batch.offsets


def batch_arrays(structures):
    """The arrays of make_batch(structures), as arrays(batch) orders them."""
    return arrays(make_batch(structures))


def periodic_batch(seed, structures, atoms=12, sides=(3.0, 5.0)):
    """`structures` periodic orthorhombic cells of `atoms` atoms each (numbers
    1 to 9, positions uniform in the cell, sides uniform in `sides`)."""
    rng = np.random.default_rng(seed)
    entries = []
    for _ in range(structures):
        cell = np.diag(rng.uniform(*sides, 3))
        entries.append((rng.integers(1, 10, atoms), rng.random((atoms, 3)) @ cell, cell, True))
    return make_batch(entries)
