"""The set-up of .ci/run (its log, its traps and the summary on its last line)
run with steps of the test's own in place of the real ones: the last line and
exit status of a run that passes, one that fails, and one that a signal to its
process group stops (as a CI timeout or a cancelled job sends it). And the
pytest step of ./run sanitize, CI's last, run by ./run's own functions on test
files of the test's own: a hang there ends, named, at CI's deadline."""

import os
import signal
import subprocess
import sys
import time

import pytest

from time_limits import plugin_missing

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir))
RUN = os.path.join(ROOT, ".ci", "run")
SUMMARY = os.path.join(ROOT, ".ci", "summary.py")
MARKER = "# ---- steps ----\n"
# A shell cannot trap a signal that it was started with ignored, as a
# background job's SIGINT is (./run sanitize runs pytest so): the run starts
# through a Python that restores the default actions and execs bash.
DEFAULT_SIGNALS = """\
import os, signal, sys
for sig in (signal.SIGHUP, signal.SIGINT, signal.SIGTERM):
    signal.signal(sig, signal.SIG_DFL)
os.execvp(sys.argv[1], sys.argv[1:])
"""


def start(tmp_path, steps):
    """.ci/run's text up to its steps, then `steps`, run as .ci/run (its $0)
    in a process group of its own, with its log in tmp_path/tmp."""
    with open(RUN, encoding="utf-8") as run:
        setup, marker, _ = run.read().partition(MARKER)
    assert marker, f"no line {MARKER!r} in .ci/run"
    (tmp_path / "tmp").mkdir()
    with open(tmp_path / "out", "w") as out, open(tmp_path / "err", "w") as err:
        return subprocess.Popen([sys.executable, "-c", DEFAULT_SIGNALS, "bash", "-c", setup + steps, RUN],
                                env=dict(os.environ, TMPDIR=str(tmp_path / "tmp")), stdout=out, stderr=err,
                                start_new_session=True)


def finish(tmp_path, process):
    """The run's exit status and standard output, once it and every process
    of its group have ended; its log must be gone."""
    try:
        process.wait(timeout=20)
        deadline = time.monotonic() + 5
        while True:
            try:
                os.killpg(process.pid, 0)
            except ProcessLookupError:
                break
            assert time.monotonic() < deadline, "processes of the run outlive it"
            time.sleep(0.05)
    finally:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        process.wait()
    assert os.listdir(tmp_path / "tmp") == [], (tmp_path / "err").read_text()
    return process.returncode, (tmp_path / "out").read_text().splitlines()


def sleeping(group):
    """Whether a sleep of the process group runs (is past its exec)."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/comm", encoding="utf-8") as comm:
                if comm.read() == "sleep\n" and os.getpgid(int(pid)) == group:
                    return True
        except OSError:
            pass
    return False


HOST_TESTS = 'echo "==> C++ tests (ctest)"; echo "{ctest}"; echo "    C++ tests (ctest): 3 s"'


@pytest.mark.parametrize("steps, status, line", [
    ("{ " + HOST_TESTS.format(ctest="100% tests passed out of 50") + '; } 2>&1 | tee -a "$LOG"\necho done\n',
     0, "50 passed, 0 failed"),
    ("{ " + HOST_TESTS.format(ctest="96% tests passed, 2 tests failed out of 50") + '; exit 8; } 2>&1 | tee -a "$LOG"\n'
     "echo not reached\n",
     8, "CI failed (exit status 8): 48 passed, 2 failed"),
])
def test_the_last_line_of_a_run_has_its_exit_status(tmp_path, steps, status, line):
    returncode, out = finish(tmp_path, start(tmp_path, steps))
    assert (returncode, out[-1]) == (status, line)
    assert "not reached" not in out


@pytest.mark.parametrize("sig, status, heading, line", [
    (signal.SIGTERM, 143, "build (8 jobs)",
     "CI failed (exit status 143, stopped by SIGTERM in step: build (8 jobs)): 50 passed, 0 failed"),
    (signal.SIGINT, 130, "Python tests (pytest)",
     "CI failed (exit status 130, stopped by SIGINT in step: Python tests (pytest)): 50 passed, 0 failed; "
     "no test summary from: Python tests (pytest)"),
    (signal.SIGHUP, 129, "Python tests (pytest)",
     "CI failed (exit status 129, stopped by SIGHUP in step: Python tests (pytest)): 50 passed, 0 failed; "
     "no test summary from: Python tests (pytest)"),
])
def test_a_run_stopped_by_a_signal_says_so_on_its_last_line(tmp_path, sig, status, heading, line):
    steps = ("{ " + HOST_TESTS.format(ctest="100% tests passed out of 50") + f'; echo "==> {heading}"; sleep 60; }} '
             '2>&1 | tee -a "$LOG"\necho not reached\n')
    process = start(tmp_path, steps)
    # The signal comes once the step's heading is in the log and its sleep
    # runs: a process that gets SIGINT before its exec (which restores the
    # default action) goes on, and the shell waits for it.
    deadline = time.monotonic() + 10
    while not (any(f"==> {heading}\n" in (tmp_path / "tmp" / name).read_text()
                   for name in os.listdir(tmp_path / "tmp")) and sleeping(process.pid)):
        assert process.poll() is None and time.monotonic() < deadline, "the step never got to its sleep"
        time.sleep(0.02)
    os.killpg(process.pid, sig)
    returncode, out = finish(tmp_path, process)
    assert (returncode, out[-1]) == (status, line)
    assert sum(entry.startswith("CI failed") for entry in out) == 1
    assert "not reached" not in out


BACKGROUND = """background "bg" bash -c 'echo $$ > "$TMPDIR/../bg"; echo "==> bg step"; sleep {sleep}; \\
echo "100% tests passed out of 7"; exit {exit}'
until [ -s "$TMPDIR/../bg" ]; do sleep 0.05; done
{{ """ + HOST_TESTS.format(ctest="100% tests passed out of 50") + """; exit {host}; }} 2>&1 | tee -a "$LOG"
join "bg"
echo after
"""


@pytest.mark.parametrize("sleep, exit, host, status, line, order", [
    # The background step's log joins the run's at its place, after the
    # foreground's, and its counts are summed.
    (0, 0, 0, 0, "57 passed, 0 failed", ["    C++ tests (ctest): 3 s", "==> bg (in the background since the start)",
                                        "==> bg step", "100% tests passed out of 7", "after"]),
    # It fails the run with its status, its log printed.
    (0, 5, 0, 5, "CI failed (exit status 5): 57 passed, 0 failed", ["==> bg step", "100% tests passed out of 7"]),
    # The run fails before the join: the background step, still running, is
    # ended with it, its process group whole.
    (60, 0, 3, 3, "CI failed (exit status 3): 50 passed, 0 failed", ["    C++ tests (ctest): 3 s"]),
])
def test_a_step_in_the_background_joins_the_run_at_its_place(tmp_path, sleep, exit, host, status, line, order):
    started = time.monotonic()
    # The foreground waits until the background step is under way (its group
    # made).
    returncode, out = finish(tmp_path, start(tmp_path, BACKGROUND.format(sleep=sleep, exit=exit, host=host)))
    group = int((tmp_path / "bg").read_text())
    assert (returncode, out[-1]) == (status, line), out
    assert [entry for entry in out if entry in order] == order
    assert ("after" in out) == (status == 0)
    assert not members(group), "processes of the background step outlive the run"
    assert time.monotonic() - started < 30


def members(group):
    """The processes of a process group."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.getpgid(int(pid)) == group:
                found.append(int(pid))
        except OSError:
            pass
    return found


