"""Self-checks of the NumPy MTP reference: closed forms, tensor identities,
invariances, the generic layout and the refusal tables."""

import copy
import math

import numpy as np
import pytest

import ref_mtp as R
from batches import batch_arrays
from brute_neighbors import neighbor_entries, rotated, rotation
from shared_checks import assert_close as close, assert_refusal


def run(structures, config):
    return R.mtp_reference(*batch_arrays(structures), config)["values"]


CLUSTER = R.random_structure(11, n_atoms=9, numbers=(1, 8), box=3.6)
CRYSTAL = R.random_structure(12, n_atoms=6, numbers=(1, 8), box=3.4, periodic=True)


# ---------------------------------------------------------------- graph


def test_graph_agrees_with_an_independent_brute_force():
    # small cell: periodic self images, inclusive cutoff at an exact distance
    z = np.array([1, 8], np.int32)
    r = np.array([[0.0, 0.0, 0.0], [1.5, 0.0, 0.0]])
    cell = np.eye(3) * 2.0
    g = R.sorted_neighbor_graph(z, r, cell[None], np.ones((1, 3), np.int32), np.array([0, 2]), 2.0)
    entries = neighbor_entries(r, cell, True, 2.0)
    for i in range(2):
        mine = g.vectors[g.offsets[i]:g.offsets[i + 1]]
        theirs = np.array([v for _, v in entries[i]])
        assert len(mine) == len(theirs)
        assert sorted(map(tuple, np.round(mine, 12))) == sorted(map(tuple, np.round(theirs, 12)))
        d2 = g.distances[g.offsets[i]:g.offsets[i + 1]]
        assert np.all(np.diff(d2) >= 0)
    # atom 0 sees its own images at distance 2 (inclusive), not itself
    own = g.neighbors[g.offsets[0]:g.offsets[1]] == 0
    assert own.sum() == 6 and np.all(np.abs(g.shifts[g.offsets[0]:g.offsets[1]][own]).sum(axis=1) == 1)
    for structure in (CLUSTER, CRYSTAL):
        z, pos, cell, periodic = structure
        g = R.sorted_neighbor_graph(*batch_arrays([structure]), 3.0)
        entries = neighbor_entries(pos, cell, periodic, 3.0)
        assert np.diff(g.offsets).tolist() == [len(e) for e in entries]


# ---------------------------------------------------------------- selection


@pytest.mark.parametrize("payload, engine", [
    (None, "generic"),
    ("absent", "generic"),
    ({"unrelated": 1}, "generic"),
    ({"model_parameters": []}, "mlip4"),
    ({"alpha_index_basic": []}, "mlip2"),
    ({"alpha_index_basic": [], "model_parameters": []}, "mlip4"),
    ([("alpha_index_basic", [])], "mlip2"),
])
def test_engine_selection_by_payload_keys(payload, engine):
    config = {"species": [1]}
    if payload != "absent":
        config["_cuda_payload"] = payload
    assert R.select_engine(config) == engine


def test_generic_engine_ignores_an_unrelated_payload():
    config = R.make_generic_config()
    with_payload = dict(config, _cuda_payload={"radial_kind": 5})
    result = R.mtp_reference(*batch_arrays([CLUSTER]), with_payload)
    assert result["engine"] == "generic"
    np.testing.assert_array_equal(result["values"], run([CLUSTER], config))


# ---------------------------------------------------------------- MLIP-4


@pytest.mark.parametrize("kind", [0, 1, 2, 3])
def test_mlip4_invariant_payload_is_rotation_and_permutation_invariant(kind):
    config = R.make_mlip4_config(radial_kind=kind, seed=kind)
    for structure in (CLUSTER, CRYSTAL):
        base = run([structure], config)
        assert np.any(base[:, 3:] != 0)
        close(run([rotated(structure, rotation(kind), np.array([0.3, -1.0, 2.0]))], config), base)
        perm = np.random.default_rng(kind).permutation(len(structure[0]))
        z, r, cell, periodic = structure
        close(run([(z[perm], r[perm], cell, periodic)], config), base[perm])


