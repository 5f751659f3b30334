// The checks that keep the EAD kernel inside its per-thread tables and its
// rows finite.
#include <cstdint>
#include <stdexcept>

#include "descriptors/ead/ead.h"
#include "math/checked.h"
#include "math/finite_bounds.h"
#include "math/scalar.h"

namespace orbelix::cuda {

namespace {

std::uint64_t output_product(std::uint64_t a, std::uint64_t b) {
    return checked_product<std::uint64_t>(a, b, "requested CUDA output buffer is too large");
}

// Whether every term the kernel forms stays finite: the cutoff, each
// Gaussian exp(-eta (r - Rs)^2) for r in [0, Rc] (a negative eta makes it
// grow with the distance), and the scale l! / Rc^(2l) of every order.
bool finite_terms(const EadParams& params) {
    if (!is_finite_number(params.Rc)) {
        return true;  // the graph builder refuses it
    }
    for (const double eta : params.eta) {
        for (const double centre : params.Rs) {
            if (!finite_gaussian(eta, centre, params.Rc)) {
                return false;
            }
        }
    }
    double scale_factorial = 1.0;
    double rc_power = 1.0;
    for (int l = 1; l <= params.L; ++l) {
        scale_factorial *= l;
        rc_power *= params.Rc * params.Rc;
        if (!(rc_power > 0.0) || !is_finite_number(scale_factorial / rc_power)) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::int64_t ead_feature_count(std::int32_t L, std::size_t eta_count, std::size_t rs_count) {
    return static_cast<std::int64_t>(
        output_product(output_product(static_cast<std::uint64_t>(L + 1), eta_count), rs_count));
}

void EadParams::check() const {
    if (L < 0 || L > kEadMaxOrder || Rc <= 0.0 || eta.empty() || Rs.empty() || !finite_terms(*this)) {
        throw std::invalid_argument("invalid CUDA EAD parameters");
    }
    require_int32_size(table_length(eta));
    require_int32_size(table_length(Rs));
    require_feature_columns(ead_feature_count(L, eta.size(), Rs.size()), "EAD");
}

void EadParams::check_feature_count(std::int64_t configured) const {
    if (configured != 0 && configured != ead_feature_count(L, eta.size(), Rs.size())) {
        throw std::invalid_argument("CUDA EAD feature count mismatch");
    }
}

}  // namespace orbelix::cuda
