"""CoulombMatrix, SineMatrix and EwaldSumMatrix against NumPy references and
physical invariants (Madelung constants, screening independence, supercells)."""

import math

import numpy as np
import pytest
from scipy.special import erfc

from brute_neighbors import rotation
from conftest import compute, make_batch


# ---------------------------------------------------------------- references


def coulomb_reference(z, r, exponent=2.4):
    z = np.asarray(z, float)
    r = np.asarray(r, float)
    d = np.linalg.norm(r[:, None, :] - r[None, :, :], axis=-1)
    with np.errstate(divide="ignore"):
        m = np.outer(z, z) / d
    np.fill_diagonal(m, 0.5 * z**exponent)
    return m


def sine_reference(z, r, cell, exponent=2.4):
    z = np.asarray(z, float)
    r = np.asarray(r, float)
    cell = np.asarray(cell, float)
    frac = (r[:, None, :] - r[None, :, :]) @ np.linalg.inv(cell)
    v = (np.sin(np.pi * frac) ** 2) @ cell
    length = np.linalg.norm(v, axis=-1)
    with np.errstate(divide="ignore"):
        m = np.where(length > 1e-14, np.outer(z, z) / np.where(length > 0, length, 1), 0.0)
    np.fill_diagonal(m, 0.5 * z**exponent)
    return m


def ewald_parameters(c, volume, accuracy=1e-5, w=1.0, r_cut=0.0, g_cut=0.0, a=0.0):
    a = a if a > 0 else math.sqrt(math.pi) * (c * w / volume**2) ** (1 / 6)
    r_cut = r_cut if r_cut > 0 else math.sqrt(-math.log(accuracy)) / a
    g_cut = g_cut if g_cut > 0 else 2 * a * math.sqrt(-math.log(accuracy))
    return a, r_cut, g_cut


def ewald_reference(z, r, cell, **params):
    """Brute-force Ewald pair matrix: every lattice and reciprocal vector of a
    generous box is tested against the cutoffs."""
    z = np.asarray(z, float)
    r = np.asarray(r, float)
    cell = np.asarray(cell, float)
    c = len(z)
    volume = abs(np.linalg.det(cell))
    a, r_cut, g_cut = ewald_parameters(c, volume, **params)
    inv = np.linalg.inv(cell)
    # Real-space images: |n_k| <= r_cut |column k of inv| + 2 covers every
    # image within r_cut of any atom pair of the home cell.
    reach = [int(math.ceil(r_cut * np.linalg.norm(inv[:, k]))) + 2 for k in range(3)]
    n = np.stack(np.meshgrid(*[np.arange(-k, k + 1) for k in reach], indexing="ij"), -1).reshape(-1, 3)
    shifts = n @ cell
    recip = 2 * np.pi * inv.T
    span = [int(math.ceil(g_cut * np.linalg.norm(cell[k]) / (2 * np.pi))) + 2 for k in range(3)]
    h = np.stack(np.meshgrid(*[np.arange(-k, k + 1) for k in span], indexing="ij"), -1).reshape(-1, 3)
    g = h @ recip
    g2 = np.einsum("ij,ij->i", g, g)
    keep = (g2 > 1e-24) & (g2 <= g_cut**2)
    g, g2 = g[keep], g2[keep]
    weights = np.exp(-g2 / (4 * a * a)) / g2
    m = np.zeros((c, c))
    for i in range(c):
        for j in range(c):
            d = r[j] - r[i] + shifts
            d2 = np.einsum("ij,ij->i", d, d)
            sel = (d2 > 1e-16) & (d2 <= r_cut**2)
            dist = np.sqrt(d2[sel])
            real = np.sum(erfc(a * dist) / dist)
            rec = 4 * np.pi / volume * np.sum(np.cos(g @ (r[j] - r[i])) * weights)
            if i != j:
                m[i, j] = z[i] * z[j] * (real + rec) - np.pi * z[i] * z[j] / (volume * a * a)
            else:
                m[i, i] = (
                    0.5 * z[i] ** 2 * (real + rec)
                    - a * z[i] ** 2 / math.sqrt(math.pi)
                    - np.pi * z[i] ** 2 / (2 * volume * a * a)
                )
    return m


def flatten(m, n, permutation):
    c = len(m)
    if permutation == "eigenspectrum":
        ev = np.linalg.eigvalsh(m)
        ev = ev[np.argsort(-np.abs(ev), kind="stable")]
        return np.concatenate([ev, np.zeros(n - c)])
    order = np.arange(c)
    if permutation == "sorted_l2":
        order = np.argsort(-np.sum(m * m, axis=1), kind="stable")
    out = np.zeros((n, n))
    out[:c, :c] = m[np.ix_(order, order)]
    return out.reshape(-1)


