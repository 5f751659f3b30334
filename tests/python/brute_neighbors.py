"""The brute-force neighbour enumeration of small structures that every NumPy
reference of the tests uses, the rotations and supercells of the invariance
tests, and randomly spaced atoms."""

import itertools
import math
from types import SimpleNamespace

import numpy as np


def wrap(positions, cell):
    """Positions folded into the cell (fractional coordinates in [0, 1))."""
    fractional = np.asarray(positions, float) @ np.linalg.inv(cell)
    return (fractional - np.floor(fractional)) @ cell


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


def reach_shifts(cell, cutoff):
    """Every integer shift (a, b, c) with |a| <= ceil(cutoff |column k of
    cell^-1|) + 1 (and so for b, c), as an (n, 3) int64 array in product
    order: the images that hold every pair within the cutoff of atoms folded
    into the cell."""
    inverse = np.linalg.inv(np.asarray(cell, float))
    reach = [int(math.ceil(cutoff * np.linalg.norm(inverse[:, k]))) + 1 for k in range(3)]
    return np.array(list(itertools.product(*[range(-k, k + 1) for k in reach])), np.int64).reshape(-1, 3)


def translations(shifts, cell):
    """Per shift (a, b, c) the translation (a H_0 + b H_1) + c H_2 of the cell
    rows H_k, summed in that order as the device does."""
    shifts = np.asarray(shifts, float).reshape(-1, 3)
    cell = np.asarray(cell, float)
    return (shifts[:, 0, None] * cell[0] + shifts[:, 1, None] * cell[1]) + shifts[:, 2, None] * cell[2]


# Pair orders of neighbor_graph: the key after the centre, most significant first.
BY_DISTANCE_THEN_SHIFT = "distance, |shift|^2, shift, neighbour"
BY_DISTANCE_THEN_NEIGHBOUR = "distance, neighbour, shift"


def neighbor_graph(positions, cells, pbc, offsets, cutoff, *, order=BY_DISTANCE_THEN_SHIFT, fold=wrap,
                   shifts=reach_shifts, inclusive=True, self_pairs=False, float32_vectors=False):
    """The pairs of a batch by brute force, grouped by centre atom: atom j of
    the centre's structure in the periodic image `shift` (integers along the
    cell rows) at vector = (r_j + translation) - r_i, kept when the squared
    length d2 = (x^2 + y^2) + z^2 is <= cutoff^2 (< with inclusive=False).
    The atom itself in the home image only with self_pairs.

    A structure is periodic when all three of its flags are set; its
    positions are first folded by fold(positions, cell) (None: taken as given)
    and its images are shifts(cell, cutoff). Others see the home image only.
    order: BY_DISTANCE_THEN_SHIFT (the sorted graph's order: d2, a^2 + b^2 +
    c^2, a, b, c, neighbour), BY_DISTANCE_THEN_NEIGHBOUR (d2, neighbour, a, b,
    c), or None (images in the order of shifts, then neighbours).
    float32_vectors: each component is float32(r_j + translation) -
    float32(r_i) in single precision (d2 stays that of the double vector).

    Returns offsets (n + 1; atom i owns rows offsets[i]:offsets[i + 1]),
    centres, neighbors, shifts (int64) and vectors, distances (d2)."""
    positions = np.asarray(positions, float).reshape(-1, 3)
    cells = np.asarray(cells, float).reshape(-1, 3, 3)
    pbc = np.asarray(pbc).reshape(-1, 3)
    offsets = np.asarray(offsets, np.int64).reshape(-1)
    limit = cutoff * cutoff
    parts = []
    for s in range(len(offsets) - 1):
        start, end = int(offsets[s]), int(offsets[s + 1])
        if end <= start:
            continue
        r = positions[start:end]
        structure_shifts = np.zeros((1, 3), np.int64)
        if np.all(pbc[s] == 1):
            if fold is not None:
                r = fold(r, cells[s])
            structure_shifts = np.asarray(shifts(cells[s], cutoff), np.int64).reshape(-1, 3)
        images = translations(structure_shifts, cells[s])
        # image_positions[k, j] = r_j + T_k; vector[i, k, j] = image_positions[k, j] - r_i
        image_positions = r[None, :, :] + images[:, None, :]
        vec = image_positions[None, :, :, :] - r[:, None, None, :]
        d2 = (vec[..., 0] * vec[..., 0] + vec[..., 1] * vec[..., 1]) + vec[..., 2] * vec[..., 2]
        keep = d2 <= limit if inclusive else d2 < limit
        if not self_pairs:
            home = np.all(structure_shifts == 0, axis=1)
            n = end - start
            keep[np.arange(n)[:, None], np.flatnonzero(home)[None, :], np.arange(n)[:, None]] = False
        i, k, j = np.nonzero(keep)
        v = vec[i, k, j]
        if float32_vectors:
            v = (image_positions[k, j].astype(np.float32) - r[i].astype(np.float32)).astype(np.float64)
        parts.append((i + start, j + start, structure_shifts[k], v, d2[i, k, j]))
    if parts:
        centres, neighbors, pair_shifts, vectors, distances = (np.concatenate(x) for x in zip(*parts))
    else:
        centres, neighbors = np.zeros(0, np.int64), np.zeros(0, np.int64)
        pair_shifts, vectors, distances = np.zeros((0, 3), np.int64), np.zeros((0, 3)), np.zeros(0)
    a, b, c = pair_shifts.T
    if order == BY_DISTANCE_THEN_SHIFT:
        rows = np.lexsort((neighbors, c, b, a, a * a + b * b + c * c, distances, centres))
    elif order == BY_DISTANCE_THEN_NEIGHBOUR:
        rows = np.lexsort((c, b, a, neighbors, distances, centres))
    elif order is None:
        rows = np.arange(len(centres))
    else:
        raise ValueError(f"unknown pair order {order!r}")
    counts = np.bincount(centres, minlength=len(positions))
    return SimpleNamespace(offsets=np.concatenate([[0], np.cumsum(counts)]).astype(np.int64),
                           centres=centres[rows].astype(np.int64), neighbors=neighbors[rows].astype(np.int64),
                           shifts=pair_shifts[rows].astype(np.int64), vectors=vectors[rows],
                           distances=distances[rows])


