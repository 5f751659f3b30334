"""Our descriptors side by side with the CPU libraries a descriptor user would
otherwise pick: featomic (SphericalExpansion, SoapPowerSpectrum), dscribe
(SOAP, ACSF, MBTR k2, ValleOganov, Coulomb/Sine/Ewald matrices) and vesin (NeighborList).

Every peer is optional (pip install -r bench/requirements-peers.txt; featomic
and dscribe also need ase); the cases of a missing one are skipped. Each case
times our module (host device) and the peer interleaved, ours, peer, ours,
peer, ..., after one warm-up call each, and prints both medians and the
ratio ours / peer (above 1: we are slower); a side whose warm-up call takes
over 10 s is timed at most 3 times. Ratios within one run are what counts on
a shared machine; absolute times drift with the load.

Workloads: a periodic diamond-like Si/Ge cell (Si0.5Ge0.5 lattice constant,
random composition, 0.08 A thermal jitter) and small H/C/N/O molecules
(saturated chains of up to six heavy atoms with tetrahedral hydrogens,
aromatic rings and a few small planar or linear molecules; 2 to 20 atoms),
plus, for NeighborList and the Sine/Ewald matrices, 1,000 small strained
Si/Ge cells of 2 to 16 atoms and one 10,000-atom cell (NeighborList also on
the 1,000-atom cell), and, for ValleOganov and MBTR k2 (structure rows),
100,000 water molecules, each in a periodic 8 A box (ValleOganov normalises
by the cell volume). Cutoff 5 A, 9 radial
and 7 angular channels (max_radial 8 / n_max 9, max_angular 6 / l_max 6),
Gaussian width 0.3. ACSF takes 9 G2 and 7 G4 functions; MBTR k2 bins
distances on 100 points over [0, 5] A with inverse-square weights cut at 5 A
and l2 normalisation; ValleOganov k2 uses the same grid (its weighting and
normalisation are its own); the matrices are sorted_l2, Coulomb on the
molecules, Sine and Ewald on the small cells. --quick shrinks every workload
(216-atom cell, 100 molecules, 1,000-atom cell, 100 small cells, 1,000 water
molecules).

Where the two results have the same content, the peer's columns are brought
into our order and the largest deviation is printed, relative to the largest
peer value: a check that both sides were configured alike, not a test.

The scaling table times fourteen of our names (those of scaling_rows: SOAP,
ACSF, MBTR, LMBTR, ValleOganov, EAD, SortedDistances,
SphericalExpansionByPair, AtomicComposition, LodeSphericalExpansion (cells
only), CoulombMatrix (molecules only), SphericalExpansion, SoapPowerSpectrum
and NeighborList) on 250 / 1,000 / 4,000-atom cells and 10 / 100 / 1,000
molecules (--quick: 54 / 216 / 864 atoms, 10 / 30 / 100 molecules) and fits
the exponent of time against size (log-log slope).

    .venv/bin/python bench/peers_bench.py [--quick] [--repeats N] [--cases A,B] [--json PATH]

--cases keeps the cases whose key contains one of the comma-separated
strings (case-sensitive; keys look like "SOAP/cell", "NeighborList/small
cells", "scaling/ACSF"; "scaling" selects the whole scaling table). --json writes
the medians in seconds (cases and scaling table) to PATH.
"""

import argparse
import gc
import importlib
import importlib.metadata
import json
import math
import os
import statistics
import sys
import time
import warnings

import numpy as np

from common import Batch
from common import molecules as water_molecules
from orbelix import _cuda

CUTOFF = 5.0
MAX_RADIAL = 8  # 9 radial channels
MAX_ANGULAR = 6  # 7 angular channels
WIDTH = 0.3
SIGE_SPECIES = [14, 32]
MOLECULE_SPECIES = [1, 6, 7, 8]
WATER_SPECIES = [1, 8]
WATER_BOX = 8.0  # angstrom: ValleOganov normalises by the cell volume


# --------------------------------------------------------------- workloads

SIGE_A = 5.54  # angstrom; Vegard's law between Si (5.431) and Ge (5.658)
CONVENTIONAL = (np.eye(3), np.array([[0, 0, 0], [0, 0.5, 0.5], [0.5, 0, 0.5], [0.5, 0.5, 0],
                                     [0.25, 0.25, 0.25], [0.25, 0.75, 0.75], [0.75, 0.25, 0.75],
                                     [0.75, 0.75, 0.25]]))
PRIMITIVE = (0.5 * np.array([[0.0, 1, 1], [1, 0, 1], [1, 1, 0]]), np.array([[0.0, 0, 0], [0.25, 0.25, 0.25]]))