def _explicit_moments(structure, config, funcs):
    """Per atom, by direct summation over an independent neighbour list:
    m_mu = sum rad_mu, v_mu = sum rad_mu u, T_mu = sum rad_mu u (x) u."""
    payload = config["_cuda_payload"]
    p = R.read_mlip4(config) if "model_parameters" in payload else R.read_mlip2(config)
    z, pos, cell, periodic = structure
    species = list(config["species"])
    cutoff = payload["radial_max_dist"]
    out = []
    for i, entries in enumerate(neighbor_entries(pos, cell, periodic, cutoff)):
        m = np.zeros(p.R)
        v = np.zeros((p.R, 3))
        t = np.zeros((p.R, 3, 3))
        for j, vec in entries:
            d = np.linalg.norm(vec)
            si, sj = species.index(z[i]), species.index(z[j])
            rad = funcs(p, np.array([d]), np.array([si]), np.array([sj]))[0]
            u = vec / d
            m += rad
            v += rad[:, None] * u
            t += rad[:, None, None] * np.outer(u, u)
        out.append((m, v, t))
    return out


def _product_scale(payload, e):
    return payload["eval_product_coefficients"][payload["eval_product_offsets"][e]]


def test_mlip4_evaluator_program_matches_explicit_tensor_contractions():
    config = R.make_mlip4_config(radial_kind=1, seed=4)
    payload, names = config["_cuda_payload"], config["_output_names"]
    values = run([CLUSTER], config)
    ids = payload["scalar_output_ids"]
    for i, (m, v, t) in enumerate(_explicit_moments(CLUSTER, config, R.mlip4_radial_functions)):
        expected = {}
        for mu in range(2):
            expected[f"m{mu}"] = m[mu]
            for nu in range(mu, 2):
                expected[f"v{mu}.v{nu}"] = _product_scale(payload, ids[names.index(f"v{mu}.v{nu}")]) * v[mu] @ v[nu]
                expected[f"T{mu}:T{nu}"] = _product_scale(payload, ids[names.index(f"T{mu}:T{nu}")]) * np.sum(
                    t[mu] * t[nu])
        expected["v0.T0.v0"] = v[0] @ t[0] @ v[0]
        expected["v0.v0*m0"] = 0.7 * expected["v0.v0"] * m[0]
        expected["0.3 v0.T0.v0 - 1.1 m0"] = 0.3 * expected["v0.T0.v0"] - 1.1 * m[0]
        close(values[i], np.array([expected[name] for name in names]))


def _chebyshev(k, xi):
    return math.cos(k * math.acos(xi)) if abs(xi) <= 1 else float(np.polynomial.chebyshev.chebval(xi, [0] * k + [1]))


def test_mlip4_radial_kinds_closed_forms():
    p = R.read_mlip4(R.make_mlip4_config(radial_kind=1, basis_size=3))
    p.radial_recursive = np.array([1.3, 0.2, -0.4, 0.9, -0.3, 0.25])
    p.radial_zeroth, p.radial_exp_ratio = 1.7, -0.8
    p.radial_vdw_params = np.array([0.5, 0.3, 0.9, 1.4])
    lo, hi = p.radial_min_dist, p.radial_max_dist
    # a wide band between the two squared radii shows which one each kind uses
    p.radial_maxdist_sq_minus_eps = p.radial_maxdist_sq - 1.0
    qmax, qeps = p.radial_maxdist_sq, p.radial_maxdist_sq_minus_eps
    r = np.array([0.3, lo, 0.65, 1.1, 2.0, 3.0, math.sqrt(qmax - 0.5), hi])
    rec = p.radial_recursive
    for kind in range(4):
        p.radial_kind = kind
        basis = R.mlip4_radial_basis(p, r, np.zeros(len(r), int), np.ones(len(r), int))
        for d, b in zip(r, basis):
            q = d * d
            if kind == 0:
                x = q / qmax
                b0 = 1.7 * math.exp(-0.8 / (1 - x)) if q < qeps else 0.0
                b1 = rec[0] * (x + rec[1]) * b0
                want = [b0, b1, rec[3] * ((x + rec[4]) * b1 + rec[5] * b0)]
            elif kind == 1:
                xi = (2 * d - lo - hi) / (hi - lo)
                want = [(d - hi) ** 2 * _chebyshev(k, xi) if q < qmax else 0.0 for k in range(3)]
            elif kind == 2:
                if q <= 1.02 * lo * lo:
                    want = [2.5, 0.0, 0.0]
                elif q < qmax:
                    x = lo * lo / q
                    g = math.exp(1 / (x - 1))
                    b1 = 102.29506754983308 * x**3 * g
                    want = [2.5 * (1 - math.e * g) ** 3, b1, rec[3] * (x + rec[4]) * b1]
                else:
                    want = [0.0, 0.0, 0.0]
            else:
                r0 = 0.5 * (0.9 + 1.4) + 0.3
                want = [100 / (d**6 + r0**6), 100 / (d**8 + r0**8), 0.0]
            np.testing.assert_allclose(b, want, rtol=1e-12, atol=1e-300)


