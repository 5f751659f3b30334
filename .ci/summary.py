"""Adds up the test counts of a CI log: every ctest summary ("100% tests
passed out of 54", "96% tests passed, 2 tests failed out of 54") and every pytest summary ("3 failed,
597 passed, 2 skipped in 100.00s"), and prints one line
"N passed, N failed[, N skipped]". Passed counts pytest's passed and xpassed,
failed its failed and errors, skipped its skipped, xfailed and deselected (the
tests that the sanitizer run leaves out show there); ", N skipped" is left
out when that sum is 0.

Given the run's exit status (the second argument), a run that failed says so
first: "CI failed (exit status S): N passed, N failed[, N skipped]", followed
by "; no test summary from: STEP[, STEP]" when test steps ended without
printing their summary (a step killed mid-run, whose counts are missing from
the sums). A test step is a "==> TITLE" heading of ./run whose title names
ctest or pytest; the sanitizer run's pytest processes ("--- pytest process K
of N") each count as a step of their own.

Given also the signal that stopped the run (the third argument: SIGTERM,
SIGINT or SIGHUP, as .ci/run passes it), the line starts "CI failed (exit
status S, stopped by SIGNAL in step: TITLE): ", TITLE the last "==> TITLE"
heading of the log, whether its step runs tests or not (a build, say);
" in step: TITLE" is left out when the log has no heading.

A pytest test that runs past its time limit ends its pytest process before
the summary (tests/python/time_limits.py): the FAILED line of its timer, or
faulthandler's dump with the timer thread's frame "in time limit of NODEID",
names it. Such a test counts as failed, and a failed run's line names it
after the steps without a summary: "; ended at its time limit: NODEID[,
NODEID]" for its own limit, "; ended at the deadline: NODEID[, NODEID]" for
the end of the session (--session-timeout, which ./run sanitize sets from
CI's deadline)."""

import re
import sys

CTEST = re.compile(r"^\d+% tests passed(?:, (\d+) tests? failed)? out of (\d+)\s*$")
PYTEST_LINE = re.compile(r"^=*\s*(\d+ \w+(?:, \d+ \w+)*) in [\d.]+s\b")
PYTEST_COUNT = re.compile(r"(\d+) (\w+)")
HEADING = re.compile(r"^==> (.*)$")
TEST_STEP = re.compile(r"^==> (.*\b(?:ctest|pytest)\b.*)$")
PROCESS = re.compile(r"^--- (pytest process \d+ of \d+)$")
# The last line of time_limits.py's timer, and the timer thread's frame in
# faulthandler's dump (the test held the interpreter lock).
TIMED_OUT = re.compile(r"^FAILED (.+?) - Timeout \((the end of the session, )?>[\d.]+s\): "
                       r"the pytest process stops here, without its summary$")
BACKSTOP = re.compile(r'^File ".*time_limits\.py", line \d+ in time limit of (.+?)( at the end of the session)?$')


def summary_counts(line):
    """The (passed, failed, skipped) of a ctest or pytest summary line, or
    None when the line is not one."""
    match = CTEST.match(line)
    if match:
        failing = int(match.group(1) or 0)
        return int(match.group(2)) - failing, failing, 0
    match = PYTEST_LINE.match(line)
    if match:
        passed = failed = skipped = 0
        for number, word in PYTEST_COUNT.findall(match.group(1)):
            if word in ("passed", "xpassed"):
                passed += int(number)
            elif word in ("failed", "error", "errors"):
                failed += int(number)
            elif word in ("skipped", "xfailed", "deselected"):
                skipped += int(number)
        return passed, failed, skipped
    return None


def read(lines):
    """The summed counts, the test steps that printed no summary, the
    title of the last heading (None without one) and the tests ended at
    their time limit ({node id: True when the limit was the session's end})."""
    passed = failed = skipped = 0
    silent = []
    timed_out = {}
    last = None  # the step under way
    title = None  # the test step under way
    step = None  # what must print a summary: the step, or one of its processes
    summarised = False

    def close():
        if step is not None and not summarised:
            silent.append(step)

    for line in lines:
        line = line.strip()
        counts = summary_counts(line)
        if counts:
            passed += counts[0]
            failed += counts[1]
            skipped += counts[2]
            summarised = True
            continue
        ended = TIMED_OUT.match(line) or BACKSTOP.match(line)
        if ended:
            # Its process prints no summary, which would have counted it.
            if ended.group(1) not in timed_out:
                failed += 1
                timed_out[ended.group(1)] = ended.group(2) is not None
            continue
        process = PROCESS.match(line)
        heading = HEADING.match(line)
        if heading:
            close()
            last = heading.group(1)
            test_step = TEST_STEP.match(line)
            title = step = test_step.group(1) if test_step else None
            summarised = False
        elif process and title is not None:
            # A step that runs several processes prints their summaries
            # after its heading: each process answers for its own.
            if step != title:
                close()
            step = f"{title}, {process.group(1)}"
            summarised = False
    close()
    return (passed, failed, skipped), silent, last, timed_out


def main(path, status=None, signal=None):
    with open(path, encoding="utf-8", errors="replace") as log:
        (passed, failed, skipped), silent, last, timed_out = read(log)
    line = f"{passed} passed, {failed} failed" + (f", {skipped} skipped" if skipped else "")
    if status is not None and status != 0:
        how = f"exit status {status}"
        if signal:
            how += f", stopped by {signal}" + (f" in step: {last}" if last is not None else "")
        line = f"CI failed ({how}): {line}"
        if silent:
            line += "; no test summary from: " + ", ".join(silent)
        for deadline, what in ((False, "ended at its time limit"), (True, "ended at the deadline")):
            names = [name for name, session in timed_out.items() if session == deadline]
            if names:
                line += f"; {what}: " + ", ".join(names)
    print(line)


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else None,
         sys.argv[3] if len(sys.argv) > 3 else None)
