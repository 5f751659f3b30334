"""NumPy reference of the "MTP" descriptor and fabricators of its inputs.

"MTP" has three engines, chosen per compute call from the configuration's
"_cuda_payload" (`select_engine`):

- "mlip4": the payload holds "model_parameters" (MLIP-4 evaluator program);
- "mlip2": it holds "alpha_index_basic" but not "model_parameters";
- "generic": no payload, a None payload, or a payload with neither key
  (moment tensors from plain configuration keys; the payload is ignored).

`mtp_reference(numbers, positions, cells, pbc, offsets, config)` returns what a
compute call must return for a batch given as plain arrays: a dict with
"values" (N x F float64, rows in batch order), "feature_count", "labels" and
"engine". Bad configurations raise what the device path raises: ValueError
with the engine's message, the payload mapping's KeyError for a missing
required key, RuntimeError("Unable to cast Python instance of type ...") for a
value the binding layer cannot convert.

Everything is float64 and written from the formulas, not from the kernels'
loops; agreement with the device is expected to rounding (rtol ~1e-10), not to
the bit: the device uses fused multiply-adds and a fixed summation order.

Neighbours come from `sorted_neighbor_graph`: a brute force over periodic
images, positions of periodic structures wrapped into the cell first, pairs
with squared distance <= cutoff^2 (inclusive), the atom itself in its home
image left out (its periodic images stay), each atom's pairs sorted by
squared distance, then |shift|^2, then shift a, b, c, then neighbour index.
"""

import math
from collections.abc import Sequence
from types import SimpleNamespace

import numpy as np

from brute_neighbors import neighbor_graph, spaced_points
from payload_mutators import append as _append
from payload_mutators import chain as _chain
from payload_mutators import drop_payload as _drop
from payload_mutators import replace_at as _replace_at
from payload_mutators import set_config as _set_config
from payload_mutators import set_payload as _set

NAME = "MTP"

MLIP4_MISSING_PAYLOAD = "MLIP-4 MTP CUDA backend requires its evaluator payload"
MLIP4_INVALID = "invalid MLIP-4 MTP CUDA evaluator payload"
MLIP4_CINF_INCOMPLETE = "MLIP-4 Cinf radial evaluator payload is incomplete"
MLIP4_DAMPED_INCOMPLETE = "MLIP-4 damped radial evaluator payload is incomplete"
MLIP4_OUTPUT_ID = "MLIP-4 scalar output id is out of range"
MLIP2_INVALID = "invalid MLIP-2 MTP CUDA evaluator payload"
GENERIC_SIZES = "MTP radial basis sizes must be positive"
GENERIC_INVALID = "invalid CUDA generic descriptor parameters"

# Largest evaluator (MLIP-4) or moment-slot (MLIP-2) count a payload may hold.
MAX_SLOTS = 65536
# Largest power of x, y or z a moment record may ask for (MLIP-4: x and y;
# its records with a z power above 1 are skipped whole).
MAX_MOMENT_POWER = 64
# Pairs shorter than this are skipped by the generic engine.
GENERIC_MIN_DISTANCE = 1e-12

RADIAL_CINF, RADIAL_CHEBYSHEV, RADIAL_INVERSE_RECURSIVE, RADIAL_DAMPED = 0, 1, 2, 3
EVAL_MOMENT, EVAL_LINEAR, EVAL_PRODUCT = 0, 1, 2

INT32 = (-(2**31), 2**31 - 1)
INT64 = (-(2**63), 2**63 - 1)
DOUBLE_MAX = 1.7976931348623157e308


# --------------------------------------------------------------------------
# Configuration readers (the binding layer's conversions, as far as the
# engines use them)


def cast_error(value, target):
    return RuntimeError(f"Unable to cast Python instance of type {type(value)} to C++ type '{target}'")


def as_int(value, bounds=INT32):
    """An int32 (or int64 with bounds=INT64) from a Python or NumPy integer
    (bool included); anything else, or a value out of range, is a cast error."""
    if isinstance(value, (int, np.integer)) and bounds[0] <= int(value) <= bounds[1]:
        return int(value)
    raise cast_error(value, "int")


def as_float(value):
    if isinstance(value, (int, float, np.integer, np.floating)):
        return float(value)
    raise cast_error(value, "double")


def as_int_list(value, bounds=INT32):
    """A list of integers from any sequence except str and bytes."""
    if isinstance(value, (str, bytes)) or not isinstance(value, (Sequence, np.ndarray)):
        raise cast_error(value, "std::vector<int>")
    if isinstance(value, np.ndarray) and value.ndim != 1:
        raise cast_error(value, "std::vector<int>")
    return [as_int(item, bounds) for item in value]


def read_numeric_array(mapping, key):
    """Flat float64 array; missing or None gives an empty array."""
    value = mapping.get(key)
    if value is None:
        return np.zeros(0)
    if isinstance(value, np.ndarray):
        try:
            return np.ascontiguousarray(value, dtype=np.float64).reshape(-1)
        except (TypeError, ValueError):
            raise ValueError(f"{key} must be a numeric array") from None
    try:
        if isinstance(value, (str, bytes)):
            raise TypeError
        return np.array([as_float(item) for item in value], dtype=np.float64)
    except (TypeError, RuntimeError):
        raise ValueError(f"{key} must be an array of numbers") from None


def read_int(mapping, key, default):
    value = mapping.get(key)
    return default if value is None else as_int(value)


def read_double(mapping, key, default):
    value = mapping.get(key)
    return default if value is None else as_float(value)


def read_string(mapping, key, default):
    value = mapping.get(key)
    if value is None:
        return default
    if not isinstance(value, str):
        raise cast_error(value, "std::string")
    return value


def read_object(mapping, key):
    value = mapping.get(key)
    if value is None:
        return {}
    if isinstance(value, dict):
        return value
    try:
        return dict(value)
    except (TypeError, ValueError):
        raise ValueError(f"{key} must be an object") from None


def read_species(config):
    value = config.get("species")
    return [] if value is None else as_int_list(value)


def read_feature_count(config, default):
    value = config.get("_cuda_feature_count")
    if value is None:
        return default
    count = as_int(value, INT64)
    return count if count >= 1 else default


def make_labels(config, name, count):
    """"_cuda_labels" when present, not None and of length count; otherwise
    name:0, name:1, ..."""
    given = config.get("_cuda_labels")
    if given is not None:
        given = list(given)
        if len(given) == count:
            return given
    return [f"{name}:{q}" for q in range(count)]


def as_payload(value):
    """A dict payload as it is; any other mapping through dict()."""
    return value if isinstance(value, dict) else dict(value)


def is_finite(x):
    return abs(x) <= DOUBLE_MAX


class PayloadError(ValueError):
    """A refused configuration; `check` names the rule that failed (the
    device raises a plain ValueError with the same message)."""

    def __init__(self, message, check):
        super().__init__(message)
        self.check = check


def run_checks(checks, message):
    """Raises PayloadError(message, label) at the first (label, test) whose
    test is false."""
    for label, test in checks:
        if not test():
            raise PayloadError(message, label)


# --------------------------------------------------------------------------
# Neighbour graph


def sorted_neighbor_graph(numbers, positions, cells, pbc, offsets, cutoff):
    """Brute-force sorted neighbour graph of a batch (see
    brute_neighbors.neighbor_graph): offsets (N + 1, int64; the pairs of atom
    i are rows offsets[i]:offsets[i + 1]), centres, neighbors, shifts (P, 3)
    int64, vectors (P, 3) = neighbour image - centre from wrapped positions
    for periodic structures, and distances (P,) = their squared lengths."""
    return neighbor_graph(positions, cells, pbc, offsets, cutoff)


