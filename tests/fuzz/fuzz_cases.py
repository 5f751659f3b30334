"""Seeded case generator of the fuzz harness.

A case is a pure function of (seed, index): `make_case(seed, index)` builds the
same batch, configuration and control object every time, in any process, so a
failing case is rerun alone from those two numbers. Generation needs NumPy only;
the case's `action` receives the module and the stand-in's hook library when it
runs inside a worker.

Every case carries tags that say what unusual input it holds ("cell=pathological",
"EAD.Rc=tiny", ...). The known-fault list matches failures against these tags.

Case kinds:
  batch    a small valid configuration with an odd or broken batch object
  config   a normal batch with random or edge configuration values
  control  a normal call with a hostile control object
  fault    a failure injected at one CUDA call (stand-in hooks), then the
           same thread computes again on a fresh backend and on the old one
"""

import copy
import math
import os
import random
import sys
import types
import warnings
import zlib
from decimal import Decimal
from fractions import Fraction

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON_TESTS = os.path.join(HERE, os.pardir, "python")
sys.path.insert(0, PYTHON_TESTS)

import registry_table  # noqa: E402

# Every name of the registry, in table order: a family that lands is fuzzed
# from then on. Names without a schema below take their configurations and
# batches from their rows of the descriptor contract
# (tests/python/test_descriptor_contract.py) and have their values mutated
# by type.
NAMES = tuple(registry_table.names())

# The version is part of every case's seed: it changes with the generator
# and with the set of names, so a reproducer made before either changed is
# recognised as stale.
GENERATOR_VERSION = f"2.{zlib.crc32(','.join(NAMES).encode()):08x}"

KINDS = (("batch", 30), ("config", 45), ("control", 15), ("fault", 10))

# Names that build a neighbour graph from a cutoff, and the key of that cutoff.
CUTOFF_KEYS = {
    "NeighborList": "cutoff", "SphericalExpansion": "cutoff", "SoapRadialSpectrum": "cutoff",
    "SoapPowerSpectrum": "cutoff", "SortedDistances": "cutoff", "SphericalExpansionByPair": "cutoff",
    "SOAP": "r_cut", "ACSF": "r_cut", "EAD": "Rc", "LodeSphericalExpansion": "cutoff",
    "MBTR": None, "LMBTR": None, "ValleOganov": "r_cut",
}

# Library algorithms and runtime calls that fault cases make fail.
FAULT_APIS = (
    "cudaMalloc", "cudaMemcpyAsync", "cudaMemsetAsync", "launch", "cudaStreamSynchronize", "cudaFree",
    "cudaMemcpy", "cudaSetDevice", "cudaStreamCreateWithFlags", "cudaGetDeviceCount",
    "thrust::inclusive_scan", "thrust::exclusive_scan", "thrust::reduce", "thrust::sequence",
    "thrust::copy", "thrust::stable_sort_by_key",
)
FAULT_STATUSES = (2, 700, 719, 1, 999, 4, 98)


class FuzzError(Exception):
    """Raised on purpose by the harness's own hostile objects."""


class Case:
    def __init__(self, seed, index, kind, name, tags, summary, action, expect_rows=None):
        self.seed = seed
        self.index = index
        self.kind = kind
        self.name = name
        self.tags = sorted(set(tags))
        self.summary = summary
        self.action = action
        self.expect_rows = expect_rows

    def key(self):
        return f"{self.seed}:{self.index}"


# ---------------------------------------------------------------- batches


class FuzzBatch:
    """Plain attribute holder in the layout the backend reads."""

    def __init__(self, **arrays):
        self.__dict__.update(arrays)

    def __repr__(self):
        parts = []
        for key in ("numbers", "positions", "cells", "pbc", "offsets"):
            value = self.__dict__.get(key, "<missing>")
            parts.append(f"{key}={describe(value)}")
        return "Batch(" + ", ".join(parts) + ")"


class RaisingAttributeBatch(FuzzBatch):
    """A batch whose one attribute raises when read."""

    def __init__(self, failing, **arrays):
        super().__init__(**arrays)
        self.__dict__["_failing"] = failing

    def __getattribute__(self, key):
        if key == object.__getattribute__(self, "__dict__").get("_failing"):
            raise FuzzError(f"fuzz batch attribute {key} raised")
        return object.__getattribute__(self, key)


def describe(value, limit=120):
    if isinstance(value, np.ndarray):
        flags = []
        if not value.flags.c_contiguous:
            flags.append("non-contiguous")
        if not value.flags.aligned:
            flags.append("misaligned")
        if not value.flags.writeable:
            flags.append("read-only")
        text = f"array({value.dtype.str}, shape={value.shape}{', ' + ','.join(flags) if flags else ''})"
        if value.size <= 12:
            text += "=" + np.array2string(value.ravel(), threshold=12, max_line_width=10_000)
        return text
    text = repr(value)
    return text if len(text) <= limit else text[: limit - 3] + "..."


def cell_heights(cell):
    """Distances between opposite faces of a cell (inf for a degenerate one)."""
    a, b, c = np.asarray(cell, dtype=float)
    volume = abs(float(np.dot(a, np.cross(b, c))))
    heights = []
    for u, v in ((b, c), (c, a), (a, b)):
        area = float(np.linalg.norm(np.cross(u, v)))
        heights.append(volume / area if area > 0 else 0.0)
    return heights


def image_count(cell, cutoff):
    """Periodic images that a search through whole images visits for one
    atom pair at this cutoff: the measure of the pathological cells."""
    if not (cutoff > 0 and math.isfinite(cutoff)):
        return 1
    count = 1.0
    for h in cell_heights(cell):
        if not (h > 0 and math.isfinite(h)):
            return math.inf
        ratio = cutoff / h
        if not math.isfinite(ratio) or ratio > 1e12:
            return math.inf
        count *= 2 * math.ceil(ratio) + 1
    return count


def random_cell(rng, tags):
    """A periodic cell; odd shapes now and then."""
    roll = rng.random()
    if roll < 0.55:
        return np.eye(3) * rng.uniform(2.5, 8.0)
    if roll < 0.80:
        # triclinic, well conditioned
        m = np.eye(3) * rng.uniform(3.0, 7.0) + np.array([[rng.uniform(-1.0, 1.0) for _ in range(3)] for _ in range(3)])
        return m
    if roll < 0.84:
        tags.add("cell=tiny")
        return np.eye(3) * rng.choice([0.2, 0.4, 0.7, 1.0, 1.5])
    if roll < 0.88:
        tags.add("cell=flat")
        m = np.diag([rng.uniform(2, 5), rng.uniform(2, 5), rng.choice([0.002, 0.01, 0.05, 0.3])])
        return m
    if roll < 0.90:
        tags.add("cell=skewed")
        m = np.eye(3) * 3.0
        m[2] = [2.99, 2.99, rng.choice([0.01, 0.05, 0.2])]
        return m
    if roll < 0.95:
        tags.add("cell=singular")
        m = np.eye(3) * 3.0
        m[2] = m[1] * rng.choice([1.0, 1.0 + 1e-16, 2.0])
        return m
    if roll < 0.985:
        tags.add("cell=huge")
        return np.eye(3) * rng.choice([1e3, 1e6, 1e100, 1e200])
    tags.add("cell=det-edge")
    return np.eye(3) * rng.choice([10 ** (-14 / 3), 2.2e-5, 1e-4, 1e-3])


