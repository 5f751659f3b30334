"""NeighborList against a NumPy brute force over periodic images."""


import numpy as np
import pytest

from brute_neighbors import neighbor_pairs
from conftest import Batch, compute_once, device_state, make_batch

LABELS = ["dx", "dy", "dz", "distance"]
PAIR_KEYS = ["values", "level", "row_offsets", "pair_records", "labels", "metadata"]


# ------------------------------------------------------------------ reference


def keep_pair(i, j, shift, full, self_pairs):
    if not self_pairs and i == j and not any(shift):
        return False
    if full or i < j:
        return True
    if i > j:
        return False
    return tuple(shift) >= (0, 0, 0)


def reference_records(batch, cutoff, full=True, self_pairs=False):
    """Every (i, j, a, b, c, dx, dy, dz, distance) within the cutoff, over all
    periodic images, in no particular order."""
    rows = []
    for s in range(len(batch.offsets) - 1):
        start, end = batch.offsets[s], batch.offsets[s + 1]
        periodic = batch.pbc[s][0] == 1
        for i, j, shift, d in neighbor_pairs(batch.positions[start:end], batch.cells[s], periodic, cutoff):
            if keep_pair(start + i, start + j, shift, full, self_pairs):
                rows.append((start + i, start + j, *shift, *d, np.sqrt(d @ d)))
    return np.array(rows, dtype=np.float64).reshape(-1, 9)


def reference_row_offsets(batch, records):
    return np.array([np.count_nonzero(records[:, 0] < end) for end in batch.offsets], dtype=np.int64)


def by_pair(records):
    order = np.lexsort(records[:, 4::-1].T)
    return records[order]


def check_against_reference(out, batch, cutoff, full, self_pairs):
    assert list(out) == PAIR_KEYS
    assert out["level"] == "pair"
    assert out["labels"] == LABELS
    values, pair_records = out["values"], out["pair_records"]
    assert values.dtype == np.float64 and pair_records.dtype == np.float64
    assert values.shape[1] == 4 and pair_records.shape == (values.shape[0], 5)
    got = np.hstack([pair_records, values])
    expected = reference_records(batch, cutoff, full, self_pairs)
    assert got.shape == expected.shape
    # Rows come centre after centre.
    assert np.all(np.diff(got[:, 0]) >= 0)
    got, expected = by_pair(got), by_pair(expected)
    np.testing.assert_array_equal(got[:, :5], expected[:, :5])
    np.testing.assert_allclose(got[:, 5:], expected[:, 5:], rtol=0, atol=1e-12)
    assert out["row_offsets"].dtype == np.int64
    np.testing.assert_array_equal(out["row_offsets"], reference_row_offsets(batch, expected))


def random_cell(rng):
    cell = np.diag(rng.uniform(2.0, 4.5, 3))
    cell[1, 0], cell[2, 0], cell[2, 1] = rng.uniform(-1.0, 1.0, 3)
    cell[0, 1], cell[0, 2], cell[1, 2] = rng.uniform(-0.5, 0.5, 3)
    return cell


def random_structures(rng, count, max_atoms=6, unwrap=0):
    """Periodic triclinic, non-periodic and empty structures; periodic atoms
    moved by up to `unwrap` whole cells along each vector."""
    structures = []
    for _ in range(count):
        kind = rng.choice(["periodic", "periodic", "free", "empty"])
        n = 0 if kind == "empty" else int(rng.integers(1, max_atoms + 1))
        z = rng.integers(1, 30, n)
        if kind == "free":
            cell = random_cell(rng) if rng.random() < 0.5 else None
            structures.append((z, rng.uniform(-3.0, 3.0, (n, 3)), cell, False))
            continue
        cell = random_cell(rng)
        frac = rng.random((n, 3)) + rng.integers(-unwrap, unwrap + 1, (n, 3))
        structures.append((z, frac @ cell, cell, kind == "periodic" or rng.random() < 0.5))
    return structures


def compute(module, batch, **config):
    return compute_once(module, "NeighborList", config, batch)


# ------------------------------------------------------------ brute force


FLAGS = [(True, False), (False, False), (True, True), (False, True)]


