"""NEP descriptors through the module: rows against the NumPy reference
(ref_nep) for every accepted model form, the three-body blocks against the
Legendre addition theorem, physical invariants and replicated small cells,
the reader's and the device model's errors, the model cache, and the
protocol of element checks and empty batches. Model files are written by the
reference's writer."""

import os
import pathlib
import shutil

import numpy as np
import pytest
from numpy.polynomial import chebyshev
from scipy.special import eval_legendre

import ref_nep as R
from batches import arrays
from brute_neighbors import rotation as random_rotation
from conftest import Batch, RecordingControl, compute_once, device_state, make_batch


def write_model(tmp_path, seed=0, name="nep.txt", layout=None, **settings):
    params = R.make_nep_params(seed, **settings)
    return params, R.write_nep_model(tmp_path / name, params, **(layout or {}))


def run(module, path, batch, control=None, **config):
    return compute_once(module, "NEP", dict(config, model_path=path), batch, control)


def reference(batch, params):
    return R.nep_reference(*arrays(batch), params)


def skewed(rng, edge, skew=0.4):
    return np.eye(3) * edge + rng.uniform(-skew, skew, (3, 3))


def mixed_batch(seed=0, species=(14, 8)):
    """A thin triclinic cell (replicated), a one-atom cubic cell, a wider
    cell, and a cluster."""
    rng = np.random.default_rng(seed)
    thin, wide = skewed(rng, 3.2), skewed(rng, 8.5)
    a, b = species[0], species[-1]
    return make_batch([
        ([a, b, a], rng.uniform(0, 1, (3, 3)) @ thin, thin, True),
        ([b], [[0.3, 0.1, 0.2]], 2.9 * np.eye(3), True),
        ([b, a] * 5, rng.uniform(0, 1, (10, 3)) @ wide, wide, True),
        ([a, a, b, b, a] + list(species), rng.uniform(0, 4.5, (5 + len(species), 3)), None, False),
    ])


def wide_batch(seed=1):
    """Nothing to replicate: a cluster and a cell wider than twice any cutoff."""
    rng = np.random.default_rng(seed)
    cell = skewed(rng, 13.0, 0.2)
    return make_batch([
        ([14, 8, 14, 8], rng.uniform(0, 4, (4, 3)), None, False),
        ([14, 8] * 12, rng.uniform(0, 1, (24, 3)) @ cell, cell, True),
    ])


# ------------------------------------------------------------ against the reference

MODELS = {
    "nep3": dict(version=3),
    "nep4-zbl-per-type-two-layers": dict(version=4, zbl=True, species=("Si", "O", "C"), ann=(3, 2),
                                         cutoffs=[(5.0, 4.0), (4.4, 3.4), (3.9, 4.1)], flags=(1, 0, 1)),
    "nep5-device-limits": dict(version=5, n_max=(12, 8), basis_size=(16, 16), l_max=8, flags=(1,) * 6),
    "angular-cutoff-above-radial": dict(cutoffs=[(3.4, 4.6)], flags=(0, 1, 0, 0, 1, 1)),
    "smallest-sizes": dict(n_max=(0, 0), basis_size=(0, 0), l_max=2, flags=(0, 0)),
    "nep4-zbl-header-without-record": dict(header="nep4_zbl", l_max=6, flags=(0, 0, 1, 1)),
    "flag-token-forms": dict(flags=(1, 1, 0, 1), flag_tokens=["7", "-1", "0", "+3", "0", "00", "99", "x"], l_max=3),
}


@pytest.mark.parametrize("name", MODELS)
def test_rows_match_the_reference(module, tmp_path, name):
    settings = dict(MODELS[name])
    species = settings.get("species", ("Si", "O"))
    params, path = write_model(tmp_path, seed=len(name), **settings)
    atomic = tuple(R.ATOMIC_NUMBER[s] for s in species)
    for batch in (mixed_batch(3, atomic), wide_batch()):
        out = run(module, path, batch)
        expected = reference(batch, {"model_path": path})
        R.assert_nep_close(out["values"], expected["values"], expected["tolerance"])
        assert out["labels"] == expected["labels"]
        np.testing.assert_array_equal(out["row_offsets"], batch.offsets)


