"""The cuda device build on a machine without a GPU (run by CI against that
build; skipped for the host build, whose stand-in library sits next to the
module)."""

import os

import pytest

from conftest import check_device_unavailable


def _is_cuda_build(module):
    return not os.path.exists(os.path.join(os.path.dirname(module.__file__), "libcudahost.so"))


@pytest.mark.skipif(os.path.exists("/dev/nvidia0"), reason="a GPU is present")
def test_cuda_build_without_a_gpu(module):
    if not _is_cuda_build(module):
        pytest.skip("needs the cuda device build")
    check_device_unavailable(module)
