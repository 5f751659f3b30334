"""Two builds of the module run through the same cases, their results and
errors compared byte for byte.

    python bench/compare_modules.py PYTHON PYTHON [--fuzz-cases N] [--seed S] [--jobs J]
                                    [--sources A,B] [--cases A,B] [--labels A,B] [--out DIR]
                                    [--show N] [--progress]

Each PYTHON is an interpreter that imports a build of the module (the python
of a checkout's .venv); the first is the baseline. The script itself needs no
NumPy: the cases are built and run in worker processes, J in all (default 4),
half of them under each interpreter. Every build's workers take the same
cases in the same order, so that a case finds the same history in both
(bench/compare_builds.py does the same for timings).

The cases come from the tests of this checkout, through their own tables and
generators:
  contract   every row of tests/python/test_descriptor_contract.py (every
             registered name, its configurations and batches): layout,
             metadata and feature count; batches without structures or atoms;
             a refused batch; cancellation at the first and the last question;
             plain, deferred, reshuffled and ordered streams
  sweep      per contract row and CUDA call (the contract's two API lists),
             fault_injection.check_no_leaks: each call made to fail in turn
  refused    the contract's caller mistakes, and the accepted values at
  accepted   their edge
  payload    the refused and the read/unread payload tables built with
             payload_mutators.py (ACE, MTP's three engines, C00PSMLFF,
             SOAPTurbo)
  fuzz       tests/fuzz/fuzz_cases.py, cases 0 .. N-1 of the seed (default
             3,000 of seed 13), run as fuzz_worker.py runs them
The workers run under every strict rule of the CPU stand-in
(CUDAHOST_STRICT=1, as the tests), with the fuzz worker's address-space limit.

A case's record holds, for each call it makes, the result serialised in order
(keys, types, dtypes, shapes, SHA-256 of the raw bytes) or the exception's
type and message; object addresses (0x...) and the contract's temporary model
folder are masked, since they differ from process to process. A worker that
crashes or passes the time bound gives the record "crash"/"hang" and is
replaced. The records go to DIR/<label>.json (default build/compare-modules);
then come the counts per source and the differing cases, each with both
sides at its first difference (the first N of them; all in full in
DIR/differences.json). The exit status is 1 when a case differs or is
missing from a build.
"""

import argparse
import collections
import copy
import hashlib
import json
import os
import re
import selectors
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PYTHON_TESTS = os.path.join(ROOT, "tests", "python")
FUZZ_TESTS = os.path.join(ROOT, "tests", "fuzz")
SOURCES = ("contract", "sweep", "refused", "accepted", "payload", "fuzz")
# Seconds a case may take before its worker is replaced (a fuzz case, a
# whole fault sweep of one API on one contract row, any other case).
TIME_BOUNDS = {"fuzz": 60.0, "sweep": 900.0}
TIME_BOUND = 300.0
# A worker whose peak memory passed this is replaced after its case, as the
# fuzz runner does.
RESTART_RSS_KB = 1536 * 1024
MEMORY_MB = 4096
# Seconds a worker may take to start (import the module and build the cases).
START_BOUND = 300.0
# Cases sent to a worker ahead of its answers.
PIPELINE = 8

_ADDRESS = re.compile(r"0x[0-9a-fA-F]{4,}")
_MODEL_FOLDER = re.compile(r"orbelix-nep-contract-[^/\s'\"]+")


def clean(text):
    """A message with what differs from process to process masked."""
    return _MODEL_FOLDER.sub("orbelix-nep-contract-*", _ADDRESS.sub("0x*", text))


# ------------------------------------------------------------------ records (worker side)


def _sha(data):
    return hashlib.sha256(data).hexdigest()


