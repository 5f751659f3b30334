"""Reference functions shared by the descriptor tests: complex and real
spherical harmonics (at angles or in directions), the smooth cutoff window, the
orthonormalised Gaussian-type radial basis and the power-spectrum
contraction."""

import functools
import math

import mpmath as mp
import numpy as np
from scipy.special import sph_harm_y


def real_harmonics_from_angles(l_max, theta, phi):
    """Real orthonormal harmonics without the Condon-Shortley phase, from
    scipy's complex ones, at polar angle theta and azimuth phi (scalars or
    arrays); the last axis holds l^2 + l + m."""
    out = np.zeros(np.shape(theta) + ((l_max + 1) ** 2,))
    for l in range(l_max + 1):
        for m in range(-l, l + 1):
            y = sph_harm_y(l, abs(m), theta, phi)
            if m == 0:
                value = y.real
            elif m > 0:
                value = math.sqrt(2) * (-1) ** m * y.real
            else:
                value = math.sqrt(2) * (-1) ** m * y.imag
            out[..., l * l + l + m] = value
    return out


def complex_harmonics(l_max, vectors):
    """(n, (l_max + 1)^2) complex orthonormal Y_lm with the Condon-Shortley
    phase (scipy's) at column l^2 + l + m, in the directions of the rows of
    an (n, 3) array; a vector of length <= 1e-14 gives Y_00 alone."""
    vectors = np.asarray(vectors, np.float64).reshape(-1, 3)
    rho = np.sqrt(np.sum(vectors * vectors, axis=1))
    theta = np.arctan2(np.hypot(vectors[:, 0], vectors[:, 1]), vectors[:, 2])
    phi = np.arctan2(vectors[:, 1], vectors[:, 0])
    out = np.zeros((len(vectors), (l_max + 1) ** 2), complex)
    for l in range(l_max + 1):
        for m in range(-l, l + 1):
            out[:, l * l + l + m] = sph_harm_y(l, m, theta, phi)
    tiny = rho <= 1e-14
    out[tiny] = 0.0
    out[tiny, 0] = 0.5 / math.sqrt(math.pi)
    return out


def real_harmonics(l_max, vectors, short=0.0):
    """real_harmonics_from_angles in the directions of the rows of an (n, 3)
    array (of any length); rows shorter than `short` are taken along +z."""
    vectors = np.asarray(vectors, dtype=float).reshape(-1, 3)
    if short > 0:
        length = np.linalg.norm(vectors, axis=1)
        vectors = np.where(length[:, None] >= short, vectors, [0.0, 0.0, 1.0])
    theta = np.arctan2(np.hypot(vectors[:, 0], vectors[:, 1]), vectors[:, 2])
    phi = np.arctan2(vectors[:, 1], vectors[:, 0])
    return real_harmonics_from_angles(l_max, theta, phi)


def cutoff_function(r, cutoff):
    """1 up to cutoff - min(0.5, cutoff), a cosine window down to 0 at the cutoff."""
    if r >= cutoff:
        return 0.0
    window = min(0.5, cutoff)
    if r <= cutoff - window:
        return 1.0
    return 0.5 * (math.cos(math.pi * (r - cutoff + window) / window) + 1)


@functools.lru_cache(maxsize=None)
def radial_basis(nr, radius):
    """The Gaussian-type functions r^n exp(-b_n r^2), s_n = max(1, sqrt n)
    radius / nr and b_n = 1 / (2 s_n^2), orthonormalised under the weight
    r^2 through c_n S^(-1/2) (S the overlap of the normalised functions,
    c_n their norms), in 50-digit mpmath. Returns (s, b, O) as float arrays,
    R_n'(r) = sum_n O[n, n'] r^n exp(-b_n r^2)."""
    with mp.workdps(50):
        s = [max(1, mp.sqrt(n)) * mp.mpf(radius) / nr for n in range(nr)]
        b = [1 / (2 * x * x) for x in s]
        # <phi_i, phi_j> with weight r^2: int r^(2+i+j) exp(-(b_i + b_j) r^2) dr
        raw = mp.matrix(nr, nr)
        for i in range(nr):
            for j in range(nr):
                p = mp.mpf(3 + i + j) / 2
                raw[i, j] = mp.gamma(p) / (2 * (b[i] + b[j]) ** p)
        norm = [1 / mp.sqrt(raw[n, n]) for n in range(nr)]
        overlap = mp.matrix(nr, nr)
        for i in range(nr):
            for j in range(nr):
                overlap[i, j] = raw[i, j] * norm[i] * norm[j]
        eigenvalues, vectors = mp.eigsy(overlap)
        inverse_sqrt = vectors * mp.diag([1 / mp.sqrt(e) for e in eigenvalues]) * vectors.T
        ortho = np.array([[float(norm[n] * inverse_sqrt[n, k]) for k in range(nr)] for n in range(nr)])
        return np.array([float(x) for x in s]), np.array([float(x) for x in b]), ortho


def power_spectrum_block(c, L):
    """Power spectrum of one centre from its coefficients c[s][n][lm]: for
    every species pair s1 <= s2 and every l, the (n, n') products summed over
    m, scaled by sqrt(2) off the diagonal and by (-1)^l / sqrt(2 l + 1)."""
    S = len(c)
    parts = []
    for s1 in range(S):
        for s2 in range(s1, S):
            u = 1.0 if s1 == s2 else math.sqrt(2)
            for l in range(L + 1):
                lm = slice(l * l, (l + 1) ** 2)
                parts.append((c[s1][:, lm] @ c[s2][:, lm].T).reshape(-1) * u * (-1) ** l / math.sqrt(2 * l + 1))
    return np.concatenate(parts)
