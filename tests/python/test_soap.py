"""SOAP power spectra.

The reference expands each neighbour's Gaussian density by direct numerical
integration (Gauss-Legendre in r and cos(theta), uniform in phi) against the
radial basis and scipy's complex spherical harmonics; it shares no formula
with the device kernels beyond the definitions of the basis and the layout.
"""

import functools
import itertools
import math

import numpy as np
import pytest

from brute_neighbors import neighbor_pairs, rotation
from conftest import compute_once, library_temporaries, make_batch
from references import real_harmonics

GTO_TAIL = math.sqrt(2.0 * math.log(1000.0))

# ------------------------------------------------------------------ reference


@functools.lru_cache(maxsize=None)
def sphere_grid(l_max, n_theta=56, n_phi=112):
    mu, w_mu = np.polynomial.legendre.leggauss(n_theta)
    phi = 2.0 * np.pi * (np.arange(n_phi) + 0.5) / n_phi
    sin_theta = np.sqrt(1.0 - mu**2)
    directions = np.stack(
        [np.outer(sin_theta, np.cos(phi)).ravel(), np.outer(sin_theta, np.sin(phi)).ravel(), np.repeat(mu, n_phi)],
        axis=1,
    )
    weights = np.repeat(w_mu, n_phi) * (2.0 * np.pi / n_phi)
    return directions, weights[:, None] * real_harmonics(l_max, directions)


def angular_projection(radii, v, sigma, l_max):
    """For each radius r: the integral over the unit sphere of
    exp(-|r u - v|^2 / (2 sigma^2)) Y(u), shape (len(radii), (l_max+1)^2)."""
    directions, weighted_y = sphere_grid(l_max)
    radii = np.asarray(radii, dtype=float)
    d2 = radii[:, None] ** 2 + v @ v - 2.0 * radii[:, None] * (directions @ v)[None, :]
    # einsum without BLAS: threaded BLAS thrashes on a loaded machine.
    return np.einsum("rk,kl->rl", np.exp(-d2 / (2.0 * sigma**2)), weighted_y, optimize=False)


@functools.lru_cache(maxsize=None)
def radial_nodes(r_max=14.0, count=160):
    x, w = np.polynomial.legendre.leggauss(count)
    return 0.5 * r_max * (x + 1.0), 0.5 * r_max * w


def gto_projection(v, sigma, n_max, l_max, alphas, betas):
    """c[n, l^2+l+m] of one Gaussian at v on the GTO functions
    R_nl(r) = sum_k beta[l][n][k] r^l exp(-alpha[l][k] r^2)."""
    r, w = radial_nodes()
    angular = angular_projection(r, v, sigma, l_max)
    alphas = np.asarray(alphas).reshape(l_max + 1, n_max)
    betas = np.asarray(betas).reshape(l_max + 1, n_max, n_max)
    out = np.zeros((n_max, (l_max + 1) ** 2))
    for l in range(l_max + 1):
        primitives = r[None, :] ** l * np.exp(-alphas[l][:, None] * r[None, :] ** 2)  # (k, r)
        functions = betas[l] @ primitives  # (n, r)
        block = slice(l * l, (l + 1) ** 2)
        out[:, block] = (functions * (w * r**2)[None, :]) @ angular[:, block]
    return out


def polynomial_projection(v, sigma, n_max, l_max, grid, weights, values):
    angular = angular_projection(grid, v, sigma, l_max)
    values = np.asarray(values).reshape(n_max, len(grid))
    return (values * (np.asarray(weights) * np.asarray(grid) ** 2)[None, :]) @ angular


def distance_weight(r, is_self, weighting):
    function = weighting.get("function") or ""
    r0 = weighting.get("r0", 1.0)
    c = weighting.get("c", 1.0)
    d = weighting.get("d", 0.0)
    m = weighting.get("m", 1.0)
    x = r / r0 if r0 > 0 else 0.0
    if function == "poly":
        w = 0.0 if r > r0 else c * max(0.0, 1 - 3 * x**2 + 2 * x**3) ** m
    elif function == "pow":
        w = c / (d + max(x, 1e-30) ** m)
    elif function == "exp":
        w = c / (d + math.exp(-x))
    else:
        w = 1.0
    if is_self and weighting.get("w0") is not None:
        w = weighting["w0"]
    return w


def neighbor_vectors(positions, cell, periodic, i, cutoff):
    """(j, vector, self pair) of every neighbour image of atom i with |v| < cutoff."""
    return [(j, v, j == i and not any(shift))
            for centre, j, shift, v in neighbor_pairs(positions, cell, periodic, cutoff, inclusive=False)
            if centre == i]


