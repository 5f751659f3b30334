"""Reciprocal-space LODE expansion ("LodeSphericalExpansion").

The reference expands the potential of each species around each atom
independently of the device code: the full sphere of reciprocal vectors
(both k and -k, found by brute force over Miller indices), complex plane
waves with e^{ik.x} = 4 pi sum_l i^l j_l(k x) sum_m Y_lm(k) Y_lm(x), radial
integrals of the orthonormalised basis by mpmath quadrature (the basis
orthonormalised here with numpy's eigh), the potential transform through
mpmath's incomplete gamma function and harmonics from scipy.
"""

import functools
import itertools
import math

import mpmath
import numpy as np
import pytest

from brute_neighbors import rotation
from conftest import compute_once, make_batch
from references import radial_basis, real_harmonics

TRICLINIC = np.array([[3.6, 0.0, 0.0], [0.7, 3.3, 0.0], [-0.5, 0.4, 3.9]])
CUBIC = 3.5 * np.eye(3)

# ------------------------------------------------------------------ reference


def spherical_bessel(l, x):
    """j_l(x) in mpmath: upward from sin and cos (30 digits keep the
    recurrence exact to far more than double precision for x >= 1e-3), a
    short series below."""
    if x < mpmath.mpf("1e-3"):
        odd = mpmath.fprod(range(1, 2 * l + 2, 2))
        return x**l / odd * (1 - x**2 / (2 * (2 * l + 3)) + x**4 / (8 * (2 * l + 3) * (2 * l + 5)))
    j0, j1 = mpmath.sin(x) / x, mpmath.sin(x) / x**2 - mpmath.cos(x) / x
    if l == 0:
        return j0
    for m in range(1, l):
        j0, j1 = j1, (2 * m + 1) / x * j1 - j0
    return j1


@functools.lru_cache(maxsize=None)
def primitive_integral(l, n, k, s):
    """Integral over r >= 0 of r^(n+2) exp(-r^2 / (2 s^2)) j_l(k r), by mpmath
    quadrature over pieces of a few oscillations each."""
    with mpmath.workdps(30):
        k, s = mpmath.mpf(k), mpmath.mpf(s)
        end = 13 * s
        pieces = max(8, int(end * k / 10))
        return float(mpmath.quad(lambda r: r ** (n + 2) * mpmath.exp(-(r**2) / (2 * s**2)) * spherical_bessel(l, k * r),
                                 mpmath.linspace(0, end, pieces + 1)))


def radial_values(l, k, nr, radius):
    s, _, o = radial_basis(nr, radius)
    primitive = np.array([primitive_integral(l, n, round(float(k), 13), float(s[n])) for n in range(nr)])
    return primitive @ o


def potential(p, k, w):
    k, w = mpmath.mpf(k), mpmath.mpf(w)
    x = w**2 * k**2 / 2
    c = mpmath.pi**1.5 * (2 * w**2) ** (mpmath.mpf(3 - p) / 2) / mpmath.gamma(mpmath.mpf(p) / 2)
    return float(c * x ** (mpmath.mpf(p - 3) / 2) * mpmath.gammainc(mpmath.mpf(3 - p) / 2, x))


def full_sphere(cell, k_cutoff):
    """Every reciprocal vector 0 < |k| < k_cutoff of the cell."""
    recip = 2 * np.pi * np.linalg.inv(cell).T
    reach = [int(math.ceil(k_cutoff * np.linalg.norm(cell[i]) / (2 * np.pi))) + 1 for i in range(3)]
    h = np.array(list(itertools.product(*[range(-m, m + 1) for m in reach])), dtype=float)
    k = h @ recip
    norms = np.linalg.norm(k, axis=1)
    keep = (norms > 0) & (norms**2 < k_cutoff**2)
    return k[keep], norms[keep]


