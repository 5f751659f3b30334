"""The module across fork: an object another thread was computing with at the
fork refuses every call in the child at once, while idle objects and new
ones compute as in the parent; a fork from inside a compute's control
callback goes on in the child; multiprocessing's fork start method with a
parent thread inside a compute; a child forked while another thread loads
a NEP model loads its own.

Every child runs under an alarm of CHILD_LIMIT seconds (the default action
of SIGALRM ends it, in native code too) and the parent kills one that
outlives it by a margin: a hung child fails its test by name, well inside
the test's own limit."""

import multiprocessing
import os
import pickle
import select
import signal
import threading
import time
import warnings

import numpy as np
import pytest

import batches
import ref_nep as R
from conftest import compute_once, make_batch

CHILD_LIMIT = 60
THREAD_LIMIT = 120.0
LOST = ("CUDA backend cannot be used in this process: another thread was computing with it when the process "
        "forked; create a new backend in the child process")
BUSY = "CUDA backend is busy"
CONFIG = {"cutoff": 3.0}


def periodic_batch(seed):
    return batches.periodic_batch(seed, 3, sides=(3.5, 5.0))


def arrays_of(result):
    return {key: result[key] for key in ("values", "pair_records", "row_offsets") if key in result}


def assert_same(actual, expected):
    assert actual.keys() == expected.keys()
    for key in expected:
        np.testing.assert_array_equal(actual[key], expected[key], err_msg=key)


def fork_quietly():
    # Python 3.12+ warns that a process with threads forks: here it is the point.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return os.fork()


def child_side(write_end, body):
    """In a child: runs body() under the alarm, sends ("ok", its value) or
    ("error", text) through the pipe and ends the process, never returning
    into the test run."""
    try:
        signal.signal(signal.SIGALRM, signal.SIG_DFL)
        signal.alarm(CHILD_LIMIT)
        try:
            outcome = ("ok", body())
        except BaseException as error:  # reported to the parent
            outcome = ("error", f"{type(error).__name__}: {error}")
        data = pickle.dumps(outcome)
        while data:
            data = data[os.write(write_end, data):]
    finally:
        os._exit(0)


