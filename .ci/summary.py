"""Adds up the test counts of a CI log: every ctest summary ("100% tests
passed out of 54", "96% tests passed, 2 tests failed out of 54") and every pytest summary ("3 failed,
597 passed, 2 skipped in 100.00s"), and prints one line
"N passed, N failed[, N skipped]". Passed counts pytest's passed and xpassed,
failed its failed and errors, skipped its skipped, xfailed and deselected (the
tests that the sanitizer run leaves out show there); ", N skipped" is left
out when that sum is 0."""

import re
import sys

CTEST = re.compile(r"^\d+% tests passed(?:, (\d+) tests? failed)? out of (\d+)\s*$")
PYTEST_LINE = re.compile(r"^=*\s*(\d+ \w+(?:, \d+ \w+)*) in [\d.]+s\b")
PYTEST_COUNT = re.compile(r"(\d+) (\w+)")


def counts(lines):
    passed = failed = skipped = 0
    for line in lines:
        line = line.strip()
        match = CTEST.match(line)
        if match:
            failing = int(match.group(1) or 0)
            failed += failing
            passed += int(match.group(2)) - failing
            continue
        match = PYTEST_LINE.match(line)
        if match:
            for number, word in PYTEST_COUNT.findall(match.group(1)):
                if word in ("passed", "xpassed"):
                    passed += int(number)
                elif word in ("failed", "error", "errors"):
                    failed += int(number)
                elif word in ("skipped", "xfailed", "deselected"):
                    skipped += int(number)
    return passed, failed, skipped


def main(path):
    with open(path, encoding="utf-8", errors="replace") as log:
        passed, failed, skipped = counts(log)
    print(f"{passed} passed, {failed} failed" + (f", {skipped} skipped" if skipped else ""))


if __name__ == "__main__":
    main(sys.argv[1])
