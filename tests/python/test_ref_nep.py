"""Self-checks of the NEP reference (ref_nep): closed forms, the Legendre
addition theorem, invariances, periodic images against replicated cells, the
single-precision error model, and the model-file writer and reader."""

import math
import os

import numpy as np
import pytest
from numpy.polynomial import chebyshev
from scipy.special import eval_legendre

import ref_nep as R
from batches import batch_arrays
from brute_neighbors import rotation as random_rotation


def batch(structures):
    """(numbers, positions, cells, pbc, offsets) from (numbers, positions,
    cell or None) tuples; a cell makes the structure periodic."""
    return batch_arrays([(z, r, cell, cell is not None) for z, r, cell in structures])


def skewed_cell(rng, edge, skew=0.4):
    return np.eye(3) * edge + rng.uniform(-skew, skew, (3, 3))


def mixed_batch(seed=0):
    """A thin triclinic cell (replicated by the device), a wider cell and a
    cluster, two species."""
    rng = np.random.default_rng(seed)
    thin = skewed_cell(rng, 3.2)
    wide = skewed_cell(rng, 8.5)
    return batch([
        ([14, 8, 14], rng.uniform(0, 1, (3, 3)) @ thin, thin),
        ([8, 14] * 5, rng.uniform(0, 1, (10, 3)) @ wide, wide),
        ([14, 14, 8, 8, 14], rng.uniform(0, 4.5, (5, 3)), None),
    ])


def full_params(seed=0, **overrides):
    settings = dict(version=4, species=("Si", "O"), n_max=(5, 4), basis_size=(6, 7), l_max=8,
                    flags=(1, 1, 1, 1, 1, 1), cutoffs=[(4.8, 4.1), (4.2, 3.6)])
    settings.update(overrides)
    return R.make_nep_params(seed, **settings)


def assert_rows(actual, expected, magnitude, rtol=1e-11):
    np.testing.assert_array_less(np.abs(actual - expected), rtol * magnitude + 1e-14)


# ------------------------------------------------------------ closed forms


def test_counts_labels_and_published_constants():
    assert R.descriptor_dimension(4, 4, 4, (1, 1, 0, 0, 0, 0)) == (6, 35)
    assert R.network_size(4, 30, 0, 35, 2) == 2221
    assert R.descriptor_dimension(12, 8, 8, (1,) * 6) == (14, 139)
    assert R.nep_labels(3) == ["nep:q1", "nep:q2", "nep:q3"]
    assert R.nep_labels(0) == []
    # basis at r = rc / 2 with basis size 2
    np.testing.assert_allclose(R.chebyshev_basis([2.5], [5.0], 2)[0], [0.5, 0.125, 0.125],
                               rtol=0, atol=1e-15)
    # polynomials proportional to derivatives of Legendre polynomials
    assert R.Q_TABLE[2, 0] == [-1, 0, 3] and R.Q_TABLE[4, 1] == [0, -3, 0, 7, 0]
    assert R.Q_TABLE[5, 0] == [0, 15, 0, -70, 0, 63]
    assert R.Q_TABLE[5, 3][:3] == [-1, 0, 9]
    assert R.Q_TABLE[8, 0] == [35, 0, -1260, 0, 6930, 0, -12012, 0, 6435]
    for (l, m), ratio in R.Q_RATIO.items():  # c_lm = (2l)! / (2^l l! (l-m)!)
        c = math.factorial(2 * l) / (2 ** l * math.factorial(l) * math.factorial(l - m))
        assert math.isclose(float(ratio) * R.Q_TABLE[l, m][l - m], c, rel_tol=1e-15)
    published = {(1, 0): 0.238732414637843, (1, 1): 0.119366207318922,
                 (2, 0): 0.0994718394324346, (2, 1): 0.596831036594608,
                 (2, 2): 0.149207759148652, (4, 3): 1.56668147106084}
    for key, value in published.items():
        assert math.isclose(R.C3B[key], value, rel_tol=1e-13)
    assert math.isclose(2 * R.C3B[2, 1], 1.19366207318922, rel_tol=1e-13)
    # the monomials of each invariant couple the degrees the invariant names
    for flag, degrees in enumerate(R.FLAG_DEGREES):
        seen = set()
        for indices in R.FLAG_MONOMIALS[flag]:
            seen |= {math.isqrt(i + 1) for i in indices}
        assert seen == set(degrees)


