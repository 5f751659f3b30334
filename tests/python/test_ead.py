"""Embedded atom densities ("EAD").

The reference finds neighbours by brute force over periodic images and
evaluates each order through the identity
    sum over |alpha| = L of (sum_j w_j x_j^alpha / sqrt(alpha!))^2
        = sum_jk w_j w_k (r_j . r_k)^L / L!,
so it shares nothing with the device code beyond the definition of the
descriptor: value(l) = l! / Rc^(2l) times the sum of these terms over every
order L = 0..l (the orders below l are counted again at every larger l).
"""

import math

import numpy as np
import pytest

from brute_neighbors import neighbor_pairs, rotation
from conftest import compute_once, make_batch

SKEWED = np.array([[3.1, 0.0, 0.0], [0.8, 2.9, 0.0], [-0.4, 0.6, 3.3]])


def compute(module, batch, **config):
    return compute_once(module, "EAD", config, batch)


def neighbours(numbers, positions, cell, periodic, i, rc):
    """(vectors, atomic numbers) of every neighbour image of atom i with
    1e-12 < r < rc."""
    found = [(v, numbers[j]) for centre, j, _, v in neighbor_pairs(positions, cell, periodic, rc, inclusive=False)
             if centre == i and np.linalg.norm(v) > 1e-12]
    return np.reshape([v for v, _ in found], (-1, 3)), np.asarray([z for _, z in found], dtype=float)


def reference(structures, L, eta, rs, rc):
    rows = []
    for numbers, positions, cell, periodic in structures:
        for i in range(len(numbers)):
            v, z = neighbours(numbers, positions, cell, periodic, i, rc)
            r = np.linalg.norm(v, axis=1)
            fc = 0.5 * (np.cos(np.pi * r / rc) + 1.0)
            dots = v @ v.T
            row = np.zeros((L + 1, len(eta), len(rs)))
            for q, e in enumerate(eta):
                for s, centre in enumerate(rs):
                    w = fc * np.exp(-e * (r - centre) ** 2) * z
                    orders = [w @ (dots**order / math.factorial(order)) @ w for order in range(L + 1)]
                    for l in range(L + 1):
                        row[l, q, s] = math.factorial(l) / rc ** (2 * l) * sum(orders[: l + 1])
            rows.append(row.ravel())
    return np.reshape(rows, (len(rows), (L + 1) * len(eta) * len(rs)))


def structures():
    rng = np.random.default_rng(11)
    return [
        ([6, 1, 1, 8, 7], rng.uniform(-1.5, 1.5, (5, 3)), None, False),
        ([14, 8, 8, 1], rng.uniform(0.0, 3.0, (4, 3)), SKEWED, True),  # Rc spans several images
        ([26], [[0.3, 0.2, 0.1]], 2.6 * np.eye(3), True),  # only images of itself
        ([1], [[0.0, 0.0, 0.0]], None, False),  # no neighbour: zero row
    ]


# L 4 and 5: the orders on either side of the kernel's smallest instance.
@pytest.mark.parametrize("L, eta, rs, rc", [(3, [0.5, 1.3], [0.0, 1.1, 2.3], 3.7), (0, [0.8], [1.0], 2.5),
                                            (8, [0.2], [0.0, 1.5], 3.0), (4, [0.6], [0.4], 3.3),
                                            (5, [0.9, 0.3], [0.0], 2.8)])
def test_matches_the_reference(module, L, eta, rs, rc):
    cases = structures()
    out = compute(module, make_batch(cases), parameters={"L": L, "eta": eta, "Rs": rs}, Rc=rc)
    expected = reference(cases, L, eta, rs, rc)
    assert out["level"] == "atom"
    assert out["values"].shape == expected.shape
    np.testing.assert_allclose(out["values"], expected, rtol=1e-10, atol=1e-13 * np.abs(expected).max())
    np.testing.assert_array_equal(out["row_offsets"], [0, 5, 9, 10, 11])
    assert out["labels"] == [f"EAD:{k}" for k in range(expected.shape[1])]
    np.testing.assert_array_equal(out["values"][-1], 0.0)