def test_mlip4_dimer_closed_form_with_damped_radial():
    config = R.make_mlip4_config(radial_kind=3, seed=7)
    payload, names = config["_cuda_payload"], config["_output_names"]
    d = 1.7
    direction = np.array([0.48, -0.6, 0.64])
    structure = (np.array([1, 8]), np.array([[0.2, 0.1, 0.0], [0.2, 0.1, 0.0] + d * direction]), None, False)
    values = run([structure], config)
    S, R_, B = 2, 2, 5
    coefficients = payload["model_parameters"].reshape(S, S, R_, B)
    c0, c1, rho = payload["radial_vdw_params"][0], payload["radial_vdw_params"][1], payload["radial_vdw_params"][2:]
    for i, (si, sj) in enumerate([(0, 1), (1, 0)]):
        r0 = c0 * (rho[si] + rho[sj]) + c1
        basis = np.array([100 / (d**6 + r0**6), 100 / (d**8 + r0**8), 0, 0, 0])
        rad = payload["radial_scaling"] * coefficients[si, sj] @ basis
        row = dict(zip(names, values[i]))
        assert row["m0"] == pytest.approx(rad[0], rel=1e-12)
        assert row["m1"] == pytest.approx(rad[1], rel=1e-12)
        ids = payload["scalar_output_ids"]
        # one neighbour: v_mu . v_nu = rad_mu rad_nu and T_mu : T_nu = rad_mu rad_nu
        for key in ("v0.v1", "T0:T1"):
            scale = _product_scale(payload, ids[names.index(key)])
            assert row[key] == pytest.approx(scale * rad[0] * rad[1], rel=1e-12)
        assert row["v0.T0.v0"] == pytest.approx(rad[0] ** 3, rel=1e-12)


def test_mlip4_edge_rules():
    config = R.make_mlip4_config(radial_kind=1, invariant=False, seed=3, funcs_count=2)
    names = config["_output_names"]
    carbon = (np.array([1, 8, 6, 8]), np.array([[0, 0, 0], [1.2, 0.3, -0.4], [0.2, 1.1, 0.5], [-0.9, 0.6, 0.8]]),
              None, False)
    values = run([carbon], config)
    p = R.read_mlip4(config)
    assert np.all(values[2] == 0), "unconfigured centre"
    for name in ("skip_z2", "skip_mu_R", "skip_mu_neg", "linear all absent", "product empty",
                 "moment beyond slots"):
        assert np.all(values[:, names.index(name)] == 0), name
    col = {name: values[:, k] for k, name in enumerate(names)}
    # kind 7 (a product) = 1.5 x y - 0.5 m0^2; the linear evaluator reading a later slot sees 0 there
    z, pos, _, _ = carbon
    for i in (0, 1, 3):
        x = y = m0 = neg = neg2 = 0.0
        for j, vec in neighbor_entries(pos, None, False, p.radial_max_dist)[i]:
            if z[j] == 6:
                continue
            d = np.linalg.norm(vec)
            rad = R.mlip4_radial_functions(p, np.array([d]), np.array([[1, 8].index(z[i])]),
                                           np.array([[1, 8].index(z[j])]))[0]
            x += rad[0] * vec[0] / d
            y += rad[0] * vec[1] / d
            m0 += rad[0]
            neg += rad[0] * vec[1] ** 2 / d  # powers (-1, 2, 0): y^2 / r^1
            neg2 += rad[1] * vec[0] * vec[2]  # powers (1, -2, 1): x z / r^0
        assert col["kind 7"][i] == pytest.approx(1.5 * x * y - 0.5 * m0 * m0, rel=1e-10, abs=1e-12)
        assert col["linear reads later slot"][i] == pytest.approx(x, rel=1e-12, abs=1e-14)
        assert col["neg_power"][i] == pytest.approx(neg, rel=1e-12)
        assert col["neg_power_2"][i] == pytest.approx(neg2, rel=1e-12, abs=1e-14)
    # a neighbour of an unconfigured element adds nothing
    without = run([(z[[0, 1, 3]], pos[[0, 1, 3]], None, False)], config)
    close(values[[0, 1, 3]], without, 1e-14)