def random_structure(rng, tags, allow_odd=True):
    """(numbers, positions, cell, pbc flags) of one structure."""
    roll = rng.random()
    if roll < 0.08:
        n = 0
    elif roll < 0.85:
        n = rng.randint(1, 6)
    elif roll < 0.97:
        n = rng.randint(7, 24)
    else:
        n = rng.randint(25, 64)
    pool = [1, 1, 6, 8, 8, 14]
    numbers = [rng.choice(pool) for _ in range(n)]
    periodic = rng.random() < 0.5
    if periodic:
        cell = random_cell(rng, tags) if allow_odd else np.eye(3) * rng.uniform(3.0, 7.0)
        frac = np.array([[rng.random() for _ in range(3)] for _ in range(n)]).reshape(n, 3)
        positions = frac @ cell
    else:
        cell = np.zeros((3, 3))
        if allow_odd and rng.random() < 0.1:
            tags.add("cell=free-garbage")
            cell = np.array([[rng.uniform(-1e3, 1e3) for _ in range(3)] for _ in range(3)])
            if rng.random() < 0.3:
                tags.add("cell=free-huge")
                cell = np.eye(3) * 1e200
        box = rng.uniform(1.5, 6.0)
        positions = np.array([[rng.uniform(0, box) for _ in range(3)] for _ in range(n)]).reshape(n, 3)
    if allow_odd and n > 0 and rng.random() < 0.25:
        odd = rng.choice(["duplicate", "near", "far", "huge", "line", "numbers", "negative", "subnormal"])
        tags.add(f"atoms={odd}")
        if odd == "duplicate" and n > 1:
            positions[rng.randrange(1, n)] = positions[0]
        elif odd == "near" and n > 1:
            positions[1] = positions[0] + rng.choice([1e-12, 1e-9, 1e-300, 5e-324])
        elif odd == "far":
            positions[rng.randrange(n)] += rng.choice([1e3, 1e6, -1e8])
        elif odd == "huge":
            positions[rng.randrange(n)] = rng.choice([1e150, 1e300, -1.7e308])
        elif odd == "line":
            count = rng.choice([50, 120, 300])
            spacing = rng.choice([0.01, 0.05, 0.2])
            numbers = [1] * count
            positions = np.array([[spacing * k, 0.0, 0.0] for k in range(count)])
            n = count
            if periodic:
                cell = np.diag([spacing * count, rng.uniform(2.5, 4.0), rng.uniform(2.5, 4.0)])
        elif odd == "numbers":
            numbers[rng.randrange(n)] = rng.choice([118, 119, 255, 1000, 2**31 - 1])
        elif odd == "negative":
            positions = positions - rng.uniform(10, 1e4)
        elif odd == "subnormal":
            positions = positions * 5e-324
    return numbers, np.asarray(positions, dtype=float).reshape(-1, 3), np.asarray(cell, dtype=float), periodic


def assemble(structures):
    numbers, positions, cells, pbc, offsets = [], [], [], [], [0]
    for z, r, cell, periodic in structures:
        numbers.extend(z)
        positions.append(r)
        cells.append(cell)
        pbc.append([1, 1, 1] if periodic else [0, 0, 0])
        offsets.append(offsets[-1] + len(z))
    return dict(
        numbers=np.asarray(numbers, dtype=np.int32).reshape(-1),
        positions=np.concatenate(positions).reshape(-1, 3) if positions else np.zeros((0, 3)),
        cells=np.asarray(cells, dtype=float).reshape(-1, 3, 3),
        pbc=np.asarray(pbc, dtype=np.int32).reshape(-1, 3),
        offsets=np.asarray(offsets, dtype=np.int64),
    )


def random_arrays(rng, tags, allow_odd=True, max_structures=4):
    count = rng.choice([0, 1, 1, 1, 2, 2, 3, max_structures]) if allow_odd else rng.randint(1, 3)
    structures = [random_structure(rng, tags, allow_odd) for _ in range(count)]
    return assemble(structures), structures


def misaligned(array, shift):
    """A view of `array`'s bytes starting `shift` bytes into a byte buffer."""
    array = np.ascontiguousarray(array)
    if array.dtype.hasobject:
        return array
    buffer = bytearray(array.nbytes + 16)
    view = np.frombuffer(buffer, dtype=array.dtype, count=array.size, offset=shift).reshape(array.shape)
    view[...] = array
    return view


def strided(array, rng):
    """A non-contiguous view holding the same values."""
    array = np.asarray(array)
    if array.ndim == 0 or array.size == 0:
        return array
    choice = rng.randrange(3)
    if choice == 0:
        big = np.zeros((array.shape[0] * 2,) + array.shape[1:], dtype=array.dtype)
        big[::2] = array
        return big[::2]
    if choice == 1:
        return np.asfortranarray(array)
    reversed_copy = np.ascontiguousarray(array[::-1])
    return reversed_copy[::-1]


BATCH_KEYS = ("numbers", "positions", "cells", "pbc", "offsets")


def mutate_array(rng, key, value, tags):
    """One change to one batch array; returns the new value."""
    state = rng.getstate()
    try:
        return _mutate_array(rng, key, value, tags)
    except Exception:  # noqa: BLE001 - an impossible change leaves the array as it was
        rng.setstate(state)
        rng.random()
        tags.add(f"batch.{key}=unchanged")
        return value


def _mutate_array(rng, key, value, tags):
    ops = ["dtype", "strided", "misaligned", "byteswap", "readonly", "list", "shape", "length",
           "content", "zero-dim", "object", "none", "string"]
    weights = [10, 10, 12, 4, 3, 5, 6, 6, 16, 2, 2, 2, 2]
    op = rng.choices(ops, weights)[0]
    tags.add(f"batch.{key}={op}")
    array = np.asarray(value)
    if op == "dtype":
        dtypes = ["int8", "int16", "int32", "int64", "uint8", "uint32", "uint64", "float16", "float32",
                  "float64", "longdouble", "bool", "complex128"]
        dtype = rng.choice(dtypes)
        with np.errstate(all="ignore"):
            try:
                return array.astype(dtype)
            except (TypeError, ValueError, OverflowError):
                return array
    if op == "strided":
        return strided(array, rng)
    if op == "misaligned":
        return misaligned(array, rng.randint(1, 7))
    if op == "byteswap":
        return array.astype(array.dtype.newbyteorder(">"))
    if op == "readonly":
        array = array.copy()
        array.setflags(write=False)
        return array
    if op == "list":
        return array.tolist()
    if op == "shape":
        shape_ops = [lambda a: a.reshape(-1), lambda a: a[..., :-1] if a.ndim else a,
                     lambda a: a[None], lambda a: a.T, lambda a: np.zeros((0,) + a.shape[1:], a.dtype),
                     lambda a: np.zeros((2, 2, 2, 2), a.dtype)]
        try:
            return rng.choice(shape_ops)(array)
        except ValueError:
            return array
    if op == "length":
        if array.ndim == 0:
            return array
        extra = array[:1] if len(array) else np.zeros((1,) + array.shape[1:], array.dtype)
        return np.concatenate([array, extra]) if rng.random() < 0.5 else array[:-1]
    if op == "zero-dim":
        return np.asarray(array.ravel()[0] if array.size else 0)
    if op == "object":
        out = np.empty(array.shape, dtype=object)
        out[...] = array
        if out.size:
            out.flat[rng.randrange(out.size)] = rng.choice([None, "x", [1], 2**70])
        return out
    if op == "none":
        return None
    if op == "string":
        return rng.choice(["abc", b"\x00\x01", "1 2 3"])
    try:
        return mutate_content(rng, key, array, tags)
    except (OverflowError, ValueError, TypeError):
        return array


