"""SphericalExpansionByPair against an independent quadrature reference, the
pair records and row offsets against a brute-force pair enumeration, and the
sum over pair rows against SphericalExpansion."""

import math

import mpmath as mp
import numpy as np
import pytest
from scipy import integrate
from scipy.special import ive, spherical_in

from brute_neighbors import neighbor_pairs
from conftest import compute_once, make_batch
from references import cutoff_function, radial_basis, real_harmonics

NAME = "SphericalExpansionByPair"


def compute(module, batch, name=NAME, **config):
    return compute_once(module, name, config, batch)


# ---------------------------------------------------------------- reference


def scaled_spherical_in(l, z):
    """i_l(z) exp(-z), stable for large z."""
    if z < 1e-3:
        return spherical_in(l, z) * math.exp(-z)
    return math.sqrt(math.pi / (2 * z)) * ive(l + 0.5, z)


def radial_integral(l, n, b, r, width):
    """Projection of a normalised Gaussian density at distance r onto the
    basis function x^n exp(-b x^2) of channel l, by quadrature."""
    a = 1 / (2 * width * width)

    def integrand(x):
        return x ** (n + 2) * math.exp(-a * (x - r) ** 2 - b * x * x) * scaled_spherical_in(l, 2 * a * r * x)

    upper = r + 12 * width + 12 / math.sqrt(b)
    value, _ = integrate.quad(integrand, 0, upper, points=[r] if 0 < r < upper else None, limit=200,
                              epsabs=0, epsrel=1e-12)
    return 4 / math.sqrt(math.pi) * (math.pi / width**2) ** 0.75 * value


def pair_row(vector, max_l, nr, cutoff, width):
    _, b, o = radial_basis(nr, cutoff)
    r = np.linalg.norm(vector)
    y = real_harmonics(max_l, vector, short=1e-6)[0]
    fc = cutoff_function(r, cutoff)
    row = np.zeros(((max_l + 1) ** 2, nr))
    for l in range(max_l + 1):
        integrals = np.array([radial_integral(l, n, b[n], r, width) for n in range(nr)])
        radial = integrals @ o
        for m in range(-l, l + 1):
            row[l * l + l + m] = fc * y[l * l + l + m] * radial
    return row.reshape(-1)


def brute_force_pairs(structures, cutoff):
    """(centre, neighbour, shift, vector) of every ordered pair strictly inside
    the cutoff, self pairs included, with global atom indices."""
    pairs, first = [], 0
    for numbers, positions, cell, periodic in structures:
        for i, j, shift, v in neighbor_pairs(positions, cell, periodic, cutoff, inclusive=False):
            pairs.append((first + i, first + j, shift, v))
        first += len(numbers)
    return pairs


CELL = np.array([[3.2, 0.0, 0.0], [0.7, 3.0, 0.0], [0.2, 0.4, 3.4]])
STRUCTURES = [
    ([8, 1, 1], [[0.0, 0.0, 0.1], [0.0, 0.76, -0.47], [0.1, -0.76, -0.47]], None, False),
    ([14, 8], [[0.1, 0.2, 0.3], [1.3, 1.1, 1.6]], CELL, True),
]


def records_of(out):
    return [(int(c), int(n), tuple(int(x) for x in s)) for c, n, *s in out["pair_records"]]


# ---------------------------------------------------------------- tests


def test_pairs_records_and_row_offsets_match_brute_force(module):
    cutoff = 2.6
    out = compute(module, make_batch(STRUCTURES), max_angular=1, max_radial=1, cutoff=cutoff)
    expected = brute_force_pairs(STRUCTURES, cutoff)
    assert list(out) == ["values", "level", "row_offsets", "pair_records", "labels", "metadata"]
    assert out["level"] == "pair"
    assert out["pair_records"].shape == (len(expected), 5)
    assert sorted(records_of(out)) == sorted((c, n, s) for c, n, s, _ in expected)
    np.testing.assert_array_equal(out["row_offsets"], [0, 9, len(expected)])
    # Rows are grouped by centre atom in ascending order.
    centres = out["pair_records"][:, 0]
    assert np.all(np.diff(centres) >= 0)
    assert out["labels"] == [f"{NAME}:{i}" for i in range(4 * 2)]


