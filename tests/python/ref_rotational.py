"""NumPy reference of the rotational descriptors "SO3", "SO4", "SNAP" and
"LBispectrum", with fabricators of valid configurations and batches.

Everything here is written from the mathematics of the descriptors, not from
the device kernels:

* neighbours come from a brute-force search over periodic images (positions
  of periodic structures folded into the cell first, the atom itself in its
  home image left out, the cutoff inclusive);
* "SO3" expands the Gaussian-smeared neighbour density in complex spherical
  harmonics (scipy) times an orthonormalised polynomial radial basis and
  contracts the coefficients into a power spectrum;
* the bispectra build the hyperspherical harmonics U_j of every neighbour from
  their closed form (the matrix elements of the SU(2) element of the
  neighbour on homogeneous polynomials) and contract them with dense
  Clebsch-Gordan matrices from Racah's formula, evaluated in exact rational
  arithmetic;
* the flat coupling tables that the device walks are rebuilt separately
  (`coupling_tables`) and can be evaluated (`bispectrum_from_tables`) to
  cross-check them against the dense contraction.

Numerical choices that change values and that this reference follows on
purpose (the device has to make the same ones):

* SO3 radial integrals use Gauss-Chebyshev quadrature of the first kind with
  Q = 10 (nmax + lmax + 1) nodes on [0, rcut], not the exact integral; the
  difference reaches a few 1e-7 relative for Q = 20 (`so3_method="exact"`
  gives the exact integral for comparison).
* The modified spherical Bessel functions i_l use the power series below
  x = 1 and the upward recurrence from i_0, i_1 at and above 1. The upward
  recurrence loses relative accuracy for large l at x near 1 (about 3e-3 for
  i_8(1)), which is invisible at the scale of i_0 (below 1e-10) but makes
  small high-l SO3 features reproducible only to a tolerance relative to the
  largest feature of a row. The literal factorisation exp(-alpha r^2) *
  T(exp(-alpha r_q^2)) * i_l(2 alpha r r_q) overflows to inf/NaN when
  2 alpha r r_q exceeds about 709; `so3_method="exact"` stays finite.
* The inverse square root of the SO3 overlap matrix is taken with the cyclic
  largest-pivot Jacobi method (pivot threshold 1e-15, at most 100 n^2
  rotations); at nmax = 8 the overlap has condition number about 1e11 and a
  symmetric eigensolver gives W that differs by a few 1e-6 relative.

Public functions (all arrays NumPy):

    rotational_reference(name, config, numbers, positions, cells, pbc, offsets,
                         so3_method="device") -> dict(values, labels, row_offsets,
                                                    feature_count)
    reference_for_batch(name, config, batch, **kw)   same, from a batch object
    check_configuration(name, config, numbers) -> Setup (raises like the driver)
    expected_error(name, config, numbers) -> (exception type, message) or None
    feature_count(name, config) -> F
    bispectrum_triples(J, diagonal, is_lbispectrum) -> [(j1, j2, j), ...]
    so3_feature_count(nmax, lmax)
    make_labels(name, config, F)
    clebsch_gordan(j1, a, j2, b, j)                 two-j convention, Racah
    coupling_tables(J, diagonal, is_lbispectrum) -> dict of the ten flat arrays
    hyperspherical_blocks(J, a, b) -> list of (P, j+1, j+1) complex arrays
    isolated_atom_row(name, config, atomic_number)   closed form
    fabricate_batch(seed, ...), fabricate_config(name, seed, **overrides)
    ERROR_CASES                                       failing configurations
"""

from __future__ import annotations

import math
import numbers as _numbers
from dataclasses import dataclass, field
from fractions import Fraction
from functools import lru_cache

import numpy as np
from scipy.special import ive

from batches import arrays, make_batch
from brute_neighbors import neighbor_graph
from references import complex_harmonics

NAMES = ("SO3", "SO4", "SNAP", "LBispectrum")
KIND = {"SO3": 0, "SO4": 1, "SNAP": 2, "LBispectrum": 3}
FOUR_PI = 12.566370614359172
SQRT_TWO_TWO_PI = 8.885765876316732  # 2 sqrt(2) pi

ELEMENT_SYMBOLS = (
    "H He Li Be B C N O F Ne Na Mg Al Si P S Cl Ar K Ca Sc Ti V Cr Mn Fe Co Ni Cu Zn "
    "Ga Ge As Se Br Kr Rb Sr Y Zr Nb Mo Tc Ru Rh Pd Ag Cd In Sn Sb Te I Xe Cs Ba La Ce "
    "Pr Nd Pm Sm Eu Gd Tb Dy Ho Er Tm Yb Lu Hf Ta W Re Os Ir Pt Au Hg Tl Pb Bi Po At Rn "
    "Fr Ra Ac Th Pa U Np Pu Am Cm Bk Cf Es Fm Md No Lr Rf Db Sg Bh Hs Mt Ds Rg Cn Nh Fl "
    "Mc Lv Ts Og"
).split()
assert len(ELEMENT_SYMBOLS) == 118

TABLE_NAMES = (
    "z_offsets",
    "inner_offsets",
    "outer_coefficients",
    "first_indices",
    "second_indices",
    "cg_coefficients",
    "projection_offsets",
    "projection_u_indices",
    "projection_z_indices",
    "projection_scales",
)

# ---------------------------------------------------------------------------
# Configuration: the readers' conversions, the parameter record and the checks
# ---------------------------------------------------------------------------

CAST_ERROR_PREFIX = "Unable to cast Python instance of type "


def _cast_error(value):
    return RuntimeError(
        f"{CAST_ERROR_PREFIX}{type(value)!r} to C++ type '?' "
        "(#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode for details)"
    )


def _is_number_like(value):
    kind = type(value)
    return any(hasattr(kind, slot) for slot in ("__index__", "__int__", "__float__"))


def cast_int(value, bits=32):
    """The binding layer's integer conversion: bool and integers (also
    objects with __index__) pass, Python floats are refused, other numeric
    objects go through int(); the value must fit the signed range."""
    if isinstance(value, float):
        raise _cast_error(value)
    try:
        result = int(value.__index__()) if hasattr(type(value), "__index__") else None
    except Exception:
        result = None
    if result is None:
        if isinstance(value, (str, bytes, bytearray)) or not _is_number_like(value):
            raise _cast_error(value)
        try:
            result = int(value)
        except Exception:
            raise _cast_error(value) from None
    if not -(2 ** (bits - 1)) <= result < 2 ** (bits - 1):
        raise _cast_error(value)
    return result


