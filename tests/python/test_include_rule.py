"""The include scan of the layer folders (cmake/check_includes.py): which
includes get past the layer views, on small trees of one including file."""

import os
import subprocess
import sys

import pytest

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir))
SCAN = os.path.join(ROOT, "cmake", "check_includes.py")


def scan(tree, *folders):
    run = subprocess.run([sys.executable, SCAN, str(tree), *folders], capture_output=True, text=True)
    return run.returncode, run.stdout


@pytest.mark.parametrize(
    "source, refused",
    [
        ('#include "graphs/graph_build.h"', None),
        ('#include "../table.def"', "include path climbs out of its folder"),  # even within graphs/
        ('#include "../../backend/descriptor.h"', "include path climbs out of its folder"),
        ('#include "./../../backend/descriptor.h"', "include path climbs out of its folder"),
        ('#include "../missing.h"', "include path climbs out of its folder"),  # falls back to the views
        ("#include <../table.def>", "include path climbs out of its folder"),
        ('  #  include_next "../../backend/descriptor.h"', "include path climbs out of its folder"),
        ('#include "/abs/backend/descriptor.h"', "include through an absolute or backslash path"),
        ('#include "..\\..\\backend\\descriptor.h"', "include through an absolute or backslash path"),
        ("#include BACKEND_HEADER", "include of a macro or malformed path"),
        ('#include \\\n  "../../backend/descriptor.h"', "include path climbs out of its folder"),
    ],
)
def test_includes_that_leave_their_folder_are_refused(tmp_path, source, refused):
    (tmp_path / "backend").mkdir()
    (tmp_path / "backend" / "descriptor.h").write_text("#pragma once\n")
    (tmp_path / "graphs" / "src").mkdir(parents=True)
    (tmp_path / "graphs" / "table.def").write_text("\n")
    (tmp_path / "graphs" / "src" / "unit.cu").write_text("// a unit\n" + source + "\n")
    status, out = scan(tmp_path, "graphs", "backend")
    if refused is None:
        assert status == 0, out
    else:
        assert status == 1
        assert f"graphs/src/unit.cu:2: {refused}" in out


def test_a_link_in_a_layer_folder_is_refused(tmp_path):
    (tmp_path / "backend").mkdir()
    (tmp_path / "graphs").mkdir()
    (tmp_path / "graphs" / "view").symlink_to(tmp_path / "backend")
    status, out = scan(tmp_path, "graphs")
    assert status == 1
    assert "graphs/view: symbolic link in a layer folder" in out

