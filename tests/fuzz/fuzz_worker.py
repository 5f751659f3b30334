"""Worker process of the fuzz harness.

Runs many cases one after the other in one process. The runner sends one
request per line on stdin and reads one JSON line per finished case from the
protocol pipe (the original stdout; the worker's own stdout is redirected to
stderr, so native output cannot corrupt the protocol). A crash, an abort or a
hang ends the worker: the runner counts it against the case in flight and
starts a new worker.

The address space is limited with RLIMIT_AS (--memory-mb), so a case that
tries to allocate without bound fails with MemoryError instead of taking the
machine down; the stand-in's device gets half of it (the rest is the host's),
so that what the module asks of the device's free memory is what the worker
can give.

Requests:
  {"op": "run", "seed": S, "index": I}      a generated case
  {"op": "known", "id": ID}                   a case of the known-fault list
"""

import argparse
import ctypes
import gc
import json
import os
import resource
import sys
import time
import traceback

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import fuzz_cases  # noqa: E402
import known_faults  # noqa: E402
from standin_hooks import declare_hooks  # noqa: E402

# Exception types that the module or the objects handed to it may raise.
# Anything else (SystemError above all) is reported as an internal error.
EXPECTED_TYPES = ("ValueError", "RuntimeError", "TypeError", "MemoryError", "OverflowError", "ImportError",
                  "AttributeError", "KeyError", "IndexError", "UnicodeDecodeError", "UnicodeEncodeError",
                  "ZeroDivisionError", "FuzzError", "CudaUnavailable", "CudaOutOfMemory")


def safe_str(error):
    try:
        return str(error)
    except Exception as inner:  # noqa: BLE001
        return f"<str() raised {type(inner).__name__}>"


class Env:
    """What an action sees: the module, the hook library, and the places
    where it reports the backends it opened and the failures it found."""

    def __init__(self, module, lib):
        self.module = module
        self.lib = lib
        self.opened = []
        self.feature_counts = []
        self.failures = []
        self.skip_leak_check = False

    def fail(self, kind, detail):
        self.failures.append([kind, detail])

    def check_exception(self, error):
        message = safe_str(error)
        if not message.strip():
            self.fail("empty-message", f"{type(error).__name__} with an empty message")
        if type(error).__name__ not in EXPECTED_TYPES:
            self.fail("internal-error", f"unexpected exception type {type(error).__module__}."
                                        f"{type(error).__qualname__}: {message[:300]}")

    def check_same(self, out, reference, what):
        try:
            a, b = np.asarray(out["values"]), np.asarray(reference["values"])
            if a.shape != b.shape or not np.allclose(a, b, rtol=1e-9, atol=1e-12, equal_nan=True):
                self.fail("wrong-result", f"{what} differs from the reference (shapes {a.shape} and {b.shape})")
        except Exception as error:  # noqa: BLE001
            self.fail("wrong-result", f"{what} cannot be compared: {type(error).__name__}: {error}")


def nonfinite_arrays(result):
    found = []
    for key, value in result.items():
        if isinstance(value, np.ndarray) and value.dtype.kind in "fc" and value.size:
            bad = ~np.isfinite(value)
            if bad.any():
                first = tuple(int(i) for i in np.argwhere(bad)[0])
                found.append(f"{key}: {int(bad.sum())} of {value.size} non-finite, first at {first} = "
                             f"{value[first]!r}")
    return found


def check_result(env, result, expect_rows):
    if not isinstance(result, dict):
        env.fail("bad-result", f"result is {type(result).__name__}, not a dict")
        return
    values = result.get("values")
    if not isinstance(values, np.ndarray) or values.ndim != 2 or values.dtype != np.float64:
        env.fail("bad-result", f"values is {fuzz_cases.describe(values)}")
        return
    for problem in nonfinite_arrays(result):
        env.fail("nonfinite", problem)
    labels = result.get("labels")
    if not isinstance(labels, list) or len(labels) != values.shape[1]:
        env.fail("bad-result", f"{len(labels) if isinstance(labels, list) else type(labels).__name__} labels "
                               f"for {values.shape[1]} columns")
    level = result.get("level")
    rows = values.shape[0]
    offsets = result.get("row_offsets")
    if level in ("atom", "pair"):
        if not isinstance(offsets, np.ndarray) or offsets.ndim != 1 or offsets.size < 1:
            env.fail("bad-result", f"row_offsets is {fuzz_cases.describe(offsets)}")
        elif offsets[0] != 0 or offsets[-1] != rows or np.any(np.diff(offsets) < 0):
            env.fail("bad-result", f"row_offsets {fuzz_cases.describe(offsets)} do not describe {rows} rows")
    if level == "pair":
        records = result.get("pair_records")
        if not isinstance(records, np.ndarray) or records.shape != (rows, 5):
            env.fail("bad-result", f"pair_records is {fuzz_cases.describe(records)} for {rows} pairs")
    elif level not in ("atom", "structure"):
        env.fail("bad-result", f"level {level!r}")
    if expect_rows is not None:
        n_atoms, n_structures = expect_rows
        expected = n_atoms if level == "atom" else n_structures if level == "structure" else None
        if expected is not None and rows != expected:
            env.fail("bad-result", f"{rows} rows at level {level} for {n_atoms} atoms in {n_structures} structures")


