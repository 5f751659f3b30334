"""Self-checks of the VELK4C NumPy reference and its payload fabricator:
closed forms (harmonics against scipy, Clebsch-Gordan orthonormality, the
envelope and norms of a dimer), invariants (rotation, inversion parity,
supercells, batch composition, permutation), the brute-force graph against
an independent neighbour search, and the payload checks."""

import math

import numpy as np
import pytest
from scipy.special import sph_harm_y

import ref_velk4c as rv
from batches import batch_arrays
from brute_neighbors import neighbor_entries, rotated, rotation, supercell


def reference(structures, payload, precision="float32"):
    return rv.velk4c_reference(*batch_arrays(structures), rv.make_velk4c_config(payload), precision)["values"]


MOLECULE = rv.random_velk4c_structure(11, [1, 6, 8, 8, 1, 6, 1], box=3.5)
CRYSTAL = rv.random_velk4c_structure(12, [8, 6, 1], periodic=True, box=3.2)


# ------------------------------------------------------------ building blocks


def test_harmonics_are_racah_normalised_real_harmonics():
    rng = np.random.default_rng(0)
    d = rng.normal(size=(40, 3))
    d /= np.linalg.norm(d, axis=1)[:, None]
    theta = np.arctan2(np.hypot(d[:, 0], d[:, 1]), d[:, 2])
    phi = np.arctan2(d[:, 1], d[:, 0])
    Y = rv.model_harmonics(d, 4)
    single = rv.model_harmonics(d, 4, "float32")
    assert np.all(Y[:, 0] == 1)
    for l in range(1, 5):
        yc = np.stack([sph_harm_y(l, mu, theta, phi) for mu in range(-l, l + 1)], axis=1)
        expected = math.sqrt(4 * math.pi / (2 * l + 1)) * yc @ rv.complex_to_model_basis(l).T
        block = slice(l * l, (l + 1) ** 2)
        np.testing.assert_allclose(expected.imag, 0, atol=1e-14)
        np.testing.assert_allclose(Y[:, block], expected.real, atol=1e-13)
        np.testing.assert_allclose(single[:, block], expected.real, atol=3e-6)
    np.testing.assert_allclose(rv.model_harmonics(d, 2)[:, 9:], 0)


def test_clebsch_gordan_closed_form():
    assert rv.clebsch_gordan(1, 0, 1, 0, 2, 0) == pytest.approx(math.sqrt(2 / 3))
    assert rv.clebsch_gordan(1, 1, 1, -1, 0, 0) == pytest.approx(1 / math.sqrt(3))
    assert rv.clebsch_gordan(2, 2, 1, -1, 2, 1) == pytest.approx(math.sqrt(1 / 3))
    # orthonormality of the coupled basis of 2 x 3
    rows = []
    for J in range(1, 6):
        for M in range(-J, J + 1):
            rows.append([rv.clebsch_gordan(2, a, 3, b, J, M) for a in range(-2, 3) for b in range(-3, 4)])
    rows = np.array(rows)
    np.testing.assert_allclose(rows @ rows.T, np.eye(35), atol=1e-13)


@pytest.mark.parametrize("triple", rv.default_triples(4))
def test_coupling_tensors_are_invariant_with_parity(triple):
    l1, l2, l3 = triple
    T = rv.coupling_tensor(l1, l2, l3)
    rng = np.random.default_rng(sum(triple))
    u, w, v = rng.normal(size=(3, 3))
    R = rotation(7)

    def contract(a, b, c):
        ya, yb, yc = (rv.model_harmonics(x, 4)[0] for x in (a, b, c))
        return np.einsum(
            "ijk,i,j,k", T, ya[l1 * l1 : (l1 + 1) ** 2], yb[l2 * l2 : (l2 + 1) ** 2], yc[l3 * l3 : (l3 + 1) ** 2]
        )

    value = contract(u, w, v)
    assert abs(value) > 1e-6
    assert contract(R @ u, R @ w, R @ v) == pytest.approx(value, rel=1e-11)
    assert contract(-u, -w, -v) == pytest.approx((-1) ** (l1 + l2 + l3) * value, rel=1e-12)
    if triple == (1, 1, 2):
        # the analytic coupling of two vectors with a degree-2 probe
        comps = rng.normal(size=5)
        S = rv.degree2_matrix(comps)
        assert np.trace(S) == pytest.approx(0, abs=1e-14)
        assert np.einsum("ijk,i,j,k", T, u, w, comps) == pytest.approx(u @ S @ w / -math.sqrt(5), rel=1e-12)


