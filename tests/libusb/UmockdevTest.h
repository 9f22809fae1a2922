#pragma once

#include "UsbTestbed.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace brenvo::test {

// Base of every test that needs emulated USB: sets up a testbed, or says why
// it cannot and skips. Under CI (CI=true) such a skip is a failure, so the
// libusb path can never go untested there unnoticed.
class UmockdevTest : public testing::Test {
protected:
    void SetUp() override
    {
        std::string reason;
        try {
            testbed_ = std::make_unique<UsbTestbed>();
            reason = testbed_->emulationProblem();
        } catch (const std::exception& error) {
            reason = error.what();
        }
        if (!reason.empty()) {
            const char* ci = std::getenv("CI");
            if (ci != nullptr && std::strcmp(ci, "true") == 0)
                FAIL() << "umockdev cannot run here, and under CI that is a failure: " << reason;
            GTEST_SKIP() << "umockdev cannot run here: " << reason;
        }
    }

    UsbTestbed& testbed() { return *testbed_; }

private:
    std::unique_ptr<UsbTestbed> testbed_;
};

}  // namespace brenvo::test
