"""Backend construction, feature counts, metadata, closing and unwinding."""

import numpy as np
import pytest

import ref_nep
from conftest import compute_once, device_state, make_batch

PAIR = make_batch([([1, 1], [[0, 0, 0], [0, 0, 1.0]], None, False)])


# ------------------------------------------------------------ feature counts


@pytest.mark.parametrize("name, config, count", [
    ("NeighborList", {"species": "not read", "max_radial": 2.5}, 4),
    ("SphericalExpansion", {"species": [1, 8]}, 700),
    ("SoapRadialSpectrum", {"species": [1, 8]}, 28),
    ("SoapPowerSpectrum", {"species": [1, 8]}, 1470),
    ("SoapPowerSpectrum", {"species": (1, 6, 8), "max_radial": 0, "max_angular": 0}, 18),
    ("SphericalExpansion", {"species": np.array([1, 8]), "max_radial": 1, "max_angular": 2}, 4 * 2 * 9),
    ("SOAP", {"_cuda_feature_count": 120}, 120),
    ("SOAP", {"_cuda_feature_count": -5}, 0),
    ("SOAP", {"_cuda_feature_count": None}, 0),
    ("SOAP", {}, 0),
    ("ACSF", {"_cuda_feature_count": np.int64(9)}, 9),
])
def test_feature_counts(module, name, config, count):
    backend = module.CudaBackend(name, config)
    assert backend.feature_count == count
    backend.close()
    assert backend.feature_count == count


@pytest.mark.parametrize("name, config, error, message", [
    ("Unknown", {}, ValueError, "CUDA backend does not support this descriptor"),
    ("Unknown", {"_cuda_feature_count": 3}, ValueError, "CUDA backend does not support this descriptor"),
    ("soap", {}, ValueError, "CUDA backend does not support this descriptor"),
    ("SOAP ", {}, ValueError, "CUDA backend does not support this descriptor"),
    ("", {}, ValueError, "CUDA backend does not support this descriptor"),
    ("SphericalExpansion", {}, ValueError, "species must not be empty"),
    ("SphericalExpansion", {"species": []}, ValueError, "species must not be empty"),
    ("SoapRadialSpectrum", {"species": [1], "max_angular": -1}, ValueError,
     "local descriptor orders must be non-negative"),
    ("SoapPowerSpectrum", {"species": [1], "max_radial": -1}, ValueError,
     "local descriptor orders must be non-negative"),
    ("SOAP", {"max_radial": 2.0}, RuntimeError, "Unable to cast Python instance of type "),
    ("SOAP", {"species": "H"}, RuntimeError, "Unable to cast Python instance of type "),
    ("SOAP", {"_cuda_feature_count": "7"}, RuntimeError, "Unable to cast Python instance of type "),
    ("VELK4", {}, ValueError, "VELK4 CUDA backend requires the validated private model payload"),
    ("VELK4C", {"_cuda_payload": None}, ValueError,
     "VELK4C CUDA backend requires the validated private model payload"),
    ("VELK4", {"_cuda_payload": 5}, ValueError, "VELK4 CUDA model payload is not a mapping"),
    ("VELK4", {"_cuda_payload": {}}, ValueError, "VELK4 CUDA model payload is missing feature_count"),
    ("VELK4", {"_cuda_payload": {"feature_count": 0}}, ValueError,
     "VELK4 CUDA model payload has an invalid feature count"),
    ("VELK4C", {"_cuda_payload": [("feature_count", -2)]}, ValueError,
     "VELK4C CUDA model payload has an invalid feature count"),
    ("VELK4", {"_cuda_payload": {"feature_count": 64.0}}, RuntimeError, "Unable to cast Python instance of type "),
    ("VELK4", {"_cuda_payload": {"feature_count": None}}, RuntimeError, "Unable to cast Python instance of type "),
    ("NEP", {}, ValueError, "CUDA NEP backend requires model_path"),
    ("NEP", {"model_path": ""}, ValueError, "CUDA NEP backend requires model_path"),
    ("NEP", {"model_path": None, "model_digest": "abc"}, ValueError, "CUDA NEP backend requires model_path"),
    ("NEP", {"model_path": 3}, RuntimeError, "Unable to cast Python instance of type "),
])
def test_construction_errors(module, standin, name, config, error, message):
    before = device_state(standin)
    with pytest.raises(error) as raised:
        module.CudaBackend(name, config)
    assert str(raised.value).startswith(message)
    if error is ValueError:
        assert str(raised.value) == message
    assert device_state(standin) == before


