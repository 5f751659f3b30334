"""SOAP throughput: GTO basis, two species, default sizes (n_max 8, l_max 6,
r_cut 6, sigma 1), on one periodic 1,000-atom cell and on 1,000 small
molecules. Prints rows per second for atom rows ("average" "off") and for
structure rows (the default "inner").

    PYTHONPATH=<build>/python python bench/soap_bench.py [--seconds 5]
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


def gto_payload(n_max, l_max, seed=0):
    rng = np.random.default_rng(seed)
    alphas = np.array([[0.5 * (k + 1) ** 0.8 for k in range(n_max)] for _ in range(l_max + 1)])
    betas = rng.normal(size=(l_max + 1, n_max, n_max))
    return {"radial_basis": {"alphas": alphas.ravel(), "betas": betas.ravel()}}


def crystal(atoms=1000, density=0.1, seed=1):
    rng = np.random.default_rng(seed)
    edge = (atoms / density) ** (1.0 / 3.0)
    # A jittered simple-cubic arrangement keeps neighbours at physical distances.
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


def rate(backend, batch, rows, seconds):
    backend.compute(batch)  # warm-up: grows the device buffers
    calls, start = 0, time.perf_counter()
    while True:
        backend.compute(batch)
        calls += 1
        elapsed = time.perf_counter() - start
        if elapsed >= seconds:
            return calls * rows / elapsed, elapsed / calls


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=5.0, help="timed seconds per case (default 5)")
    args = parser.parse_args()
    config = {"species": [1, 8], "rbf": "gto", "_cuda_payload": gto_payload(8, 6)}
    cases = [("1,000-atom cell", Batch([crystal()])), ("1,000 molecules", Batch(molecules()))]
    print(f"{'case':<18}{'average':<9}{'rows':>7}{'rows/s':>12}{'s/call':>10}")
    for label, batch in cases:
        for average in ("off", "inner"):
            backend = _cuda.CudaBackend("SOAP", dict(config, average=average))
            rows = len(batch.numbers) if average == "off" else len(batch.offsets) - 1
            per_second, per_call = rate(backend, batch, rows, args.seconds)
            backend.close()
            print(f"{label:<18}{average:<9}{rows:>7}{per_second:>12.1f}{per_call:>10.3f}")


if __name__ == "__main__":
    main()