def cast_double(value):
    """The binding layer's float conversion: anything float() accepts through
    its number methods; str and bytes are refused."""
    if isinstance(value, (str, bytes, bytearray)) or not _is_number_like(value):
        raise _cast_error(value)
    try:
        return float(value)
    except Exception:
        raise _cast_error(value) from None


def cast_bool(value):
    """The binding layer's bool conversion: True, False and numbers by their
    truth value; str, sequences and mappings are refused."""
    if isinstance(value, (bool, np.bool_)):
        return bool(value)
    if isinstance(value, (str, bytes, bytearray, list, tuple, dict)):
        raise _cast_error(value)
    if isinstance(value, (_numbers.Number, np.generic)) or _is_number_like(value):
        return bool(value)
    raise _cast_error(value)


def _read(config, key, default, cast):
    if key in config and config[key] is not None:
        return cast(config[key])
    return default


def read_feature_count(config, default):
    """"_cuda_feature_count" when present, not None and at least 1."""
    if "_cuda_feature_count" in config and config["_cuda_feature_count"] is not None:
        value = cast_int(config["_cuda_feature_count"], bits=64)
        if value >= 1:
            return value
    return default


def read_species_weights(mapping, species, default):
    """One value per atomic number of `species`: the first key found among
    the integer, its decimal text and its element symbol; `default` when
    none is present. A non-dict mapping goes through dict()."""
    result = [float(default)] * len(species)
    if mapping is None:
        return result
    if not isinstance(mapping, dict):
        mapping = dict(mapping)
    for k, z in enumerate(species):
        keys = [int(z), str(int(z))]
        if 1 <= z <= 118:
            keys.append(ELEMENT_SYMBOLS[z - 1])
        for key in keys:
            if key in mapping:
                result[k] = cast_double(mapping[key])
                break
    return result


def read_parameters(name, config):
    """The parameter record, read in the driver's order; checks nothing.
    Keys: kind, nmax, lmax, twojmax, diagonal, rcut, alpha, rfac0, rmin0,
    rcutfac, weight_on, normalize_U."""
    p = dict(kind=0, nmax=3, lmax=3, twojmax=3, diagonal=3, rcut=3.5, alpha=2.0,
             rfac0=1.0, rmin0=0.0, rcutfac=1.0, weight_on=False, normalize_U=False)
    if name == "SO3":
        p["nmax"] = _read(config, "nmax", 3, cast_int)
    elif name == "SO4":
        p.update(kind=1, nmax=1, rfac0=_read(config, "rfac0", 1.0, cast_double))
    elif name == "SNAP":
        p.update(kind=2, nmax=1, rfac0=_read(config, "rfac0", 0.99363, cast_double))
    elif name == "LBispectrum":
        p.update(kind=3, nmax=1, rfac0=_read(config, "rfac0", 0.99363, cast_double))
    else:
        raise ValueError("unknown CUDA rotational descriptor: " + name)
    for key in ("lmax", "twojmax", "diagonal"):
        p[key] = _read(config, key, p[key], cast_int)
    for key in ("rcut", "alpha", "rmin0", "rcutfac"):
        p[key] = _read(config, key, p[key], cast_double)
    for key in ("weight_on", "normalize_U"):
        p[key] = _read(config, key, p[key], cast_bool)
    return p


def expansion_order(params):
    """J of a bispectrum kind: 2 lmax for SO4 and SNAP, twojmax for LBispectrum."""
    return params["twojmax"] if params["kind"] == 3 else 2 * params["lmax"]


def _check_parameters(name, p):
    finite = all(math.isfinite(p[k]) for k in ("rcut", "alpha", "rfac0", "rmin0", "rcutfac"))
    ok = (finite and p["rcut"] > 0 and p["alpha"] > 0 and p["rfac0"] > 0 and p["rmin0"] >= 0
          and p["rcutfac"] > 0 and p["lmax"] >= 0 and p["nmax"] > 0 and 0 <= p["diagonal"] <= 3
          and (p["kind"] == 0 or p["twojmax"] >= 0))
    if not ok:
        raise ValueError("invalid CUDA rotational descriptor parameters")
    if p["kind"] == 0 and (p["nmax"] > 8 or p["lmax"] > 8):
        raise ValueError("CUDA SO3 supports nmax and lmax up to 8 in the current kernel")
    if p["kind"] != 0 and expansion_order(p) > 10:
        raise ValueError(name + " CUDA expansion order is limited to 10")


def _layout(name, p):
    if p["kind"] == 0:
        return so3_feature_count(p["nmax"], p["lmax"]), None
    triples = bispectrum_triples(expansion_order(p), p["diagonal"], name == "LBispectrum")
    return len(triples), triples


def feature_count(name, config):
    """F for a configuration (the checks of the driver after the empty-batch
    test, up to the expansion-order limit)."""
    p = read_parameters(name, config)
    _check_parameters(name, p)
    return _layout(name, p)[0]


@dataclass
class Setup:
    """What the driver fixes before the neighbour search."""

    name: str
    params: dict
    F: int
    triples: list | None
    atom_weights: np.ndarray | None  # per atom, SNAP and LBispectrum with "weights"
    atom_radii: np.ndarray | None  # per atom, LBispectrum with "element_radii"
    graph_cutoff: float
    species: list = field(default_factory=list)