def test_velk_payload_shapes_reach_the_model_step(module, standin):
    # A payload given as pairs converts; the model's own reader then answers.
    before = device_state(standin)
    for name, payload, error, message in (
            ("VELK4", {"feature_count": 64}, ValueError, "VELK4 CUDA payload is missing rcut"),
            ("VELK4", [("feature_count", 64)], ValueError, "VELK4 CUDA payload is missing rcut")):
        with pytest.raises(error) as raised:
            module.CudaBackend(name, {"_cuda_payload": payload})
        assert str(raised.value) == message
    assert device_state(standin) == before


# ------------------------------------------------------------ unwinding


@pytest.mark.parametrize("api, status, error, message", [
    ("cudaGetDeviceCount", 100, "CudaUnavailable", "CUDA device is unavailable"),
    ("cudaGetDeviceCount", 35, "CudaUnavailable",
     "CUDA driver is older than this build's runtime: CUDA driver version is insufficient for CUDA runtime version"),
    ("cudaSetDevice", 999, "CudaUnavailable", "could not select the CUDA device: "),
    ("cudaStreamCreateWithFlags", 2, "CudaOutOfMemory", "could not create the CUDA stream: "),
    ("cudaStreamCreateWithFlags", 1, RuntimeError, "could not create the CUDA stream: "),
])
def test_context_failures_leave_nothing_behind(module, standin, api, status, error, message):
    error = getattr(module, error) if isinstance(error, str) else error
    before = device_state(standin)
    standin.cudahost_fail_call(api.encode(), 1, status)
    with pytest.raises(error) as raised:
        module.CudaBackend("NeighborList", {})
    assert str(raised.value).startswith(message)
    assert device_state(standin) == before


def test_component_failure_destroys_the_context(module, standin):
    streams = standin.cudahost_call_count(b"cudaStreamCreateWithFlags")
    destroyed = standin.cudahost_call_count(b"cudaStreamDestroy")
    before = device_state(standin)
    with pytest.raises(ValueError, match="^CUDA NEP backend requires model_path$"):
        module.CudaBackend("NEP", {"model_path": ""})
    # The context was created, then destroyed again.
    assert standin.cudahost_call_count(b"cudaStreamCreateWithFlags") == streams + 1
    assert standin.cudahost_call_count(b"cudaStreamDestroy") == destroyed + 1
    assert device_state(standin) == before


# ------------------------------------------------------------ lifecycle


def test_close_twice_and_use_after_close(module, standin):
    before = device_state(standin)
    backend = module.CudaBackend("NeighborList", {"execution": {"num_threads": 2}})
    backend.compute(PAIR)
    assert device_state(standin) != before
    backend.close()
    assert device_state(standin) == before
    backend.close()
    with pytest.raises(RuntimeError, match="^CUDA backend is closed$"):
        backend.compute(PAIR)
    with pytest.raises(RuntimeError, match="^CUDA backend is closed$"):
        backend.compute(object())  # refused before the batch is read
    assert backend.feature_count == 4
    assert backend.metadata()["execution"] == {"device": "cuda", "num_threads": 2}


def test_collecting_an_open_backend_releases_it(module, standin):
    before = device_state(standin)
    backend = module.CudaBackend("NeighborList", {})
    backend.compute(PAIR)
    del backend
    assert device_state(standin) == before


def test_rotational_cache_backends_hold_no_device_memory_before_compute(module, standin):
    before = device_state(standin)
    for name in ("SO4", "SNAP", "LBispectrum"):
        backend = module.CudaBackend(name, {})
        allocations, streams = device_state(standin)
        assert (allocations, streams) == (before[0], before[1] + 1)
        backend.close()
    assert device_state(standin) == before


def test_metadata_reads_the_configuration_as_it_stands(module):
    config = {}
    backend = module.CudaBackend("NeighborList", config)
    expected = {"descriptor": "NeighborList", "backend": "orbelix-cuda",
                "execution": {"device": "cuda", "num_threads": None}}
    assert backend.metadata() == expected
    assert list(backend.metadata()) == ["descriptor", "backend", "execution"]
    config["execution"] = [("num_threads", 4)]
    assert backend.metadata()["execution"] == {"device": "cuda", "num_threads": 4}
    config["execution"] = None
    assert backend.metadata() == expected
    backend.close()
    config["execution"] = {"num_threads": "many"}
    assert backend.metadata()["execution"]["num_threads"] == "many"


