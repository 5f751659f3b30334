"""The "VELK4" network through the module, against the NumPy reference of the
whole network (ref_velk4.py, float32) on fabricated payloads whose Wigner and
grid tables are exact: outputs, rotation invariance, batches without pairs,
batch composition and determinism, undefined shared memory, the payload's
error messages, the per-call payload checks and device memory."""

import copy
import math

import numpy as np
import pytest

import ref_velk4 as ref
from batches import arrays
from brute_neighbors import rotation as random_rotation
from conftest import RecordingControl, compute_once, device_state, make_batch, misaligned

SKEWED = np.array([[3.3, 0.0, 0.0], [0.6, 3.1, 0.0], [0.3, 0.5, 3.4]])
CELL = ([1, 6, 8, 6], [[0.1, 0.2, 0.3], [1.4, 0.9, 1.1], [2.6, 2.5, 0.4], [0.9, 2.2, 2.7]], SKEWED, True)
MOLECULE = ([8, 1, 1, 6], [[0.0, 0.0, 0.1], [0.0, 0.76, -0.47], [0.1, -0.76, -0.47], [1.2, 0.3, 0.9]], None, False)
LONE = ([6], [[0.5, 0.5, 0.5]], None, False)
FAR_PAIR = ([1, 8], [[0.0, 0.0, 0.0], [7.0, 0.0, 0.0]], None, False)


@pytest.fixture(scope="module")
def payload():
    return ref.make_velk4_payload(3, (1, 6, 8), rcut=3.0)


def config_of(payload):
    return {"_cuda_payload": payload}


def reference(batch, payload, **kwargs):
    return ref.velk4_reference(*arrays(batch), config_of(payload), **kwargs)


def assert_close(values, expected, scale=1e-5):
    assert values.shape == expected.shape
    np.testing.assert_allclose(values, expected, rtol=0, atol=scale * np.abs(expected).max())


# ------------------------------------------------------------------ outputs


def test_outputs_match_the_reference(module, payload):
    batch = make_batch([CELL, MOLECULE, LONE])
    out = compute_once(module, "VELK4", config_of(payload), batch)
    expected = reference(batch, payload)
    assert out["values"].shape == (9, 64) and out["level"] == "atom"
    assert out["labels"] == [f"VELK4:{k}" for k in range(64)]
    np.testing.assert_array_equal(out["row_offsets"], batch.offsets)
    assert_close(out["values"], expected["values"])


def test_a_crowded_tiny_cell_matches_the_reference(module, payload):
    """Atoms of a sub-angstrom cell see their own and each other's images by
    the hundred: rows longer than one tile of 128 pairs carry the attention
    statistics and message sums, the environment aggregate and the initial
    state across tiles. Two atoms of 166 pairs each, next to an ordinary
    cell."""
    crowded = np.array([[1.155, 0.0, 0.0], [0.22, 1.1, 0.0], [0.11, 0.165, 1.045]])
    batch = make_batch([CELL, ([8, 1], [[0.0, 0.1, 0.0], [0.5, 0.4, 0.6]], crowded, True)])
    out = compute_once(module, "VELK4", config_of(payload), batch)
    assert_close(out["values"], reference(batch, payload)["values"])


def test_a_flat_payload_with_labels(module):
    labels = [f"out{k}" for k in range(64)]
    flat = ref.make_velk4_payload(5, (8, 1), rcut=2.5, nested=False, labels=labels)
    batch = make_batch([([8, 1, 1], MOLECULE[1][:3], None, False)])
    out = compute_once(module, "VELK4", config_of(flat), batch)
    assert out["labels"] is labels
    assert_close(out["values"], reference(batch, flat)["values"])


def rotated(batch, rotation):
    turned = copy.deepcopy(batch)
    turned.positions = np.ascontiguousarray(batch.positions @ rotation.T)
    turned.cells = np.ascontiguousarray(batch.cells @ rotation.T)
    return turned


