"""Independent NumPy reference of the "VELK4" network and its payload.

The network maps each atom's neighbourhood to 64 rotation-invariant float64
outputs.  Everything is written at the level of its mathematics, one function
per stage, so that the device path can be compared stage by stage:

    graph          sorted neighbour pairs (shift tie-breaks, float32 vectors)
    pair geometry  smooth edge quaternion, Wigner rows up to degree 3, GIE
                   values, cutoff envelopes, sine radial functions
    environment    environment radial network, pair environment network,
                   invariant aggregate, FiLM projection
    initial state  degree 0 from the FiLM-modulated type embedding, degrees
                   1 to 3 from the GIE values weighted by radial features
    3 x block      pre-norm, pre-focus map, pair messages in the edge frame
                   (radial mixer and four SO(2) steps), back rotation,
                   attention with a null logit, message grid product,
                   post-focus update, FFN grid product, residual
    output head    grid product of the final state, scalar contraction

Precision.  A `Velk4Weights` carries a working dtype.  With float32 (what
`parse_velk4_payload` returns by default) every activation and product is
single precision, and the sums the device accumulates in double (attention
logits and softmax statistics, equivariant-norm statistics, environment
aggregate, FiLM projection and its statistics, quaternion norms, the rotation
into the pair frame, the FFN output contraction, the final addition) are
accumulated in float64 here as well, then rounded to float32 where the device
stores them.  Sums are not reproduced term by term (BLAS orders them its own
way), so the device agrees to rounding, not bit for bit.  With float64 the
same code is a high-precision twin, used to check invariances tightly and to
estimate the float32 rounding of the whole network.

Fabricated payloads (`make_velk4_payload`) carry exact tables: the Wigner
tables are the polynomial forms of the real Wigner matrices of the real
spherical harmonics used here, and the grid tables are exact quadratures, so
the fabricated network is rotation invariant (and its states equivariant).
"""

from __future__ import annotations

import dataclasses
import functools
import itertools
import math
import numpy as np

from brute_neighbors import BY_DISTANCE_THEN_NEIGHBOUR, BY_DISTANCE_THEN_SHIFT, neighbor_graph, wrap
from references import real_harmonics

# ---------------------------------------------------------------------------
# Sizes, constants and index helpers
# ---------------------------------------------------------------------------

NAME = "VELK4"
LMAX = 3
N_COEFF = 16  # (LMAX + 1)^2
CHANNELS = 64
N_RADIAL = 16
N_BLOCKS = 3
FEATURE_COUNT = 64
GRID_POINTS = 152
GRID_ROWS = 48  # 16 coefficients x 3 groups
FRAME_ROWS = 10
HIDDEN = 1152  # per-degree width of the FFN and output expansions

EPS = np.float32(1e-7)
EPS2_SINGLE = np.float32(9.9999998e-15)  # EPS^2 in single-precision sums
EPS2_DOUBLE = float(np.float64(EPS) * np.float64(EPS))  # 1.000000023372195e-14
EPS_DOUBLE = float(np.float64(EPS))  # 1.0000000116860974e-07
NORM_EPS_DOUBLE = float(np.float64(np.float32(1e-5)))  # 9.999999747378752e-06
BLEND_FLOOR = np.float32(2.0 ** -23)
PI_SINGLE = np.float32(3.1415927)

#: degree l(k) of equivariant coefficient k = l^2 + l + m
DEGREE_OF = np.array([int(math.isqrt(k)) for k in range(N_COEFF)], dtype=np.int64)
#: degree L(r) of edge-frame row r (rows 0-3: m'=0, 4-6: m'=-1, 7-9: m'=+1)
FRAME_DEGREE = np.array([0, 1, 2, 3, 1, 2, 3, 1, 2, 3], dtype=np.int64)
#: back-rotation factor sqrt((2l + 1) / 3) per degree, as float32 constants
BACK_ROTATION_FACTOR = np.array([1.0, 1.0, 1.29099440574646, 1.5275251865386963], dtype=np.float32)


def degree_slice(l):
    """Coefficient indices k of degree l."""
    return slice(l * l, (l + 1) * (l + 1))


# ---------------------------------------------------------------------------
# Real spherical harmonics, quadrature and exact Wigner matrices
# ---------------------------------------------------------------------------
#
# Basis: orthonormal real spherical harmonics Y_lm, m = -l..l, with the sign
# (-1)^m on the cos(m phi) functions (m > 0) and none on the sin(|m| phi)
# functions (m < 0).  For l = 1 this is sqrt(3 / 4pi) (y, z, -x), the basis in
# which the device's explicit D_1 formula is written.  Every degree then turns
# its (m = -1, m = +1) pair the same way under a rotation about z, which the
# SO(2) products rely on.
#
# Wigner matrix of a rotation R: D_l(R)[a][b] = integral of Y_la(R r) Y_lb(r),
# so that Y_l(R r) = D_l(R) Y_l(r), D_l(R1 R2) = D_l(R1) D_l(R2), and the
# coefficients of the rotated function f(R^-1 r) are D_l(R) times those of f.


# The shared real harmonics have no sign on the cos(m phi) functions.
_COS_SIGN = np.array([(-1.0) ** m if m > 0 else 1.0 for l in range(LMAX + 1) for m in range(-l, l + 1)])


def real_spherical_harmonics(vectors):
    """(n, 16) orthonormal real spherical harmonics of degrees 0-3 at the
    directions of `vectors` (n, 3), coefficient order k = l^2 + l + m."""
    return real_harmonics(LMAX, vectors) * _COS_SIGN


@functools.lru_cache(maxsize=None)
def sphere_quadrature(n_theta=5, n_phi=10):
    """Gauss-Legendre (in cos theta) x uniform (in phi) rule on the unit
    sphere: points (n, 3) and weights summing to 4 pi.  Exact for spherical
    polynomials of degree <= min(2 n_theta - 1, n_phi - 1); the default 50
    points integrate degree 9 exactly."""
    nodes, weights = np.polynomial.legendre.leggauss(n_theta)
    phi = 2 * np.pi * (np.arange(n_phi) + 0.5) / n_phi
    ct, ph = np.meshgrid(nodes, phi, indexing="ij")
    st = np.sqrt(1 - ct * ct)
    points = np.stack([st * np.cos(ph), st * np.sin(ph), ct], axis=-1).reshape(-1, 3)
    w = np.repeat(weights, n_phi) * (2 * np.pi / n_phi)
    return points, w


def quaternion_product(p, q):
    """Hamilton product p q of quaternions (..., 4) in (w, x, y, z) order;
    R(p q) = R(p) R(q)."""
    p = np.asarray(p, dtype=np.float64)
    q = np.asarray(q, dtype=np.float64)
    pw, pv = p[..., 0], p[..., 1:]
    qw, qv = q[..., 0], q[..., 1:]
    w = pw * qw - np.sum(pv * qv, axis=-1)
    v = pw[..., None] * qv + qw[..., None] * pv + np.cross(pv, qv)
    return np.concatenate([w[..., None], v], axis=-1)


def rotation_from_quaternion(q):
    """Proper rotation matrix (..., 3, 3) of a quaternion (normalised first),
    float64; the matrix that `quaternion_rotation_matrix` evaluates."""
    q = np.asarray(q, dtype=np.float64)
    q = q / np.linalg.norm(q, axis=-1, keepdims=True)
    w, x, y, z = np.moveaxis(q, -1, 0)
    return np.stack(
        [
            np.stack([1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)], -1),
            np.stack([2 * (x * y + w * z), 1 - 2 * (z * z + x * x), 2 * (y * z - w * x)], -1),
            np.stack([2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)], -1),
        ],
        -2,
    )


def wigner_exact(rotation):
    """Exact block-diagonal 16 x 16 Wigner matrix (float64) of a 3 x 3
    rotation matrix, by quadrature of Y(R r) Y(r)^T over the sphere."""
    points, weights = sphere_quadrature()
    R = np.asarray(rotation, dtype=np.float64)
    rotated = real_spherical_harmonics(points @ R.T)
    plain = real_spherical_harmonics(points)
    full = np.einsum("p,pa,pb->ab", weights, rotated, plain)
    mask = DEGREE_OF[:, None] == DEGREE_OF[None, :]
    return np.where(mask, full, 0.0)


def wigner_exact_batch(rotations):
    """Exact 16 x 16 Wigner matrices (n, 16, 16) of rotations (n, 3, 3)."""
    points, weights = sphere_quadrature()
    R = np.asarray(rotations, dtype=np.float64).reshape(-1, 3, 3)
    rotated = real_spherical_harmonics(np.einsum("nij,pj->npi", R, points).reshape(-1, 3)).reshape(
        len(R), len(points), N_COEFF
    )
    plain = real_spherical_harmonics(points)
    full = np.einsum("p,npa,pb->nab", weights, rotated, plain)
    mask = DEGREE_OF[:, None] == DEGREE_OF[None, :]
    return np.where(mask[None], full, 0.0)


def monomial_exponents(total_degree):
    """Exponent rows (a, b, c, d) of w, x, y, z of all monomials of the given
    total degree, in descending lexicographic order."""
    rows = [e for e in itertools.product(range(total_degree, -1, -1), repeat=4) if sum(e) == total_degree]
    return np.array(rows, dtype=np.int64)


@functools.lru_cache(maxsize=None)
def _wigner_polynomial(l):
    """Coefficients (float64, ((2l+1)^2, n_monomials)) and exponents of the
    homogeneous degree-2l polynomial P with P(q) = |q|^(2l) D_l(R(q)).  The
    polynomial is unique on R^4, so a least-squares fit on generic points
    recovers it to rounding."""
    exps = monomial_exponents(2 * l)
    rng = np.random.default_rng(1234 + l)
    q = rng.normal(size=(6 * len(exps), 4))
    norms2 = np.sum(q * q, axis=1)
    blocks = wigner_exact_batch(rotation_from_quaternion(q))[:, degree_slice(l), degree_slice(l)]
    target = blocks.reshape(len(q), -1) * (norms2 ** l)[:, None]
    design = np.prod(q[:, None, :] ** exps[None, :, :], axis=2)
    coeffs, *_ = np.linalg.lstsq(design, target, rcond=None)
    coeffs[np.abs(coeffs) < 1e-12] = 0.0
    return coeffs.T.copy(), exps


