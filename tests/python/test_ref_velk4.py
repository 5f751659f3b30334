"""Self-checks of the NumPy reference of the VELK4 network (ref_velk4)."""

import math

import numpy as np
import pytest

import ref_velk4 as ref
from batches import batch_arrays
from brute_neighbors import rotation

TYPES = (1, 6, 8)


@pytest.fixture(scope="module")
def payload32():
    return ref.make_velk4_payload(7, TYPES)


@pytest.fixture(scope="module")
def payload64():
    return ref.make_velk4_payload(7, TYPES, dtype=np.float64)


def molecule(seed=5, n=7, box=3.2):
    rng = np.random.default_rng(seed)
    numbers = rng.choice(TYPES, size=n).astype(np.int32)
    positions = rng.uniform(0, box, size=(n, 3))
    return numbers, positions


def crystal():
    """A small triclinic periodic cell with three atoms."""
    cell = np.array([[3.1, 0.0, 0.0], [0.6, 2.9, 0.0], [0.3, -0.4, 3.3]])
    numbers = np.array([8, 1, 6], np.int32)
    positions = np.array([[0.1, 0.2, 0.3], [1.4, 0.9, 1.1], [2.2, 2.1, 2.6]])
    return numbers, positions, cell


def batch(structures):
    """Arrays of a batch from (numbers, positions, cell or None) entries; a
    cell makes the structure periodic."""
    return batch_arrays([(z, r, cell, cell is not None) for z, r, cell in structures])


def run(payload, structures, precision="single", stages=None):
    arrays = batch(structures)
    return ref.velk4_reference(*arrays, {"_cuda_payload": payload}, precision=precision, stages=stages)["values"]


# ---------------------------------------------------------------------------
# Wigner blocks and edge frames
# ---------------------------------------------------------------------------


def random_quaternions(n, seed):
    q = np.random.default_rng(seed).normal(size=(n, 4))
    return q / np.linalg.norm(q, axis=1, keepdims=True)


def test_payload_wigner_tables_are_the_exact_wigner_matrices():
    tensor, c3, e3 = ref.wigner_payload_tables()
    q = random_quaternions(20, 1)
    exact = ref.wigner_exact_batch(ref.rotation_from_quaternion(q))
    for dtype, tol in ((np.float64, 1e-12), (np.float32, 2e-6)):
        blocks = ref.low_order_wigner_blocks(tensor, c3, e3, q.astype(dtype), dtype)
        np.testing.assert_allclose(blocks, exact, atol=tol)
    # the explicit D_1 formula is the l = 1 block of the same basis
    d1 = ref.wigner_l1_from_quaternion(q)
    np.testing.assert_allclose(d1, exact[:, 1:4, 1:4], atol=1e-13)


def test_wigner_blocks_orthogonal_and_homomorphic():
    tensor, c3, e3 = ref.wigner_payload_tables()
    q1, q2 = random_quaternions(10, 2), random_quaternions(10, 3)
    for dtype, tol in ((np.float64, 1e-12), (np.float32, 5e-6)):
        def blocks(q):
            return ref.low_order_wigner_blocks(tensor, c3, e3, q.astype(dtype), dtype).astype(np.float64)
        d1, d2 = blocks(q1), blocks(q2)
        np.testing.assert_allclose(d1 @ np.swapaxes(d1, 1, 2), np.broadcast_to(np.eye(16), d1.shape), atol=tol)
        np.testing.assert_allclose(blocks(ref.quaternion_product(q1, q2)), d1 @ d2, atol=tol)
    # the unnormalised quaternion gives the same blocks, and identity -> identity
    np.testing.assert_allclose(ref.low_order_wigner_blocks(tensor, c3, e3, 3.0 * q1, np.float64),
                               ref.low_order_wigner_blocks(tensor, c3, e3, q1, np.float64), atol=1e-12)
    np.testing.assert_allclose(ref.low_order_wigner_blocks(tensor, c3, e3, [1.0, 0, 0, 0], np.float32), np.eye(16),
                               atol=1e-6)
    np.testing.assert_allclose(ref.quaternion_rotation_matrix([2.0, 0, 0, 0]), np.eye(3), atol=1e-7)


