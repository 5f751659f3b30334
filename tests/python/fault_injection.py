"""Fault injection through the CPU stand-in's hooks: checks that a compute
call leaves no device allocation behind, whether it succeeds or fails at any
allocation, copy or launch it makes, and runs a call on deferred streams."""

import numpy as np

from conftest import compute_once, declare_hooks, launch_log

APIS = ("cudaMalloc", "cudaMemcpyAsync", "launch")


def check_no_leaks(lib, module, name, config, batch, apis=APIS, status=2, every_launch=True, verify_each=True):
    """Runs name on batch once to let the backend's own buffers grow, then
    checks that a second call and a call failing at each nth call of each API
    leave the live allocation count unchanged and the backend usable (a
    further call gives the first call's values).

    every_launch=False fails only the first launch of each kernel: the later
    launches of a kernel (a model's repeated blocks) share its error path.
    verify_each=False checks the values once after the failures of each API
    rather than after each failure.
    Returns the calls of each API, the failed calls, and the nths tried per API."""
    declare_hooks(lib)
    backend = module.CudaBackend(name, config)
    try:
        reference = backend.compute(batch)["values"]
        live = lib.cudahost_live_allocation_count()
        lib.cudahost_reset_hooks()
        lib.cudahost_launch_log_enable(1)
        backend.compute(batch)
        lib.cudahost_launch_log_enable(0)
        assert lib.cudahost_live_allocation_count() == live, f"{name}: allocation left after a successful call"
        counts = {api: lib.cudahost_call_count(api.encode()) for api in apis}
        tried = {api: list(range(1, counts[api] + 1)) for api in apis}
        if "launch" in apis and not every_launch:
            kernels = [launch for launch, _, _ in launch_log(lib)]
            tried["launch"] = [k + 1 for k, kernel in enumerate(kernels) if kernel not in kernels[:k]]
        failures = 0
        for api in apis:
            for nth in tried[api]:
                lib.cudahost_reset_hooks()
                assert lib.cudahost_fail_call(api.encode(), nth, status) == 0
                try:
                    backend.compute(batch)
                except (MemoryError, RuntimeError):
                    failures += 1
                lib.cudahost_reset_hooks()
                assert lib.cudahost_live_allocation_count() == live, (
                    f"{name}: allocation left after failing call {nth} of {api}")
                if verify_each or nth == tried[api][-1]:
                    np.testing.assert_array_equal(backend.compute(batch)["values"], reference)
        return counts, failures, tried
    finally:
        lib.cudahost_reset_hooks()
        backend.close()


def plain_and_deferred(lib, module, name, config, batch):
    """The results of a compute call as usual and of one on the stand-in's
    deferred streams, which hold every kernel, memset and copy until the
    stream is synchronised."""
    expected = compute_once(module, name, config, batch)
    lib.cudahost_set_deferred(1)
    try:
        return expected, compute_once(module, name, config, batch)
    finally:
        lib.cudahost_set_deferred(0)
