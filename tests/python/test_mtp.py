"""Moment tensor descriptors ("MTP"): the MLIP-4 evaluator, the MLIP-2 engine
and the generic moment engine, against the independent NumPy evaluation of
ref_mtp (brute-force neighbours, einsum contractions), their invariants, the
engine chosen by the payload's keys and every refusal."""

import copy

import numpy as np
import pytest

import ref_mtp as R
from batches import arrays, batch_arrays
from brute_neighbors import rotated, rotation
from conftest import compute_once, make_batch
from shared_checks import assert_close as close, assert_refusal

CLUSTER = R.random_structure(11, n_atoms=9, numbers=(1, 8), box=3.6)
CRYSTAL = R.random_structure(12, n_atoms=6, numbers=(1, 8), box=3.4, periodic=True)
# A third element the configurations do not list: zero rows (MLIP) or rows
# from the configured neighbours only (generic), and no contribution.
MIXED = R.random_structure(13, n_atoms=7, numbers=(1, 8, 6), box=3.0)
SMALL_CELL = R.random_structure(14, n_atoms=2, numbers=(1, 8), box=2.1, min_separation=0.8, periodic=True)
STRUCTURES = [CLUSTER, CRYSTAL, MIXED, SMALL_CELL]


def compute(module, config, structures=STRUCTURES):
    return compute_once(module, "MTP", config, make_batch(structures))


def reference(config, structures=STRUCTURES):
    return R.mtp_reference(*batch_arrays(structures), config)


CONFIGS = {
    **{f"mlip4-kind{kind}": R.make_mlip4_config(radial_kind=kind, invariant=False, seed=kind)
       for kind in range(4)},
    "mlip4-kind1-three-species": R.make_mlip4_config(species=(8, 1, 6), funcs_count=3, basis_size=7,
                                                    invariant=False, seed=5),
    "mlip2": R.make_mlip2_config(invariant=False),
    "mlip2-repulsive": R.make_mlip2_config(repulsive=True, min_dist=1.1, invariant=False, seed=3),
    "generic": R.make_generic_config(),
    "generic-rank5": R.make_generic_config(species=(8,), basis_size=2, funcs_count=2, max_rank=5, min_dist=0.5),
    "generic-rank0": R.make_generic_config(max_rank=0, basis_size=4, funcs_count=1),
    # Ranks 4 and 5, 16 and 17 Chebyshev orders: either side of the kernel's
    # smallest instance.
    "generic-rank4-basis16": R.make_generic_config(species=(8,), basis_size=16, funcs_count=1, max_rank=4),
    "generic-basis17": R.make_generic_config(species=(1, 8), basis_size=17, funcs_count=1, max_rank=1),
}


@pytest.mark.parametrize("key", CONFIGS)
def test_engines_match_the_reference(module, key):
    config = CONFIGS[key]
    out = compute(module, config)
    expected = reference(config)
    assert expected["engine"] == key.split("-")[0]
    close(out["values"], expected["values"])
    assert out["labels"] == expected["labels"]
    assert out["level"] == "atom"
    np.testing.assert_array_equal(out["row_offsets"], make_batch(STRUCTURES).offsets)


@pytest.mark.parametrize("key", ["mlip4-kind0", "mlip4-kind2", "mlip4-kind3", "mlip2", "generic"])
def test_invariant_payloads_do_not_change_under_rotation(module, key):
    config = copy.deepcopy(CONFIGS[key])
    if key.startswith("mlip4"):
        config = R.make_mlip4_config(radial_kind=int(key[-1]), seed=7)
    elif key == "mlip2":
        config = R.make_mlip2_config(seed=7)
    structures = [CLUSTER, CRYSTAL]
    base = compute(module, config, structures)["values"]
    turned = compute(module, config, [rotated(s, rotation(3)) for s in structures])["values"]
    assert np.max(np.abs(base)) > 1e-3
    close(turned, base, 1e-9)


def test_unconfigured_atoms_and_the_constant_column(module):
    numbers = make_batch([MIXED]).numbers
    mlip4 = compute(module, CONFIGS["mlip4-kind1"], [MIXED])["values"]
    np.testing.assert_array_equal(mlip4[numbers == 6], 0.0)
    mlip2 = compute(module, CONFIGS["mlip2"], [MIXED])["values"]
    np.testing.assert_array_equal(mlip2[:, 0], np.where(numbers == 6, 0.0, 1.0))
    generic = compute(module, CONFIGS["generic"], [MIXED])["values"]
    assert np.all(np.abs(generic[numbers == 6]).sum(axis=1) > 0)


