"""The contract every name of the registry that computes keeps, checked row by
row: result keys, level and row offsets, labels as long as the feature count,
metadata, batches without structures or without atoms, a refused batch,
cancellation and completion, equal results on deferred and shuffled streams,
no device memory left after a failure injected at each CUDA call, and every
kernel launched as the cuda build's resource table lists it; then one table
of caller mistakes and refused configurations that every family refuses
before device work.

A new family adds one row to CONTRACT (name, configuration, batch) and gets
the whole contract; its own test file keeps its physics and references."""

import atexit
import concurrent.futures
import copy
import json
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np
import pytest
import ref_ace
import ref_mtp
import ref_nep
import ref_rotational
import ref_velk4
import ref_velk4c

from conftest import Batch, RecordingControl, compute_once, device_state, launch_log, make_batch
from fault_injection import check_no_leaks, plain_and_deferred
from ref_c00ps import make_c00ps_config
from ref_soap_turbo import make_soap_turbo_config
from registry_table import names, rows

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, ".ci"))
import kernel_resources  # noqa: E402

# ------------------------------------------------------------------ batches

SKEWED = np.array([[3.2, 0.0, 0.0], [0.7, 3.0, 0.0], [0.2, 0.4, 3.4]])
CUBIC = 3.1 * np.eye(3)
WATER = ([8, 1, 1], [[0.0, 0.0, 0.1], [0.0, 0.76, -0.47], [0.1, -0.76, -0.47]], None, False)
PERIODIC = [
    ([14, 8, 1], [[0.1, 0.2, 0.3], [1.4, 0.9, 1.1], [2.6, 2.5, 0.4]], SKEWED, True),
    ([8, 1], [[0.0, 0.0, 0.0], [0.9, 0.3, 0.2]], CUBIC, True),
]


def tiny():
    """Two small periodic cells and a free molecule."""
    return make_batch(PERIODIC + [WATER])


def tiny_periodic():
    return make_batch(PERIODIC)


def hydroxyl():
    """One pair: every stage of a model runs on as little as possible."""
    return make_batch([([8, 1], [[0.0, 0.0, 0.1], [0.0, 0.76, -0.47]], None, False)])


def without_atoms(batch):
    """The batch's structures (cells and flags kept) with no atom."""
    structures = len(batch.offsets) - 1
    return Batch(np.zeros(0, np.int32), np.zeros((0, 3)), batch.cells.copy(), batch.pbc.copy(),
                 np.zeros(structures + 1, np.int64))


def without_structures():
    return make_batch([])


# ------------------------------------------------------------------ the table


def soap_config(rbf):
    n_max, l_max, r_cut = 2, 2, 2.5
    config = {"species": [1, 8, 14], "n_max": n_max, "l_max": l_max, "r_cut": r_cut, "sigma": 0.5, "rbf": rbf}
    if rbf == "gto":
        alphas = [0.4 + 0.5 * k + 0.05 * l for l in range(l_max + 1) for k in range(n_max)]
        betas = np.random.default_rng(1).normal(size=(l_max + 1) * n_max * n_max)
        config["_cuda_payload"] = {"radial_basis": {"alphas": alphas, "betas": betas}}
    else:
        x, w = np.polynomial.legendre.leggauss(8)
        grid = 0.5 * r_cut * (x + 1.0)
        values = np.array([(r_cut - grid) ** (n + 2) for n in range(n_max)])
        config["_cuda_payload"] = {"radial_basis": {"radial_grid": grid, "radial_weights": 0.5 * r_cut * w,
                                                    "radial_values": values.ravel()}}
    return config


LOCAL = {"species": [1, 8, 14], "cutoff": 2.5, "max_radial": 2, "max_angular": 2}
ACSF = {"species": [1, 8, 14], "r_cut": 3.0, "g2_params": [[0.5, 0.0], [1.0, 2.0]], "g3_params": [1.3],
        "g4_params": [[0.05, 1.0, 1.0], [0.05, 4.0, -1.0]], "g5_params": [[0.3, 1.0, -1.0]]}