def parent_side(name, pid, read_end):
    """In the parent: what child `name` sent, failing the test when it hung,
    died or raised."""
    deadline = time.monotonic() + CHILD_LIMIT + 30
    data = b""
    try:
        while True:
            ready, _, _ = select.select([read_end], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                break
            chunk = os.read(read_end, 1 << 16)
            if not chunk:
                break
            data += chunk
    finally:
        os.close(read_end)
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done or time.monotonic() > deadline:
            break
        time.sleep(0.01)
    if not done:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        pytest.fail(f"child {name} hung: killed after {CHILD_LIMIT + 30} s")
    if os.WIFSIGNALED(status):
        signum = os.WTERMSIG(status)
        hung = f"hung: its alarm ended it after {CHILD_LIMIT} s" if signum == signal.SIGALRM else "died"
        pytest.fail(f"child {name} {hung} (signal {signum})")
    assert data, f"child {name} sent nothing (exit status {os.WEXITSTATUS(status)})"
    kind, value = pickle.loads(data)
    assert kind == "ok", f"child {name} failed: {value}"
    return value


def start_child(body):
    """Forks a child that runs body(); returns its pid and the read end of
    the pipe that brings its value (parent_side reads it)."""
    read_end, write_end = os.pipe()
    pid = fork_quietly()
    if pid == 0:
        os.close(read_end)
        child_side(write_end, body)
    os.close(write_end)
    return pid, read_end


def run_in_child(name, body):
    """body() in a forked child; returns its value in the parent."""
    return parent_side(name, *start_child(body))


class HeldControl:
    """Holds its compute inside the call at the cancelled() call `hold_at`
    (0-based; the second comes after device work has begun) until released."""

    def __init__(self, hold_at=1):
        self.hold_at = hold_at
        self.asked = 0
        self.inside = threading.Event()
        self.release = threading.Event()

    def reset(self, total):
        pass

    def cancelled(self):
        if self.asked == self.hold_at:
            self.inside.set()
            self.release.wait(THREAD_LIMIT)
        self.asked += 1
        return False

    def mark_completed(self):
        pass


class Computing:
    """A thread computing on `backend` with a HeldControl: inside the call
    once started, until finish()."""

    def __init__(self, backend, batch):
        self.control = HeldControl()
        self.outcome = []
        self.thread = threading.Thread(target=self._run, args=(backend, batch), daemon=True)
        self.thread.start()
        assert self.control.inside.wait(THREAD_LIMIT), "the thread did not reach its control"

    def _run(self, backend, batch):
        try:
            self.outcome.append(arrays_of(backend.compute(batch, self.control)))
        except BaseException as error:  # reported to the test thread
            self.outcome.append(error)

    def finish(self):
        self.control.release.set()
        self.thread.join(THREAD_LIMIT)
        assert not self.thread.is_alive(), "the computing thread did not finish"
        assert len(self.outcome) == 1 and isinstance(self.outcome[0], dict), self.outcome
        return self.outcome[0]


def test_an_object_in_use_at_the_fork_is_lost_in_the_child(module):
    batch = periodic_batch(1)
    expected = arrays_of(compute_once(module, "NeighborList", CONFIG, batch))
    lost = module.CudaBackend("NeighborList", CONFIG)
    idle = module.CudaBackend("NeighborList", CONFIG)
    computing = Computing(lost, batch)

    def child():
        refused = []
        for call in (lambda: lost.compute(batch), lost.close, lambda: lost.compute(batch)):
            try:
                call()
                refused.append("no error")
            except RuntimeError as error:
                refused.append(str(error))
        fresh = module.CudaBackend("NeighborList", CONFIG)
        return {"refused": refused, "feature_count": lost.feature_count, "metadata": lost.metadata(),
                "idle": arrays_of(idle.compute(batch)), "fresh": arrays_of(fresh.compute(batch))}

    try:
        seen = run_in_child("with a lost object", child)
    finally:
        in_parent = computing.finish()
    assert seen["refused"] == [LOST] * 3
    assert seen["feature_count"] == 4
    assert seen["metadata"] == idle.metadata()
    assert_same(seen["idle"], expected)
    assert_same(seen["fresh"], expected)
    # Nothing changed in the parent.
    assert_same(in_parent, expected)
    assert_same(arrays_of(lost.compute(batch)), expected)
    lost.close()
    idle.close()


class ForkingControl:
    """Forks at its second cancelled() call; the child tries to re-enter the
    running compute there."""

    def __init__(self, backend, batch):
        self.backend = backend
        self.batch = batch
        self.asked = 0
        self.pid = None
        self.reentry = None

    def reset(self, total):
        pass

    def cancelled(self):
        self.asked += 1
        if self.asked == 2:
            self.read_end, self.write_end = os.pipe()
            self.pid = fork_quietly()
            if self.pid == 0:
                signal.signal(signal.SIGALRM, signal.SIG_DFL)
                signal.alarm(CHILD_LIMIT)
                try:
                    self.backend.compute(self.batch)
                    self.reentry = "no error"
                except RuntimeError as error:
                    self.reentry = str(error)
        return False

    def mark_completed(self):
        pass


def test_a_fork_from_a_control_callback_goes_on_in_the_child(module):
    batch = periodic_batch(2)
    expected = arrays_of(compute_once(module, "NeighborList", CONFIG, batch))
    backend = module.CudaBackend("NeighborList", CONFIG)
    control = ForkingControl(backend, batch)
    try:
        result = backend.compute(batch, control)
        error = None
    except BaseException as raised:
        if control.pid != 0:
            raise
        result, error = None, raised
    if control.pid == 0:
        os.close(control.read_end)

        def child():
            if error is not None:
                raise error
            again = backend.compute(batch)
            return {"reentry": control.reentry, "result": arrays_of(result), "again": arrays_of(again)}

        child_side(control.write_end, child)
    assert control.pid is not None, "the control was not asked twice"
    os.close(control.write_end)
    seen = parent_side("forked from a control callback", control.pid, control.read_end)
    assert seen["reentry"] == BUSY
    assert_same(seen["result"], expected)
    assert_same(seen["again"], expected)
    assert_same(arrays_of(result), expected)
    backend.close()


def pool_worker_start():
    signal.signal(signal.SIGALRM, signal.SIG_DFL)
    signal.alarm(CHILD_LIMIT)


def pool_compute(seed):
    from orbelix import _cuda

    backend = _cuda.CudaBackend("NeighborList", CONFIG)
    try:
        return arrays_of(backend.compute(periodic_batch(seed)))
    finally:
        backend.close()


def test_a_fork_pool_computes_while_a_parent_thread_computes(module):
    seeds = list(range(10, 16))
    expected = [arrays_of(compute_once(module, "NeighborList", CONFIG, periodic_batch(seed))) for seed in seeds]
    parent_batch = periodic_batch(3)
    parent_expected = arrays_of(compute_once(module, "NeighborList", CONFIG, parent_batch))
    backend = module.CudaBackend("NeighborList", CONFIG)
    computing = Computing(backend, parent_batch)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            pool = multiprocessing.get_context("fork").Pool(3, initializer=pool_worker_start)
        try:
            results = pool.map_async(pool_compute, seeds).get(timeout=CHILD_LIMIT + 30)
        except multiprocessing.TimeoutError:
            pytest.fail(f"a fork pool worker hung: no results after {CHILD_LIMIT + 30} s")
        finally:
            pool.terminate()
            pool.join()
    finally:
        in_parent = computing.finish()
    for got, want in zip(results, expected):
        assert_same(got, want)
    assert_same(in_parent, parent_expected)
    backend.close()


def model_file_open(path):
    """Whether this process has `path` open."""
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}") == path:
                return True
        except OSError:
            pass
    return False


