"""A test that runs past its time limit (pytest-timeout with the hooks of
time_limits.py) ends its pytest process, which names it, whether it hangs in
native code that has released the interpreter lock or in native code that
holds it, and whether the limit is its own or the end of the session
(--session-timeout); CI's summary then names the step that printed no
summary and counts and names the test. Without pytest-timeout the tests run
without limits, and say so (the tests of the limits skip then)."""

import os
import subprocess
import sys
import time

import pytest

from time_limits import plugin_missing

HERE = os.path.dirname(os.path.abspath(__file__))
SUMMARY = os.path.join(HERE, os.pardir, os.pardir, ".ci", "summary.py")

CONFTEST = f"""
import sys
sys.path.insert(0, {HERE!r})
import time_limits
time_limits.BACKSTOP = 1
from time_limits import pytest_configure, pytest_timeout_set_timer, pytest_unconfigure
"""

# A default pthread mutex locked twice by its owner: the second lock never
# returns, and a signal does not end it (the lock is taken again after the
# handler). ctypes.CDLL releases the interpreter lock around the call,
# ctypes.PyDLL holds it.
HANGING = """
import ctypes, subprocess
import pytest

@pytest.mark.parametrize("lock", ["released", "held"])
def test_hang(lock):
    print("output of the test")
    if lock == "released":
        with open("child", "w") as out:
            out.write(str(subprocess.Popen(["sleep", "600"]).pid))
    library = ctypes.CDLL(None) if lock == "released" else ctypes.PyDLL(None)
    mutex = ctypes.create_string_buffer(64)
    library.pthread_mutex_lock(mutex)
    library.pthread_mutex_lock(mutex)
"""


def gone(pid):
    """Whether the process has ended (or is a zombie) within 10 s: SIGKILL
    ends it soon after kill() returns, not at once."""
    deadline = time.monotonic() + 10
    while True:
        try:
            with open(f"/proc/{pid}/stat", encoding="utf-8") as stat:
                if stat.read().rpartition(")")[2].split()[0] == "Z":
                    return True
        except FileNotFoundError:
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)


@pytest.mark.skipif(plugin_missing() is not None, reason=str(plugin_missing()))
@pytest.mark.parametrize("lock, limits, naming", [
    # The timer thread: the test's output, the stacks, and the node id first
    # and last; the test's child process is killed.
    ("released", ["--timeout=1"],
     ["+ Timeout: test_hang.py::test_hang[released] still runs after its time limit of 1 s +",
      "output of the test",
      "FAILED test_hang.py::test_hang[released] - Timeout (>1s): the pytest process stops here, without its summary"]),
    # faulthandler's watchdog, a second later: its dump names the test in the
    # timer thread's stack (and no FAILED line does).
    ("held", ["--timeout=1"], ["Timeout (0:00:02)!", " in time limit of test_hang.py::test_hang[held]"]),
    # The session ends (2 s after pytest's start) long before the test's own
    # limit: the test ends then, by the timer or by the watchdog.
    ("released", ["--timeout=600", "--session-timeout=2"],
     ["+ Timeout: test_hang.py::test_hang[released] still runs at the end of the session (--session-timeout=2) +",
      "output of the test",
      "FAILED test_hang.py::test_hang[released] - Timeout (the end of the session, >2s): the pytest process stops "
      "here, without its summary"]),
    ("held", ["--timeout=600", "--session-timeout=2"], ["Timeout (0:00:0", " in time limit of test_hang.py::test_hang[held]"]),
])
def test_a_test_past_its_time_limit_ends_its_run_and_is_named(tmp_path, lock, limits, naming):
    (tmp_path / "conftest.py").write_text(CONFTEST)
    (tmp_path / "test_hang.py").write_text(HANGING)
    (tmp_path / "pytest.ini").write_text("[pytest]\ntimeout_method = thread\n")
    started = time.monotonic()
    done = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", *limits,
                           f"test_hang.py::test_hang[{lock}]"], cwd=tmp_path, capture_output=True, text=True,
                          timeout=60)
    output = done.stdout + done.stderr
    assert done.returncode == 1, output
    assert time.monotonic() - started < 30
    for line in naming:
        assert any(line in entry for entry in output.splitlines()), f"{line!r} not in:\n{output}"
    if lock == "released":
        assert done.stdout.splitlines()[-1] == naming[-1]
        assert gone(int((tmp_path / "child").read_text()))
    else:
        assert "FAILED" not in output
    # No pytest summary: CI's last line names the step, and counts and names
    # the test.
    (tmp_path / "log").write_text("==> Python tests (pytest)\n" + output)
    last = subprocess.run([sys.executable, SUMMARY, str(tmp_path / "log"), "1"], capture_output=True, text=True,
                          check=True).stdout
    ended = "the deadline" if any(limit.startswith("--session-timeout") for limit in limits) else "its time limit"
    assert last == ("CI failed (exit status 1): 0 passed, 1 failed; no test summary from: Python tests (pytest); "
                    f"ended at {ended}: test_hang.py::test_hang[{lock}]\n")


def test_without_pytest_timeout_the_tests_run_without_limits_and_say_so(tmp_path):
    (tmp_path / "conftest.py").write_text(CONFTEST)
    (tmp_path / "test_slow.py").write_text("import time\n\ndef test_slow():\n    time.sleep(1.5)\n")
    (tmp_path / "pytest.ini").write_text("[pytest]\ntimeout = 1\ntimeout_method = thread\n")
    done = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "no:timeout",
                           "test_slow.py"], cwd=tmp_path, capture_output=True, text=True, timeout=60)
    output = done.stdout + done.stderr
    assert done.returncode == 0, output
    warning = ("warning: pytest-timeout is not loaded, so the tests run without time limits: install it "
               "(requirements-dev.txt) for them")
    assert output.splitlines().count(warning) == 1, output
    assert output.splitlines().index(warning) < min(i for i, line in enumerate(output.splitlines())
                                                    if "1 passed" in line), output
