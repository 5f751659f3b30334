"""NumPy reference of the "VELK4C" per-atom model outputs, and fabricators of
its private payload.

The reference is written from the mathematics of the model, not from the
device code: the neighbour graph is found by brute force over periodic
images, the couplings of the fabricated payloads are Clebsch-Gordan tensors
from the Racah closed formula rotated into the model's real harmonics, and
every per-atom quantity is formed with whole-array NumPy operations.

Two arithmetic modes share one code path:

* ``precision="float32"`` (default) follows the model's numerical
  conventions: the network (radial basis, gated layers, harmonics, envelope,
  normalised and aligned coefficients, probes, feature values) is single
  precision, with fused multiply-adds in ascending index order where the
  model sums products; the per-atom sums, the edge weights, the norms,
  alignment, projection, Gram and coupling accumulations and the calibration
  are double precision, rounded to single where the model stores them.
  Single-precision transcendental functions (exp, sin, tanh) are evaluated
  in double and rounded, and a fused multiply-add is emulated as the double
  result of a*b + c rounded to single (exact except for rare double
  roundings). The order of operations inside each tabulated harmonic and the
  form of t^4 in the envelope are not fixed by the model; the choices here
  can differ from a device in the last bit. Device rows therefore agree with
  this mode to rounding, not bit for bit: see `velk4c_close`.
* ``precision="float64"`` evaluates the same formulas with every rounding
  removed and exact constants (pi, sqrt(2), sqrt(5), 0.1, 1e-14): the ideal
  model, used to test invariances tightly and to measure how far the single
  precision rounding moves the values.

Public entry points:

* `velk4c_reference(numbers, positions, cells, pbc, offsets, config,
  precision)` -> {"values", "feature_count", "labels", "row_offsets"}
* `load_velk4c_model(payload, precision)`: construction-time validation and
  the host model (pair tables, Gram lists, offsets, layout)
* `parse_velk4c_model(model)`: the payload parser with its messages
* `velk4c_graph(...)`, `velk4c_rows(...)`, `velk4c_columns(model)`,
  `velk4c_layout(record)`, `velk4c_type_indices`, `velk4c_labels`,
  `velk4c_feature_count`
* fabricators `make_velk4c_payload(seed, lmax, ...)`,
  `make_velk4c_config`, `random_velk4c_structure`
* math helpers `clebsch_gordan`, `coupling_tensor`, `model_harmonics`,
  `complex_to_model_basis`
"""

import itertools
import math
import operator
from fractions import Fraction

import numpy as np

from brute_neighbors import BY_DISTANCE_THEN_NEIGHBOUR, neighbor_graph, spaced_points

NAME = "VELK4C"

# Messages of the construction checks on degree widths, type lists and the
# feature count.
DEGREE_WIDTH_MESSAGE = "VELK4C CUDA degree widths must not exceed channels"
TYPE_LIST_MISMATCH_MESSAGE = "VELK4C CUDA model payload type_numbers differ from the model's type_numbers"
FEATURE_COUNT_MISMATCH_MESSAGE = "VELK4C CUDA model payload feature_count does not match the model output width"

REJECTED_KEYS = ("compress", "compression", "use_spin", "spin", "charge_spin_embedding")
CAST_ERROR_PREFIX = "Unable to cast Python instance of type "

_F32_SQRT2 = np.float32(1.4142135)
_F32_SQRT6 = np.float32(2.4494898)
_F32_SQRT5 = np.float32(2.2360680)
_F32_PI = np.float32(3.1415927)


class CastError(RuntimeError):
    """The binding layer's conversion error (a RuntimeError in Python)."""

    def __init__(self, value, target):
        super().__init__(f"{CAST_ERROR_PREFIX}{type(value)} to C++ type '{target}'")


# ----------------------------------------------------------------- arithmetic


class _Arith:
    """Network arithmetic of one precision mode."""

    def __init__(self, precision):
        if precision not in ("float32", "float64"):
            raise ValueError("precision must be 'float32' or 'float64'")
        self.single = precision == "float32"
        self.dt = np.float32 if self.single else np.float64

    def r(self, x):
        """Round a double value to the network precision."""
        return np.asarray(x, dtype=np.float64).astype(self.dt)

    def c(self, single_value, exact_value):
        """A constant: its single-precision literal, or the exact value."""
        return np.float32(single_value) if self.single else np.float64(exact_value)

    def fma(self, a, b, c):
        """a*b + c rounded once to the network precision."""
        return self.r(np.asarray(a, np.float64) * np.asarray(b, np.float64) + np.asarray(c, np.float64))

    def dot(self, x, w):
        """sum_k x[..., k] * w[k, :] as a chain of FMAs in ascending k from 0."""
        acc = np.zeros(x.shape[:-1] + w.shape[1:], self.dt)
        for k in range(x.shape[-1]):
            acc = self.fma(x[..., k, None], w[k], acc)
        return acc

    def fn(self, f, x):
        """A single-precision library function: evaluated in double, rounded."""
        with np.errstate(over="ignore", invalid="ignore"):
            return self.r(f(np.asarray(x, np.float64)))


def _f64(x):
    return np.asarray(x, dtype=np.float64)


# ------------------------------------------------------------------- payload


def private_model_payload(config, name=NAME):
    """The configuration's "_cuda_payload" as a dict (the backend's reader)."""
    value = config.get("_cuda_payload") if isinstance(config, dict) else None
    if value is None:
        raise ValueError(f"{name} CUDA backend requires the validated private model payload")
    if isinstance(value, dict):
        return value
    try:
        return dict(value)
    except Exception:
        raise ValueError(f"{name} CUDA model payload is not a mapping") from None


def _cast_int(value, bits=32, target="int"):
    if isinstance(value, (float, np.floating, str, bytes)) or value is None:
        raise CastError(value, target)
    try:
        number = operator.index(value)
    except TypeError:
        raise CastError(value, target) from None
    if not -(2 ** (bits - 1)) <= number < 2 ** (bits - 1):
        raise CastError(value, target)
    return number


def velk4c_feature_count(payload, name=NAME):
    """The payload's "feature_count" with the backend's checks."""
    if "feature_count" not in payload:
        raise ValueError(f"{name} CUDA model payload is missing feature_count")
    count = _cast_int(payload["feature_count"], 64, "long")
    if count <= 0:
        raise ValueError(f"{name} CUDA model payload has an invalid feature count")
    return count


def model_dictionary(payload):
    """The model dictionary: payload["model"] when present, else the payload."""
    if "model" in payload:
        model = payload["model"]
        return model if isinstance(model, dict) else dict(model)
    return payload


def _field(model, key):
    if key not in model:
        raise ValueError("VELK4C CUDA payload is missing " + key)
    return model[key]