def _components_by_degree(unit, l):
    y = R.angular_components(unit)
    return y[:, l * l - 1:(l + 1) ** 2 - 1]


def test_weighted_components_are_orthonormal_harmonics():
    """C_l0 Y_l0^2 + 2 sum C_lm (Y_lmc^2 + Y_lms^2) = (2l+1)/(4 pi) for every
    unit vector, and the weighted components are orthonormal on the sphere
    (Lebedev-free check: Gauss-Legendre in cos(theta) times a uniform phi grid)."""
    nodes, weights = np.polynomial.legendre.leggauss(20)
    phi = np.arange(40) * 2 * np.pi / 40
    z = np.repeat(nodes, len(phi))
    w = np.repeat(weights, len(phi)) * (2 * np.pi / len(phi))
    rho = np.sqrt(1 - z * z)
    unit = np.stack([rho * np.tile(np.cos(phi), len(nodes)),
                     rho * np.tile(np.sin(phi), len(nodes)), z], axis=1)
    for l in range(1, 9):
        y = _components_by_degree(unit, l)
        scale = np.array([math.sqrt(R.C3B[l, 0])] + [math.sqrt(2 * R.C3B[l, m])
                                                     for m in range(1, l + 1) for _ in (0, 1)])
        normalised = y * scale
        np.testing.assert_allclose((normalised ** 2).sum(axis=1), (2 * l + 1) / (4 * np.pi),
                                   rtol=1e-12)
        gram = normalised.T @ (normalised * w[:, None])
        np.testing.assert_allclose(gram, np.eye(2 * l + 1), atol=1e-12)


def test_columns_follow_basis_sums_and_legendre_addition_theorem():
    """One centre in a cluster: radial columns from numpy's Chebyshev series,
    three-body blocks from (2l+1)/(4 pi) sum_jk g_j g_k P_l(u_j . u_k)."""
    params = full_params(3, flags=(0,) * 6, q_range=(1.0, 1.0),
                         cutoffs=[(5.0, 4.5), (4.4, 3.9)])
    rng = np.random.default_rng(3)
    neighbours = rng.normal(size=(9, 3))
    neighbours *= (rng.uniform(1.0, 4.3, 9) / np.linalg.norm(neighbours, axis=1))[:, None]
    species = rng.choice([14, 8], 9)
    z = np.concatenate([[8], species]).astype(np.int32)
    positions = np.concatenate([np.zeros((1, 3)), neighbours])
    values = R.nep_descriptors(*batch([(z, positions, None)]), params)[0]

    t = params["n_types"]
    pair = np.array([params["type_of_z"][8] * t + params["type_of_z"][int(s)] for s in species])
    r = np.linalg.norm(neighbours, axis=1)

    def basis_series(coefficients, rc, k_max):
        inside = r < rc
        x = 2 * (r / rc - 1) ** 2 - 1
        fc = 0.5 * np.cos(np.pi * r / rc) + 0.5
        out = np.zeros((len(r), coefficients.shape[1]))
        for e in np.nonzero(inside)[0]:
            c = coefficients[pair[e]]  # (n, k)
            for n in range(c.shape[0]):
                # sum_k c_k (T_k + 1) fc / 2
                out[e, n] = (chebyshev.chebval(x[e], c[n]) + c[n].sum()) * fc[e] / 2
        return out

    radial = basis_series(params["radial_coefficients"], params["radial_cutoffs"][pair],
                          params["basis_size_radial"]).sum(axis=0)
    np.testing.assert_allclose(values[:params["n_max_radial"] + 1], radial, rtol=1e-12)

    g = basis_series(params["angular_coefficients"], params["angular_cutoffs"][pair],
                     params["basis_size_angular"])
    unit = neighbours / r[:, None]
    cosines = np.clip(unit @ unit.T, -1, 1)
    start = params["n_max_radial"] + 1
    width = params["n_max_angular"] + 1
    for l in range(1, 9):
        expected = (2 * l + 1) / (4 * np.pi) * np.einsum("jn,kn,jk->n", g, g,
                                                          eval_legendre(l, cosines))
        block = values[start + (l - 1) * width:start + l * width]
        np.testing.assert_allclose(block, expected, rtol=1e-11, atol=1e-13)


# ------------------------------------------------------------- invariances


