"""The include half of the layer rule that the include views cannot enforce.

    python3 check_includes.py ROOT FOLDER...

A layer's units see only the views of their own and lower layers, so an
upward `#include "<layer>/..."` does not resolve. A quoted include is also
looked up beside the including file, though, and a path through `..` from
there (or from a view, or through a link) reaches any folder of the tree.
This scan reads the C++ and CUDA sources below ROOT/FOLDER and refuses:

- any include whose path climbs (has a `..` component): a file includes what
  lies beside or below it, or what its target's include directories give;
- an include through an absolute or backslash path;
- an include of a macro or of a path it cannot read;
- any symbolic link in FOLDER (it could lead anywhere).

It prints one line per fault, FOLDER/<file>:<line>: <what>: <directive>,
and exits with status 1 when there is one.
"""

import os
import re
import sys

SOURCE_SUFFIXES = (".h", ".hpp", ".cuh", ".inl", ".cu", ".cpp", ".cc", ".cxx", ".def")
DIRECTIVE = re.compile(r"\s*#\s*(include_next|include|import)\b\s*(.*)")
PATH = re.compile(r'"([^"]*)"|<([^>]*)>')
CLIMB = re.compile(r"(^|/)\.\.(/|$)")


def logical_lines(text):
    """(first physical line number, line) with backslash continuations joined."""
    pending, start = "", 0
    for number, line in enumerate(text.split("\n"), 1):
        if not pending:
            start = number
        if line.endswith("\\"):
            pending += line[:-1]
            continue
        yield start, pending + line
        pending = ""
    if pending:
        yield start, pending


def faults_of(root, relative):
    try:
        with open(os.path.join(root, relative), encoding="utf-8") as f:
            text = f.read()
    except UnicodeDecodeError:
        return [f"{relative}: not a UTF-8 source file"]
    faults = []
    for number, line in logical_lines(text):
        directive = DIRECTIVE.match(line)
        if directive is None:
            continue
        where = f"{relative}:{number}"
        shown = line.strip()
        path = PATH.match(directive.group(2))
        if path is None:
            faults.append(f"{where}: include of a macro or malformed path: {shown}")
            continue
        target = path.group(1) if path.group(1) is not None else path.group(2)
        if target.startswith("/") or "\\" in target:
            faults.append(f"{where}: include through an absolute or backslash path: {shown}")
        elif CLIMB.search(target):
            faults.append(f"{where}: include path climbs out of its folder: {shown}")
    return faults


def main(argv):
    if len(argv) < 3:
        sys.exit("usage: check_includes.py ROOT FOLDER...")
    root, folders = argv[1], argv[2:]
    faults, scanned = [], 0
    for folder in folders:
        if not os.path.isdir(os.path.join(root, folder)) or os.path.islink(os.path.join(root, folder)):
            sys.exit(f"no folder {os.path.join(root, folder)}")
        for directory, subdirectories, files in os.walk(os.path.join(root, folder)):
            subdirectories.sort()
            for name in sorted(subdirectories + files):
                relative = os.path.relpath(os.path.join(directory, name), root)
                if os.path.islink(os.path.join(root, relative)):
                    faults.append(f"{relative}: symbolic link in a layer folder")
                elif name in files and name.endswith(SOURCE_SUFFIXES):
                    scanned += 1
                    faults.extend(faults_of(root, relative))
    if faults:
        print("\n".join(faults))
        print("includes that bypass the layer views (above): include a lower layer's header by its "
              "path from the repository root")
        return 1
    print(f"includes of {scanned} files in {' '.join(folders)}: none bypasses the layer views")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