def digest(value):
    """A JSON form of a value that two builds give alike exactly when the
    values are alike: arrays by dtype, shape and SHA-256 of their bytes,
    containers in their order, floats by their bits."""
    import numpy as np

    if isinstance(value, np.ndarray):
        if value.dtype.hasobject:
            return {"array": value.dtype.str, "shape": list(value.shape), "items": digest(value.tolist())}
        return {"array": value.dtype.str, "shape": list(value.shape),
                "sha256": _sha(np.ascontiguousarray(value).tobytes())}
    if isinstance(value, dict):
        return {"dict": [[digest(k), digest(v)] for k, v in value.items()]}
    if isinstance(value, (list, tuple)):
        items = [digest(v) for v in value]
        if len(items) > 8:
            return {type(value).__name__: len(items), "sha256": _sha(json.dumps(items, sort_keys=True).encode())}
        return {type(value).__name__: items}
    if type(value) in (bool, int, str) or value is None:
        return value
    if isinstance(value, float):
        return {type(value).__name__: float(value).hex()}
    if isinstance(value, np.generic):
        return {type(value).__name__: digest(value.item()), "bytes": value.tobytes().hex()}
    return {type(value).__module__ + "." + type(value).__qualname__: clean(_safe(repr, value))}


def _safe(function, value):
    try:
        return function(value)
    except Exception as inner:  # noqa: BLE001
        return f"<{function.__name__}() raised {type(inner).__name__}>"


def error_record(error):
    return {"error": f"{type(error).__module__}.{type(error).__qualname__}", "message": clean(_safe(str, error))}


def outcome(call):
    """{"ok": digest of call()} or the exception it raised."""
    try:
        value = call()
    except Exception as error:  # noqa: BLE001 - every exception is data here
        return error_record(error)
    return {"ok": digest(value)}


class RecordingModule:
    """The module, with every compute call of the backends it makes logged:
    results interned in `results`, each call's entry the index of its result
    or its exception."""

    def __init__(self, module):
        self._module = module
        self.log = []
        self.results = []

    def __getattr__(self, key):
        return getattr(self._module, key)

    def CudaBackend(self, name, config):  # noqa: N802 - the module's name
        return _RecordingBackend(self, self._module.CudaBackend(name, config))

    def note(self, entry):
        if "ok" in entry:
            if entry["ok"] not in self.results:
                self.results.append(entry["ok"])
            entry = self.results.index(entry["ok"])
        self.log.append(entry)


class _RecordingBackend:
    def __init__(self, owner, backend):
        self._owner = owner
        self._backend = backend

    def __getattr__(self, key):
        return getattr(self._backend, key)

    def compute(self, *args, **kwargs):
        try:
            result = self._backend.compute(*args, **kwargs)
        except Exception as error:
            self._owner.note(error_record(error))
            raise
        self._owner.note({"ok": digest(result)})
        return result


# ------------------------------------------------------------------ cases (worker side)


