"""NumPy reference of the "ACE" descriptor and a fabricator of its basis payload.

`ace_reference(numbers, positions, cells, pbc, offsets, config)` returns what a
compute call of an "ACE" backend returns for a batch given as plain arrays: a
dict with "values" (N x F float64), "feature_count" and "labels". Bad
configurations raise what the device path raises (ValueError with the
engine's message, KeyError for a missing payload key, the binding layer's
cast error as RuntimeError("Unable to cast Python instance of type ...")).

The mathematics, per centre atom i of configured species s_i:

- pairs: the sorted graph with cutoff "rcut" (inclusive), r > 0, neighbour
  species configured (see ref_mtp.sorted_neighbor_graph);
- transformed distance x = ((a + r0) / (a + r))^p ("trans" "a" and "p", "r0");
- radial values: zero when (p_left > 0 and x < t_left) or (p_right > 0 and
  x > t_right); otherwise e = (x - t_left)^p_left (x - t_right)^p_right
  (integer powers, a zero exponent giving 1) and the payload's three-term
  recurrence R_0 = a_0 e, R_1 = (a_1 x + b_1) R_0,
  R_n = (a_n x + b_n) R_{n-1} + c_n R_{n-2};
- harmonics: complex Y_lm with the Condon-Shortley phase (scipy's
  sph_harm_y), Y_{l,-m} = (-1)^m conj(Y_lm); a direction shorter than 1e-14
  gives Y_00 = 1 / sqrt(4 pi) only;
- A-basis: A_b = sum over pairs whose neighbour species is base_species[b]
  and with 1 <= n_b <= n_max of R_{n_b - 1}(x) Y_{l_b m_b}(direction);
- features of centre species s, columns 0 .. cfo[s+1] - cfo[s] - 1:
  Re sum_t coef_t prod_{slots of t} A_channel (a term without slots is its
  coefficient); later columns and rows of unconfigured centres are 0.

float64 throughout; agreement with the device is to rounding (the device
uses fused multiply-adds and its own Legendre recurrence).
"""

import math
from types import SimpleNamespace

import numpy as np

from ref_mtp import (CAST_ERROR, INT64, PayloadError, as_float, as_int, as_int_list, as_payload, is_finite,
                     make_labels, read_double, read_feature_count, read_int, read_numeric_array, read_object,
                     read_species, run_checks, species_pairs)
from payload_mutators import chain as _chain
from payload_mutators import drop_payload as _drop
from payload_mutators import edit as _edit
from payload_mutators import replace_at as _replace_at
from payload_mutators import set_config as _set_config
from payload_mutators import set_payload as _set
from references import complex_harmonics

NAME = "ACE"
ACE_MISSING_PAYLOAD = "ACE CUDA backend requires its generated basis payload"
ACE_INVALID = "invalid ACE CUDA basis payload"
MAX_BASIS = 2048
MAX_RADIAL = 256
MAX_ANGULAR = 20



# --------------------------------------------------------------------------
# Configuration


def read_ace(config):
    """Reads and validates an ACE configuration (envelope keys excepted, see
    read_ace_envelope). Order: the payload's presence, "species", the payload
    keys "base_species" .. "term_coefficients", "max_radial" (default: length
    of "radial_a"), "max_angular" (default: the configuration's "N", 3),
    "trans", its "a" and "p", "r0", "rcut", the feature count; then the
    checks."""
    if config.get("_cuda_payload") is None:
        raise PayloadError(ACE_MISSING_PAYLOAD, "payload")
    payload = as_payload(config["_cuda_payload"])
    p = SimpleNamespace(payload=payload)
    p.species = read_species(config)
    p.base_species = np.array(as_int_list(payload["base_species"]), np.int64)
    p.base_radial = np.array(as_int_list(payload["base_radial"]), np.int64)
    p.base_angular = np.array(as_int_list(payload["base_angular"]), np.int64)
    p.base_magnetic = np.array(as_int_list(payload["base_magnetic"]), np.int64)
    p.radial_a = read_numeric_array(payload, "radial_a")
    p.radial_b = read_numeric_array(payload, "radial_b")
    p.radial_c = read_numeric_array(payload, "radial_c")
    p.cfo = np.array(as_int_list(payload["center_feature_offsets"], INT64), np.int64)
    p.fto = np.array(as_int_list(payload["feature_term_offsets"], INT64), np.int64)
    p.tco = np.array(as_int_list(payload["term_channel_offsets"], INT64), np.int64)
    p.term_channels = np.array(as_int_list(payload["term_channels"]), np.int64)
    p.term_coefficients = read_numeric_array(payload, "term_coefficients")
    p.n_max = as_int(payload["max_radial"]) if "max_radial" in payload else len(p.radial_a)
    p.L = as_int(payload["max_angular"]) if "max_angular" in payload else read_int(config, "N", 3)
    trans = read_object(config, "trans")
    p.a = read_double(trans, "a", 1.0)
    p.p = read_double(trans, "p", 2.0)
    p.r0 = read_double(config, "r0", 2.5)
    p.rcut = read_double(config, "rcut", 5.0)
    p.F = read_feature_count(config, 0)
    p.S = len(p.species)
    p.K = len(p.base_species)
    validate_ace(p)
    return p


