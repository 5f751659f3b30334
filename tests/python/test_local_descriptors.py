"""SphericalExpansion, SoapRadialSpectrum and SoapPowerSpectrum: physical
invariants, agreement between the three names, layout, labels and errors."""

import math

import numpy as np
import pytest

from brute_neighbors import rotation
from conftest import compute, launch_log, make_batch
from references import power_spectrum_block

NAMES = ("SphericalExpansion", "SoapRadialSpectrum", "SoapPowerSpectrum")
SMALL = dict(species=[1, 8, 14], max_radial=4, max_angular=5, cutoff=4.0, density_width=0.4)


def values(module, name, structures, **config):
    return compute(module, name, make_batch(structures), **config)["values"]


def molecule(rng, count=6):
    numbers = rng.choice([1, 8, 14], size=count)
    positions = rng.uniform(-1.6, 1.6, size=(count, 3))
    return numbers, positions, None, False


def crystal(rng):
    cell = np.diag([3.3, 3.6, 3.9]) + rng.uniform(-0.4, 0.4, size=(3, 3))
    fractional = rng.uniform(0, 1, size=(4, 3))
    return rng.choice([1, 8, 14], size=4), fractional @ cell, cell, True


def assert_close(actual, expected, tolerance=1e-10):
    """Each row within tolerance times its largest magnitude."""
    actual = np.asarray(actual)
    expected = np.asarray(expected)
    assert actual.shape == expected.shape
    scale = np.maximum(np.abs(expected).max(axis=1, keepdims=True), 1e-300)
    assert np.all(np.abs(actual - expected) <= tolerance * scale), np.max(np.abs(actual - expected) / scale)


def split_expansion(row, S, nr, L):
    """c[centre-block][s][n][lm] from one SphericalExpansion row."""
    blocks = row.reshape(S, S, (L + 1) ** 2 * nr)
    out = np.zeros((S, S, nr, (L + 1) ** 2))
    for c in range(S):
        for s in range(S):
            block = blocks[c, s]
            for l in range(L + 1):
                part = block[l * l * nr:(l + 1) ** 2 * nr].reshape(2 * l + 1, nr)
                out[c, s, :, l * l:(l + 1) ** 2] = part.T
    return out


# ----------------------------------------------------------------- invariants


@pytest.mark.parametrize("seed", [0, 1])
def test_rotation_keeps_spectra_and_per_l_norms(module, seed):
    rng = np.random.default_rng(seed)
    mol = molecule(rng)
    cry = crystal(rng)
    q = rotation(rng)
    rotated = [
        (mol[0], mol[1] @ q.T, None, False),
        (cry[0], cry[1] @ q.T, cry[2] @ q.T, True),
    ]
    for name in ("SoapRadialSpectrum", "SoapPowerSpectrum"):
        assert_close(values(module, name, rotated, **SMALL), values(module, name, [mol, cry], **SMALL))
    S, nr, L = 3, SMALL["max_radial"] + 1, SMALL["max_angular"]
    before = values(module, "SphericalExpansion", [mol, cry], **SMALL)
    after = values(module, "SphericalExpansion", rotated, **SMALL)
    for row_before, row_after in zip(before, after):
        c0 = split_expansion(row_before, S, nr, L)
        c1 = split_expansion(row_after, S, nr, L)
        scale = np.abs(c0).max() ** 2
        for l in range(L + 1):
            lm = slice(l * l, (l + 1) ** 2)
            norms0 = np.sum(c0[..., lm] ** 2, axis=-1)
            norms1 = np.sum(c1[..., lm] ** 2, axis=-1)
            np.testing.assert_allclose(norms1, norms0, rtol=0, atol=1e-10 * scale)
        # l = 1 coefficients rotate as the vector (y, z, x).
        order = [2, 0, 1]
        vec0 = c0[..., 1:4][..., order]
        vec1 = c1[..., 1:4][..., order]
        np.testing.assert_allclose(vec1, vec0 @ q.T, rtol=0, atol=1e-10 * math.sqrt(scale))


