"""Rotational descriptors "SO3", "SO4", "SNAP" and "LBispectrum" through the
module, against the independent NumPy reference (tests/python/ref_rotational.py:
bispectra by dense Clebsch-Gordan contraction of closed-form hyperspherical
harmonics, SO3 by direct evaluation of the radial integrals), closed forms,
invariances, the options, the coupling-table cache and every refused
configuration.

SO3 tolerances follow the conditioning of the radial basis: its overlap
matrix has condition number ~1e11 at nmax 8 and ~3e9 at nmax 7, and the
upward Bessel recurrence above x = 1 carries ~1e-10 of the leading order, so
SO3 rows are compared relative to their largest entry."""

import math

import numpy as np
import pytest

import ref_rotational as R
from conftest import compute_once, library_temporaries, make_batch
from shared_checks import check_moved_structures

NAMES = R.NAMES


def so3_tolerance(nmax):
    return 1e-6 if nmax >= 8 else 1e-8 if nmax == 7 else 1e-10


def assert_rows_close(name, config, got, expected):
    """Bispectra elementwise (rtol 1e-10); SO3 relative to each row's largest
    entry, by nmax."""
    assert got.shape == expected.shape
    if name == "SO3":
        scale = np.abs(expected).max(axis=1, keepdims=True)
        worst = np.max(np.abs(got - expected) / np.where(scale > 0, scale, 1.0), initial=0.0)
        assert worst <= so3_tolerance(config.get("nmax", 3)), worst
        assert np.all(got[scale[:, 0] == 0] == 0)
    else:
        np.testing.assert_allclose(got, expected, rtol=1e-10, atol=1e-12 * max(1.0, np.abs(expected).max()))


def run(module, name, config, batch):
    return compute_once(module, name, config, batch)


# ---------------------------------------------------------------------------
# Values
# ---------------------------------------------------------------------------

CASES = [(name, seed) for name in NAMES for seed in (1, 2, 3)]


@pytest.mark.parametrize("name, seed", CASES)
def test_matches_the_reference(module, name, seed):
    """Random orders, weights and radii keyed by number, text and symbol (one
    element left at its default), "_cuda_labels", on a triclinic cell
    smaller than the cutoff, a molecule, an empty structure and a lone atom."""
    config = R.fabricate_config(name, seed)
    batch = R.fabricate_batch(seed)
    out = run(module, name, config, batch)
    expected = R.reference_for_batch(name, config, batch)
    assert out["level"] == "atom"
    assert list(out) == ["values", "level", "row_offsets", "labels", "metadata"]
    np.testing.assert_array_equal(out["row_offsets"], batch.offsets)
    assert out["labels"] == config["_cuda_labels"]
    assert_rows_close(name, config, out["values"], expected["values"])
    lone = batch.offsets[-1] - 1
    np.testing.assert_allclose(out["values"][lone], R.isolated_atom_row(name, config, batch.numbers[lone]),
                               rtol=1e-12, atol=0)


HIGH_ORDERS = [
    ("SO3", dict(nmax=6, lmax=8, alpha=1.3, rcut=3.4)),
    ("SO3", dict(nmax=7, lmax=3, rcut=3.0)),
    ("SO3", dict(nmax=8, lmax=8, alpha=0.7, rcut=3.2, weight_on=True)),
    ("SO4", dict(lmax=5, rmin0=0.2, normalize_U=True)),
    ("SNAP", dict(lmax=5, rcut=3.3)),
    ("LBispectrum", dict(twojmax=10, diagonal=0, rcut=3.0)),
    ("LBispectrum", dict(twojmax=9, diagonal=2, rfac0=0.95)),
    ("LBispectrum", dict(twojmax=7, diagonal=1, rmin0=0.9, rcut=2.9)),
]


# The orders on either side of each kernel instance's bound: SO3 nmax 4 and
# lmax 3, 5 and 4; the bispectra J = 4, 5, 6 and 7.
EDGE_ORDERS = [
    ("SO3", dict(nmax=4, lmax=3, rcut=3.0)),
    ("SO3", dict(nmax=5, lmax=3, rcut=3.0)),
    ("SO3", dict(nmax=4, lmax=4, rcut=3.0, weight_on=True)),
    ("SO4", dict(lmax=2, normalize_U=True)),
    ("LBispectrum", dict(twojmax=5, diagonal=3)),
    ("SNAP", dict(lmax=3, rcut=3.3)),
    ("LBispectrum", dict(twojmax=7, diagonal=0)),
]
ORDERS = HIGH_ORDERS + EDGE_ORDERS


@pytest.mark.parametrize("name, overrides", ORDERS, ids=[f"{n}-{i}" for i, (n, _) in enumerate(ORDERS)])
def test_high_and_edge_orders_match_the_reference(module, name, overrides):
    config = dict(overrides)
    batch = R.fabricate_batch(7)
    out = run(module, name, config, batch)
    assert_rows_close(name, config, out["values"], R.reference_for_batch(name, config, batch)["values"])