def check_configuration(name, config, numbers):
    """Reads and checks everything in the driver's order and raises what it
    raises: ValueError with the driver's messages, RuntimeError for values
    the readers cannot convert, the errors of dict() for bad mappings and
    "CUDA VELK graph cutoff must be positive" for a graph cutoff that is not
    finite and positive (possible through "element_radii")."""
    numbers = np.asarray(numbers, dtype=np.int64).reshape(-1)
    species = sorted(set(int(z) for z in numbers))
    if not species:
        raise ValueError(name + " requires at least one atom")
    p = read_parameters(name, config)
    _check_parameters(name, p)
    F, triples = _layout(name, p)
    count = read_feature_count(config, F)
    if count < 1:
        raise ValueError(name + " has no CUDA feature layout")
    if count != F:
        raise ValueError(name + " CUDA feature count mismatch")
    index = {z: k for k, z in enumerate(species)}
    weights = radii = None
    if p["kind"] in (2, 3) and config.get("weights") is not None:
        per_species = read_species_weights(config["weights"], species, 1.0)
        weights = np.array([per_species[index[int(z)]] for z in numbers])
    cutoff = p["rcut"]
    if p["kind"] == 3 and config.get("element_radii") is not None:
        per_species = read_species_weights(config["element_radii"], species, p["rcut"] / 2)
        radii = np.array([per_species[index[int(z)]] for z in numbers])
        cutoff = 2.0 * float(np.max(radii)) * p["rcutfac"]
    if not (math.isfinite(cutoff) and cutoff > 0):
        raise ValueError("CUDA VELK graph cutoff must be positive")
    return Setup(name, p, F, triples, weights, radii, cutoff, species)


def expected_error(name, config, numbers):
    """(exception type, message) of the first failure of the driver's
    checks, or None when the configuration is accepted."""
    try:
        check_configuration(name, config, numbers)
    except Exception as error:  # noqa: BLE001 - the point is to report it
        return type(error), str(error)
    return None


def make_labels(name, config, F):
    """"_cuda_labels" (as a list) when present, not None and of length F;
    otherwise name:0 .. name:F-1."""
    given = config.get("_cuda_labels")
    if given is not None:
        given = given if isinstance(given, list) else list(given)
        if len(given) == F:
            return given
    return [f"{name}:{k}" for k in range(F)]


# ---------------------------------------------------------------------------
# Neighbours by brute force over periodic images
# ---------------------------------------------------------------------------


def neighbour_pairs(positions, cell, periodic, cutoff):
    """All (centre, neighbour, vector, squared distance) of one structure with
    squared distance <= cutoff^2, the atom itself in its home image excluded
    (its periodic images are kept), centre by centre, image by image (see
    brute_neighbors.neighbor_graph). Periodic positions are folded into the
    cell by the floor of their fractional coordinates first. Indices are
    local to the structure."""
    positions = np.asarray(positions, float).reshape(-1, 3)
    g = neighbor_graph(positions, [cell if periodic else np.eye(3)], [[int(bool(periodic))] * 3],
                       [0, len(positions)], cutoff, order=None)
    return g.centres, g.neighbors, g.vectors, g.distances


# ---------------------------------------------------------------------------
# SO3: radial basis, quadrature, Bessel functions, power spectrum
# ---------------------------------------------------------------------------


def so3_feature_count(nmax, lmax):
    return (lmax + 1) * nmax * (nmax + 1) // 2


def so3_overlap(nmax):
    """Closed-form overlap of the normalised (rcut - r)^(k+2), k = 1..nmax,
    with weight r^2 on [0, rcut] (independent of rcut)."""
    k = np.arange(1, nmax + 1, dtype=float)
    f = (2 * k + 5) * (2 * k + 6) * (2 * k + 7)
    s = k[:, None] + k[None, :]
    return np.sqrt(f[:, None] * f[None, :]) / ((s + 5) * (s + 6) * (s + 7))


def so3_primitive_functions(nmax, rcut, r):
    """phi_k(r) = (rcut - r)^(k+2) / N_k, rows k = 1..nmax, normalised with
    weight r^2 on [0, rcut]."""
    k = np.arange(1, nmax + 1, dtype=float)
    norm = np.sqrt(2 * rcut ** (2 * k + 7) / ((2 * k + 5) * (2 * k + 6) * (2 * k + 7)))
    return (rcut - np.asarray(r, float)[None, :]) ** (k[:, None] + 2) / norm[:, None]


def inverse_sqrt_jacobi(S):
    """S^(-1/2) of a symmetric positive-definite matrix by the cyclic Jacobi
    method with largest-pivot choice (first strictly largest |A[p][q]| in
    row-major order over the strict upper triangle, stop below 1e-15, at
    most 100 n^2 rotations): the device's host-side choice, followed here
    because at nmax 7-8 the result depends on the method beyond 1e-8."""
    A = np.array(S, float)
    n = len(A)
    if n == 0:
        return np.zeros((0, 0))
    V = np.eye(n)
    upper = np.triu_indices(n, 1)
    for _ in range(100 * n * n):
        if n < 2:
            break
        magnitudes = np.abs(A[upper])
        best = int(np.argmax(magnitudes))  # first maximum in row-major order
        if magnitudes[best] < 1e-15:
            break
        p, q = upper[0][best], upper[1][best]
        theta = math.atan2(2 * A[p, q], A[q, q] - A[p, p]) / 2
        c, s = math.cos(theta), math.sin(theta)
        Ap, Aq = A[:, p].copy(), A[:, q].copy()
        A[:, p], A[:, q] = c * Ap - s * Aq, s * Ap + c * Aq
        Ap, Aq = A[p, :].copy(), A[q, :].copy()
        A[p, :], A[q, :] = c * Ap - s * Aq, s * Ap + c * Aq
        Vp, Vq = V[:, p].copy(), V[:, q].copy()
        V[:, p], V[:, q] = c * Vp - s * Vq, s * Vp + c * Vq
    eigenvalues = np.diag(A)
    if not np.all(np.isfinite(eigenvalues)) or np.any(eigenvalues <= 0):
        raise ValueError("SO3 radial overlap matrix is not positive definite")
    return (V / np.sqrt(eigenvalues)) @ V.T


def inverse_sqrt_eigh(S):
    """S^(-1/2) from a symmetric eigensolver (for comparisons)."""
    w, v = np.linalg.eigh(S)
    return (v / np.sqrt(w)) @ v.T


def so3_radial_functions(nmax, rcut, r, orthonormalisation="jacobi"):
    """g_n(r), n = 0..nmax-1, orthonormal with weight r^2 on [0, rcut]."""
    S = so3_overlap(nmax)
    W = inverse_sqrt_jacobi(S) if orthonormalisation == "jacobi" else inverse_sqrt_eigh(S)
    return W @ so3_primitive_functions(nmax, rcut, r)