MBTR_SPECIES = {"species": [1, 8, 14]}
VELK4 = {"_cuda_payload": ref_velk4.make_velk4_payload(1, (1, 8, 14), rcut=2.5)}
VELK4C = ref_velk4c.make_velk4c_config(ref_velk4c.make_velk4c_payload(3, 3, type_numbers=(1, 8, 14), rcut=2.5))


def nep_config():
    """A NEP model file of the three elements of the batches; its cutoff
    makes the two small cells replicate."""
    params = ref_nep.make_nep_params(3, species=("Si", "O", "H"), n_max=(3, 2), basis_size=(4, 3), l_max=4,
                                     flags=(1, 1, 0, 0, 0, 1), cutoffs=[(2.6, 2.2)])
    folder = tempfile.mkdtemp(prefix="orbelix-nep-contract-")
    atexit.register(shutil.rmtree, folder, True)
    return {"model_path": ref_nep.write_nep_model(os.path.join(folder, "nep.txt"), params)}

# (name, id, configuration, batch builder): one row per registry name that
# computes, and rows for the variants that take other code paths.
CONTRACT = [
    ("NeighborList", "full", {"cutoff": 2.5}, tiny),
    ("NeighborList", "half-self", {"cutoff": 2.5, "full_neighbor_list": False, "self_pairs": True}, tiny),
    ("SphericalExpansion", "", LOCAL, tiny),
    ("SoapRadialSpectrum", "", LOCAL, tiny),
    ("SoapPowerSpectrum", "", LOCAL, tiny),
    ("AtomicComposition", "per-system", {"species": [1, 8]}, tiny),
    ("AtomicComposition", "per-atom", {"species": [1, 8], "per_system": False}, tiny),
    ("SortedDistances", "", {"species": [1, 8, 14], "max_neighbors": 4, "cutoff": 3.0}, tiny),
    ("SphericalExpansionByPair", "", {"max_angular": 2, "max_radial": 2, "cutoff": 2.6}, tiny),
    ("SOAP", "gto", soap_config("gto"), tiny),
    ("SOAP", "polynomial-outer", dict(soap_config("polynomial"), average="outer"), tiny),
    ("SOAP", "per-atom-mu1nu1", dict(soap_config("gto"), average="off", compression={"mode": "mu1nu1"}), tiny),
    ("ACSF", "", ACSF, tiny),
    ("LodeSphericalExpansion", "", {"species": [1, 8], "max_radial": 1, "max_angular": 2}, tiny_periodic),
    ("CoulombMatrix", "", {"permutation": "eigenspectrum"}, tiny),
    ("SineMatrix", "", {"permutation": "eigenspectrum"}, tiny),
    ("EwaldSumMatrix", "", {"permutation": "none"}, tiny),
    ("MBTR", "distance", dict(MBTR_SPECIES, geometry={"function": "distance"}, weighting={"r_cut": 3.0}), tiny),
    ("MBTR", "atomic-number", dict(MBTR_SPECIES, geometry={"function": "atomic_number"}), tiny),
    ("MBTR", "cosine-l2", dict(MBTR_SPECIES, geometry={"function": "cosine"}, weighting={"r_cut": 3.0},
                               normalization="l2"), tiny),
    ("LMBTR", "angle", dict(MBTR_SPECIES, geometry={"function": "angle"}, weighting={"r_cut": 3.0}), tiny),
    ("LMBTR", "inverse-distance", dict(MBTR_SPECIES, geometry={"function": "inverse_distance"},
                                       weighting={"r_cut": 3.0}), tiny),
    ("ValleOganov", "distance", dict(MBTR_SPECIES, r_cut=3.0), tiny),
    ("ValleOganov", "angle", dict(MBTR_SPECIES, r_cut=3.0, function="angle"), tiny),
    ("EAD", "", {"parameters": {"L": 2, "eta": [0.5, 1.0], "Rs": [0.0, 1.5]}, "Rc": 3.0}, tiny),
    ("SOAPTurbo", "poly3", make_soap_turbo_config(species=(1, 8, 14), alpha_max=(2, 2, 1), l_max=2, rcut_hard=2.5),
     tiny),
    ("SOAPTurbo", "poly3gauss-compressed",
     make_soap_turbo_config(species=(1, 8, 14), alpha_max=(2, 2, 2), l_max=2, rcut_hard=2.5, rcut_soft=2.0,
                            basis="poly3gauss", compression="random"), tiny),
    ("C00PSMLFF", "analytic", make_c00ps_config(species=(1, 8, 14), radial_counts=(2, 1, 1), r_cut=2.5), tiny),
    ("C00PSMLFF", "tabulated", make_c00ps_config(species=(1, 8, 14), radial_counts=(1, 1), r_cut=2.5,
                                                 basis="tabulated"), tiny),
    ("ACE", "", ref_ace.make_ace_config(species=(1, 8, 14), rcut=2.5), tiny),
    ("MTP", "generic", {"species": [1, 8, 14], "radial_basis_size": 2, "max_dist": 2.5}, tiny),
    ("MTP", "mlip4", ref_mtp.make_mlip4_config(species=(1, 8, 14), max_dist=2.5, invariant=False), tiny),
    ("MTP", "mlip2", ref_mtp.make_mlip2_config(species=(1, 8, 14), max_dist=2.5, invariant=False), tiny),
    ("SO3", "", {"nmax": 2, "lmax": 2, "rcut": 2.5, "weight_on": True}, tiny),
    ("SO4", "", {"lmax": 1, "rcut": 2.5}, tiny),
    ("SNAP", "weights", {"lmax": 2, "rcut": 2.5, "weights": {"H": 0.5, 8: 1.2}}, tiny),
    ("LBispectrum", "radii", {"twojmax": 4, "diagonal": 0, "element_radii": {"O": 1.2, 14: 1.4},
                              "weights": {"Si": 0.8}}, tiny),
    ("NEP", "", nep_config(), tiny),
    ("VELK4", "", VELK4, hydroxyl),
    ("VELK4C", "", VELK4C, tiny),
]