def test_outputs_do_not_turn_with_the_structures(module, payload):
    """The fabricated tables are exact, so the network is rotation invariant
    up to single-precision rounding."""
    batch = make_batch([CELL, MOLECULE])
    backend = module.CudaBackend("VELK4", config_of(payload))
    try:
        values = backend.compute(batch)["values"]
        for seed in (1, 2):
            turned = backend.compute(rotated(batch, random_rotation(seed)))["values"]
            assert_close(turned, values, 2e-5)
        shifted = copy.deepcopy(batch)
        shifted.positions = shifted.positions + np.array([0.3, -1.1, 0.7])
        assert_close(backend.compute(shifted)["values"], values, 2e-5)
    finally:
        backend.close()


# ------------------------------------------------------------------ activity


def test_a_batch_without_pairs_runs_the_head_on_the_type_embeddings(module, payload):
    lone = make_batch([([1], [[0.0, 0.0, 0.0]], None, False), LONE, ([8], [[1.0, 2.0, 3.0]], None, False), LONE])
    out = compute_once(module, "VELK4", config_of(payload), lone)["values"]
    assert_close(out, reference(lone, payload)["values"])
    np.testing.assert_array_equal(out[1], out[3])
    # Structures without a pair next to structures with pairs go through the
    # blocks unchanged: their rows are those of the pair-free batch, bit for bit.
    mixed = make_batch([CELL, ([1], [[0.0, 0.0, 0.0]], None, False), FAR_PAIR, LONE])
    values = compute_once(module, "VELK4", config_of(payload), mixed)["values"]
    np.testing.assert_array_equal(values[4], out[0])
    np.testing.assert_array_equal(values[7], out[1])
    far = make_batch([FAR_PAIR])
    np.testing.assert_array_equal(values[5:7], compute_once(module, "VELK4", config_of(payload), far)["values"])


def test_rows_depend_only_on_their_structure(module, payload):
    """Each structure's rows are the same, bit for bit, alone, in any batch,
    in any order, and on every call."""
    structures = [CELL, MOLECULE, LONE, FAR_PAIR]
    backend = module.CudaBackend("VELK4", config_of(payload))
    try:
        together = backend.compute(make_batch(structures))["values"]
        np.testing.assert_array_equal(backend.compute(make_batch(structures))["values"], together)
        alone = [backend.compute(make_batch([s]))["values"] for s in structures]
        np.testing.assert_array_equal(np.concatenate(alone), together)
        reordered = backend.compute(make_batch(structures[::-1]))["values"]
        np.testing.assert_array_equal(reordered, np.concatenate(alone[::-1]))
    finally:
        backend.close()


def test_undefined_shared_memory_and_thread_order_change_nothing(module, standin, payload):
    """Shared memory filled with NaN bytes (as a GPU leaves it undefined) and
    threads in shuffled order: the activity flags, attention statistics and
    every other block sum are written before they are read."""
    batch = make_batch([CELL, FAR_PAIR, LONE])
    standin.cudahost_set_nan_fill_shared(0)
    standin.cudahost_set_shuffle(0, 0)
    try:
        expected = compute_once(module, "VELK4", config_of(payload), batch)["values"]
    finally:
        standin.cudahost_reset_hooks()  # both on again
    standin.cudahost_set_shuffle(1, 77)
    values = compute_once(module, "VELK4", config_of(payload), batch)["values"]
    np.testing.assert_array_equal(values, expected)


# ------------------------------------------------------------------ payload errors


def edit(payload, path, value):
    """A copy of the payload (dictionaries and lists copied along `path`)
    with `value` at `path` (one past the end of a list appends); `DELETE`
    removes the key."""
    root = dict(payload)
    node = root
    for key in path[:-1]:
        child = node[key]
        child = dict(child) if isinstance(child, dict) else list(child)
        node[key] = child
        node = child
    if value is DELETE:
        del node[path[-1]]
    elif isinstance(node, list) and path[-1] == len(node):
        node.append(value)
    else:
        node[path[-1]] = value
    return root


DELETE = object()