def reference_coefficients(structure, config):
    """Per-atom coefficients (atoms, C, N, (l_max+1)^2) of one structure."""
    numbers, positions, cell, periodic = structure
    species = list(config["species"])
    n_max, l_max = config["n_max"], config["l_max"]
    sigma, r_cut = config["sigma"], config["r_cut"]
    basis = config["_cuda_payload"]["radial_basis"]
    gto = config.get("rbf", "gto") == "gto"
    cutoff = r_cut + sigma * GTO_TAIL if gto else r_cut
    mode = config.get("compression", {}).get("mode", "off")
    channels = 1 if mode == "mu2" else len(species)
    species_weights = config.get("compression", {}).get("species_weighting") or {}
    weighting = config.get("weighting", {})
    out = np.zeros((len(numbers), channels, n_max, (l_max + 1) ** 2))
    for i in range(len(numbers)):
        for j, v, is_self in neighbor_vectors(positions, cell, periodic, i, cutoff):
            if numbers[j] not in species:
                continue
            s = species.index(numbers[j])
            q = species_weights.get(numbers[j], 1.0) * distance_weight(np.linalg.norm(v), is_self, weighting)
            if q == 0.0:
                continue
            if gto:
                c = gto_projection(v, sigma, n_max, l_max, basis["alphas"], basis["betas"])
            else:
                c = polynomial_projection(
                    v, sigma, n_max, l_max, basis["radial_grid"], basis["radial_weights"], basis["radial_values"]
                )
            out[i, 0 if channels == 1 else s] += q * c
    return out


def reference_power(c, mode, n_species):
    """Feature row from one coefficient row c (C, N, (l_max+1)^2)."""
    n_max = c.shape[1]
    l_max = int(round(math.sqrt(c.shape[2]))) - 1

    def p(a, b, l):
        block = slice(l * l, (l + 1) ** 2)
        return math.pi * math.sqrt(8.0 / (2 * l + 1)) * np.dot(a[block], b[block])

    ordered = [(n, n2) for n in range(n_max) for n2 in range(n, n_max)]
    full = [(n, n2) for n in range(n_max) for n2 in range(n_max)]
    row = []
    if mode == "off":
        for u in range(n_species):
            for u2 in range(u, n_species):
                for l in range(l_max + 1):
                    for n, n2 in ordered if u == u2 else full:
                        row.append(p(c[u, n], c[u2, n2], l))
    elif mode == "mu2":
        for l in range(l_max + 1):
            for n, n2 in ordered:
                row.append(p(c[0, n], c[0, n2], l))
    elif mode == "crossover":
        for u in range(n_species):
            for l in range(l_max + 1):
                for n, n2 in ordered:
                    row.append(p(c[u, n], c[u, n2], l))
    else:  # mu1nu1
        total = c.sum(axis=0)
        for u in range(n_species):
            for l in range(l_max + 1):
                for n, n2 in full:
                    row.append(p(c[u, n], total[n2], l))
    return np.array(row)


# ------------------------------------------------------------------ fixtures


def gto_payload(n_max, l_max, seed=1):
    rng = np.random.default_rng(seed)
    alphas = np.array([[0.35 + 0.55 * k + 0.05 * l for k in range(n_max)] for l in range(l_max + 1)])
    betas = rng.normal(size=(l_max + 1, n_max, n_max))
    return {"radial_basis": {"alphas": alphas.ravel(), "betas": betas.ravel()}}


def polynomial_payload(n_max, r_cut, nodes=24):
    x, w = np.polynomial.legendre.leggauss(nodes)
    grid = 0.5 * r_cut * (x + 1.0)
    weights = 0.5 * r_cut * w
    values = np.array([(r_cut - grid) ** (n + 2) * (1.0 + 0.3 * n * grid) for n in range(n_max)])
    return {"radial_basis": {"radial_grid": grid, "radial_weights": weights, "radial_values": values.ravel()}}


def soap_config(rbf="gto", n_max=2, l_max=3, r_cut=2.5, sigma=0.55, species=(1, 8), **extra):
    config = {"species": list(species), "n_max": n_max, "l_max": l_max, "r_cut": r_cut, "sigma": sigma, "rbf": rbf}
    config["_cuda_payload"] = gto_payload(n_max, l_max) if rbf == "gto" else polynomial_payload(n_max, r_cut)
    config.update(extra)
    return config


def compute(module, batch, config):
    return compute_once(module, "SOAP", config, batch)