def test_mlip4_without_feature_count_and_empty_batch():
    config = R.make_mlip4_config()
    config.pop("_cuda_feature_count")
    config["_cuda_payload"]["scalar_output_ids"] = []
    assert run([CLUSTER], config).shape == (9, 0)
    full = R.make_mlip4_config()
    result = R.mtp_reference(*batch_arrays([]), full)
    assert result["values"].shape == (0, full["_cuda_feature_count"])
    assert result["labels"][:2] == ["MTP:0", "MTP:1"]


# ---------------------------------------------------------------- MLIP-2


@pytest.mark.parametrize("repulsive", [False, True])
def test_mlip2_invariant_payload_is_rotation_invariant_and_matches_tensors(repulsive):
    config = R.make_mlip2_config(repulsive=repulsive, seed=5, min_dist=1.0 if repulsive else 0.6)
    names = config["_output_names"]
    for structure in (CLUSTER, CRYSTAL):
        base = run([structure], config)
        close(run([rotated(structure, rotation(9), np.array([1.0, 2.0, 3.0]))], config), base)
    values = run([CLUSTER], config)

    def funcs(p, r, si, sj):
        S, R_, B = p.S, p.R, p.B
        c = p.radial_coefficients[: S * S * R_ * B].reshape(S, S, R_, B)
        return np.einsum("pk,pfk->pf", R.mlip2_radial_basis(p, r), c[si, sj])

    for i, (m, v, t) in enumerate(_explicit_moments(CLUSTER, config, funcs)):
        expected = {f"m{mu}": m[mu] for mu in range(2)}
        for mu in range(2):
            for nu in range(mu, 2):
                expected[f"v{mu}.v{nu}"] = v[mu] @ v[nu]
                expected[f"T{mu}:T{nu}"] = np.sum(t[mu] * t[nu])
        expected["3 v0.v0 m0"] = 3 * expected["v0.v0"] * m[0]
        assert values[i, 0] == 1.0
        close(values[i, 1:], np.array([expected[name] for name in names]))


def test_mlip2_repulsive_basis_holds_below_min_dist():
    config = R.make_mlip2_config(repulsive=True, min_dist=1.2, seed=2)
    p = R.read_mlip2(config)
    basis = R.mlip2_radial_basis(p, np.array([0.5, 1.0, 1.2, 2.0]))
    np.testing.assert_allclose(basis[0], basis[2], rtol=1e-14)
    np.testing.assert_allclose(basis[1], basis[2], rtol=1e-14)
    lo, hi = 1.2, 3.2
    xi = (2 * 2.0 - lo - hi) / (hi - lo)
    want = [p.scaling * (2.0 - hi) ** 2 * _chebyshev(k, xi) for k in range(p.B)]
    np.testing.assert_allclose(basis[3], want, rtol=1e-12)
    plain = copy.deepcopy(config)
    plain["_cuda_payload"]["radial_basis_type"] = None  # default "RBChebyshev"
    assert not R.read_mlip2(plain).repulsive
    plain["_cuda_payload"]["radial_basis_type"] = "other"
    assert not R.read_mlip2(plain).repulsive
    # a dimer closer than min_dist: radial part as at min_dist, direction and 1/r from the real pair
    d = 0.7
    dimer = (np.array([1, 1]), np.array([[0, 0, 0], [0, 0, d]]), None, False)
    values = run([dimer], config)
    rad = (p.radial_coefficients[: 4 * p.R * p.B].reshape(2, 2, p.R, p.B)[0, 0] @ basis[2])
    row = dict(zip(config["_output_names"], values[0, 1:]))
    assert row["m0"] == pytest.approx(rad[0], rel=1e-12)
    assert row["v0.v0"] == pytest.approx(rad[0] ** 2, rel=1e-12)