def wigner_payload_tables():
    """The three Wigner tables of a payload, float64: "wigner_l2_tensor"
    (25 x 4 x 4 x 4 x 4; each degree-4 monomial spread evenly over the index
    tuples that form it), "wigner_l3_coefficients" (49 x 84) and
    "wigner_l3_exponents" (84 x 4)."""
    c2, e2 = _wigner_polynomial(2)
    tensor = np.zeros((25, 4, 4, 4, 4))
    for n, exps in enumerate(e2):
        indices = [v for v in range(4) for _ in range(exps[v])]
        perms = set(itertools.permutations(indices))
        for perm in perms:
            tensor[(slice(None),) + perm] += c2[:, n] / len(perms)
    c3, e3 = _wigner_polynomial(3)
    return tensor, c3.copy(), e3.copy()


# ---------------------------------------------------------------------------
# Host Wigner-block routines
# ---------------------------------------------------------------------------


def validate_wigner_monomials(degree, table_degree, total_degree, exponents, coefficients):
    """Checks of a monomial table in the host routines' order; raises
    ValueError with their messages.  `exponents` is (count, 4) or None,
    `coefficients` ((2l+1)^2 x count values) or None."""
    if degree != table_degree or 2 * degree != total_degree:
        raise ValueError("invalid VELK4 Wigner monomial payload")
    if degree not in (2, 3):
        raise ValueError("VELK4 low-order Wigner degree must be 2 or 3")
    expected = 35 if degree == 2 else 84
    if exponents is None or coefficients is None:
        raise ValueError("invalid VELK4 Wigner monomial payload")
    exps = np.asarray(exponents, dtype=np.int64).reshape(-1, 4)
    if len(exps) != expected:
        raise ValueError("invalid VELK4 Wigner monomial payload")
    for row in exps:
        for value in row:
            if value < 0 or value > 2 * degree:
                raise ValueError("VELK4 Wigner exponent is out of range")
        if int(np.sum(row)) != 2 * degree:
            raise ValueError("VELK4 Wigner exponent has incorrect degree")


def validate_wigner_tables(l2_tensor, l2_exponents, l2_coefficients, l3_exponents, l3_coefficients):
    """`validate_wigner_tables`: the l = 2 monomials when there is no tensor,
    else a 6400-value tensor; then the l = 3 monomials."""
    if l2_tensor is None:
        validate_wigner_monomials(2, 2, 4, l2_exponents, l2_coefficients)
    elif np.asarray(l2_tensor).size != 6400:
        raise ValueError("invalid VELK4 Wigner l=2 tensor payload")
    validate_wigner_monomials(3, 3, 6, l3_exponents, l3_coefficients)


def _float(values, dtype):
    return np.asarray(values, dtype=dtype)


def normalize_quaternion(q, dtype=np.float32):
    """q / (float) sqrt(w^2 + x^2 + y^2 + z^2 + eps^2), the sum in double."""
    q = _float(q, dtype)
    q64 = q.astype(np.float64)
    norm = np.sqrt((((q64[..., 0] ** 2 + q64[..., 1] ** 2) + q64[..., 2] ** 2) + q64[..., 3] ** 2) + EPS2_DOUBLE)
    return q / norm.astype(dtype)[..., None]


def smooth_edge_quaternion(ux, uy, uz, dtype=np.float32):
    """Smooth quaternion (..., 4) whose rotation takes the unit direction
    (ux, uy, uz) onto +z: a blend of q1 (degenerate near -z) and q2
    (degenerate near +z) with weight exp(-1/t) / (exp(-1/t) + exp(-1/(1-t))),
    t = (1 + uz) / 2, q1 sign-aligned with q2, then normalised.  Norms in
    double, everything else in `dtype`."""
    F = dtype
    ux, uy, uz = _float(ux, F), _float(uy, F), _float(uz, F)
    zero = np.zeros_like(ux)
    a1 = F(1) + uz
    n1 = np.sqrt(
        (((a1.astype(np.float64) ** 2 + uy.astype(np.float64) ** 2) + ux.astype(np.float64) ** 2) + 0.0)
        + EPS2_DOUBLE
    ).astype(F)
    q1 = np.stack([a1 / n1, uy / n1, -ux / n1, zero / n1], axis=-1)
    b2 = F(1) - uz
    n2 = np.sqrt(
        (((ux.astype(np.float64) ** 2 + 0.0) + b2.astype(np.float64) ** 2) + uy.astype(np.float64) ** 2)
        + EPS2_DOUBLE
    ).astype(F)
    q2 = np.stack([-ux / n2, zero / n2, b2 / n2, uy / n2], axis=-1)
    t = np.minimum(F(1), np.maximum(F(0), F(0.5) * (F(1) + uz)))
    with np.errstate(over="ignore", divide="ignore", invalid="ignore"):
        a = np.exp(F(-1) / np.maximum(t, BLEND_FLOOR))
        b = np.exp(F(-1) / np.maximum(F(1) - t, BLEND_FLOOR))
        s = np.where(t <= 0, F(0), np.where(t >= 1, F(1), a / (a + b))).astype(F)
    d = ((q1[..., 1] * q2[..., 1] + q1[..., 0] * q2[..., 0]) + q1[..., 2] * q2[..., 2]) + q1[..., 3] * q2[..., 3]
    sigma = np.where(d < 0, F(-1), F(1)).astype(F)
    q = (F(1) - s)[..., None] * q2 + q1 * (sigma * s)[..., None]
    return normalize_quaternion(q, F)


def edge_quaternion(vector, distance=None, dtype=np.float32):
    """Host `edge_quaternion` of one or more float32 vectors (..., 3): the
    unit vector uses r = sqrtf(x^2 + y^2 + z^2 + eps^2) (regularised once),
    or r = sqrtf(d^2 + eps^2) when a distance d is given."""
    F = dtype
    v = _float(vector, F)
    x, y, z = v[..., 0], v[..., 1], v[..., 2]
    if distance is None:
        r = np.sqrt(((x * x + y * y) + z * z) + F(EPS2_SINGLE))
    else:
        d = _float(distance, F)
        r = np.sqrt(d * d + F(EPS2_SINGLE))
    return smooth_edge_quaternion(x / r, y / r, z / r, F)


def wigner_l1_from_quaternion(q):
    """D_1 (..., 3, 3) of a normalised quaternion, the device's explicit
    formula (basis (y, z, -x))."""
    w, x, y, z = np.moveaxis(q, -1, 0)
    one = q.dtype.type(1)
    two = q.dtype.type(2)
    rows = [
        [one - two * (x * x + z * z), two * (y * z - w * x), -two * (x * y + w * z)],
        [two * (y * z + w * x), one - two * (x * x + y * y), -two * (x * z - w * y)],
        [-two * (x * y - w * z), -two * (x * z + w * y), one - two * (y * y + z * z)],
    ]
    return np.stack([np.stack(r, -1) for r in rows], -2)


def wigner_l2_from_tensor(tensor, q):
    """D_2 (..., 5, 5): sum over a, b, c, d of T[5i+j][a][b][c][d] q_a q_b q_c
    q_d, formed from the pair products P(a, b) P(c, d)."""
    F = q.dtype.type
    T = np.asarray(tensor, dtype=F).reshape(25, 4, 4, 4, 4)
    pairs = q[..., :, None] * q[..., None, :]
    quartic = pairs[..., :, :, None, None] * pairs[..., None, None, :, :]
    flat = quartic.reshape(quartic.shape[:-4] + (256,))
    return (flat @ T.reshape(25, 256).T).reshape(q.shape[:-1] + (5, 5))


def evaluate_wigner_monomials(coefficients, exponents, q):
    """D_l (..., 2l+1, 2l+1) of a monomial table: entry (i, j) = sum over n of
    C[(i (2l+1) + j)][n] (w^a x^b)(y^c z^d)."""
    F = q.dtype.type
    exps = np.asarray(exponents, dtype=np.int64).reshape(-1, 4)
    C = np.asarray(coefficients, dtype=F).reshape(-1, len(exps))
    size = int(round(math.sqrt(C.shape[0])))
    top = int(exps.max()) if exps.size else 0
    powers = [np.ones_like(q)]
    for _ in range(top):
        powers.append(powers[-1] * q)
    powers = np.stack(powers, axis=-1)  # (..., 4, top + 1)
    w = powers[..., 0, :][..., exps[:, 0]]
    x = powers[..., 1, :][..., exps[:, 1]]
    y = powers[..., 2, :][..., exps[:, 2]]
    z = powers[..., 3, :][..., exps[:, 3]]
    monomials = (w * x) * (y * z)
    return (monomials @ C.T).reshape(q.shape[:-1] + (size, size))


def quaternion_rotation_matrix(q, dtype=np.float32):
    """Host `quaternion_rotation_matrix`: the 3 x 3 matrix of the normalised q."""
    qn = normalize_quaternion(q, dtype)
    w, x, y, z = np.moveaxis(qn, -1, 0)
    one, two = dtype(1), dtype(2)
    return np.stack(
        [
            np.stack([one - two * (y * y + z * z), two * (x * y - w * z), two * (x * z + w * y)], -1),
            np.stack([two * (x * y + w * z), one - two * (z * z + x * x), two * (y * z - w * x)], -1),
            np.stack([two * (x * z - w * y), two * (y * z + w * x), one - two * (x * x + y * y)], -1),
        ],
        -2,
    )


def low_order_wigner_blocks(l2_tensor, l3_coefficients, l3_exponents, q, dtype=np.float32):
    """Host `low_order_wigner_blocks`: the 16 x 16 block-diagonal matrix
    (..., 16, 16) of the normalised quaternion: 1, D_1, D_2, D_3."""
    qn = normalize_quaternion(q, dtype)
    out = np.zeros(qn.shape[:-1] + (N_COEFF, N_COEFF), dtype=dtype)
    out[..., 0, 0] = 1
    out[..., 1:4, 1:4] = wigner_l1_from_quaternion(qn)
    out[..., 4:9, 4:9] = wigner_l2_from_tensor(l2_tensor, qn)
    out[..., 9:16, 9:16] = evaluate_wigner_monomials(l3_coefficients, l3_exponents, qn)
    return out


def low_order_wigner_blocks_batch(l2_tensor, l3_coefficients, l3_exponents, quaternions, num_threads=0,
                                  dtype=np.float32):
    """Batch form with the host routine's checks (count 0 checks only the
    thread count)."""
    q = np.asarray(quaternions).reshape(-1, 4)
    if num_threads < 0:
        raise ValueError("VELK4 Wigner batch num_threads must be non-negative")
    return low_order_wigner_blocks(l2_tensor, l3_coefficients, l3_exponents, q, dtype)


def edge_quaternion_batch(vectors, num_threads=0, dtype=np.float32):
    """Batch form of `edge_quaternion` (from the vector alone)."""
    v = np.asarray(vectors).reshape(-1, 3)
    if num_threads < 0:
        raise ValueError("VELK4 edge quaternion num_threads must be non-negative")
    return edge_quaternion(v, None, dtype)


