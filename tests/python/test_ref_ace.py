"""Self-checks of the NumPy ACE reference: harmonics and coupling coefficients
against independent forms, radial closed forms, a dimer in closed form,
invariances, per-species columns, the envelope window and the refusal table."""

import copy
import math

import numpy as np
import pytest

import ref_ace as A
from batches import batch_arrays
from brute_neighbors import rotation
from shared_checks import assert_close as close, assert_refusal
from ref_mtp import random_structure


def run(structures, config):
    return A.ace_reference(*batch_arrays(structures), config)["values"]


CLUSTER = random_structure(21, n_atoms=10, numbers=(1, 8), box=3.4)
CRYSTAL = random_structure(22, n_atoms=6, numbers=(1, 8), box=3.3, periodic=True)


# ---------------------------------------------------------------- building blocks


def test_wigner_3j_known_values_and_orthogonality():
    assert A.wigner_3j(1, 1, 0, 0, 0, 0) == pytest.approx(-1 / math.sqrt(3))
    assert A.wigner_3j(1, 1, 0, 1, -1, 0) == pytest.approx(1 / math.sqrt(3))
    assert A.wigner_3j(1, 1, 2, 0, 0, 0) == pytest.approx(math.sqrt(2 / 15))
    assert A.wigner_3j(2, 2, 2, 0, 0, 0) == pytest.approx(-math.sqrt(2 / 35))
    assert A.wigner_3j(1, 1, 1, 0, 0, 0) == 0.0
    for j1, j2, j3 in [(1, 1, 2), (2, 3, 4), (3, 3, 2), (2, 2, 0)]:
        total = sum(A.wigner_3j(j1, j2, j3, m1, m2, -m1 - m2) ** 2
                    for m1 in range(-j1, j1 + 1) for m2 in range(-j2, j2 + 1))
        assert total == pytest.approx(1.0)  # sum over m1, m2, m3 of the squares
        for j3b in range(abs(j1 - j2), j1 + j2 + 1):
            cross = sum(A.wigner_3j(j1, j2, j3, m1, m2, -m1 - m2) * A.wigner_3j(j1, j2, j3b, m1, m2, -m1 - m2)
                        for m1 in range(-j1, j1 + 1) for m2 in range(-j2, j2 + 1))
            if j3b != j3:
                assert abs(cross) < 1e-14


def test_radial_closed_forms_and_window():
    a, b, c = np.array([1.2, 0.7, -0.4]), np.array([9.0, 0.3, 0.5]), np.array([9.0, 9.0, 0.25])
    x = np.array([0.2, 0.45, 0.9, 1.3])
    t_left, t_right = 0.3, 1.1
    out = A.ace_radial(x, 3, a, b, c, t_left, t_right, 2, 3)
    for xv, row in zip(x, out):
        if xv < t_left or xv > t_right:
            assert np.all(row == 0)
            continue
        e = (xv - t_left) ** 2 * (xv - t_right) ** 3  # negative: odd power of a negative base
        r0 = 1.2 * e
        r1 = (0.7 * xv + 0.3) * r0
        np.testing.assert_allclose(row, [r0, r1, (-0.4 * xv + 0.5) * r1 + 0.25 * r0], rtol=1e-14)
        assert row[0] < 0
    # zero exponents: no window, envelope 1
    free = A.ace_radial(x, 1, a, b, c, t_left, t_right, 0, 0)
    np.testing.assert_array_equal(free[:, 0], 1.2)
    # a base of exactly 1 gives a factor 1 whatever the exponent
    one = A.ace_radial(np.array([1.5]), 1, a, b, c, 0.5, 0.5, 0, -2)
    assert one[0, 0] == 1.2
    assert A.ace_transform(2.5, 1.0, 2.0, 2.5) == 1.0
    assert A.ace_transform(1.0, 1.0, 2.0, 2.5) == pytest.approx((3.5 / 2.0) ** 2)


# ---------------------------------------------------------------- closed cases