def test_graph_matches_independent_search_and_orders_ties():
    numbers, positions, cell, _ = CRYSTAL
    g = rv.velk4c_graph(positions, cell[None], [[1, 1, 1]], [0, 3], 3.5)
    entries = neighbor_entries(positions, cell, True, 3.5)
    for i, found in enumerate(entries):
        row = slice(g["offsets"][i], g["offsets"][i + 1])
        assert len(found) == row.stop - row.start
        mine = sorted((int(j), *np.round(v, 9)) for j, v in zip(g["neighbors"][row], g["vectors"][row]))
        theirs = sorted((j, *np.round(v, 9)) for j, v in found)
        assert mine == theirs
        assert np.all(np.diff(g["distances"][row]) >= 0)
        np.testing.assert_allclose(g["distances"][row], np.sum(g["vectors"][row] ** 2, axis=1), rtol=1e-12)
    # one atom in a cube of edge 3 with cutoff 3.5: its six images, in image order
    g = rv.velk4c_graph([[0.2, 0.1, 0.3]], 3.0 * np.eye(3)[None], [[1, 1, 1]], [0, 1], 3.5)
    assert g["shifts"].tolist() == [[-1, 0, 0], [0, -1, 0], [0, 0, -1], [0, 0, 1], [0, 1, 0], [1, 0, 0]]
    # inclusive cutoff; equal distances order by neighbour index; folding
    g = rv.velk4c_graph([[0, 0, 0], [1, 0, 0], [-1, 0, 0]], np.zeros((1, 3, 3)), [[0, 0, 0]], [0, 3], 1.0)
    assert g["offsets"].tolist() == [0, 2, 3, 4] and g["neighbors"][:2].tolist() == [1, 2]
    g = rv.velk4c_graph([[5.0, 1, 1], [1.5, 1, 1]], 4.0 * np.eye(3)[None], [[1, 1, 1]], [0, 2], 0.6)
    assert g["neighbors"].tolist() == [1, 0] and g["shifts"].tolist() == [[0, 0, 0], [0, 0, 0]]
    np.testing.assert_allclose(g["vectors"][0], [0.5, 0, 0])


# ------------------------------------------------------------------- payload


@pytest.mark.parametrize("lmax", [2, 3, 4])
def test_fabricated_payloads_are_valid(lmax):
    payload = rv.make_velk4c_payload(lmax, lmax, labels=True)
    model = rv.load_velk4c_model(payload)
    F = payload["feature_count"]
    assert model["feature_count"] == F == len(payload["model"]["output_mean"])
    assert sum(s.stop - s.start for s in rv.velk4c_columns(model)["triples"]) == model["probe_offsets"][-1]
    assert rv.velk4c_labels(payload, F) == payload["labels"]
    flat = rv.make_velk4c_payload(lmax, lmax, nested=False, model_type_numbers=False)
    structures = [MOLECULE]
    np.testing.assert_array_equal(reference(structures, flat), reference(structures, payload))


def test_layout_of_a_small_model():
    payload = rv.make_velk4c_payload(0, 2, channels=4, degree_channels=[4, 3, 2], ranks=[2, 2], triples=[])
    model = rv.load_velk4c_model(payload)
    layout = model["layout"]
    assert (layout["K"], len(model["gram_indices"]), layout["U"], layout["G"], layout["Q"]) == (23, 9, 16, 10, 0)
    assert model["gram_offsets"].tolist() == [0, 6, 9]
    assert layout["radial_basis_offset"] == 8 * 23 + 16
    assert layout["bytes_per_atom"] % 8 == 0 and layout["stride"] == 0


def mutated(change, **options):
    payload = rv.make_velk4c_payload(3, 2, **options)
    change(payload["model"])
    return payload


def set_key(key, value):
    return lambda m: m.__setitem__(key, value)


