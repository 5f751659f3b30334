"""The ctypes declarations of the CPU stand-in's hooks, shared by the tests
and the fuzz worker."""

import ctypes


def declare_hooks(lib):
    """Declares the result and argument types of the stand-in's hooks."""
    if hasattr(lib, "cudahost_live_allocation_count"):
        lib.cudahost_live_allocation_count.restype = ctypes.c_size_t
        lib.cudahost_live_allocation_bytes.restype = ctypes.c_size_t
        lib.cudahost_live_stream_count.restype = ctypes.c_int
        lib.cudahost_call_count.restype = ctypes.c_longlong
        lib.cudahost_call_count.argtypes = [ctypes.c_char_p]
        lib.cudahost_fail_call.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_int]
        lib.cudahost_set_memory_limit.argtypes = [ctypes.c_size_t]
        lib.cudahost_launch_log_size.restype = ctypes.c_size_t
        lib.cudahost_set_shuffle.argtypes = [ctypes.c_int, ctypes.c_ulonglong]
    if hasattr(lib, "cudahost_set_host_root"):  # older builds lack it (compare_modules.py runs them)
        lib.cudahost_set_host_root.argtypes = [ctypes.c_char_p]
    return lib