WATER = ([8, 1, 1], [[0.0, 0.0, 0.1], [0.96, 0.0, 0.0], [-0.24, 0.93, 0.0]], None, False)
# Carbon is not a listed species: it has a row but contributes to nobody's.
WATER_CARBON = (
    [8, 1, 6, 1],
    [[0.0, 0.0, 0.1], [0.96, 0.0, 0.0], [0.4, -0.9, 1.1], [-0.24, 0.93, 0.0]],
    None,
    False,
)
DIMER = ([1, 8], [[0.3, 0.2, -0.1], [1.1, -0.5, 0.9]], None, False)
CUBIC = ([8], [[0.4, 0.3, 0.2]], np.eye(3) * 3.1, True)


def reference_rows(structures, config, average, coefficients=None):
    mode = config.get("compression", {}).get("mode", "off")
    if coefficients is None:
        coefficients = [reference_coefficients(structure, config) for structure in structures]
    rows = []
    for c in coefficients:
        if average == "off":
            rows.extend(reference_power(ci, mode, len(config["species"])) for ci in c)
        elif average == "inner":
            rows.append(reference_power(c.mean(axis=0), mode, len(config["species"])))
        else:
            rows.append(np.mean([reference_power(ci, mode, len(config["species"])) for ci in c], axis=0))
    return np.array(rows)


def assert_close_to_reference(values, expected, rtol=1e-8):
    assert values.shape == expected.shape
    scale = np.max(np.abs(expected))
    np.testing.assert_allclose(values, expected, rtol=0, atol=rtol * scale)


# ------------------------------------------------------------------ references


@pytest.mark.parametrize(
    "rbf,n_max,l_max,mode",
    [
        ("gto", 1, 0, "off"),
        ("gto", 2, 3, "off"),
        ("gto", 3, 2, "mu1nu1"),
        ("polynomial", 2, 3, "off"),
        ("polynomial", 3, 4, "crossover"),
        ("polynomial", 2, 2, "mu2"),
        # Either side of the coefficient kernel's smallest instance (n_max 8, l_max 8).
        ("gto", 8, 8, "off"),
        ("gto", 9, 2, "crossover"),
        ("polynomial", 2, 9, "off"),
    ],
)
def test_matches_numerical_integration(module, rbf, n_max, l_max, mode):
    config = soap_config(rbf, n_max, l_max, compression={"mode": mode})
    structures = [WATER_CARBON, DIMER, CUBIC]
    batch = make_batch(structures)
    coefficients = [reference_coefficients(structure, config) for structure in structures]
    for average in ("off", "inner", "outer"):
        out = compute(module, batch, dict(config, average=average))
        assert_close_to_reference(out["values"], reference_rows(structures, config, average, coefficients))


@pytest.mark.parametrize(
    "weighting",
    [
        {"function": "poly", "r0": 1.2, "c": 1.5, "m": 2.0},
        {"function": "pow", "r0": 1.0, "c": 0.7, "d": 0.5, "m": 3.0, "w0": 0.25},
        {"function": "exp", "r0": 0.8, "c": 1.3, "d": 0.2},
        {"w0": 0.3},  # no function: w0 on the self pair, 1 elsewhere
        {"function": "poly", "r0": 0.0, "c": 2.0},  # only the self pair survives, weight c
    ],
)
def test_weighting_matches_reference(module, weighting):
    config = soap_config("gto", 2, 2, weighting=weighting, average="off")
    structures = [WATER_CARBON]
    out = compute(module, make_batch(structures), config)
    assert_close_to_reference(out["values"], reference_rows(structures, config, "off"))


def test_species_weighting_matches_reference(module):
    structures = [WATER_CARBON, CUBIC]
    weights_by_number = {1: 0.5, 8: 2.0}
    for mode in ("off", "mu2"):
        config = soap_config("polynomial", 2, 2, average="off")
        reference_config = dict(config, compression={"mode": mode, "species_weighting": weights_by_number})
        config["compression"] = {"mode": mode, "species_weighting": {"H": 0.5, "8": 2.0}}
        out = compute(module, make_batch(structures), config)
        assert_close_to_reference(out["values"], reference_rows(structures, reference_config, "off"))