@pytest.mark.parametrize("full, self_pairs", FLAGS)
@pytest.mark.parametrize("seed, cutoff", [(1, 2.5), (2, 4.0), (3, 6.5)])
def test_random_batches_match_brute_force(module, seed, cutoff, full, self_pairs):
    # Cutoffs from below to well above the cell lengths (2 to 4.5).
    rng = np.random.default_rng(seed)
    batch = make_batch(random_structures(rng, 6))
    out = compute(module, batch, cutoff=cutoff, full_neighbor_list=full, self_pairs=self_pairs)
    check_against_reference(out, batch, cutoff, full, self_pairs)


def test_deferred_streams_and_shuffled_threads(module, standin):
    # Queued work runs only at synchronisation and threads start in random
    # order: a missing wait or an order assumption shows as a wrong record.
    standin.cudahost_set_deferred(1)
    standin.cudahost_set_shuffle(1, 12345)
    rng = np.random.default_rng(4)
    batch = make_batch(random_structures(rng, 8))
    for full, self_pairs in FLAGS:
        out = compute(module, batch, cutoff=4.0, full_neighbor_list=full, self_pairs=self_pairs)
        check_against_reference(out, batch, 4.0, full, self_pairs)


@pytest.mark.parametrize("full, self_pairs", FLAGS)
def test_unwrapped_positions_match_brute_force(module, full, self_pairs):
    rng = np.random.default_rng(7)
    batch = make_batch(random_structures(rng, 5, unwrap=2))
    out = compute(module, batch, cutoff=3.5, full_neighbor_list=full, self_pairs=self_pairs)
    check_against_reference(out, batch, 3.5, full, self_pairs)


def test_moving_atoms_by_lattice_vectors_only_relabels_images(module):
    # r_j -> r_j + m_j H turns the pair (i, j, t) into (i, j, t + m_i - m_j)
    # with the same displacement.
    rng = np.random.default_rng(11)
    cell = random_cell(rng)
    frac = rng.random((7, 3))
    moves = rng.integers(-2, 3, (7, 3))
    z = np.arange(1, 8)
    wrapped = compute(module, make_batch([(z, frac @ cell, cell, True)]), cutoff=4.0)
    moved = compute(module, make_batch([(z, (frac + moves) @ cell, cell, True)]), cutoff=4.0)
    expected = np.hstack([wrapped["pair_records"], wrapped["values"]])
    i, j = expected[:, 0].astype(int), expected[:, 1].astype(int)
    expected[:, 2:5] += moves[i] - moves[j]
    got = np.hstack([moved["pair_records"], moved["values"]])
    got, expected = by_pair(got), by_pair(expected)
    np.testing.assert_array_equal(got[:, :5], expected[:, :5])
    np.testing.assert_allclose(got[:, 5:], expected[:, 5:], rtol=0, atol=1e-12)


# ------------------------------------------------------------ thin cells

WATER = ([8, 1, 1], [[0.0, 0.0, 0.0], [0.96, 0.0, 0.0], [-0.24, 0.93, 0.0]])
THIN = np.diag([3.0, 3.0, 1e-6])
# Rows whose image ranges reach tens of times farther than the images within
# the cutoff.
THIN_SKEWED = np.array([[3.0, 0, 0], [0, 3.0, 0], [1.4, 1.1, 0.05]])


# A thin cell holds as many images of every atom as fit in the cutoff along
# its short lattice vector. With a cutoff of a few thousand planes the pairs
# are few and computed. With 2.5 A a water molecule has about 4.5e7 pairs (2.2 GB),
# refused at once (no launch) by a device of 1 GB, and 30 atoms about 4.5e9,
# more than the pair index holds.
@pytest.mark.parametrize("label, atoms, cell, cutoff, memory_mb, message", [
    ("thin, cutoff of 2000 planes", 3, THIN, 2e-3, 0, None),
    ("thin skewed", 3, THIN_SKEWED, 1.2, 0, None),
    ("thin, 1 GB device", 3, THIN, 2.5, 1024, "could not allocate CUDA neighbor workspace: out of memory"),
    ("thin, 30 atoms", 30, THIN, 2.5, 0, "CUDA canonical graph storage is too large"),
])
def test_thin_cells(module, standin, label, atoms, cell, cutoff, memory_mb, message):
    z, positions = WATER
    if atoms != 3:
        z, positions = [1] * atoms, np.random.default_rng(5).uniform(0.0, 1.0, (atoms, 3)) @ cell
    batch = make_batch([(z, positions, cell, True)])
    if message is None:
        check_against_reference(compute(module, batch, cutoff=cutoff), batch, cutoff, True, False)
        return
    standin.cudahost_set_memory_limit(memory_mb << 20)
    before = device_state(standin)
    with pytest.raises(module.CudaOutOfMemory) as raised:
        compute(module, batch, cutoff=cutoff)
    assert str(raised.value) == message
    assert standin.cudahost_call_count(b"launch") == 0
    assert device_state(standin) == before

