"""NumPy reference of the "SOAPTurbo" descriptor and fabricators of the
payload that the package's Python layer prepares for it.

The reference is written from the mathematics of the descriptor, not from the
device kernel:

* neighbours come from a brute-force search over periodic images (positions
  of periodic structures wrapped into the cell first, the atom itself in its
  home image left out, pairs up to and including the cutoff, each atom's pairs
  sorted by squared distance, then by a^2 + b^2 + c^2 of the image, then by
  a, b, c, then by neighbour index);
* the radial integrals of the inner region are the integrals
  I_m = int_0^rs (1 - x)^m exp(-(x - x_j)^2 / (2 s2)) dx themselves, taken by
  composite Gauss-Legendre quadrature, for rs = 1 as well as for rs < 1;
* the soft region reproduces the filter of the established descriptor codes,
  whose three-term recurrence is started without the term of the upper limit
  x = 1 (see `soft_region_integrals` for the integral form of that choice);
* the Gaussian radial function's overlap is a quadrature over [0, inf);
* the spherical harmonics are the shared ones (references.py), and the
  power spectrum is the explicit sum over m = -l .. l.

Numerical choices of the device path that change values, and that this
reference therefore follows: the scaled modified spherical Bessel values
(`scaled_bessel_i`), the skip of the soft region when rs - x_j >= 4 sigma,
the amplitude cut at b <= 1e-10, the strict hard cutoff r < rcut_hard inside
the descriptor, the direction (0, 0, 1) for r < 1e-14, and the row
normalisation that leaves rows of norm below 1e-5 unchanged.

API
---
soap_turbo_reference(numbers, positions, cells, pbc, offsets, config)
    -> {"values": (N, Q) float64, "feature_count": Q, "labels": [str]}
soap_turbo_check(config) -> layout dict, or raises as the driver does
make_soap_turbo_config(...) -> configuration with "_cuda_payload"
poly3_overlap(alpha, gauss, sigma0), orthonormalizer(overlap)
neighbour_graph(numbers, positions, cells, pbc, offsets, cutoff),
atom_rows(numbers, positions, cells, pbc, offsets, cutoff, width, row)
scaled_bessel_i(l_max, x), inner_region_integrals(...),
soft_region_integrals(...), gaussian_overlap(...), radial_coefficients(...)
"""

import math
from types import SimpleNamespace

import mpmath
import numpy as np
from scipy.special import erfc

from brute_neighbors import neighbor_graph
from references import complex_harmonics

NAME = "SOAPTurbo"
MSG_NO_PAYLOAD = "SOAPTurbo CUDA backend requires its prepared basis payload"
MSG_BASIS = "invalid SOAPTurbo CUDA basis payload"
MSG_ALPHA = "SOAPTurbo alpha_max exceeds the supported CUDA range"
MSG_MAP = "invalid SOAPTurbo CUDA compression map"

FOUR_PI = 4.0 * math.pi

# ------------------------------------------------------------ neighbour graph


def neighbour_graph(numbers, positions, cells, pbc, offsets, cutoff):
    """Per atom of the batch: a dict of "neighbors" (int), "shifts" ((k, 3)
    int), "vectors" ((k, 3)) and "distances" (squared lengths), in the order
    of the sorted graph (inclusive cutoff, no self pair in the home image,
    wrapped positions for periodic structures)."""
    g = neighbor_graph(positions, cells, pbc, offsets, cutoff)
    rows = zip(g.offsets[:-1], g.offsets[1:])
    return [{"neighbors": g.neighbors[a:b], "shifts": g.shifts[a:b], "vectors": g.vectors[a:b],
             "distances": g.distances[a:b]} for a, b in rows]


def atom_rows(numbers, positions, cells, pbc, offsets, cutoff, width, row):
    """(n_atoms, width) values of a batch, the row of atom i being
    row(i, numbers, its neighbour_graph entry)."""
    numbers = np.asarray(numbers).reshape(-1)
    graph = neighbour_graph(numbers, positions, cells, pbc, offsets, cutoff)
    values = np.zeros((len(numbers), width))
    for i in range(len(numbers)):
        values[i] = row(i, numbers, graph[i])
    return values


# ----------------------------------------------------------- angular factors