def test_single_neighbour_orders_accumulate(module):
    # One neighbour of atomic number Z at (d, 0, 0): the order-0 term is
    # counted again in l = 1 and both again in l = 2.
    d, z, rc, e, centre = 1.3, 8, 4.0, 0.7, 0.4
    batch = make_batch([([1, z], [[0, 0, 0], [d, 0, 0]], None, False)])
    values = compute(module, batch, parameters={"L": 2, "eta": [e], "Rs": [centre]}, Rc=rc)["values"][0]
    base = (0.5 * (math.cos(math.pi * d / rc) + 1.0) * math.exp(-e * (d - centre) ** 2) * z) ** 2
    np.testing.assert_allclose(values, [base, base * (1 + d**2) / rc**2, 2 * base * (1 + d**2 + d**4 / 2) / rc**4],
                               rtol=1e-13)


def test_layout_puts_orders_slowest_and_centres_fastest(module):
    # L = 2, two exponents, three centres: F = 18; l = 1, the second eta and
    # the first centre is column 9.
    cases = [([8, 1, 1], [[0, 0, 0], [0.96, 0, 0], [-0.24, 0.93, 0]], None, False)]
    eta, rs = [0.3, 1.7], [0.2, 0.9, 1.4]
    out = compute(module, make_batch(cases), parameters={"L": 2, "eta": eta, "Rs": rs}, Rc=3.0)["values"]
    assert out.shape == (3, 18)
    expected = reference(cases, 2, [eta[1]], [rs[0]], 3.0)
    np.testing.assert_allclose(out[:, 9], expected[:, 1], rtol=1e-12)


def test_cutoff_bounds_are_exclusive(module):
    # A neighbour at exactly Rc and one at 1e-12 or closer do not count.
    rc = 2.5
    batch = make_batch([([1, 1], [[0, 0, 0], [rc, 0, 0]], None, False),
                        ([1, 1], [[0, 0, 0], [1e-13, 0, 0]], None, False),
                        ([1, 1], [[1.0, 1.0, 1.0], [1.0, 1.0, 1.0]], None, False)])
    values = compute(module, batch, parameters={"L": 2, "eta": [0.1], "Rs": [0.0]}, Rc=rc)["values"]
    np.testing.assert_array_equal(values, 0.0)


def test_rc_is_read_from_the_top_level_only(module):
    batch = make_batch([([1, 1], [[0, 0, 0], [5.0, 0, 0]], None, False)])
    params = {"L": 0, "eta": [0.01], "Rs": [0.0], "Rc": 4.0}
    values = compute(module, batch, parameters=params)["values"]  # Rc stays 6.0: the pair counts
    fc = 0.5 * (math.cos(math.pi * 5.0 / 6.0) + 1.0)
    np.testing.assert_allclose(values[:, 0], (fc * math.exp(-0.01 * 25.0)) ** 2, rtol=1e-13)
    np.testing.assert_array_equal(compute(module, batch, parameters=params, Rc=4.0)["values"], 0.0)


def test_invariances(module):
    rng = np.random.default_rng(5)
    numbers, positions, cell, _ = structures()[1]
    params = {"parameters": {"L": 4, "eta": [0.4, 1.1], "Rs": [0.0, 1.7]}, "Rc": 3.2}
    base = compute(module, make_batch([(numbers, positions, cell, True)]), **params)["values"]
    q = rotation(rng)
    moved = [
        (numbers, positions @ q.T, cell @ q.T),  # rotation of atoms and cell
        (numbers, positions + [0.37, -1.2, 5.1], cell),  # translation
        (numbers, positions + np.array([1, -2, 0]) @ cell, cell),  # whole-cell shifts
    ]
    for z, r, c in moved:
        values = compute(module, make_batch([(z, r, c, True)]), **params)["values"]
        np.testing.assert_allclose(values, base, rtol=1e-10, atol=1e-12 * np.abs(base).max())
    order = [2, 0, 3, 1]
    permuted = compute(module, make_batch([(np.asarray(numbers)[order], positions[order], cell, True)]), **params)
    np.testing.assert_allclose(permuted["values"], base[order], rtol=1e-12, atol=1e-14 * np.abs(base).max())
    # A 2 x 1 x 1 supercell repeats every row.
    doubled = np.vstack([positions, positions + cell[0]])
    supercell = compute(module, make_batch([(np.tile(numbers, 2), doubled, cell * [[2], [1], [1]], True)]), **params)
    np.testing.assert_allclose(supercell["values"], np.vstack([base, base]), rtol=1e-10,
                               atol=1e-12 * np.abs(base).max())