def test_values_match_quadrature_reference(module):
    max_l, max_radial, cutoff, width = 3, 3, 2.6, 0.4
    nr = max_radial + 1
    out = compute(module, make_batch(STRUCTURES), max_angular=max_l, max_radial=max_radial, cutoff=cutoff,
                  density_width=width)
    vectors = {(c, n, s): v for c, n, s, v in brute_force_pairs(STRUCTURES, cutoff)}
    assert out["values"].shape == (len(vectors), (max_l + 1) ** 2 * nr)
    for record, values in zip(records_of(out), out["values"]):
        expected = pair_row(vectors[record], max_l, nr, cutoff, width)
        np.testing.assert_allclose(values, expected, rtol=1e-8, atol=1e-10 * np.abs(expected).max())


def test_self_pair_contributes_only_to_l_zero(module):
    out = compute(module, make_batch([([6], [[0.3, -0.2, 0.5]], None, False)]), max_angular=2, max_radial=2,
                  cutoff=3.0, density_width=0.5)
    np.testing.assert_array_equal(out["pair_records"], [[0, 0, 0, 0, 0]])
    values = out["values"].reshape(9, 3)
    assert np.all(values[1:] == 0)
    np.testing.assert_allclose(values[0], pair_row(np.zeros(3), 0, 3, 3.0, 0.5), rtol=1e-10)


@pytest.mark.parametrize("width", [1e-7, 1e-12])
def test_narrow_densities_match_a_high_precision_reference(module, width):
    # a r^2 reaches 1e24: the exponent of the radial integral must not be
    # the difference of two such numbers (which lost every digit, and gave
    # NaN below a width of about 1e-12).
    max_l, nr, cutoff = 1, 2, 2.6
    structures = STRUCTURES[:1]
    out = compute(module, make_batch(structures), max_angular=max_l, max_radial=nr - 1, cutoff=cutoff,
                  density_width=width)
    _, b, o = radial_basis(nr, cutoff)
    vectors = {(c, n, s): v for c, n, s, v in brute_force_pairs(structures, cutoff)}

    def integral(l, n, r):
        with mp.workdps(40):
            w, r = mp.mpf(width), mp.mpf(r)
            a = 1 / (2 * w * w)

            def integrand(x):
                z = 2 * a * r * x
                return x ** (n + 2) * mp.exp(-a * (x - r) ** 2 - b[n] * x * x - z) * mp.sqrt(mp.pi / (2 * z)) * \
                    mp.besseli(l + mp.mpf(1) / 2, z)

            value = mp.quad(integrand, [r - 40 * w, r, r + 40 * w])
            return float(4 / mp.sqrt(mp.pi) * (mp.pi / w**2) ** mp.mpf(0.75) * value)

    checked = 0
    for record, values in zip(records_of(out), out["values"]):
        vector = np.asarray(vectors[record])
        r = np.linalg.norm(vector)
        if r == 0:
            continue  # the self pair: r = 0, covered by the test above
        y = real_harmonics(max_l, vector, short=1e-6)[0]
        expected = np.zeros(((max_l + 1) ** 2, nr))
        for l in range(max_l + 1):
            radial = np.array([integral(l, n, r) for n in range(nr)]) @ o
            for m in range(-l, l + 1):
                expected[l * l + l + m] = cutoff_function(r, cutoff) * y[l * l + l + m] * radial
        expected = expected.reshape(-1)
        np.testing.assert_allclose(values, expected, rtol=1e-9, atol=1e-12 * np.abs(expected).max())
        checked += 1
    assert checked == 6


def test_row_offsets_of_two_molecules(module):
    structures = [([1, 1], [[0, 0, 0], [0, 0, 1]], None, False),
                  ([8, 1, 1], [[0, 0, 0], [0, 1, 0], [1, 0, 0]], None, False)]
    out = compute(module, make_batch(structures), max_angular=0, max_radial=0)
    np.testing.assert_array_equal(out["row_offsets"], [0, 4, 13])
    assert out["values"].shape == (13, 1)


