"""Regression cases of the faults that the hardening work mends.

Each entry is a fixed case (no seed) with the check that fails while the fault
is present and passes once it is mended. Entries with `mended=False` are
expected to fail: the runner reports them as "known fault still present" or
"fixed", and the budget test skips them together with the generated cases whose
tags point at them. Once a fault is mended, set `mended=True`: the entry then
runs as a plain regression case and generated cases that touch it are no
longer skipped.

`tags` are fnmatch patterns over the tags of generated cases (see
fuzz_cases.py); `kinds` are the failure kinds the fault shows as. A failure of
a generated case whose kind and tags both match is attributed to the fault.
"""

import fnmatch
import os
import resource
import time

import numpy as np

import fuzz_cases
from fuzz_cases import Case, FuzzBatch


class KnownFault:
    def __init__(self, id, title, build, kinds, tags=(), mended=False, time_bound=10.0, source="issue",
                 note="", needs_sanitizer=False):
        self.id = id
        self.title = title
        self.build = build
        self.kinds = tuple(kinds)
        self.tags = tuple(tags)
        self.mended = mended
        self.time_bound = time_bound
        self.source = source
        self.note = note
        self.needs_sanitizer = needs_sanitizer

    def make_case(self):
        action, summary = self.build()
        return Case("known", self.id, "known", self.id, {f"known={self.id}"}, summary, action)

    def matches_tags(self, tags):
        """A pattern matches when one tag matches it; "a&b" needs both."""
        return any(all(any(fnmatch.fnmatchcase(tag, part) for tag in tags) for part in pattern.split("&"))
                   for pattern in self.tags)

    def explains(self, kind, tags):
        return (kind in self.kinds or "*" in self.kinds) and self.matches_tags(tags)


def batch(structures):
    return FuzzBatch(**fuzz_cases.assemble(
        [(z, np.asarray(r, dtype=float).reshape(-1, 3), np.zeros((3, 3)) if cell is None else np.asarray(cell, float),
          periodic) for z, r, cell, periodic in structures]))


WATER = [([8, 1, 1], [[0, 0, 0], [0.96, 0, 0], [-0.24, 0.93, 0]], None, False)]
WATER_CELL = [([8, 1, 1], [[0, 0, 0], [0.96, 0, 0], [-0.24, 0.93, 0]], np.eye(3) * 4.0, True)]
EMPTY = []


def compute(name, config, structures):
    """Action: one compute call; the worker's generic checks (non-finite values,
    empty messages, result shape, leaks) decide."""

    def action(env):
        backend = env.module.CudaBackend(name, config)
        env.opened.append(backend)
        env.feature_counts.append(backend.feature_count)
        out = backend.compute(batch(structures))
        return [out]

    return action, f"{name} config={fuzz_cases.summarise_config(config)} batch={batch(structures)!r}"


def bounded(name, config, structures, memory_mb=1024):
    """Action: the call must end (either way) without the process's peak
    memory passing memory_mb and, when it raises, with a message that names
    what was wrong rather than an allocator's failure."""

    def action(env):
        try:
            backend = env.module.CudaBackend(name, config)
            env.opened.append(backend)
            env.feature_counts.append(backend.feature_count)
            out = backend.compute(batch(structures))
            return [out]
        except Exception as error:  # noqa: BLE001
            message = str(error)
            if message.strip() in ("", "std::bad_alloc") or "bad_alloc" in message:
                env.fail("memory", f"ran out of memory instead of refusing: {type(error).__name__}: {message!r}")
            raise
        finally:
            peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024
            if peak > memory_mb:
                env.fail("memory", f"peak memory {peak} MB, bound {memory_mb} MB")

    summary = f"{name} config={fuzz_cases.summarise_config(config)} batch={batch(structures)!r}"
    return action, summary


def mutating_control():
    structures = WATER_CELL

    class Control:
        def __init__(self, target):
            self.target = target
            self.asked = 0

        def reset(self, total):
            pass

        def cancelled(self):
            self.asked += 1
            if self.asked == 1:
                self.target.positions[...] = float("nan")
                self.target.numbers[...] = 0
            return False

        def mark_completed(self):
            pass

    def action(env):
        results = []
        for name in ("CoulombMatrix", "SineMatrix", "EwaldSumMatrix"):
            target = batch(structures)
            backend = env.module.CudaBackend(name, {})
            env.opened.append(backend)
            try:
                results.append(backend.compute(target, Control(target)))
            except Exception as error:  # noqa: BLE001 - a refusal is the mended behaviour
                env.check_exception(error)
        return results

    return action, "CoulombMatrix, SineMatrix, EwaldSumMatrix; cancelled() overwrites positions and numbers"


def feature_count_wrap():
    config = {"species": [1, 2, 3], "max_radial": 199999999, "max_angular": 99999}

    def action(env):
        try:
            backend = env.module.CudaBackend("SphericalExpansion", config)
        except (ValueError, MemoryError, OverflowError):
            return []  # refused at construction: mended
        env.opened.append(backend)
        count = backend.feature_count
        if count <= 0:
            env.fail("size-wrap", f"feature_count {count} after construction")
        try:
            backend.compute(batch(WATER))
        except Exception as error:  # noqa: BLE001
            env.check_exception(error)
            return []
        env.fail("size-wrap", "compute accepted a configuration whose feature count overflows")
        return []

    return action, f"SphericalExpansion config={config}"


