"""The "SOAPTurbo" descriptor against the NumPy reference of ref_soap_turbo.py
(radial integrals by quadrature, the shared harmonics, the power spectrum as
an explicit sum over m), with payloads fabricated as the
package's Python layer prepares them: both bases, soft and plain cutoffs,
enhancements, per-species widths, damping and central weights, every
compression mode. Then invariants, the edge cases of the descriptor, every
configuration and payload message, and accepted payloads at the edges of
what the kernel indexes."""

import functools
import math

import numpy as np
import pytest

from batches import batch_arrays
from conftest import compute_once, make_batch
import payload_mutators
from payload_mutators import drop_payload, replace_payload, set_config, set_payload, shorten
from shared_checks import assert_refusal, check_read_and_unread, check_rotation_and_supercell
from ref_soap_turbo import (
    MSG_ALPHA,
    MSG_BASIS,
    MSG_MAP,
    MSG_NO_PAYLOAD,
    make_soap_turbo_config,
    soap_turbo_reference,
)

NAME = "SOAPTurbo"
SKEWED = np.array([[3.2, 0.0, 0.0], [0.7, 3.0, 0.0], [0.2, 0.4, 3.4]])


def structures():
    rng = np.random.default_rng(5)
    return [
        ([8, 1, 1, 6], [[0.0, 0.0, 0.1], [0.0, 0.76, -0.47], [0.1, -0.76, -0.47], [1.3, 0.2, 0.9]], None, False),
        ([14, 8, 1, 8], rng.uniform(0.0, 3.0, (4, 3)), SKEWED, True),
        ([8], [[0.3, 0.2, 0.1]], 2.6 * np.eye(3), True),  # only its own images
        ([1, 8, 1], [[0.0, 0.0, 0.0], [0.0, 0.0, 0.0], [0.0, 0.0, 1.1]], None, False),  # coincident atoms
        ([1], [[0.0, 0.0, 0.0]], None, False),  # isolated
    ]


def compute(module, structures_, config):
    return compute_once(module, NAME, config, make_batch(structures_))


def reference(structures_, config):
    return soap_turbo_reference(*batch_arrays(structures_), config)["values"]


VARIANTS = {
    "poly3": dict(),
    "poly3-soft-enhanced": dict(rcut_soft=2.2, nf=1.5, radial_enhancement=1, atom_sigma_r=[0.4, 0.3],
                                atom_sigma_r_scaling=0.05, atom_sigma_t=[0.5, 0.35], atom_sigma_t_scaling=0.04,
                                amplitude_scaling=[1.5, 0.5], central_weight=[0.8, 1.3]),
    "poly3gauss": dict(basis="poly3gauss", alpha_max=(3, 4), radial_enhancement=2, rcut_soft=2.6,
                       central_weight=[0.7, 1.2], atom_sigma_r=[0.45, 0.35]),
    "random-map": dict(compression="random", rcut_soft=2.0, seed=3),
    "identity-map": dict(compression="identity", radial_enhancement=2),
    "masked-overlapping": dict(central_allowed=[1, 0], channel_offsets=[1, 0, 4], alpha_max=(3, 2)),
    "three-species": dict(species=(1, 8, 14), alpha_max=(2, 3, 2), l_max=4, basis="poly3gauss",
                          compression="random", seed=7),
}


@pytest.mark.parametrize("variant", list(VARIANTS))
def test_matches_the_reference(module, variant):
    config = make_soap_turbo_config(**VARIANTS[variant])
    cases = structures()
    out = compute(module, cases, config)
    expected = reference(cases, config)
    assert out["level"] == "atom"
    assert out["values"].shape == expected.shape == (13, config["_cuda_feature_count"])
    np.testing.assert_allclose(out["values"], expected, rtol=0, atol=1e-11)
    np.testing.assert_array_equal(out["row_offsets"], [0, 4, 8, 9, 12, 13])
    assert out["labels"] == [f"SOAPTurbo:{k}" for k in range(expected.shape[1])]


# l_max 8 and 9: the degrees on either side of the kernel's smallest instance.
@pytest.mark.parametrize("basis, alpha, l_max", [("poly3", (10, 1), 5), ("poly3gauss", (11, 2), 3),
                                                 ("poly3", (2, 1), 20), ("poly3gauss", (3, 2), 8),
                                                 ("poly3", (2, 3), 9)])
