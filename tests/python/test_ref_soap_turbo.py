"""Self-checks of the SOAPTurbo NumPy reference: radial integrals against
adaptive quadrature and the closed forms, harmonics against scipy, the power
spectrum against the addition theorem, invariances and small closed cases."""

import math

import mpmath
import numpy as np
import pytest
from scipy.integrate import quad
from scipy.special import erf, spherical_in

from batches import batch_arrays
from brute_neighbors import supercell
from shared_checks import check_moved_molecule
from ref_soap_turbo import (
    MSG_ALPHA,
    central_gaussian_term,
    MSG_BASIS,
    MSG_MAP,
    MSG_NO_PAYLOAD,
    gaussian_overlap,
    inner_region_integrals,
    make_soap_turbo_config,
    orthonormalizer,
    poly3_overlap,
    radial_coefficients,
    raw_poly3_function,
    scaled_bessel_i,
    soap_turbo_check,
    soap_turbo_reference,
    soft_region_integrals,
)

SQRT_HALF_PI = math.sqrt(math.pi / 2)


def run(structures, config):
    return soap_turbo_reference(*batch_arrays(structures), config)["values"]


def exact_moments(m_max, lo, hi, centre, sigma):
    return np.array(
        [
            quad(lambda x: (1 - x) ** m * math.exp(-((x - centre) ** 2) / (2 * sigma * sigma)), lo, hi,
                 epsabs=0, epsrel=1e-13, limit=400, points=[centre] if lo < centre < hi else None)[0]
            for m in range(m_max + 1)
        ]
    )


def inner_recurrence(m_max, x_j, sigma, rs, upper_term):
    """Three-term recurrence of the inner-region integrals; upper_term=False
    drops the boundary term at rs = 1 (E_s = 0)."""
    s2, dr = sigma * sigma, 1 - rs
    i0 = sigma * SQRT_HALF_PI * (erf((rs - x_j) / (math.sqrt(2) * sigma)) - erf(-x_j / (math.sqrt(2) * sigma)))
    e_s = math.exp(-((rs - x_j) ** 2) / (2 * s2)) if (rs < 1 or upper_term) else 0.0
    e_0 = math.exp(-(x_j**2) / (2 * s2))
    out = [i0, (1 - x_j) * i0 + s2 * e_s - s2 * e_0]
    for m in range(1, m_max):
        out.append((1 - x_j) * out[m] + m * s2 * out[m - 1] + s2 * dr**m * e_s - s2 * e_0)
    return np.array(out)


def soft_recurrence(m_max, x_j, sigma, rs, nf):
    """The soft-region recurrence as the established codes run it: J_1
    without the term at the upper limit."""
    s2, dr = sigma * sigma, 1 - rs
    q = dr * dr / nf**2
    pref = math.exp(-((rs - x_j) ** 2) / (2 * (q + s2)))
    sf = (dr * sigma / nf) / math.sqrt(q + s2)
    s2f, x_f = sf * sf, (x_j * q + rs * s2) / (q + s2)
    j0 = sf * SQRT_HALF_PI * (erf((1 - x_f) / (math.sqrt(2) * sf)) - erf((rs - x_f) / (math.sqrt(2) * sf)))
    e_f = math.exp(-((rs - x_f) ** 2) / (2 * s2f))
    out = [j0, (1 - x_f) * j0 - s2f * e_f]
    for m in range(1, m_max):
        out.append((1 - x_f) * out[m] + m * s2f * out[m - 1] - s2f * dr**m * e_f)
    return pref, np.array(out), x_f, sf


# ---------------------------------------------------------------- radial parts


@pytest.mark.parametrize(
    "rs, x_j, sigma",
    [(1.0, 0.0, 0.1), (1.0, 0.5, 0.1), (1.0, 0.9, 0.1), (1.0, 0.95, 0.12), (1.0, 1.0, 0.1), (1.0, 0.3, 0.02),
     (0.8, 0.3, 0.1), (0.8, 0.85, 0.1), (0.6, 0.99, 0.25), (0.999999, 0.9, 0.1)],
)
def test_inner_integrals_are_the_stated_integral_for_every_soft_radius(rs, x_j, sigma):
    expected = exact_moments(13, 0.0, rs, x_j, sigma)
    got = inner_region_integrals(13, x_j, sigma, rs)
    np.testing.assert_allclose(got, expected, rtol=1e-11, atol=1e-300)
    # The recurrence that keeps exp(-(rs - x_j)^2 / (2 s2)) at rs = 1 gives
    # the same integrals.
    np.testing.assert_allclose(inner_recurrence(13, x_j, sigma, rs, True), expected, rtol=1e-9)


