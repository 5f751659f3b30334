"""NumPy reference of the "C00PSMLFF" descriptor and fabricators of the basis
payload that the package's Python layer prepares for it.

Every atom's neighbour density is expanded as c[l][s, n, m] = sum over the
neighbours j of species s of g_{l,n}(r_j) Y_lm(u_j), with real orthonormal
harmonics without the Condon-Shortley phase (the shared ones of
references.py); the radial features are the l = 0 coefficients, the angular
features the products sum_m c_a,lm c_b,lm for channel pairs a <= b, scaled by
sqrt(8 pi^2 / (2l + 1)) and by sqrt(2) when the two radial indices differ
(whatever the species), with the centre species' self terms
(2l + 1) / (4 pi) g_a(r_j) g_b(r_j) removed on request.

Numerical choices of the device path that change values and that this
reference follows: the spherical Bessel functions by upward recurrence with a
series below |x| = 1e-4 (`spherical_bessel_recurrence`), the Catmull-Rom
interpolation of the tabulated basis (`catmull_rom`), the direction (0, 0, 1)
for vectors shorter than 1e-6, the pair filter 1e-12 < r <= r_cut, and the
normalisations that leave blocks with a sum of squares up to 1e-20 unchanged.

API
---
c00ps_reference(numbers, positions, cells, pbc, offsets, config)
    -> {"values": (N, F) float64, "feature_count": F, "labels": [str]}
c00ps_check(config) -> parsed parameters, or raises as the driver does
c00ps_feature_count(n_species, radial_counts, l_max, include_radial, include_angular)
make_c00ps_config(...) -> configuration with "_cuda_payload"
bessel_zeros(l, count), bessel_norm(l, zero, r_cut), cutoff_value(kind, r, r_cut),
spherical_bessel_recurrence(l_max, x), catmull_rom(samples, r, r_cut),
radial_value(l, n, r, p)
"""

import math
from types import SimpleNamespace

import numpy as np
from scipy.optimize import brentq
from scipy.special import spherical_jn

from ref_soap_turbo import atom_rows, result_labels
from references import real_harmonics

NAME = "C00PSMLFF"
SAMPLES = 10001
MSG_NO_PAYLOAD = "C00PSMLFF CUDA backend requires its prepared basis payload"
MSG_BASIS = "invalid C00PSMLFF CUDA basis payload"
MSG_CUTOFF = "invalid C00PSMLFF cutoff function"
MSG_TABLE = "C00PSMLFF CUDA radial table has an unexpected size"
MSG_COUNT = "C00PSMLFF CUDA feature count mismatch"
CUTOFF_KINDS = {"bp": 0, "mo": 1, "rj": 2, "wmc": 3}
MAX_DEGREE = 20

# ------------------------------------------------------------- radial basis


def spherical_bessel_recurrence(l_max, x):
    """j_0 .. j_l_max at x as the device path evaluates them: for |x| < 1e-4
    the two-term series (three terms for l = 0), otherwise the closed forms of
    j_0, j_1 and the upward recurrence j_(k+1) = (2k + 1) j_k / x - j_(k-1).
    The recurrence loses accuracy for x well below l; at the default
    l_max = 4 this stays near rounding for the arguments of real pairs."""
    out = np.zeros(l_max + 1)
    if abs(x) < 1e-4:
        out[0] = 1.0 - x * x / 6.0 + x**4 / 120.0
        double_factorial = 1.0
        for l in range(1, l_max + 1):
            double_factorial *= 2 * l + 1
            power = abs(x) ** l * (math.copysign(1.0, x) if l % 2 else 1.0)
            out[l] = power / double_factorial * (1.0 - x * x / (2.0 * (2 * l + 3)))
        return out
    out[0] = math.sin(x) / x
    if l_max >= 1:
        out[1] = math.sin(x) / (x * x) - math.cos(x) / x
    for k in range(1, l_max):
        out[k + 1] = (2 * k + 1) * out[k] / x - out[k - 1]
    return out


def cutoff_value(kind, r, r_cut):
    """fc(r) for 0 < r <= r_cut: "bp" cosine, "mo" cubic on [r_cut/2, r_cut],
    "rj" polynomial above r_in = r_cut - 0.5 (r_cut / 2 for r_cut <= 0.5),
    "wmc" the "rj" value divided by 1 + (r / 2)^7."""
    if kind in ("bp", 0):
        return 0.5 * (math.cos(math.pi * r / r_cut) + 1.0)
    if kind in ("mo", 1):
        t = 4.0 * r / r_cut - 3.0
        return 1.0 if t < -1.0 else 0.0 if t >= 1.0 else (t**3 - 3.0 * t + 2.0) / 4.0
    r_in = r_cut - 0.5 if r_cut > 0.5 else r_cut / 2.0
    if r <= r_in:
        value = 1.0
    else:
        a, b = r_cut * r_cut, r_in * r_in
        value = (a - r * r) ** 2 * (a + 2.0 * r * r - 3.0 * b) / (a - b) ** 3
    if kind in ("rj", 2):
        return value
    return value / (1.0 + (r / 2.0) ** 7)