# Names that refuse a batch without atoms with "<name> requires at least one
# atom" (after the control's reset, before any structure completes).
REFUSES_EMPTY = {"SO3", "SO4", "SNAP", "LBispectrum"}

CASES = [pytest.param(name, config, builder, id=f"{name}-{variant}" if variant else name)
         for name, variant, config, builder in CONTRACT]
LEVELS = {row.name: row.levels for row in rows()}
# cancelled() calls of one compute on a batch with atoms, by the row's family
# (docs/usage.md, "Computing, and the control object"): after reset and after
# the device work, and for the local and registry names once in between.
CANCELLED_ASKED = {"neighbor_list": 2, "velk": 2, "nep": 2}
FAMILIES = {row.name: row.family for row in rows()}


def test_every_name_that_computes_has_a_row():
    assert sorted({name for name, *_ in CONTRACT}) == sorted(names())


def expected_keys(level):
    keys = ["values", "level"]
    if level != "structure":
        keys.append("row_offsets")
    if level == "pair":
        keys.append("pair_records")
    return keys + ["labels", "metadata"]


def check_shape(name, out, batch):
    """Keys in order, level of the row, float64 values, row offsets and
    labels as the layout asks."""
    level = out["level"]
    assert level in LEVELS[name]
    assert list(out) == expected_keys(level)
    values = out["values"]
    assert values.dtype == np.float64 and values.ndim == 2
    assert len(out["labels"]) == values.shape[1]
    assert all(isinstance(label, str) for label in out["labels"])
    structures = len(batch.offsets) - 1
    if level == "structure":
        assert values.shape[0] == structures
    elif level == "atom":
        np.testing.assert_array_equal(out["row_offsets"], batch.offsets)
        assert values.shape[0] == len(batch.numbers)
    else:
        offsets = out["row_offsets"]
        assert offsets.dtype == np.int64 and len(offsets) == structures + 1
        assert offsets[0] == 0 and offsets[-1] == values.shape[0] and np.all(np.diff(offsets) >= 0)
        assert out["pair_records"].shape == (values.shape[0], 5)


