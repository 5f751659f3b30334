"""VELK4C backends: rows against the independent NumPy reference on seeded
fabricated payloads, rotation invariance and the inversion parity rule,
supercells and batch composition, the payload's error table (each message also
checked against the reference's oracle), the per-call type map and labels,
batches without atoms or without neighbours, and device memory after failed
constructions."""

import copy
import math

import numpy as np
import pytest

import ref_velk4c as rv
from batches import batch_arrays
from brute_neighbors import rotation, supercell
from conftest import RecordingControl, declare_hooks, device_state, make_batch

NAME = "VELK4C"
MOLECULE = rv.random_velk4c_structure(11, [1, 6, 8, 8, 1, 6, 1], box=3.5)
CRYSTAL = rv.random_velk4c_structure(12, [8, 6, 1], periodic=True, box=3.2)
LONE = ([8], [[0.0, 0.0, 0.0]], None, False)  # an atom without neighbours


def backend_rows(module, payload, structures):
    backend = module.CudaBackend(NAME, rv.make_velk4c_config(payload))
    try:
        return backend.compute(make_batch(structures))
    finally:
        backend.close()


def reference(payload, structures, **options):
    return rv.velk4c_reference(*batch_arrays(structures), rv.make_velk4c_config(payload), **options)


def raw(payload):
    """The payload with the calibration off (features as the kernel forms them)."""
    payload = copy.deepcopy(payload)
    payload.get("model", payload)["calibrate"] = False
    return payload


# ------------------------------------------------------------ against the reference

VARIANTS = [
    pytest.param(dict(lmax=2), id="lmax2"),
    pytest.param(dict(lmax=3, full_rank_degrees=(1, 3)), id="lmax3-full-rank"),
    pytest.param(dict(lmax=4, radial_modes=0), id="lmax4-no-modes"),
    pytest.param(dict(lmax=2, channels=6, empty_112_block=True, labels=True), id="analytic-112-labels"),
    pytest.param(dict(lmax=3, nested=False, model_type_numbers=False, calibrate=False), id="flat-raw"),
    pytest.param(dict(lmax=4, channels=3, type_numbers=(1, 6, 8, 29), pair_hidden=5), id="four-types"),
]


@pytest.mark.parametrize("options", VARIANTS)
def test_rows_match_the_reference(module, options):
    payload = rv.make_velk4c_payload(21, **options)
    numbers = list(payload["type_numbers"])
    structures = [MOLECULE, CRYSTAL, LONE, rv.random_velk4c_structure(5, numbers * 2, periodic=True, box=3.0)]
    out = backend_rows(module, payload, structures)
    expected = reference(payload, structures)
    assert out["values"].shape == expected["values"].shape == (len(make_batch(structures).numbers),
                                                                 payload["feature_count"])
    assert rv.velk4c_close(out["values"], expected["values"])
    assert out["labels"] == expected["labels"]
    np.testing.assert_array_equal(out["row_offsets"], expected["row_offsets"])


def test_two_blocks_of_atoms(module):
    # 130 atoms: a full block of 128 threads and a second block with 2 atoms.
    payload = rv.make_velk4c_payload(22, 2, rcut=2.2)
    crowd = rv.random_velk4c_structure(6, [1, 6, 8, 6, 1] * 26, periodic=True, box=8.0, min_distance=0.8)
    out = backend_rows(module, payload, [crowd])
    assert rv.velk4c_close(out["values"], reference(payload, [crowd])["values"])


def test_atom_without_neighbours_and_calibrate_none(module):
    payload = rv.make_velk4c_payload(23, 3)
    model = rv.load_velk4c_model(payload)
    cols = rv.velk4c_columns(model)
    row = backend_rows(module, payload, [LONE])["values"][0]
    expected = np.zeros(payload["feature_count"])
    expected[cols["norms"]] = 0.5
    embedding = np.asarray(payload["model"]["type_embedding"], np.float32).reshape(4, -1)[2]  # oxygen: type 2
    expected[cols["embedding"]] = embedding
    mean = np.asarray(payload["model"]["output_mean"], np.float64)
    std = np.asarray(payload["model"]["output_stddev"], np.float64)
    np.testing.assert_allclose(row, (expected - mean) / std, rtol=1e-12, atol=1e-12)
    # "calibrate": None means off, not the default.
    payload["model"]["calibrate"] = None
    np.testing.assert_array_equal(backend_rows(module, payload, [LONE])["values"][0], expected)