def validate_ace(p):
    K, S = p.K, p.S
    run_checks([
        ("species", lambda: S >= 1),
        ("basis lengths", lambda: len(p.base_radial) == K and len(p.base_angular) == K
         and len(p.base_magnetic) == K),
        ("basis size", lambda: 1 <= K <= MAX_BASIS),
        ("radial recurrence", lambda: len(p.radial_a) > 0 and len(p.radial_b) == len(p.radial_a)
         and len(p.radial_c) == len(p.radial_a)),
        ("center feature offsets", lambda: len(p.cfo) == S + 1),
        ("feature term offsets", lambda: len(p.fto) == p.cfo[-1] + 1),
        ("term channel offsets", lambda: len(p.tco) > 0),
        ("term channels", lambda: len(p.term_channels) == p.tco[-1]),
        ("term coefficients", lambda: len(p.term_coefficients) == len(p.tco) - 1),
        ("max radial and columns", lambda: 1 <= p.n_max <= MAX_RADIAL and p.F >= 1),
        ("max angular", lambda: 0 <= p.L <= MAX_ANGULAR),
        # written as the refusals rcut <= 0, a + r0 <= 0, p == 0, which a NaN passes
        ("transform", lambda: not (p.rcut <= 0 or p.a + p.r0 <= 0 or p.p == 0)),
        # Added: finite radial parameters and the limits the kernel relies on.
        ("finite transform", lambda: all(is_finite(v) for v in (p.rcut, p.a, p.p, p.r0))),
        ("transform overflow", lambda: _transform_bounded(p)),
        ("radial table length", lambda: p.n_max <= len(p.radial_a)),
        # the recurrence entries read: a_n for n < n_max, b_n from n = 1, c_n
        # from n = 2 (b_0, c_0, c_1 and entries from n_max on are never used)
        ("finite recurrence", lambda: bool(np.all(np.isfinite(p.radial_a[: p.n_max]))
                                           and np.all(np.isfinite(p.radial_b[1: p.n_max]))
                                           and np.all(np.isfinite(p.radial_c[2: p.n_max])))),
        ("angular range", lambda: not np.any((p.base_angular < 0) | (p.base_angular > p.L)
                                             | (np.abs(p.base_magnetic) > p.base_angular))),
        ("term channel range", lambda: not np.any((p.term_channels < 0) | (p.term_channels >= K))),
        ("feature term offset range", lambda: not np.any((p.fto < 0) | (p.fto > len(p.tco) - 1))),
        ("term channel offset range", lambda: not np.any((p.tco < 0) | (p.tco > len(p.term_channels)))),
        ("center feature offset range", lambda: not np.any((p.cfo < 0) | (p.cfo > p.cfo[-1]))),
        ("features per species", lambda: not np.any(np.diff(p.cfo) > p.F)),
        ("finite terms", lambda: bool(np.all(np.isfinite(p.term_coefficients[_reached_terms(p)])))),
    ], ACE_INVALID)


def _transform_bounded(p):
    """x = ((a + r0) / (a + r))^p finite at r = rcut and, for a > 0, at r = 0
    (x is monotonic in r; for a <= 0 the end r -> 0 is not bounded)."""
    with np.errstate(all="ignore"):
        x = lambda r: np.power(np.float64(p.a + p.r0) / np.float64(p.a + r), np.float64(p.p))
        return bool(np.isfinite(x(p.rcut)) and (not p.a > 0 or np.isfinite(x(0.0))))