def test_translation_and_permutation(module):
    rng = np.random.default_rng(7)
    mol = molecule(rng)
    cry = crystal(rng)
    shift = np.array([3.7, -12.1, 0.45])
    moved = [(mol[0], mol[1] + shift, None, False), (cry[0], cry[1] + shift, cry[2], True)]
    order_m = rng.permutation(len(mol[0]))
    order_c = rng.permutation(len(cry[0]))
    permuted = [(mol[0][order_m], mol[1][order_m], None, False), (cry[0][order_c], cry[1][order_c], cry[2], True)]
    for name in NAMES:
        reference = values(module, name, [mol, cry], **SMALL)
        assert_close(values(module, name, moved, **SMALL), reference)
        rows = np.concatenate([order_m, len(order_m) + order_c])
        assert_close(values(module, name, permuted, **SMALL), reference[rows])


def test_supercell_and_lattice_shifts_keep_every_row(module):
    rng = np.random.default_rng(3)
    numbers, positions, cell, _ = crystal(rng)
    supercell = np.vstack([cell[0] * 2, cell[1], cell[2]])
    big_positions = np.vstack([positions, positions + cell[0]])
    big_numbers = np.concatenate([numbers, numbers])
    # One atom moved by lattice vectors: same structure, other pair order and
    # rounding of the pair vectors.
    shifted = positions.copy()
    shifted[1] += 2 * cell[0] - cell[2]
    for name in NAMES:
        reference = values(module, name, [(numbers, positions, cell, True)], **SMALL)
        supercell_rows = values(module, name, [(big_numbers, big_positions, supercell, True)], **SMALL)
        assert_close(supercell_rows, np.vstack([reference, reference]))
        assert_close(values(module, name, [(numbers, shifted, cell, True)], **SMALL), reference)


def test_batch_rows_equal_single_structure_rows(module):
    rng = np.random.default_rng(11)
    structures = [molecule(rng, 3), crystal(rng), molecule(rng, 5)]
    for name in NAMES:
        together = values(module, name, structures, **SMALL)
        separate = np.vstack([values(module, name, [s], **SMALL) for s in structures])
        np.testing.assert_array_equal(together, separate)


def test_continuity_at_the_cutoff(module):
    rc = SMALL["cutoff"]

    def dimer(distance):
        return values(module, "SphericalExpansion", [([8, 1], [[0, 0, 0], [0, 0, distance]], None, False)], **SMALL)

    isolated = dimer(50.0)
    scale = np.abs(isolated).max()
    gaps = [np.abs(dimer(rc - gap) - isolated).max() / scale for gap in (1e-2, 1e-3, 1e-4, 1e-5)]
    # The switch closes quadratically: each tenfold step shrinks the gap a hundredfold.
    assert gaps[0] < 1e-2
    for wider, narrower in zip(gaps, gaps[1:]):
        assert narrower < wider / 50
    # At the cutoff the neighbour is listed (inclusive) with weight 0; beyond it, not at all.
    np.testing.assert_array_equal(dimer(rc), isolated)
    np.testing.assert_array_equal(dimer(rc + 1e-9), isolated)


# ------------------------------------------------------ the three names agree


def test_radial_and_power_spectra_follow_from_the_expansion(module):
    rng = np.random.default_rng(5)
    structures = [molecule(rng), crystal(rng)]
    S, nr, L = 3, SMALL["max_radial"] + 1, SMALL["max_angular"]
    expansion = values(module, "SphericalExpansion", structures, **SMALL)
    radial = values(module, "SoapRadialSpectrum", structures, **SMALL)
    power = values(module, "SoapPowerSpectrum", structures, **SMALL)
    numbers = np.concatenate([s[0] for s in structures])
    for atom, row in enumerate(expansion):
        c = split_expansion(row, S, nr, L)
        centre = SMALL["species"].index(numbers[atom])
        expected_radial = np.zeros((S, S * nr))
        expected_radial[centre] = c[centre][:, :, 0].reshape(-1)
        block = power_spectrum_block(c[centre], L)
        expected_power = np.zeros((S, len(block)))
        expected_power[centre] = block
        assert_close(radial[atom][None], expected_radial.reshape(1, -1), 1e-14)
        assert_close(power[atom][None], expected_power.reshape(1, -1), 1e-12)
        # Only the centre's block is filled.
        others = [b for b in range(S) if b != centre]
        assert not np.any(row.reshape(S, -1)[others])