def test_polynomial_basis_stable_for_close_neighbours(module):
    # Neighbours 1e-4 and 1e-7 apart: r r_g / sigma^2 is far below 1, where
    # building i_l upward from i_0 and i_1 loses every digit at high l.
    structures = [
        ([8, 1], [[0.0, 0.0, 0.0], [1e-4, 0.0, 0.0]], None, False),
        ([8, 1], [[0.0, 0.0, 0.0], [0.0, 6e-8, 8e-8]], None, False),
        ([8, 1, 1], [[0.0, 0.0, 0.0], [0.3, 0.02, -0.01], [-0.01, 0.0, 0.05]], None, False),
    ]
    config = soap_config("polynomial", 2, 12, r_cut=3.0, sigma=0.8, average="off")
    out = compute(module, make_batch(structures), config)
    expected = reference_rows(structures, config, "off")
    assert_close_to_reference(out["values"], expected, rtol=1e-9)


def test_gto_neighbourhood_reaches_the_gaussian_tail(module):
    # r_cut 6 and sigma 1: pairs count up to 6 + sqrt(2 ln 1000) = 9.7169...
    config = soap_config("gto", 2, 1, r_cut=6.0, sigma=1.0, species=(8,), average="off")
    alone = compute(module, make_batch([([8], [[0.0, 0.0, 0.0]], None, False)]), config)["values"][0]
    inside = make_batch([([8, 8], [[0.0, 0.0, 0.0], [0.0, 0.0, 9.716]], None, False)])
    outside = make_batch([([8, 8], [[0.0, 0.0, 0.0], [0.0, 0.0, 9.7171]], None, False)])
    assert not np.array_equal(compute(module, inside, config)["values"][0], alone)
    np.testing.assert_array_equal(compute(module, outside, config)["values"][0], alone)


# ------------------------------------------------------------------ self pair weights


def test_self_pair_weights_of_an_isolated_atom(module):
    # Only the self pair: features scale with the square of its weight.
    batch = make_batch([([8], [[0.1, 0.2, 0.3]], None, False)])
    base = compute(module, batch, soap_config("gto", 2, 2, species=(8,), average="off"))["values"]
    assert np.all(base[:, :3] != 0)

    def ratio(weighting):
        config = soap_config("gto", 2, 2, species=(8,), average="off", weighting=weighting)
        values = compute(module, batch, config)["values"]
        nonzero = base != 0
        np.testing.assert_array_equal(values[~nonzero], 0.0)
        return values[nonzero] / base[nonzero]

    # "pow" without w0: c / (d + max(0, 1e-30)^m) on the zero-length pair.
    np.testing.assert_allclose(ratio({"function": "pow", "m": 1.0}), 1e60, rtol=1e-12)
    np.testing.assert_allclose(ratio({"function": "pow", "m": 1.0, "w0": None}), 1e60, rtol=1e-12)
    np.testing.assert_allclose(ratio({"function": "pow", "m": 2.0, "d": 1.0, "c": 3.0}), 9.0, rtol=1e-12)
    np.testing.assert_allclose(ratio({"function": "pow", "w0": 0.5}), 0.25, rtol=1e-12)
    np.testing.assert_allclose(ratio({"w0": 2.0}), 4.0, rtol=1e-12)
    zero = compute(module, batch, soap_config("gto", 2, 2, species=(8,), average="off", weighting={"w0": 0.0}))
    np.testing.assert_array_equal(zero["values"], 0.0)


# ------------------------------------------------------------------ exact relations


def block_layout(n_species, n_max, l_max):
    """Index of every "off" feature by (u, u2, l, n, n2), u <= u2."""
    index = {}
    f = 0
    for u in range(n_species):
        for u2 in range(u, n_species):
            for l in range(l_max + 1):
                for n in range(n_max):
                    for n2 in range(n if u == u2 else 0, n_max):
                        index[u, u2, l, n, n2] = f
                        f += 1
    return index


def test_compression_modes_follow_from_the_full_spectrum(module):
    species, n_max, l_max = (1, 6, 8), 3, 2
    structures = [WATER_CARBON, DIMER, CUBIC]
    batch = make_batch(structures)
    weights = {"species_weighting": {1: 0.7, 6: 1.0, 8: 1.6}}
    base = soap_config("gto", n_max, l_max, species=species, average="off")
    off = compute(module, batch, dict(base, compression=dict(weights, mode="off")))["values"]
    index = block_layout(len(species), n_max, l_max)
    S, L = len(species), l_max + 1

    def p(u, u2, l, n, n2):  # symmetric access into the "off" row
        if u > u2 or (u == u2 and n > n2):
            u, u2, n, n2 = u2, u, n2, n
        return off[:, index[u, u2, l, n, n2]]

    crossover = np.stack(
        [p(u, u, l, n, n2) for u in range(S) for l in range(L) for n in range(n_max) for n2 in range(n, n_max)], 1
    )
    mu1nu1 = np.stack(
        [
            sum(p(u, v, l, n, n2) for v in range(S))
            for u in range(S)
            for l in range(L)
            for n in range(n_max)
            for n2 in range(n_max)
        ],
        1,
    )
    mu2 = np.stack(
        [
            sum(p(u, v, l, n, n2) for u in range(S) for v in range(S))
            for l in range(L)
            for n in range(n_max)
            for n2 in range(n, n_max)
        ],
        1,
    )
    for mode, expected in (("crossover", crossover), ("mu1nu1", mu1nu1), ("mu2", mu2)):
        out = compute(module, batch, dict(base, compression=dict(weights, mode=mode)))
        np.testing.assert_allclose(out["values"], expected, rtol=1e-12, atol=1e-12 * np.abs(expected).max())