# Device memory of the stand-in in this worker (0: the machine's memory).
DEVICE_MEMORY = 0


def execute(case, module, lib):
    env = Env(module, lib)
    lib.cudahost_reset_hooks()
    if lib.cudahost_strict() != 1:
        env.fail("harness", "the case started without every strict rule of the CPU stand-in in force")
    lib.cudahost_set_memory_limit(DEVICE_MEMORY)
    gc.collect()
    # What is alive now stays alive through the case: the collections below
    # then walk only the case's own objects (a full walk of the generator's
    # and the test modules' objects took most of a case's time).
    gc.freeze()
    base_live = lib.cudahost_live_allocation_count()
    base_streams = lib.cudahost_live_stream_count()
    start = time.perf_counter()
    outcome = {"status": "ok", "type": None, "message": None}
    results = []
    try:
        results = case.action(env) or []
    except BaseException as error:  # noqa: BLE001 - every exception is data here
        outcome["status"] = "error"
        outcome["type"] = f"{type(error).__module__}.{type(error).__qualname__}"
        outcome["message"] = safe_str(error)[:2000]
        env.check_exception(error)
    outcome["seconds"] = round(time.perf_counter() - start, 4)
    for result in results:
        check_result(env, result, case.expect_rows)
    for count in env.feature_counts:
        if not isinstance(count, int) or count < 0:
            env.fail("bad-result", f"feature_count {count!r} after construction")
    lib.cudahost_reset_hooks()
    for backend in env.opened:
        try:
            backend.close()
        except BaseException as error:  # noqa: BLE001
            env.fail("close-raised", f"close() raised {type(error).__name__}: {safe_str(error)}")
    del results
    env.opened.clear()
    gc.collect()
    live = lib.cudahost_live_allocation_count() - base_live
    streams = lib.cudahost_live_stream_count() - base_streams
    if live or streams:
        outcome["restart"] = True
        if not env.skip_leak_check:
            env.fail("leak", f"{live} device allocations and {streams} streams more live after close than "
                             f"before the case")
    outcome["failures"] = env.failures
    outcome["maxrss_kb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return outcome


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--memory-mb", type=int, default=4096)
    args = parser.parse_args()
    # AddressSanitizer maps terabytes of shadow memory up front: under it the
    # address space cannot be limited.
    global DEVICE_MEMORY
    if args.memory_mb > 0 and not known_faults.sanitizer_preloaded():
        limit = args.memory_mb << 20
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        DEVICE_MEMORY = limit // 2
    protocol = os.fdopen(os.dup(1), "w", buffering=1)
    os.dup2(2, 1)
    sys.stdout = sys.stderr

    from orbelix import _cuda as module

    lib = declare_hooks(ctypes.CDLL(os.path.join(os.path.dirname(module.__file__), "libcudahost.so")))
    # The module runs its CPU device fast; the fuzz cases run it under every
    # strict rule of the stand-in, as all tests do.
    lib.cudahost_set_strict(1)
    with open("/proc/self/maps") as maps:
        sanitizer = any(name in maps.read() for name in ("libasan", "libubsan"))
    protocol.write(json.dumps({"ready": os.getpid(), "module": module.__file__, "sanitizer": sanitizer,
                               "module_mtime": os.path.getmtime(module.__file__)}) + "\n")
    for line in sys.stdin:
        request = json.loads(line)
        try:
            if request["op"] == "run":
                case = fuzz_cases.make_case(request["seed"], request["index"], describe=False)
            else:
                case = known_faults.get(request["id"]).make_case()
            outcome = execute(case, module, lib)
            if request["op"] == "run":
                # The runner needs no second generation of a case that passed.
                outcome["case"] = {"key": case.key(), "seed": case.seed, "index": case.index, "name": case.name,
                                   "kind": case.kind, "tags": case.tags}
        except BaseException as error:  # noqa: BLE001 - a harness fault is reported, not hidden
            outcome = {"status": "harness-error", "type": type(error).__name__, "message": safe_str(error),
                       "failures": [["harness-error", traceback.format_exc()[-2000:]]], "seconds": 0.0,
                       "maxrss_kb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}
        protocol.write(json.dumps(outcome, default=repr) + "\n")


if __name__ == "__main__":
    main()