def _reached_terms(p):
    """Mask of the terms of features that some centre species reaches."""
    features = np.zeros(len(p.fto) - 1, bool)
    for s in range(len(p.cfo) - 1):
        features[p.cfo[s]: max(p.cfo[s], p.cfo[s + 1])] = True
    terms = np.zeros(len(p.term_coefficients), bool)
    for q in np.flatnonzero(features):
        terms[p.fto[q]: max(p.fto[q], p.fto[q + 1])] = True
    return terms


def read_ace_envelope(p):
    """The four envelope keys, read only when something is computed (F N > 0):
    "radial_p_right", "radial_p_left" (int), "radial_t_right", "radial_t_left"
    (float); a non-finite end whose exponent is not 0 is refused with the
    payload message (an end with exponent 0 takes no part)."""
    payload = p.payload
    p.p_right = as_int(payload["radial_p_right"])
    p.p_left = as_int(payload["radial_p_left"])
    p.t_right = as_float(payload["radial_t_right"])
    p.t_left = as_float(payload["radial_t_left"])
    run_checks([("finite window", lambda: (p.p_left == 0 or is_finite(p.t_left))
                  and (p.p_right == 0 or is_finite(p.t_right)))], ACE_INVALID)
    return p


# --------------------------------------------------------------------------
# Basis


def ace_transform(r, a, p, r0):
    """x = ((a + r0) / (a + r))^p (C pow semantics, so x = 1 for a base of 1)."""
    with np.errstate(all="ignore"):
        return np.power((a + r0) / (a + np.asarray(r, np.float64)), p)


def _integer_power(base, exponent):
    """base^exponent for an integer exponent, 1 when the exponent is 0 or the
    base is 1; a negative base keeps its sign for odd exponents."""
    if exponent == 0:
        return np.ones_like(base)
    with np.errstate(all="ignore"):
        return np.where(base == 1.0, 1.0, np.power(base, float(exponent)))


def ace_radial(x, n_max, radial_a, radial_b, radial_c, t_left, t_right, p_left, p_right):
    """(P, n_max) radial values at transformed distances x (P,)."""
    x = np.asarray(x, np.float64)
    out = np.zeros((len(x), n_max))
    outside = np.zeros(len(x), bool)
    if p_left > 0:
        outside |= x < t_left
    if p_right > 0:
        outside |= x > t_right
    envelope = _integer_power(x - t_left, p_left) * _integer_power(x - t_right, p_right)
    out[:, 0] = radial_a[0] * envelope
    if n_max >= 2:
        out[:, 1] = (x * radial_a[1] + radial_b[1]) * out[:, 0]
    for n in range(2, n_max):
        out[:, n] = (x * radial_a[n] + radial_b[n]) * out[:, n - 1] + radial_c[n] * out[:, n - 2]
    out[outside] = 0.0
    return out


def ace_a_basis(p, g, n_atoms):
    """(N, K) complex A-basis of every atom (zero rows for unconfigured centres)."""
    A = np.zeros((n_atoms, p.K), complex)
    keep = (g.centre_species >= 0) & (g.neighbor_species >= 0) & (g.r > 0)
    keep &= ~((g.neighbors == g.centres) & np.all(g.shifts == 0, axis=1))
    if not np.any(keep):
        return A
    centres, r, vectors, ns = g.centres[keep], g.r[keep], g.vectors[keep], g.neighbor_species[keep]
    x = ace_transform(r, p.a, p.p, p.r0)
    radial = ace_radial(x, p.n_max, p.radial_a, p.radial_b, p.radial_c, p.t_left, p.t_right, p.p_left, p.p_right)
    harmonics = complex_harmonics(p.L, vectors)
    valid = (p.base_radial >= 1) & (p.base_radial <= p.n_max)
    n_index = np.where(valid, p.base_radial - 1, 0)
    lm = p.base_angular * p.base_angular + p.base_angular + p.base_magnetic
    contributions = radial[:, n_index] * harmonics[:, lm]
    contributions *= (ns[:, None] == p.base_species[None, :]) & valid[None, :]
    np.add.at(A, centres, contributions)
    return A