class Cases:
    """The case list, built from the tests' own tables; each case is a
    function of no argument that returns its record."""

    def __init__(self, fuzz_cases, seed):
        for path in (PYTHON_TESTS, FUZZ_TESTS):
            if path not in sys.path:
                sys.path.insert(0, path)
        import warnings

        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            import conftest
            import test_descriptor_contract as contract
        self.conftest = conftest
        self.contract = contract
        self.module = conftest.cuda
        self.lib = conftest._standin_library()
        self.seed = seed
        self.cases = collections.OrderedDict()
        rows = [(f"{name}-{variant}" if variant else name, name, config, builder)
                for name, variant, config, builder in contract.CONTRACT]
        # The sweeps first: the longest cases, spread over every worker.
        for key, name, config, builder in rows:
            for api in contract.CHECKED_APIS + contract.OTHER_APIS:
                self.add("sweep", f"{key}:{api}", self.sweep, name, config, builder, api)
        for key, name, config, builder in rows:
            for part in ("layout", "empty", "refused-batch", "cancel", "streams"):
                self.add("contract", f"{key}:{part}", getattr(self, "contract_" + part.replace("-", "_")),
                         name, config, builder)
        for k, row in enumerate(contract.MISTAKES):
            self.add("refused", f"{k}:{row[0]}:{'.'.join(str(p) for p in row[1])}", self.refused, *row)
        for k, row in enumerate(contract.ACCEPTED_EDGES):
            self.add("accepted", f"{k}:{row[0]}", self.accepted, *row)
        self.add_payload_tables()
        for index in range(fuzz_cases):
            self.add("fuzz", f"{seed}:{index}", self.fuzz, index)

    def add(self, source, key, function, *args):
        self.cases[f"{source}:{key}"] = (source, lambda: function(*args))

    def listing(self):
        return [[key, source] for key, (source, _) in self.cases.items()]

    def run(self, key):
        """The case's record, with the warnings it raised (every one, not
        once per place: a case's record must not depend on the cases before)."""
        import warnings

        self.lib.cudahost_reset_hooks()
        record = {"strict": self.lib.cudahost_strict()}
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                record.update(self.cases[key][1]())
            except Exception as error:  # noqa: BLE001 - a case's own fault is data too
                record["case"] = error_record(error)
        if caught:
            record["warnings"] = [[w.category.__name__, clean(str(w.message))] for w in caught]
        self.lib.cudahost_reset_hooks()
        return record

    # -- the descriptor contract

    def compute_once(self, name, config, batch, control=None):
        return self.conftest.compute_once(self.module, name, config, batch, control)

    def contract_layout(self, name, config, builder):
        backend = self.module.CudaBackend(name, dict(config, execution={"num_threads": 4}))
        try:
            return {"compute": outcome(lambda: backend.compute(builder())),
                    "feature_count": outcome(lambda: backend.feature_count), "metadata": outcome(backend.metadata)}
        finally:
            backend.close()

    def contract_empty(self, name, config, builder):
        record = {}
        for label, batch in (("no-structures", self.contract.without_structures()),
                             ("no-atoms", self.contract.without_atoms(builder()))):
            control = self.conftest.RecordingControl()
            record[label] = outcome(lambda: self.compute_once(name, config, batch, control))
            record[label + "-control"] = control.calls
        return record

    def contract_refused_batch(self, name, config, builder):
        batch = builder()
        batch.pbc = batch.pbc.copy()
        batch.pbc[...] = 2
        control = self.conftest.RecordingControl()
        return {"compute": outcome(lambda: self.compute_once(name, config, batch, control)),
                "control": control.calls}

    def contract_cancel(self, name, config, builder):
        RecordingControl = self.conftest.RecordingControl
        control = RecordingControl()
        record = {"plain": outcome(lambda: self.compute_once(name, config, builder(), control)),
                  "plain-control": control.calls}
        asked = control.calls.count(("cancelled",))
        for cancel_at in sorted({0, max(asked - 1, 0)}):
            control = RecordingControl(cancel_at=[cancel_at])
            record[f"cancel-{cancel_at}"] = outcome(lambda: self.compute_once(name, config, builder(), control))
            record[f"cancel-{cancel_at}-control"] = control.calls
        backend = self.module.CudaBackend(name, config)
        try:
            record["cancelled-then"] = outcome(
                lambda: backend.compute(builder(), RecordingControl(cancel_at=[max(asked - 1, 0)])))
            record["again"] = outcome(lambda: backend.compute(builder()))
        finally:
            backend.close()
        return record

    def contract_streams(self, name, config, builder):
        from fault_injection import plain_and_deferred

        lib, record = self.lib, {}
        record["plain-and-deferred"] = outcome(lambda: plain_and_deferred(lib, self.module, name, config, builder()))
        lib.cudahost_set_shuffle(1, 2024)
        record["shuffled"] = outcome(lambda: self.compute_once(name, config, builder()))
        lib.cudahost_set_shuffle(0, 0)
        lib.cudahost_set_nan_fill_shared(0)
        try:
            record["ordered"] = outcome(lambda: self.compute_once(name, config, builder()))
        finally:
            lib.cudahost_reset_hooks()
        return record

    def sweep(self, name, config, builder, api):
        from fault_injection import check_no_leaks

        recording = RecordingModule(self.module)
        whole = name != "VELK4"  # as the contract sweeps it
        sweep = outcome(lambda: check_no_leaks(self.lib, recording, name, config, builder(), apis=(api,),
                                               every_launch=whole, verify_each=whole))
        return {"sweep": sweep, "computes": recording.log, "results": recording.results}

    def refused(self, key, path, change, message):
        contract, lib = self.contract, self.lib
        name = key.split("-")[0]
        config = contract.CONFIGS[key]
        bad = contract.changed(config, path, change)
        counts = lambda apis: [lib.cudahost_call_count(api) for api in apis]  # noqa: E731
        record = {}
        if name in contract.MODEL_NAMES:
            lib.cudahost_reset_hooks()
            record["construct"] = outcome(lambda: self.module.CudaBackend(name, bad).close())
            record["calls"] = counts((b"cudaMalloc", b"launch"))
            return record
        mine = copy.deepcopy(config)
        backend = self.module.CudaBackend(name, mine)
        try:
            batch = contract.tiny()
            record["accepted"] = outcome(lambda: backend.compute(batch))
            mine.clear()
            mine.update(bad)
            lib.cudahost_reset_hooks()
            record["refused"] = outcome(lambda: backend.compute(batch))
        finally:
            record["calls"] = counts((b"cudaMalloc", b"cudaMemsetAsync", b"launch"))
            backend.close()
        return record

    def accepted(self, key, switches, values, against):
        contract = self.contract
        name = key.split("-")[0]
        base = contract.CONFIGS[key]
        for path, change in switches:
            base = contract.changed(base, path, change)
        config = base
        for path, change in values:
            config = contract.changed(config, path, change)
        batch = contract.hydroxyl if name == "VELK4" else contract.tiny
        return {"edge": outcome(lambda: self.compute_once(name, config, batch())),
                "base": outcome(lambda: self.compute_once(name, base, batch()))}

    # -- payload tables built with payload_mutators.py

    def add_payload_tables(self):
        import ref_ace
        import ref_mtp
        import test_ace
        import test_c00ps_mlff as c00ps
        import test_mtp
        import test_soap_turbo as turbo

        make_batch = self.conftest.make_batch

        def mutated(base, mutate):
            config = copy.deepcopy(base)
            mutate(config)
            return config

        def run(name, make_config, batches):
            record = {}
            for label, batch in batches.items():
                record[label] = outcome(lambda: self.compute_once(name, make_config(), batch()))
            return record

        ace = test_ace.CONFIGS["default"]
        ace_batches = {"empty": lambda: make_batch([]), "cluster": lambda: make_batch([test_ace.CLUSTER])}
        for k, (check, mutate, *_) in enumerate(ref_ace.ACE_INVALID_CASES):
            self.add("payload", f"ace:{k}:{check}", run, "ACE", lambda m=mutate: mutated(ace, m), ace_batches)
        mtp_batch = {"cluster": lambda: make_batch([test_mtp.CLUSTER])}
        for table, base in (("mlip4", test_mtp.CONFIGS["mlip4-kind1"]), ("mlip2", test_mtp.CONFIGS["mlip2"])):
            for k, (check, mutate, *_) in enumerate(getattr(ref_mtp, f"{table.upper()}_INVALID_CASES")):
                self.add("payload", f"{table}:{k}:{check}", run, "MTP", lambda m=mutate, b=base: mutated(b, m),
                         mtp_batch)
        for k, (check, keys, *_) in enumerate(ref_mtp.GENERIC_INVALID_CASES):
            self.add("payload", f"generic:{k}:{check}", run, "MTP",
                     lambda keys=keys: dict(ref_mtp.make_generic_config(), **keys), mtp_batch)
        for label, test in (("c00ps", c00ps), ("soap-turbo", turbo)):
            if test is c00ps:
                one = {"one": lambda: make_batch(c00ps.structures()[:1])}
            else:
                one = {"tiny": lambda: turbo.TINY}
            every = {"all": lambda t=test: make_batch(t.structures())}
            for k, (check, change, *_) in enumerate(test.REFUSED):
                self.add("payload", f"{label}-refused:{k}:{check}", run, test.NAME,
                         lambda t=test, c=change: t.edited(c), one)
            for k, (check, arguments, change, _) in enumerate(test.READ_AND_UNREAD):
                self.add("payload", f"{label}-read:{k}:{check}", run, test.NAME,
                         lambda t=test, c=change, a=arguments: t.edited(c, **a), every)
        for k, (check, change) in enumerate(turbo.REFUSED_MAPS):
            self.add("payload", f"soap-turbo-maps:{k}:{check}", run, turbo.NAME,
                     lambda c=change: turbo.edited(c, compression="random", seed=2), {"tiny": lambda: turbo.TINY})

    # -- the fuzz generator, run as its worker runs it

    def fuzz(self, index):
        import fuzz_cases
        import fuzz_worker

        case = fuzz_cases.make_case(self.seed, index, describe=False)
        results, raised = [], []
        action = case.action

        def recorded(env):
            out = action(env) or []
            results.extend(digest(result) for result in out)
            return out

        class Env(fuzz_worker.Env):
            def check_exception(self, error):
                raised.append(error_record(error))
                super().check_exception(error)

        case.action = recorded
        plain, fuzz_worker.Env = fuzz_worker.Env, Env
        try:
            found = fuzz_worker.execute(case, self.module, self.lib)
        finally:
            fuzz_worker.Env = plain
        record = {"kind": case.kind, "name": case.name, "status": found["status"], "type": found["type"],
                  "message": clean(found["message"]) if found["message"] else found["message"],
                  "failures": [[kind, clean(str(detail))] for kind, detail in found["failures"]],
                  "results": results, "raised": raised}
        if found.get("restart"):
            record["restart"] = True
        return record