def test_rotation_reflection_translation_and_unwrapped_positions():
    params = full_params(1)
    z, positions, cells, pbc, offsets = mixed_batch(1)
    reference = R.nep_descriptors(z, positions, cells, pbc, offsets, params)
    magnitude = R.nep_descriptors(z, positions, cells, pbc, offsets, params, magnitude=True)
    assert np.all(np.abs(reference).max(axis=0) > 0)  # every column is exercised
    transforms = [random_rotation(7), np.diag([-1.0, 1.0, 1.0]), -random_rotation(8)]
    for matrix in transforms:
        moved = R.nep_descriptors(z, positions @ matrix.T, cells @ matrix.T, pbc, offsets,
                                  params)
        assert_rows(moved, reference, magnitude)
    shifted = positions + np.array([3.7, -11.2, 0.4])
    assert_rows(R.nep_descriptors(z, shifted, cells, pbc, offsets, params), reference, magnitude)
    # periodic atoms moved by whole lattice vectors (positions left unwrapped)
    rng = np.random.default_rng(2)
    unwrapped = positions.copy()
    for s in range(2):
        a, b = offsets[s], offsets[s + 1]
        unwrapped[a:b] += rng.integers(-3, 4, (b - a, 3)) @ cells[s]
    assert_rows(R.nep_descriptors(z, unwrapped, cells, pbc, offsets, params), reference,
                magnitude)


def test_each_flag_invariant_is_rotation_invariant_and_needs_its_degrees():
    rng = np.random.default_rng(4)
    positions = rng.uniform(-2.5, 2.5, (8, 3))
    z = np.array([14, 8, 8, 14, 8, 14, 14, 8], np.int32)
    b = batch([(z, positions, None)])
    rotation = random_rotation(3)
    for flag in range(6):
        flags = [0] * 6
        flags[flag] = 1
        params = full_params(flag, flags=flags, l_max=4)
        values = R.nep_descriptors(*b, params)
        magnitude = R.nep_descriptors(*b, params, magnitude=True)
        block = slice(params["dim"] - params["n_max_angular"] - 1, params["dim"])
        assert np.abs(values[:, block]).max() > 1e-6
        rotated = R.nep_descriptors(b[0], positions @ rotation.T, *b[2:], params)
        assert_rows(rotated, values, magnitude)
        # with l_max below the invariant's top degree its block changes, and
        # with no summed degree at all it is zero
        top = max(R.FLAG_DEGREES[flag])
        lower = full_params(flag, flags=flags, l_max=top - 1)
        low_values = R.nep_descriptors(*b, lower)[:, lower["dim"] - lower["n_max_angular"] - 1:]
        assert not np.allclose(low_values, values[:, block])
        zero = full_params(flag, flags=flags, l_max=0)
        assert zero["dim"] == zero["n_max_radial"] + 1 + zero["n_max_angular"] + 1
        np.testing.assert_array_equal(R.nep_descriptors(*b, zero)[:, zero["n_max_radial"] + 1:],
                                      0.0)


def test_permutation_of_atoms_and_structures():
    params = full_params(5)
    z, positions, cells, pbc, offsets = mixed_batch(5)
    reference = R.nep_descriptors(z, positions, cells, pbc, offsets, params)
    rng = np.random.default_rng(5)
    order = np.concatenate([offsets[s] + rng.permutation(offsets[s + 1] - offsets[s])
                            for s in range(3)])
    permuted = R.nep_descriptors(z[order], positions[order], cells, pbc, offsets, params)
    np.testing.assert_allclose(permuted, reference[order], rtol=1e-12, atol=1e-12)
    # structures in reverse order
    parts = [slice(offsets[s], offsets[s + 1]) for s in (2, 1, 0)]
    rev = R.nep_descriptors(np.concatenate([z[p] for p in parts]),
                            np.concatenate([positions[p] for p in parts]), cells[::-1],
                            pbc[::-1], np.array([0, 5, 15, 18]), params)
    np.testing.assert_allclose(rev, np.concatenate([reference[p] for p in parts]),
                               rtol=1e-12, atol=1e-12)