def energy_from_matrix(m, charges, z):
    """Ewald energy of charges q from the pair matrix of atomic numbers z:
    the upper triangle with its diagonal, each element rescaled by q q / z z."""
    scale = np.outer(charges, charges) / np.outer(z, z)
    return np.sum(np.triu(m * scale))


# ---------------------------------------------------------------- structures

WATER = ([8, 1, 1], [[0.0, 0.0, 0.1173], [0.0, 0.7572, -0.4692], [0.0, -0.7572, -0.4692]])
METHANE = (
    [6, 1, 1, 1, 1],
    [[0, 0, 0], [0.629, 0.629, 0.629], [-0.629, -0.629, 0.629], [-0.629, 0.629, -0.629], [0.629, -0.629, -0.629]],
)
SKEWED_CELL = np.array([[3.1, 0.0, 0.0], [3.1 * math.cos(math.radians(12)), 3.1 * math.sin(math.radians(12)), 0.0],
                        [0.4, 0.3, 3.6]])
CRYSTAL = ([14, 8, 8, 1], [[0.1, 0.2, 0.3], [1.4, 0.9, 1.1], [2.9, 0.7, 2.5], [0.6, 2.2, 1.6]])


def crystal_batch(cell=SKEWED_CELL):
    return make_batch([(CRYSTAL[0], CRYSTAL[1], cell, True)])


# ---------------------------------------------------------------- Coulomb


@pytest.mark.parametrize("permutation", ["none", "sorted_l2", "eigenspectrum"])
def test_coulomb_matches_reference_with_padding(module, permutation):
    batch = make_batch([(WATER[0], WATER[1], None, False), (METHANE[0], METHANE[1], None, False)])
    out = compute(module, "CoulombMatrix", batch, permutation=permutation, n_atoms_max=6)
    n = 6
    expected = np.stack([flatten(coulomb_reference(*WATER), n, permutation),
                         flatten(coulomb_reference(*METHANE), n, permutation)])
    assert out["level"] == "structure"
    assert list(out) == ["values", "level", "labels", "metadata"]
    assert out["values"].shape == expected.shape
    np.testing.assert_allclose(out["values"], expected, rtol=1e-12, atol=1e-12)
    assert out["labels"] == [f"CoulombMatrix:{i}" for i in range(expected.shape[1])]


@pytest.mark.parametrize("permutation", ["none", "sorted_l2", "eigenspectrum"])
def test_structures_either_side_of_the_kernels_smallest_instance(module, permutation):
    # 64 atoms fill the kernel's smallest instance, 65 take the next one.
    rng = np.random.default_rng(4)
    clusters = []
    for count in (64, 65):
        grid = np.stack(np.meshgrid(*[np.arange(5)] * 3, indexing="ij"), -1).reshape(-1, 3)[:count]
        clusters.append((rng.choice([1, 6, 8], count), 1.1 * grid + rng.uniform(-0.2, 0.2, (count, 3))))
    for z, r in clusters:
        out = compute(module, "CoulombMatrix", make_batch([(z, r, None, False)]), permutation=permutation)
        expected = flatten(coulomb_reference(z, r), len(z), permutation)
        np.testing.assert_allclose(out["values"][0], expected, rtol=1e-11, atol=1e-11 * np.abs(expected).max())


def test_default_size_is_largest_structure_and_small_blocks_sit_top_left(module):
    h2 = ([1, 1], [[0, 0, 0], [0, 0, 0.74]])
    batch = make_batch([(h2[0], h2[1], None, False), (WATER[0], WATER[1], None, False)])
    values = compute(module, "CoulombMatrix", batch)["values"]
    assert values.shape == (2, 9)
    block = values[0].reshape(3, 3)
    np.testing.assert_allclose(block[:2, :2], [[0.5, 1 / 0.74], [1 / 0.74, 0.5]], rtol=1e-14)
    assert np.all(block[2] == 0) and np.all(block[:, 2] == 0)


def test_permutation_of_atoms_leaves_sorted_and_spectrum_forms_unchanged(module):
    perm = [3, 0, 4, 2, 1]
    z = np.array(METHANE[0])
    r = np.array(METHANE[1], float) + np.array([[0, 0, 0], [0.01, 0, 0], [0, 0.02, 0], [0, 0, 0.03], [0.04, 0, 0]])
    batch = make_batch([(z, r, None, False), (z[perm], r[perm], None, False)])
    for permutation in ("sorted_l2", "eigenspectrum"):
        values = compute(module, "CoulombMatrix", batch, permutation=permutation)["values"]
        np.testing.assert_allclose(values[0], values[1], rtol=1e-12, atol=1e-12)
    values = compute(module, "CoulombMatrix", batch, permutation="none")["values"]
    assert not np.allclose(values[0], values[1])