def reference(structures, species, max_radial=6, max_angular=4, k_cutoff=2.5, exponent=1, density_width=0.3,
              radial_radius=6.0):
    nr, L = max_radial + 1, max_angular
    S = len(species)
    rows = []
    for numbers, positions, cell, _ in structures:
        cell = np.asarray(cell, dtype=float)
        positions = np.asarray(positions, dtype=float).reshape(-1, 3)
        k, norms = full_sphere(cell, k_cutoff)
        volume = abs(np.linalg.det(cell))
        v = np.array([potential(exponent, q, density_width) for q in norms])
        y = real_harmonics(L, k / norms[:, None])
        radial = np.array([[radial_values(l, q, nr, radial_radius) for l in range(L + 1)] for q in norms])
        phase = np.array([1j**l for l in range(L + 1) for _ in range(2 * l + 1)])
        for i in range(len(numbers)):
            row = np.zeros((S, S, (L + 1) ** 2, nr))
            if numbers[i] in species:
                c = species.index(numbers[i])
                for a, z in enumerate(species):
                    members = [j for j in range(len(numbers)) if numbers[j] == z]
                    factor = np.exp(1j * (k @ (positions[i] - positions[members].reshape(-1, 3)).T)).sum(axis=1)
                    weight = 4 * np.pi / volume * v * factor  # per vector
                    lm_l = np.array([l for l in range(L + 1) for _ in range(2 * l + 1)])
                    terms = weight[:, None, None] * (phase * y)[:, :, None] * radial[:, lm_l, :]
                    total = terms.sum(axis=0)
                    assert np.abs(total.imag).max() <= 1e-9 * max(1.0, np.abs(total).max())
                    row[c, a] = total.real
            rows.append(row.ravel())
    return np.reshape(rows, (len(rows), S * S * (L + 1) ** 2 * nr))


# ------------------------------------------------------------------ helpers


def compute(module, batch, **config):
    return compute_once(module, "LodeSphericalExpansion", config, batch)


def per_l_norms(values, species_count, max_radial, max_angular):
    """Rotation invariants: the norm over m of every (c, a, l, n') block."""
    nr = max_radial + 1
    blocks = values.reshape(len(values), species_count**2, (max_angular + 1) ** 2, nr)
    return np.stack([np.linalg.norm(blocks[:, :, l * l:(l + 1) ** 2, :], axis=2) for l in range(max_angular + 1)],
                    axis=-1)


def water_cell():
    rng = np.random.default_rng(3)
    positions = np.array([[0.3, 0.2, 0.1], [1.25, 0.2, 0.1], [0.06, 1.13, 0.1]]) + rng.normal(0, 0.05, (3, 3))
    return [8, 1, 1], positions, TRICLINIC, True


def mixed_cell():
    rng = np.random.default_rng(8)
    return [1, 8, 6, 1], rng.uniform(0, 3.5, (4, 3)), CUBIC + 0.3 * rng.normal(size=(3, 3)), True


# ------------------------------------------------------------------ tests


def two_structures():
    # One flagged non-periodic (expanded with its cell all the same) and an
    # atom whose species is not listed (a zero row).
    numbers, positions, cell, _ = water_cell()
    numbers2, positions2, cell2, _ = mixed_cell()
    return [(numbers, positions, cell, False), ([6, 1, 8, 7], positions2, cell2, True)]


def wide_cell():
    # Few distinct |k| below 2.2 (three shells), for the costly wide bases.
    rng = np.random.default_rng(12)
    return [([8, 1, 6, 1], rng.uniform(0, 5.0, (4, 3)), 5.0 * np.eye(3), True)]


SMALL = {"max_radial": 2, "max_angular": 3, "radial_radius": 3.0, "k_cutoff": 2.2}


@pytest.mark.parametrize(
    "structures, config",
    [
        (two_structures, SMALL),
        (two_structures, dict(SMALL, exponent=3, density_width=0.5)),  # E1
        (two_structures, dict(SMALL, exponent=6)),  # erfc
        (two_structures, dict(SMALL, exponent=9, density_width=0.45)),
        # Wide radial functions: (k s)^2 / 2 from 79 to 240, then from 316
        # to 950 (beyond the transformed series).
        (wide_cell, {"max_radial": 0, "max_angular": 3, "radial_radius": 10.0, "k_cutoff": 2.2}),
        (wide_cell, {"max_radial": 0, "max_angular": 3, "radial_radius": 20.0, "k_cutoff": 2.2}),
    ],
)
def test_matches_the_reciprocal_space_reference(module, structures, config):
    structures = structures()
    species = [1, 8, 6]
    out = compute(module, make_batch(structures), species=species, **config)
    expected = reference(structures, species, **config)
    assert out["level"] == "atom"
    assert out["values"].shape == expected.shape
    np.testing.assert_array_equal(out["row_offsets"], np.cumsum([0] + [len(s[0]) for s in structures]))
    scale = np.abs(expected).max()
    np.testing.assert_allclose(out["values"], expected, rtol=1e-8, atol=1e-10 * scale)
    for row, (number, _) in enumerate(zip(np.concatenate([s[0] for s in structures]), out["values"])):
        if number not in species:
            np.testing.assert_array_equal(out["values"][row], 0.0)