# ------------------------------------------------------------ invariants


@pytest.mark.parametrize("lmax", [2, 3, 4])
def test_rotation_invariance_and_inversion_parity(module, lmax):
    payload = raw(rv.make_velk4c_payload(30 + lmax, lmax))
    z, r, _, _ = MOLECULE
    rows = backend_rows(module, payload, [MOLECULE])["values"]
    R = rotation(lmax)
    turned = backend_rows(module, payload, [(z, r @ R.T, None, False)])["values"]
    assert rv.velk4c_close(turned, rows, rtol=1e-4, atol=1e-5)
    # d -> -d: each triple's probes change sign by (-1)^(l1 + l2 + l3), all
    # else is unchanged, exactly.
    flipped = backend_rows(module, payload, [(z, -r, None, False)])["values"]
    sign = np.ones(payload["feature_count"])
    triples = np.reshape(payload["model"]["degree_triples"], (-1, 3))
    for t, cols in enumerate(rv.velk4c_columns(rv.load_velk4c_model(payload))["triples"]):
        sign[cols] = (-1) ** int(triples[t].sum())
    assert np.any(sign < 0)
    np.testing.assert_array_equal(flipped, rows * sign)


def test_supercell_and_batch_composition(module):
    payload = rv.make_velk4c_payload(40, 3)
    z, r, cell, _ = CRYSTAL
    rows = backend_rows(module, payload, [CRYSTAL])["values"]
    big_z, big_r, big_cell = supercell(z, r, cell, (2, 1, 2))
    big = backend_rows(module, payload, [(big_z, big_r, big_cell, True)])["values"]
    np.testing.assert_allclose(big, np.tile(rows, (4, 1)), rtol=1e-5, atol=1e-6)
    together = backend_rows(module, payload, [MOLECULE, CRYSTAL, LONE, MOLECULE])["values"]
    alone = backend_rows(module, payload, [MOLECULE])["values"]
    lone = backend_rows(module, payload, [LONE])["values"]
    np.testing.assert_array_equal(together, np.concatenate([alone, rows, lone, alone]))


# ------------------------------------------------------------ construction errors

CAST = "Unable to cast Python instance of type "


def _set(key, value):
    def mutate(payload):
        payload["model"][key] = value
    return mutate


def _drop(key, where="model"):
    def mutate(payload):
        del (payload["model"] if where == "model" else payload)[key]
    return mutate


def _payload(key, value):
    def mutate(payload):
        payload[key] = value
    return mutate


def _drop_degree1_projection(payload):
    model = payload["model"]
    po = np.asarray(model["readout_projection_offsets"])
    width = int(po[1] - po[0])
    model["readout_projections"] = np.asarray(model["readout_projections"])[width:]
    model["readout_projection_offsets"] = np.concatenate([[0, 0], po[2:] - width])


def _short_projection(payload):
    model = payload["model"]
    po = np.asarray(model["readout_projection_offsets"]).copy()
    model["readout_projections"] = np.asarray(model["readout_projections"])[1:]
    po[1:] -= 1
    model["readout_projection_offsets"] = po


def _alignment_shape(payload):
    model = payload["model"]
    ao = np.asarray(model["readout_alignment_offsets"]).copy()
    ao[1] -= 1
    model["readout_alignment_offsets"] = ao


def _triple(index, triple):
    def mutate(payload):
        triples = list(payload["model"]["degree_triples"])
        triples[3 * index: 3 * index + 3] = triple
        payload["model"]["degree_triples"] = triples
    return mutate