def species_index(numbers, species):
    """Per atom, the first index of its atomic number in species, or -1."""
    index = np.full(len(numbers), -1, np.int64)
    for s in reversed(range(len(species))):
        index[np.asarray(numbers) == species[s]] = s
    return index


def species_pairs(numbers, positions, cells, pbc, offsets, cutoff, species):
    """sorted_neighbor_graph with the species index of both ends of each pair
    (centre_species, neighbor_species) and of each atom (atom_species), and
    r = sqrt(max(0, d2))."""
    g = sorted_neighbor_graph(numbers, positions, cells, pbc, offsets, cutoff)
    si = species_index(numbers, species)
    g.centre_species = si[g.centres] if len(g.centres) else np.zeros(0, np.int64)
    g.neighbor_species = si[g.neighbors] if len(g.neighbors) else np.zeros(0, np.int64)
    g.r = np.sqrt(np.maximum(0.0, g.distances))
    g.atom_species = si
    return g


def _monomial_moment(vectors, r, a, b, c):
    """x^a y^b z^c / r^(a + b + c) per pair, where a power below 1 is the
    factor 1 (for the three components and for r, whose exponent is the raw
    sum a + b + c)."""
    x, y, z = vectors[:, 0], vectors[:, 1], vectors[:, 2]
    numerator = x ** max(a, 0) * y ** max(b, 0) * z ** max(c, 0)
    return numerator / r ** max(a + b + c, 0)


# --------------------------------------------------------------------------
# Engine selection and entry


def select_engine(config):
    """"mlip4", "mlip2" or "generic", by the keys of the payload."""
    value = config.get("_cuda_payload")
    if value is not None:
        payload = as_payload(value)
        if "model_parameters" in payload:
            return "mlip4"
        if "alpha_index_basic" in payload:
            return "mlip2"
    return "generic"


def mtp_reference(numbers, positions, cells, pbc, offsets, config):
    """What compute() of an "MTP" backend returns for this batch: a dict with
    "values", "feature_count", "labels" and "engine"."""
    engine = select_engine(config)
    run = {"mlip4": mlip4_values, "mlip2": mlip2_values, "generic": generic_values}[engine]
    values = run(numbers, positions, cells, pbc, offsets, config)
    return {"values": values, "feature_count": values.shape[1],
            "labels": make_labels(config, NAME, values.shape[1]), "engine": engine}


# --------------------------------------------------------------------------
# MLIP-4 evaluator

MLIP4_ARRAY_KEYS = ("model_parameters", "radial_recursive", "radial_vdw_params", "eval_linear_coefficients",
                    "eval_product_coefficients")
MLIP4_TABLE_KEYS = ("model_species", "model_parameters", "radial_recursive", "radial_vdw_params", "moments",
                    "eval_kinds", "eval_linear_ids", "eval_linear_coefficients", "eval_product_offsets",
                    "eval_product_left", "eval_product_right", "eval_product_coefficients", "scalar_output_ids")
MLIP4_INT_KEYS = ("radial_kind", "radial_basis_size", "radial_funcs_count")
MLIP4_FLOAT_KEYS = ("radial_min_dist", "radial_max_dist", "radial_scaling", "radial_zeroth", "radial_exp_ratio",
                    "radial_maxdist_sq", "radial_maxdist_sq_minus_eps")


def read_mlip4(config):
    """Reads and validates an MLIP-4 configuration; returns a namespace of its
    fields (lists as int arrays, S, B, R, M, E, T, F, ...).

    Order: "species", the table keys from "model_species" to
    "scalar_output_ids", the feature count, the scalar keys from
    "radial_kind" to "radial_maxdist_sq_minus_eps"; then the checks."""
    if config.get("_cuda_payload") is None:
        raise PayloadError(MLIP4_MISSING_PAYLOAD, "payload")
    payload = as_payload(config["_cuda_payload"])
    p = SimpleNamespace()
    p.species = read_species(config)
    for key in MLIP4_TABLE_KEYS:
        if key in MLIP4_ARRAY_KEYS:
            setattr(p, key, read_numeric_array(payload, key))
        else:
            bounds = INT64 if key == "eval_product_offsets" else INT32
            setattr(p, key, np.array(as_int_list(payload[key], bounds), np.int64))
    p.F = read_feature_count(config, 0)
    for key in MLIP4_INT_KEYS:
        setattr(p, key, as_int(payload[key]))
    for key in MLIP4_FLOAT_KEYS:
        setattr(p, key, as_float(payload[key]))
    p.S = len(p.species)
    p.B = p.radial_basis_size
    p.R = p.radial_funcs_count
    p.E = len(p.eval_kinds)
    p.M = len(p.moments) // 4
    p.T = len(p.eval_product_left)
    validate_mlip4(p)
    return p


def _evaluated(records, funcs_count, with_z):
    """The (mu, a, b, c) records the kernels evaluate: radial function mu in
    0 .. R - 1 and, for MLIP-4 (without z), a z power of at most 1; the
    others are skipped whole, so their powers are never read."""
    records = np.reshape(np.asarray(records, np.int64), (-1, 4))
    keep = (records[:, 0] >= 0) & (records[:, 0] < funcs_count)
    if not with_z:
        keep &= records[:, 3] <= 1
    return records[keep]


def validate_mlip4(p):
    E, T = p.E, p.T
    run_checks([
        ("model_species length", lambda: len(p.model_species) == p.S),
        ("species", lambda: p.S >= 1),
        ("basis size", lambda: 1 <= p.B <= 64),
        ("radial kind", lambda: 0 <= p.radial_kind <= 3),
        ("funcs count", lambda: 1 <= p.R <= 32),
        ("finite radii", lambda: is_finite(p.radial_min_dist) and is_finite(p.radial_max_dist)),
        ("min dist", lambda: not p.radial_min_dist < 0),
        ("min below max", lambda: p.radial_min_dist < p.radial_max_dist),
        ("model parameters", lambda: len(p.model_parameters) >= p.S * p.S * p.B * p.R),
        ("moments", lambda: len(p.moments) % 4 == 0 and len(p.moments) >= 4),
        ("evaluators", lambda: E >= 1),
        ("linear tables", lambda: len(p.eval_linear_ids) == 3 * E and len(p.eval_linear_coefficients) == 3 * E),
        ("product offsets", lambda: len(p.eval_product_offsets) == E + 1),
        ("product tables", lambda: (len(p.eval_product_right) == T and len(p.eval_product_coefficients) == T
                                    and p.eval_product_offsets[-1] == T)),
        ("output ids length", lambda: len(p.scalar_output_ids) == p.F),
    ], MLIP4_INVALID)
    if p.radial_kind == RADIAL_CINF and len(p.radial_recursive) < 3 * (p.B - 1):
        raise PayloadError(MLIP4_CINF_INCOMPLETE, "cinf recurrence")
    if p.radial_kind == RADIAL_DAMPED and len(p.radial_vdw_params) < p.S + 2:
        raise PayloadError(MLIP4_DAMPED_INCOMPLETE, "damped parameters")
    if np.any((p.scalar_output_ids < 0) | (p.scalar_output_ids >= E)):
        raise PayloadError(MLIP4_OUTPUT_ID, "output id range")
    # Index limits the kernel relies on, checked after every check above so
    # that a payload failing one of those keeps its message.
    run_checks([
        ("evaluator limit", lambda: E <= MAX_SLOTS),
        ("moments within evaluators", lambda: p.M <= E),
        ("linear id range", lambda: not np.any(p.eval_linear_ids >= E)),
        ("product offset range", lambda: not np.any((p.eval_product_offsets < 0) | (p.eval_product_offsets > T))),
        ("product id range", lambda: not np.any((p.eval_product_left < 0) | (p.eval_product_left >= E)
                                                | (p.eval_product_right < 0) | (p.eval_product_right >= E))),
        ("inverse recurrence", lambda: not (p.radial_kind == RADIAL_INVERSE_RECURSIVE and p.B >= 3
                                            and len(p.radial_recursive) < 3 * (p.B - 1))),
        ("moment powers", lambda: not np.any(_evaluated(p.moments, p.R, with_z=False)[:, 1:3] > MAX_MOMENT_POWER)),
        ("finite entries read", lambda: all(np.all(np.isfinite(part)) for part in _mlip4_read_values(p))),
    ], MLIP4_INVALID)


