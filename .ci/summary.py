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
" in step: TITLE" is left out when the log has no heading."""

import re
import sys

CTEST = re.compile(r"^\d+% tests passed(?:, (\d+) tests? failed)? out of (\d+)\s*$")
PYTEST_LINE = re.compile(r"^=*\s*(\d+ \w+(?:, \d+ \w+)*) in [\d.]+s\b")
PYTEST_COUNT = re.compile(r"(\d+) (\w+)")
HEADING = re.compile(r"^==> (.*)$")
TEST_STEP = re.compile(r"^==> (.*\b(?:ctest|pytest)\b.*)$")
PROCESS = re.compile(r"^--- (pytest process \d+ of \d+)$")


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
    """The summed counts, the test steps that printed no summary and the
    title of the last heading (None without one)."""
    passed = failed = skipped = 0
    silent = []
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
    return (passed, failed, skipped), silent, last


def main(path, status=None, signal=None):
    with open(path, encoding="utf-8", errors="replace") as log:
        (passed, failed, skipped), silent, last = read(log)
    line = f"{passed} passed, {failed} failed" + (f", {skipped} skipped" if skipped else "")
    if status is not None and status != 0:
        how = f"exit status {status}"
        if signal:
            how += f", stopped by {signal}" + (f" in step: {last}" if last is not None else "")
        line = f"CI failed ({how}): {line}"
        if silent:
            line += "; no test summary from: " + ", ".join(silent)
    print(line)


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else None,
         sys.argv[3] if len(sys.argv) > 3 else None)