@pytest.mark.parametrize("name, config, builder", CASES)
def test_layout_labels_and_metadata(module, name, config, builder):
    batch = builder()
    backend = module.CudaBackend(name, dict(config, execution={"num_threads": 4}))
    try:
        out = backend.compute(batch)
        check_shape(name, out, batch)
        assert np.all(np.isfinite(out["values"]))
        assert backend.feature_count == out["values"].shape[1]
        metadata = {"descriptor": name, "backend": "orbelix-cuda", "execution": {"device": "cuda", "num_threads": 4}}
        assert out["metadata"] == metadata
        assert backend.metadata() == metadata
    finally:
        backend.close()


@pytest.mark.parametrize("name, config, builder", CASES)
def test_batches_without_structures_or_atoms(module, name, config, builder):
    for batch in (without_structures(), without_atoms(builder())):
        control = RecordingControl()
        structures = len(batch.offsets) - 1
        if name in REFUSES_EMPTY:
            with pytest.raises(ValueError, match=f"^{name} requires at least one atom$"):
                compute_once(module, name, config, batch, control)
            assert control.calls[0] == ("reset", structures)
            assert ("mark_completed",) not in control.calls
            continue
        out = compute_once(module, name, config, batch, control)
        check_shape(name, out, batch)
        if out["level"] != "structure":
            assert out["values"].shape[0] == 0
        assert control.calls[0] == ("reset", structures)
        assert control.calls.count(("mark_completed",)) == structures


@pytest.mark.parametrize("name, config, builder", CASES)
def test_refused_batch_touches_no_control(module, name, config, builder):
    batch = builder()
    batch.pbc = np.full_like(batch.pbc, 2)
    control = RecordingControl()
    with pytest.raises(ValueError, match="^pbc must contain only 0 or 1$"):
        compute_once(module, name, config, batch, control)
    assert control.calls == []


@pytest.mark.parametrize("name, config, builder", CASES)
def test_cancellation_and_completion(module, name, config, builder):
    batch = builder()
    structures = len(batch.offsets) - 1
    control = RecordingControl()
    expected = compute_once(module, name, config, batch, control)
    asked = control.calls.count(("cancelled",))
    assert asked == CANCELLED_ASKED.get(FAMILIES[name], 3)
    assert control.calls == ([("reset", structures)] + [("cancelled",)] * asked +
                             [("mark_completed",)] * structures)
    # Cancelled at the first and at the last question: no structure completes.
    for cancel_at in (0, asked - 1):
        control = RecordingControl(cancel_at=[cancel_at])
        with pytest.raises(RuntimeError, match="^descriptor computation cancelled$"):
            compute_once(module, name, config, batch, control)
        assert ("mark_completed",) not in control.calls
    # A backend stays usable after a cancelled call.
    backend = module.CudaBackend(name, config)
    try:
        with pytest.raises(RuntimeError):
            backend.compute(batch, RecordingControl(cancel_at=[asked - 1]))
        np.testing.assert_array_equal(backend.compute(batch)["values"], expected["values"])
    finally:
        backend.close()


@pytest.mark.parametrize("name, config, builder", CASES)
def test_deferred_and_shuffled_streams_give_the_same_result(module, standin, name, config, builder):
    batch = builder()
    # Threads are shuffled (seed 0) and shared memory NaN-filled by default;
    # another seed, and threads in order on shared memory left as it was,
    # must not change a thing.
    expected, deferred = plain_and_deferred(standin, module, name, config, batch)
    standin.cudahost_set_shuffle(1, 2024)
    shuffled = compute_once(module, name, config, batch)
    standin.cudahost_set_shuffle(0, 0)
    standin.cudahost_set_nan_fill_shared(0)
    try:
        ordered = compute_once(module, name, config, batch)
    finally:
        standin.cudahost_reset_hooks()
    for out in (deferred, shuffled, ordered):
        assert list(out) == list(expected)
        for key in ("values", "row_offsets", "pair_records"):
            if key in expected:
                np.testing.assert_array_equal(out[key], expected[key])


