"""The "C00PSMLFF" descriptor against the NumPy reference of ref_c00ps.py
(the shared real harmonics, explicit channel products), with
basis payloads fabricated as the package's Python layer prepares them:
Bessel zeros and norms of the analytic basis under each cutoff function,
tables of a blurred basis, every option flag. Then invariants, the
self-interaction rule, every configuration and payload message, and
accepted payloads at the edges of what the kernel indexes."""

import functools
import math

import numpy as np
import pytest

from batches import batch_arrays
from conftest import compute_once, make_batch
import payload_mutators
from payload_mutators import set_config, set_item, set_payload
from shared_checks import assert_refusal, check_read_and_unread, check_rotation_and_supercell
from ref_c00ps import (
    MSG_BASIS,
    MSG_COUNT,
    MSG_CUTOFF,
    MSG_NO_PAYLOAD,
    MSG_TABLE,
    c00ps_feature_count,
    c00ps_labels_layout,
    c00ps_reference,
    make_c00ps_config,
    radial_value,
    c00ps_check,
)

NAME = "C00PSMLFF"
SKEWED = np.array([[3.2, 0.0, 0.0], [0.7, 3.0, 0.0], [0.2, 0.4, 3.4]])


def structures():
    rng = np.random.default_rng(9)
    return [
        ([8, 1, 1, 6], [[0.0, 0.0, 0.1], [0.0, 0.76, -0.47], [0.1, -0.76, -0.47], [1.3, 0.2, 0.9]], None, False),
        ([14, 8, 1, 8], rng.uniform(0.0, 3.0, (4, 3)), SKEWED, True),
        ([1], [[0.3, 0.2, 0.1]], 2.7 * np.eye(3), True),  # only its own images
        ([8, 1], [[0.0, 0.0, 0.0], [0.0, 0.0, 1.2]], None, False),  # neighbour on the z axis
        ([1], [[0.0, 0.0, 0.0]], None, False),  # no pairs
    ]


def compute(module, structures_, config):
    return compute_once(module, NAME, config, make_batch(structures_))


def reference(structures_, config):
    return c00ps_reference(*batch_arrays(structures_), config)["values"]


VARIANTS = {
    "analytic-bp": dict(),
    "analytic-mo-normalised": dict(cutoff_function="mo", normalize_radial=True, normalize_angular=True),
    "analytic-rj-super": dict(cutoff_function="rj", super_vector=True, radial_weight=0.3, angular_weight=2.5,
                              exclude_self_interaction=False),
    "analytic-wmc-angular": dict(cutoff_function="wmc", include_radial=False, radial_counts=(2, 3, 1, 2)),
    "tabulated-bp": dict(basis="tabulated", radial_sigma=0.4),
    "tabulated-wmc-radial": dict(basis="tabulated", cutoff_function="wmc", include_angular=False,
                                 normalize_radial=True),
    "three-species-extra-channels": dict(species=(1, 8, 14), radial_counts=(2, 2, 0, 3), l_max=2, r_cut=3.5),
    # Degrees 8 and 9: either side of the kernel's smallest instance.
    "analytic-degree-8": dict(radial_counts=(2,) + (1,) * 8),
    "analytic-degree-9": dict(radial_counts=(1,) * 9 + (2,)),
}


@pytest.mark.parametrize("variant", list(VARIANTS))
def test_matches_the_reference(module, variant):
    config = make_c00ps_config(**VARIANTS[variant])
    cases = structures()
    out = compute(module, cases, config)
    expected = reference(cases, config)
    assert out["level"] == "atom"
    assert out["values"].shape == expected.shape == (12, config["_cuda_feature_count"])
    np.testing.assert_allclose(out["values"], expected, rtol=1e-10, atol=1e-12)
    np.testing.assert_array_equal(out["row_offsets"], [0, 4, 8, 9, 11, 12])
    assert out["labels"] == [f"C00PSMLFF:{k}" for k in range(expected.shape[1])]
    np.testing.assert_array_equal(out["values"][-1], 0.0)  # no pairs


def test_highest_degree(module):
    config = make_c00ps_config(radial_counts=(1,) * 21, r_cut=3.0, labels=True)
    cases = structures()[:2]
    out = compute(module, cases, config)
    np.testing.assert_allclose(out["values"], reference(cases, config), rtol=1e-9, atol=1e-11)
    assert out["labels"] == config["_cuda_labels"]


@pytest.mark.parametrize("variant", ["analytic-mo-normalised", "tabulated-bp", "three-species-extra-channels"])
def test_rotation_and_supercell_invariance(module, variant):
    check_rotation_and_supercell(functools.partial(compute, module), make_c00ps_config(**VARIANTS[variant]),
                                 *structures()[:2], 23, (1, 2, 2), rtol=1e-10, atol=1e-11)