# ------------------------------------------------------------ worked cases


def two_atoms(distance=1.0):
    return make_batch([([1, 8], [[0.0, 0.0, 0.0], [distance, 0.0, 0.0]], None, False)])


def test_two_atoms_full_half_and_self_pairs(module):
    out = compute(module, two_atoms())
    np.testing.assert_array_equal(out["pair_records"], [[0, 1, 0, 0, 0], [1, 0, 0, 0, 0]])
    np.testing.assert_array_equal(out["values"], [[1, 0, 0, 1], [-1, 0, 0, 1]])
    np.testing.assert_array_equal(out["row_offsets"], [0, 2])

    out = compute(module, two_atoms(), full_neighbor_list=False)
    np.testing.assert_array_equal(out["pair_records"], [[0, 1, 0, 0, 0]])

    out = compute(module, two_atoms(), self_pairs=True)
    got = sorted(map(tuple, np.hstack([out["pair_records"], out["values"]])))
    assert got == [(0, 0, 0, 0, 0, 0, 0, 0, 0), (0, 1, 0, 0, 0, 1, 0, 0, 1),
                   (1, 0, 0, 0, 0, -1, 0, 0, 1), (1, 1, 0, 0, 0, 0, 0, 0, 0)]


def test_pairs_at_exactly_the_cutoff_are_listed(module):
    out = compute(module, two_atoms(1.5), cutoff=1.5)
    assert out["values"].shape == (2, 4)
    # Six images of the atom itself at exactly one cell edge.
    cube = make_batch([([1], [[0.5, 0.5, 0.5]], 2.0 * np.eye(3), True)])
    out = compute(module, cube, cutoff=2.0)
    assert sorted(map(tuple, out["pair_records"][:, 2:].astype(int))) == sorted(
        [(-1, 0, 0), (0, -1, 0), (0, 0, -1), (0, 0, 1), (0, 1, 0), (1, 0, 0)])
    np.testing.assert_array_equal(out["values"][:, 3], np.full(6, 2.0))


def test_half_list_keeps_lexicographically_positive_images(module):
    cube = make_batch([([1], [[0.0, 0.0, 0.0]], np.eye(3), True)])
    full = compute(module, cube, cutoff=1.5)
    half = compute(module, cube, cutoff=1.5, full_neighbor_list=False)
    full_shifts = set(map(tuple, full["pair_records"][:, 2:].astype(int)))
    half_shifts = set(map(tuple, half["pair_records"][:, 2:].astype(int)))
    assert len(full_shifts) == 18 and len(half_shifts) == 9
    assert (1, 0, 0) in half_shifts and (-1, 0, 0) not in half_shifts
    assert (0, 1, -1) in half_shifts and (0, -1, 1) not in half_shifts
    assert half_shifts | {tuple(-np.array(s)) for s in half_shifts} == full_shifts


def test_empty_batches(module):
    for batch, offsets in ((make_batch([]), [0]),
                           (make_batch([([], [], None, False), ([], [], np.eye(3), True)]), [0, 0, 0])):
        out = compute(module, batch)
        assert list(out) == PAIR_KEYS
        assert out["values"].shape == (0, 4) and out["pair_records"].shape == (0, 5)
        np.testing.assert_array_equal(out["row_offsets"], offsets)
        assert out["labels"] == LABELS


def test_empty_structure_repeats_the_running_count(module):
    pair = ([1, 1], [[0, 0, 0], [0, 0, 1.0]], None, False)
    out = compute(module, make_batch([pair, ([], [], None, False), pair]))
    np.testing.assert_array_equal(out["row_offsets"], [0, 2, 2, 4])
    np.testing.assert_array_equal(out["pair_records"][:, :2], [[0, 1], [1, 0], [2, 3], [3, 2]])


def test_configuration_is_read_again_on_every_call(module):
    config = {"cutoff": 0.5}
    backend = module.CudaBackend("NeighborList", config)
    assert backend.compute(two_atoms())["values"].shape == (0, 4)
    config["cutoff"] = 2.0
    config["execution"] = {"num_threads": 3}
    out = backend.compute(two_atoms())
    assert out["values"].shape == (2, 4)
    assert out["metadata"] == {"descriptor": "NeighborList", "backend": "orbelix-cuda",
                               "execution": {"device": "cuda", "num_threads": 3}}
    backend.close()