def scaled_bessel_i(l_max, x):
    """iota_l(y) = exp(-y) i_l(y), y = x^2, l = 0 .. l_max, evaluated as the
    device path does (this changes values where the upward recurrence loses
    digits and where the leading series term replaces it): closed forms for
    l = 0, 1 with their small-argument branches (x < 1e-7; y < 1e-4), then for
    l >= 2 the leading term y^l / (2l+1)!! when that term times l is below
    1e-7, else |iota_(l-2) - (2l - 1) iota_(l-1) / y|."""
    y = x * x
    out = np.zeros(l_max + 1)
    if x < 1e-7:
        out[0] = 1.0 - y
    else:
        out[0] = abs((1.0 - math.exp(-2.0 * y)) / (2.0 * y))
    if l_max >= 1:
        if y / 1000.0 < 1e-7:
            out[1] = (y - y * y) / 3.0
        else:
            out[1] = abs(((y + 1.0) * math.exp(-2.0 * y) + (y - 1.0)) / (2.0 * y * y))
    double_factorial = 3.0
    for l in range(2, l_max + 1):
        double_factorial *= 2 * l + 1
        t = y**l / double_factorial
        out[l] = t if t * l < 1e-7 else abs(out[l - 2] - (2 * l - 1) * out[l - 1] / y)
    return out


# ------------------------------------------------------------ radial integrals


def _nodes(lo, hi, centre, width, count=24):
    """Composite Gauss-Legendre nodes and weights for an integrand made of a
    Gaussian of the given centre and width times a low-degree polynomial: the
    interval is clipped to centre +- 40 width (beyond it exp(-800) is 0 in
    double precision) and cut into panels no wider than width / 2."""
    lo = max(lo, centre - 40.0 * width)
    hi = min(hi, centre + 40.0 * width)
    if not hi > lo:
        return np.zeros(0), np.zeros(0)
    panels = max(1, int(math.ceil((hi - lo) / (0.5 * width))))
    t, w = np.polynomial.legendre.leggauss(count)
    edges = np.linspace(lo, hi, panels + 1)
    half = 0.5 * np.diff(edges)
    mid = 0.5 * (edges[:-1] + edges[1:])
    return (mid[:, None] + half[:, None] * t).ravel(), (half[:, None] * w).ravel()


def gaussian_moments(m_max, lo, hi, centre, width):
    """int_lo^hi (1 - x)^m exp(-(x - centre)^2 / (2 width^2)) dx for
    m = 0 .. m_max (hi may be inf)."""
    x, w = _nodes(lo, hi, centre, width)
    g = w * np.exp(-((x - centre) ** 2) / (2.0 * width * width))
    return np.array([np.sum(g * (1.0 - x) ** m) for m in range(m_max + 1)])


def inner_region_integrals(m_max, x_j, sigma, rs):
    """I_m = int_0^rs (1 - x)^m exp(-(x - x_j)^2 / (2 sigma^2)) dx, m = 0 ..
    m_max, also for rs = 1 (the upper limit keeps its boundary term)."""
    return gaussian_moments(m_max, 0.0, rs, x_j, sigma)


def soft_region_integrals(m_max, x_j, sigma, rs, nf):
    """(pref, J) of the soft region [rs, 1], J_m for m = 0 .. m_max.

    The filter exp(-(x - rs)^2 / (2 q)), q = (1 - rs)^2 / nf^2, times the
    density gives pref exp(-(x - x_f)^2 / (2 s2f)). The established codes run
    the three-term recurrence of int_rs^1 (1 - x)^m exp(..) dx without the
    term of the upper limit in J_1; as integrals that recurrence yields

        J_m = int_rs^inf (1 - x)^m g dx - Pr[X > 1] int_R (1 - x)^m g dx,

    g the filtered Gaussian (centre x_f, width sigma_f) and X ~ N(x_f,
    sigma_f^2): both terms satisfy the homogeneous recurrence, and the
    combination matches J_0 and J_1 of the recurrence. Skipped (pref = 0,
    J = 0) when rs = 1, when rs - x_j >= 4 sigma, or when pref underflows."""
    zeros = np.zeros(m_max + 1)
    if rs == 1.0 or rs - x_j >= 4.0 * sigma:
        return 0.0, zeros
    dr = 1.0 - rs
    s2 = sigma * sigma
    q = dr * dr / (nf * nf)
    pref = math.exp(-((rs - x_j) ** 2) / (2.0 * (q + s2)))
    if pref == 0.0:
        return 0.0, zeros
    sigma_f = (dr * sigma / nf) / math.sqrt(q + s2)
    x_f = (x_j * q + rs * s2) / (q + s2)
    above = gaussian_moments(m_max, rs, math.inf, x_f, sigma_f)
    whole = gaussian_moments(m_max, -math.inf, math.inf, x_f, sigma_f)
    tail = 0.5 * erfc((1.0 - x_f) / (math.sqrt(2.0) * sigma_f))
    return pref, above - tail * whole