def mutate_content(rng, key, array, tags):
    array = np.array(array, copy=True)
    if array.size == 0:
        return array
    flat = array.reshape(-1)
    position = rng.randrange(flat.size)
    if key == "numbers":
        flat[position] = rng.choice([0, -1, -2**31, 2**31 - 1, 119, 200])
    elif key == "offsets":
        choice = rng.randrange(6)
        if choice == 0:
            flat[position] = rng.choice([-1, 2**62, -2**63, 2**63 - 1, 2**31, 2**32 + 1])
        elif choice == 1 and flat.size > 2:
            flat[1], flat[2] = flat[2], flat[1]
        elif choice == 2:
            flat[0] = rng.choice([1, -1])
        elif choice == 3:
            flat[-1] += rng.choice([1, -1, 2**40])
        elif choice == 4:
            return np.array(flat, dtype=float) + rng.choice([float("nan"), 0.5, 1e20])
        else:
            return flat.astype(np.int32)
    elif key == "pbc":
        flat[position] = rng.choice([2, -1, 255, 0 if flat[position] else 1])
    else:
        value = rng.choice([float("nan"), float("inf"), -float("inf"), 1e308, -1e308, 5e-324, 0.0])
        flat[position] = value
        tags.add(f"batch.{key}=value-{value_class(float(value))}")
    return array


def batch_object(rng, arrays, tags):
    roll = rng.random()
    if roll < 0.90:
        return FuzzBatch(**arrays)
    if roll < 0.94:
        missing = rng.choice(BATCH_KEYS)
        tags.add(f"batch.{missing}=missing")
        return FuzzBatch(**{k: v for k, v in arrays.items() if k != missing})
    if roll < 0.97:
        failing = rng.choice(BATCH_KEYS)
        tags.add(f"batch.{failing}=raises")
        return RaisingAttributeBatch(failing, **arrays)
    if roll < 0.985:
        tags.add("batch=namespace")
        return types.SimpleNamespace(**arrays)
    tags.add("batch=not-an-object")
    return rng.choice([None, dict(arrays), 5, "batch"])


def batch_geometry_tags(structures, cutoff, tags):
    """Tags the cells that make whole-image searches expensive."""
    if cutoff > 20.0:
        tags.add("cutoff=long")
    for z, r, cell, periodic in structures:
        if not periodic or not np.all(np.isfinite(cell)):
            continue
        try:
            det = abs(float(np.linalg.det(cell)))
        except np.linalg.LinAlgError:
            continue
        if det < 1e-14:
            continue
        images = image_count(cell, cutoff)
        if images > 4000 or images * max(len(z), 1) ** 2 > 2e6:
            tags.add("cell=pathological")
    if any(len(z) > 100 for z, _, _, _ in structures):
        tags.add("atoms=many")


# ---------------------------------------------------------------- configuration values


class RaisingNumber:
    """A number-like object whose conversions raise."""

    def __float__(self):
        raise FuzzError("fuzz __float__ raised")

    def __index__(self):
        raise FuzzError("fuzz __index__ raised")

    def __int__(self):
        raise FuzzError("fuzz __int__ raised")

    def __bool__(self):
        raise FuzzError("fuzz __bool__ raised")

    def __repr__(self):
        return "RaisingNumber()"


class RaisingSequence:
    def __len__(self):
        raise FuzzError("fuzz __len__ raised")

    def __getitem__(self, index):
        raise FuzzError("fuzz __getitem__ raised")

    def __iter__(self):
        raise FuzzError("fuzz __iter__ raised")

    def __repr__(self):
        return "RaisingSequence()"


class LyingSequence:
    """len() says 3, iteration stops after one item."""

    def __len__(self):
        return 3

    def __getitem__(self, index):
        if index == 0:
            return 1
        raise IndexError(index)

    def __repr__(self):
        return "LyingSequence()"


class RaisingDict(dict):
    """A dict subclass whose lookups raise."""

    def __contains__(self, key):
        raise FuzzError("fuzz __contains__ raised")

    def __getitem__(self, key):
        raise FuzzError("fuzz __getitem__ raised")

    def get(self, key, default=None):
        raise FuzzError("fuzz get raised")


