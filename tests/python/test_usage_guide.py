"""The usage guide (docs/usage.md): its code blocks run as written, in order,
in one namespace, as a reader would type them; its name table is the
registry table."""

import contextlib
import io
import os
import re
import traceback

import pytest

from registry_table import ROOT, rows

GUIDE = os.path.join(ROOT, "docs", "usage.md")


def guide_text():
    with open(GUIDE, encoding="utf-8") as guide:
        return guide.read()


def code_blocks(text):
    """(first line number, source) of every python block."""
    blocks, lines = [], text.splitlines()
    i = 0
    while i < len(lines):
        if lines[i].strip() == "```python":
            start = i + 1
            end = lines.index("```", start)
            blocks.append((start + 1, "\n".join(lines[start:end]) + "\n"))
            i = end
        i += 1
    return blocks


BLOCKS = code_blocks(guide_text())


@pytest.fixture(scope="module")
def outcomes():
    """Runs every block, in order, in one namespace; returns {line: None, or
    the traceback text}, with each block's output."""
    namespace, results = {"__name__": "__guide__"}, {}
    for line, source in BLOCKS:
        output = io.StringIO()
        try:
            with contextlib.redirect_stdout(output):
                exec(compile(source, f"{GUIDE}:{line}", "exec"), namespace)
            results[line] = None
        except Exception:  # noqa: BLE001 - reported by the block's test
            results[line] = traceback.format_exc() + "\noutput:\n" + output.getvalue()
    return results


@pytest.mark.parametrize("line, source", BLOCKS, ids=[f"line{line}" for line, _ in BLOCKS])
def test_code_block_runs(outcomes, line, source):
    assert outcomes[line] is None, outcomes[line]


def guide_table(text):
    """(name, levels) of the rows of the table under "## Descriptor names"."""
    section = text[text.index("## Descriptor names"):]
    found = []
    for line in section.splitlines():
        match = re.match(r'^\| "([A-Za-z0-9]+)" \| ([a-z ]+) \|', line)
        if match:
            found.append((match.group(1), tuple(match.group(2).strip().split(" or "))))
        elif found and not line.startswith("|"):
            break
    return found


def test_name_table_is_the_registry_table():
    assert guide_table(guide_text()) == [(row.name, row.levels) for row in rows()]


def test_every_name_has_a_section():
    headings = [line for line in guide_text().splitlines() if line.startswith("### ")]
    for row in rows():
        assert any(re.search(rf"\b{row.name}\b", heading) for heading in headings), row.name


def test_readme_links_the_guide():
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as readme:
        assert "docs/usage.md" in readme.read()