def gaussian_overlap(x_j, sigma, sigma0):
    """int_0^inf phi(x) exp(-(x - x_j)^2 / (2 sigma^2)) dx with the normalised
    radial Gaussian phi(x) = sqrt(2 / sigma0) pi^(-1/4) exp(-x^2 / (2 sigma0^2))."""
    g2 = sigma0 * sigma0 + sigma * sigma
    centre = x_j * sigma0 * sigma0 / g2
    width = sigma0 * sigma / math.sqrt(g2)
    x, w = _nodes(0.0, math.inf, centre, width)
    f = np.exp(-(x * x) / (2 * sigma0 * sigma0) - (x - x_j) ** 2 / (2 * sigma * sigma))
    return math.sqrt(2.0 / sigma0) * math.pi ** -0.25 * float(np.sum(w * f))


def radial_coefficients(r, s, p, weight=None):
    """Orthonormal radial coefficients R[0 .. alpha_s - 1] of the Gaussian
    density at distance r on the basis of species s, or None when the density
    contributes nothing (amplitude cut or zero amplitude). `weight` is the
    central weight for the centre atom's own density (r = 0)."""
    rc = p.rcut_hard
    rs = p.rcut_soft / rc
    alpha = p.alpha[s]
    x_j = r / rc
    sigma = (p.sigma_r[s] + p.sigma_r_scaling[s] * r) / rc
    amp = 1.0 / sigma
    if p.amplitude[s] != 0.0:
        b = 1.0 + 2.0 * x_j**3 - 3.0 * x_j**2
        if b <= 1e-10:
            return None
        amp *= b ** p.amplitude[s]
    if weight is not None:
        amp *= weight
    if p.enhancement == 1:
        amp *= x_j + math.sqrt(2.0 / math.pi) * sigma
    elif p.enhancement == 2:
        amp *= x_j * x_j + sigma * sigma + math.sqrt(8.0 / math.pi) * sigma * x_j
    if amp == 0.0:
        return None
    polys = alpha - 1 if p.gauss else alpha
    n = np.arange(polys)
    inner = inner_region_integrals(polys + 2, x_j, sigma, rs)
    pref, soft = soft_region_integrals(polys + 2, x_j, sigma, rs, p.nf)
    a = np.zeros(alpha)
    b = np.zeros(alpha)
    a[:polys] = np.sqrt(2 * n + 7) * inner[n + 3]
    b[:polys] = np.sqrt(2 * n + 7) * soft[n + 3]
    if p.gauss:
        a[alpha - 1] = gaussian_overlap(x_j, sigma, p.sigma_r[s] / rc)
    return math.sqrt(rc) * p.transforms[s] @ (amp * (pref * b + a))


def central_gaussian_term(c, p):
    """The "poly3gauss" centre term delta[0 .. alpha_c - 1], added to the real
    part of the (l, m) = (0, 0) coefficients of the centre's channels."""
    sr, st, rc, w = p.sigma_r[c], p.sigma_t[c], p.rcut_hard, p.central_weight[c]
    e = {1: math.sqrt(2.0 / math.pi) * sr / rc, 2: sr * sr / (rc * rc)}.get(p.enhancement, 1.0)
    factor = math.sqrt(sr / 2.0) * e * w * 2.0 * math.sqrt(math.pi) * math.pi**0.25 * rc**3 / (sr * st * st)
    return factor * (p.transforms[c] @ p.gaussian_columns[c])