class Index:
    """An object with an integer index only."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):
        return f"Index({self.value})"


EDGE_DOUBLES = [
    ("zero", 0.0), ("zero", -0.0), ("negative", -1.0), ("negative", -1e300), ("tiny", 1e-300),
    ("tiny", 5e-324), ("tiny", -5e-324), ("tiny", 1e-12), ("huge", 1e300), ("huge", 1e8), ("huge", 1.7e308),
    ("nonfinite", float("nan")), ("nonfinite", float("inf")), ("nonfinite", -float("inf")),
    ("nonfinite", np.float64("nan")), ("nonfinite", np.float32("inf")), ("huge", 2.0**53 + 1),
]
EDGE_INTS = [
    ("zero", 0), ("negative", -1), ("negative", -2**31), ("negative", -2**31 - 1), ("huge", 2**31 - 1),
    ("huge", 2**31), ("huge", 2**63), ("huge", 10**9), ("huge", 10**6), ("huge", 4097), ("edge", 31),
    ("edge", 32), ("edge", 20), ("edge", 21), ("edge", 8), ("edge", 9), ("edge", 256), ("edge", 257),
    ("edge", 1), ("edge", 2), ("bool", True), ("bool", False), ("numpy", np.int64(2**40)), ("numpy", np.int8(-3)),
    ("numpy", np.uint64(2**64 - 1)), ("index", Index(3)), ("index", Index(2**40)),
]
WRONG_TYPES = [
    ("str", "1.0"), ("str", ""), ("bytes", b"1"), ("list", [1.0]), ("list", []), ("dict", {}),
    ("tuple", (1, 2)), ("object", object()), ("complex", 1j), ("decimal", Decimal("1.5")),
    ("fraction", Fraction(1, 3)), ("raising", RaisingNumber()), ("float", 2.5), ("float", 2.0),
    ("numpy-array", np.array([1.0, 2.0])), ("numpy-0d", np.array(3.0)), ("set", {1}),
]
EDGE_BOOLS = [("bool", True), ("bool", False), ("int", 2), ("int", -1), ("float", float("nan")),
              ("numpy", np.bool_(True)), ("str", "yes"), ("list", []), ("raising", RaisingNumber())]


def edge_value(rng, kind):
    """(class, value) of an edge or wrong-typed value for a reader kind."""
    roll = rng.random()
    if roll < 0.08:
        return "none", None
    if kind == "double":
        pool = EDGE_DOUBLES if roll < 0.75 else WRONG_TYPES
    elif kind == "int":
        pool = EDGE_INTS if roll < 0.75 else WRONG_TYPES
    elif kind == "bool":
        pool = EDGE_BOOLS
    elif kind == "string":
        pool = [("str", ""), ("str", "garbage"), ("bytes", b"gto"), ("bytes", bytearray(b"off")),
                ("str", "gto\x00x"), ("str", "\U0001f642"), ("int", 5), ("list", ["gto"]), ("bytes", b"\xff\xfe")]
    elif kind == "species":
        pool = [("empty", []), ("one", [1]), ("duplicate", [1, 1, 8, 8]), ("zero", [0]), ("negative", [-1, 8]),
                ("huge", [2**31 - 1]), ("huge", [119, 200]), ("many", list(range(1, 61))),
                ("float", [1.5]), ("str", ["H"]), ("str", "H"), ("numpy", np.array([1, 8], dtype=np.float64)),
                ("numpy", np.array([[1, 8]])), ("range", range(1, 5)), ("tuple", (1, 8)), ("bool", [True]),
                ("raising", RaisingSequence()), ("lying", LyingSequence()), ("int", 8), ("dict", {1: 1}),
                ("overflow", [2**31]), ("numpy", np.array([1, 8], dtype=np.uint64)), ("bytes", b"\x01\x08")]
    elif kind == "array":
        pool = [("empty", []), ("nonfinite", [float("nan")]), ("nonfinite", [float("inf")]),
                ("nonfinite", [-float("inf"), 1.0]), ("tiny", [5e-324]), ("huge", [1e300]), ("negative", [-1e3]),
                ("zero", [0.0]), ("str", ["x"]), ("str", "abc"), ("nested", [[1.0, 2.0]]), ("scalar", 1.0),
                ("numpy", np.array([[1.0, 2.0], [3.0, 4.0]])), ("numpy", np.array(2.0)),
                ("numpy", np.array(["a"])), ("numpy", misaligned(np.array([0.5, 1.5]), 3)),
                ("numpy", np.array([1, 2], dtype=np.int8)), ("numpy", np.array([0.5, 1.5], dtype=np.float16)),
                ("long", [0.5] * 300), ("raising", RaisingSequence()), ("lying", LyingSequence()),
                ("dict", {"a": 1}), ("object", object())]
    elif kind == "rows":
        pool = [("empty", []), ("width", [[1.0]]), ("width", [[1.0, 2.0, 3.0, 4.0]]), ("flat", [1.0, 2.0]),
                ("nonfinite", [[float("nan"), 0.0, 1.0]]), ("nonfinite", [[float("inf"), 1.0, 1.0]]),
                ("huge", [[1e300, 1e300, 1.0]]), ("tiny", [[5e-324, 5e-324, 1.0]]),
                ("negative", [[-1.0, -1.0, -1.0]]), ("str", "abc"), ("numpy", np.ones((2, 3))),
                ("numpy", np.ones((2, 2))), ("numpy", np.ones((3,))), ("object", {"eta": [1.0]}),
                ("object", {"eta": [float("nan")], "rs": [0.0], "Rs": [1.0], "zeta": [1.0], "lambda": [1.0]}),
                ("object", {"eta": [1.0, 2.0], "zeta": [1e300], "lambda": [-1.0], "lambdas": [1.0]}),
                ("ragged", [[1.0, 2.0], [1.0]]), ("raising", RaisingSequence()), ("none-item", [[1.0, None]]),
                ("long", [[0.5, 1.0]] * 200), ("int", 5)]
    elif kind == "object":
        pool = [("empty", {}), ("pairs", [("a", 1)]), ("int", 5), ("str", "abc"), ("list", [1, 2]),
                ("raising-dict", RaisingDict(a=1)), ("nested", {"a": {"b": None}})]
    elif kind == "weights":
        pool = [("empty", {}), ("none-value", {1: None}), ("symbols", {"H": 0.5, "O": 2.0}),
                ("nonfinite", {1: float("nan"), 8: float("inf")}), ("huge", {1: 1e300}), ("negative", {8: -1.0}),
                ("str-value", {1: "x"}), ("pairs", [(1, 2.0)]), ("int", 5), ("raising-dict", RaisingDict(a=1)),
                ("keys", {"1": 0.5, 1: 2.0, "H": 3.0}), ("zero", {1: 0.0, 8: 0.0})]
    else:
        pool = WRONG_TYPES
    return rng.choice(pool)


# ---------------------------------------------------------------- per-name schemas

def _species(rng):
    pool = [1, 6, 8, 14]
    k = rng.randint(1, 3)
    return sorted(rng.sample(pool, k)) if rng.random() < 0.8 else [rng.choice(pool) for _ in range(k)]


def _u(lo, hi):
    return lambda rng: round(rng.uniform(lo, hi), 3)


def _i(lo, hi):
    return lambda rng: rng.randint(lo, hi)


def _c(*choices):
    return lambda rng: rng.choice(choices)


LOCAL = {
    ("species",): ("species", _species),
    ("cutoff",): ("double", _u(1.0, 5.0)),
    ("density_width",): ("double", _u(0.2, 0.8)),
    ("max_radial",): ("int", _i(0, 4)),
    ("max_angular",): ("int", _i(0, 4)),
}

ACSF_G2 = lambda rng: [[round(rng.uniform(0.1, 2), 3), round(rng.uniform(0, 3), 3)] for _ in range(rng.randint(0, 3))]
ACSF_G4 = lambda rng: [[round(rng.uniform(0.01, 1), 3), rng.choice([1.0, 2.0, 4.0]), rng.choice([1.0, -1.0])]
                       for _ in range(rng.randint(0, 2))]

SCHEMAS = {
    "NeighborList": {
        ("cutoff",): ("double", _u(1.0, 5.0)),
        ("full_neighbor_list",): ("bool", _c(True, False)),
        ("self_pairs",): ("bool", _c(True, False)),
    },
    "SphericalExpansion": LOCAL,
    "SoapRadialSpectrum": LOCAL,
    "SoapPowerSpectrum": LOCAL,
    "AtomicComposition": {
        ("species",): ("species", _species),
        ("per_system",): ("bool", _c(True, False)),
    },
    "SortedDistances": {
        ("species",): ("species", _species),
        ("separate_neighbor_types",): ("bool", _c(True, False)),
        ("max_neighbors",): ("int", _i(1, 10)),
        ("cutoff",): ("double", _u(1.0, 5.0)),
    },
    "SphericalExpansionByPair": {
        ("max_angular",): ("int", _i(0, 4)),
        ("max_radial",): ("int", _i(0, 4)),
        ("density_width",): ("double", _u(0.2, 0.8)),
        ("cutoff",): ("double", _u(1.0, 5.0)),
    },
    "SOAP": {
        ("species",): ("species", _species),
        ("n_max",): ("int", _i(1, 4)),
        ("l_max",): ("int", _i(0, 4)),
        ("r_cut",): ("double", _u(1.5, 5.0)),
        ("sigma",): ("double", _u(0.3, 1.0)),
        ("rbf",): ("string", _c("gto", "polynomial")),
        ("compression", "mode"): ("string", _c("off", "mu2", "mu1nu1", "crossover")),
        ("compression", "species_weighting"): ("weights", _c(None, {1: 0.5, "O": 2.0})),
        ("average",): ("string", _c("off", "inner", "outer")),
        ("weighting", "function"): ("string", _c("", "poly", "pow", "exp")),
        ("weighting", "w0"): ("double", _u(0.0, 2.0)),
        ("weighting", "threshold"): ("double", _u(0.001, 0.1)),
        ("weighting", "m"): ("double", _u(1.0, 3.0)),
        ("weighting", "d"): ("double", _u(0.0, 1.0)),
        ("weighting", "c"): ("double", _u(0.5, 2.0)),
        ("weighting", "r0"): ("double", _u(0.5, 2.0)),
        ("_cuda_payload", "radial_basis", "alphas"): ("array", None),
        ("_cuda_payload", "radial_basis", "betas"): ("array", None),
        ("_cuda_payload", "radial_basis", "radial_grid"): ("array", None),
        ("_cuda_payload", "radial_basis", "radial_weights"): ("array", None),
        ("_cuda_payload", "radial_basis", "radial_values"): ("array", None),
    },
    "ACSF": {
        ("species",): ("species", _species),
        ("r_cut",): ("double", _u(1.5, 5.0)),
        ("g2_params",): ("rows", ACSF_G2),
        ("g3_params",): ("array", lambda rng: [round(rng.uniform(0.5, 3), 3) for _ in range(rng.randint(0, 2))]),
        ("g4_params",): ("rows", ACSF_G4),
        ("g5_params",): ("rows", ACSF_G4),
    },
    "LodeSphericalExpansion": {
        ("species",): ("species", _species),
        ("cutoff",): ("double", _u(2.0, 5.0)),
        ("density_width",): ("double", _u(0.3, 0.8)),
        ("max_radial",): ("int", _i(0, 3)),
        ("max_angular",): ("int", _i(0, 3)),
        ("k_cutoff",): ("double", _u(1.0, 2.5)),
        ("exponent",): ("int", _i(1, 3)),
        ("radial_radius",): ("double", _u(2.0, 5.0)),
    },
    "EAD": {
        ("parameters", "L"): ("int", _i(0, 3)),
        ("parameters", "eta"): ("array", lambda rng: [round(rng.uniform(0.1, 2), 3) for _ in range(rng.randint(1, 3))]),
        ("parameters", "Rs"): ("array", lambda rng: [round(rng.uniform(0, 3), 3) for _ in range(rng.randint(1, 3))]),
        ("Rc",): ("double", _u(2.0, 5.0)),
    },
    "CoulombMatrix": None,  # the matrix schema below
    "SineMatrix": None,
    "EwaldSumMatrix": None,
    "MBTR": None,  # the MBTR schemas below
    "LMBTR": None,
    "ValleOganov": None,
}

MATRIX = {
    ("n_atoms_max",): ("int", _c(0, 0, 8, 16)),
    ("permutation",): ("string", _c("none", "sorted_l2", "eigenspectrum")),
    ("exponent",): ("double", _u(1.0, 3.0)),
    ("accuracy",): ("double", _c(1e-5, 1e-4)),
    ("w",): ("double", _u(0.5, 2.0)),
    ("r_cut",): ("double", _c(0.0, 0.0, 4.0)),
    ("g_cut",): ("double", _c(0.0, 0.0, 4.0)),
    ("a",): ("double", _c(0.0, 0.0, 1.0)),
}
for _name in ("CoulombMatrix", "SineMatrix", "EwaldSumMatrix"):
    SCHEMAS[_name] = MATRIX

MBTR_NESTED = {
    ("species",): ("species", _species),
    ("normalize_gaussians",): ("bool", _c(True, False)),
    ("geometry", "function"): ("string", _c("atomic_number", "distance", "inverse_distance", "angle", "cosine")),
    ("grid", "min"): ("double", _c(0.0, -1.0, 0.5)),
    ("grid", "max"): ("double", _u(2.0, 6.0)),
    ("grid", "sigma"): ("double", _u(0.05, 0.5)),
    ("grid", "n"): ("double", _i(2, 40)),
    ("weighting", "function"): ("string", _c("unity", "none", "exp", "inverse_square", "smooth_cutoff")),
    ("weighting", "scale"): ("double", _u(0.2, 1.0)),
    ("weighting", "threshold"): ("double", _c(1e-3, 1e-2)),
    ("weighting", "r_cut"): ("double", _u(2.0, 5.0)),
    ("weighting", "sharpness"): ("double", _u(1.0, 3.0)),
    ("normalization",): ("string", _c("none", "l2", "n_atoms", "valle_oganov")),
}
MBTR_FLAT = {
    ("_cuda_payload", "mbtr_config", "species"): ("species", _species),
    ("_cuda_payload", "mbtr_config", "geometry"): ("int", _i(0, 4)),
    ("_cuda_payload", "mbtr_config", "weighting"): ("int", _i(0, 3)),
    ("_cuda_payload", "mbtr_config", "normalization"): ("int", _i(0, 3)),
    ("_cuda_payload", "mbtr_config", "grid_min"): ("double", _c(0.0, 0.5)),
    ("_cuda_payload", "mbtr_config", "grid_max"): ("double", _u(2.0, 6.0)),
    ("_cuda_payload", "mbtr_config", "grid_sigma"): ("double", _u(0.05, 0.5)),
    ("_cuda_payload", "mbtr_config", "grid_n"): ("int", _i(2, 40)),
    ("_cuda_payload", "mbtr_config", "normalize_gaussians"): ("bool", _c(True, False)),
    ("_cuda_payload", "mbtr_config", "scale"): ("double", _u(0.2, 1.0)),
    ("_cuda_payload", "mbtr_config", "threshold"): ("double", _c(1e-3, 1e-2)),
    ("_cuda_payload", "mbtr_config", "r_cut"): ("double", _u(2.0, 5.0)),
    ("_cuda_payload", "mbtr_config", "sharpness"): ("double", _u(1.0, 3.0)),
    ("_cuda_payload", "mbtr_config", "local"): ("bool", _c(True, False)),
}
VALLE = {
    ("species",): ("species", _species),
    ("function",): ("string", _c("distance", "angle", "other")),
    ("n",): ("int", _i(2, 40)),
    ("sigma",): ("double", _u(0.05, 0.5)),
    ("r_cut",): ("double", _u(2.0, 5.0)),
    ("normalization",): ("string", _c("none", "l2", "n_atoms", "valle_oganov", "volume")),
}

# Keys every name but NeighborList reads at construction, and the result builders' keys.
COMMON = {
    ("species",): ("species", _species),
    ("max_radial",): ("int", _i(0, 4)),
    ("max_angular",): ("int", _i(0, 4)),
    ("_cuda_feature_count",): ("int", _c(None)),
    ("_cuda_labels",): ("object", _c(None)),
    ("execution",): ("object", _c(None, {"num_threads": 2})),
}

# Size-like keys: values above the bound are tagged "<name>.<key>=big".
SIZE_KEYS = {"max_radial": 64, "max_angular": 32, "n_max": 32, "l_max": 20, "max_neighbors": 4096,
             "n_atoms_max": 256, "n": 4096, "grid_n": 4096, "L": 8, "k_cutoff": 20.0, "species": 50,
             "exponent": 9, "g2_params": 100, "g3_params": 100, "g4_params": 100, "g5_params": 100,
             "eta": 100, "Rs": 100}


_CONTRACT = None


def contract_module():
    """The descriptor contract's test module, imported on first use, since it
    builds model files and loads the module's test helpers."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        import test_descriptor_contract
    return test_descriptor_contract


