// Host checks that a parameter value keeps a term of a kernel finite over
// the whole range the kernel evaluates it on, so that a value that would
// give inf or NaN is refused before any device work. Each check evaluates
// the term the way the kernel does, at the points where it is largest.
#pragma once

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <vector>

namespace orbelix::cuda {

// True when no value is NaN or infinite: the check of every payload array
// whose entries enter a kernel's arithmetic.
template <typename T>
inline bool all_finite(const std::vector<T>& values) {
    return std::all_of(values.begin(), values.end(), [](T value) { return std::isfinite(value); });
}

// all_finite of every row.
template <typename T>
inline bool all_finite(const std::vector<std::vector<T>>& rows) {
    return std::all_of(rows.begin(), rows.end(), [](const std::vector<T>& row) { return all_finite(row); });
}

// Largest argument of exp() whose value is a finite double.
constexpr double kLargestExpArgument = 709.782712893384;

// True when exp(e) is a finite number: e is not NaN and at most the largest
// argument (-inf gives 0 and counts as finite).
inline bool finite_exponential(double e) {
    return !std::isnan(e) && e <= kLargestExpArgument;
}

// The largest value of -eta (r - centre)^2 over r in [0, reach], formed as
// the kernels form it; NaN when eta or centre is not finite or a product is
// undefined (0 times an infinite square). The quadratic is extreme at the
// ends of the range or at the centre.
inline double gaussian_exponent_peak(double eta, double centre, double reach) {
    if (!std::isfinite(eta) || !std::isfinite(centre)) {
        return NAN;
    }
    double peak = -INFINITY;
    for (const double r : {0.0, reach, std::min(std::max(centre, 0.0), reach)}) {
        const double shifted = r - centre;
        const double e = -eta * (shifted * shifted);
        if (std::isnan(e)) {
            return NAN;
        }
        peak = std::max(peak, e);
    }
    return peak;
}

// True when exp(-eta (r - centre)^2) is finite for every r in [0, reach].
inline bool finite_gaussian(double eta, double centre, double reach) {
    return finite_exponential(gaussian_exponent_peak(eta, centre, reach));
}

}  // namespace orbelix::cuda