def _mlip4_read_values(p):
    """The payload numbers the kernel reads (the device also bounds the cinf
    exponent): the first S S R B parameters, the scale, the recurrence
    triples of basis functions 1 .. B - 1 (cinf, with its two constants) or
    2 .. B - 1 (inverse recursive), the damped kind's two constants and S
    radii, the linear coefficients of linear evaluators with a present id and
    the product coefficients of product evaluators."""
    read = [p.model_parameters[: p.S * p.S * p.R * p.B], [p.radial_scaling]]
    if p.radial_kind == RADIAL_CINF:
        read += [p.radial_recursive[: 3 * (p.B - 1)], [p.radial_zeroth, p.radial_exp_ratio]]
    elif p.radial_kind == RADIAL_INVERSE_RECURSIVE:
        read.append(p.radial_recursive[3: 3 * (p.B - 1)])
    elif p.radial_kind == RADIAL_DAMPED:
        read.append(p.radial_vdw_params[: p.S + 2])
    for e, kind in enumerate(p.eval_kinds):
        if kind == 1:
            ids = p.eval_linear_ids[3 * e: 3 * e + 3]
            read.append(p.eval_linear_coefficients[3 * e: 3 * e + 3][ids >= 0])
        elif kind != 0:
            read.append(p.eval_product_coefficients[p.eval_product_offsets[e]: max(p.eval_product_offsets[e],
                                                                                    p.eval_product_offsets[e + 1])])
    return [np.asarray(part, float) for part in read]


def mlip4_radial_basis(p, r, centre_species, neighbor_species):
    """(P, B) radial basis of the payload's kind at distances r (P,).

    cinf: b_0 = zeroth exp(exp_ratio / (1 - x)), x = r^2 / "radial_maxdist_sq",
      then the payload's recurrence b_k = rec[3k-3] ((x + rec[3k-2]) b_{k-1}
      + rec[3k-1] b_{k-2}) (b_{-1} = 0); all 0 unless r^2 < "radial_maxdist_sq_minus_eps".
    chebyshev: (r - max)^2 T_k(xi), xi = (2r - min - max) / (max - min), for
      r^2 < "radial_maxdist_sq", else 0.
    inverse_recursive: [2.5, 0, ...] for r^2 <= 1.02 min^2; between,
      x = min^2 / r^2, g = exp(1 / (x - 1)), b_0 = 2.5 (1 - e g)^3,
      b_1 = 102.29506754983308 x^3 g, b_k (k >= 2) by the recurrence from the
      second triple with b_0 replaced by 0 in the b_{k-2} slot; 0 from
      r^2 >= "radial_maxdist_sq".
    damped: R0 = c0 (rho_si + rho_sj) + c1, b_0 = 100 / (r^6 + R0^6),
      b_1 = 100 / (r^8 + R0^8), higher entries 0.
    """
    n, B = len(r), p.B
    q = r * r
    basis = np.zeros((n, B))
    rec = p.radial_recursive
    kind = p.radial_kind
    if kind == RADIAL_CINF:
        inside = q < p.radial_maxdist_sq_minus_eps
        x = q[inside] / p.radial_maxdist_sq
        b = np.zeros((len(x), B))
        b[:, 0] = p.radial_zeroth * np.exp(p.radial_exp_ratio / (1.0 - x))
        for k in range(1, B):
            previous2 = b[:, k - 2] if k >= 2 else 0.0
            b[:, k] = rec[3 * k - 3] * ((x + rec[3 * k - 2]) * b[:, k - 1] + rec[3 * k - 1] * previous2)
        basis[inside] = b
    elif kind == RADIAL_CHEBYSHEV:
        inside = q < p.radial_maxdist_sq
        lo, hi = p.radial_min_dist, p.radial_max_dist
        rr = r[inside]
        xi = (2.0 * rr - (lo + hi)) / (hi - lo)
        basis[inside] = ((rr - hi) ** 2)[:, None] * np.polynomial.chebyshev.chebvander(xi, B - 1)
    elif kind == RADIAL_INVERSE_RECURSIVE:
        lo2 = 1.02 * p.radial_min_dist * p.radial_min_dist
        close = q <= lo2
        basis[close, 0] = 2.5
        middle = (~close) & (q < p.radial_maxdist_sq)
        x = p.radial_min_dist * p.radial_min_dist / q[middle]
        g = np.exp(1.0 / (x - 1.0))
        b = np.zeros((len(x), B))
        b[:, 0] = 2.5 * (1.0 - math.e * g) ** 3
        if B >= 2:
            b[:, 1] = 102.29506754983308 * x**3 * g
        for k in range(2, B):
            previous2 = b[:, k - 2] if k >= 3 else 0.0
            b[:, k] = rec[3 * k - 3] * ((x + rec[3 * k - 2]) * b[:, k - 1] + rec[3 * k - 1] * previous2)
        basis[middle] = b
    else:
        c0, c1 = p.radial_vdw_params[0], p.radial_vdw_params[1]
        rho = p.radial_vdw_params[2:]
        r0 = c0 * (rho[centre_species] + rho[neighbor_species]) + c1
        basis[:, 0] = 100.0 / (r**6 + r0**6)
        if B >= 2:
            basis[:, 1] = 100.0 / (r**8 + r0**8)
    return basis


def mlip4_radial_functions(p, r, centre_species, neighbor_species):
    """(P, R): scaling * sum_k P[s_i, s_j, f, k] b_k."""
    S, R, B = p.S, p.R, p.B
    coefficients = p.model_parameters[: S * S * R * B].reshape(S, S, R, B)
    basis = mlip4_radial_basis(p, r, centre_species, neighbor_species)
    return p.radial_scaling * np.einsum("pk,pfk->pf", basis, coefficients[centre_species, neighbor_species])


def mlip4_moments(p, g, n_atoms):
    """(N, E) evaluator slots after the moment accumulation: slot m holds
    sum_j rad_mu(r_j) x^a y^b z^c / r^(a+b+c) of record m = (mu, a, b, c);
    records with c > 1 or mu outside 0 .. R-1 add nothing."""
    W = np.zeros((n_atoms, p.E))
    keep = (g.centre_species >= 0) & (g.neighbor_species >= 0) & (g.r > 0) & (g.r <= p.radial_max_dist)
    keep &= ~((g.neighbors == g.centres) & np.all(g.shifts == 0, axis=1))
    centres, r, vectors = g.centres[keep], g.r[keep], g.vectors[keep]
    rad = mlip4_radial_functions(p, r, g.centre_species[keep], g.neighbor_species[keep])
    for m, (mu, a, b, c) in enumerate(p.moments.reshape(-1, 4)):
        if c > 1 or mu < 0 or mu >= p.R:
            continue
        np.add.at(W[:, m], centres, rad[:, mu] * _monomial_moment(vectors, r, a, b, c))
    return W