def _model_entry(key, index):
    """A change of entry `index` of the model table `key`, by its value."""
    def setting(value):
        def mutate(payload):
            table = np.asarray(payload["model"][key]).copy()
            table[index] = value
            payload["model"][key] = table
        return mutate
    return setting


_probe_index = _model_entry("probe_index", 0)
_stddev = _model_entry("output_stddev", 3)


def _both_type_lists(value):
    def mutate(payload):
        payload["type_numbers"] = value
        payload["model"]["type_numbers"] = value
    return mutate


def _grow(key):
    def mutate(payload):
        payload["model"][key] = np.append(np.asarray(payload["model"][key]), 1)
    return mutate


class RaisingTruth:
    def __bool__(self):
        raise ZeroDivisionError("no truth value")


V = "VELK4C CUDA "
# (id, fabricator options, mutation, exception type, message; None = accepted)
ERRORS = [
    ("spin-false-compress-none", {}, lambda p: p["model"].update(spin=False, compress=None), None, None),
    ("use-spin-zero", {}, _set("use_spin", 0), ValueError,
     V + "does not support use_spin; use the uncompressed spin-free native payload"),
    ("spin-true", {}, _set("spin", True), ValueError,
     V + "does not support spin; use the uncompressed spin-free native payload"),
    ("missing-rcut", {}, _drop("rcut"), ValueError, V + "payload is missing rcut"),
    ("missing-output-stddev", {}, _drop("output_stddev"), ValueError, V + "payload is missing output_stddev"),
    ("rcut-string", {}, _set("rcut", "3.5"), RuntimeError, CAST),
    ("rcut-none", {}, _set("rcut", None), RuntimeError, CAST),
    ("channels-float", {}, _set("channels", 4.0), RuntimeError, CAST),
    ("rcut-nan", {}, _set("rcut", float("nan")), ValueError, V + "has an invalid structural configuration"),
    ("lmax-1", {}, _set("lmax", 1), ValueError, V + "has an invalid structural configuration"),
    ("lmax-5", {}, _set("lmax", 5), ValueError, V + "has an invalid structural configuration"),
    ("degree-channels-count", {}, _set("degree_channels", [4, 4, 3, 2]), ValueError,
     V + "degree_channels has unexpected size"),
    ("degree-channels-floats", {}, _set("degree_channels", [4.0, 4.0, 3.0]), RuntimeError, CAST),
    ("degree-channels-numpy", {}, lambda p: p["model"].update(degree_channels=np.array([4, 4, 3])), None, None),
    ("ranks-count", {}, _set("bispectrum_ranks", [2]), ValueError, V + "bispectrum_ranks has unexpected size"),
    ("degree-zero-width", {}, _set("degree_channels", [3, 3, 3]), ValueError,
     V + "degree-zero width does not match channels"),
    ("degree-width-zero", {}, _set("degree_channels", [4, 0, 3]), ValueError, V + "degree widths must be positive"),
    ("degree-width-above-channels", {}, _set("degree_channels", [4, 5, 3]), ValueError,
     V + "degree widths must not exceed channels"),
    ("rank-zero", {}, _set("bispectrum_ranks", [2, 0]), ValueError, V + "probe ranks must be positive"),
    ("embedding-size", {}, _grow("type_embedding"), ValueError, V + "type_embedding has unexpected size"),
    ("embedding-none", {}, _set("type_embedding", None), ValueError, "VELK4C type_embedding must be a numeric array"),
    ("embedding-scalar", {}, _set("type_embedding", 1.5), ValueError,
     "VELK4C type_embedding must be a numeric array"),
    ("embedding-text", {}, _set("type_embedding", "abc"), ValueError,
     "VELK4C type_embedding must be a numeric array"),
    ("embedding-flat-float64", {}, lambda p: p["model"].update(
        type_embedding=np.asarray(p["model"]["type_embedding"], np.float64).ravel()), None, None),
    ("pair-w1-size", {}, _grow("pair_w1"), ValueError, V + "pair_w1 has unexpected size"),
    ("offsets-none", {}, _set("probe_offsets", None), ValueError, "VELK4C probe_offsets must be a numeric array"),
    ("alignment-offsets-start", {}, _set("readout_alignment_offsets", np.array([1, 16, 25])), ValueError,
     V + "readout_alignment_offsets is invalid"),
    ("alignment-offsets-decrease", {}, _set("readout_alignment_offsets", np.array([0, 16, 9])), ValueError,
     V + "readout_alignment_offsets is not monotonic"),
    ("alignment-size", {}, _grow("readout_alignment"), ValueError, V + "readout_alignment has unexpected size"),
    ("alignment-shape", {}, _alignment_shape, ValueError, V + "alignment matrix has unexpected shape"),
    ("probe-missing", {}, _drop_degree1_projection, ValueError, V + "non-full-rank probe is missing"),
    ("projection-shape", {}, _short_projection, ValueError, V + "projection matrix has unexpected shape"),
    ("full-rank-accepted", dict(full_rank_degrees=(2,)), None, None, None),
    ("triples-malformed", {}, _set("degree_triples", [1, 1, 2, 1, 2]), ValueError,
     V + "degree triples are malformed"),
    ("triples-nested", {}, lambda p: p["model"].update(
        degree_triples=[tuple(t) for t in np.reshape(p["model"]["degree_triples"], (-1, 3))]), RuntimeError, CAST),
    ("probe-scale-size", {}, _grow("probe_scale"), ValueError, V + "probe_scale has unexpected size"),
    ("output-mean-size", {}, _grow("output_mean"), ValueError, V + "output calibration has unexpected shape"),
    ("stddev-zero", {}, _stddev(0.0), ValueError, V + "output standard deviations must be positive"),
    ("stddev-nan", {}, _stddev(float("nan")), ValueError, V + "output standard deviations must be positive"),
    ("model-type-count", {}, _set("type_numbers", [1, 6]), ValueError, V + "type_numbers must have ntypes entries"),
    ("triple-outside-lmax", {}, _triple(0, [1, 1, 3]), ValueError, V + "degree triple is outside lmax"),
    ("empty-block-not-112", dict(empty_112_block=True), _triple(1, [2, 1, 1]), ValueError,
     V + "coupling tensor has unexpected shape"),
    ("empty-112-block", dict(empty_112_block=True), None, None, None),
    ("probe-index-high", {}, _probe_index(8), ValueError, V + "probe index is outside its contraction"),
    ("probe-index-negative", {}, _probe_index(-1), ValueError, V + "probe index is outside its contraction"),
    ("payload-types-missing", {}, _drop("type_numbers", "payload"), ValueError,
     "VELK4C CUDA model payload is missing type_numbers"),
    ("payload-types-2d", {}, _payload("type_numbers", np.array([[1, 6, 8]])), ValueError,
     "VELK4C CUDA model payload has invalid type_numbers"),
    ("payload-types-empty", {}, _payload("type_numbers", []), ValueError,
     "VELK4C CUDA model payload has invalid type_numbers"),
    ("payload-types-count", {}, _payload("type_numbers", [1, 6]), ValueError,
     V + "type_numbers must have ntypes entries"),
    ("payload-types-differ", {}, _payload("type_numbers", [1, 8, 6]), ValueError,
     "VELK4C CUDA model payload type_numbers differ from the model's type_numbers"),
    ("types-duplicate", {}, _both_type_lists([8, 8, 1]), ValueError,
     V + "type_numbers contains an invalid or duplicate atomic number"),
    ("types-zero", {}, _both_type_lists([0, 6, 8]), ValueError,
     V + "type_numbers contains an invalid or duplicate atomic number"),
    ("types-119", {}, _both_type_lists([1, 6, 119]), ValueError,
     V + "type_numbers contains an invalid or duplicate atomic number"),
    ("feature-count-differs", {}, lambda p: p.update(feature_count=p["feature_count"] + 1), ValueError,
     "VELK4C CUDA model payload feature_count does not match the model output width"),
    ("feature-count-huge", {}, lambda p: p.update(feature_count=2**40), ValueError,
     "VELK4C CUDA model payload feature_count does not match the model output width"),
    ("model-as-pairs", {}, lambda p: p.update(model=list(p["model"].items())), None, None),
    ("model-not-mapping", {}, _payload("model", 5), TypeError, None),
    # "calibrate": the truth value of any object
    ("calibrate-text", {}, _set("calibrate", "yes"), None, None),
    ("calibrate-empty-list", {}, _set("calibrate", []), None, None),
    ("calibrate-float", {}, _set("calibrate", 1.0), None, None),
    ("calibrate-numpy-false", {}, _set("calibrate", np.bool_(False)), None, None),
    ("calibrate-raising", {}, _set("calibrate", RaisingTruth()), ZeroDivisionError, "no truth value"),
    # labels that would misname the columns, before any device work
    ("labels-short", {}, lambda p: p.update(labels=[f"c{k}" for k in range(p["feature_count"] - 1)]), ValueError,
     "VELK4C CUDA model payload has invalid labels"),
    ("labels-tuple", {}, lambda p: p.update(labels=tuple(f"c{k}" for k in range(p["feature_count"]))), None, None),
    # the type list is read before the labels
    ("labels-bad-types-missing", {}, lambda p: (p.update(labels=7), p.pop("type_numbers")), ValueError,
     "VELK4C CUDA model payload is missing type_numbers"),
]