def test_supercell_rows_repeat_the_cell_rows():
    params = full_params(6)
    rng = np.random.default_rng(6)
    cell = skewed_cell(rng, 3.6)
    fractional = rng.uniform(0, 1, (4, 3))
    z = np.array([14, 8, 8, 14], np.int32)
    small = R.nep_descriptors(*batch([(z, fractional @ cell, cell)]), params)
    counts = (2, 1, 3)
    images = [(a, b, c) for a in range(counts[0]) for b in range(counts[1])
              for c in range(counts[2])]
    big_positions = np.concatenate([(fractional + image) @ cell for image in images])
    big_cell = cell * np.array(counts, float)[:, None]
    big = R.nep_descriptors(*batch([(np.tile(z, len(images)), big_positions, big_cell)]), params)
    magnitude = R.nep_descriptors(*batch([(z, fractional @ cell, cell)]), params, magnitude=True)
    assert_rows(big, np.tile(small, (len(images), 1)), np.tile(magnitude, (len(images), 1)))


# ------------------------------------------------ periodic images vs replicas


def test_replication_layout_and_counts():
    assert R.nep_image_counts(np.eye(3) * 10, 5.0) == (1, 1, 1)
    assert R.nep_image_counts(np.eye(3) * 10, 5.1) == (2, 2, 2)
    with pytest.raises(ValueError, match="^cannot expand a singular periodic NEP cell$"):
        R.nep_image_counts(np.diag([1.0, 0.0, 1.0]), 5.0)
    # first structure 2 atoms with counts (2, 1, 1), then a 3-atom cluster
    cell = np.diag([4.0, 20.0, 20.0])
    z, positions, cells, pbc, offsets = batch([([1, 2], [[0.5, 1, 1], [1.5, 2, 2]], cell),
                                               ([3, 4, 5], np.zeros((3, 3)), None)])
    out = R.replicate_batch(z, positions, cells, pbc, offsets, 3.0)
    rz, rpos, rcells, _, roff, mapping, strides, replicas, replicated = out
    assert replicated
    np.testing.assert_array_equal(roff, [0, 4, 7])
    np.testing.assert_array_equal(mapping, [0, 1, 4, 5, 6])
    np.testing.assert_array_equal(strides, [2, 2, 3, 3, 3])
    np.testing.assert_array_equal(replicas, [2, 2, 1, 1, 1])
    np.testing.assert_array_equal(rz, [1, 2, 1, 2, 3, 4, 5])
    np.testing.assert_allclose(rpos[2:4], positions[:2] + [4.0, 0, 0])
    np.testing.assert_allclose(rcells[0], np.diag([8.0, 20.0, 20.0]))


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_replicated_minimum_images_average_to_the_periodic_rows(seed):
    """Replicating thin cells until each is twice the cutoff wide, pairing by
    minimum image and averaging the replicas gives the rows of the true
    periodic neighbour list (all images within the cutoff)."""
    params = full_params(seed, cutoffs=[(5.0, 4.4), (4.6, 3.8)])
    rng = np.random.default_rng(seed)
    one = skewed_cell(rng, 2.7, 0.6)
    structures = [([14], [[0.3, 0.2, 0.1]], one)] + [
        (rng.choice([14, 8], n), rng.uniform(0, 1, (n, 3)) @ cell, cell)
        for n, cell in ((3, skewed_cell(rng, 3.4, 0.8)), (6, skewed_cell(rng, 10.5)))]
    structures.append(([8, 14, 8], rng.uniform(0, 3.5, (3, 3)), None))
    b = batch(structures)
    periodic = R.nep_descriptors(*b, params)
    magnitude = R.nep_descriptors(*b, params, magnitude=True)
    assert np.abs(periodic[0]).max() > 0  # the lone atom sees its own images
    assert_rows(R.nep_replicated_descriptors(*b, params), periodic, magnitude, rtol=1e-12)
    tolerance = R.nep_tolerance(*b, params)
    R.assert_nep_close(R.nep_replicated_descriptors(*b, params, precision="float32"), periodic,
                       tolerance)


# ------------------------------------------------------ single precision


