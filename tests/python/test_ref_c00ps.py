"""Self-checks of the C00PSMLFF NumPy reference: special functions against
scipy, the interpolation and cutoff functions, the basis fabricators, the
angular features against the addition theorem, the self-interaction rule,
invariances and the checks of the configuration."""

import math

import numpy as np
import pytest
from scipy.integrate import quad
from scipy.special import spherical_jn

from batches import batch_arrays
from brute_neighbors import supercell
from shared_checks import check_moved_molecule
from ref_c00ps import (
    MSG_BASIS,
    MSG_COUNT,
    MSG_CUTOFF,
    MSG_NO_PAYLOAD,
    MSG_TABLE,
    SAMPLES,
    bessel_norm,
    bessel_zeros,
    c00ps_check,
    c00ps_feature_count,
    c00ps_labels_layout,
    c00ps_reference,
    catmull_rom,
    cutoff_value,
    make_c00ps_config,
    radial_value,
    spherical_bessel_recurrence,
)


def run(structures, config):
    return c00ps_reference(*batch_arrays(structures), config)["values"]


MOLECULE = (
    [8, 1, 1, 8, 6],
    np.array([[0.0, 0.0, 0.0], [0.9, 0.1, 0.2], [-0.3, 1.1, 0.4], [1.5, 1.2, -0.8], [0.2, -1.3, 0.9]]),
)

# ------------------------------------------------------------ radial pieces


def test_spherical_bessel_recurrence():
    for x in (0.4, 1.0, 3.7, 12.0, 40.0, -2.5):
        np.testing.assert_allclose(spherical_bessel_recurrence(4, x), spherical_jn(np.arange(5), x), rtol=1e-8)
    for x in (0.0, 3e-5, -7e-5):  # series branch
        np.testing.assert_allclose(spherical_bessel_recurrence(4, x), spherical_jn(np.arange(5), x), rtol=1e-12, atol=1e-300)


def test_cutoff_functions():
    rc = 3.0
    r = np.linspace(1e-3, rc, 601)
    for kind in ("bp", "mo", "rj", "wmc"):
        f = np.array([cutoff_value(kind, x, rc) for x in r])
        assert f[-1] == pytest.approx(0.0, abs=1e-15)
        assert np.all(np.diff(f) <= 1e-15) and np.max(np.abs(np.diff(f))) < 0.02  # monotone, continuous
    assert cutoff_value("bp", 1.0, rc) == pytest.approx(0.75)
    assert cutoff_value("mo", 1.49, rc) == 1.0 and cutoff_value("mo", 2.25, rc) == pytest.approx(0.5)
    assert cutoff_value("rj", 2.5, rc) == 1.0 and cutoff_value("rj", 0.3, 0.5) == pytest.approx(
        (0.25 - 0.09) ** 2 * (0.25 + 0.18 - 3 * 0.0625) / (0.25 - 0.0625) ** 3)
    assert cutoff_value("wmc", 1.0, rc) == pytest.approx(1 / (1 + 0.5**7))


def test_catmull_rom_interpolation():
    rc = 2.0
    grid = np.linspace(0.0, rc, SAMPLES)
    cubic = 0.3 - 1.2 * grid + 0.7 * grid**2 - 0.25 * grid**3
    rng = np.random.default_rng(0)
    for r in rng.uniform(0.01, 1.99, 20):  # cubics are reproduced away from the ends
        assert catmull_rom(cubic, r, rc) == pytest.approx(0.3 - 1.2 * r + 0.7 * r**2 - 0.25 * r**3, rel=1e-12)
    samples = rng.normal(size=SAMPLES)
    for k in (0, 17, SAMPLES - 2, SAMPLES - 1):
        assert catmull_rom(samples, grid[k], rc) == pytest.approx(samples[k], abs=1e-12)
    assert catmull_rom(samples, 5.0, rc) == samples[-1] and catmull_rom(samples, -1.0, rc) == samples[0]
    # the Horner form with the clamped neighbours at the start
    u = 0.3
    y = [samples[0], samples[0], samples[1], samples[2]]
    horner = y[1] + 0.5 * u * ((y[2] - y[0]) + u * ((2 * y[0] - 5 * y[1] + 4 * y[2] - y[3]) + u * (3 * (y[1] - y[2]) + y[3] - y[0])))
    assert catmull_rom(samples, u * rc / (SAMPLES - 1), rc) == pytest.approx(horner, rel=1e-12)


