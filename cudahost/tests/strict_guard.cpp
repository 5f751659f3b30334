// The stand-in's tests run under every strict rule: the program fails when
// it starts or ends without them (tests that turn a rule off reset after).
#include <cudahost/hooks.h>
#include <gtest/gtest.h>

namespace {

class StrictRules : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_EQ(cudahost_strict(), 1) << "the stand-in's tests started without every strict rule in force (is "
                                           "CUDAHOST_STRICT=0 set?): they run strict";
    }
    void TearDown() override {
        EXPECT_EQ(cudahost_strict(), 1) << "a test left a strict rule of the stand-in off";
    }
};

const auto* const g_strict_rules = ::testing::AddGlobalTestEnvironment(new StrictRules);

}  // namespace
