"""The shared pieces of the NumPy references: the brute-force neighbour graph,
the spherical harmonics and the rotations."""

import itertools
import math

import mpmath
import numpy as np
import pytest

from brute_neighbors import (BY_DISTANCE_THEN_NEIGHBOUR, BY_DISTANCE_THEN_SHIFT, neighbor_graph, rotation, wrap)
from references import complex_harmonics, real_harmonics

SKEWED = np.array([[2.9, 0.0, 0.0], [0.8, 2.6, 0.0], [-0.5, 0.4, 3.1]])
POSITIONS = np.array([[0.1, 0.2, 0.3], [1.4, 0.9, 1.1], [2.6, 2.5, -0.4], [-1.0, 3.3, 2.0]])


def loop_pairs(positions, cell, cutoff, reach=4):
    """(i, j, shift) -> vector by a plain loop over every image within
    `reach` cells, positions folded into the cell first."""
    folded = wrap(positions, cell)
    found = {}
    for i, j in itertools.product(range(len(folded)), repeat=2):
        for shift in itertools.product(range(-reach, reach + 1), repeat=3):
            vector = folded[j] + np.array(shift, float) @ cell - folded[i]
            if vector @ vector <= cutoff * cutoff and (i != j or any(shift)):
                found[(i, j, shift)] = vector
    return found


# ------------------------------------------------------------------ neighbour graph


@pytest.mark.parametrize("order", [BY_DISTANCE_THEN_SHIFT, BY_DISTANCE_THEN_NEIGHBOUR, None])
def test_graph_holds_every_pair_once_in_its_order(order):
    cutoff = 3.4
    g = neighbor_graph(POSITIONS, [SKEWED], [[1, 1, 1]], [0, len(POSITIONS)], cutoff, order=order)
    pairs = {(int(i), int(j), tuple(int(x) for x in s)): v
             for i, j, s, v in zip(g.centres, g.neighbors, g.shifts, g.vectors)}
    expected = loop_pairs(POSITIONS, SKEWED, cutoff)
    assert len(pairs) == len(g.centres) == len(expected) > 20
    assert pairs.keys() == expected.keys()
    for key, vector in expected.items():
        np.testing.assert_allclose(pairs[key], vector, atol=1e-12)
    np.testing.assert_allclose(g.distances, np.sum(g.vectors ** 2, axis=1), rtol=1e-14)
    np.testing.assert_array_equal(np.diff(g.offsets), np.bincount(g.centres, minlength=len(POSITIONS)))
    assert np.all(np.diff(g.centres) >= 0)
    for a, b in zip(g.offsets[:-1], g.offsets[1:]):
        s, d, j = g.shifts[a:b], g.distances[a:b], g.neighbors[a:b]
        if order == BY_DISTANCE_THEN_SHIFT:
            keys = [(d[k], int(s[k] @ s[k]), *s[k], j[k]) for k in range(b - a)]
        elif order == BY_DISTANCE_THEN_NEIGHBOUR:
            keys = [(d[k], j[k], *s[k]) for k in range(b - a)]
        else:  # images in product order, then neighbours
            keys = [(*s[k], j[k]) for k in range(b - a)]
        assert keys == sorted(keys)


def test_graph_options_at_the_boundary():
    # Two atoms exactly 1.5 apart in a free molecule, a third 3 away.
    positions = [[0.0, 0.0, 0.0], [1.5, 0.0, 0.0], [3.0, 0.0, 0.0]]
    free = dict(cells=np.zeros((1, 3, 3)), pbc=[[0, 0, 0]], offsets=[0, 3], cutoff=1.5)
    inclusive = neighbor_graph(positions, **free)
    assert list(zip(inclusive.centres, inclusive.neighbors)) == [(0, 1), (1, 0), (1, 2), (2, 1)]
    assert len(neighbor_graph(positions, **free, inclusive=False).centres) == 0
    with_self = neighbor_graph(positions, **free, self_pairs=True)
    assert list(with_self.centres) == [0, 0, 1, 1, 1, 2, 2] and with_self.distances[0] == 0.0
    # A small periodic cell: the atom's own images stay, its home pair only
    # with self_pairs; mixed flags count as not periodic.
    cell = [[[1.2, 0, 0], [0, 5.0, 0], [0, 0, 5.0]]]
    lone = neighbor_graph([[0.3, 0.1, 0.2]], cell, [[1, 1, 1]], [0, 1], 1.3)
    assert sorted(map(tuple, lone.shifts)) == [(-1, 0, 0), (1, 0, 0)]
    assert len(neighbor_graph([[0.3, 0.1, 0.2]], cell, [[1, 1, 0]], [0, 1], 1.3).centres) == 0
    assert len(neighbor_graph([[0.3, 0.1, 0.2]], cell, [[1, 1, 1]], [0, 1], 1.3, self_pairs=True).centres) == 3