def test_layout_of_two_species(module):
    # Two species, max_radial 1, max_angular 1: F = 32; for an atom of
    # species index 1 the element (a = 0, l = 1, m = -1, n' = 1) is column 19,
    # and only the block of the atom's own species is written.
    structures = [([1, 8, 8], [[0.1, 0.2, 0.3], [1.3, 0.4, 0.2], [0.2, 2.1, 1.4]], TRICLINIC, True)]
    config = {"max_radial": 1, "max_angular": 1, "radial_radius": 3.0, "k_cutoff": 2.2}
    out = compute(module, make_batch(structures), species=[1, 8], **config)["values"]
    assert out.shape == (3, 32)
    expected = reference(structures, [1, 8], **config)
    np.testing.assert_allclose(out[1, 19], expected.reshape(3, 2, 2, 4, 2)[1, 1, 0, 1, 1], rtol=1e-9)
    assert out[1, 19] != 0.0
    np.testing.assert_array_equal(out[0, 16:], 0.0)
    np.testing.assert_array_equal(out[1:, :16], 0.0)


def test_single_atom_keeps_its_own_term(module):
    batch = make_batch([([8], [[0.4, 0.1, 0.2]], CUBIC, True)])
    out = compute(module, batch, species=[8], max_radial=1, max_angular=2)["values"]
    expected = reference([([8], [[0.4, 0.1, 0.2]], CUBIC, True)], [8], max_radial=1, max_angular=2)
    assert np.abs(out).max() > 0
    np.testing.assert_allclose(out, expected, rtol=1e-8, atol=1e-10 * np.abs(expected).max())


def test_invariances(module):
    numbers, positions, cell, _ = mixed_cell()
    species, params = [1, 6, 8], {"max_radial": 2, "max_angular": 3}
    base = compute(module, make_batch([(numbers, positions, cell, True)]), species=species, **params)["values"]
    tol = {"rtol": 1e-9, "atol": 1e-11 * np.abs(base).max()}
    # Translation, and moving one atom by a lattice vector.
    for moved in (positions + [0.37, -1.2, 5.1], positions + np.array([[0, 0, 0], [1, -2, 0], [0, 0, 0], [0, 0, 3]]) @ cell):
        values = compute(module, make_batch([(numbers, moved, cell, True)]), species=species, **params)["values"]
        np.testing.assert_allclose(values, base, **tol)
    # Permutation of the atoms permutes the rows.
    order = [2, 0, 3, 1]
    values = compute(module, make_batch([(np.asarray(numbers)[order], positions[order], cell, True)]),
                     species=species, **params)["values"]
    np.testing.assert_allclose(values, base[order], **tol)
    # Rotation of atoms and cell keeps the per-l norms.
    q = rotation(4)
    values = compute(module, make_batch([(numbers, positions @ q.T, cell @ q.T, True)]),
                     species=species, **params)["values"]
    np.testing.assert_allclose(per_l_norms(values, 3, 2, 3), per_l_norms(base, 3, 2, 3), **tol)
    assert not np.allclose(values, base)
    # Supercells: twice the volume, twice the atoms, the vectors of the
    # primitive cell among theirs (the others have a zero structure factor)
    # and a different half space: the same rows.
    for repeat in ([2, 1, 1], [1, 2, 2]):
        images = [np.array(shift) @ cell for shift in itertools.product(*[range(r) for r in repeat])]
        supercell = (np.tile(numbers, len(images)), np.vstack([positions + t for t in images]),
                     cell * np.array(repeat)[:, None], True)
        values = compute(module, make_batch([supercell]), species=species, **params)["values"]
        np.testing.assert_allclose(values, np.tile(base, (len(images), 1)), **tol)


def test_cutoff_only_sets_the_default_radial_radius(module):
    batch = make_batch([water_cell()])
    by_cutoff = compute(module, batch, species=[1, 8], cutoff=4.5)["values"]
    by_radius = compute(module, batch, species=[1, 8], cutoff=9.0, radial_radius=4.5)["values"]
    np.testing.assert_array_equal(by_cutoff, by_radius)
    assert not np.array_equal(by_cutoff, compute(module, batch, species=[1, 8])["values"])