# ---------------------------------------------------------------------------
# Payload: fabrication
# ---------------------------------------------------------------------------


def _dense(rng, fan_in, shape, gain=1.0):
    return rng.normal(size=shape) * (gain / math.sqrt(fan_in))


def _norm_weights(rng):
    """scale [4][64], bias [64], balance [16]; the balance is constant per
    degree (a requirement for rotation invariance)."""
    scale = rng.uniform(0.7, 1.3, size=(4, CHANNELS))
    bias = 0.1 * rng.normal(size=CHANNELS)
    per_degree = rng.uniform(0.5, 1.5, size=4)
    balance = per_degree[DEGREE_OF]
    return scale, bias, balance


def make_grid_tables(rng):
    """grid_to (152 x 48) and grid_from (48 x 152) that make every grid
    product exactly equivariant.  Points 0-149 form three rotated copies of
    the 50-point rule of `sphere_quadrature` (exact to degree 9, enough for a
    product of two degree-3 functions projected on degree 3).  On sub-grid s,
    grid_to[p][3k+g] = a_s[g] sqrt(4pi) Y_k(p) and grid_from[3k+g][p] =
    b_s[g] (w_p / 4pi) sqrt(4pi) Y_k(p): the three channel groups are mixed
    by fixed per-sub-grid weights, which commutes with rotations.  Points 150
    and 151 get random grid_to rows and zero grid_from columns (they carry
    values that are never projected back)."""
    points, weights = sphere_quadrature()
    grid_to = np.zeros((GRID_POINTS, GRID_ROWS))
    grid_from = np.zeros((GRID_ROWS, GRID_POINTS))
    n = len(points)
    for s in range(3):
        q = rng.normal(size=4)  # a uniformly random rotation, from the payload's own draws
        R = rotation_from_quaternion(q / np.linalg.norm(q))
        Y = math.sqrt(4 * math.pi) * real_spherical_harmonics(points @ R.T)  # (50, 16)
        a = rng.uniform(0.5, 1.0, size=3) * rng.choice([-1.0, 1.0], size=3)
        b = rng.uniform(0.5, 1.0, size=3) * rng.choice([-1.0, 1.0], size=3)
        rows = slice(s * n, (s + 1) * n)
        for k in range(N_COEFF):
            for g in range(3):
                grid_to[rows, 3 * k + g] = a[g] * Y[:, k]
                grid_from[3 * k + g, rows] = b[g] * (weights / (4 * math.pi)) * Y[:, k]
    grid_to[3 * n:, :] = rng.normal(size=(GRID_POINTS - 3 * n, GRID_ROWS))
    return grid_to, grid_from


DEFAULT_BLOCK_FLAGS = (
    None,  # block 0: no flag keys at all (pre off, post on, ffn on by default)
    {"pre_norm_enabled": True, "post_norm_enabled": True, "ffn_norm_enabled": True},
    {"pre_norm_enabled": False, "post_norm_enabled": False, "ffn_norm_enabled": False},
)


def _make_block(rng, flags):
    block = {}
    effective = {"pre_norm_enabled": False, "post_norm_enabled": True, "ffn_norm_enabled": True}
    if flags is not None:
        block.update(flags)
        effective.update({k: v for k, v in flags.items() if v is not None})
    for prefix in ("pre_norm", "post_norm", "ffn_norm"):
        if effective[prefix + "_enabled"]:
            scale, bias, balance = _norm_weights(rng)
            block[prefix + "_scale"] = scale
            block[prefix + "_bias"] = bias
            block[prefix + "_balance"] = balance
    block["pre_focus_weight"] = _dense(rng, CHANNELS, (4, CHANNELS, CHANNELS))
    block["post_focus_weight"] = _dense(rng, CHANNELS, (4, CHANNELS, CHANNELS), 0.5)
    block["radial_mixer_weight"] = _dense(rng, 256, (256, 25))
    block["radial_channel_basis"] = rng.uniform(0.5, 1.5, size=CHANNELS)
    block["so2_weight_m0"] = [_dense(rng, 256, (256, 256), 0.5) for _ in range(4)]
    block["so2_weight_m1"] = [_dense(rng, 192, (192, 384), 0.5) for _ in range(4)]
    block["so2_gate_weight"] = [_dense(rng, 64, (64, 192)) for _ in range(3)]
    block["attn_qk_scale"] = rng.uniform(0.5, 1.5, size=CHANNELS)
    block["attn_q_weight"] = _dense(rng, CHANNELS, (CHANNELS, CHANNELS))
    block["attn_k_weight"] = _dense(rng, CHANNELS, (CHANNELS, CHANNELS))
    block["attn_output_gate_scale"] = rng.uniform(0.5, 1.5, size=CHANNELS)
    block["attn_logit_weight"] = _dense(rng, CHANNELS, CHANNELS)
    block["attn_z_bias_raw"] = rng.normal(size=1)
    block["attn_gate_weight"] = _dense(rng, CHANNELS, CHANNELS)
    block["message_scalar_gate"] = _dense(rng, 128, (128, CHANNELS))
    block["message_frame_expand"] = _dense(rng, CHANNELS, (4, CHANNELS, 192))
    block["message_frame_contract"] = _dense(rng, 192, (4, 192, CHANNELS))
    block["message_residual_scale"] = rng.uniform(0.2, 0.6, size=CHANNELS)
    block["ffn_linear1"] = _dense(rng, CHANNELS, (4, CHANNELS, HIDDEN))
    block["ffn_linear2"] = _dense(rng, 576, (4, 576, CHANNELS), 0.5)
    block["ffn_scalar_gate"] = _dense(rng, 384, (384, 192))
    block["ffn_grid_left"] = _dense(rng, 192, (192, 192))
    block["ffn_grid_right"] = _dense(rng, 192, (192, 192))
    block["ffn_grid_router"] = rng.normal(size=384)
    block["ffn_grid_out"] = _dense(rng, 192, (192, 192))
    return block


def make_velk4_payload(seed=0, type_numbers=(1, 6, 8), *, rcut=4.0, nested=True, labels=None,
                       block_flags=DEFAULT_BLOCK_FLAGS, dtype=np.float32):
    """The "_cuda_payload" dictionary the Python layer would prepare for a
    "VELK4" backend, with seeded random weights of the default network.

    type_numbers: atomic numbers of the checkpoint types (ntypes = their count).
    nested: True puts the model under "model"; False merges the model keys
        into the payload itself (the payload is then read as the model).
    labels: None (no key) or the value stored under "labels".
    block_flags: three entries, each None (flag keys absent) or a dict of the
        three "*_norm_enabled" flags.
    dtype: element type of the float arrays (float32 as the device keeps
        them; float64 for the high-precision twin).

    Every table is exact: real Wigner polynomials, equivariant grid rules,
    balances constant per degree, GIE rows k = g + 1 with radial group
    l(k) - 1, so the fabricated network is rotation invariant.
    """
    rng = np.random.default_rng(seed)
    types = np.asarray(type_numbers, dtype=np.int32)
    ntypes = len(types)
    l2_tensor, l3_coefficients, l3_exponents = wigner_payload_tables()
    grid_to, grid_from = make_grid_tables(rng)
    k = np.arange(1, N_COEFF)
    model = {
        "rcut": float(rcut),
        "ntypes": ntypes,
        "channels": CHANNELS,
        "n_radial": N_RADIAL,
        "wigner_l2_tensor": l2_tensor,
        "wigner_l3_coefficients": l3_coefficients,
        "wigner_l3_exponents": l3_exponents,
        "gie_row_index": k.astype(np.int64),
        "gie_m0_index": (DEGREE_OF[k] * DEGREE_OF[k] + DEGREE_OF[k]).astype(np.int64),
        "gie_radial_index": (DEGREE_OF[k] - 1).astype(np.int64),
        "type_embedding": rng.normal(size=(ntypes + 1, CHANNELS)),
        "env_rbf_layer1": _dense(rng, N_RADIAL, (N_RADIAL, 32), 2.0),
        "env_rbf_layer2": _dense(rng, 32, (32, 32)),
        "env_type_embedding": rng.normal(size=(ntypes + 1, 16)),
        "env_g_layer1": _dense(rng, 64, (64, 128)),
        "env_g_layer2": _dense(rng, 128, (128, 64)),
        "env_output_projection": _dense(rng, 512, (512, 128), 2.0),
        "film_scale_norm": rng.uniform(0.5, 1.5, size=CHANNELS),
        "film_shift_norm": rng.uniform(0.5, 1.5, size=CHANNELS),
        "radial_freqs": np.pi * np.arange(1, N_RADIAL + 1) / rcut,
        "radial_layer1": _dense(rng, N_RADIAL, (N_RADIAL, 64), 2.0),
        "radial_norm_scale": rng.uniform(0.5, 1.5, size=64),
        "radial_layer2": _dense(rng, 64, (64, 256)),
        "grid_to": grid_to,
        "grid_from": grid_from,
        "output_linear1": _dense(rng, CHANNELS, (4, CHANNELS, HIDDEN)),
        "output_linear2": _dense(rng, 576, (4, 576, CHANNELS), 0.5),
        "output_scalar_gate": _dense(rng, 384, (384, 192)),
        "output_grid_left": _dense(rng, 384, (384, 384)),
        "output_grid_right": _dense(rng, 384, (384, 384)),
        "output_grid_out": _dense(rng, 384, (384, 192)),
        "film_scale_strength_log": np.array([math.log(0.3)]),
        "film_shift_strength_log": np.array([math.log(0.2)]),
    }
    model["blocks"] = [_make_block(rng, block_flags[b]) for b in range(N_BLOCKS)]

    def cast(value):
        if isinstance(value, np.ndarray) and value.dtype.kind == "f":
            return value.astype(dtype)
        if isinstance(value, list):
            return [cast(v) for v in value]
        if isinstance(value, dict):
            return {key: cast(v) for key, v in value.items()}
        return value

    model = cast(model)
    if nested:
        payload = {"model": model}
    else:
        payload = dict(model)
    payload["type_numbers"] = types
    payload["feature_count"] = FEATURE_COUNT
    if labels is not None:
        payload["labels"] = labels
    return payload


# ---------------------------------------------------------------------------
# Payload: reading and validation (loader and backend checks)
# ---------------------------------------------------------------------------

