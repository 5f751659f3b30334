"""Brute-force neighbours of small structures, for the NumPy references of
the descriptor tests."""

import itertools

import numpy as np


def wrap(positions, cell):
    """Positions folded into the cell (fractional coordinates in [0, 1))."""
    fractional = np.asarray(positions, float) @ np.linalg.inv(cell)
    return (fractional - np.floor(fractional)) @ cell


def image_shifts(cell, periodic, cutoff):
    """Integer shifts (n1, n2, n3) of every periodic image that holds atoms
    within the cutoff of an atom of the cell; only (0, 0, 0) when not periodic."""
    if not periodic:
        return [(0, 0, 0)]
    inverse = np.linalg.inv(np.asarray(cell, float))
    reach = [int(np.ceil(cutoff * np.linalg.norm(inverse[:, k]))) + 1 for k in range(3)]
    return list(itertools.product(*[range(-k, k + 1) for k in reach]))


def neighbor_entries(positions, cell, periodic, cutoff):
    """For each atom, the list of (neighbour index, vector) of every atom and
    periodic image within the cutoff (inclusive), except the atom itself in
    its home image. Coincident atoms give zero vectors."""
    positions = np.asarray(positions, float).reshape(-1, 3)
    images = [np.zeros(3)]
    if periodic:
        cell = np.asarray(cell, float)
        positions = wrap(positions, cell)
        images = [np.array(n, float) @ cell for n in image_shifts(cell, periodic, cutoff)]
    entries = []
    for i, centre in enumerate(positions):
        found = []
        for image in images:
            home = not np.any(image)
            for j, other in enumerate(positions):
                if home and i == j:
                    continue
                vector = other + image - centre
                if vector @ vector <= cutoff * cutoff:
                    found.append((j, vector))
        entries.append(found)
    return entries


def rotation(seed):
    """A random proper rotation matrix, from a seed or a numpy Generator."""
    q, r = np.linalg.qr(np.random.default_rng(seed).normal(size=(3, 3)))
    q = q * np.sign(np.diag(r))
    if np.linalg.det(q) < 0:
        q[:, 0] = -q[:, 0]
    return q


def supercell(numbers, positions, cell, reps):
    """The (reps[0] x reps[1] x reps[2]) supercell, copies of the original
    atoms in blocks (copy-major)."""
    cell = np.asarray(cell, float)
    shifts = [np.array(n, float) @ cell for n in itertools.product(*[range(k) for k in reps])]
    big_numbers = np.concatenate([np.asarray(numbers)] * len(shifts))
    big_positions = np.concatenate([np.asarray(positions, float) + shift for shift in shifts])
    return big_numbers, big_positions, cell * np.asarray(reps, float)[:, None]