def test_neighbor_at_exact_cutoff_is_not_a_pair(module):
    out = compute(module, make_batch([([1, 1], [[0, 0, 0], [0, 0, 2.0]], None, False)]), cutoff=2.0, max_angular=0,
                  max_radial=0)
    assert sorted(records_of(out)) == [(0, 0, (0, 0, 0)), (1, 1, (0, 0, 0))]


def test_highest_angular_order_is_accepted(module):
    out = compute(module, make_batch([([1, 1], [[0, 0, 0], [0.3, 0.4, 1.0]], None, False)]), max_angular=31,
                  max_radial=0, cutoff=3.0)
    assert out["values"].shape == (4, 1024)
    assert np.all(np.isfinite(out["values"]))


@pytest.mark.parametrize("structures", [[], [([], [], None, False), ([], [], None, False)]], ids=["none", "empty"])
def test_empty_batches(module, structures):
    out = compute(module, make_batch(structures), max_angular=2, max_radial=3)
    assert out["values"].shape == (0, 9 * 4)
    assert out["pair_records"].shape == (0, 5)
    np.testing.assert_array_equal(out["row_offsets"], np.zeros(len(structures) + 1))
    assert out["row_offsets"].dtype == np.int64


def test_explicit_none_means_default(module):
    batch = make_batch(STRUCTURES[:1])
    default = compute(module, batch)["values"]
    keys = ("max_angular", "max_radial", "density_width", "cutoff")
    np.testing.assert_array_equal(default, compute(module, batch, **{k: None for k in keys})["values"])
    assert default.shape == (9, 25 * 7)


@pytest.mark.parametrize(
    "config, error, message",
    [
        ({"max_angular": 32}, ValueError, "invalid CUDA spherical pair orders"),
        ({"max_angular": -1}, ValueError, "invalid CUDA spherical pair orders"),
        ({"max_radial": -1}, ValueError, "invalid CUDA spherical pair orders"),
        ({"density_width": 0.0}, ValueError, "invalid CUDA spherical pair parameters"),
        ({"density_width": 5e-324}, ValueError, "invalid CUDA spherical pair parameters"),
        ({"density_width": float("nan")}, ValueError, "invalid CUDA spherical pair parameters"),
        ({"cutoff": 0.0}, ValueError, "invalid CUDA spherical pair parameters"),
        ({"cutoff": -1.0}, ValueError, "invalid CUDA spherical pair parameters"),
        ({"cutoff": float("nan")}, ValueError, "CUDA VELK graph cutoff must be positive"),
        ({"max_radial": 172}, ValueError, "local descriptor radial basis is numerically singular"),
        ({"max_angular": 31, "max_radial": 2**21 - 1}, MemoryError, "CUDA descriptor size exceeds int32 capacity"),
    ],
)
def test_validation_messages(module, config, error, message):
    with pytest.raises(error) as raised:
        compute(module, make_batch(STRUCTURES[:1]), **config)
    assert str(raised.value) == message


def test_sum_over_pairs_equals_spherical_expansion(module):
    species = [1, 8, 14]
    config = dict(max_angular=3, max_radial=4, cutoff=2.6, density_width=0.4)
    batch = make_batch(STRUCTURES)
    local = compute(module, batch, name="SphericalExpansion", species=species, **config)
    pairs = compute(module, batch, **config)
    width = pairs["values"].shape[1]
    n_species = len(species)
    expected = np.zeros((len(batch.numbers), n_species * n_species * width))
    for (centre, neighbour, *_), values in zip(pairs["pair_records"].astype(int), pairs["values"]):
        c = species.index(batch.numbers[centre])
        s = species.index(batch.numbers[neighbour])
        start = (c * n_species + s) * width
        expected[centre, start:start + width] += values
    np.testing.assert_allclose(local["values"], expected, rtol=1e-10, atol=1e-12 * np.abs(expected).max())




def test_no_table_left_when_the_radial_basis_fails(module, standin):
    backend = module.CudaBackend(NAME, {"max_radial": 2})
    batch = make_batch(STRUCTURES)
    backend.compute(batch)
    live = standin.cudahost_live_allocation_count()
    backend_bad = module.CudaBackend(NAME, {"max_radial": 172})
    with pytest.raises(ValueError):
        backend_bad.compute(batch)
    backend_bad.close()
    assert standin.cudahost_live_allocation_count() == live
    backend.close()
