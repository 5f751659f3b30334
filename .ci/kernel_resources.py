"""Resource table of the cuda build's kernels, and the rules CI applies to it.

The cuda build (.ci/build_cuda.sh) compiles every CUDA unit through
.ci/nvcc_logged.sh, which keeps nvcc's output (ptxas -v: registers, stack
frame, spills, static shared memory per kernel and target) and the kernel
entries of the PTX with their launch bounds and their read-only loads
(ld.global.nc, counted per entry in the PTX of each target) beside each
object. This script
reads them, names each kernel by the spelling its launch site passes to the
ORBELIX_LAUNCH_* macros (the name the CPU stand-in sees), and

  check BUILD     prints the table (one line per launch name, worst target)
                  and a summary, applies the rules below, and compares the
                  table with the committed one (cudahost/kernel_resources.def,
                  which the stand-in compiles in); exit status 1 on any fault
  update BUILD    writes the committed table from the build's logs (./run cuda
                  update builds and then does this)
  summary [--target sm_80] [NAME ...]
                  from the committed table: the largest stack frame, and
                  registers and occupancy of the named kernels at the target

Rules (each fault names its rule):
  spill           no spill stores or loads in our kernels and device
                  functions; the library's (CUB, Thrust, the CUDA math
                  library) are reported and excepted
  launch-block    the block of each launch site is a constant (a literal, a
                  constexpr of the unit or of a project header it includes,
                  or dim3 of them): the table's block; a kernel with
                  __launch_bounds__ is launched within them
  register-file   registers per warp (allocated in units of 256) times the
                  warps of a block fit the 65536 registers a block may hold
  shared-memory   static shared memory at most 48 KB per block (only dynamic
                  shared memory can opt in to more, and our kernels use none)
  launch-site     each of our kernels is launched through ORBELIX_LAUNCH_*
                  and each launch site names a compiled kernel
  warning         no warning from nvcc, cudafe, cicc or ptxas in our sources
  frame           a default instance has a stack frame of at most 2 KB
                  (FRAME_BUDGET) at every target, or of at most its own
                  figure where FRAME_ALLOWANCES names it: a kernel with one
                  instance, or an instance of an order-dispatched kernel whose
                  template orders are all within those of its family's default
                  configuration (DEFAULT_ORDERS); the instances for larger
                  orders are listed with their frames, not failed
  read-only       a kernel whose row in the committed table counts read-only
                  loads (ld.global.nc in its PTX for that target) keeps at
                  least three quarters of them in this build: a larger drop
                  means reads of the frame or of a table set left the
                  read-only cache (runtime/read_only.h); a drop that is meant
                  is recorded with ./run cuda update
  table           the committed table equals the one of this build: a kernel
                  without a row (added without nvcc: the host build runs it
                  within the general limits and says so), a stale row or a
                  row of a kernel gone fails, each named, until the table is
                  refreshed with ./run cuda update
"""

import argparse
import difflib
import os
import re
import subprocess
import sys
from dataclasses import dataclass, field

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))
TABLE = os.path.join(ROOT, "cudahost", "kernel_resources.def")
SOURCE_DIRS = ("runtime", "math", "graphs", "descriptors", "models", "backend", "host", "module")
SOURCE_SUFFIXES = (".cu", ".cuh", ".h", ".hpp", ".cpp")
# The launch macros: the position of the kernel among their arguments, and
# the position of the block (or the block the macro itself passes).
LAUNCH_MACROS = {"ORBELIX_LAUNCH_THREADS": (0, 2), "ORBELIX_LAUNCH_BLOCKS": (0, 2), "ORBELIX_LAUNCH_GRID": (0, 2),
                 "ORBELIX_LAUNCH_ATOM_ROWS": (1, "kAtomRowsBlock")}
# Device code that is not ours: CUB and Thrust kernels, the CUDA math library.
LIBRARY_PREFIXES = ("cub::", "thrust::", "cuda::", "__internal_", "__nv_")

REGISTER_FILE_PER_BLOCK = 65536
REGISTER_UNIT_PER_WARP = 256
MAX_THREADS_PER_BLOCK = 1024
STATIC_SHARED_LIMIT = 48 * 1024
# Stack frame (local memory per thread) a default instance may have.
FRAME_BUDGET = 2048
# Default instances allowed a larger frame, each up to its own figure: SO4 and
# SNAP at their default orders ("lmax" 3, twice-j up to 6) hold the summed
# rotation blocks of one atom, 140 complex values (2240 bytes), which the
# contraction of every feature reads as a whole, beside the two blocks of the
# neighbour's recursion (1568 bytes).
FRAME_ALLOWANCES = {
    "rotational_kernel<6>": 4096,
}
# A kernel keeps at least this share of its committed read-only loads.
READONLY_KEPT = (3, 4)