def _dimer_config():
    """Two species, n_max 2, L 2, A-basis listed explicitly; features of H:
    constant, A(O,1,0,0), A(O,2,1,0)^2, sum_m (-1)^m A(O,1,2,m) A(O,2,2,-m) and
    the direction-dependent A(O,2,1,1) + 0.5 A(O,2,1,-1) A(O,1,0,0); of O:
    A(H,2,0,0) only."""
    functions = [(1, 1, 0, 0), (1, 2, 1, 0), (1, 2, 1, 1), (1, 2, 1, -1), (0, 2, 0, 0)]
    functions += [(1, 1, 2, m) for m in range(-2, 3)] + [(1, 2, 2, m) for m in range(-2, 3)]
    index = {f: k for k, f in enumerate(functions)}
    features_h = [
        [(0.75, [])],
        [(2.0, [index[1, 1, 0, 0]])],
        [(1.5, [index[1, 2, 1, 0], index[1, 2, 1, 0]])],
        [((-1.0) ** m, [index[1, 1, 2, m], index[1, 2, 2, -m]]) for m in range(-2, 3)],
    ]
    features_h.append([(1.0, [index[1, 2, 1, 1]]), (0.5, [index[1, 2, 1, -1], index[1, 1, 0, 0]])])
    features_o = [[(-3.0, [index[0, 2, 0, 0]])]]
    cfo, fto, tco, channels, coefficients = A.feature_tables((features_h, features_o))
    payload = {
        "base_species": [f[0] for f in functions], "base_radial": [f[1] for f in functions],
        "base_angular": [f[2] for f in functions], "base_magnetic": [f[3] for f in functions],
        "radial_a": [1.1, 0.8], "radial_b": [0.0, -0.3], "radial_c": [0.0, 0.0],
        "center_feature_offsets": cfo, "feature_term_offsets": fto, "term_channel_offsets": tco,
        "term_channels": channels, "term_coefficients": coefficients,
        "radial_p_right": 0, "radial_p_left": 2, "radial_t_right": 0.0, "radial_t_left": 0.2,
    }
    return {"species": [1, 8], "N": 2, "trans": {"a": 0.5, "p": 1.5}, "r0": 2.0, "rcut": 3.0,
            "_cuda_feature_count": 5, "_cuda_payload": payload}


def test_dimer_along_z_closed_form():
    config = _dimer_config()
    d = 1.6
    values = run([(np.array([1, 8]), np.array([[0.0, 0.0, 0.0], [0.0, 0.0, d]]), None, False)], config)
    x = ((0.5 + 2.0) / (0.5 + d)) ** 1.5
    e = (x - 0.2) ** 2
    r1 = 1.1 * e
    r2 = (0.8 * x - 0.3) * r1
    y0 = [math.sqrt((2 * l + 1) / (4 * math.pi)) for l in range(3)]
    # H at the origin sees O along +z: only m = 0
    expected_h = [0.75, 2.0 * r1 * y0[0], 1.5 * (r2 * y0[1]) ** 2, (r1 * y0[2]) * (r2 * y0[2]), 0.0]
    close(values[0], expected_h, 1e-13)
    # O sees H along -z; its single feature leaves four trailing zeros
    assert values[1].tolist()[1:] == [0.0, 0.0, 0.0, 0.0]
    assert values[1, 0] == pytest.approx(-3.0 * r2 * y0[0], rel=1e-13)
    # beyond the envelope window (x < t_left) nothing but the constant remains
    far = dict(config, trans={"a": 0.5, "p": 1.5})
    far["_cuda_payload"] = dict(config["_cuda_payload"], radial_t_left=x + 0.01)
    values = run([(np.array([1, 8]), np.array([[0.0, 0.0, 0.0], [0.0, 0.0, d]]), None, False)], far)
    assert values[0].tolist() == [0.75, 0.0, 0.0, 0.0, 0.0] and np.all(values[1] == 0)


def test_dimer_off_axis_phase_and_order_of_m():
    config = _dimer_config()
    d, theta, phi = 1.9, 1.1, 2.4
    direction = np.array([math.sin(theta) * math.cos(phi), math.sin(theta) * math.sin(phi), math.cos(theta)])
    values = run([(np.array([1, 8]), np.array([[0.3, 0.2, 0.1], [0.3, 0.2, 0.1] + d * direction]), None, False)],
                 config)
    x = ((0.5 + 2.0) / (0.5 + d)) ** 1.5
    r1 = 1.1 * (x - 0.2) ** 2
    r2 = (0.8 * x - 0.3) * r1
    k = math.sqrt(3 / (8 * math.pi)) * math.sin(theta)
    y11 = -k * complex(math.cos(phi), math.sin(phi))
    y1m1 = k * complex(math.cos(phi), -math.sin(phi))
    a00 = r1 / math.sqrt(4 * math.pi)
    expected = (r2 * y11 + 0.5 * (r2 * y1m1) * a00).real
    assert values[0, 4] == pytest.approx(expected, rel=1e-12)
    # the rotation invariants do not see the direction
    assert values[0, 3] == pytest.approx(sum(
        (-1) ** m * A.complex_harmonics(2, [direction])[0, 6 + m] * A.complex_harmonics(2, [direction])[0, 6 - m]
        for m in range(-2, 3)).real * r1 * r2, rel=1e-12)
    assert values[0, 3] == pytest.approx(r1 * r2 * 5 / (4 * math.pi), rel=1e-12)


# ---------------------------------------------------------------- invariances and layout