PARSER_CASES = [
    (set_key("spin", False), None),
    (set_key("compress", None), None),
    (set_key("use_spin", 0), "VELK4C CUDA does not support use_spin; use the uncompressed spin-free native payload"),
    (set_key("lmax", 5), "VELK4C CUDA has an invalid structural configuration"),
    (set_key("rcut", float("nan")), "VELK4C CUDA has an invalid structural configuration"),
    (lambda m: m.pop("pair_w1"), "VELK4C CUDA payload is missing pair_w1"),
    (set_key("radial_freqs", None), "VELK4C radial_freqs must be a numeric array"),
    (set_key("radial_freqs", 2.0), "VELK4C radial_freqs must be a numeric array"),
    (set_key("degree_channels", [4, 5, 3]), rv.DEGREE_WIDTH_MESSAGE),
    (set_key("degree_channels", [4, 4]), "VELK4C CUDA degree_channels has unexpected size"),
    (set_key("readout_projection_offsets", np.array([0, 5, 3])), "VELK4C CUDA readout_projection_offsets is not monotonic"),
    (set_key("readout_projection_offsets", np.array([1, 5, 9])), "VELK4C CUDA readout_projection_offsets is invalid"),
    (set_key("output_stddev", np.zeros(46, np.float32)), "VELK4C CUDA output standard deviations must be positive"),
]


@pytest.mark.parametrize("change, message", PARSER_CASES)
def test_payload_checks(change, message):
    payload = mutated(change)
    if message is None:
        rv.load_velk4c_model(payload)
    else:
        with pytest.raises(ValueError) as raised:
            rv.load_velk4c_model(payload)
        assert str(raised.value) == message


def test_payload_checks_of_the_type_list_feature_count_and_forms():
    with pytest.raises(rv.CastError):
        rv.load_velk4c_model(mutated(set_key("degree_channels", [4.0, 4.0, 3.0])))
    assert rv.load_velk4c_model(mutated(set_key("calibrate", None)))["calibrate"] is False
    # a full-rank degree needs no projection block, a reduced one does
    rv.load_velk4c_model(rv.make_velk4c_payload(1, 2, full_rank_degrees=(2,)))
    with pytest.raises(ValueError, match="^VELK4C CUDA non-full-rank probe is missing$"):
        rv.load_velk4c_model(rv.make_velk4c_payload(1, 2, full_rank_degrees=(2,), ranks=[2, 2]))
    # only the (1, 1, 2) coupling block may be empty
    rv.load_velk4c_model(rv.make_velk4c_payload(1, 2, empty_112_block=True))
    payload = rv.make_velk4c_payload(1, 2, triples=[(2, 1, 1)])
    payload["model"].update(bispectrum_coupling=np.zeros(0, np.float32), coupling_offsets=np.array([0, 0]))
    with pytest.raises(ValueError, match="^VELK4C CUDA coupling tensor has unexpected shape$"):
        rv.load_velk4c_model(payload)
    payload = rv.make_velk4c_payload(2, 2)
    for change, message in [
        (lambda p: p.pop("type_numbers"), "VELK4C CUDA model payload is missing type_numbers"),
        (lambda p: p.__setitem__("type_numbers", []), "VELK4C CUDA model payload has invalid type_numbers"),
        (lambda p: p.__setitem__("type_numbers", [1, 6]), "VELK4C CUDA type_numbers must have ntypes entries"),
        (lambda p: p.__setitem__("type_numbers", [1, 8, 6]), rv.TYPE_LIST_MISMATCH_MESSAGE),
        (
            lambda p: p.update(type_numbers=[8, 8, 1], model=p["model"] | {"type_numbers": [8, 8, 1]}),
            "VELK4C CUDA type_numbers contains an invalid or duplicate atomic number",
        ),
        (
            lambda p: p.update(type_numbers=[1, 6, 119], model=p["model"] | {"type_numbers": [1, 6, 119]}),
            "VELK4C CUDA type_numbers contains an invalid or duplicate atomic number",
        ),
        (lambda p: p.__setitem__("feature_count", p["feature_count"] + 1), rv.FEATURE_COUNT_MISMATCH_MESSAGE),
        (lambda p: p.__setitem__("feature_count", 0), "VELK4C CUDA model payload has an invalid feature count"),
    ]:
        broken = dict(payload)
        change(broken)
        with pytest.raises(ValueError) as raised:
            rv.load_velk4c_model(broken)
        assert str(raised.value) == message


