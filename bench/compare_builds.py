"""Two or more builds of our module timed side by side on the cases of
peers_bench.py, with the peers timed in the same run.

    python bench/compare_builds.py PYTHON PYTHON [PYTHON ...] [--rounds N] [--quick]
                                   [--cases A,B] [--labels A,B] [--peer-python PY] [--no-peers] [--json PATH]

Each PYTHON is an interpreter that imports a build of the module (the
python of a checkout's .venv); the first is the baseline. Every interpreter
runs one worker process that builds the workloads of peers_bench.py (seeded,
so the same in every worker) and times our side of each case. The peers
run in one more worker, under --peer-python (default: the interpreter
running this script; cases whose peer it lacks go without), which also gives
every build dscribe's SOAP basis, as peers_bench.py uses it (without dscribe
there: peers_bench.gto_basis). Case by case,
every worker makes one warm-up call, then come N rounds of one timed call
per worker, the order rotating from round to round, so that the load of a
shared machine falls on every build alike (a worker whose warm-up call took
over 10 s takes part in the first 3 rounds only).

The table gives the median of each build, each further build's time over the
baseline's (below 1: faster), the peer's median and each build's throughput
against the peer (peer time / our time; above 1: faster than the peer). The
"values" column compares each further build's warm-up result with the
baseline's (relative difference over a sample of the values and of the sums
of |value|): a check that the builds computed the same thing.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
SLOW_CALL = 10.0  # seconds: a worker whose warm-up call takes longer takes part in at most 3 rounds (as peers_bench)


# ------------------------------------------------------------------ worker


def serve(side, quick, soap_basis):
    """The worker: answers one JSON line per command read from stdin.
    Commands: {"call": key} (one timed call), {"release": key}, {"quit": 1}.
    Protocol lines go to the original stdout; whatever the libraries print
    goes to stderr."""
    protocol = os.fdopen(os.dup(1), "w")
    os.dup2(2, 1)
    sys.path.insert(0, HERE)
    warnings.filterwarnings("ignore", category=FutureWarning, module="dscribe")
    import numpy as np

    import peers_bench

    peers = peers_bench.load_peers()[0] if side == "peer" else {}
    basis = None
    if soap_basis:
        with open(soap_basis) as source:
            basis = tuple(np.array(x) for x in json.load(source))
    _, _, cases = peers_bench.make_cases(peers, quick, basis)
    if side == "peer":
        cases = {c.key: c for c in cases if c.peer is not None}
        names = {key: c.peer_name for key, c in cases.items()}
        about = {"peers": {p: peers_bench.version(p) for p in peers}}
        if "dscribe" in peers:
            from dscribe.descriptors import SOAP

            soap = SOAP(species=peers_bench.SIGE_SPECIES, r_cut=peers_bench.CUTOFF, n_max=peers_bench.MAX_RADIAL + 1,
                        l_max=peers_bench.MAX_ANGULAR, sigma=peers_bench.WIDTH)
            about["soap_basis"] = [np.asarray(soap._alphas).tolist(), np.asarray(soap._betas).tolist()]
    else:
        cases = {c.key: c for c in cases}
        names = {}
        about = {"module": peers_bench._cuda.__file__}

    def answer(message):
        protocol.write(json.dumps(message) + "\n")
        protocol.flush()

    answer(dict(about, cases=list(cases), peer_names=names))
    first = set()
    for line in sys.stdin:
        command = json.loads(line)
        if "quit" in command:
            return
        key = command.get("call") or command.get("release")
        case = cases[key]
        if "release" in command:
            case.release()
            first.discard(key)
            answer({})
            continue
        try:
            start = time.perf_counter()
            result = case.peer() if side == "peer" else case.ours()
            seconds = time.perf_counter() - start
        except Exception as error:  # noqa: BLE001 - reported in the table, the run goes on
            answer({"error": f"{type(error).__name__}: {error}"})
            continue
        reply = {"seconds": seconds}
        if side != "peer" and key not in first:
            first.add(key)
            values = np.asarray(result["values"], dtype=float).ravel()
            picks = np.linspace(0, values.size - 1, min(values.size, 4096)).astype(np.int64)
            reply["values"] = {"shape": list(np.shape(result["values"])), "sample": values[picks].tolist(),
                               "scale": float(np.abs(values).max()) if values.size else 0.0,
                               "l1": float(np.abs(values).sum())}
        del result
        answer(reply)


class Worker:
    def __init__(self, python, side, quick, label, soap_basis=None):
        self.label = label
        command = [python, os.path.abspath(__file__), "--serve", side] + (["--quick"] if quick else [])
        command += ["--soap-basis", soap_basis] if soap_basis else []
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.about = self.read()
        self.cases = set(self.about["cases"])

    def read(self):
        line = self.process.stdout.readline()
        if not line:
            sys.exit(f"the worker of {self.label} stopped (its messages are above)")
        return json.loads(line)

    def ask(self, **command):
        self.process.stdin.write(json.dumps(command) + "\n")
        self.process.stdin.flush()
        return self.read()

    def close(self):
        try:
            self.process.stdin.write(json.dumps({"quit": 1}) + "\n")
            self.process.stdin.close()
        except BrokenPipeError:
            pass
        self.process.wait()


# ------------------------------------------------------------- coordinator


def label_of(python):
    """The name of the checkout whose .venv holds `python`, else the path."""
    parts = os.path.abspath(python).split(os.sep)
    if ".venv" in parts:
        return parts[parts.index(".venv") - 1] or python
    return python


def checkout_of(python):
    parts = os.path.abspath(python).split(os.sep)
    if ".venv" not in parts:
        return ""
    root = os.sep.join(parts[:parts.index(".venv")])
    try:
        return subprocess.run(["git", "-C", root, "log", "-1", "--format=%h %s"], capture_output=True, text=True,
                              check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return ""


def values_note(baseline, other):
    """How far a build's result is from the baseline's: the larger of the
    largest difference over 4,096 evenly spread values, relative to the
    baseline's largest |value|, and the relative difference of the sums of
    |value|."""
    if baseline["shape"] != other["shape"]:
        return f"shapes {baseline['shape']} vs {other['shape']}"
    worst = max((abs(a - b) for a, b in zip(baseline["sample"], other["sample"])), default=0.0)
    worst = worst / baseline["scale"] if baseline["scale"] else worst
    total = abs(baseline["l1"] - other["l1"])
    return f"{max(worst, total / baseline['l1'] if baseline['l1'] else total):.0e}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0],
                                     epilog="\n".join(__doc__.splitlines()[1:]),
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("pythons", nargs="*", metavar="PYTHON", help="interpreters of the builds, baseline first")
    parser.add_argument("--rounds", type=int, default=5, help="timed calls per build and case (default 5)")
    parser.add_argument("--quick", action="store_true", help="the small workloads of peers_bench.py --quick")
    parser.add_argument("--cases", default="", help="comma-separated substrings of the case keys to run")
    parser.add_argument("--labels", default="", help="comma-separated names of the builds (default: their checkouts)")
    parser.add_argument("--peer-python", default=sys.executable, help="interpreter that times the peers")
    parser.add_argument("--no-peers", action="store_true", help="time our builds only")
    parser.add_argument("--json", metavar="PATH", help="also write the medians (seconds) to PATH as JSON")
    parser.add_argument("--serve", choices=["ours", "peer"], help=argparse.SUPPRESS)
    parser.add_argument("--soap-basis", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.serve:
        return serve(args.serve, args.quick, args.soap_basis)
    if len(args.pythons) < 2:
        parser.error("give at least two interpreters")
    labels = [t for t in args.labels.split(",") if t] or [label_of(p) for p in args.pythons]
    if len(labels) != len(args.pythons) or len(set(labels)) != len(labels):
        parser.error("--labels needs one distinct name per interpreter")
    terms = [t for t in args.cases.split(",") if t]

    print(f"{args.rounds} rounds per case after one warm-up call each; workloads of peers_bench.py"
          f"{' --quick' if args.quick else ''}; {os.cpu_count()} cores, load average "
          f"{' '.join(f'{x:.1f}' for x in os.getloadavg())} at the start")
    peer, basis = None, None
    if not args.no_peers:
        peer = Worker(args.peer_python, "peer", args.quick, "peers")
        found = peer.about["peers"]
        print(f"  peers under {os.path.normpath(args.peer_python)}: "
              + (", ".join(f"{name} {v}" for name, v in found.items()) or "none found"))
        if "soap_basis" in peer.about:
            handle, basis = tempfile.mkstemp(suffix=".json", prefix="compare_builds_")
            with os.fdopen(handle, "w") as out:
                json.dump(peer.about["soap_basis"], out)
    builds = []
    for python, label in zip(args.pythons, labels):
        builds.append(Worker(python, "ours", args.quick, label, basis))
        print(f"  {label}: {python} ({checkout_of(python) or 'not a checkout'}); module {builds[-1].about['module']}")
    if basis:
        os.remove(basis)

    base = labels[0]
    header = f"{'case':<34}" + "".join(f"{f'{label} ms':>12}" for label in labels)
    header += "".join(f"{f'{label}/{base}':>{max(12, len(label) + len(base) + 3)}}" for label in labels[1:])
    if peer:
        header += f"  {'peer':<9}{'peer ms':>10}" + "".join(f"{f'{label} x peer':>{max(10, len(label) + 9)}}"
                                                           for label in labels)
    header += "   values"
    print("\n" + header)
    report = {"rounds": args.rounds, "quick": args.quick, "builds": dict(zip(labels, args.pythons)), "cases": {}}
    keys = builds[0].about["cases"]
    for key in keys:
        if terms and not any(t in key for t in terms):
            continue
        if not all(key in b.cases for b in builds):
            print(f"{key:<34}not in every build")
            continue
        workers = builds + ([peer] if peer and key in peer.cases else [])
        times = {w.label: [] for w in workers}
        errors, values, rounds = {}, {}, {}
        for w in workers:  # warm-up
            reply = w.ask(call=key)
            if "error" in reply:
                errors[w.label] = reply["error"]
                continue
            rounds[w.label] = args.rounds if reply["seconds"] <= SLOW_CALL else min(args.rounds, 3)
            if "values" in reply:
                values[w.label] = reply["values"]
        for r in range(args.rounds):
            live = [w for w in workers if w.label not in errors and r < rounds[w.label]]
            shift = r % len(live) if live else 0
            for w in live[shift:] + live[:shift]:
                reply = w.ask(call=key)
                if "error" in reply:
                    errors[w.label] = reply["error"]
                else:
                    times[w.label].append(reply["seconds"])
        for w in workers:
            w.ask(release=key)
        medians = {label: statistics.median(t) if t and label not in errors else None for label, t in times.items()}
        cell = lambda seconds, width, scale=1e3, digits=1: (f"{seconds * scale:{width}.{digits}f}"
                                                           if seconds is not None else f"{'-':>{width}}")
        row = f"{key:<34}" + "".join(cell(medians[label], 12) for label in labels)
        for label in labels[1:]:
            width = max(12, len(label) + len(base) + 3)
            ratio = medians[label] / medians[base] if medians[label] and medians[base] else None
            row += cell(ratio, width, 1, 2)
        peer_time = medians.get("peers")
        entry = {"medians": {label: medians[label] for label in labels}}
        if peer:
            name = peer.about["peer_names"].get(key, "-")
            row += f"  {name:<9}" + cell(peer_time, 10)
            for label in labels:
                ratio = peer_time / medians[label] if peer_time and medians[label] else None
                row += cell(ratio, max(10, len(label) + 9), 1, 2)
            entry.update(peer=name, peer_median=peer_time)
        notes = []
        if base in values:
            notes += [values_note(values[base], values[label]) for label in labels[1:] if label in values]
        notes += [f"{label}: {error}" for label, error in errors.items()]
        row += "   " + ", ".join(notes)
        report["cases"][key] = entry
        print(row, flush=True)
    for w in builds + ([peer] if peer else []):
        w.close()
    if args.json:
        with open(args.json, "w") as out:
            json.dump(report, out, indent=1)
        print(f"\nmedians written to {args.json}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
