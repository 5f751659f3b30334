"""The resource rules of the cuda build (.ci/kernel_resources.py): how it reads
nvcc's output and the PTX entries, names kernels and finds their blocks at
their launch sites, and applies each rule, on a trimmed capture of a build's
output; the register and occupancy arithmetic against the figures of the CUDA
occupancy calculator."""

import os
import sys
from dataclasses import replace

import pytest

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir))
sys.path.insert(0, os.path.join(ROOT, ".ci"))
import kernel_resources as kr  # noqa: E402

ACE = "_ZN7orbelix4cuda38_GLOBAL__N__c96b5ac9_6_ace_cu_6d9b100615ace_cuda_kernelENS1_18AceKernelArgumentsE"
PAIR3 = ("_ZN7orbelix4cuda50_GLOBAL__N__0376fe04_17_pair_expansion_cu_f73bced021spherical_pair_kernelILi3EEEvNS1_"
         "19PairKernelArgumentsE")
NEP = "_ZN7orbelix4cuda51_GLOBAL__N__3f140fee_18_nep_descriptors_cu_4411a19418compute_nep_kernelILb{}EEEvNS1_13NepKernelArgsE"
SCAN = ("_ZN3cub29CUB_300001_SM_750_800_860_9006detail4scan16DeviceScanKernelINS2_10policy_hubIlllmN4cuda3std3__"
        "44plusIvEEE10Policy1000EPlSC_NS0_13ScanTileStateIlLb1EEES9_NS0_8NullTypeEmlLb0ESF_EEvT0_T1_T2_iT3_T4_T5_")

# The output of nvcc -Xptxas=-v --verbose for a few units, trimmed; the
# pair kernel's figures are made up to break every rule.
NVCC_OUTPUT = f"""\
#$ ptxas -arch=sm_75 -m64 -v  --fmad false "/tmp/tmpxft_000036d6_00000000-9_ace.compute_75.ptx"  -o "/tmp/a.cubin"
ptxas info    : 272 bytes gmem, 16 bytes cmem[4]
ptxas info    : Compiling entry function '{ACE}' for 'sm_75'
ptxas info    : Function properties for {ACE}
    9152 bytes stack frame, 0 bytes spill stores, 0 bytes spill loads
ptxas info    : Used 72 registers, used 0 barriers, 9152 bytes cumulative stack size, 608 bytes cmem[0], 392 bytes cmem[2]
ptxas info    : Compile time = 271.930 ms
ptxas info    : Function properties for __internal_accurate_pow
    16 bytes stack frame, 8 bytes spill stores, 8 bytes spill loads
#$ ptxas -arch=sm_90 -m64 -v  --fmad false "/tmp/tmpxft_0000341c_00000000-6_algorithms.compute_90.ptx"  -o "/tmp/b.cubin"
ptxas info    : Compiling entry function '{SCAN}' for 'sm_90'
ptxas info    : Function properties for {SCAN}
    8 bytes stack frame, 4 bytes spill stores, 4 bytes spill loads
ptxas info    : Used 56 registers, used 1 barriers, 8 bytes cumulative stack size, 21520 bytes smem
#$ ptxas -arch=sm_80 -m64 -v  --fmad false "/tmp/tmpxft_0000342b_00000000-8_pair.compute_80.ptx"  -o "/tmp/c.cubin"
ptxas info    : Compiling entry function '{PAIR3}' for 'sm_80'
ptxas info    : Function properties for {PAIR3}
    176 bytes stack frame, 24 bytes spill stores, 16 bytes spill loads
ptxas info    : Used 255 registers, used 1 barriers, 50176 bytes smem, 480 bytes cmem[0]
ptxas info    : Compiling entry function '{NEP.format(1)}' for 'sm_80'
ptxas info    : Function properties for {NEP.format(1)}
    0 bytes stack frame, 0 bytes spill stores, 0 bytes spill loads
ptxas info    : Used 40 registers, used 0 barriers
ptxas info    : Compiling entry function '{NEP.format(0)}' for 'sm_80'
ptxas info    : Function properties for {NEP.format(0)}
    0 bytes stack frame, 0 bytes spill stores, 0 bytes spill loads
ptxas info    : Used 38 registers, used 0 barriers, 380 bytes cmem[0]
{ROOT}/descriptors/ace/ace.cu(120): warning #177-D: variable "unused" was declared but never referenced

Remark: The warnings can be suppressed with "-diag-suppress <warning-number>"

/usr/local/cuda/include/cub/block/block_load.cuh(10): warning #20012-D: a library header's warning
descriptors/pair/pair_expansion.cu:52:10: warning: unused parameter 'a' [-Wunused-parameter]
nvcc warning : The 'compute_75' architecture is deprecated
"""