def test_dropping_the_boundary_term_at_rs_one_is_far_off():
    # The recurrence with E_s = 0 at rs = 1 misses the integral by tens of
    # per cent for neighbours near the hard cutoff; the reference does not.
    for x_j, low in ((0.9, 0.1), (0.95, 0.2)):
        exact = exact_moments(12, 0.0, 1.0, x_j, 0.1)[3:]
        dropped = inner_recurrence(12, x_j, 0.1, 1.0, False)[3:]
        assert np.all(dropped / exact < 1 - low)
        np.testing.assert_allclose(inner_region_integrals(12, x_j, 0.1, 1.0)[3:], exact, rtol=1e-11)
    # and rcut_soft -> rcut_hard is continuous
    near = inner_region_integrals(12, 0.9, 0.1, 1 - 1e-12)
    np.testing.assert_allclose(near, inner_region_integrals(12, 0.9, 0.1, 1.0), rtol=1e-9)


@pytest.mark.parametrize(
    "x_j, sigma, rs, nf",
    [(0.7, 0.1, 0.8, 1.0), (0.9, 0.1, 0.8, 1.0), (0.95, 0.15, 0.6, 0.5), (0.5, 0.1, 0.55, 4.0), (1.0, 0.08, 0.7, 2.0)],
)
def test_soft_region_follows_the_recurrence_without_upper_term(x_j, sigma, rs, nf):
    pref, j_rec, x_f, sf = soft_recurrence(13, x_j, sigma, rs, nf)
    got_pref, got = soft_region_integrals(13, x_j, sigma, rs, nf)
    assert got_pref == pytest.approx(pref, rel=1e-14)
    np.testing.assert_allclose(got, j_rec, rtol=1e-10, atol=1e-14 * abs(j_rec[0]))
    # J_0 is the integral over [rs, 1]; J_1 differs from it by the upper
    # term s2f exp(-(1 - x_f)^2 / (2 s2f)) the recurrence leaves out.
    exact = exact_moments(1, rs, 1.0, x_f, sf)
    assert got[0] == pytest.approx(exact[0], rel=1e-11)
    upper = sf * sf * math.exp(-((1 - x_f) ** 2) / (2 * sf * sf))
    assert got[1] == pytest.approx(exact[1] - upper, rel=1e-9, abs=1e-15)


def test_soft_region_choice_is_visible():
    # A neighbour in the buffer: the kept choice differs clearly from the
    # exact integral of the filtered density over [rs, 1].
    _, j, x_f, sf = soft_recurrence(8, 0.9, 0.1, 0.8, 1.0)
    exact = exact_moments(8, 0.8, 1.0, x_f, sf)
    _, got = soft_region_integrals(8, 0.9, 0.1, 0.8, 1.0)
    assert np.max(np.abs(got[1:] / exact[1:] - 1)) > 0.1
    # Skipped regions: rs = 1, or the neighbour 4 sigma or more inside rs.
    assert soft_region_integrals(8, 0.5, 0.1, 1.0, 1.0)[0] == 0.0
    assert soft_region_integrals(8, 0.4, 0.1, 0.8, 1.0)[0] == 0.0
    assert soft_region_integrals(8, 0.41, 0.1, 0.8, 1.0)[0] > 0.0


@pytest.mark.parametrize("x_j, sigma, sigma0", [(0.0, 0.1, 0.1), (0.4, 0.1, 0.05), (0.9, 0.2, 0.15), (0.05, 0.01, 0.3)])
def test_gaussian_overlap_closed_form(x_j, sigma, sigma0):
    g = math.sqrt(sigma0**2 + sigma**2)
    closed = (
        math.sqrt(2 / sigma0) * (sigma0 * sigma * SQRT_HALF_PI * math.exp(-(x_j**2) / (2 * g * g)) / g)
        * (1 + erf(x_j * sigma0 / (sigma * math.sqrt(2) * g))) / math.pi**0.25
    )
    assert gaussian_overlap(x_j, sigma, sigma0) == pytest.approx(closed, rel=1e-12)


