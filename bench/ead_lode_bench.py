"""EAD and LodeSphericalExpansion throughput: atom rows per second on one
periodic 1,000-atom cell and on 1,000 small molecules (water; EAD sees them
as isolated molecules, LODE, which needs a cell, in periodic 8 A boxes).

EAD: L 3, three exponents, four centres, Rc 6 (48 features). LODE: species
H and O with the defaults (max_radial 6, max_angular 4, k_cutoff 2.5,
700 features).

    PYTHONPATH=<build>/python python bench/ead_lode_bench.py [--seconds 2]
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
    return rng.choice([1, 8], size=atoms), positions, np.eye(3) * edge, True


def molecules(count=1000, box=None, seed=2):
    rng = np.random.default_rng(seed)
    water = np.array([[0.0, 0.0, 0.0], [0.96, 0.0, 0.0], [-0.24, 0.93, 0.0]])
    out = []
    for _ in range(count):
        q, _ = np.linalg.qr(rng.normal(size=(3, 3)))
        cell = np.zeros((3, 3)) if box is None else np.eye(3) * box
        out.append((np.array([8, 1, 1]), water @ q.T + rng.uniform(0, 4, size=3), cell, box is not None))
    return out


def rate(backend, batch, seconds):
    """(rows per second, seconds per call) over at least one timed call."""
    backend.compute(batch)  # warm-up: grows the device buffers
    calls, start = 0, time.perf_counter()
    while True:
        backend.compute(batch)
        calls += 1
        elapsed = time.perf_counter() - start
        if elapsed >= seconds:
            return calls * len(batch.numbers) / elapsed, elapsed / calls


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=2.0, help="least timed seconds per case (default 2)")
    args = parser.parse_args()
    ead = {"parameters": {"L": 3, "eta": [0.5, 1.0, 2.0], "Rs": [0.0, 1.0, 2.0, 3.0]}, "Rc": 6.0}
    lode = {"species": [1, 8]}
    cases = [
        ("EAD", ead, "1,000-atom cell", Batch([crystal()])),
        ("EAD", ead, "1,000 molecules", Batch(molecules())),
        ("LodeSphericalExpansion", lode, "1,000-atom cell", Batch([crystal()])),
        ("LodeSphericalExpansion", lode, "1,000 molecules", Batch(molecules(box=8.0))),
    ]
    print(f"{'descriptor':<24}{'case':<18}{'rows':>7}{'rows/s':>12}{'s/call':>10}")
    for name, config, label, batch in cases:
        backend = _cuda.CudaBackend(name, config)
        per_second, per_call = rate(backend, batch, args.seconds)
        backend.close()
        print(f"{name:<24}{label:<18}{len(batch.numbers):>7}{per_second:>12.1f}{per_call:>10.3f}", flush=True)


if __name__ == "__main__":
    main()