def test_rows_with_equal_norms_keep_structure_order(module):
    # The two hydrogens of water have equal row norms up to rounding, which
    # differs with the orientation: they stay in order 1, 2 after the oxygen.
    rng = np.random.default_rng(3)
    positions = [np.array(WATER[1]) @ rotation(rng).T for _ in range(24)]
    batch = make_batch([(WATER[0], r, None, False) for r in positions])
    out = compute(module, "CoulombMatrix", batch)
    for values, r in zip(out["values"], positions):
        np.testing.assert_allclose(values, coulomb_reference(WATER[0], r).reshape(-1), rtol=1e-12)


def test_coincident_atoms_refuse_the_infinite_coulomb_element(module):
    # The element is infinite; a result never carries a non-finite value.
    with pytest.raises(RuntimeError, match="^CUDA CoulombMatrix descriptor produced non-finite values$"):
        compute(module, "CoulombMatrix", make_batch([([1, 1], [[0, 0, 0], [0, 0, 0]], None, False)]),
                permutation="none")


# ---------------------------------------------------------------- Sine


@pytest.mark.parametrize("permutation", ["none", "sorted_l2", "eigenspectrum"])
def test_sine_matches_reference(module, permutation):
    out = compute(module, "SineMatrix", crystal_batch(), permutation=permutation, exponent=2.0)
    expected = flatten(sine_reference(*CRYSTAL, SKEWED_CELL, exponent=2.0), 4, permutation)
    np.testing.assert_allclose(out["values"][0], expected, rtol=1e-11, atol=1e-11)


def test_regular_cell_counts_as_periodic_whatever_the_flags(module):
    # The matrix kernel reads the cell, not the periodic flags.
    cell = np.diag([4.0, 5.0, 6.0])
    periodic = make_batch([(CRYSTAL[0], CRYSTAL[1], cell, True)])
    flagged_off = make_batch([(CRYSTAL[0], CRYSTAL[1], cell, False)])
    for name in ("SineMatrix", "EwaldSumMatrix"):
        a = compute(module, name, periodic, permutation="none")["values"]
        b = compute(module, name, flagged_off, permutation="none")["values"]
        np.testing.assert_array_equal(a, b)
        assert np.count_nonzero(a[0].reshape(4, 4) - np.diag(np.diag(a[0].reshape(4, 4)))) > 0


def test_zero_cell_keeps_sine_diagonal_and_zeroes_ewald(module):
    batch = make_batch([(WATER[0], WATER[1], None, False)])
    sine = compute(module, "SineMatrix", batch, permutation="none")["values"][0].reshape(3, 3)
    np.testing.assert_allclose(sine, np.diag(0.5 * np.array(WATER[0], float) ** 2.4), rtol=1e-14)
    ewald = compute(module, "EwaldSumMatrix", batch, permutation="none")["values"]
    assert np.all(ewald == 0)


# ---------------------------------------------------------------- Ewald


@pytest.mark.parametrize(
    "cell",
    [np.diag([3.3, 3.7, 4.1]), SKEWED_CELL,
     # 10 degrees between the first two vectors: the plane-spacing bound
     # misses reciprocal vectors inside the cutoff here.
     np.array([[3.0, 0, 0], [3.0 * math.cos(math.radians(10)), 3.0 * math.sin(math.radians(10)), 0], [0, 0, 3.4]])],
    ids=["orthorhombic", "skewed12", "skewed10"],
)
def test_ewald_matches_brute_force_reference(module, cell):
    out = compute(module, "EwaldSumMatrix", crystal_batch(cell), permutation="none")
    expected = ewald_reference(*CRYSTAL, cell)
    np.testing.assert_allclose(out["values"][0].reshape(4, 4), expected, rtol=1e-9, atol=1e-9)


def test_ewald_spectrum_and_sorted_forms(module):
    m = ewald_reference(*CRYSTAL, SKEWED_CELL)
    m = 0.5 * (m + m.T)
    for permutation in ("sorted_l2", "eigenspectrum"):
        out = compute(module, "EwaldSumMatrix", crystal_batch(), permutation=permutation, n_atoms_max=6)
        np.testing.assert_allclose(out["values"][0], flatten(m, 6, permutation), rtol=1e-8, atol=1e-8)


