"""SoapPowerSpectrum end to end from Python, default parameters, two species.

Workloads: one periodic cell of 1,000 atoms (jittered lattice at roughly
liquid-water density, two thirds H and one third O) and a batch of 1,000
water molecules. Reports atoms per second of the whole compute call and how
the cost of the periodic cell grows with max_angular (2, 4, 8) and
max_radial (4, 6, 8).

The split of one call between graph, edge basis, coefficients and assembly
comes from the C++ stage benchmark (bench/local_stages_bench.cpp, built with
-DORBELIX_BUILD_BENCH=ON); it is run when found next to the module's build
tree or given with --stages.

Run:  PYTHONPATH=<build>/python python bench/local_bench.py [--repeat N] [--stages PATH] [--quick]
"""

import argparse
import os
import subprocess
import time

import numpy as np

from common import Batch, add_quick_option
from orbelix import _cuda


def periodic_cell(rng, sites=10, spacing=2.2):
    grid = np.stack(np.meshgrid(*[np.arange(sites)] * 3, indexing="ij"), axis=-1).reshape(-1, 3) * spacing
    positions = grid + rng.uniform(-0.3, 0.3, grid.shape)
    numbers = np.where(rng.random(len(positions)) < 2 / 3, 1, 8)
    return Batch([(numbers, positions, np.eye(3) * sites * spacing, True)])


def water_molecules(rng, count=1000):
    base = np.array([[0.0, 0.0, 0.1], [0.76, 0.0, -0.48], [-0.76, 0.0, -0.48]])
    return Batch([([8, 1, 1], base + rng.uniform(-0.05, 0.05, base.shape), None, False) for _ in range(count)])


def seconds_per_call(batch, repeat, **config):
    backend = _cuda.CudaBackend("SoapPowerSpectrum", dict(species=[1, 8], **config))
    try:
        backend.compute(batch)  # grows the device buffers
        times = []
        for _ in range(repeat):
            start = time.perf_counter()
            backend.compute(batch)
            times.append(time.perf_counter() - start)
    finally:
        backend.close()
    return float(np.median(times))


def find_stage_bench(explicit):
    if explicit:
        return explicit
    build = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(_cuda.__file__))))
    candidate = os.path.join(build, "bench", "local_stages_bench")
    return candidate if os.path.exists(candidate) else None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--stages", default=None, help="path of the local_stages_bench executable")
    add_quick_option(parser)
    args = parser.parse_args()
    if args.quick:
        args.repeat = 1
    rng = np.random.default_rng(2024)
    cell = periodic_cell(rng, sites=6 if args.quick else 10)
    molecules = water_molecules(rng, 100 if args.quick else 1000)

    print(f"SoapPowerSpectrum, species [1, 8], defaults (cutoff 6, width 0.3, max_radial 6, max_angular 4); "
          f"median of {args.repeat} calls")
    for name, batch in (("periodic cell", cell), (f"{len(molecules.offsets) - 1} water molecules", molecules)):
        seconds = seconds_per_call(batch, args.repeat)
        atoms = len(batch.numbers)
        print(f"  {name:22s} {atoms:6d} atoms  {1e3 * seconds:9.1f} ms  {atoms / seconds:10.0f} atoms/s")

    print("growth on the periodic cell (ms per call, relative to the defaults):")
    base = seconds_per_call(cell, args.repeat)
    for key, values in (("max_angular", (2, 4, 8)), ("max_radial", (4, 6, 8))):
        for value in values:
            seconds = seconds_per_call(cell, args.repeat, **{key: value})
            print(f"  {key} {value}: {1e3 * seconds:9.1f} ms  {seconds / base:5.2f}x")

    stages = find_stage_bench(args.stages)
    if stages:
        print("stage split (C++ stage benchmark):")
        subprocess.run([stages, str(args.repeat)] + (["--quick"] if args.quick else []), check=True)
    else:
        print("stage split: build bench/local_stages_bench (-DORBELIX_BUILD_BENCH=ON) or pass --stages")


if __name__ == "__main__":
    main()