def catmull_rom(samples, r, r_cut):
    """Catmull-Rom interpolation of M samples taken at r = k r_cut / (M - 1),
    the end samples repeated beyond the ends; r is clamped to [0, r_cut]."""
    m = len(samples)
    u = min(max(r / r_cut, 0.0), 1.0) * (m - 1)
    k = min(m - 2, int(u))
    t = u - k
    y = [samples[min(max(k + q, 0), m - 1)] for q in (-1, 0, 1, 2)]
    # Cubic Hermite with the central-difference slopes (y1 - y_-1)/2, (y2 - y0)/2.
    h00, h10, h01, h11 = 2 * t**3 - 3 * t**2 + 1, t**3 - 2 * t**2 + t, -2 * t**3 + 3 * t**2, t**3 - t**2
    return h00 * y[1] + h10 * 0.5 * (y[2] - y[0]) + h01 * y[2] + h11 * 0.5 * (y[3] - y[1])


def radial_value(l, n, r, p):
    """g_{l,n}(r): the tabulated function (radial_sigma > 0) or
    j_l(z_{l,n} r / r_cut) fc(r) / N_{l,n}."""
    if p.radial_sigma > 0:
        block = p.basis_values[l][n * SAMPLES : (n + 1) * SAMPLES]
        return catmull_rom(block, r, p.r_cut)
    x = r * p.basis_zeros[l][n] / p.r_cut
    return spherical_bessel_recurrence(l, x)[l] * cutoff_value(p.cutoff_function, r, p.r_cut) / p.basis_norms[l][n]


# ------------------------------------------------------------ configuration


def c00ps_feature_count(n_species, radial_counts, l_max, include_radial=True, include_angular=True):
    """F = S n_0 (radial block) + sum over l <= l_max of K_l (K_l + 1) / 2,
    K_l = S n_l (angular block)."""
    count = n_species * radial_counts[0] if include_radial else 0
    if include_angular:
        for l in range(l_max + 1):
            k = n_species * radial_counts[l]
            count += k * (k + 1) // 2
    return count


def c00ps_check(config):
    """The driver's reading and checks in its order and with its messages
    (ValueError for std::invalid_argument, KeyError for a missing
    "radial_counts"), including the checks that refuse what the kernel could
    not use safely: l_max above 20, a negative radial count, and, for the
    analytic basis, zeros or norms shorter than n_l in a channel l <= l_max.
    Returns the parsed parameters."""
    payload = config.get("_cuda_payload")
    if payload is None:
        raise ValueError(MSG_NO_PAYLOAD)
    payload = payload if isinstance(payload, dict) else dict(payload)

    def get(key, default):
        value = config.get(key)
        return default if value is None else value

    species = [int(z) for z in (config.get("species") or [])]
    counts = [int(v) for v in payload["radial_counts"]]

    def sequence(key):
        value = payload.get(key)
        return [] if value is None else [np.asarray(a, float).reshape(-1) for a in value]

    zeros, norms, values = sequence("basis_zeros"), sequence("basis_norms"), sequence("basis_values")
    l_max = int(get("l_max", 4))
    cutoff = float(get("cutoff", 6.0))
    r_cut = float(get("r_cut", cutoff))
    radial_sigma = float(get("radial_sigma", 0.5))
    L = len(counts)
    analytic = not radial_sigma > 0
    if (
        not species
        or l_max < 0
        or l_max >= L
        or r_cut <= 0
        or radial_sigma < 0
        or len(zeros) != L
        or len(norms) != L
        or len(values) != L
        or l_max > MAX_DEGREE
        or any(n < 0 for n in counts)
        or (analytic and any(len(zeros[l]) < counts[l] or len(norms[l]) < counts[l] for l in range(l_max + 1)))
    ):
        raise ValueError(MSG_BASIS)
    flags = {
        key: bool(get(key, default))
        for key, default in (
            ("include_radial", True),
            ("include_angular", True),
            ("normalize_radial", False),
            ("normalize_angular", False),
            ("super_vector", False),
            ("exclude_self_interaction", True),
        )
    }
    radial_weight = float(get("radial_weight", 1.0))
    angular_weight = float(get("angular_weight", 1.0))
    cutoff_function = str(get("cutoff_function", "bp"))
    if cutoff_function not in CUTOFF_KINDS:
        raise ValueError(MSG_CUTOFF)
    if radial_sigma > 0 and any(len(values[l]) != counts[l] * SAMPLES for l in range(L)):
        raise ValueError(MSG_TABLE)
    q = config.get("_cuda_feature_count")
    expected = int(q) if q is not None and int(q) >= 1 else 0
    F = c00ps_feature_count(len(species), counts, l_max, flags["include_radial"], flags["include_angular"])
    if F != expected or F <= 0:
        raise ValueError(MSG_COUNT)
    # Finite wherever the kernel reads: the first n_l zeros and norms (analytic
    # basis) or the n_l tabulated functions of each channel l <= l_max, and a
    # weight only with "super_vector" and the part it scales.
    read = ([zeros[l][: counts[l]] for l in range(l_max + 1)] + [norms[l][: counts[l]] for l in range(l_max + 1)]
            if analytic else [values[l] for l in range(l_max + 1)])
    if flags["super_vector"]:
        read += [np.array([radial_weight])] * flags["include_radial"]
        read += [np.array([angular_weight])] * flags["include_angular"]
    if not all(np.all(np.isfinite(part)) for part in read):
        raise ValueError(MSG_BASIS)
    return SimpleNamespace(
        species=species,
        S=len(species),
        radial_counts=counts,
        basis_zeros=zeros,
        basis_norms=norms,
        basis_values=values,
        l_max=l_max,
        r_cut=r_cut,
        radial_sigma=radial_sigma,
        cutoff_function=cutoff_function,
        radial_weight=radial_weight,
        angular_weight=angular_weight,
        F=F,
        **flags,
    )