@pytest.mark.parametrize(
    "direction, quaternion, gie",
    [
        ((0, 0, 1), (1, 0, 0, 0), (0, 1, 0)),
        ((0, 0, -1), (0, 0, 1, 0), (0, -1, 0)),
        ((1, 0, 0), (-1 / math.sqrt(2), 0, 1 / math.sqrt(2), 0), (0, 0, -1)),
    ],
)
def test_edge_frame_cases(direction, quaternion, gie):
    q = ref.edge_quaternion(np.array(direction, np.float32))
    np.testing.assert_allclose(q, quaternion, atol=2e-7)
    d1 = ref.wigner_l1_from_quaternion(q)
    np.testing.assert_allclose(d1[1], gie, atol=2e-7)


def test_edge_frames_take_the_pair_onto_z_and_gie_are_harmonics(payload64):
    weights = ref.parse_velk4_payload(payload64, dtype=np.float64)
    rng = np.random.default_rng(4)
    u = rng.normal(size=(200, 3))
    u[:3] = [[0, 0, 1e-9], [1e-9, 0, -1], [0, 1, 0]]  # near both poles and on the equator
    u /= np.linalg.norm(u, axis=1, keepdims=True)
    vectors = 1.7 * u
    graph = ref.Velk4Graph(np.array([0, len(u)]), np.ones(len(u), np.int32), np.zeros((len(u), 3), np.int32),
                           vectors, np.sum(vectors ** 2, axis=1))
    rows, gie, q = ref.rotation_rows_and_gie(graph, weights)
    R = ref.rotation_from_quaternion(q)
    np.testing.assert_allclose(np.einsum("eij,ej->ei", R, u), np.tile([0, 0, 1.0], (len(u), 1)), atol=1e-12)
    Y = ref.real_spherical_harmonics(u)
    scale = np.sqrt(4 * np.pi / (2 * ref.DEGREE_OF[1:] + 1))
    np.testing.assert_allclose(gie, Y[:, 1:] * scale, atol=1e-12)
    np.testing.assert_allclose(gie[:, :3], np.stack([u[:, 1], u[:, 2], -u[:, 0]], 1), atol=1e-12)
    # row 0 is D_0; the m' rows of the three degrees sit in their own columns
    assert np.all(rows[:, 0, 0] == 1) and np.all(rows[:, 0, 1:] == 0)
    assert np.all(rows[:, 1:, 0] == 0)


@pytest.mark.parametrize(
    "table, message",
    [
        ((4, 4, 8, np.zeros((84, 4)), np.zeros(81 * 84)), "VELK4 low-order Wigner degree must be 2 or 3"),
        ((2, 2, 4, np.zeros((84, 4)), np.zeros(25 * 84)), "invalid VELK4 Wigner monomial payload"),
        ((2, 3, 4, np.zeros((35, 4)), np.zeros(25 * 35)), "invalid VELK4 Wigner monomial payload"),
        ((2, 2, 4, np.vstack([[5, 0, 0, 0], np.tile([4, 0, 0, 0], (34, 1))]), np.zeros(875)),
         "VELK4 Wigner exponent is out of range"),
        ((2, 2, 4, np.vstack([[1, 1, 1, 0], np.tile([4, 0, 0, 0], (34, 1))]), np.zeros(875)),
         "VELK4 Wigner exponent has incorrect degree"),
        ((3, 3, 6, ref.monomial_exponents(6), None), "invalid VELK4 Wigner monomial payload"),
    ],
)
def test_wigner_validators(table, message):
    with pytest.raises(ValueError, match="^" + message.replace("(", r"\(") + "$"):
        ref.validate_wigner_monomials(*table)