# ---------------------------------------------------------------- configuration


def _species_doubles(config, key, count, default):
    value = config.get(key)
    if value is None:
        return np.full(count, float(default))
    array = np.asarray(value, float)
    if array.ndim == 0:
        return np.full(count, float(array))
    if array.size != count:
        raise ValueError(key + " must have one value per species")
    return array.reshape(-1).copy()


def _flat(payload, key):
    value = payload.get(key)
    return np.zeros(0) if value is None else np.asarray(value, float).reshape(-1)


def soap_turbo_check(config):
    """The driver's reading and checks, in its order, with its messages
    (ValueError for std::invalid_argument, KeyError for a missing required
    payload key), including the payload consistency checks that refuse what
    the kernel could not use safely. Returns the parsed parameters."""
    payload = config.get("_cuda_payload")
    if payload is None:
        raise ValueError(MSG_NO_PAYLOAD)
    payload = payload if isinstance(payload, dict) else dict(payload)
    species = [int(z) for z in (config.get("species") or [])]
    S = len(species)
    alpha = [int(v) for v in payload["alpha_max"]]
    channel_offsets = [int(v) for v in payload["channel_offsets"]]
    central = [int(v) for v in payload["central_allowed"]]
    transforms = _flat(payload, "basis_transforms")
    columns = _flat(payload, "gaussian_columns")
    comp_offsets = [int(v) for v in payload["compression_offsets"]]
    comp_sources = [int(v) for v in payload["compression_sources"]]
    comp_factors = _flat(payload, "compression_factors")

    def get(key, default):
        value = config.get(key)
        return default if value is None else value

    gauss = str(get("basis", "poly3")) == "poly3gauss"
    l_max = int(get("l_max", 6))
    rcut_hard = float(get("rcut_hard", 5.0))
    rcut_soft = float(get("rcut_soft", rcut_hard))
    nf = float(get("nf", 1.0))
    enhancement = int(get("radial_enhancement", 0))
    per_species = {
        key: _species_doubles(config, key, S, default)
        for key, default in (
            ("atom_sigma_r", 0.5),
            ("atom_sigma_r_scaling", 0.0),
            ("atom_sigma_t", 0.5),
            ("atom_sigma_t_scaling", 0.0),
            ("amplitude_scaling", 0.0),
            ("central_weight", 1.0),
        )
    }
    q = config.get("_cuda_feature_count")
    Q = int(q) if q is not None and int(q) >= 1 else 0
    C = channel_offsets[-1] if channel_offsets else 0
    K = int(payload["packed_count"]) if "packed_count" in payload else (l_max + 1) * (l_max + 2) // 2
    D = int(payload["dense_feature_count"]) if "dense_feature_count" in payload else C * (C + 1) // 2 * (l_max + 1)
    if (
        S == 0
        or len(alpha) != S
        or len(channel_offsets) != S + 1
        or len(central) != S
        or C < 1
        or C > 256
        or Q < 1
        or l_max < 0
        or l_max > 20
        or rcut_hard <= 0
        or rcut_soft <= 0
        or rcut_soft > rcut_hard
        or nf <= 0
        or transforms.size == 0
        or (gauss and columns.size == 0)
        or len(comp_offsets) == 0
        or len(comp_sources) != comp_factors.size
    ):
        raise ValueError(MSG_BASIS)
    top = 11 if gauss else 10
    if any(a < 1 or a > top for a in alpha):
        raise ValueError(MSG_ALPHA)
    # Consistency of the layout with what the kernel indexes.
    if (
        K != (l_max + 1) * (l_max + 2) // 2
        or D != C * (C + 1) // 2 * (l_max + 1)
        or any(channel_offsets[s] < 0 or channel_offsets[s] + alpha[s] > C for s in range(S))
        or transforms.size < sum(a * a for a in alpha)
        or (gauss and columns.size < sum(alpha))
    ):
        raise ValueError(MSG_BASIS)
    compressed = not (len(comp_sources) == 0 and Q == D)
    if compressed and (
        len(comp_offsets) != Q + 1
        or comp_offsets[-1] != len(comp_sources)
        or comp_offsets[0] != 0
        or any(b < a for a, b in zip(comp_offsets, comp_offsets[1:]))
        or any(src < 0 or src >= D for src in comp_sources)
    ):
        raise ValueError(MSG_MAP)
    starts = np.concatenate([[0], np.cumsum([a * a for a in alpha])]).astype(int)
    col_starts = np.concatenate([[0], np.cumsum(alpha)]).astype(int)
    # Finite wherever the kernel reads: rcut_soft; nf only with a soft region
    # (rcut_soft below rcut_hard); every species' transform and settings; a
    # central weight only where "central_allowed" is set and, with
    # "poly3gauss", that species' Gaussian column only when its weight is not
    # 0; the compression factors only when the map is applied.
    weights = per_species["central_weight"]
    read = [np.array([rcut_soft]), transforms[: starts[-1]]]
    read += [np.asarray(per_species[key]) for key in per_species if key != "central_weight"]
    read += [np.array([nf])] * (rcut_soft / rcut_hard < 1.0)
    for s in range(S):
        if central[s] != 0:
            read.append(np.array([weights[s]]))
            if gauss and weights[s] != 0:
                read.append(columns[col_starts[s] : col_starts[s + 1]])
    if compressed and Q != D:
        read.append(comp_factors)
    if not all(np.all(np.isfinite(part)) for part in read):
        raise ValueError(MSG_BASIS)
    return SimpleNamespace(
        species=species,
        S=S,
        alpha=alpha,
        channel_offsets=channel_offsets,
        central=central,
        transforms=[transforms[starts[s] : starts[s + 1]].reshape(alpha[s], alpha[s]) for s in range(S)],
        gaussian_columns=[columns[col_starts[s] : col_starts[s + 1]] for s in range(S)] if gauss else None,
        gauss=gauss,
        l_max=l_max,
        rcut_hard=rcut_hard,
        rcut_soft=rcut_soft,
        nf=nf,
        enhancement=enhancement,
        sigma_r=per_species["atom_sigma_r"],
        sigma_r_scaling=per_species["atom_sigma_r_scaling"],
        sigma_t=per_species["atom_sigma_t"],
        sigma_t_scaling=per_species["atom_sigma_t_scaling"],
        amplitude=per_species["amplitude_scaling"],
        central_weight=per_species["central_weight"],
        Q=Q,
        C=C,
        K=K,
        D=D,
        compressed=compressed,
        comp_offsets=comp_offsets,
        comp_sources=comp_sources,
        comp_factors=comp_factors,
    )