def oracle(payload):
    """The reference's outcome: None when accepted, else (type, message).
    The backend reads "feature_count", then the model (with its type list),
    then the labels (where given)."""
    try:
        width = rv.velk4c_feature_count(payload)
        rv.load_velk4c_model(payload)
        if "labels" in payload:
            rv.velk4c_labels(payload, width)
    except rv.CastError as error:
        return RuntimeError, str(error)
    except Exception as error:  # noqa: BLE001 - the outcome is what is compared
        return type(error), str(error)
    return None


@pytest.mark.parametrize("case", ERRORS, ids=[case[0] for case in ERRORS])
def test_construction_errors(module, standin, case):
    _, options, mutate, error, message = case
    payload = rv.make_velk4c_payload(60, 2, **options)
    if mutate is not None:
        mutate(payload)
    config = rv.make_velk4c_config(payload)
    before = device_state(standin)
    expected = oracle(payload)
    if error is None:
        assert expected is None
        out = backend_rows(module, payload, [MOLECULE])
        assert rv.velk4c_close(out["values"], reference(payload, [MOLECULE])["values"])
    else:
        with pytest.raises(error) as raised:
            module.CudaBackend(NAME, config)
        text = str(raised.value)
        assert expected is not None and issubclass(expected[0], error)
        if message is None:
            pass
        elif message == CAST:
            assert text.startswith(CAST) and expected[1].startswith(CAST)
        else:
            assert text == message == expected[1]
    assert device_state(standin) == before