def diamond_repeats(atoms):
    """(cell form, repeats) of a diamond supercell of exactly `atoms` atoms,
    the most compact one (smallest ratio of longest to shortest edge)."""
    best = None
    for form in (CONVENTIONAL, PRIMITIVE):
        basis = len(form[1])
        if atoms % basis:
            continue
        cells = atoms // basis
        edge = np.linalg.norm(form[0][0])
        for n1 in range(1, cells + 1):
            if cells % n1:
                continue
            for n2 in range(1, cells // n1 + 1):
                if (cells // n1) % n2:
                    continue
                n3 = cells // n1 // n2
                aspect = max(n1, n2, n3) / min(n1, n2, n3)
                if best is None or aspect < best[0] - 1e-9:
                    best = (aspect, form, (n1, n2, n3))
    if best is None:
        raise ValueError(f"no diamond supercell has {atoms} atoms")
    return best[1], best[2]


def sige_cell(atoms, rng, strain=0.0, jitter=0.08):
    """One periodic Si/Ge diamond-like cell of exactly `atoms` atoms."""
    (vectors, basis), repeats = diamond_repeats(atoms)
    grid = np.array([(i, j, k) for i in range(repeats[0]) for j in range(repeats[1]) for k in range(repeats[2])])
    fractional = (grid[:, None, :] + basis[None, :, :]).reshape(-1, 3) / np.array(repeats)
    cell = SIGE_A * vectors * np.array(repeats)[:, None]
    if strain:
        e = rng.uniform(-strain, strain, (3, 3))
        cell = cell @ (np.eye(3) + 0.5 * (e + e.T))
    positions = fractional @ cell + rng.normal(0.0, jitter, (atoms, 3))
    numbers = rng.permutation(np.resize(SIGE_SPECIES, atoms))
    return numbers, positions, cell, True


def small_cells(count, rng):
    """Small strained Si/Ge cells: 2-, 4-, 8- and 16-atom diamond supercells."""
    return [sige_cell(int(rng.choice([2, 4, 8, 16])), rng, strain=0.02) for _ in range(count)]


TETRAHEDRAL = np.array([[1, 1, 1], [1, -1, -1], [-1, 1, -1], [-1, -1, 1]]) / math.sqrt(3.0)
BOND = {(6, 6): 1.53, (6, 7): 1.47, (6, 8): 1.43, (7, 7): 1.45, (7, 8): 1.41}
X_H = {6: 1.09, 7: 1.01, 8: 0.96}
VALENCE = {6: 4, 7: 3, 8: 2}


def perpendicular(u):
    e = np.cross(u, [1.0, 0, 0] if abs(u[0]) < 0.9 else [0, 1.0, 0])
    return e / np.linalg.norm(e)


def hydrogen_directions(bonds):
    """Free tetrahedral directions around an sp3 atom with the given bond
    directions (unit vectors towards its heavy neighbours)."""
    if not bonds:
        return list(TETRAHEDRAL)
    if len(bonds) == 1:
        u = bonds[0]
        e1 = perpendicular(u)
        e2 = np.cross(u, e1)
        return [-u / 3 + math.sqrt(8) / 3 * (math.cos(p) * e1 + math.sin(p) * e2)
                for p in (0, 2 * math.pi / 3, 4 * math.pi / 3)]
    bisector = -(bonds[0] + bonds[1])
    bisector /= np.linalg.norm(bisector)
    normal = np.cross(bonds[0], bonds[1])
    normal /= np.linalg.norm(normal)
    half = math.acos(-1 / 3) / 2
    return [math.cos(half) * bisector + s * math.sin(half) * normal for s in (1, -1)]


def chain_molecule(rng):
    """A saturated zig-zag chain of 1 to 6 heavy atoms (C, N, O; no O-O
    bond) with its hydrogens: methane, water, ethanol, hexane, ..."""
    heavy = []
    for _ in range(int(rng.integers(1, 7))):
        z = int(rng.choice([6, 6, 6, 7, 8]))
        while heavy and z == 8 and heavy[-1] == 8:
            z = int(rng.choice([6, 7]))
        heavy.append(z)
    angle = math.acos(-1 / 3)
    steps = [np.array([math.sin(angle / 2), s * math.cos(angle / 2), 0.0]) for s in (1, -1)]
    positions = [np.zeros(3)]
    for k in range(1, len(heavy)):
        pair = tuple(sorted(heavy[k - 1:k + 1]))
        positions.append(positions[-1] + BOND[pair] * steps[k % 2])
    numbers = list(heavy)
    atoms = list(positions)
    for k, z in enumerate(heavy):
        bonds = [(positions[q] - positions[k]) / np.linalg.norm(positions[q] - positions[k])
                 for q in (k - 1, k + 1) if 0 <= q < len(heavy)]
        for d in hydrogen_directions(bonds)[:VALENCE[z] - len(bonds)]:
            numbers.append(1)
            atoms.append(positions[k] + X_H[z] * d)
    return numbers, np.array(atoms)


def ring_molecule(nitrogens):
    """Benzene (0) or pyridine (1): planar ring, C-C 1.39 A, C-H 1.08 A."""
    numbers, atoms = [], []
    for k in range(6):
        u = np.array([math.cos(k * math.pi / 3), math.sin(k * math.pi / 3), 0.0])
        numbers.append(7 if k < nitrogens else 6)
        atoms.append(1.39 * u)
        if k >= nitrogens:
            numbers.append(1)
            atoms.append(2.47 * u)
    return numbers, np.array(atoms)


SMALL_MOLECULES = [
    ([8, 6, 8], [[-1.16, 0, 0], [0, 0, 0], [1.16, 0, 0]]),  # CO2
    ([1, 6, 7], [[-1.07, 0, 0], [0, 0, 0], [1.16, 0, 0]]),  # HCN
    ([6, 8, 1, 1], [[0, 0, 0], [1.21, 0, 0], [-0.55, 0.94, 0], [-0.55, -0.94, 0]]),  # formaldehyde
]


def random_rotation(rng):
    q, r = np.linalg.qr(rng.normal(size=(3, 3)))
    q *= np.sign(np.diag(r))
    return q if np.linalg.det(q) > 0 else -q


def molecules(count, rng):
    """`count` isolated H/C/N/O molecules, with 0.02 A of thermal noise,
    randomly rotated and placed."""
    out = []
    for _ in range(count):
        kind = rng.random()
        if kind < 0.8:
            numbers, atoms = chain_molecule(rng)
        elif kind < 0.9:
            numbers, atoms = ring_molecule(int(rng.integers(0, 2)))
        else:
            numbers, atoms = SMALL_MOLECULES[int(rng.integers(len(SMALL_MOLECULES)))]
            atoms = np.asarray(atoms, float)
        atoms = atoms + rng.normal(0.0, 0.02, atoms.shape)  # thermal noise; no exactly equivalent atoms
        atoms = (atoms - atoms.mean(axis=0)) @ random_rotation(rng).T + rng.uniform(-20, 20, 3)
        out.append((np.asarray(numbers), atoms, None, False))
    return out


def to_ase(structures):
    import ase

    return [ase.Atoms(numbers=z, positions=r, cell=np.zeros((3, 3)) if cell is None else cell, pbc=periodic)
            for z, r, cell, periodic in structures]


class Workload:
    """One set of structures in the forms each side reads."""

    def __init__(self, label, structures):
        self.label = label
        self.structures = structures
        self.batch = Batch(structures)
        self.periodic = bool(structures[0][3])
        self._ase = None

    @property
    def atoms(self):
        return len(self.batch.numbers)

    @property
    def ase(self):
        if self._ase is None:
            self._ase = to_ase(self.structures)
        return self._ase

    def largest(self):
        return int(np.diff(self.batch.offsets).max())


# ----------------------------------------------------------------- configs


def gto_basis(r_cut, n_max, l_max, threshold=1e-3):
    """A GTO radial basis for SOAP: primitive k decays to `threshold` at
    r_cut (k + 1) / n_max, and the primitives of each l are orthonormalised
    with the inverse square root of their overlap."""
    radii = r_cut * np.arange(1, n_max + 1) / n_max
    alphas = -math.log(threshold) / radii**2
    all_alphas = np.tile(alphas, (l_max + 1, 1))
    betas = np.zeros((l_max + 1, n_max, n_max))
    total = alphas[:, None] + alphas[None, :]
    for l in range(l_max + 1):
        overlap = math.gamma(l + 1.5) / (2.0 * total ** (l + 1.5))
        values, vectors = np.linalg.eigh(overlap)
        betas[l] = (vectors / np.sqrt(values)) @ vectors.T
    return all_alphas, betas


def soap_payload(dscribe_soap=None, basis=None):
    """The SOAP radial-basis payload: dscribe's own basis when dscribe is
    there (so both sides expand on the same functions), else `basis`
    (alphas, betas) when given, else gto_basis."""
    if dscribe_soap is not None:
        alphas, betas = dscribe_soap._alphas, dscribe_soap._betas
    elif basis is not None:
        alphas, betas = basis
    else:
        alphas, betas = gto_basis(CUTOFF, MAX_RADIAL + 1, MAX_ANGULAR)
    return {"radial_basis": {"alphas": np.ascontiguousarray(alphas).ravel(),
                             "betas": np.ascontiguousarray(betas).ravel()}}


def local_config(species):
    return {"species": species, "cutoff": CUTOFF, "density_width": WIDTH,
            "max_radial": MAX_RADIAL, "max_angular": MAX_ANGULAR}


def soap_config(species, payload):
    return {"species": species, "n_max": MAX_RADIAL + 1, "l_max": MAX_ANGULAR, "r_cut": CUTOFF, "sigma": WIDTH,
            "rbf": "gto", "average": "off", "_cuda_payload": payload}


G2 = [[0.05, 0.0], [0.1, 0.0], [0.3, 0.0], [0.8, 0.0], [2.0, 0.0], [4.0, 1.0], [4.0, 2.0], [4.0, 3.0], [4.0, 4.0]]
G4 = [[0.005, 1.0, 1.0], [0.005, 1.0, -1.0], [0.005, 4.0, 1.0], [0.005, 4.0, -1.0],
      [0.05, 1.0, 1.0], [0.05, 1.0, -1.0], [0.05, 4.0, 1.0]]
K2_GEOMETRY = {"function": "distance"}
K2_GRID = {"min": 0.0, "max": CUTOFF, "n": 100, "sigma": 0.1}
K2_WEIGHTING = {"function": "inverse_square", "r_cut": CUTOFF}
# ValleOganov k2: the same grid; inverse-square weighting up to r_cut is its own.
VALLE_OGANOV = {"function": "distance", "n": K2_GRID["n"], "sigma": K2_GRID["sigma"], "r_cut": CUTOFF}


def acsf_config(species):
    return {"species": species, "r_cut": CUTOFF, "g2_params": G2, "g4_params": G4}


def mbtr_config(species):
    return {"species": species, "geometry": K2_GEOMETRY, "grid": K2_GRID, "weighting": K2_WEIGHTING,
            "normalization": "l2"}


# ---------------------------------------------------------------- layouts


def pair_index(a, b, count):
    """Our order of unordered species pairs: (0,0), (0,1), ..., (1,1), ..."""
    a, b = min(a, b), max(a, b)
    return a * count + b - a * (a + 1) // 2


def featomic_dense(tensor, workload, species, kind):
    """A featomic TensorMap in our row layout (atom rows; one block of
    features per centre species, the atom's own filled)."""
    nr, v = MAX_RADIAL + 1, MAX_ANGULAR + 1
    s_count = len(species)
    position = {z: k for k, z in enumerate(species)}
    if kind == "expansion":
        per_centre = s_count * v * v * nr
    else:
        per_centre = s_count * (s_count + 1) // 2 * v * nr * nr
    out = np.zeros((workload.atoms, s_count * per_centre))
    offsets = workload.batch.offsets
    names = tensor.keys.names
    for key, block in tensor.items():
        key = dict(zip(names, (int(x) for x in key.values)))
        samples = np.asarray(block.samples.values)
        rows = offsets[samples[:, 0]] + samples[:, 1]
        centre = position[key["center_type"]]
        values = np.asarray(block.values)
        properties = np.asarray(block.properties.values)
        if kind == "expansion":
            l = key["o3_lambda"]
            s = position[key["neighbor_type"]]
            n = properties[:, 0]
            m = np.arange(-l, l + 1)
            columns = centre * per_centre + s * v * v * nr + (l * l + l + m[:, None]) * nr + n[None, :]
            out[rows[:, None, None], columns[None, :, :]] = values
        else:
            s1, s2 = position[key["neighbor_1_type"]], position[key["neighbor_2_type"]]
            column_of = dict(zip(block.properties.names, properties.T))
            l, n1, n2 = column_of["l"], column_of["n_1"], column_of["n_2"]
            if s1 > s2:
                s1, s2, n1, n2 = s2, s1, n2, n1
            columns = (centre * per_centre + pair_index(s1, s2, s_count) * v * nr * nr + l * nr * nr + n1 * nr + n2)
            out[rows[:, None], columns[None, :]] = values
    return out


def dscribe_dense(result, width):
    if isinstance(result, list):
        return np.concatenate([np.asarray(r).reshape(-1, width) for r in result])
    return np.asarray(result).reshape(-1, width)


def acsf_columns(species_count):
    """For each of our ACSF columns, the dscribe column holding the same
    value: dscribe numbers the angular species pairs (0,0), (1,0), (1,1),
    (2,0), ... where we number them (0,0), (0,1), ..., (1,1), ..."""
    radial = species_count * (1 + len(G2))
    angular = len(G4)
    columns = list(range(radial))
    for a in range(species_count):
        for b in range(a, species_count):
            theirs = b * (b + 1) // 2 + a
            columns.extend(radial + theirs * angular + k for k in range(angular))
    return np.array(columns)


def deviation(ours, theirs):
    """Largest |ours - theirs| over the largest |theirs|, or a note when
    the shapes differ."""
    ours, theirs = np.asarray(ours), np.asarray(theirs)
    if ours.shape != theirs.shape:
        return f"shapes differ: {ours.shape} vs {theirs.shape}"
    scale = np.abs(theirs).max() if theirs.size else 0.0
    worst = np.abs(ours - theirs).max() if theirs.size else 0.0
    return f"{worst / scale if scale else worst:.1e}"


def neighbor_deviation(ours, peer_lists, workload):
    """Pairs as (global i, j, vector, distance) on both sides, matched by
    sorting on (i, j, vector rounded to 1e-6)."""
    records, values = ours["pair_records"], ours["values"]
    i_ours, j_ours = records[:, 0].astype(np.int64), records[:, 1].astype(np.int64)
    offsets = workload.batch.offsets
    i_peer = np.concatenate([i + offsets[k] for k, (i, j, v, d) in enumerate(peer_lists)])
    j_peer = np.concatenate([j + offsets[k] for k, (i, j, v, d) in enumerate(peer_lists)])
    v_peer = np.concatenate([v for (i, j, v, d) in peer_lists])
    d_peer = np.concatenate([d for (i, j, v, d) in peer_lists])
    if len(i_peer) != len(i_ours):
        return f"pair counts differ: {len(i_ours)} vs {len(i_peer)}"

    def order(i, j, v):
        key = np.round(v, 6)
        return np.lexsort((key[:, 2], key[:, 1], key[:, 0], j, i))

    a, b = order(i_ours, j_ours, values[:, :3]), order(i_peer, j_peer, v_peer)
    if not (np.array_equal(i_ours[a], i_peer[b]) and np.array_equal(j_ours[a], j_peer[b])):
        return "pair sets differ"
    ours_all = np.column_stack([values[a, :3], values[a, 3]])
    peer_all = np.column_stack([v_peer[b], d_peer[b]])
    return deviation(ours_all, peer_all)


# ------------------------------------------------------------------ cases


class Case:
    """One timed comparison. `ours` = (name, config, batch) is our side, built
    on first use; `peer` is a callable (one call = one timed unit), None when
    the peer is missing; `check(our_result, peer_result)` gives the value note."""

    def __init__(self, key, peer_name, ours, peer, check=None):
        self.key, self.peer_name, self.spec, self.peer, self.check = key, peer_name, ours, peer, check
        self._backend = None

    def ours(self):
        name, config, batch = self.spec
        if self._backend is None:
            self._backend = _cuda.CudaBackend(name, config)
        return self._backend.compute(batch)

    def release(self):
        self._backend = self.peer = None


def our_call(name, config, batch):
    backend = _cuda.CudaBackend(name, config)
    return lambda: backend.compute(batch)


def featomic_cases(featomic, cell, mols):
    hypers = {
        "cutoff": {"radius": CUTOFF, "smoothing": {"type": "ShiftedCosine", "width": 0.5}},
        "density": {"type": "Gaussian", "width": WIDTH},
        "basis": {"type": "TensorProduct", "max_angular": MAX_ANGULAR,
                  "radial": {"type": "Gto", "max_radial": MAX_RADIAL}},
    }
    cases = []
    for name, kind in (("SphericalExpansion", "expansion"), ("SoapPowerSpectrum", "power")):
        for workload, species in ((cell, SIGE_SPECIES), (mols, MOLECULE_SPECIES)):
            peer = None
            if featomic is not None:
                calculator = getattr(featomic, name)(**hypers)
                peer = lambda calculator=calculator, workload=workload: calculator.compute(workload.ase)

            def check(ours, theirs, workload=workload, species=species, kind=kind):
                return deviation(ours["values"], featomic_dense(theirs, workload, species, kind))

            cases.append(Case(f"{name}/{workload.label}", "featomic",
                              (name, local_config(species), workload.batch), peer, check))
    return cases


def same_values(ours, theirs):
    return deviation(ours["values"], dscribe_dense(theirs, ours["values"].shape[1]))


def dscribe_cases(dscribe, cell, mols, small, water, soap_basis=None):
    """The dscribe cases; without dscribe (None) only our sides, the SOAP
    payload then from `soap_basis` or gto_basis."""
    descriptors = None
    if dscribe is not None:
        import dscribe.descriptors as descriptors

    def peer_of(make, workload):
        if descriptors is None:
            return None, None
        descriptor = make(descriptors)
        return descriptor, lambda: descriptor.create(workload.ase)

    cases = []
    for workload, species in ((cell, SIGE_SPECIES), (mols, MOLECULE_SPECIES)):
        periodic = workload.periodic
        soap, soap_peer = peer_of(lambda d: d.SOAP(species=species, r_cut=CUTOFF, n_max=MAX_RADIAL + 1,
                                                   l_max=MAX_ANGULAR, sigma=WIDTH, rbf="gto", average="off",
                                                   periodic=periodic), workload)
        _, acsf_peer = peer_of(lambda d: d.ACSF(species=species, r_cut=CUTOFF, g2_params=G2, g4_params=G4,
                                                periodic=periodic), workload)
        _, mbtr_peer = peer_of(lambda d: d.MBTR(species=species, geometry=K2_GEOMETRY, grid=K2_GRID,
                                                weighting=K2_WEIGHTING, normalization="l2", periodic=periodic),
                               workload)
        acsf_order = acsf_columns(len(species))
        cases += [
            Case(f"SOAP/{workload.label}", "dscribe",
                 ("SOAP", soap_config(species, soap_payload(soap, soap_basis)), workload.batch), soap_peer, same_values),
            Case(f"ACSF/{workload.label}", "dscribe", ("ACSF", acsf_config(species), workload.batch), acsf_peer,
                 lambda ours, theirs, order=acsf_order: deviation(
                     ours["values"], dscribe_dense(theirs, len(order))[:, order])),
            Case(f"MBTR k2/{workload.label}", "dscribe", ("MBTR", mbtr_config(species), workload.batch), mbtr_peer,
                 same_values),
        ]
    for name, workload in (("CoulombMatrix", mols), ("SineMatrix", small), ("EwaldSumMatrix", small)):
        n = workload.largest()
        _, peer = peer_of(lambda d, name=name, n=n: getattr(d, name)(n_atoms_max=n, permutation="sorted_l2"),
                          workload)
        cases.append(Case(f"{name}/{workload.label}", "dscribe",
                          (name, {"n_atoms_max": n, "permutation": "sorted_l2"}, workload.batch), peer, same_values))
    # Structure rows over very many small molecules: the cost per structure.
    _, vo_peer = peer_of(lambda d: d.ValleOganov(species=WATER_SPECIES, **VALLE_OGANOV), water)
    _, k2_peer = peer_of(lambda d: d.MBTR(species=WATER_SPECIES, geometry=K2_GEOMETRY, grid=K2_GRID,
                                          weighting=K2_WEIGHTING, normalization="l2", periodic=True), water)
    cases += [
        Case(f"ValleOganov/{water.label}", "dscribe",
             ("ValleOganov", dict(VALLE_OGANOV, species=WATER_SPECIES), water.batch), vo_peer, same_values),
        Case(f"MBTR k2/{water.label}", "dscribe", ("MBTR", mbtr_config(WATER_SPECIES), water.batch), k2_peer,
             same_values),
    ]
    return cases


def vesin_cases(vesin, big, cell, small):
    cases = []
    for workload in (big, cell, small):
        peer = None
        if vesin is not None:
            calculator = vesin.NeighborList(cutoff=CUTOFF, full_list=True, sorted=True)
            systems = [(np.ascontiguousarray(r), np.ascontiguousarray(c)) for z, r, c, p in workload.structures]

            def peer(calculator=calculator, systems=systems):
                return [calculator.compute(points=r, box=c, periodic=True, quantities="ijDd") for r, c in systems]

        cases.append(Case(f"NeighborList/{workload.label}", "vesin",
                          ("NeighborList", {"cutoff": CUTOFF}, workload.batch), peer,
                          lambda ours, theirs, workload=workload: neighbor_deviation(ours, theirs, workload)))
    return cases


def workload_sizes(quick):
    """Atoms of the cell, molecules, atoms of the big cell, small cells and
    water molecules; then the sizes of the scaling table."""
    if quick:
        return (216, 100, 1000, 100, 1000), ((54, 216, 864), (10, 30, 100))
    return (1000, 1000, 10000, 1000, 100000), ((250, 1000, 4000), (10, 100, 1000))


def make_cases(peers, quick, soap_basis=None):
    """The workloads (seeded: the same in every process) and every case,
    with the peer sides of the peers in `peers` (name -> module); the SOAP
    basis (alphas, betas) where dscribe is missing: `soap_basis` or
    gto_basis."""
    rng = np.random.default_rng(2024)
    (cell_atoms, molecule_count, big_atoms, small_count, water_count), _ = workload_sizes(quick)
    cell = Workload("cell", [sige_cell(cell_atoms, rng)])
    mols = Workload("molecules", molecules(molecule_count, rng))
    big = Workload(f"{big_atoms}-atom cell", [sige_cell(big_atoms, rng)])
    small = Workload("small cells", small_cells(small_count, rng))
    water = Workload(f"{water_count} water molecules", water_molecules(water_count, seed=3, box=WATER_BOX))
    cases = (featomic_cases(peers.get("featomic"), cell, mols)
             + dscribe_cases(peers.get("dscribe"), cell, mols, small, water, soap_basis)
             + vesin_cases(peers.get("vesin"), big, cell, small))
    return (cell, mols, big, small, water), rng, cases


def slow_repeats(warm_up_seconds, repeats):
    """Timed calls of a side whose warm-up call took `warm_up_seconds`: at
    most 3 past SLOW_CALL."""
    return repeats if warm_up_seconds <= SLOW_CALL else min(repeats, 3)


def median_times(case, repeats):
    """Warm-up of both sides, then `repeats` interleaved timed calls (at most
    3 of a side whose warm-up took over SLOW_CALL); returns the medians and
    the warm-up results."""
    start = time.perf_counter()
    ours_result = case.ours()
    ours_count = slow_repeats(time.perf_counter() - start, repeats)
    start = time.perf_counter()
    peer_result = case.peer()
    peer_count = slow_repeats(time.perf_counter() - start, repeats)
    ours_times, peer_times = [], []
    for r in range(repeats):
        for call, times, count in ((case.ours, ours_times, ours_count), (case.peer, peer_times, peer_count)):
            if r < count:
                start = time.perf_counter()
                call()
                times.append(time.perf_counter() - start)
    return statistics.median(ours_times), statistics.median(peer_times), ours_result, peer_result


# ---------------------------------------------------------------- scaling


def scaling_rows(soap_basis):
    """(name, config for a species list, workload kinds) of the names whose
    cost the scaling table follows."""
    k2 = lambda s: mbtr_config(s)
    return [
        ("SOAP", lambda s: soap_config(s, soap_basis), ("cells", "molecules")),
        ("ACSF", acsf_config, ("cells", "molecules")),
        ("MBTR", k2, ("cells", "molecules")),
        ("LMBTR", k2, ("cells", "molecules")),
        ("ValleOganov", lambda s: {"species": s, "function": "distance", "r_cut": CUTOFF}, ("cells", "molecules")),
        ("EAD", lambda s: {"parameters": {"L": 3, "eta": [0.5, 1.0, 2.0], "Rs": [0.0, 1.0, 2.0, 3.0]}, "Rc": CUTOFF},
         ("cells", "molecules")),
        ("SortedDistances", lambda s: {"species": s, "cutoff": CUTOFF}, ("cells", "molecules")),
        ("SphericalExpansionByPair", lambda s: {"cutoff": CUTOFF, "density_width": WIDTH}, ("cells", "molecules")),
        ("AtomicComposition", lambda s: {"species": s, "per_system": False}, ("cells", "molecules")),
        ("LodeSphericalExpansion", lambda s: {"species": s}, ("cells",)),
        ("CoulombMatrix", lambda s: {}, ("molecules",)),
        ("SphericalExpansion", local_config, ("cells", "molecules")),
        ("SoapPowerSpectrum", local_config, ("cells", "molecules")),
        ("NeighborList", lambda s: {"cutoff": CUTOFF}, ("cells", "molecules")),
    ]


def fitted_exponent(sizes, times):
    return float(np.polyfit(np.log(sizes), np.log(times), 1)[0])


SLOW_CALL = 10.0  # seconds: a size whose warm-up call takes longer ends its row


def run_scaling(rows, workloads, repeats, wanted):
    print("\nScaling of our names (median seconds per call; exponent = log-log slope over the sizes; "
          "last/prev = time ratio of the two largest sizes)")
    print(f"a size whose warm-up call takes over {SLOW_CALL:.0f} s is timed at most 3 times and ends its row ('-')")
    table = {}  # kind -> name -> {size: median seconds}
    for kind, sized, species in workloads:
        sizes = [w.atoms if kind == "cells" else len(w.structures) for w in sized]
        unit = "atoms" if kind == "cells" else "molecules"
        header = "".join(f"{f'{s} {unit}':>16}" for s in sizes)
        print(f"\n{kind:<26}{header}{'exponent':>10}{'last/prev':>11}")
        for name, make_config, kinds in rows:
            if kind not in kinds or not wanted(f"scaling/{name}"):
                continue
            try:
                calls, counts = [], []
                for workload in sized:  # warm-up, smallest first: device buffers grow once
                    call = our_call(name, make_config(species), workload.batch)
                    start = time.perf_counter()
                    call()
                    spent = time.perf_counter() - start
                    calls.append(call)
                    counts.append(repeats if spent <= SLOW_CALL else min(repeats, 3))
                    if spent > SLOW_CALL:
                        break
                times = [[] for _ in calls]
                for r in range(repeats):
                    for call, spent, count in zip(calls, times, counts):  # round robin over the sizes
                        if r < count:
                            start = time.perf_counter()
                            call()
                            spent.append(time.perf_counter() - start)
            except Exception as error:  # noqa: BLE001 - a name this build can't run is reported, not fatal
                print(f"{name:<26}skipped: {type(error).__name__}: {error}")
                continue
            medians = [statistics.median(t) for t in times]
            cells = "".join(f"{m:16.4f}" for m in medians) + f"{'-':>16}" * (len(sizes) - len(medians))
            fit = f"{fitted_exponent(sizes[:len(medians)], medians):10.2f}" if len(medians) > 1 else f"{'-':>10}"
            last = f"{medians[-1] / medians[-2]:10.2f}x" if len(medians) > 1 else f"{'-':>11}"
            print(f"{name:<26}{cells}{fit}{last}", flush=True)
            table.setdefault(kind, {})[name] = dict(zip(map(str, sizes), medians))
            del calls
            gc.collect()
    return table


# ------------------------------------------------------------------- main


def optional(module):
    try:
        return importlib.import_module(module)
    except ImportError:
        return None


def version(distribution):
    try:
        return importlib.metadata.version(distribution)
    except importlib.metadata.PackageNotFoundError:
        return "?"


def load_peers():
    """{name: module} of the peers found, and notes on the missing ones."""
    ase = optional("ase")
    peers, missing = {}, []
    for name in ("featomic", "dscribe", "vesin"):
        module = optional(name)
        if module is not None and name != "vesin" and ase is None:
            missing.append(f"{name} (installed, but ase is missing)")
        elif module is None:
            missing.append(name)
        else:
            peers[name] = module
    return peers, missing


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0],
                                     epilog="\n".join(__doc__.splitlines()[1:]),
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="small sizes and few repeats (a smoke run)")
    parser.add_argument("--repeats", type=int, default=None, help="timed calls per side and case (default 5; 2 with --quick)")
    parser.add_argument("--cases", default="", help="comma-separated substrings of the case keys to run")
    parser.add_argument("--json", metavar="PATH", help="also write the medians (seconds) to PATH as JSON")
    args = parser.parse_args()
    warnings.filterwarnings("ignore", category=FutureWarning, module="dscribe")
    repeats = args.repeats or (2 if args.quick else 5)
    terms = [t for t in args.cases.split(",") if t]

    def wanted(key):
        return not terms or any(t in key for t in terms)

    peers, missing = load_peers()
    if missing:
        print(f"missing peers, their cases are skipped: {', '.join(missing)} "
              f"(pip install -r bench/requirements-peers.txt)")

    (cell, mols, big, small, water), rng, cases = make_cases(peers, args.quick)
    scaling_cells, scaling_molecules = workload_sizes(args.quick)[1]

    threads = os.cpu_count()
    print(f"cutoff {CUTOFF} A, {MAX_RADIAL + 1} radial and {MAX_ANGULAR + 1} angular channels, width {WIDTH}; "
          f"median of {repeats} interleaved calls per side after one warm-up (at most 3 for a side whose "
          f"warm-up takes over {SLOW_CALL:.0f} s)")
    print(f"workloads: cell = {cell.atoms}-atom periodic Si/Ge cell; molecules = {len(mols.structures)} H/C/N/O "
          f"molecules ({mols.atoms} atoms, 2 to {mols.largest()} each); {big.label}; small cells = "
          f"{len(small.structures)} periodic Si/Ge cells ({small.atoms} atoms, 2 to {small.largest()} each); "
          f"{water.label} ({water.atoms} atoms, each in a periodic {WATER_BOX:g} A box)")
    pools = {"featomic": "featomic its default pool", "dscribe": "dscribe n_jobs 1 (its default)",
             "vesin": f"vesin its default ({threads} cores)"}
    print("threads: " + "; ".join([f"ours the host device pool ({threads} cores)"] + [pools[p] for p in peers]))
    if peers:
        print("peers: " + ", ".join(f"{name} {version(name)}" for name in peers))

    report = {"module": _cuda.__file__, "quick": args.quick, "repeats": repeats, "peers": {p: version(p) for p in peers},
              "cases": {}, "scaling": {}}
    selected = [c for c in cases if c.peer is not None and wanted(c.key)]
    if selected:
        print(f"\n{'case':<36}{'peer':<10}{'ours ms':>11}{'peer ms':>11}{'ours/peer':>11}   values (max |diff| / max |peer|)")
    for case in selected:
        gc.collect()
        ours_time, peer_time, ours_result, peer_result = median_times(case, repeats)
        note = case.check(ours_result, peer_result) if case.check else "not compared"
        report["cases"][case.key] = {"peer": case.peer_name, "ours": ours_time, "peer_median": peer_time,
                                     "ours_over_peer": ours_time / peer_time, "values": note}
        print(f"{case.key:<35} {case.peer_name:<10}{ours_time * 1e3:11.1f}{peer_time * 1e3:11.1f}"
              f"{ours_time / peer_time:11.2f}   {note}", flush=True)
        del ours_result, peer_result
        case.release()

    if any(wanted(f"scaling/{name}") for name, _, _ in scaling_rows(None)):
        sized_cells = [Workload("cell", [sige_cell(n, rng)]) for n in scaling_cells]
        sized_molecules = [Workload("molecules", molecules(n, rng)) for n in scaling_molecules]
        dscribe_soap = None
        if "dscribe" in peers:
            from dscribe.descriptors import SOAP

            dscribe_soap = SOAP(species=SIGE_SPECIES, r_cut=CUTOFF, n_max=MAX_RADIAL + 1, l_max=MAX_ANGULAR,
                                sigma=WIDTH)
        report["scaling"] = run_scaling(
            scaling_rows(soap_payload(dscribe_soap)),
            [("cells", sized_cells, SIGE_SPECIES), ("molecules", sized_molecules, MOLECULE_SPECIES)], repeats, wanted)
    if args.json:
        with open(args.json, "w") as out:
            json.dump(report, out, indent=1)
        print(f"\nmedians written to {args.json}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
