"""The backend's table of names (backend/descriptor_table.def), read as text:
the tests and the README check take the names from it, never from a copy."""

import os
import re
from dataclasses import dataclass

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir)
TABLE = os.path.join(ROOT, "backend", "descriptor_table.def")

_ROW = re.compile(r'^ORBELIX_DESCRIPTOR\("([^"]+)", "([^"]+)", (\w+), (\w+)\)$')


@dataclass(frozen=True)
class Row:
    name: str
    levels: tuple  # the result levels the row may give
    family: str
    variant: str


def rows():
    """Every row of the table, in table order."""
    found = []
    with open(TABLE) as table:
        for line in table:
            match = _ROW.match(line.strip())
            if match:
                name, level, family, variant = match.groups()
                found.append(Row(name, tuple(level.split("|")), family, variant))
    return found


def names():
    return [row.name for row in rows()]