def result_labels(config, name, count):
    labels = config.get("_cuda_labels")
    if labels is not None and len(labels) == count:
        return [str(x) for x in labels]
    return [f"{name}:{k}" for k in range(count)]


# ------------------------------------------------------------------ descriptor


def _species_index(species, z):
    return species.index(z) if z in species else None


def atom_coefficients(i, numbers, entries, p):
    """Complex coefficients c[channel, l^2 + l + m] (m = -l .. l) of atom i:
    the centre's own density and each neighbour's Gaussian density,
    4 pi R[n] (rc / sigma_t)^2 iota_l(r^2 / sigma_t^2) conj(Y_lm(u))."""
    rc = p.rcut_hard
    c = np.zeros((p.C, (p.l_max + 1) ** 2), complex)
    s_c = _species_index(p.species, int(numbers[i]))

    def add(R, s, r, direction, angular_width):
        iota = scaled_bessel_i(p.l_max, r / angular_width)
        y = np.conj(complex_harmonics(p.l_max, direction)[0])
        ls = np.repeat(np.arange(p.l_max + 1), 2 * np.arange(p.l_max + 1) + 1)
        angular = (rc / angular_width) ** 2 * iota[ls] * y
        for n in range(p.alpha[s]):
            c[p.channel_offsets[s] + n] += FOUR_PI * R[n] * angular

    if p.gauss:
        if p.central_weight[s_c] != 0.0:
            delta = central_gaussian_term(s_c, p)
            c[p.channel_offsets[s_c] : p.channel_offsets[s_c] + p.alpha[s_c], 0] += delta
    else:
        R = radial_coefficients(0.0, s_c, p, weight=p.central_weight[s_c])
        if R is not None:
            add(R, s_c, 0.0, (0.0, 0.0, 1.0), p.sigma_t[s_c])
    for j, v, d in zip(entries["neighbors"], entries["vectors"], entries["distances"]):
        s_j = _species_index(p.species, int(numbers[j]))
        if s_j is None:
            continue
        r = math.sqrt(max(0.0, d))
        if r >= rc:
            continue
        R = radial_coefficients(r, s_j, p)
        if R is None:
            continue
        direction = v if r >= 1e-14 else (0.0, 0.0, 1.0)
        add(R, s_j, r, direction, p.sigma_t[s_j] + p.sigma_t_scaling[s_j] * r)
    return c