@pytest.mark.parametrize("alpha, gauss", [(1, False), (4, False), (10, False), (1, True), (5, True), (11, True)])
def test_orthonormaliser_gives_an_orthonormal_radial_basis(alpha, gauss):
    sigma0 = 0.1
    exact = poly3_overlap(alpha, gauss, sigma0, exact=True)
    overlap = poly3_overlap(alpha, gauss, sigma0)
    w = orthonormalizer(exact)
    with mpmath.workdps(40):
        identity = mpmath.matrix(w.tolist()) * exact * mpmath.matrix(w.T.tolist())
    np.testing.assert_allclose(np.array(identity.tolist(), dtype=float), np.eye(alpha), atol=1e-12 * np.abs(w).max())
    # The stated overlaps are the integrals of the raw functions.
    x, wq = np.polynomial.legendre.leggauss(200)
    x, wq = 0.5 * (x + 1), 0.5 * wq
    polys = alpha - 1 if gauss else alpha
    if polys == 0:
        return
    raw = np.array([raw_poly3_function(n, x) for n in range(polys)]).reshape(polys, -1)
    np.testing.assert_allclose((raw * wq) @ raw.T, overlap[:polys, :polys], rtol=1e-12)
    if gauss:
        phi = math.sqrt(2 / sigma0) * math.pi**-0.25 * np.exp(-(x * x) / (2 * sigma0**2))
        np.testing.assert_allclose((raw * wq) @ phi, overlap[:polys, -1], rtol=1e-10)


# ------------------------------------------------------------- angular parts


def test_scaled_bessel_values():
    # Where the recipe is accurate it equals exp(-y) i_l(y).
    for x in (1.0, 2.0, 3.0, 7.0):
        y = x * x
        expected = spherical_in(np.arange(7), y) * np.exp(-y)
        np.testing.assert_allclose(scaled_bessel_i(6, x), expected, rtol=1e-7)
    np.testing.assert_array_equal(scaled_bessel_i(6, 0.0), [1, 0, 0, 0, 0, 0, 0])
    # Small arguments take the leading series terms.
    small = scaled_bessel_i(3, 1e-3)
    y = 1e-6
    assert small[0] == pytest.approx((1 - math.exp(-2 * y)) / (2 * y), rel=1e-9)
    assert small[1] == (y - y * y) / 3
    assert small[2] == y**2 / 15 and small[3] == y**3 / 105


# ----------------------------------------------------------------- descriptor

MOLECULE = (
    [8, 1, 1, 8, 6],
    np.array([[0.0, 0.0, 0.0], [0.9, 0.1, 0.2], [-0.3, 1.1, 0.4], [1.5, 1.2, -0.8], [0.2, -1.3, 0.9]]),
)

VARIANTS = {
    "poly3": {},
    "poly3-soft-enh1": dict(rcut_soft=2.2, nf=1.5, radial_enhancement=1, compression="random"),
    "poly3-enh2-scaled": dict(radial_enhancement=2, atom_sigma_r_scaling=0.05, atom_sigma_t_scaling=[0.02, 0.1, 0.0],
                              amplitude_scaling=[1.0, 0.0, 2.0], central_weight=[0.5, 1.0, 2.0]),
    "gauss": dict(basis="poly3gauss", alpha_max=(3, 2, 1), compression="identity"),
    "gauss-soft-enh1": dict(basis="poly3gauss", rcut_soft=2.0, radial_enhancement=1, atom_sigma_r=[0.4, 0.5, 0.6]),
    "gauss-enh2-shared": dict(basis="poly3gauss", radial_enhancement=2, alpha_max=(2, 2, 2),
                              channel_offsets=[0, 1, 1, 3]),
}


def variant(name, **override):
    options = dict(species=(1, 8, 6), alpha_max=(3, 2, 2), l_max=3, rcut_hard=3.0)
    options.update(VARIANTS[name], **override)
    return make_soap_turbo_config(**options)


@pytest.mark.parametrize("name", sorted(VARIANTS))
def test_rotation_translation_permutation_invariance(name):
    base = check_moved_molecule(run, variant(name), MOLECULE, 5, [0.3, -2.0, 7.0], np.array([3, 0, 4, 2, 1]))
    assert np.abs(base).max() > 0.01


def legendre(l, x):
    return np.polynomial.legendre.Legendre.basis(l)(x)


