"""Checks the nvcc output of a cuda build (built by .ci/build_cuda.sh with
-Xptxas=-v --verbose) for complete device code: every kernel compiled to SASS
for each required architecture and every fat binary carrying PTX for the
newest one."""

import re
import sys

from kernel_resources import nvcc_log

REQUIRED_SASS = {"sm_75", "sm_80", "sm_86", "sm_90"}
REQUIRED_PTX = "sm=90"


def main(build):
    text = nvcc_log(build)
    kernels = {}
    for name, arch in re.findall(r"Compiling entry function '([^']+)' for '(sm_\d+)'", text):
        kernels.setdefault(name, set()).add(arch)
    if not kernels:
        print("no kernel found in the build log", file=sys.stderr)
        return 1
    missing = {k: sorted(REQUIRED_SASS - a) for k, a in kernels.items() if not REQUIRED_SASS <= a}
    fatbins = re.findall(r"^#\$ fatbinary .*$", text, flags=re.M)
    without_ptx = [f for f in fatbins if f"kind=ptx,{REQUIRED_PTX}" not in f]
    print(f"{len(kernels)} kernels compiled; {len(fatbins)} fat binaries")
    if missing:
        for k, a in sorted(missing.items()):
            print(f"kernel {k} lacks {', '.join(a)}", file=sys.stderr)
    if without_ptx:
        print(f"{len(without_ptx)} fat binaries lack PTX for {REQUIRED_PTX}", file=sys.stderr)
    if missing or without_ptx or not fatbins:
        return 1
    print("every kernel has SASS for " + ", ".join(sorted(REQUIRED_SASS)) + " and PTX for sm_90")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