def test_mlip2_edge_rules():
    config = R.make_mlip2_config(invariant=False, seed=6)
    names = config["_output_names"]
    p = R.read_mlip2(config)
    structure = (np.array([1, 8, 6, 8]), np.array([[0, 0, 0], [1.2, 0.3, -0.4], [0.2, 1.1, 0.5], [-0.9, 0.6, 0.8]]),
                 None, False)
    values = run([structure], config)
    assert np.all(values[2] == 0), "unconfigured centre, column 0 included"
    assert np.all(values[[0, 1, 3], 0] == 1.0)
    col = {name: values[:, k + 1] for k, name in enumerate(names)}
    for name in ("mapping -1", "mapping M", "skip_mu_R", "unused slot"):
        assert np.all(col[name] == 0), name
    z, pos, _, _ = structure
    for i in (0, 1, 3):
        m0 = neg = 0.0
        for j, vec in neighbor_entries(pos, None, False, p.radial_max_dist)[i]:
            if z[j] == 6:
                continue
            d = np.linalg.norm(vec)
            si, sj = [1, 8].index(z[i]), [1, 8].index(z[j])
            c = p.radial_coefficients[: 4 * p.R * p.B].reshape(2, 2, p.R, p.B)[si, sj]
            rad = c @ R.mlip2_radial_basis(p, np.array([d]))[0]
            m0 += rad[0]
            neg += rad[0] * vec[1] * vec[2] ** 2 / d**2  # powers (-1, 1, 2): y z^2 / r^2
        # the product records with a slot outside 0 .. M-1 leave slot "1" alone
        assert col["m0"][i] == pytest.approx(m0, rel=1e-12)
        assert col["neg_power"][i] == pytest.approx(neg, rel=1e-12, abs=1e-14)


# ---------------------------------------------------------------- generic engine


