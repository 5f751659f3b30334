"""Reading and validation of the batch object, through compute."""

import numpy as np
import pytest

from conftest import Batch, make_batch, misaligned


def base():
    """Two structures: a periodic cubic one with two atoms, a free one with one."""
    return dict(
        numbers=np.array([1, 8, 6], np.int32),
        positions=np.array([[0.0, 0, 0], [1.0, 0, 0], [5.0, 5, 5]]),
        cells=np.array([4.0 * np.eye(3), np.zeros((3, 3))]),
        pbc=np.array([[1, 1, 1], [0, 0, 0]], np.int32),
        offsets=np.array([0, 2, 3], np.int64),
    )


def with_changes(**changes):
    arrays = base()
    for key, change in changes.items():
        arrays[key] = change(arrays[key]) if callable(change) else change
    return Batch(**arrays)


def set_item(index, value):
    def change(array):
        array = array.copy()
        array[index] = value
        return array
    return change


INVALID = [
    # conversion and shapes
    ("numbers not convertible", with_changes(numbers=["a", "b", "c"]), "invalid StructureBatch array shapes"),
    ("numbers two-dimensional", with_changes(numbers=np.ones((3, 1), np.int32)), "invalid StructureBatch array shapes"),
    ("positions with two columns", with_changes(positions=np.zeros((3, 2))), "invalid StructureBatch array shapes"),
    ("cells of 3 x 2", with_changes(cells=np.zeros((2, 3, 2))), "invalid StructureBatch array shapes"),
    ("pbc flat", with_changes(pbc=np.zeros(6, np.int32)), "invalid StructureBatch array shapes"),
    ("offsets empty", with_changes(offsets=np.zeros(0, np.int64)), "invalid StructureBatch array shapes"),
    ("offsets ragged", with_changes(offsets=[[0], [1, 2]]), "invalid StructureBatch array shapes"),
    # lengths
    ("one position too many", with_changes(positions=np.zeros((4, 3))),
     "StructureBatch arrays have inconsistent lengths"),
    ("one cell missing", with_changes(cells=np.zeros((1, 3, 3))), "StructureBatch arrays have inconsistent lengths"),
    ("one pbc row too many", with_changes(pbc=np.ones((3, 3), np.int32)),
     "StructureBatch arrays have inconsistent lengths"),
    # content
    ("no structures but atoms", Batch(np.array([1], np.int32), np.zeros((1, 3)), np.zeros((0, 3, 3)),
                                      np.zeros((0, 3), np.int32), np.array([0])),
     "empty structure batch has non-empty atom data"),
    ("no structures, offset 1", Batch(np.zeros(0, np.int32), np.zeros((0, 3)), np.zeros((0, 3, 3)),
                                      np.zeros((0, 3), np.int32), np.array([1])),
     "empty structure batch has non-empty atom data"),
    ("offsets not from 0", with_changes(offsets=set_item(0, 1)), "offsets do not describe the flattened arrays"),
    ("offsets not to N", with_changes(offsets=np.array([0, 2, 2])), "offsets do not describe the flattened arrays"),
    ("offsets decreasing", with_changes(numbers=np.ones(3, np.int32), offsets=np.array([0, 3, 1, 3]),
                                        cells=np.zeros((3, 3, 3)), pbc=np.zeros((3, 3), np.int32)),
     "offsets must be monotonic"),
    ("pbc of 2", with_changes(pbc=set_item(0, [2, 2, 2])), "pbc must contain only 0 or 1"),
    ("mixed pbc", with_changes(pbc=set_item(0, [1, 1, 0])),
     "mixed periodicity is not supported; use all-zero or all-one pbc"),
    ("infinite free cell", with_changes(cells=set_item((1, 2, 2), np.inf)), "cells must be finite"),
    ("singular periodic cell", with_changes(cells=set_item((0, 2), [4.0, 0, 0])), "cells must be nonsingular"),
    ("atomic number 0", with_changes(numbers=set_item(2, 0)), "atomic numbers must be positive"),
    ("NaN position", with_changes(positions=set_item((1, 2), np.nan)), "positions must be finite"),
    # order of the checks: structures before atoms, number before position
    ("NaN cell and NaN position", with_changes(cells=set_item((1, 0, 0), np.nan),
                                               positions=set_item((0, 0), np.nan)), "cells must be finite"),
    ("zero number and NaN position", with_changes(numbers=set_item(0, 0), positions=set_item((0, 0), np.nan)),
     "atomic numbers must be positive"),
]


@pytest.fixture
def neighbor_list(module):
    backend = module.CudaBackend("NeighborList", {})
    yield backend
    backend.close()


@pytest.mark.parametrize("label, batch, message", INVALID, ids=[case[0] for case in INVALID])
def test_invalid_batches(neighbor_list, label, batch, message, standin):
    uploads = standin.cudahost_call_count(b"cudaMemcpyAsync")
    with pytest.raises(ValueError) as raised:
        neighbor_list.compute(batch)
    assert str(raised.value) == message
    assert standin.cudahost_call_count(b"cudaMemcpyAsync") == uploads  # nothing reached the device