def contract_rows(name):
    """The (configuration, batch builder) rows of the descriptor contract for
    a name."""
    global _CONTRACT
    if _CONTRACT is None:
        _CONTRACT = {}
        for row_name, _variant, config, builder in contract_module().CONTRACT:
            _CONTRACT.setdefault(row_name, []).append((config, builder))
    return _CONTRACT.get(name, [])


def value_kind(key, value):
    """The reader kind of a configuration value, for the generic schema."""
    if key in ("species", "type_numbers"):
        return "species"
    if isinstance(value, (bool, np.bool_)):
        return "bool"
    if isinstance(value, (int, np.integer)):
        return "int"
    if isinstance(value, (float, np.floating)):
        return "double"
    if isinstance(value, (str, bytes)):
        return "string"
    if isinstance(value, (list, tuple, np.ndarray)):
        return "array"
    return "object"


def generic_schema(config):
    """Every leaf of a contract configuration (nested dictionaries walked,
    "_cuda_payload" included), with the kind its value has."""
    schema = {}

    def walk(node, prefix):
        for key, value in node.items():
            path = prefix + (key,)
            if isinstance(value, dict) and value:
                walk(value, path)
            else:
                schema[path] = (value_kind(key, value), None)

    walk(config, ())
    return schema


def schema_for(name, rng):
    if name not in SCHEMAS:
        rows = contract_rows(name)
        return generic_schema(rows[rng.randrange(len(rows))][0]) if rows else {}
    if name in ("MBTR", "LMBTR"):
        return dict(MBTR_FLAT) if rng.random() < 0.25 else dict(MBTR_NESTED)
    if name == "ValleOganov":
        roll = rng.random()
        return dict(MBTR_FLAT) if roll < 0.1 else dict(MBTR_NESTED) if roll < 0.2 else dict(VALLE)
    return dict(SCHEMAS[name])


