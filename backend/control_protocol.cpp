/*
 * Wraps the optional control object's reset, cancelled and mark_completed methods, each doing
 * nothing when control is None, and builds plain "<name>:<index>" labels. A Python error raised by
 * any control method propagates unchanged.
 */
#include "backend/control_protocol.h"

#include <stdexcept>

namespace orbelix::cuda {

void reset_control(const py::object& control, std::int64_t total) {
    if (control.is_none()) {
        return;
    }
    control.attr("reset")(py::int_(total));
}

bool control_cancelled(const py::object& control) {
    if (control.is_none()) {
        return false;
    }
    const py::object answer = control.attr("cancelled")();
    return answer.cast<bool>();
}

void throw_if_cancelled(const py::object& control) {
    if (control_cancelled(control)) {
        throw std::runtime_error("descriptor computation cancelled");
    }
}

void mark_structure_completed(const py::object& control) {
    if (control.is_none()) {
        return;
    }
    control.attr("mark_completed")();
}

py::list indexed_labels(const std::string& name, std::int64_t feature_count) {
    py::list labels;
    for (std::int64_t index = 0; index < feature_count; ++index) {
        labels.append(py::str(name + ":" + std::to_string(index)));
    }
    return labels;
}

}  // namespace orbelix::cuda
