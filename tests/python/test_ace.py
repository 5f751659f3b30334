"""Atomic cluster expansion ("ACE") against the independent NumPy evaluation
of ref_ace (brute-force neighbours, scipy's complex harmonics), its
invariants, the per-species column layout, the envelope window and every
refusal."""

import copy

import numpy as np
import pytest

import ref_ace as A
import ref_mtp as R
from batches import batch_arrays
from brute_neighbors import rotated, rotation
from conftest import compute_once, make_batch
from shared_checks import assert_close as close, assert_refusal

CLUSTER = R.random_structure(21, n_atoms=9, numbers=(1, 8), box=3.4)
CRYSTAL = R.random_structure(22, n_atoms=6, numbers=(1, 8), box=3.3, periodic=True)
MIXED = R.random_structure(23, n_atoms=7, numbers=(1, 8, 6), box=3.0)
STRUCTURES = [CLUSTER, CRYSTAL, MIXED]


def compute(module, config, structures=STRUCTURES):
    return compute_once(module, "ACE", config, make_batch(structures))


def reference(config, structures=STRUCTURES):
    return A.ace_reference(*batch_arrays(structures), config)


def single_channel_config(species, max_radial, max_angular, rcut=3.5):
    """One feature per A-basis function, Re A_b alone (coefficient 1, one
    channel), for every (neighbour species, n, l, m) in order; the window is
    off (both exponents 0)."""
    functions = [(s, n, l, m) for s in range(len(species)) for n in range(1, max_radial + 1)
                 for l in range(max_angular + 1) for m in range(-l, l + 1)]
    K = len(functions)
    rng = np.random.default_rng(len(functions))
    payload = {
        "base_species": [f[0] for f in functions], "base_radial": [f[1] for f in functions],
        "base_angular": [f[2] for f in functions], "base_magnetic": [f[3] for f in functions],
        "radial_a": rng.uniform(0.5, 1.5, max_radial), "radial_b": rng.uniform(-1, 1, max_radial),
        "radial_c": rng.uniform(-0.5, 0.5, max_radial),
        "center_feature_offsets": [K * s for s in range(len(species) + 1)],
        "feature_term_offsets": list(range(K * len(species) + 1)),
        "term_channel_offsets": list(range(K * len(species) + 1)),
        "term_channels": list(range(K)) * len(species),
        "term_coefficients": np.ones(K * len(species)),
        "max_radial": max_radial, "max_angular": max_angular,
        "radial_p_right": 0, "radial_p_left": 0, "radial_t_right": 0.0, "radial_t_left": 0.0,
    }
    return {"species": list(species), "rcut": rcut, "_cuda_feature_count": K, "_cuda_payload": payload}, functions


CONFIGS = {
    "default": A.make_ace_config(),
    "inner-window": A.make_ace_config(seed=1, max_angular=3, p_right=2, r_inner=1.0),
    "sizes-from-N": A.make_ace_config(seed=2, explicit_sizes=False, trans_a=0.4, trans_p=1.5, r0=2.0),
    "three-species": A.make_ace_config(species=(8, 1, 6), seed=3, max_radial=2, counts=[3, 6, 2]),
    "degree-20": single_channel_config((1, 8), 1, 20)[0],
    # The sizes on either side of the kernel's smallest instance (16 radial
    # functions, degree 8).
    "radial-16-degree-8": single_channel_config((1,), 16, 8)[0],
    "radial-17": single_channel_config((1, 8), 17, 2)[0],
    "degree-9": single_channel_config((1, 8), 2, 9)[0],
}


@pytest.mark.parametrize("key", CONFIGS)
def test_matches_the_reference(module, key):
    config = CONFIGS[key]
    out = compute(module, config)
    expected = reference(config)
    close(out["values"], expected["values"])
    assert np.count_nonzero(out["values"]) > out["values"].shape[0]
    assert out["labels"] == expected["labels"]
    np.testing.assert_array_equal(out["row_offsets"], make_batch(STRUCTURES).offsets)


