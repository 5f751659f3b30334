"""MTP (MLIP-4 evaluator, MLIP-2 engine, generic moment engine) and ACE on a
periodic 1,000-atom cell: atoms per second and where the time of one call
goes, from the C++ stage benchmark (bench/moment_stages_bench.cpp, built with
ORBELIX_BUILD_BENCH=ON) run with this interpreter's packages so that it can
build the result dictionary too.

Atoms per second from the wall clock. Shares of one call: the sorted
neighbour graph; the kernel with its table uploads; result handling (download
of the rows and the result dictionary); taken from the CPU time of the stages
with the CPU stand-in running every block on one thread, which is the work of
each stage however busy the machine is (--wall: wall-clock shares).

    python bench/moment_bench.py [--repeat N] [--stages PATH] [--quick]
"""

import argparse
import math
import os
import subprocess
import sys

import numpy as np

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir)


def find_stage_bench(explicit):
    if explicit:
        return explicit
    candidate = os.path.join(ROOT, "build", "host", "bench", "moment_stages_bench")
    if os.path.exists(candidate):
        return candidate
    sys.exit("moment_stages_bench not found: build with ORBELIX_BUILD_BENCH=ON or give --stages")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3, help="timed calls per engine (the least counts; default 3)")
    parser.add_argument("--stages", default=None, help="path of the moment_stages_bench executable")
    parser.add_argument("--wall", action="store_true", help="shares from the wall clock instead of CPU time")
    parser.add_argument("--quick", action="store_true", help="one call per engine on a small cell (a smoke run)")
    args = parser.parse_args()
    if args.quick:
        args.repeat = 1
    site = os.path.dirname(os.path.dirname(np.__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [site, os.environ.get("PYTHONPATH")])))
    run = subprocess.run([find_stage_bench(args.stages), str(args.repeat)] + (["--quick"] if args.quick else []),
                         env=env, check=True,
                         capture_output=True, text=True)
    print(f"{'engine':<13}{'atoms':>7}{'pairs':>9}{'F':>6}{'atoms/s':>11}{'ms/call':>10}"
          f"{'graph':>8}{'kernel':>8}{'result':>8}")
    for line in run.stdout.splitlines():
        if line.startswith("#"):
            print(line)
            continue
        name, *fields = line.split()
        v = {key: float(value) for key, value in (field.split("=") for field in fields)}
        wall = v["driver"] + (0.0 if math.isnan(v["result"]) else v["result"])

        def shares(suffix):
            result = v["result" + suffix]
            result = 0.0 if math.isnan(result) else result
            total = v["driver" + suffix] + result
            kernel = max(0.0, v["driver" + suffix] - v["graph" + suffix] - v["download" + suffix])
            return [100 * v["graph" + suffix] / total, 100 * kernel / total,
                    100 * (v["download" + suffix] + result) / total]

        graph, kernel, handling = shares("" if args.wall else "_cpu")
        print(f"{name:<13}{int(v['atoms']):>7}{int(v['pairs']):>9}{int(v['features']):>6}"
              f"{v['atoms'] / wall:>11.0f}{1e3 * wall:>10.2f}"
              f"{graph:>7.1f}%{kernel:>7.1f}%{handling:>7.1f}%",
              flush=True)


if __name__ == "__main__":
    main()