def chebyshev_nodes(nmax, lmax, rcut):
    """(x_q, r_q, Q) of the Gauss-Chebyshev rule, Q = 10 (nmax + lmax + 1)."""
    Q = 10 * (nmax + lmax + 1)
    q = np.arange(1, Q + 1)
    x = np.cos((2 * q - 1) * np.pi / (2 * Q))
    return x, (1 + x) * rcut / 2, Q


def so3_radial_table(nmax, lmax, rcut, alpha):
    """The table T (nmax x Q) with quadrature weight, r^2 and the Gaussian of
    the node folded in, and Q."""
    x, rq, Q = chebyshev_nodes(nmax, lmax, rcut)
    g = so3_radial_functions(nmax, rcut, rq)
    T = g * rq**2 * np.exp(-alpha * rq**2) * np.sqrt(np.maximum(0.0, 1 - x**2)) * (np.pi / Q) * (rcut / 2)
    return T, Q


def spherical_in_series_recurrence(lmax, x):
    """i_l(x), l = 0..lmax (first axis): power series below x = 1 (stopped
    after the first term at most 1e-16 of the running sum, at most 80 terms
    after the first), i_0 = sinh x / x, i_1 = (x cosh x - sinh x) / x^2 and
    the upward recurrence at and above 1."""
    x = np.asarray(x, float)
    out = np.zeros((lmax + 1,) + x.shape)
    small = x < 1
    xs = x[small]
    for l in range(lmax + 1):
        if l == 0:
            term = np.ones_like(xs)
        else:
            positive = xs > 0
            logs = l * np.log(np.where(positive, xs, 1.0)) + math.log(math.sqrt(math.pi)) \
                - (l + 1) * math.log(2.0) - math.lgamma(l + 1.5)
            term = np.where(positive, np.exp(logs), 0.0)
        total = term.copy()
        active = np.ones(xs.shape, bool)
        for k in range(80):
            if not active.any():
                break
            term = term * xs * xs / (4.0 * (k + 1) * (k + l + 1.5))
            total = np.where(active, total + term, total)
            active &= ~(np.abs(term) <= 1e-16 * np.abs(total))
        out[l][small] = total
    xb = x[~small]
    if xb.size:
        with np.errstate(over="ignore", invalid="ignore"):
            values = [np.sinh(xb) / xb, (xb * np.cosh(xb) - np.sinh(xb)) / xb**2]
            for l in range(1, lmax):
                values.append(values[l - 1] - (2 * l + 1) * values[l] / xb)
        for l in range(lmax + 1):
            out[l][~small] = values[l]
    return out


def scaled_spherical_in(lmax, x):
    """exp(-x) i_l(x), l = 0..lmax (first axis), from scipy's scaled modified
    Bessel functions; finite for every x >= 0."""
    x = np.asarray(x, float)
    out = np.zeros((lmax + 1,) + x.shape)
    positive = x > 0
    xp = x[positive]
    for l in range(lmax + 1):
        out[l][positive] = np.sqrt(np.pi / (2 * xp)) * ive(l + 0.5, xp)
    out[0][~positive] = 1.0
    return out


def so3_radial_integrals(r, nmax, lmax, rcut, alpha, method="device"):
    """exp(-alpha r^2) I_nl(r) for neighbour distances r (shape (nmax, lmax+1, P)),
    I_nl(r) = integral over [0, rcut] of g_n(s) s^2 exp(-alpha s^2) i_l(2 alpha r s) ds.

    method "device": the device's rule (Chebyshev table, series/recurrence
    Bessel functions, factors as the device multiplies them).
    method "exact": 200-point Gauss-Legendre on [0, rcut], scipy's scaled
    Bessel functions and exp(-alpha (r - s)^2), eigensolver orthonormalisation."""
    r = np.asarray(r, float)
    if method == "device":
        T, Q = so3_radial_table(nmax, lmax, rcut, alpha)
        _, rq, _ = chebyshev_nodes(nmax, lmax, rcut)
        bessel = spherical_in_series_recurrence(lmax, 2 * alpha * r[:, None] * rq[None, :])  # (l, P, Q)
        with np.errstate(over="ignore", invalid="ignore"):
            integrals = np.einsum("nq,lpq->nlp", T, bessel)
            return integrals * np.exp(-alpha * r**2)[None, None, :]
    xg, wg = np.polynomial.legendre.leggauss(200)
    s = (xg + 1) * rcut / 2
    w = wg * rcut / 2
    g = so3_radial_functions(nmax, rcut, s, orthonormalisation="eigh")
    x = 2 * alpha * r[:, None] * s[None, :]
    kernel = scaled_spherical_in(lmax, x) * np.exp(-alpha * (r[:, None] - s[None, :]) ** 2)[None]
    return np.einsum("nq,q,lpq->nlp", g, s**2 * w, kernel)


def so3_coefficients(params, centre_z, neighbour_z, vectors, d2, method="device"):
    """c[n, l, m + lmax] of one atom from its neighbours."""
    nmax, lmax, rcut, alpha = params["nmax"], params["lmax"], params["rcut"], params["alpha"]
    c = np.zeros((nmax, lmax + 1, 2 * lmax + 1), complex)
    r = np.sqrt(np.maximum(0.0, d2))
    use = (r > 0) & (r < rcut)
    if not use.any():
        return c
    r, vectors, neighbour_z = r[use], vectors[use], neighbour_z[use]
    w = neighbour_z.astype(float)
    if params["weight_on"]:
        w = np.where(neighbour_z != centre_z, -w, w)
    amplitude = (np.cos(np.pi * r / rcut) + 1) / 2 * FOUR_PI * w  # exp(-alpha r^2) is in the integrals
    radial = so3_radial_integrals(r, nmax, lmax, rcut, alpha, method) * amplitude[None, None, :]
    Y = complex_harmonics(lmax, vectors)
    for l in range(lmax + 1):
        factor = math.sqrt(SQRT_TWO_TWO_PI / math.sqrt(2 * l + 1))
        block = Y[:, l * l: (l + 1) ** 2]  # m = -l..l
        with np.errstate(invalid="ignore", over="ignore"):
            c[:, l, lmax - l: lmax + l + 1] = factor * radial[:, l, :] @ block
    return c


def so3_power_spectrum(c):
    """Features (n1 >= n2 outer pair, l inner) of Re sum_m c[n1,l,m] conj(c[n2,l,m])."""
    nmax = c.shape[0]
    power = np.einsum("alm,blm->abl", c, np.conj(c)).real
    return np.concatenate([power[n1, n2] for n1 in range(nmax) for n2 in range(n1 + 1)])