def serve(fuzz_cases, seed, memory_mb):
    """The worker: announces its module and case list, then answers one JSON
    line per case key read from stdin."""
    import resource

    protocol = os.fdopen(os.dup(1), "w", buffering=1)
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    sys.path[:0] = [PYTHON_TESTS, FUZZ_TESTS]
    import fuzz_worker
    import known_faults

    if memory_mb > 0 and not known_faults.sanitizer_preloaded():
        limit = memory_mb << 20
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        fuzz_worker.DEVICE_MEMORY = limit // 2
    cases = Cases(fuzz_cases, seed)
    fuzz_worker.declare_hooks(cases.lib)
    cases.lib.cudahost_set_strict(1)
    protocol.write(json.dumps({"module": cases.module.__file__, "strict": cases.lib.cudahost_strict(),
                               "cases": cases.listing()}) + "\n")
    for line in sys.stdin:
        key = json.loads(line)["case"]
        start = time.perf_counter()
        record = cases.run(key)
        restart = bool(record.pop("restart", False)
                       or resource.getrusage(resource.RUSAGE_SELF).ru_maxrss > RESTART_RSS_KB)
        protocol.write(json.dumps({"record": record, "seconds": time.perf_counter() - start, "restart": restart},
                                  default=repr) + "\n")
        if restart:  # the coordinator starts another worker and sends the cases this one was given again
            return