@pytest.mark.parametrize("basis", ["analytic", "tabulated"])
def test_single_neighbour_self_interaction(module, basis):
    # One neighbour of the centre's species: with the flag every block of
    # the centre's channels is removed whole; without it each value is
    # w_l f g_a g_b (2l + 1) / (4 pi).
    options = dict(species=(8, 1), radial_counts=(2, 2, 1), basis=basis, include_radial=False)
    pair = [([8, 8], [[0.0, 0.0, 0.0], [0.6, -1.1, 0.8]], None, False)]
    layout = c00ps_labels_layout(2, (2, 2, 1), 2, include_radial=False)
    with_flag = compute(module, pair, make_c00ps_config(**options))["values"][0]
    without = make_c00ps_config(exclude_self_interaction=False, **options)
    plain = compute(module, pair, without)["values"][0]
    p = c00ps_check(without)
    r = math.sqrt(0.6**2 + 1.1**2 + 0.8**2)
    for k, (_, l, s_a, n_a, s_b, n_b) in enumerate(layout):
        if s_a == 0 and s_b == 0:
            assert abs(with_flag[k]) < 1e-12
            value = math.sqrt(8 * math.pi**2 / (2 * l + 1)) * (1.0 if n_a == n_b else math.sqrt(2.0)) * (
                radial_value(l, n_a, r, p) * radial_value(l, n_b, r, p) * (2 * l + 1) / (4 * math.pi))
            assert plain[k] == pytest.approx(value, rel=1e-12)
        else:
            assert with_flag[k] == plain[k] == 0.0


def test_pair_factor_follows_radial_indices(module):
    # With two species the pair (s_a 0, n 0), (s_b 1, n 0) of a degree has
    # factor 1: the cross-species product appears without sqrt(2).
    config = make_c00ps_config(species=(8, 1), radial_counts=(1, 1), include_radial=False,
                               exclude_self_interaction=False)
    water = [([8, 1, 1], [[0.0, 0.0, 0.1], [0.0, 0.76, -0.47], [0.1, -0.76, -0.47]], None, False)]
    row = compute(module, water, config)["values"][0]
    np.testing.assert_allclose(row, reference(water, config)[0], rtol=1e-12, atol=1e-14)
    # Layout per degree: (O, O), (O, H), (H, H); the centre O has only H
    # neighbours, so only the (H, H) block is non-zero.
    assert row[0] == row[1] == 0.0 and row[2] > 0.0


def test_cutoff_is_inclusive_and_empty_batch(module):
    config = make_c00ps_config(basis="tabulated", r_cut=2.0)
    at_cutoff = [([8, 1], [[0.0, 0.0, 0.0], [2.0, 0.0, 0.0]], None, False)]
    np.testing.assert_allclose(compute(module, at_cutoff, config)["values"], reference(at_cutoff, config),
                               rtol=1e-12, atol=1e-14)
    out = compute(module, [([], np.zeros((0, 3)), None, False)], config)
    assert out["values"].shape == (0, config["_cuda_feature_count"])


# ------------------------------------------------------------------ messages


edited = functools.partial(payload_mutators.edited, make_c00ps_config)


def set_channel(key, l, value):
    return set_item(key, l, np.asarray(value, float))


