"""Reference functions shared by the descriptor tests: real spherical
harmonics (at angles or in directions), the smooth cutoff window and the
power-spectrum contraction."""

import math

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


def real_harmonics_of_directions(l_max, directions):
    """real_harmonics_from_angles in the directions of the rows of an (n, 3)
    array (of any length)."""
    directions = np.asarray(directions, dtype=float).reshape(-1, 3)
    theta = np.arctan2(np.hypot(directions[:, 0], directions[:, 1]), directions[:, 2])
    phi = np.arctan2(directions[:, 1], directions[:, 0])
    return real_harmonics_from_angles(l_max, theta, phi)


def cutoff_function(r, cutoff):
    """1 up to cutoff - min(0.5, cutoff), a cosine window down to 0 at the cutoff."""
    if r >= cutoff:
        return 0.0
    window = min(0.5, cutoff)
    if r <= cutoff - window:
        return 1.0
    return 0.5 * (math.cos(math.pi * (r - cutoff + window) / window) + 1)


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