# The kept PTX entries (.ci/nvcc_logged.sh), with the launch bounds of some
# and the read-only loads of each entry per target.
ENTRIES = f"""\
compute_90 .entry {ACE}(
compute_90 .maxntid 64, 1, 1
compute_90 .entry {PAIR3}(
compute_90 .maxntid 256, 2, 1
compute_90 .entry {NEP.format(1)}(
compute_90 .entry {NEP.format(0)}(
compute_90 .maxntid 128, 1, 1
compute_90 .visible .entry {SCAN}(
compute_90 .reqntid 128, 1, 1
compute_75 .ld_global_nc {ACE} 26
compute_90 .ld_global_nc {ACE} 24
compute_80 .ld_global_nc {PAIR3} 9
compute_80 .ld_global_nc {NEP.format(1)} 0
"""

SITES = {"ace_cuda_kernel": [kr.Site("ace.cu:192", "kAtomRowsBlock", 64), kr.Site("ace.cu:200", "128", 128)],
         "(spherical_pair_kernel<L>)": [kr.Site("pair.cu:102", "dim3(kPairBlock, 2)", 512)],
         "compute_nep_kernel<true>": [kr.Site("nep.cu:355", "block", 0)],
         "(so3_kernel)": [kr.Site("rotational.cu:418", "kAtomRowsBlock", 64)]}


@pytest.fixture(scope="module")
def analysis():
    compiled = kr.parse_ptx_entries(ENTRIES, kr.parse_nvcc_output(NVCC_OUTPUT))
    return kr.Analysis(compiled, SITES)


def test_nvcc_output_gives_each_function_its_usage_per_target():
    compiled = kr.parse_ptx_entries(ENTRIES, kr.parse_nvcc_output(NVCC_OUTPUT))
    ace = compiled.usage[(ACE, "sm_75")]
    assert (ace.registers, ace.frame, ace.spill_stores, ace.spill_loads, ace.shared, ace.entry) == \
        (72, 9152, 0, 0, 0, True)
    pair = compiled.usage[(PAIR3, "sm_80")]
    assert (pair.registers, pair.frame, pair.spill_stores, pair.spill_loads, pair.shared) == (255, 176, 24, 16, 50176)
    # A function that is not an entry takes the target of its ptxas run.
    power = compiled.usage[("__internal_accurate_pow", "sm_75")]
    assert not power.entry and (power.frame, power.spill_stores) == (16, 8)
    assert compiled.usage[(SCAN, "sm_90")].shared == 21520
    assert compiled.bounds == {ACE: 64, PAIR3: 512, NEP.format(1): 0, NEP.format(0): 128, SCAN: 128}
    # The PTX of compute_XX is the one ptxas compiles for sm_XX.
    assert compiled.readonly == {(ACE, "sm_75"): 26, (ACE, "sm_90"): 24, (PAIR3, "sm_80"): 9,
                                 (NEP.format(1), "sm_80"): 0}
    # Warnings of our sources and of the compiler itself; not of the library's headers.
    assert len(compiled.warnings) == 3
    assert not any("/usr/local/cuda" in w for w in compiled.warnings)


def test_rows_are_named_by_their_launch_sites(analysis):
    rows = {(r.launch, r.kernel, r.target): r for r in analysis.rows}
    assert sorted(rows) == [("(spherical_pair_kernel<L>)", "spherical_pair_kernel<3>", "sm_80"),
                            ("ace_cuda_kernel", "ace_cuda_kernel", "sm_75"),
                            ("compute_nep_kernel<true>", "compute_nep_kernel<true>", "sm_80")]
    ace = rows[("ace_cuda_kernel", "ace_cuda_kernel", "sm_75")]
    # The block is the largest of the launch sites; the limit the launch bound.
    assert (ace.block, ace.registers, ace.frame, ace.max_threads) == (128, 72, 9152, 64)
    # Without launch bounds, the registers set the limit.
    assert rows[("compute_nep_kernel<true>", "compute_nep_kernel<true>", "sm_80")].max_threads == 1024
    # 255 registers leave room for 8 warps of a block, below the bound of 512.
    assert rows[("(spherical_pair_kernel<L>)", "spherical_pair_kernel<3>", "sm_80")].max_threads == 256
    # Each row has the read-only loads of its own target.
    assert ace.readonly_loads == 26
    assert rows[("(spherical_pair_kernel<L>)", "spherical_pair_kernel<3>", "sm_80")].readonly_loads == 9
    assert all("cub" not in r.kernel for r in analysis.rows)


