"""The structure batch the backend reads, built from a list of structures.
Shared by the example, the tests and the benchmarks."""

from dataclasses import dataclass

import numpy as np


@dataclass
class StructureBatch:
    """Concatenated structures: atomic numbers (int32, one per atom),
    positions (float64, N x 3), cells (float64, S x 3 x 3, rows are lattice
    vectors), periodic flags (int32, S x 3) and structure offsets (int64,
    S + 1)."""

    numbers: np.ndarray
    positions: np.ndarray
    cells: np.ndarray
    pbc: np.ndarray
    offsets: np.ndarray


def make_batch(structures):
    """A batch from (numbers, positions, cell or None, periodic) tuples; a
    cell of None is the zero cell of a non-periodic structure."""
    numbers, positions, cells, pbc, offsets = [], [], [], [], [0]
    for z, r, cell, periodic in structures:
        z = np.asarray(z, dtype=np.int32).reshape(-1)
        numbers.append(z)
        positions.append(np.asarray(r, dtype=np.float64).reshape(-1, 3))
        cells.append(np.zeros((3, 3)) if cell is None else np.asarray(cell, dtype=np.float64))
        pbc.append([1, 1, 1] if periodic else [0, 0, 0])
        offsets.append(offsets[-1] + len(z))
    return StructureBatch(
        numbers=np.ascontiguousarray(np.concatenate(numbers)) if numbers else np.zeros(0, np.int32),
        positions=np.ascontiguousarray(np.concatenate(positions)) if positions else np.zeros((0, 3)),
        cells=np.asarray(cells, dtype=np.float64).reshape(-1, 3, 3),
        pbc=np.asarray(pbc, dtype=np.int32).reshape(-1, 3),
        offsets=np.asarray(offsets, dtype=np.int64),
    )