def _entry(key, index, value, calibrate=True):
    """Sets one entry of a model table (as float64, so that a value beyond
    float32 reaches the module as it is) and the calibration switch."""
    def mutate(payload):
        model = payload["model"]
        table = np.asarray(model[key], np.float64).copy()
        table.reshape(-1)[index] = value
        model[key] = table
        model["calibrate"] = calibrate
    return mutate


def _in_block(key, triple_index, value):
    """An entry of the coupling block of one triple."""
    def mutate(payload):
        start = int(np.asarray(payload["model"]["coupling_offsets"])[triple_index])
        _entry(key, start + 1, value)(payload)
    return mutate


BEYOND_FLOAT32 = 4e38
NT = 3  # the fabricated payloads' types (1, 6, 8); the embedding has NT + 1 rows
# (id, mutation, refused key or None). A table entry that nothing reads may
# hold anything and leaves the rows as they were; one that is read and is not
# finite in float32 is refused naming its key, and the reference, which
# computes with it, gives non-finite rows.
TABLE_ENTRIES = [
    ("embedding-last-row-nan", _entry("type_embedding", NT * 4 + 1, math.nan), None),
    ("embedding-last-row-beyond-float32", _entry("type_embedding", NT * 4, -BEYOND_FLOAT32), None),
    ("embedding-read-row-nan", _entry("type_embedding", NT * 4 - 1, math.nan), "type_embedding"),
    ("embedding-read-row-beyond-float32", _entry("type_embedding", 0, BEYOND_FLOAT32), "type_embedding"),
    ("coupling-112-block-nan", _in_block("bispectrum_coupling", 1, math.nan), None),
    ("coupling-read-block-inf", _in_block("bispectrum_coupling", 0, math.inf), "bispectrum_coupling"),
    ("mean-nan-uncalibrated", _entry("output_mean", 2, math.nan, calibrate=False), None),
    ("mean-nan-calibrated", _entry("output_mean", 2, math.nan), "output_mean"),
    ("pair-w0-nan", _entry("pair_w0", 5, math.nan), "pair_w0"),
    ("radial-w1-beyond-float32", _entry("radial_w1", 3, BEYOND_FLOAT32), "radial_w1"),
    ("probe-scale-inf", _entry("probe_scale", 1, -math.inf), "probe_scale"),
    ("alignment-nan", _entry("readout_alignment", 0, math.nan), "readout_alignment"),
]