def test_wigner_table_and_batch_checks():
    tensor, c3, e3 = ref.wigner_payload_tables()
    ref.validate_wigner_tables(tensor, None, None, e3, c3)
    ref.validate_wigner_monomials(2, 2, 4, ref.monomial_exponents(4), np.zeros(875))
    with pytest.raises(ValueError, match="^invalid VELK4 Wigner l=2 tensor payload$"):
        ref.validate_wigner_tables(np.zeros(6399), None, None, e3, c3)
    with pytest.raises(ValueError, match="num_threads must be non-negative"):
        ref.low_order_wigner_blocks_batch(tensor, c3, e3, np.zeros((0, 4)), num_threads=-1)
    with pytest.raises(ValueError, match="^VELK4 edge quaternion num_threads must be non-negative$"):
        ref.edge_quaternion_batch(np.zeros((0, 3)), num_threads=-1)
    assert ref.edge_quaternion_batch(np.zeros((0, 3))).shape == (0, 4)


def test_grid_tables_give_equivariant_products(payload64):
    weights = ref.parse_velk4_payload(payload64, dtype=np.float64)
    rng = np.random.default_rng(8)
    left, right = rng.normal(size=(2, 16, 3, 5))
    D = ref.wigner_exact(rotation(9))

    def product(a, b):
        rows = lambda x: x.reshape(1, 48, 5)  # noqa: E731
        return ref.grid_product(rows(a), rows(b), weights.grid_to, weights.grid_from).reshape(16, 3, 5)

    rotate = lambda x: np.einsum("kj,jgc->kgc", D, x)  # noqa: E731
    np.testing.assert_allclose(product(rotate(left), rotate(right)), rotate(product(left, right)), atol=1e-12)


def test_envelope_values():
    env, e7 = ref.cutoff_envelopes(np.float32([1.0, 2.0, 2.5, 0.0]), 2.0)
    assert env[0] == np.float32(0.63671875) and e7[0] == np.float32(0.828125)
    assert env[1] == 0 and e7[1] == 0 and env[2] == 0
    assert env[3] == 1 and e7[3] == 1


# ---------------------------------------------------------------------------
# Payload schema and backend checks
# ---------------------------------------------------------------------------


def test_payload_layout(payload32):
    weights = ref.parse_velk4_payload(payload32)
    flat = ref.parse_velk4_payload(ref.make_velk4_payload(7, TYPES, nested=False))
    np.testing.assert_array_equal(flat.output_grid_out, weights.output_grid_out)
    assert [(b.pre_norm_enabled, b.post_norm_enabled, b.ffn_norm_enabled) for b in weights.blocks] == [
        (False, True, True), (True, True, True), (False, False, False)]
    assert weights.blocks[0].pre_norm_scale is None and weights.blocks[2].ffn_norm_bias is None
    # device weight count with every norm enabled (as block 1): 5,139,639 + 80 (ntypes + 1)
    model = payload32["model"]
    count = sum(np.size(model[k]) for k, _, kind in ref.MODEL_ARRAYS if kind == "f")
    block = weights.blocks[1]
    count += 3 * (sum(np.size(a) for k, a in block.arrays.items() if a is not None and not isinstance(a, list))
                  + sum(np.size(a) for k in ("so2_weight_m0", "so2_weight_m1", "so2_gate_weight")
                        for a in block.arrays[k]))
    assert count == 5_139_639 + 80 * (len(TYPES) + 1)


@pytest.mark.parametrize("atoms, pairs", [(0, 0), (1, 0), (5, 11), (769, 20000)])
def test_workspace_regions_are_disjoint_aligned_and_inside_the_total(atoms, pairs):
    offsets, total = ref.velk4_workspace_layout(atoms, pairs)
    ends = [start + per_atom * atoms + per_pair * pairs + fixed
            for start, (_, per_atom, per_pair, fixed) in zip(offsets, ref.WORKSPACE_REGIONS)]
    assert offsets[0] == 0 and total % 8 == 0 and ends[-1] <= total
    assert all(start % 4 == 0 for start in offsets)
    assert all(end <= start for end, start in zip(ends, offsets[1:]))


def mutate(payload, path, value):
    """Copy of a payload with one entry replaced (DELETE removes the key)."""
    out = dict(payload)
    model = dict(out["model"])
    out["model"] = model
    target = out if path[0] in ("type_numbers", "feature_count", "labels") else model
    if path[0] == "blocks" and len(path) > 1:
        blocks = [dict(b) for b in model["blocks"]]
        model["blocks"] = blocks
        target, path = blocks[path[1]], path[2:]
    if value is DELETE:
        del target[path[0]]
    else:
        target[path[0]] = value
    return out