def test_basis_fabricators():
    rc = 4.0
    for l in range(4):
        zeros = bessel_zeros(l, 3)
        np.testing.assert_allclose(spherical_jn(l, zeros), 0.0, atol=1e-14)
        assert np.all(np.diff(zeros) > 2.5) and zeros[0] > l
        for z in zeros:
            integral = quad(lambda r: spherical_jn(l, z * r / rc) ** 2 * r * r, 0, rc, epsabs=0, epsrel=1e-12)[0]
            assert bessel_norm(l, z, rc) == pytest.approx(math.sqrt(integral), rel=1e-10)
    # tabulated tables: the right size, zero at the cutoff, close to the
    # analytic functions but not equal to them (smeared density)
    config = make_c00ps_config(basis="tabulated", radial_counts=(2, 1), r_cut=rc)
    analytic = c00ps_check(make_c00ps_config(radial_counts=(2, 1), r_cut=rc))
    p = c00ps_check(config)
    assert [len(v) for v in config["_cuda_payload"]["basis_values"]] == [2 * SAMPLES, SAMPLES]
    assert radial_value(0, 1, rc, p) == pytest.approx(0.0, abs=1e-12)
    a, t = radial_value(0, 0, 1.0, analytic), radial_value(0, 0, 1.0, p)
    assert 1e-3 < abs(a - t) < 0.5 * abs(a)


# ---------------------------------------------------------------- harmonics


# --------------------------------------------------------------- descriptor

VARIANTS = {
    "analytic-bp": dict(),
    "analytic-mo-noself": dict(cutoff_function="mo", exclude_self_interaction=False),
    "analytic-rj-norm": dict(cutoff_function="rj", normalize_radial=True, normalize_angular=True),
    "analytic-wmc-super": dict(cutoff_function="wmc", super_vector=True, radial_weight=3.0, angular_weight=0.5),
    "tabulated-bp": dict(basis="tabulated"),
    "tabulated-wmc-angular": dict(basis="tabulated", cutoff_function="wmc", include_radial=False),
}


def variant(name, **override):
    options = dict(species=(1, 8, 6), radial_counts=(3, 2, 2), r_cut=2.6)
    options.update(VARIANTS[name], **override)
    return make_c00ps_config(**options)


@pytest.mark.parametrize("name", sorted(VARIANTS))
def test_rotation_translation_permutation_invariance(name):
    config = variant(name)
    base = check_moved_molecule(run, config, MOLECULE, 11, [1.0, 2.0, -3.0], np.array([2, 4, 0, 1, 3]))
    assert base.shape == (5, config["_cuda_feature_count"]) and np.abs(base).max() > 0.01