def test_average_modes(module):
    structures = [WATER_CARBON, ([8], [[0.0, 0.0, 0.0]], None, False), CUBIC, DIMER]
    batch = make_batch(structures)
    for mode in ("off", "mu1nu1", "mu2"):
        config = soap_config("polynomial", 2, 3, compression={"mode": mode})
        off = compute(module, batch, dict(config, average="off"))
        outer = compute(module, batch, dict(config, average="outer"))
        inner = compute(module, batch, dict(config, average="inner"))
        assert outer["level"] == inner["level"] == "structure"
        offsets = off["row_offsets"]
        means = np.array([off["values"][a:b].mean(axis=0) for a, b in zip(offsets[:-1], offsets[1:])])
        np.testing.assert_allclose(outer["values"], means, rtol=1e-13, atol=1e-14)
        # One atom per structure: both averages are that atom's row.
        for s in (1, 2):
            np.testing.assert_allclose(inner["values"][s], off["values"][offsets[s]], rtol=1e-14, atol=0)
            np.testing.assert_allclose(outer["values"][s], off["values"][offsets[s]], rtol=1e-14, atol=0)
        # Several atoms: the power of the mean differs from the mean power.
        assert not np.allclose(inner["values"][0], outer["values"][0])


# ------------------------------------------------------------------ invariances


@pytest.mark.parametrize("rbf", ["gto", "polynomial"])
def test_rotation_translation_permutation(module, rbf):
    numbers, positions, _, _ = WATER_CARBON
    positions = np.asarray(positions)
    config = soap_config(rbf, 3, 4, species=(1, 6, 8), average="off")
    base = compute(module, make_batch([WATER_CARBON]), config)["values"]
    q = rotation(3)
    moved = positions @ q.T + np.array([3.0, -1.0, 7.5])
    order = [2, 0, 3, 1]
    batch = make_batch(
        [
            (numbers, moved, None, False),
            (np.array(numbers)[order], positions[order], None, False),
        ]
    )
    out = compute(module, batch, config)["values"]
    np.testing.assert_allclose(out[:4], base, rtol=0, atol=1e-10 * np.abs(base).max())
    np.testing.assert_allclose(out[4:], base[order], rtol=0, atol=1e-12 * np.abs(base).max())


@pytest.mark.parametrize("rbf", ["gto", "polynomial"])
def test_periodic_supercell_and_images(module, rbf):
    cell = np.array([[3.2, 0.0, 0.0], [0.4, 2.9, 0.0], [0.3, -0.2, 3.4]])
    numbers = [8, 1, 1]
    fractional = np.array([[0.1, 0.2, 0.3], [0.35, 0.1, 0.6], [0.8, 0.75, 0.15]])
    positions = fractional @ cell
    config = soap_config(rbf, 2, 3, r_cut=3.0, sigma=0.5)
    unit = (numbers, positions, cell, True)
    shifts = list(itertools.product(range(2), range(1), range(2)))
    super_positions = np.concatenate([positions + np.array(s) @ cell for s in shifts])
    supercell = (numbers * len(shifts), super_positions, np.diag([2, 1, 2]) @ cell, True)
    # Atoms moved by lattice vectors and a rotated copy of the whole crystal.
    wrapped = (numbers, positions + np.array([[1, 0, -2], [0, 3, 0], [-1, -1, 1]]) @ cell, cell, True)
    q = rotation(5)
    rotated = (numbers, positions @ q.T, cell @ q.T, True)
    batch = make_batch([unit, supercell, wrapped, rotated])
    off = compute(module, batch, dict(config, average="off"))["values"]
    scale = np.abs(off[:3]).max()
    np.testing.assert_allclose(off[3:15], np.tile(off[:3], (len(shifts), 1)), rtol=0, atol=1e-11 * scale)
    np.testing.assert_allclose(off[15:18], off[:3], rtol=0, atol=1e-11 * scale)
    np.testing.assert_allclose(off[18:21], off[:3], rtol=0, atol=1e-10 * scale)
    for average in ("inner", "outer"):
        rows = compute(module, batch, dict(config, average=average))["values"]
        np.testing.assert_allclose(rows[1:], np.tile(rows[0], (3, 1)), rtol=0, atol=1e-10 * np.abs(rows).max())


