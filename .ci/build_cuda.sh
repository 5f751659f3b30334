#!/usr/bin/env bash
# Builds the cuda device with nvcc, checks that every kernel was compiled for
# each target architecture, checks the kernels' resources against the rules of
# .ci/kernel_resources.py and the committed table, and checks that the module
# imports and reports a missing GPU as CudaUnavailable. Every CUDA unit is
# compiled through .ci/nvcc_logged.sh, which keeps nvcc's output beside its
# object, so that the checks see every kernel after an incremental build too.
# With "update" as second argument the committed resource table is first
# rewritten from the build (./run cuda update).
set -euo pipefail
PY=${1:-.venv/bin/python}
UPDATE=${2:-}
case "$UPDATE" in
  ""|update) ;;
  *) echo "usage: .ci/build_cuda.sh [PYTHON] [update]" >&2; exit 2 ;;
esac
BUILD=build/cuda
JOBS=${ORBELIX_JOBS:-$(nproc)}
command -v nvcc >/dev/null || { echo "nvcc not found: the CUDA toolkit is required for the cuda build"; exit 1; }
PATH="$(dirname "$PY"):$PATH" cmake -S . -B "$BUILD" -G Ninja -DORBELIX_DEVICE=cuda \
  -DCMAKE_CUDA_FLAGS="-Xptxas=-v --verbose" -DCMAKE_CUDA_COMPILER_LAUNCHER="$(pwd)/.ci/nvcc_logged.sh" \
  -DPython_EXECUTABLE="$PY" -Dpybind11_DIR="$("$PY" -m pybind11 --cmakedir)" >/dev/null
start=$(date +%s)
# The ninja that configured the tree builds it: CMake rewrites the build log in
# its ninja's format, which an older ninja reads as empty and rebuilds all.
PATH="$(dirname "$PY"):$PATH" cmake --build "$BUILD" -j "$JOBS" --target _cuda > "$BUILD/build.log" 2>&1 \
  || { tail -50 "$BUILD/build.log"; exit 1; }
echo "nvcc build took $(( $(date +%s) - start )) s on $JOBS jobs"
"$PY" .ci/check_cuda_targets.py "$BUILD"
[ "$UPDATE" = update ] && "$PY" .ci/kernel_resources.py update "$BUILD"
status=0
"$PY" .ci/kernel_resources.py check "$BUILD" || status=1
PYTHONPATH="$BUILD/python" "$PY" - <<'PYEOF'
import orbelix._cuda as m
assert m.__doc__.splitlines()[0] == "Orbelix optional CUDA backend", m.__doc__
try:
    m.CudaBackend("NeighborList", {})
except m.CudaUnavailable as error:
    assert str(error) == "CUDA device is unavailable", str(error)
    print("cuda build imports; without a GPU it raises CudaUnavailable:", error)
else:
    raise SystemExit("expected CudaUnavailable without a GPU")
PYEOF
PYTHONPATH="$BUILD/python" "$PY" -m pytest -q -p no:cacheprovider tests/python/test_module_cuda_build.py
exit $status