def set_path(config, path, value):
    node = config
    for key in path[:-1]:
        child = node.get(key)
        if not isinstance(child, dict) or isinstance(child, RaisingDict):
            child = {}
            node[key] = child
        node = child
    node[path[-1]] = value


def get_path(config, path, default=None):
    node = config
    for key in path:
        if not isinstance(node, dict) or key not in node:
            return default
        node = node[key]
    return node


def soap_payload(rng, config):
    n = config.get("n_max", 8)
    l_max = config.get("l_max", 6)
    if not (isinstance(n, int) and isinstance(l_max, int) and 0 < n <= 8 and 0 <= l_max <= 8):
        n, l_max = 2, 2
    lp = l_max + 1
    if config.get("rbf", "gto") == "polynomial":
        g = rng.randint(2, 12)
        grid = np.linspace(0.0, 5.0, g)
        return {"radial_basis": {"radial_grid": grid, "radial_weights": np.full(g, 5.0 / g),
                                 "radial_values": np.cos(np.outer(np.arange(1, n + 1), grid)).ravel()}}
    alphas = np.array([[0.5 + 0.7 * k for k in range(n)] for _ in range(lp)])
    betas = np.array([np.eye(n) for _ in range(lp)])
    return {"radial_basis": {"alphas": alphas.ravel(), "betas": betas.ravel()}}


def valid_config(rng, name, schema):
    """A small valid configuration: a random subset of the schema's keys at
    sensible values; for a name without a schema, a copy of one of its
    contract configurations."""
    if name not in SCHEMAS:
        rows = contract_rows(name)
        return copy.deepcopy(rows[rng.randrange(len(rows))][0]) if rows else {}
    config = {}
    for path, (kind, make) in schema.items():
        if make is None:
            continue
        if rng.random() < 0.5 or path in (("species",), ("parameters", "eta"), ("parameters", "Rs")):
            value = make(rng)
            if value is not None:
                set_path(config, path, value)
    if name == "SOAP":
        config.setdefault("species", _species(rng))
        config["n_max"] = config.get("n_max", rng.randint(1, 3))
        config["l_max"] = config.get("l_max", rng.randint(0, 3))
        config["_cuda_payload"] = soap_payload(rng, config)
    if name in ("MBTR", "LMBTR", "ValleOganov") and "_cuda_payload" in config:
        mbtr = config["_cuda_payload"]["mbtr_config"]
        mbtr.setdefault("species", _species(rng))
        if mbtr.get("geometry") in (3, 4):
            mbtr["grid_max"] = 180.0 if mbtr.get("geometry") == 3 else 1.0
            mbtr["grid_min"] = 0.0 if mbtr.get("geometry") == 3 else -1.0
    if name in ("MBTR", "LMBTR") and get_path(config, ("geometry", "function")) in ("angle", "cosine"):
        fn = get_path(config, ("geometry", "function"))
        set_path(config, ("grid", "min"), 0.0 if fn == "angle" else -1.0)
        set_path(config, ("grid", "max"), 180.0 if fn == "angle" else 1.0)
        set_path(config, ("weighting", "r_cut"), rng.uniform(2.0, 4.0))
    if name in ("SortedDistances",) and rng.random() < 0.5:
        config.setdefault("species", _species(rng))
    return config


def as_float(value, default):
    if value is None or isinstance(value, (str, bytes)):
        return default
    try:
        value = float(value)
    except (TypeError, ValueError, OverflowError, FuzzError):
        return default
    return value


def mbtr_cutoff(name, config):
    """The graph cutoff of the MBTR family, resolved as the driver resolves it."""
    payload = get_path(config, ("_cuda_payload", "mbtr_config"))
    if isinstance(payload, dict) and payload:
        geometry = payload.get("geometry", 1)
        r_cut = as_float(payload.get("r_cut"), 0.0)
        grid_max = as_float(payload.get("grid_max"), 6.0)
        weighting = payload.get("weighting", 0)
        scale = as_float(payload.get("scale"), 0.5)
        threshold = as_float(payload.get("threshold"), 0.001)
    elif name == "ValleOganov":
        angle = config.get("function") == "angle"
        geometry = 3 if angle else 1
        r_cut = as_float(config.get("r_cut"), 6.0)
        grid_max = 180.0 if angle else r_cut
        weighting, scale, threshold = 3, 0.5, 0.001
    else:
        function = get_path(config, ("geometry", "function"), "distance")
        geometry = 0 if function == "atomic_number" else 3 if function in ("angle", "cosine") else 1
        grid_max = as_float(get_path(config, ("grid", "max")), 6.0)
        wfunction = get_path(config, ("weighting", "function"), "unity")
        weighting = 1 if wfunction == "exp" else 0 if wfunction in ("unity", "none", None) else 2
        r_cut = as_float(get_path(config, ("weighting", "r_cut")), grid_max if weighting else 0.0)
        scale = as_float(get_path(config, ("weighting", "scale")), 0.5)
        threshold = as_float(get_path(config, ("weighting", "threshold")), 0.001)
    if geometry == 0:
        return 0.0
    if not r_cut > 0:
        r_cut = grid_max
    if weighting == 1 and scale > 0 and threshold > 0:
        c = 0.5 if geometry in (3, 4) else 1.0
        with np.errstate(all="ignore"):
            r_cut = max(r_cut, -math.log(threshold) * c / scale)
    return r_cut


def effective_cutoff(name, config):
    """The cutoff that the name's graph is built with, for the pathological-cell tag."""
    default = 6.0
    try:
        if name in ("MBTR", "LMBTR", "ValleOganov"):
            value = mbtr_cutoff(name, config)
        elif name == "LodeSphericalExpansion":
            value = max(as_float(config.get("cutoff"), default), as_float(config.get("radial_radius"), default))
        elif CUTOFF_KEYS.get(name) is None:
            return 0.0
        else:
            value = as_float(config.get(CUTOFF_KEYS[name]), default)
            if name == "SOAP":
                value = value + 3.72 * abs(as_float(config.get("sigma"), 1.0))
    except (OverflowError, ValueError):
        return default
    if not math.isfinite(value) or value <= 0:
        return default if value != float("inf") else 1e300
    return value