def test_rotation_and_inversion_invariance(module):
    config = A.make_ace_config(seed=4, max_angular=3, p_right=2, r_inner=0.4)
    base = compute(module, config, [CLUSTER, CRYSTAL])["values"]
    for matrix in (rotation(5), -rotation(6)):
        moved = [rotated(structure, matrix, 0.7) for structure in (CLUSTER, CRYSTAL)]
        close(compute(module, config, moved)["values"], base, 1e-9)


def test_pair_along_z_has_only_m_zero_harmonics(module):
    config, functions = single_channel_config((1, 8), 2, 6)
    dimer = [([1, 8], [[0.1, 0.2, 0.3], [0.1, 0.2, 1.9]], None, False)]
    values = compute(module, config, dimer)["values"]
    m_zero = np.array([f[3] == 0 for f in functions])
    np.testing.assert_array_equal(values[:, ~m_zero], 0.0)
    assert np.all(values[0, m_zero & (np.array([f[0] for f in functions]) == 1)] != 0.0)
    close(values, reference(config, dimer)["values"])


def test_per_species_columns_leave_trailing_zeros(module):
    config = CONFIGS["three-species"]
    values = compute(module, config, [MIXED])["values"]
    numbers = make_batch([MIXED]).numbers
    counts = {8: 3, 1: 6, 6: 2}
    for z, count in counts.items():
        rows = values[numbers == z]
        assert len(rows)
        np.testing.assert_array_equal(rows[:, count:], 0.0)
        assert np.all(np.any(rows[:, :count] != 0.0, axis=1))
    # an element the configuration lacks gives a zero row and adds nothing
    two = A.make_ace_config(seed=8)
    values = compute(module, two, [MIXED])["values"]
    np.testing.assert_array_equal(values[numbers == 6], 0.0)
    keep = numbers != 6
    z, r, _, _ = MIXED
    close(values[keep], compute(module, two, [(z[keep], r[keep], None, False)])["values"], 1e-12)


def test_envelope_window_cuts_close_neighbours(module):
    config = CONFIGS["inner-window"]
    z = np.array([1, 8, 8])
    near = np.array([[0, 0, 0], [0.3, 0.5, 0.4], [1.4, -0.3, 0.6]])
    far = near.copy()
    far[1] = [30.0, 0, 0]
    with_close = compute(module, config, [(z, near, None, False)])["values"]
    close(with_close[0], compute(module, config, [(z, far, None, False)])["values"][0], 1e-13)
    # with both exponents 0 every pair counts and the envelope is 1
    open_config = copy.deepcopy(config)
    open_config["_cuda_payload"].update(radial_p_right=0, radial_p_left=0)
    opened = compute(module, open_config, [(z, near, None, False)])["values"]
    assert np.any(np.abs(opened[0] - with_close[0]) > 1e-6)
    close(opened, reference(open_config, [(z, near, None, False)])["values"])


def test_empty_batch_needs_no_envelope(module):
    config = copy.deepcopy(CONFIGS["default"])
    for key in ("radial_p_right", "radial_p_left", "radial_t_right", "radial_t_left"):
        del config["_cuda_payload"][key]
    out = compute_once(module, "ACE", config, make_batch([]))
    assert out["values"].shape == (0, 7)


@pytest.mark.parametrize("case", A.ACE_INVALID_CASES, ids=lambda case: case[0])
def test_refusals(module, case):
    check, mutate, exc, message = case
    config = copy.deepcopy(CONFIGS["default"])
    mutate(config)
    if exc is None:
        out = compute(module, config, [CLUSTER])["values"]
        close(out, reference(config, [CLUSTER])["values"])
        # the non-finite values of an accepted row are never read: the rows
        # are those with 0 in their place
        finite = copy.deepcopy(config)
        payload = finite["_cuda_payload"]
        for key in ("radial_a", "radial_b", "radial_c", "term_coefficients", "radial_t_left", "radial_t_right"):
            payload[key] = np.where(np.isfinite(np.asarray(payload[key], float)), payload[key], 0.0)
        np.testing.assert_array_equal(out, compute(module, finite, [CLUSTER])["values"])
        return
    if check in A.ACE_ENVELOPE_CASES:
        assert compute_once(module, "ACE", config, make_batch([]))["values"].shape == (0, 7)
    with pytest.raises(exc) as raised:
        compute(module, config, [CLUSTER])
    assert_refusal(raised.value, exc, message)