def test_float32_mode_stays_within_the_tolerance_that_still_sees_faults():
    params = R.make_nep_params(9, species=("Si", "O", "C"), n_max=(12, 8), basis_size=(16, 16),
                               l_max=8, flags=(1,) * 6,
                               cutoffs=[(5.5, 4.5), (5.0, 4.0), (4.5, 3.5)])
    rng = np.random.default_rng(9)
    cell = skewed_cell(rng, 7.0)
    diamond = np.array([[0, 0, 0], [0, .5, .5], [.5, 0, .5], [.5, .5, 0]])
    diamond = np.concatenate([diamond, diamond + 0.25])
    b = batch([(rng.choice([14, 8, 6], 30), rng.uniform(0, 1, (30, 3)) @ cell, cell),
               ([14] * 8, diamond * 5.43, np.eye(3) * 5.43)])
    reference = R.nep_descriptors(*b, params)
    tolerance = R.nep_tolerance(*b, params)
    # symmetric sites: exact zeros in double that float32 only approximates
    assert np.any(np.abs(reference[30:]) < 1e-12)
    R.assert_nep_close(R.nep_descriptors(*b, params, precision="float32"), reference, tolerance)
    # typical faults are caught: the pair index taken neighbour-first, one
    # coefficient off by one percent
    t = params["n_types"]
    swapped = np.arange(t * t).reshape(t, t).T.reshape(-1)
    for key, change in (("radial_coefficients", "swap"), ("angular_coefficients", "swap"),
                        ("radial_coefficients", "scale"), ("angular_coefficients", "scale")):
        wrong = dict(params)
        wrong[key] = params[key][swapped] if change == "swap" else params[key].copy()
        if change == "scale":
            wrong[key][4, 1, 3] *= 1.01
        with pytest.raises(AssertionError):
            R.assert_nep_close(R.nep_descriptors(*b, wrong, precision="float32"), reference,
                               tolerance)


# ---------------------------------------------------------------- edge cases


def test_edge_cases():
    params = full_params(2, cutoffs=[(4.0, 5.0), (4.0, 5.0)])
    # isolated atom and an empty batch
    values = R.nep_descriptors(*batch([([14, 8], [[0, 0, 0], [9, 0, 0]], None)]), params)
    np.testing.assert_array_equal(values, 0.0)
    empty = (np.zeros(0, np.int32), np.zeros((0, 3)), np.zeros((1, 3, 3)),
             np.zeros((1, 3), np.int32), np.array([0, 0]))
    assert R.nep_descriptors(*empty, params).shape == (0, params["dim"])
    # a neighbour at the radial cutoff adds nothing there but counts for the
    # larger angular cutoff; a coincident atom adds nothing at all
    at_cut = R.nep_descriptors(*batch([([14, 8], [[0, 0, 0], [4.0, 0, 0]], None)]), params)
    assert np.all(at_cut[:, :params["n_max_radial"] + 1] == 0)
    assert np.abs(at_cut[:, params["n_max_radial"] + 1:]).max() > 0
    coincident = R.nep_descriptors(*batch([([14, 8], [[1, 1, 1], [1, 1, 1]], None)]), params)
    np.testing.assert_array_equal(coincident, 0.0)
    # the first atom whose element the model lacks
    with pytest.raises(ValueError, match="^structure contains an element not present in the "
                                         "NEP model: 79$"):
        R.nep_descriptors(*batch([([14, 79, 1], np.zeros((3, 3)), None)]), params)
    # a species listed twice maps to its first type
    twice = R.make_nep_params(4, species=("O", "Si", "O"))
    assert twice["type_of_z"] == {8: 0, 14: 1}
    # l_max 1 with flag 0: the block reads degree 2 only, so it is zero
    p = full_params(2, l_max=1, flags=(1, 0, 0, 0, 0, 0))
    rng = np.random.default_rng(1)
    v = R.nep_descriptors(*batch([([14] * 5, rng.uniform(0, 3, (5, 3)), None)]), p)
    width = p["n_max_angular"] + 1
    assert np.abs(v[:, p["dim"] - 2 * width:p["dim"] - width]).max() > 0
    np.testing.assert_array_equal(v[:, p["dim"] - width:], 0.0)


# ------------------------------------------------------------ writer, reader