TOOL = os.path.join(ROOT, "run")
COMMANDS = "# ---- commands ----\n"
HERE = os.path.dirname(os.path.abspath(__file__))
# A default mutex locked twice by its owner: the second lock never returns.
HANGING = """\
import ctypes

def test_hang():
    library, mutex = ctypes.CDLL(None), ctypes.create_string_buffer(64)
    library.pthread_mutex_lock(mutex)
    library.pthread_mutex_lock(mutex)
"""


@pytest.mark.skipif(plugin_missing() is not None, reason=str(plugin_missing()))
def test_a_hang_in_the_sanitizer_step_ends_named_at_the_deadline(tmp_path):
    """./run's definitions, then the tests of its sanitizer step: pytest (ASan
    preloaded, as in CI) on two files in two processes, one of which hangs,
    with CI's deadline a few seconds ahead: the hang ends then, far inside its
    own limit, and the run's last line counts it and names it."""
    with open(TOOL, encoding="utf-8") as run:
        setup, marker, _ = run.read().partition(COMMANDS)
    assert marker, f"no line {COMMANDS!r} in ./run"
    tests = tmp_path / "tests" / "python"
    tests.mkdir(parents=True)
    (tests / "conftest.py").write_text(f"import sys\nsys.path.insert(0, {HERE!r})\n"
                                       "from time_limits import pytest_configure, pytest_timeout_set_timer, "
                                       "pytest_unconfigure\n")
    (tests / "pytest.ini").write_text("[pytest]\ntimeout_method = thread\n")
    (tests / "test_hang.py").write_text(HANGING)
    (tests / "test_pass.py").write_text("def test_a():\n    pass\n\n\ndef test_b():\n    pass\n")
    (tmp_path / "tmp").mkdir()
    # ctest's part: a stand-in that passes at once.
    steps = (f"PY={sys.executable}\nsanitize_env\n"
             'sanitize_ctest() { echo "100% tests passed out of 3"; }\n'
             "sanitize_tests test_hang.py test_pass.py\n")
    deadline = int(time.time()) + 10
    env = dict(os.environ, ORBELIX_JOBS="2", ORBELIX_DEADLINE=str(deadline), TMPDIR=str(tmp_path / "tmp"))
    # $0 in tmp_path: ./run works from the folder it is in.
    process = subprocess.Popen(["bash", "-c", setup + steps, str(tmp_path / "run")], env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                               start_new_session=True)
    try:
        out, _ = process.communicate(timeout=60)
    finally:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    ended = time.time()
    assert process.returncode == 1, out
    assert deadline - 1 <= ended < deadline + 20, out
    lines = out.splitlines()
    assert "FAILED test_hang.py::test_hang - Timeout (the end of the session, >" in out, out
    assert any(line.startswith("2 passed in ") for line in lines), out
    headings = [line for line in lines if line.startswith(("==> ", "--- "))]
    assert headings[:2] == ["==> C++ tests under the sanitizers (ctest)",
                            "==> Python tests under the sanitizers (pytest)"], out
    assert sorted(headings[2:]) == ["--- pytest process 1 of 2", "--- pytest process 2 of 2"], out
    assert os.listdir(tmp_path / "tmp") == [], out
    (tmp_path / "log").write_text(out)
    last = subprocess.run([sys.executable, SUMMARY, str(tmp_path / "log"), "1"], capture_output=True, text=True,
                          check=True).stdout
    assert last == ("CI failed (exit status 1): 5 passed, 1 failed; no test summary from: Python tests under the "
                    "sanitizers (pytest), pytest process 1 of 2; ended at the deadline: test_hang.py::test_hang\n")