def test_empty_batches_and_defaults(module):
    params = {"eta": [1.0], "Rs": [0.0, 1.0]}
    for batch in (make_batch([]), make_batch([([], [], None, False)]), make_batch([([], [], SKEWED, True)])):
        out = compute(module, batch, parameters=params)
        assert out["values"].shape == (0, 8)
    batch = make_batch(structures()[:2])
    default = compute(module, batch, parameters=params)["values"]
    assert default.shape == (9, 8)  # L = 3
    explicit = compute(module, batch, parameters=dict(params, L=None), Rc=None)["values"]
    np.testing.assert_array_equal(default, explicit)
    np.testing.assert_allclose(default, reference(structures()[:2], 3, [1.0], [0.0, 1.0], 6.0), rtol=1e-10)
    counted = compute(module, batch, parameters=params, _cuda_feature_count=8)["values"]
    ignored = compute(module, batch, parameters=params, _cuda_feature_count=-3)["values"]
    np.testing.assert_array_equal(counted, default)
    np.testing.assert_array_equal(ignored, default)


def test_highest_order_is_eight(module):
    batch = make_batch([([1, 1], [[0, 0, 0], [1.0, 0, 0]], None, False)])
    assert compute(module, batch, parameters={"L": 8, "eta": [1.0], "Rs": [0.0]})["values"].shape == (2, 9)


INVALID = "invalid CUDA EAD parameters"


@pytest.mark.parametrize(
    "config, error, message",
    [
        ({}, ValueError, INVALID),
        ({"parameters": None}, ValueError, INVALID),
        ({"parameters": {"eta": [1.0]}}, ValueError, INVALID),
        ({"parameters": {"Rs": [1.0]}}, ValueError, INVALID),
        ({"parameters": {"eta": [], "Rs": [1.0]}}, ValueError, INVALID),
        ({"parameters": {"eta": [1.0], "Rs": [0.0], "L": 9}}, ValueError, INVALID),
        ({"parameters": {"eta": [1.0], "Rs": [0.0], "L": -1}}, ValueError, INVALID),
        ({"parameters": {"eta": [1.0], "Rs": [0.0]}, "Rc": 0.0}, ValueError, INVALID),
        ({"parameters": {"eta": [1.0], "Rs": [0.0]}, "Rc": -2.0}, ValueError, INVALID),
        # A NaN cutoff passes the parameter check and is refused by the graph.
        ({"parameters": {"eta": [1.0], "Rs": [0.0]}, "Rc": float("nan")}, ValueError,
         "CUDA VELK graph cutoff must be positive"),
        # Terms that are not finite: NaN values, a Gaussian that overflows
        # inside the cutoff, a scale l! / Rc^(2l) beyond the doubles.
        ({"parameters": {"eta": [float("nan")], "Rs": [0.0]}}, ValueError, INVALID),
        ({"parameters": {"eta": [1.0], "Rs": [float("inf")]}}, ValueError, INVALID),
        ({"parameters": {"eta": [-1e3], "Rs": [0.0]}}, ValueError, INVALID),
        ({"parameters": {"eta": [1.0], "Rs": [0.0]}, "Rc": 1e-300}, ValueError, INVALID),
        ({"parameters": {"eta": [1.0], "Rs": [0.0]}, "_cuda_feature_count": 5}, ValueError,
         "CUDA EAD feature count mismatch"),
        ({"parameters": {"eta": ["x"], "Rs": [0.0]}}, ValueError, "eta must be an array of numbers"),
    ],
)
def test_validation_messages(module, standin, config, error, message):
    batch = make_batch([([8, 1], [[0, 0, 0], [0, 0, 1]], None, False)])
    before = standin.cudahost_live_allocation_count()
    backend = module.CudaBackend("EAD", config)
    with pytest.raises(error) as raised:
        backend.compute(batch)
    assert str(raised.value) == message
    backend.close()
    assert standin.cudahost_live_allocation_count() == before