@pytest.mark.parametrize("header", R.ACCEPTED_HEADERS)
def test_every_header_form_round_trips(tmp_path, header):
    version = int(header[3])
    zbl = header.endswith("_zbl")
    two_layers = version == 4 and zbl
    params = R.make_nep_params(version, version=version, zbl=zbl, species=("Si", "O", "C"),
                               ann=(5, 3) if two_layers else (5, 0), extra_values=3,
                               cutoffs=[(5.0, 4.0), (4.5, 3.5), (5.5, 4.0)] if zbl else None)
    for layout in ({}, {"values_per_line": 7, "comments": True, "crlf": True,
                        "blank_lines": True}):
        path = R.write_nep_model(tmp_path / "model.txt", params, **layout)
        read = R.read_nep_model(path)
        assert read["header"] == header and read["zbl"] == zbl
        for key in ("version", "species", "atomic_numbers", "n_max_radial", "n_max_angular",
                    "basis_size_radial", "basis_size_angular", "l_max", "flags", "num_L", "dim",
                    "H1", "H2", "rc_radial_max", "rc_angular_max", "type_of_z", "cutoff_form"):
            assert read[key] == params[key], key
        for key in ("network", "radial_coefficients", "angular_coefficients", "q_scalers",
                    "radial_cutoffs", "angular_cutoffs", "extra"):
            np.testing.assert_array_equal(read[key], params[key])
        b = mixed_batch(version)
        np.testing.assert_array_equal(R.nep_reference(*b, {"model_path": path})["values"],
                                      R.nep_descriptors(*b, params))


def test_reader_grammar_details(tmp_path):
    params = R.make_nep_params(0, species=("Si", "O"), n_max=(4, 4), basis_size=(3, 3), l_max=4,
                               ann=(30, 0), flags=(1, 1))
    text = R.nep_model_text(params)
    assert params["dim"] == 35 and len(params["network"]) == 2221
    lines = text.split("\n")
    # a zbl record may follow any accepted header; "_zbl" needs none
    with_zbl = R.parse_nep_model("\n".join(lines[:1] + ["zbl 0.5 1.0 extra"] + lines[1:]))
    assert with_zbl["zbl"]
    np.testing.assert_array_equal(with_zbl["q_scalers"], params["q_scalers"])
    assert R.parse_nep_model("nep4_zbl" + text[4:])["dim"] == 35
    # flags: any nonzero token enables, missing tokens disable, extra ones are ignored
    for tokens, flags in ((["2", "1"], (1, 1, 0, 0, 0, 0)), (["0", "0", "1"], (0, 0, 1, 0, 0, 0)),
                          (["0", "-3", "0", "0", "0", "7", "9", "x"], (0, 1, 0, 0, 0, 1))):
        parsed = R.parse_nep_model("\n".join(lines[:4] + [" ".join(["l_max", "4"] + tokens)]
                                             + lines[5:] + ["0"] * 200))
        assert parsed["flags"] == tuple(bool(f) for f in flags)
    # five cutoff tokens mean one pair for every type, also for one type
    one = R.make_nep_params(1, species=("O",), cutoffs=[(4.0, 3.0)], cutoff_form="per_type")
    assert R.parse_nep_model(R.nep_model_text(one))["cutoff_form"] == "global"
    per_type = R.make_nep_params(1, species=("O", "H"), cutoffs=[(4.0, 3.0), (5.0, 2.0)])
    read = R.parse_nep_model(R.nep_model_text(per_type))
    np.testing.assert_array_equal(read["radial_cutoffs"], [4.0, 4.5, 4.5, 5.0])
    np.testing.assert_array_equal(read["angular_cutoffs"], [3.0, 2.5, 2.5, 2.0])
    # tokens: signs and leading zeros in integers; hexadecimal doubles
    assert R.parse_int_token("+007", "x") == 7 and R.parse_int_token("-0", "x") == 0
    assert R.parse_double_token("0x1p-2", "x") == 0.25
    for bad in ("", "1e", "1_0", "1,5", "0x", "nan", "infinity", "1e-320"):
        with pytest.raises(ValueError, match="^invalid x: "):
            R.parse_double_token(bad, "x")


@pytest.mark.parametrize("label, text, error, message", R.reader_error_cases(),
                         ids=[c[0] for c in R.reader_error_cases()])
def test_reader_error_table(tmp_path, label, text, error, message):
    path = tmp_path / "model.txt"
    path.write_text(text)
    with pytest.raises(error) as raised:
        R.read_nep_model(path)
    assert type(raised.value) is error and str(raised.value) == message


def test_reader_error_table_covers_every_message():
    raised = {message for _, _, _, message in R.reader_error_cases()}
    for message in set(R.READER_MESSAGES) - set(R.UNREACHABLE_MESSAGES):
        assert any(m.startswith(message) for m in raised), message


def test_only_regular_files_open(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    for path in (tmp_path / "missing.txt", tmp_path, fifo, "/dev/zero"):
        with pytest.raises(RuntimeError) as raised:
            R.read_nep_model(path)
        assert str(raised.value) == f"could not open NEP model: {path}"