#: model arrays read in this order, with their element counts (None: ntypes
#: dependent) and element kinds
MODEL_ARRAYS = (
    ("wigner_l2_tensor", 6400, "f"),
    ("wigner_l3_coefficients", 4116, "f"),
    ("wigner_l3_exponents", 336, "i"),
    ("gie_row_index", 15, "i"),
    ("gie_m0_index", 15, "i"),
    ("gie_radial_index", 15, "i"),
    ("type_embedding", None, "f"),
    ("env_rbf_layer1", 512, "f"),
    ("env_rbf_layer2", 1024, "f"),
    ("env_type_embedding", None, "f"),
    ("env_g_layer1", 8192, "f"),
    ("env_g_layer2", 8192, "f"),
    ("env_output_projection", 65536, "f"),
    ("film_scale_norm", 64, "f"),
    ("film_shift_norm", 64, "f"),
    ("radial_freqs", 16, "f"),
    ("radial_layer1", 1024, "f"),
    ("radial_norm_scale", 64, "f"),
    ("radial_layer2", 16384, "f"),
    ("grid_to", 7296, "f"),
    ("grid_from", 7296, "f"),
    ("output_linear1", 294912, "f"),
    ("output_linear2", 147456, "f"),
    ("output_scalar_gate", 73728, "f"),
    ("output_grid_left", 147456, "f"),
    ("output_grid_right", 147456, "f"),
    ("output_grid_out", 73728, "f"),
)

#: natural shapes of the model arrays (row-major [in][out] for weights)
MODEL_SHAPES = {
    "wigner_l2_tensor": (25, 4, 4, 4, 4),
    "wigner_l3_coefficients": (49, 84),
    "wigner_l3_exponents": (84, 4),
    "env_rbf_layer1": (16, 32),
    "env_rbf_layer2": (32, 32),
    "env_g_layer1": (64, 128),
    "env_g_layer2": (128, 64),
    "env_output_projection": (512, 128),
    "radial_layer1": (16, 64),
    "radial_layer2": (64, 256),
    "grid_to": (152, 48),
    "grid_from": (48, 152),
    "output_linear1": (4, 64, 1152),
    "output_linear2": (4, 576, 64),
    "output_scalar_gate": (384, 192),
    "output_grid_left": (384, 384),
    "output_grid_right": (384, 384),
    "output_grid_out": (384, 192),
}

NORM_SLOTS = (("_scale", 256, (4, 64)), ("_bias", 64, (64,)), ("_balance", 16, (16,)))

#: block slots 9-12 and 24-41, with counts and natural shapes
BLOCK_ARRAYS_A = (
    ("pre_focus_weight", 16384, (4, 64, 64)),
    ("post_focus_weight", 16384, (4, 64, 64)),
    ("radial_mixer_weight", 6400, (256, 25)),
    ("radial_channel_basis", 64, (64,)),
)
BLOCK_ARRAYS_B = (
    ("attn_qk_scale", 64, (64,)),
    ("attn_q_weight", 4096, (64, 64)),
    ("attn_k_weight", 4096, (64, 64)),
    ("attn_output_gate_scale", 64, (64,)),
    ("attn_logit_weight", 64, (64,)),
    ("attn_z_bias_raw", 1, (1,)),
    ("attn_gate_weight", 64, (64,)),
    ("message_scalar_gate", 8192, (128, 64)),
    ("message_frame_expand", 49152, (4, 64, 192)),
    ("message_frame_contract", 49152, (4, 192, 64)),
    ("message_residual_scale", 64, (64,)),
    ("ffn_linear1", 294912, (4, 64, 1152)),
    ("ffn_linear2", 147456, (4, 576, 64)),
    ("ffn_scalar_gate", 73728, (384, 192)),
    ("ffn_grid_left", 36864, (192, 192)),
    ("ffn_grid_right", 36864, (192, 192)),
    ("ffn_grid_router", 384, (384,)),
    ("ffn_grid_out", 36864, (192, 192)),
)

UNSUPPORTED = "unsupported VELK4 CUDA configuration; expected the default lmax=3, channels=64 network"


def _cast_error(value, target):
    return RuntimeError(
        f"Unable to cast Python instance of type {type(value)!r} to C++ type '{target}'"
    )


def _to_int(value):
    """The binding library's integer conversion: ints and integer-like
    objects convert, floats, strings and None do not."""
    if isinstance(value, (float, np.floating, str, bytes)) or value is None:
        raise _cast_error(value, "int")
    try:
        return int(value.__index__()) if hasattr(value, "__index__") else int(value)
    except Exception as exc:  # pragma: no cover - unusual objects
        raise _cast_error(value, "int") from exc


def _to_float(value):
    """The binding library's float conversion: numbers and objects with
    __float__ convert, strings and None do not."""
    if isinstance(value, (str, bytes)) or value is None:
        raise _cast_error(value, "double")
    try:
        return float(value)
    except Exception as exc:
        raise _cast_error(value, "double") from exc


def _field(mapping, key):
    if key not in mapping:
        raise ValueError("VELK4 CUDA payload is missing " + key)
    return mapping[key]


def _payload_bool(mapping, key, default):
    value = mapping.get(key)
    if value is None:
        return default
    if type(value) is not bool:
        raise ValueError("VELK4 CUDA payload field " + key + " must be boolean")
    return value


def read_velk4_array(value, key, element):
    """Force-cast `value` to a C-ordered array of `element` and flatten it;
    a scalar or an unconvertible value "must be an array"."""
    try:
        array = np.asarray(value, dtype=element)
    except Exception as exc:
        raise ValueError("VELK4 payload field " + key + " must be an array") from exc
    if array.ndim == 0:
        raise ValueError("VELK4 payload field " + key + " must be an array")
    return np.ascontiguousarray(array).reshape(-1)


def _read_expected(mapping, key, count, element):
    array = read_velk4_array(_field(mapping, key), key, element)
    if array.size != count:
        raise ValueError("VELK4 CUDA payload has unexpected size for " + key)
    return array


@dataclasses.dataclass
class Velk4BlockWeights:
    """One interaction block, arrays in natural shapes; the arrays of a
    disabled norm are None."""

    pre_norm_enabled: bool
    post_norm_enabled: bool
    ffn_norm_enabled: bool
    arrays: dict

    def __getattr__(self, name):
        arrays = self.__dict__.get("arrays", {})
        if name in arrays:
            return arrays[name]
        raise AttributeError(name)


@dataclasses.dataclass
class Velk4Weights:
    """The checked payload: scalars, model arrays (natural shapes, working
    dtype; the three integer tables int64) and three blocks."""

    rcut: float
    ntypes: int
    feature_count: int
    type_numbers: np.ndarray
    arrays: dict
    blocks: list
    film_scale_strength_log: float
    film_shift_strength_log: float
    dtype: type = np.float32

    def __getattr__(self, name):
        arrays = self.__dict__.get("arrays", {})
        if name in arrays:
            return arrays[name]
        raise AttributeError(name)


def model_dictionary(payload):
    """The model dictionary: payload["model"] (dict() of it when it is
    another mapping) when present, else the payload itself."""
    if "model" in payload:
        model = payload["model"]
        return model if isinstance(model, dict) else dict(model)
    return payload


def parse_velk4_payload(payload, dtype=np.float32, validate_exponents=True):
    """Read and check a VELK4 payload in the loader's order, raising the
    loader's messages (ValueError for invalid arguments, RuntimeError for the
    binding layer's cast errors).  Returns `Velk4Weights` whose float arrays
    are in `dtype` (float32: the values the device holds).

    validate_exponents: run the monomial-table check on the l = 3 table after
    the model arrays are read (the load-time check of the Wigner exponents).
    """
    model = model_dictionary(payload)
    rcut = _to_float(_field(model, "rcut"))
    ntypes = _to_int(_field(model, "ntypes"))
    channels = _to_int(_field(model, "channels"))
    n_radial = _to_int(_field(model, "n_radial"))
    feature_count = _to_int(_field(payload, "feature_count"))
    if not (math.isfinite(rcut) and rcut > 0 and ntypes > 0 and channels == CHANNELS and n_radial == N_RADIAL
            and feature_count == FEATURE_COUNT):
        raise ValueError(UNSUPPORTED)

    types = read_velk4_array(_field(payload, "type_numbers"), "type_numbers", np.int32)
    if np.ndim(np.asarray(payload["type_numbers"])) != 1:
        raise ValueError("VELK4 CUDA model payload has invalid type_numbers")
    if types.size != ntypes:
        raise ValueError("VELK4 CUDA type_numbers has unexpected size")
    seen = set()
    for z in types.tolist():
        if z < 1 or z > 118 or z in seen:
            raise ValueError("VELK4 CUDA type_numbers contains an invalid or duplicate atomic number")
        seen.add(z)

    arrays = {}
    counts = {"type_embedding": (ntypes + 1) * 64, "env_type_embedding": (ntypes + 1) * 16}
    for key, count, kind in MODEL_ARRAYS:
        count = counts.get(key, count)
        array = _read_expected(model, key, count, np.int64 if kind == "i" else dtype)
        shape = MODEL_SHAPES.get(key)
        if key == "type_embedding":
            shape = (ntypes + 1, 64)
        elif key == "env_type_embedding":
            shape = (ntypes + 1, 16)
        arrays[key] = array.reshape(shape) if shape else array
    if validate_exponents:
        validate_wigner_monomials(3, 3, 6, arrays["wigner_l3_exponents"], arrays["wigner_l3_coefficients"])

    blocks_value = _field(model, "blocks")
    blocks_list = blocks_value if isinstance(blocks_value, list) else list(blocks_value)
    if len(blocks_list) != N_BLOCKS:
        raise ValueError("VELK4 CUDA payload requires three blocks")

    def read_float(mapping_or_value, key, count=None, from_value=False):
        value = mapping_or_value if from_value else _field(mapping_or_value, key)
        array = read_velk4_array(value, key, dtype)
        if count is not None and array.size != count:
            raise ValueError("VELK4 CUDA payload has unexpected size for " + key)
        return array

    blocks = []
    for entry in blocks_list:
        block = entry if isinstance(entry, dict) else dict(entry)
        flags = {
            "pre_norm_enabled": _payload_bool(block, "pre_norm_enabled", False),
            "post_norm_enabled": _payload_bool(block, "post_norm_enabled", True),
            "ffn_norm_enabled": _payload_bool(block, "ffn_norm_enabled", True),
        }
        b = {}
        for prefix in ("pre_norm", "post_norm", "ffn_norm"):
            for suffix, count, shape in NORM_SLOTS:
                b[prefix + suffix] = (
                    read_float(block, prefix + suffix, count).reshape(shape) if flags[prefix + "_enabled"] else None
                )
        for key, count, shape in BLOCK_ARRAYS_A:
            b[key] = read_float(block, key, count).reshape(shape)
        lists = {}
        for key in ("so2_weight_m0", "so2_weight_m1", "so2_gate_weight"):
            value = _field(block, key)
            lists[key] = value if isinstance(value, list) else list(value)
        if (len(lists["so2_weight_m0"]), len(lists["so2_weight_m1"]), len(lists["so2_gate_weight"])) != (4, 4, 3):
            raise ValueError("VELK4 CUDA SO(2) weight lists have invalid lengths")
        m0, m1, gates = [], [], []
        for i in range(4):
            a = read_float(lists["so2_weight_m0"][i], "so2_weight_m0", from_value=True)
            c = read_float(lists["so2_weight_m1"][i], "so2_weight_m1", from_value=True)
            if a.size != 65536 or c.size != 73728:
                raise ValueError("VELK4 CUDA SO(2) weight has unexpected size")
            m0.append(a.reshape(256, 256))
            m1.append(c.reshape(192, 384))
        for i in range(3):
            g = read_float(lists["so2_gate_weight"][i], "so2_gate_weight", from_value=True)
            if g.size != 12288:
                raise ValueError("VELK4 CUDA SO(2) gate weight has unexpected size")
            gates.append(g.reshape(64, 192))
        b["so2_weight_m0"], b["so2_weight_m1"], b["so2_gate_weight"] = m0, m1, gates
        for key, count, shape in BLOCK_ARRAYS_B:
            b[key] = read_float(block, key, count).reshape(shape)
        blocks.append(Velk4BlockWeights(arrays=b, **flags))

    scale_log = read_float(model, "film_scale_strength_log")
    shift_log = read_float(model, "film_shift_strength_log")
    if scale_log.size != 1 or shift_log.size != 1:
        raise ValueError("VELK4 CUDA FiLM strength fields are malformed")
    return Velk4Weights(
        rcut=rcut,
        ntypes=ntypes,
        feature_count=feature_count,
        type_numbers=types.astype(np.int32),
        arrays=arrays,
        blocks=blocks,
        film_scale_strength_log=float(scale_log[0]),
        film_shift_strength_log=float(shift_log[0]),
        dtype=dtype,
    )