def test_each_rule_reports_its_fault(analysis):
    by_rule = {}
    for rule, text in analysis.faults:
        by_rule.setdefault(rule, []).append(text)
    assert sorted(by_rule) == ["frame", "launch-block", "launch-site", "register-file", "shared-memory", "spill",
                               "warning"]
    # A kernel with one instance is a default instance: held to 2 KB of frame.
    assert by_rule["frame"] == ["ace_cuda_kernel (sm_75): 9152 bytes stack frame, above the budget of 2048 bytes of a "
                                "default instance"]
    # Library kernels and the math library's functions may spill; ours may not.
    assert by_rule["spill"] == ["spherical_pair_kernel<3> (sm_80): 24 bytes spill stores, 16 bytes spill loads"]
    assert by_rule["register-file"] == ["spherical_pair_kernel<3> (sm_80): 255 registers x 512 threads need 131072 "
                                        "of the 65536 registers of a block"]
    assert by_rule["shared-memory"] == ["spherical_pair_kernel<3> (sm_80): 50176 bytes of static shared memory"]
    assert by_rule["launch-block"] == [
        "ace_cuda_kernel is launched with 128 threads per block at ace.cu:192, ace.cu:200, above its "
        "__launch_bounds__ of 64",
        "compute_nep_kernel<true> at nep.cu:355: its block 'block' is not a constant of the unit or of the project "
        "headers it includes"]
    assert len(by_rule["launch-site"]) == 2
    assert by_rule["launch-site"][0].startswith("(so3_kernel) at rotational.cu:418 names no compiled kernel")
    assert by_rule["launch-site"][1].startswith("compute_nep_kernel<false> is not launched through")
    assert len(by_rule["warning"]) == 3


def test_table_file_round_trips_and_gives_each_launch_name_its_smallest_limit(analysis, tmp_path):
    path = tmp_path / "kernel_resources.def"
    path.write_text(kr.table_text(analysis.rows, "Cuda compilation tools, release 13.0, V13.0.88"))
    assert kr.read_table(str(path)) == analysis.rows
    assert kr.launch_limits(analysis.rows) == {"(spherical_pair_kernel<L>)": 256, "ace_cuda_kernel": 64,
                                               "compute_nep_kernel<true>": 1024}
    assert "// Compiler: nvcc 13.0" in kr.table_text(analysis.rows, "nvcc 13.0")
    # A table written before the read-only column reads as none.
    old = 'CUDAHOST_KERNEL("ace_cuda_kernel", "ace_cuda_kernel", 75, 128, 72, 9152, 0, 0, 0, 64)\n'
    path.write_text(old)
    assert kr.read_table(str(path)) == [kr.Row("ace_cuda_kernel", "ace_cuda_kernel", "sm_75", 128, 72, 9152, 0, 0,
                                               0, 64, 0)]


def test_a_kernel_that_loses_more_than_a_quarter_of_its_read_only_loads_fails(analysis):
    pair = next(r for r in analysis.rows if r.launch == "(spherical_pair_kernel<L>)")
    cases = [  # (committed loads, loads of this build, fails)
        (9, 9, False),  # all of them
        (12, 9, False),  # three quarters
        (34, 26, False),  # 76.5%
        (35, 26, True),  # 74.3%: the smallest committed count that 26 is below three quarters of
        (4000, 2999, True),  # 74.975%
        (3, 2, True),  # 66.7%, of a few
        (5, 0, True),  # none left
        (5, 9, False),  # more than committed
        (0, 0, False),  # none committed
    ]
    for committed, now, fails in cases:
        drops = kr.readonly_drops([replace(pair, readonly_loads=now)], [replace(pair, readonly_loads=committed)])
        assert len(drops) == fails, (committed, now)
    # A row compares only with the committed row of its launch name, instance
    # and target; a kernel new to the table with none.
    others = [replace(pair, readonly_loads=5, target="sm_90"),
              replace(pair, readonly_loads=5, kernel="spherical_pair_kernel<4>"),
              replace(pair, readonly_loads=5, launch="spherical_pair_kernel<3>")]
    assert kr.readonly_drops([replace(pair, readonly_loads=0)], others) == []
    assert kr.readonly_drops(analysis.rows, []) == []
    [text] = kr.readonly_drops([replace(pair, readonly_loads=2999)], [replace(pair, readonly_loads=4000)])
    assert text.startswith("spherical_pair_kernel<3> (sm_80) has 2999 read-only loads (ld.global.nc) left of the 4000 "
                           "of the committed table (74.9%, below 75%): ")
    assert "./run cuda update" in text
    [text] = kr.readonly_drops([replace(pair, readonly_loads=0)], [replace(pair, readonly_loads=5)])
    assert text.startswith("spherical_pair_kernel<3> (sm_80) has no read-only load (ld.global.nc) left of the 5 of the "
                           "committed table (0.0%, below 75%): ")