# ------------------------------------------------------------------ layout, result form, empty input


@pytest.mark.parametrize(
    "mode,count",
    [("off", 20), ("mu2", 6), ("mu1nu1", 16), ("crossover", 12)],
)
def test_feature_counts(module, mode, count):
    config = soap_config("gto", 2, 1, compression={"mode": mode})
    for feature_count in (None, 0, -3, count):
        out = compute(module, make_batch([WATER]), dict(config, _cuda_feature_count=feature_count))
        assert out["values"].shape == (1, count)
        assert out["labels"] == [f"SOAP:{i}" for i in range(count)]
    assert module.CudaBackend("SOAP", dict(config, _cuda_feature_count=count)).feature_count == count


def test_result_form_and_defaults(module):
    batch = make_batch([WATER, DIMER])
    config = soap_config("gto", 2, 2)
    out = compute(module, batch, config)  # "average" defaults to "inner"
    assert list(out) == ["values", "level", "labels", "metadata"]
    assert out["level"] == "structure"
    assert out["metadata"]["descriptor"] == "SOAP"
    np.testing.assert_array_equal(out["values"], compute(module, batch, dict(config, average="inner"))["values"])
    # None means the default for every key.
    nones = dict(
        config,
        average=None,
        compression={"mode": None, "species_weighting": None},
        weighting={"function": None, "w0": None, "m": None, "d": None, "c": None, "r0": None, "threshold": None},
    )
    np.testing.assert_array_equal(compute(module, batch, nones)["values"], out["values"])
    off = compute(module, batch, dict(config, average="off"))
    assert list(off) == ["values", "level", "row_offsets", "labels", "metadata"]
    assert off["level"] == "atom"
    assert off["row_offsets"].dtype == np.int64
    np.testing.assert_array_equal(off["row_offsets"], [0, 3, 5])