def dense_power_spectrum(c, l_max):
    """For channels a <= b and l = 0 .. l_max (l fastest): f Re sum_m c_a,lm
    conj(c_b,lm), f = 1 for a = b and sqrt(2) otherwise."""
    out = []
    for a in range(len(c)):
        for b in range(a, len(c)):
            f = 1.0 if a == b else math.sqrt(2.0)
            for l in range(l_max + 1):
                lm = slice(l * l, (l + 1) ** 2)
                out.append(f * float(np.sum(c[a, lm] * np.conj(c[b, lm])).real))
    return np.array(out)


def soap_turbo_row(i, numbers, entries, p):
    s_c = _species_index(p.species, int(numbers[i]))
    if s_c is None or p.central[s_c] == 0:
        return np.zeros(p.Q)
    dense = dense_power_spectrum(atom_coefficients(i, numbers, entries, p), p.l_max)
    if p.compressed and p.Q != p.D:
        row = np.zeros(p.Q)
        for f in range(p.Q):
            for e in range(p.comp_offsets[f], p.comp_offsets[f + 1]):
                row[f] += p.comp_factors[e] * dense[p.comp_sources[e]]
    else:
        row = dense[: p.Q].copy()
    norm = math.sqrt(float(row @ row))
    return row if norm < 1e-5 else row / norm


def soap_turbo_reference(numbers, positions, cells, pbc, offsets, config):
    """Values, feature count and labels of "SOAPTurbo" for a batch."""
    p = soap_turbo_check(config)
    values = atom_rows(numbers, positions, cells, pbc, offsets, p.rcut_hard, p.Q,
                       lambda i, z, neighbours: soap_turbo_row(i, z, neighbours, p))
    return {"values": values, "feature_count": p.Q, "labels": result_labels(config, NAME, p.Q)}


# ----------------------------------------------------------------- fabricators


def raw_poly3_function(n, x):
    """Raw polynomial radial function sqrt(2n + 7) (1 - x)^(n + 3) on [0, 1]."""
    return math.sqrt(2 * n + 7) * (1.0 - x) ** (n + 3)


def poly3_overlap(alpha, gauss, sigma0, exact=False):
    """Overlap matrix of the raw radial functions of one species: the
    polynomials on [0, 1] and, with the Gaussian-augmented basis, the
    normalised Gaussian of width sigma0 (norm taken over [0, inf)) as the
    last function. exact=True gives an mpmath matrix at 40 digits."""
    polys = alpha - 1 if gauss else alpha
    with mpmath.workdps(40):
        s = mpmath.matrix(alpha, alpha)
        for n in range(polys):
            for k in range(polys):
                s[n, k] = mpmath.sqrt((2 * n + 7) * (2 * k + 7)) / (n + k + 7)
        if gauss:
            w = mpmath.mpf(sigma0)
            norm = mpmath.sqrt(2 / w) * mpmath.pi ** mpmath.mpf(-0.25)
            for n in range(polys):
                f = lambda x, n=n: norm * mpmath.exp(-x * x / (2 * w * w)) * mpmath.sqrt(2 * n + 7) * (1 - x) ** (n + 3)
                s[n, polys] = s[polys, n] = mpmath.quad(f, mpmath.linspace(0, 1, 9))
            s[polys, polys] = 1
        return s if exact else np.array(s.tolist(), dtype=float)