def bad_exponents(kind):
    tables = ref.wigner_payload_tables()[2].copy()
    if kind == "range":
        tables[3] = [7, 0, 0, -1]
    else:
        tables[3] = [2, 2, 1, 0]
    return tables


M = ("model",)
B0 = ("model", "blocks", 0)
# (path, value[, path, value]): the edits of one malformed payload
LOADER_CASES = [
    (M + ("rcut",), DELETE),
    (M + ("rcut",), "far"),
    (M + ("ntypes",), 3.0),
    (M + ("channels",), 128),
    (M + ("n_radial",), 8),
    (M + ("rcut",), 0.0),
    (M + ("rcut",), math.nan),
    (M + ("rcut",), math.inf),
    (M + ("ntypes",), 0),
    (("feature_count",), 32),
    (("type_numbers",), DELETE),
    (("type_numbers",), 6),
    (("type_numbers",), [[1, 6, 8]]),
    (("type_numbers",), [1, 6]),
    (("type_numbers",), [1, 1, 8]),
    (("type_numbers",), [0, 6, 8]),
    (("type_numbers",), [1, 6, 119]),
    (M + ("wigner_l2_tensor",), DELETE),
    (M + ("grid_from",), np.zeros(7295, np.float32)),
    (M + ("env_g_layer1",), "weights"),
    (M + ("type_embedding",), np.zeros((3, 64), np.float32)),
    (M + ("output_grid_out",), 1.0),
    (M + ("wigner_l3_exponents",), bad_exponents("range")),
    (M + ("wigner_l3_exponents",), bad_exponents("degree")),
    (M + ("blocks",), DELETE),
    (M + ("blocks",), "ab"),
    (M + ("blocks",), 5),
    (B0, 5),
    (B0 + ("post_norm_enabled",), 1),
    (B0 + ("ffn_norm_enabled",), np.bool_(True)),
    (B0 + ("pre_norm_enabled",), True),
    (B0 + ("post_norm_bias",), np.zeros(63)),
    (B0 + ("so2_weight_m1",), DELETE),
    (B0 + ("so2_gate_weight",), 5),
    (B0 + ("so2_weight_m0", 3), np.zeros(65535)),
    (B0 + ("so2_weight_m0", 4), np.zeros(65536)),
    (B0 + ("so2_weight_m1", 2), 0.5),
    (B0 + ("so2_gate_weight", 1), np.zeros(12287)),
    (("model", "blocks", 2, "attn_z_bias_raw"), np.zeros(2)),
    (("model", "blocks", 2, "ffn_grid_out"), DELETE),
    (M + ("film_scale_strength_log",), [0.5, 0.5]),
    (M + ("film_shift_strength_log",), 0.5),
    (M + ("film_shift_strength_log",), DELETE),
    (M, 5),
    (("labels",), ["a"] * 63),
    (("labels",), 5),
    (("labels",), 5, ("type_numbers",), DELETE),  # the model, with its type list, is read before the labels
]


def expected_error(payload):
    """The reference loader's exception for a payload, or None."""
    try:
        count = ref.payload_feature_count(payload)
        ref.parse_velk4_payload(payload)
        ref.payload_labels(payload, feature_count=count)
    except Exception as error:  # noqa: BLE001 - any exception is the oracle's answer
        return error
    return None


@pytest.mark.parametrize("edits", LOADER_CASES,
                         ids=["+".join(f"{'.'.join(map(str, p))}={'del' if v is DELETE else type(v).__name__}"
                                       for p, v in zip(case[::2], case[1::2])) for case in LOADER_CASES])
def test_a_malformed_payload_is_refused_with_its_message(module, standin, payload, edits):
    bad = payload
    for path, value in zip(edits[::2], edits[1::2]):
        bad = edit(bad, path, value)
    expected = expected_error(bad)
    assert expected is not None
    before = device_state(standin)
    with pytest.raises(Exception) as raised:
        module.CudaBackend("VELK4", config_of(bad))
    error = raised.value
    if isinstance(expected, RuntimeError):  # the binding library's cast error
        assert type(error) is RuntimeError
        assert str(error).startswith("Unable to cast Python instance of type ")
    else:
        assert type(error) is type(expected)
        assert str(error) == str(expected)
    assert device_state(standin) == before