def private_model_payload(config, name=NAME):
    """The configuration's "_cuda_payload" as a dict."""
    value = config.get("_cuda_payload") if isinstance(config, dict) else None
    if value is None:
        raise ValueError(name + " CUDA backend requires the validated private model payload")
    if isinstance(value, dict):
        return value
    try:
        return dict(value)
    except Exception as exc:
        raise ValueError(name + " CUDA model payload is not a mapping") from exc


def payload_feature_count(payload, name=NAME):
    """The payload's "feature_count", read before the model is loaded."""
    if "feature_count" not in payload:
        raise ValueError(name + " CUDA model payload is missing feature_count")
    count = _to_int(payload["feature_count"])
    if count <= 0:
        raise ValueError(name + " CUDA model payload has an invalid feature count")
    return count


def checkpoint_type_indices(payload, numbers, name=NAME):
    """Position of each atomic number in the payload's "type_numbers" (the
    first match), int32 per atom."""
    if "type_numbers" not in payload:
        raise ValueError(name + " CUDA model payload is missing type_numbers")
    try:
        types = np.asarray(payload["type_numbers"], dtype=np.int32)
    except Exception as exc:
        raise ValueError(name + " CUDA model payload has invalid type_numbers") from exc
    if types.ndim != 1 or types.size == 0:
        raise ValueError(name + " CUDA model payload has invalid type_numbers")
    out = np.empty(len(numbers), dtype=np.int32)
    for i, z in enumerate(np.asarray(numbers).tolist()):
        hits = np.nonzero(types == z)[0]
        if len(hits) == 0:
            raise ValueError(name + " batch contains an element absent from the checkpoint type map: " + str(z))
        out[i] = hits[0]
    return out


def payload_labels(payload, name=NAME, feature_count=FEATURE_COUNT):
    """The result's labels: the payload's "labels" as a list of exactly
    `feature_count` entries when present, else "VELK4:0" ... "VELK4:63"."""
    if "labels" not in payload:
        return [f"{name}:{i}" for i in range(feature_count)]
    value = payload["labels"]
    try:
        labels = value if isinstance(value, list) else list(value)
    except Exception as exc:
        raise ValueError(name + " CUDA model payload has invalid labels") from exc
    if len(labels) != feature_count:
        raise ValueError(name + " CUDA model payload has invalid labels")
    return labels


# workspace regions: name, bytes per atom, bytes per pair, fixed bytes
WORKSPACE_REGIONS = (
    ("atom_state", 4096, 0, 0),
    ("atom_scratch", 4096, 0, 0),
    ("focused_state", 4096, 0, 0),
    ("attention_output", 4096, 0, 0),
    ("message_output", 4096, 0, 0),
    ("ffn_hidden", 73728, 0, 0),
    ("grid_output", 36864, 0, 0),
    ("radial_features", 0, 1024, 0),
    ("radial_rows", 0, 100, 0),
    ("radial_hidden", 0, 1024, 0),
    ("edge_hidden", 0, 1024, 0),
    ("so2_m1_product", 0, 3072, 0),
    ("pair_envelope", 0, 4, 0),
    ("edge_gate", 0, 256, 0),
    ("edge_frame", 0, 2560, 0),
    ("edge_message", 0, 4096, 0),
    ("rotation_rows", 0, 640, 0),
    ("gie_values", 0, 60, 0),
    ("grid_scratch_a", 0, 0, 29884416),
    ("grid_scratch_b", 0, 0, 29884416),
    ("grid_scratch_c", 0, 0, 29884416),
    ("grid_pack", 0, 0, 9437184),
)


def velk4_workspace_layout(n_atoms, n_pairs):
    """(22 region byte offsets, total bytes) of the compute workspace."""
    offsets, end = [], 0
    for _, per_atom, per_pair, fixed in WORKSPACE_REGIONS:
        start = (end + 3) // 4 * 4
        offsets.append(start)
        end = start + per_atom * n_atoms + per_pair * n_pairs + fixed
    return offsets, (end + 7) // 8 * 8


# ---------------------------------------------------------------------------
# Neighbour graph
# ---------------------------------------------------------------------------


@dataclasses.dataclass
class Velk4Graph:
    """Sorted pairs: atom i owns pairs offsets[i] .. offsets[i+1]-1."""

    offsets: np.ndarray  # int64 (A + 1)
    neighbors: np.ndarray  # int32 (E,)
    shifts: np.ndarray  # int32 (E, 3)
    vectors: np.ndarray  # float64 (E, 3)
    distances: np.ndarray  # float64 (E,), squared

    @property
    def n_pairs(self):
        return len(self.neighbors)

    @property
    def centers(self):
        return np.repeat(np.arange(len(self.offsets) - 1), np.diff(self.offsets))


def velk4_neighbor_graph(numbers, positions, cells, pbc, offsets, cutoff, *, float32_vectors=True,
                         tie_break_by_shift=True, self_pairs=False, wrap_positions=True):
    """Brute-force sorted graph over periodic images (inclusive cutoff; see
    brute_neighbors.neighbor_graph).

    Periodic structures (all flags 1) have their positions wrapped into the
    cell by the floor of their fractional coordinates (unless not
    `wrap_positions`) and every image within reach is visited; others only
    the home image.  The atom itself in the home image is left out unless
    `self_pairs`.  Pairs of an atom are sorted by squared distance (double,
    from double vectors), ties by a^2 + b^2 + c^2, then a, b, c (signed), then
    neighbour index (without `tie_break_by_shift`: by neighbour index, then
    a, b, c).  With `float32_vectors` each vector component is float32(image
    position) - float32(centre position), in single precision, stored as a
    double.
    """
    cutoff = float(cutoff)
    if not math.isfinite(cutoff) or cutoff <= 0:
        raise ValueError("neighbor graph cutoff must be finite and positive")
    offsets = np.asarray(offsets, dtype=np.int64)
    pbc = np.asarray(pbc).reshape(-1, 3)
    for s in range(len(offsets) - 1):
        if offsets[s + 1] > offsets[s] and len(set(int(v) for v in pbc[s])) != 1:
            raise ValueError("mixed periodicity is not supported; use all-zero or all-one pbc")
    g = neighbor_graph(positions, cells, pbc, offsets, cutoff, self_pairs=self_pairs,
                       float32_vectors=float32_vectors, fold=wrap if wrap_positions else None,
                       order=BY_DISTANCE_THEN_SHIFT if tie_break_by_shift else BY_DISTANCE_THEN_NEIGHBOUR)
    return Velk4Graph(offsets=g.offsets, neighbors=g.neighbors.astype(np.int32),
                      shifts=g.shifts.astype(np.int32), vectors=g.vectors, distances=g.distances)


def self_pair_mask(graph):
    """Pairs of an atom with itself in the home image (none in the VELK4
    graph, but every pair stage leaves such pairs out)."""
    centers = graph.centers
    return (graph.neighbors == centers) & np.all(graph.shifts == 0, axis=1)


# ---------------------------------------------------------------------------
# Small numeric helpers (precision-aware)
# ---------------------------------------------------------------------------


def sigmoid(x):
    F = x.dtype.type
    with np.errstate(over="ignore"):
        return F(1) / (F(1) + np.exp(-x))


def silu(x):
    return x * sigmoid(x)


def segment_sum(values, centers, n_atoms):
    """Per-atom sums of per-pair rows, accumulated in pair order in the
    values' dtype."""
    out = np.zeros((n_atoms,) + values.shape[1:], dtype=values.dtype)
    np.add.at(out, centers, values)
    return out


def so3_linear(x, weight):
    """Per-degree channel map: out[a][k] = x[a][k] @ weight[l(k)]
    (x (A, 16, Cin), weight (4, Cin, Cout)), in the operands' precision."""
    out = np.empty(x.shape[:-1] + (weight.shape[-1],), dtype=x.dtype)
    for l in range(LMAX + 1):
        out[:, degree_slice(l), :] = x[:, degree_slice(l), :] @ weight[l]
    return out


def scalar_rms_inverse(scalars):
    """1 / sqrtf(fmaf(sum x^2, 1/64, 1e-7)) of each row of scalar channels."""
    F = scalars.dtype.type
    s = np.sum(scalars * scalars, axis=-1)
    return F(1) / np.sqrt(s * F(0.015625) + F(EPS))


def equivariant_norm_statistics(x, balance):
    """(mean, inv) of the equivariant norm of atom rows x (A, 16, 64): the
    float64 mean of the scalar channels and the float32-rounded inverse of the
    balanced root-mean-square over all sixteen coefficient rows."""
    x64 = x.astype(np.float64)
    mean = np.sum(x64[:, 0, :], axis=1) * 0.015625
    v = x64.copy()
    v[:, 0, :] -= mean[:, None]
    acc = np.einsum("akc,k->a", v * v, balance.astype(np.float64))
    inv = (1.0 / np.sqrt(acc + NORM_EPS_DOUBLE)).astype(x.dtype)
    return mean, inv