# ---------------------------------------------------------------- selection


def test_engine_is_chosen_by_the_payload_keys_on_every_call(module):
    mlip4, mlip2 = CONFIGS["mlip4-kind1"], CONFIGS["mlip2"]
    generic = R.make_generic_config(species=(1, 8), basis_size=2, funcs_count=1, max_rank=1)
    batch = make_batch([CLUSTER])
    config = dict(generic)
    backend = module.CudaBackend("MTP", config)
    try:
        cases = [
            ("absent", None, "generic"),
            ("none", {"_cuda_payload": None}, "generic"),
            ("unrelated", {"_cuda_payload": {"unrelated": 1}}, "generic"),
            ("mlip4", mlip4, "mlip4"),
            ("pairs", dict(mlip2, _cuda_payload=list(mlip2["_cuda_payload"].items())), "mlip2"),
            ("both keys", dict(mlip4, _cuda_payload=dict(mlip2["_cuda_payload"], **mlip4["_cuda_payload"])),
             "mlip4"),
        ]
        for label, keys, engine in cases:
            config.clear()
            config.update(generic)
            if keys is not None:
                config.update(keys)
            expected = R.mtp_reference(*arrays(batch), config)
            assert expected["engine"] == engine, label
            close(backend.compute(batch)["values"], expected["values"])
    finally:
        backend.close()


def test_a_payload_that_is_not_a_mapping_raises_what_dict_raises(module):
    with pytest.raises(TypeError):
        compute(module, dict(CONFIGS["generic"], _cuda_payload=3))
    with pytest.raises(ValueError, match="dictionary update sequence"):
        compute(module, dict(CONFIGS["generic"], _cuda_payload=["ab", "cde"]))


# ---------------------------------------------------------------- edge rules


def test_mlip4_without_feature_count_gives_no_columns(module):
    config = copy.deepcopy(CONFIGS["mlip4-kind1"])
    del config["_cuda_feature_count"]
    config["_cuda_payload"]["scalar_output_ids"] = []
    out = compute(module, config)
    assert out["values"].shape == (len(make_batch(STRUCTURES).numbers), 0)


def test_mlip4_pair_at_the_outer_radius_is_used(module):
    # The graph is inclusive and the kernel skips only r > "radial_max_dist":
    # the damped basis, defined at every distance, sees the pair.
    config = CONFIGS["mlip4-kind3"]
    r_max = config["_cuda_payload"]["radial_max_dist"]
    dimer = [([1, 8], [[0.0, 0.0, 0.0], [0.0, 0.0, r_max]], None, False)]
    values = compute(module, config, dimer)["values"]
    assert np.all(np.abs(values[:, 0]) > 0)
    close(values, reference(config, dimer)["values"])
    beyond = [([1, 8], [[0.0, 0.0, 0.0], [0.0, 0.0, r_max * (1 + 1e-12)]], None, False)]
    np.testing.assert_array_equal(compute(module, config, beyond)["values"], 0.0)


def test_mlip4_records_with_z_power_above_one_add_nothing(module):
    # The z factor of a record goes up to power 1; a record asking for more is
    # skipped, so its slot keeps 0 while the same structures give z moments.
    config = CONFIGS["mlip4-kind1"]
    names = config["_output_names"]
    values = compute(module, config)["values"]
    np.testing.assert_array_equal(values[:, names.index("skip_z2")], 0.0)
    assert np.count_nonzero(values[:, names.index("raw z")]) > len(values) // 2


@pytest.mark.parametrize("key, table, column, powers", [("mlip4-kind1", "moments", 0, (R.MAX_MOMENT_POWER, 0, 0)),
                                                         ("mlip2", "alpha_index_basic", 1, (0, 0, R.MAX_MOMENT_POWER))])
def test_moment_powers_at_the_bound_are_used(module, key, table, column, powers):
    # Record 0, the rank-0 moment of the first output column, asks for the
    # largest power accepted instead.
    config = copy.deepcopy(CONFIGS[key])
    records = list(config["_cuda_payload"][table])
    records[1:4] = powers
    config["_cuda_payload"][table] = records
    values = compute(module, config)["values"]
    expected = reference(config)["values"]
    assert np.count_nonzero(expected[:, column]) > len(expected) // 2
    np.testing.assert_allclose(values[:, column], expected[:, column], rtol=1e-9, atol=0)
    close(values, expected)