def with_entry(payload, path, index, value):
    """The payload with one entry of the table at `path` set (as float64, so
    that a value beyond float32 reaches the module as it is)."""
    node = payload
    for key in path:
        node = node[key]
    table = np.asarray(node, np.float64).copy()
    table.reshape(-1)[index] = value
    return edit(payload, path, table)


BEYOND_FLOAT32 = 4e38
# (path, flat index, value, refused key or None). The last row of the two
# type tables belongs to no type (ntypes = 3): it may hold anything and
# leaves the rows as they were. An entry that is read and is not finite in
# float32 is refused naming its key, and the reference, which computes with
# it, gives non-finite rows.
WEIGHT_ENTRIES = [
    (M + ("type_embedding",), 3 * 64 + 5, math.nan, None),
    (M + ("type_embedding",), 3 * 64, BEYOND_FLOAT32, None),
    (M + ("env_type_embedding",), 3 * 16 + 15, -math.inf, None),
    (M + ("env_type_embedding",), 3 * 16 + 2, BEYOND_FLOAT32, None),
    (M + ("type_embedding",), 3 * 64 - 1, math.nan, "type_embedding"),
    (M + ("env_type_embedding",), 0, -BEYOND_FLOAT32, "env_type_embedding"),
    (B0 + ("attn_q_weight",), 7, math.nan, "attn_q_weight"),
]


@pytest.mark.parametrize("path, index, value, key", WEIGHT_ENTRIES,
                         ids=[f"{p[-1]}[{i}]={v:g}" for p, i, v, _ in WEIGHT_ENTRIES])
@pytest.mark.filterwarnings("ignore:overflow encountered in cast:RuntimeWarning")
def test_only_weights_that_are_read_must_be_finite(module, payload, path, index, value, key):
    batch = make_batch([CELL, MOLECULE])
    edited = with_entry(payload, path, index, value)
    if key is None:
        rows = compute_once(module, "VELK4", config_of(edited), batch)["values"]
        np.testing.assert_array_equal(rows, compute_once(module, "VELK4", config_of(payload), batch)["values"])
    else:
        with pytest.raises(ValueError) as raised:
            module.CudaBackend("VELK4", config_of(edited))
        assert str(raised.value) == f"VELK4 payload field {key} holds a value that is not finite in float32"
        with np.errstate(all="ignore"):
            assert not np.all(np.isfinite(reference(batch, edited)["values"]))  # the entry is read


def test_loose_forms_of_a_payload_are_accepted(module, payload):
    loose = edit(payload, ("type_numbers",), [1.0, 6.0, 8.0])
    loose = edit(loose, M + ("grid_to",), np.asarray(payload["model"]["grid_to"], np.float64).reshape(48, 152))
    loose = edit(loose, M + ("blocks",), tuple(payload["model"]["blocks"]))
    loose = edit(loose, B0 + ("post_norm_enabled",), None)
    loose = edit(loose, M + ("film_scale_strength_log",), [0.5])
    assert expected_error(loose) is None
    batch = make_batch([MOLECULE])
    assert_close(compute_once(module, "VELK4", config_of(loose), batch)["values"], reference(batch, loose)["values"])


def test_misaligned_views_read_the_same(module, payload):
    # Arrays of the payload at odd byte offsets into a buffer are read
    # through aligned copies (a typed read of such a view is undefined; the
    # sanitizer build reports it).
    shifted = edit(payload, ("type_numbers",), misaligned(np.array([1, 6, 8], np.int32), 1))
    shifted = edit(shifted, M + ("grid_to",), misaligned(np.asarray(payload["model"]["grid_to"], np.float32), 3))
    shifted = edit(shifted, M + ("gie_row_index",), misaligned(np.asarray(payload["model"]["gie_row_index"]), 5))
    assert not shifted["type_numbers"].flags.aligned
    batch = make_batch([MOLECULE, CELL])
    np.testing.assert_array_equal(compute_once(module, "VELK4", config_of(shifted), batch)["values"],
                                  compute_once(module, "VELK4", config_of(payload), batch)["values"])


