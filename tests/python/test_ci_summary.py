"""The last line of a CI log (.ci/summary.py): the sums of every ctest and
pytest summary, and for a failed run the exit status, the signal that stopped
it and the step it was in, the test steps that ended without their summary,
and the tests that ended at their time limit or at the deadline."""

import os
import subprocess
import sys

import pytest

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir))
SUMMARY = os.path.join(ROOT, ".ci", "summary.py")

HOST_TESTS = """\
==> system packages
    all present: g++
    system packages: 0 s
==> configure (CMake, host device)
==> C++ tests (ctest)
96% tests passed, 2 tests failed out of 50
"""
CTEST_DONE = HOST_TESTS.replace("96% tests passed, 2 tests failed", "100% tests passed") + \
    "    C++ tests (ctest): 30 s\n==> Python tests (pytest)\n"
PYTEST_KILLED = CTEST_DONE + """\
........................................................................ [ 93%]
.........................                                                [ 94%]
./run: line 285: 4242 Killed                  "$PY" -m pytest -q
"""
PYTEST_DONE = CTEST_DONE + "2 failed, 94 passed, 3 skipped, 1 xfailed in 135.20s (0:02:15)\n"
SANITIZER_PROCESSES = PYTEST_DONE + """\
==> Python tests under the sanitizers (pytest)
--- pytest process 1 of 3
........ [100%]
========== 10 passed, 4 deselected in 80.00s ==========
--- pytest process 2 of 3
.....
--- pytest process 3 of 3
7 passed in 60.00s
==> cuda build and checks
"""

# Two of the sanitizer run's pytest processes end at a test past its limit:
# one at the end of the session (CI's deadline) by the timer, whose stack dump
# names the test too, one at its own limit by faulthandler's backstop (the
# test held the interpreter lock).
TIMED_OUT = PYTEST_DONE + """\
==> Python tests under the sanitizers (pytest)
--- pytest process 3 of 3
3 passed in 9.00s
--- pytest process 1 of 3
..
+++++++++ Timeout: test_x.py::test_hang[a b] still runs at the end of the session (--session-timeout=4) +++++++++
  File "/w/tests/python/time_limits.py", line 151, in time limit of test_x.py::test_hang[a b] at the end of the session
FAILED test_x.py::test_hang[a b] - Timeout (the end of the session, >4s): the pytest process stops here, without \
its summary
--- pytest process 2 of 3
.
Timeout (0:20:01)!
Thread 0x00007f0000000001 (most recent call first):
  File "/w/tests/python/time_limits.py", line 151 in time limit of test_y.py::test_held
  File "/usr/lib/python3.11/threading.py", line 982 in run
Thread 0x00007f0000000000 (most recent call first):
  File "/w/tests/python/test_y.py", line 7 in test_held
"""


@pytest.mark.parametrize("log, status, line", [
    # A green run: the sums alone, as always.
    (CTEST_DONE.replace("==> Python tests (pytest)\n", ""), 0, "50 passed, 0 failed"),
    (PYTEST_DONE, 0, "144 passed, 2 failed, 4 skipped"),
    # Failed tests print their summary: the run failed with its status.
    (HOST_TESTS, 8, "CI failed (exit status 8): 48 passed, 2 failed"),
    (PYTEST_DONE, 1, "CI failed (exit status 1): 144 passed, 2 failed, 4 skipped"),
    # pytest killed by the kernel: the passes counted so far do not make a
    # pass of it, and the step that printed no summary is named.
    (PYTEST_KILLED, 137, "CI failed (exit status 137): 50 passed, 0 failed; no test summary from: "
                         "Python tests (pytest)"),
    # Each of the sanitizer run's pytest processes answers for its summary.
    (SANITIZER_PROCESSES, 1, "CI failed (exit status 1): 161 passed, 2 failed, 8 skipped; no test summary from: "
                             "Python tests under the sanitizers (pytest), pytest process 2 of 3"),
    # A test past its limit counts as failed and is named, after the
    # processes it kept from their summary.
    (TIMED_OUT, 1, "CI failed (exit status 1): 147 passed, 4 failed, 4 skipped; no test summary from: Python tests "
                   "under the sanitizers (pytest), pytest process 1 of 3, Python tests under the sanitizers "
                   "(pytest), pytest process 2 of 3; ended at its time "
                   "limit: test_y.py::test_held; ended at the deadline: test_x.py::test_hang[a b]"),
    # A run that dies outside the tests (a build, say) failed all the same.
    ("==> build (8 jobs)\n    FAILED: module.cu.o\n", 1, "CI failed (exit status 1): 0 passed, 0 failed"),
])
def test_the_last_line_says_what_the_run_did(tmp_path, log, status, line):
    assert summary_lines(tmp_path, log, status) == [line]


@pytest.mark.parametrize("log, status, signal, line", [
    # The step under way is the last heading, a build as well as tests.
    (CTEST_DONE.replace("==> Python tests (pytest)\n", "") + "==> build (8 jobs)\n    [12/212] module.cpp.o\n",
     143, "SIGTERM", "CI failed (exit status 143, stopped by SIGTERM in step: build (8 jobs)): 50 passed, 0 failed"),
    # Stopped in a test step, which then has no summary either.
    (CTEST_DONE + "........................................                         [ 40%]\n", 130, "SIGINT",
     "CI failed (exit status 130, stopped by SIGINT in step: Python tests (pytest)): 50 passed, 0 failed; "
     "no test summary from: Python tests (pytest)"),
    (SANITIZER_PROCESSES, 129, "SIGHUP",
     "CI failed (exit status 129, stopped by SIGHUP in step: cuda build and checks): 161 passed, 2 failed, "
     "8 skipped; no test summary from: Python tests under the sanitizers (pytest), pytest process 2 of 3"),
    # Stopped before the first heading.
    ("", 143, "SIGTERM", "CI failed (exit status 143, stopped by SIGTERM): 0 passed, 0 failed"),
])
def test_a_stopped_run_names_the_signal_and_the_step_it_was_in(tmp_path, log, status, signal, line):
    assert summary_lines(tmp_path, log, status, signal) == [line]


def summary_lines(tmp_path, log, *args):
    path = tmp_path / "ci.log"
    path.write_text(log)
    out = subprocess.run([sys.executable, SUMMARY, str(path), *map(str, args)], capture_output=True, text=True,
                         check=True)
    return out.stdout.splitlines()
