"""Independent NumPy reference of the NEP descriptors, with a NEP model-file
writer, a model-file reader that mirrors the system's grammar and messages,
and seeded fabricators of valid model parameters.

Parameters are plain dicts (see `make_nep_params`); coefficient tables are
kept per type pair, shape (n_types**2, n + 1, k + 1), pair p = ti * n_types + tj
(centre type first). The file stores them with the pair index fastest, then
the Chebyshev index, then the channel.

Descriptor of one atom (the mathematics, not the kernel's loop structure):

* basis: fc = cos(pi r / rc) / 2 + 1/2, x = 2 (r/rc - 1)^2 - 1, Chebyshev T_k(x),
  phi_k = (T_k + 1) fc / 2, for 0 < r < rc (strict; phi vanishes at rc anyway);
* radial column n: sum over neighbours of sum_k c_R(p, n, k) phi_k(r; rc_R(p));
* angular channel weight g_n = sum_k c_A(p, n, k) phi_k(r; rc_A(p));
* angular functions Y_l0 = Q_l0(z), Y_lm,c = Q_lm(z) Re (x + iy)^m,
  Y_lm,s = Q_lm(z) Im (x + iy)^m with Q_lm the primitive integer polynomial
  proportional to d^m P_l / dz^m (built here from exact rational Legendre
  polynomials), 80 components for degrees 1..8, degree after degree;
* sums s_n,lm = sum_j g_n(j) Y_lm(u_j) over degrees 1..l_max only (higher ones
  are 0, also inside the flag invariants);
* three-body block of degree l: C_l0 s_l0^2 + 2 sum_m C_lm (s_lmc^2 + s_lms^2),
  C_lm = (2l+1)/(4 pi) (l-m)!/(l+m)! (c_lm / lead(Q_lm))^2 (closed formula);
* six flag invariants with the fixed coefficient tables;
* columns: radial 0..n_max_radial, then blocks (degrees 1..l_max, then enabled
  flags 0..5), channel fastest inside a block; every column times its q scaler.

Neighbours are the true periodic ones: every image of every atom of the
structure (the atom itself included, in other images) strictly closer than
the largest model cutoff, found by brute force over lattice shifts. The
device replicates thin cells and averages the replicas' rows instead; since a
replicated cell is at least twice the cutoff wide along every lattice-plane
normal, every in-cutoff image is the unique minimum image of one supercell
atom, so that procedure gives the same rows (`nep_replicated_descriptors`
models it step by step, and the self-tests compare the two).

Precision: precision="float64" evaluates in double with the model's double
values (what the host calculator computes, up to summation order).
precision="float32" mimics the device: model tables and displacement vectors
rounded to single precision, every operation in float32 (pi as the float
3.14159274, 1/rc and 1/r as the nearest floats), the output widened to double
before the product with the widened single-precision q scaler. Summation order
and fused multiply-adds differ from the device, so the float32 mode reproduces
the size of the device's rounding error, not its bits. `nep_tolerance` gives
the comparison tolerance of device results against the float64 reference.
"""

import ctypes
import errno as errno_codes
import math
import os
import stat
from fractions import Fraction

import numpy as np

from brute_neighbors import neighbor_graph

# ----------------------------------------------------------------- constants

ELEMENT_SYMBOLS = (
    "H", "He", "Li", "Be", "B", "C", "N", "O", "F", "Ne", "Na", "Mg", "Al", "Si", "P", "S", "Cl",
    "Ar", "K", "Ca", "Sc", "Ti", "V", "Cr", "Mn", "Fe", "Co", "Ni", "Cu", "Zn", "Ga", "Ge", "As",
    "Se", "Br", "Kr", "Rb", "Sr", "Y", "Zr", "Nb", "Mo", "Tc", "Ru", "Rh", "Pd", "Ag", "Cd", "In",
    "Sn", "Sb", "Te", "I", "Xe", "Cs", "Ba", "La", "Ce", "Pr", "Nd", "Pm", "Sm", "Eu", "Gd", "Tb",
    "Dy", "Ho", "Er", "Tm", "Yb", "Lu", "Hf", "Ta", "W", "Re", "Os", "Ir", "Pt", "Au", "Hg", "Tl",
    "Pb", "Bi", "Po", "At", "Rn", "Fr", "Ra", "Ac", "Th", "Pa", "U", "Np", "Pu",
)
ATOMIC_NUMBER = {symbol: z + 1 for z, symbol in enumerate(ELEMENT_SYMBOLS)}

# First header tokens the reader accepts (the version digit, optionally
# followed by "_zbl"); everything else that starts with "nep" is refused.
ACCEPTED_HEADERS = ("nep3", "nep3_zbl", "nep4", "nep4_zbl", "nep5", "nep5_zbl")
REFUSED_KINDS = ("spin", "charge", "dipole", "polar")

# Coefficients of the six flag invariants, in flag order.
FLAG_TABLES = (
    (-0.007499480826664, -0.134990654879954, 0.067495327439977, 0.404971964639861,
     -0.809943929279723),
    (0.026596810706114, 0.053193621412227, 0.026596810706114),
    (0.027493550848847, 0.16496130509308, -0.013746775424423, 0.04124032627327,
     0.08248065254654),
    (-0.008418146349617, -0.016836292699234, -0.033672585398469, -0.042090731748086,
     -0.067345170796937, -0.084181463496172, -0.168362926992344),
    (0.008572620635186, 0.009644198214584, 0.019288396429168, 0.025717861905558,
     0.026789439484956, 0.032147327381947, 0.038576792858337, 0.12858930952779,
     0.192883964291685, 0.321473273819474),
    (0.003645164295772, 0.004860219061029, 0.006075273826286, 0.018225821478859,
     0.024301095305146, 0.036451642957719, 0.042526916784005, 0.072903285915437,
     0.08505383356801, 0.25516150070403),
)
# Degrees each flag invariant reads (a flag reads zeros above l_max).
FLAG_DEGREES = ((2,), (1,), (1, 2), (1, 2, 3), (2, 3), (1, 3, 4))

MAX_DEGREE = 8
N_COMPONENTS = 80  # (l_max + 1)^2 - 1 for l_max = 8
PI_F32 = np.float32(3.14159274)

# Messages of the reader, in the order the checks can fire.
READER_MESSAGES = (
    "invalid NEP model header",
    "invalid NEP version: ",  # parse_int_token, followed by the version character
    "unsupported NEP model version",
    "NepCalculator currently supports ordinary NEP descriptors only",
    "unsupported NEP model version",  # any other header suffix (nep40, nep4_temperature)
    "invalid number of NEP atom types: ",
    "NEP model header has an invalid atom type list",
    "unknown element in NEP model: ",
    "unexpected end of NEP model",
    "spin NEP descriptors are not supported by NepCalculator",
    "NEP model is missing cutoff",
    "NEP cutoff line has an invalid number of values",
    "invalid radial cutoff: ",
    "invalid angular cutoff: ",
    "NEP cutoffs must be positive",
    "invalid NEP n_max line",
    "invalid radial n_max: ",
    "invalid angular n_max: ",
    "invalid NEP basis_size line",
    "invalid radial basis size: ",
    "invalid angular basis size: ",
    "invalid NEP l_max line",
    "invalid l_max: ",
    "NEP l_max must be in [0, 8]",
    "invalid NEP angular flag: ",
    "invalid NEP descriptor dimensions",
    "invalid NEP ANN line",
    "invalid NEP first hidden layer size: ",
    "invalid NEP second hidden layer size: ",
    "invalid NEP ANN sizes",
    "unsupported two-layer NEP model",
    "invalid NEP parameter: ",
    "NEP radial basis is too large",
    "NEP radial coefficients is too large",
    "NEP angular basis is too large",
    "NEP angular coefficients is too large",
    "NEP model parameter block is truncated",
)
# (n_max + 1) (basis_size + 1) of two int32 values always fits in 64 bits.
UNREACHABLE_MESSAGES = ("NEP radial basis is too large", "NEP angular basis is too large")


# -------------------------------------------------------------------- counts


