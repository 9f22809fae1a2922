#pragma once

#include "UsbTestbed.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace brenvo::test {

// Base of every test that needs emulated USB: sets up a testbed, or says why
// it cannot and skips (fails under CI).
class UmockdevTest : public testing::Test {
protected:
    void SetUp() override
    {
        std::string problem;
        testbed_ = makeTestbed(problem);
        if (testbed_)
            return;
        if (emulationRequired())
            FAIL() << "umockdev cannot run here, and under CI that is a failure: " << problem;
        GTEST_SKIP() << "umockdev cannot run here: " << problem;
    }

    UsbTestbed& testbed() { return *testbed_; }

private:
    std::unique_ptr<UsbTestbed> testbed_;
};

}  // namespace brenvo::test
