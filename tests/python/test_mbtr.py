"""MBTR, LMBTR and ValleOganov against a NumPy reference of the broadened
histograms, their configuration forms, invariants and failures."""

import itertools
import math
import re

import numpy as np
import pytest
from scipy.special import ndtr

from brute_neighbors import neighbor_entries, rotation, supercell
from conftest import compute_once, make_batch

GEOMETRIES = ["atomic_number", "distance", "inverse_distance", "angle", "cosine"]
WEIGHTINGS = ["unity", "exp", "inverse_square", "smooth_cutoff"]
NORMALIZATIONS = ["none", "l2", "n_atoms", "valle_oganov"]

# Grids that cover the values of the test structures.
GRIDS = {
    "atomic_number": dict(min=0.0, max=16.0, n=17, sigma=0.4),
    "distance": dict(min=0.4, max=4.0, n=30, sigma=0.15),
    "inverse_distance": dict(min=0.2, max=1.6, n=25, sigma=0.05),
    "angle": dict(min=0.0, max=180.0, n=37, sigma=6.0),
    "cosine": dict(min=-1.0, max=1.0, n=21, sigma=0.08),
}


def compute(module, name, batch, config):
    return compute_once(module, name, config, batch)


def smooth_cutoff(x, p):
    x = min(max(x, 0.0), 1.0)
    return 1.0 + p * x ** (p + 1) - (p + 1) * x**p


def vertex_cosine(near_a, near_b, opposite):
    if near_a == 0 or near_b == 0:
        return None
    return float(np.clip((near_a**2 + near_b**2 - opposite**2) / (2 * near_a * near_b), -1, 1))


class Settings:
    """Resolved settings, named like the configuration keys of the flat form."""

    def __init__(self, species, geometry, weighting, normalization="none", grid=None, scale=0.5, threshold=1e-3,
                 r_cut=3.2, sharpness=2.0, local=False, normalize_gaussians=True):
        self.species = list(species)
        self.geometry, self.weighting, self.normalization = geometry, weighting, normalization
        self.grid = dict(GRIDS[geometry] if grid is None else grid)
        self.scale, self.threshold, self.sharpness = scale, threshold, sharpness
        self.local, self.normalize_gaussians = local, normalize_gaussians
        self.r_cut = r_cut
        if geometry != "atomic_number":
            if not r_cut > 0:
                self.r_cut = self.grid["max"]
            if weighting == "exp" and scale > 0:
                c = 0.5 if geometry in ("angle", "cosine") else 1.0
                self.r_cut = max(self.r_cut, -math.log(threshold) * c / scale)

    def pair_weight(self, r):
        if self.weighting == "exp":
            w = math.exp(-self.scale * r)
            return 0.0 if w < self.threshold else w
        if self.weighting == "inverse_square":
            return 0.0 if r > self.r_cut else 1.0 / max(r * r, 1e-30)
        if self.weighting == "smooth_cutoff":
            return 0.0 if r > self.r_cut else smooth_cutoff(r / self.r_cut, self.sharpness)
        return 1.0

    def triplet_weight(self, r_ij, r_ik, r_jk):
        if self.weighting == "exp":
            w = math.exp(-self.scale * (r_ij + r_ik + r_jk))
            return 0.0 if w < self.threshold else w
        if self.weighting == "inverse_square":
            # The later neighbour entry, the farther one in the sorted row.
            r = max(r_ij, r_ik)
            return 0.0 if r > self.r_cut else 1.0 / max(r * r, 1e-30)
        if self.weighting == "smooth_cutoff":
            if r_ij > self.r_cut or r_ik > self.r_cut:
                return 0.0
            return smooth_cutoff(r_ij / self.r_cut, self.sharpness) * smooth_cutoff(r_ik / self.r_cut, self.sharpness)
        return 1.0

    def angle_value(self, cosine):
        return cosine if self.geometry == "cosine" else math.degrees(math.acos(cosine))


def histogram(settings, blocks, contributions):
    """Bin means of unit-area Gaussians (or unit-height ones) over the grid,
    from the normal distribution function at the bin edges."""
    g = settings.grid
    n, sigma = g["n"], g["sigma"]
    delta = (g["max"] - g["min"]) / (n - 1)
    edges = g["min"] - delta / 2 + delta * np.arange(n + 1)
    out = np.zeros((blocks, n))
    for block, value, weight in contributions:
        if weight == 0:
            continue
        mass = np.diff(ndtr((edges - value) / sigma)) / delta
        if not settings.normalize_gaussians:
            mass *= sigma * math.sqrt(2 * math.pi)
        out[block] += weight * mass
    return out