def test_file_layout_does_not_matter(module, tmp_path):
    params = R.make_nep_params(5, flags=(1, 1, 0, 1))
    batch = mixed_batch(5)
    layouts = [{}, dict(values_per_line=7, comments=True, crlf=True, blank_lines=True)]
    rows = [run(module, R.write_nep_model(tmp_path / f"{i}.txt", params, **layout), batch)["values"]
            for i, layout in enumerate(layouts)]
    np.testing.assert_array_equal(rows[0], rows[1])


def test_blocks_of_degrees_above_l_max_are_zero_inside_the_flags(module, tmp_path):
    # l_max 0 with flag 1 (degree 1), l_max 1 with flag 0 (degree 2).
    for l_max, flags in ((0, (0, 1)), (1, (1, 0))):
        params, path = write_model(tmp_path, l_max=l_max, flags=flags, n_max=(3, 2))
        values = run(module, path, mixed_batch())["values"]
        zero_block = values[:, params["dim"] - 3:]
        np.testing.assert_array_equal(zero_block, 0.0)
        assert np.all(values[:, :4] != 0.0)


def test_three_body_blocks_follow_the_legendre_addition_theorem(module, tmp_path):
    """Columns from the geometry alone: Chebyshev sums of numpy for the basis,
    and (2l + 1) / (4 pi) sum_jk g_j g_k P_l(cos theta_jk) for the blocks."""
    params, path = write_model(tmp_path, seed=9, species=("Si",), n_max=(3, 4), basis_size=(6, 5), l_max=8,
                               flags=(0, 0), cutoffs=[(4.2, 3.7)])
    rng = np.random.default_rng(9)
    positions = rng.uniform(0, 4.0, (9, 3))
    batch = make_batch([([14] * 9, positions, None, False)])
    values = run(module, path, batch)["values"]
    magnitude = R.nep_tolerance(*arrays(batch), params, rtol=1.0)

    def basis(r, rc, size):
        fc = 0.5 * np.cos(np.pi * r / rc) + 0.5
        return np.array([(chebyshev.chebval(2 * (r / rc - 1) ** 2 - 1, np.eye(size + 1)[k]) + 1) * fc / 2
                         for k in range(size + 1)])

    nr, na = params["n_max_radial"], params["n_max_angular"]
    q = params["q_scalers"]
    for i in range(len(positions)):
        d = np.delete(positions, i, axis=0) - positions[i]
        r = np.linalg.norm(d, axis=1)
        expected = np.zeros(params["dim"])
        near = r < 4.2
        phi = basis(r[near], 4.2, 6)
        expected[:nr + 1] = params["radial_coefficients"][0] @ phi.sum(axis=1)
        near = r < 3.7
        g = params["angular_coefficients"][0] @ basis(r[near], 3.7, 5)  # (channels, neighbours)
        u = d[near] / r[near, None]
        cosines = np.clip(u @ u.T, -1.0, 1.0)
        for l in range(1, 9):
            block = (2 * l + 1) / (4 * np.pi) * np.einsum("nj,nk,jk->n", g, g, eval_legendre(l, cosines))
            expected[nr + 1 + (l - 1) * (na + 1):nr + 1 + l * (na + 1)] = block
        expected *= q
        np.testing.assert_array_less(np.abs(values[i] - expected), 1e-5 * magnitude[i] + 1e-12)


# ------------------------------------------------------------ invariants


@pytest.fixture
def invariant_model(tmp_path):
    return write_model(tmp_path, seed=11, species=("Si", "O"), n_max=(4, 4), basis_size=(6, 6), l_max=6,
                       flags=(1, 1, 1, 1, 1, 1), cutoffs=[(4.6, 4.0)])


