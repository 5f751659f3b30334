// Progress and cancellation of the host calculators: the record a caller
// passes to follow a long calculation and to stop it, and the exception a
// stopped calculation ends with.
#pragma once

#include <atomic>
#include <cstdint>
#include <stdexcept>

namespace orbelix {

// "descriptor computation cancelled": a calculation stopped because its
// control record asked for it. Its results are incomplete.
class CancelledError : public std::runtime_error {
public:
    CancelledError() : std::runtime_error("descriptor computation cancelled") {}
};

// Owned by the caller and reusable: each reset starts a new calculation. A
// calculator resets it with its structure count, polls cancelled() at its
// check points and calls mark_completed() once per finished structure.
// cancel() may be called from any thread while a calculation runs; reset()
// must not run concurrently with one.
class ComputeControl {
public:
    // Clears the request and the count and announces `total` structures;
    // a negative total is refused with std::invalid_argument "control total
    // must be non-negative" and changes nothing.
    void reset(std::int64_t total) {
        if (total < 0) {
            throw std::invalid_argument("control total must be non-negative");
        }
        cancelled_.store(false, std::memory_order_relaxed);
        completed_.store(0);
        total_ = total;
    }

    void cancel() { cancelled_.store(true, std::memory_order_relaxed); }
    bool cancelled() const { return cancelled_.load(std::memory_order_relaxed); }
    std::int64_t completed() const { return completed_.load(); }
    std::int64_t total() const { return total_; }
    void mark_completed() { completed_.fetch_add(1); }

private:
    // Defined before the first reset: not cancelled, nothing announced.
    std::atomic<bool> cancelled_{false};
    std::atomic<std::int64_t> completed_{0};
    std::int64_t total_ = 0;
};

namespace host {

// The handle every host calculator takes: a non-owning pointer that may be
// null (no progress, no cancellation). Calculators only poll and tick it.
using ControlHandle = ComputeControl*;

inline bool cancel_requested(ControlHandle control) {
    return control != nullptr && control->cancelled();
}

// Throws CancelledError when the control asks to stop.
inline void throw_if_cancelled(ControlHandle control) {
    if (cancel_requested(control)) {
        throw CancelledError();
    }
}

inline void reset_control(ControlHandle control, std::int64_t total) {
    if (control != nullptr) {
        control->reset(total);
    }
}

inline void mark_completed(ControlHandle control) {
    if (control != nullptr) {
        control->mark_completed();
    }
}

}  // namespace host
}  // namespace orbelix