def mlip4_run_evaluators(p, W):
    """Runs the evaluator program in place on W (N, E), in increasing order,
    each evaluator seeing the current values of every slot: moment keeps its
    slot, linear = sum of coefficient * slot over the non-negative ids,
    product (any other kind) = sum of coefficient * left * right over its
    offset range (empty when off[e] >= off[e + 1])."""
    offsets = p.eval_product_offsets
    for e in range(p.E):
        kind = p.eval_kinds[e]
        if kind == EVAL_MOMENT:
            continue
        v = np.zeros(W.shape[0])
        if kind == EVAL_LINEAR:
            for t in range(3):
                index = p.eval_linear_ids[3 * e + t]
                if index >= 0:
                    v = p.eval_linear_coefficients[3 * e + t] * W[:, index] + v
        else:
            for t in range(offsets[e], offsets[e + 1]):
                v = p.eval_product_coefficients[t] * W[:, p.eval_product_left[t]] * W[:, p.eval_product_right[t]] + v
        W[:, e] = v
    return W


def mlip4_values(numbers, positions, cells, pbc, offsets, config):
    p = read_mlip4(config)
    n_atoms = len(numbers)
    values = np.zeros((n_atoms, p.F))
    if p.F * n_atoms == 0:
        return values
    g = species_pairs(numbers, positions, cells, pbc, offsets, p.radial_max_dist, p.species)
    W = mlip4_run_evaluators(p, mlip4_moments(p, g, n_atoms))
    configured = g.atom_species >= 0
    values[configured] = W[configured][:, p.scalar_output_ids]
    return values


# --------------------------------------------------------------------------
# MLIP-2 engine

MLIP2_INT_KEYS = ("species_count", "radial_basis_size", "radial_funcs_count", "alpha_moments_count")
MLIP2_FLOAT_KEYS = ("radial_min_dist", "radial_max_dist", "scaling")


def read_mlip2(config):
    """Reads and validates an MLIP-2 configuration (payload keys in the order
    "radial_coefficients", "alpha_index_basic", "alpha_index_times",
    "alpha_moment_mapping", "species_count", "radial_basis_size",
    "radial_funcs_count", "alpha_moments_count", "radial_min_dist",
    "radial_max_dist", "scaling", "radial_basis_type"; then F)."""
    payload = as_payload(config["_cuda_payload"])
    p = SimpleNamespace()
    p.species = read_species(config)
    p.radial_coefficients = read_numeric_array(payload, "radial_coefficients")
    for key in ("alpha_index_basic", "alpha_index_times", "alpha_moment_mapping"):
        setattr(p, key, np.array(as_int_list(payload[key]), np.int64))
    for key in MLIP2_INT_KEYS:
        setattr(p, key, as_int(payload[key]))
    for key in MLIP2_FLOAT_KEYS:
        setattr(p, key, as_float(payload[key]))
    p.radial_basis_type = read_string(payload, "radial_basis_type", "RBChebyshev")
    p.repulsive = p.radial_basis_type == "RBChebyshev_repuls"
    p.F = read_feature_count(config, 0)
    p.S = len(p.species)
    p.B, p.R, p.M = p.radial_basis_size, p.radial_funcs_count, p.alpha_moments_count
    p.Q = len(p.alpha_index_basic) // 4
    p.P = len(p.alpha_index_times) // 4
    validate_mlip2(p)
    return p


def validate_mlip2(p):
    run_checks([
        ("species", lambda: p.S >= 1),
        ("species_count", lambda: p.species_count == p.S),
        ("basis size", lambda: 1 <= p.B <= 128),
        ("funcs count", lambda: 1 <= p.R <= 64),
        ("moment slots", lambda: p.M >= 1),
        ("basic records", lambda: len(p.alpha_index_basic) % 4 == 0),
        ("product records", lambda: len(p.alpha_index_times) % 4 == 0),
        ("feature count", lambda: p.F == len(p.alpha_moment_mapping) + 1),
        ("radial coefficients", lambda: len(p.radial_coefficients) >= p.S * p.S * p.R * p.B),
        ("min dist", lambda: not p.radial_min_dist < 0),
        ("min below max", lambda: not p.radial_min_dist >= p.radial_max_dist),
        ("columns", lambda: p.F >= 1),
        # Added limits: finite radii, at most 65536 slots, no basic record
        # beyond the moment slots.
        ("finite radii", lambda: is_finite(p.radial_min_dist) and is_finite(p.radial_max_dist)),
        ("slot limit", lambda: p.M <= MAX_SLOTS),
        ("basic records within slots", lambda: p.Q <= p.M),
        ("moment powers", lambda: not np.any(_evaluated(p.alpha_index_basic, p.R, with_z=True)[:, 1:]
                                             > MAX_MOMENT_POWER)),
        # the scale and the first S S R B coefficients, which the kernel reads
        ("finite entries read", lambda: bool(np.isfinite(p.scaling) and np.all(
            np.isfinite(p.radial_coefficients[: p.S * p.S * p.R * p.B])))),
    ], MLIP2_INVALID)


def mlip2_radial_basis(p, r):
    """(P, B): scaling (r' - max)^2 T_k(xi), xi = (2r' - min - max) / (max - min),
    r' = max(r, min) for "RBChebyshev_repuls" and r otherwise; no threshold
    besides r <= max."""
    lo, hi = p.radial_min_dist, p.radial_max_dist
    rr = np.maximum(r, lo) if p.repulsive else r
    xi = (2.0 * rr - (lo + hi)) / (hi - lo)
    return p.scaling * ((rr - hi) ** 2)[:, None] * np.polynomial.chebyshev.chebvander(xi, p.B - 1)


def mlip2_values(numbers, positions, cells, pbc, offsets, config):
    p = read_mlip2(config)
    n_atoms = len(numbers)
    values = np.zeros((n_atoms, p.F))
    if p.F * n_atoms == 0:
        return values
    g = species_pairs(numbers, positions, cells, pbc, offsets, p.radial_max_dist, p.species)
    keep = (g.centre_species >= 0) & (g.neighbor_species >= 0) & (g.r > 0) & (g.r <= p.radial_max_dist)
    keep &= ~((g.neighbors == g.centres) & np.all(g.shifts == 0, axis=1))
    centres, r, vectors = g.centres[keep], g.r[keep], g.vectors[keep]
    cs, ns = g.centre_species[keep], g.neighbor_species[keep]
    S, R, B = p.S, p.R, p.B
    coefficients = p.radial_coefficients[: S * S * R * B].reshape(S, S, R, B)
    rad = np.einsum("pk,pfk->pf", mlip2_radial_basis(p, r), coefficients[cs, ns])
    W = np.zeros((n_atoms, p.M))
    for q, (mu, a, b, c) in enumerate(p.alpha_index_basic.reshape(-1, 4)):
        if mu < 0 or mu >= R:
            continue
        np.add.at(W[:, q], centres, rad[:, mu] * _monomial_moment(vectors, r, a, b, c))
    for alpha, beta, k, gamma in p.alpha_index_times.reshape(-1, 4):
        if 0 <= alpha < p.M and 0 <= beta < p.M and 0 <= gamma < p.M:
            W[:, gamma] = W[:, alpha] * float(k) * W[:, beta] + W[:, gamma]
    configured = g.atom_species >= 0
    values[configured, 0] = 1.0
    for j, index in enumerate(p.alpha_moment_mapping):
        if 0 <= index < p.M:
            values[configured, j + 1] = W[configured, index]
    return values


# --------------------------------------------------------------------------
# Generic moment engine


