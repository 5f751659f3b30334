"""A fixed fuzz budget: a few thousand seeded cases in worker processes must
give no crash, hang, empty message, non-finite success, leak or other failure
that no known fault explains. Cases that touch an unmended known fault are
skipped, and so are the known faults' own regression cases, until the fault is
marked mended in known_faults.py; from then on both run.

Run with: .venv/bin/python -m pytest -q tests/fuzz/test_fuzz_budget.py
"""

import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import known_faults  # noqa: E402
import run_fuzz  # noqa: E402

pytest.importorskip("orbelix._cuda")

SEED = 13
CASES = 2500
JOBS = max(1, min(2, os.cpu_count() or 1))
TIME_BOUND = 10.0
OUT = os.path.join(run_fuzz.REPO, "build", "fuzz-budget")


def test_generated_cases_hold():
    summary = run_fuzz.run_generated(SEED, CASES, jobs=JOBS, timeout=TIME_BOUND, skip_known=True, out_dir=OUT)
    report = summary.report(f"fuzz budget (seed {SEED})")
    print(report)
    assert summary.cases + summary.skipped == CASES
    assert summary.new_failures() == 0, f"{report}\nreproducers in {OUT}"


@pytest.fixture(scope="module")
def mended_records():
    """The regression cases of every mended fault, run once on JOBS workers
    (each case in a fresh one)."""
    return run_fuzz.run_known([fault.id for fault in known_faults.FAULTS if fault.mended], jobs=JOBS, out_dir=OUT)


@pytest.mark.parametrize("fault", known_faults.FAULTS, ids=lambda fault: fault.id)
def test_known_fault_regression(fault, mended_records):
    if not fault.mended:
        pytest.skip(f"known fault, expected to fail until mended: {fault.title}")
    record = mended_records[fault.id]
    if fault.needs_sanitizer and not record["sanitizer_build"]:
        pytest.skip("observable only in a sanitizer build")
    details = "; ".join(f"{f['kind']}: {f['detail'][:300]}" for f in record["attributed"])
    assert not record["attributed"], f"{fault.id}: {details}"
