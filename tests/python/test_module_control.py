"""The control protocol of a compute call: reset, cancellation, completion."""

import warnings

import numpy as np
import pytest

from conftest import RecordingControl, make_batch

THREE = make_batch([([1], [[0, 0, 0]], None, False), ([1, 1], [[0, 0, 0], [0, 0, 0.7]], None, False),
                    ([8], [[0, 0, 0]], np.eye(3) * 3.0, True)])


@pytest.fixture
def backend(module):
    backend = module.CudaBackend("NeighborList", {"cutoff": 2.0})
    yield backend
    backend.close()


def test_protocol_order_and_counts(backend):
    control = RecordingControl()
    out = backend.compute(THREE, control)
    assert control.calls == [("reset", 3), ("cancelled",), ("cancelled",)] + [("mark_completed",)] * 3
    assert type(control.calls[0][1]) is int
    assert out["values"].shape[0] > 0

    empty = RecordingControl()
    backend.compute(make_batch([]), empty)
    assert empty.calls == [("reset", 0), ("cancelled",), ("cancelled",)]


def test_none_control_in_every_spelling(backend):
    reference = backend.compute(THREE)
    for out in (backend.compute(THREE, None), backend.compute(THREE, control=None),
                backend.compute(batch=THREE, control=None)):
        np.testing.assert_array_equal(out["pair_records"], reference["pair_records"])


def test_cancelled_before_the_device_work(backend, standin):
    control = RecordingControl(cancel_at=[0])
    uploads = standin.cudahost_call_count(b"cudaMemcpyAsync")
    with pytest.raises(RuntimeError, match="^descriptor computation cancelled$"):
        backend.compute(THREE, control)
    assert control.calls == [("reset", 3), ("cancelled",)]
    assert standin.cudahost_call_count(b"cudaMemcpyAsync") == uploads


def test_cancelled_after_the_device_work_reports_nothing(backend):
    control = RecordingControl(cancel_at=[1])
    with pytest.raises(RuntimeError, match="^descriptor computation cancelled$"):
        backend.compute(THREE, control)
    assert control.calls == [("reset", 3), ("cancelled",), ("cancelled",)]
    # The backend stays usable.
    assert backend.compute(THREE, RecordingControl())["values"].shape[0] > 0


class Answer:
    def __init__(self, value):
        self.value = value

    def reset(self, total):
        pass

    def cancelled(self):
        return self.value

    def mark_completed(self):
        pass


@pytest.mark.parametrize("answer, cancelled", [
    (False, False), (None, False), (0, False), (0.0, False), (np.bool_(False), False),
    (True, True), (1, True), (2.5, True), (np.bool_(True), True), (np.int64(3), True),
    # an array of one element answers as its element, whatever its shape
    (np.array([0]), False), (np.array([[0.0]]), False), (np.array([1]), True), (np.array([[2.5]]), True),
])
def test_cancelled_answers_convert_to_bool(backend, answer, cancelled):
    if cancelled:
        with pytest.raises(RuntimeError, match="^descriptor computation cancelled$"):
            backend.compute(THREE, Answer(answer))
    else:
        backend.compute(THREE, Answer(answer))


@pytest.mark.parametrize("answer", [[1], "yes", {}, (1,), object(), np.array([1, 0])])
def test_cancelled_answer_without_truth_value_is_a_cast_error(backend, answer):
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type "):
        backend.compute(THREE, Answer(answer))


def test_empty_array_answer_follows_numpy(backend):
    """NumPy 2.2 and later give an empty array no truth value: a cast error
    here. Older NumPy reads it as false, with a DeprecationWarning."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            bool(np.array([]))
    except ValueError:
        with pytest.raises(RuntimeError, match=r"^Unable to cast Python instance of type <class 'numpy\.ndarray'>"):
            backend.compute(THREE, Answer(np.array([])))
    else:
        with pytest.warns(DeprecationWarning):
            backend.compute(THREE, Answer(np.array([])))


def test_control_errors_propagate_unchanged(backend):
    class NoMark(RecordingControl):
        mark_completed = None

    class FailingReset(RecordingControl):
        def reset(self, total):
            raise KeyError("stop")

    with pytest.raises(TypeError):  # None is not callable
        backend.compute(THREE, NoMark())
    with pytest.raises(KeyError, match="stop"):
        backend.compute(THREE, FailingReset())
    with pytest.raises(AttributeError):
        backend.compute(THREE, object())