def thread_stacks_fail():
    """Every thread stack a launch maps fails, as when a large workspace has
    taken the address space: the compute must raise (once per name), the
    process must live, and the next compute must run."""

    def action(env):
        results = []
        structures = batch(WATER_CELL + WATER)
        for name, config in (("SphericalExpansion", {"species": [1, 8], "max_radial": 1, "max_angular": 1}),
                             ("MBTR", {"species": [1, 8]}), ("NeighborList", {})):
            backend = env.module.CudaBackend(name, config)
            env.opened.append(backend)
            env.lib.cudahost_fail_thread_stacks(1 << 30)
            try:
                backend.compute(structures)
                env.fail("wrong-result", f"{name} computed although no thread could run")
            except Exception as error:  # noqa: BLE001
                env.check_exception(error)
            finally:
                env.lib.cudahost_fail_thread_stacks(0)
            results.append(backend.compute(structures))
        return results

    return action, "SphericalExpansion, MBTR, NeighborList with every thread stack of a launch failing"


# The library algorithms a compute call of a computing name reaches (the
# canonical graph orders its cells on the device, without sequence, copy or
# sort; the C++ tests of the algorithm wrappers cover those).
STALE_WRAPPERS = ("thrust::exclusive_scan", "thrust::inclusive_scan", "thrust::reduce")


def stale_error(wrapper, name="SphericalExpansion"):
    config = {"species": [1, 8], "max_radial": 1, "max_angular": 1} if name != "NeighborList" else {}

    def action(env):
        module, lib = env.module, env.lib
        structures = batch(WATER_CELL + WATER)
        lib.cudahost_reset_hooks()
        probe = module.CudaBackend(name, config)
        probe.compute(structures)
        probe.close()
        syncs = lib.cudahost_call_count(b"cudaStreamSynchronize")
        reached = 0
        for nth in range(1, syncs + 1):
            lib.cudahost_reset_hooks()
            backend = module.CudaBackend(name, config)
            lib.cudahost_fail_call(b"cudaStreamSynchronize", nth, 700)
            try:
                backend.compute(structures)
                message = ""
            except Exception as error:  # noqa: BLE001
                message = str(error)
                env.check_exception(error)
            lib.cudahost_reset_hooks()
            if wrapper in message:
                reached += 1
                # The failing backend stays open, as a caller's would.
                fresh = module.CudaBackend("AtomicComposition", {"species": [1, 8]})
                other = module.CudaBackend("SphericalExpansion", {"species": [1, 8], "max_radial": 1,
                                                                  "max_angular": 1})
                try:
                    for sentinel in (fresh, other):
                        sentinel.compute(structures)
                except Exception as error:  # noqa: BLE001
                    env.fail("stale-error", f"synchronisation {nth} failed before {wrapper}; then a fresh "
                                            f"backend failed with {type(error).__name__}: {error}")
                finally:
                    fresh.close()
                    other.close()
            backend.close()
        if reached == 0:
            env.fail("harness", f"no failing synchronisation of {name} named {wrapper}")
        return []

    return action, f"{name}: cudaStreamSynchronize fails before {wrapper}, then fresh backends compute"


def misaligned_batch():
    """Every array of the batch a view at an odd byte offset into a buffer;
    results must equal those of the aligned batch. Without a sanitizer the
    misaligned read itself is invisible on x86; the worker reports sanitizer
    output of the build that has one."""
    structures = WATER_CELL + WATER
    names = {"NeighborList": {}, "SphericalExpansion": {"species": [1, 8], "max_radial": 1, "max_angular": 1},
             "SortedDistances": {"species": [1, 8]}, "ACSF": {"species": [1, 8], "g2_params": [[1.0, 0.0]]},
             "CoulombMatrix": {}, "MBTR": {"species": [1, 8]}, "AtomicComposition": {"species": [1, 8]},
             "EAD": {"parameters": {"eta": [1.0], "Rs": [0.0]}}}

    def action(env):
        aligned = batch(structures)
        shifted = FuzzBatch(**{key: fuzz_cases.misaligned(getattr(aligned, key), shift)
                               for key, shift in zip(fuzz_cases.BATCH_KEYS, (1, 3, 5, 7, 2))})
        results = []
        for name, config in names.items():
            backend = env.module.CudaBackend(name, config)
            env.opened.append(backend)
            reference = backend.compute(aligned)
            out = backend.compute(shifted)
            env.check_same(out, reference, f"{name} on a misaligned batch")
            results.append(out)
        return results

    return action, "misaligned views (byte offsets 1, 3, 5, 7, 2) of every batch array, eight names"


def tiny_cell(name, config, edge=0.2):
    structures = [([1, 8], [[0, 0, 0], [edge / 4] * 3], np.eye(3) * edge, True)]
    return compute(name, config, structures)


def skewed_cell(name, config):
    cell = np.array([[3.0, 0, 0], [0, 3.0, 0], [2.99, 2.99, 0.01]])
    return compute(name, config, [([1, 8], [[0, 0, 0], [1.0, 1.0, 0.005]], cell, True)])


def crowded_tiny_cell(name, config, atoms=50, edge=0.2):
    rng = np.random.default_rng(3)
    positions = rng.uniform(0.0, edge, size=(atoms, 3))
    return bounded(name, config, [([1] * atoms, positions, np.eye(3) * edge, True)])


def nep_cells(structures):
    """NEP with the model of the descriptor contract."""
    config = fuzz_cases.contract_rows("NEP")[0][0]
    return bounded("NEP", config, structures)


def flat_cell(name, config):
    return compute(name, config, [([1, 8], [[0, 0, 0], [1.0, 1.0, 0.001]], np.diag([3.0, 3.0, 0.002]), True)])


def atoms_on_line(name, config, count=2000, spacing=0.01):
    positions = [[spacing * k, 0.0, 0.0] for k in range(count)]
    return compute(name, config, [([1] * count, positions, np.diag([spacing * count, 3.0, 3.0]), True)])


