"""The cuda device build on a machine without a GPU (run by CI against that
build; skipped for the host build, whose stand-in library sits next to the
module)."""

import os

import pytest


def _is_cuda_build(module):
    return not os.path.exists(os.path.join(os.path.dirname(module.__file__), "libcudahost.so"))


@pytest.mark.skipif(os.path.exists("/dev/nvidia0"), reason="a GPU is present")
def test_cuda_build_without_a_gpu(module):
    if not _is_cuda_build(module):
        pytest.skip("needs the cuda device build")
    with pytest.raises(module.CudaUnavailable) as raised:
        module.CudaBackend("NeighborList", {})
    assert str(raised.value) == "CUDA device is unavailable"
    with pytest.raises(ImportError) as raised:
        module.create_backend("NeighborList", {})
    assert type(raised.value) is ImportError
    assert str(raised.value) == "CUDA device is unavailable"
    # Names refused before the device is touched fail the same way anywhere.
    with pytest.raises(ValueError, match="^CUDA backend does not support this descriptor$"):
        module.CudaBackend("Unknown", {})