def assert_same_rows(actual, expected, tolerance):
    R.assert_nep_close(actual, expected, 2 * tolerance)


def test_rotation_reflection_and_translation(module, invariant_model):
    params, path = invariant_model
    batch = mixed_batch(12)
    base = run(module, path, batch)["values"]
    tolerance = R.nep_tolerance(*arrays(batch), params)
    rotation = random_rotation(5)
    for q in (rotation, -rotation, rotation @ np.diag([1.0, -1.0, 1.0])):
        turned = Batch(batch.numbers, batch.positions @ q.T, batch.cells @ q.T, batch.pbc, batch.offsets)
        assert_same_rows(run(module, path, turned)["values"], base, tolerance)
    moved = Batch(batch.numbers, batch.positions + np.array([7.3, -2.1, 40.6]), batch.cells, batch.pbc,
                  batch.offsets)
    assert_same_rows(run(module, path, moved)["values"], base, tolerance)


def test_unwrapped_positions_and_permutations(module, invariant_model):
    params, path = invariant_model
    batch = mixed_batch(13)
    base = run(module, path, batch)["values"]
    tolerance = R.nep_tolerance(*arrays(batch), params)
    rng = np.random.default_rng(13)
    # Periodic atoms moved by whole lattice vectors.
    positions = batch.positions.copy()
    for s in range(len(batch.offsets) - 1):
        if batch.pbc[s, 0]:
            a, b = batch.offsets[s], batch.offsets[s + 1]
            positions[a:b] += rng.integers(-3, 4, (b - a, 3)) @ batch.cells[s]
    unwrapped = Batch(batch.numbers, positions, batch.cells, batch.pbc, batch.offsets)
    assert_same_rows(run(module, path, unwrapped)["values"], base, tolerance)
    # Atoms shuffled inside their structures, structures in reverse order.
    order, offsets = [], [0]
    for s in reversed(range(len(batch.offsets) - 1)):
        a, b = batch.offsets[s], batch.offsets[s + 1]
        order.extend(a + rng.permutation(b - a))
        offsets.append(offsets[-1] + b - a)
    order = np.array(order)
    shuffled = Batch(batch.numbers[order], batch.positions[order], batch.cells[::-1].copy(),
                     batch.pbc[::-1].copy(), np.array(offsets, np.int64))
    assert_same_rows(run(module, path, shuffled)["values"], base[order], tolerance[order])


def supercell(z, positions, cell, counts):
    shifts = [np.array([i, j, k]) @ cell for i in range(counts[0]) for j in range(counts[1])
              for k in range(counts[2])]
    return (np.tile(z, len(shifts)), np.concatenate([positions + t for t in shifts]),
            np.diag(counts).astype(float) @ cell)