def test_so3_radial_product_stays_finite_where_its_factors_overflow(module):
    """rcut 6 with alpha 12: 2 alpha r r_q reaches ~860, beyond the range of
    sinh and cosh; the rows stay finite and match the exact radial integrals
    (Gauss-Legendre, scipy's scaled Bessel functions, an eigensolver basis)."""
    config = dict(nmax=4, lmax=4, rcut=6.0, alpha=12.0)
    rng = np.random.default_rng(5)
    points = [rng.uniform(0, 4.0, 3)]
    while len(points) < 7:
        x = rng.uniform(0, 4.0, 3)
        if min(np.linalg.norm(x - y) for y in points) > 1.0:
            points.append(x)
    batch = make_batch([([8, 1, 1, 6, 8, 1, 6], np.array(points), None, False)])
    values = run(module, "SO3", config, batch)["values"]
    assert np.all(np.isfinite(values))
    assert np.isnan(R.reference_for_batch("SO3", config, batch)["values"]).any()  # the literal product
    exact = R.reference_for_batch("SO3", config, batch, so3_method="exact")["values"]
    scale = np.abs(exact).max(axis=1, keepdims=True)
    assert np.max(np.abs(values - exact) / scale) < 1e-9


def test_isolated_atoms_and_dimers_in_closed_form(module):
    lone = make_batch([([8], [[0.1, 0.2, 0.3]], None, False)])
    for name, config in [("SO3", {}), ("SO4", {"lmax": 2}), ("SNAP", {"lmax": 3, "normalize_U": True}),
                         ("LBispectrum", {"twojmax": 5, "diagonal": 0})]:
        row = run(module, name, config, lone)["values"][0]
        np.testing.assert_allclose(row, R.isolated_atom_row(name, config, 8), rtol=1e-13, atol=0)
    # J = 0 dimer: (w_self + s w)^3 with s the cosine switch of the distance.
    d, rcut, rmin0 = 1.3, 3.0, 0.4
    s = (math.cos(math.pi * (d - rmin0) / (rcut - rmin0)) + 1) / 2
    dimer = make_batch([([6, 8], [[0, 0, 0], [0, 0, d]], None, False)])
    so4 = run(module, "SO4", {"lmax": 0, "rcut": rcut, "rmin0": rmin0}, dimer)["values"][:, 0]
    np.testing.assert_allclose(so4, [(6 + s * 8) ** 3, (8 + s * 6) ** 3], rtol=1e-13)
    snap = run(module, "SNAP", {"lmax": 0, "rcut": rcut, "rmin0": rmin0, "weights": {"C": 2.0, 8: 0.5},
                                "normalize_U": True}, dimer)["values"][:, 0]
    np.testing.assert_allclose(snap, [(R.FOUR_PI * (1 + s * 0.5)) ** 3, (R.FOUR_PI * (1 + s * 2.0)) ** 3], rtol=1e-13)
    # A neighbour inside rmin0 counts fully; one at exactly rcut counts nothing.
    close = make_batch([([1, 1], [[0, 0, 0], [0.25, 0, 0]], None, False)])
    np.testing.assert_allclose(run(module, "SNAP", {"lmax": 0, "rmin0": 0.3}, close)["values"], 8.0, rtol=1e-14)
    edge = make_batch([([1, 1], [[0, 0, 0], [0, 0, 2.0]], None, False)])
    np.testing.assert_allclose(run(module, "SNAP", {"lmax": 0, "rcut": 2.0}, edge)["values"], 1.0, rtol=1e-14)
    np.testing.assert_array_equal(run(module, "SO3", {"rcut": 2.0}, edge)["values"], 0.0)


# ---------------------------------------------------------------------------
# Feature counts
# ---------------------------------------------------------------------------

# J: (SO4 and SNAP, LBispectrum diagonal 0, 1, 2, 3)
COUNT_TABLE = {0: (1, 1, 1, 1, 1), 1: (2, 3, 2, 2, 2), 2: (5, 8, 5, 3, 5), 3: (8, 15, 7, 4, 8),
               4: (14, 27, 12, 5, 14), 5: (20, 42, 15, 6, 20), 6: (30, 64, 22, 7, 30), 7: (40, 90, 26, 8, 40),
               8: (55, 125, 35, 9, 55), 9: (70, 165, 40, 10, 70), 10: (91, 216, 51, 11, 91)}