def test_largest_orders_are_accepted(module):
    for rbf in ("gto", "polynomial"):
        config = soap_config(rbf, 32, 20, species=(8,), average="off")
        out = compute(module, make_batch([DIMER]), config)
        assert out["values"].shape == (2, 21 * 32 * 33 // 2)
        assert np.all(np.isfinite(out["values"]))


def test_empty_batches_and_structures(module):
    config = soap_config("gto", 2, 1)
    F = 20
    no_structures = make_batch([])
    empty_structures = make_batch([([], [], None, False), ([], [], None, False)])
    mixed = make_batch([([], [], None, False), WATER, ([], [], None, False)])
    out = compute(module, no_structures, dict(config, average="off"))
    assert out["values"].shape == (0, F) and out["level"] == "atom"
    np.testing.assert_array_equal(out["row_offsets"], [0])
    out = compute(module, empty_structures, dict(config, average="off"))
    assert out["values"].shape == (0, F)
    np.testing.assert_array_equal(out["row_offsets"], [0, 0, 0])
    for average in ("inner", "outer"):
        assert compute(module, no_structures, dict(config, average=average))["values"].shape == (0, F)
        np.testing.assert_array_equal(compute(module, empty_structures, dict(config, average=average))["values"], 0.0)
        rows = compute(module, mixed, dict(config, average=average))["values"]
        np.testing.assert_array_equal(rows[[0, 2]], 0.0)
        assert np.all(rows[1, :3] != 0)


def test_unlisted_and_zero_weight_species_contribute_nothing(module):
    config = soap_config("gto", 2, 2, species=(1, 8), average="off")
    with_carbon = make_batch([WATER_CARBON])
    numbers, positions, _, _ = WATER_CARBON
    keep = [0, 1, 3]
    without = make_batch([(np.array(numbers)[keep], np.asarray(positions)[keep], None, False)])
    a = compute(module, with_carbon, config)["values"]
    b = compute(module, without, config)["values"]
    np.testing.assert_array_equal(a[keep], b)
    zero_hydrogen = dict(config, compression={"species_weighting": {1: 0.0}})
    only_oxygen = make_batch([([8, 6], [positions[0], positions[2]], None, False)])
    c = compute(module, with_carbon, zero_hydrogen)["values"]
    d = compute(module, only_oxygen, config)["values"]
    np.testing.assert_array_equal(c[[0, 2]], d)


# ------------------------------------------------------------------ validation


def _valid():
    return soap_config("gto", 2, 1)


def _with(**changes):
    config = _valid()
    config.update(changes)
    return config


def _polynomial(**basis_changes):
    config = soap_config("polynomial", 2, 1)
    config["_cuda_payload"]["radial_basis"].update(basis_changes)
    return config


_GRID = np.linspace(0.0, 2.5, 5)
VALIDATION_CASES = [
    (_with(species=[]), ValueError, "SOAP species must not be empty"),
    (_with(species=None, n_max=0), ValueError, "SOAP species must not be empty"),
    (_with(n_max=0), ValueError, "invalid CUDA SOAP parameters"),
    (_with(n_max=33), ValueError, "invalid CUDA SOAP parameters"),
    (_with(l_max=-1), ValueError, "invalid CUDA SOAP parameters"),
    (_with(l_max=21), ValueError, "invalid CUDA SOAP parameters"),
    (_with(r_cut=0.0), ValueError, "invalid CUDA SOAP parameters"),
    (_with(sigma=-1.0), ValueError, "invalid CUDA SOAP parameters"),
    (_with(sigma=float("nan")), ValueError, "invalid CUDA SOAP parameters"),
    # Values that would give non-finite features.
    (_with(sigma=float("inf")), ValueError, "invalid CUDA SOAP parameters"),
    (_with(sigma=5e-324), ValueError, "invalid CUDA SOAP parameters"),
    (_with(r_cut=float("inf")), ValueError, "invalid CUDA SOAP parameters"),
    (_with(weighting={"function": "poly", "w0": float("inf")}), ValueError, "invalid CUDA SOAP parameters"),
    (_with(weighting={"w0": float("nan")}), ValueError, "invalid CUDA SOAP parameters"),
    # weights enter the power spectrum squared
    (_with(weighting={"w0": 1e300}, average="outer"), ValueError, "invalid CUDA SOAP parameters"),
    (_with(weighting={"function": "poly", "c": 1e200}), ValueError, "invalid CUDA SOAP parameters"),
    (_with(weighting={"function": "poly", "m": -1.0}), ValueError, "invalid CUDA SOAP parameters"),
    (_with(weighting={"function": "pow", "d": -1.0}), ValueError, "invalid CUDA SOAP parameters"),
    (_with(weighting={"function": "pow", "m": 20.0}), ValueError, "invalid CUDA SOAP parameters"),
    (_with(weighting={"function": "exp", "d": -0.5}), ValueError, "invalid CUDA SOAP parameters"),
    (_with(compression={"species_weighting": {1: 1e300}}), ValueError, "invalid CUDA SOAP parameters"),
    (_with(_cuda_payload={"radial_basis": {"alphas": -np.ones(4) * 1e3, "betas": np.ones(8)}}), ValueError,
     "invalid CUDA SOAP parameters"),
    (_with(rbf="GTO"), ValueError, "unsupported CUDA SOAP radial basis"),
    (_with(compression={"mode": "mu1"}), ValueError, "unsupported CUDA SOAP compression"),
    (_with(rbf="x", compression={"mode": "x"}), ValueError, "unsupported CUDA SOAP radial basis"),
    (_with(average="mean"), ValueError, "unsupported CUDA SOAP average mode"),
    (_with(_cuda_feature_count=21), ValueError, "CUDA SOAP feature count does not match its layout"),
    (_with(_cuda_payload=None), ValueError, "CUDA SOAP GTO payload has an invalid shape"),
    (_with(_cuda_payload={"radial_basis": {"alphas": np.ones(4), "betas": np.ones(7)}}), ValueError,
     "CUDA SOAP GTO payload has an invalid shape"),
    (_with(_cuda_payload={"radial_basis": {"alphas": np.ones(3), "betas": np.ones(8)}}), ValueError,
     "CUDA SOAP GTO payload has an invalid shape"),
    (_with(rbf="polynomial"), ValueError, "CUDA SOAP polynomial payload has an invalid shape"),
    (_polynomial(radial_grid=[1.0], radial_weights=[1.0], radial_values=[1.0, 1.0]), ValueError,
     "CUDA SOAP polynomial payload has an invalid shape"),
    (_polynomial(radial_weights=np.ones(23)), ValueError, "CUDA SOAP polynomial payload has an invalid shape"),
    (_polynomial(radial_values=np.ones(47)), ValueError, "CUDA SOAP polynomial payload has an invalid shape"),
    (_with(weighting={"function": "gauss"}), ValueError, "unsupported CUDA SOAP weighting"),
    (_with(compression=5), ValueError, "compression must be an object"),
    (_with(_cuda_payload={"radial_basis": {"alphas": "abc"}}), ValueError, "alphas must be an array of numbers"),
]


@pytest.mark.parametrize("config,error,message", VALIDATION_CASES)
def test_validation_messages(module, config, error, message):
    backend = module.CudaBackend("SOAP", config)
    with pytest.raises(error) as raised:
        backend.compute(make_batch([WATER]))
    assert str(raised.value) == message
    backend.close()


def test_feature_count_beyond_int32_is_refused_before_device_work(module, standin):
    # "off" with 500 species, n_max 32, l_max 20: 2.7e9 features per row.
    config = soap_config("gto", 32, 20, species=range(1, 501))
    backend = module.CudaBackend("SOAP", config)
    launches = standin.cudahost_call_count(b"launch")
    with pytest.raises(module.CudaOutOfMemory, match="^CUDA descriptor size exceeds int32 capacity$"):
        backend.compute(make_batch([WATER]))
    assert standin.cudahost_call_count(b"launch") == launches
    backend.close()


# ------------------------------------------------------------------ per-call tables


def test_tables_are_freed_on_success_and_on_failure(module, standin):
    from conftest import device_state

    apis = ("cudaMalloc", "cudaMemcpyAsync", "cudaMemsetAsync", "launch", "cudaStreamSynchronize")
    batch = make_batch([WATER_CARBON, DIMER])
    gto = soap_config("gto", 2, 2, average="outer")
    # Tables of the other basis are uploaded too when they are given.
    gto["_cuda_payload"]["radial_basis"].update(radial_grid=[1.0, 2.0], radial_weights=[0.5, 0.5])
    cases = [
        (gto, "could not upload SOAP polynomial quadrature weights", 6, "CUDA SOAP outer power average launch failed"),
        (soap_config("polynomial", 2, 2, average="inner"), "could not upload SOAP polynomial basis", 5,
         "CUDA SOAP inner power kernel launch failed"),
    ]
    for config, last_table, tables, last_launch in cases:
        backend = module.CudaBackend("SOAP", config)
        reference = backend.compute(batch)["values"]  # grows the context and graph buffers
        before = device_state(standin)
        standin.cudahost_reset_hooks()
        np.testing.assert_array_equal(backend.compute(batch)["values"], reference)
        calls = {api: standin.cudahost_call_count(api.encode()) for api in apis}
        # Nothing else grows on a repeated batch; the graph's library
        # algorithms take their temporary storage before the tables.
        assert calls["cudaMalloc"] == tables + library_temporaries(standin)
        assert device_state(standin) == before
        # The driver's calls come last: table copies then the download, the
        # output clear, three launches, the download's wait.
        failures = [
            ("cudaMalloc", calls["cudaMalloc"], 2, module.CudaOutOfMemory, last_table),
            ("cudaMemcpyAsync", calls["cudaMemcpyAsync"] - tables + 1, 1, RuntimeError,
             "could not upload SOAP species weights"),
            ("cudaMemcpyAsync", calls["cudaMemcpyAsync"], 1, RuntimeError,
             "could not copy descriptor data from the CUDA device"),
            ("cudaMemsetAsync", calls["cudaMemsetAsync"], 1, RuntimeError, "could not clear CUDA SOAP output"),
            ("launch", calls["launch"] - 2, 1, RuntimeError, "CUDA SOAP coefficient kernel launch failed"),
            ("launch", calls["launch"], 1, RuntimeError, last_launch),
            ("cudaStreamSynchronize", calls["cudaStreamSynchronize"] - 1, 1, RuntimeError,
             "CUDA stream synchronization failed"),
        ]
        for api, nth, status, error, phrase in failures:
            standin.cudahost_reset_hooks()
            assert standin.cudahost_fail_call(api.encode(), nth, status) == 0
            with pytest.raises(error) as raised:
                backend.compute(batch)
            assert str(raised.value).startswith(phrase + ": ")
            standin.cudahost_reset_hooks()
            assert device_state(standin) == before
            np.testing.assert_array_equal(backend.compute(batch)["values"], reference)
        backend.close()
