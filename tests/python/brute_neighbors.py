"""The brute-force neighbour enumeration of small structures that every NumPy
reference of the tests uses, and the rotations and supercells of the
invariance tests."""

import itertools

import numpy as np


def wrap(positions, cell):
    """Positions folded into the cell (fractional coordinates in [0, 1))."""
    fractional = np.asarray(positions, float) @ np.linalg.inv(cell)
    return (fractional - np.floor(fractional)) @ cell


def image_shifts(cell, periodic, cutoff):
    """Integer shifts (n1, n2, n3) of every periodic image that holds atoms
    within the cutoff of an atom of the cell, for positions folded into the
    cell (see wrap); only (0, 0, 0) when not periodic."""
    if not periodic:
        return [(0, 0, 0)]
    inverse = np.linalg.inv(np.asarray(cell, float))
    reach = [int(np.ceil(cutoff * np.linalg.norm(inverse[:, k]))) + 1 for k in range(3)]
    return list(itertools.product(*[range(-k, k + 1) for k in reach]))


def image_bound(cell, positions, cutoff):
    """Images per lattice vector that surely hold every pair within the
    cutoff, for atoms at the given (unfolded) positions: the cutoff over the
    spacing of the lattice planes, plus the spread of the fractional
    coordinates, plus one."""
    cell = np.asarray(cell, float)
    fractional = np.asarray(positions, float).reshape(-1, 3) @ np.linalg.inv(cell)
    spread = fractional.max(axis=0) - fractional.min(axis=0) if len(fractional) else np.zeros(3)
    spacing = 1.0 / np.linalg.norm(np.linalg.inv(cell), axis=0)
    return (np.ceil(cutoff / spacing + spread) + 1).astype(int)


def neighbor_pairs(positions, cell, periodic, cutoff, inclusive=True):
    """Every (i, j, shift, vector) of one structure: atom j in the periodic
    image shift (integers along the cell rows) at `vector` = r_j + shift @ cell
    - r_i from atom i, with |vector| <= cutoff (< cutoff unless inclusive),
    the positions taken as given; each atom's own zero-length pair included.
    Only the home image when not periodic."""
    positions = np.asarray(positions, float).reshape(-1, 3)
    shifts = [(0, 0, 0)]
    if periodic and len(positions):
        bound = image_bound(cell, positions, cutoff)
        shifts = list(itertools.product(*[range(-n, n + 1) for n in bound]))
    limit = cutoff * cutoff
    pairs = []
    for shift in shifts:
        translation = np.array(shift, float) @ np.asarray(cell, float) if periodic else np.zeros(3)
        vectors = (positions + translation)[None, :, :] - positions[:, None, :]  # (i, j, xyz)
        d2 = np.einsum("ijk,ijk->ij", vectors, vectors)
        for i, j in np.argwhere(d2 <= limit if inclusive else d2 < limit):
            pairs.append((int(i), int(j), shift, vectors[i, j]))
    return pairs


def neighbor_entries(positions, cell, periodic, cutoff, self_pairs=False, inclusive=True):
    """For each atom, the list of (neighbour index, vector) of neighbor_pairs;
    the atom itself in its home image only with self_pairs. Coincident atoms
    give zero vectors."""
    entries = [[] for _ in range(len(np.asarray(positions).reshape(-1, 3)))]
    for i, j, shift, vector in neighbor_pairs(positions, cell, periodic, cutoff, inclusive):
        if self_pairs or i != j or any(shift):
            entries[i].append((j, vector))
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