def descriptor_dimension(n_max_radial, n_max_angular, l_max, flags):
    """(num_L, dim) in exact integers: num_L = l_max + enabled flags,
    dim = (n_max_radial + 1) + num_L (n_max_angular + 1)."""
    num_l = l_max + sum(1 for f in flags if f)
    return num_l, (n_max_radial + 1) + num_l * (n_max_angular + 1)


def network_size(version, h1, h2, dim, n_types):
    """Number of leading network values of the parameter block (exact)."""
    if h2 > 0:
        return (h1 * (dim + 1) + h2 * (h1 + 2)) * n_types + 1
    if version == 3:
        return h1 * (dim + 2) + 1
    if version == 4:
        return h1 * (dim + 2) * n_types + 1
    return (h1 * (dim + 2) + 1) * n_types + 1


def nep_labels(feature_count):
    """"nep:q1" .. "nep:qF"."""
    return [f"nep:q{i}" for i in range(1, feature_count + 1)]


# ------------------------------------------------------------- fabrication


def _pair_tables(rc_radial, rc_angular):
    t = len(rc_radial)
    pr = np.array([(rc_radial[i] + rc_radial[j]) * 0.5 for i in range(t) for j in range(t)])
    pa = np.array([(rc_angular[i] + rc_angular[j]) * 0.5 for i in range(t) for j in range(t)])
    return pr, pa


def complete_params(params):
    """Fills the derived fields of a parameter dict in place and returns it:
    atomic_numbers, type_of_z (first type wins), num_L, dim, rc maxima,
    pair cutoffs. Leaves the given fields alone."""
    p = params
    species = list(p["species"])
    p["atomic_numbers"] = [ATOMIC_NUMBER[s] for s in species]
    type_of_z = {}
    for t, z in enumerate(p["atomic_numbers"]):
        type_of_z.setdefault(z, t)
    p["type_of_z"] = type_of_z
    p["n_types"] = len(species)
    p["flags"] = tuple(bool(f) for f in p["flags"])
    p["num_L"], p["dim"] = descriptor_dimension(p["n_max_radial"], p["n_max_angular"],
                                                p["l_max"], p["flags"])
    p["type_radial_cutoffs"] = [float(x) for x in p["type_radial_cutoffs"]]
    p["type_angular_cutoffs"] = [float(x) for x in p["type_angular_cutoffs"]]
    p["rc_radial_max"] = max(p["type_radial_cutoffs"])
    p["rc_angular_max"] = max(p["type_angular_cutoffs"])
    p["radial_cutoffs"], p["angular_cutoffs"] = _pair_tables(p["type_radial_cutoffs"],
                                                             p["type_angular_cutoffs"])
    return p


def make_nep_params(seed, version=4, species=("Si", "O"), n_max=(4, 3), basis_size=(5, 4),
                    l_max=4, flags=(1, 1, 0, 0, 0, 0), ann=(6, 0), cutoffs=None, zbl=False,
                    header=None, cutoff_form=None, flag_tokens=None, coefficient_scale=1.0,
                    q_range=(0.5, 2.0), extra_values=0):
    """Seeded random but valid NEP model parameters.

    version: 3, 4 or 5. species: element symbols in type order (a repeated
    symbol is allowed: the reader keeps it, the device model refuses it).
    n_max, basis_size: (radial, angular). flags: six (or fewer, padded with 0)
    truthy values. ann: (H1, H2); H2 > 0 needs version 4. cutoffs: None for
    one random (radial, angular) pair shared by every type, one pair for all
    types, or one pair per type. zbl: header "nepV_zbl" and a "zbl" record
    before the cutoff record. header: overrides the first header token.
    cutoff_form: "global" (5 tokens) or "per_type" (2 T + 3 tokens); default
    global when every type shares its cutoffs. flag_tokens: the exact tokens
    written after l_max (at least 2); default: as few as the enabled flags need,
    an enabled flag written as 2 (flag 0) or 1. extra_values: surplus values
    after the q scalers (the reader ignores them).

    Returns a dict with, besides the inputs, "network" (W random values),
    "radial_coefficients" (T^2, n_max_radial + 1, basis_size_radial + 1),
    "angular_coefficients" (T^2, n_max_angular + 1, basis_size_angular + 1),
    "q_scalers" (dim,) and the derived fields of `complete_params`.
    """
    rng = np.random.default_rng(seed)
    species = list(species)
    t = len(species)
    flags = tuple(bool(f) for f in flags) + (False,) * (6 - len(flags))
    if cutoffs is None:
        rr = float(np.round(rng.uniform(4.0, 5.5), 3))
        cutoffs = [(rr, float(np.round(rr - rng.uniform(0.5, 1.5), 3)))]
    cutoffs = [tuple(map(float, c)) for c in cutoffs]
    if len(cutoffs) == 1:
        cutoffs = cutoffs * t
    if len(cutoffs) != t:
        raise ValueError("cutoffs: one pair, or one pair per type")
    if cutoff_form is None:
        cutoff_form = "global" if len(set(cutoffs)) == 1 else "per_type"
    if flag_tokens is None:
        last = max([1] + [f for f in range(6) if flags[f]])
        flag_tokens = [("2" if f == 0 else "1") if flags[f] else "0" for f in range(last + 1)]
    params = {
        "version": int(version),
        "header": header if header is not None else f"nep{version}" + ("_zbl" if zbl else ""),
        "zbl": bool(zbl),
        "species": species,
        "cutoff_form": cutoff_form,
        "type_radial_cutoffs": [c[0] for c in cutoffs],
        "type_angular_cutoffs": [c[1] for c in cutoffs],
        "n_max_radial": int(n_max[0]),
        "n_max_angular": int(n_max[1]),
        "basis_size_radial": int(basis_size[0]),
        "basis_size_angular": int(basis_size[1]),
        "l_max": int(l_max),
        "flags": flags,
        "flag_tokens": [str(x) for x in flag_tokens],
        "H1": int(ann[0]),
        "H2": int(ann[1]),
    }
    complete_params(params)
    w = network_size(params["version"], params["H1"], params["H2"], params["dim"], t)
    params["network"] = rng.uniform(-1.0, 1.0, size=w)
    shape_r = (t * t, params["n_max_radial"] + 1, params["basis_size_radial"] + 1)
    shape_a = (t * t, params["n_max_angular"] + 1, params["basis_size_angular"] + 1)
    params["radial_coefficients"] = coefficient_scale * rng.uniform(-1.0, 1.0, size=shape_r)
    params["angular_coefficients"] = coefficient_scale * rng.uniform(-1.0, 1.0, size=shape_a)
    params["q_scalers"] = rng.uniform(q_range[0], q_range[1], size=params["dim"])
    params["extra"] = rng.uniform(-1.0, 1.0, size=int(extra_values))
    return params


def to_file_order(per_pair):
    """[p][n][k] -> file order, index (n (K + 1) + k) T^2 + p."""
    return np.transpose(np.asarray(per_pair, dtype=float), (1, 2, 0)).reshape(-1)


def from_file_order(flat, n_types, n_count, k_count):
    """File order -> [p][n][k]."""
    flat = np.asarray(flat, dtype=float)
    return np.transpose(flat.reshape(n_count, k_count, n_types * n_types), (2, 0, 1))


# -------------------------------------------------------------------- writer


def _num(x):
    return repr(float(x))