def test_generic_engine_skips_coincident_atoms(module):
    # Two atoms at one position: no division by zero, the pair adds nothing.
    config = R.make_generic_config(min_dist=0.0)
    z, r, _, _ = CLUSTER
    doubled = [(np.append(z, z[0]), np.vstack([r, r[:1]]), None, False)]
    values = compute(module, config, doubled)["values"]
    assert np.all(np.isfinite(values))
    close(values, reference(config, doubled)["values"])


def test_generic_layout_count_truncation_and_cycling(module):
    one = R.make_generic_config(species=(8,), basis_size=4, funcs_count=1, max_rank=2, max_dist=3.5)
    del one["min_dist"]
    full = compute(module, one)["values"]
    assert full.shape[1] == 38  # C = 4, K = 2: 3 * 10 + 4 * 2
    C, K, P, ranks = 4, 2, 10, 3
    short = compute(module, dict(one, _cuda_feature_count=20))["values"]
    np.testing.assert_array_equal(short, full[:, :20])
    long = compute(module, dict(one, _cuda_feature_count=38 + 2 * P + 3))["values"]
    np.testing.assert_array_equal(long[:, :38], full)
    second = full[:, C * K:]
    np.testing.assert_array_equal(long[:, 38:38 + ranks * P - P], second[:, :2 * P])
    np.testing.assert_array_equal(long[:, 38 + 2 * P:], second[:, 2 * P:2 * P + 3])
    # First-block traces equal the rank-0 moment (unit vectors).
    close(full[:, 1:C * K:2], full[:, 0:C * K:2], 1e-12)


def test_empty_batch_reads_and_checks_the_payload(module):
    empty = make_batch([])
    for key in ("mlip4-kind1", "mlip2", "generic"):
        assert compute_once(module, "MTP", CONFIGS[key], empty)["values"].shape[0] == 0
    bad = copy.deepcopy(CONFIGS["mlip2"])
    bad["_cuda_payload"]["species_count"] = 5
    with pytest.raises(ValueError, match=f"^{R.MLIP2_INVALID}$"):
        compute_once(module, "MTP", bad, empty)


# ---------------------------------------------------------------- refusals


def check_refusal(module, config, exc, message):
    with pytest.raises(exc) as raised:
        compute(module, config, [CLUSTER])
    assert_refusal(raised.value, exc, message)


# (configuration, case) of the MLIP engines. A None payload leaves "MTP" to
# the generic engine: the MLIP-4 driver's own missing-payload message is never
# reached through the entry.
MLIP_CASES = ([("mlip4-kind1", case) for case in R.MLIP4_INVALID_CASES if case[0] != "payload"]
              + [("mlip2", case) for case in R.MLIP2_INVALID_CASES])


@pytest.mark.parametrize("base, case", MLIP_CASES, ids=[f"{base}-{case[0]}" for base, case in MLIP_CASES])
def test_mlip_refusals(module, base, case):
    _, mutate, exc, message = case
    config = copy.deepcopy(CONFIGS[base])
    mutate(config)
    check_refusal(module, config, exc, message)


@pytest.mark.parametrize("case", R.GENERIC_INVALID_CASES, ids=lambda case: case[0])
def test_generic_refusals(module, case):
    _, keys, exc, message = case
    check_refusal(module, dict(R.make_generic_config(), **keys), exc, message)


def test_a_refused_payload_leaves_the_backend_usable(module):
    bad = copy.deepcopy(CONFIGS["mlip4-kind1"])
    bad["_cuda_payload"]["eval_linear_ids"] = [10**6] + list(bad["_cuda_payload"]["eval_linear_ids"][1:])
    config = dict(bad)
    backend = module.CudaBackend("MTP", config)
    try:
        with pytest.raises(ValueError, match=f"^{R.MLIP4_INVALID}$"):
            backend.compute(make_batch([CLUSTER]))
        config["_cuda_payload"] = CONFIGS["mlip4-kind1"]["_cuda_payload"]
        close(backend.compute(make_batch([CLUSTER]))["values"], reference(CONFIGS["mlip4-kind1"], [CLUSTER])["values"])
    finally:
        backend.close()


# ------------------------------------------- values read and values never read


def _entries(key, values):
    """Entries {index: value} of the payload table `key` replaced (index
    "+" appends)."""
    def change(config):
        table = config["_cuda_payload"][key]
        table = [float(v) for v in table] if key not in ("moments", "alpha_index_basic", "eval_linear_ids") else list(table)
        for index, value in values.items():
            if index == "+":
                table.append(value)
            else:
                table[index] = value
        config["_cuda_payload"][key] = table
    return change