def pair_index(a, c, count):
    a, c = min(a, c), max(a, c)
    return a * count + c - a * (a + 1) // 2


def mbtr_reference(structures, s):
    """Rows per structure (global) or per atom (local)."""
    S = len(s.species)
    P = S * (S + 1) // 2
    rows = []
    for numbers, positions, cell, periodic in structures:
        types = [s.species.index(z) if z in s.species else -1 for z in numbers]
        count = len(numbers)
        entries = neighbor_entries(positions, cell, periodic, s.r_cut) if s.geometry != "atomic_number" else None
        per_atom = []  # (centre, block, value, weight) before the blocks are known per level
        for i in range(count):
            contributions = []
            if s.geometry == "atomic_number":
                if types[i] >= 0:
                    contributions.append((types[i], float(numbers[i]), 1.0))
            elif s.geometry in ("distance", "inverse_distance"):
                for j, v in entries[i]:
                    r = np.linalg.norm(v)
                    if types[j] < 0 or r <= 1e-12:
                        continue
                    value = r if s.geometry == "distance" else 1.0 / r
                    w = s.pair_weight(r)
                    if s.local:
                        contributions.append((types[j] + 1, value, w))
                    elif types[i] >= 0:
                        # Each unordered pair is seen from both atoms.
                        contributions.append((pair_index(types[i], types[j], S), value, 0.5 * w))
            else:
                listed = [(types[j], v, np.linalg.norm(v)) for j, v in entries[i]]
                listed = [e for e in listed if e[0] >= 0 and e[2] > 1e-12]
                for (t_j, v_j, r_ij), (t_k, v_k, r_ik) in itertools.combinations(listed, 2):
                    r_jk = np.linalg.norm(v_j - v_k)
                    w = s.triplet_weight(r_ij, r_ik, r_jk)
                    value_i = s.angle_value(vertex_cosine(r_ij, r_ik, r_jk))
                    if not s.local:
                        if types[i] >= 0:
                            contributions.append((types[i] * P + pair_index(t_j, t_k, S), value_i, w))
                        continue
                    contributions.append((pair_index(t_j + 1, t_k + 1, S + 1), value_i, w))
                    region_b = (S + 1) * (S + 2) // 2
                    cos_j = vertex_cosine(r_ij, r_jk, r_ik)
                    if cos_j is not None:
                        contributions.append((region_b + t_j * (S + 1) + t_k + 1, s.angle_value(cos_j), w))
                    cos_k = vertex_cosine(r_ik, r_jk, r_ij)
                    if cos_k is not None:
                        contributions.append((region_b + t_k * (S + 1) + t_j + 1, s.angle_value(cos_k), w))
            per_atom.append(contributions)

        if s.geometry == "atomic_number":
            blocks = S
        elif s.geometry in ("distance", "inverse_distance"):
            blocks = S + 1 if s.local else P
        else:
            blocks = (S + 1) * (S + 2) // 2 + S * (S + 1) if s.local else S * P
        if s.local:
            structure_rows = [histogram(s, blocks, c).ravel() for c in per_atom]
        else:
            h = histogram(s, blocks, [c for atom in per_atom for c in atom])
            if s.normalization == "valle_oganov" and s.geometry != "atomic_number" and S <= 64:
                volume = abs(np.linalg.det(cell)) if cell is not None else 0.0
                counts = [types.count(t) for t in range(S)]
                for a in range(S):
                    for c in range(a, S):
                        if s.geometry in ("distance", "inverse_distance"):
                            N = 0.5 * counts[a] ** 2 if a == c else counts[a] * counts[c]
                            if N > 0:
                                h[pair_index(a, c, S)] *= volume / (4 * math.pi * N)
                        else:
                            for v in range(S):
                                N = counts[a] * counts[v] * counts[c]
                                if N > 0:
                                    h[v * P + pair_index(a, c, S)] *= volume / N
            structure_rows = [h.ravel()]
        for row in structure_rows:
            if s.normalization == "l2" and np.linalg.norm(row) > 0:
                row /= np.linalg.norm(row)
            elif s.normalization == "n_atoms" and count >= 1:
                row /= count
            rows.append(row)
    return np.array(rows)