def nep_model_text(params, values_per_line=1, comments=False, crlf=False, blank_lines=False, separator=" "):
    """The model file as text. Numbers are written with repr, so a read-back
    gives the same doubles. Options vary only the layout the reader must
    ignore: several parameter values per line (joined by `separator`), '#'
    comments (own lines and trailing), CRLF line ends, blank lines."""
    p = params
    records = []
    records.append(" ".join([p["header"], str(len(p["species"]))] + list(p["species"])))
    if p.get("zbl"):
        records.append("zbl 1.2 2.1")
    if p["cutoff_form"] == "global":
        records.append(f"cutoff {_num(p['type_radial_cutoffs'][0])} "
                       f"{_num(p['type_angular_cutoffs'][0])} 1000 200")
    else:
        values = []
        for rr, ra in zip(p["type_radial_cutoffs"], p["type_angular_cutoffs"]):
            values += [_num(rr), _num(ra)]
        records.append("cutoff " + " ".join(values) + " 1000 200")
    records.append(f"n_max {p['n_max_radial']} {p['n_max_angular']}")
    records.append(f"basis_size {p['basis_size_radial']} {p['basis_size_angular']}")
    records.append(" ".join(["l_max", str(p["l_max"])] + list(p["flag_tokens"])))
    records.append(f"ANN {p['H1']} {p['H2']}")
    block = np.concatenate([
        np.asarray(p["network"], float),
        to_file_order(p["radial_coefficients"]),
        to_file_order(p["angular_coefficients"]),
        np.asarray(p["q_scalers"], float),
        np.asarray(p.get("extra", ()), float),
    ])
    lines = []
    for i, record in enumerate(records):
        if comments and i == 1:
            lines.append("# model written by the NEP test fabricator")
        lines.append(record + ("  # trailing note" if comments and i % 2 else ""))
        if blank_lines:
            lines.append("")
    step = max(1, int(values_per_line))
    for start in range(0, len(block), step):
        lines.append(separator.join(_num(v) for v in block[start:start + step]))
        if comments and start == 0:
            lines.append("   # network values follow")
    end = "\r\n" if crlf else "\n"
    return end.join(lines) + end


def write_nep_model(path, params, **layout):
    """Writes the model file of `params` (any header form the dict names;
    see `nep_model_text` for the layout options) and returns the path."""
    with open(path, "w", newline="") as handle:
        handle.write(nep_model_text(params, **layout))
    return str(path)


# -------------------------------------------------------------------- reader


def parse_int_token(token, what):
    """Whole token as a base-10 int32 with an optional sign."""
    body = token[1:] if token[:1] in ("+", "-") else token
    if body and body.isascii() and body.isdigit():
        value = int(token)
        if -2**31 <= value < 2**31:
            return value
    raise ValueError(f"invalid {what}: {token}")


_libc = ctypes.CDLL(None, use_errno=True)
_libc.strtod.restype = ctypes.c_double
_libc.strtod.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_char_p)]


def parse_double_token(token, what):
    """Whole token through the C library's strtod (C locale): hexadecimal
    floats are accepted; trailing characters, a range error (overflow or
    underflow, ERANGE) and non-finite values are refused."""
    raw = token.encode("utf-8", "surrogateescape")
    buffer = ctypes.create_string_buffer(raw)
    end = ctypes.c_char_p()
    ctypes.set_errno(0)
    value = _libc.strtod(buffer, ctypes.byref(end))
    failure = ctypes.get_errno() == errno_codes.ERANGE
    consumed = ctypes.cast(end, ctypes.c_void_p).value - ctypes.addressof(buffer)
    if not raw or consumed != len(raw) or failure or not math.isfinite(value):
        raise ValueError(f"invalid {what}: {token}")
    return value


def checked_count_product(a, b, what):
    product = a * b
    if b != 0 and product >= 2**64:
        raise OverflowError(f"NEP {what} is too large")
    return product


def nep_records(data):
    """Records of a model file: '#' starts a comment, tokens split on C
    whitespace, lines without tokens dropped."""
    records = []
    for line in data.split(b"\n"):
        tokens = line.split(b"#", 1)[0].split()
        if tokens:
            records.append([t.decode("utf-8", "surrogateescape") for t in tokens])
    return records


def read_nep_model(path):
    """Reads a model file like the system's reader (no cache) and returns a
    parameter dict with the keys of `make_nep_params` (the layout the file
    does not keep, such as values per line, is lost) plus "path". Raises
    RuntimeError "could not open NEP model: <path>" for anything that is not a
    readable regular file, OverflowError for the size products and ValueError
    for every other fault, with the system's messages."""
    path = os.fspath(path)
    try:
        if not stat.S_ISREG(os.stat(path).st_mode):
            raise OSError("not a regular file")
        with open(path, "rb") as handle:
            data = handle.read()
    except OSError:
        raise RuntimeError(f"could not open NEP model: {path}") from None
    params = parse_nep_model(data)
    params["path"] = path
    return params


def parse_nep_model(data):
    """The grammar on the bytes of a file; see `read_nep_model`."""
    if isinstance(data, str):
        data = data.encode("utf-8")
    records = nep_records(data)
    if not records or len(records[0]) < 3 or not records[0][0].startswith("nep"):
        raise ValueError("invalid NEP model header")
    header = records[0]
    first = header[0]
    version = parse_int_token(first[3:4], "NEP version")
    if version not in (3, 4, 5):
        raise ValueError("unsupported NEP model version")
    if any(kind in first for kind in REFUSED_KINDS):
        raise ValueError("NepCalculator currently supports ordinary NEP descriptors only")
    if first not in (f"nep{version}", f"nep{version}_zbl"):
        raise ValueError("unsupported NEP model version")
    n_types = parse_int_token(header[1], "number of NEP atom types")
    if n_types < 1 or len(header) != n_types + 2:
        raise ValueError("NEP model header has an invalid atom type list")
    for symbol in header[2:]:
        if symbol not in ATOMIC_NUMBER:
            raise ValueError(f"unknown element in NEP model: {symbol}")
    species = header[2:]

    if len(records) < 2:
        raise ValueError("unexpected end of NEP model")
    index = 1
    zbl = records[1][0] == "zbl"
    if zbl:
        if len(records) < 3:
            raise ValueError("unexpected end of NEP model")
        index = 2
    cut = records[index]
    if cut[0].startswith("spin_"):
        raise ValueError("spin NEP descriptors are not supported by NepCalculator")
    if cut[0] != "cutoff":
        raise ValueError("NEP model is missing cutoff")
    if len(cut) == 5:
        rr = parse_double_token(cut[1], "radial cutoff")
        ra = parse_double_token(cut[2], "angular cutoff")
        radial, angular = [rr] * n_types, [ra] * n_types
        cutoff_form = "global"
    else:
        if len(cut) != 2 * n_types + 3:
            raise ValueError("NEP cutoff line has an invalid number of values")
        radial, angular = [], []
        for t in range(n_types):
            radial.append(parse_double_token(cut[1 + 2 * t], "radial cutoff"))
            angular.append(parse_double_token(cut[2 + 2 * t], "angular cutoff"))
        cutoff_form = "per_type"
    for rr, ra in zip(radial, angular):
        if not (rr > 0 and ra > 0):
            raise ValueError("NEP cutoffs must be positive")

    def next_record():
        nonlocal index
        index += 1
        if index >= len(records):
            raise ValueError("unexpected end of NEP model")
        return records[index]

    rec = next_record()
    if len(rec) != 3 or rec[0] != "n_max":
        raise ValueError("invalid NEP n_max line")
    n_max_radial = parse_int_token(rec[1], "radial n_max")
    n_max_angular = parse_int_token(rec[2], "angular n_max")
    rec = next_record()
    if len(rec) != 3 or rec[0] != "basis_size":
        raise ValueError("invalid NEP basis_size line")
    basis_radial = parse_int_token(rec[1], "radial basis size")
    basis_angular = parse_int_token(rec[2], "angular basis size")
    rec = next_record()
    if len(rec) < 4 or rec[0] != "l_max":
        raise ValueError("invalid NEP l_max line")
    l_max = parse_int_token(rec[1], "l_max")
    if not 0 <= l_max <= 8:
        raise ValueError("NEP l_max must be in [0, 8]")
    flag_tokens = rec[2:8]
    flags = tuple(parse_int_token(tok, "NEP angular flag") != 0 for tok in flag_tokens)
    flags = flags + (False,) * (6 - len(flags))
    num_l, dim = descriptor_dimension(n_max_radial, n_max_angular, l_max, flags)
    if min(n_max_radial, n_max_angular, basis_radial, basis_angular) < 0 or dim > 256:
        raise ValueError("invalid NEP descriptor dimensions")
    rec = next_record()
    if len(rec) != 3 or rec[0] != "ANN":
        raise ValueError("invalid NEP ANN line")
    h1 = parse_int_token(rec[1], "NEP first hidden layer size")
    h2 = parse_int_token(rec[2], "NEP second hidden layer size")
    if h1 < 1 or h2 < 0:
        raise ValueError("invalid NEP ANN sizes")
    if h2 > 0 and version != 4:
        raise ValueError("unsupported two-layer NEP model")

    values = [parse_double_token(tok, "NEP parameter")
              for record in records[index + 1:] for tok in record]
    w = network_size(version, h1, h2, dim, n_types)
    pairs = n_types * n_types
    radial_basis = checked_count_product(n_max_radial + 1, basis_radial + 1, "radial basis")
    c_r = checked_count_product(radial_basis, pairs, "radial coefficients")
    angular_basis = checked_count_product(n_max_angular + 1, basis_angular + 1, "angular basis")
    c_a = checked_count_product(angular_basis, pairs, "angular coefficients")
    if len(values) < w + c_r + c_a + dim:
        raise ValueError("NEP model parameter block is truncated")
    block = np.array(values, dtype=float)
    params = {
        "version": version,
        "header": first,
        "zbl": zbl,
        "species": list(species),
        "cutoff_form": cutoff_form,
        "type_radial_cutoffs": radial,
        "type_angular_cutoffs": angular,
        "n_max_radial": n_max_radial,
        "n_max_angular": n_max_angular,
        "basis_size_radial": basis_radial,
        "basis_size_angular": basis_angular,
        "l_max": l_max,
        "flags": flags,
        "flag_tokens": list(flag_tokens),
        "H1": h1,
        "H2": h2,
        "network": block[:w],
        "radial_coefficients": from_file_order(block[w:w + c_r], n_types, n_max_radial + 1,
                                               basis_radial + 1),
        "angular_coefficients": from_file_order(block[w + c_r:w + c_r + c_a], n_types,
                                                n_max_angular + 1, basis_angular + 1),
        "q_scalers": block[w + c_r + c_a:w + c_r + c_a + dim],
        "extra": block[w + c_r + c_a + dim:],
    }
    return complete_params(params)