def test_feature_counts(module):
    pair = make_batch([([1, 8], [[0, 0, 0], [0.9, 0.2, 0.1]], None, False)])

    def count(name, config):
        backend = module.CudaBackend(name, config)
        try:
            width = backend.compute(pair)["values"].shape[1]
            assert backend.feature_count == width
            return width
        finally:
            backend.close()

    for J, expected in COUNT_TABLE.items():
        if J % 2 == 0:
            assert count("SNAP", {"lmax": J // 2}) == expected[0]
            assert count("SO4", {"lmax": J // 2, "diagonal": 0}) == expected[0]
        for diagonal in range(4):
            assert count("LBispectrum", {"twojmax": J, "diagonal": diagonal}) == expected[1 + diagonal]
    for nmax, lmax in [(1, 0), (3, 3), (2, 5), (8, 8)]:
        assert count("SO3", {"nmax": nmax, "lmax": lmax}) == (lmax + 1) * nmax * (nmax + 1) // 2
    # Defaults: SNAP 30, SO4 30, LBispectrum 8, SO3 24; "nmax" is not read by the bispectra.
    assert [count(n, {"nmax": 0}) for n in ("SNAP", "SO4", "LBispectrum")] == [30, 30, 8]
    assert count("SO3", {"twojmax": -1}) == 24


# ---------------------------------------------------------------------------
# Invariances
# ---------------------------------------------------------------------------

RICH = {"SO3": dict(nmax=4, lmax=5, alpha=1.1, weight_on=True), "SO4": dict(lmax=2),
        "SNAP": dict(lmax=3), "LBispectrum": dict(twojmax=6, diagonal=0)}


@pytest.mark.parametrize("name", NAMES)
def test_rotation_translation_permutation_and_supercell(module, name):
    rng = np.random.default_rng(31)
    config = R.fabricate_config(name, 31, **RICH[name])
    config.pop("_cuda_feature_count")
    check_moved_structures(lambda structures: run(module, name, config, make_batch(structures))["values"],
                           R.fabricate_structures(31), rng)


# ---------------------------------------------------------------------------
# Options
# ---------------------------------------------------------------------------


def test_options_that_apply_and_options_that_do_not(module):
    batch = R.fabricate_batch(4)
    weights = {"H": 0.3, 6: 1.7, "8": 0.9}
    radii = {1: 0.9, "C": 1.6}

    def values(name, **config):
        return run(module, name, config, batch)["values"]

    # "weights" only for SNAP and LBispectrum; "element_radii" only for LBispectrum.
    np.testing.assert_array_equal(values("SO4", lmax=2, weights=weights), values("SO4", lmax=2))
    np.testing.assert_array_equal(values("SO3", weights=weights), values("SO3"))
    np.testing.assert_array_equal(values("SNAP", element_radii=radii), values("SNAP"))
    assert not np.allclose(values("SNAP", weights=weights), values("SNAP"))
    lb = dict(twojmax=4, diagonal=0, rcutfac=1.05)
    with_radii = values("LBispectrum", element_radii=radii, **lb)
    assert not np.allclose(with_radii, values("LBispectrum", **lb))
    # The element left out (O) takes rcut / 2; rcutfac only acts with radii.
    np.testing.assert_array_equal(with_radii, values("LBispectrum", element_radii=dict(radii, O=1.75), **lb))
    np.testing.assert_array_equal(values("LBispectrum", twojmax=4, diagonal=0),
                                  values("LBispectrum", twojmax=4, diagonal=0, rcutfac=0.5))
    # A pair whose (r_i + r_j) rcutfac is not above rmin0 never contributes:
    # H-H at 0.8 with H radii 0.1 (rc 0.2 <= rmin0), but with radii 0.5.
    h2c = make_batch([([1, 1, 6], [[0, 0, 0], [0.8, 0, 0], [0, 1.2, 0]], None, False)])
    rows = {}
    for h in (0.1, 0.5):
        config = dict(twojmax=3, diagonal=3, rmin0=0.25, element_radii={1: h, 6: 1.5})
        rows[h] = run(module, "LBispectrum", config, h2c)["values"]
        assert_rows_close("LBispectrum", config, rows[h], R.reference_for_batch("LBispectrum", config, h2c)["values"])
    assert not np.allclose(rows[0.1][:2], rows[0.5][:2])
    for name, config in [("SNAP", dict(weights=weights)), ("LBispectrum", dict(element_radii=radii, **lb))]:
        assert_rows_close(name, config, values(name, **config), R.reference_for_batch(name, config, batch)["values"])
    # "normalize_U" scales block j by 4 pi / sqrt(j + 1).
    plain, scaled = values("SO4", lmax=1), values("SO4", lmax=1, normalize_U=True)
    factors = [R.FOUR_PI ** 3 / math.sqrt((a + 1) * (b + 1) * (c + 1)) for a, b, c in R.bispectrum_triples(2, 3, False)]
    np.testing.assert_allclose(scaled, plain * factors, rtol=1e-12, atol=1e-9)
    # weight_on: only unlike neighbours change sign.
    one_element = make_batch([([6, 6, 6], [[0, 0, 0], [1.2, 0, 0], [0, 1.1, 0.3]], None, False)])
    two_elements = make_batch([([6, 8, 6], [[0, 0, 0], [1.2, 0, 0], [0, 1.1, 0.3]], None, False)])
    for batch_, changes in ((one_element, False), (two_elements, True)):
        on = run(module, "SO3", {"weight_on": True}, batch_)["values"]
        off = run(module, "SO3", {"weight_on": False}, batch_)["values"]
        assert (not np.allclose(on, off)) == changes


# ---------------------------------------------------------------------------
# The coupling-table cache
# ---------------------------------------------------------------------------


def copies(standin):
    return standin.cudahost_call_count(b"cudaMemcpyAsync")


def test_cache_reuses_tables_while_its_key_holds(module, standin):
    batch = R.fabricate_batch(2)
    config = {"lmax": 3}
    backend = module.CudaBackend("SNAP", config)
    try:
        counts = []
        results = []
        for diagonal in (3, 3, 0, 0):
            config["diagonal"] = diagonal
            before = copies(standin)
            results.append(backend.compute(batch)["values"])
            counts.append(copies(standin) - before)
        # The ten tables are uploaded on the first call and after "diagonal"
        # changed, and not otherwise; the values do not change (SNAP ignores it).
        assert counts[0] - counts[1] == 10 and counts[2] == counts[0] and counts[3] == counts[1]
        for values in results[1:]:
            np.testing.assert_array_equal(values, results[0])
    finally:
        backend.close()
    # LBispectrum J = 3: diagonal 3 -> 0 changes F from 8 to 15, and a given
    # "_cuda_feature_count" has to follow.
    config = {"twojmax": 3, "diagonal": 3, "_cuda_feature_count": 8}
    backend = module.CudaBackend("LBispectrum", config)
    try:
        assert backend.compute(batch)["values"].shape[1] == 8
        config["diagonal"] = 0
        with pytest.raises(ValueError, match="^LBispectrum CUDA feature count mismatch$"):
            backend.compute(batch)
        config["_cuda_feature_count"] = 15
        out = backend.compute(batch)
        assert_rows_close("LBispectrum", config, out["values"],
                          R.reference_for_batch("LBispectrum", config, batch)["values"])
    finally:
        backend.close()


def test_cache_rebuilds_after_a_failed_upload_and_frees_on_close(module, standin):
    batch = R.fabricate_batch(3)
    before = standin.cudahost_live_allocation_count()
    config = {"twojmax": 4, "diagonal": 0}
    backend = module.CudaBackend("LBispectrum", config)
    try:
        expected = backend.compute(batch)["values"]
        temporaries = library_temporaries(standin)  # of the graph's library algorithms, before the tables
        config["diagonal"] = 1
        # The fifth table of the rebuild fails: the cache is left empty.
        standin.cudahost_fail_call(b"cudaMalloc", temporaries + 5, 2)
        with pytest.raises(module.CudaOutOfMemory, match="^could not upload CUDA bispectrum second indices: "):
            backend.compute(batch)
        config["diagonal"] = 0
        np.testing.assert_array_equal(backend.compute(batch)["values"], expected)
    finally:
        backend.close()
    assert standin.cudahost_live_allocation_count() == before
    backend.close()  # a second close finds nothing to free
    assert standin.cudahost_live_allocation_count() == before


# ---------------------------------------------------------------------------
# Refused configurations
# ---------------------------------------------------------------------------


def error_batch(kind):
    if kind == "empty":
        return make_batch([([], np.zeros((0, 3)), None, False)])
    return make_batch([([1, 6, 8], [[0, 0, 0], [1.1, 0, 0], [0, 1.2, 0]], None, False)])


@pytest.mark.parametrize("name, config, kind, error, message", R.ERROR_CASES,
                         ids=[f"{case[0]}-{k}" for k, case in enumerate(R.ERROR_CASES)])
def test_refused_configurations(module, name, config, kind, error, message):
    with pytest.raises(error) as raised:
        run(module, name, config, error_batch(kind))
    if message == R.CAST_ERROR_PREFIX:
        assert str(raised.value).startswith(message)
    elif message is not None:
        assert str(raised.value) == message
    assert R.expected_error(name, config, error_batch(kind).numbers)[0] is error


@pytest.mark.parametrize("name", NAMES)
def test_a_batch_without_atoms_is_refused_before_the_configuration(module, name):
    for batch in (make_batch([]), error_batch("empty")):
        with pytest.raises(ValueError, match=f"^{name} requires at least one atom$"):
            run(module, name, {"rcut": -1.0, "lmax": "x"}, batch)
