// Kernel instances chosen by a configured order.
//
// The driver reserves local memory for the largest stack frame of the kernels
// a process has launched, times the threads the device can keep resident, and
// keeps it for the life of the context; a per-thread array sized for the
// largest order a family admits costs every configuration that much. Such
// kernels are templates over a bound instead, each instance holding the orders
// up to its bound, and the driver launches the smallest instance that holds
// the configured order:
//
//   launch_for_order(order, OrderBounds<8, 20>{}, [&](auto bound) {
//       constexpr int L = decltype(bound)::value;
//       ORBELIX_LAUNCH_THREADS((kernel<L>), ...);
//   });
//
// calls the launcher with std::integral_constant<int, B>, B the smallest of
// the ascending bounds not below the order, found by halving the list.
// EveryOrder<Max> gives each order 0 .. Max an instance of its own. Two
// orders (radial and angular, say) nest two calls.
//
// The drivers refuse an order outside their range with their own messages
// first; an order beyond the last bound (or negative) reaching this helper is
// a fault of the caller and raises std::logic_error, since no instance could
// hold it.
#pragma once

#include <stdexcept>
#include <type_traits>
#include <utility>

namespace orbelix::cuda {

// The bounds of a kernel's instances, ascending.
template <int... Bounds>
using OrderBounds = std::integer_sequence<int, Bounds...>;

// One instance per order 0 .. Max.
template <int Max>
using EveryOrder = std::make_integer_sequence<int, Max + 1>;

namespace detail {

template <int... Bounds>
inline constexpr int kOrderBounds[] = {Bounds...};

template <int... Bounds>
constexpr bool ascending_bounds() {
    int previous = -1;
    for (const int bound : {Bounds...}) {
        if (bound <= previous) {
            return false;
        }
        previous = bound;
    }
    return true;
}

template <int Low, int High, int... Bounds, typename Launch>
void launch_in_bounds(int order, Launch& launch) {
    if constexpr (Low == High) {
        launch(std::integral_constant<int, kOrderBounds<Bounds...>[Low]>{});
    } else {
        constexpr int middle = (Low + High) / 2;
        if (order <= kOrderBounds<Bounds...>[middle]) {
            launch_in_bounds<Low, middle, Bounds...>(order, launch);
        } else {
            launch_in_bounds<middle + 1, High, Bounds...>(order, launch);
        }
    }
}

}  // namespace detail

template <int... Bounds, typename Launch>
void launch_for_order(int order, std::integer_sequence<int, Bounds...>, Launch&& launch) {
    static_assert(sizeof...(Bounds) > 0, "a kernel needs at least one instance");
    static_assert(detail::ascending_bounds<Bounds...>(), "the bounds must be non-negative and ascending");
    constexpr int last = detail::kOrderBounds<Bounds...>[sizeof...(Bounds) - 1];
    if (order < 0 || order > last) {
        throw std::logic_error("no CUDA kernel instance holds the requested order");
    }
    detail::launch_in_bounds<0, static_cast<int>(sizeof...(Bounds)) - 1, Bounds...>(order, launch);
}

}  // namespace orbelix::cuda
