#!/usr/bin/env bash
# CUDA compiler launcher of the cuda build (.ci/build_cuda.sh): runs one nvcc
# command and keeps what the resource check reads beside its object file, so
# that the check sees every kernel also after an incremental build:
#   <object>.nvcc.log   nvcc's whole output (ptxas resource usage, warnings)
#   <object>.entries    the kernel entries of its PTX with their launch bounds
#                       and the read-only loads (ld.global.nc) of each
# The output is printed as well, as without the launcher.
set -uo pipefail
object=""
previous=""
for arg in "$@"; do
  [ "$previous" = "-o" ] && object=$arg
  previous=$arg
done
if [ -z "$object" ]; then
  exec "$@"
fi
keep=$(mktemp -d "${object}.keep.XXXXXX")
"$@" --keep --keep-dir "$keep" > "$object.nvcc.log" 2>&1
status=$?
# One line per entry or launch-bound directive, prefixed with the PTX's
# virtual architecture, e.g. "compute_90 .maxntid 128, 1, 1", then one line
# per entry with the read-only loads in its body (not in the device functions
# it calls without inlining them), e.g. "compute_90 .ld_global_nc _Z3fooPKd 12".
: > "$object.entries"
for ptx in "$keep"/*.ptx; do
  [ -e "$ptx" ] || continue
  arch=$(basename "$ptx" .ptx)
  arch=${arch##*.}
  grep -E '^(\.[a-z]+ )*\.entry |^\.(maxntid|reqntid) ' "$ptx" | sed "s/^/$arch /" >> "$object.entries"
  awk -v arch="$arch" '
    function flush() { if (name != "") print arch " .ld_global_nc " name " " n; name = "" }
    /^(\.[a-z]+ )*\.entry / {
      flush(); name = $0; sub(/^(\.[a-z]+ )*\.entry /, "", name); sub(/\(.*/, "", name); n = 0; next
    }
    /^(\.[a-z]+ )*\.func / { flush(); next }
    name != "" && /^[ \t]*(@!?%p[0-9]+[ \t]+)?ld\.global\.nc[. \t]/ { n++ }
    END { flush() }' "$ptx" >> "$object.entries"
done
rm -rf "$keep"
cat "$object.nvcc.log"
exit $status
