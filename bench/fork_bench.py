"""os.fork() beside threads that compute with the module, against beside
threads busy in NumPy: the time the forking thread spends in the call.

    python bench/fork_bench.py [PYTHON ...] [--loads velk4,soap,numpy] [--cpus 2,8] [--busy 0]
                               [--threads 4] [--rounds 3] [--forks 20] [--warmup 2] [--gap 0.1]
                               [--child-compute first|all|none] [--velk4-atoms 256] [--soap-atoms 216]
                               [--matrix 384] [--ballast MB] [--free-mb 1024] [--pool-threads 256]
                               [--json FILE] [--quick]

Each case runs in a process of its own, made to run on the first N CPUs
that this script may use (--cpus; os.sched_setaffinity before anything is
imported, so the module's pool is sized for them), with OpenBLAS on one
thread and the module in its fast mode (CUDAHOST_STRICT is removed from the
environment). The process starts K threads (--threads) that compute without
pause:
  velk4  VELK4 (the default network of the tests' payload) on a periodic
         silicon cell of 256 atoms, as bench/pool_bench.py sets it up: long
         launches of blocks of many threads with barriers
  soap   SOAP power spectrum (GTO basis, n_max 8, l_max 6, two species, as
         bench/soap_bench.py) on a periodic H/O cell of 216 atoms: short
         launches
  numpy  matrix products (OpenBLAS, which releases the interpreter lock);
         the module is loaded and has run once, but no launch is in flight;
         --ballast MB holds that much more memory resident, since a fork
         copies the page tables of all of it (compare the RSS column)
  free   one thread (whatever --threads says) that allocates a block of
         --free-mb MiB of device memory, touches every page (copies of 16
         MiB from the host, whose blocks run on the pool) and frees it, in
         a loop, through the stand-in's library (ctypes): about a third of
         the loop frees
  pool   one thread that makes the stand-in's pool see --pool-threads
         hardware threads, and one fewer, in turn (its hook), each time
         followed by a copy of 16 MiB from device memory, whose blocks need
         the pool: every step stops the pool's workers and starts as many
         anew
each thread with objects of its own. After --warmup seconds the main thread
forks --forks times, each after a random pause of up to --gap seconds, and
times os.fork() in the parent. The child exits at once with os._exit; with
--child-compute first (the default) the first child of each process runs a
small SOAP compute of its own first (new objects, on the pool it starts for
itself) and exits 0 only when its values are those the parent computed, all
children do with "all", none with "none". A computing child runs under an
alarm of --child-timeout seconds, and the parent kills a child that outlives
it: children that failed (an error or other values) or hung are counted in
the table.

--busy B adds B busy processes per CPU of the case (each a pure-Python
loop pinned to one of its CPUs) for the whole case: an overloaded machine
(--busy 0,1 runs every case without and with them).

With several interpreters (the python of each checkout's .venv; the first
is the baseline) the builds take turns case by case and round by round, so
that the load of a shared machine falls on each alike. Per case and build:
the median, 90th percentile and largest fork time over all rounds, the
lowest and highest of the rounds' medians (how far one round is from the
next), the median over the NumPy case's median on the same CPUs and load
(/numpy), the median and the largest over those of the first build
(/build0, max/b0), the launches per second of the computing threads while
the process forks (free and pool: the thread's steps per second), its
resident memory and its mappings at the end (a fork copies every mapping:
the fiber stacks of blocks with barriers are two each) and the children
that computed / failed / hung. --json FILE keeps every measurement.

./run bench --quick passes --quick: every load once, 2 CPUs, 3 forks, VELK4
on 32 atoms, SOAP on 64. To compare a build with an earlier commit, build
that commit in a clone of its own (git clone, git checkout, ./run example,
which installs it into the clone's .venv) and name the baseline first:

    .venv/bin/python bench/fork_bench.py ../base/.venv/bin/python .venv/bin/python --busy 0,1
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, os.pardir, "tests", "python")

WORKER = r"""
import json, os, sys
config = json.loads(sys.argv[1])
os.sched_setaffinity(0, config["cpu_set"])
import ctypes, random, signal, threading, time, warnings
warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a process with threads (Python 3.12)
import numpy as np
sys.path.insert(0, config["bench"])
sys.path.insert(0, config["tests"])
from common import Batch, crystal, molecules, silicon
from orbelix import _cuda
from soap_bench import gto_payload

launches = None
lib = None
try:
    lib = ctypes.CDLL(os.path.join(os.path.dirname(_cuda.__file__), "libcudahost.so"))
    lib.cudahost_call_count.restype = ctypes.c_longlong
    lib.cudahost_call_count.argtypes = [ctypes.c_char_p]
    launches = lambda: lib.cudahost_call_count(b"launch")
