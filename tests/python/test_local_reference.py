"""SphericalExpansion, SoapRadialSpectrum and SoapPowerSpectrum against an
independent NumPy/mpmath reference.

The reference builds the radial basis from Gaussian moment integrals and an
mpmath eigendecomposition, finds neighbours by brute force over periodic
images, and obtains the expansion coefficients either by direct quadrature of
the Gaussian density over the basis functions and real spherical harmonics in
three dimensions, or from the closed-form radial integral (a confluent
hypergeometric function) evaluated by mpmath. The spectra are then formed from
those coefficients.
"""

import math

import mpmath as mp
import numpy as np
import pytest

from brute_neighbors import neighbor_entries
from conftest import compute, make_batch
from references import cutoff_function, power_spectrum_block, radial_basis, real_harmonics

NAMES = ("SphericalExpansion", "SoapRadialSpectrum", "SoapPowerSpectrum")


# ------------------------------------------------------------------ reference


def neighbours(numbers, positions, cell, periodic, rc):
    """Per atom: list of (neighbour index, displacement), self pair included."""
    return neighbor_entries(positions, cell, periodic, rc, self_pairs=True)


def radial_integral(l, n, b, w, r):
    a = 1 / (2 * mp.mpf(w) ** 2)
    r = mp.mpf(r)
    c = a + mp.mpf(b)
    alpha = mp.mpf(n + l + 3) / 2
    beta = l + mp.mpf(3) / 2
    return (mp.pi / mp.mpf(w) ** 2) ** 0.75 * mp.exp(-a * r * r) * (a * r) ** l * mp.gamma(alpha) / mp.gamma(
        beta) * c ** (-alpha) * mp.hyp1f1(alpha, beta, a * a * r * r / c)


def closed_form_coefficients(structure, species, nr, L, rc, w):
    """c[atom][s][n'][lm] from the closed-form radial integral."""
    numbers, positions, cell, periodic = structure
    mp.mp.dps = 30
    _, b, ortho = radial_basis(nr, rc)
    pairs = neighbours(numbers, positions, cell, periodic, rc)
    coefficients = np.zeros((len(numbers), len(species), nr, (L + 1) ** 2))
    for i, neighbour_list in enumerate(pairs):
        for j, d in neighbour_list:
            if numbers[j] not in species:
                continue
            s = species.index(numbers[j])
            r = float(np.linalg.norm(d))
            fc = cutoff_function(r, rc)
            if fc == 0.0:
                continue
            y = real_harmonics(L, d, short=1e-6)[0]
            for l in range(L + 1):
                integrals = np.array([float(radial_integral(l, n, b[n], w, r)) for n in range(nr)])
                radial = fc * (integrals @ ortho)
                block = slice(l * l, (l + 1) ** 2)
                coefficients[i, s, :, block] += np.outer(radial, y[block])
    return coefficients


def gauss_legendre(a, b, points, panels):
    x, wt = np.polynomial.legendre.leggauss(points)
    edges = np.linspace(a, b, panels + 1)
    nodes = np.concatenate([(lo + hi) / 2 + (hi - lo) / 2 * x for lo, hi in zip(edges[:-1], edges[1:])])
    weights = np.concatenate([(hi - lo) / 2 * wt for lo, hi in zip(edges[:-1], edges[1:])])
    return nodes, weights


def quadrature_coefficients(structure, species, nr, L, rc, w):
    """c[atom][s][n'][lm] = integral of g_n'(|x|) Y_lm(x) rho_s(x) over space,
    rho_s the sum of fc-weighted normalised Gaussians on the neighbours of
    species s, by tensor-product quadrature (radial Gauss-Legendre panels,
    Gauss-Legendre in cos(theta), uniform in phi)."""
    numbers, positions, cell, periodic = structure
    _, b, ortho = radial_basis(nr, rc)
    radii, radial_weights = gauss_legendre(0.0, rc + 9 * w, 16, 14)
    cos_t, cos_weights = np.polynomial.legendre.leggauss(48)
    phis = np.arange(96) * 2 * np.pi / 96
    sin_t = np.sqrt(1 - cos_t**2)
    directions = np.stack(
        [np.outer(sin_t, np.cos(phis)), np.outer(sin_t, np.sin(phis)), np.outer(cos_t, np.ones_like(phis))],
        axis=-1).reshape(-1, 3)
    angular_weights = np.outer(cos_weights, np.full(len(phis), 2 * np.pi / len(phis))).reshape(-1)
    harmonics = real_harmonics(L, directions, short=1e-6)  # (angles, lm)
    basis = np.stack([radii**n * np.exp(-b[n] * radii**2) for n in range(nr)], axis=1) @ ortho  # (radii, n')
    points = radii[:, None, None] * directions[None, :, :]  # (radii, angles, 3)
    norm = (math.pi * w * w) ** -0.75
    pairs = neighbours(numbers, positions, cell, periodic, rc)
    coefficients = np.zeros((len(numbers), len(species), nr, (L + 1) ** 2))
    for i, neighbour_list in enumerate(pairs):
        density = np.zeros((len(species),) + points.shape[:2])
        for j, d in neighbour_list:
            if numbers[j] in species:
                fc = cutoff_function(float(np.linalg.norm(d)), rc)
                squared = np.sum((points - d) ** 2, axis=-1)
                density[species.index(numbers[j])] += fc * norm * np.exp(-squared / (2 * w * w))
        weighted = density * (radial_weights * radii**2)[None, :, None] * angular_weights[None, None, :]
        coefficients[i] = np.einsum("sra,rn,al->snl", weighted, basis, harmonics)
    return coefficients