def ace_features(p, A, centre_species):
    """(N, F) features from the A-basis: for centre species s, column
    q - cfo[s] is Re sum_t coef_t prod_c A[term_channels[c]]."""
    values = np.zeros((len(A), p.F))
    for s in range(p.S):
        rows = np.nonzero(centre_species == s)[0]
        if not len(rows):
            continue
        for q in range(p.cfo[s], p.cfo[s + 1]):
            total = np.zeros(len(rows), complex)
            for t in range(p.fto[q], p.fto[q + 1]):
                channels = p.term_channels[p.tco[t]:p.tco[t + 1]]
                total += p.term_coefficients[t] * np.prod(A[rows][:, channels], axis=1)
            values[rows, q - p.cfo[s]] = total.real
    return values


def ace_values(numbers, positions, cells, pbc, offsets, config):
    p = read_ace(config)
    n_atoms = len(numbers)
    values = np.zeros((n_atoms, p.F))
    if p.F * n_atoms == 0:
        return values
    read_ace_envelope(p)
    g = species_pairs(numbers, positions, cells, pbc, offsets, p.rcut, p.species)
    return ace_features(p, ace_a_basis(p, g, n_atoms), g.atom_species)


def ace_reference(numbers, positions, cells, pbc, offsets, config):
    values = ace_values(numbers, positions, cells, pbc, offsets, config)
    return {"values": values, "feature_count": values.shape[1], "labels": make_labels(config, NAME, values.shape[1])}


# --------------------------------------------------------------------------
# Coupling coefficients and the payload fabricator


def wigner_3j(j1, j2, j3, m1, m2, m3):
    """Wigner 3j symbol of integer arguments by Racah's closed formula."""
    if m1 + m2 + m3 != 0 or not abs(j1 - j2) <= j3 <= j1 + j2:
        return 0.0
    if abs(m1) > j1 or abs(m2) > j2 or abs(m3) > j3:
        return 0.0
    f = math.factorial
    triangle = f(j1 + j2 - j3) * f(j1 - j2 + j3) * f(-j1 + j2 + j3) / f(j1 + j2 + j3 + 1)
    norm = f(j1 + m1) * f(j1 - m1) * f(j2 + m2) * f(j2 - m2) * f(j3 + m3) * f(j3 - m3)
    total = 0
    for k in range(0, j1 + j2 + j3 + 1):
        terms = (k, j3 - j2 + k + m1, j3 - j1 + k - m2, j1 + j2 - j3 - k, j1 - k - m1, j2 - k + m2)
        if min(terms) < 0:
            continue
        denominator = 1
        for t in terms:
            denominator *= f(t)
        total += (-1) ** k / denominator
    return (-1) ** (j1 - j2 - m3) * math.sqrt(triangle * norm) * total


def _invariants(index, n_species, n_max, L, rng):
    """Candidate rotation invariants as lists of (coefficient, channels):
    A_{s n 0 0}; sum_m (-1)^m A_{s n l m} A_{s' n' l -m}; and
    sum 3j(l1 l2 l3; m1 m2 m3) A A A with l1 + l2 + l3 even."""
    order1 = [[(1.0, [index[s, n, 0, 0]])] for s in range(n_species) for n in range(1, n_max + 1)]
    order2 = []
    for s1 in range(n_species):
        for s2 in range(s1, n_species):
            for n1 in range(1, n_max + 1):
                for n2 in range(1, n_max + 1):
                    for l in range(L + 1):
                        order2.append([((-1.0) ** m, [index[s1, n1, l, m], index[s2, n2, l, -m]])
                                       for m in range(-l, l + 1)])
    order3 = []
    triples = [(l1, l2, l3) for l1 in range(L + 1) for l2 in range(l1, L + 1) for l3 in range(l2, L + 1)
               if l3 <= l1 + l2 and (l1 + l2 + l3) % 2 == 0]
    for _ in range(12):
        l1, l2, l3 = triples[rng.integers(len(triples))]
        ends = [(int(rng.integers(n_species)), int(rng.integers(1, n_max + 1))) for _ in range(3)]
        terms = []
        for m1 in range(-l1, l1 + 1):
            for m2 in range(-l2, l2 + 1):
                m3 = -m1 - m2
                if abs(m3) > l3:
                    continue
                w = wigner_3j(l1, l2, l3, m1, m2, m3)
                if abs(w) > 1e-14:
                    terms.append((w, [index[ends[0] + (l1, m1)], index[ends[1] + (l2, m2)], index[ends[2] + (l3, m3)]]))
        order3.append(terms)
    return order1, order2, order3


