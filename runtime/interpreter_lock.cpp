/*
 * Keeps the binding layer's two interpreter-lock hooks in process-wide atomics; Unlocked calls
 * release when constructed and, when that returned non-null state, calls restore with it when
 * destroyed.
 */
#include "runtime/interpreter_lock.h"

#include <atomic>

namespace orbelix::cuda {

namespace {

std::atomic<void* (*)()> release_hook{nullptr};
std::atomic<void (*)(void*)> restore_hook{nullptr};

}  // namespace

void set_interpreter_lock_hooks(const InterpreterLockHooks& hooks) noexcept {
    // Restore is stored before release, so a thread that loads the new release hook also loads its
    // restore.
    restore_hook.store(hooks.restore);
    release_hook.store(hooks.release);
}

Unlocked::Unlocked() noexcept {
    if (auto release = release_hook.load()) {
        state_ = release();
    }
}

Unlocked::~Unlocked() {
    if (state_ != nullptr) {
        if (auto restore = restore_hook.load()) {
            restore(state_);
        }
    }
}

}  // namespace orbelix::cuda