def test_valid_edge_batches(neighbor_list):
    # An empty batch; the same singular cell flagged non-periodic; floats
    # and booleans cast; a zero cell for a free structure.
    empty = Batch(np.zeros(0, np.int32), np.zeros((0, 3)), np.zeros((0, 3, 3)), np.zeros((0, 3), np.int32),
                  np.array([0]))
    assert neighbor_list.compute(empty)["values"].shape == (0, 4)
    singular_free = with_changes(cells=set_item((0, 2), [4.0, 0, 0]), pbc=set_item(0, [0, 0, 0]))
    assert neighbor_list.compute(singular_free)["values"].shape == (2, 4)
    cast = with_changes(numbers=np.array([1.0, 8.0, 6.0]), pbc=np.array([[True] * 3, [False] * 3]))
    out = neighbor_list.compute(cast)
    assert out["values"].shape[0] > 2  # the periodic structure's images count


def test_missing_attribute_propagates(neighbor_list):
    class NoPbc:
        numbers = np.ones(1, np.int32)
        positions = np.zeros((1, 3))
        cells = np.zeros((1, 3, 3))
        offsets = np.array([0, 1])

    with pytest.raises(AttributeError):
        neighbor_list.compute(NoPbc())


def test_attribute_errors_propagate_unchanged(neighbor_list):
    class Broken:
        numbers = np.ones(1, np.int32)

        @property
        def positions(self):
            raise KeyError("positions unavailable")

    with pytest.raises(KeyError, match="positions unavailable"):
        neighbor_list.compute(Broken())


@pytest.mark.parametrize("name, config", [("NeighborList", {"cutoff": 1.5}), ("CoulombMatrix", {}),
                                          ("SortedDistances", {"species": [1, 6, 8], "cutoff": 3.0})])
def test_batch_changed_after_validation_is_not_used(module, name, config):
    # The backend reads private copies of the validated batch: a control
    # object that overwrites the caller's arrays during the call changes
    # nothing of what is computed.
    batch = with_changes()
    backend = module.CudaBackend(name, config)
    reference = backend.compute(batch)

    class Control:
        def reset(self, total):
            batch.offsets[1] = 10**9

        def cancelled(self):
            batch.numbers[...] = 0
            batch.positions[...] = np.nan
            batch.cells[...] = np.nan
            batch.pbc[...] = 5
            return False

        def mark_completed(self):
            pass

    out = backend.compute(batch, Control())
    np.testing.assert_array_equal(out["values"], reference["values"])
    if "pair_records" in out:
        np.testing.assert_array_equal(out["pair_records"], reference["pair_records"])
        np.testing.assert_array_equal(out["row_offsets"], reference["row_offsets"])
    backend.close()


@pytest.mark.parametrize("name, config", [("NeighborList", {"cutoff": 3.0}), ("CoulombMatrix", {}),
                                          ("ACSF", {"species": [1, 6, 8], "g2_params": [[1.0, 0.5]]})])
def test_misaligned_and_swapped_arrays_give_the_same_result(module, name, config):
    aligned = with_changes()
    odd = Batch(**{key: misaligned(getattr(aligned, key), offset)
                   for key, offset in zip(("numbers", "positions", "cells", "pbc", "offsets"), (1, 3, 5, 7, 2))})
    assert not odd.positions.flags.aligned
    swapped = with_changes(positions=lambda a: a.astype(">f8"), offsets=lambda a: a.astype(">i8"))
    backend = module.CudaBackend(name, config)
    reference = backend.compute(aligned)
    for batch in (odd, swapped):
        np.testing.assert_array_equal(backend.compute(batch)["values"], reference["values"])
    backend.close()


def structures_sharing_cells():
    """Periodic structures that repeat one skewed cell, interleaved with a free
    structure, the cell with one entry a unit in the last place larger, and
    the doubled cell."""
    rng = np.random.default_rng(11)
    cell = np.array([[3.1, 0.0, 0.0], [0.9, 2.8, 0.0], [0.4, -0.7, 3.3]])
    nudged = cell.copy()
    nudged[1, 0] = np.nextafter(nudged[1, 0], 2.0)
    cells = [cell, cell, None, cell, nudged, 2.0 * cell, cell]
    structures = []
    for index, c in enumerate(cells):
        atoms = 2 + index % 3
        numbers = rng.choice([1, 8], atoms)
        if c is None:
            structures.append((numbers, rng.uniform(0.0, 3.0, (atoms, 3)), np.zeros((3, 3)), False))
        else:
            structures.append((numbers, rng.uniform(0.0, 1.0, (atoms, 3)) @ c, c, True))
    return structures


@pytest.mark.parametrize("name, config", [
    ("SortedDistances", {"species": [1, 8], "max_neighbors": 6, "cutoff": 4.0}),
    ("ValleOganov", {"species": [1, 8], "function": "distance", "n": 40, "sigma": 0.1, "r_cut": 4.0}),
    ("NeighborList", {"cutoff": 4.0}),
])
def test_structures_sharing_a_cell_get_the_rows_they_have_alone(module, name, config):
    # Copies of one box share its set-up within a batch; each structure's
    # rows stay those it gets on its own, bit for bit.
    structures = structures_sharing_cells()
    backend = module.CudaBackend(name, config)
    batch = backend.compute(make_batch(structures))
    alone = [backend.compute(make_batch([s])) for s in structures]
    np.testing.assert_array_equal(batch["values"], np.concatenate([out["values"] for out in alone]))
    backend.close()