@pytest.mark.parametrize("case", TABLE_ENTRIES, ids=[case[0] for case in TABLE_ENTRIES])
@pytest.mark.filterwarnings("ignore:overflow encountered in cast:RuntimeWarning")
def test_only_table_entries_that_are_read_must_be_finite(module, case):
    _, mutate, key = case
    structures = [MOLECULE, CRYSTAL, LONE]
    payload = rv.make_velk4c_payload(62, 2)
    assert payload["model"]["degree_triples"][:6] == [1, 1, 1, 1, 1, 2]
    edited = copy.deepcopy(payload)
    mutate(edited)
    if key is None:
        base = copy.deepcopy(payload)
        base["model"]["calibrate"] = edited["model"]["calibrate"]
        rows = backend_rows(module, edited, structures)["values"]
        np.testing.assert_array_equal(rows, backend_rows(module, base, structures)["values"])
        assert rv.velk4c_close(rows, reference(edited, structures)["values"])
    else:
        with pytest.raises(ValueError) as raised:
            module.CudaBackend(NAME, rv.make_velk4c_config(edited))
        assert str(raised.value) == f"VELK4C CUDA {key} holds a value that is not finite in float32"
        with np.errstate(all="ignore"):
            assert not np.all(np.isfinite(reference(edited, structures)["values"]))  # the entry is read


def test_failed_uploads_leave_no_device_memory(module, standin):
    declare_hooks(standin)
    payload = rv.make_velk4c_payload(61, 3)
    config = rv.make_velk4c_config(payload)
    before = device_state(standin)
    standin.cudahost_reset_hooks()
    module.CudaBackend(NAME, config).close()
    counts = {api: standin.cudahost_call_count(api.encode()) for api in ("cudaMalloc", "cudaMemcpyAsync")}
    assert counts["cudaMalloc"] >= 20  # the model's device arrays
    failures = 0
    for api, count in counts.items():
        for nth in range(1, count + 1):
            standin.cudahost_reset_hooks()
            assert standin.cudahost_fail_call(api.encode(), nth, 2) == 0
            try:
                module.CudaBackend(NAME, config).close()
            except (MemoryError, RuntimeError):
                failures += 1
            standin.cudahost_reset_hooks()
            assert device_state(standin) == before, f"failing call {nth} of {api}"
    assert failures == sum(counts.values())


# ------------------------------------------------------------ per-call payload reads