DELETE = object()
UNSUPPORTED = ref.UNSUPPORTED


@pytest.mark.parametrize(
    "path, value, message",
    [
        (("rcut",), DELETE, "VELK4 CUDA payload is missing rcut"),
        (("rcut",), float("nan"), UNSUPPORTED),
        (("rcut",), 0.0, UNSUPPORTED),
        (("ntypes",), 0, UNSUPPORTED),
        (("channels",), 128, UNSUPPORTED),
        (("n_radial",), 8, UNSUPPORTED),
        (("feature_count",), 32, UNSUPPORTED),
        (("type_numbers",), DELETE, "VELK4 CUDA payload is missing type_numbers"),
        (("type_numbers",), np.array([[1, 6, 8]]), "VELK4 CUDA model payload has invalid type_numbers"),
        (("type_numbers",), [1, 6], "VELK4 CUDA type_numbers has unexpected size"),
        (("type_numbers",), [1, 6, 6], "VELK4 CUDA type_numbers contains an invalid or duplicate atomic number"),
        (("type_numbers",), [1, 6, 119], "VELK4 CUDA type_numbers contains an invalid or duplicate atomic number"),
        (("wigner_l3_exponents",), np.full((84, 4), 7), "VELK4 Wigner exponent is out of range"),
        (("wigner_l3_exponents",), np.ones((84, 4)), "VELK4 Wigner exponent has incorrect degree"),
        (("grid_to",), np.zeros(7295), "VELK4 CUDA payload has unexpected size for grid_to"),
        (("env_type_embedding",), np.zeros((3, 16)), "VELK4 CUDA payload has unexpected size for env_type_embedding"),
        (("radial_freqs",), 0.5, "VELK4 payload field radial_freqs must be an array"),
        (("blocks",), DELETE, "VELK4 CUDA payload is missing blocks"),
        (("blocks",), [{}, {}], "VELK4 CUDA payload requires three blocks"),
        (("blocks", 1, "post_norm_enabled"), 1, "VELK4 CUDA payload field post_norm_enabled must be boolean"),
        (("blocks", 1, "ffn_norm_bias"), np.zeros(63), "VELK4 CUDA payload has unexpected size for ffn_norm_bias"),
        (("blocks", 0, "so2_gate_weight"), [np.zeros(12288)] * 2, "VELK4 CUDA SO(2) weight lists have invalid lengths"),
        (("blocks", 0, "so2_weight_m1"), [np.zeros(65536)] * 4, "VELK4 CUDA SO(2) weight has unexpected size"),
        (("blocks", 2, "so2_gate_weight"), [np.zeros(1)] * 3, "VELK4 CUDA SO(2) gate weight has unexpected size"),
        (("blocks", 2, "attn_z_bias_raw"), DELETE, "VELK4 CUDA payload is missing attn_z_bias_raw"),
        (("film_scale_strength_log",), [0.5, 0.5], "VELK4 CUDA FiLM strength fields are malformed"),
        (("film_shift_strength_log",), 0.5, "VELK4 payload field film_shift_strength_log must be an array"),
    ],
)
def test_loader_errors(payload32, path, value, message):
    with pytest.raises(ValueError) as info:
        ref.parse_velk4_payload(mutate(payload32, path, value))
    assert str(info.value) == message


def test_loader_accepts_loose_forms(payload32):
    # flags absent or None take defaults; disabled norms need no keys; tuples and
    # float type numbers convert; shapes only matter through their counts
    p = mutate(payload32, ("blocks", 1, "post_norm_enabled"), None)
    p = mutate(p, ("type_numbers",), [1.0, 6.0, 8.0])
    p = mutate(p, ("radial_layer1",), np.asarray(payload32["model"]["radial_layer1"]).reshape(64, 16))
    p["model"]["blocks"] = tuple(p["model"]["blocks"])
    weights = ref.parse_velk4_payload(p)
    assert weights.blocks[1].post_norm_enabled and list(weights.type_numbers) == [1, 6, 8]