def refused_up_front(cases, make_batch=lambda: batch(WATER)):
    """Action: each (name, config, message) is refused with its message, as
    ValueError or as the error class given with it ((class, message)), before
    any device work of the descriptor on make_batch(), or on the case's own
    batch when a fourth item builds one (no memset and no launch: a registry
    name's batch upload is all that may run)."""

    def action(env):
        for name, config, message, *own in cases:
            expected, text = message if isinstance(message, tuple) else (ValueError, message)
            build = own[0] if own else make_batch
            env.lib.cudahost_reset_hooks()
            try:
                backend = env.module.CudaBackend(name, config)
                env.opened.append(backend)
                backend.compute(build())
                env.fail("late-refusal", f"{name}: computed")
                continue
            except expected as error:
                if str(error) != text:
                    env.fail("late-refusal", f"{name}: {type(error).__name__} {str(error)!r}, not {text!r}")
            except Exception as error:  # noqa: BLE001 - the wrong refusal is the fault
                env.check_exception(error)
                env.fail("late-refusal", f"{name}: {type(error).__name__}: {str(error)[:200]}")
                continue
            work = {api: env.lib.cudahost_call_count(api.encode()) for api in ("cudaMemsetAsync", "launch")}
            if any(work.values()):
                env.fail("late-refusal", f"{name}: refused after device work {work}")
        return []

    return action, "; ".join(f"{name}: {message[1] if isinstance(message, tuple) else message}"
                             for name, _, message, *_ in cases)


def moment_powers():
    contract = fuzz_cases.contract_module()
    return refused_up_front([
        ("MTP", contract.changed(contract.CONFIGS["MTP-mlip4"], ("_cuda_payload", "moments", 1),
                                 contract.given(10**8)), "invalid MLIP-4 MTP CUDA evaluator payload"),
        ("MTP", contract.changed(contract.CONFIGS["MTP-mlip2"], ("_cuda_payload", "alpha_index_basic", 3),
                                 contract.given(2**31 - 1)), "invalid MLIP-2 MTP CUDA evaluator payload"),
    ])


def caller_mistakes():
    """The descriptor contract's table of caller mistakes."""
    contract = fuzz_cases.contract_module()
    return refused_up_front([(key.split("-")[0], contract.changed(contract.CONFIGS[key], path, change), message,
                              contract.BUILDERS.get(key, contract.tiny))
                             for key, path, change, message in contract.MISTAKES])


def velk4_misaligned_payload():
    """The VELK4 payload's "type_numbers" and a weight array as views at odd
    byte offsets: results must equal those of the aligned payload (the
    misaligned read itself shows only under a sanitizer)."""
    contract = fuzz_cases.contract_module()
    aligned = contract.CONFIGS["VELK4"]
    shifted = contract.changed(aligned, ("_cuda_payload", "type_numbers"),
                               lambda types: fuzz_cases.misaligned(np.asarray(types, np.int32), 1))
    shifted = contract.changed(shifted, ("_cuda_payload", "model", "grid_to"),
                               lambda grid: fuzz_cases.misaligned(np.asarray(grid, np.float32), 3))

    def action(env):
        results = []
        for config in (aligned, shifted):
            backend = env.module.CudaBackend("VELK4", config)
            env.opened.append(backend)
            results.append(backend.compute(batch(WATER)))
        env.check_same(results[1], results[0], "VELK4 with misaligned payload arrays")
        return results

    return action, "VELK4 with type_numbers and grid_to as views at byte offsets 1 and 3"

THIN_WATER = [([8, 1, 1], [[0, 0, 0], [0.96, 0, 0], [-0.24, 0.93, 0]], np.diag([3.0, 3.0, 1e-6]), True)]
THIN_WATER_TEXT = "water in a cell 1e-6 A thick"
FAR_ATOM = [([8], [[1e10, 2e9, 1e10]], np.diag([3.0, 3.0, 1e-7]), True)]
FAR_ATOM_TEXT = "one atom 1e10 A away in a cell 1e-7 A thick"


def thin_cell(name, config, short_cutoff=None, device_mb=1024, seconds=1.0, structures=None, text=None):
    """Action: `structures` (water in a cell 1e-6 A thick unless given, `text`
    saying what they are) on a device of `device_mb`: the compute call with
    `config` and, when given, with the cutoff key set to a few thousand
    planes (`short_cutoff`, computed) must each end within `seconds`, refused
    or computed."""
    structures = THIN_WATER if structures is None else structures
    text = THIN_WATER_TEXT if text is None else text

    def timed(env, backend):
        env.lib.cudahost_set_memory_limit(device_mb << 20)
        start = time.perf_counter()
        try:
            return backend.compute(batch(structures))
        finally:
            elapsed = time.perf_counter() - start
            env.lib.cudahost_set_memory_limit(0)
            if elapsed > seconds:
                env.fail("hang", f"{name} took {elapsed:.1f} s on {text}")

    def action(env):
        results = []
        backend = env.module.CudaBackend(name, config)
        env.opened.append(backend)
        try:
            results.append(timed(env, backend))
        except Exception as error:  # noqa: BLE001 - a refusal is the mended behaviour
            env.check_exception(error)
            if "bad_alloc" in str(error) or "host memory" in str(error):
                env.fail("memory", f"ran out of memory instead of refusing: {error!r}")
        if short_cutoff is not None:
            key, value = short_cutoff
            short = env.module.CudaBackend(name, dict(config, **{key: value}))
            env.opened.append(short)
            results.append(timed(env, short))
        return results

    return action, f"{name} config={fuzz_cases.summarise_config(config)} on {text}"


SOAP_SMALL = {"species": [1, 8], "n_max": 2, "l_max": 2, "r_cut": 3.0, "sigma": 0.5,
              "_cuda_payload": {"radial_basis": {"alphas": np.linspace(0.5, 2.0, 6),
                                                 "betas": np.array([np.eye(2)] * 3).ravel()}}}