# Every call the compute makes of these APIs is made to fail once, in turn.
# The first three are always checked, so each failure surfaces; the others
# also run on release paths, which ignore their status.
CHECKED_APIS = ("cudaMalloc", "cudaMemcpyAsync", "launch")
OTHER_APIS = ("cudaMemsetAsync", "cudaStreamSynchronize", "cudaSetDevice", "thrust::inclusive_scan",
              "thrust::exclusive_scan", "thrust::reduce", "thrust::sequence", "thrust::copy",
              "thrust::stable_sort_by_key")


@pytest.mark.parametrize("name, config, builder", CASES)
def test_no_device_memory_left_after_a_failure_at_any_call(module, standin, name, config, builder):
    before = device_state(standin)
    # A VELK4 call costs dozens of the others: ~190 launches of ~40
    # kernels, repeated once per block with the same error path. Its sweep
    # fails the first launch of each kernel and compares the values once
    # after the failures of each API.
    whole = name != "VELK4"
    sweep = dict(every_launch=whole, verify_each=whole)
    counts, failures, tried = check_no_leaks(standin, module, name, config, builder(), apis=CHECKED_APIS, **sweep)
    assert counts["cudaMalloc"] + counts["launch"] >= 1
    assert failures == sum(len(nths) for nths in tried.values())
    check_no_leaks(standin, module, name, config, builder(), apis=OTHER_APIS, **sweep)
    assert device_state(standin) == before


# Launch name -> the blocks (launch bounds) its rows in cudahost/kernel_resources.def give.
KERNEL_BLOCKS = {}
for _row in kernel_resources.read_table():
    KERNEL_BLOCKS.setdefault(_row.launch, set()).add(_row.block)


@pytest.mark.parametrize("name, config, builder", CASES)
def test_every_launch_has_the_block_of_its_kernel_table_rows(module, standin, name, config, builder):
    standin.cudahost_launch_log_enable(1)
    compute_once(module, name, config, builder())
    launches = launch_log(standin)
    assert launches
    # A kernel without a row yet (only a build with nvcc writes one) runs
    # within the general limits; the cuda build fails until its row is added.
    for launch, _, threads in launches:
        if launch in KERNEL_BLOCKS:
            assert KERNEL_BLOCKS[launch] == {threads}, f"{launch} is launched with {threads} threads per block"


# ------------------------------------------------------------------ caller mistakes

NAN, INF = float("nan"), float("inf")
ROTATIONAL = "invalid CUDA rotational descriptor parameters"
MLIP4 = "invalid MLIP-4 MTP CUDA evaluator payload"
MLIP2 = "invalid MLIP-2 MTP CUDA evaluator payload"
MODEL_NAMES = ("VELK4", "VELK4C")
CONFIGS = {f"{name}-{variant}" if variant else name: config for name, variant, config, _ in CONTRACT}
BUILDERS = {f"{name}-{variant}" if variant else name: builder for name, variant, _, builder in CONTRACT}
CONFIGS["MTP-mlip4-cinf"] = ref_mtp.make_mlip4_config(species=(1, 8, 14), max_dist=2.5, invariant=False,
                                                      radial_kind=ref_mtp.RADIAL_CINF)
CONFIGS["SOAPTurbo-compressed"] = make_soap_turbo_config(species=(1, 8, 14), alpha_max=(2, 2, 1), l_max=2,
                                                         rcut_hard=2.5, compression="random")


def entry(index, value):
    """A change of an array: a copy with `value` at flat position `index`."""
    def change(array):
        array = np.array(array, dtype=float)
        array.flat[index] = value
        return array
    return change


def given(value):
    return lambda old: value


