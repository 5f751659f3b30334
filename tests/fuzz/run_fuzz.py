#!/usr/bin/env python3
"""Fuzz harness of the Python surface of orbelix._cuda.

    run_fuzz.py --cases N --seed S --jobs J --timeout T     N generated cases
    run_fuzz.py --seed S --index I                           one case, verbose
    run_fuzz.py --reproduce FILE.json                        rerun a reproducer
    run_fuzz.py --known [--known-id ID]                      the known-fault list
    run_fuzz.py --cases N ... --with-known                   both, reported separately

Cases run in worker processes (fuzz_worker.py), many per process; a worker that
crashes or does not answer within the time bound is replaced and the failure is
counted against its case. Every failure gets a reproducer in --out: a small JSON
file with the seed and index that regenerate the case (and a readable summary of
it). The exit status is 1 when a failure that no known fault explains was found.
"""

import argparse
import collections
import json
import os
import re
import selectors
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import fuzz_cases  # noqa: E402
import known_faults  # noqa: E402

WORKER = os.path.join(HERE, "fuzz_worker.py")
REPO = os.path.dirname(os.path.dirname(HERE))
DEFAULT_PYTHON = os.path.join(REPO, ".venv", "bin", "python")
SANITIZER_MARKERS = ("runtime error:", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                     "ERROR: UndefinedBehaviorSanitizer")
# A worker whose peak memory passed this is replaced, so that a memory-hungry
# case does not make the next one fail.
RESTART_RSS_KB = 1536 * 1024
# Failure kinds of the summary, in print order.
CATEGORIES = ("crash", "hang", "empty-message", "nonfinite", "leak", "stale-error", "unusable", "wrong-result",
              "bad-result", "size-wrap", "memory", "internal-error", "close-raised", "sanitizer", "harness-error",
              "harness")


