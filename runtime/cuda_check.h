// The CUDA status check and the two CUDA exception types of the backend.
#pragma once

#include <stdexcept>
#include <string>

namespace orbelix::cuda {

// No usable CUDA device or driver (ImportError in Python).
class CudaUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Device memory exhausted, or a size the device indices cannot hold
// (MemoryError in Python).
class CudaOutOfMemory : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Returns when status is 0; otherwise throws the exception the status maps to,
// with the message "<phrase>: <CUDA error string>". The failed status is also
// cleared from the calling thread's last-error state, so that the next launch
// check does not report it again.
void check_cuda(int status, const char* phrase);

// Clears the calling thread's last CUDA error; used by release paths that
// ignore statuses.
void clear_cuda_error() noexcept;

}  // namespace orbelix::cuda
