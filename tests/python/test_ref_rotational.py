"""Self-checks of the NumPy reference of the rotational descriptors: the
Clebsch-Gordan closed form against a ladder-operator construction, the
hyperspherical harmonics against their recursion and the group law, the
coupling tables against the dense contraction, feature counts, closed forms
for isolated atoms and dimers, the SO3 radial quadrature against exact
integration, options, configuration failures and invariances."""

import math

import numpy as np
import pytest

import ref_rotational as R
from batches import make_batch
from shared_checks import check_moved_structures

# ---------------------------------------------------------------------------
# helpers
# ---------------------------------------------------------------------------


def ladder_cg(j1, j2):
    """Coupling matrices {j: C} of two angular momenta (two-j convention)
    from the ladder operators: |j, j> spans the kernel of J+ in the M = j/2
    subspace (sign: the m1 = j1/2 component positive), lower states follow
    from J-. Columns and rows as in R.cg_matrix."""

    def raising(tj):
        m = np.arange(tj + 1) - tj / 2
        out = np.zeros((tj + 1, tj + 1))
        for i in range(tj):
            out[i + 1, i] = math.sqrt(tj / 2 * (tj / 2 + 1) - m[i] * (m[i] + 1))
        return out

    jp = np.kron(raising(j1), np.eye(j2 + 1)) + np.kron(np.eye(j1 + 1), raising(j2))
    total_m = np.add.outer(np.arange(j1 + 1) - j1 / 2, np.arange(j2 + 1) - j2 / 2).ravel()
    result = {}
    for j in range(j1 + j2, abs(j1 - j2) - 1, -2):
        top = np.flatnonzero(np.isclose(total_m, j / 2))
        vt = np.linalg.svd(jp[:, top])[2]
        state = np.zeros(len(total_m))
        state[top] = vt[-1]
        if state[j1 * (j2 + 1) + (j - j1 + j2) // 2] < 0:
            state = -state
        C = np.zeros((len(total_m), j + 1))
        C[:, j] = state
        for k in range(1, j + 1):
            m = j / 2 - (k - 1)
            C[:, j - k] = jp.T @ C[:, j - k + 1] / math.sqrt(j / 2 * (j / 2 + 1) - m * (m - 1))
        result[j] = C
    return result


def recursion_blocks(J, a, b):
    """U_j by the Cayley-Klein recursion of the rows with 2 mb <= j and the
    inversion symmetry for the others."""
    blocks = [np.ones((1, 1), complex)]
    for j in range(1, J + 1):
        prev, cur = blocks[-1], np.zeros((j + 1, j + 1), complex)
        for mb in range(j // 2 + 1):
            for ma in range(j):
                cur[mb, ma] += math.sqrt((j - ma) / (j - mb)) * np.conj(a) * prev[mb, ma]
                cur[mb, ma + 1] -= math.sqrt((ma + 1) / (j - mb)) * np.conj(b) * prev[mb, ma]
        for mb in range(j // 2 + 1):
            for ma in range(j + 1):
                cur[j - mb, j - ma] = (-1) ** (mb + ma) * np.conj(cur[mb, ma])
        blocks.append(cur)
    return blocks


def random_su2(rng):
    q = rng.normal(size=4)
    q /= np.linalg.norm(q)
    return complex(q[0], q[1]), complex(q[2], q[3])


def values(name, config, structures, **kw):
    return R.reference_for_batch(name, config, make_batch(structures), **kw)["values"]


def dimer(z1, z2, r, direction=(0.3, -0.5, 0.8)):
    d = np.asarray(direction, float)
    return ([z1, z2], [np.zeros(3), r * d / np.linalg.norm(d)], None, False)


def close(a, b, rel=1e-10):
    scale = max(1.0, float(np.max(np.abs(b))) if np.size(b) else 1.0)
    np.testing.assert_allclose(a, b, rtol=0, atol=rel * scale)


FEATURE_TABLE = {  # J: (SO4/SNAP, LBispectrum diagonal 0, 1, 2, 3)
    0: (1, 1, 1, 1, 1), 1: (2, 3, 2, 2, 2), 2: (5, 8, 5, 3, 5), 3: (8, 15, 7, 4, 8),
    4: (14, 27, 12, 5, 14), 5: (20, 42, 15, 6, 20), 6: (30, 64, 22, 7, 30), 7: (40, 90, 26, 8, 40),
    8: (55, 125, 35, 9, 55), 9: (70, 165, 40, 10, 70), 10: (91, 216, 51, 11, 91),
}

# ---------------------------------------------------------------------------
# Clebsch-Gordan coefficients
# ---------------------------------------------------------------------------


def test_clebsch_gordan_closed_form_matches_ladder_construction_and_orthogonality():
    assert R.clebsch_gordan(1, 1, 1, -1, 2) == pytest.approx(1 / math.sqrt(2), abs=1e-15)
    assert R.clebsch_gordan(1, 1, 1, -1, 0) == pytest.approx(1 / math.sqrt(2), abs=1e-15)
    assert R.clebsch_gordan(1, -1, 1, 1, 0) == pytest.approx(-1 / math.sqrt(2), abs=1e-15)
    assert R.clebsch_gordan(2, 2, 2, -2, 0) == pytest.approx(1 / math.sqrt(3), abs=1e-15)
    assert R.clebsch_gordan(1, 1, 1, 1, 1) == 0.0  # j + a + b odd
    for j1 in range(7):
        for j2 in range(7):
            ladder = ladder_cg(j1, j2)
            stacked = []
            for j, C in ladder.items():
                closed = R.cg_matrix(j1, j2, j)
                np.testing.assert_allclose(closed, C, atol=1e-12)
                np.testing.assert_allclose(closed.T @ closed, np.eye(j + 1), atol=1e-14)
                stacked.append(closed)
            full = np.hstack(stacked)  # completeness: the coupled states span the product
            np.testing.assert_allclose(full @ full.T, np.eye((j1 + 1) * (j2 + 1)), atol=1e-14)
    for j1, j2, j in [(10, 10, 10), (10, 9, 5), (9, 7, 10)]:  # orthonormality at the largest orders
        C = R.cg_matrix(j1, j2, j)
        np.testing.assert_allclose(C.T @ C, np.eye(j + 1), atol=1e-14)


# ---------------------------------------------------------------------------
# Feature counts and coupling tables
# ---------------------------------------------------------------------------


def test_feature_counts_and_defaults():
    for J, (so4, *lb) in FEATURE_TABLE.items():
        assert len(R.bispectrum_triples(J, 3, False)) == so4
        assert len(R.bispectrum_triples(J, 0, False)) == so4  # "diagonal" ignored for SO4/SNAP
        assert [len(R.bispectrum_triples(J, d, True)) for d in range(4)] == lb
        assert R.feature_count("LBispectrum", {"twojmax": J, "diagonal": 1}) == lb[1]
        if J % 2 == 0:
            assert R.feature_count("SO4", {"lmax": J // 2}) == so4
    assert R.feature_count("SNAP", {}) == 30
    assert R.feature_count("SO3", {}) == 24
    assert R.feature_count("LBispectrum", {}) == 8
    assert R.so3_feature_count(1, 0) == 1 and R.chebyshev_nodes(1, 0, 1.0)[2] == 20
    assert R.so3_feature_count(8, 8) == 324 and R.chebyshev_nodes(8, 8, 1.0)[2] == 170
    assert R.u_block_offsets(10) == [0, 1, 5, 14, 30, 55, 91, 140, 204, 285, 385]
    assert R.u_size(10) == 506


def test_coupling_table_examples():
    t0 = R.coupling_tables(0, 3, True)
    expected = dict(z_offsets=[0, 1], inner_offsets=[0, 1], outer_coefficients=[1.0], first_indices=[0],
                    second_indices=[0], cg_coefficients=[1.0], projection_offsets=[0, 1],
                    projection_u_indices=[0], projection_z_indices=[0], projection_scales=[0.5])
    assert {k: v.tolist() for k, v in t0.items()} == expected
    assert list(t0) == list(R.TABLE_NAMES)
    t1 = R.coupling_tables(1, 3, False)
    assert R.bispectrum_triples(1, 3, False) == [(0, 0, 0), (1, 0, 1)]
    assert t1["z_offsets"].tolist() == [0, 1, 2, 3] and t1["inner_offsets"].tolist() == [0, 1, 2, 3]
    assert t1["outer_coefficients"].tolist() == [1.0] * 3 and t1["second_indices"].tolist() == [0, 0, 0]
    assert t1["projection_offsets"].tolist() == [0, 1, 3]
    assert t1["projection_u_indices"].tolist()[1:] == [1, 2] and t1["projection_scales"].tolist()[1:] == [1.0, 1.0]
    t3 = R.coupling_tables(3, 2, True)
    assert R.bispectrum_triples(3, 2, True) == [(0, 0, 0), (1, 1, 1), (2, 2, 2), (3, 3, 3)]
    offsets = t3["projection_offsets"].tolist()
    assert len(offsets) == 5 and offsets[1] == offsets[2] and offsets[3] == offsets[4]
    for tables in (t0, t1, t3, R.coupling_tables(6, 0, True)):
        assert tables["inner_offsets"][-1] == len(tables["cg_coefficients"])
        assert tables["z_offsets"][-1] == len(tables["outer_coefficients"])
        assert tables["projection_offsets"][-1] == len(tables["projection_scales"])
        assert tables["projection_z_indices"].max() < len(tables["z_offsets"]) - 1


@pytest.mark.parametrize("J,diagonal,lb", [(4, 3, False), (5, 0, True), (6, 1, True), (5, 2, True), (10, 3, False)])
def test_flat_tables_contract_like_dense_clebsch_gordan(J, diagonal, lb):
    rng = np.random.default_rng(J + 10 * diagonal)
    pairs = [random_su2(rng) for _ in range(4)]
    a, b = np.array([p[0] for p in pairs]), np.array([p[1] for p in pairs])
    weights = rng.uniform(0.3, 1.2, 4)
    blocks = [np.eye(j + 1) + np.einsum("p,pab->ab", weights, u) for j, u in enumerate(R.hyperspherical_blocks(J, a, b))]
    triples = R.bispectrum_triples(J, diagonal, lb)
    dense = R.bispectrum_from_blocks(blocks, triples)
    flat = R.bispectrum_from_tables(R.flatten_blocks(blocks), R.coupling_tables(J, diagonal, lb))
    close(flat, dense, 1e-12)
    odd = [k for k, (j1, j2, j) in enumerate(triples) if (j1 + j2 + j) % 2]
    assert np.all(flat[odd] == 0)


# ---------------------------------------------------------------------------
# Hyperspherical harmonics
# ---------------------------------------------------------------------------


def test_hyperspherical_closed_form_is_the_recursion_and_a_representation():
    rng = np.random.default_rng(3)
    J = 10
    for _ in range(3):
        a, b = random_su2(rng)
        closed = R.hyperspherical_blocks(J, a, b)
        for j, (u, v) in enumerate(zip(closed, recursion_blocks(J, a, b))):
            np.testing.assert_allclose(u[0], v, atol=1e-12)
            np.testing.assert_allclose(u[0] @ u[0].conj().T, np.eye(j + 1), atol=1e-12)
        np.testing.assert_allclose(closed[1][0], [[np.conj(a), -np.conj(b)], [b, a]], atol=1e-15)
    g1, g2 = random_su2(rng), random_su2(rng)
    m1, m2 = (np.array([[np.conj(a), -np.conj(b)], [b, a]]) for a, b in (g1, g2))
    m = m1 @ m2
    product = R.hyperspherical_blocks(J, m[1, 1], m[1, 0])
    for u1, u2, u in zip(R.hyperspherical_blocks(J, *g1), R.hyperspherical_blocks(J, *g2), product):
        np.testing.assert_allclose(u1[0] @ u2[0], u[0], atol=1e-12)


# ---------------------------------------------------------------------------
# Closed forms: isolated atoms and dimers
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("name,config", [
    ("SO3", {}), ("SO3", {"nmax": 8, "lmax": 8}),
    ("SO4", {}), ("SO4", {"lmax": 5, "normalize_U": True}),
    ("SNAP", {"lmax": 2}), ("SNAP", {"weights": {"O": 3.0}, "normalize_U": True}),
    ("LBispectrum", {"twojmax": 10, "diagonal": 0}), ("LBispectrum", {"twojmax": 7, "diagonal": 2}),
    ("LBispectrum", {"twojmax": 4, "diagonal": 1, "element_radii": {1: 1.0, 6: 1.0, 8: 1.0}}),
])
def test_isolated_atoms_match_closed_form(name, config):
    cell = np.eye(3) * 9.0
    rc = R.check_configuration(name, config, [8]).graph_cutoff
    structures = [([8], [[0.2, 0.1, -0.3]], None, False),
                  ([6, 8], [[0, 0, 0], [rc, 0, 0]], None, False),  # at the cutoff: contributes nothing
                  ([8, 1], [[0.5, 0.5, 0.5], [0.5, 0.5, 0.5]], None, False),  # coincident atoms
                  ([8], [[1.0, 2.0, 3.0]], cell, True)]
    rows = values(name, config, structures)
    for i, z in enumerate([8, 6, 8, 8, 1, 8]):
        close(rows[i], R.isolated_atom_row(name, config, z), 1e-12)
    if name != "SO3":
        row = R.isolated_atom_row(name, config, 8)
        assert row[0] == pytest.approx((8.0 if name == "SO4" else 1.0) ** 3 * (R.FOUR_PI ** 3 if config.get("normalize_U") else 1))


@pytest.mark.parametrize("name,config,neighbour_weight", [
    ("SNAP", {"lmax": 0}, 1.0),
    ("SNAP", {"lmax": 0, "weights": {"H": 0.25, "6": 1.5}}, 1.5),
    ("SO4", {"lmax": 0, "normalize_U": True}, 6.0),
    ("LBispectrum", {"twojmax": 0, "rmin0": 0.4, "rcutfac": 2.0, "weights": {1: 2.0, "C": 1.5},
                     "element_radii": {"H": 0.5, "C": 1.0}}, 1.5),
])
def test_dimer_at_order_zero(name, config, neighbour_weight):
    """Seen from the hydrogen (w_self 1 for every kind): U_0 = 1 + s w and
    the single feature is U_0^3 (times (4 pi)^3 with normalize_U); radii
    0.5 and 1.0 with rcutfac 2 give the pair cutoff 3.0 of the others."""
    config = dict(config, rcut=3.0)
    rmin0 = config.get("rmin0", 0.0)
    for r in (0.3, 1.1, 2.7):
        rows = values(name, config, [dimer(1, 6, r)])
        s = 1.0 if r <= rmin0 else (math.cos(math.pi * (r - rmin0) / (3.0 - rmin0)) + 1) / 2
        scale = R.FOUR_PI**3 if config.get("normalize_U") else 1.0
        assert rows[0, 0] == pytest.approx(scale * (1.0 + s * neighbour_weight) ** 3, rel=1e-12)


def test_lbispectrum_pair_radii_select_pairs():
    config = {"twojmax": 2, "element_radii": {"H": 0.5, "O": 2.0}, "rmin0": 0.0}
    # graph cutoff 4.0, but the H-O pair cutoff is 2.5: at 3.0 the pair is skipped
    far = values("LBispectrum", config, [dimer(1, 8, 3.0)])
    for row in far:
        close(row, R.isolated_atom_row("LBispectrum", config, 1), 1e-14)
    near = values("LBispectrum", config, [dimer(1, 8, 2.0)])
    s = (math.cos(math.pi * 2.0 / 2.5) + 1) / 2
    assert near[0, 0] == pytest.approx((1 + s) ** 3, rel=1e-12)
    # a pair whose summed radii do not exceed rmin0 never contributes
    tiny = values("LBispectrum", {"twojmax": 2, "element_radii": {1: 0.05, 8: 3.0}, "rmin0": 0.2},
                  [([1, 1], [[0, 0, 0], [0.08, 0, 0]], None, False)])
    close(tiny, np.tile(R.isolated_atom_row("LBispectrum", {"twojmax": 2}, 1), (2, 1)), 1e-14)


def test_so3_dimer_power_spectrum_closed_form():
    """For one neighbour sum_m |Y_lm|^2 = (2l + 1) / (4 pi), so
    P[n1, n2, l] = A^2 I_n1l I_n2l 2 sqrt(2) pi / sqrt(2l + 1) (2l + 1) / (4 pi)
    with A = 4 pi w f_c and I the radial integrals (exp(-alpha r^2) included)."""
    nmax, lmax, rcut, alpha = 4, 5, 3.2, 1.3
    config = dict(nmax=nmax, lmax=lmax, rcut=rcut, alpha=alpha)
    r = 1.7
    rows = values("SO3", config, [dimer(6, 8, r, (1.0, 2.0, -0.5))])
    integrals = R.so3_radial_integrals(np.array([r]), nmax, lmax, rcut, alpha)[:, :, 0]
    for centre, w in ((0, 8.0), (1, 6.0)):
        A = R.FOUR_PI * w * (math.cos(math.pi * r / rcut) + 1) / 2
        expected = [A**2 * integrals[n1, l] * integrals[n2, l] * R.SQRT_TWO_TWO_PI * math.sqrt(2 * l + 1) / R.FOUR_PI
                    for n1 in range(nmax) for n2 in range(n1 + 1) for l in range(lmax + 1)]
        close(rows[centre], np.array(expected), 1e-12)


# ---------------------------------------------------------------------------
# SO3 radial basis and quadrature
# ---------------------------------------------------------------------------


def test_so3_radial_basis_overlap_and_orthonormalisation():
    x, w = np.polynomial.legendre.leggauss(120)
    rcut = 2.7
    s, w = (x + 1) * rcut / 2, w * rcut / 2
    for nmax in range(1, 9):
        phi = R.so3_primitive_functions(nmax, rcut, s)
        numeric = (phi * s**2 * w) @ phi.T
        np.testing.assert_allclose(R.so3_overlap(nmax), numeric, atol=1e-13)
        S = R.so3_overlap(nmax)
        W = R.inverse_sqrt_jacobi(S)
        # both residuals follow the conditioning: eps over the smallest eigenvalue
        conditioning = 1e-15 / np.linalg.eigvalsh(S).min()
        assert np.abs(W @ S @ W - np.eye(nmax)).max() < conditioning
        assert np.abs(W - R.inverse_sqrt_eigh(S)).max() / np.abs(W).max() < conditioning
    assert R.inverse_sqrt_jacobi(np.ones((1, 1))).tolist() == [[1.0]]
    assert np.diag(R.so3_overlap(8)) == pytest.approx(np.ones(8), abs=1e-15)
    assert 1e-12 < np.linalg.eigvalsh(R.so3_overlap(8)).min() < 1e-10


def test_modified_spherical_bessel_rule():
    from scipy.special import spherical_in

    x = np.concatenate([np.linspace(0, 0.999, 40), np.linspace(1, 40, 60)])
    ours = R.spherical_in_series_recurrence(8, x)
    for l in range(9):
        exact = spherical_in(l, x)
        if l <= 3:
            np.testing.assert_allclose(ours[l], exact, rtol=1e-12, atol=0)
        # the upward recurrence loses relative accuracy at high l near x = 1,
        # but stays accurate at the scale of i_0
        assert np.all(np.abs(ours[l] - exact) <= 1e-9 * spherical_in(0, x) + 1e-14 * np.abs(exact))
    np.testing.assert_allclose(R.scaled_spherical_in(8, x), spherical_in(np.arange(9)[:, None], x) * np.exp(-x),
                               rtol=1e-12, atol=1e-300)


@pytest.mark.parametrize("nmax,lmax", [(1, 0), (3, 3), (5, 6), (8, 8)])
def test_so3_quadrature_rule_against_exact_integration(nmax, lmax):
    r = np.array([0.05, 0.6, 1.4, 2.2, 3.0])
    part = R.so3_radial_integrals(r, nmax, lmax, 3.4, 1.7, method="device")
    exact = R.so3_radial_integrals(r, nmax, lmax, 3.4, 1.7, method="exact")
    tolerance = {1: 2e-6, 3: 1e-8, 5: 1e-8, 8: 1e-6}[nmax]  # quadrature error, then the overlap's conditioning
    assert np.abs(part - exact).max() <= tolerance * np.abs(exact).max()
    batch = R.fabricate_batch(5)
    config = dict(nmax=nmax, lmax=lmax, rcut=3.4, alpha=1.7, weight_on=True)
    features = R.reference_for_batch("SO3", config, batch)["values"]
    exact_features = R.reference_for_batch("SO3", config, batch, so3_method="exact")["values"]
    for got, want in zip(features, exact_features):
        assert np.abs(got - want).max() <= 5 * tolerance * max(np.abs(want).max(), 1e-300)


# ---------------------------------------------------------------------------
# Options
# ---------------------------------------------------------------------------


def test_weight_and_radius_options():
    structures = R.fabricate_structures(11)
    base = values("SNAP", {"lmax": 2}, structures)
    keyed = [{1: 0.7, "6": 1.3, "O": 0.9}, {"H": 0.7, 6: 1.3, "8": 0.9}, [("1", 0.7), ("C", 1.3), (8, 0.9)]]
    results = [values("SNAP", {"lmax": 2, "weights": w}, structures) for w in keyed]
    close(results[1], results[0], 1e-14)
    close(results[2], results[0], 1e-14)
    assert np.abs(results[0] - base).max() > 1e-3
    # an integer key wins over text and symbol keys; missing elements weigh 1
    close(values("SNAP", {"lmax": 2, "weights": {8: 1.0, "8": 5.0, "O": 7.0, "H": 1.0}}, structures), base, 1e-14)
    close(values("SNAP", {"lmax": 2, "weights": {}}, structures), base, 1e-14)
    # weights are not read for SO4 and SO3, radii only for LBispectrum
    close(values("SO4", {"lmax": 1, "weights": {1: 9.0}}, structures), values("SO4", {"lmax": 1}, structures), 0)
    close(values("SO3", {"weights": {1: 9.0}}, structures), values("SO3", {}, structures), 0)
    close(values("SNAP", {"lmax": 2, "element_radii": {1: 0.1}}, structures), base, 0)
    # radii of rcut / 2 (given or defaulted) with rcutfac 1 are the plain cutoff
    lb = values("LBispectrum", {"twojmax": 4, "rcut": 3.2}, structures)
    close(values("LBispectrum", {"twojmax": 4, "rcut": 3.2, "element_radii": {"C": 1.6}}, structures), lb, 1e-12)
    # normalize_U scales each feature by (4 pi)^3 / sqrt((j1 + 1)(j2 + 1)(j + 1))
    triples = R.bispectrum_triples(6, 0, True)
    factors = np.array([R.FOUR_PI**3 / math.sqrt((a + 1) * (b + 1) * (c + 1)) for a, b, c in triples])
    plain = values("LBispectrum", {"twojmax": 6, "diagonal": 0}, structures)
    scaled = values("LBispectrum", {"twojmax": 6, "diagonal": 0, "normalize_U": True}, structures)
    close(scaled, plain * factors, 1e-12)
    # "diagonal" only reaches the triples of LBispectrum
    close(values("SNAP", {"lmax": 2, "diagonal": 0}, structures), base, 0)


def test_so3_weight_flag():
    one_element = [([6, 6, 6], [[0, 0, 0], [1.2, 0.1, 0], [0.2, 1.3, 0.4]], None, False)]
    two_elements = [([6, 6, 8], [[0, 0, 0], [1.2, 0.1, 0], [0.2, 1.3, 0.4]], None, False)]
    close(values("SO3", {"weight_on": True}, one_element), values("SO3", {"weight_on": False}, one_element), 0)
    on = values("SO3", {"weight_on": 1}, two_elements)
    off = values("SO3", {"weight_on": 0}, two_elements)
    assert np.abs(on[0] - off[0]).max() > 1e-3 * np.abs(off[0]).max()
    # a dimer cannot tell: the sign of a single neighbour squares away
    close(values("SO3", {"weight_on": True}, [dimer(6, 8, 1.3)]), values("SO3", {}, [dimer(6, 8, 1.3)]), 1e-14)


# ---------------------------------------------------------------------------
# Configuration checks, labels and fabricators
# ---------------------------------------------------------------------------


def test_configuration_failures_in_driver_order():
    atoms = [1, 6, 8]
    for name, config, batch, kind, message in R.ERROR_CASES:
        numbers = [] if batch == "empty" else atoms
        error = R.expected_error(name, config, numbers)
        assert error is not None and issubclass(error[0], kind), (name, config, error)
        if message is not None:
            assert error[1].startswith(message) if message == R.CAST_ERROR_PREFIX else error[1] == message
    accepted = [("SO3", {"twojmax": -1}), ("LBispectrum", {"twojmax": 10}), ("SNAP", {"lmax": 5}),
                ("SNAP", {"_cuda_feature_count": 0}), ("SNAP", {"_cuda_feature_count": -3}),
                ("SO3", {"_cuda_feature_count": None, "rfac0": "not read"}), ("SNAP", {"nmax": 0}),
                ("SO3", {"_cuda_feature_count": 24, "weights": 5, "element_radii": "x"}),
                ("LBispectrum", {"diagonal": 0, "_cuda_feature_count": 15}), ("SNAP", {"rmin0": 9.0})]
    for name, config in accepted:
        assert R.expected_error(name, config, atoms) is None, (name, config)
    with pytest.raises(ValueError, match="^unknown CUDA rotational descriptor: SO5$"):
        R.read_parameters("SO5", {})


def test_labels_and_fabricated_configurations():
    assert R.make_labels("SNAP", {}, 3) == ["SNAP:0", "SNAP:1", "SNAP:2"]
    given = ["a", "b"]
    assert R.make_labels("SO3", {"_cuda_labels": given}, 2) is given
    assert R.make_labels("SO3", {"_cuda_labels": ("a", "b")}, 2) == ["a", "b"]
    assert R.make_labels("SO3", {"_cuda_labels": ["a"]}, 2) == ["SO3:0", "SO3:1"]
    for seed in range(4):
        batch = R.fabricate_batch(seed)
        assert batch.offsets.tolist()[-1] == len(batch.numbers)
        for name in R.NAMES:
            config = R.fabricate_config(name, seed)
            assert R.expected_error(name, config, batch.numbers) is None
            result = R.reference_for_batch(name, config, batch)
            assert result["values"].shape == (len(batch.numbers), config["_cuda_feature_count"])
            assert result["labels"] is config["_cuda_labels"]
            assert np.all(np.isfinite(result["values"]))


# ---------------------------------------------------------------------------
# Invariances
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("name", R.NAMES)
def test_rotation_permutation_translation_and_supercell(name):
    rng = np.random.default_rng(KIND_SEED[name])
    config = R.fabricate_config(name, KIND_SEED[name], **RICH_ORDERS[name])
    check_moved_structures(lambda structures: values(name, config, structures),
                           R.fabricate_structures(KIND_SEED[name]), rng)


KIND_SEED = {"SO3": 21, "SO4": 22, "SNAP": 23, "LBispectrum": 24}
RICH_ORDERS = {"SO3": dict(nmax=4, lmax=6), "SO4": dict(lmax=3), "SNAP": dict(lmax=3),
               "LBispectrum": dict(twojmax=6, diagonal=0)}