@pytest.mark.parametrize("name", ["poly3", "poly3-soft-enh1", "gauss-soft-enh1"])
def test_power_spectrum_follows_the_addition_theorem(name):
    # sum_m c_a,lm conj(c_b,lm) = sum_jj' (4 pi)^2 R_a(j) R_b(j') a_l(j) a_l(j')
    # (2l + 1) / (4 pi) P_l(u_j . u_j'), without any harmonics.
    config = variant(name, compression="none")
    p = soap_turbo_check(config)
    z, r = MOLECULE
    values = run([(z, r, None, False)], config)
    rc = p.rcut_hard
    for i in range(len(z)):
        s_c = p.species.index(z[i])
        sources = []  # (channel vector, a_l values, direction)
        for j in range(len(z)):
            v = r[j] - r[i]
            d = float(np.linalg.norm(v))
            if j == i or d >= rc:
                continue
            s_j = p.species.index(z[j])
            R = radial_coefficients(d, s_j, p)
            if R is None:
                continue
            vec = np.zeros(p.C)
            vec[p.channel_offsets[s_j] : p.channel_offsets[s_j] + p.alpha[s_j]] = 4 * math.pi * R
            st = p.sigma_t[s_j] + p.sigma_t_scaling[s_j] * d
            sources.append((vec, (rc / st) ** 2 * scaled_bessel_i(p.l_max, d / st), v / d))
        l0 = sum(vec * a[0] for vec, a, _ in sources) / math.sqrt(4 * math.pi)
        if p.gauss:
            l0[p.channel_offsets[s_c] : p.channel_offsets[s_c] + p.alpha[s_c]] += central_gaussian_term(s_c, p)
        else:
            R = radial_coefficients(0.0, s_c, p, weight=p.central_weight[s_c])
            l0[p.channel_offsets[s_c] : p.channel_offsets[s_c] + p.alpha[s_c]] += (
                4 * math.pi * R * (rc / p.sigma_t[s_c]) ** 2 / math.sqrt(4 * math.pi)
            )
        blocks = [np.outer(l0, l0)]
        for l in range(1, p.l_max + 1):
            block = np.zeros((p.C, p.C))
            for va, aa, ua in sources:
                for vb, ab, ub in sources:
                    block += np.outer(va, vb) * aa[l] * ab[l] * (2 * l + 1) / (4 * math.pi) * legendre(l, ua @ ub)
            blocks.append(block)
        dense = [
            (1.0 if a == b else math.sqrt(2)) * blocks[l][a, b]
            for a in range(p.C)
            for b in range(a, p.C)
            for l in range(p.l_max + 1)
        ]
        dense = np.array(dense) / np.linalg.norm(dense)
        np.testing.assert_allclose(values[i], dense, atol=1e-12)


def test_isolated_atoms_and_masks():
    config = make_soap_turbo_config(species=(1, 8), alpha_max=(3, 2), l_max=2, central_allowed=[1, 0])
    layout_l = np.tile(np.arange(3), 15)  # C = 5 channels, 15 pairs, l fastest
    structures = [([1], [[0, 0, 0]], None, False), ([8], [[0, 0, 0]], None, False), ([6], [[0, 0, 0]], None, False)]
    values = run(structures, config)
    # "poly3" centre only: l = 0 features only, normalised row
    assert np.all(values[0][layout_l > 0] == 0.0)
    assert np.linalg.norm(values[0]) == pytest.approx(1.0)
    # masked species and unlisted element: zero rows
    assert not values[1].any() and not values[2].any()
    # central weight 0: zero row (norm below 1e-5)
    config["central_weight"] = 0.0
    assert not run(structures[:1], config).any()
    # "poly3gauss" centre with weight: the delta term alone
    gauss = make_soap_turbo_config(species=(1,), alpha_max=(3,), l_max=2, basis="poly3gauss")
    row = run(structures[:1], gauss)[0]
    assert np.all(row[np.tile(np.arange(3), 6) > 0] == 0.0) and np.linalg.norm(row) == pytest.approx(1.0)


def test_hard_cutoff_is_exclusive_and_soft_limit_continuous():
    config = make_soap_turbo_config(species=(1, 8), alpha_max=(3, 2), l_max=2, rcut_hard=2.5)
    alone = run([([8], [[0, 0, 0]], None, False)], config)[0]
    at_cutoff = run([([8, 1], [[0, 0, 0], [0, 0, 2.5]], None, False)], config)[0]
    np.testing.assert_array_equal(at_cutoff, alone)
    inside = run([([8, 1], [[0, 0, 0], [0, 0, 2.4999]], None, False)], config)[0]
    assert np.abs(inside - alone).max() > 1e-6
    structure = [(MOLECULE[0], MOLECULE[1], None, False)]
    hard = run(structure, make_soap_turbo_config(species=(1, 8, 6), alpha_max=(3, 2, 2), rcut_hard=3.0))
    near = run(structure, make_soap_turbo_config(species=(1, 8, 6), alpha_max=(3, 2, 2), rcut_hard=3.0,
                                                 rcut_soft=3.0 * (1 - 1e-11)))
    np.testing.assert_allclose(near, hard, atol=1e-8)