def _finite_in_place(config):
    """The configuration with 0 in place of every non-finite payload number."""
    config = copy.deepcopy(config)
    for key, value in config["_cuda_payload"].items():
        if isinstance(value, (list, np.ndarray)) and len(value) and isinstance(value[0], (float, np.floating)):
            config["_cuda_payload"][key] = [v if np.isfinite(v) else 0.0 for v in value]
    return config


NAN, INF = float("nan"), float("inf")
LAST_PARAMETER = 2 * 2 * 2 * 5 - 1  # S S R B - 1 of the configurations below
# (id, configuration, change, message): a value the kernel never reads may be
# anything, and the rows are those with 0 in its place (message None); the
# same value where the kernel reads it is refused before any device work. The
# MLIP-4 programs: B = 5 basis functions, evaluators 0 .. 22 moments (their
# linear coefficients unused), 23 linear.
READ_AND_UNREAD = [
    ("parameters-past-the-table", "mlip4-kind1", _entries("model_parameters", {"+": NAN}), None),
    ("last-parameter", "mlip4-kind1", _entries("model_parameters", {LAST_PARAMETER: INF}), R.MLIP4_INVALID),
    ("recurrence-of-chebyshev-kind", "mlip4-kind1", _entries("radial_recursive", {"+": NAN}), None),
    ("cinf-recurrence-past-the-table", "mlip4-kind0", _entries("radial_recursive", {"+": NAN}), None),
    ("cinf-last-triple", "mlip4-kind0", _entries("radial_recursive", {11: NAN}), R.MLIP4_INVALID),
    ("inverse-first-triple", "mlip4-kind2", _entries("radial_recursive", {0: NAN, 1: INF, 2: NAN}), None),
    ("inverse-second-triple", "mlip4-kind2", _entries("radial_recursive", {3: NAN}), R.MLIP4_INVALID),
    ("damped-constants-of-other-kinds", "mlip4-kind1", _entries("radial_vdw_params", {"+": NAN}), None),
    ("damped-past-the-species", "mlip4-kind3", _entries("radial_vdw_params", {"+": NAN}), None),
    ("damped-last-radius", "mlip4-kind3", _entries("radial_vdw_params", {3: INF}), R.MLIP4_INVALID),
    ("linear-coefficient-of-a-moment", "mlip4-kind1", _entries("eval_linear_coefficients", {0: NAN, 5: INF}), None),
    ("linear-coefficient-of-a-linear-evaluator", "mlip4-kind1",
     lambda c: (_entries("eval_linear_ids", {69: 0})(c), _entries("eval_linear_coefficients", {69: NAN})(c)),
     R.MLIP4_INVALID),
    ("product-coefficient", "mlip4-kind1", _entries("eval_product_coefficients", {39: NAN}), R.MLIP4_INVALID),
    ("power-of-a-record-past-the-radial-functions", "mlip4-kind1",
     _entries("moments", {0: 2, 1: R.MAX_MOMENT_POWER + 1}), None),
    ("power-of-a-record-with-z-power-2", "mlip4-kind1", _entries("moments", {1: 10**6, 3: 2}), None),
    ("mlip2-coefficients-past-the-table", "mlip2", _entries("radial_coefficients", {"+": INF}), None),
    ("mlip2-last-coefficient", "mlip2", _entries("radial_coefficients", {LAST_PARAMETER: NAN}), R.MLIP2_INVALID),
    ("mlip2-power-of-a-record-without-radial-function", "mlip2",
     _entries("alpha_index_basic", {84: -1, 85: R.MAX_MOMENT_POWER + 1}), None),
]


@pytest.mark.parametrize("key, change, message", [pytest.param(*row[1:], id=row[0]) for row in READ_AND_UNREAD])
def test_values_are_checked_where_they_are_read(module, key, change, message):
    config = copy.deepcopy(CONFIGS[key])
    change(config)
    if message is not None:
        check_refusal(module, config, ValueError, message)
        with pytest.raises(ValueError, match=f"^{message}$"):
            reference(config)
        return
    out = compute(module, config)["values"]
    close(out, reference(config)["values"])
    base = _finite_in_place(config)
    for table in ("moments", "alpha_index_basic"):  # a power never read: 0 in its place
        if table in base["_cuda_payload"]:
            records = np.reshape(base["_cuda_payload"][table], (-1, 4)).copy()
            powers = records[:, 1:]
            powers[powers > R.MAX_MOMENT_POWER] = 0
            base["_cuda_payload"][table] = records.reshape(-1).tolist()
    np.testing.assert_array_equal(out, compute(module, base)["values"])
    close(out, reference(base)["values"])