def nested_config(s):
    return {
        "species": s.species,
        "geometry": {"function": s.geometry},
        "grid": dict(s.grid),
        "weighting": {"function": s.weighting, "scale": s.scale, "threshold": s.threshold, "r_cut": s.r_cut,
                      "sharpness": s.sharpness},
        "normalization": s.normalization,
        "normalize_gaussians": s.normalize_gaussians,
    }


def flat_config(s):
    g = s.grid
    return {"_cuda_payload": {"mbtr_config": {
        "species": s.species, "geometry": GEOMETRIES.index(s.geometry), "weighting": WEIGHTINGS.index(s.weighting),
        "normalization": NORMALIZATIONS.index(s.normalization), "grid_min": g["min"], "grid_max": g["max"],
        "grid_sigma": g["sigma"], "grid_n": g["n"], "normalize_gaussians": s.normalize_gaussians, "scale": s.scale,
        "threshold": s.threshold, "r_cut": s.r_cut, "sharpness": s.sharpness, "local": s.local}}}


CELL = np.array([[4.0, 0.0, 0.0], [0.6, 3.7, 0.0], [-0.3, 0.4, 4.2]])


def structures():
    rng = np.random.default_rng(3)
    return [
        # 26 is not listed: no block of its own, yet it counts in n_atoms.
        ([8, 1, 1, 6, 26, 1], rng.uniform(0.0, 2.6, (6, 3)), np.diag([6.0, 7.0, 8.0]), False),
        ([14, 8, 8, 1], rng.uniform(-2.0, 6.0, (4, 3)), CELL, True),
        ([1], [[0.0, 0.0, 0.0]], None, False),
    ]


def batch_of(structures_list):
    return make_batch(structures_list)


SPECIES = [1, 8, 6, 14]


@pytest.mark.parametrize("local", [False, True], ids=["MBTR", "LMBTR"])
@pytest.mark.parametrize("weighting", WEIGHTINGS)
@pytest.mark.parametrize("geometry", GEOMETRIES)
def test_every_geometry_and_weighting_at_both_levels(module, geometry, weighting, local):
    scale = 1.0 if geometry in ("angle", "cosine") else 2.0
    s = Settings(SPECIES, geometry, weighting, scale=scale, r_cut=3.2, sharpness=3.0, local=local)
    name = "LMBTR" if local else "MBTR"
    out = compute(module, name, batch_of(structures()), nested_config(s))
    expected = mbtr_reference(structures(), s)
    assert out["level"] == ("atom" if local else "structure")
    assert out["values"].shape == expected.shape
    assert np.abs(expected).max() > 1e-3
    np.testing.assert_allclose(out["values"], expected, rtol=1e-9, atol=1e-12)
    if local:
        assert list(out) == ["values", "level", "row_offsets", "labels", "metadata"]
        np.testing.assert_array_equal(out["row_offsets"], [0, 6, 10, 11])
    else:
        assert list(out) == ["values", "level", "labels", "metadata"]
    assert out["labels"][-1] == f"{name}:{expected.shape[1] - 1}"


@pytest.mark.parametrize("normalization", NORMALIZATIONS)
@pytest.mark.parametrize("geometry, local", [("atomic_number", False), ("distance", False), ("angle", False),
                                             ("distance", True), ("cosine", True)])
def test_normalizations_and_flat_form(module, geometry, local, normalization):
    s = Settings(SPECIES, geometry, "smooth_cutoff", normalization=normalization, r_cut=3.0, local=local,
                 normalize_gaussians=False)
    expected = mbtr_reference(structures(), s)
    # The flat payload wins over the name's own keys, whatever the name.
    for name in ("MBTR", "LMBTR", "ValleOganov"):
        config = dict(flat_config(s), species=[99], function="angle", geometry={"function": "nope"})
        out = compute(module, name, batch_of(structures()), config)
        assert out["level"] == ("atom" if local else "structure")
        np.testing.assert_allclose(out["values"], expected, rtol=1e-9, atol=1e-11)