# --------------------------------------------------- layout, labels, edge cases


def test_counts_labels_and_result_form(module):
    batch = make_batch([([8, 1, 1], [[0, 0, 0], [0.9, 0, 0], [0, 0.9, 0]], None, False)])
    for name, count in zip(NAMES, (700, 28, 1470)):
        backend = module.CudaBackend(name, {"species": [1, 8], "execution": {"num_threads": 3}})
        try:
            assert backend.feature_count == count
            out = backend.compute(batch)
        finally:
            backend.close()
        assert list(out) == ["values", "level", "row_offsets", "labels", "metadata"]
        assert out["values"].shape == (3, count)
        assert out["level"] == "atom"
        np.testing.assert_array_equal(out["row_offsets"], [0, 3])
        assert out["labels"] == [f"{name}:{i}" for i in range(count)]
        assert out["metadata"] == {"descriptor": name, "backend": "orbelix-cuda",
                                   "execution": {"device": "cuda", "num_threads": 3}}


def test_configuration_change_between_calls(module):
    config = {"species": [1, 8]}
    backend = module.CudaBackend("SphericalExpansion", config)
    batch = make_batch([([8, 1], [[0, 0, 0], [0.9, 0, 0]], None, False)])
    assert backend.compute(batch)["values"].shape == (2, 700)
    config["species"] = [1, 8, 6]
    out = backend.compute(batch)
    assert out["values"].shape == (2, 9 * 7 * 25)
    assert len(out["labels"]) == 9 * 7 * 25
    assert backend.feature_count == 700
    backend.close()


def test_empty_batches_and_atoms_without_neighbours(module):
    for name in NAMES:
        out = compute(module, name, make_batch([]), species=[1, 8])
        assert out["values"].shape[0] == 0
        out = compute(module, name, make_batch([([], [], None, False), ([], [], None, False)]), species=[1, 8])
        assert out["values"].shape[0] == 0
        np.testing.assert_array_equal(out["row_offsets"], [0, 0, 0])
    # Far-apart atoms see only themselves: every row equals the lone atom's,
    # with l > 0 zero; an unlisted element (Fe) keeps a zero row and adds
    # nothing to its neighbours.
    far = [([8, 8, 1], [[0, 0, 0], [20, 0, 0], [0, 30, 0]], None, False)]
    lone = values(module, "SphericalExpansion", [([8], [[5, 5, 5]], None, False)], **SMALL)
    rows = values(module, "SphericalExpansion", far, **SMALL)
    np.testing.assert_array_equal(rows[0], lone[0])
    np.testing.assert_array_equal(rows[1], lone[0])
    S, nr, L = 3, SMALL["max_radial"] + 1, SMALL["max_angular"]
    c = split_expansion(lone[0], S, nr, L)
    assert np.all(c[1, 1, :, 0] != 0) and not np.any(c[1, 1, :, 1:]) and not np.any(c[[0, 2]])
    with_iron = values(module, "SphericalExpansion", [([8, 26], [[5, 5, 5], [5, 5, 6.2]], None, False)], **SMALL)
    np.testing.assert_array_equal(with_iron[0], lone[0])
    assert not np.any(with_iron[1])