# The order-dispatched kernels (descriptors/order_dispatch): per launch name,
# the largest value of each order parameter of the instance that the default
# configuration of its family takes. An instance within them in every order
# (that one and the smaller ones) is a default instance, held to the frame
# budget; one above them in some order serves larger orders and is listed.
# Every instance of a kernel not named here is a default instance.
DEFAULT_ORDERS = {
    "(ace_cuda_kernel<N, L>)": {"N": 16, "L": 8},  # ACE: "N" 3, up to 16 radial functions
    "(c00ps_mlff_kernel<L>)": {"L": 8},  # C00PSMLFF: "l_max" 4
    "(compute_edge_basis<L>)": {"L": 4},  # SphericalExpansion, SoapRadialSpectrum, SoapPowerSpectrum: "max_angular" 4
    "(ead_kernel<kOrder>)": {"kOrder": 4},  # EAD: "L" 3
    "(generic_moment_kernel<kRank, kBasis>)": {"kRank": 4, "kBasis": 16},  # MTP: "max_rank" 2, "radial_basis_size" 4
    "(matrix_kernel<kAtoms>)": {"kAtoms": 64},  # Coulomb-type matrices: structures of up to 64 atoms
    "(rotational_kernel<J>)": {"J": 6},  # SO4, SNAP: "lmax" 3 (J = 6); LBispectrum: "twojmax" 3
    "(so3_kernel<N, L>)": {"N": 4, "L": 3},  # SO3: "nmax" 3, "lmax" 3
    "(soap_coefficients_kernel<N, L>)": {"N": 8, "L": 8},  # SOAP: "n_max" 8, "l_max" 6
    "(soap_turbo_cuda_kernel<L>)": {"L": 8},  # SOAPTurbo: "l_max" 6
    "(spherical_pair_kernel<L>)": {"L": 4},  # SphericalExpansionByPair: "max_angular" 4
}


@dataclass(frozen=True)
class Target:
    name: str
    max_warps: int  # resident warps per SM
    max_blocks: int  # resident blocks per SM
    shared_per_sm: int  # bytes, with the largest carve-out
    reserved_shared: int  # bytes the system reserves per block


TARGETS = {
    "sm_75": Target("sm_75", 32, 16, 64 * 1024, 0),
    "sm_80": Target("sm_80", 64, 32, 164 * 1024, 1024),
    "sm_86": Target("sm_86", 48, 16, 100 * 1024, 1024),
    "sm_90": Target("sm_90", 64, 32, 228 * 1024, 1024),
}
REGISTERS_PER_SM = 65536
SUB_PARTITIONS = 4


