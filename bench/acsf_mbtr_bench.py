"""ACSF and MBTR throughput on one periodic 1,000-atom cell and on 1,000 small
molecules (two species). Prints rows per second: atom rows for ACSF and
LMBTR, structure rows for MBTR, with two-body (k2, distances) and three-body
(k3, angles) terms.

    PYTHONPATH=<build>/python python bench/acsf_mbtr_bench.py [--seconds 3]
"""

import argparse
import time

import numpy as np

from orbelix import _cuda


class Batch:
    def __init__(self, structures):
        self.numbers = np.concatenate([s[0] for s in structures]).astype(np.int32)
        self.positions = np.concatenate([s[1] for s in structures]).astype(np.float64)
        self.cells = np.array([s[2] for s in structures], dtype=np.float64).reshape(-1, 3, 3)
        self.pbc = np.array([[int(s[3])] * 3 for s in structures], dtype=np.int32)
        self.offsets = np.concatenate([[0], np.cumsum([len(s[0]) for s in structures])]).astype(np.int64)


def crystal(atoms=1000, density=0.1, seed=1):
    rng = np.random.default_rng(seed)
    edge = (atoms / density) ** (1.0 / 3.0)
    side = int(np.ceil(atoms ** (1.0 / 3.0)))
    grid = np.array(np.meshgrid(*[np.arange(side)] * 3, indexing="ij")).reshape(3, -1).T[:atoms]
    positions = (grid + 0.15 * rng.normal(size=grid.shape)) * (edge / side)
    numbers = rng.choice([1, 8], size=atoms)
    return numbers, positions, np.eye(3) * edge, True


def molecules(count=1000, seed=2):
    rng = np.random.default_rng(seed)
    water = np.array([[0.0, 0.0, 0.0], [0.96, 0.0, 0.0], [-0.24, 0.93, 0.0]])
    out = []
    for _ in range(count):
        q, _ = np.linalg.qr(rng.normal(size=(3, 3)))
        out.append((np.array([8, 1, 1]), water @ q.T + rng.normal(size=3), np.zeros((3, 3)), False))
    return out


ACSF = {"species": [1, 8], "r_cut": 6.0,
        "g2_params": {"eta": [0.05, 0.2, 0.8, 2.0], "rs": [0.0, 2.0]},
        "g3_params": [1.0, 2.0],
        "g4_params": {"eta": [0.005, 0.05], "zeta": [1.0, 4.0], "lambda": [1.0, -1.0]},
        "g5_params": [[0.01, 1.0, 1.0], [0.01, 2.0, -1.0]]}
K2 = {"species": [1, 8], "geometry": {"function": "distance"},
      "grid": {"min": 0.0, "max": 6.0, "n": 100, "sigma": 0.1},
      "weighting": {"function": "smooth_cutoff", "r_cut": 6.0}, "normalization": "l2"}
K3 = {"species": [1, 8], "geometry": {"function": "angle"},
      "grid": {"min": 0.0, "max": 180.0, "n": 100, "sigma": 2.0},
      "weighting": {"function": "smooth_cutoff", "r_cut": 4.0}, "normalization": "l2"}
CASES = [("ACSF", "ACSF", ACSF), ("MBTR k2", "MBTR", K2), ("MBTR k3", "MBTR", K3),
         ("LMBTR k2", "LMBTR", K2), ("LMBTR k3", "LMBTR", K3)]


def rate(backend, batch, seconds):
    rows = backend.compute(batch)["values"].shape[0]  # warm-up: grows the device buffers
    calls, start = 0, time.perf_counter()
    while True:
        backend.compute(batch)
        calls += 1
        elapsed = time.perf_counter() - start
        if elapsed >= seconds:
            return rows, calls * rows / elapsed, elapsed / calls


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=3.0, help="timed seconds per case (default 3)")
    args = parser.parse_args()
    batches = [("1,000-atom cell", Batch([crystal()])), ("1,000 molecules", Batch(molecules()))]
    print(f"{'case':<18}{'descriptor':<11}{'rows':>7}{'features':>10}{'rows/s':>12}{'s/call':>10}")
    for label, batch in batches:
        for title, name, config in CASES:
            backend = _cuda.CudaBackend(name, config)
            rows, per_second, per_call = rate(backend, batch, args.seconds)
            features = backend.feature_count
            backend.close()
            print(f"{label:<18}{title:<11}{rows:>7}{features:>10}{per_second:>12.1f}{per_call:>10.3f}")


if __name__ == "__main__":
    main()