# (configuration, path to the value, change, message): values that would
# only show as non-finite rows, and layouts beyond the column limit. Each is
# refused with its family's message, as ValueError or as the error class
# given with it ((class, message)), before any device work: a registry name
# after its batch upload and before any allocation or launch, a model name at
# construction before any weight reaches the device.
MISTAKES = [
    ("SNAP-weights", ("weights",), given({"H": INF}), "SNAP weights must be finite with a finite cube"),
    ("SNAP-weights", ("weights",), given({8: 1e103}), "SNAP weights must be finite with a finite cube"),
    ("LBispectrum-radii", ("weights",), given({"Si": NAN}), "LBispectrum weights must be finite with a finite cube"),
    ("LBispectrum-radii", ("element_radii",), given({"O": NAN, 14: 1.4}),
     "LBispectrum element_radii must not be NaN"),
    ("MTP-mlip4-cinf", ("_cuda_payload", "radial_maxdist_sq"), given(0.0), MLIP4),
    ("MTP-mlip4", ("_cuda_payload", "model_parameters"), entry(3, INF), MLIP4),
    ("MTP-mlip2", ("_cuda_payload", "scaling"), given(INF), MLIP2),
    ("ACE", ("trans",), given({"p": 1e12}), "invalid ACE CUDA basis payload"),
    ("ACE", ("_cuda_payload", "term_coefficients"), entry(0, NAN), "invalid ACE CUDA basis payload"),
    ("C00PSMLFF-analytic", ("_cuda_payload", "basis_zeros", 0), entry(1, NAN), "invalid C00PSMLFF CUDA basis payload"),
    ("C00PSMLFF-tabulated", ("_cuda_payload", "basis_values", 1), entry(7, -INF),
     "invalid C00PSMLFF CUDA basis payload"),
    ("SOAPTurbo-poly3", ("_cuda_payload", "basis_transforms"), entry(2, NAN), "invalid SOAPTurbo CUDA basis payload"),
    ("SOAPTurbo-compressed", ("_cuda_payload", "compression_factors"), entry(0, INF),
     "invalid SOAPTurbo CUDA basis payload"),
    # nf is read only with a soft region (rcut_soft below rcut_hard)
    ("SOAPTurbo-poly3gauss-compressed", ("nf",), given(NAN), "invalid SOAPTurbo CUDA basis payload"),
    ("SOAPTurbo-poly3gauss-compressed", ("nf",), given(INF), "invalid SOAPTurbo CUDA basis payload"),
    ("SOAPTurbo-poly3", ("rcut_soft",), given(NAN), "invalid SOAPTurbo CUDA basis payload"),
    ("VELK4", ("_cuda_payload", "model", "grid_to"), entry(5, NAN),
     "VELK4 payload field grid_to holds a value that is not finite in float32"),
    # too large for float32: infinite once cast
    ("VELK4", ("_cuda_payload", "model", "blocks", 1, "so2_weight_m1", 2), entry(0, 1e300),
     "VELK4 payload field so2_weight_m1 holds a value that is not finite in float32"),
    ("VELK4C", ("_cuda_payload", "model", "type_embedding"), entry(4, NAN),
     "VELK4C CUDA type_embedding holds a value that is not finite in float32"),
    # 1000^2 species pairs x 2 radial x 9 angular columns
    ("LodeSphericalExpansion", ("species",), given(list(range(1, 1001))),
     (MemoryError, "LodeSphericalExpansion CUDA feature count 18000000 exceeds the limit of 16777216 columns")),
]

# (configuration, switches, values, how the rows compare): the accepted values
# at the edge of the refusals above, with the switches applied to both
# configurations. "base": a value that this configuration never reads, so the
# rows are those without it, bit for bit; "reference": a value that is read,
# as large as it may be, against the independent reference.
ACCEPTED_EDGES = [
    # a weight whose cube is finite, next to the refused 1e103
    ("SNAP-weights", [], [(("weights",), given({"H": 0.5, 8: 1e102}))], "reference"),
    # no pair passes the kernel's tests (rcut at most rmin0, or at most 1e-8): no weight is read
    ("SNAP-weights", [(("rmin0",), given(2.5))], [(("weights",), given({"H": NAN, 8: INF}))], "base"),
    ("SNAP-weights", [(("rcut",), given(5e-324))], [(("weights",), given({"H": NAN, 8: 1e300}))], "base"),
    ("LBispectrum-radii", [(("rmin0",), given(10.0))], [(("weights",), given({"Si": NAN}))], "base"),
    # a radius so negative that no pair with silicon has a pair cutoff above 0: its weight is not read
    ("LBispectrum-radii", [(("element_radii",), given({"O": 1.2, 14: -5.0}))], [(("weights",), given({"Si": -INF}))],
     "base"),
    # the last row of the type tables belongs to no type
    ("VELK4", [], [(("_cuda_payload", "model", "type_embedding"), entry(-1, NAN)),
                   (("_cuda_payload", "model", "env_type_embedding"), entry(-16, 1e300))], "base"),
    ("VELK4C", [], [(("_cuda_payload", "model", "type_embedding"), entry(-2, 1e300))], "base"),
]


