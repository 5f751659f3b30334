"""Computes descriptors of the bundled example structures with the CUDA
backend and prints a short summary of each result."""

import json
import sys

import numpy as np

import orbelix._cuda as cuda
from structure_batch import make_batch

# (descriptor name, configuration) pairs computed by the example.
JOBS = [
    ("NeighborList", {"cutoff": 3.0, "full_neighbor_list": True, "self_pairs": False}),
    ("SoapPowerSpectrum", {"species": [1, 6, 8, 11, 13, 14, 17], "cutoff": 4.0, "max_radial": 4, "max_angular": 3}),
    ("ACSF", {"species": [1, 6, 8, 11, 13, 14, 17], "r_cut": 4.0, "g2_params": [[0.5, 0.0], [1.0, 2.0]],
              "g4_params": [[0.05, 1.0, 1.0], [0.05, 1.0, -1.0]]}),
    ("CoulombMatrix", {"n_atoms_max": 8, "permutation": "eigenspectrum"}),
    ("EwaldSumMatrix", {"n_atoms_max": 8, "permutation": "eigenspectrum"}),
]


class Progress:
    def __init__(self):
        self.total = 0
        self.done = 0

    def reset(self, total):
        self.total, self.done = total, 0

    def cancelled(self):
        return False

    def mark_completed(self):
        self.done += 1


def summarise(name, result, structures):
    values = result["values"]
    print(f"{name}: level {result['level']}, values {values.shape[0]} x {values.shape[1]}")
    if result["level"] == "pair":
        offsets = result["row_offsets"]
        for s, structure in enumerate(structures):
            rows = values[offsets[s]:offsets[s + 1]]
            shortest = f", shortest {rows[:, 3].min():.4f} A" if len(rows) else ""
            print(f"  {structure['name']}: {len(rows)} pairs{shortest}")
    elif result["level"] == "structure":
        for s, structure in enumerate(structures):
            print(f"  {structure['name']}: {np.round(values[s][:4], 4).tolist()} ...")
    elif result["level"] == "atom":
        offsets = result["row_offsets"]
        for s, structure in enumerate(structures):
            rows = values[offsets[s]:offsets[s + 1]]
            norms = np.linalg.norm(rows, axis=1) if len(rows) else np.zeros(0)
            print(f"  {structure['name']}: {len(rows)} rows, row norms {np.round(norms, 4).tolist()}")
    print(f"  labels {result['labels'][:4]}{' ...' if len(result['labels']) > 4 else ''}")


def main(path):
    structures = json.load(open(path))["structures"]
    batch = make_batch([(s["numbers"], s["positions"], s["cell"], s["pbc"]) for s in structures])
    print(f"{len(structures)} structures, {len(batch.numbers)} atoms from {path}")
    for name, config in JOBS:
        try:
            backend = cuda.CudaBackend(name, config)
        except RuntimeError as error:
            print(f"{name}: {error}")
            continue
        progress = Progress()
        try:
            result = backend.compute(batch, progress)
        except RuntimeError as error:
            print(f"{name}: {error}")
            continue
        finally:
            backend.close()
        summarise(name, result, structures)
        print(f"  progress {progress.done}/{progress.total}, metadata {result['metadata']}")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "examples/structures.json")