def neighbor_pairs(positions, cell, periodic, cutoff, inclusive=True):
    """Every (i, j, shift, vector) of one structure: atom j in the periodic
    image shift (integers along the cell rows) at `vector` = r_j + shift @ cell
    - r_i from atom i, with |vector| <= cutoff (< cutoff unless inclusive),
    the positions taken as given; each atom's own zero-length pair included.
    Only the home image when not periodic. Image by image, then i, then j."""
    positions = np.asarray(positions, float).reshape(-1, 3)
    periodic = bool(periodic) and len(positions) > 0
    bound = image_bound(cell, positions, cutoff) if periodic else None

    def shifts(_cell, _cutoff):
        return np.array(list(itertools.product(*[range(-n, n + 1) for n in bound])), np.int64)

    g = neighbor_graph(positions, [cell if periodic else np.eye(3)], [[int(periodic)] * 3], [0, len(positions)],
                       cutoff, order=None, fold=None, shifts=shifts, inclusive=inclusive, self_pairs=True)
    rows = np.lexsort((g.neighbors, g.centres, g.shifts[:, 2], g.shifts[:, 1], g.shifts[:, 0]))
    return [(int(g.centres[k]), int(g.neighbors[k]), tuple(int(x) for x in g.shifts[k]), g.vectors[k]) for k in rows]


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


def rotated(structure, q, shift=None):
    """A (numbers, positions, cell or None, periodic) structure with its
    positions and cell turned by the matrix q, the positions then shifted."""
    z, r, cell, periodic = structure
    r = np.asarray(r) @ q.T
    return z, r if shift is None else r + shift, None if cell is None else cell @ q.T, periodic


def spaced_points(rng, count, box, min_distance, cell=None):
    """`count` points drawn uniformly from [0, box)^3, each kept when it is at
    least min_distance from those kept before (the minimum image in `cell`
    when one is given)."""
    points = []
    while len(points) < count:
        trial = rng.uniform(0.0, box, 3)
        ok = True
        for other in points:
            d = trial - other
            if cell is not None:
                fractional = d @ np.linalg.inv(cell)
                d = (fractional - np.round(fractional)) @ cell
            if np.linalg.norm(d) < min_distance:
                ok = False
                break
        if ok:
            points.append(trial)
    return np.array(points)


def supercell(numbers, positions, cell, reps):
    """The (reps[0] x reps[1] x reps[2]) supercell, copies of the original
    atoms in blocks (copy-major)."""
    cell = np.asarray(cell, float)
    shifts = [np.array(n, float) @ cell for n in itertools.product(*[range(k) for k in reps])]
    big_numbers = np.concatenate([np.asarray(numbers)] * len(shifts))
    big_positions = np.concatenate([np.asarray(positions, float) + shift for shift in shifts])
    return big_numbers, big_positions, cell * np.asarray(reps, float)[:, None]