def features_from_coefficients(coefficients, numbers, species, kind, L):
    """Feature rows of the three names from c[atom][s][n][lm]."""
    atoms, S, nr, _ = coefficients.shape
    rows = []
    for atom in range(atoms):
        c = coefficients[atom]
        if kind == "SphericalExpansion":
            block = np.concatenate([c[s][:, l * l:(l + 1) ** 2].T.reshape(-1) for s in range(S) for l in range(L + 1)])
        elif kind == "SoapRadialSpectrum":
            block = c[:, :, 0].reshape(-1)
        else:
            block = power_spectrum_block(c, L)
        row = np.zeros(S * len(block))
        if numbers[atom] in species:
            centre = species.index(numbers[atom])
            row[centre * len(block):(centre + 1) * len(block)] = block
        rows.append(row)
    return np.array(rows)


# ---------------------------------------------------------------------- tests


def assert_rows_close(actual, expected, tolerance):
    assert actual.shape == expected.shape
    for row_actual, row_expected in zip(actual, expected):
        scale = max(np.abs(row_expected).max(), 1e-300)
        np.testing.assert_allclose(row_actual, row_expected, rtol=0, atol=tolerance * scale)


WATER = ([8, 1, 1], [[0.0, 0.0, 0.1], [0.76, 0.0, -0.48], [-0.71, 0.12, -0.5]], None, False)
PERIODIC = (
    [14, 8, 8],
    [[0.1, 0.2, 0.0], [1.3, 0.9, 0.4], [0.5, 1.9, 1.6]],
    [[2.9, 0.0, 0.0], [0.4, 3.1, 0.0], [-0.3, 0.2, 3.3]],
    True,
)


@pytest.mark.parametrize("structure", [WATER, PERIODIC], ids=["water", "periodic"])
def test_coefficients_match_direct_quadrature(module, structure):
    species, nr, L, rc, w = [8, 1, 14], 4, 3, 3.0, 0.5
    config = dict(species=species, max_radial=nr - 1, max_angular=L, cutoff=rc, density_width=w)
    reference = quadrature_coefficients(structure, species, nr, L, rc, w)
    batch = make_batch([structure])
    for name in NAMES:
        out = compute(module, name, batch, **config)
        expected = features_from_coefficients(reference, structure[0], species, name, L)
        assert_rows_close(out["values"], expected, 1e-9)


CLOSED_FORM_CASES = {
    # name: (species, max_radial, max_angular, cutoff, density_width)
    "defaults": ([1, 8], 6, 4, 6.0, 0.3),
    "orders-8": ([8, 1], 8, 8, 5.0, 0.3),
    "max-angular-31": ([1, 8, 14], 2, 31, 4.0, 0.4),
    "narrow-density": ([1, 8], 4, 12, 3.5, 0.1),
    "max-angular-31-narrow": ([1, 8], 3, 31, 3.0, 0.1),
    "cutoff-20": ([8, 1], 5, 6, 20.0, 1.5),
}


@pytest.mark.parametrize("case", list(CLOSED_FORM_CASES))
def test_spectra_match_closed_form_reference(module, case):
    species, max_radial, L, rc, w = CLOSED_FORM_CASES[case]
    structures = [WATER, ([14, 8], [[0.0, 0.0, 0.0], [1.1, 0.9, -0.7]], None, False)]
    batch = make_batch(structures)
    config = dict(species=species, max_radial=max_radial, max_angular=L, cutoff=rc, density_width=w)
    references = [closed_form_coefficients(s, species, max_radial + 1, L, rc, w) for s in structures]
    numbers = [z for s in structures for z in s[0]]
    coefficients = np.concatenate(references)
    for name in NAMES:
        out = compute(module, name, batch, **config)
        expected = features_from_coefficients(coefficients, numbers, species, name, L)
        assert_rows_close(out["values"], expected, 1e-10)


def test_periodic_cell_matches_closed_form_reference(module):
    species, max_radial, L, rc, w = [14, 8], 5, 6, 4.0, 0.3
    config = dict(species=species, max_radial=max_radial, max_angular=L, cutoff=rc, density_width=w)
    reference = closed_form_coefficients(PERIODIC, species, max_radial + 1, L, rc, w)
    batch = make_batch([PERIODIC])
    for name in NAMES:
        out = compute(module, name, batch, **config)
        expected = features_from_coefficients(reference, PERIODIC[0], species, name, L)
        assert_rows_close(out["values"], expected, 1e-10)