except (OSError, AttributeError):
    pass

# What a child computes, and what it must get.
probe_config = {"species": [1, 8], "rbf": "gto", "n_max": 2, "l_max": 2, "_cuda_payload": gto_payload(2, 2)}
probe_batch = Batch(molecules(4, seed=5))
def probe():
    backend = _cuda.CudaBackend("SOAP", probe_config)
    return backend.compute(probe_batch)["values"].tobytes()
expected = probe()  # on the main thread, which starts the pool

load, k = config["load"], config["threads"]
if load == "velk4":
    import ref_velk4
    payload = {"_cuda_payload": ref_velk4.make_velk4_payload(0, (14,), rcut=4.0)}
    jobs = [(_cuda.CudaBackend("VELK4", payload), Batch([silicon(config["velk4_atoms"])])) for _ in range(k)]
elif load == "soap":
    soap_config = {"species": [1, 8], "rbf": "gto", "_cuda_payload": gto_payload(8, 6)}
    jobs = [(_cuda.CudaBackend("SOAP", soap_config), Batch([crystal(config["soap_atoms"])])) for _ in range(k)]
elif load in ("free", "pool"):
    k = 1
    lib.cudaMalloc.argtypes = [ctypes.POINTER(ctypes.c_void_p), ctypes.c_size_t]
    lib.cudaMemcpy.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
    lib.cudaFree.argtypes = [ctypes.c_void_p]
    lib.cudahost_set_hardware_threads.argtypes = [ctypes.c_int]
    def device_block(size):
        p = ctypes.c_void_p()
        if lib.cudaMalloc(ctypes.byref(p), size) != 0:
            raise RuntimeError(f"cudaMalloc of {size} bytes failed")
        return p
    if load == "free":
        size, piece = config["free_mb"] << 20, 16 << 20
        source = np.ones(piece, np.uint8)
        def step(i):
            p = device_block(size)
            for offset in range(0, size, piece):
                if lib.cudaMemcpy(p.value + offset, source.ctypes.data, min(piece, size - offset), 1) != 0:
                    raise RuntimeError("cudaMemcpy failed")  # 1: cudaMemcpyHostToDevice
            lib.cudaFree(p)  # waits for the copies
    else:
        # Above the size whose copy runs on the pool.
        chunked, landing = device_block(16 << 20), np.empty(16 << 20, np.uint8)
        def step(i):
            lib.cudahost_set_hardware_threads(config["pool_threads"] - i % 2)
            if lib.cudaMemcpy(landing.ctypes.data, chunked, 16 << 20, 2) != 0:  # cudaMemcpyDeviceToHost
                raise RuntimeError("cudaMemcpy failed")
    jobs = [step]
else:
    rng = np.random.default_rng(0)
    n = config["matrix"]
    jobs = [(rng.normal(size=(n, n)), rng.normal(size=(n, n)), np.empty((n, n))) for _ in range(k)]
    ballast = np.ones(config["ballast_mb"] << 17)  # resident memory a fork copies the page tables of

stop = threading.Event()
started = [threading.Event() for _ in range(k)]
calls = [0] * k
errors = []
def loop(i):
    job = jobs[i]
    started[i].set()
    try:
        while not stop.is_set():
            if load == "numpy":
                np.matmul(job[0], job[1], out=job[2])
            elif load in ("free", "pool"):
                job(calls[i])
            else:
                job[0].compute(job[1])
            calls[i] += 1
    except BaseException as e:
        errors.append(f"a computing thread stopped: {e!r}")
threads = [threading.Thread(target=loop, args=(i,), daemon=True) for i in range(k)]
for t in threads:
    t.start()
for e in started:
    e.wait()
time.sleep(config["warmup"])

def child(compute):
    code = 0
    try:
        if compute:
            signal.alarm(config["child_timeout"])
            code = 0 if probe() == expected else 2
    except BaseException:
        code = 1
    os._exit(code)

pause = random.Random(config["seed"])
times, children = [], {"computed": 0, "failed": 0, "hung": 0}
launches_before, calls_before, start = launches() if launches else 0, sum(calls), time.perf_counter()
for f in range(config["forks"]):
    time.sleep(pause.uniform(0, config["gap"]))
    compute = config["child_compute"] == "all" or (config["child_compute"] == "first" and f == 0)
    t0 = time.perf_counter()
    pid = os.fork()
    if pid == 0:
        child(compute)
    times.append(time.perf_counter() - t0)
    deadline = time.monotonic() + config["child_timeout"] + 5
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            code = os.waitstatus_to_exitcode(status)
            if code == -signal.SIGALRM:
                children["hung"] += 1
            elif code != 0:
                children["failed"] += 1
            elif compute:
                children["computed"] += 1
            break
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            children["hung"] += 1
            break
        time.sleep(0.001)
