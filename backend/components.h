// The long-lived component a backend needs besides its device records: the
// bispectrum table cache of "SO4", "SNAP" and "LBispectrum", or the device
// model of "NEP", "VELK4" or "VELK4C".
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace orbelix::cuda {

namespace py = pybind11;

class Backend;

// Device models, defined with their families.
class CudaNepModel;
struct Velk4ModelHolder;
struct Velk4cModel;

// Owning slot of a component. Whoever fills it hands over the destroy
// operation with the object, so the slot needs no complete type; reset()
// nulls the slot before it destroys the object.
template <typename T>
class ComponentSlot {
public:
    using Destroy = void (*)(T*) noexcept;

    ComponentSlot() = default;
    ~ComponentSlot() { reset(); }
    ComponentSlot(const ComponentSlot&) = delete;
    ComponentSlot& operator=(const ComponentSlot&) = delete;

    void set(T* object, Destroy destroy) noexcept {
        reset();
        object_ = object;
        destroy_ = destroy;
    }
    void reset() noexcept {
        T* object = object_;
        Destroy destroy = destroy_;
        object_ = nullptr;
        destroy_ = nullptr;
        if (object != nullptr && destroy != nullptr) {
            destroy(object);
        }
    }
    T* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }

private:
    T* object_ = nullptr;
    Destroy destroy_ = nullptr;
};

// Fills the backend's component slot that its name needs (at most one); for
// "NEP" also its feature count. Last step of the backend constructor, with
// the interpreter lock held and the execution context created.
void create_backend_component(Backend& backend);

// The error of a family whose device code this build does not have yet.
[[noreturn]] void throw_unavailable_in_build(const std::string& name);

}  // namespace orbelix::cuda