@pytest.mark.parametrize("name", ["analytic-bp", "analytic-mo-noself", "tabulated-bp"])
def test_features_follow_the_addition_theorem(name):
    # radial: sum_j g_0n(r_j) / sqrt(4 pi); angular: w_l f (2l + 1) / (4 pi)
    # sum over j, j' of g_a(r_j) g_b(r_j') P_l(u_j . u_j'), the j = j' terms
    # dropped for the centre's species when self interaction is excluded.
    config = variant(name)
    p = c00ps_check(config)
    z, r = MOLECULE
    values = run([(z, r, None, False)], config)
    layout = c00ps_labels_layout(p.S, p.radial_counts, p.l_max)
    for i in range(len(z)):
        s_c = p.species.index(z[i])
        near = [(p.species.index(z[j]), r[j] - r[i]) for j in range(len(z)) if j != i and np.linalg.norm(r[j] - r[i]) <= p.r_cut]
        expected = []
        for entry in layout:
            if entry[0] == "radial":
                _, s, n = entry
                expected.append(sum(radial_value(0, n, np.linalg.norm(v), p) for t, v in near if t == s) / math.sqrt(4 * math.pi))
                continue
            _, l, s_a, n_a, s_b, n_b = entry
            total = 0.0
            for j, (t1, v1) in enumerate(near):
                for k, (t2, v2) in enumerate(near):
                    if t1 != s_a or t2 != s_b or (j == k and p.exclude_self_interaction and s_a == s_c == s_b):
                        continue
                    d1, d2 = np.linalg.norm(v1), np.linalg.norm(v2)
                    total += radial_value(l, n_a, d1, p) * radial_value(l, n_b, d2, p) * np.polynomial.legendre.Legendre.basis(l)(v1 @ v2 / (d1 * d2))
            f = 1.0 if n_a == n_b else math.sqrt(2)
            expected.append(math.sqrt(8 * math.pi**2 / (2 * l + 1)) * f * (2 * l + 1) / (4 * math.pi) * total)
        np.testing.assert_allclose(values[i], expected, atol=1e-12)


def test_single_neighbour_self_interaction_and_pair_factor():
    config = make_c00ps_config(species=(1, 8), radial_counts=(2, 2), r_cut=3.0)
    p = c00ps_check(config)
    layout = c00ps_labels_layout(2, (2, 2), 1)
    dimer = [([1, 1], [[0, 0, 0], [0.3, 0.4, 1.2]], None, False)]
    excluded = run(dimer, config)[0]
    kept = run(dimer, dict(config, exclude_self_interaction=False))[0]
    r = 1.3
    for k, entry in enumerate(layout):
        if entry[0] == "radial":
            _, s, n = entry
            assert excluded[k] == pytest.approx(radial_value(0, n, r, p) / math.sqrt(4 * math.pi) if s == 0 else 0.0, abs=1e-15)
            continue
        _, l, s_a, n_a, s_b, n_b = entry
        if (s_a, s_b) == (0, 0):
            assert excluded[k] == pytest.approx(0.0, abs=1e-14)
            f = 1.0 if n_a == n_b else math.sqrt(2)
            want = math.sqrt(8 * math.pi**2 / (2 * l + 1)) * f * radial_value(l, n_a, r, p) * radial_value(l, n_b, r, p) * (2 * l + 1) / (4 * math.pi)
            assert kept[k] == pytest.approx(want, rel=1e-12)
        else:
            assert kept[k] == 0.0 and excluded[k] == 0.0
    # the factor looks at the radial indices only: (s=0, n=0) x (s=1, n=0) gets 1
    mixed = [([8, 1, 8], [[0, 0, 0], [0.0, 0.0, 1.1], [0.9, 0.0, 0.0]], None, False)]
    row = run(mixed, config)[0]
    k = layout.index(("angular", 0, 0, 0, 1, 0))
    want = math.sqrt(8 * math.pi**2) * radial_value(0, 0, 1.1, p) * radial_value(0, 0, 0.9, p) / (4 * math.pi)
    assert row[k] == pytest.approx(want, rel=1e-12)


def test_cutoff_inclusive_and_normalisations():
    config = make_c00ps_config(species=(1,), radial_counts=(2,), basis="tabulated", r_cut=2.5)
    table = config["_cuda_payload"]["basis_values"][0].copy()
    table[SAMPLES - 1] = 0.7  # a table that does not vanish at r_cut
    config["_cuda_payload"]["basis_values"] = [table]
    row = run([([1, 1], [[0, 0, 0], [0, 0, 2.5]], None, False)], config)[0]
    assert row[0] == pytest.approx(0.7 / math.sqrt(4 * math.pi))
    assert not run([([1, 1], [[0, 0, 0], [0, 0, 2.5000001]], None, False)], config).any()
    # with both normalisations and super_vector, the blocks keep the weight ratio
    config = variant("analytic-rj-norm", super_vector=True, radial_weight=4.0, angular_weight=1.0)
    values = run([(MOLECULE[0], MOLECULE[1], None, False)], config)
    R = 3 * 3
    np.testing.assert_allclose(np.linalg.norm(values, axis=1), 1.0)
    np.testing.assert_allclose(np.linalg.norm(values[:, :R], axis=1) / np.linalg.norm(values[:, R:], axis=1), 2.0)