# ------------------------------------------------------------------ coordinator


class Worker:
    """A worker process and the cases it is given: `queue` not sent yet,
    `sent` sent and not answered (a few at a time, so that a busy machine's
    wake-up latency is not paid once per case), the first of them in hand."""

    def __init__(self, build, number, args, log_dir):
        self.build = build
        self.number = number
        self.args = args
        self.log_path = os.path.join(log_dir, f"{build.label}-worker-{number}.log")
        open(self.log_path, "wb").close()  # one run's log; the worker's successors append to it
        self.queue = collections.deque()
        self.sent = collections.deque()
        self.started = None  # when the case in hand started (the previous answer)
        self.process = None
        self.pending = b""

    def start(self, wait=True):
        """Starts the worker process; with wait, returns its greeting, else
        the greeting comes as its first answer line."""
        command = [self.build.python, os.path.abspath(__file__), "--serve", "--fuzz-cases", str(self.args.fuzz_cases),
                   "--seed", str(self.args.seed), "--memory-mb", str(self.args.memory_mb)]
        with open(self.log_path, "ab") as log:
            self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log,
                                            cwd=ROOT, env=dict(os.environ, CUDAHOST_STRICT="1"))
        self.pending = b""
        self.greeted = False
        self.started = time.monotonic()
        if not wait:
            return None
        line = self.process.stdout.readline()
        if not line:
            self.did_not_start()
        return self.greeting(line)

    def greeting(self, line):
        """The worker's first line: its module and its case list."""
        self.greeted = True
        self.started = time.monotonic()
        self.about = json.loads(line)
        return self.about

    def did_not_start(self):
        sys.exit(f"a worker of {self.build.label} did not start; see {self.log_path}:\n{self.log_tail()}")

    @property
    def current(self):
        return self.sent[0] if self.sent else None

    @property
    def deadline(self):
        if not self.greeted:
            return self.started + START_BOUND
        return self.started + TIME_BOUNDS.get(self.current.split(":")[0], TIME_BOUND)

    def fill(self):
        """Sends cases up to the pipeline's depth; False when none is left."""
        if not self.sent and self.greeted:
            self.started = time.monotonic()
        keys = []
        while self.queue and len(self.sent) < PIPELINE:
            keys.append(self.queue.popleft())
            self.sent.append(keys[-1])
        if keys:
            try:
                self.process.stdin.write("".join(json.dumps({"case": key}) + "\n" for key in keys).encode())
                self.process.stdin.flush()
            except BrokenPipeError:
                pass  # the worker died: the end of its output tells
        return bool(self.sent)

    def read(self):
        """The complete answer lines that arrived, or None at the end of the
        worker's output."""
        data = os.read(self.process.stdout.fileno(), 1 << 20)
        if not data:
            return None
        lines = (self.pending + data).split(b"\n")
        self.pending = lines.pop()
        return lines

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self.process.stdout.close()
        try:
            self.process.stdin.close()
        except OSError:  # what it still held for a dead worker
            pass

    def stop(self):
        try:
            self.process.stdin.close()
            self.process.wait(timeout=30)
        except (OSError, subprocess.TimeoutExpired):
            pass
        self.kill()

    def log_tail(self, size=1500):
        try:
            with open(self.log_path, "rb") as log:
                log.seek(max(0, os.path.getsize(self.log_path) - size))
                return log.read().decode(errors="replace")
        except OSError:
            return ""