def read_generic(config, name=NAME):
    """Reads and validates the generic engine's configuration and builds its
    layout: channels c = (s R + f) B + k (s neighbour species, f radial
    function, k Chebyshev order), W = (3^(max_rank+1) - 1) / 2 components per
    channel, K = max_rank // 2 + 1 trace columns per channel, P = C (C + 1) / 2
    channel pairs, F_layout = (max_rank + 1) P + C K."""
    p = SimpleNamespace()
    p.species = read_species(config)
    if not p.species:
        raise PayloadError(f"{name} species must not be empty", "species")
    p.B = read_int(config, "radial_basis_size", 4)
    p.R = read_int(config, "radial_funcs_count", 1)
    p.max_rank = read_int(config, "max_rank", 2)
    p.min_dist = read_double(config, "min_dist", 0.0)
    r_cut = read_double(config, "r_cut", 5.0)
    p.max_dist = read_double(config, "max_dist", r_cut)
    if p.B < 1 or p.R < 1:
        raise PayloadError(GENERIC_SIZES, "sizes")
    p.S = len(p.species)
    p.C = p.S * p.R * p.B
    # C++ integer division truncates toward zero; only matters for a negative
    # max_rank, which is refused below with the same message either way.
    p.K = int(p.max_rank / 2) + 1
    p.P = p.C * (p.C + 1) // 2
    p.F_layout = (p.max_rank + 1) * p.P + p.C * p.K
    p.F = read_feature_count(config, p.F_layout)
    run_checks([
        ("columns", lambda: p.F >= 1),
        ("channels", lambda: p.C >= 1),
        ("channel limit", lambda: p.C <= 256),
        ("max rank", lambda: 0 <= p.max_rank <= 5),
        ("min dist", lambda: not p.min_dist < 0),
        ("min below max", lambda: not p.min_dist >= p.max_dist),
        # Added: finite radii.
        ("finite radii", lambda: is_finite(p.min_dist) and is_finite(p.max_dist)),
    ], GENERIC_INVALID)
    p.W = (3 ** (p.max_rank + 1) - 1) // 2
    channels = [(s, f, k) for s in range(p.S) for f in range(p.R) for k in range(p.B)]
    p.channel_species = np.array([c[0] for c in channels], np.int64)
    p.channel_indices = np.array([c[1] * p.B + c[2] for c in channels], np.int64)
    return p


def generic_layout_count(n_species, funcs_count, basis_size, max_rank):
    """F_layout = (max_rank + 1) C (C + 1) / 2 + C (max_rank // 2 + 1), C = S R B."""
    C = n_species * funcs_count * basis_size
    return (max_rank + 1) * C * (C + 1) // 2 + C * (max_rank // 2 + 1)