def test_isolated_unlisted_periodic_and_empty():
    config = variant("analytic-bp")
    values = run([([1], [[0, 0, 0]], None, False), ([9, 1], [[0, 0, 0], [0, 0, 1]], None, False)], config)
    assert not values[0].any() and not values[1].any()  # no pairs; unlisted element; neighbour of unlisted species
    cell = np.array([[2.7, 0.0, 0.0], [0.3, 2.5, 0.0], [0.0, 0.2, 2.9]])
    z, r = [8, 1, 6], np.array([[0.1, 0.2, 0.3], [1.0, 0.4, 0.2], [0.5, 1.4, 2.5]])
    small = run([(z, r, cell, True)], config)
    big = run([supercell(z, r, cell, (1, 2, 1)) + (True,)], config)
    np.testing.assert_allclose(big, np.vstack([small, small]), atol=1e-12)
    empty = c00ps_reference(np.zeros(0, np.int32), np.zeros((0, 3)), np.zeros((0, 3, 3)), np.zeros((0, 3), np.int32),
                            np.array([0]), config)
    assert empty["values"].shape == (0, config["_cuda_feature_count"]) and empty["labels"][0] == "C00PSMLFF:0"


def test_feature_count_layout_and_checks():
    assert c00ps_feature_count(2, (3, 2, 1), 2) == 6 + 21 + 10 + 3
    assert c00ps_feature_count(2, (3, 2, 1), 1, include_radial=False) == 21 + 10
    assert len(c00ps_labels_layout(2, (3, 0, 1), 2)) == c00ps_feature_count(2, (3, 0, 1), 2)
    good = make_c00ps_config(species=(1, 8), radial_counts=(2, 2, 1), l_max=1)

    def broken(change=None, payload=None):
        config = dict(good, **(change or {}))
        if payload is not None:
            config["_cuda_payload"] = dict(good["_cuda_payload"], **payload)
        return config

    cases = [
        (broken({"_cuda_payload": None}), MSG_NO_PAYLOAD),
        (broken({"species": None, "cutoff_function": "x"}), MSG_BASIS),
        (broken({"l_max": 3}), MSG_BASIS),
        (broken({"r_cut": 0.0}), MSG_BASIS),
        (broken({"radial_sigma": -1.0}), MSG_BASIS),
        (broken(payload={"basis_norms": None}), MSG_BASIS),
        (broken(payload={"radial_counts": [2, -1, 1]}), MSG_BASIS),
        (broken(payload={"basis_zeros": [good["_cuda_payload"]["basis_zeros"][0], [1.0], []]}), MSG_BASIS),
        (broken({"cutoff_function": "BP"}), MSG_CUTOFF),
        (broken({"radial_sigma": 0.5, "cutoff_function": "mo"}), MSG_TABLE),
        (broken({"_cuda_feature_count": None}), MSG_COUNT),
        (broken({"include_radial": False, "include_angular": False}), MSG_COUNT),
    ]
    for config, message in cases:
        with pytest.raises(ValueError) as raised:
            c00ps_check(config)
        assert str(raised.value) == message, message
    # a short zeros entry above l_max, and extra channels, are accepted
    assert c00ps_check(broken(payload={"basis_zeros": good["_cuda_payload"]["basis_zeros"][:2] + [[]]})).F == 4 + 10 + 10
    big = make_c00ps_config(species=(1,), radial_counts=(1,) * 22, l_max=20)
    assert c00ps_check(big).F == 1 + 21
    with pytest.raises(ValueError, match="^invalid C00PSMLFF CUDA basis payload$"):
        c00ps_check(dict(big, l_max=21))
    with pytest.raises(KeyError):
        c00ps_check(broken(payload={}) | {"_cuda_payload": {"basis_zeros": []}})