def test_backend_checks(payload32):
    numbers = np.array([8, 1, 1], np.int32)
    assert list(ref.checkpoint_type_indices({"type_numbers": [1, 8, 1]}, numbers)) == [1, 0, 0]
    with pytest.raises(ValueError, match="^VELK4 batch contains an element absent from the checkpoint type map: 26$"):
        ref.checkpoint_type_indices(payload32, np.array([1, 26], np.int32))
    for bad in ([], [[1, 6]], "x"):
        with pytest.raises(ValueError, match="^VELK4 CUDA model payload has invalid type_numbers$"):
            ref.checkpoint_type_indices({"type_numbers": bad}, numbers)
    with pytest.raises(ValueError, match="^VELK4 CUDA model payload is missing type_numbers$"):
        ref.checkpoint_type_indices({}, numbers)
    assert ref.payload_labels({}) == [f"VELK4:{i}" for i in range(64)]
    labels = tuple(f"e{i}" for i in range(64))
    assert ref.payload_labels({"labels": labels}) == list(labels)
    for bad in (["a"] * 63, None, 5):
        with pytest.raises(ValueError, match="^VELK4 CUDA model payload has invalid labels$"):
            ref.payload_labels({"labels": bad})
    with pytest.raises(ValueError, match="^VELK4 CUDA backend requires the validated private model payload$"):
        ref.private_model_payload({"_cuda_payload": None})
    with pytest.raises(ValueError, match="^VELK4 CUDA model payload is not a mapping$"):
        ref.private_model_payload({"_cuda_payload": 3})
    with pytest.raises(ValueError, match="^VELK4 CUDA model payload is missing feature_count$"):
        ref.payload_feature_count({})
    with pytest.raises(ValueError, match="^VELK4 CUDA model payload has an invalid feature count$"):
        ref.payload_feature_count({"feature_count": 0})


# ---------------------------------------------------------------------------
# Neighbour graph
# ---------------------------------------------------------------------------


def test_graph_order_and_float32_vectors():
    # one atom in a unit cube: six images at distance 1, ordered by shift
    graph = ref.velk4_neighbor_graph([1], [[0.25, 0.5, 0.75]], np.eye(3)[None], [[1, 1, 1]], [0, 1], 1.0)
    assert graph.shifts.tolist() == [[-1, 0, 0], [0, -1, 0], [0, 0, -1], [0, 0, 1], [0, 1, 0], [1, 0, 0]]
    np.testing.assert_allclose(graph.vectors, graph.shifts, atol=1e-6)
    # a molecule: every pair once per side, sorted by distance, vectors from float32 positions
    numbers, positions = molecule()
    positions = positions + 1e3
    graph = ref.velk4_neighbor_graph(numbers, positions, np.zeros((1, 3, 3)), [[0, 0, 0]], [0, len(numbers)], 3.0)
    centers = graph.centers
    f32 = positions.astype(np.float32)
    np.testing.assert_array_equal(graph.vectors, (f32[graph.neighbors] - f32[centers]).astype(np.float64))
    assert np.all(np.diff(graph.distances)[np.diff(centers) == 0] >= 0)
    d = np.linalg.norm(positions[:, None] - positions[None], axis=2)
    assert graph.n_pairs == np.sum((d <= 3.0) & (d > 0))


# ---------------------------------------------------------------------------
# The network: invariances and special batches
# ---------------------------------------------------------------------------


def rotate_structure(structure, R):
    z, r, cell = structure
    return z, np.asarray(r) @ R.T, None if cell is None else np.asarray(cell) @ R.T


def test_rotation_invariance_and_state_equivariance(payload32, payload64):
    structures = [molecule()[0:2] + (None,), crystal()]
    R = rotation(11)
    D = ref.wigner_exact(R)
    base, turned = {}, {}
    values = run(payload64, structures, "double", base)
    rotated = run(payload64, [rotate_structure(s, R) for s in structures], "double", turned)
    np.testing.assert_allclose(rotated, values, rtol=1e-9, atol=1e-9)
    for name in ("initial_state", "block0.state", "block1.attention", "block2.message", "final_state"):
        np.testing.assert_allclose(turned[name], np.einsum("kj,ajc->akc", D, base[name]), atol=1e-9)
    # the single-precision path: invariant to its rounding
    values32 = run(payload32, structures)
    rotated32 = run(payload32, [rotate_structure(s, R) for s in structures])
    np.testing.assert_allclose(rotated32, values32, atol=2e-5 * np.abs(values32).max())


