"""The README's name list against the registry table."""

import os
import re

from registry_table import ROOT, names


def readme_list(text, start):
    """The quoted names of the README paragraph that starts with `start`."""
    paragraph = text[text.index(start):].split("\n\n")[0]
    return re.findall(r'"([A-Za-z0-9]+)"', paragraph)


def test_readme_lists_the_table_names():
    with open(os.path.join(ROOT, "README.md")) as readme:
        text = readme.read()
    assert readme_list(text, "Names:") == names()
