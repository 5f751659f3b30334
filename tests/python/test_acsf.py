"""ACSF against a NumPy reference of the symmetry functions, its invariants,
its configuration forms and its failures."""

import itertools
import re

import numpy as np
import pytest

from brute_neighbors import neighbor_entries, rotation, supercell
from conftest import compute_once, make_batch


def compute(module, batch, **config):
    return compute_once(module, "ACSF", config, batch)


def cutoff_function(r, r_cut):
    return 0.5 * (np.cos(np.pi * r / r_cut) + 1.0)


def angular_factor(cos_theta, zeta, lam):
    return 2.0 * max(0.0, 0.5 * (1.0 + lam * cos_theta)) ** zeta


def acsf_reference(structures, species, r_cut, g2=(), g3=(), g4=(), g5=()):
    """Rows of every atom: G1, G2 (eta, Rs), G3 (kappa) per neighbour species,
    G4 and G5 (eta, zeta, lambda) per unordered pair of neighbour species."""
    S = len(species)
    index = {}
    for s, z in enumerate(species):
        index.setdefault(z, s)  # the first position of a species wins
    radial = 1 + len(g2) + len(g3)
    angular = len(g4) + len(g5)
    F = S * radial + S * (S + 1) // 2 * angular
    rows = []
    for numbers, positions, cell, periodic in structures:
        for entries in neighbor_entries(positions, cell, periodic, r_cut):
            row = np.zeros(F)
            listed = [(index[numbers[j]], v) for j, v in entries if numbers[j] in index]
            for s, v in listed:
                r = np.linalg.norm(v)
                fc = cutoff_function(r, r_cut)
                base = s * radial
                row[base] += fc
                for k, (eta, rs) in enumerate(g2):
                    row[base + 1 + k] += fc * np.exp(-eta * (r - rs) ** 2)
                for k, kappa in enumerate(g3):
                    row[base + 1 + len(g2) + k] += fc * np.cos(kappa * r)
            for (s_j, v_j), (s_k, v_k) in itertools.combinations(listed, 2):
                r_j, r_k = np.linalg.norm(v_j), np.linalg.norm(v_k)
                r_jk = np.linalg.norm(v_j - v_k)
                cos_theta = 0.0 if r_j == 0 or r_k == 0 else np.clip(v_j @ v_k / (r_j * r_k), -1, 1)
                a, c = min(s_j, s_k), max(s_j, s_k)
                block = S * radial + (a * S + c - a * (a + 1) // 2) * angular
                fc = cutoff_function(r_j, r_cut) * cutoff_function(r_k, r_cut)
                if r_jk <= r_cut:
                    for k, (eta, zeta, lam) in enumerate(g4):
                        row[block + k] += (fc * cutoff_function(r_jk, r_cut) * angular_factor(cos_theta, zeta, lam)
                                           * np.exp(-eta * (r_j**2 + r_k**2 + r_jk**2)))
                for k, (eta, zeta, lam) in enumerate(g5):
                    row[block + len(g4) + k] += (fc * angular_factor(cos_theta, zeta, lam)
                                                 * np.exp(-eta * (r_j**2 + r_k**2)))
            rows.append(row)
    return np.array(rows).reshape(len(rows), F)


CELL = np.array([[4.1, 0.0, 0.0], [0.7, 3.8, 0.0], [-0.4, 0.5, 4.3]])


def structures():
    rng = np.random.default_rng(11)
    return [
        # 26 is not a listed species: it has a row but is nobody's neighbour.
        ([8, 1, 1, 6, 26, 1], rng.uniform(0.0, 3.2, (6, 3)), None, False),
        # Positions outside the cell are wrapped by the graph.
        ([14, 8, 8, 1], rng.uniform(-2.0, 6.0, (4, 3)), CELL, True),
        ([1], [[0.0, 0.0, 0.0]], None, False),
        ([6, 8], [[0.0, 0.0, 0.0], [9.0, 0.0, 0.0]], None, False),  # out of range of each other
    ]


G2_ROWS = [(0.5, 0.0), (0.5, 2.0), (1.0, 0.0), (1.0, 2.0)]
G4_ROWS = [(0.05, 1.0, 1.0), (0.05, 1.0, -1.0), (0.05, 4.0, 1.0), (0.05, 4.0, -1.0)]
G5_ROWS = [(0.02, 2.0, 1.0), (0.3, 1.0, -1.0), (0.1, 0.0, 1.0)]

# (config parameter keys, reference rows): every parameter form.
FORMS = {
    "radial only": ({}, {}),
    "g2 rows": ({"g2_params": [list(r) for r in G2_ROWS]}, {"g2": G2_ROWS}),
    "g2 numpy rows": ({"g2_params": np.array(G2_ROWS)}, {"g2": G2_ROWS}),
    "g2 object rs": ({"g2_params": {"eta": [0.5, 1.0], "rs": [0.0, 2.0]}}, {"g2": G2_ROWS}),
    "g2 object Rs wins": ({"g2_params": {"eta": np.array([0.5, 1.0]), "Rs": (0.0, 2.0), "rs": [7.0]}},
                          {"g2": G2_ROWS}),
    "g3": ({"g3_params": [0.5, 1.7, 3.0]}, {"g3": [0.5, 1.7, 3.0]}),
    "g3 numpy": ({"g3_params": np.array([0.5, 1.7])}, {"g3": [0.5, 1.7]}),
    "g4 rows": ({"g4_params": [list(r) for r in G4_ROWS]}, {"g4": G4_ROWS}),
    "g4 object lambda": ({"g4_params": {"eta": [0.05], "zeta": [1, 4], "lambda": [1, -1]}}, {"g4": G4_ROWS}),
    "g4 object lambdas": ({"g4_params": {"eta": [0.05], "zeta": [1, 4], "lambdas": [1, -1]}}, {"g4": G4_ROWS}),
    "g5 rows": ({"g5_params": [list(r) for r in G5_ROWS]}, {"g5": G5_ROWS}),
    "g5 tuple rows": ({"g5_params": tuple(G5_ROWS)}, {"g5": G5_ROWS}),
    "object without eta": ({"g4_params": {"zeta": [1.0], "lambda": [1.0]}}, {}),
    "object with empty zeta": ({"g5_params": {"eta": [0.1], "zeta": [], "lambda": [1.0]}}, {}),
    "None keys": ({"g2_params": None, "g3_params": None, "g4_params": None, "g5_params": None, "r_cut": None}, {}),
    "all": ({"g2_params": [list(r) for r in G2_ROWS], "g3_params": [1.1], "g4_params": [list(r) for r in G4_ROWS],
             "g5_params": [list(r) for r in G5_ROWS]},
            {"g2": G2_ROWS, "g3": [1.1], "g4": G4_ROWS, "g5": G5_ROWS}),
}


@pytest.mark.parametrize("form", list(FORMS))
def test_acsf_matches_reference_in_every_parameter_form(module, form):
    params, rows = FORMS[form]
    species = [1, 8, 6, 14]
    r_cut = 6.0 if form == "None keys" else 3.6
    config = dict(params, species=species) if form == "None keys" else dict(params, species=species, r_cut=r_cut)
    out = compute(module, make_batch(structures()), **config)
    expected = acsf_reference(structures(), species, r_cut, **rows)
    assert out["level"] == "atom"
    assert list(out) == ["values", "level", "row_offsets", "labels", "metadata"]
    np.testing.assert_array_equal(out["row_offsets"], [0, 6, 10, 11, 13])
    assert out["values"].shape == expected.shape
    np.testing.assert_allclose(out["values"], expected, rtol=1e-11, atol=1e-12)
    assert out["labels"] == [f"ACSF:{i}" for i in range(expected.shape[1])]


def test_radial_only_rows_are_cutoff_sums_and_duplicate_species_stay_empty(module):
    # Species 1 listed twice: the first position takes every contribution.
    numbers, positions = [8, 1, 1], [[0, 0, 0], [1.0, 0, 0], [0, 2.0, 0]]
    out = compute(module, make_batch([(numbers, positions, None, False)]), species=[1, 8, 1], r_cut=3.0)
    fc = lambda r: 0.5 * (np.cos(np.pi * r / 3.0) + 1)  # noqa: E731
    np.testing.assert_allclose(out["values"][0], [fc(1.0) + fc(2.0), 0.0, 0.0], rtol=1e-14)
    np.testing.assert_allclose(out["values"][1], [fc(np.sqrt(5.0)), fc(1.0), 0.0], rtol=1e-14)


def test_feature_layout_example(module):
    out = compute(module, make_batch([([1], [[0, 0, 0]], None, False)]), species=[1, 8],
                  g2_params=[[1, 0], [1, 1], [1, 2]], g4_params=[[0.1, 1, 1], [0.1, 1, -1]])
    assert out["values"].shape == (1, 14)  # 2 (1 + 3) + 3 * 2
    # _cuda_labels of the right length replace the generated labels.
    labels = [f"f{i}" for i in range(14)]
    out = compute(module, make_batch([]), species=[1, 8], g2_params=[[1, 0], [1, 1], [1, 2]],
                  g4_params=[[0.1, 1, 1], [0.1, 1, -1]], _cuda_labels=labels)
    assert out["values"].shape == (0, 14) and out["labels"] == labels


def test_angular_pair_blocks_run_row_by_row_over_the_species_list(module):
    # Blocks (0,0), (0,1), (0,2), (1,1), (1,2), (2,2) over species [1, 8, 14]:
    # a centre with one H and one Si neighbour fills block 2, one with two O
    # neighbours block 3 (the order (0,0), (1,0), (1,1), (2,0), ... would
    # swap them).
    pair = lambda z: ([6] + z, [[0, 0, 0], [1.0, 0, 0], [0, 1.2, 0]], None, False)  # noqa: E731
    out = compute(module, make_batch([pair([1, 14]), pair([8, 8])]), species=[1, 8, 14], r_cut=3.0,
                  g4_params=[[0.1, 1.0, 1.0]], g5_params=[[0.1, 1.0, 1.0]])
    blocks = out["values"][[0, 3], 3:].reshape(2, 6, 2)
    filled = [np.flatnonzero(np.any(centre != 0.0, axis=1)).tolist() for centre in blocks]
    assert filled == [[2], [3]]


def test_g4_drops_triplets_whose_outer_atoms_are_beyond_the_cutoff(module):
    # Both neighbours at 2.0 on opposite sides: 4.0 apart, beyond r_cut 3.0.
    positions = [[0, 0, 0], [2.0, 0, 0], [-2.0, 0, 0]]
    out = compute(module, make_batch([([1, 1, 1], positions, None, False)]), species=[1], r_cut=3.0,
                  g4_params=[[0.1, 1.0, -1.0]], g5_params=[[0.1, 1.0, -1.0]])
    fc = 0.5 * (np.cos(np.pi * 2.0 / 3.0) + 1)
    g5 = fc * fc * 2.0 * np.exp(-0.1 * 8.0)  # cos = -1, lambda = -1: factor 2
    np.testing.assert_allclose(out["values"][0], [2 * fc, 0.0, g5], rtol=1e-13)


def test_rotation_translation_and_permutation_invariance(module):
    params = dict(species=[1, 8, 14], r_cut=3.6, g2_params=G2_ROWS, g3_params=[1.3], g4_params=G4_ROWS,
                  g5_params=G5_ROWS)
    original = structures()[:2]
    reference = compute(module, make_batch(original), **params)["values"]
    q = rotation(5)
    moved = []
    for numbers, positions, cell, periodic in original:
        positions = np.asarray(positions) @ q.T + np.array([0.3, -7.0, 2.5])
        moved.append((numbers, positions, None if cell is None else cell @ q.T, periodic))
    np.testing.assert_allclose(compute(module, make_batch(moved), **params)["values"], reference,
                               rtol=1e-9, atol=1e-11)
    order = [3, 0, 5, 1, 4, 2]
    numbers, positions, _, _ = original[0]
    permuted = [([numbers[k] for k in order], np.asarray(positions)[order], None, False)]
    np.testing.assert_allclose(compute(module, make_batch(permuted), **params)["values"], reference[order],
                               rtol=1e-10, atol=1e-12)


def test_supercell_rows_equal_the_cell_rows(module):
    params = dict(species=[1, 8, 14], r_cut=3.6, g2_params=G2_ROWS, g4_params=G4_ROWS, g5_params=G5_ROWS)
    numbers, positions, cell, _ = structures()[1]
    reference = compute(module, make_batch([(numbers, positions, cell, True)]), **params)["values"]
    big = supercell(numbers, positions, cell, (2, 1, 3))
    out = compute(module, make_batch([(big[0], big[1], big[2], True)]), **params)["values"]
    np.testing.assert_allclose(out, np.tile(reference, (6, 1)), rtol=1e-9, atol=1e-11)


def test_continuous_at_the_cutoff(module):
    # A third atom crossing the cutoff changes every function by O(eps^2).
    params = dict(species=[1, 8], r_cut=3.0, g2_params=G2_ROWS, g3_params=[2.0], g4_params=G4_ROWS,
                  g5_params=G5_ROWS)
    rows = []
    for d in (3.0 * (1 - 1e-5), 3.0 * (1 + 1e-5)):
        positions = [[0, 0, 0], [1.1, 0.4, 0], [0, d, 0]]
        rows.append(compute(module, make_batch([([8, 1, 1], positions, None, False)]), **params)["values"][0])
    assert np.max(np.abs(rows[0] - rows[1])) < 1e-8
    assert np.max(np.abs(rows[0])) > 0.1


def test_empty_batches_and_atoms_without_neighbours(module):
    params = dict(species=[1, 8], g2_params=G2_ROWS, g4_params=G4_ROWS)
    F = 2 * 5 + 3 * 4
    out = compute(module, make_batch([]), **params)
    assert out["values"].shape == (0, F)
    np.testing.assert_array_equal(out["row_offsets"], [0])
    out = compute(module, make_batch([([], [], None, False), ([1], [[0, 0, 0]], None, False)]), **params)
    np.testing.assert_array_equal(out["values"], np.zeros((1, F)))
    np.testing.assert_array_equal(out["row_offsets"], [0, 0, 1])


# A molecule and a periodic cell: the angle terms estimate the neighbours of
# a periodic structure's atoms from its density before the graph is built.
BATCH = make_batch([([8, 1], [[0, 0, 0], [1, 0, 0]], None, False), ([14], [[0, 0, 0]], np.eye(3) * 3.0, True)])
ANGLE_ROW = [[0.1, 1.0, 1.0]]
CUTOFF = "CUDA VELK graph cutoff must be positive"
AVERAGE = ("ACSF angle terms allow at most 4096 neighbours of one atom within the cutoff; the atoms of a structure "
           "have about {} on average")

FAILURES = [
    ({"species": []}, ValueError, "ACSF species must not be empty"),
    ({}, ValueError, "ACSF species must not be empty"),
    ({"species": [1], "g4_params": [[1.0, 2.0]]}, ValueError, "g4_params has an invalid row width"),
    ({"species": [1], "g2_params": [[1.0, 2.0, 3.0]]}, ValueError, "g2_params has an invalid row width"),
    ({"species": [1], "g5_params": [[1.0, 2.0, "x"]]}, ValueError, "g5_params must be an array or object"),
    ({"species": [1], "g2_params": [[1.0, None]]}, ValueError, "g2_params must be an array or object"),
    ({"species": [1], "g3_params": "abc"}, ValueError, "g3_params must be an array"),
    ({"species": [1], "g3_params": 2.0}, ValueError, "g3_params must be an array"),
    ({"species": [1], "g3_params": [[1.0]]}, ValueError, "g3_params must be an array"),
    ({"species": [1], "g2_params": 5}, TypeError, "not an instance of 'sequence'"),
    ({"species": [1], "g2_params": [5]}, TypeError, "not an instance of 'sequence'"),
    ({"species": [1], "g4_params": {"eta": "abc"}}, RuntimeError, "Unable to cast Python instance of type"),
    ({"species": [1], "g2_params": {"eta": [1.0], "rs": 3}}, RuntimeError, "Unable to cast Python instance of type"),
    ({"species": [1], "r_cut": -1.0}, ValueError, CUTOFF),
    ({"species": [1], "r_cut": float("nan")}, ValueError, CUTOFF),
    # With angle terms a cutoff that is not finite is refused as such, before
    # the density estimate; a huge finite one fails that estimate, its count
    # capped at 9e18.
    ({"species": [1], "r_cut": float("inf"), "g4_params": ANGLE_ROW}, ValueError, CUTOFF),
    ({"species": [1], "r_cut": float("inf"), "g5_params": ANGLE_ROW}, ValueError, CUTOFF),
    ({"species": [1], "r_cut": float("nan"), "g4_params": ANGLE_ROW}, ValueError, CUTOFF),
    ({"species": [1], "r_cut": 1e10, "g5_params": ANGLE_ROW}, ValueError, AVERAGE.format(9000000000000000000)),
    ({"species": [1], "r_cut": 1e300, "g4_params": ANGLE_ROW}, ValueError, AVERAGE.format(9000000000000000000)),
    # One atom in 27 A^3: (4/3) pi 50^3 / 27 = 19392.5 neighbours on average.
    ({"species": [14], "r_cut": 50.0, "g4_params": ANGLE_ROW}, ValueError, AVERAGE.format(19392)),
    # Values whose terms are not finite inside the cutoff.
    ({"species": [1], "g2_params": [[float("nan"), 0.0]]}, ValueError,
     "g2_params has values that give non-finite ACSF terms"),
    ({"species": [1], "g2_params": [[-1e3, 0.0]]}, ValueError, "g2_params has values that give non-finite ACSF terms"),
    ({"species": [1], "g2_params": [[0.0, 1e300]]}, ValueError, "g2_params has values that give non-finite ACSF terms"),
    ({"species": [1], "g3_params": [float("inf")]}, ValueError, "g3_params has values that give non-finite ACSF terms"),
    ({"species": [1], "g3_params": [1e308]}, ValueError, "g3_params has values that give non-finite ACSF terms"),
    ({"species": [1], "g4_params": {"eta": [float("nan")], "zeta": [1.0], "lambda": [1.0]}}, ValueError,
     "g4_params has values that give non-finite ACSF terms"),
    ({"species": [1], "g4_params": [[1.0, -1.0, 1.0]]}, ValueError,
     "g4_params has values that give non-finite ACSF terms"),
    ({"species": [1], "g5_params": [[0.1, 2000.0, 3.0]]}, ValueError,
     "g5_params has values that give non-finite ACSF terms"),
    ({"species": [1], "g5_params": [[-100.0, 1.0, 1.0]]}, ValueError,
     "g5_params has values that give non-finite ACSF terms"),
    # 1000 species and 4300 G4 rows: 1000 + 500500 * 4300 columns do not fit int32.
    ({"species": list(range(1, 1001)), "g4_params": {"eta": list(range(43)), "zeta": list(range(10)),
                                                       "lambda": list(range(10))}},
     MemoryError, "CUDA descriptor size exceeds int32 capacity"),
]


@pytest.mark.parametrize("config, error, message", FAILURES)
def test_failures(module, standin, config, error, message):
    live = standin.cudahost_live_allocation_count()
    backend = module.CudaBackend("ACSF", config)
    try:
        with pytest.raises(error, match=re.escape(message)) as caught:
            backend.compute(BATCH)
        if error is MemoryError:
            assert isinstance(caught.value, module.CudaOutOfMemory)
            assert standin.cudahost_call_count(b"launch") == 0
    finally:
        backend.close()
    assert standin.cudahost_live_allocation_count() == live