@pytest.mark.parametrize("basis", ["poly3", "poly3gauss"])
def test_periodic_supercell(basis):
    cell = np.array([[2.6, 0.0, 0.0], [0.4, 2.4, 0.0], [0.0, 0.3, 2.8]])
    z = [8, 1, 1]
    r = np.array([[0.1, 0.2, 0.3], [1.0, 0.4, 0.2], [0.5, 1.4, 2.5]])
    config = make_soap_turbo_config(species=(1, 8), alpha_max=(2, 3), l_max=2, rcut_hard=3.0, basis=basis)
    small = run([(z, r, cell, True)], config)
    big_z, big_r, big_cell = supercell(z, r, cell, (2, 1, 1))
    big = run([(big_z, big_r, big_cell, True)], config)
    np.testing.assert_allclose(big, np.vstack([small, small]), atol=1e-12)
    # images of the atom itself count: a one-atom cell is not an isolated atom
    one = run([([1], [[0, 0, 0]], np.eye(3) * 2.0, True)], config)
    alone = run([([1], [[0, 0, 0]], None, False)], config)
    assert np.abs(one - alone).max() > 1e-3


def test_compression_modes_and_empty_batch():
    structure = [(MOLECULE[0], MOLECULE[1], None, False)]
    base = dict(species=(1, 8, 6), alpha_max=(2, 2, 1), l_max=2)
    dense = run(structure, make_soap_turbo_config(**base))
    np.testing.assert_array_equal(run(structure, make_soap_turbo_config(compression="identity", **base)), dense)
    # an enhancement mode other than 1 and 2 is none
    np.testing.assert_array_equal(run(structure, make_soap_turbo_config(radial_enhancement=5, **base)), dense)
    assert not run(structure, make_soap_turbo_config(compression="empty", **base)).any()
    config = make_soap_turbo_config(compression="random", **base)
    got = run(structure, config)
    assert got.shape == (5, config["_cuda_feature_count"])
    np.testing.assert_allclose(np.linalg.norm(got, axis=1), 1.0)
    config["_cuda_labels"] = ["x"] * config["_cuda_feature_count"]
    empty = soap_turbo_reference(np.zeros(0, np.int32), np.zeros((0, 3)), np.zeros((1, 3, 3)),
                                 np.zeros((1, 3), np.int32), np.array([0, 0]), config)
    assert empty["values"].shape == (0, config["_cuda_feature_count"]) and empty["labels"][0] == "x"


def test_check_order_and_messages():
    good = make_soap_turbo_config(species=(1, 8), alpha_max=(3, 2), l_max=2, compression="random")
    q = good["_cuda_feature_count"]  # C = 5 channels, D = 45

    def broken(change=None, payload=None, drop=None):
        config = dict(good)
        config["_cuda_payload"] = dict(good["_cuda_payload"])
        config.update(change or {})
        if payload:
            config["_cuda_payload"].update(payload)
        if drop:
            del config["_cuda_payload"][drop]
        return config

    cases = [
        (broken({"_cuda_payload": None}), MSG_NO_PAYLOAD),
        (broken({"species": []}), MSG_BASIS),
        (broken({"_cuda_feature_count": 0}), MSG_BASIS),
        (broken({"l_max": 21}), MSG_BASIS),
        (broken({"rcut_soft": 3.5}), MSG_BASIS),
        (broken(payload={"compression_factors": [1.0]}), MSG_BASIS),
        (broken(payload={"alpha_max": [11, 2]}), MSG_ALPHA),
        (broken({"basis": "poly3gauss"}, payload={"alpha_max": [12, 2]}), MSG_BASIS),  # no Gaussian columns first
        (broken(payload={"packed_count": 7}), MSG_BASIS),
        (broken(payload={"dense_feature_count": 61}), MSG_BASIS),
        (broken(payload={"channel_offsets": [0, 4, 5]}), MSG_BASIS),
        (broken(payload={"basis_transforms": np.ones(12)}), MSG_BASIS),
        (broken(payload={"compression_offsets": [0, 1]}), MSG_MAP),
        (broken(payload={"compression_offsets": [0] * q + [1], "compression_sources": [45],
                         "compression_factors": [1.0]}), MSG_MAP),
        (broken(payload={"compression_offsets": [0, 1] + [0] * (q - 1), "compression_sources": [0],
                         "compression_factors": [1.0]}), MSG_MAP),
    ]
    for config, message in cases:
        with pytest.raises(ValueError) as raised:
            soap_turbo_check(config)
        assert str(raised.value) == message
    with pytest.raises(KeyError):
        soap_turbo_check(broken(drop="central_allowed"))
    with pytest.raises(ValueError, match="^atom_sigma_t must have one value per species$"):
        soap_turbo_check(broken({"atom_sigma_t": [0.5, 0.5, 0.5], "species": []}))
    assert soap_turbo_check(good).compressed