def orthonormalizer(overlap):
    """W = S^(-1/2): the symmetric orthonormalisation (W S W^T = 1), taken at
    40 digits since S is nearly singular for large alpha (condition number
    about 1e13 at alpha = 8, 1e16 at 10)."""
    with mpmath.workdps(40):
        s = overlap if isinstance(overlap, mpmath.matrix) else mpmath.matrix(np.asarray(overlap).tolist())
        values, vectors = mpmath.eigsy(s)
        n = s.rows
        w = mpmath.matrix(n, n)
        for i in range(n):
            for j in range(n):
                w[i, j] = mpmath.fsum(vectors[i, k] * vectors[j, k] / mpmath.sqrt(values[k]) for k in range(n))
        return np.array(w.tolist(), dtype=float)


def _broadcast(value, count):
    array = np.asarray(value, float)
    return np.full(count, float(array)) if array.ndim == 0 else array.reshape(-1)


def make_soap_turbo_config(
    species=(1, 8),
    alpha_max=(3, 2),
    l_max=3,
    basis="poly3",
    rcut_hard=3.0,
    rcut_soft=None,
    nf=1.0,
    radial_enhancement=0,
    compression="none",
    seed=0,
    central_allowed=None,
    channel_offsets=None,
    labels=False,
    **per_species,
):
    """A complete configuration with the payload the Python layer prepares:
    orthonormalisation matrices W_s = S_s^(-1/2) of the raw radial functions
    (`poly3_overlap`), with "poly3gauss" the Gaussian columns G_s = the last
    column of S_s (the raw functions' overlaps with the centre's Gaussian),
    contiguous channels unless `channel_offsets` is given, and the compression
    map: "none" (no sources, Q = D), "identity" (every dense feature once,
    Q = D), "random" (a seeded sparse map onto Q = max(1, D // 2) features,
    some of them empty) or "empty" (no sources, Q + 1 zero offsets, Q = D - 1
    or 1). Extra keywords are per-species configuration keys ("atom_sigma_r",
    ...), passed through unchanged."""
    rng = np.random.default_rng(seed)
    S = len(species)
    alpha = [int(a) for a in alpha_max]
    gauss = basis == "poly3gauss"
    sigma_r = _broadcast(per_species.get("atom_sigma_r", 0.5), S)
    transforms, columns = [], []
    for s in range(S):
        overlap = poly3_overlap(alpha[s], gauss, sigma_r[s] / rcut_hard, exact=True)
        transforms.append(orthonormalizer(overlap).ravel())
        columns.append(np.array(overlap.tolist(), dtype=float)[:, -1])
    if channel_offsets is None:
        channel_offsets = [0] + list(np.cumsum(alpha))
    C = int(channel_offsets[-1])
    D = C * (C + 1) // 2 * (l_max + 1)
    if compression == "none":
        Q, offsets, sources, factors = D, [0], [], []
    elif compression == "identity":
        Q, offsets, sources, factors = D, list(range(D + 1)), list(range(D)), [1.0] * D
    elif compression == "random":
        Q = max(1, D // 2)
        offsets, sources, factors = [0], [], []
        for _ in range(Q):
            k = int(rng.integers(0, 4))
            sources += [int(v) for v in rng.integers(0, D, size=k)]
            factors += [float(v) for v in rng.uniform(-1.5, 1.5, size=k)]
            offsets.append(len(sources))
    elif compression == "empty":
        Q = D - 1 if D > 1 else D + 1
        offsets, sources, factors = [0] * (Q + 1), [], []
    else:
        raise ValueError(compression)
    payload = {
        "alpha_max": alpha,
        "channel_offsets": [int(v) for v in channel_offsets],
        "central_allowed": [1] * S if central_allowed is None else list(central_allowed),
        "basis_transforms": np.concatenate(transforms),
        "gaussian_columns": np.concatenate(columns) if gauss else np.zeros(0),
        "compression_offsets": offsets,
        "compression_sources": sources,
        "compression_factors": np.asarray(factors, float),
    }
    config = {
        "species": list(species),
        "basis": basis,
        "l_max": l_max,
        "rcut_hard": rcut_hard,
        "nf": nf,
        "radial_enhancement": radial_enhancement,
        "_cuda_payload": payload,
        "_cuda_feature_count": Q,
    }
    if rcut_soft is not None:
        config["rcut_soft"] = rcut_soft
    config.update(per_species)
    if labels:
        config["_cuda_labels"] = [f"soap_turbo_{k}" for k in range(Q)]
    return config