def changed(config, path, change):
    config = copy.deepcopy(config)
    node = config
    for key in path[:-1]:
        node = node[key]
    old = node[path[-1]] if not isinstance(node, dict) or path[-1] in node else None  # a missing key is added
    node[path[-1]] = change(old)
    return config


@pytest.mark.filterwarnings("ignore:overflow encountered in cast:RuntimeWarning")  # NumPy's float32 cast of 1e300
@pytest.mark.parametrize("key, path, change, message", MISTAKES,
                         ids=[f"{key}-{next(k for k in reversed(path) if isinstance(k, str))}"
                              for key, path, *_ in MISTAKES])
def test_caller_mistakes_are_refused_before_device_work(module, standin, key, path, change, message):
    name = key.split("-")[0]
    config = CONFIGS[key]
    bad = changed(config, path, change)
    error, message = message if isinstance(message, tuple) else (ValueError, message)
    if name in MODEL_NAMES:
        standin.cudahost_reset_hooks()
        with pytest.raises(error) as raised:
            module.CudaBackend(name, bad)
    else:
        mine = copy.deepcopy(config)
        backend = module.CudaBackend(name, mine)
        try:
            batch = BUILDERS.get(key, tiny)()
            assert np.all(np.isfinite(backend.compute(batch)["values"]))  # the accepted configuration
            mine.clear()
            mine.update(bad)
            standin.cudahost_reset_hooks()
            with pytest.raises(error) as raised:
                backend.compute(batch)
        finally:
            calls = [standin.cudahost_call_count(api) for api in (b"cudaMalloc", b"cudaMemsetAsync", b"launch")]
            backend.close()
    assert str(raised.value) == message
    if name not in MODEL_NAMES:
        assert calls == [0, 0, 0]
    else:
        assert [standin.cudahost_call_count(api) for api in (b"cudaMalloc", b"launch")] == [0, 0]


@pytest.mark.filterwarnings("ignore:overflow encountered in cast:RuntimeWarning")
@pytest.mark.parametrize("key, switches, values, against", ACCEPTED_EDGES,
                         ids=[f"{key}-{'+'.join(str(p[-1]) for p, _ in switches + values)}-{against}"
                              for key, switches, values, against in ACCEPTED_EDGES])
def test_values_at_the_edge_of_a_refusal_are_accepted(module, key, switches, values, against):
    name = key.split("-")[0]
    base = CONFIGS[key]
    for path, change in switches:
        base = changed(base, path, change)
    config = base
    for path, change in values:
        config = changed(config, path, change)
    batch = hydroxyl() if name == "VELK4" else tiny()
    rows = compute_once(module, name, config, batch)["values"]
    assert rows.size and np.all(np.isfinite(rows))
    if against == "base":
        np.testing.assert_array_equal(rows, compute_once(module, name, base, batch)["values"])
    else:
        expected = ref_rotational.reference_for_batch(name, config, batch)["values"]
        np.testing.assert_allclose(rows, expected, rtol=1e-9, atol=1e-9 * np.abs(expected).max())


# ------------------------------------------------- one far atom in a thin cell