def test_valle_oganov_form(module):
    # Distances (any function but "angle"): inverse-square weighting, grid [0, r_cut].
    for function in (None, "distance", "whatever"):
        config = {"species": [1, 8, 14], "n": 40, "sigma": 0.2, "r_cut": 3.5}
        if function is not None:
            config["function"] = function
        s = Settings([1, 8, 14], "distance", "inverse_square", normalization="valle_oganov", r_cut=3.5,
                     grid=dict(min=0.0, max=3.5, n=40, sigma=0.2))
        out = compute(module, "ValleOganov", batch_of(structures()), config)
        assert out["level"] == "structure"
        np.testing.assert_allclose(out["values"], mbtr_reference(structures(), s), rtol=1e-9, atol=1e-11)
    # Angles: smooth cutoff of sharpness 2, grid [0, 180]; an unknown
    # normalisation name means valle_oganov here, and nothing in the nested form.
    s = Settings([1, 8, 14], "angle", "smooth_cutoff", normalization="valle_oganov", r_cut=3.0,
                 grid=dict(min=0.0, max=180.0, n=50, sigma=0.1))
    config = {"species": [1, 8, 14], "function": "angle", "r_cut": 3.0, "normalization": "volume"}
    out = compute(module, "ValleOganov", batch_of(structures()), config)
    np.testing.assert_allclose(out["values"], mbtr_reference(structures(), s), rtol=1e-9, atol=1e-11)
    s.normalization = "none"
    nested = dict(nested_config(s), normalization="volume")
    np.testing.assert_allclose(compute(module, "MBTR", batch_of(structures()), nested)["values"],
                               mbtr_reference(structures(), s), rtol=1e-9, atol=1e-11)
    for normalization in ("none", "l2", "n_atoms"):
        s.normalization = normalization
        out = compute(module, "ValleOganov", batch_of(structures()), dict(config, normalization=normalization))
        np.testing.assert_allclose(out["values"], mbtr_reference(structures(), s), rtol=1e-9, atol=1e-11)


def test_defaults_and_none_keys(module):
    # Nested defaults: distance, grid [0, 6] of 50 points, sigma 0.1, unity
    # weighting with the cutoff falling back to grid max; None means default.
    s = Settings([1, 8], "distance", "unity", grid=dict(min=0.0, max=6.0, n=50, sigma=0.1), r_cut=0.0)
    expected = mbtr_reference(structures(), s)
    configs = [{"species": [1, 8]},
               {"species": [1, 8], "geometry": None, "grid": None, "weighting": None, "normalization": None,
                "normalize_gaussians": None, "_cuda_payload": None},
               {"species": [1, 8], "grid": {"min": None, "n": None}, "weighting": {"function": None, "r_cut": None},
                "_cuda_payload": {"mbtr_config": None}},
               {"species": [1, 8], "_cuda_payload": {"mbtr_config": {}}},
               {"_cuda_payload": {"mbtr_config": {"species": [1, 8], "grid_n": None, "local": None}}}]
    for config in configs:
        np.testing.assert_allclose(compute(module, "MBTR", batch_of(structures()), config)["values"], expected,
                                   rtol=1e-9, atol=1e-11)
    # The nested grid size is a number truncated toward zero.
    out = compute(module, "MBTR", batch_of(structures()), {"species": [1, 8], "grid": {"n": 50.9}})
    np.testing.assert_allclose(out["values"], expected, rtol=1e-9, atol=1e-11)


def test_flat_local_flag_overrides_the_name(module):
    payload = {"species": [1, 8], "geometry": 1, "local": True}
    out = compute(module, "MBTR", batch_of(structures()), {"_cuda_payload": {"mbtr_config": payload}})
    assert out["level"] == "atom" and out["values"].shape == (11, 150)
    payload["local"] = False
    out = compute(module, "LMBTR", batch_of(structures()), {"_cuda_payload": {"mbtr_config": payload}})
    assert out["level"] == "structure" and out["values"].shape == (3, 150)


@pytest.mark.parametrize("geometry, global_count, local_count", [
    ("atomic_number", 150, 150), ("distance", 150, 150), ("inverse_distance", 150, 150), ("angle", 300, 600),
    ("cosine", 300, 600)])
def test_feature_counts(module, geometry, global_count, local_count):
    species = [1, 8, 6] if geometry == "atomic_number" else [1, 8]
    config = {"species": species, "geometry": {"function": geometry}, "weighting": {"r_cut": 2.0}}
    batch = batch_of(structures())
    assert compute(module, "MBTR", batch, config)["values"].shape == (3, global_count)
    assert compute(module, "LMBTR", batch, config)["values"].shape == (11, local_count)