def test_permutation_and_batch_composition(payload32, payload64):
    numbers, positions = molecule()
    cz, cr, cell = crystal()
    perm = np.random.default_rng(1).permutation(len(numbers))
    together = run(payload64, [(numbers, positions, None), (cz, cr, cell)], "double")
    permuted = run(payload64, [(numbers[perm], positions[perm], None), (cz, cr, cell)], "double")
    np.testing.assert_allclose(permuted[: len(perm)], together[perm], rtol=1e-11, atol=1e-11)
    # a batch is its structures side by side (single precision, as the device)
    both = run(payload32, [(numbers, positions, None), (cz, cr, cell)])
    alone = np.concatenate([run(payload32, [(numbers, positions, None)]), run(payload32, [(cz, cr, cell)])])
    np.testing.assert_allclose(both, alone, rtol=1e-6, atol=1e-6 * np.abs(alone).max())


def test_supercell_and_translation(payload64):
    z, r, cell = crystal()
    values = run(payload64, [(z, r, cell)], "double")
    sz = np.concatenate([z, z])
    sr = np.concatenate([r, r + cell[0]])
    scell = cell * np.array([[2.0], [1.0], [1.0]])
    np.testing.assert_allclose(run(payload64, [(sz, sr, scell)], "double"), np.concatenate([values, values]),
                               rtol=1e-10, atol=1e-10)
    moved = run(payload64, [(z, r + np.array([5.3, -2.0, 0.7]), cell)], "double")
    np.testing.assert_allclose(moved, values, rtol=1e-10, atol=1e-10)


def test_batch_without_pairs_runs_the_head_on_type_embeddings(payload32):
    weights = ref.parse_velk4_payload(payload32)
    far = [(np.array([8], np.int32), np.zeros((1, 3)), None), (np.array([1, 6], np.int32),
                                                                [[0, 0, 0], [10.0, 0, 0]], None)]
    stages = {}
    values = run(payload32, far, stages=stages)
    assert stages["rotation_rows"].shape[0] == 0 and not any(k.startswith("block") for k in stages)
    state = np.zeros((3, 16, 64), np.float32)
    state[:, 0, :] = weights.type_embedding[[2, 0, 1]]
    np.testing.assert_array_equal(stages["initial_state"], state)
    np.testing.assert_array_equal(stages["environment_normaliser"], np.float32(2))
    head = ref.output_values(state, ref.output_grid(ref.so3_linear(state, weights.output_linear1), weights), weights)
    np.testing.assert_array_equal(values, head)
    # an isolated structure keeps its initial state while another structure has pairs ...
    numbers, positions = molecule()
    mixed = run(payload32, far[:1] + [(numbers, positions, None)])
    np.testing.assert_allclose(mixed[0], values[0], rtol=1e-6, atol=1e-6)
    # ... but an atom without pairs in an active structure is updated by the blocks
    stray = run(payload32, [(np.concatenate([numbers, [8]]), np.vstack([positions, [[40.0, 0, 0]]]), None)])
    assert np.abs(stray[-1] - values[0]).max() > 1e-2
    empty = ref.velk4_reference(np.zeros(0, np.int32), np.zeros((0, 3)), np.zeros((1, 3, 3)), np.zeros((1, 3), np.int32),
                                np.array([0, 0]), {"_cuda_payload": payload32})
    assert empty["values"].shape == (0, 64) and empty["labels"][63] == "VELK4:63"


def test_single_precision_tracks_the_double_twin(payload32, payload64):
    structures = [molecule()[0:2] + (None,), crystal()]
    v32 = run(payload32, structures)
    v64 = run(payload64, structures, "double")
    assert np.abs(v32 - v64).max() <= 2e-5 * np.abs(v64).max()