@pytest.mark.parametrize("name, config", [("NeighborList", {}), ("AtomicComposition", {"species": [1, 8]})])
def test_an_execution_value_that_dict_refuses_fails_with_its_error(module, name, config):
    """"execution" is read with dict(): construction does not look at it;
    metadata() and compute raise dict()'s own error."""
    config = dict(config, execution=4)
    backend = module.CudaBackend(name, config)
    with pytest.raises(TypeError, match="^'int' object is not iterable$"):
        backend.metadata()
    with pytest.raises(TypeError, match="^'int' object is not iterable$"):
        backend.compute(PAIR)
    config["execution"] = [("num_threads", 2)]
    assert backend.compute(PAIR)["metadata"]["execution"]["num_threads"] == 2
    backend.close()


@pytest.mark.parametrize("labels, expected", [
    ([7, 8], [7, 8]),                      # items are not examined
    ("ab", ["a", "b"]),                    # one string: its characters
    ("abc", ["AtomicComposition:0", "AtomicComposition:1"]),   # another length: ignored
    ((x for x in ["p", "q"]), ["p", "q"]),  # any iterable, through list()
])
def test_cuda_labels_are_taken_as_given(module, labels, expected):
    backend = module.CudaBackend("AtomicComposition", {"species": [1, 8], "_cuda_labels": labels})
    assert backend.compute(PAIR)["labels"] == expected
    backend.close()


def test_cuda_labels_that_list_refuses_fail_with_its_error(module):
    backend = module.CudaBackend("AtomicComposition", {"species": [1, 8], "_cuda_labels": 5})
    with pytest.raises(TypeError, match="^'int' object is not iterable$"):
        backend.compute(PAIR)
    backend.close()


def test_failed_compute_leaves_backend_open_and_memory_owned(module, standin):
    before = device_state(standin)
    backend = module.CudaBackend("NeighborList", {})
    backend.compute(PAIR)
    standin.cudahost_set_memory_limit(1)
    bigger = make_batch([(np.ones(50, np.int32), np.random.default_rng(0).random((50, 3)) * 5, None, False)])
    with pytest.raises(module.CudaOutOfMemory):
        backend.compute(bigger)
    standin.cudahost_set_memory_limit(0)
    assert backend.compute(bigger)["values"].shape[1] == 4
    backend.close()
    assert device_state(standin) == before


# ------------------------------------------------------------ the host's memory


def fake_host(root, available_mb):
    """A directory laid out as / is for the stand-in's reading of the host's
    memory: 64 GB of it, `available_mb` MB available, no memory control group."""
    (root / "proc" / "self").mkdir(parents=True)
    (root / "proc" / "meminfo").write_text(f"MemTotal: {64 << 20} kB\nMemAvailable: {available_mb << 10} kB\n")
    (root / "proc" / "self" / "cgroup").write_text("0::/\n")
    (root / "proc" / "self" / "mountinfo").write_text("")
    return str(root).encode()


# One oxygen atom in a cell 1e-6 A thin has 6,000,004 pairs within 3 A, about
# 6.8 GB at the compute's peak: a host with 256 MB available refuses it before
# any kernel. 4,000 water molecules need more than 4 MB of device memory, and
# a host with 4 MB refuses their first allocation beyond it. Either way the
# backend computes as a fresh one does once the memory is there.
THIN_ATOM = make_batch([([8], [[0.5, 0.5, 0.0]], np.diag([3.0, 3.0, 1e-6]), True)])
WATERS = make_batch([([8, 1, 1], np.array([[0.0, 0, 0], [0.96, 0, 0], [-0.24, 0.93, 0]]) + [3.0 * k, 0, 0], None,
                      False) for k in range(4000)])