def soap(**changes):
    config = {k: (dict(v) if isinstance(v, dict) else v) for k, v in SOAP_SMALL.items()}
    config.update(changes)
    return config


# Value classes of generated values that can reach the arithmetic as
# something extreme (the classes of fuzz_cases.edge_value).
EXTREME = ("nonfinite", "tiny", "huge", "negative", "numpy", "big", "object", "long")


def edge(*keys, classes=EXTREME):
    """Tag patterns of extreme values under the given keys."""
    return [f"{key}={cls}" for key in keys for cls in classes]


NONFINITE_TAGS = {
    "ead": edge("EAD.parameters.eta", "EAD.parameters.Rs", "EAD.Rc"),
}
# Finite coordinates near the largest double.
HUGE_COORDINATES = ["atoms=huge", "batch.positions=value-huge", "batch.cells=value-huge"]
# Cells and atom layouts that make a search through whole periodic images slow.
PATHOLOGICAL = ["cell=pathological", "cell=tiny", "cell=det-edge", "cell=flat", "cell=skewed", "atoms=line",
                "atoms=many"]

FAULTS = [
    # --- stale last error after a failing synchronisation in a library algorithm
    *[KnownFault(f"stale-error-{w.split('::')[1]}", f"stale last CUDA error after the synchronisation before {w} "
                 "fails", (lambda w=w: stale_error(w)), kinds=["stale-error"],
                 tags=[f"fault=cudaStreamSynchronize"], mended=True) for w in STALE_WRAPPERS],
    KnownFault("stale-error-neighbor-list", "stale last CUDA error: NeighborList's first synchronisation fails, "
               "then a fresh AtomicComposition backend", lambda: stale_error("thrust::exclusive_scan",
                                                                            "NeighborList"),
               kinds=["stale-error"], tags=["fault=cudaStreamSynchronize"], mended=True),
    # --- misaligned caller arrays
    KnownFault("misaligned-batch", "misaligned numpy views of the batch arrays are read through typed pointers",
               misaligned_batch, kinds=["sanitizer"], tags=["batch.*=misaligned"], needs_sanitizer=True,
               note="observable only in a sanitizer build (UBSan reports 'load of misaligned address'); on x86 "
                    "the plain build reads the bytes correctly", mended=True),
    # --- silent non-finite results
    KnownFault("ead-eta-nan", "EAD eta NaN gives NaN features",
               lambda: compute("EAD", {"parameters": {"eta": [float("nan")], "Rs": [0.0]}}, WATER),
               kinds=["nonfinite"], tags=NONFINITE_TAGS["ead"], mended=True),
    KnownFault("ead-eta-negative", "EAD eta -1e3 gives inf/NaN features",
               lambda: compute("EAD", {"parameters": {"eta": [-1e3], "Rs": [0.0]}}, WATER),
               kinds=["nonfinite"], tags=NONFINITE_TAGS["ead"], mended=True),
    KnownFault("ead-rs-nan", "EAD Rs NaN gives NaN features",
               lambda: compute("EAD", {"parameters": {"eta": [1.0], "Rs": [float("nan")]}}, WATER),
               kinds=["nonfinite"], tags=NONFINITE_TAGS["ead"], mended=True),
    KnownFault("ead-rc-tiny", "EAD Rc 1e-300 gives NaN features",
               lambda: compute("EAD", {"parameters": {"eta": [1.0], "Rs": [0.0]}, "Rc": 1e-300}, WATER),
               kinds=["nonfinite"], tags=NONFINITE_TAGS["ead"], mended=True),
    KnownFault("acsf-g3-inf", "ACSF g3_params inf gives NaN features",
               lambda: compute("ACSF", {"species": [1, 8], "g3_params": [float("inf")]}, WATER),
               kinds=["nonfinite"], tags=edge("ACSF.g3_params"), mended=True),
    KnownFault("acsf-g3-nan", "ACSF g3_params NaN gives NaN features",
               lambda: compute("ACSF", {"species": [1, 8], "g3_params": [float("nan")]}, WATER),
               kinds=["nonfinite"], tags=edge("ACSF.g3_params"), mended=True),
    KnownFault("soap-w0-inf", "SOAP weighting w0 inf gives non-finite features",
               lambda: compute("SOAP", soap(weighting={"w0": float("inf")}, average="off"), WATER),
               kinds=["nonfinite"], tags=edge("SOAP.weighting.*"), mended=True),
    KnownFault("soap-w0-nan", "SOAP weighting w0 NaN gives non-finite features",
               lambda: compute("SOAP", soap(weighting={"w0": float("nan")}, average="off"), WATER),
               kinds=["nonfinite"], tags=edge("SOAP.weighting.*"), mended=True),
    KnownFault("soap-sigma-subnormal", "SOAP sigma 5e-324 gives NaN features (inf and NaN are refused)",
               lambda: compute("SOAP", soap(sigma=5e-324), WATER), kinds=["nonfinite"], tags=edge("SOAP.sigma"), mended=True),
    KnownFault("pair-density-width-subnormal", "SphericalExpansionByPair density_width 5e-324 gives NaN features",
               lambda: compute("SphericalExpansionByPair", {"density_width": 5e-324}, WATER),
               kinds=["nonfinite"], tags=edge("SphericalExpansionByPair.density_width"), mended=True),
    KnownFault("sine-exponent-huge", "SineMatrix exponent 1e300 gives inf",
               lambda: compute("SineMatrix", {"exponent": 1e300}, WATER_CELL),
               kinds=["nonfinite"], tags=edge("SineMatrix.exponent"), mended=True),
    KnownFault("sine-exponent-nan", "SineMatrix exponent NaN gives NaN",
               lambda: compute("SineMatrix", {"exponent": float("nan")}, WATER_CELL),
               kinds=["nonfinite"], tags=edge("SineMatrix.exponent"), mended=True),
    KnownFault("valle-oganov-free-volume", "ValleOganov multiplies by the volume of a non-periodic cell "
               "(cell 1e200: inf volume, NaN features)",
               lambda: compute("ValleOganov", {"species": [1, 8]},
                               [(WATER[0][0], WATER[0][1], np.eye(3) * 1e200, False)]),
               kinds=["nonfinite"], tags=["name=ValleOganov&cell=free-huge", "name=MBTR&cell=free-huge",
                                          "name=LMBTR&cell=free-huge"],
               note="MBTR and LMBTR with normalization valle_oganov do the same", mended=True),
    # --- sizes that overflow or grow before any check
    KnownFault("local-feature-count-wrap", "SphericalExpansion feature count wraps to -446744073709551616",
               feature_count_wrap, kinds=["size-wrap", "bad-result"],
               tags=edge("SphericalExpansion.max_*", "SoapPowerSpectrum.max_*", "SoapRadialSpectrum.max_*",
                         classes=("huge", "big", "numpy", "index")), mended=True),
    KnownFault("sorted-distances-max-neighbors", "SortedDistances max_neighbors 1e9 on an empty batch builds "
               "its labels until memory runs out (MemoryError without a message)",
               lambda: bounded("SortedDistances", {"species": [1, 8], "max_neighbors": 10**9}, EMPTY),
               kinds=["memory", "empty-message", "hang"], tags=edge("SortedDistances.max_neighbors", classes=("huge", "big", "numpy", "index")),
               time_bound=20.0, mended=True),
    KnownFault("local-labels-before-size-check", "SoapPowerSpectrum with 150 species on an empty batch builds "
               "8.3e7 labels (about 6 GB) before any bound (MemoryError without a message)",
               lambda: bounded("SoapPowerSpectrum", {"species": list(range(1, 151))}, EMPTY),
               kinds=["memory", "empty-message", "hang"], tags=["*.species=big", "*.species=many"],
               time_bound=20.0, mended=True),
    KnownFault("soap-power-299-species", "SoapPowerSpectrum with 299 species on an empty batch",
               lambda: bounded("SoapPowerSpectrum", {"species": list(range(1, 300))}, EMPTY),
               kinds=["memory", "empty-message", "hang"], tags=["*.species=big", "*.species=many"],
               time_bound=20.0, mended=True,
               note="this count (3.3e9 features) is already refused by the int32 check"),
    KnownFault("lode-k-cutoff", "LodeSphericalExpansion k_cutoff 1e3 enumerates reciprocal vectors until memory "
               "runs out (MemoryError 'std::bad_alloc')",
               lambda: bounded("LodeSphericalExpansion", {"species": [1, 8], "k_cutoff": 1e3}, WATER_CELL),
               kinds=["memory", "empty-message", "hang"],
               tags=edge("LodeSphericalExpansion.k_cutoff", classes=("huge", "big", "numpy")), time_bound=20.0, mended=True),
    # --- work out of proportion on pathological cells (time bound)
    KnownFault("tiny-cell-sorted-distances", "SortedDistances, 2 atoms in a 0.2 A cube, cutoff 5 (about 40 s)",
               lambda: tiny_cell("SortedDistances", {"species": [1, 8], "cutoff": 5.0}), kinds=["hang"],
               tags=PATHOLOGICAL, mended=True,
               note="the sorted graph searches a reduced cell by bins: its work follows the pairs it finds"),
    KnownFault("tiny-cell-acsf", "ACSF, 2 atoms in a 0.2 A cube, r_cut 5",
               lambda: tiny_cell("ACSF", {"species": [1, 8], "r_cut": 5.0}), kinds=["hang"],
               tags=PATHOLOGICAL, mended=True,
               note="the sorted graph searches a reduced cell by bins: its work follows the pairs it finds"),
    KnownFault("skewed-cell-sorted-distances", "SortedDistances, nearly flat skewed cell (heights 0.01 A), "
               "cutoff 5 (over 100 s)",
               lambda: skewed_cell("SortedDistances", {"species": [1, 8], "cutoff": 5.0}), kinds=["hang"],
               tags=PATHOLOGICAL, mended=True,
               note="the sorted graph searches a reduced cell by bins: its work follows the pairs it finds"),
    KnownFault("flat-cell-mbtr", "MBTR, flat cell 0.002 A thick",
               lambda: flat_cell("MBTR", {"species": [1, 8]}), kinds=["hang"],
               tags=PATHOLOGICAL, mended=True,
               note="the sorted graph searches a reduced cell by bins: its work follows the pairs it finds"),
    KnownFault("atoms-on-line-sorted-distances", "SortedDistances, 2000 atoms on a line 0.01 A apart, cutoff 5",
               lambda: atoms_on_line("SortedDistances", {"species": [1], "cutoff": 5.0}), kinds=["hang"],
               tags=PATHOLOGICAL, mended=True,
               note="the sorted graph searches a reduced cell by bins: its work follows the pairs it finds"),
    KnownFault("nep-tiny-cell", "NEP, 5 atoms in a 0.2 A cube: about 10^5 copies, each with 5 x 10^5 "
               "neighbours per atom, counted for hours before any storage limit",
               lambda: nep_cells([([8, 1, 1, 8, 1], np.random.default_rng(5).uniform(0, 0.2, (5, 3)),
                                   np.eye(3) * 0.2, True)]),
               kinds=["hang", "memory"], tags=["name=NEP&cell=tiny"], mended=True,
               note="a replicated graph that certainly holds more pairs than can be stored is refused at once"),
    KnownFault("nep-thin-skewed-cell", "NEP, 6 atoms in a thin skewed cell (rows (3,0,0), (0,3,0), (2.99,2.99,0.01))",
               lambda: nep_cells([([8, 1, 1, 8, 1, 1], [[0, 0, 0], [1, 0, 0], [0, 1, 0], [1, 1, 0.005],
                                                         [2, 1, 0.002], [1, 2, 0.008]],
                                   [[3.0, 0, 0], [0, 3.0, 0], [2.99, 2.99, 0.01]], True)]),
               kinds=["hang", "memory"], tags=["name=NEP&cell=skewed"], mended=True,
               note="a replicated graph that certainly holds more pairs than can be stored is refused at once"),
    KnownFault("thread-stacks-fail", "a kernel thread's stack that cannot be mapped (VELK4 with a 2 GB workspace "
               "in a 4 GB address space) ends the process from a worker thread",
               thread_stacks_fail, kinds=["crash"], tags=["name=VELK4&atoms=many"], source="fuzz", mended=True,
               note="the stand-in fails the launch with cudaErrorMemoryAllocation"),
    KnownFault("huge-cell-canonical-graph", "NeighborList: 1 atom in a 1000 A cube (a dense grid of cells one "
               "cutoff wide over the cell and its images: 4-9 s and hundreds of MB)",
               lambda: bounded("NeighborList", {"cutoff": 2.845},
                               [([1], [[482.7, 551.5, 398.6]], np.eye(3) * 1000.0, True)], memory_mb=400),
               kinds=["hang", "memory"], tags=["name=NeighborList&cell=huge", "name=SphericalExpansion*&cell=huge",
                                               "name=Soap*&cell=huge"], mended=True,
               note="the canonical graph keeps only the occupied cells of a grid far larger than its entries"),
    KnownFault("crowded-tiny-cell-pair-bound", "SortedDistances, NeighborList: 50 atoms in a 0.2 A cube, cutoff 14 "
               "(about 4e9 pairs, refused only after counting them: a minute or more)",
               lambda: crowded_tiny_cell("SortedDistances", {"species": [1], "cutoff": 14.0}),
               kinds=["hang", "memory"], tags=PATHOLOGICAL, mended=True,
               note="a cell that certainly holds more pairs than the pair index is refused before the search"),
    KnownFault("crowded-tiny-cell-pair-bound-canonical", "NeighborList: 50 atoms in a 0.2 A cube, cutoff 14",
               lambda: crowded_tiny_cell("NeighborList", {"cutoff": 14.0}),
               kinds=["hang", "memory"], tags=PATHOLOGICAL, mended=True,
               note="a cell that certainly holds more pairs than the pair index is refused before the search"),
    KnownFault("lode-large-cell", "LodeSphericalExpansion in a 300 A periodic cell enumerates reciprocal vectors "
               "for 30 s (1000 A: MemoryError 'std::bad_alloc'); a non-periodic structure's cell counts too",
               lambda: bounded("LodeSphericalExpansion", {"species": [1, 8]},
                               [([8, 1], [[0, 0, 0], [1, 0, 0]], np.eye(3) * 300.0, True)]),
               kinds=["memory", "empty-message", "hang"],
               tags=["name=LodeSphericalExpansion&cell=huge", "name=LodeSphericalExpansion&cell=free-*"], time_bound=10.0, mended=True),
    # --- found by this harness, beyond the issue's list
    KnownFault("acsf-g4-eta-nan", "ACSF g4_params given as an object with eta NaN gives NaN features",
               lambda: compute("ACSF", {"species": [1, 8], "g4_params": {"eta": [float("nan")], "zeta": [1.0],
                                                                          "lambda": [1.0]}}, WATER),
               kinds=["nonfinite"], tags=edge("ACSF.g2_params", "ACSF.g4_params", "ACSF.g5_params"),
               source="fuzz", mended=True),
    KnownFault("acsf-g2-eta-negative", "ACSF g2_params eta -1e3 gives inf features",
               lambda: compute("ACSF", {"species": [1, 8], "g2_params": [[-1e3, 0.0]]}, WATER),
               kinds=["nonfinite"], tags=edge("ACSF.g2_params"), source="fuzz", mended=True),
    KnownFault("coulomb-exponent-inf", "CoulombMatrix exponent inf or NaN gives a non-finite diagonal",
               lambda: compute("CoulombMatrix", {"exponent": float("inf")}, WATER),
               kinds=["nonfinite"], tags=edge("CoulombMatrix.exponent", "EwaldSumMatrix.exponent"), source="fuzz", mended=True),
    KnownFault("ewald-large-cell", "EwaldSumMatrix with a given screening a=1 in a 1000 A cell sums reciprocal "
               "vectors for minutes (no bound on the lattice sums)",
               lambda: compute("EwaldSumMatrix", {"a": 1.0}, [([8, 1], [[0, 0, 0], [1, 0, 0]], np.eye(3) * 1e3,
                                                                True)]),
               kinds=["hang"], tags=["name=EwaldSumMatrix&cell=huge", "name=EwaldSumMatrix&cell=free-*",
                                     "name=EwaldSumMatrix&batch.cells=object",
                                     "name=EwaldSumMatrix&batch.cells=value-huge",
                                     *edge("EwaldSumMatrix.a", "EwaldSumMatrix.r_cut", "EwaldSumMatrix.g_cut",
                                           "EwaldSumMatrix.accuracy", "EwaldSumMatrix.w")],
               source="fuzz", mended=True),
    KnownFault("coulomb-duplicate-atoms", "CoulombMatrix of two atoms at the same position gives inf (and NaN "
               "after the eigenspectrum)",
               lambda: compute("CoulombMatrix", {}, [([8, 1, 1], [[0, 0, 0], [0, 0, 0], [0.9, 0, 0]], None, False)]),
               kinds=["nonfinite"], tags=["name=CoulombMatrix&atoms=duplicate", "name=CoulombMatrix&atoms=near",
                                          "name=CoulombMatrix&atoms=subnormal",
                                          # integer position dtypes truncate atoms onto each other
                                          "name=CoulombMatrix&batch.positions=dtype"], source="fuzz", mended=True,
               note="refused: a non-finite value in the downloaded result raises \"CUDA <name> descriptor produced non-finite values\""),
    KnownFault("mbtr-angle-default-cutoff", "LMBTR angles from a flat payload without r_cut take the grid maximum "
               "180 as cutoff: no answer in minutes for 5 atoms in a 5 A cell",
               lambda: compute("LMBTR", {"_cuda_payload": {"mbtr_config": {
                   "species": [6, 8], "geometry": 3, "grid_min": 0.0, "grid_max": 180.0, "grid_n": 20}}},
                   [([6, 8, 8, 6, 8], [[0, 0, 0], [1.2, 0, 0], [0, 1.3, 0], [2, 2, 2], [3, 1, 2]], np.eye(3) * 5.0,
                     True)]),
               kinds=["hang"], tags=["cutoff=long"], source="fuzz",
               note="also an exp weighting with a tiny threshold or scale, or a non-positive or NaN r_cut with "
                    "angles: the resolved cutoff is hundreds of A and the graph is built anyway", mended=True),
    KnownFault("huge-coordinate-lode", "LodeSphericalExpansion with an atom at x = -1.7e308 (finite) in a periodic "
               "cell gives NaN features",
               lambda: compute("LodeSphericalExpansion", {"species": [1, 8]},
                               [([8, 1], [[0, 0, 0], [-1.7e308, 0, 0]], np.eye(3) * 3.3, True)]),
               kinds=["nonfinite"], tags=HUGE_COORDINATES, source="fuzz", mended=True,
               note="refused: a non-finite value in the downloaded result raises \"CUDA <name> descriptor produced non-finite values\""),
    KnownFault("huge-coordinate-ewald", "EwaldSumMatrix with an atom at x = -1e308 (finite) gives NaN entries",
               lambda: compute("EwaldSumMatrix", {}, [([8, 1], [[0, 0, 0], [-1e308, 0, 0]], np.eye(3) * 3.3, True)]),
               kinds=["nonfinite"], tags=HUGE_COORDINATES, source="fuzz", mended=True,
               note="refused: a non-finite value in the downloaded result raises \"CUDA <name> descriptor produced non-finite values\""),
    KnownFault("huge-coordinate-sine", "SineMatrix in a periodic cell with one entry -1e308 (finite, "
               "nonsingular) gives NaN entries",
               lambda: compute("SineMatrix", {}, [([8, 1, 1], [[0, 0, 0], [0.96, 0, 0], [-0.24, 0.93, 0]],
                                                   np.array([[3.4, 0, 0], [0, 3.4, 0], [0, -1e308, 3.4]]), True)]),
               kinds=["nonfinite"], tags=HUGE_COORDINATES, source="fuzz", mended=True,
               note="refused: a non-finite value in the downloaded result raises \"CUDA <name> descriptor produced non-finite values\""),
    KnownFault("ewald-a-tiny", "EwaldSumMatrix screening a = 1e-300 gives -inf entries (5e-324 is refused)",
               lambda: compute("EwaldSumMatrix", {"a": 1e-300}, WATER_CELL),
               kinds=["nonfinite"], tags=edge("EwaldSumMatrix.a", "EwaldSumMatrix.w", "EwaldSumMatrix.accuracy",
                                              "EwaldSumMatrix.r_cut", "EwaldSumMatrix.g_cut"), source="fuzz", mended=True),
    KnownFault("lode-density-width-tiny", "LodeSphericalExpansion density_width 1e-300 with exponent 3 gives NaN",
               lambda: compute("LodeSphericalExpansion", {"species": [1, 8], "density_width": 1e-300, "exponent": 3},
                               WATER_CELL),
               kinds=["nonfinite"], tags=edge("LodeSphericalExpansion.density_width"), source="fuzz", mended=True),
    KnownFault("soap-species-weight-huge", "SOAP compression species_weighting 1e300 gives inf features",
               lambda: compute("SOAP", soap(compression={"species_weighting": {1: 1e300}}), WATER),
               kinds=["nonfinite"], tags=["SOAP.compression.species_weighting=*"], source="fuzz", mended=True),
    KnownFault("mbtr-grid-sigma-huge", "LMBTR grid sigma 1.7e308 (Gaussians of unit height) gives NaN features",
               lambda: compute("LMBTR", {"species": [1, 8], "geometry": {"function": "inverse_distance"},
                                         "grid": {"sigma": 1.7e308}, "normalize_gaussians": False}, WATER),
               kinds=["nonfinite"], tags=edge("*.grid.*", "*.mbtr_config.grid_*", "ValleOganov.sigma"),
               source="fuzz", mended=True),
    KnownFault("control-mutates-batch", "a control object whose cancelled() overwrites the batch arrays after "
               "validation (positions NaN, numbers 0): the matrix names return NaN",
               mutating_control, kinds=["nonfinite"], tags=["control.*=hook-mutate-batch"], source="fuzz", mended=True),
    KnownFault("mbtr-grid-n-huge", "MBTR grid n 1e8 (1e8 features per row): no answer in a minute, output and "
               "labels built without a bound",
               lambda: bounded("MBTR", {"species": [1], "grid": {"n": 1e8}}, WATER),
               kinds=["hang", "memory", "empty-message"], tags=["*=big"], time_bound=20.0, source="fuzz", mended=True),
]