@pytest.mark.parametrize("species, funcs, basis, rank, count", [
    ((1,), 1, 4, 2, 38),
    ((1,), 1, 4, 0, 4 * 5 // 2 + 4),
    ((1, 8), 2, 3, 5, 6 * 78 + 12 * 3),
    ((1, 8, 6), 1, 2, 3, 4 * 21 + 6 * 2),
])
def test_generic_layout_count(species, funcs, basis, rank, count):
    config = {"species": list(species), "radial_funcs_count": funcs, "radial_basis_size": basis, "max_rank": rank}
    if species == (1,) and rank == 2:
        config = {"species": [1]}  # every other key at its default
    p = R.read_generic(config)
    assert p.F_layout == p.F == count == R.generic_layout_count(len(species), funcs, basis, rank)
    assert p.W == sum(3**nu for nu in range(rank + 1))
    columns = R.generic_column_map(p)
    assert len(set(columns)) == count
    C = len(species) * funcs * basis
    assert {c for c in columns if c[0] == "trace"} == {("trace", c, h) for c in range(C) for h in range(rank // 2 + 1)}
    assert {c for c in columns if c[0] == "pair"} == {
        ("pair", nu, a, b) for nu in range(rank + 1) for a in range(C) for b in range(a, C)}
    # channel order: species outer, radial function middle, Chebyshev order inner
    assert p.channel_species.tolist() == [s for s in range(len(species)) for _ in range(funcs * basis)]
    assert p.channel_indices.tolist() == list(range(funcs * basis)) * len(species)


def test_generic_truncation_and_cycling():
    config = R.make_generic_config(species=(1, 8), basis_size=2, funcs_count=1, max_rank=1)
    full = run([CLUSTER], config)
    layout = full.shape[1]
    assert layout == R.generic_layout_count(2, 1, 2, 1)
    short = run([CLUSTER], dict(config, _cuda_feature_count=7))
    np.testing.assert_array_equal(short, full[:, :7])
    long = run([CLUSTER], dict(config, _cuda_feature_count=layout + 25))
    first = 4 * 1
    second = layout - first
    for q in range(layout + 25):
        source = q if q < layout else first + (q - first) % second
        np.testing.assert_array_equal(long[:, q], full[:, source])
    assert run([CLUSTER], dict(config, _cuda_feature_count=0)).shape[1] == layout


def _channel_radial(t, f, k):
    fc = (math.cos(math.pi * t) + 1) / 2
    return fc * fc * (1.0 if f == 0 else t**f) * _chebyshev(k, 2 * t - 1)


def test_generic_dimer_closed_form():
    config = R.make_generic_config(species=(8,), basis_size=3, funcs_count=2, max_rank=3, min_dist=0.5,
                                   max_dist=3.0)
    d = 1.3
    dimer = (np.array([8, 8]), np.array([[0, 0, 0], [0.6 * d, 0.0, 0.8 * d]]), None, False)
    values = run([dimer], config)
    p = R.read_generic(config)
    t = (d - 0.5) / 2.5
    radial = [_channel_radial(t, f, k) for f in range(2) for k in range(3)]
    expected = []
    for c in range(6):
        expected += [radial[c]] * p.K  # every trace of a unit-vector tensor is the rank-0 value
    for nu in range(4):
        expected += [radial[a] * radial[b] for a in range(6) for b in range(a, 6)]
    close(values[0], np.array(expected), 1e-12)
    close(values[1], np.array(expected), 1e-12)


def test_generic_invariants_match_the_angular_form_and_symmetries():
    config = R.make_generic_config(species=(1, 8), basis_size=2, funcs_count=2, max_rank=4, max_dist=3.0)
    p = R.read_generic(config)
    values = run([CLUSTER], config)
    z, pos, _, _ = CLUSTER
    K, C = p.K, p.C
    for i, entries in enumerate(neighbor_entries(pos, None, False, 3.0)):
        radial = np.zeros((len(entries), C))
        units = np.zeros((len(entries), 3))
        for row, (j, vec) in enumerate(entries):
            d = np.linalg.norm(vec)
            units[row] = vec / d
            s = [1, 8].index(z[j])
            t = d / 3.0
            for f in range(2):
                for k in range(2):
                    radial[row, (s * 2 + f) * 2 + k] = _channel_radial(t, f, k)
        cosines = units @ units.T
        # first block: every trace equals the rank-0 moment
        rank0 = radial.sum(axis=0)
        close(values[i, : C * K].reshape(C, K), np.repeat(rank0[:, None], K, axis=1), 1e-12)
        # second block: sum_jk R_a(j) R_b(k) (u_j . u_k)^nu
        a, b = np.triu_indices(C)
        for nu in range(5):
            gram = radial.T @ (cosines**nu) @ radial
            close(values[i, C * K + nu * len(a): C * K + (nu + 1) * len(a)], gram[a, b], 1e-12)
    for structure in (CLUSTER, CRYSTAL):
        base = run([structure], config)
        close(run([rotated(structure, rotation(2), np.array([5.0, -2.0, 1.0]))], config), base, 1e-12)


def test_generic_supercell_and_batch_independence():
    config = R.make_generic_config(max_dist=2.8, max_rank=2, basis_size=2, funcs_count=1)
    z, pos, cell, _ = CRYSTAL
    big_z = np.concatenate([z] * 2)
    big_pos = np.concatenate([pos, pos + cell[1]])
    big_cell = cell * np.array([1, 2, 1])[:, None]
    small = run([CRYSTAL], config)
    close(run([(big_z, big_pos, big_cell, True)], config), np.concatenate([small, small]), 1e-12)
    both = run([CLUSTER, CRYSTAL], config)
    close(both, np.concatenate([run([CLUSTER], config), small]), 1e-14)


def test_generic_pair_rules():
    config = R.make_generic_config(species=(8,), basis_size=3, funcs_count=1, max_rank=2, min_dist=1.0,
                                   max_dist=2.5)
    # coincident atoms are skipped; the centre's own element plays no role
    z = np.array([6, 8, 8])
    pos = np.array([[0, 0, 0], [0, 0, 0], [1.5, 0, 0]])
    values = run([(z, pos, None, False)], config)
    assert np.all(np.isfinite(values))
    lone = run([(np.array([6, 8]), pos[[0, 2]], None, False)], config)
    close(values[0], lone[0], 1e-14)
    assert np.any(values[0] != 0)
    np.testing.assert_array_equal(values[1], values[0])
    # a neighbour of an unconfigured element adds nothing (the carbon at the origin)
    close(values[2], run([(z[1:], pos[1:], None, False)], config)[1], 1e-14)
    # at r = min_dist: t = 0, f_c = 1, T_k(-1) = (-1)^k; at r = max_dist nothing is added
    at_min = run([(np.array([8, 8]), np.array([[0, 0, 0], [0, 1.0, 0]]), None, False)], config)
    assert at_min[0, :6].tolist() == [1.0, 1.0, -1.0, -1.0, 1.0, 1.0]
    at_max = run([(np.array([8, 8]), np.array([[0, 0, 0], [0, 2.5, 0]]), None, False)], config)
    assert np.all(at_max == 0)
    # with min_dist 0 two atoms at one position are still skipped (no division by zero)
    config = dict(config, min_dist=0.0)
    values = run([(z, pos, None, False)], config)
    assert np.all(np.isfinite(values))
    close(values[1], run([(z[1:], pos[1:], None, False)], config)[0], 1e-14)


# ---------------------------------------------------------------- refusals


@pytest.mark.parametrize("case", R.MLIP4_INVALID_CASES, ids=lambda c: c[0])
def test_mlip4_refusals(case):
    _check_refusal(R.make_mlip4_config(), case, R.read_mlip4)


@pytest.mark.parametrize("case", R.MLIP2_INVALID_CASES, ids=lambda c: c[0])
def test_mlip2_refusals(case):
    _check_refusal(R.make_mlip2_config(), case, R.read_mlip2)


@pytest.mark.parametrize("case", R.GENERIC_INVALID_CASES, ids=lambda c: c[0])
def test_generic_refusals(case):
    check, keys, exc, message = case
    config = R.make_generic_config()
    config.update(keys)
    with pytest.raises(exc) as raised:
        R.mtp_reference(*batch_arrays([CLUSTER]), config)
    _assert_message(raised.value, exc, message, check)


def _check_refusal(config, case, reader):
    check, mutate, exc, message = case
    reader(config)
    config = copy.deepcopy(config)
    mutate(config)
    with pytest.raises(exc) as raised:
        reader(config)
    _assert_message(raised.value, exc, message, check)


def _assert_message(error, exc, message, check):
    assert_refusal(error, exc, message)
    if exc not in (KeyError, RuntimeError):
        assert error.check == check


def test_mlip4_direct_call_refuses_a_missing_payload():
    with pytest.raises(ValueError, match=f"^{R.MLIP4_MISSING_PAYLOAD}$"):
        R.read_mlip4({"species": [1]})


def test_labels():
    config = R.make_generic_config(species=(1,), basis_size=1, funcs_count=1, max_rank=0)
    assert R.mtp_reference(*batch_arrays([CLUSTER]), config)["labels"] == ["MTP:0", "MTP:1"]
    labelled = dict(config, _cuda_labels=("a", "b"))
    assert R.mtp_reference(*batch_arrays([CLUSTER]), labelled)["labels"] == ["a", "b"]
    wrong = dict(config, _cuda_labels=["a"])
    assert R.mtp_reference(*batch_arrays([CLUSTER]), wrong)["labels"] == ["MTP:0", "MTP:1"]