# Kernels of two order-dispatched families and one with a single instance,
# compiled at two targets: sm_75 within the budget, sm_80 with the frame of
# the case.
ROTATIONAL = "_ZN7orbelix4cuda17rotational_kernelILi{}EEEvNS0_20RotationalKernelArgsE"
SO3 = "_ZN7orbelix4cuda10so3_kernelILi{}ELi{}EEEvNS0_13So3KernelArgsE"
ACSF = "_ZN7orbelix4cuda11acsf_kernelENS0_8AcsfArgsE"


def ptxas_frames(mangled, frames):
    lines = []
    for target, frame in frames.items():
        lines += [f"#$ ptxas -arch={target} -m64 -v \"/tmp/unit.{target.replace('sm', 'compute')}.ptx\"",
                  f"ptxas info    : Compiling entry function '{mangled}' for '{target}'",
                  f"ptxas info    : Function properties for {mangled}",
                  f"    {frame} bytes stack frame, 0 bytes spill stores, 0 bytes spill loads",
                  f"ptxas info    : Used 64 registers, used 0 barriers, {frame} bytes cumulative stack size"]
    return "\n".join(lines) + "\n"


@pytest.mark.parametrize("launch, mangled, kernel, frame, verdict", [
    ("(rotational_kernel<J>)", ROTATIONAL.format(6), "rotational_kernel<6>", 4096, "within"),  # its allowance
    ("(rotational_kernel<J>)", ROTATIONAL.format(6), "rotational_kernel<6>", 4097, "fails"),  # SO4's default
    ("(rotational_kernel<J>)", ROTATIONAL.format(4), "rotational_kernel<4>", 2100, "fails"),  # below the default
    ("(rotational_kernel<J>)", ROTATIONAL.format(10), "rotational_kernel<10>", 12016, "listed"),
    ("(rotational_kernel<J>)", ROTATIONAL.format(10), "rotational_kernel<10>", 2048, "within"),
    ("(so3_kernel<N, L>)", SO3.format(4, 3), "so3_kernel<4, 3>", 2672, "fails"),
    ("(so3_kernel<N, L>)", SO3.format(8, 3), "so3_kernel<8, 3>", 2672, "listed"),  # one order above the default
    ("(so3_kernel<N, L>)", SO3.format(4, 8), "so3_kernel<4, 8>", 6976, "listed"),
    ("acsf_kernel", ACSF, "acsf_kernel", 2064, "fails"),  # one instance for every configuration
])
def test_frame_budget_of_default_and_large_order_instances(launch, mangled, kernel, frame, verdict):
    compiled = kr.parse_nvcc_output(ptxas_frames(mangled, {"sm_75": 1024, "sm_80": frame}))
    analysis = kr.Analysis(compiled, {launch: [kr.Site("unit.cu:10", "64", 64)]})
    assert [(r.kernel, r.target, r.frame) for r in analysis.rows] == [(kernel, "sm_75", 1024), (kernel, "sm_80", frame)]
    faults = [text for rule, text in analysis.faults if rule == "frame"]
    assert len(faults) == len(analysis.faults)
    listed = kr.large_frame_lines(analysis.rows)
    if verdict == "fails":
        budget = kr.FRAME_ALLOWANCES.get(kernel, 2048)
        assert faults == [f"{kernel} (sm_80): {frame} bytes stack frame, above the budget of {budget} bytes of a "
                          "default instance"] and listed == []
    elif verdict == "listed":
        assert faults == [] and listed == [f"{kernel}: {frame} bytes stack frame at sm_80"]
    else:
        assert faults == [] and listed == []