# --- the newer names: powers, caller mistakes and caller arrays, refused or read
# as they should be
FAULTS += [
    KnownFault("mtp-moment-power-huge", "MTP moment records with a power of 1e8 (MLIP-4) or 2^31 - 1 (MLIP-2) are "
               "multiplied out for a minute to twenty minutes, then fail as non-finite",
               moment_powers, kinds=["hang", "late-refusal"],
               tags=["name=MTP&MTP._cuda_payload.moments=*", "name=MTP&MTP._cuda_payload.alpha_index_basic=*"],
               time_bound=5.0, mended=True,
               note="powers above 64 are refused with the engine's payload message"),
    KnownFault("caller-mistakes-up-front", "parameters that can only give non-finite rows (SNAP and LBispectrum "
               "weights inf, NaN or 1e300, LBispectrum radii NaN, MLIP-4 cinf radial_maxdist_sq 0, MLIP-2 scaling "
               "inf, ACE trans.p 1e12, NaN or inf payload entries of C00PSMLFF, SOAPTurbo, VELK4 and VELK4C) "
               "raise RuntimeError \"CUDA <name> descriptor produced non-finite values\" after the device work",
               caller_mistakes, kinds=["late-refusal"], time_bound=30.0, mended=True,
               tags=[*edge("SNAP.weights", "LBispectrum.weights", "LBispectrum.element_radii"),
                     "name=MTP&MTP._cuda_payload.*", "name=ACE&ACE.trans*", "name=C00PSMLFF&C00PSMLFF._cuda_payload.*",
                     "name=SOAPTurbo&SOAPTurbo._cuda_payload.*", "name=VELK4&VELK4._cuda_payload.*",
                     "name=VELK4C&VELK4C._cuda_payload.*"],
               note="refused as ValueError with the family's parameter or payload message before any launch"),
    KnownFault("velk4-misaligned-payload", "the VELK4 binding reads a caller's type_numbers (and weight arrays) "
               "through typed pointers without an aligned copy",
               velk4_misaligned_payload, kinds=["sanitizer", "wrong-result"], needs_sanitizer=True, time_bound=30.0,
               note="observable only in a sanitizer build (UBSan reports 'load of misaligned address')", mended=True),
]

