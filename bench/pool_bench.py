"""The host device's worker pool on barrier kernels: VELK4 (the default
network of the tests' payload) on 256 silicon atoms (4 x 4 x 2 conventional
cells, one structure, one batch), the module in its fast mode and OpenBLAS on
one thread, with the pool made to see N hardware threads and the kernel's
mapping limit (vm.max_map_count) read as M, through the stand-in's hooks.
Every case runs in a process of its own; with several interpreters (the
python of each checkout's .venv, the first the baseline) the builds take
turns case by case and round by round, so that the load of a shared machine
falls on each alike.

    python bench/pool_bench.py [PYTHON ...] [--limits real,2336,1312,100] [--threads 8]
                               [--rounds 3] [--calls 1] [--ulimit KIB] [--atoms 256] [--json FILE] [--quick]

Per case and build: the median seconds per compute call (after one warm-up
call), each build's time over the first build's, the time over the first
row's (the real mapping limit unless --limits says otherwise), the CPU
seconds (user and system, all threads) and minor page faults per call,
voluntary context switches per launch, the peak of the stacks the store
mapped, the process's peak address space (VmPeak) and resident memory
(VmHWM), its OS threads at the end (the interpreter's, the pool's workers
and the stack store's), and a digest of the values: every row of every
build must give the same. --json FILE keeps every measurement, round by
round (for paired comparisons of the builds).
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, os.pardir, "tests", "python")

WORKER = r"""
import ctypes, hashlib, json, os, resource, sys, threading, time
limit_kib, root, threads, calls, atoms = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
if limit_kib:
    hard = resource.getrlimit(resource.RLIMIT_AS)[1]
    soft = limit_kib << 10
    resource.setrlimit(resource.RLIMIT_AS, (soft if hard == resource.RLIM_INFINITY else min(soft, hard), hard))
import numpy as np
sys.path.insert(0, sys.argv[6])
import ref_velk4 as ref
from orbelix import _cuda
lib = ctypes.CDLL(os.path.join(os.path.dirname(_cuda.__file__), "libcudahost.so"))
lib.cudahost_mapped_thread_stacks.restype = ctypes.c_size_t
lib.cudahost_call_count.restype = ctypes.c_longlong
lib.cudahost_call_count.argtypes = [ctypes.c_char_p]
if hasattr(lib, "cudahost_set_host_root") and root:
    lib.cudahost_set_host_root.argtypes = [ctypes.c_char_p]
    lib.cudahost_set_host_root(root.encode())
lib.cudahost_set_hardware_threads(threads)
sys.path.insert(0, sys.argv[7])
from common import Batch, silicon
batch = Batch([silicon(atoms)])
backend = _cuda.CudaBackend("VELK4", {"_cuda_payload": ref.make_velk4_payload(0, (14,), rcut=4.0)})
peak = [0]
stop = threading.Event()
def watch():
    while not stop.wait(0.005):
        peak[0] = max(peak[0], lib.cudahost_mapped_thread_stacks())
watcher = threading.Thread(target=watch, daemon=True)
watcher.start()
values = backend.compute(batch)["values"]
times, switches, cpu, faults = [], [], [], []
for _ in range(calls):
    launches = lib.cudahost_call_count(b"launch")
    before = resource.getrusage(resource.RUSAGE_SELF)
    start = time.perf_counter()
    out = backend.compute(batch)["values"]
    times.append(time.perf_counter() - start)
    after = resource.getrusage(resource.RUSAGE_SELF)
    switches.append((after.ru_nvcsw - before.ru_nvcsw) / max(1, lib.cudahost_call_count(b"launch") - launches))
    cpu.append(after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime)
    faults.append(after.ru_minflt - before.ru_minflt)
    assert out.tobytes() == values.tobytes()
stop.set()
status = dict(line.split(":", 1) for line in open("/proc/self/status") if ":" in line)
print(json.dumps({"times": times, "switches": switches, "cpu": cpu, "faults": faults, "peak_stacks": peak[0],
                  "threads": int(status["Threads"]),
                  "vm_peak_gb": int(status["VmPeak"].split()[0]) / 1e6, "vm_hwm_gb": int(status["VmHWM"].split()[0]) / 1e6,
                  "digest": hashlib.sha1(values.tobytes()).hexdigest()[:12]}))