def centred(x, mean):
    """v' of the equivariant norm: the scalar row centred in double and
    rounded, other rows unchanged."""
    v = x.copy()
    v[:, 0, :] = (x[:, 0, :].astype(np.float64) - mean[:, None]).astype(x.dtype)
    return v


def equivariant_norm(x, scale, bias, balance):
    """scale[l(k)][c] (v' inv) + bias[c] on the scalar row."""
    mean, inv = equivariant_norm_statistics(x, balance)
    y = scale[DEGREE_OF][None, :, :] * (centred(x, mean) * inv[:, None, None])
    y[:, 0, :] += bias
    return y


# ---------------------------------------------------------------------------
# Stage 1: pair geometry (rotation rows, GIE values, envelope, radial values)
# ---------------------------------------------------------------------------


def pair_frame_quaternions(vectors, dtype=np.float32):
    """Edge quaternions (E, 4) of the device path: r1 = sqrtf(y^2 + x^2 + z^2
    + eps^2), r = sqrtf(r1^2 + eps^2) (regularised twice), then the smooth
    quaternion of (x, y, z) / r."""
    F = dtype
    v = np.asarray(vectors).astype(F)
    x, y, z = v[:, 0], v[:, 1], v[:, 2]
    r1 = np.sqrt(((y * y + x * x) + z * z) + EPS2_SINGLE.astype(F))
    r = np.sqrt(r1 * r1 + EPS2_SINGLE.astype(F))
    return smooth_edge_quaternion(x / r, y / r, z / r, F)


def pair_wigner_blocks(quaternions, weights):
    """(D_1, D_2, D_3) of each pair's normalised quaternion from the payload
    tables: D_1 by its explicit formula, D_2 from the l = 2 tensor, D_3 from
    the l = 3 monomials."""
    d1 = wigner_l1_from_quaternion(quaternions)
    d2 = wigner_l2_from_tensor(weights.wigner_l2_tensor, quaternions)
    d3 = evaluate_wigner_monomials(weights.wigner_l3_coefficients, weights.wigner_l3_exponents, quaternions)
    return d1, d2, d3


def rotation_rows_and_gie(graph, weights):
    """Per pair: rotation rows (E, 10, 16), GIE values (E, 15) and the edge
    quaternion (E, 4).  Row 0 holds D_0 = 1; rows 1-3 the m' = 0 rows of
    D_1-D_3, rows 4-6 their m' = -1 rows, rows 7-9 their m' = +1 rows, each in
    the columns of its degree.  GIE values: the m' = 0 rows of D_1, D_2, D_3.
    Self pairs get zeros everywhere (row 0 included)."""
    F = weights.dtype
    E = graph.n_pairs
    q = pair_frame_quaternions(graph.vectors, F)
    blocks = pair_wigner_blocks(q, weights)
    rows = np.zeros((E, FRAME_ROWS, N_COEFF), dtype=F)
    rows[:, 0, 0] = 1
    for l, D in zip((1, 2, 3), blocks):
        cols = degree_slice(l)
        rows[:, l, cols] = D[:, l, :]  # m' = 0
        rows[:, l + 3, cols] = D[:, l - 1, :]  # m' = -1
        rows[:, l + 6, cols] = D[:, l + 1, :]  # m' = +1
    gie = np.concatenate([blocks[0][:, 1, :], blocks[1][:, 2, :], blocks[2][:, 3, :]], axis=1)
    self_pairs = self_pair_mask(graph)
    rows[self_pairs] = 0
    gie[self_pairs] = 0
    q[self_pairs] = 0
    return rows, gie, q


def cutoff_envelopes(r, rcut, dtype=np.float32):
    """(stored envelope u^4 (1 + 4v + 10v^2 + 20v^3 + 35v^4), radial envelope
    e7 = u^4 (... + 56v^5 + 84v^6)) with u = clamp((rc - r) / rc, 0, 1),
    v = 1 - u, in single precision."""
    F = dtype
    rc = F(rcut)
    u = np.maximum(F(0), np.minimum(F(1), (rc - r) / rc))
    v = F(1) - u
    u4 = ((u * u) * u) * u
    envelope = u4 * (F(1) + v * (F(4) + v * (F(10) + v * (F(20) + v * F(35)))))
    e7 = u4 * (F(1) + v * (F(4) + v * (F(10) + v * (F(20) + v * (F(35) + v * (F(56) + v * F(84)))))))
    return envelope, e7


def pair_geometry(graph, weights):
    """Radial rows (E, 25; columns 16-24 zero), stored envelopes (E,) and
    the per-atom activity flags before the broadcast (1 for the centre of
    every non-self pair).  r is regularised once here; radial value k is
    e7 sin(pi p) / (pi p) f_k with p = r f_k / pi (1 when p = 0)."""
    F = weights.dtype
    E = graph.n_pairs
    v = graph.vectors.astype(F)
    x, y, z = v[:, 0], v[:, 1], v[:, 2]
    r = np.sqrt(((y * y + x * x) + z * z) + EPS2_SINGLE.astype(F))
    envelope, e7 = cutoff_envelopes(r, weights.rcut, F)
    freqs = weights.radial_freqs.astype(F)
    p = (r[:, None] * freqs[None, :]) / F(PI_SINGLE)
    arg = p * F(PI_SINGLE)
    with np.errstate(invalid="ignore", divide="ignore"):
        sinc = np.where(p == 0, F(1), np.sin(arg) / arg).astype(F)
    radial = np.zeros((E, 25), dtype=F)
    radial[:, :N_RADIAL] = e7[:, None] * (sinc * freqs[None, :])
    self_pairs = self_pair_mask(graph)
    radial[self_pairs] = 0
    envelope = np.where(self_pairs, F(0), envelope).astype(F)
    active = np.zeros(len(graph.offsets) - 1, dtype=np.int32)
    active[graph.centers[~self_pairs]] = 1
    return radial, envelope, active


# ---------------------------------------------------------------------------
# Stage 2: environment networks, aggregate and FiLM
# ---------------------------------------------------------------------------


def environment_radial_network(radial_rows, weights):
    """16 -> 32 (SiLU) -> 32 on the radial values: (E, 32)."""
    hidden = silu(radial_rows[:, :N_RADIAL] @ weights.env_rbf_layer1)
    return hidden @ weights.env_rbf_layer2


def environment_input(graph, env_radial, type_indices, weights):
    """Per pair (E, 64): the 32 environment radial outputs, the neighbour's
    16-wide environment type embedding, then the centre's; zero for self
    pairs."""
    F = weights.dtype
    table = weights.env_type_embedding
    out = np.concatenate(
        [env_radial, table[type_indices[graph.neighbors]], table[type_indices[graph.centers]]], axis=1
    ).astype(F)
    out[self_pair_mask(graph)] = 0
    return out


def environment_network(env_input, weights):
    """64 -> 128 (SiLU) -> 64: the pair environment features (E, 64)."""
    return silu(env_input @ weights.env_g_layer1) @ weights.env_g_layer2


def environment_aggregate(graph, envelope, features, weights):
    """Per atom: (descriptor (A, 512), normaliser (A,)).

    lambda = 1 / sqrt(sum of envelope^2 + 0.25) in double (2 without pairs).
    A[g][c] = lambda sum_e s_g features[e][c] in double, with s_0 = w / r and
    s_1..3 = (x, y, z) w / r^2 (w the envelope, r regularised once in
    float32).  descriptor[8a + b] = sum_g float32(A[g][a] A[g][b]) for a < 64,
    b < 8 (float32 sum over g); the normaliser is float32(lambda)."""
    F = weights.dtype
    A = len(graph.offsets) - 1
    centers = graph.centers
    w = envelope.astype(F)
    lam = 1.0 / np.sqrt(segment_sum(w.astype(np.float64) ** 2, centers, A) + 0.25)
    v = graph.vectors.astype(F)
    x, y, z = v[:, 0], v[:, 1], v[:, 2]
    r = np.sqrt(((y * y + x * x) + z * z) + EPS2_SINGLE.astype(F))
    rho = F(1) / r
    s0 = w * rho
    s = np.stack([s0, rho * (s0 * x), rho * (s0 * y), rho * (s0 * z)], axis=1)  # (E, 4) float32
    contributions = s.astype(np.float64)[:, :, None] * features.astype(np.float64)[:, None, :]
    agg = segment_sum(contributions, centers, A) * lam[:, None, None]  # (A, 4, 64) double
    products = (agg[:, :, :, None] * agg[:, :, None, :8]).astype(F)  # (A, 4, 64, 8)
    descriptor = ((products[:, 0] + products[:, 1]) + products[:, 2]) + products[:, 3]
    return descriptor.reshape(A, 512), lam.astype(F)


def film_projection(descriptor, weights):
    """(A, 128) FiLM inputs: descriptor @ env_output_projection in double,
    rounded to float32 (columns 0-63 scale, 64-127 shift)."""
    F = weights.dtype
    return (descriptor.astype(np.float64) @ weights.env_output_projection.astype(np.float64)).astype(F)


def radial_network(radial_rows, envelope, weights):
    """(hidden (E, 64), features (E, 256)): 16 -> 64, a scalar RMS pre-norm
    (1 / sqrtf(fmaf(sum h^2, 1/64, 1e-7)), times radial_norm_scale) with SiLU,
    -> 256, times the stored envelope."""
    h = radial_rows[:, :N_RADIAL] @ weights.radial_layer1
    inv = scalar_rms_inverse(h)
    hidden = silu((h * inv[:, None]) * weights.radial_norm_scale)
    features = (hidden @ weights.radial_layer2) * envelope[:, None]
    return hidden, features