REFUSED = [
    # (id, change, exception, message); the default payload: species (1, 8),
    # radial counts (3, 2, 2), l_max 2, analytic basis.
    ("no-payload", lambda c, p: c.pop("_cuda_payload"), ValueError, MSG_NO_PAYLOAD),
    ("payload-none", set_config("_cuda_payload", None), ValueError, MSG_NO_PAYLOAD),
    ("payload-not-a-mapping", set_config("_cuda_payload", 5), TypeError, "'int' object is not iterable"),
    ("missing-counts", lambda c, p: p.pop("radial_counts"), KeyError, "radial_counts"),
    ("counts-not-ints", set_payload("radial_counts", [1.5, 2, 2]), RuntimeError,
     "Unable to cast Python instance of type"),
    ("zeros-not-arrays", set_payload("basis_zeros", 4), ValueError, "basis_zeros must be a sequence of numeric arrays"),
    ("zeros-2d", set_channel("basis_zeros", 0, [[1.0, 2.0]]), ValueError,
     "basis_zeros must contain one-dimensional arrays"),
    ("cutoff-text", set_config("cutoff", "abc"), RuntimeError, "Unable to cast Python instance of type"),
    ("no-species", set_config("species", None), ValueError, MSG_BASIS),
    ("negative-l", set_config("l_max", -1), ValueError, MSG_BASIS),
    ("l-beyond-channels", set_config("l_max", 3), ValueError, MSG_BASIS),
    ("r-cut", set_config("r_cut", 0.0), ValueError, MSG_BASIS),
    ("sigma", set_config("radial_sigma", -0.1), ValueError, MSG_BASIS),
    ("zeros-count", lambda c, p: p["basis_zeros"].pop(), ValueError, MSG_BASIS),
    ("values-missing", lambda c, p: p.pop("basis_values"), ValueError, MSG_BASIS),
    # Payloads the kernel could not use safely.
    # (an evaluated negative count gives no feature count to match)
    ("negative-count", set_payload("radial_counts", [3, 2, -1]), ValueError, MSG_COUNT),
    ("negative-count-unused", lambda c, p: (c.update(l_max=1, _cuda_feature_count=37),
                                            p.__setitem__("radial_counts", [3, 2, -4])), ValueError, MSG_BASIS),
    ("short-zeros", set_channel("basis_zeros", 1, [2.0]), ValueError, MSG_BASIS),
    ("short-norms", set_channel("basis_norms", 2, []), ValueError, MSG_BASIS),
    ("cutoff-function", set_config("cutoff_function", "BP"), ValueError, MSG_CUTOFF),
    ("feature-count", set_config("_cuda_feature_count", 46), ValueError, MSG_COUNT),
    ("feature-count-missing", lambda c, p: c.pop("_cuda_feature_count"), ValueError, MSG_COUNT),
    ("feature-count-negative", set_config("_cuda_feature_count", -47), ValueError, MSG_COUNT),
    ("nothing-included", lambda c, p: (c.__setitem__("include_radial", False),
                                       c.__setitem__("include_angular", False)), ValueError, MSG_COUNT),
    # A payload that breaks one of the kernel's needs above and a later check
    # gets the later check's message: the kernel's needs are checked last.
    ("short-zeros-and-cutoff-function", lambda c, p: (p["basis_zeros"].__setitem__(1, np.asarray([2.0])),
                                                      c.__setitem__("cutoff_function", "BP")), ValueError, MSG_CUTOFF),
    ("negative-count-and-feature-count", lambda c, p: (p.__setitem__("radial_counts", [3, 2, -1]),
                                                       c.__setitem__("_cuda_feature_count", 46)), ValueError, MSG_COUNT),
    ("degree-21-and-table-size", lambda c, p: (c.__setitem__("l_max", 21), c.__setitem__("radial_sigma", 0.5),
                                               p.__setitem__("radial_counts", [1] * 22),
                                               p.__setitem__("basis_zeros", [np.ones(1)] * 22),
                                               p.__setitem__("basis_norms", [np.ones(1)] * 22),
                                               p.__setitem__("basis_values", [np.ones(5)] * 22)), ValueError, MSG_TABLE),
]


@pytest.mark.parametrize("change, error, message", [pytest.param(*row[1:], id=row[0]) for row in REFUSED])
def test_refused_configurations(module, change, error, message):
    config = edited(change)
    with pytest.raises(error) as raised:
        compute_once(module, NAME, config, make_batch(structures()[:1]))
    assert_refusal(raised.value, error, message)


def test_refused_degree_and_tables(module):
    deep = make_c00ps_config(radial_counts=(1,) * 22)
    assert deep["l_max"] == 21
    with pytest.raises(ValueError, match=f"^{MSG_BASIS}$"):
        compute_once(module, NAME, deep, make_batch(structures()[:1]))
    table = make_c00ps_config(basis="tabulated")
    table["_cuda_payload"]["basis_values"][2] = table["_cuda_payload"]["basis_values"][2][:-1]
    with pytest.raises(ValueError, match=f"^{MSG_TABLE}$"):
        compute_once(module, NAME, table, make_batch(structures()[:1]))


# ------------------------------------------------- accepted edge payloads