def rock_salt(edge=2.0):
    fcc = np.array([[0, 0, 0], [0, 1, 1], [1, 0, 1], [1, 1, 0]]) * edge / 2
    positions = np.concatenate([fcc, fcc + np.array([edge / 2, 0, 0])])
    return [11] * 4 + [17] * 4, positions, np.eye(3) * edge, np.array([1.0] * 4 + [-1.0] * 4)


def cesium_chloride(edge=1.0):
    return [55, 17], np.array([[0, 0, 0], [0.5, 0.5, 0.5]]) * edge, np.eye(3) * edge, np.array([1.0, -1.0])


@pytest.mark.parametrize(
    "structure, madelung, nearest, units",
    [(rock_salt(2.0), 1.747564594633, 1.0, 4), (cesium_chloride(1.0), 1.762674773070, math.sqrt(3) / 2, 1)],
    ids=["NaCl", "CsCl"],
)
def test_madelung_constants_from_ewald_energy(module, structure, madelung, nearest, units):
    z, r, cell, charges = structure
    out = compute(module, "EwaldSumMatrix", make_batch([(z, r, cell, True)]), permutation="none", accuracy=1e-10)
    n = len(z)
    m = out["values"][0].reshape(n, n)
    energy = energy_from_matrix(m, charges, np.asarray(z, float))
    assert energy / units == pytest.approx(-madelung / nearest, rel=1e-8)


def test_ewald_elements_do_not_depend_on_screening_parameter(module):
    batch = crystal_batch()
    volume = abs(np.linalg.det(SKEWED_CELL))
    a0 = ewald_parameters(4, volume)[0]
    results = [
        compute(module, "EwaldSumMatrix", batch, permutation="none", a=a, accuracy=1e-10)["values"][0]
        for a in (0.7 * a0, a0, 1.6 * a0)
    ]
    for values in results[1:]:
        np.testing.assert_allclose(values, results[0], rtol=1e-7, atol=1e-7)


def test_ewald_energy_is_extensive_over_supercells(module):
    z, r, cell = CRYSTAL[0], np.array(CRYSTAL[1]), SKEWED_CELL
    super_r = np.concatenate([r, r + cell[0], r + cell[1], r + cell[0] + cell[1]])
    super_cell = np.array([2 * cell[0], 2 * cell[1], cell[2]])
    batch = make_batch([(z, r, cell, True), (z * 4, super_r, super_cell, True)])
    out = compute(module, "EwaldSumMatrix", batch, permutation="none", accuracy=1e-10)
    small = out["values"][0].reshape(16, 16)[:4, :4]
    large = out["values"][1].reshape(16, 16)
    assert np.sum(np.triu(large)) == pytest.approx(4 * np.sum(np.triu(small)), rel=1e-8)


# ---------------------------------------------------------------- sizes, empties, validation


def test_empty_batches_and_empty_structures(module):
    empty = make_batch([])
    for name in ("CoulombMatrix", "SineMatrix", "EwaldSumMatrix"):
        out = compute(module, name, empty)
        assert out["values"].shape == (0, 0) and out["labels"] == []
        out = compute(module, name, make_batch([([], [], None, False), ([], [], None, False)]))
        assert out["values"].shape == (2, 0)
    batch = make_batch([([], [], None, False), (WATER[0], WATER[1], None, False)])
    for permutation, width in (("none", 9), ("eigenspectrum", 3)):
        out = compute(module, "CoulombMatrix", batch, permutation=permutation)
        assert out["values"].shape == (2, width)
        assert np.all(out["values"][0] == 0)


def test_explicit_none_means_default(module):
    batch = crystal_batch()
    keys = ("n_atoms_max", "permutation", "exponent", "accuracy", "w", "r_cut", "g_cut", "a")
    for name in ("SineMatrix", "EwaldSumMatrix"):
        default = compute(module, name, batch)["values"]
        with_none = compute(module, name, batch, **{key: None for key in keys})["values"]
        np.testing.assert_array_equal(default, with_none)


def water_batch():
    return make_batch([(WATER[0], WATER[1], None, False)])


def big_batch(count):
    return make_batch([(np.ones(count, int), np.arange(3 * count, dtype=float).reshape(count, 3), None, False)])


INF, NAN = float("inf"), float("nan")