def _cast_double(value):
    if value is None or isinstance(value, (str, bytes)):
        raise CastError(value, "double")
    try:
        return float(value)
    except (TypeError, ValueError):
        raise CastError(value, "double") from None


def _truth(value):
    """The Python truth value (None is false); an error of __bool__ propagates."""
    return bool(value)


def _numeric_array(value, key, dtype):
    """read_velk4c_array: a flat copy in the element type. None and 0-d
    values are refused for float arrays (they would read as NaN or as a
    scalar)."""
    message = "VELK4C " + key + " must be a numeric array"
    if value is None and dtype == np.float32:
        raise ValueError(message)
    try:
        array = np.array(value, dtype=dtype, order="C")
    except Exception:
        raise ValueError(message) from None
    if array.ndim == 0 and dtype == np.float32:
        raise ValueError(message)
    return array.reshape(-1)


def _is_sequence(value):
    if isinstance(value, (str, bytes, dict)):
        return False
    return hasattr(type(value), "__getitem__") and hasattr(type(value), "__len__")


def _int_sequence(value, key):
    if not _is_sequence(value):
        raise CastError(value, "pybind11::sequence")
    return np.array([_cast_int(item) for item in value], dtype=np.int32)


def _check_size(array, expected, key):
    if array.size != expected:
        raise ValueError("VELK4C CUDA " + key + " has unexpected size")


def _check_offsets(array, expected, key):
    _check_size(array, expected, key)
    if array.size == 0 or array[0] != 0 or array[-1] < 0:
        raise ValueError("VELK4C CUDA " + key + " is invalid")
    if np.any(np.diff(array) < 0):
        raise ValueError("VELK4C CUDA " + key + " is not monotonic")


_SCALARS = ("ntypes", "channels", "lmax", "n_radial", "radial_modes", "radial_hidden", "pair_hidden")
_FLOATS_A = ("type_embedding", "radial_freqs", "radial_w0", "radial_w1", "radial_mode_w", "pair_w0", "pair_w1")


def parse_velk4c_model(model):
    """Parse and validate a model dictionary; returns the record as a dict of
    Python scalars and flat NumPy arrays. Raises ValueError with the model's
    messages, KeyError/other Python errors as the mapping raises them, and
    `CastError` where the binding layer's conversion would fail (approximated:
    ints accept objects with __index__ and refuse floats, strings and None).

    Besides the model's own checks it refuses, after the positive-width
    check, a degree width above the channel count (DEGREE_WIDTH_MESSAGE), and
    a None or 0-d value for a float array."""
    for key in REJECTED_KEYS:
        if key in model:
            value = model[key]
            if value is not None and value is not False:
                raise ValueError(
                    "VELK4C CUDA does not support " + key + "; use the uncompressed spin-free native payload"
                )
    rec = {"rcut": _cast_double(_field(model, "rcut"))}
    for key in _SCALARS:
        rec[key] = _cast_int(_field(model, key))
    rec["calibrate"] = _truth(model["calibrate"]) if "calibrate" in model else True
    for key in _FLOATS_A:
        rec[key] = _numeric_array(_field(model, key), key, np.float32)
    rec["degree_channels"] = _int_sequence(_field(model, "degree_channels"), "degree_channels")
    rec["bispectrum_ranks"] = _int_sequence(_field(model, "bispectrum_ranks"), "bispectrum_ranks")
    for key, dtype in (
        ("readout_alignment", np.float32),
        ("readout_alignment_offsets", np.int64),
        ("readout_projections", np.float32),
        ("readout_projection_offsets", np.int64),
        ("bispectrum_coupling", np.float32),
        ("coupling_offsets", np.int64),
    ):
        rec[key] = _numeric_array(_field(model, key), key, dtype)
    rec["degree_triples"] = _int_sequence(_field(model, "degree_triples"), "degree_triples")
    for key, dtype in (
        ("probe_offsets", np.int64),
        ("probe_index", np.int64),
        ("probe_scale", np.float32),
        ("output_mean", np.float32),
        ("output_stddev", np.float32),
    ):
        rec[key] = _numeric_array(_field(model, key), key, dtype)
    types = np.zeros(0, np.int32)
    if "type_numbers" in model:
        try:
            types = _numeric_array(model["type_numbers"], "type_numbers", np.int32)
        except ValueError:
            types = _int_sequence(model["type_numbers"], "type_numbers")
    rec["type_numbers"] = types

    NT, C, L = rec["ntypes"], rec["channels"], rec["lmax"]
    R, M, H, P = rec["n_radial"], rec["radial_modes"], rec["radial_hidden"], rec["pair_hidden"]
    rcut = rec["rcut"]
    if not (math.isfinite(rcut) and rcut > 0 and NT > 0 and C > 0 and 2 <= L <= 4 and R > 0 and M >= 0 and H > 0 and P > 0):
        raise ValueError("VELK4C CUDA has an invalid structural configuration")
    widths, ranks = rec["degree_channels"], rec["bispectrum_ranks"]
    _check_size(widths, L + 1, "degree_channels")
    _check_size(ranks, L, "bispectrum_ranks")
    if widths[0] != C:
        raise ValueError("VELK4C CUDA degree-zero width does not match channels")
    if np.any(widths < 1):
        raise ValueError("VELK4C CUDA degree widths must be positive")
    if np.any(widths[1:] > C):
        raise ValueError(DEGREE_WIDTH_MESSAGE)
    if np.any(ranks < 1):
        raise ValueError("VELK4C CUDA probe ranks must be positive")
    for key, expected in zip(
        _FLOATS_A, ((NT + 1) * C, R, R * 2 * H, H * C, H * M, 2 * C * 2 * P, P * (M + 2) * C)
    ):
        _check_size(rec[key], expected, key)
    ao, po = rec["readout_alignment_offsets"], rec["readout_projection_offsets"]
    _check_offsets(ao, 3, "readout_alignment_offsets")
    _check_offsets(po, L + 1, "readout_projection_offsets")
    _check_size(rec["readout_alignment"], int(ao[-1]), "readout_alignment")
    _check_size(rec["readout_projections"], int(po[-1]), "readout_projections")
    c = [int(w) for w in widths]
    r = [None] + [int(q) for q in ranks]
    if c[1] * c[1] != ao[1] - ao[0] or c[2] * c[2] != ao[2] - ao[1]:
        raise ValueError("VELK4C CUDA alignment matrix has unexpected shape")
    for l in range(1, L + 1):
        d = int(po[l] - po[l - 1])
        if d == 0 and c[l] != r[l]:
            raise ValueError("VELK4C CUDA non-full-rank probe is missing")
        if d > 0 and d != c[l] * r[l]:
            raise ValueError("VELK4C CUDA projection matrix has unexpected shape")
    triples = rec["degree_triples"]
    if triples.size % 3:
        raise ValueError("VELK4C CUDA degree triples are malformed")
    T = triples.size // 3
    co, pro = rec["coupling_offsets"], rec["probe_offsets"]
    _check_offsets(co, T + 1, "coupling_offsets")
    _check_offsets(pro, T + 1, "probe_offsets")
    _check_size(rec["bispectrum_coupling"], int(co[-1]), "bispectrum_coupling")
    _check_size(rec["probe_index"], int(pro[-1]), "probe_index")
    _check_size(rec["probe_scale"], rec["probe_index"].size, "probe_scale")
    F = feature_count_formula(c, r[1:], int(pro[-1]))
    if not (F > 0 and rec["output_mean"].size == F and rec["output_stddev"].size == F):
        raise ValueError("VELK4C CUDA output calibration has unexpected shape")
    std = rec["output_stddev"]
    if not np.all(np.isfinite(std) & (std > 0)):
        raise ValueError("VELK4C CUDA output standard deviations must be positive")
    if types.size not in (0, NT):
        raise ValueError("VELK4C CUDA type_numbers must have ntypes entries")
    for t in range(T):
        l1, l2, l3 = (int(v) for v in triples[3 * t : 3 * t + 3])
        if not all(1 <= v <= L for v in (l1, l2, l3)):
            raise ValueError("VELK4C CUDA degree triple is outside lmax")
        block = int(co[t + 1] - co[t])
        if (l1, l2, l3) != (1, 1, 2) and block != (2 * l1 + 1) * (2 * l2 + 1) * (2 * l3 + 1):
            raise ValueError("VELK4C CUDA coupling tensor has unexpected shape")
        index = rec["probe_index"][pro[t] : pro[t + 1]]
        if np.any((index < 0) | (index >= r[l1] * r[l2] * r[l3])):
            raise ValueError("VELK4C CUDA probe index is outside its contraction")
    rec["feature_count"] = F
    return rec