class Build:
    def __init__(self, python, label):
        self.python = python
        self.label = label
        self.records = {}
        self.seconds = collections.Counter()
        self.about = None
        self.restarts = 0


def run_builds(builds, keys, args, log_dir):
    """Runs every case key under every build; the workers of a build take the
    keys round robin, the same way in every build."""
    per_build = max(1, args.jobs // len(builds))
    workers = []
    for build in builds:
        for number in range(per_build):
            worker = Worker(build, number, args, log_dir)
            worker.queue.extend(keys[number::per_build])
            worker.start(wait=False)
            workers.append(worker)
    total, done, started = len(keys) * len(builds), 0, time.monotonic()
    selector = selectors.DefaultSelector()
    for worker in workers:
        if worker.fill():
            selector.register(worker.process.stdout, selectors.EVENT_READ, worker)
    next_note = time.monotonic() + 30

    def finish(worker, record, seconds, restart):
        """Records the case in hand; replaces the worker when asked."""
        nonlocal done
        key = worker.sent.popleft()
        worker.build.records[key] = record
        worker.build.seconds[key.split(":")[0]] += seconds
        worker.started = time.monotonic()
        done += 1
        if restart:
            selector.unregister(worker.process.stdout)
            worker.build.restarts += 1
            worker.queue.extendleft(reversed(worker.sent))
            worker.sent.clear()
            worker.stop()
            if worker.queue:
                worker.start(wait=False)
                worker.fill()
                selector.register(worker.process.stdout, selectors.EVENT_READ, worker)
            return False
        if not worker.fill():
            selector.unregister(worker.process.stdout)
            return False
        return True

    while selector.get_map():
        wait = min(w.deadline for w in workers if w.current) - time.monotonic()
        for handle, _ in selector.select(max(0.0, wait)):
            worker = handle.data
            lines = worker.read()
            if lines is None and not worker.greeted:
                worker.kill()
                worker.did_not_start()
            if lines is None:
                worker.process.wait()
                status = worker.process.returncode
                print(f"  {worker.build.label}: the worker died ({status}) in case {worker.current}; its log ends:\n"
                      f"{worker.log_tail()}", flush=True)
                finish(worker, {"crash": f"signal {-status}" if status < 0 else f"exit status {status}"},
                       time.monotonic() - worker.started, True)
                continue
            if lines and not worker.greeted:
                about = worker.greeting(lines.pop(0))
                worker.build.about = worker.build.about or about
                worker.fill()
            for line in lines:
                answer = json.loads(line)
                if not finish(worker, answer["record"], answer["seconds"], answer["restart"]):
                    break
        now = time.monotonic()
        for worker in workers:
            if worker.current and now > worker.deadline and not worker.greeted:
                worker.kill()
                worker.did_not_start()
            if worker.current and now > worker.deadline:
                print(f"  {worker.build.label}: case {worker.current} passed its time bound: the worker is replaced",
                      flush=True)
                worker.kill()
                bound = worker.deadline - worker.started
                finish(worker, {"hang": f"no answer within the bound of {bound:.0f} s"}, now - worker.started, True)
        if args.progress and now > next_note:
            print(f"  {done}/{total} case runs, {now - started:.0f} s", flush=True)
            next_note = now + 30
    for worker in workers:
        worker.stop()


def canonical(record):
    return json.dumps(record, sort_keys=True, separators=(",", ":"))


def first_difference(a, b, path=""):
    """The path of the first place where two records differ, and both sides
    there; the entries of a result dictionary go by their keys."""
    if isinstance(a, dict) and isinstance(b, dict):
        for key in list(a) + [k for k in b if k not in a]:
            if key not in a or key not in b:
                return f"{path}/{key}", a.get(key, "<absent>"), b.get(key, "<absent>")
            if canonical(a[key]) != canonical(b[key]):
                return first_difference(a[key], b[key], f"{path}/{key}")
    if isinstance(a, list) and isinstance(b, list):
        pairs = path.endswith("/dict")
        for k, (x, y) in enumerate(zip(a, b)):
            if canonical(x) != canonical(y):
                if pairs and x[0] == y[0]:
                    return first_difference(x[1], y[1], f"{path[:-5]}[{canonical(x[0])}]")
                return first_difference(x, y, f"{path}[{k}]")
        if len(a) != len(b):
            return f"{path} (length)", len(a), len(b)
    return path or "/", a, b


def shorten(value, limit=600):
    text = canonical(value)
    return text if len(text) <= limit else text[: limit - 3] + "..."


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0],
                                     epilog="\n".join(__doc__.splitlines()[1:]),
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("pythons", nargs="*", metavar="PYTHON", help="interpreters of the builds, baseline first")
    parser.add_argument("--fuzz-cases", type=int, default=3000, help="generated fuzz cases (default 3000)")
    parser.add_argument("--seed", type=int, default=13, help="seed of the fuzz cases (default 13)")
    parser.add_argument("--jobs", type=int, default=4, help="worker processes in all (default 4)")
    parser.add_argument("--sources", default="", help=f"comma-separated sources to run (of {', '.join(SOURCES)})")
    parser.add_argument("--cases", default="", help="comma-separated substrings of the case keys to run")
    parser.add_argument("--labels", default="", help="comma-separated names of the builds (default: their checkouts)")
    parser.add_argument("--out", default=os.path.join(ROOT, "build", "compare-modules"),
                        help="folder of the records and the worker logs (default build/compare-modules)")
    parser.add_argument("--memory-mb", type=int, default=MEMORY_MB, help=argparse.SUPPRESS)
    parser.add_argument("--show", type=int, default=40, help="differing cases shown in full (default 40)")
    parser.add_argument("--progress", action="store_true", help="a progress line every 30 s")
    parser.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.serve:
        return serve(args.fuzz_cases, args.seed, args.memory_mb)
    if len(args.pythons) != 2:
        parser.error("give two interpreters")
    sys.path.insert(0, HERE)
    from compare_builds import checkout_of, label_of

    labels = [t for t in args.labels.split(",") if t] or [label_of(p) for p in args.pythons]
    if len(labels) == 2 and labels[0] == labels[1] and not args.labels:
        labels = [f"{labels[0]}-1", f"{labels[1]}-2"]
    if len(labels) != 2 or len(set(labels)) != 2:
        parser.error("--labels needs two distinct names")
    sources = [t for t in args.sources.split(",") if t] or list(SOURCES)
    if set(sources) - set(SOURCES):
        parser.error(f"unknown sources: {', '.join(sorted(set(sources) - set(SOURCES)))}")
    terms = [t for t in args.cases.split(",") if t]
    os.makedirs(args.out, exist_ok=True)
    builds = [Build(python, label) for python, label in zip(args.pythons, labels)]

    start = time.monotonic()
    # The case list comes from the tests of this checkout, read by the first
    # build's interpreter (the second's workers list the same).
    lister = Worker(builds[0], "list", args, args.out)
    listing = lister.start()
    lister.stop()
    keys = [key for key, source in listing["cases"]
            if source in sources and (not terms or any(t in key for t in terms))]
    source_of = dict(listing["cases"])
    print(f"{len(keys)} cases ({', '.join(f'{s} {sum(source_of[k] == s for k in keys)}' for s in sources)}); "
          f"fuzz: seed {args.seed}; {args.jobs} workers; {os.cpu_count()} cores, load average "
          f"{' '.join(f'{x:.1f}' for x in os.getloadavg())} at the start", flush=True)
    run_builds(builds, keys, args, args.out)
    wall = time.monotonic() - start

    for build in builds:
        print(f"  {build.label}: {build.python} ({checkout_of(build.python) or 'not a checkout'}); "
              f"module {build.about['module']}; strict {build.about['strict']}; {build.restarts} workers replaced")
        data = {"python": build.python, "module": build.about["module"], "checkout": checkout_of(build.python),
                "fuzz": {"seed": args.seed, "cases": args.fuzz_cases},
                "cases": {key: {"source": source_of[key], "sha256": _sha(canonical(build.records[key]).encode()),
                                "record": build.records[key]} for key in keys if key in build.records}}
        path = os.path.join(args.out, f"{build.label}.json")
        with open(path, "w") as out:
            json.dump(data, out, indent=None, separators=(",", ":"))
        print(f"    records: {path}")

    base, other = builds
    counts = {source: collections.Counter() for source in sources}
    differing = []
    for key in keys:
        a, b = base.records.get(key), other.records.get(key)
        verdict = "missing" if a is None or b is None else "equal" if canonical(a) == canonical(b) else "differing"
        counts[source_of[key]][verdict] += 1
        if verdict != "equal":
            differing.append((key, a, b))
    widths = [max(14, len(build.label) + 4) for build in builds]
    print(f"\n{'source':<10}{'cases':>8}{'equal':>8}{'differ':>8}{'missing':>9}"
          + "".join(f"{f'{build.label} s':>{width}}" for build, width in zip(builds, widths)))
    total = collections.Counter()
    for source in sources + ["all"]:
        c = counts.get(source, total)
        seconds = [sum(build.seconds.values()) if source == "all" else build.seconds[source] for build in builds]
        print(f"{source:<10}{sum(c.values()):>8}{c['equal']:>8}{c['differing']:>8}{c['missing']:>9}"
              + "".join(f"{t:>{width}.1f}" for t, width in zip(seconds, widths)))
        if source != "all":
            total.update(c)
    print(f"(the seconds columns: time in the cases, summed over each build's workers; wall time {wall:.0f} s)")
    for build in builds:
        for key, record in build.records.items():
            if "crash" in record or "hang" in record:
                print(f"  {build.label}: {key}: {record.get('crash') or record['hang']}")
    if differing:
        differing.sort(key=lambda entry: SOURCES.index(source_of[entry[0]]))
        path = os.path.join(args.out, "differences.json")
        with open(path, "w") as out:
            json.dump({key: {base.label: a, other.label: b} for key, a, b in differing}, out, indent=1)
        print(f"\n{len(differing)} cases differ (both records of each in {path}):")
        for number, (key, a, b) in enumerate(differing):
            if number == args.show:
                print(f"  ... and {len(differing) - number} more: "
                      + ", ".join(key for key, *_ in differing[number:number + 200])
                      + (", ..." if len(differing) > number + 200 else ""))
                break
            if a is None or b is None:
                print(f"  {key}: missing in {base.label if a is None else other.label}")
                continue
            where, x, y = first_difference(a, b)
            print(f"  {key}: first difference at {where}\n    {base.label}: {shorten(x)}\n"
                  f"    {other.label}: {shorten(y)}")
        return 1
    print(f"\nevery case gives the same results and errors in {base.label} and {other.label}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
