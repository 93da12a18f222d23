#pragma once
// A test fixture whose tests run against an X server of their own, so windows, window managers
// and screen contents of tests running in parallel never meet. Skips when Xvfb cannot start.

#include <gtest/gtest.h>

#include <optional>

#include "support/PrivateXServer.h"

namespace cvl::test {

class OwnXDisplay : public ::testing::Test {
protected:
    void SetUp() override {
        if (!server_.ok()) GTEST_SKIP() << "Xvfb could not start";
        display_.emplace(server_.display());
    }
    void TearDown() override { display_.reset(); }

    PrivateXServer server_;
    std::optional<ScopedDisplay> display_;
};

template <class Param>
class OwnXDisplayWithParam : public OwnXDisplay, public ::testing::WithParamInterface<Param> {};

}  // namespace cvl::test