# ---------------------------------------------------------------------------
# Bispectrum: triples, Clebsch-Gordan coefficients, coupling tables, U_j
# ---------------------------------------------------------------------------


def bispectrum_triples(J, diagonal, is_lbispectrum):
    """The (j1, j2, j) triples of one feature each, in feature order."""
    if is_lbispectrum and diagonal == 2:
        return [(t, t, t) for t in range(J + 1)]
    triples = []
    for j1 in range(J + 1):
        for j2 in range(j1 + 1):
            for j in range(j1 - j2, min(J, j1 + j2) + 1, 2):
                if not is_lbispectrum:
                    keep = j >= j1
                else:
                    keep = diagonal == 0 or (diagonal == 1 and j1 == j2) or (diagonal == 3 and j >= j1)
                if keep:
                    triples.append((j1, j2, j))
    return triples


def u_block_offsets(J):
    return [j * (j + 1) * (2 * j + 1) // 6 for j in range(J + 1)]


def u_size(J):
    return (J + 1) * (J + 2) * (2 * J + 3) // 6


@lru_cache(maxsize=None)
def clebsch_gordan_squared(j1, a, j2, b, j):
    """(sign, exact square) of <j1/2, a/2; j2/2, b/2 | j/2, (a+b)/2> by Racah's
    formula; arguments are twice the angular momenta and magnetic numbers."""
    if (j + a + b) % 2 or not 0 <= (j + a + b) // 2 <= j:
        return 0, Fraction(0)
    c = a + b
    fact = math.factorial
    for value in (j1 + j2 - j, j1 - j2 + j, -j1 + j2 + j, j1 + a, j1 - a, j2 + b, j2 - b):
        if value < 0 or value % 2:
            return 0, Fraction(0)
    lo = max(0, -(j - j2 + a) // 2, -(j - j1 - b) // 2)
    hi = min((j1 + j2 - j) // 2, (j1 - a) // 2, (j2 + b) // 2)
    total = Fraction(0)
    for z in range(lo, hi + 1):
        denominator = (fact(z) * fact((j1 + j2 - j) // 2 - z) * fact((j1 - a) // 2 - z)
                       * fact((j2 + b) // 2 - z) * fact((j - j2 + a) // 2 + z) * fact((j - j1 - b) // 2 + z))
        total += Fraction((-1) ** z, denominator)
    delta2 = Fraction(fact((j1 + j2 - j) // 2) * fact((j1 - j2 + j) // 2) * fact((-j1 + j2 + j) // 2),
                      fact((j1 + j2 + j) // 2 + 1))
    norm2 = (fact((j1 + a) // 2) * fact((j1 - a) // 2) * fact((j2 + b) // 2) * fact((j2 - b) // 2)
             * fact((j + c) // 2) * fact((j - c) // 2) * (j + 1))
    sign = (total > 0) - (total < 0)
    return sign, total * total * delta2 * norm2


def clebsch_gordan(j1, a, j2, b, j):
    """<j1/2, a/2; j2/2, b/2 | j/2, (a+b)/2> (two-j convention), Racah's closed
    formula in exact rational arithmetic, rounded once at the end."""
    sign, square = clebsch_gordan_squared(j1, a, j2, b, j)
    if sign == 0:
        return 0.0
    return sign * math.sqrt(square)


@lru_cache(maxsize=None)
def cg_matrix(j1, j2, j):
    """Dense coupling matrix C[(i1 (j2+1) + i2), i] = <j1 m1; j2 m2 | j m> with
    column indices i1, i2, i (m = i - j/2 etc.)."""
    C = np.zeros(((j1 + 1) * (j2 + 1), j + 1))
    for i1 in range(j1 + 1):
        for i2 in range(j2 + 1):
            a, b = 2 * i1 - j1, 2 * i2 - j2
            c = a + b
            if abs(c) <= j and (c + j) % 2 == 0:
                C[i1 * (j2 + 1) + i2, (c + j) // 2] = clebsch_gordan(j1, a, j2, b, j)
    C.setflags(write=False)
    return C


def _add_triple(triples_out, offsets, j1, j2, j):
    """One triple of the coupling, as the device's table builder defines it."""
    triple = dict(j1=j1, j2=j2, j=j, z_elements=[], projection=[])
    if (j1 + j2 + j) % 2:
        triples_out.append(triple)
        return
    for mb in range(j // 2 + 1):
        for ma in range(j + 1):
            def ranges(m):
                m1min = max(0, (2 * m - j - j2 + j1) // 2)
                m2max = (2 * m - j - (2 * m1min - j1) + j2) // 2
                count = min(j1, (2 * m - j + j2 + j1) // 2) - m1min + 1
                return m1min, m2max, count
            mb1min, mb2max, nb = ranges(mb)
            ma1min, ma2max, na = ranges(ma)
            element = []
            for k in range(nb):
                mb1, mb2 = mb1min + k, mb2max - k
                inner = []
                for t in range(na):
                    ma1, ma2 = ma1min + t, ma2max - t
                    inner.append((offsets[j1] + (j1 + 1) * mb1 + ma1, offsets[j2] + (j2 + 1) * mb2 + ma2,
                                  clebsch_gordan(j1, 2 * ma1 - j1, j2, 2 * ma2 - j2, j)))
                element.append((clebsch_gordan(j1, 2 * mb1 - j1, j2, 2 * mb2 - j2, j), inner))
            triple["z_elements"].append(element)
    projection = triple["projection"]
    if j == 0:
        projection.append((offsets[0], 0, 0.5))
    else:
        for mb in range((j + 1) // 2):
            for ma in range(j + 1):
                projection.append((offsets[j] + mb * (j + 1) + ma, mb * (j + 1) + ma, 1.0))
        if j % 2 == 0:
            mb = j // 2
            for ma in range(j // 2):
                projection.append((offsets[j] + mb * (j + 1) + ma, mb * (j + 1) + ma, 1.0))
            projection.append((offsets[j] + (j // 2) * (j + 2), (j // 2) * (j + 2), 0.5))
    triples_out.append(triple)


def coupling_tables(J, diagonal, is_lbispectrum):
    """The ten flat coupling arrays (TABLE_NAMES order; int64 or float64)."""
    offsets = u_block_offsets(J)
    triples = []
    for j1, j2, j in bispectrum_triples(J, diagonal, is_lbispectrum):
        _add_triple(triples, offsets, j1, j2, j)
    out = {name: [] for name in TABLE_NAMES}
    for key in ("z_offsets", "inner_offsets", "projection_offsets"):
        out[key].append(0)
    z_before = 0
    for triple in triples:
        for element in triple["z_elements"]:
            for coefficient, inner in element:
                out["outer_coefficients"].append(coefficient)
                for first, second, cg in inner:
                    out["first_indices"].append(first)
                    out["second_indices"].append(second)
                    out["cg_coefficients"].append(cg)
                out["inner_offsets"].append(len(out["first_indices"]))
            out["z_offsets"].append(len(out["outer_coefficients"]))
        for u_index, z_index, scale in triple["projection"]:
            out["projection_u_indices"].append(u_index)
            out["projection_z_indices"].append(z_index + z_before)
            out["projection_scales"].append(scale)
        out["projection_offsets"].append(len(out["projection_u_indices"]))
        z_before += len(triple["z_elements"])
    floats = {"outer_coefficients", "cg_coefficients", "projection_scales"}
    return {name: np.asarray(out[name], dtype=np.float64 if name in floats else np.int64)
            for name in TABLE_NAMES}


@lru_cache(maxsize=None)
def _u_terms(j):
    """Monomial terms of the closed form of block j: for each element
    e = mb (j+1) + ma the terms coef * conj(a)^p0 * conj(b)^p1 * b^p2 * a^p3."""
    fact = math.factorial
    element, coef, powers = [], [], []
    for mb in range(j + 1):
        for ma in range(j + 1):
            scale = math.sqrt(fact(j - ma) * fact(ma) / (fact(j - mb) * fact(mb)))
            for k in range(max(0, ma - mb), min(j - mb, ma) + 1):
                element.append(mb * (j + 1) + ma)
                coef.append(scale * math.comb(j - mb, k) * math.comb(mb, ma - k) * (-1) ** k)
                powers.append((j - mb - k, k, mb - ma + k, ma - k))
    return np.array(element), np.array(coef), np.array(powers)


def hyperspherical_blocks(J, a, b):
    """U_j(a, b), j = 0..J, for Cayley-Klein parameters a, b (arrays of P):
    list of (P, j+1, j+1) complex arrays, row mb, column ma. Closed form:
    U_j[mb, ma] = sqrt((j-ma)! ma! / ((j-mb)! mb!)) sum_k C(j-mb, k) C(mb, ma-k)
    conj(a)^(j-mb-k) (-conj(b))^k b^(mb-ma+k) a^(ma-k); U_1 = [[conj a, -conj b], [b, a]]."""
    a = np.atleast_1d(np.asarray(a, complex))
    b = np.atleast_1d(np.asarray(b, complex))
    P = len(a)
    bases = [np.conj(a), np.conj(b), b, a]
    power_tables = [np.array([base**e for e in range(J + 1)]) for base in bases]  # (J+1, P)
    blocks = []
    for j in range(J + 1):
        element, coef, powers = _u_terms(j)
        terms = coef[:, None] * np.ones((1, P), complex)
        for factor, table in enumerate(power_tables):
            terms = terms * table[powers[:, factor]]
        flat = np.zeros(((j + 1) ** 2, P), complex)
        np.add.at(flat, element, terms)
        blocks.append(flat.T.reshape(P, j + 1, j + 1))
    return blocks


def cayley_klein(vectors, rho, rc, rfac0, rmin0):
    """(a, b) of neighbours: theta0 = rfac0 pi (rho - rmin0) / max(rc - rmin0, 1e-12)
    about the neighbour direction; a zero vector gives the identity."""
    vectors = np.asarray(vectors, float).reshape(-1, 3)
    rho = np.asarray(rho, float)
    rc = np.broadcast_to(np.asarray(rc, float), rho.shape)
    theta0 = rfac0 * np.pi * (rho - rmin0) / np.maximum(rc - rmin0, 1e-12)
    zero = rho <= 1e-14
    s = np.where(zero, 0.0, np.sin(theta0) / np.where(zero, 1.0, rho))
    a = np.where(zero, 1.0, np.cos(theta0)) - 1j * vectors[:, 2] * s
    b = vectors[:, 1] * s - 1j * vectors[:, 0] * s
    return a, b


def bispectrum_from_blocks(blocks, triples):
    """B(j1, j2, j) = Re sum_{mb, ma} conj(U_j[mb, ma]) Z_j[mb, ma] with
    Z_j = C^T (U_j1 kron U_j2) C, for one atom's summed blocks."""
    out = np.zeros(len(triples))
    for k, (j1, j2, j) in enumerate(triples):
        if (j1 + j2 + j) % 2:
            continue
        C = cg_matrix(j1, j2, j)
        Z = C.T @ np.kron(blocks[j1], blocks[j2]) @ C
        out[k] = np.real(np.sum(np.conj(blocks[j]) * Z))
    return out


def flatten_blocks(blocks):
    """The flat U layout: block j at j (j+1)(2j+1)/6, element (mb, ma) at
    offset + mb (j+1) + ma."""
    return np.concatenate([np.asarray(block).reshape(-1) for block in blocks])


def bispectrum_from_tables(u_flat, tables):
    """Features from the flat U array and the ten coupling arrays, summing
    2 scale Re(conj(U[u]) Z[z]) over the projection terms."""
    t = tables
    F = len(t["projection_offsets"]) - 1
    out = np.zeros(F)
    for k in range(F):
        total = 0.0
        for p in range(t["projection_offsets"][k], t["projection_offsets"][k + 1]):
            e = t["projection_z_indices"][p]
            Z = 0j
            for o in range(t["z_offsets"][e], t["z_offsets"][e + 1]):
                q = slice(t["inner_offsets"][o], t["inner_offsets"][o + 1])
                Z += t["outer_coefficients"][o] * np.sum(
                    t["cg_coefficients"][q] * u_flat[t["first_indices"][q]] * u_flat[t["second_indices"][q]])
            u = u_flat[t["projection_u_indices"][p]]
            total += t["projection_scales"][p] * (u.real * Z.real + u.imag * Z.imag)
        out[k] = 2 * total
    return out


def bispectrum_atom(setup, J, centre, centre_z, neighbours, neighbour_z, vectors, d2):
    """Summed U blocks of one atom (self term, switching, weights, optional
    normalisation); returns the list of (j+1) x (j+1) blocks."""
    p = setup.params
    kind = p["kind"]
    w_self = float(centre_z) if kind == 1 else 1.0
    blocks = [w_self * np.eye(j + 1, dtype=complex) for j in range(J + 1)]
    r = np.sqrt(np.maximum(0.0, d2))
    if setup.atom_radii is not None:
        rc = (setup.atom_radii[centre] + setup.atom_radii[neighbours]) * p["rcutfac"]
    else:
        rc = np.full(len(r), p["rcut"])
    use = (r > 1e-8) & ~(rc <= p["rmin0"]) & ~(r > rc)
    if use.any():
        r, rc, vectors, nb, nz = r[use], rc[use], vectors[use], neighbours[use], neighbour_z[use]
        rho = np.linalg.norm(vectors, axis=1)
        a, b = cayley_klein(vectors, rho, rc, p["rfac0"], p["rmin0"])
        switch = np.where(r <= p["rmin0"], 1.0,
                          (np.cos(np.pi * (r - p["rmin0"]) / np.where(rc > p["rmin0"], rc - p["rmin0"], 1.0)) + 1) / 2)
        if kind == 1:
            w = nz.astype(float)
        elif setup.atom_weights is not None:
            w = setup.atom_weights[nb]
        else:
            w = np.ones(len(r))
        degenerate = rho <= 1e-14  # a zero vector adds to U_0 only
        for j, block in enumerate(hyperspherical_blocks(J, a, b)):
            if j > 0:
                block[degenerate] = 0
            blocks[j] = blocks[j] + np.einsum("p,pab->ab", switch * w, block)
    if p["normalize_U"]:
        blocks = [block * (FOUR_PI / math.sqrt(j + 1)) for j, block in enumerate(blocks)]
    return blocks


# ---------------------------------------------------------------------------
# The whole batch
# ---------------------------------------------------------------------------


def rotational_reference(name, config, numbers, positions, cells, pbc, offsets, so3_method="device"):
    """Rows of every atom of the batch (batch order) and the labels.

    Raises what the configuration checks raise (see check_configuration).
    so3_method: "device" (the device's numerical rule) or "exact" (see
    so3_radial_integrals)."""
    numbers = np.asarray(numbers, np.int64).reshape(-1)
    positions = np.asarray(positions, float).reshape(-1, 3)
    cells = np.asarray(cells, float).reshape(-1, 3, 3)
    pbc = np.asarray(pbc, np.int64).reshape(-1, 3)
    offsets = np.asarray(offsets, np.int64).reshape(-1)
    setup = check_configuration(name, config, numbers)
    F, p = setup.F, setup.params
    values = np.zeros((len(numbers), F))
    J = expansion_order(p) if p["kind"] else None
    for s in range(len(offsets) - 1):
        start, end = int(offsets[s]), int(offsets[s + 1])
        if end <= start:
            continue
        centre, neighbour, vectors, d2 = neighbour_pairs(positions[start:end], cells[s], bool(pbc[s].all()),
                                                         setup.graph_cutoff)
        local_z = numbers[start:end]
        for i in range(end - start):
            sel = centre == i
            nb = neighbour[sel]
            if p["kind"] == 0:
                c = so3_coefficients(p, local_z[i], local_z[nb], vectors[sel], d2[sel], so3_method)
                values[start + i] = so3_power_spectrum(c)
            else:
                blocks = bispectrum_atom(setup, J, start + i, local_z[i], start + nb, local_z[nb],
                                         vectors[sel], d2[sel])
                values[start + i] = bispectrum_from_blocks(blocks, setup.triples)
    return dict(values=values, labels=make_labels(name, config, F), row_offsets=offsets.copy(), feature_count=F)


def reference_for_batch(name, config, batch, **kwargs):
    """rotational_reference for an object with numbers, positions, cells,
    pbc and offsets attributes."""
    return rotational_reference(name, config, *arrays(batch), **kwargs)


def isolated_atom_row(name, config, atomic_number):
    """Closed form of the row of an atom without neighbours: zeros for SO3;
    for the bispectra, with U = w_self I (w_self = Z for SO4, 1 otherwise),
    Z_j = w_self^2 I and B(j1, j2, j) = (j + 1) w_self^3, times
    prod over j1, j2, j of 4 pi / sqrt(j + 1) with "normalize_U", and 0 for
    triples with j1 + j2 + j odd."""
    p = read_parameters(name, config)
    _check_parameters(name, p)
    F, triples = _layout(name, p)
    if p["kind"] == 0:
        return np.zeros(F)
    w = float(atomic_number) if p["kind"] == 1 else 1.0
    row = np.zeros(F)
    for k, (j1, j2, j) in enumerate(triples):
        if (j1 + j2 + j) % 2 == 0:
            row[k] = (j + 1) * w**3
            if p["normalize_U"]:
                row[k] *= FOUR_PI**3 / math.sqrt((j1 + 1) * (j2 + 1) * (j + 1))
    return row


# ---------------------------------------------------------------------------
# Fabricators
# ---------------------------------------------------------------------------


def fabricate_structures(seed, species=(1, 6, 8)):
    """Four small structures: a triclinic periodic cell smaller than the
    default cutoff (so atoms see their own images), a molecule, an isolated
    atom and an empty structure, with a minimum spacing of 0.7."""
    rng = np.random.default_rng(seed)

    def spread(n, box):
        points = []
        while len(points) < n:
            x = rng.uniform(0, box, 3)
            if all(np.linalg.norm(x - y) > 0.7 for y in points):
                points.append(x)
        return np.array(points)

    cell = np.diag([2.9, 3.1, 3.3]) + rng.uniform(-0.3, 0.3, (3, 3)) * (1 - np.eye(3))
    fractional = spread(4, 1.0) * 0.999
    crystal = (rng.choice(species, 4), fractional @ cell, cell, True)
    molecule = (rng.choice(species, 5), spread(5, 2.6), None, False)
    lone = (rng.choice(species, 1), rng.uniform(-1, 1, (1, 3)), None, False)
    empty = (np.zeros(0, np.int32), np.zeros((0, 3)), None, False)
    return [crystal, molecule, empty, lone]


def fabricate_batch(seed, species=(1, 6, 8)):
    """A batch of `fabricate_structures` (numbers, positions, cells, pbc,
    offsets attributes, as the backend reads them)."""
    return make_batch(fabricate_structures(seed, species))


def _species_mapping(rng, species, low, high):
    """A per-element mapping keyed in the three accepted forms (integer,
    decimal text, symbol), leaving the last element out."""
    mapping = {}
    first_form = int(rng.integers(0, 3))
    for k, z in enumerate(species[:-1]):
        key = (int(z), str(int(z)), ELEMENT_SYMBOLS[z - 1])[(first_form + k) % 3]
        mapping[key] = float(rng.uniform(low, high))
    return mapping


def fabricate_config(name, seed, species=(1, 6, 8), **overrides):
    """A valid random configuration as the package's Python layer would
    pass it: small orders, "weights" (SNAP, LBispectrum) and
    "element_radii" (LBispectrum) keyed by number, text and symbol with one
    element left at its default, "_cuda_feature_count" and "_cuda_labels".
    `overrides` replace keys (None removes one)."""
    rng = np.random.default_rng(seed)
    config = {"rcut": float(rng.uniform(2.5, 3.5))}
    if name == "SO3":
        config.update(nmax=int(rng.integers(1, 5)), lmax=int(rng.integers(0, 5)),
                      alpha=float(rng.uniform(0.5, 2.5)), weight_on=bool(rng.integers(0, 2)))
    else:
        config.update(rfac0=float(rng.uniform(0.9, 1.0)), rmin0=float(rng.uniform(0.0, 0.3)),
                      normalize_U=bool(rng.integers(0, 2)))
        if name in ("SO4", "SNAP"):
            config["lmax"] = int(rng.integers(0, 4))
        else:
            config.update(twojmax=int(rng.integers(0, 7)), diagonal=int(rng.integers(0, 4)))
        if name in ("SNAP", "LBispectrum"):
            config["weights"] = _species_mapping(rng, list(species), 0.5, 1.5)
        if name == "LBispectrum":
            config["element_radii"] = _species_mapping(rng, list(species), 1.0, 1.8)
            config["rcutfac"] = float(rng.uniform(0.9, 1.1))
    for key, value in overrides.items():
        if value is None:
            config.pop(key, None)
        else:
            config[key] = value
    F = feature_count(name, config)
    config.setdefault("_cuda_feature_count", F)
    config.setdefault("_cuda_labels", [f"{name.lower()}_{k}" for k in range(F)])
    return config


# Configurations the driver refuses, in the order of its checks:
# (name, configuration, batch kind "empty" or "atoms", exception type, message).
# A cast error is a RuntimeError whose message starts with CAST_ERROR_PREFIX.
ERROR_CASES = [
    ("SNAP", {}, "empty", ValueError, "SNAP requires at least one atom"),
    ("SO3", {"rcut": -1.0}, "empty", ValueError, "SO3 requires at least one atom"),
    ("SO3", {"rcut": 0.0}, "atoms", ValueError, "invalid CUDA rotational descriptor parameters"),
    ("SO4", {"rcut": float("nan")}, "atoms", ValueError, "invalid CUDA rotational descriptor parameters"),
    ("SNAP", {"alpha": -2.0}, "atoms", ValueError, "invalid CUDA rotational descriptor parameters"),
    ("LBispectrum", {"rfac0": 0.0}, "atoms", ValueError, "invalid CUDA rotational descriptor parameters"),
    ("SNAP", {"rmin0": -0.1}, "atoms", ValueError, "invalid CUDA rotational descriptor parameters"),
    ("SO3", {"rcutfac": float("inf")}, "atoms", ValueError, "invalid CUDA rotational descriptor parameters"),
    ("SO4", {"lmax": -1}, "atoms", ValueError, "invalid CUDA rotational descriptor parameters"),
    ("SO3", {"nmax": 0}, "atoms", ValueError, "invalid CUDA rotational descriptor parameters"),
    ("SO3", {"diagonal": 4}, "atoms", ValueError, "invalid CUDA rotational descriptor parameters"),
    ("SNAP", {"diagonal": -1}, "atoms", ValueError, "invalid CUDA rotational descriptor parameters"),
    ("SNAP", {"twojmax": -1}, "atoms", ValueError, "invalid CUDA rotational descriptor parameters"),
    ("SO3", {"nmax": 9}, "atoms", ValueError, "CUDA SO3 supports nmax and lmax up to 8 in the current kernel"),
    ("SO3", {"lmax": 9}, "atoms", ValueError, "CUDA SO3 supports nmax and lmax up to 8 in the current kernel"),
    ("SNAP", {"lmax": 6}, "atoms", ValueError, "SNAP CUDA expansion order is limited to 10"),
    ("SO4", {"lmax": 6}, "atoms", ValueError, "SO4 CUDA expansion order is limited to 10"),
    ("LBispectrum", {"twojmax": 11}, "atoms", ValueError, "LBispectrum CUDA expansion order is limited to 10"),
    ("SNAP", {"_cuda_feature_count": 29}, "atoms", ValueError, "SNAP CUDA feature count mismatch"),
    ("SO3", {"_cuda_feature_count": 25}, "atoms", ValueError, "SO3 CUDA feature count mismatch"),
    ("LBispectrum", {"diagonal": 0, "_cuda_feature_count": 8}, "atoms", ValueError,
     "LBispectrum CUDA feature count mismatch"),
    ("SO3", {"nmax": 2.0}, "atoms", RuntimeError, CAST_ERROR_PREFIX),
    ("SNAP", {"rcut": "3.5"}, "atoms", RuntimeError, CAST_ERROR_PREFIX),
    ("SO4", {"normalize_U": "yes"}, "atoms", RuntimeError, CAST_ERROR_PREFIX),
    ("SNAP", {"weights": {"H": None}}, "atoms", RuntimeError, CAST_ERROR_PREFIX),
    ("SNAP", {"weights": 5}, "atoms", TypeError, None),
    ("LBispectrum", {"element_radii": {1: -1.0, 6: 0.0, 8: -2.0}}, "atoms", ValueError,
     "CUDA VELK graph cutoff must be positive"),
]