def test_defaults_none_and_feature_count(module):
    batch = make_batch([water_cell(), mixed_cell()])
    default = compute(module, batch, species=[1, 8])
    assert default["values"].shape == (7, 2 * 2 * 7 * 25)
    assert default["labels"][:2] == ["LodeSphericalExpansion:0", "LodeSphericalExpansion:1"]
    keys = ["cutoff", "density_width", "max_radial", "max_angular", "k_cutoff", "exponent", "radial_radius"]
    explicit = compute(module, batch, species=[1, 8], **dict.fromkeys(keys))["values"]
    np.testing.assert_array_equal(explicit, default["values"])
    counted = compute(module, batch, species=[1, 8], _cuda_feature_count=700)["values"]
    np.testing.assert_array_equal(counted, default["values"])
    assert compute(module, batch, species=[1, 8], max_angular=20, max_radial=0, k_cutoff=1.9)["values"].shape == (
        7, 4 * 441)


def test_empty_batches(module):
    out = compute(module, make_batch([]), species=[1, 8], max_radial=0, max_angular=1)
    assert out["values"].shape == (0, 16)
    np.testing.assert_array_equal(out["row_offsets"], [0])
    # A structure without atoms still needs a usable cell.
    out = compute(module, make_batch([([], [], CUBIC, True), water_cell()]), species=[1, 8])
    assert out["values"].shape == (3, 700)
    with pytest.raises(ValueError, match="^cell matrix is singular$"):
        compute(module, make_batch([([], [], None, False)]), species=[1, 8])


INVALID = "invalid CUDA LODE parameters"
NAN = float("nan")


@pytest.mark.parametrize(
    "batch, config, message",
    [
        ("cell", {}, "LODE species must not be empty"),
        ("cell", {"species": None}, "LODE species must not be empty"),
        ("cell", {"species": [], "max_angular": 99}, "LODE species must not be empty"),
        ("cell", {"species": [1], "cutoff": 0.0}, INVALID),
        ("cell", {"species": [1], "cutoff": NAN}, INVALID),
        ("cell", {"species": [1], "density_width": -0.3}, INVALID),
        ("cell", {"species": [1], "density_width": NAN}, INVALID),
        ("cell", {"species": [1], "max_radial": -1}, INVALID),
        ("cell", {"species": [1], "max_angular": -1}, INVALID),
        ("cell", {"species": [1], "max_angular": 21}, INVALID),
        ("cell", {"species": [1], "k_cutoff": 0.0}, INVALID),
        ("cell", {"species": [1], "k_cutoff": float("inf")}, INVALID),
        ("cell", {"species": [1], "exponent": 0}, INVALID),
        ("cell", {"species": [1], "exponent": 10}, INVALID),
        ("cell", {"species": [1], "radial_radius": -1.0}, INVALID),
        ("cell", {"species": [1], "_cuda_feature_count": 7}, "CUDA LODE feature count mismatch"),
        ("cell", {"species": [1], "k_cutoff": 0.5}, "no LODE reciprocal vectors for the current cell and k_cutoff"),
        ("cell", {"species": [1], "k_cutoff": 1e12}, "LODE k_cutoff is too large for the cell"),
        # More than 2^20 candidate vectors: refused before any is formed.
        ("cell", {"species": [1], "k_cutoff": 1e3}, "LODE k_cutoff is too large for the cell"),
        ("large", {"species": [1]}, "LODE k_cutoff is too large for the cell"),
        # A width so small that w^2 k^2 / 2 vanishes: E1(0) is infinite.
        ("cell", {"species": [1], "density_width": 1e-300, "exponent": 3}, INVALID),
        ("cell", {"species": [1], "max_radial": 26}, "radial overlap matrix is singular, lower max_radial"),
        ("cell", {"species": [1], "max_radial": 10**6},
         "CUDA LODE radial integrals cannot be evaluated accurately for these parameters"),
        ("zero", {"species": [1]}, "cell matrix is singular"),
    ],
)
def test_validation_messages(module, standin, batch, config, message):
    batches = {"cell": make_batch([water_cell()]),
               "zero": make_batch([water_cell(), ([1], [[0, 0, 0]], None, False)]),
               "large": make_batch([([8, 1], [[0, 0, 0], [1, 0, 0]], np.eye(3) * 300.0, False)])}
    before = standin.cudahost_live_allocation_count()
    backend = module.CudaBackend("LodeSphericalExpansion", config)
    with pytest.raises(ValueError) as raised:
        backend.compute(batches[batch])
    assert str(raised.value) == message
    backend.close()
    assert standin.cudahost_live_allocation_count() == before