def value_class(value):
    """Rough class of a value for tags: nonfinite, tiny, huge, negative, zero, ..."""
    if isinstance(value, bool):
        return "bool"
    if isinstance(value, (int, np.integer)):
        v = int(value)
        return "zero" if v == 0 else "negative" if v < 0 else "huge" if v > 10**5 else "int"
    if isinstance(value, (float, np.floating)):
        v = float(value)
        if not math.isfinite(v):
            return "nonfinite"
        if v == 0:
            return "zero"
        if abs(v) < 1e-8:
            return "tiny"
        if abs(v) > 1e8:
            return "huge"
        return "negative" if v < 0 else "float"
    return type(value).__name__


def mutate_config(rng, name, config, schema, tags):
    """Replaces 1-3 values of the configuration with edge or wrong-typed ones."""
    paths = list(schema.items())
    if name != "NeighborList":
        paths += [item for item in COMMON.items() if item[0] not in schema]
    count = rng.choice([1, 1, 1, 2, 2, 3])
    for _ in range(count):
        path, (kind, _) = rng.choice(paths)
        if path == ("_cuda_feature_count",):
            cls, value = rng.choice([("int", 7), ("huge", 2**62), ("negative", -5), ("str", "x"),
                                     ("float", 3.0), ("huge", 2**63), ("int", 1)])
        elif path == ("_cuda_labels",):
            cls, value = rng.choice([("list", ["a", "b"]), ("int", 5), ("str", "abc"), ("tuple", ("x",) * 4),
                                     ("raising", RaisingSequence()), ("numpy", np.arange(4))])
        elif path == ("execution",):
            cls, value = rng.choice([("int", 5), ("list", [1]), ("pairs", [("num_threads", 3)]),
                                     ("dict", {"num_threads": object()}), ("raising-dict", RaisingDict(a=1))])
        else:
            cls, value = edge_value(rng, kind)
        set_path(config, path, value)
        label = ".".join(str(part) for part in path)
        tags.add(f"{name}.{label}={cls}")
        bound = SIZE_KEYS.get(path[-1])
        if bound is not None and is_big(value, bound):
            tags.add(f"{name}.{label}=big")
    return config


def is_big(value, bound):
    try:
        if isinstance(value, (list, tuple, range, np.ndarray)):
            return len(value) > bound
        if isinstance(value, (bool, np.bool_)):
            return False
        if isinstance(value, (int, float, np.integer, np.floating)):
            return float(value) > bound
    except (TypeError, ValueError, OverflowError, FuzzError):
        return False
    return False


def config_size_tags(name, config, tags):
    """Tags configurations whose output is big or whose setup scales badly."""
    species = config.get("species")
    if isinstance(species, (list, tuple, range)) and len(species) > 50:
        tags.add(f"{name}.species=big")


# ---------------------------------------------------------------- control objects


class Control:
    """Control object whose behaviour is described by `plan`: a dict from
    method name to a behaviour, see `behave`."""

    def __init__(self, plan, hooks=None):
        self._plan = plan
        self._asked = 0
        self.calls = []
        self._hooks = hooks or {}

    def __repr__(self):
        return f"Control({self._plan})"


def _make_method(name, behaviour):
    def method(self, *args):
        self.calls.append(name)
        kind = behaviour[0]
        if kind == "ok":
            if name == "cancelled":
                cancel_at = behaviour[1]
                answer = self._asked in cancel_at
                self._asked += 1
                return answer
            return None
        if kind == "return":
            return behaviour[1]
        if kind == "raise":
            raise behaviour[1](f"fuzz control {name} raised")
        if kind == "hook":
            hook = self._hooks.get(behaviour[1])
            if hook is not None:
                return hook()
            return False if name == "cancelled" else None
        return None
    return method


def make_control(rng, tags):
    """A control object: None, a well-behaved one, or a hostile one."""
    roll = rng.random()
    if roll < 0.1:
        return None, "None"
    plan = {}
    for method in ("reset", "cancelled", "mark_completed"):
        r = rng.random()
        if r < 0.6:
            plan[method] = ("ok", tuple(k for k in range(4) if rng.random() < 0.25))
        elif r < 0.72:
            plan[method] = ("raise", rng.choice([FuzzError, ValueError, KeyError, MemoryError, RuntimeError,
                                                 ZeroDivisionError]))
            tags.add(f"control.{method}=raises")
        elif r < 0.87:
            value = rng.choice([0, 1, 2.5, float("nan"), "yes", "", [], [1], None, np.bool_(True),
                                np.float64("nan"), RaisingNumber(), Index(1), 2**70, object()])
            plan[method] = ("return", value)
            tags.add(f"control.{method}=returns-{type(value).__name__}")
        elif r < 0.93:
            plan[method] = ("missing",)
            tags.add(f"control.{method}=missing")
        elif r < 0.97:
            plan[method] = ("not-callable",)
            tags.add(f"control.{method}=not-callable")
        else:
            plan[method] = ("hook", rng.choice(["close", "gc", "mutate-config", "mutate-batch", "compute-other",
                                               "reenter"]))
            tags.add(f"control.{method}=hook-{plan[method][1]}")
    attrs = {}
    for method, behaviour in plan.items():
        if behaviour[0] == "missing":
            continue
        if behaviour[0] == "not-callable":
            attrs[method] = 5
            continue
        attrs[method] = _make_method(method, behaviour)
    cls = type("FuzzControl", (Control,), attrs)
    return cls(plan), repr(plan)


# ---------------------------------------------------------------- actions


def summarise_config(config, limit=600):
    text = describe_config(config)
    return text if len(text) <= limit else text[: limit - 3] + "..."


def describe_config(value):
    if isinstance(value, dict) and not isinstance(value, RaisingDict):
        return "{" + ", ".join(f"{k!r}: {describe_config(v)}" for k, v in value.items()) + "}"
    return describe(value, 200)


def compute_action(name, config, batch, control, style, hooks_setup=None, keep_open=False):
    """The action of batch, config and control cases: construct, compute,
    close, with the construction style and call style chosen by the case."""

    def action(env):
        module = env.module
        results = []
        if style == "create_backend":
            backend = module.create_backend(name, config)
        else:
            backend = module.CudaBackend(name, config)
        env.opened.append(backend)
        env.feature_counts.append(backend.feature_count)
        if hooks_setup is not None and control is not None:
            hooks_setup(control, backend, config, batch, module)
        try:
            if style == "keyword":
                out = backend.compute(batch=batch, control=control)
            elif style == "twice":
                results.append(backend.compute(batch, control))
                out = backend.compute(batch, control)
            elif style == "after-close":
                backend.close()
                out = backend.compute(batch, control)
            else:
                out = backend.compute(batch, control)
            results.append(out)
            backend.metadata()
        finally:
            if not keep_open:
                backend.close()
                backend.close()
        return results

    return action


def control_hooks(control, backend, config, batch, module):
    def close():
        backend.close()
        return False

    def gc_hook():
        import gc
        gc.collect()
        return False

    def mutate_config():
        config.clear()
        config["species"] = []
        config["cutoff"] = float("nan")
        return False

    def mutate_batch():
        if isinstance(getattr(batch, "positions", None), np.ndarray) and batch.positions.flags.writeable:
            batch.positions[...] = float("nan")
        if isinstance(getattr(batch, "numbers", None), np.ndarray) and batch.numbers.flags.writeable:
            batch.numbers[...] = 0
        return False

    def compute_other():
        other = module.CudaBackend("AtomicComposition", {"species": [1, 8]})
        try:
            other.compute(batch)
        finally:
            other.close()
        return False

    def reenter():
        # A second compute on the same backend from inside its own call.
        backend.compute(batch)
        return False

    control._hooks = {"close": close, "gc": gc_hook, "mutate-config": mutate_config,
                      "mutate-batch": mutate_batch, "compute-other": compute_other, "reenter": reenter}