def reader_error_cases():
    """(label, file text, exception type, exact message) for every reader
    error, from one valid two-type nep4 model. The type is the Python one the
    module raises: ValueError, OverflowError (RuntimeError for a file that
    cannot be opened is not in this table: it needs a path)."""
    base = make_nep_params(0, version=4, species=("Si", "O"), n_max=(2, 2), basis_size=(2, 2),
                           l_max=2, flags=(1, 1), ann=(2, 0), cutoffs=[(5.0, 4.0)])
    good = nep_model_text(base)
    lines = good.split("\n")

    def swap(i, text):
        return "\n".join(lines[:i] + [text] + lines[i + 1:])

    def cut(n):
        return "\n".join(lines[:n]) + "\n"

    head = "\n".join(lines[1:])
    w_c = network_size(4, 2, 0, base["dim"], 2) + 2 * (4 * 3 * 3) + base["dim"]
    big = "nep4 6000 " + " ".join(["H"] * 6000)
    huge = (big + "\ncutoff 5 4 1 1\nn_max 255 0\nbasis_size 2147483646 0\n"
            "l_max 0 0 0\nANN 1 0\n1\n")
    huge_angular = (big + "\ncutoff 5 4 1 1\nn_max 0 254\nbasis_size 0 2147483646\n"
                    "l_max 1 0 0\nANN 1 0\n1\n")
    cases = [
        ("empty file", "# only a comment\n\n", ValueError, "invalid NEP model header"),
        ("header of two tokens", "nep4 1\n" + head, ValueError, "invalid NEP model header"),
        ("header not nep", "NEP4 2 Si O\n" + head, ValueError, "invalid NEP model header"),
        ("bare nep", "nep 2 Si O\n" + head, ValueError, "invalid NEP version: "),
        ("version letter", "nepx 2 Si O\n" + head, ValueError, "invalid NEP version: x"),
        ("version 6", "nep6 2 Si O\n" + head, ValueError, "unsupported NEP model version"),
        ("version 2 dipole", "nep2_dipole 2 Si O\n" + head, ValueError,
         "unsupported NEP model version"),
        ("dipole", "nep4_dipole 2 Si O\n" + head, ValueError,
         "NepCalculator currently supports ordinary NEP descriptors only"),
        ("polarizability", "nep3_polarizability 2 Si O\n" + head, ValueError,
         "NepCalculator currently supports ordinary NEP descriptors only"),
        ("spin header", "nep4_spin 2 Si O\n" + head, ValueError,
         "NepCalculator currently supports ordinary NEP descriptors only"),
        ("charge header", "nep5_charge1 2 Si O\n" + head, ValueError,
         "NepCalculator currently supports ordinary NEP descriptors only"),
        ("temperature suffix", "nep4_temperature 2 Si O\n" + head, ValueError,
         "unsupported NEP model version"),
        ("zbl temperature suffix", "nep4_zbl_temperature 2 Si O\n" + head, ValueError,
         "unsupported NEP model version"),
        ("two-digit version", "nep40 2 Si O\n" + head, ValueError,
         "unsupported NEP model version"),
        ("type count not a number", "nep4 two Si O\n" + head, ValueError,
         "invalid number of NEP atom types: two"),
        ("type count zero", "nep4 0 Si\n" + head, ValueError,
         "NEP model header has an invalid atom type list"),
        ("type count above symbols", "nep4 3 Si O\n" + head, ValueError,
         "NEP model header has an invalid atom type list"),
        ("type count int32 max", "nep4 2147483647 Si O\n" + head, ValueError,
         "NEP model header has an invalid atom type list"),
        ("lower-case symbol", "nep4 2 si O\n" + head, ValueError,
         "unknown element in NEP model: si"),
        ("americium", "nep4 2 Si Am\n" + head, ValueError, "unknown element in NEP model: Am"),
        ("header only", "nep4 2 Si O\n", ValueError, "unexpected end of NEP model"),
        ("zbl record last", "nep4_zbl 2 Si O\nzbl 1 2\n", ValueError,
         "unexpected end of NEP model"),
        ("spin cutoff record", swap(1, "spin_mode 1"), ValueError,
         "spin NEP descriptors are not supported by NepCalculator"),
        ("no cutoff record", swap(1, "cutoffs 5 4 1 1"), ValueError, "NEP model is missing cutoff"),
        ("cutoff of four tokens", swap(1, "cutoff 5 4 1"), ValueError,
         "NEP cutoff line has an invalid number of values"),
        ("cutoff of six tokens", swap(1, "cutoff 5 4 5 4 1"), ValueError,
         "NEP cutoff line has an invalid number of values"),
        ("radial cutoff text", swap(1, "cutoff 5x 4 1 1"), ValueError,
         "invalid radial cutoff: 5x"),
        ("angular cutoff nan", swap(1, "cutoff 5 nan 1 1"), ValueError,
         "invalid angular cutoff: nan"),
        ("radial cutoff overflow", swap(1, "cutoff 1e999 4 1 1"), ValueError,
         "invalid radial cutoff: 1e999"),
        ("per-type angular inf", swap(1, "cutoff 5 4 5 inf 1 1"), ValueError,
         "invalid angular cutoff: inf"),
        ("zero cutoff", swap(1, "cutoff 5 0 1 1"), ValueError, "NEP cutoffs must be positive"),
        ("negative per-type cutoff", swap(1, "cutoff 5 4 -5 4 1 1"), ValueError,
         "NEP cutoffs must be positive"),
        ("cutoff last", cut(2), ValueError, "unexpected end of NEP model"),
        ("n_max of two tokens", swap(2, "n_max 2"), ValueError, "invalid NEP n_max line"),
        ("n_max renamed", swap(2, "nmax 2 2"), ValueError, "invalid NEP n_max line"),
        ("n_max text", swap(2, "n_max 2.0 2"), ValueError, "invalid radial n_max: 2.0"),
        ("angular n_max overflow", swap(2, "n_max 2 2147483648"), ValueError,
         "invalid angular n_max: 2147483648"),
        ("basis_size missing", cut(3), ValueError, "unexpected end of NEP model"),
        ("basis_size of four tokens", swap(3, "basis_size 2 2 2"), ValueError,
         "invalid NEP basis_size line"),
        ("radial basis text", swap(3, "basis_size 0x2 2"), ValueError,
         "invalid radial basis size: 0x2"),
        ("angular basis text", swap(3, "basis_size 2 +"), ValueError,
         "invalid angular basis size: +"),
        ("l_max of three tokens", swap(4, "l_max 4 0"), ValueError, "invalid NEP l_max line"),
        ("l_max text", swap(4, "l_max four 0 0"), ValueError, "invalid l_max: four"),
        ("l_max 9", swap(4, "l_max 9 0 0"), ValueError, "NEP l_max must be in [0, 8]"),
        ("l_max negative before a bad flag", swap(4, "l_max -1 x 0"), ValueError,
         "NEP l_max must be in [0, 8]"),
        ("flag text", swap(4, "l_max 2 0 1.0"), ValueError, "invalid NEP angular flag: 1.0"),
        ("negative n_max", swap(2, "n_max -1 2"), ValueError, "invalid NEP descriptor dimensions"),
        ("negative basis", swap(3, "basis_size 2 -1"), ValueError,
         "invalid NEP descriptor dimensions"),
        ("dim above 256", swap(2, "n_max 0 127"), ValueError,
         "invalid NEP descriptor dimensions"),
        ("dim wraps in int32", swap(2, "n_max 2147483647 0"), ValueError,
         "invalid NEP descriptor dimensions"),
        ("angular dim wraps in int32", swap(2, "n_max 0 2147483647"), ValueError,
         "invalid NEP descriptor dimensions"),
        ("ANN missing", cut(5), ValueError, "unexpected end of NEP model"),
        ("ANN of two tokens", swap(5, "ANN 2"), ValueError, "invalid NEP ANN line"),
        ("ANN lower case", swap(5, "ann 2 0"), ValueError, "invalid NEP ANN line"),
        ("H1 text", swap(5, "ANN 2.5 0"), ValueError, "invalid NEP first hidden layer size: 2.5"),
        ("H2 text", swap(5, "ANN 2 -"), ValueError, "invalid NEP second hidden layer size: -"),
        ("H1 zero", swap(5, "ANN 0 0"), ValueError, "invalid NEP ANN sizes"),
        ("H2 negative", swap(5, "ANN 2 -1"), ValueError, "invalid NEP ANN sizes"),
        ("two layers in version 3", "nep3" + swap(5, "ANN 2 2")[4:], ValueError,
         "unsupported two-layer NEP model"),
        ("two layers in version 5", "nep5" + swap(5, "ANN 2 2")[4:], ValueError,
         "unsupported two-layer NEP model"),
        ("bad parameter", swap(9, "0.5 1e-400"), ValueError, "invalid NEP parameter: 1e-400"),
        ("infinite parameter", swap(7, "-inf"), ValueError, "invalid NEP parameter: -inf"),
        ("parameter with suffix", swap(7, "1.0f"), ValueError, "invalid NEP parameter: 1.0f"),
        ("no parameters", cut(6), ValueError, "NEP model parameter block is truncated"),
        ("one value short", cut(6 + w_c - 1), ValueError, "NEP model parameter block is truncated"),
        ("two layers one value short", swap(5, "ANN 2 1"), ValueError,
         "NEP model parameter block is truncated"),
        ("coefficient product overflows", huge, OverflowError,
         "NEP radial coefficients is too large"),
        ("angular coefficient product overflows", huge_angular, OverflowError,
         "NEP angular coefficients is too large"),
    ]
    return cases