@pytest.mark.parametrize("seed", [0, 1])
def test_invariant_payload_under_rotation_inversion_permutation_translation(seed):
    config = A.make_ace_config(seed=seed, max_angular=3, p_right=2, r_inner=0.4)
    for structure in (CLUSTER, CRYSTAL):
        z, pos, cell, periodic = structure
        base = run([structure], config)
        assert np.count_nonzero(base[:, 1:]) > len(z)
        for matrix in (rotation(seed + 3), -rotation(seed + 4)):
            moved = (z, pos @ matrix.T + np.array([0.4, 1.0, -2.0]), None if cell is None else cell @ matrix.T,
                     periodic)
            close(run([moved], config), base)
        perm = np.random.default_rng(seed).permutation(len(z))
        close(run([(z[perm], pos[perm], cell, periodic)], config), base[perm])


def test_supercell_and_batch_independence():
    config = A.make_ace_config(seed=3, rcut=2.9)
    z, pos, cell, _ = CRYSTAL
    small = run([CRYSTAL], config)
    big = run([(np.concatenate([z, z]), np.concatenate([pos, pos + cell[2]]), cell * np.array([1, 1, 2])[:, None],
                True)], config)
    close(big, np.concatenate([small, small]))
    close(run([CLUSTER, CRYSTAL], config), np.concatenate([run([CLUSTER], config), small]), 1e-14)


def test_per_species_columns_and_unconfigured_elements():
    config = A.make_ace_config(seed=4, counts=[6, 3])
    assert config["_cuda_feature_count"] == 6
    z = np.array([1, 8, 6, 8, 1])
    pos = np.array([[0, 0, 0], [1.1, 0.2, 0.1], [0.1, 1.2, 0.3], [-0.8, 0.7, 0.9], [0.5, -0.9, 1.0]], float)
    values = run([(z, pos, None, False)], config)
    assert np.all(values[z == 8][:, 3:] == 0) and np.any(values[z == 8][:, :3] != 0)
    assert np.any(values[z == 1][:, 3:] != 0)
    assert np.all(values[2] == 0)
    keep = z != 6
    close(values[keep], run([(z[keep], pos[keep], None, False)], config), 1e-14)


def test_inner_window_cuts_close_neighbours():
    config = A.make_ace_config(seed=5, p_right=2, r_inner=1.0)
    z = np.array([1, 8, 8])
    near = np.array([[0, 0, 0], [0.3, 0.5, 0.4], [1.4, -0.3, 0.6]])
    moved = near.copy()
    moved[1] = [30.0, 0, 0]  # the close neighbour taken out of range
    with_close = run([(z, near, None, False)], config)
    assert np.any(with_close[0, 1:] != 0)
    close(with_close[0], run([(z, moved, None, False)], config)[0], 1e-14)


def test_default_sizes_and_transform():
    explicit = A.make_ace_config(seed=6, max_angular=2)
    implicit = A.make_ace_config(seed=6, max_angular=2, explicit_sizes=False)
    assert "max_radial" not in implicit["_cuda_payload"] and implicit["N"] == 2
    close(run([CLUSTER], implicit), run([CLUSTER], explicit), 1e-15)
    p = A.read_ace(dict(implicit, N=None))
    assert p.L == 3 and p.n_max == 3
    plain = dict(explicit)
    plain.pop("trans")
    assert (A.read_ace(plain).a, A.read_ace(plain).p) == (1.0, 2.0)
    close(run([CLUSTER], plain), run([CLUSTER], explicit), 1e-15)


# ---------------------------------------------------------------- refusals and empty batches


@pytest.mark.parametrize("case", A.ACE_INVALID_CASES, ids=lambda c: c[0])
def test_refusals(case):
    check, mutate, exc, message = case
    config = A.make_ace_config()
    run([CLUSTER], config)
    mutate(config)
    if exc is None:
        # an accepted edge
        assert np.all(np.isfinite(run([CLUSTER], config)))
        return
    empty = batch_arrays([])
    if check in A.ACE_ENVELOPE_CASES:
        # without atoms the envelope keys are not read
        assert A.ace_reference(*empty, config)["values"].shape == (0, 7)
    with pytest.raises(exc) as raised:
        run([CLUSTER], config)
    assert_refusal(raised.value, exc, message)
    if message == A.ACE_INVALID:
        assert raised.value.check == check


def test_empty_batch_and_labels():
    config = A.make_ace_config()
    result = A.ace_reference(*batch_arrays([]), config)
    assert result["values"].shape == (0, 7) and result["labels"][-1] == "ACE:6"
    named = copy.deepcopy(config)
    named["_cuda_labels"] = [f"f{k}" for k in range(7)]
    assert A.ace_reference(*batch_arrays([CLUSTER]), named)["labels"][0] == "f0"