class Worker:
    def __init__(self, python, memory_mb, log_dir, number):
        self.python = python
        self.memory_mb = memory_mb
        self.log_path = os.path.join(log_dir, f"worker-{number}.log")
        self.process = None
        self.request = None
        self.deadline = None
        self.started = None
        self.log_offset = 0
        self.info = {}
        self.fresh = True

    def start(self):
        self.log = open(self.log_path, "ab")
        self.log_offset = self.log.tell()
        self.process = subprocess.Popen(
            [self.python, WORKER, "--memory-mb", str(self.memory_mb)], stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=self.log, cwd=HERE, start_new_session=True)
        self.log.close()
        line = read_line(self.process.stdout, 120.0)
        if not line:
            raise RuntimeError(f"fuzz worker did not start; see {self.log_path}:\n{self.log_tail()}")
        self.info = json.loads(line)
        self.log_offset = os.path.getsize(self.log_path)
        self.fresh = True

    def send(self, request, timeout):
        self.request = request
        self.started = time.monotonic()
        self.deadline = self.started + timeout
        self.log_offset = os.path.getsize(self.log_path)
        self.process.stdin.write((json.dumps(request) + "\n").encode())
        self.process.stdin.flush()
        self.fresh = False

    def kill(self):
        if self.process is not None and self.process.poll() is None:
            try:
                os.killpg(self.process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if self.process is not None:
            self.process.wait()
            for stream in (self.process.stdin, self.process.stdout):
                try:
                    stream.close()
                except OSError:
                    pass
        self.process = None

    def stop(self):
        if self.process is None:
            return
        try:
            self.process.stdin.close()
            self.process.wait(timeout=10)
        except (OSError, subprocess.TimeoutExpired):
            pass
        self.kill()

    def new_log(self):
        """What the worker wrote to stderr since the current case started."""
        try:
            with open(self.log_path, "rb") as log:
                log.seek(self.log_offset)
                return log.read(1 << 20).decode(errors="replace")
        except OSError:
            return ""

    def log_tail(self, size=3000):
        text = self.new_log()
        return text[-size:]


def read_line(stream, timeout):
    selector = selectors.DefaultSelector()
    selector.register(stream, selectors.EVENT_READ)
    try:
        if not selector.select(timeout):
            return None
    finally:
        selector.close()
    return stream.readline()


def sanitizer_excerpt(log, frames=4, size=3000):
    """The sanitizer's report lines, each with the first frames of its stack."""
    lines = log.splitlines()
    out = []
    for k, line in enumerate(lines):
        if any(marker in line for marker in SANITIZER_MARKERS):
            out.append(line.strip())
            stack = [l.strip() for l in lines[k + 1:k + 1 + 3 * frames] if l.strip().startswith("#")]
            out.extend("    " + l for l in stack[:frames])
    return "\n".join(out)[:size]


def describe_signal(returncode):
    if returncode is None:
        return "no exit status"
    if returncode < 0:
        try:
            return f"killed by {signal.Signals(-returncode).name}"
        except ValueError:
            return f"killed by signal {-returncode}"
    return f"exit status {returncode}"


def case_info(request):
    """Name, kind, tags and summary of a request, from the generator itself."""
    if request["op"] == "run":
        try:
            case = fuzz_cases.make_case(request["seed"], request["index"])
        except Exception as error:  # noqa: BLE001
            return {"key": f"{request['seed']}:{request['index']}", "seed": request["seed"],
                    "index": request["index"], "name": "?", "kind": "?", "tags": [],
                    "summary": f"generation failed: {type(error).__name__}: {error}"}
        return {"key": case.key(), "seed": request["seed"], "index": request["index"], "name": case.name,
                "kind": case.kind, "tags": case.tags, "summary": case.summary}
    fault = known_faults.get(request["id"])
    return {"key": f"known:{fault.id}", "known": fault.id, "name": fault.id, "kind": "known",
            "tags": [f"known={fault.id}"], "summary": fault.title}


def run_requests(requests, jobs=2, timeout=10.0, memory_mb=4096, python=None, progress=None, fresh_each=False,
                 timeouts=None):
    """Runs the requests on `jobs` workers; yields one record per request
    (in completion order)."""
    python = python or (DEFAULT_PYTHON if os.path.exists(DEFAULT_PYTHON) else sys.executable)
    log_dir = tempfile.mkdtemp(prefix="orbelix-fuzz-")
    pending = collections.deque(requests)
    workers = [Worker(python, memory_mb, log_dir, k) for k in range(max(1, min(jobs, len(pending) or 1)))]
    selector = selectors.DefaultSelector()
    try:
        for worker in workers:
            worker.start()
        idle = list(workers)
        busy = {}
        while pending or busy:
            while idle and pending:
                worker = idle.pop()
                request = pending.popleft()
                if fresh_each and not worker.fresh:
                    worker.kill()
                    worker.start()
                limit = timeouts(request) if timeouts else timeout
                worker.send(request, limit)
                worker.limit = limit
                selector.register(worker.process.stdout, selectors.EVENT_READ, worker)
                busy[worker] = request
            now = time.monotonic()
            wait = max(0.0, min(w.deadline for w in busy) - now) if busy else 0.0
            events = selector.select(timeout=wait + 0.01)
            finished = []
            for key, _ in events:
                worker = key.data
                line = worker.process.stdout.readline()
                selector.unregister(worker.process.stdout)
                finished.append((worker, line))
            now = time.monotonic()
            for worker in list(busy):
                if worker.deadline <= now and all(worker is not w for w, _ in finished):
                    selector.unregister(worker.process.stdout)
                    finished.append((worker, None))
            for worker, line in finished:
                request = busy.pop(worker)
                outcome = json.loads(line) if line else {}
                # A case that passed is described by what its worker sends;
                # one that failed is generated again for its summary.
                info = outcome.pop("case", None)
                if info is not None and not outcome.get("failures"):
                    record = dict(info, summary=None)
                else:
                    record = case_info(request)
                elapsed = round(time.monotonic() - worker.started, 3)
                restart = False
                if line:
                    record.update(outcome)
                    if outcome.get("maxrss_kb", 0) > RESTART_RSS_KB:
                        restart = True
                    if outcome.get("restart"):
                        restart = True
                elif line is None:
                    worker.kill()
                    record.update(status="hang", seconds=elapsed, failures=[
                        ["hang", f"no answer within {worker.limit:g} s; stderr: {worker.log_tail(600)}"]])
                    restart = True
                else:
                    worker.process.wait()
                    how = describe_signal(worker.process.returncode)
                    record.update(status="crash", seconds=elapsed, failures=[
                        ["crash", f"worker {how}; stderr: {worker.log_tail(3000)}"]])
                    worker.kill()
                    restart = True
                log = worker.new_log() if line else ""
                if any(marker in log for marker in SANITIZER_MARKERS):
                    record.setdefault("failures", []).append(["sanitizer", sanitizer_excerpt(log)])
                    if record.get("summary") is None:
                        record["summary"] = case_info(request)["summary"]
                record["sanitizer_build"] = bool(worker.info.get("sanitizer"))
                if restart:
                    worker.kill()
                    worker.start()
                idle.append(worker)
                if progress:
                    progress(record)
                yield record
    finally:
        selector.close()
        for worker in workers:
            worker.stop()


# ---------------------------------------------------------------- attribution and reports


def attribute(record):
    """Annotates each failure with the known fault that explains it, if any."""
    attributed = []
    for kind, detail in record.get("failures", []):
        if record.get("known"):
            fault = known_faults.get(record["known"])
        else:
            fault = known_faults.attribute(kind, record.get("tags", []))
        attributed.append({"kind": kind, "detail": detail, "known": fault.id if fault else None})
    record["attributed"] = attributed
    return record


def normalise(text, size=90):
    text = re.sub(r"0x[0-9a-f]+", "0x", text or "")
    text = re.sub(r"\d+(\.\d+)?(e[-+]?\d+)?", "#", text)
    return text[:size]


def group_key(record, failure):
    detail = failure["detail"]
    if failure["kind"] in ("crash", "hang"):
        detail = detail.split(";")[0]
    elif failure["kind"] == "empty-message":
        detail = record.get("type") or detail
    return (failure["kind"], record.get("name"), normalise(detail))


class Summary:
    def __init__(self):
        self.cases = 0
        self.ok = 0
        self.errors = 0
        self.skipped = 0
        self.counts = collections.Counter()
        self.known_counts = collections.Counter()
        self.groups = collections.OrderedDict()
        self.failing = []
        self.seconds = 0.0
        self.slowest = []
        self.error_types = collections.Counter()
        # Refusals by the result check: each is worth a look, since a caller's
        # mistake should have been refused before the device work.
        self.nonfinite_refusals = collections.defaultdict(list)

    def add(self, record):
        self.cases += 1
        self.seconds += record.get("seconds") or 0.0
        if record.get("status") == "ok":
            self.ok += 1
        elif record.get("status") == "error":
            self.errors += 1
            self.error_types[record.get("type")] += 1
            if "produced non-finite values" in (record.get("message") or ""):
                self.nonfinite_refusals[record.get("name")].append(record["key"])
        self.slowest.append((record.get("seconds") or 0.0, record["key"], record.get("name")))
        self.slowest = sorted(self.slowest, reverse=True)[:5]
        failures = record.get("attributed", [])
        if not failures:
            return
        self.failing.append(record)
        for failure in failures:
            if failure["known"]:
                self.known_counts[failure["kind"]] += 1
            else:
                self.counts[failure["kind"]] += 1
            key = group_key(record, failure) + (failure["known"],)
            group = self.groups.setdefault(key, {"count": 0, "first": record["key"], "detail": failure["detail"],
                                                 "summary": record.get("summary"), "known": failure["known"]})
            group["count"] += 1

    def new_failures(self):
        return sum(self.counts.values())

    def report(self, title="fuzz summary"):
        lines = [f"{title}: {self.cases} cases ({self.ok} returned, {self.errors} raised, {self.skipped} skipped), "
                 f"{self.seconds:.1f} s of case time"]
        row = lambda label, kind: (f"  {label:<24} {self.counts[kind]:>6}   (known faults: "
                                   f"{self.known_counts[kind]})")
        lines.append(row("crashes", "crash"))
        lines.append(row("hangs", "hang"))
        lines.append(row("empty messages", "empty-message"))
        lines.append(row("non-finite successes", "nonfinite"))
        lines.append(row("leaks", "leak"))
        if self.nonfinite_refusals:
            lines.append("  refused by the non-finite result check: " + ", ".join(
                f"{name} {len(keys)}" for name, keys in sorted(self.nonfinite_refusals.items())))
        for kind in CATEGORIES:
            if kind in ("crash", "hang", "empty-message", "nonfinite", "leak"):
                continue
            if self.counts[kind] or self.known_counts[kind]:
                lines.append(row(kind, kind))
        if self.groups:
            lines.append("distinct failures (kind, name, detail: count, first case):")
            for (kind, name, detail, known), group in sorted(self.groups.items(), key=lambda kv: -kv[1]["count"]):
                tag = f"known {known}" if known else "NEW"
                lines.append(f"  [{tag}] {kind} {name}: {group['count']}x, first {group['first']}: "
                             f"{group['detail'][:160]!r}")
        if self.slowest:
            lines.append("slowest cases: " + ", ".join(f"{key} {name} {s:.2f}s" for s, key, name in self.slowest))
        return "\n".join(lines)


def write_reproducer(out_dir, record):
    os.makedirs(out_dir, exist_ok=True)
    kinds = sorted({f["kind"] for f in record["attributed"]})
    if record.get("known"):
        name = f"known-{record['known']}.json"
        rerun = f"python tests/fuzz/run_fuzz.py --known --known-id {record['known']}"
    else:
        name = f"{'+'.join(kinds)}-{record['seed']}-{record['index']}.json"
        rerun = f"python tests/fuzz/run_fuzz.py --seed {record['seed']} --index {record['index']}"
    data = {
        "generator_version": fuzz_cases.GENERATOR_VERSION,
        "seed": record.get("seed"), "index": record.get("index"), "known": record.get("known"),
        "rerun": rerun, "name": record.get("name"), "kind": record.get("kind"), "tags": record.get("tags"),
        "status": record.get("status"), "exception": record.get("type"), "message": record.get("message"),
        "failures": record["attributed"], "seconds": record.get("seconds"), "summary": record.get("summary"),
    }
    path = os.path.join(out_dir, name)
    with open(path, "w") as handle:
        json.dump(data, handle, indent=1, default=repr)
    return path


# ---------------------------------------------------------------- entry points


def run_generated(seed, cases, start=0, jobs=2, timeout=10.0, memory_mb=4096, skip_known=False, out_dir=None,
                  progress_every=0, python=None, names=None):
    """Runs cases start .. start + cases - 1 of the seed; with `names`, the
    first `cases` cases from `start` on that compute one of them. Returns the
    Summary."""
    summary = Summary()
    requests = []
    # Generating a case only for its tags is worth it while a fault is unmended.
    skip_known = skip_known and any(not fault.mended for fault in known_faults.FAULTS)
    index = start - 1
    while len(requests) + summary.skipped < cases:
        index += 1
        if names and fuzz_cases.case_name(seed, index) not in names:
            continue
        if skip_known:
            try:
                tags = fuzz_cases.make_case(seed, index).tags
            except Exception:  # noqa: BLE001 - the worker reports it as a harness error
                tags = []
            if known_faults.skipped_by(tags):
                summary.skipped += 1
                continue
        requests.append({"op": "run", "seed": seed, "index": index})
    started = time.monotonic()
    done = 0
    for record in run_requests(requests, jobs=jobs, timeout=timeout, memory_mb=memory_mb, python=python):
        attribute(record)
        summary.add(record)
        if out_dir and record["attributed"]:
            write_reproducer(out_dir, record)
        done += 1
        if progress_every and done % progress_every == 0:
            rate = done / max(time.monotonic() - started, 1e-9)
            print(f"  {done}/{len(requests)} cases, {rate:.0f}/s, new failures {summary.new_failures()}",
                  file=sys.stderr, flush=True)
    summary.wall = time.monotonic() - started
    return summary


def run_known(ids=None, jobs=2, memory_mb=4096, out_dir=None, python=None, slack=1.0):
    """Runs known-fault cases, each in a fresh worker with its own time bound;
    returns {id: record}."""
    faults = [f for f in known_faults.FAULTS if ids is None or f.id in ids]
    requests = [{"op": "known", "id": f.id} for f in faults]
    bounds = {f.id: f.time_bound * slack for f in faults}
    records = {}
    for record in run_requests(requests, jobs=jobs, memory_mb=memory_mb, python=python, fresh_each=True,
                               timeouts=lambda request: bounds[request["id"]]):
        attribute(record)
        records[record["known"]] = record
        if out_dir and record["attributed"]:
            write_reproducer(out_dir, record)
    return records


def known_status(fault, record):
    if record.get("attributed"):
        return "present" if not fault.mended else "REGRESSED"
    if fault.needs_sanitizer and not record.get("sanitizer_build"):
        return "unobservable"
    return "fixed" if not fault.mended else "passes"


def print_known(records):
    width = max(len(f.id) for f in known_faults.FAULTS)
    counts = collections.Counter()
    for fault in known_faults.FAULTS:
        record = records.get(fault.id)
        if record is None:
            continue
        status = known_status(fault, record)
        counts[status] += 1
        detail = "; ".join(f"{f['kind']}: {f['detail'][:140]}" for f in record["attributed"]) or (
            f"{record.get('status')} {record.get('type') or ''} {(record.get('message') or '')[:100]}".strip())
        print(f"  {fault.id:<{width}}  {status:<12} {record.get('seconds', 0) or 0:7.2f}s  {detail}")
    print("known faults: " + ", ".join(f"{n} {s}" for s, n in sorted(counts.items())))
    return counts


def rerun_one(seed, index, timeout, memory_mb, python=None):
    case = fuzz_cases.make_case(seed, index)
    print(f"case {seed}:{index} ({case.kind}, generator {fuzz_cases.GENERATOR_VERSION})")
    print(f"  tags: {', '.join(case.tags)}")
    print(f"  {case.summary}")
    record = next(run_requests([{"op": "run", "seed": seed, "index": index}], jobs=1, timeout=timeout,
                               memory_mb=memory_mb, python=python))
    attribute(record)
    print(f"  status: {record.get('status')} after {record.get('seconds')} s")
    if record.get("type"):
        print(f"  raised {record['type']}: {record.get('message')!r}")
    for failure in record["attributed"]:
        known = f" (known fault {failure['known']})" if failure["known"] else ""
        print(f"  FAILURE {failure['kind']}{known}: {failure['detail']}")
    return 1 if any(not f["known"] for f in record["attributed"]) else 0


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cases", type=int, default=1000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--start", type=int, default=0, help="first case index")
    parser.add_argument("--jobs", "-j", type=int, default=2)
    parser.add_argument("--timeout", type=float, default=10.0, help="time bound of one case, seconds")
    parser.add_argument("--memory-mb", type=int, default=4096, help="address-space limit of a worker")
    parser.add_argument("--out", default=os.path.join(REPO, "build", "fuzz"), help="reproducer directory")
    parser.add_argument("--index", type=int, help="rerun one case of --seed")
    parser.add_argument("--reproduce", help="rerun the case of a reproducer file")
    parser.add_argument("--known", action="store_true", help="run the known-fault regression cases")
    parser.add_argument("--known-id", action="append", help="with --known: only this entry (repeatable)")
    parser.add_argument("--skip-known", action="store_true",
                        help="do not run generated cases that touch an unmended known fault")
    parser.add_argument("--with-known", action="store_true",
                        help="after the generated cases, run the known-fault list and report it separately")
    parser.add_argument("--python", help="interpreter of the workers (default: the project's .venv)")
    parser.add_argument("--names", help="comma-separated names: only the generated cases that compute one of them")
    args = parser.parse_args(argv)
    names = None
    if args.names:
        names = set(args.names.split(","))
        unknown = sorted(names - set(fuzz_cases.NAMES))
        if unknown:
            parser.error(f"not computing names: {', '.join(unknown)}")

    if args.reproduce:
        with open(args.reproduce) as handle:
            data = json.load(handle)
        if data.get("known"):
            args.known, args.known_id = True, [data["known"]]
        else:
            if data.get("generator_version") != fuzz_cases.GENERATOR_VERSION:
                print(f"warning: reproducer made by generator {data.get('generator_version')}, this is "
                      f"{fuzz_cases.GENERATOR_VERSION}", file=sys.stderr)
            return rerun_one(data["seed"], data["index"], args.timeout, args.memory_mb, args.python)
    if args.index is not None:
        return rerun_one(args.seed, args.index, args.timeout, args.memory_mb, args.python)
    if args.known:
        records = run_known(args.known_id, jobs=args.jobs, memory_mb=args.memory_mb, out_dir=args.out,
                            python=args.python)
        counts = print_known(records)
        return 1 if counts["REGRESSED"] else 0

    print(f"fuzzing seed {args.seed}, "
          f"{f'{args.cases} cases of {len(names)} names from {args.start}' if names else f'cases {args.start}..{args.start + args.cases - 1}'}, {args.jobs} jobs, "
          f"time bound {args.timeout:g} s, memory limit {args.memory_mb} MB", flush=True)
    summary = run_generated(args.seed, args.cases, start=args.start, jobs=args.jobs, timeout=args.timeout,
                            memory_mb=args.memory_mb, skip_known=args.skip_known, out_dir=args.out,
                            progress_every=max(1000, args.cases // 20) if args.cases >= 5000 else 0,
                            python=args.python, names=names)
    print(summary.report())
    print(f"wall time {summary.wall:.1f} s; reproducers in {args.out}" if summary.failing else
          f"wall time {summary.wall:.1f} s")
    with open(os.path.join(args.out, f"summary-{args.seed}-{args.start}-{args.cases}.json")
              if os.path.isdir(args.out) else os.devnull, "w") as handle:
        json.dump({"cases": summary.cases, "ok": summary.ok, "errors": summary.errors,
                   "skipped": summary.skipped, "new": dict(summary.counts), "known": dict(summary.known_counts),
                   "groups": [dict(zip(("kind", "name", "detail", "known"), k), **v)
                              for k, v in summary.groups.items()],
                   "error_types": dict(summary.error_types),
                   "nonfinite_refusals": dict(summary.nonfinite_refusals)}, handle, indent=1, default=repr)
    regressed = 0
    if args.with_known:
        print("known-fault regression cases:")
        regressed = print_known(run_known(jobs=args.jobs, memory_mb=args.memory_mb, out_dir=args.out,
                                          python=args.python))["REGRESSED"]
    return 1 if summary.new_failures() or regressed else 0


if __name__ == "__main__":
    sys.exit(main())
