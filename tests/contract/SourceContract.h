#pragma once

// What every board source must do, written once and run over each source: the
// virtual board, USB/IP to brenvo-board, libusb through umockdev. A source
// takes part through a fixture that plugs boards, watches their LEDs and can
// take them away.

#include "BoardFirmware.h"
#include "UsbLibrary.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>

namespace brenvo::contract {

class SourceFixture {
public:
    virtual ~SourceFixture() = default;

    // Plugs `boards` boards (1 to 3) and returns a library over this source
    // alone. Called once per case.
    virtual std::unique_ptr<UsbLibrary> start(int boards) = 0;

    // Whether board `index` shows these LEDs, waiting a little for a source
    // that reports them a moment after the write returned.
    virtual bool showsLeds(int index, board::Leds expected) = 0;

    // Takes every board away while it is connected (unplugged, server gone).
    // Only sources instantiated for RemovableSourceContract are asked to.
    virtual void unplug() = 0;

    // Checks that the source let go of everything it held for the boards once
    // the library has no pipe open (claims released, imports given back, ...).
    virtual void expectNothingHeld() {}
};

struct SourceUnderTest {
    const char* name;
    // A fixture, or null with the reason in `problem` when this source cannot
    // be driven here.
    std::function<std::unique_ptr<SourceFixture>(std::string& problem)> make;
};

// Names the source in the test's description.
inline void PrintTo(const SourceUnderTest& source, std::ostream* out)
{
    *out << source.name;
}

// The cases of SourceContract.cpp, instantiated once per source by the file
// that knows the source.
class SourceContract : public testing::TestWithParam<SourceUnderTest> {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the source with `boards` boards; the library is kept for the case.
    UsbLibrary& start(int boards);
    SourceFixture& fixture() { return *fixture_; }

private:
    std::unique_ptr<SourceFixture> fixture_;
    std::unique_ptr<UsbLibrary> library_;
};

// The cases for sources whose boards can go away while connected.
class RemovableSourceContract : public SourceContract {};

// Whether a test that cannot drive its source must fail instead of skipping:
// under CI (CI=true), so no source goes untested there unnoticed.
bool sourceRequired();

}  // namespace brenvo::contract
