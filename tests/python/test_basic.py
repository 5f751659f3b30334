"""AtomicComposition and SortedDistances against NumPy references."""

import numpy as np
import pytest

from brute_neighbors import neighbor_entries
from conftest import compute, make_batch


# ---------------------------------------------------------------- composition


def test_composition_per_structure_counts(module):
    batch = make_batch([([8, 1, 1], np.zeros((3, 3)), None, False), ([6, 1], np.zeros((2, 3)), None, False)])
    out = compute(module, "AtomicComposition", batch, species=[1, 6, 8, 7])
    assert list(out) == ["values", "level", "labels", "metadata"]
    assert out["level"] == "structure"
    np.testing.assert_array_equal(out["values"], [[2, 0, 1, 0], [1, 1, 0, 0]])
    assert out["labels"] == [f"AtomicComposition:{i}" for i in range(4)]


def test_composition_per_atom_one_hot(module):
    numbers = [8, 1, 26, 1, 6]
    batch = make_batch([(numbers[:3], np.zeros((3, 3)), None, False), (numbers[3:], np.zeros((2, 3)), None, False)])
    species = [1, 6, 8]
    out = compute(module, "AtomicComposition", batch, species=species, per_system=False)
    assert list(out) == ["values", "level", "row_offsets", "labels", "metadata"]
    assert out["level"] == "atom"
    expected = np.array([[float(z == s) for s in species] for z in numbers])
    np.testing.assert_array_equal(out["values"], expected)  # Fe (26) is unlisted: a zero row
    np.testing.assert_array_equal(out["row_offsets"], [0, 3, 5])


def test_composition_duplicate_species_counts_in_first_column(module):
    batch = make_batch([([1, 1, 8], np.zeros((3, 3)), None, False)])
    for per_system, expected in ((True, [[2, 1, 0]]), (False, [[1, 0, 0], [1, 0, 0], [0, 1, 0]])):
        out = compute(module, "AtomicComposition", batch, species=[1, 8, 1], per_system=per_system)
        np.testing.assert_array_equal(out["values"], expected)


def test_composition_empty_batches(module):
    empty_structures = make_batch([([], [], None, False), ([], [], None, False)])
    out = compute(module, "AtomicComposition", empty_structures, species=[1, 6])
    np.testing.assert_array_equal(out["values"], np.zeros((2, 2)))
    out = compute(module, "AtomicComposition", empty_structures, species=[1, 6], per_system=False)
    assert out["values"].shape == (0, 2)
    np.testing.assert_array_equal(out["row_offsets"], [0, 0, 0])
    out = compute(module, "AtomicComposition", make_batch([]), species=[1, 6])
    assert out["values"].shape == (0, 2)


# ---------------------------------------------------------------- sorted distances


def neighbor_lists(numbers, positions, cell, periodic, cutoff):
    """All (distance, neighbor species) within the cutoff (inclusive), self
    pair excluded, periodic images by brute force."""
    return [sorted((np.linalg.norm(vector), numbers[j]) for j, vector in found)
            for found in neighbor_entries(positions, cell, periodic, cutoff)]


def sorted_distance_reference(structures, species, k, cutoff, separate):
    rows = []
    for numbers, positions, cell, periodic in structures:
        for found in neighbor_lists(numbers, positions, cell, periodic, cutoff):
            blocks = [[d for d, z in found if z == s] for s in species] if separate else [[d for d, _ in found]]
            row = []
            for block in blocks:
                block = block[:k]
                padded = block + [cutoff] * (k - len(block)) if block else [0.0] * k
                row.extend(padded)
            rows.append(row)
    return np.array(rows, dtype=float).reshape(len(rows), -1)


def random_structures():
    rng = np.random.default_rng(7)
    cell = np.array([[4.2, 0.0, 0.0], [0.9, 3.9, 0.0], [0.3, -0.4, 4.4]])
    return [
        ([8, 1, 1, 6, 1], rng.uniform(0, 3.0, (5, 3)), None, False),
        ([14, 8, 8, 1], rng.uniform(-1, 5, (4, 3)), cell, True),
        ([1], [[0.0, 0.0, 0.0]], None, False),
    ]


@pytest.mark.parametrize("separate", [True, False])
@pytest.mark.parametrize("k", [1, 3, 40])
def test_sorted_distances_match_brute_force(module, separate, k):
    structures = random_structures()
    species = [1, 8, 14, 6, 79]  # 79 has no atom: its blocks stay zero
    out = compute(module, "SortedDistances", make_batch(structures), species=species, max_neighbors=k,
                  separate_neighbor_types=separate, cutoff=3.5)
    expected = sorted_distance_reference(structures, species, k, 3.5, separate)
    assert out["level"] == "atom"
    assert out["values"].shape == expected.shape
    np.testing.assert_allclose(out["values"], expected, rtol=1e-12, atol=1e-12)
    np.testing.assert_array_equal(out["row_offsets"], [0, 5, 9, 10])