@pytest.mark.parametrize(
    "name, batch, config, message",
    [
        ("CoulombMatrix", water_batch, {"permutation": "sorted"}, "invalid CUDA matrix permutation"),
        ("CoulombMatrix", water_batch, {"n_atoms_max": 257}, "CUDA matrix descriptors require 1 <= n_atoms_max <= 256"),
        ("CoulombMatrix", lambda: big_batch(257), {}, "CUDA matrix descriptors require 1 <= n_atoms_max <= 256"),
        ("SineMatrix", water_batch, {"n_atoms_max": 2}, "structure exceeds n_atoms_max"),
        ("EwaldSumMatrix", crystal_batch, {"accuracy": 0.0}, "invalid EwaldSumMatrix parameters"),
        ("EwaldSumMatrix", crystal_batch, {"accuracy": 1.0}, "invalid EwaldSumMatrix parameters"),
        ("EwaldSumMatrix", crystal_batch, {"accuracy": -1e-5}, "invalid EwaldSumMatrix parameters"),
        ("EwaldSumMatrix", crystal_batch, {"accuracy": NAN}, "invalid EwaldSumMatrix parameters"),
        ("EwaldSumMatrix", crystal_batch, {"accuracy": 2.0, "r_cut": 5.0}, "invalid EwaldSumMatrix parameters"),
        ("EwaldSumMatrix", crystal_batch, {"w": 0.0}, "invalid EwaldSumMatrix parameters"),
        ("EwaldSumMatrix", crystal_batch, {"w": -2.0}, "invalid EwaldSumMatrix parameters"),
        ("EwaldSumMatrix", crystal_batch, {"w": NAN}, "invalid EwaldSumMatrix parameters"),
        ("EwaldSumMatrix", crystal_batch, {"r_cut": INF}, "invalid EwaldSumMatrix parameters"),
        ("EwaldSumMatrix", crystal_batch, {"r_cut": NAN}, "invalid EwaldSumMatrix parameters"),
        ("EwaldSumMatrix", crystal_batch, {"g_cut": INF}, "invalid EwaldSumMatrix parameters"),
        ("EwaldSumMatrix", crystal_batch, {"a": INF}, "invalid EwaldSumMatrix parameters"),
        ("EwaldSumMatrix", crystal_batch, {"a": NAN}, "invalid EwaldSumMatrix parameters"),
        # a derived a that underflows to zero
        ("EwaldSumMatrix", crystal_batch, {"w": 5e-324}, "invalid EwaldSumMatrix parameters"),
        # a screening so small that 1 / a^2 overflows, or so large that a Z^2 does
        ("EwaldSumMatrix", crystal_batch, {"a": 1e-300}, "invalid EwaldSumMatrix parameters"),
        ("EwaldSumMatrix", crystal_batch, {"a": 1e307}, "invalid EwaldSumMatrix parameters"),
        # lattice sums too long to run: a given screening against a 1000 A cell
        ("EwaldSumMatrix", lambda: make_batch([([8, 1], [[0, 0, 0], [1, 0, 0]], np.eye(3) * 1e3, True)]), {"a": 1.0},
         "invalid EwaldSumMatrix parameters: the lattice sums of a structure need more than 1073741824 terms for "
         "this cell"),
        # a diagonal 0.5 Z^exponent that is not a number
        ("CoulombMatrix", water_batch, {"exponent": INF}, "invalid CUDA matrix exponent"),
        ("CoulombMatrix", water_batch, {"exponent": NAN}, "invalid CUDA matrix exponent"),
        ("SineMatrix", crystal_batch, {"exponent": 1e300}, "invalid CUDA matrix exponent"),
        ("SineMatrix", crystal_batch, {"exponent": NAN}, "invalid CUDA matrix exponent"),
    ],
)
def test_validation_messages(module, standin, name, batch, config, message):
    before = standin.cudahost_live_allocation_count()
    backend = module.CudaBackend(name, config)
    with pytest.raises(ValueError) as error:
        backend.compute(batch())
    assert str(error.value) == message
    backend.close()
    assert standin.cudahost_live_allocation_count() == before


@pytest.mark.parametrize(
    "config",
    [
        {"accuracy": 2.0, "r_cut": 6.0, "g_cut": 3.0},  # accuracy unused
        {"w": -1.0, "a": 0.8},  # w unused
        {"w": 0.5, "a": -1.0, "r_cut": 0.0},  # negative a and r_cut mean derived
    ],
)
def test_unused_ewald_values_are_not_refused(module, config):
    values = compute(module, "EwaldSumMatrix", crystal_batch(), permutation="none", **config)["values"]
    assert np.all(np.isfinite(values))


def test_ewald_values_on_zero_cells_are_not_used(module):
    # No structure has a regular cell, so no Ewald parameter is read for use.
    out = compute(module, "EwaldSumMatrix", water_batch(), accuracy=5.0, w=-1.0)
    assert np.all(out["values"] == 0)