def registers_per_warp(registers):
    units = -(-registers * 32 // REGISTER_UNIT_PER_WARP)
    return max(units, 1) * REGISTER_UNIT_PER_WARP


def warps(block):
    return -(-block // 32)


def register_file_fits(registers, block):
    return registers_per_warp(registers) * warps(block) <= REGISTER_FILE_PER_BLOCK


def max_threads(registers, bound):
    """The largest block a GPU launches the kernel with: its launch bound,
    and whole warps whose registers fit one block's share of the file."""
    by_registers = REGISTER_FILE_PER_BLOCK // registers_per_warp(registers) * 32
    return min(bound or MAX_THREADS_PER_BLOCK, by_registers, MAX_THREADS_PER_BLOCK)


def occupancy(target, registers, block, shared):
    """(blocks, warps) resident per SM: the smallest of the limits of warps,
    blocks, registers (allocated per warp within each of four
    sub-partitions) and shared memory (with the largest carve-out)."""
    t = TARGETS[target]
    w = warps(block)
    limits = [t.max_warps // w, t.max_blocks]
    warps_by_registers = REGISTERS_PER_SM // SUB_PARTITIONS // registers_per_warp(registers) * SUB_PARTITIONS
    limits.append(warps_by_registers // w)
    per_block = -(-(shared + t.reserved_shared) // 128) * 128
    if per_block:
        limits.append(t.shared_per_sm // per_block)
    blocks = max(min(limits), 0)
    return blocks, blocks * w


# ------------------------------------------------------------------ nvcc output


@dataclass
class Usage:
    """One function compiled for one target."""
    registers: int = 0
    frame: int = 0
    spill_stores: int = 0
    spill_loads: int = 0
    shared: int = 0
    entry: bool = False


@dataclass
class Compiled:
    usage: dict = field(default_factory=dict)  # (mangled, target) -> Usage
    bounds: dict = field(default_factory=dict)  # mangled -> threads per block
    warnings: list = field(default_factory=list)
    readonly: dict = field(default_factory=dict)  # (mangled, target) -> ld.global.nc in its PTX


_PTXAS_COMMAND = re.compile(r"^#\$ ptxas\b.*?-arch=(sm_\d+)")
_ENTRY = re.compile(r"ptxas info\s*: Compiling entry function '([^']+)' for '(sm_\d+)'")
_PROPERTIES = re.compile(r"ptxas info\s*: Function properties for (\S+)")
_FRAME = re.compile(r"^\s*(\d+) bytes stack frame, (\d+) bytes spill stores, (\d+) bytes spill loads")
_USED = re.compile(r"ptxas info\s*: Used (\d+) registers(.*)")
_SHARED = re.compile(r"(\d+) bytes smem")
_CUMULATIVE = re.compile(r"(\d+) bytes cumulative stack size")
_WARNING = re.compile(r"\bwarning\b", re.I)
_PATH_WARNING = re.compile(r"^(?P<path>[^\s:(]+?)(?:\((?P<line>\d+)\)|:(?P<line2>\d+):\d+):")
_PTX_ENTRY = re.compile(r"^(compute_\d+) (?:\.[a-z]+ )*\.entry (\w+)")
_PTX_BOUND = re.compile(r"^(compute_\d+) \.(?:maxntid|reqntid) (\d+)(?:, (\d+))?(?:, (\d+))?")
_PTX_READONLY = re.compile(r"^compute_(\d+) \.ld_global_nc (\w+) (\d+)$")


def parse_nvcc_output(text, compiled=None):
    """Adds the ptxas resource usage and the warnings of one nvcc output."""
    compiled = compiled or Compiled()
    target = None
    current = None  # (mangled, target) the next property lines belong to
    entry = None
    for line in text.splitlines():
        match = _PTXAS_COMMAND.match(line)
        if match:
            target = match.group(1)
            continue
        if line.startswith("#$"):
            continue
        match = _ENTRY.search(line)
        if match:
            entry = (match.group(1), match.group(2))
            target = match.group(2)
            compiled.usage.setdefault(entry, Usage()).entry = True
            continue
        match = _PROPERTIES.search(line)
        if match:
            name = match.group(1)
            current = entry if entry and entry[0] == name else (name, target)
            compiled.usage.setdefault(current, Usage())
            continue
        match = _FRAME.match(line)
        if match and current:
            usage = compiled.usage[current]
            usage.frame = max(usage.frame, int(match.group(1)))
            usage.spill_stores, usage.spill_loads = int(match.group(2)), int(match.group(3))
            continue
        match = _USED.search(line)
        if match and entry:
            usage = compiled.usage[entry]
            usage.registers = int(match.group(1))
            shared = _SHARED.search(match.group(2))
            usage.shared = int(shared.group(1)) if shared else 0
            cumulative = _CUMULATIVE.search(match.group(2))
            if cumulative:
                usage.frame = max(usage.frame, int(cumulative.group(1)))
            continue
        if "ptxas info" in line or line.startswith("Remark") or not _WARNING.search(line):
            continue  # "Remark: The warnings can be suppressed with ..." follows a warning
        match = _PATH_WARNING.match(line.strip())
        if match:
            path = os.path.normpath(os.path.join(ROOT, match.group("path")))
            if not path.startswith(ROOT + os.sep) or "/.venv/" in path:
                continue  # a library header's warning
        compiled.warnings.append(line.strip())
    return compiled


def parse_ptx_entries(text, compiled):
    """Adds the launch bounds (threads per block) of the PTX entries and
    their read-only loads per target (the PTX of compute_XX is the one
    ptxas compiles for sm_XX)."""
    entry = None
    for line in text.splitlines():
        match = _PTX_READONLY.match(line)
        if match:
            compiled.readonly[(match.group(2), "sm_" + match.group(1))] = int(match.group(3))
            continue
        match = _PTX_ENTRY.match(line)
        if match:
            entry = match.group(2)
            compiled.bounds.setdefault(entry, 0)
            continue
        match = _PTX_BOUND.match(line)
        if match and entry:
            threads = 1
            for value in match.groups()[1:]:
                threads *= int(value or 1)
            compiled.bounds[entry] = threads
    return compiled


def build_objects(build):
    """The objects of the build that nvcc compiled (those the launcher kept
    a log for) and whose sources still exist."""
    found = []
    for directory, _, files in os.walk(build):
        for name in files:
            if not name.endswith(".o.nvcc.log"):
                continue
            obj = os.path.join(directory, name[: -len(".nvcc.log")])
            source = obj.split(".dir" + os.sep, 1)[-1][: -len(".o")]
            if os.path.exists(obj) and os.path.exists(os.path.join(ROOT, source)):
                found.append(obj)
    if not found:
        raise SystemExit(f"no nvcc output kept in {build}: build it with .ci/build_cuda.sh (./run cuda), whose "
                         "compiler launcher keeps it")
    return sorted(found)


def nvcc_log(build):
    """The kept nvcc output of every CUDA object of the build, concatenated."""
    parts = []
    for obj in build_objects(build):
        with open(obj + ".nvcc.log", encoding="utf-8", errors="replace") as log:
            parts.append(log.read())
    return "\n".join(parts)


def read_build(build):
    compiled = parse_nvcc_output(nvcc_log(build))
    for obj in build_objects(build):
        with open(obj + ".entries", encoding="utf-8") as entries:
            parse_ptx_entries(entries.read(), compiled)
    return compiled


# ------------------------------------------------------------------ names


def demangle(names):
    names = list(names)
    if not names:
        return {}
    try:
        out = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True, check=True)
    except FileNotFoundError:
        raise SystemExit("c++filt (GNU binutils) is needed to read the kernel names")
    return dict(zip(names, out.stdout.splitlines()))


def _split_top(text, separator, openers="(<", closers=")>"):
    parts, depth, start, i = [], 0, 0, 0
    while i < len(text):
        ch = text[i]
        if ch in openers:
            depth += 1
        elif ch in closers:
            depth -= 1
        elif depth == 0 and text.startswith(separator, i):
            parts.append(text[start:i])
            i += len(separator)
            start = i
            continue
        i += 1
    parts.append(text[start:])
    return parts


def _strip_parentheses(text):
    text = text.strip()
    while text.startswith("(") and text.endswith(")") and _closing(text, 0) == len(text) - 1:
        text = text[1:-1].strip()
    return text


def _closing(text, start, opener="(", closer=")"):
    depth = 0
    for i in range(start, len(text)):
        if text[i] == opener:
            depth += 1
        elif text[i] == closer:
            depth -= 1
            if depth == 0:
                return i
    return -1


def _template_argument(text):
    text = re.sub(r"^\((?:unsigned |signed )?\w+\)", "", text.replace(" ", ""))
    return re.sub(r"(?<=\d)[uUlL]+$", "", text)


def split_name(name):
    """'ns::kernel<3, true>' -> ('kernel', ('3', 'true')); no arguments: ()."""
    name = _split_top(_strip_parentheses(name), "::")[-1].strip()
    if "<" not in name:
        return name, ()
    base, rest = name.split("<", 1)
    inner = rest[: rest.rfind(">")]
    return base.strip(), tuple(_template_argument(a) for a in _split_top(inner, ","))


def function_name(demangled):
    """The unqualified name, with template arguments, of a demangled function."""
    text = demangled.strip()
    if text.endswith(")"):
        depth = 0
        for i in range(len(text) - 1, -1, -1):
            depth += text[i] == ")"
            depth -= text[i] == "("
            if depth == 0:
                text = text[:i]
                break
    text = _split_top(text, " ")[-1]
    return _split_top(text, "::")[-1]


def is_library(demangled):
    text = demangled.strip()
    if text.startswith("void "):
        text = text[5:]
    return text.startswith(LIBRARY_PREFIXES)


def _strip_comments(text):
    """Comments become blanks (newlines kept); strings stay."""
    out, i, n = [], 0, len(text)
    while i < n:
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j) or " ")
            i = j
        elif text[i] in "\"'":
            quote, j = text[i], i + 1
            while j < n and text[j] != quote:
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


def _drop_directives(text):
    """Preprocessor lines (with their continuations) become empty lines."""
    lines, continued = [], False
    for line in text.split("\n"):
        directive = continued or line.lstrip().startswith("#")
        continued = directive and line.rstrip().endswith("\\")
        lines.append("" if directive else line)
    return "\n".join(lines)


_LAUNCH = re.compile(r"\b(" + "|".join(LAUNCH_MACROS) + r")\s*\(")
_CONSTANT = re.compile(r"\bconstexpr\s+(?:[\w:]+\s+)+?(\w+)\s*=\s*([^;{}]+);")
_INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


@dataclass(frozen=True)
class Site:
    where: str  # file:line
    block: str  # the block as the launch site writes it
    threads: int  # threads per block; 0 when the block is not a constant


def launch_sites(text):
    """(spelling, block, line) of each launch in a source text; the spelling
    is the kernel argument as the preprocessor stringizes it."""
    text = _drop_directives(_strip_comments(text))
    found = []
    for match in _LAUNCH.finditer(text):
        start = match.end() - 1
        end = _closing(text, start)
        if end < 0:
            continue
        arguments = _split_top(text[start + 1:end], ",", "(", ")")
        kernel, block = LAUNCH_MACROS[match.group(1)]
        if isinstance(block, int):
            block = arguments[block] if block < len(arguments) else ""
        if kernel < len(arguments):
            found.append((" ".join(arguments[kernel].split()), " ".join(block.split()),
                          text.count("\n", 0, match.start()) + 1))
    return found


def constants(text):
    """Name -> the values of the constexpr constants a source text defines."""
    found = {}
    for name, value in _CONSTANT.findall(_strip_comments(text)):
        found.setdefault(name, set()).add(" ".join(value.split()))
    return found


def unit_scopes(path, text, seen=None):
    """The constants a unit sees, nearest first: its own, then those of each
    project header it includes (and theirs)."""
    seen = set() if seen is None else seen
    seen.add(path)
    scopes = [constants(text)]
    for include in _INCLUDE.findall(text):
        for candidate in (os.path.join(ROOT, include), os.path.join(os.path.dirname(path), include)):
            candidate = os.path.normpath(candidate)
            if os.path.isfile(candidate) and candidate not in seen:
                with open(candidate, encoding="utf-8") as header:
                    scopes += unit_scopes(candidate, header.read(), seen)
                break
    return scopes


def evaluate(expression, scopes, depth=0):
    """The value of a constant integer expression (literals, constants of the
    scopes, dim3 of them, + - * /), or None."""
    text = expression.strip()
    match = re.fullmatch(r"(?:::)?(?:\w+::)*dim3\s*\((.*)\)", text)
    if match:
        values = [evaluate(part, scopes, depth) for part in _split_top(match.group(1), ",", "(", ")")]
        if not values or None in values:
            return None
        product = 1
        for value in values:
            product *= value
        return product
    if depth > 8:
        return None

    def constant(name_match):
        name = name_match.group(0).split("::")[-1]
        for scope in scopes:
            if name in scope:
                values = {evaluate(v, scopes, depth + 1) for v in scope[name]}
                return str(values.pop()) if len(values) == 1 and None not in values else "?"
        return "?"

    text = re.sub(r"(?<![\w.])(\d+)[uUlL]*\b", r"\1", text)
    text = re.sub(r"(?:::)?(?:\w+::)*[A-Za-z_]\w*", constant, text)
    if not re.fullmatch(r"[\d\s+*/()-]+", text):
        return None
    try:
        return int(eval(text.replace("/", "//"), {"__builtins__": {}}))  # digits and operators only
    except (SyntaxError, ZeroDivisionError):
        return None


def source_launch_sites():
    """Launch spelling -> its Sites, over the layers' sources."""
    sites = {}
    for top in SOURCE_DIRS:
        for directory, _, files in os.walk(os.path.join(ROOT, top)):
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(directory, name)
                with open(path, encoding="utf-8") as source:
                    text = source.read()
                found = launch_sites(text)
                scopes = unit_scopes(path, text) if found else []
                for spelling, block, line in found:
                    sites.setdefault(spelling, []).append(
                        Site(f"{os.path.relpath(path, ROOT)}:{line}", block, evaluate(block, scopes) or 0))
    return sites


def _literal(argument):
    return re.fullmatch(r"-?\d+|true|false", argument) is not None


def spelling_matches(spelling, kernel):
    """Does the launch spelling name this kernel (its function name)? A
    template argument spelled as a name (a template parameter at the launch
    site) stands for every instance."""
    base, arguments = split_name(spelling)
    kernel_base, kernel_arguments = split_name(kernel)
    if base != kernel_base or len(arguments) != len(kernel_arguments):
        return False
    return all(not _literal(a) or a == b for a, b in zip(arguments, kernel_arguments))


# ------------------------------------------------------------------ the table


@dataclass(frozen=True)
class Row:
    launch: str  # the spelling at the launch site
    kernel: str  # function name with template arguments
    target: str
    block: int
    registers: int
    frame: int
    spill_stores: int
    spill_loads: int
    shared: int
    max_threads: int
    readonly_loads: int = 0  # ld.global.nc in the kernel's PTX for the target


def _natural(text):
    return [int(part) if part.isdigit() else part for part in re.split(r"(\d+)", text)]


def default_instance(row):
    """Is the row's kernel a default instance: within the orders of its
    family's default configuration (DEFAULT_ORDERS) in each of its order
    parameters, or of a kernel without such parameters?"""
    orders = DEFAULT_ORDERS.get(row.launch)
    if not orders:
        return True
    _, parameters = split_name(row.launch)
    _, arguments = split_name(row.kernel)
    return all(parameter not in orders or not re.fullmatch(r"-?\d+", argument) or int(argument) <= orders[parameter]
               for parameter, argument in zip(parameters, arguments))


def large_frame_lines(rows):
    """The instances for orders above the defaults whose stack frame is
    above the budget, one line each: the frame at each target above it."""
    by_kernel = {}
    for r in rows:
        if r.frame > FRAME_BUDGET and not default_instance(r):
            by_kernel.setdefault((r.launch, r.kernel), []).append(r)
    lines = []
    for (launch, kernel), group in sorted(by_kernel.items(), key=lambda item: (_natural(item[0][0]),
                                                                               _natural(item[0][1]))):
        frames = {r.frame for r in group}
        if len(frames) == 1:
            where = f"{frames.pop()} bytes stack frame at {', '.join(r.target for r in group)}"
        else:
            where = "stack frame " + ", ".join(f"{r.frame} bytes at {r.target}" for r in group)
        lines.append(f"{kernel}: {where}")
    return lines


class Analysis:
    """The table's rows and the faults of the rules, from the compiled
    kernels and their launch sites (spelling -> Sites)."""

    def __init__(self, compiled, sites):
        names = demangle(sorted({mangled for mangled, _ in compiled.usage}))
        self.faults = []  # (rule, text)
        self.rows = []
        self.library = []  # (function name, target, usage) of library kernels and functions
        ours = {}  # mangled -> function name
        for (mangled, target), usage in sorted(compiled.usage.items()):
            demangled = names.get(mangled, mangled)
            if is_library(demangled):
                self.library.append((function_name(demangled), target, usage))
                continue
            if usage.spill_stores or usage.spill_loads:
                self.fault("spill", f"{function_name(demangled)} ({target}): {usage.spill_stores} bytes spill "
                                    f"stores, {usage.spill_loads} bytes spill loads")
            if usage.entry:
                ours[mangled] = function_name(demangled)
        matched = set()
        for spelling in sorted(sites, key=_natural):
            where = ", ".join(site.where for site in sites[spelling])
            kernels = sorted({m for m, k in ours.items() if spelling_matches(spelling, k)},
                             key=lambda m: _natural(ours[m]))
            if not kernels:
                self.fault("launch-site", f"{spelling} at {where} names no compiled kernel")
            for site in sites[spelling]:
                if not site.threads:
                    self.fault("launch-block", f"{spelling} at {site.where}: its block '{site.block}' is not a "
                                               "constant of the unit or of the project headers it includes")
            block = max(site.threads for site in sites[spelling])
            for mangled in kernels:
                matched.add(mangled)
                bound = compiled.bounds.get(mangled, 0)
                if bound and block > bound:
                    self.fault("launch-block", f"{ours[mangled]} is launched with {block} threads per block at "
                                               f"{where}, above its __launch_bounds__ of {bound}")
                for target in sorted(TARGETS):
                    usage = compiled.usage.get((mangled, target))
                    if usage is None:
                        continue  # check_cuda_targets.py reports a missing target
                    self.rows.append(Row(spelling, ours[mangled], target, block, usage.registers, usage.frame,
                                         usage.spill_stores, usage.spill_loads, usage.shared,
                                         max_threads(usage.registers, bound),
                                         compiled.readonly.get((mangled, target), 0)))
        for mangled in sorted(set(ours) - matched, key=lambda m: ours[m]):
            self.fault("launch-site", f"{ours[mangled]} is not launched through {', '.join(LAUNCH_MACROS)}")
        for row in self.rows:
            if row.block and not register_file_fits(row.registers, row.block):
                self.fault("register-file", f"{row.kernel} ({row.target}): {row.registers} registers x {row.block} "
                                            f"threads need {registers_per_warp(row.registers) * warps(row.block)} "
                                            f"of the {REGISTER_FILE_PER_BLOCK} registers of a block")
            if row.shared > STATIC_SHARED_LIMIT:
                self.fault("shared-memory", f"{row.kernel} ({row.target}): {row.shared} bytes of static shared memory")
            budget = FRAME_ALLOWANCES.get(row.kernel, FRAME_BUDGET)
            if row.frame > budget and default_instance(row):
                self.fault("frame", f"{row.kernel} ({row.target}): {row.frame} bytes stack frame, above the budget of "
                                    f"{budget} bytes of a default instance")
        for warning in dict.fromkeys(compiled.warnings):  # once, not once per target
            self.fault("warning", warning)

    def fault(self, rule, text):
        self.faults.append((rule, text))


def readonly_drops(rows, committed):
    """The faults of the read-only rule: the rows of this build that keep
    fewer than three quarters (READONLY_KEPT) of the read-only loads of
    their committed row (same launch name, kernel and target)."""
    before = {(r.launch, r.kernel, r.target): r.readonly_loads for r in committed}
    kept, of = READONLY_KEPT
    faults = []
    for row in rows:
        had = before.get((row.launch, row.kernel, row.target), 0)
        now = row.readonly_loads
        if had and now * of < had * kept:
            tenths = 1000 * now // had  # rounded down: 74.99% is no 75%
            left = "no read-only load" if not now else f"{now} read-only load{'s' if now > 1 else ''}"
            faults.append(f"{row.kernel} ({row.target}) has {left} (ld.global.nc) left of the {had} of the committed "
                          f"table ({tenths // 10}.{tenths % 10}%, below {100 * kept // of}%): read the frame and the "
                          f"table sets through their ReadOnly views (runtime/read_only.h); if the drop is meant, "
                          f"refresh the table with ./run cuda update and commit it")
    return faults


def toolkit():
    try:
        out = subprocess.run(["nvcc", "--version"], capture_output=True, text=True, check=True).stdout
    except (FileNotFoundError, subprocess.CalledProcessError):
        return "unknown"
    return out.strip().splitlines()[-2].strip() if out.strip() else "unknown"


def table_text(rows, compiler):
    lines = [
        "// Resources of the kernels of the cuda build as ptxas reports them, per launch name (the",
        "// kernel as its ORBELIX_LAUNCH_* site spells it), kernel instance and target. Written by",
        "// .ci/kernel_resources.py from the build; ./run cuda checks that it is current. The stand-in",
        "// refuses a launch of a listed name with more threads per block than max_threads of any of",
        "// its rows, as a GPU does. Do not edit by hand.",
        "//",
        "// CUDAHOST_KERNEL(launch name, kernel, target, block (threads per block at the launch site),",
        "//                 registers, stack frame, spill stores, spill loads, static shared memory,",
        "//                 max_threads (its __launch_bounds__, or what its registers allow),",
        "//                 read-only loads (ld.global.nc in its PTX for the target))",
        f"// Compiler: {compiler}",
    ]
    for r in rows:
        lines.append(f'CUDAHOST_KERNEL("{r.launch}", "{r.kernel}", {r.target[3:]}, {r.block}, {r.registers}, '
                     f'{r.frame}, {r.spill_stores}, {r.spill_loads}, {r.shared}, {r.max_threads}, {r.readonly_loads})')
    return "\n".join(lines) + "\n"


# The read-only loads are the last column; a table written before it had
# none (read as 0).
_ROW = re.compile(r'^CUDAHOST_KERNEL\("([^"]*)", "([^"]*)", (\d+), (\d+), (\d+), (\d+), (\d+), (\d+), (\d+), (\d+)'
                  r'(?:, (\d+))?\)$')


def parse_table(text):
    rows = []
    for line in text.splitlines():
        match = _ROW.match(line.strip())
        if match:
            launch, kernel, target, *numbers = match.groups()
            rows.append(Row(launch, kernel, "sm_" + target, *(int(n or 0) for n in numbers)))
    return rows


def read_table(path=None):
    with open(path or TABLE, encoding="utf-8") as table:
        return parse_table(table.read())


_COLUMNS = ("block", "registers", "frame", "spill_stores", "spill_loads", "shared", "max_threads", "readonly_loads")


def table_fault(rows, committed, text, build):
    """The fault of the table rule, or None: the committed table's text
    against this build's (`text`, of `rows`). Names the rows this build has
    and the table lacks (a new kernel, instance or target), the rows whose
    figures changed and the rows of kernels this build no longer has, or,
    with the rows alike, the lines that differ; then how to refresh it."""
    if committed == text:
        return None
    table = os.path.relpath(TABLE, ROOT)
    before = {(r.launch, r.kernel, r.target): r for r in parse_table(committed)}
    now = {(r.launch, r.kernel, r.target): r for r in rows}
    problems = []
    for key, row in now.items():
        old = before.get(key)
        if old is None:
            problems.append(f"{row.kernel} ({row.target}), launched as {row.launch}, has no row")
        elif old != row:
            changes = ", ".join(f"{c} {getattr(old, c)} -> {getattr(row, c)}" for c in _COLUMNS
                                if getattr(old, c) != getattr(row, c))
            problems.append(f"the row of {row.kernel} ({row.target}) is stale: {changes}")
    for key, row in before.items():
        if key not in now:
            problems.append(f"the row of {row.kernel} ({row.target}), launched as {row.launch}, names a kernel "
                            f"this build does not have")
    if not problems:
        diff = difflib.unified_diff(committed.splitlines(), text.splitlines(), "committed", "this build",
                                    lineterm="", n=0)
        problems = [line for line in diff if line[:1] in "+-" and not line.startswith(("+++", "---"))]
    shown = problems[:8] + ([f"... and {len(problems) - 8} more"] if len(problems) > 8 else [])
    return (f"{table} is not this build's table ({len(problems)} differences):\n      " + "\n      ".join(shown) +
            f"\n    refresh it with ./run cuda update (with this build: python3 .ci/kernel_resources.py update "
            f"{build}) and commit it")


def launch_limits(rows):
    """Launch name -> the largest block every target and instance accepts."""
    limits = {}
    for r in rows:
        limits[r.launch] = min(limits.get(r.launch, MAX_THREADS_PER_BLOCK), r.max_threads)
    return limits


# ------------------------------------------------------------------ reports


def _resident(row):
    """(blocks, warps) per SM of a row, and the warps' share of the SM's."""
    blocks, resident = occupancy(row.target, row.registers, row.block or 32, row.shared)
    return blocks, resident, resident / TARGETS[row.target].max_warps


def _worst(rows):
    """The row with the lowest occupancy (ties: more registers, larger frame)."""
    return min(rows, key=lambda r: (_resident(r)[2], -r.registers, -r.frame))


def _groups(rows):
    by_launch = {}
    for r in rows:
        by_launch.setdefault(r.launch, []).append(r)
    return {launch: by_launch[launch] for launch in sorted(by_launch, key=_natural)}


def _label(launch, group):
    count = len({r.kernel for r in group})
    return launch if count == 1 else f"{launch} x{count}"


def print_table(rows, out=sys.stdout):
    print(f"{'launch name (x template instances)':46} {'block':>5} {'regs':>5} {'at':>5} {'warps/SM':>9} "
          f"{'frame':>6} {'spills':>6} {'smem':>6} {'limit':>5} {'ld.nc':>5}", file=out)
    for launch, group in _groups(rows).items():
        worst = _worst(group)
        _, resident, _ = _resident(worst)
        spills = sum(r.spill_stores + r.spill_loads for r in group)
        print(f"{_label(launch, group):46} {worst.block:>5} {worst.registers:>5} {worst.target:>5} "
              f"{resident:>4}/{TARGETS[worst.target].max_warps:<4} {max(r.frame for r in group):>6} {spills:>6} "
              f"{max(r.shared for r in group):>6} {min(r.max_threads for r in group):>5} "
              f"{min(r.readonly_loads for r in group):>5}", file=out)


def summary_lines(rows, kernels=(), target="sm_80"):
    """The largest frame, the kernels above 2 KB of frame, the most
    registers, and the registers and occupancy of the named kernels (launch
    names, kernel names or instances) at `target`."""
    if not rows:
        return ["no kernel in the table"]
    largest = max(r.frame for r in rows)
    at = {}
    for r in rows:
        if r.frame == largest:
            at.setdefault(r.kernel, []).append(r.target)
    lines = [f"largest stack frame: {largest} bytes per thread, " +
             "; ".join(f"{kernel} at {', '.join(sorted(targets))}" for kernel, targets in sorted(at.items()))]
    over = [_label(launch, [r for r in group if r.frame > 2048])
            for launch, group in _groups(rows).items() if any(r.frame > 2048 for r in group)]
    lines.append(f"launch names with a frame above 2 KB at some target: {len(over)}" +
                 (f" ({', '.join(over)})" if over else ""))
    most = max(rows, key=lambda r: r.registers)
    lines.append(f"most registers: {most.registers}, {most.kernel} at {most.target}")
    for name in kernels:
        group = [r for r in rows if r.target == target and name in (r.launch, r.kernel, split_name(r.kernel)[0])]
        if not group:
            lines.append(f"{name}: not in the table")
            continue
        worst = _worst(group)
        blocks, resident, share = _resident(worst)
        label = name if len(group) == 1 else f"{name} ({len(group)} instances, lowest occupancy: {worst.kernel})"
        line = (f"{label}: {worst.registers} registers, frame {worst.frame} B, block {worst.block}: {blocks} "
                f"blocks, {resident} of {TARGETS[target].max_warps} warps per SM at {target} ({100 * share:.0f}%)")
        largest = max(group, key=lambda r: r.frame)
        if largest.frame > worst.frame:
            line += f"; largest frame {largest.frame} B ({largest.kernel})"
        lines.append(line)
    return lines


def check(build, update=False):
    compiled = read_build(build)
    analysis = Analysis(compiled, source_launch_sites())
    if not update and os.path.exists(TABLE):
        for text_ in readonly_drops(analysis.rows, read_table()):
            analysis.fault("read-only", text_)
    text = table_text(analysis.rows, toolkit())
    generated = os.path.join(build, "kernel_resources.def")
    with open(generated, "w", encoding="utf-8") as out:
        out.write(text)
    if update:
        with open(TABLE, "w", encoding="utf-8") as out:
            out.write(text)
        print(f"wrote {os.path.relpath(TABLE, ROOT)}: {len(analysis.rows)} rows")
        return 0
    print("kernel resources: worst over targets and template instances (x N)")
    print_table(analysis.rows)
    kernels = len({r.kernel for r in analysis.rows})
    library = sorted({name for name, _, usage in analysis.library if usage.entry})
    spilling = sorted({f"{split_name(name)[0]} ({target})" for name, target, usage in analysis.library
                       if usage.spill_stores or usage.spill_loads})
    print(f"{len({r.launch for r in analysis.rows})} launch names, {kernels} kernels of ours, "
          f"{len(library)} library kernels")
    for line in summary_lines(analysis.rows):
        print(line)
    if spilling:
        print("library kernels that spill (excepted from the spill rule): " + "; ".join(spilling))
    large = large_frame_lines(analysis.rows)
    print(f"instances for orders above the defaults with a stack frame above the {FRAME_BUDGET}-byte budget of a "
          f"default instance (listed, not failed): {len(large)}")
    for line in large:
        print("  " + line)
    committed = open(TABLE, encoding="utf-8").read() if os.path.exists(TABLE) else ""
    fault = table_fault(analysis.rows, committed, text, build)
    if fault:
        analysis.fault("table", fault)
    for rule, text_ in analysis.faults:
        print(f"FAIL [{rule}] {text_}", file=sys.stderr)
    if analysis.faults:
        print(f"{len(analysis.faults)} kernel resource faults", file=sys.stderr)
        return 1
    print("kernel resources: no spill in our kernels; every kernel launched through the macros with a constant "
          "block, within its launch bounds, the register file and 48 KB of static shared memory; every default "
          f"instance within {FRAME_BUDGET} bytes of stack frame (or its allowance); no nvcc warning; table current: "
          "every kernel's row as committed, its read-only loads included")
    return 0


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    for name in ("check", "update"):
        command = commands.add_parser(name)
        command.add_argument("build", help="the cuda build directory, e.g. build/cuda")
    command = commands.add_parser("summary")
    command.add_argument("--target", default="sm_80", choices=sorted(TARGETS))
    command.add_argument("--table", default=TABLE)
    command.add_argument("kernels", nargs="*", help="launch names or kernel names")
    args = parser.parse_args(argv)
    if args.command == "summary":
        for line in summary_lines(read_table(args.table), args.kernels, args.target):
            print(line)
        return 0
    return check(args.build, update=args.command == "update")


if __name__ == "__main__":
    sys.exit(main())