@pytest.mark.parametrize("config, error, message", [
    ({"cutoff": "abc"}, RuntimeError, "Unable to cast Python instance of type "),
    ({"self_pairs": "yes"}, RuntimeError, "Unable to cast Python instance of type "),
    ({"cutoff": 0.0}, ValueError, "CUDA VELK graph cutoff must be positive"),
    ({"cutoff": float("nan")}, ValueError, "CUDA VELK graph cutoff must be positive"),
])
def test_bad_configuration(module, config, error, message):
    with pytest.raises(error) as raised:
        compute(module, two_atoms(), **config)
    assert str(raised.value).startswith(message)


def test_batch_arrays_are_converted(module):
    # Lists, float numbers, bool flags and non-contiguous positions convert.
    rng = np.random.default_rng(5)
    cell = random_cell(rng)
    positions = np.asfortranarray(rng.random((4, 3)) @ cell)
    batch = Batch(numbers=[1.0, 6.9, 8.0, 1.0], positions=positions, cells=[cell.tolist()],
                  pbc=np.array([[True, True, True]]), offsets=[0, 4])
    reference = make_batch([([1, 6, 8, 1], np.ascontiguousarray(positions), cell, True)])
    out = compute(module, batch, cutoff=3.0)
    check_against_reference(out, reference, 3.0, True, False)


# ------------------------------------------------------------ device failures


def _calls(lib, api):
    return lib.cudahost_call_count(api.encode())


@pytest.mark.parametrize("api, from_end, status, error, phrase", [
    ("cudaMalloc", 1, 2, "CudaOutOfMemory", "could not allocate CUDA neighbor output offsets"),
    ("cudaMalloc", 0, 2, "CudaOutOfMemory", "could not allocate CUDA temporary storage for thrust::inclusive_scan"),
    # the status of a library algorithm's failed temporary storage decides the exception, as for any call
    ("cudaMalloc", 0, 719, RuntimeError, "could not allocate CUDA temporary storage for thrust::inclusive_scan"),
    ("cudaMalloc", 0, 1, RuntimeError, "could not allocate CUDA temporary storage for thrust::inclusive_scan"),
    ("cudaMalloc", 0, 999, "CudaUnavailable", "could not allocate CUDA temporary storage for thrust::inclusive_scan"),
    ("cudaMemsetAsync", 0, 1, RuntimeError, "could not clear CUDA neighbor output offsets"),
    ("launch", 1, 98, RuntimeError, "CUDA neighbor filtering kernel launch failed"),
    ("cudaMemcpyAsync", 2, 1, RuntimeError, "could not download CUDA neighbor output offsets"),
    ("launch", 0, 98, RuntimeError, "CUDA neighbor kernel launch failed"),
    ("cudaMemcpyAsync", 1, 1, RuntimeError, "could not copy descriptor data from the CUDA device"),
    ("cudaMemcpyAsync", 0, 1, RuntimeError, "could not copy descriptor data from the CUDA device"),
    ("cudaFree", 0, 1, RuntimeError, "could not release CUDA neighbor output offsets"),
])
def test_device_failures_are_reported_and_leave_the_backend_usable(module, standin, api, from_end, status,
                                                                   error, phrase):
    error = getattr(module, error) if isinstance(error, str) else error
    rng = np.random.default_rng(3)
    batch = make_batch(random_structures(rng, 4))
    before = device_state(standin)
    backend = module.CudaBackend("NeighborList", {"cutoff": 3.0})
    expected = backend.compute(batch)
    assert expected["values"].shape[0] > 0
    # A second call of the same batch grows nothing: the call's last few
    # uses of each API are the output's own.
    start = _calls(standin, api)
    backend.compute(batch)
    per_call = _calls(standin, api) - start
    standin.cudahost_fail_call(api.encode(), per_call - from_end, status)
    with pytest.raises(error) as raised:
        backend.compute(batch)
    assert str(raised.value).startswith(phrase + ": ")
    again = backend.compute(batch)
    np.testing.assert_array_equal(again["pair_records"], expected["pair_records"])
    np.testing.assert_array_equal(again["values"], expected["values"])
    backend.close()
    del backend
    if api != "cudaFree":  # a failed free leaves that one block behind, as on a GPU
        assert device_state(standin) == before