def test_replicated_small_cells_equal_large_supercells(module, invariant_model):
    """A cell thinner than twice the cutoff (replicated and averaged on the
    device) against the same crystal as a supercell wide enough to need no
    replication, and a one-atom cell; every supercell row repeats its atom's."""
    params, path = invariant_model
    rng = np.random.default_rng(14)
    thin = skewed(rng, 3.0, 0.5)
    z = np.array([14, 8, 8, 14])
    r = rng.uniform(0, 1, (4, 3)) @ thin
    for z, r, cell in ((z, r, thin), (np.array([14]), np.array([[0.2, 0.1, 0.4]]), 2.7 * np.eye(3))):
        small = make_batch([(z, r, cell, True)])
        counts = R.nep_image_counts(cell, 4.6)
        assert np.prod(counts) > 1
        big_z, big_r, big_cell = supercell(z, r, cell, counts)
        assert R.nep_image_counts(big_cell, 4.6) == (1, 1, 1)
        big = make_batch([(big_z, big_r, big_cell, True)])
        rows = run(module, path, small)["values"]
        big_rows = run(module, path, big)["values"]
        tolerance = R.nep_tolerance(*arrays(small), params)
        assert_same_rows(big_rows, np.tile(rows, (len(big_z) // len(z), 1)),
                         np.tile(tolerance, (len(big_z) // len(z), 1)))
        expected = reference(small, params)
        R.assert_nep_close(rows, expected["values"], expected["tolerance"])


# ------------------------------------------------------------ tiny and thin periodic cells

# Cells replicated into tens of thousands of copies or more at a cutoff of 2.6.
# The first three need more pairs than the graph can index and are refused
# before any kernel runs; the others replicate to graphs that can be stored.
THIN_CELLS = [
    ("tiny cube", [14, 8, 8, 8, 1], 0.2 * np.eye(3), True),
    ("thin skewed cell", [8, 8, 14, 14, 8, 14], np.array([[3.0, 0, 0], [0, 3.0, 0], [2.99, 2.99, 0.05]]), True),
    ("water in a cell 1e-6 A thick", [8, 1, 1], np.diag([3.0, 3.0, 1e-6]), True),
    ("small cube", [14, 8], 0.9 * np.eye(3), False),
    ("small skewed cell", [14, 8], np.array([[2.0, 0, 0], [0, 2.0, 0], [1.9, 1.9, 0.6]]), False),
    ("thin cell", [14, 8, 1], np.diag([3.0, 3.0, 0.4]), False),
]


def assert_refused_before_any_kernel(module, standin, backend, batch):
    standin.cudahost_reset_hooks()
    with pytest.raises(module.CudaOutOfMemory) as raised:
        backend.compute(batch)
    assert str(raised.value) == "CUDA NEP graph storage is too large"
    assert standin.cudahost_call_count(b"launch") == 0


@pytest.mark.parametrize("label, z, cell, refused", THIN_CELLS, ids=[case[0] for case in THIN_CELLS])
def test_tiny_and_thin_cells(module, standin, tmp_path, label, z, cell, refused):
    params, path = write_model(tmp_path, species=("Si", "O", "H"), cutoffs=[(2.6, 2.2)])
    rng = np.random.default_rng(23)
    batch = make_batch([(z, rng.uniform(0, 1, (len(z), 3)) @ cell, cell, True)])
    backend = module.CudaBackend("NEP", {"model_path": path})
    try:
        if not refused:
            expected = reference(batch, params)
            R.assert_nep_close(backend.compute(batch)["values"], expected["values"], expected["tolerance"])
            return
        assert_refused_before_any_kernel(module, standin, backend, batch)
    finally:
        backend.close()


@pytest.mark.parametrize("far", [1e6, 1e10, 1e12])
@pytest.mark.parametrize("thickness", [1e-4, 1e-6])
def test_a_far_atom_in_a_thin_cell_is_refused_before_any_kernel(module, standin, tmp_path, far, thickness):
    # The pair bound leaves room for the rounding of coordinates this far
    # from the origin, and still finds more pairs than the graph can index.
    _, path = write_model(tmp_path, species=("Si", "O", "H"), cutoffs=[(2.6, 2.2)])
    batch = make_batch([([8], [[far, 0.2 * far, far]], np.diag([3.0, 3.0, thickness]), True)])
    backend = module.CudaBackend("NEP", {"model_path": path})
    try:
        assert_refused_before_any_kernel(module, standin, backend, batch)
    finally:
        backend.close()


def test_replicas_beyond_the_device_are_refused_before_any_is_allocated(module, standin, tmp_path):
    # One atom 1e16 A from the origin in a cell 1e-7 A thick: the rounding of
    # its coordinates leaves the pair bound nothing to count, and its 2.1e8
    # replicas would take 5.8 GB of numbers and positions, refused on a device
    # of 1 GB before any part of them is allocated (and filled).
    _, path = write_model(tmp_path, species=("Si", "O", "H"), cutoffs=[(2.6, 2.2)])
    batch = make_batch([([8], [[1e16, 2e15, 1e16]], np.diag([3.0, 3.0, 1e-7]), True)])
    backend = module.CudaBackend("NEP", {"model_path": path})
    try:
        standin.cudahost_reset_hooks()
        standin.cudahost_set_memory_limit(1 << 30)
        live = standin.cudahost_live_allocation_bytes()
        with pytest.raises(module.CudaOutOfMemory) as raised:
            backend.compute(batch)
        assert str(raised.value) == "could not allocate CUDA batch storage: out of memory"
        assert standin.cudahost_call_count(b"launch") == 0
        assert standin.cudahost_live_allocation_bytes() - live < 1 << 20
    finally:
        backend.close()


# ------------------------------------------------------------ errors


def refuse(module, standin, config, error, message):
    before = device_state(standin)
    with pytest.raises(error) as raised:
        module.CudaBackend("NEP", config)
    assert type(raised.value) is error
    assert str(raised.value) == message
    assert device_state(standin) == before


@pytest.mark.parametrize("label, text, error, message", R.reader_error_cases(),
                         ids=[case[0] for case in R.reader_error_cases()])
def test_reader_errors(module, standin, tmp_path, label, text, error, message):
    path = tmp_path / "model.txt"
    path.write_text(text)
    refuse(module, standin, {"model_path": str(path)}, error, message)


def test_file_bounds(module, standin, tmp_path):
    big = tmp_path / "big.txt"
    big.write_text("nep4 1 H\n")
    os.truncate(big, 256 * 2 ** 20 + 1)  # sparse: nothing is written
    refuse(module, standin, {"model_path": str(big)}, ValueError, "NEP model file is too large")
    # Only the file's size is bounded: the whole parameter block on one line
    # of several MiB is the same model.
    params = R.make_nep_params(0)
    batch = mixed_batch()
    one_line = R.write_nep_model(tmp_path / "long.txt", params, values_per_line=2 ** 30, separator=" " * 2 ** 14)
    assert max(len(line) for line in open(one_line).read().split("\n")) > 2 ** 22
    np.testing.assert_array_equal(run(module, one_line, batch)["values"],
                                  run(module, R.write_nep_model(tmp_path / "short.txt", params), batch)["values"])


def test_only_regular_files_open(module, standin, tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    for path in (str(tmp_path), str(fifo), "/dev/zero", str(tmp_path / "missing.txt")):
        refuse(module, standin, {"model_path": path}, RuntimeError, f"could not open NEP model: {path}")
    # A NUL would cut the name short and open another file.
    _, good = write_model(tmp_path, name="good")
    refuse(module, standin, {"model_path": good + "\0.txt"}, RuntimeError, f"could not open NEP model: {good}")


class FsPath:
    """A path-like object of its own: what os.fspath() calls."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


def test_model_path_is_taken_as_open_takes_it(module, standin, tmp_path):
    """str, bytes, bytearray and path-like objects (pathlib.Path, any
    __fspath__ returning str or bytes) name the same file, also a name that
    is not UTF-8; a path-like object's errors are its own."""
    _, path = write_model(tmp_path, name="model \u00e9.txt")
    raw = os.fsencode(tmp_path) + b"/model-\xff.txt"
    shutil.copyfile(path, raw)
    batch = mixed_batch()
    expected = run(module, path, batch)["values"]
    for given in (pathlib.Path(path), os.fsencode(path), bytearray(os.fsencode(path)), FsPath(path),
                  FsPath(os.fsencode(path)), raw, os.fsdecode(raw), FsPath(raw), pathlib.Path(os.fsdecode(raw))):
        np.testing.assert_array_equal(run(module, given, batch)["values"], expected)
    missing = tmp_path / "missing.txt"
    refuse(module, standin, {"model_path": missing}, RuntimeError, f"could not open NEP model: {missing}")
    # a name that is not UTF-8 is reported as Python shows file names
    for given in (raw + b".gone", os.fsdecode(raw + b".gone")):
        refuse(module, standin, {"model_path": given}, RuntimeError,
               f"could not open NEP model: {os.fsdecode(raw + b'.gone')}")
    before = device_state(standin)
    with pytest.raises(TypeError, match="__fspath__"):
        module.CudaBackend("NEP", {"model_path": FsPath(3)})
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type "):
        module.CudaBackend("NEP", {"model_path": 3.5})
    assert device_state(standin) == before


@pytest.mark.parametrize("settings, message", [
    (dict(n_max=(4, 9)), "unsupported NEP descriptor model dimensions"),
    (dict(n_max=(13, 2)), "unsupported NEP descriptor model dimensions"),
    (dict(basis_size=(17, 2)), "unsupported NEP descriptor model dimensions"),
    (dict(species=("Si", "O", "Si")), "invalid or duplicate NEP model species"),
])
def test_device_model_limits(module, standin, tmp_path, settings, message):
    _, path = write_model(tmp_path, **settings)
    refuse(module, standin, {"model_path": path}, ValueError, message)


def test_element_missing_from_the_model_is_refused_before_any_upload(module, standin, tmp_path):
    _, path = write_model(tmp_path, species=("Si", "O"))
    batch = make_batch([([14, 8], [[0, 0, 0], [1.5, 0, 0]], None, False),
                        ([8, 79, 1], [[0, 0, 0], [2.0, 0, 0], [0, 2.0, 0]], None, False)])
    backend = module.CudaBackend("NEP", {"model_path": path})
    try:
        control = RecordingControl()
        standin.cudahost_reset_hooks()
        with pytest.raises(ValueError) as raised:
            backend.compute(batch, control)
        assert str(raised.value) == "structure contains an element not present in the NEP model: 79"
        assert standin.cudahost_call_count(b"cudaMemcpyAsync") == 0
        assert standin.cudahost_call_count(b"launch") == 0
        assert control.calls == [("reset", 2), ("cancelled",)]
    finally:
        backend.close()


def test_batches_without_atoms_complete_without_a_last_cancellation_check(module, tmp_path):
    params, path = write_model(tmp_path, n_max=(2, 1), l_max=1, flags=(0, 0))
    assert params["dim"] == 5
    batch = Batch(np.zeros(0, np.int32), np.zeros((0, 3)), np.zeros((2, 3, 3)), np.zeros((2, 3), np.int32),
                  np.zeros(3, np.int64))
    control = RecordingControl(cancel_at=[1])  # a second question would cancel
    backend = module.CudaBackend("NEP", {"model_path": path})
    try:
        assert backend.feature_count == 5
        out = backend.compute(batch, control)
    finally:
        backend.close()
    assert control.calls == [("reset", 2), ("cancelled",), ("mark_completed",), ("mark_completed",)]
    assert out["values"].shape == (0, 5)
    assert out["labels"] == ["nep:q1", "nep:q2", "nep:q3", "nep:q4", "nep:q5"]
    np.testing.assert_array_equal(out["row_offsets"], batch.offsets)


# ------------------------------------------------------------ model cache


@pytest.mark.parametrize("digest", [None, "", "model-v1"])
def test_every_construction_reads_the_file_again(module, tmp_path, digest):
    """A backend keeps only the device model, so the cached host model
    expires with the construction: the next backend reads the file, under a
    digest too."""
    config = {"model_digest": digest} if digest is not None else {}
    first, path = write_model(tmp_path, seed=1)
    batch = mixed_batch(2)
    expected = reference(batch, first)
    R.assert_nep_close(run(module, path, batch, **config)["values"], expected["values"], expected["tolerance"])
    second, _ = write_model(tmp_path, seed=2, n_max=(2, 2))
    out = run(module, path, batch, **config)
    expected = reference(batch, second)
    R.assert_nep_close(out["values"], expected["values"], expected["tolerance"])