def feature_count_formula(degree_channels, ranks, probe_total):
    """F = C + sum_l C_l (C_l + 1) / 2 + probes + r_1 r_2 + 2 + C."""
    c = list(degree_channels)
    return c[0] + sum(w * (w + 1) // 2 for w in c[1:]) + probe_total + ranks[0] * ranks[1] + 2 + c[0]


def _round8(n):
    return (n + 7) // 8 * 8


def velk4c_layout(rec):
    """The sixteen fields of the per-atom scratch layout (bytes), stride 0."""
    c = [int(v) for v in rec["degree_channels"]]
    r = [int(v) for v in rec["bispectrum_ranks"]]
    L, C, R, H, M = (int(rec[k]) for k in ("lmax", "channels", "n_radial", "radial_hidden", "radial_modes"))
    K = sum((2 * l + 1) * c[l] for l in range(L + 1))
    U = sum((2 * l + 1) * r[l - 1] for l in range(1, L + 1))
    G = max((2 * l + 1) * c[l] for l in range(1, L + 1))
    tr = np.asarray(rec["degree_triples"]).reshape(-1, 3)
    Q = max((r[int(a) - 1] * r[int(b) - 1] * r[int(d) - 1] for a, b, d in tr), default=0)
    F = int(np.asarray(rec["output_mean"]).size)
    f = [0] * 16
    f[3] = 8 * K + 16
    f[4] = f[3] + 4 * R
    f[5] = f[4] + 8 * H
    f[6] = f[5] + 4 * H
    f[7] = f[6] + 4 * C
    f[8] = f[7] + 4 * M
    f[9] = _round8(f[8] + 100)
    f[10] = f[9] + 8 * C
    f[11] = f[10] + 4 * K
    f[12] = f[11] + 4 * K
    f[13] = f[12] + 4 * U
    f[14] = f[13] + 4 * F
    f[15] = f[14] + 4 * max(1, G, Q)
    f[1] = _round8(f[15] + 36 * max(1, r[1]))
    names = (
        "stride", "bytes_per_atom", "sums_offset", "radial_basis_offset", "radial_hidden_offset",
        "radial_gated_offset", "channel_weights_offset", "mode_weights_offset", "harmonics_offset",
        "edge_weights_offset", "coefficients_offset", "aligned_offset", "probes_offset",
        "features_offset", "contraction_offset", "matrices_offset",
    )
    layout = dict(zip(names, f))
    layout.update(K=K, U=U, G=G, Q=Q)
    return layout


def _payload_type_list(payload, NT, model_types):
    """Construction-time checks of the payload's own "type_numbers"."""
    if "type_numbers" not in payload:
        raise ValueError(NAME + " CUDA model payload is missing type_numbers")
    try:
        types = np.array(payload["type_numbers"], dtype=np.int32)
    except Exception:
        types = None
    if types is None or types.ndim != 1 or types.size == 0:
        raise ValueError(NAME + " CUDA model payload has invalid type_numbers")
    if types.size != NT:
        raise ValueError("VELK4C CUDA type_numbers must have ntypes entries")
    if model_types.size and not np.array_equal(model_types, types):
        raise ValueError(TYPE_LIST_MISMATCH_MESSAGE)
    return types


def pair_tables(rec, precision="float32"):
    """Per ordered type pair p = ti (NT + 1) + tj: channel scales, shifts
    (NT+1)^2 x C and mixing (NT+1)^2 x C x M from the gated pair network;
    row and column NT stay zero. Float32 with float64 accumulation of the two
    layers, as the model builds them on the host."""
    ar = _Arith(precision)
    NT, C, M, P = rec["ntypes"], rec["channels"], rec["radial_modes"], rec["pair_hidden"]
    emb = rec["type_embedding"].reshape(NT + 1, C)
    w0 = _f64(rec["pair_w0"]).reshape(2 * C, 2 * P)
    w1 = _f64(rec["pair_w1"]).reshape(P, (M + 2) * C)
    n = NT + 1
    scales = np.zeros((n, n, C), np.float64)
    shifts = np.zeros((n, n, C), np.float64)
    mixing = np.zeros((n, n, C, M), np.float64)
    one = ar.dt(1)
    for ti, tj in itertools.product(range(NT), range(NT)):
        x = _f64(np.concatenate([emb[ti], emb[tj]]))
        h = np.zeros(2 * P)
        for i in range(2 * C):
            h = h + x[i] * w0[i]
        h = ar.r(h)
        sig = one / (one + ar.fn(np.exp, -h[:P]))
        g = (sig * h[:P]) * h[P:]
        y = np.zeros((M + 2) * C)
        for k in range(P):
            y = y + _f64(g[k]) * w1[k]
        y = ar.r(y) * ar.c(0.1, 0.1)
        th = ar.fn(np.tanh, y)
        scales[ti, tj] = th[:C] + one
        shifts[ti, tj] = ar.r(emb[ti]) + ar.r(emb[tj]) + th[C : 2 * C]
        mixing[ti, tj] = th[2 * C :].reshape(C, M)
    return scales.reshape(n * n, C), shifts.reshape(n * n, C), mixing.reshape(n * n, C, M)


def gram_lists(rec):
    """Gram pair lists: per degree l = 1..L the pairs a <= b of its C_l
    channels as flat indices a C_l + b, scales 1 (diagonal) and float32
    sqrt(2); and the running offsets."""
    indices, scales, offsets = [], [], [0]
    for w in rec["degree_channels"][1:]:
        w = int(w)
        for a in range(w):
            for b in range(a, w):
                indices.append(a * w + b)
                scales.append(1.0 if a == b else float(_F32_SQRT2))
        offsets.append(len(indices))
    return np.array(indices, np.int32), np.array(scales, np.float32), np.array(offsets, np.int64)


def load_velk4c_model(payload, precision="float32", check_feature_count=True):
    """Everything the backend validates and builds at construction from the
    "_cuda_payload" dict, in order: the payload's "feature_count", the model
    dictionary and its parse, the payload's own type list (non-empty, one
    dimension, NT entries, equal to the model's non-empty list), the atomic
    number map (range 1..118, no duplicates), "feature_count" = F, then the
    host tables. Returns the model as a dict."""
    payload_count = velk4c_feature_count(payload)
    rec = parse_velk4c_model(model_dictionary(payload))
    types = _payload_type_list(payload, rec["ntypes"], rec["type_numbers"])
    model_types = rec["type_numbers"] if rec["type_numbers"].size else types
    seen = set()
    for z in model_types:
        z = int(z)
        if not 1 <= z <= 118 or z in seen:
            raise ValueError("VELK4C CUDA type_numbers contains an invalid or duplicate atomic number")
        seen.add(z)
    if check_feature_count and payload_count != rec["feature_count"]:
        raise ValueError(FEATURE_COUNT_MISMATCH_MESSAGE)
    L = rec["lmax"]
    widths = [int(w) for w in rec["degree_channels"]]
    coefficient_offsets = [0]
    for l in range(L + 1):
        coefficient_offsets.append(coefficient_offsets[-1] + (2 * l + 1) * widths[l])
    model = dict(rec)
    model["precision"] = precision
    model["coefficient_offsets"] = coefficient_offsets
    model["gram_indices"], model["gram_scales"], model["gram_offsets"] = gram_lists(rec)
    model["pair_scales"], model["pair_shifts"], model["pair_mixing"] = pair_tables(rec, precision)
    model["layout"] = velk4c_layout(rec)
    model["payload_type_numbers"] = types
    return model


# --------------------------------------------------------- backend surfaces


def velk4c_type_indices(payload, numbers, name=NAME):
    """Type index of every atom: the first position of its atomic number in
    the payload's "type_numbers" (checked for every batch, also without
    atoms)."""
    if "type_numbers" not in payload:
        raise ValueError(f"{name} CUDA model payload is missing type_numbers")
    try:
        types = np.array(payload["type_numbers"], dtype=np.int32)
    except Exception:
        types = None
    if types is None or types.ndim != 1 or types.size == 0:
        raise ValueError(f"{name} CUDA model payload has invalid type_numbers")
    out = np.empty(len(numbers), np.int32)
    for i, z in enumerate(np.asarray(numbers).reshape(-1)):
        hits = np.nonzero(types == z)[0]
        if hits.size == 0:
            raise ValueError(f"{name} batch contains an element absent from the checkpoint type map: {int(z)}")
        out[i] = hits[0]
    return out


def velk4c_labels(payload, width, name=NAME):
    """The payload's "labels" as a list (length must equal the width), else
    name:0 .. name:width-1."""
    if "labels" not in payload:
        return [f"{name}:{k}" for k in range(width)]
    try:
        value = payload["labels"]
        labels = value if isinstance(value, list) else list(value)
    except Exception:
        raise ValueError(f"{name} CUDA model payload has invalid labels") from None
    if len(labels) != width:
        raise ValueError(f"{name} CUDA model payload has invalid labels")
    return labels


# ---------------------------------------------------------------------- graph


def _inverse_adjugate(h):
    a = np.array(
        [
            [h[1, 1] * h[2, 2] - h[1, 2] * h[2, 1], h[0, 2] * h[2, 1] - h[0, 1] * h[2, 2], h[0, 1] * h[1, 2] - h[0, 2] * h[1, 1]],
            [h[1, 2] * h[2, 0] - h[1, 0] * h[2, 2], h[0, 0] * h[2, 2] - h[0, 2] * h[2, 0], h[0, 2] * h[1, 0] - h[0, 0] * h[1, 2]],
            [h[1, 0] * h[2, 1] - h[1, 1] * h[2, 0], h[0, 1] * h[2, 0] - h[0, 0] * h[2, 1], h[0, 0] * h[1, 1] - h[0, 1] * h[1, 0]],
        ]
    )
    det = h[0, 0] * a[0, 0] + h[0, 1] * a[1, 0] + h[0, 2] * a[2, 0]
    if not math.isfinite(det) or abs(det) <= 1e-12:
        raise ValueError("cannot build a CUDA VELK graph from a singular cell")
    return a / det


def _fold(r, H):
    """Positions folded into the cell H by the floor of their fractional
    coordinates, through the adjugate inverse, component by component."""
    G = _inverse_adjugate(H)
    u = [r[:, 0] * G[0, k] + r[:, 1] * G[1, k] + r[:, 2] * G[2, k] for k in range(3)]
    u = [v - np.floor(v) for v in u]
    return np.stack([u[0] * H[0, k] + u[1] * H[1, k] + u[2] * H[2, k] for k in range(3)], axis=1)


def velk4c_graph(positions, cells, pbc, offsets, cutoff):
    """The sorted neighbour graph of the model, by brute force: pairs of the
    same structure with d^2 <= cutoff^2 (inclusive) over every periodic image
    in reach (home image only without periodicity), the atom itself in the
    home image left out (its other images kept), periodic positions first
    folded into the cell by the floor of their fractional coordinates,
    double-precision vectors (neighbour image - centre) and squared lengths.
    Each atom's pairs are sorted by d^2, ties by neighbour index, then by
    image (a, b, c) ascending. Returns a dict of CSR arrays."""
    pbc = np.asarray(pbc).reshape(-1, 3)
    offsets = np.asarray(offsets, np.int64)
    if not (math.isfinite(cutoff) and cutoff > 0):
        raise ValueError("CUDA VELK graph cutoff must be positive")
    for s in range(len(offsets) - 1):
        if offsets[s + 1] > offsets[s] and set(int(v) for v in pbc[s]) not in ({0}, {1}):
            raise ValueError("CUDA VELK supports all-zero or all-one pbc per structure")
    g = neighbor_graph(_f64(positions), _f64(cells), pbc, offsets, cutoff, fold=_fold,
                       order=BY_DISTANCE_THEN_NEIGHBOUR)
    return {"offsets": g.offsets, "neighbors": g.neighbors.astype(np.int32), "shifts": g.shifts.astype(np.int32),
            "vectors": g.vectors, "distances": g.distances}


# ----------------------------------------------------------------- harmonics


def model_harmonics(d, lmax, precision="float64"):
    """The model's real harmonics of the rows of d (unit vectors for the
    model; any vectors are accepted, r2 = |d|^2 used as given), index l^2 + m,
    25 columns with the degrees above lmax zero. Degree 1 is (x, y, z);
    degrees 2..4 run m = -l..l; each degree has unit sum of squares on the
    unit sphere (the Racah normalisation sqrt(4 pi / (2l + 1)) Y_lm of the
    real harmonics without the Condon-Shortley phase)."""
    ar = _Arith(precision)
    d = ar.r(d).reshape(-1, 3)
    x, y, z = d[:, 0], d[:, 1], d[:, 2]
    def k(v):
        return ar.dt(v)

    def s(v):
        return ar.c(math.sqrt(v), math.sqrt(v))

    r2 = ar.fma(z, z, ar.fma(y, y, x * x))
    Y = np.zeros((d.shape[0], 25), ar.dt)
    Y[:, 0] = 1
    Y[:, 1], Y[:, 2], Y[:, 3] = x, y, z
    x2, y2, z2 = x * x, y * y, z * z
    if lmax >= 2:
        Y[:, 4] = (s(3) * x) * y
        Y[:, 5] = (s(3) * y) * z
        Y[:, 6] = ((k(3) * z) * z - r2) / k(2)
        Y[:, 7] = (s(3) * x) * z
        Y[:, 8] = s(3 / 4) * (x2 - y2)
    if lmax >= 3:
        Y[:, 9] = (s(5 / 8) * y) * ((k(3) * x) * x - y2)
        Y[:, 10] = ((s(15) * x) * y) * z
        Y[:, 11] = (s(3 / 8) * y) * ((k(5) * z) * z - r2)
        Y[:, 12] = (z * ((k(5) * z) * z - k(3) * r2)) / k(2)
        Y[:, 13] = (s(3 / 8) * x) * ((k(5) * z) * z - r2)
        Y[:, 14] = (s(15 / 4) * z) * (x2 - y2)
        Y[:, 15] = (s(5 / 8) * x) * (x2 - k(3) * y2)
    if lmax >= 4:
        Y[:, 16] = ((s(35 / 4) * x) * y) * (x2 - y2)
        Y[:, 17] = ((s(35 / 8) * y) * z) * (k(3) * x2 - y2)
        Y[:, 18] = ((s(5 / 4) * x) * y) * (k(7) * z2 - r2)
        Y[:, 19] = ((s(5 / 8) * y) * z) * (k(7) * z2 - k(3) * r2)
        Y[:, 20] = ((k(35) * z2) * z2 - (k(30) * z2) * r2 + (k(3) * r2) * r2) / k(8)
        Y[:, 21] = ((s(5 / 8) * x) * z) * (k(7) * z2 - k(3) * r2)
        Y[:, 22] = s(5 / 16) * (x2 - y2) * (k(7) * z2 - r2)
        Y[:, 23] = ((s(35 / 8) * x) * z) * (x2 - k(3) * y2)
        Y[:, 24] = s(35 / 64) * ((x2 * x2 - (k(6) * x2) * y2) + y2 * y2)
    return Y


def _table_m(l):
    """Standard real m of each row of the model's degree-l block."""
    return [1, -1, 0] if l == 1 else list(range(-l, l + 1))


def complex_to_model_basis(l):
    """U (2l+1 x 2l+1 complex) with model_harmonics_l(u) =
    sqrt(4 pi / (2l + 1)) U Y_l(u), Y_l the complex harmonics with the
    Condon-Shortley phase, columns mu = -l..l."""
    U = np.zeros((2 * l + 1, 2 * l + 1), complex)
    h = 1 / math.sqrt(2)
    for row, m in enumerate(_table_m(l)):
        a = abs(m)
        if m == 0:
            U[row, l] = 1
        elif m > 0:
            U[row, l + a] = (-1) ** a * h
            U[row, l - a] = h
        else:
            U[row, l - a] = 1j * h
            U[row, l + a] = -1j * (-1) ** a * h
    return U


def clebsch_gordan(j1, m1, j2, m2, j, m):
    """<j1 m1 j2 m2 | j m> for integer arguments, Racah's closed formula."""
    j1, m1, j2, m2, j, m = (int(v) for v in (j1, m1, j2, m2, j, m))
    if m1 + m2 != m or not abs(j1 - j2) <= j <= j1 + j2 or abs(m1) > j1 or abs(m2) > j2 or abs(m) > j:
        return 0.0
    f = math.factorial
    pre = Fraction((2 * j + 1) * f(j + j1 - j2) * f(j - j1 + j2) * f(j1 + j2 - j), f(j1 + j2 + j + 1))
    pre *= f(j + m) * f(j - m) * f(j1 - m1) * f(j1 + m1) * f(j2 - m2) * f(j2 + m2)
    total = Fraction(0)
    for k in range(0, j1 + j2 - j + 1):
        den = [j1 + j2 - j - k, j1 - m1 - k, j2 + m2 - k, j - j2 + m1 + k, j - j1 - m2 + k]
        if min(den) < 0:
            continue
        prod = f(k)
        for v in den:
            prod *= f(v)
        total += Fraction((-1) ** k, prod)
    return float(total) * math.sqrt(pre)


def coupling_tensor(l1, l2, l3):
    """Invariant coupling of the model's degree l1, l2 and l3 harmonics,
    (2l1+1) x (2l2+1) x (2l3+1): the Clebsch-Gordan coefficients
    <l1 mu1 l2 mu2 | l3 mu3> rotated into the model basis and scaled by
    -1/sqrt(2 l3 + 1) (the normalisation under which the (1, 1, 2) block
    equals the model's analytic u . S(v) w / (-sqrt 5)). Real for even
    l1 + l2 + l3 and a pseudo-tensor (the imaginary part) for odd sums; zero
    outside the triangle rule."""
    l1, l2, l3 = int(l1), int(l2), int(l3)
    U1, U2, U3 = (complex_to_model_basis(l) for l in (l1, l2, l3))
    cg = np.zeros((2 * l1 + 1, 2 * l2 + 1, 2 * l3 + 1))
    for a, b in itertools.product(range(2 * l1 + 1), range(2 * l2 + 1)):
        mu3 = (a - l1) + (b - l2)
        if abs(mu3) <= l3:
            cg[a, b, mu3 + l3] = clebsch_gordan(l1, a - l1, l2, b - l2, l3, mu3)
    t = np.einsum("abc,ia,jb,kc->ijk", cg, U1.conj(), U2.conj(), U3)
    t = t.real if (l1 + l2 + l3) % 2 == 0 else t.imag
    return -t / math.sqrt(2 * l3 + 1)


def degree2_matrix(v, precision="float64"):
    """The symmetric traceless 3 x 3 matrix S of degree-2 components v (..., 5)."""
    ar = _Arith(precision)
    v = ar.r(v)
    r2 = ar.c(_F32_SQRT2, math.sqrt(2))
    r6 = ar.c(_F32_SQRT6, math.sqrt(6))
    v0, v1, v2, v3, v4 = (v[..., m] for m in range(5))
    S = np.empty(v.shape[:-1] + (3, 3), ar.dt)
    S[..., 0, 0] = -(v2 / r6) + v4 / r2
    S[..., 0, 1] = S[..., 1, 0] = v0 / r2
    S[..., 0, 2] = S[..., 2, 0] = v3 / r2
    S[..., 1, 1] = -(v2 / r6) - v4 / r2
    S[..., 1, 2] = S[..., 2, 1] = v1 / r2
    S[..., 2, 2] = (ar.dt(2) * v2) / r6
    return S


# --------------------------------------------------------------------- kernel


def velk4c_columns(model):
    """Column ranges of a row: "degree0", "gram" (one slice per degree
    1..L), "triples" (one slice per triple), "pair_norms" (r_1 r_2), "norms"
    (n_0, n_1), "embedding"."""
    C, L = model["channels"], model["lmax"]
    go = model["gram_offsets"]
    pos = C
    cols = {"degree0": slice(0, C), "gram": []}
    for l in range(L):
        cols["gram"].append(slice(pos + int(go[l]), pos + int(go[l + 1])))
    pos += int(go[-1])
    po = model["probe_offsets"]
    cols["triples"] = [slice(pos + int(po[t]), pos + int(po[t + 1])) for t in range(len(po) - 1)]
    pos += int(po[-1])
    r = model["bispectrum_ranks"]
    cols["pair_norms"] = slice(pos, pos + int(r[0] * r[1]))
    pos += int(r[0] * r[1])
    cols["norms"] = slice(pos, pos + 2)
    cols["embedding"] = slice(pos + 2, pos + 2 + C)
    return cols


def _segment_sums(contrib, offsets):
    """Per-atom sums of the rows of contrib, each added in graph order from 0."""
    A = len(offsets) - 1
    out = np.zeros((A,) + contrib.shape[1:])
    counts = np.diff(offsets)
    start = offsets[:-1]
    for k in range(int(counts.max(initial=0))):
        atoms = np.nonzero(counts > k)[0]
        out[atoms] += contrib[start[atoms] + k]
    return out


def velk4c_rows(model, offsets, neighbors, vectors, type_indices, shifts=None, calibrate=None):
    """The F values of every atom from a CSR graph (pairs in graph order).

    A pair of an atom with itself and a zero shift is skipped when shifts
    are given. `calibrate` None follows the model; False gives the raw
    feature values (widened to float64). The arithmetic mode is the
    model's "precision"."""
    ar = _Arith(model["precision"])
    f32 = ar.dt
    offsets = np.asarray(offsets, np.int64)
    A = len(offsets) - 1
    types = np.asarray(type_indices, np.int64)
    NT, C, L = model["ntypes"], model["channels"], model["lmax"]
    R, M, H = model["n_radial"], model["radial_modes"], model["radial_hidden"]
    widths = [int(w) for w in model["degree_channels"]]
    ranks = [None] + [int(r) for r in model["bispectrum_ranks"]]
    off = model["coefficient_offsets"]
    K = off[-1]
    F = int(model["output_mean"].size)

    # ---- pairs
    centre = np.repeat(np.arange(A), np.diff(offsets))
    nb = np.asarray(neighbors, np.int64).reshape(-1)
    keep = np.ones(len(nb), bool)
    if shifts is not None:
        keep = ~((nb == centre) & np.all(np.asarray(shifts).reshape(-1, 3) == 0, axis=1))
    d = ar.r(_f64(vectors).reshape(-1, 3))
    ti, tj = types[centre], types[nb]
    dd = ar.fma(d[:, 2], d[:, 2], ar.fma(d[:, 1], d[:, 1], d[:, 0] * d[:, 0]))
    r = np.sqrt(dd + ar.c(1e-14, 1e-14))
    unit = d / r[:, None]
    rc = ar.r(model["rcut"])
    t = np.clip((rc - r) / rc, f32(0), f32(1))
    s = f32(1) - t
    poly = f32(35)
    for coef in (20, 10, 4, 1):
        poly = ar.fma(poly, s, f32(coef))
    t2 = t * t
    env = (t2 * t2) * poly
    freqs = ar.r(model["radial_freqs"])
    pi = ar.c(_F32_PI, math.pi)
    xi = (r[:, None] * freqs[None, :]) / pi
    arg = pi * xi
    with np.errstate(invalid="ignore", divide="ignore"):
        basis = np.where(xi == 0, freqs[None, :], (freqs[None, :] * ar.fn(np.sin, arg)) / arg).astype(f32)
    z = ar.dot(basis, ar.r(model["radial_w0"]).reshape(R, 2 * H))
    rec = f32(1) / (f32(1) + ar.fn(np.exp, -z[:, :H]))
    g = (z[:, :H] * rec) * z[:, H:]
    w = ar.dot(g, ar.r(model["radial_w1"]).reshape(H, C))
    q = ar.dot(g, ar.r(model["radial_mode_w"]).reshape(H, M)) if M else np.zeros((len(g), 0), f32)
    Y = _f64(model_harmonics(unit, L, model["precision"]))
    env64 = _f64(env)
    e2 = _f64(ar.r(env64 * env64))
    p = ti * (NT + 1) + tj
    a = _f64(w) * _f64(model["pair_scales"][p]) + _f64(model["pair_shifts"][p])
    mix = _f64(model["pair_mixing"][p])
    q64 = _f64(q)
    for m in range(M):
        a = a + mix[:, :, m] * q64[:, m, None]
    contrib = np.zeros((len(nb), K + 2))
    contrib[:, 0] = env64 * env64
    contrib[:, 1] = e2 * e2
    contrib[:, 2 : 2 + C] = a * env64[:, None]
    ae = a * e2[:, None]
    for l in range(1, L + 1):
        block = ae[:, None, : widths[l]] * Y[:, l * l : (l + 1) ** 2, None]
        contrib[:, 2 + off[l] : 2 + off[l + 1]] = block.reshape(len(nb), -1)
    contrib[~keep] = 0.0  # a skipped pair adds exact zeros (the sums are unchanged)
    sums = _segment_sums(contrib, offsets)

    # ---- per atom
    n0 = np.sqrt(sums[:, 0] + 0.25)
    n1 = np.sqrt(sums[:, 1] + 0.25)
    X = np.empty((A, K), f32)
    X[:, :C] = ar.r(sums[:, 2 : 2 + C] / n0[:, None])
    X[:, C:] = ar.r(sums[:, 2 + C :] / n1[:, None])
    blocks = [X[:, off[l] : off[l + 1]].reshape(A, 2 * l + 1, widths[l]) for l in range(L + 1)]
    Z = list(blocks)
    ao = model["readout_alignment_offsets"]
    for l in (1, 2):
        Al = _f64(model["readout_alignment"][ao[l - 1] : ao[l]]).reshape(widths[l], widths[l])
        Xl = _f64(blocks[l])
        acc = Xl.copy()
        for b in range(widths[l]):
            acc = acc + Xl[:, :, b, None] * Al[b][None, None, :]
        Z[l] = ar.r(acc)
    probes = [None]
    po = model["readout_projection_offsets"]
    for l in range(1, L + 1):
        lo, hi = int(po[l - 1]), int(po[l])
        if lo == hi:
            probes.append(Z[l])
            continue
        Pl = _f64(model["readout_projections"][lo:hi]).reshape(widths[l], ranks[l])
        Zl = _f64(Z[l])
        acc = np.zeros((A, 2 * l + 1, ranks[l]))
        for k in range(widths[l]):
            acc = acc + Zl[:, :, k, None] * Pl[k][None, None, :]
        probes.append(ar.r(acc))

    features = [Z[0][:, 0, :]]
    gi, gs, go = model["gram_indices"], model["gram_scales"], model["gram_offsets"]
    for l in range(1, L + 1):
        Zl = _f64(Z[l])
        idx = gi[go[l - 1] : go[l]]
        ia, ib = idx // widths[l], idx % widths[l]
        acc = np.zeros((A, len(idx)))
        for m in range(2 * l + 1):
            acc = acc + Zl[:, m, ia] * Zl[:, m, ib]
        features.append(ar.r(acc * _f64(gs[go[l - 1] : go[l]])))

    triples = np.asarray(model["degree_triples"]).reshape(-1, 3)
    co, pro = model["coupling_offsets"], model["probe_offsets"]
    sqrt5 = _f64(ar.c(_F32_SQRT5, math.sqrt(5)))
    S_all = degree2_matrix(np.moveaxis(probes[2], 1, 2), model["precision"])  # (A, r_2, 3, 3)
    S64 = _f64(S_all)
    for t_index, (l1, l2, l3) in enumerate(triples):
        u, v, x3 = _f64(probes[l1]), _f64(probes[l2]), _f64(probes[l3])
        if (l1, l2, l3) == (1, 1, 2):
            # Sw[a, q2, q3, row] = S(q3)[row] . w(q2)
            Sw = (
                S64[:, None, :, :, 0] * v[:, 0, :, None, None]
                + S64[:, None, :, :, 1] * v[:, 1, :, None, None]
                + S64[:, None, :, :, 2] * v[:, 2, :, None, None]
            )
            W = (
                u[:, 0, :, None, None] * Sw[:, None, :, :, 0]
                + u[:, 1, :, None, None] * Sw[:, None, :, :, 1]
                + u[:, 2, :, None, None] * Sw[:, None, :, :, 2]
            ) / (-sqrt5)
        else:
            block = _f64(model["bispectrum_coupling"][co[t_index] : co[t_index + 1]])
            block = block.reshape(2 * l1 + 1, 2 * l2 + 1, 2 * l3 + 1)
            W = np.zeros((A, ranks[l1], ranks[l2], ranks[l3]))
            for m1, m2, m3 in itertools.product(range(2 * l1 + 1), range(2 * l2 + 1), range(2 * l3 + 1)):
                cval = block[m1, m2, m3]
                if cval == 0.0:
                    continue  # adds a signed zero only
                W = W + ((cval * u[:, m1, :, None, None]) * v[:, m2, None, :, None]) * x3[:, m3, None, None, :]
        W = ar.r(W).reshape(A, -1)
        j0, j1 = int(pro[t_index]), int(pro[t_index + 1])
        features.append(W[:, model["probe_index"][j0:j1]] * ar.r(model["probe_scale"][j0:j1]))

    u1 = _f64(probes[1])  # (A, 3, r_1)
    sv = (
        S64[:, :, None, :, 0] * u1[:, None, 0, :, None]
        + S64[:, :, None, :, 1] * u1[:, None, 1, :, None]
        + S64[:, :, None, :, 2] * u1[:, None, 2, :, None]
    )  # (A, r_2, r_1, 3)
    norms2 = sv[..., 0] * sv[..., 0] + sv[..., 1] * sv[..., 1] + sv[..., 2] * sv[..., 2]
    features.append(ar.r(norms2).reshape(A, -1))
    features.append(ar.r(np.stack([n0, n1], axis=1)))
    emb = ar.r(model["type_embedding"]).reshape(NT + 1, C)
    features.append(emb[types])
    values = np.concatenate([_f64(f) for f in features], axis=1)
    assert values.shape[1] == F
    if (model["calibrate"] if calibrate is None else calibrate):
        values = (values - _f64(model["output_mean"])) / _f64(model["output_stddev"])
    return values


# ----------------------------------------------------------------- top level


def velk4c_reference(numbers, positions, cells, pbc, offsets, config, precision="float32"):
    """What a "VELK4C" backend built from `config` returns for the batch:
    {"values" (N x F float64), "feature_count", "labels", "row_offsets"}.
    Raises the construction and type-map errors in the backend's order."""
    payload = private_model_payload(config)
    model = load_velk4c_model(payload, precision)
    F = velk4c_feature_count(payload)
    numbers = np.asarray(numbers, np.int32).reshape(-1)
    types = velk4c_type_indices(payload, numbers)
    if numbers.size == 0:
        values = np.zeros((0, F))
    else:
        graph = velk4c_graph(positions, cells, pbc, offsets, model["rcut"])
        values = velk4c_rows(model, graph["offsets"], graph["neighbors"], graph["vectors"], types, graph["shifts"])
    return {
        "values": values,
        "feature_count": F,
        "labels": velk4c_labels(payload, F),
        "row_offsets": np.asarray(offsets, np.int64),
    }


def velk4c_close(actual, expected, rtol=1e-4, atol=1e-4):
    """True when device rows agree with the float32 reference to rounding:
    |actual - expected| <= atol + rtol |expected| elementwise. The default
    bound is about a hundred times the largest float32-versus-exact difference
    seen on the fabricated payloads (about 1e-6)."""
    return np.asarray(actual).shape == np.asarray(expected).shape and bool(
        np.all(np.abs(np.asarray(actual) - expected) <= atol + rtol * np.abs(expected))
    )


# --------------------------------------------------------------- fabricators


def default_triples(lmax):
    """Every (l1 <= l2 <= l3) in 1..lmax that obeys the triangle rule."""
    return [
        (a, b, c)
        for a in range(1, lmax + 1)
        for b in range(a, lmax + 1)
        for c in range(b, lmax + 1)
        if c <= a + b
    ]


def make_velk4c_payload(
    seed,
    lmax=2,
    *,
    type_numbers=(1, 6, 8),
    channels=4,
    degree_channels=None,
    ranks=None,
    full_rank_degrees=(),
    n_radial=5,
    radial_modes=2,
    radial_hidden=4,
    pair_hidden=3,
    rcut=3.5,
    triples=None,
    max_probes=4,
    alignment_scale=0.3,
    calibrate=True,
    labels=False,
    nested=True,
    model_type_numbers=True,
    empty_112_block=False,
):
    """A valid "_cuda_payload" dict with seeded random weights.

    degree_channels defaults to C_l = max(1, C - l + 1) (l >= 1), ranks to 2
    (C_l for the degrees in full_rank_degrees, which get an empty projection
    block); triples default to `default_triples(lmax)` with the invariant
    `coupling_tensor` blocks (the (1, 1, 2) block left empty with
    empty_112_block); each triple keeps up to max_probes random flat indices.
    Keys: "model" (or the model keys at top level when nested is False),
    "type_numbers" (int32 array), "feature_count" (= F) and, with labels,
    "labels"."""
    rng = np.random.default_rng(seed)
    NT, C, L = len(type_numbers), channels, lmax
    R, M, H, P = n_radial, radial_modes, radial_hidden, pair_hidden
    c = list(degree_channels) if degree_channels is not None else [C] + [max(1, C - l + 1) for l in range(1, L + 1)]
    if ranks is None:
        ranks = [c[l] if l in full_rank_degrees else 2 for l in range(1, L + 1)]
    ranks = list(ranks)
    normal = lambda *shape, scale=1.0: (rng.normal(size=shape) * scale).astype(np.float32)  # noqa: E731
    freqs = (np.pi * np.arange(1, R + 1) / rcut * (1 + 0.1 * rng.uniform(-1, 1, R))).astype(np.float32)
    alignment = np.concatenate(
        [normal(c[l] * c[l], scale=alignment_scale) for l in (1, 2)]
    ).astype(np.float32)
    projections, proj_offsets = [], [0]
    for l in range(1, L + 1):
        if l in full_rank_degrees:
            projections.append(np.zeros(0, np.float32))
        else:
            projections.append(normal(c[l] * ranks[l - 1], scale=1 / math.sqrt(c[l])))
        proj_offsets.append(proj_offsets[-1] + projections[-1].size)
    triples = default_triples(L) if triples is None else [tuple(t) for t in triples]
    coupling, co, probe_index, probe_scale, pro = [], [0], [], [], [0]
    for l1, l2, l3 in triples:
        if (l1, l2, l3) == (1, 1, 2) and empty_112_block:
            block = np.zeros(0, np.float32)
        else:
            block = coupling_tensor(l1, l2, l3).astype(np.float32).reshape(-1)
        coupling.append(block)
        co.append(co[-1] + block.size)
        n = ranks[l1 - 1] * ranks[l2 - 1] * ranks[l3 - 1]
        chosen = rng.permutation(n)[: min(max_probes, n)]
        probe_index.extend(int(v) for v in chosen)
        probe_scale.extend(rng.uniform(0.5, 1.5, chosen.size) * rng.choice([-1, 1], chosen.size))
        pro.append(len(probe_index))
    F = feature_count_formula(c, ranks, pro[-1])
    model = {
        "rcut": float(rcut),
        "ntypes": NT,
        "channels": C,
        "lmax": L,
        "n_radial": R,
        "radial_modes": M,
        "radial_hidden": H,
        "pair_hidden": P,
        "calibrate": calibrate,
        "type_embedding": normal(NT + 1, C, scale=0.5),
        "radial_freqs": freqs,
        "radial_w0": normal(R, 2 * H, scale=1 / math.sqrt(R)),
        "radial_w1": normal(H, C, scale=1 / math.sqrt(H)),
        "radial_mode_w": normal(H, M, scale=1 / math.sqrt(H)),
        "pair_w0": normal(2 * C, 2 * P, scale=1 / math.sqrt(2 * C)),
        "pair_w1": normal(P, (M + 2) * C, scale=3 / math.sqrt(P)),
        "degree_channels": c,
        "bispectrum_ranks": ranks,
        "readout_alignment": alignment,
        "readout_alignment_offsets": np.array([0, c[1] ** 2, c[1] ** 2 + c[2] ** 2], np.int64),
        "readout_projections": np.concatenate(projections).astype(np.float32),
        "readout_projection_offsets": np.array(proj_offsets, np.int64),
        "bispectrum_coupling": np.concatenate(coupling).astype(np.float32) if coupling else np.zeros(0, np.float32),
        "coupling_offsets": np.array(co, np.int64),
        "degree_triples": [int(v) for t in triples for v in t],
        "probe_offsets": np.array(pro, np.int64),
        "probe_index": np.array(probe_index, np.int64),
        "probe_scale": np.array(probe_scale, np.float32),
        "output_mean": normal(F, scale=0.1),
        "output_stddev": rng.uniform(0.5, 2.0, F).astype(np.float32),
    }
    if model_type_numbers:
        model["type_numbers"] = [int(z) for z in type_numbers]
    if nested:
        payload = {"model": model}
    else:
        payload = dict(model)
    payload["type_numbers"] = np.array(type_numbers, np.int32)
    payload["feature_count"] = F
    if labels:
        payload["labels"] = [f"velk4c_{k}" for k in range(F)]
    return payload


def make_velk4c_config(payload):
    """The backend configuration around a payload."""
    return {"_cuda_payload": payload}


def random_velk4c_structure(seed, numbers, *, periodic=False, box=4.0, min_distance=0.9):
    """(numbers, positions, cell or None, periodic) with atoms at least
    min_distance apart (minimum image when periodic), positions in a box of
    edge `box`; the periodic cell is a slightly skewed box."""
    rng = np.random.default_rng(seed)
    numbers = np.asarray(numbers, np.int32)
    cell = None
    if periodic:
        cell = np.diag([box, box * 1.05, box * 0.95]) + rng.uniform(-0.2, 0.2, (3, 3)) * (1 - np.eye(3))
    return numbers, spaced_points(rng, len(numbers), box, min_distance, cell), cell, periodic