def test_a_child_forked_during_a_model_load_loads_its_own(module, tmp_path):
    params = R.make_nep_params(0)
    model = str(R.write_nep_model(tmp_path / "nep.txt", params))
    batch = make_batch([([14, 8, 14], [[0.0, 0.0, 0.0], [1.6, 0.0, 0.0], [0.0, 1.7, 0.3]], None, False)])
    expected = arrays_of(compute_once(module, "NEP", {"model_path": model}, batch))
    # The other thread holds the model cache while it reads this file (not a
    # model: its load fails once read), 128 MiB of a sparse file.
    slow = str(tmp_path / "slow.txt")
    with open(slow, "w") as file:
        file.write("nep4 1 H\n")
    os.truncate(slow, 128 << 20)

    def load_slow(errors):
        try:
            module.CudaBackend("NEP", {"model_path": slow})
        except ValueError as error:
            errors.append(str(error))

    def child():
        return [arrays_of(compute_once(module, "NEP", {"model_path": model}, batch)) for _ in range(2)]

    for attempt in range(5):
        errors = []
        loader = threading.Thread(target=load_slow, args=(errors,), daemon=True)
        loader.start()
        while loader.is_alive() and not model_file_open(slow):
            pass
        pid, read_end = start_child(child)
        # Open before and after the fork: the fork came while the other
        # thread held the cache.
        during_load = model_file_open(slow)
        seen = parent_side(f"forked during a model load (attempt {attempt})", pid, read_end)
        loader.join(THREAD_LIMIT)
        assert not loader.is_alive(), "the loading thread did not finish"
        assert errors == ["NEP model is missing cutoff"]
        for result in seen:
            assert_same(result, expected)
        if during_load:
            break
    else:
        pytest.fail("no fork came while the other thread read the model file")
    assert_same(arrays_of(compute_once(module, "NEP", {"model_path": model}, batch)), expected)