def feature_tables(features):
    """The payload's flat tables (cfo, fto, tco, channels, coefficients) of
    the features of each centre species, a feature being a list of
    (coefficient, channels) terms."""
    cfo, fto, tco, channels, coefficients = [0], [0], [0], [], []
    for per_species in features:
        for terms in per_species:
            for c, chans in terms:
                coefficients.append(c)
                channels += chans
                tco.append(len(channels))
            fto.append(len(coefficients))
        cfo.append(cfo[-1] + len(per_species))
    return cfo, fto, tco, channels, coefficients


def make_ace_config(species=(1, 8), seed=0, max_radial=3, max_angular=2, rcut=4.0, trans_a=1.0, trans_p=2.0, r0=2.5,
                    p_left=2, p_right=0, r_inner=0.5, counts=None, with_constant=True, explicit_sizes=True):
    """A valid ACE configuration with a seeded random, rotation-invariant
    basis payload.

    The A-basis holds every (neighbour species, n = 1 .. max_radial, l <= L,
    m) in a shuffled order. Centre species k gets counts[k] features (default
    7, 4, 5, ...; F = the largest), drawn from invariants of order 0 (a term
    without channels, when with_constant), 1, 2 and 3 (3j couplings), each
    scaled by a random factor. The envelope window is t_left = x(rcut) (the
    left factor vanishes at the cutoff) and, with p_right > 0,
    t_right = x(r_inner) (pairs closer than r_inner add nothing). With
    explicit_sizes False the payload omits "max_radial" and "max_angular"
    and the configuration gives "N" instead."""
    rng = np.random.default_rng(seed)
    S, L = len(species), max_angular
    functions = [(s, n, l, m) for s in range(S) for n in range(1, max_radial + 1) for l in range(L + 1)
                 for m in range(-l, l + 1)]
    functions = [functions[k] for k in rng.permutation(len(functions))]
    index = {f: k for k, f in enumerate(functions)}
    order1, order2, order3 = _invariants(index, S, max_radial, L, rng)
    if counts is None:
        counts = [(7, 4, 5, 6)[k % 4] for k in range(S)]
    features = []
    for s in range(S):
        chosen = []
        if with_constant:
            chosen.append([(float(rng.uniform(-2, 2)), [])])
        pools = [order1, order2, order3]
        while len(chosen) < counts[s]:
            pool = pools[len(chosen) % 3]
            chosen.append(pool[rng.integers(len(pool))])
        scaled = []
        for terms in chosen[: counts[s]]:
            scale = float(rng.uniform(0.5, 1.5)) * (1 if rng.random() < 0.7 else -1)
            scaled.append([(scale * c, channels) for c, channels in terms])
        features.append(scaled)
    cfo, fto, tco, channels, coefficients = feature_tables(features)
    x_cut = float(ace_transform(rcut, trans_a, trans_p, r0))
    x_inner = float(ace_transform(r_inner, trans_a, trans_p, r0)) if p_right > 0 else 1e6
    payload = {
        "base_species": [f[0] for f in functions],
        "base_radial": [f[1] for f in functions],
        "base_angular": [f[2] for f in functions],
        "base_magnetic": [f[3] for f in functions],
        "radial_a": rng.uniform(0.5, 1.5, max_radial),
        "radial_b": rng.uniform(-1.0, 1.0, max_radial),
        "radial_c": rng.uniform(-0.5, 0.5, max_radial),
        "center_feature_offsets": cfo,
        "feature_term_offsets": fto,
        "term_channel_offsets": tco,
        "term_channels": channels,
        "term_coefficients": np.array(coefficients),
        "radial_p_right": int(p_right),
        "radial_p_left": int(p_left),
        "radial_t_right": x_inner,
        "radial_t_left": x_cut,
    }
    config = {"species": list(species), "trans": {"a": trans_a, "p": trans_p}, "r0": r0, "rcut": rcut,
              "_cuda_feature_count": max(counts[:S]), "_cuda_payload": payload}
    if explicit_sizes:
        payload["max_radial"] = max_radial
        payload["max_angular"] = L
    else:
        config["N"] = L
    return config


