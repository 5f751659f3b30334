// How device code gives up the caller's interpreter lock around a wait
// without knowing about Python: the binding layer installs two hooks, and
// Unlocked releases the lock for its scope (when the calling thread holds
// it) and takes it back on every exit.
#pragma once

namespace orbelix::cuda {

struct InterpreterLockHooks {
    void* (*release)() = nullptr;       // returns what restore needs; null when nothing was released
    void (*restore)(void*) = nullptr;
};

// Installs the hooks (idempotent); without hooks Unlocked does nothing.
void set_interpreter_lock_hooks(const InterpreterLockHooks& hooks) noexcept;

class Unlocked {
public:
    Unlocked() noexcept;
    ~Unlocked();
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

private:
    void* state_ = nullptr;
};

}  // namespace orbelix::cuda