def accepted_edges():
    """Payloads that pass every check while touching the edges of what the
    kernel indexes; run under AddressSanitizer they show no access outside
    the arrays."""
    longer = make_c00ps_config()
    longer["_cuda_payload"]["basis_zeros"][1] = np.append(longer["_cuda_payload"]["basis_zeros"][1], [99.0, 98.0])
    longer["_cuda_payload"]["basis_norms"][0] = np.append(longer["_cuda_payload"]["basis_norms"][0], 5.0)
    # Channels above l_max are uploaded and size the workspace but are never
    # read: no zeros, norms or tables needed for the analytic basis.
    unused = make_c00ps_config(radial_counts=(2, 1, 3), l_max=1)
    unused["_cuda_payload"]["radial_counts"] = [2, 1, 40]
    unused["_cuda_payload"]["basis_zeros"][2] = np.zeros(0)
    unused["_cuda_payload"]["basis_norms"][2] = np.zeros(0)
    empty_channel = make_c00ps_config(radial_counts=(2, 0, 1))
    empty_radial = make_c00ps_config(radial_counts=(0, 2), include_angular=True)
    nan_sigma = make_c00ps_config()  # NaN selects the analytic basis
    nan_sigma["radial_sigma"] = float("nan")
    tables_analytic = make_c00ps_config(basis="tabulated")
    tables_analytic["radial_sigma"] = 0.0  # tables present but the analytic basis is used
    return {"longer-zeros-norms": longer, "unused-channel": unused, "empty-channel": empty_channel,
            "no-radial-functions-at-l0": empty_radial, "nan-sigma": nan_sigma, "tables-ignored": tables_analytic}


@pytest.mark.parametrize("variant, config", list(accepted_edges().items()))
def test_accepted_edge_payloads(module, variant, config):
    cases = structures()
    out = compute(module, cases, config)["values"]
    reference_config = config
    if variant == "unused-channel":
        reference_config = dict(config, _cuda_payload=dict(config["_cuda_payload"], radial_counts=[2, 1, 3]))
    elif variant == "nan-sigma":
        reference_config = dict(config, radial_sigma=0.0)
    assert out.shape[1] == c00ps_feature_count(2, reference_config["_cuda_payload"]["radial_counts"],
                                               config["l_max"])
    np.testing.assert_allclose(out, reference(cases, reference_config), rtol=1e-10, atol=1e-12)


# ------------------------------------------- values read and values never read


def _channel_value(key, l, index, value, extend=False):
    """Entry `index` of channel l of "basis_<key>" set to value (appended
    first when extend is set)."""
    def change(config, payload):
        channel = np.array(payload[key][l], dtype=float)
        if extend:
            channel = np.append(channel, 0.0)
        channel[index] = value
        payload[key][l] = channel
    return change


def _set(**values):
    return lambda config, payload: config.update(values)


def _nan_tables(config, payload):
    payload["basis_values"] = [np.full(3, np.nan), np.zeros(0), np.array([np.inf])]


NAN, INF = float("nan"), float("inf")
# (id, make_c00ps_config arguments, change, message): a value the kernel never
# reads may be anything, and the rows are those of the unchanged configuration
# (message None); the same value where the kernel reads it is refused before
# any device work. The default payload: species (1, 8), radial counts
# (3, 2, 2), analytic basis.
READ_AND_UNREAD = [
    ("weights-without-super-vector", {}, _set(radial_weight=NAN, angular_weight=INF), None),
    ("radial-weight-without-radial-part", {"super_vector": True, "include_radial": False},
     _set(radial_weight=NAN), None),
    ("angular-weight-without-angular-part", {"super_vector": True, "include_angular": False},
     _set(angular_weight=-INF), None),
    ("radial-weight-with-super-vector", {"super_vector": True}, _set(radial_weight=NAN), MSG_BASIS),
    ("angular-weight-with-super-vector", {"super_vector": True}, _set(angular_weight=INF), MSG_BASIS),
    ("zero-past-n-l", {}, _channel_value("basis_zeros", 1, -1, NAN, extend=True), None),
    ("norm-past-n-l", {}, _channel_value("basis_norms", 0, -1, INF, extend=True), None),
    ("last-zero-read", {}, _channel_value("basis_zeros", 1, 1, NAN), MSG_BASIS),
    ("last-norm-read", {}, _channel_value("basis_norms", 2, 1, INF), MSG_BASIS),
    ("channel-above-l-max", {"l_max": 1}, _channel_value("basis_zeros", 2, 0, NAN), None),
    ("tables-of-the-analytic-basis", {}, _nan_tables, None),
    ("tabulated-sample-read", {"basis": "tabulated"}, _channel_value("basis_values", 1, 10001, NAN), MSG_BASIS),
    ("tabulated-channel-above-l-max", {"basis": "tabulated", "l_max": 1},
     _channel_value("basis_values", 2, 5, NAN), None),
    ("zeros-of-the-tabulated-basis", {"basis": "tabulated"}, _channel_value("basis_zeros", 0, 0, NAN), None),
]


@pytest.mark.parametrize("arguments, change, message", [pytest.param(*row[1:], id=row[0]) for row in READ_AND_UNREAD])
def test_values_are_checked_where_they_are_read(module, arguments, change, message):
    plain = make_c00ps_config(**arguments)
    check_read_and_unread(functools.partial(compute, module), reference, structures(), edited(change, **arguments),
                          plain, message, plain, rtol=1e-10, atol=1e-12)