@pytest.mark.parametrize("name, config, batch, available_mb, message, fitting", [
    ("NeighborList", {"cutoff": 3.0}, THIN_ATOM, 256, "could not allocate CUDA neighbor workspace: out of memory",
     make_batch([([8], [[0.5, 0.5, 0.5]], 3.0 * np.eye(3), True)])),
    ("SoapPowerSpectrum", {"species": [1, 8], "cutoff": 3.0}, WATERS, 4, None, WATERS),
])
def test_a_compute_beyond_what_the_host_can_give_raises_out_of_memory(module, standin, tmp_path, name, config, batch,
                                                                      available_mb, message, fitting):
    before = device_state(standin)
    backend = module.CudaBackend(name, config)
    standin.cudahost_set_host_root(fake_host(tmp_path, available_mb))
    try:
        with pytest.raises(module.CudaOutOfMemory) as raised:
            backend.compute(batch)
    finally:
        standin.cudahost_set_host_root(None)
    if message is None:
        assert str(raised.value).startswith("could not allocate ")
        assert str(raised.value).endswith(": out of memory")
        assert standin.cudahost_call_count(b"cudaMalloc") > 0
    else:
        assert str(raised.value) == message
        assert standin.cudahost_call_count(b"launch") == 0
    got = backend.compute(fitting)
    backend.close()
    expected = compute_once(module, name, config, fitting)
    assert list(got) == list(expected)
    np.testing.assert_array_equal(got["values"], expected["values"])
    assert device_state(standin) == before


# A device that cannot say how much memory it has left fails the compute
# with that call's status before any kernel, wherever the query comes:
# - one atom in a cell 1e-7 A thin, whose sorted graph would otherwise be
#   listed for minutes: the first query, the pair bound's;
# - one atom in a cubic cell 0.05 A wide: 904,016 pairs within 3 A, among
#   more lattice images than are listed at once, whose entries must fit the
#   device: the third query, after the pair and the entry bounds;
# - one NEP atom 1e16 A from the origin in a cell 1e-7 A thin: 2.1e8 copies
#   of it, whose numbers and positions must fit the device: the second
#   query, after the pair bound's.
# On a device of 1 GB.
def nep_model(tmp_path):
    params = ref_nep.make_nep_params(0, species=("Si", "O", "H"), cutoffs=[(2.6, 2.2)])
    return {"model_path": ref_nep.write_nep_model(tmp_path / "nep.txt", params)}


FAILED_QUERIES = [
    ("SortedDistances", {"species": [8], "max_neighbors": 4, "cutoff": 3.0},
     make_batch([([8], [[0.5, 0.5, 0.0]], np.diag([3.0, 3.0, 1e-7]), True)]), 1,
     "could not allocate CUDA neighbor workspace"),
    ("NeighborList", {"cutoff": 3.0}, make_batch([([8], [[0.01, 0.01, 0.01]], 0.05 * np.eye(3), True)]), 3,
     "could not allocate CUDA neighbor workspace"),
    ("NEP", nep_model, make_batch([([8], [[1e16, 2e15, 1e16]], np.diag([3.0, 3.0, 1e-7]), True)]), 2,
     "could not allocate CUDA batch storage"),
]


@pytest.mark.parametrize("status, error, reason", [
    (999, "CudaUnavailable", "unknown error"),
    (1, RuntimeError, "invalid argument"),
])
@pytest.mark.parametrize("name, config, batch, nth, phrase", FAILED_QUERIES, ids=[row[0] for row in FAILED_QUERIES])
def test_a_failed_free_memory_query_fails_the_compute(module, standin, tmp_path, name, config, batch, nth, phrase,
                                                      status, error, reason):
    error = getattr(module, error) if isinstance(error, str) else error
    backend = module.CudaBackend(name, config(tmp_path) if callable(config) else config)
    standin.cudahost_set_memory_limit(1 << 30)
    standin.cudahost_fail_call(b"cudaMemGetInfo", nth, status)
    with pytest.raises(error) as raised:
        backend.compute(batch)
    assert type(raised.value) is error
    assert str(raised.value) == f"{phrase}: {reason}"
    assert standin.cudahost_call_count(b"cudaMemGetInfo") == nth
    assert standin.cudahost_call_count(b"launch") == 0
    backend.close()


# ------------------------------------------------------------ compute branches


def test_extended_feature_count_comes_from_the_first_result(module):
    config = {"species": [1, 8]}
    backend = module.CudaBackend("AtomicComposition", config)
    assert backend.feature_count == 0
    assert backend.compute(PAIR)["values"].shape == (1, 2)
    assert backend.feature_count == 2
    config["species"] = [1, 6, 8]
    assert backend.compute(PAIR)["values"].shape == (1, 3)
    assert backend.feature_count == 2
    backend.close()


def test_atom_level_results_return_the_callers_offsets_array(module):
    backend = module.CudaBackend("SphericalExpansion", {"species": [1], "max_radial": 1, "max_angular": 1})
    out = backend.compute(PAIR)
    assert out["row_offsets"] is PAIR.offsets
    assert list(out) == ["values", "level", "row_offsets", "labels", "metadata"]
    backend.close()