def initial_state(graph, type_indices, film, normaliser, gie, edge_features, weights):
    """(state (A, 16, 64), typed edge features (E, 256)).

    Row 0: e_h tanh(b) + (1 + e_s tanh(a)) type_embedding[t_i] with a, b the
    FiLM inputs normalised by their RMS (double, eps 1e-7) times the FiLM
    norms, e_s, e_h the exponentials of the strength logs.  Rows 1-15: for
    every GIE entry g with 1 <= row <= 15 and radial group <= 2, the
    lambda-weighted pair sum of GIE value g times radial features of that
    group (columns 64 + 64 rad ...).  Afterwards every non-self pair's 256
    features get type_embedding[t_i] + type_embedding[t_j] (cyclic over 64).
    """
    F = weights.dtype
    A = len(graph.offsets) - 1
    temb = weights.type_embedding
    f64 = film.astype(np.float64)
    nu_scale = (1.0 / np.sqrt(np.sum(f64[:, :64] ** 2, axis=1) * (1 / 64) + EPS_DOUBLE)).astype(F)
    nu_shift = (1.0 / np.sqrt(np.sum(f64[:, 64:128] ** 2, axis=1) * (1 / 64) + EPS_DOUBLE)).astype(F)
    e_s = np.exp(F(weights.film_scale_strength_log))
    e_h = np.exp(F(weights.film_shift_strength_log))
    a = (film[:, :64] * nu_scale[:, None]) * weights.film_scale_norm
    b = (film[:, 64:128] * nu_shift[:, None]) * weights.film_shift_norm
    scale = F(1) + e_s * np.tanh(a)
    state = np.zeros((A, N_COEFF, CHANNELS), dtype=F)
    state[:, 0, :] = e_h * np.tanh(b) + scale * temb[type_indices]
    typed = edge_features.copy()
    keep = ~self_pair_mask(graph)
    if graph.n_pairs:
        centers = graph.centers[keep]
        lam = normaliser[centers]
        features = edge_features[keep]
        rows = weights.gie_row_index.astype(np.int64)
        rads = weights.gie_radial_index.astype(np.int64) & 0xFFFFFFFF
        for g in range(15):
            row, rad = int(rows[g]), int(rads[g])
            if not (1 <= row <= 15 and rad <= 2):
                continue
            cols = slice(64 + 64 * rad, 128 + 64 * rad)
            contribution = lam[:, None] * (gie[keep, g][:, None] * features[:, cols])
            np.add.at(state[:, row, :], centers, contribution)
        pair_types = temb[type_indices[graph.centers[keep]]] + temb[type_indices[graph.neighbors[keep]]]
        typed[keep] = edge_features[keep] + np.tile(pair_types, (1, 4))
    return state, typed


def broadcast_activity(active, structure_offsets):
    """A structure in which any atom is active becomes wholly active."""
    out = np.zeros_like(active)
    for s in range(len(structure_offsets) - 1):
        a0, a1 = int(structure_offsets[s]), int(structure_offsets[s + 1])
        if a1 > a0 and np.any(active[a0:a1]):
            out[a0:a1] = 1
    return out


# ---------------------------------------------------------------------------
# Stage 3: interaction block, first half (pair messages)
# ---------------------------------------------------------------------------


def edge_frame_from_state(graph, rotation_rows, state, radial_features):
    """(frame (E, 10, 64), gate (E, 64)): the neighbour's focused state
    rotated into the pair frame, frame[r][c] = sum over the coefficients of
    degree L(r) of rotation[r][k] state[j][k][c] (double sum, rounded); the
    gate is the pair's first 64 radial features.  Zero for self pairs."""
    F = state.dtype.type
    frame = np.einsum(
        "erk,ekc->erc", rotation_rows.astype(np.float64), state[graph.neighbors].astype(np.float64)
    ).astype(F)
    gate = radial_features[:, :64].copy()
    self_pairs = self_pair_mask(graph)
    frame[self_pairs] = 0
    gate[self_pairs] = 0
    return frame, gate


def radial_mix(frame, mix, basis):
    """Initial radial mix per pair: the m' = 0 rows mixed across degrees 0-3
    by M0[L][q] = mix[4q + L], the m' = -1 and m' = +1 rows each mixed across
    degrees 1-3 by M1[L-1][q] = mix[16 + (L-1) + 3q]; then times
    radial_channel_basis[c]."""
    m0 = np.swapaxes(mix[:, :16].reshape(-1, 4, 4), 1, 2)
    m1 = np.swapaxes(mix[:, 16:25].reshape(-1, 3, 3), 1, 2)
    out = np.empty_like(frame)
    out[:, 0:4] = m0 @ frame[:, 0:4]
    out[:, 4:7] = m1 @ frame[:, 4:7]
    out[:, 7:10] = m1 @ frame[:, 7:10]
    return out * basis


def so2_step(frame, w0, w1, gate_weight):
    """One residual SO(2) step on flat frames (E, 640).  m' = 0 rows:
    y0 = x0 W0 (256 x 256).  |m'| = 1 rows with W1 = [Wa | Wb] (192 x 384):
    y(-1) = x(-1) Wa - x(+1) Wb, y(+1) = x(-1) Wb + x(+1) Wa.  With a gate
    weight the scalar channels add y sigmoid(y) and the others y
    sigmoid(logit[L-1][c]), logits = y0[:, :64] @ gate (64 x 192); the last
    step (no gate) adds y unchanged."""
    m0 = frame[:, :256] @ w0
    p0 = frame[:, 256:448] @ w1
    p1 = frame[:, 448:640] @ w1
    y = np.concatenate([m0, p0[:, :192] - p1[:, 192:], p0[:, 192:] + p1[:, :192]], axis=1)
    if gate_weight is None:
        return frame + y
    logits = (m0[:, :64] @ gate_weight).reshape(-1, 3, 64)  # [L-1][c]
    gates = sigmoid(logits[:, FRAME_DEGREE[1:] - 1, :]).reshape(-1, 576)
    g = np.concatenate([sigmoid(y[:, :64]), gates], axis=1)
    return frame + y * g


def pair_messages(frame, radial_features, block):
    """Radial mixer and the four SO(2) steps: the processed frame (E, 10, 64)."""
    mix = radial_features @ block.radial_mixer_weight  # (E, 25)
    x = radial_mix(frame, mix, block.radial_channel_basis).reshape(-1, 640)
    for s in range(4):
        gate = block.so2_gate_weight[s] if s < 3 else None
        x = so2_step(x, block.so2_weight_m0[s], block.so2_weight_m1[s], gate)
    return x.reshape(-1, FRAME_ROWS, CHANNELS)


def rotate_to_global(rotation_rows, frame):
    """Message (E, 16, 64) in the global frame: the transposed rotation rows
    applied to the |m'| <= 1 components, times sqrt((2l + 1) / 3)."""
    F = frame.dtype.type
    message = np.einsum("erk,erc->ekc", rotation_rows, frame)
    return message * BACK_ROTATION_FACTOR.astype(F)[DEGREE_OF][None, :, None]


# ---------------------------------------------------------------------------
# Stage 4: attention, message grid, post-focus update
# ---------------------------------------------------------------------------


def queries_keys(focused, block):
    """(queries, keys), each (A, 64): the RMS-normalised focused scalars times
    attn_qk_scale, mapped by attn_q_weight and attn_k_weight."""
    x = focused[:, 0, :]
    n = (scalar_rms_inverse(x)[:, None] * x) * block.attn_qk_scale
    return n @ block.attn_q_weight, n @ block.attn_k_weight


def null_logit(block):
    """ln(softplus(z) + 1e-7) in double; softplus in float32 (z above 20
    passes through)."""
    F = np.float32 if block.attn_z_bias_raw.dtype == np.float32 else np.float64
    z = F(block.attn_z_bias_raw[0])
    softplus = z if z > 20 else F(np.log1p(np.exp(z)))
    return math.log(float(softplus) + EPS_DOUBLE)


def attention_logits(graph, queries, keys, gate, envelope, block):
    """(logits (E,) float64, taking-part mask (E,)): 0.125 q_i . k_j +
    gate . attn_logit_weight + 2 ln(envelope), for non-self pairs with a
    positive envelope."""
    take = (~self_pair_mask(graph)) & (envelope > 0)
    q = queries.astype(np.float64)[graph.centers]
    k = keys.astype(np.float64)[graph.neighbors]
    with np.errstate(divide="ignore"):
        logits = (
            0.125 * np.sum(q * k, axis=1)
            + gate.astype(np.float64) @ block.attn_logit_weight.astype(np.float64)
            + 2.0 * np.log(envelope.astype(np.float64))
        )
    return logits, take


def attention(graph, messages, gate, envelope, focused, queries, keys, block):
    """(A, 16, 64): softmax over each atom's taking-part pairs and a null
    logit (double statistics), message sum in the working precision, scaled
    by the output gate sigmoid((rms-normalised scalars * scale) . weight)."""
    F = focused.dtype.type
    A = focused.shape[0]
    logits, take = attention_logits(graph, queries, keys, gate, envelope, block)
    zb = null_logit(block)
    centers = graph.centers[take]
    lg = logits[take]
    mx = np.full(A, zb)
    np.maximum.at(mx, centers, lg)
    total = np.exp(zb - mx)
    np.add.at(total, centers, np.exp(lg - mx[centers]))
    p = ((1.0 / total[centers]) * np.exp(lg - mx[centers])).astype(F)
    acc = segment_sum(messages[take] * p[:, None, None], centers, A)
    x = focused[:, 0, :]
    h = (scalar_rms_inverse(x)[:, None] * x) * block.attn_output_gate_scale
    g_logit = (h.astype(np.float64) @ block.attn_gate_weight.astype(np.float64)).astype(F)
    g = sigmoid(g_logit)
    return g[:, None, None] * acc


def grid_product(left_rows, right_rows, grid_to, grid_from):
    """Spherical-grid product of two atoms' (A, 48, n) coefficient rows:
    grid_from @ ((grid_to @ left) * (grid_to @ right)) -> (A, 48, n)."""
    return grid_from @ ((grid_to @ left_rows) * (grid_to @ right_rows))


def message_grid(attention_out, focused, block, weights):
    """(A, 16, 64) message: per-degree expansions of the attention result
    (query) and focused state (context) to 192 channels, seen as 48 rows of
    64, multiplied on the grid, projected back, gated by
    sigmoid([att0, foc0] @ message_scalar_gate) per channel q and contracted
    per degree with message_frame_contract; the scalar row also receives
    (foc0 * SiLU(att0)) @ contract[0][:64]; all times message_residual_scale."""
    A = focused.shape[0]
    query = so3_linear(attention_out, block.message_frame_expand).reshape(A, GRID_ROWS, CHANNELS)
    context = so3_linear(focused, block.message_frame_expand).reshape(A, GRID_ROWS, CHANNELS)
    G = grid_product(query, context, weights.grid_to, weights.grid_from).reshape(A, N_COEFF, 192)
    pair = np.concatenate([attention_out[:, 0, :], focused[:, 0, :]], axis=1)
    scalar_out = pair[:, 64:] * silu(pair[:, :64])
    scalar_gate = sigmoid(pair @ block.message_scalar_gate)  # (A, 64)
    gated = (G.reshape(A, N_COEFF, 3, 64) * scalar_gate[:, None, None, :]).reshape(A, N_COEFF, 192)
    out = so3_linear(gated, block.message_frame_contract)
    out[:, 0, :] += scalar_out @ block.message_frame_contract[0][:64]
    return out * block.message_residual_scale