"""


def fake_root(limit, directory):
    """A directory standing for / whose proc/sys/vm/max_map_count says `limit`."""
    root = os.path.join(directory, f"maps-{limit}")
    os.makedirs(os.path.join(root, "proc", "sys", "vm"), exist_ok=True)
    with open(os.path.join(root, "proc", "sys", "vm", "max_map_count"), "w") as f:
        f.write(f"{limit}\n")
    return root


def run_case(python, limit, threads, args, directory):
    root = "" if limit == "real" else fake_root(int(limit), directory)
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    done = subprocess.run([python, "-c", WORKER, str(args.ulimit), root, str(threads), str(args.calls), str(args.atoms),
                           TESTS, HERE], capture_output=True, text=True, env=env)
    if done.returncode != 0:
        return {"error": done.stderr.strip().splitlines()[-1] if done.stderr.strip() else f"exit {done.returncode}"}
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("pythons", nargs="*", default=[sys.executable])
    parser.add_argument("--limits", default="real,2336,1312,100", help="mapping limits, 'real' for the machine's own")
    parser.add_argument("--threads", default="8", help="hardware threads the pool sees, comma-separated")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--calls", type=int, default=1, help="timed calls per process")
    parser.add_argument("--ulimit", type=int, default=0, help="address-space limit in KiB (ulimit -v), 0: none")
    parser.add_argument("--atoms", type=int, default=256, choices=(32, 64, 256))
    parser.add_argument("--json", help="file to write every measurement to")
    parser.add_argument("--quick", action="store_true", help="32 atoms, one round")
    args = parser.parse_args()
    if args.quick:
        args.atoms, args.rounds = 32, 1
    limits = args.limits.split(",")
    threads = [int(t) for t in args.threads.split(",")]
    cases = [(limit, t) for t in threads for limit in limits]
    results = {(case, p): [] for case in cases for p in range(len(args.pythons))}
    with tempfile.TemporaryDirectory() as directory:
        for r in range(args.rounds):
            for case in cases:
                order = list(range(len(args.pythons)))
                order = order[r % len(order):] + order[:r % len(order)]
                for p in order:
                    results[(case, p)].append(run_case(args.pythons[p], case[0], case[1], args, directory))
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"args": vars(args), "results": [{"limit": case[0], "threads": case[1], "build": p,
                                                        "python": args.pythons[p], "rounds": runs}
                                                       for (case, p), runs in results.items()]}, f, indent=1)
    print(f"VELK4, {args.atoms} Si atoms, {args.rounds} rounds x {args.calls} calls"
          + (f", ulimit -v {args.ulimit}" if args.ulimit else ""))
    print(f"{'threads':>7} {'limit':>6} {'build':>5} {'s/call':>8} {'/build0':>8} {'/row0':>7} {'CPU s':>7} "
          f"{'faults':>8} {'csw/launch':>10} {'stacks':>7} {'VmPeak':>7} {'VmHWM':>6} {'OS thr':>6}  values")
    digests = set()
    for t in threads:
        first = {}
        for limit in limits:
            for p in range(len(args.pythons)):
                runs = results[((limit, t), p)]
                errors = [run["error"] for run in runs if "error" in run]
                if errors:
                    print(f"{t:>7} {limit:>6} {p:>5}  failed: {errors[0]}")
                    continue
                median = statistics.median(x for run in runs for x in run["times"])
                first.setdefault(p, median)
                base = statistics.median(x for run in results[((limit, t), 0)] if "times" in run for x in run["times"]) \
                    if all("times" in run for run in results[((limit, t), 0)]) else float("nan")
                csw = statistics.median(x for run in runs for x in run["switches"])
                cpu = statistics.median(x for run in runs for x in run.get("cpu", [float("nan")]))
                faults = statistics.median(x for run in runs for x in run.get("faults", [-1]))
                digest = {run["digest"] for run in runs}
                digests |= digest
                print(f"{t:>7} {limit:>6} {p:>5} {median:>8.2f} {median / base:>8.3f} {median / first[p]:>7.3f} "
                      f"{cpu:>7.1f} {faults:>8.0f} {csw:>10.1f} {max(run['peak_stacks'] for run in runs):>7} "
                      f"{max(run['vm_peak_gb'] for run in runs):>6.1f}G {max(run['vm_hwm_gb'] for run in runs):>5.2f}G "
                      f"{max(run.get('threads', 0) for run in runs):>6}  "
                      f"{','.join(sorted(digest))}")
    print("values: " + ("the same in every case" if len(digests) == 1 else f"{len(digests)} different digests"))


if __name__ == "__main__":
    main()