def test_default_orders_name_an_instance_of_each_kernel_in_the_committed_table():
    # An entry whose orders are no instance (the bounds moved, the launch
    # spelling changed) would let the default configuration's instance
    # escape the budget as a large one.
    rows = kr.read_table()
    for launch, orders in kr.DEFAULT_ORDERS.items():
        _, parameters = kr.split_name(launch)
        assert set(orders) == set(parameters), launch
        instances = {kr.split_name(r.kernel)[1] for r in rows if r.launch == launch}
        assert tuple(str(orders[p]) for p in parameters) in instances, launch


def test_the_table_rule_names_missing_stale_and_gone_rows(analysis):
    rows = {(r.launch, r.target): r for r in analysis.rows}
    ace = rows[("ace_cuda_kernel", "sm_75")]
    nep = rows[("compute_nep_kernel<true>", "sm_80")]
    text = kr.table_text(analysis.rows, "nvcc 13.0")
    others = [r for r in analysis.rows if r not in (ace, nep)]
    cases = [  # (committed rows, compiler, the problems named)
        (analysis.rows, "nvcc 13.0", []),
        (others + [nep], "nvcc 13.0", ["ace_cuda_kernel (sm_75), launched as ace_cuda_kernel, has no row"]),
        ([], "nvcc 13.0", [f"{r.kernel} ({r.target}), launched as {r.launch}, has no row" for r in analysis.rows]),
        (others + [replace(ace, registers=80, max_threads=64), nep], "nvcc 13.0",
         ["the row of ace_cuda_kernel (sm_75) is stale: registers 80 -> 72"]),
        (others + [ace, replace(nep, block=128, frame=16)], "nvcc 13.0",
         ["the row of compute_nep_kernel<true> (sm_80) is stale: block 128 -> 0, frame 16 -> 0"]),
        (analysis.rows + [replace(nep, kernel="compute_nep_kernel<false>")], "nvcc 13.0",
         ["the row of compute_nep_kernel<false> (sm_80), launched as compute_nep_kernel<true>, names a kernel "
          "this build does not have"]),
        (analysis.rows, "nvcc 12.4", ["-// Compiler: nvcc 12.4", "+// Compiler: nvcc 13.0"]),
    ]
    for committed, compiler, problems in cases:
        fault = kr.table_fault(analysis.rows, kr.table_text(committed, compiler), text, "build/cuda")
        if not problems:
            assert fault is None
            continue
        head, *lines, hint = fault.split("\n")
        assert head == f"cudahost/kernel_resources.def is not this build's table ({len(problems)} differences):"
        assert [line.strip() for line in lines] == problems
        assert hint.strip() == ("refresh it with ./run cuda update (with this build: python3 "
                                ".ci/kernel_resources.py update build/cuda) and commit it")


# A cuda build's kept output, as .ci/nvcc_logged.sh leaves it beside an
# object, for a kernel that breaks no rule: ACE with its launch bound of 64
# and a stack frame within the budget.
CLEAN_OUTPUT = "\n".join(NVCC_OUTPUT.splitlines()[:6]).replace("9152 bytes", "1952 bytes") + "\n"
CLEAN_ENTRIES = "\n".join(ENTRIES.splitlines()[:2] + ENTRIES.splitlines()[9:10]) + "\n"