def test_exp_weighting_extends_the_cutoff(module):
    # No r_cut: the cutoff becomes max(grid max, -ln(0.001) / 0.5) = 13.8155...
    # for distances, so a pair 10 apart is binned (1/r = 0.1 on the grid).
    pair = [([1, 1], [[0, 0, 0], [10.0, 0, 0]], None, False)]
    grid = dict(min=0.0, max=1.0, n=21, sigma=0.02)
    config = {"species": [1], "geometry": {"function": "inverse_distance"}, "grid": grid,
              "weighting": {"function": "exp"}}
    out = compute(module, "MBTR", batch_of(pair), config)["values"]
    s = Settings([1], "inverse_distance", "exp", grid=grid, r_cut=0.0)
    assert s.r_cut == pytest.approx(13.815510557964274, rel=1e-15)
    np.testing.assert_allclose(out, mbtr_reference(pair, s), rtol=1e-9, atol=1e-12)
    assert out.max() > 0.1


def test_unset_cutoff_falls_back_to_grid_max(module):
    # Intended: with unity weighting the graph stops at grid max,
    # although the weighting would keep farther pairs.
    grid = dict(min=0.0, max=1.0, n=21, sigma=0.02)
    pair = [([1, 1], [[0, 0, 0], [2.0, 0, 0]], None, False)]
    config = {"species": [1], "geometry": {"function": "inverse_distance"}, "grid": grid}
    np.testing.assert_array_equal(compute(module, "MBTR", batch_of(pair), config)["values"], np.zeros((1, 21)))
    config["weighting"] = {"r_cut": 2.5}  # 1/r = 0.5 then lands on the grid
    assert compute(module, "MBTR", batch_of(pair), config)["values"].max() > 1.0
    # A distance just past grid max would still reach the last bin.
    pair = [([1, 1], [[0, 0, 0], [6.05, 0, 0]], None, False)]
    out = compute(module, "MBTR", batch_of(pair), {"species": [1]})["values"]
    np.testing.assert_array_equal(out, np.zeros((1, 50)))
    wide = compute(module, "MBTR", batch_of(pair), {"species": [1], "weighting": {"r_cut": 7.0}})["values"]
    assert wide[0, -1] > 0.1


def test_coincident_neighbours_give_no_vertex_value(module):
    # Atoms 1 and 2 coincide: the angle at either of them is 0/0 and is
    # skipped; every other value is binned.
    positions = [[0, 0, 0], [1.2, 0, 0], [1.2, 0, 0], [0, 1.5, 0]]
    for geometry in ("angle", "cosine"):
        s = Settings([1, 8], geometry, "unity", r_cut=3.0, local=True)
        structure = [([8, 1, 1, 8], positions, None, False)]
        out = compute(module, "LMBTR", batch_of(structure), nested_config(s))["values"]
        assert np.all(np.isfinite(out))
        np.testing.assert_allclose(out, mbtr_reference(structure, s), rtol=1e-9, atol=1e-11)
        # Global rows only bin the angle at the centre, always defined.
        s.local = False
        out = compute(module, "MBTR", batch_of(structure), nested_config(s))["values"]
        np.testing.assert_allclose(out, mbtr_reference(structure, s), rtol=1e-9, atol=1e-11)


def test_valle_oganov_normalization_stops_above_64_species(module):
    structure = [([1, 8, 8], [[0, 0, 0], [1.0, 0, 0], [0, 1.3, 0]], 5.0 * np.eye(3), True)]
    base = {"n": 30, "r_cut": 3.0}
    for count in (64, 65):
        species = [1, 8] + list(range(20, 20 + count - 2))
        scaled = compute(module, "ValleOganov", batch_of(structure), dict(base, species=species))["values"]
        plain = compute(module, "ValleOganov", batch_of(structure),
                        dict(base, species=species, normalization="none"))["values"]
        if count == 64:
            s = Settings(species, "distance", "inverse_square", normalization="valle_oganov", r_cut=3.0,
                         grid=dict(min=0.0, max=3.0, n=30, sigma=0.1))
            np.testing.assert_allclose(scaled, mbtr_reference(structure, s), rtol=1e-9, atol=1e-11)
            assert not np.allclose(scaled, plain)
        else:
            np.testing.assert_array_equal(scaled, plain)