# ---------------------------------------------------------------- descriptor


def c00ps_row(i, numbers, entries, p):
    species = p.species
    z = int(numbers[i])
    if z not in species:
        return np.zeros(p.F)
    s_c = species.index(z)
    # Pairs that pass the filters: (species index, r, unit direction).
    kept = []
    for j, v, d in zip(entries["neighbors"], entries["vectors"], entries["distances"]):
        r = math.sqrt(max(0.0, d))
        if r <= 1e-12 or r > p.r_cut or int(numbers[j]) not in species:
            continue
        rho = float(np.linalg.norm(v))
        kept.append((species.index(int(numbers[j])), r, np.array([0.0, 0.0, 1.0]) if rho < 1e-6 else v / rho))
    S, counts = p.S, p.radial_counts
    coefficients = [np.zeros((S * counts[l], 2 * l + 1)) for l in range(p.l_max + 1)]
    g = [[[radial_value(l, n, r, p) for n in range(counts[l])] for l in range(p.l_max + 1)] for _, r, _ in kept]
    for k, (s_j, r, u) in enumerate(kept):
        y = real_harmonics(p.l_max, u[None, :])[0]
        for l in range(p.l_max + 1):
            for n in range(counts[l]):
                coefficients[l][s_j * counts[l] + n] += g[k][l][n] * y[l * l : (l + 1) ** 2]
    radial = coefficients[0][:, 0].copy() if p.include_radial else np.zeros(0)
    if p.include_radial and p.normalize_radial:
        q2 = float(radial @ radial)
        if q2 > 1e-20:
            radial /= math.sqrt(q2)
    angular = []
    if p.include_angular:
        for l in range(p.l_max + 1):
            n_l = counts[l]
            w_l = math.sqrt(8.0 * math.pi**2 / (2 * l + 1))
            for a in range(S * n_l):
                for b in range(a, S * n_l):
                    (s_a, n_a), (s_b, n_b) = divmod(a, n_l), divmod(b, n_l)
                    d = float(coefficients[l][a] @ coefficients[l][b])
                    if p.exclude_self_interaction and s_a == s_c and s_b == s_c:
                        for k, (s_j, _, _) in enumerate(kept):
                            if s_j == s_c:
                                d -= (2 * l + 1) / (4.0 * math.pi) * g[k][l][n_a] * g[k][l][n_b]
                    angular.append(w_l * (1.0 if n_a == n_b else math.sqrt(2.0)) * d)
    angular = np.array(angular)
    if p.include_angular and p.normalize_angular:
        q2 = float(angular @ angular)
        if q2 > 1e-20:
            angular /= math.sqrt(q2)
    if p.super_vector:
        radial *= math.sqrt(p.radial_weight)
        angular *= math.sqrt(p.angular_weight)
    row = np.concatenate([radial, angular])
    if p.super_vector:
        q2 = float(row @ row)
        if q2 > 1e-20:
            row /= math.sqrt(q2)
    return row


def c00ps_reference(numbers, positions, cells, pbc, offsets, config):
    """Values, feature count and labels of "C00PSMLFF" for a batch."""
    p = c00ps_check(config)
    values = atom_rows(numbers, positions, cells, pbc, offsets, p.r_cut, p.F,
                       lambda i, z, neighbours: c00ps_row(i, z, neighbours, p))
    return {"values": values, "feature_count": p.F, "labels": result_labels(config, NAME, p.F)}


