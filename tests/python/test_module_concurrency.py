"""Threads on one backend and calls re-entering a running compute."""

import threading

import numpy as np

from batches import periodic_batch
from conftest import device_state, make_batch

TIMEOUT = 120.0
BUSY = "CUDA backend is busy"


def run_threads(targets):
    errors = []

    def guarded(target):
        try:
            target()
        except BaseException as error:  # reported to the test thread
            errors.append(error)

    threads = [threading.Thread(target=guarded, args=(t,), daemon=True) for t in targets]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(TIMEOUT)
    assert not any(thread.is_alive() for thread in threads), "a thread did not finish"
    return errors


def test_two_threads_computing_on_one_backend(module, standin):
    before = device_state(standin)
    backend = module.CudaBackend("NeighborList", {"cutoff": 3.0})
    batches = [periodic_batch(1, 6), periodic_batch(2, 3, atoms=20)]
    expected = [backend.compute(batch) for batch in batches]
    mismatches = []

    def worker(index):
        def run():
            for _ in range(15):
                out = backend.compute(batches[index])
                if not (np.array_equal(out["pair_records"], expected[index]["pair_records"])
                        and np.array_equal(out["values"], expected[index]["values"])):
                    mismatches.append(index)
        return run

    assert run_threads([worker(0), worker(1)]) == []
    assert mismatches == []
    backend.close()
    assert device_state(standin) == before


def test_close_racing_compute(module, standin):
    before = device_state(standin)
    for attempt in range(5):
        backend = module.CudaBackend("NeighborList", {"cutoff": 3.0})
        batch = periodic_batch(attempt, 6)
        started = threading.Event()
        outcomes = []

        def computing():
            while True:
                try:
                    started.set()
                    backend.compute(batch)
                    outcomes.append("computed")
                except RuntimeError as error:
                    assert str(error) == "CUDA backend is closed"
                    outcomes.append("closed")
                    return

        def closing():
            started.wait(TIMEOUT)
            backend.close()

        assert run_threads([computing, closing]) == []
        assert outcomes[-1] == "closed"
        del backend
        assert device_state(standin) == before


def test_calls_from_inside_a_running_compute_are_refused(module, standin):
    # A control method, a batch attribute and a configuration value's
    # conversion call back into the backend while its compute runs.
    before = device_state(standin)
    pair = make_batch([([1, 1], [[0, 0, 0], [0, 0, 1.0]], None, False)])
    seen = []

    def attempt(call):
        try:
            call()
            seen.append("returned")
        except RuntimeError as error:
            seen.append(str(error))

    class Control:
        def reset(self, total):
            attempt(lambda: backend.compute(pair))

        def cancelled(self):
            return False

        def mark_completed(self):
            attempt(backend.close)

    class ReenteringBatch:
        numbers, positions, pbc, offsets = pair.numbers, pair.positions, pair.pbc, pair.offsets

        @property
        def cells(self):
            attempt(lambda: backend.compute(pair))
            return pair.cells

    class Cutoff:
        def __float__(self):
            attempt(backend.close)
            return 2.0

    backend = module.CudaBackend("NeighborList", {"cutoff": Cutoff()})
    out = backend.compute(ReenteringBatch(), Control())
    assert out["values"].shape == (2, 4)
    assert seen == [BUSY] * 4  # cells, reset, cutoff, mark_completed

    # Nothing is left locked: the backend computes and closes normally.
    assert backend.compute(pair)["values"].shape == (2, 4)
    backend.close()
    assert backend.metadata()["descriptor"] == "NeighborList"
    del backend
    assert device_state(standin) == before