def test_graph_folding_and_single_precision_vectors():
    # Positions outside the cell are folded first: the vectors are those of
    # the folded atoms, so the shifts change and the vector set does not.
    moved = POSITIONS + np.array([2, -1, 1]) @ SKEWED
    base = neighbor_graph(POSITIONS, [SKEWED], [[1, 1, 1]], [0, 4], 3.0)
    folded = neighbor_graph(moved, [SKEWED], [[1, 1, 1]], [0, 4], 3.0)
    np.testing.assert_allclose(folded.vectors, base.vectors, atol=1e-12)
    unfolded = neighbor_graph(moved, [SKEWED], [[1, 1, 1]], [0, 4], 3.0, fold=None,
                              shifts=lambda cell, cutoff: np.array(list(itertools.product(range(-5, 6), repeat=3))))
    assert len(unfolded.centres) == len(base.centres)
    single = neighbor_graph(POSITIONS, [SKEWED], [[1, 1, 1]], [0, 4], 3.0, float32_vectors=True)
    np.testing.assert_array_equal(single.distances, base.distances)
    assert np.all(single.vectors.astype(np.float32) == single.vectors)
    np.testing.assert_allclose(single.vectors, base.vectors, atol=1e-6)


# ------------------------------------------------------------------ harmonics


def test_complex_harmonics_against_mpmath_and_closed_forms():
    rng = np.random.default_rng(1)
    vectors = rng.normal(size=(4, 3)) * rng.uniform(0.5, 3.0, (4, 1))
    L = 6
    Y = complex_harmonics(L, vectors)
    for v, row in zip(vectors, Y):
        theta = math.atan2(math.hypot(v[0], v[1]), v[2])
        phi = math.atan2(v[1], v[0])
        for l in range(L + 1):
            for m in range(-l, l + 1):
                want = complex(mpmath.spherharm(l, m, theta, phi))
                assert abs(row[l * l + l + m] - want) < 1e-13
            # Y_{l,-m} = (-1)^m conj(Y_lm) and the addition theorem
            for m in range(1, l + 1):
                assert abs(row[l * l + l - m] - (-1) ** m * np.conj(row[l * l + l + m])) < 1e-14
            assert np.sum(np.abs(row[l * l:(l + 1) ** 2]) ** 2) == pytest.approx((2 * l + 1) / (4 * math.pi))
    x, y, z = vectors[0] / np.linalg.norm(vectors[0])
    assert Y[0, 2] == pytest.approx(math.sqrt(3 / (4 * math.pi)) * z)
    assert Y[0, 3] == pytest.approx(-math.sqrt(3 / (8 * math.pi)) * (x + 1j * y))
    # along +z only m = 0; a direction shorter than 1e-14 gives Y_00 alone
    up = complex_harmonics(20, [[0, 0, 2.0]])[0]
    m_of = np.concatenate([np.arange(-l, l + 1) for l in range(21)])
    assert np.all(up[m_of != 0] == 0)
    np.testing.assert_allclose(up[m_of == 0], [math.sqrt((2 * l + 1) / (4 * math.pi)) for l in range(21)])
    tiny = complex_harmonics(3, [[1e-15, 0, 0]])[0]
    assert tiny[0] == 0.28209479177387814 and np.all(tiny[1:] == 0)


def test_real_harmonics_closed_forms_orthonormality_and_complex_relation():
    d = np.random.default_rng(1).normal(size=(7, 3))
    d = np.vstack([d, [[0, 0, 1], [0, 0, -1], [1, 0, 0]]])
    u = d / np.linalg.norm(d, axis=1)[:, None]
    real = real_harmonics(1, d)
    np.testing.assert_allclose(real[:, 0], 0.5 / math.sqrt(math.pi))
    np.testing.assert_allclose(real[:, 1:], math.sqrt(3 / (4 * math.pi)) * u[:, [1, 2, 0]], atol=1e-15)
    # Without the Condon-Shortley phase: sqrt 2 (-1)^m Re / Im of Y_l|m|.
    y, r = complex_harmonics(5, d), real_harmonics(5, d)
    for l in range(6):
        for m in range(1, l + 1):
            np.testing.assert_allclose(r[:, l * l + l + m], math.sqrt(2) * (-1) ** m * y[:, l * l + l + m].real,
                                       atol=1e-14)
            np.testing.assert_allclose(r[:, l * l + l - m], math.sqrt(2) * (-1) ** m * y[:, l * l + l + m].imag,
                                       atol=1e-14)
    # Orthonormal on the sphere (Gauss-Legendre in cos theta, uniform in phi).
    mu, w = np.polynomial.legendre.leggauss(24)
    phi = 2 * np.pi * (np.arange(48) + 0.5) / 48
    st = np.sqrt(1 - mu**2)
    sphere = np.stack([np.outer(st, np.cos(phi)).ravel(), np.outer(st, np.sin(phi)).ravel(), np.repeat(mu, 48)], 1)
    weights = np.repeat(w, 48) * 2 * np.pi / 48
    y = real_harmonics(6, sphere)
    np.testing.assert_allclose((y * weights[:, None]).T @ y, np.eye(49), atol=1e-12)
    # along z only m = 0 survives; with `short`, short rows are taken along +z
    z = real_harmonics(4, [[0, 0, 2.0]])[0]
    assert all(z[l * l + l + m] == 0 for l in range(5) for m in range(-l, l + 1) if m)
    np.testing.assert_array_equal(real_harmonics(4, [[1e-7, 0, 0]], short=1e-6)[0], z)


def test_rotation_is_proper_and_seeded():
    for seed in range(20):
        q = rotation(seed)
        np.testing.assert_allclose(q @ q.T, np.eye(3), atol=1e-14)
        assert np.linalg.det(q) == pytest.approx(1.0)
        np.testing.assert_array_equal(q, rotation(np.random.default_rng(seed)))