def test_largest_bases_and_degree(module, basis, alpha, l_max):
    # The radial overlap is near singular at alpha 10 (condition ~1e16), so the
    # rows agree to the accuracy of the recurrences there.
    config = make_soap_turbo_config(basis=basis, alpha_max=alpha, l_max=l_max, rcut_soft=2.4, labels=True)
    cases = structures()[:2]
    out = compute(module, cases, config)
    np.testing.assert_allclose(out["values"], reference(cases, config), rtol=0, atol=1e-8 if max(alpha) > 4 else 1e-11)
    assert out["labels"] == config["_cuda_labels"]


@pytest.mark.parametrize("variant", ["poly3-soft-enhanced", "poly3gauss", "random-map"])
def test_rotation_and_supercell_invariance(module, variant):
    check_rotation_and_supercell(functools.partial(compute, module), make_soap_turbo_config(**VARIANTS[variant]),
                                 *structures()[:2], 17, (2, 1, 2), rtol=0, atol=1e-11)


def test_isolated_atoms_and_cutoff_edges(module):
    config = make_soap_turbo_config(l_max=3, rcut_hard=3.0)
    l_max = 3
    isolated = compute(module, [([8], [[0.0, 0.0, 0.0]], None, False)], config)["values"][0]
    # Only the centre's l = 0 coefficients: features with l > 0 vanish and the
    # row has unit length.
    degree = np.tile(np.arange(l_max + 1), len(isolated) // (l_max + 1))
    assert np.all(isolated[degree > 0] == 0.0) and np.any(isolated[degree == 0] != 0.0)
    assert math.isclose(np.linalg.norm(isolated), 1.0, rel_tol=1e-14)
    # Without the centre's weight the row stays zero.
    weightless = make_soap_turbo_config(l_max=3, rcut_hard=3.0, central_weight=0.0)
    np.testing.assert_array_equal(compute(module, [([8], [[0.0, 0.0, 0.0]], None, False)], weightless)["values"], 0.0)
    # A neighbour at exactly rcut_hard is in the graph but contributes nothing.
    pair = compute(module, [([8, 1], [[0.0, 0.0, 0.0], [3.0, 0.0, 0.0]], None, False)], config)["values"]
    np.testing.assert_array_equal(pair[0], isolated)
    # Unlisted elements: zero rows, and no contribution as neighbours.
    mixed = compute(module, [([8, 79], [[0.0, 0.0, 0.0], [1.0, 0.0, 0.0]], None, False)], config)["values"]
    np.testing.assert_array_equal(mixed[0], isolated)
    np.testing.assert_array_equal(mixed[1], 0.0)


def test_soft_cutoff_is_continuous_at_the_hard_cutoff(module):
    # rcut_soft -> rcut_hard approaches the rows of rcut_soft = rcut_hard,
    # which integrate the inner region up to the hard cutoff itself.
    cases = structures()[:2]
    plain = compute(module, cases, make_soap_turbo_config(rcut_soft=3.0))["values"]
    near = compute(module, cases, make_soap_turbo_config(rcut_soft=3.0 * (1 - 1e-9)))["values"]
    np.testing.assert_allclose(near, plain, rtol=0, atol=1e-7)


def test_basis_names_and_enhancement_modes(module):
    cases = structures()[:2]
    poly3 = compute(module, cases, make_soap_turbo_config())["values"]
    for basis in ("POLY3GAUSS", "gto"):
        config = make_soap_turbo_config()
        config["basis"] = basis
        np.testing.assert_array_equal(compute(module, cases, config)["values"], poly3)
    config = make_soap_turbo_config()
    config["radial_enhancement"] = 5
    np.testing.assert_array_equal(compute(module, cases, config)["values"], poly3)


def test_empty_map_gives_zero_rows_and_empty_batch(module):
    config = make_soap_turbo_config(compression="empty")
    np.testing.assert_array_equal(compute(module, structures(), config)["values"], 0.0)
    out = compute(module, [([], np.zeros((0, 3)), None, False)], config)
    assert out["values"].shape == (0, config["_cuda_feature_count"])


# ------------------------------------------------------------------ messages


edited = functools.partial(payload_mutators.edited, make_soap_turbo_config)


REFUSED = [
    # (id, change, exception, message)
    ("no-payload", lambda c, p: c.pop("_cuda_payload"), ValueError, MSG_NO_PAYLOAD),
    ("payload-none", replace_payload(None), ValueError, MSG_NO_PAYLOAD),
    ("payload-not-a-mapping", replace_payload(3), TypeError, "'int' object is not iterable"),
    ("missing-alpha", drop_payload("alpha_max"), KeyError, "alpha_max"),
    ("missing-sources", drop_payload("compression_sources"), KeyError, "compression_sources"),
    ("alpha-not-ints", set_payload("alpha_max", ["a", "b"]), RuntimeError, "Unable to cast Python instance of type"),
    ("packed-none", set_payload("packed_count", None), RuntimeError, "Unable to cast Python instance of type"),
    ("transforms-text", set_payload("basis_transforms", "abc"), ValueError, "basis_transforms must be an array of numbers"),
    ("width-per-species", set_config("atom_sigma_r", [0.5, 0.5, 0.5]), ValueError,
     "atom_sigma_r must have one value per species"),
    ("no-species", set_config("species", []), ValueError, MSG_BASIS),
    ("alpha-length", set_payload("alpha_max", [3]), ValueError, MSG_BASIS),
    ("channel-offsets-length", set_payload("channel_offsets", [0, 3]), ValueError, MSG_BASIS),
    ("central-length", set_payload("central_allowed", [1]), ValueError, MSG_BASIS),
    ("no-channels", set_payload("channel_offsets", [0, 0, 0]), ValueError, MSG_BASIS),
    ("too-many-channels", set_payload("channel_offsets", [0, 3, 257]), ValueError, MSG_BASIS),
    ("no-feature-count", set_config("_cuda_feature_count", 0), ValueError, MSG_BASIS),
    ("negative-l", set_config("l_max", -1), ValueError, MSG_BASIS),
    ("l-above-20", set_config("l_max", 21), ValueError, MSG_BASIS),
    ("rcut-hard", set_config("rcut_hard", 0.0), ValueError, MSG_BASIS),
    ("rcut-soft", set_config("rcut_soft", -1.0), ValueError, MSG_BASIS),
    ("soft-above-hard", set_config("rcut_soft", 3.5), ValueError, MSG_BASIS),
    ("nf", set_config("nf", 0.0), ValueError, MSG_BASIS),
    ("no-transforms", set_payload("basis_transforms", []), ValueError, MSG_BASIS),
    ("factors-length", set_payload("compression_factors", [1.0]), ValueError, MSG_BASIS),
    ("no-offsets", set_payload("compression_offsets", []), ValueError, MSG_BASIS),
    ("alpha-zero", set_payload("alpha_max", [0, 2]), ValueError, MSG_ALPHA),
    ("alpha-11-poly3", set_payload("alpha_max", [11, 2]), ValueError, MSG_ALPHA),
    # Payloads the kernel could not index safely.
    ("packed-count", set_payload("packed_count", 9), ValueError, MSG_BASIS),
    ("dense-count", lambda c, p: (p.__setitem__("dense_feature_count", c["_cuda_feature_count"] + 1),
                                  c.__setitem__("_cuda_feature_count", c["_cuda_feature_count"] + 1)),
     ValueError, MSG_BASIS),
    ("channel-beyond-C", set_payload("channel_offsets", [3, 4, 5]), ValueError, MSG_BASIS),
    ("negative-channel", set_payload("channel_offsets", [-1, 3, 5]), ValueError, MSG_BASIS),
    ("short-transforms", shorten("basis_transforms", 12), ValueError, MSG_BASIS),
    # A payload that breaks one of those and a check of the map gets the
    # map's message: the checks above come after the map's.
    ("dense-count-and-map", set_payload("dense_feature_count", 61), ValueError, MSG_MAP),
    ("packed-count-and-map", lambda c, p: p.update(packed_count=9, compression_sources=[0],
                                                   compression_factors=[1.0]), ValueError, MSG_MAP),
    ("short-transforms-and-map", lambda c, p: p.update(basis_transforms=p["basis_transforms"][:12],
                                                       compression_sources=[0], compression_factors=[1.0]),
     ValueError, MSG_MAP),
]

REFUSED_MAPS = [
    ("offsets-length", lambda c, p: p.__setitem__("compression_offsets", p["compression_offsets"][:-1])),
    ("last-offset", lambda c, p: p["compression_offsets"].__setitem__(-1, p["compression_offsets"][-1] - 1)),
    ("first-offset", lambda c, p: p["compression_offsets"].__setitem__(0, 1)),
    ("decreasing", lambda c, p: p["compression_offsets"].__setitem__(1, p["compression_offsets"][2] + 1)),
    ("source-negative", lambda c, p: p["compression_sources"].__setitem__(0, -1)),
    ("source-beyond-D", lambda c, p: p["compression_sources"].__setitem__(0, 60)),
    ("empty-sources-wrong-count", lambda c, p: (p.__setitem__("compression_sources", []),
                                                p.__setitem__("compression_factors", []),
                                                c.__setitem__("_cuda_feature_count", 7))),
]

TINY = make_batch([([8, 1], [[0.0, 0.0, 0.0], [0.9, 0.0, 0.0]], None, False)])


@pytest.mark.parametrize("change, error, message", [pytest.param(*row[1:], id=row[0]) for row in REFUSED])
def test_refused_configurations(module, change, error, message):
    config = edited(change)
    with pytest.raises(error) as raised:
        compute_once(module, NAME, config, TINY)
    assert_refusal(raised.value, error, message)


def test_refused_gaussian_columns(module):
    for columns in ([], [0.1, 0.2]):
        config = edited(set_payload("gaussian_columns", columns), basis="poly3gauss", alpha_max=(3, 4))
        with pytest.raises(ValueError, match=f"^{MSG_BASIS}$"):
            compute_once(module, NAME, config, TINY)
    config = edited(set_payload("alpha_max", [12, 2]), basis="poly3gauss", alpha_max=(3, 4))
    with pytest.raises(ValueError, match=f"^{MSG_ALPHA}$"):
        compute_once(module, NAME, config, TINY)


@pytest.mark.parametrize("change", [pytest.param(row[1], id=row[0]) for row in REFUSED_MAPS])
def test_refused_compression_maps(module, change):
    config = edited(change, compression="random", seed=2)
    with pytest.raises(ValueError, match=f"^{MSG_MAP}$"):
        compute_once(module, NAME, config, TINY)


def test_mapping_payload_is_converted(module):
    config = make_soap_turbo_config()
    expected = compute(module, structures()[:1], config)["values"]
    config["_cuda_payload"] = list(config["_cuda_payload"].items())
    np.testing.assert_array_equal(compute(module, structures()[:1], config)["values"], expected)


# ------------------------------------------------- accepted edge payloads


def accepted_edges():
    """Payloads that pass every check while touching the edges of what the
    kernel indexes; run under AddressSanitizer they show no access outside
    the arrays."""
    longer = make_soap_turbo_config(basis="poly3gauss", alpha_max=(3, 4))
    longer["_cuda_payload"]["basis_transforms"] = np.concatenate([longer["_cuda_payload"]["basis_transforms"],
                                                                  [7.0] * 5])
    longer["_cuda_payload"]["gaussian_columns"] = np.concatenate([longer["_cuda_payload"]["gaussian_columns"], [9.0]])
    gaps = make_soap_turbo_config(channel_offsets=[4, 0, 7], alpha_max=(3, 2))  # channels 3 and 6 unused
    shared = make_soap_turbo_config(channel_offsets=[0, 0, 3], alpha_max=(3, 3))  # both species, same channels
    unchecked = make_soap_turbo_config()  # uncompressed: the offsets are not used
    unchecked["_cuda_payload"]["compression_offsets"] = [5, -3]
    copied = make_soap_turbo_config(compression="identity")
    copied["_cuda_payload"]["compression_sources"] = [copied["_cuda_feature_count"] - 1] * len(
        copied["_cuda_payload"]["compression_sources"])  # Q = D: the map is not applied
    mask = make_soap_turbo_config(central_allowed=[-4, 2])
    edges = make_soap_turbo_config(compression="random", seed=11)  # C = 5, l_max = 3: D = 60
    edges["_cuda_payload"]["compression_sources"][0] = 0
    edges["_cuda_payload"]["compression_sources"][-1] = 59
    explicit = make_soap_turbo_config(l_max=2)
    explicit["_cuda_payload"]["packed_count"] = 6
    explicit["_cuda_payload"]["dense_feature_count"] = 15 * 3
    return {"longer-tables": longer, "unused-channels": gaps, "shared-channels": shared,
            "unchecked-offsets": unchecked, "copy-with-map": copied, "mask-values": mask, "map-edges": edges,
            "explicit-counts": explicit}


@pytest.mark.parametrize("variant, config", list(accepted_edges().items()))
def test_accepted_edge_payloads(module, variant, config):
    cases = structures()
    out = compute(module, cases, config)["values"]
    reference_config = dict(config)
    if variant == "unchecked-offsets":
        reference_config["_cuda_payload"] = dict(config["_cuda_payload"], compression_offsets=[0])
    np.testing.assert_allclose(out, reference(cases, reference_config), rtol=0, atol=1e-11)


# ------------------------------------------- values read and values never read


def _nan_at(key, index):
    def change(config, payload):
        values = np.array(payload[key], dtype=float)
        values[index] = np.nan
        payload[key] = values
    return change


def _append_nan(key):
    def change(config, payload):
        payload[key] = np.concatenate([np.asarray(payload[key], dtype=float), [np.nan]])
    return change


def _set(**values):
    return lambda config, payload: config.update(values)


NAN, INF = float("nan"), float("inf")
# (id, make_soap_turbo_config arguments, change, message): a value the kernel
# never reads may be anything, and the rows are those of the unchanged
# configuration (message None); the same value where the kernel reads it is
# refused before any device work.
READ_AND_UNREAD = [
    ("nf-nan-without-soft-region", {}, _set(nf=NAN), None),
    ("nf-inf-without-soft-region", {}, _set(nf=INF), None),
    ("nf-nan-with-soft-region", {"rcut_soft": 2.0}, _set(nf=NAN), MSG_BASIS),
    ("nf-inf-with-soft-region", {"rcut_soft": 2.0}, _set(nf=INF), MSG_BASIS),
    ("rcut-soft-nan", {}, _set(rcut_soft=NAN), MSG_BASIS),
    ("transform-past-layout", {}, _append_nan("basis_transforms"), None),
    ("transform-last-entry", {}, _nan_at("basis_transforms", 12), MSG_BASIS),
    ("central-weight-of-undescribed-species", {"central_allowed": [1, 0]}, _set(central_weight=[1.0, NAN]), None),
    ("central-weight-of-described-species", {"central_allowed": [1, 0]}, _set(central_weight=[NAN, 1.0]), MSG_BASIS),
    ("angular-width-of-any-species", {"central_allowed": [1, 0]}, _set(atom_sigma_t=[0.5, INF]), MSG_BASIS),
    ("gaussian-column-at-weight-0", {"basis": "poly3gauss", "alpha_max": (3, 4), "central_weight": [0.0, 1.2]},
     _nan_at("gaussian_columns", 2), None),
    ("gaussian-column-past-layout", {"basis": "poly3gauss", "alpha_max": (3, 4)}, _append_nan("gaussian_columns"),
     None),
    ("gaussian-column-at-weight", {"basis": "poly3gauss", "alpha_max": (3, 4), "central_weight": [0.0, 1.2]},
     _nan_at("gaussian_columns", 3), MSG_BASIS),
    ("factor-of-copied-map", {"compression": "identity"}, _nan_at("compression_factors", 0), None),
    ("factor-of-applied-map", {"compression": "random", "seed": 3}, _nan_at("compression_factors", -1), MSG_BASIS),
]


@pytest.mark.parametrize("arguments, change, message", [pytest.param(*row[1:], id=row[0]) for row in READ_AND_UNREAD])
def test_values_are_checked_where_they_are_read(module, arguments, change, message):
    config = edited(change, **arguments)
    check_read_and_unread(functools.partial(compute, module), reference, structures(), config,
                          make_soap_turbo_config(**arguments), message, config, rtol=0, atol=1e-11)