# One oxygen atom 1e6 to 1e20 A from the origin in a periodic cell 3 x 3 x t,
# computed by each name in a process of its own with 1 GiB of address space
# left, so that work that takes memory before it bounds it fails here
# instead of taking the machine. (Under AddressSanitizer, which needs the
# whole address space, the stand-in's device is given 1 GiB instead.) A
# cell 0.1 A thin gives a result; 1e-7 A holds 1.5e9 images of the atom
# within the cutoff and 1e-9 A image ranges beyond int32: every name either
# computes them (the matrices and LODE) or refuses them before any kernel
# runs. Never the host's MemoryError, and the process's resident memory rises
# by no more than 200 MB over all of them.
FAR_ATOM_SCRIPT = r"""
import ctypes, json, os, resource, sys
import numpy as np
import test_descriptor_contract as contract
from conftest import Batch, _standin_path
from orbelix import _cuda
from standin_hooks import declare_hooks


def status(field):
    with open("/proc/self/status") as lines:
        return [int(line.split()[1]) * 1024 for line in lines if line.startswith(field + ":")][0]


lib = declare_hooks(ctypes.CDLL(_standin_path()))
name = sys.argv[1]
config = next(config for row_name, _, config, _ in contract.CONTRACT if row_name == name)
backend = _cuda.CudaBackend(name, config)
backend.compute(contract.tiny_periodic())  # the process's own memory in place first
if "asan" in os.environ.get("LD_PRELOAD", ""):
    lib.cudahost_set_memory_limit(1 << 30)
else:
    hard = resource.getrlimit(resource.RLIMIT_AS)[1]
    soft = status("VmSize") + (1 << 30)
    resource.setrlimit(resource.RLIMIT_AS, (soft if hard == resource.RLIM_INFINITY else min(soft, hard), hard))
with open("/proc/self/clear_refs", "w") as clear:
    clear.write("5")  # the peak resident memory starts again from here
start = status("VmRSS")
cases = []
for thickness in (0.1, 1e-7, 1e-9):
    for far in (1e6, 1e10, 1e16, 1e20):
        batch = Batch(np.array([8], np.int32), np.array([[far, 0.2 * far, far]]),
                      np.diag([3.0, 3.0, thickness])[None].copy(), np.ones((1, 3), np.int32),
                      np.array([0, 1], np.int64))
        launches = lib.cudahost_call_count(b"launch")
        try:
            values = np.asarray(backend.compute(batch)["values"])
            outcome = ["result", bool(values.size and np.isfinite(values).all())]
        except Exception as error:
            outcome = [type(error).__name__, str(error)]
        cases.append([thickness, far, outcome, lib.cudahost_call_count(b"launch") - launches])
print(json.dumps({"cases": cases, "risen": status("VmHWM") - start}))
"""

COMPUTED_AT_ANY_THICKNESS = {"AtomicComposition", "CoulombMatrix", "SineMatrix", "EwaldSumMatrix",
                             "LodeSphericalExpansion"}


def far_atom_faults(name):
    """What the far-atom table of one name shows wrong (nothing when all holds)."""
    here = os.path.dirname(os.path.abspath(__file__))
    done = subprocess.run([sys.executable, "-c", FAR_ATOM_SCRIPT, name], cwd=here, capture_output=True, text=True,
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)), timeout=600)
    if done.returncode != 0:
        return [f"{name}: exit {done.returncode}: {done.stderr[-3000:]}"]
    report = json.loads(done.stdout.splitlines()[-1])
    faults = []
    for thickness, far, outcome, launches in report["cases"]:
        where = f"{name}: atom at {far:g} A, cell {thickness:g} A thin: {outcome}, {launches} launches"
        if thickness == 0.1 or name in COMPUTED_AT_ANY_THICKNESS:
            if outcome != ["result", True]:
                faults.append(where)
        elif outcome[0] not in ("CudaOutOfMemory", "ValueError") or launches != 0:
            faults.append(where)
    if report["risen"] > 200 << 20:
        faults.append(f"{name}: resident memory rose by {report['risen'] >> 20} MB")
    return faults


def test_a_far_atom_in_a_thin_cell_ends_at_once():
    names_of_rows = sorted({name for name, *_ in CONTRACT})
    with concurrent.futures.ThreadPoolExecutor(min(8, os.cpu_count() or 1)) as pool:
        faults = [fault for found in pool.map(far_atom_faults, names_of_rows) for fault in found]
    assert not faults, "\n".join(faults)
