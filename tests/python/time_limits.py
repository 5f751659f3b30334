"""The time limit of every test, as pytest hooks that the conftest files of
tests/python and tests/fuzz take in.

pytest-timeout sets the limits (`timeout` in pyproject.toml, `--timeout` on
the command line, `@pytest.mark.timeout(SECONDS)` on a test); with its thread
method, which pyproject.toml sets, the timer below ends the test. A hang sits
in native code more often than not (a kernel of the CPU stand-in that never
returns, a lock that is never released), where a SIGALRM handler never runs:
so the timer is a thread, and once the limit has passed it prints the test's
node id, its captured output and the stacks of every thread, names the test
once more on the last line ("FAILED NODEID - Timeout (>Ns) ...") and ends the
process, whose run then ends without its summary line (CI's summary names the
step that printed none).

A thread cannot run while native code holds the interpreter lock and never
gives it back: for that case faulthandler's own watchdog, which needs no
lock, dumps the Python stacks and ends the process BACKSTOP seconds after the
limit. The timer thread's function then bears the node id as its name, so
that the dump of its stack names the test:
  File ".../time_limits.py", line N in time limit of test_x.py::test_y[case]
"""

import faulthandler
import os
import signal
import sys
import threading
import types

import pytest

BACKSTOP = 60

# A copy of the terminal's stderr, taken before any test captures file
# descriptor 2: faulthandler writes to a descriptor, and a test's fd 2 is
# pytest's capture file.
_terminal_stderr = None


def pytest_configure(config):
    global _terminal_stderr
    _terminal_stderr = os.dup(2)


def pytest_unconfigure(config):
    global _terminal_stderr
    if _terminal_stderr is not None:
        faulthandler.cancel_dump_traceback_later()
        os.close(_terminal_stderr)
        _terminal_stderr = None


def _children():
    """The process ids of this process's children."""
    me, found = os.getpid(), []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat", encoding="utf-8", errors="replace") as stat:
                # pid (comm) state ppid ...: comm may hold spaces and brackets.
                if int(stat.read().rpartition(")")[2].split()[1]) == me:
                    found.append(int(pid))
        except (OSError, ValueError, IndexError):
            pass
    return found


def _time_is_up(item, timeout):
    # Imported here: bench/compare_modules.py imports the conftest files
    # outside pytest, under an interpreter that may not have the plugin.
    import pytest_timeout

    terminal = item.config.get_terminal_writer()
    title = f"Timeout: {item.nodeid} still runs after its time limit of {timeout:g} s"
    try:
        capman = item.config.pluginmanager.getplugin("capturemanager")
        out = err = ""
        if capman:
            capman.suspend_global_capture(item)
            out, err = capman.read_global_capture()
        terminal.line()
        terminal.sep("+", title)
        if out:
            terminal.sep("~", "Captured stdout")
            terminal.write(out)
        if err:
            terminal.sep("~", "Captured stderr")
            terminal.write(err)
        pytest_timeout.dump_stacks(terminal)
        terminal.sep("+", title)
        # A child process that the test started (and that may hang as well)
        # would outlive the run and could keep its log open.
        for pid in _children():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        terminal.line(f"FAILED {item.nodeid} - Timeout (>{timeout:g}s): the pytest process stops here, "
                      "without its summary")
    finally:
        terminal.flush()
        sys.stdout.flush()
        sys.stderr.flush()
        os._exit(1)


def _watch(item, timeout, done):
    if not done.wait(timeout):
        _time_is_up(item, timeout)


@pytest.hookimpl(tryfirst=True)
def pytest_timeout_set_timer(item, settings):
    if settings.method != "thread":
        return None  # pytest-timeout's own SIGALRM timer
    label = f"time limit of {item.nodeid}"
    code = _watch.__code__.replace(co_name=label)
    if hasattr(code, "co_qualname"):
        code = code.replace(co_qualname=label)
    watch = types.FunctionType(code, _watch.__globals__, label)
    done = threading.Event()
    timer = threading.Thread(target=watch, args=(item, settings.timeout, done), name=label, daemon=True)
    if _terminal_stderr is not None:
        faulthandler.dump_traceback_later(settings.timeout + BACKSTOP, exit=True, file=_terminal_stderr)

    def cancel():
        done.set()
        timer.join()
        faulthandler.cancel_dump_traceback_later()

    item.cancel_timeout = cancel
    timer.start()
    return True