def fault_action(name, config, batch, api, nth, status, before_construction):
    """Fails the nth call of `api`, then checks that a fresh backend on the
    same thread computes, that the old backend computes again with the same
    result, and (by the worker) that nothing is left allocated."""

    def action(env):
        module, lib = env.module, env.lib
        reference_backend = module.CudaBackend(name, config)
        try:
            reference = reference_backend.compute(batch)
        finally:
            reference_backend.close()
        lib.cudahost_reset_hooks()
        # A cudaFree made to fail keeps its memory in the stand-in, as the
        # runtime would: not a leak of the caller's.
        env.skip_leak_check = api == "cudaFree"
        results = []
        backend = None
        failed = None
        try:
            if before_construction:
                lib.cudahost_fail_call(api.encode(), nth, status)
            backend = module.CudaBackend(name, config)
            env.opened.append(backend)
            if not before_construction:
                lib.cudahost_fail_call(api.encode(), nth, status)
            out = backend.compute(batch)
            env.check_same(out, reference, "result of a call with an injected failure that succeeded")
            results.append(out)
        except Exception as error:  # noqa: BLE001 - the failure is the point
            failed = error
            env.check_exception(error)
        lib.cudahost_reset_hooks()
        # The failing backend is still open: a stale error would now surface.
        sentinel = module.CudaBackend("SphericalExpansion", {"species": [1, 8], "max_radial": 1, "max_angular": 1})
        try:
            sentinel.compute(SENTINEL_BATCH)
        except Exception as error:  # noqa: BLE001
            env.fail("stale-error", f"fresh backend failed after an injected failure: "
                     f"{type(error).__name__}: {error} (injected: {type(failed).__name__}: {failed})")
        finally:
            sentinel.close()
        if backend is not None:
            try:
                again = backend.compute(batch)
                env.check_same(again, reference, "result after an injected failure")
            except Exception as error:  # noqa: BLE001
                env.fail("unusable", f"backend unusable after an injected failure: {type(error).__name__}: {error}")
            backend.close()
        return results

    return action


SENTINEL_BATCH = FuzzBatch(
    numbers=np.array([8, 1], np.int32), positions=np.array([[0.0, 0, 0], [0.9, 0.1, 0]]),
    cells=np.zeros((1, 3, 3)), pbc=np.zeros((1, 3), np.int32), offsets=np.array([0, 2], np.int64))


# ---------------------------------------------------------------- the generator


def split_structures(arrays):
    """The (numbers, positions, cell, periodic) structures of batch arrays."""
    offsets = arrays["offsets"]
    return [(arrays["numbers"][offsets[s]:offsets[s + 1]].tolist(), arrays["positions"][offsets[s]:offsets[s + 1]],
             arrays["cells"][s], bool(arrays["pbc"][s][0])) for s in range(len(offsets) - 1)]


def generic(name):
    """Whether the name is fuzzed from its contract rows."""
    return name not in SCHEMAS and bool(contract_rows(name))


def contract_arrays(rng, name):
    """The arrays of the batch of one of the name's contract rows (a batch of
    the elements its model knows)."""
    rows = contract_rows(name)
    builder = rows[rng.randrange(len(rows))][1]
    made = builder()
    arrays = {key: np.array(getattr(made, key), copy=True) for key in BATCH_KEYS}
    return arrays, split_structures(arrays)


def small_valid_batch(rng, tags, name=None):
    if name is not None and generic(name):
        arrays, structures = contract_arrays(rng, name)
    else:
        arrays, structures = random_arrays(rng, tags, allow_odd=False)
    return FuzzBatch(**arrays), structures


def make_case(seed, index, describe=True):
    """Case `index` of `seed`; with describe=False its readable summary is
    left out (the worker's cases: the runner generates a failing case again
    for its reproducer)."""
    with np.errstate(all="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return _make_case(seed, index, describe)


def _first_draws(seed, index):
    """The case's random stream and its first draws: kind and name."""
    rng = random.Random(f"orbelix-fuzz:{GENERATOR_VERSION}:{seed}:{index}")
    kind = rng.choices([k for k, _ in KINDS], [w for _, w in KINDS])[0]
    return rng, kind, rng.choice(NAMES)


def case_name(seed, index):
    """The name case `index` of `seed` computes, without building the case."""
    return _first_draws(seed, index)[2]


def _make_case(seed, index, describe):
    rng, kind, name = _first_draws(seed, index)
    tags = {f"kind={kind}", f"name={name}"}
    schema = schema_for(name, rng)
    config = valid_config(rng, name, schema)
    control = None
    control_text = "None"
    style = rng.choices(["plain", "create_backend", "keyword", "twice", "after-close"], [70, 10, 10, 8, 2])[0]
    expect_rows = None

    if kind == "batch":
        if generic(name) and rng.random() < 0.5:
            arrays, structures = contract_arrays(rng, name)
        else:
            arrays, structures = random_arrays(rng, tags, allow_odd=True)
        n_mutations = rng.choice([0, 0, 1, 1, 1, 2, 3])
        for _ in range(n_mutations):
            key = rng.choice(BATCH_KEYS)
            arrays[key] = mutate_array(rng, key, arrays[key], tags)
        if n_mutations == 0:
            expect_rows = (sum(len(s[0]) for s in structures), len(structures))
        batch = batch_object(rng, arrays, tags)
        batch_geometry_tags(structures, effective_cutoff(name, config), tags)
        if rng.random() < 0.2:
            control, control_text = make_control(rng, tags)
    elif kind == "config":
        if rng.random() < 0.8:
            batch, structures = small_valid_batch(rng, tags, name)
        else:
            arrays, structures = random_arrays(rng, tags, allow_odd=True)
            batch = FuzzBatch(**arrays)
        expect_rows = (sum(len(s[0]) for s in structures), len(structures))
        config = mutate_config(rng, name, config, schema, tags)
        config_size_tags(name, config, tags)
        batch_geometry_tags(structures, effective_cutoff(name, config), tags)
    elif kind == "control":
        batch, structures = small_valid_batch(rng, tags, name)
        expect_rows = (sum(len(s[0]) for s in structures), len(structures))
        control, control_text = make_control(rng, tags)
        batch_geometry_tags(structures, effective_cutoff(name, config), tags)
    else:  # fault
        batch, structures = small_valid_batch(rng, tags, name)
        api = rng.choice(FAULT_APIS)
        nth = rng.choice([1, 1, 2, 3, 4, 6, 10])
        status = rng.choice(FAULT_STATUSES)
        before = rng.random() < 0.15
        tags.add(f"fault={api}")
        summary = (f"{name} config={summarise_config(config)} batch={batch!r} "
                   f"fault: {api} call {nth} fails with status {status}"
                   f"{' (armed before construction)' if before else ''}") if describe else None
        batch_geometry_tags(structures, effective_cutoff(name, config), tags)
        action = fault_action(name, config, batch, api, nth, status, before)
        return Case(seed, index, kind, name, tags, summary, action)

    if style != "plain":
        tags.add(f"style={style}")
    keep_open = kind == "control" and rng.random() < 0.3
    action = compute_action(name, config, batch, control, style, control_hooks, keep_open)
    summary = (f"{name} [{style}] config={summarise_config(config)} batch={batch!r} control={control_text}"
               if describe else None)
    return Case(seed, index, kind, name, tags, summary, action, expect_rows)