# Water in a cell 1e-6 A thick: with a cutoff of 2000 planes each atom has
# 4000 images of itself; with 2.5 A the sorted graph holds about 4.5e7 pairs
# (3.6 GB with its sort), refused at once (no launch) by a device of 1 GB,
# and 30 atoms about 4.5e9, more than the pair index holds.
@pytest.mark.parametrize("label, atoms, cutoff, memory_mb, message", [
    ("cutoff of 2000 planes", 3, 2e-3, 0, None),
    ("1 GB device", 3, 2.5, 1024, "could not allocate CUDA neighbor workspace: out of memory"),
    ("30 atoms", 30, 2.5, 0, "CUDA VELK graph storage is too large"),
])
def test_sorted_distances_in_a_thin_cell(module, standin, label, atoms, cutoff, memory_mb, message):
    cell = np.diag([3.0, 3.0, 1e-6])
    z, positions = [8, 1, 1], [[0.0, 0.0, 0.0], [0.96, 0.0, 0.0], [-0.24, 0.93, 0.0]]
    if atoms != 3:
        z, positions = [1] * atoms, np.random.default_rng(5).uniform(0.0, 1.0, (atoms, 3)) @ cell
    structures = [(z, positions, cell, True)]
    config = dict(species=[1, 8], max_neighbors=5, cutoff=cutoff)
    if message is None:
        out = compute(module, "SortedDistances", make_batch(structures), **config)
        expected = sorted_distance_reference(structures, [1, 8], 5, cutoff, True)
        np.testing.assert_allclose(out["values"], expected, rtol=1e-12, atol=1e-15)
        return
    standin.cudahost_set_memory_limit(memory_mb << 20)
    with pytest.raises(module.CudaOutOfMemory) as raised:
        compute(module, "SortedDistances", make_batch(structures), **config)
    assert str(raised.value) == message
    assert standin.cudahost_call_count(b"launch") == 0


def test_sorted_distance_padding_rule(module):
    # Atom 0 sees two H and no O within the cutoff: the H block is padded with
    # the cutoff, the O block stays 0.0; the lone O atom sees nothing at all.
    structures = [([6, 1, 1], [[0, 0, 0], [1, 0, 0], [0, 2, 0]], None, False), ([8], [[0, 0, 0]], None, False)]
    out = compute(module, "SortedDistances", make_batch(structures), species=[1, 8], max_neighbors=3, cutoff=2.5)
    np.testing.assert_allclose(out["values"][0], [1.0, 2.0, 2.5, 0.0, 0.0, 0.0])
    np.testing.assert_array_equal(out["values"][3], np.zeros(6))
    out = compute(module, "SortedDistances", make_batch(structures), species=[1, 8], max_neighbors=3, cutoff=2.5,
                  separate_neighbor_types=False)
    np.testing.assert_allclose(out["values"][0], [1.0, 2.0, 2.5])
    np.testing.assert_array_equal(out["values"][3], np.zeros(3))


def test_neighbor_at_exact_cutoff_and_own_images_are_included(module):
    cell = np.eye(3) * 2.0
    out = compute(module, "SortedDistances", make_batch([([1], [[0.5, 0.5, 0.5]], cell, True)]), species=[1],
                  max_neighbors=8, cutoff=2.0)
    # The six images at exactly the cutoff, then two positions of padding.
    np.testing.assert_allclose(out["values"][0], [2.0] * 8)
    out = compute(module, "SortedDistances", make_batch([([1], [[0.5, 0.5, 0.5]], cell, True)]), species=[1],
                  max_neighbors=8, cutoff=1.99)
    np.testing.assert_array_equal(out["values"][0], np.zeros(8))


def test_sorted_distances_empty_batches(module):
    for batch in (make_batch([]), make_batch([([], [], None, False)])):
        out = compute(module, "SortedDistances", batch, species=[1, 8], max_neighbors=4)
        assert out["values"].shape == (0, 8)


def test_basic_explicit_none_means_default(module):
    structures = random_structures()
    batch = make_batch(structures)
    default = compute(module, "SortedDistances", batch, species=[1, 8])["values"]
    with_none = compute(module, "SortedDistances", batch, species=[1, 8], cutoff=None, max_neighbors=None,
                        separate_neighbor_types=None)["values"]
    np.testing.assert_array_equal(default, with_none)
    assert default.shape == (10, 16)
    default = compute(module, "AtomicComposition", batch, species=[1, 8])["values"]
    with_none = compute(module, "AtomicComposition", batch, species=[1, 8], per_system=None)["values"]
    np.testing.assert_array_equal(default, with_none)


@pytest.mark.parametrize(
    "name, config, error, message",
    [
        ("AtomicComposition", {}, ValueError, "species must not be empty"),
        ("AtomicComposition", {"species": []}, ValueError, "species must not be empty"),
        ("SortedDistances", {}, ValueError, "species must not be empty"),
        ("SortedDistances", {"species": [1], "max_neighbors": 0}, ValueError, "max_neighbors must be positive"),
        ("SortedDistances", {"species": [1], "max_neighbors": -2}, ValueError, "max_neighbors must be positive"),
        ("SortedDistances", {"species": [1], "cutoff": 0.0}, ValueError, "CUDA VELK graph cutoff must be positive"),
        ("SortedDistances", {"species": [1, 8], "max_neighbors": 2**30}, MemoryError,
         "CUDA descriptor size exceeds int32 capacity"),
        # Within int32, but beyond the column limit: refused before any label.
        ("SortedDistances", {"species": [1, 8], "max_neighbors": 10**9}, MemoryError,
         "SortedDistances CUDA feature count 2000000000 exceeds the limit of 16777216 columns"),
    ],
)
def test_basic_validation_messages(module, name, config, error, message):
    batch = make_batch([([8, 1], [[0, 0, 0], [0, 0, 1]], None, False)])
    with pytest.raises(error) as raised:
        compute(module, name, batch, **config)
    assert str(raised.value) == message