def post_focus_update(state, attention_out, message, block):
    """(A, 16, 64) post-focus state: post = (attention + message) mapped by
    post_focus_weight; with the post-norm, state + scale (v' inv) (+ bias on
    the scalar row), else state + post."""
    post = so3_linear(attention_out + message, block.post_focus_weight)
    if not block.post_norm_enabled:
        return state + post
    mean, inv = equivariant_norm_statistics(post, block.post_norm_balance)
    out = (centred(post, mean) * inv[:, None, None]) * block.post_norm_scale[DEGREE_OF][None] + state
    out[:, 0, :] += block.post_norm_bias
    return out


# ---------------------------------------------------------------------------
# Stage 5: feed-forward grid, residual, output head
# ---------------------------------------------------------------------------


def split_hidden(hidden):
    """(left, right), each (A, 48, 192): row 3k + g of an atom is group g of
    the first (left) or last (right) 576 channels of coefficient k."""
    A = hidden.shape[0]
    return hidden[:, :, :576].reshape(A, GRID_ROWS, 192), hidden[:, :, 576:].reshape(A, GRID_ROWS, 192)


def gated_grid_output(grid_out, gate_input, x, x2, scalar_gate):
    """grid_out (A, 48, 192) times sigmoid(gate_input @ scalar_gate) per
    column, then row 0 += x2 SiLU(x)."""
    g = sigmoid(gate_input @ scalar_gate)  # (A, 192)
    out = grid_out * g[:, None, :]
    out[:, 0, :] += x2 * silu(x)
    return out


def ffn_grid(hidden, block, weights):
    """Block FFN grid output (A, 48, 192): left and right rows projected by
    ffn_grid_left / ffn_grid_right, multiplied on the grid, projected back,
    mapped by ffn_grid_out and gated from [left row 0, right row 0]."""
    left, right = split_hidden(hidden)
    product = grid_product(left @ block.ffn_grid_left, right @ block.ffn_grid_right, weights.grid_to,
                           weights.grid_from)
    out = product @ block.ffn_grid_out
    gate_input = np.concatenate([left[:, 0, :], right[:, 0, :]], axis=1)
    return gated_grid_output(out, gate_input, left[:, 0, :], right[:, 0, :], block.ffn_scalar_gate)


def ffn_residual(state_in, post_state, grid_out, active, block):
    """New atom state: post_state + grid (read as 16 rows of 576) mapped per
    degree by ffn_linear2 (double sum, rounded), for active atoms; inactive
    atoms keep the state they entered the block with."""
    F = post_state.dtype.type
    A = post_state.shape[0]
    rows = grid_out.reshape(A, N_COEFF, 576).astype(np.float64)
    update = so3_linear(rows, block.ffn_linear2.astype(np.float64)).astype(F)
    out = post_state + update
    inactive = active == 0
    out[inactive] = state_in[inactive]
    return out


def output_grid(hidden, weights):
    """Output-head grid output (A, 48, 192): packed rows of 384 (left group
    then right group), both projections from the same rows, grid product,
    back projection, output_grid_out (384 -> 192), gate from packed row 0."""
    left, right = split_hidden(hidden)
    pack = np.concatenate([left, right], axis=2)  # (A, 48, 384)
    product = grid_product(pack @ weights.output_grid_left, pack @ weights.output_grid_right, weights.grid_to,
                           weights.grid_from)
    out = product @ weights.output_grid_out
    return gated_grid_output(out, pack[:, 0, :], pack[:, 0, :192], pack[:, 0, 192:], weights.output_scalar_gate)


def output_values(state, grid_out, weights):
    """(A, 64) float64: (grid scalar rows (576 values) @ output_linear2[0]) in
    the working precision, widened, plus the state's scalar channels."""
    A = state.shape[0]
    acc = grid_out.reshape(A, N_COEFF, 576)[:, 0, :] @ weights.output_linear2[0]
    return acc.astype(np.float64) + state[:, 0, :].astype(np.float64)


# ---------------------------------------------------------------------------
# Pipeline
# ---------------------------------------------------------------------------


def interaction_block(block, state, graph, geometry, active, weights, stages=None, prefix="block"):
    """One interaction block; returns the new atom state."""

    def keep(name, value):
        if stages is not None:
            stages[f"{prefix}.{name}"] = value

    rotation = geometry["rotation_rows"]
    envelope = geometry["pair_envelope"]
    radial_features = geometry["radial_features"]
    if block.pre_norm_enabled:
        normalized = equivariant_norm(state, block.pre_norm_scale, block.pre_norm_bias, block.pre_norm_balance)
    else:
        normalized = state.copy()
    focused = so3_linear(normalized, block.pre_focus_weight)
    keep("normalized", normalized)
    keep("focused", focused)
    frame, gate = edge_frame_from_state(graph, rotation, focused, radial_features)
    keep("edge_frame_local", frame)
    keep("edge_gate", gate)
    frame = pair_messages(frame, radial_features, block)
    keep("edge_frame", frame)
    messages = rotate_to_global(rotation, frame)
    keep("edge_message", messages)
    queries, keys = queries_keys(focused, block)
    keep("queries", queries)
    keep("keys", keys)
    att = attention(graph, messages, gate, envelope, focused, queries, keys, block)
    keep("attention", att)
    msg = message_grid(att, focused, block, weights)
    keep("message", msg)
    post = post_focus_update(state, att, msg, block)
    keep("post_state", post)
    if block.ffn_norm_enabled:
        ffn_in = equivariant_norm(post, block.ffn_norm_scale, block.ffn_norm_bias, block.ffn_norm_balance)
    else:
        ffn_in = post.copy()
    keep("ffn_normalized", ffn_in)
    hidden = so3_linear(ffn_in, block.ffn_linear1)
    keep("ffn_hidden", hidden)
    grid_out = ffn_grid(hidden, block, weights)
    keep("grid_output", grid_out)
    new_state = ffn_residual(state, post, grid_out, active, block)
    keep("state", new_state)
    return new_state


def compute_velk4(weights, graph, type_indices, structure_offsets, stages=None):
    """The network on one batch: (A, 64) float64 outputs.

    weights: `Velk4Weights`; graph: `Velk4Graph` (None or empty for a batch
    without pairs); type_indices: int32 per atom (checkpoint type indices);
    structure_offsets: int64 (S + 1).  When `stages` is a dict it receives
    every intermediate array under the names used in the notes.
    """
    F = weights.dtype
    type_indices = np.asarray(type_indices, dtype=np.int64)
    A = len(type_indices)
    if int(structure_offsets[-1]) != A:
        raise ValueError("VELK4 CUDA type index count does not match the batch")
    if np.any((type_indices < 0) | (type_indices >= weights.ntypes)):
        raise ValueError("VELK4 CUDA type index is outside the checkpoint type map")
    if A == 0:
        return np.zeros((0, FEATURE_COUNT))
    if graph is None:
        graph = Velk4Graph(np.zeros(A + 1, np.int64), np.zeros(0, np.int32), np.zeros((0, 3), np.int32),
                           np.zeros((0, 3)), np.zeros(0))

    def keep(name, value):
        if stages is not None:
            stages[name] = value

    E = graph.n_pairs
    if E:
        rotation, gie, quaternions = rotation_rows_and_gie(graph, weights)
        radial_rows, envelope, active = pair_geometry(graph, weights)
        env_radial = environment_radial_network(radial_rows, weights)
        env_in = environment_input(graph, env_radial, type_indices, weights)
        env_features = environment_network(env_in, weights)
    else:
        rotation = np.zeros((0, FRAME_ROWS, N_COEFF), F)
        gie = np.zeros((0, 15), F)
        quaternions = np.zeros((0, 4), F)
        radial_rows = np.zeros((0, 25), F)
        envelope = np.zeros(0, F)
        active = np.zeros(A, np.int32)
        env_radial = np.zeros((0, 32), F)
        env_in = np.zeros((0, 64), F)
        env_features = np.zeros((0, 64), F)
    for name, value in (("quaternions", quaternions), ("rotation_rows", rotation), ("gie_values", gie),
                        ("radial_rows", radial_rows), ("pair_envelope", envelope), ("active_pairs", active),
                        ("environment_radial", env_radial), ("environment_input", env_in),
                        ("environment_features", env_features)):
        keep(name, value)
    descriptor, normaliser = environment_aggregate(graph, envelope, env_features, weights)
    keep("environment_descriptor", descriptor)
    keep("environment_normaliser", normaliser)
    if E:
        radial_hidden, radial_features = radial_network(radial_rows, envelope, weights)
    else:
        radial_hidden, radial_features = np.zeros((0, 64), F), np.zeros((0, 256), F)
    keep("radial_hidden", radial_hidden)
    keep("radial_features_raw", radial_features)
    film = film_projection(descriptor, weights)
    keep("film", film)
    state, typed_features = initial_state(graph, type_indices, film, normaliser, gie, radial_features, weights)
    keep("radial_features", typed_features)
    keep("initial_state", state)
    active = broadcast_activity(active, structure_offsets)
    keep("active", active)
    if E:
        geometry = {"rotation_rows": rotation, "pair_envelope": envelope, "radial_features": typed_features}
        for b, block in enumerate(weights.blocks):
            state = interaction_block(block, state, graph, geometry, active, weights, stages, f"block{b}")
    keep("final_state", state)
    hidden = so3_linear(state, weights.output_linear1)
    keep("head.hidden", hidden)
    grid_out = output_grid(hidden, weights)
    keep("head.grid_output", grid_out)
    values = output_values(state, grid_out, weights)
    keep("values", values)
    return values


def velk4_reference(numbers, positions, cells, pbc, offsets, config, name=NAME, *, precision="single",
                    stages=None):
    """What a "VELK4" backend returns for one batch: a dict with "values"
    (N x 64 float64), "labels", "feature_count" and "row_offsets".

    The checks run in the backend's order: payload present and a mapping,
    its feature count, the model load, then (every call) the checkpoint type
    indices; the labels when the result is built.  precision "double" runs
    the float64 twin on a graph with exact (double) vectors.
    """
    payload = private_model_payload(config, name)
    feature_count = payload_feature_count(payload, name)
    dtype = np.float32 if precision == "single" else np.float64
    weights = parse_velk4_payload(payload, dtype=dtype)
    numbers = np.asarray(numbers, dtype=np.int32).reshape(-1)
    offsets = np.asarray(offsets, dtype=np.int64)
    type_indices = checkpoint_type_indices(payload, numbers, name)
    graph = None
    if len(numbers):
        graph = velk4_neighbor_graph(numbers, positions, cells, pbc, offsets, weights.rcut,
                                     float32_vectors=precision == "single")
    values = compute_velk4(weights, graph, type_indices, offsets, stages)
    labels = payload_labels(payload, name, feature_count)
    return {"values": values, "labels": labels, "feature_count": feature_count, "row_offsets": offsets}