# --------------------------------------------------------------------------
# Refused configurations


def _too_many_basis_functions(config):
    payload = config["_cuda_payload"]
    for key in ("base_species", "base_radial", "base_angular", "base_magnetic"):
        payload[key] = list(payload[key]) + [0] * (MAX_BASIS + 1 - len(payload[key]))


def _too_many_features_for_species_0(config):
    # one more feature for species 0 than F allows: F + 1 empty features
    payload = config["_cuda_payload"]
    F = config["_cuda_feature_count"]
    extra = F + 1 - (payload["center_feature_offsets"][1] - payload["center_feature_offsets"][0])
    cfo = list(payload["center_feature_offsets"])
    fto = list(payload["feature_term_offsets"])
    insert_at = cfo[1]
    fto = fto[: insert_at + 1] + [fto[insert_at]] * extra + fto[insert_at + 1:]
    cfo = cfo[:1] + [c + extra for c in cfo[1:]]
    payload["center_feature_offsets"] = cfo
    payload["feature_term_offsets"] = fto


def _ace_invalid_cases():
    """(check, mutation of a make_ace_config() result, exception type,
    message), in check order; for ValueError cases `check` is the label of
    the only rule the mutation breaks (PayloadError.check). Rows with type
    None are accepted edges next to the refusals."""
    nan, inf = float("nan"), float("inf")
    return [
        ("payload", _set_config("_cuda_payload", None), ValueError, ACE_MISSING_PAYLOAD),
        ("species", _chain(_set_config("species", []), _set("center_feature_offsets", [0])), ValueError,
         ACE_INVALID),
        ("basis lengths", _edit("base_magnetic", lambda v: v[:-1]), ValueError, ACE_INVALID),
        ("basis size", _chain(*[_set(k, []) for k in ("base_species", "base_radial", "base_angular",
                                                      "base_magnetic")]), ValueError, ACE_INVALID),
        ("basis size", _too_many_basis_functions, ValueError, ACE_INVALID),
        ("radial recurrence", _chain(_set("radial_a", []), _set("max_radial", 1)), ValueError, ACE_INVALID),
        ("radial recurrence", _edit("radial_c", lambda v: v[:-1]), ValueError, ACE_INVALID),
        ("center feature offsets", _edit("center_feature_offsets", lambda v: v + [v[-1]]), ValueError,
         ACE_INVALID),
        ("feature term offsets", _edit("feature_term_offsets", lambda v: v + [v[-1]]), ValueError, ACE_INVALID),
        ("term channel offsets", _chain(_set("term_channel_offsets", []), _set("term_channels", []),
                                        _set("term_coefficients", [])), ValueError, ACE_INVALID),
        ("term channels", _edit("term_channels", lambda v: v + [0]), ValueError, ACE_INVALID),
        ("term coefficients", _edit("term_coefficients", lambda v: v + [1.0]), ValueError, ACE_INVALID),
        ("max radial and columns", _set("max_radial", 0), ValueError, ACE_INVALID),
        ("max radial and columns", _set("max_radial", 257), ValueError, ACE_INVALID),
        ("max radial and columns", _set_config("_cuda_feature_count", None), ValueError, ACE_INVALID),
        ("max angular", _set("max_angular", -1), ValueError, ACE_INVALID),
        ("max angular", _set("max_angular", 21), ValueError, ACE_INVALID),
        ("transform", _set_config("rcut", 0.0), ValueError, ACE_INVALID),
        ("transform", _set_config("trans", {"a": -2.5}), ValueError, ACE_INVALID),
        ("transform", _set_config("trans", {"p": 0.0}), ValueError, ACE_INVALID),
        # added checks, after all the above
        ("finite transform", _set_config("rcut", nan), ValueError, ACE_INVALID),
        ("finite transform", _set_config("rcut", inf), ValueError, ACE_INVALID),
        ("finite transform", _set_config("trans", {"a": nan}), ValueError, ACE_INVALID),
        ("finite transform", _set_config("trans", {"p": inf}), ValueError, ACE_INVALID),
        ("finite transform", _set_config("r0", nan), ValueError, ACE_INVALID),
        ("radial table length", _set("max_radial", 4), ValueError, ACE_INVALID),
        ("angular range", _replace_at("base_angular", 0, 3), ValueError, ACE_INVALID),
        ("angular range", _replace_at("base_angular", 0, -1), ValueError, ACE_INVALID),
        ("angular range", _replace_at("base_magnetic", 0, 3), ValueError, ACE_INVALID),
        ("term channel range", _replace_at("term_channels", 0, 10**6), ValueError, ACE_INVALID),
        ("term channel range", _replace_at("term_channels", 0, -1), ValueError, ACE_INVALID),
        ("feature term offset range", _replace_at("feature_term_offsets", 1, 10**6), ValueError, ACE_INVALID),
        ("feature term offset range", _replace_at("feature_term_offsets", 1, -1), ValueError, ACE_INVALID),
        ("term channel offset range", _replace_at("term_channel_offsets", 1, 10**6), ValueError, ACE_INVALID),
        ("center feature offset range", _replace_at("center_feature_offsets", 1, -1), ValueError,
         ACE_INVALID),
        ("center feature offset range", _replace_at("center_feature_offsets", 1, 10**6), ValueError,
         ACE_INVALID),
        ("features per species", _too_many_features_for_species_0, ValueError, ACE_INVALID),
        # values read and never read: the recurrence entries of n < n_max
        # (b_0, c_0 and c_1 are never used), the terms that a species reaches
        ("finite recurrence", _replace_at("radial_a", 0, nan), ValueError, ACE_INVALID),
        ("finite recurrence", _replace_at("radial_b", 1, inf), ValueError, ACE_INVALID),
        ("finite recurrence", _replace_at("radial_c", 2, -inf), ValueError, ACE_INVALID),
        ("finite terms", _replace_at("term_coefficients", 0, nan), ValueError, ACE_INVALID),
        ("unused recurrence entries", _chain(_replace_at("radial_b", 0, nan), _replace_at("radial_c", 0, inf),
                                             _replace_at("radial_c", 1, nan)), None, None),
        ("recurrence past max_radial", _chain(_set("max_radial", 2), _replace_at("radial_a", 2, nan),
                                              _replace_at("radial_b", 2, inf), _replace_at("radial_c", 2, nan)),
         None, None),
        ("term no feature reaches", _chain(_edit("term_channel_offsets", lambda v: v + [v[-1]]),
                                           _edit("term_coefficients", lambda v: v + [nan])), None, None),
        # x(0) = (2.5 / a)^2 overflows for a below about 1.9e-154
        ("transform overflow", _set_config("trans", {"a": 1e-300}), ValueError, ACE_INVALID),
        ("transform overflow", _set_config("trans", {"a": 1.0, "p": 2.0**53}), ValueError, ACE_INVALID),
        ("largest transform at r = 0", _set_config("trans", {"a": 1e-153}), None, None),
        # read only when something is computed (a batch with atoms); the
        # default window has p_left 2 and p_right 0
        ("finite window", _set("radial_t_left", nan), ValueError, ACE_INVALID),
        ("finite window", _chain(_set("radial_p_right", 2), _set("radial_t_right", inf)), ValueError, ACE_INVALID),
        ("finite window", _chain(_set("radial_p_right", -1), _set("radial_t_right", nan)), ValueError, ACE_INVALID),
        ("open window end", _set("radial_t_right", inf), None, None),
        ("open window end", _set("radial_t_right", nan), None, None),
        ("open window end", _chain(_set("radial_p_left", 0), _set("radial_t_left", -inf)), None, None),
        ("missing radial_p_left", _drop("radial_p_left"), KeyError, "radial_p_left"),
        # reading errors
        ("missing base_radial", _chain(_drop("base_radial"), _set_config("species", [])), KeyError,
         "base_radial"),
        ("max_radial None", _set("max_radial", None), RuntimeError, CAST_ERROR),
        ("trans not a mapping", _set_config("trans", 3.0), ValueError, "trans must be an object"),
        ("float rcut string", _set_config("rcut", "5"), RuntimeError, CAST_ERROR),
    ]


ACE_INVALID_CASES = _ace_invalid_cases()
# Cases that need a batch with atoms (the envelope keys are read then).
ACE_ENVELOPE_CASES = ("finite window", "missing radial_p_left")