def c00ps_labels_layout(n_species, radial_counts, l_max, include_radial=True, include_angular=True):
    """Meaning of each column: ("radial", s, n) then ("angular", l, s_a, n_a,
    s_b, n_b), in the row order."""
    layout = []
    if include_radial:
        layout += [("radial", s, n) for s in range(n_species) for n in range(radial_counts[0])]
    if include_angular:
        for l in range(l_max + 1):
            k = n_species * radial_counts[l]
            for a in range(k):
                for b in range(a, k):
                    layout.append(("angular", l) + divmod(a, radial_counts[l]) + divmod(b, radial_counts[l]))
    return layout


# ---------------------------------------------------------------- fabricators


def bessel_zeros(l, count):
    """The first `count` positive zeros of j_l."""
    found, x, step = [], 1e-3, 0.05
    while len(found) < count:
        if spherical_jn(l, x) * spherical_jn(l, x + step) < 0:
            found.append(brentq(lambda t: spherical_jn(l, t), x, x + step, xtol=1e-15, rtol=1e-15))
        x += step
    return np.array(found)


def bessel_norm(l, zero, r_cut):
    """sqrt(int_0^r_cut j_l(zero r / r_cut)^2 r^2 dr) = sqrt(r_cut^3 / 2) |j_(l+1)(zero)|
    for a zero of j_l."""
    return math.sqrt(r_cut**3 / 2.0) * abs(spherical_jn(l + 1, zero))


def tabulated_basis(l, zeros, norms, r_cut, radial_sigma, cutoff_function):
    """n_l blocks of 10001 samples on [0, r_cut]: each analytic function
    j_l(z r / r_cut) / N blurred by a Gaussian of width radial_sigma (the
    smearing of the atomic density), then multiplied by the cutoff function.
    The blur makes the tables differ from the analytic basis."""
    r = np.linspace(0.0, r_cut, SAMPLES)
    t, w = np.polynomial.legendre.leggauss(200)
    rho, w = 0.5 * r_cut * (t + 1.0), 0.5 * r_cut * w
    kernel = w * np.exp(-((r[:, None] - rho[None, :]) ** 2) / (2 * radial_sigma**2)) / (math.sqrt(2 * math.pi) * radial_sigma)
    fc = np.array([cutoff_value(cutoff_function, x, r_cut) if x > 0 else 1.0 for x in r])
    blocks = [fc * (kernel @ spherical_jn(l, z * rho / r_cut)) / nrm for z, nrm in zip(zeros, norms)]
    return np.concatenate(blocks) if blocks else np.zeros(0)


def make_c00ps_config(
    species=(1, 8),
    radial_counts=(3, 2, 2),
    l_max=None,
    r_cut=4.0,
    basis="analytic",
    radial_sigma=0.5,
    cutoff_function="bp",
    labels=False,
    **options,
):
    """A complete configuration with the basis payload: zeros z_{l,n} of j_l,
    norms N_{l,n} = sqrt(int_0^r_cut j_l(z r / r_cut)^2 r^2 dr), and with
    basis="tabulated" the tables of `tabulated_basis` ("radial_sigma" then is
    the given width; with basis="analytic" it is 0 and the tables are empty).
    l_max defaults to len(radial_counts) - 1; other keywords ("include_radial",
    "super_vector", ...) go into the configuration unchanged."""
    L = len(radial_counts)
    l_max = L - 1 if l_max is None else l_max
    zeros = [bessel_zeros(l, n) for l, n in enumerate(radial_counts)]
    norms = [np.array([bessel_norm(l, z, r_cut) for z in zeros[l]]) for l in range(L)]
    tabulated = basis == "tabulated"
    values = [
        tabulated_basis(l, zeros[l], norms[l], r_cut, radial_sigma, cutoff_function) if tabulated else np.zeros(0)
        for l in range(L)
    ]
    config = {
        "species": list(species),
        "l_max": l_max,
        "r_cut": r_cut,
        "radial_sigma": radial_sigma if tabulated else 0.0,
        "cutoff_function": cutoff_function,
        "_cuda_payload": {
            "radial_counts": list(radial_counts),
            "basis_zeros": zeros,
            "basis_norms": norms,
            "basis_values": values,
        },
    }
    config.update(options)
    F = c00ps_feature_count(
        len(species), radial_counts, l_max, config.get("include_radial", True), config.get("include_angular", True)
    )
    config["_cuda_feature_count"] = F
    if labels:
        config["_cuda_labels"] = [f"c00ps_{k}" for k in range(F)]
    return config
