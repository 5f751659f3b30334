// The progress and cancellation record of the host calculators.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "host/compute_control.h"

using orbelix::CancelledError;
using orbelix::ComputeControl;

TEST(ComputeControl, StartsDefinedAndResetsToAFreshCalculation) {
    ComputeControl control;  // before any reset
    EXPECT_FALSE(control.cancelled());
    EXPECT_EQ(control.completed(), 0);
    EXPECT_EQ(control.total(), 0);

    // A zero total is accepted; only a negative total is refused below.
    control.reset(0);
    EXPECT_EQ(control.total(), 0);
    control.reset(3);
    control.mark_completed();
    // Cancelling keeps the count, so completed still reads 1 after cancel.
    control.cancel();
    EXPECT_TRUE(control.cancelled());
    EXPECT_EQ(control.completed(), 1);

    try {
        control.reset(-1);
        FAIL() << "negative total accepted";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "control total must be non-negative");
    }
    // A refused reset changes nothing.
    EXPECT_TRUE(control.cancelled());
    EXPECT_EQ(control.completed(), 1);
    EXPECT_EQ(control.total(), 3);

    // A valid reset clears both the cancel flag and the count, so one control can serve the next
    // calculation.
    control.reset(5);
    EXPECT_FALSE(control.cancelled());
    EXPECT_EQ(control.completed(), 0);
    EXPECT_EQ(control.total(), 5);
}

TEST(ComputeControl, CountsFromSeveralThreadsAndCancelsFromAnother) {
    ComputeControl control;
    // 8000 is eight counting threads times 1000 marks each.
    control.reset(8000);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&control] {
            for (int k = 0; k < 1000; ++k) {
                control.mark_completed();
            }
        });
    }
    // A ninth thread cancels while the others count; the final count of exactly 8000 shows that no
    // concurrent mark is lost.
    threads.emplace_back([&control] { control.cancel(); });
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(control.completed(), 8000);
    EXPECT_TRUE(control.cancelled());
}

TEST(CancelledError, IsARuntimeErrorWithTheFixedMessage) {
    // Checked at compile time, so a different base class fails the build.
    static_assert(std::is_base_of_v<std::runtime_error, CancelledError>);
    const CancelledError error;
    EXPECT_EQ(std::string(error.what()), "descriptor computation cancelled");
    // With a null control there is nothing to check, so the call returns without throwing.
    EXPECT_NO_THROW(orbelix::host::throw_if_cancelled(nullptr));
}