def test_the_cuda_builds_check_fails_on_a_missing_or_stale_row(tmp_path, monkeypatch, capsys):
    obj = tmp_path / "build" / "CMakeFiles" / "orbelix_descriptors.dir" / "descriptors" / "ace" / "ace.cu.o"
    obj.parent.mkdir(parents=True)
    obj.write_bytes(b"")
    log = tmp_path / "build" / "CMakeFiles" / "orbelix_descriptors.dir" / "descriptors" / "ace" / "ace.cu.o.nvcc.log"
    log.write_text(CLEAN_OUTPUT)
    (tmp_path / "build" / "CMakeFiles" / "orbelix_descriptors.dir" / "descriptors" / "ace" /
     "ace.cu.o.entries").write_text(CLEAN_ENTRIES)
    table = tmp_path / "kernel_resources.def"
    monkeypatch.setattr(kr, "TABLE", str(table))
    monkeypatch.setattr(kr, "source_launch_sites", lambda: {"ace_cuda_kernel": [kr.Site("ace.cu:192", "64", 64)]})
    monkeypatch.setattr(kr, "toolkit", lambda: "nvcc 13.0")
    build = str(tmp_path / "build")

    def check():
        capsys.readouterr()
        status = kr.main(["check", build])
        return status, capsys.readouterr().err

    # No table at all, then the table update writes: the check passes.
    status, err = check()
    assert status == 1 and "FAIL [table]" in err and "ace_cuda_kernel (sm_75), launched as ace_cuda_kernel, has no " \
        "row" in err and "./run cuda update" in err
    assert kr.main(["update", build]) == 0
    assert kr.read_table() == [kr.Row("ace_cuda_kernel", "ace_cuda_kernel", "sm_75", 64, 72, 1952, 0, 0, 0, 64, 26)]
    assert check() == (0, "")
    written = table.read_text()
    # A kernel without its row (as a contributor without nvcc adds it).
    table.write_text("\n".join(line for line in written.splitlines() if "ace_cuda_kernel" not in line) + "\n")
    status, err = check()
    assert status == 1
    assert "has no row" in err and "refresh it with ./run cuda update" in err
    # A row that no longer matches the kernel (its registers changed since).
    table.write_text(written.replace(", 72, 1952,", ", 64, 1952,"))
    status, err = check()
    assert status == 1
    assert "the row of ace_cuda_kernel (sm_75) is stale: registers 64 -> 72" in err and "./run cuda update" in err
    # The kernel's frame grows above the budget of a default instance.
    log.write_text(CLEAN_OUTPUT.replace("1952 bytes", "2080 bytes"))
    status, err = check()
    assert status == 1
    assert "FAIL [frame] ace_cuda_kernel (sm_75): 2080 bytes stack frame, above the budget of 2048 bytes" in err


LAUNCH_SOURCE = """\
#define ORBELIX_LAUNCH_ATOM_ROWS(rows, kernel, phrase, ...) ORBELIX_LAUNCH_THREADS(kernel, (rows).atoms(), \\
    64, (rows).stream(), phrase, ##__VA_ARGS__)
// ORBELIX_LAUNCH_THREADS(commented_kernel, n, 64, stream, "x");
void f() {
    ORBELIX_LAUNCH_THREADS(( spherical_pair_kernel<L> ), a.pair_count, kPairBlock, stream,
                           "CUDA spherical pair kernel launch failed, (really)", a);
    ORBELIX_LAUNCH_ATOM_ROWS(rows, so3_kernel, "CUDA SO3 kernel launch failed", args);
    ORBELIX_LAUNCH_GRID(row_major_strided_gemm_kernel, grid, dim3(16, 16), stream, message, s);
    /* ORBELIX_LAUNCH_BLOCKS(old_kernel, n, 128, stream, "x"); */ ORBELIX_LAUNCH_BLOCKS(qk_kernel, n, 128, s, "y");
}
"""


def test_launch_sites_give_the_spelling_the_macros_stringize_and_the_block():
    assert kr.launch_sites(LAUNCH_SOURCE) == [("( spherical_pair_kernel<L> )", "kPairBlock", 5),
                                              ("so3_kernel", "kAtomRowsBlock", 7),
                                              ("row_major_strided_gemm_kernel", "dim3(16, 16)", 8),
                                              ("qk_kernel", "128", 9)]


def test_block_constants_of_the_unit_and_its_headers(tmp_path):
    (tmp_path / "blocks.h").write_text("namespace ns {\nconstexpr unsigned kRows = 64u;\nconstexpr int kBlock = 128;\n}\n")
    unit = tmp_path / "unit.cu"
    text = ('#include "blocks.h"\n#include "missing.h"\nconstexpr int kBlock = 32;  // shadows the header\n'
            "static constexpr std::int64_t kTile = 2 * kRows;\n"
            "void f() { constexpr int kTwice = 2; }\nvoid g() { constexpr int kTwice = 3; }  // ambiguous\n")
    unit.write_text(text)
    scopes = kr.unit_scopes(str(unit), text)
    cases = {"kBlock": 32, "::ns::kRows": 64, "dim3(kTile, 2)": 256, "dim3(16, 16)": 256, "kTile / 4": 32,
             "kTwice": None, "block": None, "threads.x": None}
    assert {expression: kr.evaluate(expression, scopes) for expression in cases} == cases