# --- thin periodic cells: refused from a lower bound of their pairs before any
# image is enumerated, or computed when they hold few
FAULTS += [
    KnownFault("thin-cell-sorted", "SortedDistances, water in a cell of diag(3, 3, 1e-6): 16-23 s of search before "
               "'could not allocate CUDA neighbor workspace'",
               lambda: thin_cell("SortedDistances", {"species": [1, 8], "cutoff": 3.0}, ("cutoff", 2e-3)),
               kinds=["hang", "memory"], tags=["name=SortedDistances&cell=flat"], mended=True,
               note="the pairs a cell certainly holds are bounded from below by exact column counts of its "
                    "lattice; a 1 GB device refuses the 5.4e7 pairs at once, a cutoff of 2000 planes computes"),
    KnownFault("thin-cell-canonical", "NeighborList, water in a cell of diag(3, 3, 1e-6): gigabytes of image "
               "entries before 'could not allocate CUDA neighbor workspace'",
               lambda: thin_cell("NeighborList", {"cutoff": 2.5}, ("cutoff", 2e-3)),
               kinds=["hang", "memory"], tags=["name=NeighborList&cell=flat"], mended=True,
               note="refused from the pair bound; only images within reach of the atoms are expanded"),
    KnownFault("thin-cell-nep", "NEP, water in a cell of diag(3, 3, 1e-6)",
               lambda: thin_cell("NEP", fuzz_cases.contract_rows("NEP")[0][0]),
               kinds=["hang", "memory"], tags=["name=NEP&cell=flat"], mended=True,
               note="refused from the replicated graph's pair bound (the same lattice count)"),
    KnownFault("far-atom-thin-cell-canonical", "NeighborList, one atom at (1e10, 2e9, 1e10) in a cell of "
               "diag(3, 3, 1e-7): 1.5e9 image shifts listed on the host (18 GB), then MemoryError 'CUDA "
               "NeighborList compute ran out of host memory'",
               lambda: thin_cell("NeighborList", {"cutoff": 3.0}, structures=FAR_ATOM, text=FAR_ATOM_TEXT),
               kinds=["hang", "memory"], tags=["name=NeighborList&cell=flat"], mended=True,
               note="the images within reach are counted before they are listed, and refused as their "
                    "allocation would be when the device cannot hold their entries"),
    KnownFault("far-atom-thin-cell-sorted", "SortedDistances, one atom at (1e10, 2e9, 1e10) in a cell of "
               "diag(3, 3, 1e-7): 20-60 s of search before its 5e7 pairs fail to fit",
               lambda: thin_cell("SortedDistances", {"species": [1, 8], "cutoff": 3.0}, structures=FAR_ATOM,
                                 text=FAR_ATOM_TEXT),
               kinds=["hang", "memory"], tags=["name=SortedDistances&cell=flat"], mended=True,
               note="the pair bound rounds with the positions wrapped into the cell, which the search tests; "
                    "far atoms no longer weaken it"),
]

BY_ID = {fault.id: fault for fault in FAULTS}


def get(id):
    return BY_ID[id]


def attribute(kind, tags):
    """The known fault that explains a failure of a generated case, or None."""
    for fault in FAULTS:
        if fault.explains(kind, tags):
            return fault
    return None


def sanitizer_preloaded():
    return any(name in os.environ.get("LD_PRELOAD", "") for name in ("asan", "ubsan"))


def skipped_by(tags, include_mended=False):
    """The unmended known fault whose tags a generated case carries, or None:
    the budget test does not run such cases until the fault is mended. A fault
    that only a sanitizer sees skips nothing in a plain build."""
    for fault in FAULTS:
        if fault.needs_sanitizer and not sanitizer_preloaded():
            continue
        if (include_mended or not fault.mended) and fault.matches_tags(tags):
            return fault
    return None