def test_rotation_translation_and_permutation_invariance(module):
    config = nested_config(Settings(SPECIES, "angle", "smooth_cutoff", r_cut=3.2))
    local_config = nested_config(Settings(SPECIES, "distance", "exp", scale=2.0, r_cut=3.2))
    original = structures()[:2]
    q = rotation(9)
    moved = [(z, np.asarray(r) @ q.T + [1.5, -3.0, 0.2], c @ q.T, p) for z, r, c, p in original]
    order = [4, 2, 0, 5, 1, 3]
    z0, r0, c0, p0 = original[0]
    permuted = [([z0[k] for k in order], np.asarray(r0)[order], c0, p0), original[1]]
    for name, cfg in (("MBTR", config), ("LMBTR", local_config), ("LMBTR", config)):
        reference = compute(module, name, batch_of(original), cfg)["values"]
        np.testing.assert_allclose(compute(module, name, batch_of(moved), cfg)["values"], reference,
                                   rtol=1e-8, atol=1e-10)
        got = compute(module, name, batch_of(permuted), cfg)["values"]
        if name == "MBTR":
            np.testing.assert_allclose(got, reference, rtol=1e-9, atol=1e-11)
        else:
            np.testing.assert_allclose(got, reference[order + [6, 7, 8, 9]], rtol=1e-9, atol=1e-11)


@pytest.mark.parametrize("geometry", ["distance", "angle"])
def test_supercell_mass_and_rows_are_consistent(module, geometry):
    z, r, cell, _ = structures()[1]
    big = supercell(z, r, cell, (2, 1, 2))
    # Grids wide enough to hold every Gaussian whole.
    grid = dict(min=-2.0, max=6.0, n=41, sigma=0.15) if geometry == "distance" else dict(min=-60.0, max=240.0,
                                                                                           n=61, sigma=6.0)
    s = Settings(SPECIES, geometry, "unity", r_cut=3.2, grid=grid)
    small_batch = batch_of([(z, r, cell, True)])
    big_batch = batch_of([(big[0], big[1], big[2], True)])
    small = compute(module, "MBTR", small_batch, nested_config(s))["values"]
    large = compute(module, "MBTR", big_batch, nested_config(s))["values"]
    # Extensive histogram: four copies of every pair or triplet.
    np.testing.assert_allclose(large, 4 * small, rtol=1e-9, atol=1e-10)
    s.normalization = "n_atoms"
    np.testing.assert_allclose(compute(module, "MBTR", big_batch, nested_config(s))["values"],
                               compute(module, "MBTR", small_batch, nested_config(s))["values"], rtol=1e-9, atol=1e-11)
    # Mass conservation: with the whole Gaussians on the grid, the histogram
    # integrates to the number of pairs (or triplets) across the boundaries.
    delta = (s.grid["max"] - s.grid["min"]) / (s.grid["n"] - 1)
    entries = neighbor_entries(r, cell, True, 3.2)
    if geometry == "distance":
        expected_mass = 0.5 * sum(len(e) for e in entries)
    else:
        expected_mass = sum(len(e) * (len(e) - 1) / 2 for e in entries)
    assert expected_mass > 10
    assert small.sum() * delta == pytest.approx(expected_mass, rel=1e-9)
    # Local rows of the supercell repeat the rows of the cell.
    s.normalization = "none"
    small_local = compute(module, "LMBTR", small_batch, nested_config(s))["values"]
    np.testing.assert_allclose(compute(module, "LMBTR", big_batch, nested_config(s))["values"],
                               np.tile(small_local, (4, 1)), rtol=1e-9, atol=1e-10)


def test_empty_batches(module):
    empty_structures = batch_of([([], [], None, False), ([], [], 3 * np.eye(3), True)])
    for geometry in GEOMETRIES:
        config = {"species": [1, 8], "geometry": {"function": geometry}, "weighting": {"r_cut": 2.0},
                  "normalization": "l2"}
        out = compute(module, "MBTR", empty_structures, config)
        F = out["values"].shape[1]
        np.testing.assert_array_equal(out["values"], np.zeros((2, F)))
        out = compute(module, "LMBTR", empty_structures, config)
        assert out["values"].shape[0] == 0
        np.testing.assert_array_equal(out["row_offsets"], [0, 0, 0])
        for name in ("MBTR", "LMBTR", "ValleOganov"):
            assert compute(module, name, batch_of([]), config)["values"].shape[0] == 0


