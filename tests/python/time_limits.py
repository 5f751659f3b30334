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
followed by " at the end of the session" when the limit is the session's
(below). There is no FAILED line then.

With pytest-timeout's --session-timeout (./run sanitize gives it the time
left until CI's deadline), no test's limit ends after the session's: a test
that still runs then ends as above, its title and FAILED line saying that the
limit was the session's end. (pytest-timeout itself only stops the session
between tests once that time has passed.)

Without pytest-timeout (not installed, or -p no:timeout) the tests run
without limits, and a warning line at the start says so; the tests of the
limits themselves then skip (plugin_missing).
"""

import faulthandler
import os
import signal
import sys
import threading
import time
import types

import pytest

BACKSTOP = 60

NO_TIME_LIMITS = ("warning: pytest-timeout is not loaded, so the tests run without time limits: "
                  "install it (requirements-dev.txt) for them")

# A copy of the terminal's stderr, taken before any test captures file
# descriptor 2: faulthandler writes to a descriptor, and a test's fd 2 is
# pytest's capture file.
_terminal_stderr = None


# Last: the terminal reporter, which the warning goes to, is in place then.
@pytest.hookimpl(trylast=True)
def pytest_configure(config):
    global _terminal_stderr
    _terminal_stderr = os.dup(2)
    if not config.pluginmanager.has_plugin("timeout"):
        terminal = config.pluginmanager.get_plugin("terminalreporter")
        if terminal is not None:
            terminal.write_line(NO_TIME_LIMITS, yellow=True)
        else:
            print(NO_TIME_LIMITS, file=sys.stderr)


def pytest_unconfigure(config):
    global _terminal_stderr
    if _terminal_stderr is not None:
        faulthandler.cancel_dump_traceback_later()
        os.close(_terminal_stderr)
        _terminal_stderr = None


def plugin_missing():
    """Why a test that needs the time limits cannot run here (pytest-timeout
    missing, or older than 2.3, the first that takes --session-timeout), or
    None."""
    from importlib import metadata

    try:
        version = metadata.version("pytest-timeout")
    except metadata.PackageNotFoundError:
        return "needs pytest-timeout 2.3 or newer (requirements-dev.txt), which is not installed"
    if tuple(int(part) for part in version.split(".")[:2] if part.isdigit()) < (2, 3):
        return f"needs pytest-timeout 2.3 or newer (requirements-dev.txt), and {version} is installed"
    return None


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


def _session(config):
    """The session's time limit (pytest-timeout's --session-timeout or
    session_timeout) and the seconds left of it, or None without one."""
    import pytest_timeout

    # pytest-timeout 2.3 and newer
    limit = getattr(pytest_timeout, "SESSION_TIMEOUT_KEY", None)
    expire = getattr(pytest_timeout, "SESSION_EXPIRE_KEY", None)
    if limit is None or expire is None or not config.stash.get(expire, 0):
        return None
    return config.stash[limit], config.stash[expire] - time.time()


def _time_is_up(item, timeout, session):
    # Imported here: bench/compare_modules.py imports the conftest files
    # outside pytest, under an interpreter that may not have the plugin.
    import pytest_timeout

    terminal = item.config.get_terminal_writer()
    if session is not None:
        title = f"Timeout: {item.nodeid} still runs at the end of the session (--session-timeout={session:g})"
        failed = f"FAILED {item.nodeid} - Timeout (the end of the session, >{session:g}s)"
    else:
        title = f"Timeout: {item.nodeid} still runs after its time limit of {timeout:g} s"
        failed = f"FAILED {item.nodeid} - Timeout (>{timeout:g}s)"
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
        terminal.line(f"{failed}: the pytest process stops here, without its summary")
    finally:
        terminal.flush()
        sys.stdout.flush()
        sys.stderr.flush()
        os._exit(1)


def _watch(item, timeout, session, done):
    if not done.wait(timeout):
        _time_is_up(item, timeout, session)


# optionalhook: pytest-timeout declares the hook; without the plugin (the
# tests then run without limits) pytest would refuse an unknown hook.
@pytest.hookimpl(tryfirst=True, optionalhook=True)
def pytest_timeout_set_timer(item, settings):
    if settings.method != "thread":
        return None  # pytest-timeout's own SIGALRM timer
    # The test's own limit, or what is left of the session's when that ends
    # first (then `session` is the session's limit).
    timeout, session = settings.timeout, _session(item.config)
    if session is not None and session[1] < timeout:
        timeout, session = max(session[1], 0.001), session[0]
    else:
        session = None
    label = f"time limit of {item.nodeid}" + (" at the end of the session" if session is not None else "")
    code = _watch.__code__.replace(co_name=label)
    if hasattr(code, "co_qualname"):
        code = code.replace(co_qualname=label)
    watch = types.FunctionType(code, _watch.__globals__, label)
    done = threading.Event()
    timer = threading.Thread(target=watch, args=(item, timeout, session, done), name=label, daemon=True)
    if _terminal_stderr is not None:
        faulthandler.dump_traceback_later(timeout + BACKSTOP, exit=True, file=_terminal_stderr)

    def cancel():
        done.set()
        timer.join()
        faulthandler.cancel_dump_traceback_later()

    item.cancel_timeout = cancel
    timer.start()
    return True