@pytest.mark.parametrize("max_angular", [0, 31])
def test_extreme_angular_orders(module, max_angular):
    rng = np.random.default_rng(2)
    structures = [molecule(rng, 4)]
    config = dict(SMALL, max_angular=max_angular, max_radial=2)
    S, nr, L = 3, 3, max_angular
    expansion = values(module, "SphericalExpansion", structures, **config)
    power = values(module, "SoapPowerSpectrum", structures, **config)
    radial = values(module, "SoapRadialSpectrum", structures, **config)
    assert expansion.shape == (4, S * S * nr * (L + 1) ** 2)
    assert power.shape == (4, S * 6 * (L + 1) * nr * nr)
    assert np.all(np.isfinite(expansion)) and np.all(np.isfinite(power))
    # The radial spectrum only needs l = 0 and agrees whatever max_angular is.
    np.testing.assert_array_equal(radial, values(module, "SoapRadialSpectrum", structures, **dict(config, max_angular=3)))
    # Rotation invariance of the power spectrum up to l = 31.
    q = rotation(rng)
    rotated = [(structures[0][0], structures[0][1] @ q.T, None, False)]
    assert_close(values(module, "SoapPowerSpectrum", rotated, **config), power)


def test_control_protocol(module):
    class Control:
        def __init__(self, cancel_after=None):
            self.calls = []
            self.cancel_after = cancel_after

        def reset(self, total):
            self.calls.append(("reset", total))

        def cancelled(self):
            self.calls.append("cancelled")
            return self.cancel_after is not None and self.calls.count("cancelled") > self.cancel_after

        def mark_completed(self):
            self.calls.append("done")

    batch = make_batch([([8], [[0, 0, 0]], None, False)] * 3)
    control = Control()
    compute(module, "SoapPowerSpectrum", batch, control, species=[8])
    assert control.calls == [("reset", 3), "cancelled", "cancelled", "cancelled", "done", "done", "done"]
    for after in (1, 2):
        control = Control(cancel_after=after)
        with pytest.raises(RuntimeError, match="^descriptor computation cancelled$"):
            compute(module, "SoapPowerSpectrum", batch, control, species=[8])
        assert "done" not in control.calls


# ------------------------------------------------------------------- errors

ONE_ATOM = [([8], [[0, 0, 0]], None, False)]


@pytest.mark.parametrize(
    "config, message",
    [
        (dict(species=[]), "species must not be empty"),
        (dict(species=None), "species must not be empty"),
        (dict(species=[], cutoff=float("nan")), "invalid local descriptor descriptor parameters"),
        (dict(species=[8], density_width=0.0), "invalid local descriptor descriptor parameters"),
        (dict(species=[8], cutoff=float("inf")), "invalid local descriptor descriptor parameters"),
        (dict(species=[8], max_angular=-1), "invalid local descriptor descriptor parameters"),
        (dict(species=[8], max_radial=-1), "invalid local descriptor descriptor parameters"),
        (dict(species=[8], max_angular=32), "CUDA local descriptors support max_angular up to 31"),
        (dict(species=[8], max_radial=99), "radial overlap matrix is singular, lower max_radial"),
        (dict(species=[8], max_radial=171), "local descriptor radial basis is numerically singular"),
        # Widths and cutoffs whose terms leave the double range.
        (dict(species=[8], density_width=1e-170), "local descriptor radial basis is numerically singular"),
        (dict(species=[8], cutoff=1e200), "local descriptor radial basis is numerically singular"),
    ],
)
def test_parameter_errors(module, config, message):
    batch = make_batch(ONE_ATOM)
    for name in NAMES:
        # The backend is built with a valid configuration (construction checks
        # orders and species itself); each call reads the dictionary again.
        live = {"species": [8]}
        backend = module.CudaBackend(name, live)
        try:
            live.update(config)
            with pytest.raises(ValueError, match=f"^{message}$"):
                backend.compute(batch)
            # The backend stays usable once the configuration is fixed.
            live.clear()
            live["species"] = [8]
            assert backend.compute(batch)["values"].shape[0] == 1
        finally:
            backend.close()


def test_configuration_values_of_the_wrong_type(module):
    config = {"species": [8]}
    backend = module.CudaBackend("SoapPowerSpectrum", config)
    try:
        for key, value in (("max_radial", 2.0), ("cutoff", "6"), ("species", "O")):
            config.clear()
            config.update({"species": [8], key: value})
            with pytest.raises(RuntimeError):
                backend.compute(make_batch(ONE_ATOM))
    finally:
        backend.close()