def test_feature_count_is_checked_before_the_model(module, payload):
    # A huge count is refused by the model's reader, not by building its
    # labels (an empty MemoryError before).
    for count, message in ((0, "VELK4 CUDA model payload has an invalid feature count"),
                           (64.5, "Unable to cast Python instance of type "),
                           (2**40, "Unable to cast Python instance of type ")):
        with pytest.raises((ValueError, RuntimeError)) as raised:
            module.CudaBackend("VELK4", config_of(edit(payload, ("feature_count",), count)))
        assert str(raised.value).startswith(message)


# ------------------------------------------------------------------ per-call checks


def test_the_payload_is_read_again_on_every_call(module, standin, payload):
    mine = dict(payload)
    backend = module.CudaBackend("VELK4", config_of(mine))
    empty = make_batch([])
    molecule = make_batch([MOLECULE])
    try:
        cases = [
            ("type_numbers", DELETE, empty, "VELK4 CUDA model payload is missing type_numbers"),
            ("type_numbers", [[1, 6, 8]], empty, "VELK4 CUDA model payload has invalid type_numbers"),
            ("type_numbers", [], empty, "VELK4 CUDA model payload has invalid type_numbers"),
            ("type_numbers", "x", empty, "VELK4 CUDA model payload has invalid type_numbers"),
            ("type_numbers", [1, 6], molecule, "VELK4 batch contains an element absent from the checkpoint type map: 8"),
            ("labels", 5, molecule, "VELK4 CUDA model payload has invalid labels"),
            ("labels", None, molecule, "VELK4 CUDA model payload has invalid labels"),
            ("labels", ["a"] * 63, molecule, "VELK4 CUDA model payload has invalid labels"),
            # the type indices are read first
            (("labels", "type_numbers"), (5, DELETE), molecule, "VELK4 CUDA model payload is missing type_numbers"),
        ]
        for key, value, batch, message in cases:
            keys, values = (key, value) if isinstance(key, tuple) else ((key,), (value,))
            saved = {k: mine.get(k, DELETE) for k in keys}
            for k, v in zip(keys, values):
                if v is DELETE:
                    del mine[k]
                else:
                    mine[k] = v
            control = RecordingControl()
            standin.cudahost_reset_hooks()
            with pytest.raises(ValueError) as raised:
                backend.compute(batch, control)
            assert str(raised.value) == message
            assert ("mark_completed",) not in control.calls
            if key == "labels":
                # refused before the batch reaches the device
                assert [standin.cudahost_call_count(api) for api in (b"cudaMalloc", b"cudaMemcpyAsync",
                                                                     b"launch")] == [0, 0, 0]
            for k, v in saved.items():
                if v is DELETE:
                    mine.pop(k, None)
                else:
                    mine[k] = v
        iron = make_batch([([6, 26], [[0, 0, 0], [1.5, 0, 0]], None, False)])
        with pytest.raises(ValueError, match="^VELK4 batch contains an element absent from the checkpoint "
                                             "type map: 26$"):
            backend.compute(iron)
        mine["labels"] = tuple(f"t{k}" for k in range(64))
        labels = backend.compute(molecule)["labels"]
        assert labels == [f"t{k}" for k in range(64)] and type(labels) is list
    finally:
        backend.close()


def test_device_memory_returns_to_its_baseline(module, standin, payload):
    before = device_state(standin)
    backend = module.CudaBackend("VELK4", config_of(payload))
    backend.compute(make_batch([CELL, LONE]))
    backend.compute(make_batch([MOLECULE]))
    backend.close()
    assert device_state(standin) == before
    for nth in (1, 30, 120):
        standin.cudahost_reset_hooks()
        standin.cudahost_fail_call(b"cudaMalloc", nth, 2)
        with pytest.raises(MemoryError):
            module.CudaBackend("VELK4", config_of(payload))
        assert device_state(standin) == before