GRID_MESSAGE = "MBTR grid needs n >= 2, max > min and sigma > 0"
SHARPNESS_MESSAGE = "MBTR smooth_cutoff sharpness must be positive"
CODE_MESSAGE = "unsupported MBTR geometry, weighting or normalization code"
NAN = float("nan")


def flat(**keys):
    return {"_cuda_payload": {"mbtr_config": dict({"species": [1, 8]}, **keys)}}


FAILURES = [
    ("MBTR", {"grid": {"n": 1}}, ValueError, GRID_MESSAGE),
    ("MBTR", {"grid": {"n": 1.99}}, ValueError, GRID_MESSAGE),
    ("MBTR", {"grid": {"n": NAN}}, ValueError, GRID_MESSAGE),
    ("MBTR", {"grid": {"min": 2.0, "max": 2.0}}, ValueError, GRID_MESSAGE),
    ("MBTR", {"grid": {"min": 3.0, "max": 2.0}}, ValueError, GRID_MESSAGE),
    ("MBTR", {"grid": {"sigma": 0.0}}, ValueError, GRID_MESSAGE),
    ("MBTR", {"grid": {"sigma": -0.1}}, ValueError, GRID_MESSAGE),
    ("MBTR", {"grid": {"sigma": NAN}}, ValueError, GRID_MESSAGE),
    ("MBTR", {"grid": {"min": NAN}}, ValueError, GRID_MESSAGE),
    ("MBTR", {"grid": {"max": float("inf")}, "weighting": {"r_cut": 2.0}}, ValueError, GRID_MESSAGE),
    ("MBTR", {"geometry": {"function": "atomic_number"}, "grid": {"n": 0}}, ValueError, GRID_MESSAGE),
    ("LMBTR", flat(grid_n=-3), ValueError, GRID_MESSAGE),
    ("LMBTR", flat(grid_sigma=0.0), ValueError, GRID_MESSAGE),
    ("ValleOganov", {"n": 1}, ValueError, GRID_MESSAGE),
    ("ValleOganov", {"r_cut": -2.0}, ValueError, GRID_MESSAGE),  # grid [0, r_cut]
    ("ValleOganov", {"sigma": NAN}, ValueError, GRID_MESSAGE),
    ("MBTR", {"weighting": {"function": "smooth_cutoff", "sharpness": 0.0}}, ValueError, SHARPNESS_MESSAGE),
    ("MBTR", {"weighting": {"function": "smooth_cutoff", "sharpness": -1.0}}, ValueError, SHARPNESS_MESSAGE),
    ("MBTR", {"weighting": {"function": "smooth_cutoff", "sharpness": NAN}}, ValueError, SHARPNESS_MESSAGE),
    ("MBTR", flat(weighting=3, sharpness=0.0), ValueError, SHARPNESS_MESSAGE),
    ("MBTR", flat(geometry=5), ValueError, CODE_MESSAGE),
    ("MBTR", flat(geometry=-1), ValueError, CODE_MESSAGE),
    ("MBTR", flat(weighting=4), ValueError, CODE_MESSAGE),
    ("MBTR", flat(normalization=4), ValueError, CODE_MESSAGE),
    ("MBTR", flat(normalization=-1, grid_n=1), ValueError, CODE_MESSAGE),
    ("MBTR", {"geometry": {"function": "volume"}}, ValueError, "unsupported CUDA MBTR geometry"),
    ("MBTR", {"geometry": {"function": "volume"}, "weighting": {"function": "x"}}, ValueError,
     "unsupported CUDA MBTR geometry"),
    ("LMBTR", {"weighting": {"function": "gaussian"}}, ValueError, "unsupported CUDA MBTR weighting"),
    ("MBTR", {"_cuda_payload": 5}, ValueError, "_cuda_payload must be an object"),
    ("MBTR", {"_cuda_payload": {"mbtr_config": 5}}, ValueError, "_cuda_payload.mbtr_config must be an object"),
    # Payloads given as key/value pairs are converted to dictionaries.
    ("MBTR", {"_cuda_payload": [("mbtr_config", [("species", [1]), ("grid_n", 1)])]}, ValueError, GRID_MESSAGE),
    ("MBTR", {"species": []}, ValueError, "MBTR species must not be empty"),
    ("LMBTR", {"species": None}, ValueError, "LMBTR species must not be empty"),
    ("ValleOganov", {"species": []}, ValueError, "ValleOganov species must not be empty"),
    ("MBTR", dict(flat(species=[]), species=[1, 8]), ValueError, "MBTR species must not be empty"),
    ("MBTR", {"grid": {"n": 1e10}}, MemoryError, "CUDA descriptor size exceeds int32 capacity"),
    # Refused before any buffer or label: more columns than the limit.
    ("MBTR", {"grid": {"n": 1e8}}, MemoryError,
     "MBTR CUDA feature count 300000000 exceeds the limit of 16777216 columns"),
    # Gaussians of unit height sigma sqrt(2 pi) beyond the doubles.
    ("LMBTR", {"geometry": {"function": "inverse_distance"}, "grid": {"sigma": 1.7e308},
               "normalize_gaussians": False}, ValueError, GRID_MESSAGE),
    ("MBTR", {"weighting": {"function": "exp", "scale": -200.0, "r_cut": 3.0}}, ValueError,
     "MBTR exp weighting needs a finite scale and threshold that keep the weights finite"),
    ("MBTR", {"weighting": {"function": "exp", "scale": NAN}}, ValueError,
     "MBTR exp weighting needs a finite scale and threshold that keep the weights finite"),
    # Angles from a flat payload without r_cut take the grid maximum, 180,
    # as their cutoff: far too many neighbours for the angle terms.
    ("LMBTR", flat(geometry=3, grid_min=0.0, grid_max=180.0, grid_n=20), ValueError,
     "MBTR angle terms allow at most 4096 neighbours of one atom within the cutoff"),
    ("MBTR", {"weighting": {"r_cut": NAN}, "grid": {"max": -1.0, "min": -2.0}}, ValueError,
     "CUDA VELK graph cutoff must be positive"),
]