def generic_column_map(p):
    """Per output column q < F: ("trace", c, h) for the first block or
    ("pair", nu, c1, c2) for the second, with truncation (F < F_layout) and
    cycling of the second block (F > F_layout: nu taken modulo max_rank + 1)."""
    first = p.C * p.K
    rows, cols = np.triu_indices(p.C)
    columns = []
    for q in range(p.F):
        if q < first:
            columns.append(("trace", q // p.K, q % p.K))
        else:
            qq = q - first
            pair = qq % p.P
            columns.append(("pair", (qq // p.P) % (p.max_rank + 1), int(rows[pair]), int(cols[pair])))
    return columns


def generic_channel_radial(p, r):
    """(P, C) channel radial values R_c = f_c^2 t^f T_k(2t - 1), with
    t = (r - min) / max(max - min, 1e-12), f_c = (cos(pi t) + 1) / 2, t^0 = 1,
    for channels of every neighbour species (masked by the caller)."""
    t = (r - p.min_dist) / max(p.max_dist - p.min_dist, 1e-12)
    fc = (np.cos(np.pi * t) + 1.0) / 2.0
    cheb = np.polynomial.chebyshev.chebvander(2.0 * t - 1.0, p.B - 1)
    f = p.channel_indices // p.B
    k = p.channel_indices % p.B
    powers = np.where(f[None, :] == 0, 1.0, t[:, None] ** f[None, :])
    return (fc * fc)[:, None] * powers * cheb[:, k]


def generic_moment_tensors(p, g, n_atoms):
    """Per rank nu = 0 .. max_rank, the (N, C, 3^nu) moment tensors
    M_c = sum_j R_c(r_j) u_j (x) ... (x) u_j (nu factors, u the unit vector),
    over pairs with min_dist <= r <= max_dist, r >= 1e-12 and a configured
    neighbour. The centre's own element plays no role."""
    r = g.r
    keep = (r >= p.min_dist) & (r <= p.max_dist) & (r >= GENERIC_MIN_DISTANCE) & (g.neighbor_species >= 0)
    centres, r, vectors, ns = g.centres[keep], r[keep], g.vectors[keep], g.neighbor_species[keep]
    u = vectors / r[:, None]
    radial = generic_channel_radial(p, r) * (p.channel_species[None, :] == ns[:, None])
    tensors = []
    power = np.ones((len(r), 1))
    for nu in range(p.max_rank + 1):
        if nu:
            power = (power[:, :, None] * u[:, None, :]).reshape(len(r), -1)
        moments = np.zeros((n_atoms, p.C, 3**nu))
        np.add.at(moments, centres, radial[:, :, None] * power[:, None, :])
        tensors.append(moments)
    return tensors


def generic_invariants(p, tensors):
    """The two invariant blocks from the moment tensors: traces (N, C, K),
    trace h being the full contraction of the rank-2h tensor over the index
    pairs (1, 2), (3, 4), ...; and Gram matrices (max_rank + 1, N, C, C) of the
    full contractions sum_e M_c1[e] M_c2[e] per rank."""
    n_atoms = tensors[0].shape[0]
    traces = np.zeros((n_atoms, p.C, p.K))
    letters = "abcdefghij"
    for h in range(p.K):
        t = tensors[2 * h].reshape((n_atoms, p.C) + (3,) * (2 * h))
        subscripts = "nc" + "".join(letters[j] * 2 for j in range(h)) + "->nc"
        traces[:, :, h] = np.einsum(subscripts, t)
    gram = np.stack([np.einsum("nce,nde->ncd", m, m) for m in tensors])
    return traces, gram


def generic_values(numbers, positions, cells, pbc, offsets, config, name=NAME):
    p = read_generic(config, name)
    n_atoms = len(numbers)
    values = np.zeros((n_atoms, p.F))
    if p.F * n_atoms == 0:
        return values
    g = species_pairs(numbers, positions, cells, pbc, offsets, p.max_dist, p.species)
    traces, gram = generic_invariants(p, generic_moment_tensors(p, g, n_atoms))
    for q, column in enumerate(generic_column_map(p)):
        if column[0] == "trace":
            values[:, q] = traces[:, column[1], column[2]]
        else:
            values[:, q] = gram[column[1], :, column[2], column[3]]
    return values


# --------------------------------------------------------------------------
# Fabricators


def make_generic_config(species=(1, 8), basis_size=3, funcs_count=2, max_rank=2, min_dist=0.0, max_dist=3.5,
                        feature_count=None):
    config = {"species": list(species), "radial_basis_size": basis_size, "radial_funcs_count": funcs_count,
              "max_rank": max_rank, "min_dist": min_dist, "max_dist": max_dist}
    if feature_count is not None:
        config["_cuda_feature_count"] = feature_count
    return config


_RANK2 = ("xx", "yy", "zz", "xy", "xz", "yz")
_WEIGHT2 = {"xx": 1, "yy": 1, "zz": 1, "xy": 2, "xz": 2, "yz": 2}


def _pair_key(a, b):
    return "".join(sorted(a + b))


def make_mlip4_config(species=(1, 8), seed=0, radial_kind=RADIAL_CHEBYSHEV, basis_size=5, funcs_count=2,
                      min_dist=0.6, max_dist=3.2, invariant=True):
    """A valid MLIP-4 configuration ("species", "_cuda_feature_count",
    "_cuda_payload") with seeded random radial tables.

    The program (per radial function mu) accumulates the moments 1, x, y, z,
    xx, yy, xy, xz, yz (every record has a z power of at most 1), forms
    zz = 1 - xx - yy with a linear evaluator, and outputs rotation invariants
    only: the rank-0 moments, v_mu . v_nu and T_mu : T_nu (mu <= nu), the chain
    v.T.v through three intermediate products, |v_0|^2 times the rank-0
    moment, and a linear mix with one absent id.

    invariant=False adds records and evaluators for the edge rules, whose
    outputs are not invariant: a record with z power 2 (skipped), negative
    powers, radial indices R and -1 (skipped), a linear evaluator with all ids
    negative, a product evaluator with an empty range, a moment-kind
    evaluator beyond the moment slots, an evaluator of kind 7 (product), a
    linear evaluator reading a later slot, and raw components among the
    outputs. Output column labels: config["_output_names"] (not read by the
    backend)."""
    rng = np.random.default_rng(seed)
    S, B, R = len(species), basis_size, funcs_count
    moments, names = [], []
    for mu in range(R):
        for key, powers in (("1", (0, 0, 0)), ("x", (1, 0, 0)), ("y", (0, 1, 0)), ("z", (0, 0, 1)),
                            ("xx", (2, 0, 0)), ("yy", (0, 2, 0)), ("xy", (1, 1, 0)), ("xz", (1, 0, 1)),
                            ("yz", (0, 1, 1))):
            moments.append([mu, *powers])
            names.append((mu, key))
    if not invariant:
        extra = [([0, 0, 0, 2], "skip_z2"), ([0, -1, 2, 0], "neg_power"), ([R, 0, 0, 0], "skip_mu_R"),
                 ([-1, 1, 0, 0], "skip_mu_neg"), ([R - 1, 1, -2, 1], "neg_power_2")]
        for record, key in extra:
            moments.append(record)
            names.append((None, key))
    slot = {name: m for m, name in enumerate(names)}
    kinds = [EVAL_MOMENT] * len(moments)
    linear_ids = [[-1, -1, -1] for _ in moments]
    linear_coefficients = [[0.0, 0.0, 0.0] for _ in moments]
    terms = [[] for _ in moments]

    def add(kind, ids=(-1, -1, -1), coefficients=(0.0, 0.0, 0.0), product=()):
        kinds.append(kind)
        linear_ids.append(list(ids))
        linear_coefficients.append(list(coefficients))
        terms.append(list(product))
        return len(kinds) - 1

    for mu in range(R):
        slot[mu, "zz"] = add(EVAL_LINEAR, (slot[mu, "1"], slot[mu, "xx"], slot[mu, "yy"]), (1.0, -1.0, -1.0))
    outputs, output_names = [], []
    for mu in range(R):
        outputs.append(slot[mu, "1"])
        output_names.append(f"m{mu}")
    for mu in range(R):
        for nu in range(mu, R):
            scale = float(rng.uniform(0.5, 1.5))
            outputs.append(add(EVAL_PRODUCT, product=[(slot[mu, a], slot[nu, a], scale) for a in "xyz"]))
            output_names.append(f"v{mu}.v{nu}")
            scale = float(rng.uniform(0.5, 1.5))
            outputs.append(add(EVAL_PRODUCT, product=[(slot[mu, k], slot[nu, k], scale * _WEIGHT2[k])
                                                      for k in _RANK2]))
            output_names.append(f"T{mu}:T{nu}")
    tv = {a: add(EVAL_PRODUCT, product=[(slot[0, _pair_key(a, b)], slot[0, b], 1.0) for b in "xyz"]) for a in "xyz"}
    vtv = add(EVAL_PRODUCT, product=[(slot[0, a], tv[a], 1.0) for a in "xyz"])
    outputs.append(vtv)
    output_names.append("v0.T0.v0")
    outputs.append(add(EVAL_PRODUCT, product=[(outputs[output_names.index("v0.v0")], slot[0, "1"], 0.7)]))
    output_names.append("v0.v0*m0")
    outputs.append(add(EVAL_LINEAR, (vtv, -1, slot[0, "1"]), (0.3, 9.9, -1.1)))
    output_names.append("0.3 v0.T0.v0 - 1.1 m0")
    if not invariant:
        for key in ("x", "xy", "z"):
            outputs.append(slot[0, key])
            output_names.append(f"raw {key}")
        for key in ("skip_z2", "neg_power", "skip_mu_R", "skip_mu_neg", "neg_power_2"):
            outputs.append(slot[None, key])
            output_names.append(key)
        outputs.append(add(EVAL_LINEAR, (-1, -5, -1), (2.0, 3.0, 4.0)))
        output_names.append("linear all absent")
        outputs.append(add(EVAL_PRODUCT))
        output_names.append("product empty")
        outputs.append(add(EVAL_MOMENT))
        output_names.append("moment beyond slots")
        outputs.append(add(7, product=[(slot[0, "x"], slot[0, "y"], 1.5), (slot[0, "1"], slot[0, "1"], -0.5)]))
        output_names.append("kind 7")
        later = len(kinds) + 1
        outputs.append(add(EVAL_LINEAR, (later, slot[0, "x"], -1), (5.0, 1.0, 0.0)))
        output_names.append("linear reads later slot")
        add(EVAL_PRODUCT, product=[(slot[0, "1"], slot[0, "1"], 1.0)])
    offsets = np.concatenate([[0], np.cumsum([len(t) for t in terms])]).astype(np.int64)
    flat = [term for group in terms for term in group]
    payload = {
        "model_species": list(species),
        "model_parameters": 0.3 * rng.normal(size=S * S * R * B),
        "radial_recursive": np.zeros(0),
        "radial_vdw_params": np.zeros(0),
        "moments": [int(v) for record in moments for v in record],
        "eval_kinds": kinds,
        "eval_linear_ids": [int(v) for ids in linear_ids for v in ids],
        "eval_linear_coefficients": np.array([v for cs in linear_coefficients for v in cs], np.float64),
        "eval_product_offsets": [int(v) for v in offsets],
        "eval_product_left": [int(t[0]) for t in flat],
        "eval_product_right": [int(t[1]) for t in flat],
        "eval_product_coefficients": np.array([t[2] for t in flat], np.float64),
        "scalar_output_ids": outputs,
        "radial_kind": int(radial_kind),
        "radial_basis_size": B,
        "radial_funcs_count": R,
        "radial_min_dist": float(min_dist),
        "radial_max_dist": float(max_dist),
        "radial_scaling": float(rng.uniform(0.8, 1.2)),
        "radial_zeroth": 0.0,
        "radial_exp_ratio": 0.0,
        "radial_maxdist_sq": float(max_dist) ** 2,
        "radial_maxdist_sq_minus_eps": float(max_dist) ** 2 - 1e-8,
    }
    if radial_kind in (RADIAL_CINF, RADIAL_INVERSE_RECURSIVE):
        triples = np.column_stack([rng.uniform(0.5, 1.5, B - 1), rng.uniform(-1.0, 1.0, B - 1),
                                   rng.uniform(-0.5, 0.5, B - 1)])
        payload["radial_recursive"] = triples.reshape(-1)
        payload["radial_zeroth"] = float(rng.uniform(1.0, 2.0))
        payload["radial_exp_ratio"] = float(rng.uniform(-1.5, -0.5))
    if radial_kind == RADIAL_DAMPED:
        payload["radial_vdw_params"] = np.concatenate([[0.5, 0.3], rng.uniform(0.8, 1.5, S)])
    return {"species": list(species), "_cuda_feature_count": len(outputs), "_cuda_payload": payload,
            "_output_names": output_names}


def make_mlip2_config(species=(1, 8), seed=0, basis_size=5, funcs_count=2, min_dist=0.6, max_dist=3.2,
                      repulsive=False, invariant=True):
    """A valid MLIP-2 configuration with seeded random radial coefficients.

    Basic records per radial function mu: 1, x, y, z, xx, yy, zz, xy, xz, yz
    (slots 10 mu .. 10 mu + 9); product records build v_mu . v_nu and
    T_mu : T_nu (multiplicity 2 for the off-diagonal terms) into slots after
    the basic ones, and 3 (v_0 . v_0) m_0 from a product slot; the mapping
    lists the rank-0 moments and those targets (rotation invariants).

    invariant=False adds a basic record with radial index R (ignored), one
    with negative powers, a product record with a slot outside 0 .. M-1
    (ignored), mapping entries -1 and M (columns left 0) and a raw component.
    Column names (without the constant column 0): config["_output_names"]."""
    rng = np.random.default_rng(seed)
    S, B, R = len(species), basis_size, funcs_count
    basic, slot = [], {}
    for mu in range(R):
        for key, powers in (("1", (0, 0, 0)), ("x", (1, 0, 0)), ("y", (0, 1, 0)), ("z", (0, 0, 1)),
                            ("xx", (2, 0, 0)), ("yy", (0, 2, 0)), ("zz", (0, 0, 2)), ("xy", (1, 1, 0)),
                            ("xz", (1, 0, 1)), ("yz", (0, 1, 1))):
            slot[mu, key] = len(basic)
            basic.append([mu, *powers])
    if not invariant:
        slot["skip_mu_R"] = len(basic)
        basic.append([R, 0, 0, 0])
        slot["neg_power"] = len(basic)
        basic.append([0, -1, 1, 2])
    next_slot = len(basic)
    times, mapping, names = [], [], []
    for mu in range(R):
        mapping.append(slot[mu, "1"])
        names.append(f"m{mu}")
    for mu in range(R):
        for nu in range(mu, R):
            target = next_slot
            next_slot += 1
            times += [[slot[mu, a], slot[nu, a], 1, target] for a in "xyz"]
            mapping.append(target)
            names.append(f"v{mu}.v{nu}")
            target = next_slot
            next_slot += 1
            times += [[slot[mu, k], slot[nu, k], _WEIGHT2[k], target] for k in _RANK2]
            mapping.append(target)
            names.append(f"T{mu}:T{nu}")
    target = next_slot
    next_slot += 1
    times.append([mapping[names.index("v0.v0")], slot[0, "1"], 3, target])
    mapping.append(target)
    names.append("3 v0.v0 m0")
    M = next_slot
    if not invariant:
        M += 1
        times.append([slot[0, "x"], M, 1, slot[0, "1"]])
        times.append([slot[0, "x"], slot[0, "x"], 1, -1])
        mapping += [-1, M, slot[0, "xy"], slot["skip_mu_R"], slot["neg_power"], M - 1]
        names += ["mapping -1", "mapping M", "raw xy", "skip_mu_R", "neg_power", "unused slot"]
    payload = {
        "radial_coefficients": 0.3 * rng.normal(size=S * S * R * B),
        "alpha_index_basic": [int(v) for record in basic for v in record],
        "alpha_index_times": [int(v) for record in times for v in record],
        "alpha_moment_mapping": [int(v) for v in mapping],
        "species_count": S,
        "radial_basis_size": B,
        "radial_funcs_count": R,
        "alpha_moments_count": M,
        "radial_min_dist": float(min_dist),
        "radial_max_dist": float(max_dist),
        "scaling": float(rng.uniform(0.8, 1.2)),
        "radial_basis_type": "RBChebyshev_repuls" if repulsive else "RBChebyshev",
    }
    return {"species": list(species), "_cuda_feature_count": len(mapping) + 1, "_cuda_payload": payload,
            "_output_names": names}


def _too_many_evaluators(config):
    payload = config["_cuda_payload"]
    E = MAX_SLOTS + 1
    payload["eval_kinds"] = [0] * E
    payload["eval_linear_ids"] = [-1] * (3 * E)
    payload["eval_linear_coefficients"] = np.zeros(3 * E)
    payload["eval_product_offsets"] = [0] * (E + 1)
    payload["eval_product_left"] = []
    payload["eval_product_right"] = []
    payload["eval_product_coefficients"] = np.zeros(0)


def _mlip4_short_parameters(config):
    payload = config["_cuda_payload"]
    payload["model_parameters"] = payload["model_parameters"][:-1]


def _mlip4_more_moments_than_evaluators(config):
    payload = config["_cuda_payload"]
    E = len(payload["eval_kinds"])
    payload["moments"] = list(payload["moments"]) + [0, 0, 0, 0] * (E + 1 - len(payload["moments"]) // 4)


def _mlip4_drop_last_evaluator_terms(config):
    payload = config["_cuda_payload"]
    payload["eval_product_offsets"] = list(payload["eval_product_offsets"][:-1]) + [
        payload["eval_product_offsets"][-1] - 1]


CAST_ERROR = "Unable to cast Python instance of type "
_BIG = 10**6


def _mlip4_invalid_cases():
    """(check, mutation of a make_mlip4_config() result, exception type,
    message), in the order of the checks. For ValueError cases `check` is the
    label of the only rule the mutation breaks (PayloadError.check); for the
    others it describes the case. Messages of KeyError are the key."""
    return [
        ("model_species length", _set("model_species", [1]), ValueError, MLIP4_INVALID),
        ("species", _chain(_set_config("species", []), _set("model_species", [])), ValueError, MLIP4_INVALID),
        ("basis size", _set("radial_basis_size", 0), ValueError, MLIP4_INVALID),
        ("basis size", _set("radial_basis_size", 65), ValueError, MLIP4_INVALID),
        ("radial kind", _set("radial_kind", 4), ValueError, MLIP4_INVALID),
        ("radial kind", _set("radial_kind", -1), ValueError, MLIP4_INVALID),
        ("funcs count", _set("radial_funcs_count", 0), ValueError, MLIP4_INVALID),
        ("funcs count", _set("radial_funcs_count", 33), ValueError, MLIP4_INVALID),
        ("finite radii", _set("radial_min_dist", float("nan")), ValueError, MLIP4_INVALID),
        ("finite radii", _set("radial_max_dist", float("inf")), ValueError, MLIP4_INVALID),
        ("min dist", _set("radial_min_dist", -0.1), ValueError, MLIP4_INVALID),
        ("min below max", _set("radial_min_dist", 3.2), ValueError, MLIP4_INVALID),
        ("model parameters", _mlip4_short_parameters, ValueError, MLIP4_INVALID),
        ("moments", _append("moments", 0), ValueError, MLIP4_INVALID),
        ("moments", _set("moments", []), ValueError, MLIP4_INVALID),
        ("evaluators", _set("eval_kinds", []), ValueError, MLIP4_INVALID),
        ("linear tables", _append("eval_linear_ids", -1), ValueError, MLIP4_INVALID),
        ("linear tables", _append("eval_linear_coefficients", 0.0), ValueError, MLIP4_INVALID),
        ("product offsets", _append("eval_product_offsets", 0), ValueError, MLIP4_INVALID),
        ("product tables", _append("eval_product_right", 0), ValueError, MLIP4_INVALID),
        ("product tables", _append("eval_product_coefficients", 1.0), ValueError, MLIP4_INVALID),
        ("product tables", _mlip4_drop_last_evaluator_terms, ValueError, MLIP4_INVALID),
        ("output ids length", _append("scalar_output_ids", 0), ValueError, MLIP4_INVALID),
        ("output ids length", _set_config("_cuda_feature_count", None), ValueError, MLIP4_INVALID),
        ("cinf recurrence", _chain(_set("radial_kind", RADIAL_CINF), _set("radial_recursive", [1.0] * 11)),
         ValueError, MLIP4_CINF_INCOMPLETE),
        ("damped parameters", _chain(_set("radial_kind", RADIAL_DAMPED), _set("radial_vdw_params", [1.0] * 3)),
         ValueError, MLIP4_DAMPED_INCOMPLETE),
        ("output id range", _replace_at("scalar_output_ids", 0, -1), ValueError, MLIP4_OUTPUT_ID),
        ("output id range", _replace_at("scalar_output_ids", 0, _BIG), ValueError, MLIP4_OUTPUT_ID),
        # the cinf message comes before the output id range
        ("cinf recurrence", _chain(_set("radial_kind", RADIAL_CINF), _set("radial_recursive", []),
                                   _replace_at("scalar_output_ids", 0, -1)), ValueError, MLIP4_CINF_INCOMPLETE),
        # limits the kernel relies on (checked after all the above)
        ("evaluator limit", _too_many_evaluators, ValueError, MLIP4_INVALID),
        ("moments within evaluators", _mlip4_more_moments_than_evaluators, ValueError, MLIP4_INVALID),
        ("linear id range", _replace_at("eval_linear_ids", 0, _BIG), ValueError, MLIP4_INVALID),
        ("product offset range", _replace_at("eval_product_offsets", 1, -1), ValueError, MLIP4_INVALID),
        ("product offset range", _replace_at("eval_product_offsets", 1, _BIG), ValueError, MLIP4_INVALID),
        ("product id range", _replace_at("eval_product_left", 0, -1), ValueError, MLIP4_INVALID),
        ("product id range", _replace_at("eval_product_right", 0, _BIG), ValueError, MLIP4_INVALID),
        ("inverse recurrence",
         _chain(_set("radial_kind", RADIAL_INVERSE_RECURSIVE), _set("radial_recursive", [1.0] * 11)),
         ValueError, MLIP4_INVALID),
        # the output id message comes before the added limits
        ("output id range", _chain(_too_many_evaluators, _replace_at("scalar_output_ids", 0, -1)),
         ValueError, MLIP4_OUTPUT_ID),
        # powers the kernel multiplies out (record 0 is (0, 0, 0, 0))
        ("moment powers", _replace_at("moments", 1, MAX_MOMENT_POWER + 1), ValueError, MLIP4_INVALID),
        ("moment powers", _replace_at("moments", 2, 10**8), ValueError, MLIP4_INVALID),
        ("moment powers", _replace_at("moments", 2, 2**31 - 1), ValueError, MLIP4_INVALID),
        # reading errors come before every check
        ("missing radial_kind", _chain(_drop("radial_kind"), _set("radial_basis_size", 0)), KeyError, "radial_kind"),
        ("missing model_species", _drop("model_species"), KeyError, "model_species"),
        ("float basis size", _set("radial_basis_size", 5.0), RuntimeError, CAST_ERROR),
        ("int list of strings", _set("eval_kinds", ["0"]), RuntimeError, CAST_ERROR),
        ("payload", _set_config("_cuda_payload", None), ValueError, MLIP4_MISSING_PAYLOAD),
    ]


def _mlip2_invalid_cases():
    """(check, mutation of a make_mlip2_config() result, exception type, message)."""
    return [
        ("species", _chain(_set_config("species", []), _set("species_count", 0)), ValueError, MLIP2_INVALID),
        ("species_count", _set("species_count", 3), ValueError, MLIP2_INVALID),
        ("basis size", _set("radial_basis_size", 0), ValueError, MLIP2_INVALID),
        ("basis size", _set("radial_basis_size", 129), ValueError, MLIP2_INVALID),
        ("funcs count", _set("radial_funcs_count", 0), ValueError, MLIP2_INVALID),
        ("funcs count", _set("radial_funcs_count", 65), ValueError, MLIP2_INVALID),
        ("moment slots", _set("alpha_moments_count", 0), ValueError, MLIP2_INVALID),
        ("basic records", _append("alpha_index_basic", 0), ValueError, MLIP2_INVALID),
        ("product records", _append("alpha_index_times", 0), ValueError, MLIP2_INVALID),
        ("feature count", _append("alpha_moment_mapping", 0), ValueError, MLIP2_INVALID),
        ("feature count", _set_config("_cuda_feature_count", None), ValueError, MLIP2_INVALID),
        ("radial coefficients", _set("radial_coefficients", [0.5] * 10), ValueError, MLIP2_INVALID),
        ("min dist", _set("radial_min_dist", -0.5), ValueError, MLIP2_INVALID),
        ("min below max", _set("radial_min_dist", 3.2), ValueError, MLIP2_INVALID),
        # added limits
        ("finite radii", _set("radial_min_dist", float("nan")), ValueError, MLIP2_INVALID),
        ("finite radii", _set("radial_max_dist", float("inf")), ValueError, MLIP2_INVALID),
        ("slot limit", _set("alpha_moments_count", MAX_SLOTS + 1), ValueError, MLIP2_INVALID),
        ("basic records within slots", _set("alpha_moments_count", 19), ValueError, MLIP2_INVALID),
        ("moment powers", _replace_at("alpha_index_basic", 1, MAX_MOMENT_POWER + 1), ValueError, MLIP2_INVALID),
        ("moment powers", _replace_at("alpha_index_basic", 3, 10**8), ValueError, MLIP2_INVALID),
        ("missing species_count", _drop("species_count"), KeyError, "species_count"),
        ("string scaling", _set("scaling", "1"), RuntimeError, CAST_ERROR),
        ("non-string basis type", _set("radial_basis_type", 3), RuntimeError, CAST_ERROR),
    ]


def _generic_invalid_cases():
    """(check, configuration keys laid over make_generic_config(), exception
    type, message)."""
    return [
        ("species", {"species": []}, ValueError, "MTP species must not be empty"),
        ("species", {"species": None}, ValueError, "MTP species must not be empty"),
        ("sizes", {"radial_basis_size": 0}, ValueError, GENERIC_SIZES),
        ("sizes", {"radial_funcs_count": -1}, ValueError, GENERIC_SIZES),
        ("channel limit", {"species": [1], "radial_funcs_count": 1, "radial_basis_size": 257},
         ValueError, GENERIC_INVALID),
        ("max rank", {"max_rank": 6}, ValueError, GENERIC_INVALID),
        ("max rank", {"max_rank": -1}, ValueError, GENERIC_INVALID),
        ("min dist", {"min_dist": -0.1}, ValueError, GENERIC_INVALID),
        ("min below max", {"min_dist": 3.5}, ValueError, GENERIC_INVALID),
        ("min below max", {"max_dist": None, "r_cut": 0.5, "min_dist": 1.0}, ValueError, GENERIC_INVALID),
        ("finite radii", {"min_dist": float("nan")}, ValueError, GENERIC_INVALID),
        ("finite radii", {"max_dist": float("inf")}, ValueError, GENERIC_INVALID),
        ("float basis size", {"radial_basis_size": 2.5}, RuntimeError, CAST_ERROR),
    ]


MLIP4_INVALID_CASES = _mlip4_invalid_cases()
MLIP2_INVALID_CASES = _mlip2_invalid_cases()
GENERIC_INVALID_CASES = _generic_invalid_cases()


def random_structure(seed, n_atoms=8, numbers=(1, 8), box=4.0, min_separation=0.9, periodic=False):
    """(numbers, positions, cell or None, periodic) of a random structure with
    atoms at least min_separation apart (minimum image when periodic); the
    cell is a skewed box of about box edge length."""
    rng = np.random.default_rng(seed)
    cell = None
    if periodic:
        cell = np.diag([box, box * 1.1, box * 0.95]) + rng.uniform(-0.3, 0.3, (3, 3)) * (1 - np.eye(3))
    positions = spaced_points(rng, n_atoms, box, min_separation, cell)
    z = rng.choice(np.asarray(numbers), n_atoms)
    return z.astype(np.int32), positions, cell, periodic
