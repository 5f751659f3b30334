// The choice of a kernel instance by order against a scan of the bounds:
// the smallest bound not below the order, and no instance outside them.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "descriptors/order_dispatch/order_dispatch.h"

namespace orbelix::cuda {
namespace {

// The bound launch_for_order picks for `order`, or -1 when it refuses it.
template <typename Bounds>
int chosen_bound(int order, Bounds bounds) {
    int chosen = -2;
    try {
        launch_for_order(order, bounds, [&](auto bound) { chosen = decltype(bound)::value; });
    } catch (const std::logic_error&) {
        return -1;
    }
    return chosen;
}

int scanned_bound(int order, const std::vector<int>& bounds) {
    if (order < 0) {
        return -1;
    }
    for (const int bound : bounds) {
        if (order <= bound) {
            return bound;
        }
    }
    return -1;
}

TEST(OrderDispatch, PicksTheSmallestBoundThatHoldsTheOrder) {
    for (int order = -2; order <= 12; ++order) {
        EXPECT_EQ(chosen_bound(order, OrderBounds<10>{}), scanned_bound(order, {10})) << order;
        EXPECT_EQ(chosen_bound(order, OrderBounds<4, 10>{}), scanned_bound(order, {4, 10})) << order;
        EXPECT_EQ(chosen_bound(order, OrderBounds<0, 4, 6, 10>{}), scanned_bound(order, {0, 4, 6, 10})) << order;
        EXPECT_EQ(chosen_bound(order, OrderBounds<1, 2, 3, 5, 8>{}), scanned_bound(order, {1, 2, 3, 5, 8})) << order;
    }
    for (int order = -1; order <= 33; ++order) {
        EXPECT_EQ(chosen_bound(order, EveryOrder<31>{}), order <= 31 ? order : -1) << order;
    }
}

TEST(OrderDispatch, LaunchesExactlyOnceAndNothingWhenRefused) {
    int launches = 0;
    launch_for_order(5, OrderBounds<4, 8, 20>{}, [&](auto) { ++launches; });
    EXPECT_EQ(launches, 1);
    EXPECT_THROW(launch_for_order(21, OrderBounds<4, 8, 20>{}, [&](auto) { ++launches; }), std::logic_error);
    EXPECT_EQ(launches, 1);
}

}  // namespace
}  // namespace orbelix::cuda