def test_angle_terms_refuse_a_dense_graph(module):
    # The density estimate lets this one through (about 6100 neighbours on
    # average in a cubic cell of 3 A at r_cut 27, below twice the bound); the
    # graph's own largest count then refuses. Within the bound, angles compute.
    cell = make_batch([([1, 8], [[0, 0, 0], [1.0, 1.0, 1.0]], np.eye(3) * 3.0, True)])
    config = {"species": [1, 8], "geometry": {"function": "angle"}, "grid": {"min": 0.0, "max": 180.0},
              "weighting": {"function": "smooth_cutoff", "r_cut": 27.0}}
    with pytest.raises(ValueError, match="^MBTR angle terms allow at most 4096 neighbours of one atom within the "
                                         "cutoff; an atom has [0-9]+$"):
        compute(module, "MBTR", cell, config)
    config["weighting"]["r_cut"] = 4.0
    assert np.all(np.isfinite(compute(module, "MBTR", cell, config)["values"]))


def test_valle_oganov_refuses_a_cell_of_infinite_volume(module):
    # A free structure's cell is used as stored; finite entries whose
    # determinant overflows would give inf and NaN features.
    batch = make_batch([([8, 1, 1], [[0, 0, 0], [0.96, 0, 0], [-0.24, 0.93, 0]], np.eye(3) * 1e200, False)])
    with pytest.raises(ValueError, match="^valle_oganov normalization needs cells of finite volume$"):
        compute(module, "ValleOganov", batch, {"species": [1, 8]})
    # A zero cell keeps its meaning: V = 0 zeroes the scaled blocks.
    batch = make_batch([([8, 1, 1], [[0, 0, 0], [0.96, 0, 0], [-0.24, 0.93, 0]], None, False)])
    np.testing.assert_array_equal(compute(module, "ValleOganov", batch, {"species": [1, 8]})["values"], 0.0)


@pytest.mark.parametrize("name, config, error, message", FAILURES)
def test_failures(module, standin, name, config, error, message):
    config = dict(config)
    if "species" not in config and "_cuda_payload" not in config:
        config["species"] = [1, 8]
    batch = batch_of(structures())
    live = standin.cudahost_live_allocation_count()
    backend = module.CudaBackend(name, config)
    try:
        standin.cudahost_reset_hooks()
        with pytest.raises(error, match=re.escape(message)):
            backend.compute(batch)
        if "VELK" not in message:  # the graph builder refuses its cutoff later on
            # Refused before any device work of the descriptor.
            assert standin.cudahost_call_count(b"launch") == 0
            assert standin.cudahost_call_count(b"cudaMemsetAsync") == 0
    finally:
        backend.close()
    assert standin.cudahost_live_allocation_count() == live