def test_type_map_and_labels_are_read_on_every_call(module, standin):
    payload = rv.make_velk4c_payload(70, 2, type_numbers=(8, 1, 6))
    config = rv.make_velk4c_config(payload)
    F = payload["feature_count"]
    backend = module.CudaBackend(NAME, config)
    try:
        batch = make_batch([MOLECULE])
        first = backend.compute(batch)
        assert first["labels"] == [f"VELK4C:{k}" for k in range(F)]
        with pytest.raises(ValueError, match="^VELK4C batch contains an element absent from the checkpoint "
                                             "type map: 29$"):
            backend.compute(make_batch([([6, 29], [[0, 0, 0], [1.2, 0, 0]], None, False)]))

        payload["labels"] = tuple(f"out{k}" for k in range(F))
        out = backend.compute(batch)
        assert out["labels"] == [f"out{k}" for k in range(F)] and isinstance(out["labels"], list)
        np.testing.assert_array_equal(out["values"], first["values"])
        for bad in (7, [f"out{k}" for k in range(F - 1)]):
            payload["labels"] = bad
            control = RecordingControl()
            standin.cudahost_reset_hooks()
            with pytest.raises(ValueError, match="^VELK4C CUDA model payload has invalid labels$"):
                backend.compute(batch, control)
            # refused before the batch reaches the device or a structure completes
            assert control.calls == [("reset", 1), ("cancelled",)]
            assert [standin.cudahost_call_count(api) for api in (b"cudaMalloc", b"cudaMemcpyAsync",
                                                                 b"launch")] == [0, 0, 0]
        del payload["labels"]

        empty = make_batch([([], np.zeros((0, 3)), None, False)])
        out = backend.compute(empty)
        assert out["values"].shape == (0, F) and len(out["labels"]) == F
        for value, message in ((np.array([[8, 1, 6]]), "has invalid type_numbers"),
                               ("abc", "has invalid type_numbers"), (None, "has invalid type_numbers")):
            payload["type_numbers"] = value
            with pytest.raises(ValueError, match=f"^VELK4C CUDA model payload {message}$"):
                backend.compute(empty)
        del payload["type_numbers"]
        with pytest.raises(ValueError, match="^VELK4C CUDA model payload is missing type_numbers$"):
            backend.compute(empty)
        # A number listed twice maps to its first position.
        payload["type_numbers"] = [8, 1, 6, 8]
        np.testing.assert_array_equal(backend.compute(batch)["values"], first["values"])
    finally:
        backend.close()


def test_type_map_follows_the_payload_list(module):
    # [8, 1, 6]: oxygen is type 0, hydrogen 1, carbon 2; the rows follow the
    # same atoms whichever order the list takes.
    a = rv.make_velk4c_payload(71, 2, type_numbers=(1, 6, 8))
    b = copy.deepcopy(a)
    order = [2, 0, 1]  # new type k is old type order[k]
    C = b["model"]["channels"]
    emb = np.asarray(a["model"]["type_embedding"]).reshape(-1, C)
    b["model"]["type_embedding"] = np.concatenate([emb[order], emb[3:]])
    b["model"]["type_numbers"] = [8, 1, 6]
    b["type_numbers"] = np.array([8, 1, 6], np.int32)
    np.testing.assert_allclose(backend_rows(module, b, [MOLECULE, CRYSTAL])["values"],
                               backend_rows(module, a, [MOLECULE, CRYSTAL])["values"], rtol=1e-6, atol=1e-6)


def test_envelope_at_half_cutoff(module):
    # A dimer at rcut / 2: t = s = 1/2 and the envelope is 0.63671875, so
    # n_0^2 = env^2 + 1/4 and n_1^2 = env^4 + 1/4 (env^2 rounded to float32).
    payload = raw(rv.make_velk4c_payload(72, 2, rcut=3.0))
    cols = rv.velk4c_columns(rv.load_velk4c_model(payload))
    rows = backend_rows(module, payload, [([1, 8], [[0, 0, 0], [0, 0, 1.5]], None, False)])["values"]
    env = 0.63671875
    e2 = float(np.float32(env * env))
    np.testing.assert_allclose(rows[:, cols["norms"]], [[math.sqrt(env * env + 0.25), math.sqrt(e2 * e2 + 0.25)]] * 2,
                               rtol=1e-6)