def test_empty_batch_type_map_and_labels():
    payload = rv.make_velk4c_payload(4, 2)
    F = payload["feature_count"]
    out = rv.velk4c_reference(*batch_arrays([]), rv.make_velk4c_config(payload))
    assert out["values"].shape == (0, F) and out["labels"] == [f"VELK4C:{k}" for k in range(F)]
    assert rv.velk4c_type_indices({"type_numbers": [8, 1, 8]}, [1, 8, 8]).tolist() == [1, 0, 0]
    with pytest.raises(ValueError, match="^VELK4C batch contains an element absent from the checkpoint type map: 79$"):
        reference([([1, 79], [[0, 0, 0], [1, 0, 0]], None, False)], payload)
    with pytest.raises(ValueError, match="^VELK4C CUDA model payload has invalid labels$"):
        rv.velk4c_labels({"labels": ["a"] * (F - 1)}, F)
    with pytest.raises(ValueError, match="^VELK4C CUDA model payload has invalid labels$"):
        rv.velk4c_labels({"labels": 3}, F)
    assert rv.velk4c_labels({"labels": tuple("ab")}, 2) == ["a", "b"]


# ---------------------------------------------------------------- closed forms


def test_isolated_atoms_and_dimer_closed_forms():
    payload = rv.make_velk4c_payload(5, 3, alignment_scale=0.0, rcut=3.5)
    model = rv.load_velk4c_model(payload, "float64")
    cols = rv.velk4c_columns(model)
    emb = payload["model"]["type_embedding"].reshape(-1, 4)
    mean, std = payload["model"]["output_mean"], payload["model"]["output_stddev"]
    # two atoms exactly at the cutoff: listed but contributing nothing
    for precision in ("float32", "float64"):
        rows = reference([([8, 1], [[0, 0, 0], [3.5, 0, 0]], None, False)], payload, precision)
        raw = np.zeros((2, payload["feature_count"]))
        raw[:, cols["norms"]] = 0.5
        raw[:, cols["embedding"]] = emb[[2, 0]]
        np.testing.assert_array_equal(rows, (raw - mean.astype(float)) / std.astype(float))
    # a dimer at half the cutoff: env = 0.63671875 and the norms follow
    payload["model"]["calibrate"] = False
    rows = reference([([6, 8], [[0, 0, 0], [1.75, 0.0, 0.0]], None, False)], payload, "float64")
    env = 0.63671875
    n0, n1 = math.sqrt(env**2 + 0.25), math.sqrt(env**4 + 0.25)
    np.testing.assert_allclose(rows[:, cols["norms"]], [[n0, n1]] * 2, rtol=1e-7)
    # one neighbour and no alignment: sum_m Y_lm^2 = 1 ties the Gram diagonal
    # of every degree to the degree-0 value of the same channel
    widths = payload["model"]["degree_channels"]
    for l, gram in enumerate(cols["gram"], start=1):
        diag = rows[:, gram][:, [a * widths[l] - a * (a - 1) // 2 for a in range(widths[l])]]
        expected = (rows[:, : widths[l]] * n0 * env / n1) ** 2
        np.testing.assert_allclose(diag, expected, rtol=1e-9)


def test_self_pairs_with_zero_shift_are_skipped():
    payload = rv.make_velk4c_payload(6, 2)
    model = rv.load_velk4c_model(payload)
    numbers, positions, cells, pbc, offsets = batch_arrays([CRYSTAL])
    g = rv.velk4c_graph(positions, cells, pbc, offsets, model["rcut"])
    types = rv.velk4c_type_indices(payload, numbers)
    base = rv.velk4c_rows(model, g["offsets"], g["neighbors"], g["vectors"], types, g["shifts"])
    counts = np.diff(g["offsets"])
    nb, sh, vec = list(g["neighbors"]), list(g["shifts"]), list(g["vectors"])
    for i in reversed(range(len(counts))):  # a zero-shift self pair at the front of each row
        nb.insert(g["offsets"][i], i)
        sh.insert(g["offsets"][i], np.zeros(3, np.int32))
        vec.insert(g["offsets"][i], np.zeros(3))
    offsets2 = g["offsets"] + np.arange(len(counts) + 1)
    rows = rv.velk4c_rows(model, offsets2, np.array(nb), np.array(vec), types, np.array(sh))
    np.testing.assert_array_equal(rows, base)


# ------------------------------------------------------------------ invariants


VARIANTS = [
    dict(lmax=2),
    dict(lmax=3, full_rank_degrees=(2,), radial_modes=0),
    dict(lmax=4, channels=3, type_numbers=(1, 6, 8, 29)),
]


@pytest.mark.parametrize("options", VARIANTS)
def test_rotation_invariance_and_single_precision(options):
    payload = rv.make_velk4c_payload(21, **options)
    structures = [MOLECULE, CRYSTAL]
    R = rotation(9)
    turned = [rotated(structure, R) for structure in structures]
    exact = reference(structures, payload, "float64")
    # the couplings are float32 tables, invariant to about 1e-8
    np.testing.assert_allclose(reference(turned, payload, "float64"), exact, rtol=1e-6, atol=1e-6)
    single = reference(structures, payload)
    assert rv.velk4c_close(reference(turned, payload), single, rtol=1e-5, atol=1e-5)
    # the float32 path stays far inside the tolerance offered for device rows
    assert rv.velk4c_close(single, exact, rtol=1e-5, atol=1e-5)
    assert np.abs(single - exact).max() > 0  # the rounding is really single


@pytest.mark.parametrize("lmax", [2, 3, 4])
def test_inversion_parity_is_exact(lmax):
    payload = rv.make_velk4c_payload(30 + lmax, lmax)
    payload["model"]["calibrate"] = False
    model = rv.load_velk4c_model(payload)
    z, r, _, _ = MOLECULE
    rows = reference([MOLECULE], payload)
    flipped = reference([(z, -r, None, False)], payload)
    sign = np.ones(payload["feature_count"])
    triples = np.reshape(payload["model"]["degree_triples"], (-1, 3))
    for t, cols in enumerate(rv.velk4c_columns(model)["triples"]):
        sign[cols] = (-1) ** int(triples[t].sum())
    assert np.any(sign < 0)
    np.testing.assert_array_equal(flipped, rows * sign)


def test_supercell_batch_composition_and_permutation():
    payload = rv.make_velk4c_payload(40, 3)
    z, r, cell, _ = CRYSTAL
    rows = reference([CRYSTAL], payload)
    big_z, big_r, big_cell = supercell(z, r, cell, (2, 1, 2))
    big = reference([(big_z, big_r, big_cell, True)], payload)
    np.testing.assert_allclose(big, np.tile(rows, (4, 1)), rtol=1e-5, atol=1e-6)
    together = reference([MOLECULE, CRYSTAL, MOLECULE], payload)
    alone = reference([MOLECULE], payload)
    np.testing.assert_array_equal(together, np.concatenate([alone, rows, alone]))
    order = np.random.default_rng(1).permutation(len(MOLECULE[0]))
    permuted = reference([(MOLECULE[0][order], MOLECULE[1][order], None, False)], payload)
    np.testing.assert_allclose(permuted, alone[order], rtol=1e-5, atol=1e-6)


# ------------------------------------------------- column order and indexing


def scalar_row(model, pairs, ti):
    """One atom's raw values evaluated term by term in float64 from the
    model's definition (plain loops, math.sin(f r) / r for the basis), to pin
    the column order and the index conventions of the vectorised reference."""
    C, L, NT, M, H = (model[k] for k in ("channels", "lmax", "ntypes", "radial_modes", "radial_hidden"))
    cw = [int(v) for v in model["degree_channels"]]
    rk = [None] + [int(v) for v in model["bispectrum_ranks"]]
    off = model["coefficient_offsets"]
    w0, w1, mw = (model[k].astype(float) for k in ("radial_w0", "radial_w1", "radial_mode_w"))
    sums = np.zeros(off[-1] + 2)
    for tj, d in pairs:
        r = math.sqrt(d @ d + 1e-14)
        t = min(max((model["rcut"] - r) / model["rcut"], 0.0), 1.0)
        s = 1 - t
        env = t**4 * (1 + s * (4 + s * (10 + s * (20 + 35 * s))))
        b = [math.sin(float(f) * r) / r for f in model["radial_freqs"]]
        z = [sum(b[k] * w0[k * 2 * H + h] for k in range(len(b))) for h in range(2 * H)]
        g = [z[h] / (1 + math.exp(-z[h])) * z[H + h] for h in range(H)]
        p = ti * (NT + 1) + tj
        Y = rv.model_harmonics(d / r, 4)[0]
        sums[0] += env**2
        sums[1] += env**4
        for c in range(C):
            a = sum(g[h] * w1[h * C + c] for h in range(H)) * model["pair_scales"][p, c] + model["pair_shifts"][p, c]
            a += sum(model["pair_mixing"][p, c, m] * sum(g[h] * mw[h * M + m] for h in range(H)) for m in range(M))
            sums[2 + c] += a * env
            for l in range(1, L + 1):
                if c < cw[l]:
                    for m in range(2 * l + 1):
                        sums[2 + off[l] + m * cw[l] + c] += a * env**2 * Y[l * l + m]
    n0, n1 = math.sqrt(sums[0] + 0.25), math.sqrt(sums[1] + 0.25)
    X = np.concatenate([sums[2 : 2 + C] / n0, sums[2 + C :] / n1])
    blk = {l: X[off[l] : off[l + 1]].reshape(2 * l + 1, cw[l]) for l in range(L + 1)}
    ao, po = model["readout_alignment_offsets"], model["readout_projection_offsets"]
    for l in (1, 2):
        blk[l] = blk[l] @ (np.eye(cw[l]) + model["readout_alignment"][ao[l - 1] : ao[l]].reshape(cw[l], cw[l]))
    probe = {}
    for l in range(1, L + 1):
        proj = model["readout_projections"][po[l - 1] : po[l]]
        probe[l] = blk[l] if proj.size == 0 else blk[l] @ proj.reshape(cw[l], rk[l])
    out = list(blk[0][0])
    for l in range(1, L + 1):
        for a in range(cw[l]):
            for b in range(a, cw[l]):
                out.append(blk[l][:, a] @ blk[l][:, b] * (1 if a == b else math.sqrt(2)))
    tr = np.reshape(model["degree_triples"], (-1, 3))
    for t, (l1, l2, l3) in enumerate(tr):
        block = rv.coupling_tensor(l1, l2, l3)
        W = np.einsum("ijk,ia,jb,kc->abc", block, probe[l1], probe[l2], probe[l3]).reshape(-1)
        for j in range(model["probe_offsets"][t], model["probe_offsets"][t + 1]):
            out.append(W[model["probe_index"][j]] * model["probe_scale"][j])
    for q2 in range(rk[2]):
        S = rv.degree2_matrix(probe[2][:, q2])
        for q1 in range(rk[1]):
            out.append(np.sum((S @ probe[1][:, q1]) ** 2))
    out += [n0, n1] + list(model["type_embedding"].reshape(NT + 1, C)[ti])
    return np.array(out, float)


@pytest.mark.parametrize("lmax, options", [(2, {}), (3, dict(full_rank_degrees=(1,))), (4, dict(channels=5))])
def test_rows_match_a_term_by_term_evaluation(lmax, options):
    payload = rv.make_velk4c_payload(50 + lmax, lmax, **options)
    model = rv.load_velk4c_model(payload, "float64")
    numbers, positions, cells, pbc, offsets = batch_arrays([MOLECULE, CRYSTAL])
    g = rv.velk4c_graph(positions, cells, pbc, offsets, model["rcut"])
    types = rv.velk4c_type_indices(payload, numbers)
    rows = rv.velk4c_rows(model, g["offsets"], g["neighbors"], g["vectors"], types, g["shifts"], calibrate=False)
    for i in range(len(numbers)):
        row = range(g["offsets"][i], g["offsets"][i + 1])
        expected = scalar_row(model, [(types[g["neighbors"][e]], g["vectors"][e]) for e in row], types[i])
        # the scalar form uses exact couplings, the model float32 ones
        np.testing.assert_allclose(rows[i], expected, rtol=1e-6, atol=1e-6)
