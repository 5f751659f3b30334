"""Computes descriptors of the bundled example structures with the CUDA
backend and prints, for each result, what it holds: its level and shape, its
first labels, a short summary per structure, and a word where the values need
one. docs/usage.md explains every key used here."""

import json
import sys

import numpy as np

import orbelix._cuda as cuda
from structure_batch import make_batch

SPECIES = [1, 6, 8, 11, 13, 14, 17]

# (descriptor name, configuration, what the values are, a note or None).
JOBS = [
    ("NeighborList", {"cutoff": 3.0, "full_neighbor_list": True, "self_pairs": False},
     "one row per ordered neighbor pair within 3.0 A: dx, dy, dz, distance", None),
    ("SoapPowerSpectrum", {"species": SPECIES, "cutoff": 4.0, "max_radial": 4, "max_angular": 3},
     "SOAP power spectrum of every atom's neighborhood within 4.0 A",
     "a row has one block per element; only the block of the atom's own element is filled"),
    ("ACSF", {"species": SPECIES, "r_cut": 4.0, "g2_params": [[0.5, 0.0], [1.0, 2.0]],
              "g4_params": [[0.05, 1.0, 1.0], [0.05, 1.0, -1.0]]},
     "symmetry functions G1, G2 per neighbor element and G4 per element pair, per atom",
     "zero columns belong to elements that are not around an atom"),
    ("CoulombMatrix", {"n_atoms_max": 8, "permutation": "eigenspectrum"},
     "eigenvalues of the Coulomb matrix of every structure, largest magnitude first",
     "structures with fewer than 8 atoms are padded with zeros"),
    ("EwaldSumMatrix", {"n_atoms_max": 8, "permutation": "eigenspectrum"},
     "eigenvalues of the Ewald sum matrix of every structure (periodic electrostatics)",
     "a molecule has no cell, so its Ewald matrix is zero by definition"),
]


class Progress:
    """The control object: counts the structures the backend reports done."""

    def __init__(self):
        self.total = 0
        self.done = 0

    def reset(self, total):
        self.total, self.done = total, 0

    def cancelled(self):
        return False

    def mark_completed(self):
        self.done += 1


def structure_rows(result, s):
    """The rows of structure s in an atom- or pair-level result."""
    offsets = result["row_offsets"]
    return result["values"][offsets[s]:offsets[s + 1]]


def describe(structure, result, s):
    """One line about structure s of the result."""
    level = result["level"]
    if level == "pair":
        rows = structure_rows(result, s)
        shortest = f", shortest {rows[:, 3].min():.3f} A" if len(rows) else ""
        return f"{len(rows)} pair{'' if len(rows) == 1 else 's'}{shortest}"
    if level == "atom":
        rows = structure_rows(result, s)
        if not len(rows):
            return "no atoms"
        norms = np.linalg.norm(rows, axis=1)
        if len(rows) == 1:
            return f"1 atom row, norm {norms[0]:.4g}"
        return f"{len(rows)} atom rows, row norms {norms.min():.4g} to {norms.max():.4g}"
    row = result["values"][s]
    if not np.any(row):
        return "all zeros"
    shown = ", ".join(f"{v:.4g}" for v in row[:4])
    return f"{shown}{', ...' if len(row) > 4 else ''}"


def summarise(name, meaning, note, result, structures, progress):
    values = result["values"]
    labels = result["labels"]
    print(f"{name}: {meaning}")
    print(f"  level {result['level']}, values {values.shape[0]} x {values.shape[1]}, "
          f"labels {', '.join(labels[:4])}{', ...' if len(labels) > 4 else ''}")
    width = max(len(structure["name"]) for structure in structures)
    for s, structure in enumerate(structures):
        print(f"  {structure['name']:<{width}}  {describe(structure, result, s)}")
    if note:
        print(f"  note: {note}")
    print(f"  {progress.done} of {progress.total} structures reported done")
    print()


def main(path):
    with open(path) as source:
        structures = json.load(source)["structures"]
    batch = make_batch([(s["numbers"], s["positions"], s["cell"], s["pbc"]) for s in structures])
    print(f"{len(structures)} structures, {len(batch.numbers)} atoms from {path}\n")
    metadata = None
    for name, config, meaning, note in JOBS:
        try:
            backend = cuda.CudaBackend(name, config)
        except (RuntimeError, ValueError) as error:
            print(f"{name}: {error}\n")
            continue
        progress = Progress()
        try:
            result = backend.compute(batch, progress)
        except (RuntimeError, ValueError) as error:
            print(f"{name}: {error}\n")
            continue
        finally:
            backend.close()
        summarise(name, meaning, note, result, structures, progress)
        metadata = result["metadata"]
    if metadata is not None:
        print(f"metadata of the last result: {metadata}")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "examples/structures.json")