@pytest.mark.parametrize("spelling, kernel, matches", [
    ("(spherical_pair_kernel<L>)", "spherical_pair_kernel<31>", True),
    ("( spherical_pair_kernel<L> )", "spherical_pair_kernel<0>", True),
    ("compute_nep_kernel<true>", "compute_nep_kernel<true>", True),
    ("compute_nep_kernel<true>", "compute_nep_kernel<false>", False),
    ("(row_major_wide_gemm_kernel<128>)", "row_major_wide_gemm_kernel<(unsigned int)128u>", True),
    ("(row_major_wide_gemm_kernel<128>)", "row_major_wide_gemm_kernel<64>", False),
    ("(edge_kernel<3, L>)", "edge_kernel<3, 7>", True),
    ("(edge_kernel<3, L>)", "edge_kernel<4, 7>", False),
    ("so3_kernel", "so3_kernel", True),
    ("so3_kernel", "rotational_kernel", False),
    ("spherical_pair_kernel", "spherical_pair_kernel<3>", False),
])
def test_spelling_matches_the_kernels_it_can_launch(spelling, kernel, matches):
    assert kr.spelling_matches(spelling, kernel) is matches


def test_function_name_of_demangled_kernels():
    assert kr.function_name("void orbelix::cuda::(anonymous namespace)::spherical_pair_kernel<3>"
                            "(orbelix::cuda::(anonymous namespace)::PairKernelArguments)") == "spherical_pair_kernel<3>"
    assert kr.function_name("orbelix::cuda::(anonymous namespace)::so3_kernel(orbelix::cuda::(anonymous "
                            "namespace)::So3KernelArgs)") == "so3_kernel"
    assert kr.is_library("void cub::CUB_300001_SM_750_800_860_900::detail::EmptyKernel<void>()")
    assert not kr.is_library("void orbelix::cuda::(anonymous namespace)::compute_nep_kernel<true>(int)")


# (registers, block, fits the register file, max threads without a bound,
#  blocks and warps per SM at sm_80 and at sm_75)
REGISTER_CASES = [
    (32, 128, True, 1024, (16, 64), (8, 32)),
    (64, 128, True, 1024, (8, 32), (8, 32)),
    (72, 256, True, 896, (3, 24), (3, 24)),
    (128, 64, True, 512, (8, 16), (8, 16)),
    (255, 256, True, 256, (1, 8), (1, 8)),
    (255, 257, False, 256, (0, 0), (0, 0)),
    (168, 384, True, 384, (1, 12), (1, 12)),
]


@pytest.mark.parametrize("registers, block, fits, threads, sm_80, sm_75", REGISTER_CASES)
def test_register_file_and_occupancy(registers, block, fits, threads, sm_80, sm_75):
    assert kr.register_file_fits(registers, block) is fits
    assert kr.max_threads(registers, 0) == threads
    assert kr.max_threads(registers, 64) == min(64, threads)
    assert kr.occupancy("sm_80", registers, block, 0) == sm_80
    assert kr.occupancy("sm_75", registers, block, 0) == sm_75


def test_shared_memory_limits_occupancy():
    # 48 KB and the 1 KB the system reserves per block: 3 blocks in 164 KB.
    assert kr.occupancy("sm_80", 32, 128, 48 * 1024) == (3, 12)
    assert kr.occupancy("sm_75", 32, 128, 48 * 1024) == (1, 4)
    assert kr.occupancy("sm_86", 32, 128, 48 * 1024) == (2, 8)


# The hot kernels that read the per-atom frame and their table sets through
# read-only views: a refresh of the committed table that records none for
# them (a launcher that stopped counting, views gone) would switch the
# read-only rule off for them.
READ_ONLY_KERNELS = ["(soap_coefficients_kernel<N, L>)", "compute_coefficients", "assemble_features",
                     "mtp4_cuda_kernel", "mtp2_cuda_kernel", "mbtr_kernel", "(matrix_kernel<kAtoms>)"]


def test_committed_table_counts_the_read_only_loads_of_the_hot_kernels():
    rows = kr.read_table()
    for launch in READ_ONLY_KERNELS:
        group = [r for r in rows if r.launch == launch]
        assert {r.target for r in group} == set(kr.TARGETS), launch
        assert all(r.readonly_loads > 0 for r in group), [(r.kernel, r.target) for r in group if not r.readonly_loads]