def test_non_finite_features_are_never_returned(module):
    # A width this small overflows the radial integral of a neighbour at 1.
    config = {"species": [8, 1], "density_width": 1e-150}
    batch = make_batch([([8, 1], [[0, 0, 0], [0, 0, 1.0]], None, False)])
    for name in NAMES:
        with pytest.raises(RuntimeError, match="^CUDA local descriptors produced non-finite values$"):
            compute(module, name, batch, **config)


@pytest.mark.parametrize("name, config, message", [
    # Orders whose product wrapped the feature count to 0 or a negative number.
    ("SphericalExpansion", {"species": [1, 2, 3], "max_radial": 199999999, "max_angular": 99999},
     "CUDA local descriptor sizes exceed int32 capacity"),
    ("SoapPowerSpectrum", {"species": [1], "max_radial": 2**31 - 1}, "CUDA local descriptor sizes exceed int32 capacity"),
    # 150 species: 4.2e8 columns fit int32, but their labels alone would take gigabytes.
    ("SoapPowerSpectrum", {"species": list(range(1, 151))},
     "SoapPowerSpectrum CUDA feature count 416193750 exceeds the limit of 16777216 columns"),
])
def test_feature_counts_are_checked_when_the_backend_is_built(module, name, config, message):
    with pytest.raises(MemoryError, match=f"^{message}$"):
        module.CudaBackend(name, config)


def test_sizes_beyond_int32_are_refused(module):
    # 50,000 species: S * S features per atom exceed the int32 range, refused
    # when the backend is built, before any device work or label.
    species = list(range(1, 50001))
    with pytest.raises(MemoryError, match="^CUDA local descriptor sizes exceed int32 capacity$"):
        module.CudaBackend("SoapRadialSpectrum", {"species": species, "max_radial": 0})
    assert isinstance(module.CudaOutOfMemory("x"), MemoryError)


LOCAL_KERNELS = ("compute_edge_basis", "compute_coefficients", "assemble_features")


def test_launches_and_their_failures(module, standin):
    batch = make_batch([([8, 1, 1], [[0, 0, 0], [0.9, 0, 0], [0, 0.9, 0]], None, False)])
    config = {"species": [1, 8]}
    backend = module.CudaBackend("SoapPowerSpectrum", config)
    try:
        standin.cudahost_launch_log_enable(1)
        expected = backend.compute(batch)["values"]
        log = launch_log(standin)
        local = [(i, entry) for i, entry in enumerate(log) if any(k in entry[0] for k in LOCAL_KERNELS)]
        # 9 edges (self pairs included), one coefficient thread per (atom, species, n): 3 * 2 * 7, one
        # feature thread per run of 7 features of a centre block: 3 * 735 / 7; 128 threads per block.
        assert [(name.strip("()").split("<")[0], grid, block) for _, (name, grid, block) in local] == [
            ("compute_edge_basis", 1, 128), ("compute_coefficients", 1, 128), ("assemble_features", 3, 128)]
        phrases = ["CUDA edge basis kernel launch failed", "CUDA spherical coefficient kernel launch failed",
                   "CUDA local descriptor kernel launch failed"]
        for (index, _), phrase in zip(local, phrases):
            standin.cudahost_reset_hooks()
            standin.cudahost_fail_call(b"launch", index + 1, 719)
            with pytest.raises(RuntimeError, match=f"^{phrase}: "):
                backend.compute(batch)
            np.testing.assert_array_equal(backend.compute(batch)["values"], expected)
        # No local kernel runs for a batch without atoms.
        standin.cudahost_reset_hooks()
        standin.cudahost_launch_log_enable(1)
        assert backend.compute(make_batch([]))["values"].shape == (0, 1470)
        assert not [entry for entry in launch_log(standin) if any(k in entry[0] for k in LOCAL_KERNELS)]
    finally:
        backend.close()