# ------------------------------------------------------------ angular maths


def _legendre(l):
    """Coefficients (z^0 .. z^l) of P_l as Fractions."""
    p0, p1 = [Fraction(1)], [Fraction(0), Fraction(1)]
    if l == 0:
        return p0
    for n in range(1, l):
        nxt = [Fraction(0)] * (n + 2)
        for i, c in enumerate(p1):
            nxt[i + 1] += Fraction(2 * n + 1, n + 1) * c
        for i, c in enumerate(p0):
            nxt[i] -= Fraction(n, n + 1) * c
        p0, p1 = p1, nxt
    return p1


def _derivative(poly, m):
    for _ in range(m):
        poly = [i * c for i, c in enumerate(poly)][1:] or [Fraction(0)]
    return poly


def angular_polynomials(l_max=MAX_DEGREE):
    """Q[l][m]: integer coefficients (z^0 .. z^l, zero above z^(l-m)) of the
    primitive polynomial with positive leading coefficient proportional to the
    m-th derivative of P_l; also returns the ratio c_lm / lead(Q_lm) as a
    Fraction, c_lm the leading coefficient of that derivative."""
    table, ratio = {}, {}
    for l in range(1, l_max + 1):
        for m in range(l + 1):
            d = _derivative(_legendre(l), m)
            denominator = 1
            for c in d:
                denominator = denominator * c.denominator // math.gcd(denominator, c.denominator)
            ints = [int(c * denominator) for c in d]
            g = 0
            for v in ints:
                g = math.gcd(g, abs(v))
            ints = [v // g for v in ints]
            lead = ints[-1]
            if lead < 0:
                ints = [-v for v in ints]
            table[l, m] = ints + [0] * (l + 1 - len(ints))
            ratio[l, m] = d[-1] / ints[l - m]
    return table, ratio


Q_TABLE, Q_RATIO = angular_polynomials()


def three_body_weights():
    """C_lm for l = 1..8, m = 0..l, from the closed formula
    (2l+1)/(4 pi) (l-m)!/(l+m)! (c_lm / lead Q_lm)^2, as a dict of doubles."""
    weights = {}
    for l in range(1, MAX_DEGREE + 1):
        for m in range(l + 1):
            exact = Fraction(2 * l + 1) * Fraction(math.factorial(l - m), math.factorial(l + m))
            exact *= Q_RATIO[l, m] ** 2
            weights[l, m] = float(exact) / (4 * math.pi)
    return weights


C3B = three_body_weights()


def component_index(l, m, part=""):
    """Position of Y_l0 (part ""), Y_lm,c ("c") or Y_lm,s ("s") among the 80
    components: degree l starts at l^2 - 1, then order 0, then (c, s) pairs."""
    if m == 0:
        return l * l - 1
    return l * l - 1 + 2 * m - 1 + (1 if part == "s" else 0)


def angular_components(unit, l_max=MAX_DEGREE, dtype=np.float64):
    """(E, 80) components of the unit vectors; degrees above l_max are 0."""
    unit = np.asarray(unit, dtype=dtype).reshape(-1, 3)
    x, y, z = unit[:, 0], unit[:, 1], unit[:, 2]
    out = np.zeros((len(unit), N_COMPONENTS), dtype=dtype)
    a = [np.ones_like(x)]
    b = [np.zeros_like(x)]
    for _ in range(MAX_DEGREE):
        am, bm = a[-1], b[-1]
        a.append(x * am - y * bm)
        b.append(x * bm + y * am)
    for l in range(1, min(l_max, MAX_DEGREE) + 1):
        for m in range(l + 1):
            q = np.zeros_like(z)
            for power in range(l - m, -1, -1):  # Horner
                q = q * z + dtype(Q_TABLE[l, m][power])
            if m == 0:
                out[:, component_index(l, 0)] = q
            else:
                out[:, component_index(l, m, "c")] = q * a[m]
                out[:, component_index(l, m, "s")] = q * b[m]
    return out


def three_body_block(s, l, dtype=np.float64):
    """C_l0 s_l0^2 + 2 sum_m C_lm (s_lmc^2 + s_lms^2); s has 80 components on
    its last axis. The sum over m >= 1 is formed first, doubled, then the
    order-0 term added."""
    tail = np.zeros(s.shape[:-1], dtype=dtype)
    for m in range(1, l + 1):
        c = s[..., component_index(l, m, "c")]
        si = s[..., component_index(l, m, "s")]
        tail = tail + dtype(C3B[l, m]) * (c * c + si * si)
    s0 = s[..., component_index(l, 0)]
    return dtype(2) * tail + dtype(C3B[l, 0]) * s0 * s0


def flag_invariant(s, flag, dtype=np.float64):
    """Flag invariant `flag` (0..5) of the sums s (80 components last)."""
    def g(l, m, part=""):
        return s[..., component_index(l, m, part)] if isinstance(s, np.ndarray) else \
            s[component_index(l, m, part)]

    C = [dtype(v) for v in FLAG_TABLES[flag]]
    s10, s11c, s11s = g(1, 0), g(1, 1, "c"), g(1, 1, "s")
    s20, s21c, s21s, s22c, s22s = g(2, 0), g(2, 1, "c"), g(2, 1, "s"), g(2, 2, "c"), g(2, 2, "s")
    s30, s31c, s31s, s32c, s32s, s33c, s33s = (g(3, 0), g(3, 1, "c"), g(3, 1, "s"), g(3, 2, "c"),
                                               g(3, 2, "s"), g(3, 3, "c"), g(3, 3, "s"))
    s40, s41c, s41s, s42c, s42s, s43c, s43s, s44c, s44s = (
        g(4, 0), g(4, 1, "c"), g(4, 1, "s"), g(4, 2, "c"), g(4, 2, "s"), g(4, 3, "c"),
        g(4, 3, "s"), g(4, 4, "c"), g(4, 4, "s"))
    if flag == 0:
        return (C[0] * s20 ** 3 + C[1] * s20 * (s21c ** 2 + s21s ** 2)
                + C[2] * s20 * (s22c ** 2 + s22s ** 2) + C[3] * s22c * (s21s ** 2 - s21c ** 2)
                + C[4] * s21c * s21s * s22s)
    if flag == 1:
        S = s11c ** 2 + s11s ** 2
        return C[0] * s10 ** 4 + C[1] * s10 ** 2 * S + C[2] * S ** 2
    if flag == 2:
        return (C[0] * s10 ** 2 * s20 + C[1] * s10 * (s11c * s21c + s11s * s21s)
                + C[2] * s20 * (s11c ** 2 + s11s ** 2) + C[3] * s22c * (s11c ** 2 - s11s ** 2)
                + C[4] * s11c * s11s * s22s)
    if flag == 3:
        return (C[6] * (s11c * s21c * s32c + s11c * s21s * s32s + s11s * s21c * s32s
                        - s11s * s21s * s32c)
                + C[5] * s10 * (s22c * s32c + s22s * s32s)
                + C[3] * (s11c * s22c * s33c + s11c * s22s * s33s + s11s * s22c * s33s
                          - s11s * s22s * s33c)
                + C[4] * s10 * (s21c * s31c + s21s * s31s)
                + C[1] * s20 * (s10 * s30 + s11c * s31c + s11s * s31s)
                + C[0] * (s11s * s22c * s31s - s11c * s22s * s31s - s11s * s22s * s31c
                          - s11c * s22c * s31c)
                - C[2] * s30 * (s11c * s21c + s11s * s21s))
    if flag == 4:
        return (C[0] * s20 * s30 ** 2 + C[1] * s20 * (s31c ** 2 + s31s ** 2)
                + C[2] * s22c * (s31c ** 2 - s31s ** 2) + C[3] * s30 * (s21c * s31c + s21s * s31s)
                - C[4] * s20 * (s33c ** 2 + s33s ** 2)
                + C[5] * (s22s * s31s * s33c - s22s * s31c * s33s - s22c * s31c * s33c
                          - s22c * s31s * s33s)
                + C[6] * s22s * s31c * s31s
                - C[7] * s30 * (s22c * s32c + s22s * s32s)
                + C[8] * (s21c * s31c * s32c + s21s * s31c * s32s + s21c * s31s * s32s
                          - s21s * s31s * s32c)
                + C[9] * (s21c * s32c * s33c + s21c * s32s * s33s + s21s * s32c * s33s
                          - s21s * s32s * s33c))
    return (C[1] * s10 * s30 * s40 - C[0] * s40 * (s11c * s31c + s11s * s31s)
            + C[2] * (s11s * s33c * s42s - s11c * s33c * s42c - s11c * s33s * s42s
                      - s11s * s33s * s42c)
            + C[3] * (s11c * s31c * s42c + s11c * s31s * s42s + s11s * s31c * s42s
                      - s11s * s31s * s42c)
            + C[4] * s30 * (s11c * s41c + s11s * s41s)
            + C[5] * (s10 * s31c * s41c + s10 * s31s * s41s - s11c * s32c * s41c
                      - s11c * s32s * s41s - s11s * s32s * s41c + s11s * s32c * s41s)
            + C[6] * (s11c * s33c * s44c + s11c * s33s * s44s - s11s * s33s * s44c
                      + s11s * s33c * s44s)
            + C[7] * s10 * (s32c * s42c + s32s * s42s)
            + C[8] * s10 * (s33c * s43c + s33s * s43s)
            + C[9] * (s11c * s32c * s43c + s11c * s32s * s43s - s11s * s32s * s43c
                      + s11s * s32c * s43s))


class _Polynomial:
    """Just enough of a sparse polynomial to expand the flag invariants."""

    def __init__(self, terms):
        self.terms = {k: v for k, v in terms.items() if v != 0}

    @staticmethod
    def variable(index):
        return _Polynomial({(index,): 1.0})

    def __add__(self, other):
        other = other if isinstance(other, _Polynomial) else _Polynomial({(): float(other)})
        out = dict(self.terms)
        for k, v in other.terms.items():
            out[k] = out.get(k, 0.0) + v
        return _Polynomial(out)

    __radd__ = __add__

    def __neg__(self):
        return _Polynomial({k: -v for k, v in self.terms.items()})

    def __sub__(self, other):
        return self + (-other)

    def __rsub__(self, other):
        return (-self) + other

    def __mul__(self, other):
        if not isinstance(other, _Polynomial):
            return _Polynomial({k: v * float(other) for k, v in self.terms.items()})
        out = {}
        for k1, v1 in self.terms.items():
            for k2, v2 in other.terms.items():
                k = tuple(sorted(k1 + k2))
                out[k] = out.get(k, 0.0) + v1 * v2
        return _Polynomial(out)

    __rmul__ = __mul__

    def __pow__(self, n):
        out = _Polynomial({(): 1.0})
        for _ in range(n):
            out = out * self
        return out


class _Variables:
    def __getitem__(self, index):
        return _Polynomial.variable(index)


def flag_monomials(flag):
    """The flag invariant expanded into {component indices: coefficient}."""
    return flag_invariant(_Variables(), flag, dtype=float).terms


FLAG_MONOMIALS = tuple(flag_monomials(f) for f in range(6))


def flag_magnitude(s_abs, flag):
    """Sum over the invariant's monomials of |coefficient| times the product
    of |sums|: the size of the terms a flag invariant adds up."""
    out = np.zeros(s_abs.shape[:-1])
    for indices, coefficient in FLAG_MONOMIALS[flag].items():
        term = np.full(s_abs.shape[:-1], abs(coefficient))
        for index in indices:
            term = term * s_abs[..., index]
        out = out + term
    return out


# ---------------------------------------------------------------- basis


def chebyshev_basis(r, rc, basis_size, dtype=np.float64):
    """(E, K + 1) values phi_k; no range test. In float32, 1/rc is the nearest
    float and pi the float 3.14159274."""
    r = np.asarray(r, dtype=dtype)
    rc = np.asarray(rc, dtype=dtype)
    if dtype == np.float32:
        inv = (np.float64(1.0) / rc.astype(np.float64)).astype(np.float32)
        fc = np.float32(0.5) * np.cos((PI_F32 * r) * inv) + np.float32(0.5)
        u = r * inv - np.float32(1)
        x = u * (np.float32(2) * u) - np.float32(1)
    else:
        fc = 0.5 * np.cos(np.pi * r / rc) + 0.5
        x = 2.0 * (r / rc - 1.0) * (r / rc - 1.0) - 1.0
    t = [np.ones_like(r), x]
    for _ in range(2, basis_size + 1):
        t.append(dtype(2) * x * t[-1] - t[-2])
    half = fc / dtype(2)
    return np.stack([(t[k] + dtype(1)) * half for k in range(basis_size + 1)], axis=-1)


def chebyshev_magnitude(r, rc, basis_size, fc_floor=0.0):
    """(E, K + 1) term magnitudes of phi_k: (|T_k| + 1) / 2 (fc + fc_floor).
    fc = cos(pi r / rc) / 2 + 1/2 is known in single precision only to an
    absolute error of about 2^-24 (the rounding of the cosine near -1), which
    is large relative to fc near the cutoff; `fc_floor` stands for it."""
    r = np.asarray(r, dtype=np.float64)
    rc = np.asarray(rc, dtype=np.float64)
    fc = 0.5 * np.cos(np.pi * r / rc) + 0.5
    x = 2.0 * (r / rc - 1.0) * (r / rc - 1.0) - 1.0
    t = [np.ones_like(r), x]
    for _ in range(2, basis_size + 1):
        t.append(2.0 * x * t[-1] - t[-2])
    return np.stack([(np.abs(t[k]) + 1.0) * (fc + fc_floor) / 2.0 for k in range(basis_size + 1)], axis=-1)


# ------------------------------------------------------------- neighbours


def _check_flags(pbc_row):
    flags = [int(v) for v in pbc_row]
    if flags not in ([0, 0, 0], [1, 1, 1]):
        raise ValueError("mixed periodicity is not supported; use all-zero or all-one pbc")
    return flags[0] == 1


def periodic_pairs(positions, cell, periodic, cutoff):
    """All (i, j, vector) with |vector| < cutoff, vector = r_j + n.H - r_i
    over every lattice shift n (home image only when not periodic), except
    zero vectors, ordered by i, j, then n. Brute force (see
    brute_neighbors.neighbor_graph)."""
    positions = np.asarray(positions, float).reshape(-1, 3)
    g = neighbor_graph(positions, [cell if periodic else np.eye(3)], [[int(bool(periodic))] * 3],
                       [0, len(positions)], cutoff, order=None, inclusive=False)
    keep = np.flatnonzero(g.distances > 0)
    keep = keep[np.lexsort((g.shifts[keep, 2], g.shifts[keep, 1], g.shifts[keep, 0], g.neighbors[keep],
                            g.centres[keep]))]
    return g.centres[keep], g.neighbors[keep], g.vectors[keep]


def nep_image_counts(cell, cutoff):
    """(na, nb, nc): copies per lattice vector so that every plane spacing of
    the replicated cell is at least twice the cutoff (1e-12 tolerance)."""
    h = np.asarray(cell, float).reshape(3, 3).T
    det = np.linalg.det(h)
    if not math.isfinite(det) or abs(det) <= 1e-12:
        raise ValueError("cannot expand a singular periodic NEP cell")
    inverse = np.linalg.inv(h)
    counts = []
    for i in range(3):
        row = inverse[i]
        v = math.sqrt((row[0] ** 2 + row[1] ** 2) + row[2] ** 2) * (cutoff + cutoff)
        if not math.isfinite(v) or v > 2147483647:
            raise ValueError("CUDA NEP periodic image range is too large")
        counts.append(max(1, int(math.ceil(v - 1e-12))))
    return tuple(counts)


def replicate_batch(numbers, positions, cells, pbc, offsets, cutoff):
    """The replicated batch of the device path: every periodic structure
    repeated (na, nb, nc) times, image by image (ic fastest), source order
    within an image. Returns (numbers, positions, cells, pbc, offsets,
    mapping, strides, replicas, replicated) where copy k of source atom g is
    row mapping[g] + k strides[g], k < replicas[g]."""
    numbers = np.asarray(numbers, np.int32)
    positions = np.asarray(positions, float).reshape(-1, 3)
    cells = np.asarray(cells, float).reshape(-1, 3, 3)
    offsets = np.asarray(offsets, np.int64)
    out_z, out_r, out_cells, out_off = [], [], [], [0]
    mapping, strides, replicas = [], [], []
    replicated = False
    for s in range(len(offsets) - 1):
        a, b = offsets[s], offsets[s + 1]
        counts = nep_image_counts(cells[s], cutoff) if _check_flags(pbc[s]) else (1, 1, 1)
        r = counts[0] * counts[1] * counts[2]
        replicated |= r > 1
        for i in range(b - a):
            mapping.append(out_off[-1] + i)
            strides.append(b - a)
            replicas.append(r)
        for ia in range(counts[0]):
            for ib in range(counts[1]):
                for ic in range(counts[2]):
                    shift = ia * cells[s][0] + ib * cells[s][1] + ic * cells[s][2]
                    out_z.append(numbers[a:b])
                    out_r.append(positions[a:b] + shift)
        out_cells.append(cells[s] * np.array(counts, float)[:, None])
        out_off.append(out_off[-1] + (b - a) * r)
    return (np.concatenate(out_z) if out_z else np.zeros(0, np.int32),
            np.concatenate(out_r) if out_r else np.zeros((0, 3)),
            np.array(out_cells).reshape(-1, 3, 3), np.asarray(pbc, np.int32),
            np.array(out_off, np.int64), np.array(mapping, np.int64),
            np.array(strides, np.int64), np.array(replicas, np.int32), replicated)


def minimum_image_pairs(positions, cell, periodic, cutoff, float32_vectors=True):
    """The NEP graph's pairs by brute force: every other atom once, with its
    minimum-image displacement (fractional coordinates reduced by rint), kept
    when the (single-precision) squared length is strictly below cutoff^2."""
    positions = np.asarray(positions, float).reshape(-1, 3)
    n = len(positions)
    d = positions[None, :, :] - positions[:, None, :]
    if periodic:
        m = np.asarray(cell, float).T
        u = d @ np.linalg.inv(m).T
        u = u - np.rint(u)
        d = u @ m.T
    if float32_vectors:
        d = d.astype(np.float32)
    d2 = np.einsum("ijx,ijx->ij", d, d)
    keep = (d2.astype(np.float64) < cutoff * cutoff) & ~np.eye(n, dtype=bool)
    i, j = np.nonzero(keep)
    return i, j, d[i, j].astype(np.float64)


# ------------------------------------------------------------- descriptors


def _types(numbers, params):
    types = np.full(len(numbers), -1, dtype=np.int64)
    for a, z in enumerate(np.asarray(numbers).tolist()):
        t = params["type_of_z"].get(int(z), -1)
        if t < 0:
            raise ValueError(f"structure contains an element not present in the NEP model: {z}")
        types[a] = t
    return types


def atom_descriptors(types, centres, neighbours, vectors, n_atoms, params, precision="float64",
                     magnitude=False, fc_floor=0.0):
    """Rows (n_atoms, dim) from a pair list (centre, neighbour, vector). Pairs
    with a negative type, r <= 0 or r at or beyond the pair's cutoff are
    skipped (radial and angular cutoffs separately). With `magnitude`, every
    quantity is replaced by the sum of the absolute values of the terms it
    adds up (coefficients, angular functions, invariant monomials and q
    scalers taken by magnitude, the basis by `chebyshev_magnitude` with
    `fc_floor`): the scale of the rounding error of each entry, used by
    `nep_tolerance`."""
    p = params
    dtype = np.float32 if precision == "float32" else np.float64
    nr, na = p["n_max_radial"], p["n_max_angular"]
    kr, ka = p["basis_size_radial"], p["basis_size_angular"]
    t = p["n_types"]
    size = np.abs if magnitude else (lambda v: v)
    coef_r = size(np.asarray(p["radial_coefficients"], float)).astype(dtype)
    coef_a = size(np.asarray(p["angular_coefficients"], float)).astype(dtype)
    rc_r = np.asarray(p["radial_cutoffs"], float).astype(dtype)
    rc_a = np.asarray(p["angular_cutoffs"], float).astype(dtype)
    q = size(np.asarray(p["q_scalers"], float)).astype(dtype).astype(np.float64)

    centres = np.asarray(centres, np.int64)
    neighbours = np.asarray(neighbours, np.int64)
    vec = np.asarray(vectors, float).reshape(-1, 3).astype(dtype)
    ti, tj = types[centres], types[neighbours]
    usable = (ti >= 0) & (tj >= 0)
    centres, vec, pair = centres[usable], vec[usable], (ti * t + tj)[usable]
    r = np.sqrt(vec[:, 1] * vec[:, 1] + vec[:, 0] * vec[:, 0] + vec[:, 2] * vec[:, 2])

    radial = np.zeros((n_atoms, nr + 1), dtype=dtype)
    sel = (r > 0) & (r < rc_r[pair])
    if np.any(sel):
        if magnitude:
            phi = chebyshev_magnitude(r[sel], rc_r[pair[sel]], kr, fc_floor)
        else:
            phi = chebyshev_basis(r[sel], rc_r[pair[sel]], kr, dtype)
        np.add.at(radial, centres[sel], np.einsum("enk,ek->en", coef_r[pair[sel]], phi))

    values = np.zeros((n_atoms, p["dim"]))
    values[:, :nr + 1] = radial.astype(np.float64) * q[:nr + 1]
    if p["num_L"] == 0:
        return values
    sums = np.zeros((n_atoms, na + 1, N_COMPONENTS), dtype=dtype)
    sel = (r > 0) & (r < rc_a[pair])
    if p["l_max"] >= 1 and np.any(sel):
        rs = r[sel]
        if magnitude:
            phi = chebyshev_magnitude(rs, rc_a[pair[sel]], ka, fc_floor)
        else:
            phi = chebyshev_basis(rs, rc_a[pair[sel]], ka, dtype)
        weights = np.einsum("enk,ek->en", coef_a[pair[sel]], phi)
        if dtype == np.float32:
            inv = (1.0 / rs.astype(np.float64)).astype(np.float32)
        else:
            inv = 1.0 / rs
        unit = vec[sel] * inv[:, None]
        y = size(angular_components(unit, p["l_max"], dtype))
        np.add.at(sums, centres[sel], weights[:, :, None] * y[:, None, :])
    blocks = [three_body_block(sums, l, dtype) for l in range(1, p["l_max"] + 1)]
    if magnitude:
        blocks += [flag_magnitude(sums, f) for f in range(6) if p["flags"][f]]
    else:
        blocks += [flag_invariant(sums, f, dtype) for f in range(6) if p["flags"][f]]
    for b, block in enumerate(blocks):
        start = nr + 1 + b * (na + 1)
        values[:, start:start + na + 1] = block.astype(np.float64) * q[start:start + na + 1]
    return values


def nep_descriptors(numbers, positions, cells, pbc, offsets, params, precision="float64",
                    magnitude=False, fc_floor=0.0):
    """Rows (N, dim) of a batch with the true periodic neighbours (every
    image within the larger model cutoff). Raises ValueError for an atomic
    number that the model lacks (first atom in batch order). `magnitude`: see
    `atom_descriptors`."""
    numbers = np.asarray(numbers, np.int32)
    positions = np.asarray(positions, float).reshape(-1, 3)
    cells = np.asarray(cells, float).reshape(-1, 3, 3)
    offsets = np.asarray(offsets, np.int64)
    n = len(numbers)
    if n == 0:
        return np.zeros((0, params["dim"]))
    types = _types(numbers, params)
    cutoff = max(params["rc_radial_max"], params["rc_angular_max"])
    centres, neighbours, vectors = [], [], []
    for s in range(len(offsets) - 1):
        a, b = offsets[s], offsets[s + 1]
        if b == a:
            continue
        i, j, d = periodic_pairs(positions[a:b], cells[s], _check_flags(pbc[s]), cutoff)
        centres.append(i + a)
        neighbours.append(j + a)
        vectors.append(d)
    return atom_descriptors(types, np.concatenate(centres), np.concatenate(neighbours),
                            np.concatenate(vectors), n, params, precision, magnitude, fc_floor)


def nep_replicated_descriptors(numbers, positions, cells, pbc, offsets, params,
                               precision="float64"):
    """The device procedure, brute force: replicate thin periodic cells,
    pair every atom with every other atom of its (replicated) structure by
    the minimum image, evaluate, and average each source atom's replicas.
    Vectors are rounded to single precision in the float32 mode only."""
    n = len(numbers)
    if n == 0:
        return np.zeros((0, params["dim"]))
    _types(numbers, params)
    cutoff = max(params["rc_radial_max"], params["rc_angular_max"])
    z, r, c, f, off, mapping, strides, replicas, _ = replicate_batch(
        numbers, positions, cells, pbc, offsets, cutoff)
    types = _types(z, params)
    centres, neighbours, vectors = [], [], []
    for s in range(len(off) - 1):
        a, b = off[s], off[s + 1]
        i, j, d = minimum_image_pairs(r[a:b], c[s], _check_flags(f[s]), cutoff,
                                      float32_vectors=precision == "float32")
        centres.append(i + a)
        neighbours.append(j + a)
        vectors.append(d)
    rows = atom_descriptors(types, np.concatenate(centres), np.concatenate(neighbours),
                            np.concatenate(vectors), len(z), params, precision)
    out = np.zeros((n, params["dim"]))
    for g in range(n):
        copies = mapping[g] + np.arange(replicas[g]) * strides[g]
        out[g] = rows[copies].sum(axis=0) / replicas[g]
    return out


def nep_reference(numbers, positions, cells, pbc, offsets, config, precision="float64",
                  rtol=1e-5):
    """What compute returns for a "NEP" backend, with the comparison tolerance:
    {"values", "feature_count", "labels", "row_offsets", "tolerance"}.
    `config` is a parameter dict of this module or a backend configuration
    with "model_path" (read with `read_nep_model`)."""
    params = config
    if "model_path" in config:
        params = read_nep_model(config["model_path"])
    values = nep_descriptors(numbers, positions, cells, pbc, offsets, params, precision)
    return {"values": values, "feature_count": params["dim"], "labels": nep_labels(params["dim"]),
            "row_offsets": np.asarray(offsets, np.int64),
            "tolerance": nep_tolerance(numbers, positions, cells, pbc, offsets, params, rtol)}


def nep_tolerance(numbers, positions, cells, pbc, offsets, params, rtol=1e-5):
    """Absolute tolerance of each entry of single-precision device rows
    against the float64 reference: rtol times the entry's term magnitude
    (`atom_descriptors` with magnitude=True), plus 1e-12. The float32 mode
    stays within 5e-7 of that magnitude on dense random models with every
    size at its device limit; rtol 1e-5 leaves a margin for the kernel's other
    summation order, fused multiply-adds and the device cosine. A tolerance
    relative to each value would fail on cancellations (symmetric sites have
    exactly zero low-degree sums, which float32 leaves as rounding noise).

    Near the cutoff the cutoff function fc is small while its single-precision
    value carries an absolute error of about 2^-24: a neighbour at r = 0.99 rc
    alone gives blocks with a relative error of 1e-4. The magnitude therefore
    takes fc + 2^-23 / rtol in place of fc (`chebyshev_magnitude`), which
    only loosens the tolerance of entries made of neighbours in the outer few
    percent of the cutoff sphere."""
    scale = nep_descriptors(numbers, positions, cells, pbc, offsets, params, magnitude=True,
                            fc_floor=2.0 ** -23 / rtol)
    return rtol * scale + 1e-12


def assert_nep_close(actual, expected, tolerance):
    """Asserts device rows against reference rows entry by entry."""
    actual = np.asarray(actual, float)
    expected = np.asarray(expected, float)
    assert actual.shape == expected.shape, (actual.shape, expected.shape)
    excess = np.abs(actual - expected) - np.asarray(tolerance, float)
    if expected.size and not excess.max() <= 0:
        row, col = np.unravel_index(np.nanargmax(np.where(np.isnan(excess), np.inf, excess)),
                                    excess.shape)
        raise AssertionError(f"NEP row {row} column {col}: {actual[row, col]!r} vs "
                             f"{expected[row, col]!r} (tolerance {tolerance[row, col]:.3g})")