elapsed = time.perf_counter() - start
if errors:
    print(json.dumps({"error": errors[0]}), flush=True)
    os._exit(0)
status = dict(line.split(":", 1) for line in open("/proc/self/status") if ":" in line)
with open("/proc/self/maps") as f:
    mappings = sum(1 for _ in f)
print(json.dumps({"mappings": mappings, "times": times, "children": children,
                  "launches_per_s": (launches() - launches_before) / elapsed if launches and load in ("velk4", "soap") else None,
                  "steps_per_s": (sum(calls) - calls_before) / elapsed,
                  "calls": sum(calls) - calls_before, "cpus": len(os.sched_getaffinity(0)),
                  "rss_mb": int(status["VmRSS"].split()[0]) / 1e3, "os_threads": int(status["Threads"])}), flush=True)
os._exit(0)  # the computing threads are left where they are
"""

BUSY = "while True:\n    pass\n"


def start_busy(cpus, per_cpu):
    """`per_cpu` busy processes pinned to each of `cpus`."""
    procs = []
    for cpu in cpus:
        for _ in range(per_cpu):
            procs.append(subprocess.Popen([sys.executable, "-c", BUSY],
                                          preexec_fn=lambda cpu=cpu: os.sched_setaffinity(0, {cpu})))
    return procs


def stop_busy(procs):
    for p in procs:
        p.kill()
    for p in procs:
        p.wait()


def run_case(python, case, args, seed):
    load, ncpu, busy = case
    cpu_set = sorted(os.sched_getaffinity(0))[:ncpu]
    config = {"load": load, "cpu_set": cpu_set, "threads": args.threads, "forks": args.forks,
              "warmup": args.warmup, "gap": args.gap, "child_compute": args.child_compute,
              "child_timeout": args.child_timeout, "velk4_atoms": args.velk4_atoms, "soap_atoms": args.soap_atoms,
              "matrix": args.matrix, "ballast_mb": args.ballast, "free_mb": args.free_mb,
              "pool_threads": args.pool_threads, "seed": seed, "bench": HERE, "tests": TESTS}
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    env.pop("CUDAHOST_STRICT", None)
    procs = start_busy(cpu_set, busy)
    try:
        limit = 120 + args.warmup + args.forks * (args.gap + args.child_timeout + 10)
        done = subprocess.run([python, "-c", WORKER, json.dumps(config)], capture_output=True, text=True, env=env,
                              timeout=limit)
    except subprocess.TimeoutExpired:
        return {"error": f"no result within {limit:.0f} s"}
    finally:
        stop_busy(procs)
    if done.returncode != 0 or not done.stdout.strip():
        lines = done.stderr.strip().splitlines()
        return {"error": lines[-1] if lines else f"exit {done.returncode}"}
    return json.loads(done.stdout.strip().splitlines()[-1])


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(q * (len(ordered) - 1))))]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("pythons", nargs="*", default=[sys.executable],
                        help="interpreters, each importing a build of the module; the first is the baseline")
    parser.add_argument("--loads", default="velk4,soap,numpy",
                        help="what the threads do: velk4, soap, numpy, free, pool")
    parser.add_argument("--cpus", default="2,8", help="CPUs of each case (the first N this script may use)")
    parser.add_argument("--busy", default="0", help="busy processes per CPU of the case, comma-separated")
    parser.add_argument("--threads", type=int, default=4, help="threads computing beside the forks (K)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--forks", type=int, default=20, help="forks per case and round")
    parser.add_argument("--warmup", type=float, default=2.0, help="seconds the threads compute before the first fork")
    parser.add_argument("--gap", type=float, default=0.1, help="longest random pause before each fork, seconds")
    parser.add_argument("--child-compute", choices=("first", "all", "none"), default="first",
                        help="which children compute before they exit")
    parser.add_argument("--child-timeout", type=int, default=60, help="seconds a child may take")
    parser.add_argument("--velk4-atoms", type=int, default=256, choices=(32, 64, 256))
    parser.add_argument("--soap-atoms", type=int, default=216)
    parser.add_argument("--matrix", type=int, default=384, help="edge of the NumPy case's square matrices")
    parser.add_argument("--ballast", type=int, default=0,
                        help="MB of memory the NumPy case holds resident besides its matrices")
    parser.add_argument("--free-mb", type=int, default=1024, help="MiB the free case allocates, touches and frees")
    parser.add_argument("--pool-threads", type=int, default=256,
                        help="hardware threads the pool case makes the pool see (and one fewer, in turn)")
    parser.add_argument("--json", help="file to write every measurement to")
    parser.add_argument("--quick", action="store_true", help="one round of 3 forks on 2 CPUs, small cells")
    args = parser.parse_args()
    if args.quick:
        args.cpus, args.busy, args.rounds, args.forks, args.warmup = "2", "0", 1, 3, 0.3
        args.velk4_atoms, args.soap_atoms, args.matrix = 32, 64, 128
        args.free_mb, args.pool_threads = 256, 32
    loads = args.loads.split(",")
    available = len(os.sched_getaffinity(0))
    cpus = []
    for c in (int(c) for c in args.cpus.split(",")):
        if c > available:
            print(f"{c} CPUs asked for, {available} available: that case runs on {available}")
        c = min(c, available)
        if c not in cpus:
            cpus.append(c)
    busy = [int(b) for b in args.busy.split(",")]
    cases = [(load, c, b) for c in cpus for b in busy for load in loads]
    builds = range(len(args.pythons))
    results = {(case, p): [] for case in cases for p in builds}
    started = time.monotonic()
    for r in range(args.rounds):
        for n, case in enumerate(cases):
            order = list(builds)
            order = order[r % len(order):] + order[:r % len(order)]
            for p in order:
                results[(case, p)].append(run_case(args.pythons[p], case, args, seed=1000 * r + n))
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"args": vars(args), "results": [{"load": c[0], "cpus": c[1], "busy": c[2], "build": p,
                                                        "python": args.pythons[p], "rounds": runs}
                                                       for (c, p), runs in results.items()]}, f, indent=1)

    def times(case, p):
        runs = results[(case, p)]
        return None if any("error" in run for run in runs) else [x for run in runs for x in run["times"]]

    print(f"os.fork() beside {args.threads} computing threads: {args.rounds} rounds x {args.forks} forks, "
          f"pauses up to {args.gap:g} s, warm-up {args.warmup:g} s, VELK4 on {args.velk4_atoms} Si atoms, "
          f"SOAP on {args.soap_atoms} atoms, NumPy {args.matrix}x{args.matrix} products "
          f"({time.monotonic() - started:.0f} s)")
    for p in builds:
        print(f"  build {p}: {args.pythons[p]}")
    print(f"{'cpus':>4} {'busy':>4} {'load':>6} {'build':>5} {'median':>9} {'p90':>9} {'max':>9} {'round medians':>17} "
          f"{'/numpy':>7} {'/build0':>7} {'max/b0':>7} {'launch/s':>8} {'RSS':>7} {'maps':>6}  children")
    ms = lambda x: f"{x * 1e3:.1f}ms"
    ratio = lambda x, y: f"{x / y:.2f}" if y else "-"
    for c in cpus:
        for b in busy:
            for load in loads:
                case = (load, c, b)
                for p in builds:
                    runs = results[(case, p)]
                    errors = [run["error"] for run in runs if "error" in run]
                    if errors:
                        print(f"{c:>4} {b:>4} {load:>6} {p:>5}  failed: {errors[0]}")
                        continue
                    t = times(case, p)
                    median, top = statistics.median(t), max(t)
                    per_round = [statistics.median(run["times"]) for run in runs]
                    spread = f"{min(per_round) * 1e3:.1f}-{max(per_round) * 1e3:.1f}ms"
                    numpy_times = times(("numpy", c, b), p) if ("numpy", c, b) in cases else None
                    base = times(case, 0)
                    rate = [run["launches_per_s"] if run["launches_per_s"] is not None else run.get("steps_per_s")
                            for run in runs]
                    rate = [r for r in rate if r is not None and load != "numpy"]
                    kids = {key: sum(run["children"][key] for run in runs) for key in ("computed", "failed", "hung")}
                    print(f"{c:>4} {b:>4} {load:>6} {p:>5} {ms(median):>9} {ms(percentile(t, 0.9)):>9} {ms(top):>9} "
                          f"{spread:>17} "
                          f"{ratio(median, statistics.median(numpy_times)) if numpy_times else '-':>7} "
                          f"{ratio(median, statistics.median(base)) if base else '-':>7} "
                          f"{ratio(top, max(base)) if base else '-':>7} "
                          f"{f'{statistics.median(rate):.0f}' if rate else '-':>8} "
                          f"{max(run['rss_mb'] for run in runs):>5.0f}MB "
                          f"{max(run.get('mappings', 0) for run in runs):>6}  "
                          f"{kids['computed']} ok, {kids['failed']} failed, {kids['hung']} hung")


if __name__ == "__main__":
    main()
