"""NeighborList end to end from Python.

Two workloads: a batch of 1,000 small periodic structures and one periodic
cell of 10,000 atoms. For each: structures and pairs per second of the whole
compute call, and where the time goes, split by the control object's
callbacks (they fire at fixed points of the call):

  read        batch conversion and validation (until reset())
  device      upload, graph, filter kernels, scan and downloads (between the
              two cancelled() calls; in the host build the "device" is the CPU
              stand-in of the runtime)
  assemble    splitting the records and building the numpy result

"outside kernels" is read + assemble: the host work around the device stretch.

Run:  PYTHONPATH=<build>/python python bench/neighborlist_bench.py [--repeats N] [--cutoff C] [--quick]
"""

import argparse
import time

import numpy as np

from common import Batch, add_quick_option
from orbelix import _cuda


class PhaseClock:
    def __init__(self):
        self.reset_at = None
        self.asks = []

    def reset(self, total):
        self.reset_at = time.perf_counter()

    def cancelled(self):
        self.asks.append(time.perf_counter())
        return False

    def mark_completed(self):
        pass


def small_structures(rng, count):
    structures = []
    for _ in range(count):
        n = int(rng.integers(8, 17))
        cell = np.diag(rng.uniform(4.0, 6.0, 3))
        cell[1, 0], cell[2, 0], cell[2, 1] = rng.uniform(-0.5, 0.5, 3)
        structures.append((rng.integers(1, 30, n), rng.random((n, 3)) @ cell, cell, True))
    return Batch(structures)


def large_cell(rng, atoms, density=0.05):
    edge = (atoms / density) ** (1.0 / 3.0)
    cell = np.eye(3) * edge
    return Batch([(rng.integers(1, 30, atoms), rng.random((atoms, 3)) * edge, cell, True)])


def measure(backend, batch, repeats):
    backend.compute(batch)  # warm-up: device records grow once
    runs = []
    for _ in range(repeats):
        clock = PhaseClock()
        start = time.perf_counter()
        out = backend.compute(batch, clock)
        end = time.perf_counter()
        runs.append((end - start, clock.reset_at - start, clock.asks[1] - clock.asks[0], end - clock.asks[1],
                     out["values"].shape[0]))
    runs.sort()
    return runs[len(runs) // 2]  # the run of median total time, with its own phases


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--cutoff", type=float, default=5.0)
    add_quick_option(parser)
    args = parser.parse_args()
    if args.quick:
        args.repeats = 1
    small, atoms = (100, 1000) if args.quick else (1000, 10000)

    rng = np.random.default_rng(2024)
    workloads = [(f"{small} small cells", small_structures(rng, small)), (f"one {atoms}-atom cell", large_cell(rng, atoms))]
    backend = _cuda.CudaBackend("NeighborList", {"cutoff": args.cutoff})
    print(f"NeighborList, cutoff {args.cutoff}, median of {args.repeats} runs")
    print(f"{'workload':22} {'atoms':>7} {'pairs':>9} {'total ms':>9} {'struct/s':>10} {'pairs/s':>11} "
          f"{'read':>6} {'device':>7} {'assemble':>9} {'outside kernels':>16}")
    for label, batch in workloads:
        total, read, device, assemble, pairs = measure(backend, batch, args.repeats)
        structures = len(batch.offsets) - 1
        print(f"{label:22} {len(batch.numbers):7d} {pairs:9d} {total * 1e3:9.1f} {structures / total:10.0f} "
              f"{pairs / total:11.3g} {read / total:6.1%} {device / total:7.1%} {assemble / total:9.1%} "
              f"{(read + assemble) / total:16.1%}")
    backend.close()


if __name__ == "__main__":
    main()
