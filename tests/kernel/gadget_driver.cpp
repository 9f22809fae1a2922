// gadget_driver: the kernel lane's cases around brenvo-gadget. Each case gets
// a fresh brenvo-gadget on dummy_hcd (full speed), which the guest's kernel
// enumerates as a real USB device; the `gadget-` cases reach it through the
// library's `usb` source (libusb), the `usbipd-` cases through the kernel's own
// USB/IP server (usbipd and `usbip bind`, usbip-host) and the library's
// `usbip://127.0.0.1` source, the `export-` cases through brenvo-board
// exporting it (`--export usb`), to the library's `usbip://` source and to
// the guest's own `usbip attach` (vhci-hcd). `gadget_driver NAME...` prints one line per case:
// "LANE-RESULT NAME PASS|FAIL key=value ... [why=...]"; `--list` names them.

#include "GuestSupport.h"

#include "BoardDescriptors.h"
#include "BoardProtocol.h"
#include "GadgetFs.h"
#include "LastError.h"
#include "LibraryLog.h"
#include "TestPki.h"
#include "UsbLibrary.h"
#include "UsbipClient.h"
#include "sources/usbip/UsbipSource.h"

#include <libusb.h>
#include <sys/mount.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <thread>

namespace brenvo::lane {
namespace {

namespace fs = std::filesystem;
constexpr std::uint16_t kUsbipPort = 3240;
constexpr std::uint16_t kStunnelPort = 3241;   // stunnel's TLS in front of usbipd
constexpr const char* kSerial = "LANE-GADGET-7";

std::string sysfsText(const std::string& busId, const std::string& attribute)
{
    std::ifstream in("/sys/bus/usb/devices/" + busId + "/" + attribute);
    std::string text;
    std::getline(in, text);
    return text;
}

// How often the kernel has reset the device `busId` since boot, by its log
// ("usbip-host 17-1: reset full-speed USB device number 2 using dummy_hcd").
int resetsOf(const std::string& busId)
{
    const auto log = runProgram({"dmesg"});
    const std::string mark = " " + busId + ": reset ";
    int count = 0;
    for (auto at = log.output.find(mark); at != std::string::npos; at = log.output.find(mark, at + 1))
        ++count;
    return count;
}

bool gadgetfsMounted()
{
    return brenvo::gadget::gadgetfsMountPoint(brenvo::gadget::readText("/proc/self/mounts")).has_value();
}

// What a case is given: the gadget, enumerated by the guest's kernel; with
// `exported`, also usbipd serving it after `usbip bind`.
struct Lane {
    ChildProgram gadget;
    std::string udc;     // the controller it bound to
    std::string busId;   // the device on dummy_hcd's host side
    ChildProgram usbipd;
    bool bound = false;
    std::unique_ptr<test::TestPki> pki;
    ChildProgram stunnel;
    ChildProgram exporter;        // brenvo-board --export usb
    std::uint16_t exportPort = 0;
    std::unique_ptr<UsbLibrary> library_;

    UsbLibrary& library()
    {
        if (!library_)
            library_ = UsbLibrary::fromEnvironment();
        return *library_;
    }

    bool startGadget(bool mute, Outcome& outcome)
    {
        std::vector<std::string> argv{"brenvo-gadget", "--serial", kSerial};
        if (mute)
            argv.push_back("--mute-replies");
        if (!outcome.check(gadget.spawn(argv), "cannot start brenvo-gadget"))
            return false;
        const auto deadline = Clock::now() + milliseconds(10000);
        std::string line;
        while (gadget.readLine(line, deadline)) {
            const std::string prefix = "bound to UDC ";
            if (line.rfind(prefix, 0) == 0) {
                udc = line.substr(prefix.size());
                break;
            }
            outcome.measured("gadget_said", line);
        }
        if (!outcome.check(!udc.empty(), "brenvo-gadget did not bind to a controller"))
            return false;
        if (!outcome.check(waitForBoardCount(1, kEnumerationWait), "the kernel did not enumerate the gadget"))
            return false;
        busId = attachedBoards().front();
        outcome.measured("udc", udc);
        outcome.measured("bus_id", busId);
        return true;
    }

    // usbipd in the foreground (the same server as `usbipd -D`, easier to stop),
    // then the gadget bound to usbip-host.
    bool exportGadget(Outcome& outcome)
    {
        if (!outcome.check(usbipd.spawn({"usbipd", "--ipv4", "--tcp-port", std::to_string(kUsbipPort)}),
                           "cannot start usbipd"))
            return false;
        const auto deadline = Clock::now() + milliseconds(10000);
        while (!brenvo::usbip::listDevices("127.0.0.1", kUsbipPort).ok) {
            if (!outcome.check(Clock::now() < deadline, "usbipd did not start listening"))
                return false;
            std::this_thread::sleep_for(milliseconds(20));
        }
        const auto bind = runProgram({"usbip", "bind", "-b", busId});
        if (!outcome.check(bind.status == 0, "usbip bind -b " + busId + " failed: " + bind.output))
            return false;
        bound = true;
        outcome.measured("configuration_after_bind", "'" + sysfsText(busId, "bConfigurationValue") + "'");
        const auto list = brenvo::usbip::listDevices("127.0.0.1", kUsbipPort);
        return outcome.check(list.ok && list.devices.size() == 1 && list.devices[0].busId == busId,
                             "usbipd does not list " + busId);
    }

    // stunnel in front of usbipd, as people give usbipd TLS; the library
    // then reaches the board through usbips:// with the CA made for the case.
    bool secureExport(Outcome& outcome)
    {
        pki = std::make_unique<test::TestPki>();
        const auto identity = pki->server();
        if (!startStunnel(stunnel, pki->directory(),
                          "[usbip]\naccept = 127.0.0.1:" + std::to_string(kStunnelPort) +
                              "\nconnect = 127.0.0.1:" + std::to_string(kUsbipPort) + "\ncert = " + identity.cert +
                              "\nkey = " + identity.key + "\n",
                          outcome))
            return false;
        const auto entry = "usbips://127.0.0.1:" + std::to_string(kStunnelPort) + "?ca=" + pki->caFile();
        setenv("BRENVO_BOARDS", entry.c_str(), 1);
        return true;
    }

    // brenvo-board exporting the gadget, which it lists under the gadget's
    // own bus id; the library's usbip:// source then reaches it there.
    bool exportWithBoard(Outcome& outcome, const std::vector<std::string>& more = {})
    {
        std::vector<std::string> argv{"brenvo-board", "--export", "usb", "--port", "0"};
        argv.insert(argv.end(), more.begin(), more.end());
        if (!outcome.check(exporter.spawn(argv), "cannot start brenvo-board --export usb"))
            return false;
        const auto deadline = Clock::now() + milliseconds(10000);
        std::string line;
        const std::string prefix = "listening on 127.0.0.1:";
        while (exportPort == 0 && exporter.readLine(line, deadline))
            if (line.rfind(prefix, 0) == 0)
                exportPort = static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size())));
        if (!outcome.check(exportPort != 0, "brenvo-board did not say where it listens"))
            return false;
        if (!outcome.check(exporter.waitForLine("board " + busId + ": 04d8:0011 exported", kLogWait),
                           "brenvo-board did not export " + busId))
            return false;
        const auto entry = "usbip://127.0.0.1:" + std::to_string(exportPort);
        setenv("BRENVO_BOARDS", entry.c_str(), 1);
        return true;
    }

    // The kernel's server withdrawn: the export ended, usbipd stopped.
    void stopServer()
    {
        if (bound)
            runProgram({"usbip", "unbind", "-b", busId});
        bound = false;
        usbipd.stop(SIGTERM, milliseconds(5000));
    }

    // Stops the gadget as a user would; true if it removed all it made.
    bool stopGadget(Outcome& outcome)
    {
        const auto status = gadget.stop(SIGTERM, milliseconds(5000));
        outcome.check(status == 0, "brenvo-gadget did not stop cleanly on SIGTERM: status " +
                                       std::to_string(status));
        outcome.check(!gadgetfsMounted(), "brenvo-gadget left gadgetfs mounted");
        outcome.check(!fs::exists("/dev/gadget"), "brenvo-gadget left /dev/gadget behind");
        return status == 0;
    }
};

// ---- cases over either source ----

void count(Lane& lane, Outcome& outcome)
{
    checkCount(lane.library(), 1, outcome);
}

// What "Get Summary" does: the count, then a probe handle for each instance.
void summary(Lane& lane, Outcome& outcome)
{
    auto& library = lane.library();
    const auto n = library.deviceCount(kSelector);
    outcome.check(n == 1, "counted " + std::to_string(n) + " boards");
    std::string instances;
    for (std::uint32_t i = 0; i < 127; ++i) {
        const auto probe = library.open(i, kSelector, nullptr, brenvo::kDirectionIn, 0);
        if (probe == INVALID_HANDLE_VALUE)
            continue;
        instances += (instances.empty() ? "" : ",") + std::to_string(i);
        library.close(probe);
    }
    outcome.measured("instances", instances.empty() ? "none" : instances);
    outcome.check(instances == "0", "probe handles for instances " + instances);
}

void ledStates(Lane& lane, Outcome& outcome)
{
    auto& library = lane.library();
    library.deviceCount(kSelector);
    for (const auto state : {board::LedState::Red, board::LedState::Green, board::LedState::Off}) {
        const auto index = static_cast<int>(state);
        const auto error = writeLed(library, 0, state);
        outcome.check(error == brenvo::ERROR_SUCCESS, std::string("LED write ") + kLedLines[index] +
                                                          " failed, error " + std::to_string(error));
        outcome.check(lane.gadget.waitForLine("board " + lane.udc + ": " + kLedLines[index], kLogWait),
                      std::string("the gadget did not log ") + kLedLines[index]);
    }
    outcome.measured("states", "red,green,off");
}

void addition(Lane& lane, Outcome& outcome)
{
    struct Sum {
        std::uint8_t a, b;
    };
    auto& library = lane.library();
    library.deviceCount(kSelector);
    std::string sums;
    double slowest = 0;
    for (const Sum s : {Sum{2, 3}, Sum{200, 100}, Sum{255, 255}, Sum{0, 0}, Sum{128, 128}}) {
        const auto e = exchange(library, 0, s.a, s.b);
        const auto expected = board::additionAnswer(s.a, s.b);
        const auto line = std::to_string(s.a) + "+" + std::to_string(s.b) + "=" + text(e);
        sums += (sums.empty() ? "" : ",") + line;
        outcome.check(e.ok && e.sum == expected, line + ", expected " + std::to_string(expected));
        outcome.check(lane.gadget.waitForLine("board " + lane.udc + ": " + std::to_string(s.a) + " + " +
                                                  std::to_string(s.b) + " = " + std::to_string(expected),
                                              kLogWait),
                      "the gadget did not log " + line);
        slowest = std::max(slowest, e.ms);
    }
    outcome.measured("sums", sums);
    outcome.measured("slowest_ms", slowest);
}

// A mute gadget: each read ends with 121 after its time-out, and the board
// still takes writes afterwards.
void muteTimeout(Lane& lane, Outcome& outcome)
{
    checkMuteTimeouts(lane.library(), outcome);
}

// A read that times out is unlinked, and the kernel's answer to the unlink
// leaves nothing behind: the next addition on the same pipes gets its own
// answer, not a stale read's.
void timeoutUnlinked(Lane& lane, Outcome& outcome)
{
    auto& library = lane.library();
    library.deviceCount(kSelector);
    HeldPipes pipes(library);
    if (!outcome.check(pipes.open(), "pipes did not open, error " + std::to_string(GetLastError())))
        return;
    std::string answers;
    for (const std::uint8_t a : {std::uint8_t{7}, std::uint8_t{40}}) {
        const auto start = Clock::now();
        std::uint8_t byte = 0;
        const auto error = pipes.readByte(kTimeoutMs, byte);   // nothing was asked
        const auto ms = millisecondsSince(start);
        outcome.measured("empty_read_" + std::to_string(a) + "_ms", ms);
        outcome.check(error == brenvo::ERROR_SEM_TIMEOUT, "a read with nothing to answer gave " + std::to_string(error));
        outcome.check(ms >= kTimeoutMs && ms < kTimeoutMs + 1500, "the read's time-out was not kept");
        outcome.check(pipes.writeAddition(a, 1) == brenvo::ERROR_SUCCESS, "write after the time-out failed");
        byte = 0;
        const auto readError = pipes.readByte(kTimeoutMs, byte);
        answers += (answers.empty() ? "" : ",") + (readError == 0 ? std::to_string(byte) : "error" + std::to_string(readError));
        outcome.check(readError == brenvo::ERROR_SUCCESS && byte == board::additionAnswer(a, 1),
                      "the addition after an unlinked read was not answered right");
    }
    outcome.measured("answers_after_unlink", answers);
}

// Something ends the board during a 5 s read: the read fails with 1167 promptly.
void endedMidRead(Lane& lane, Outcome& outcome, const std::function<void()>& end)
{
    checkEndedMidRead(lane.library(), outcome, end);
}

// ---- the gadget through the usb source ----

// What brenvo-board hands a USB/IP client for GET_DESCRIPTOR: device, then
// the whole configuration.
board::Descriptor exportedDescriptors(std::uint16_t port, Outcome& outcome)
{
    using brenvo::usbip::ImportedDevice;
    auto error = ImportedDevice::ImportError::None;
    std::string message;
    const auto device = ImportedDevice::import("127.0.0.1", port, "1-1", error, message);
    if (!outcome.check(device != nullptr, "cannot import brenvo-board's board: " + message))
        return {};
    board::Descriptor all;
    for (const auto type : {board::kDescriptorDevice, board::kDescriptorConfiguration}) {
        std::uint8_t buffer[256] = {};
        std::uint32_t actual = 0;
        const brenvo::usbip::SetupPacket setup{board::kRequestTypeDeviceToHost, board::kRequestGetDescriptor,
                                               static_cast<std::uint16_t>(type << 8), 0, sizeof buffer};
        outcome.check(device->control(setup, buffer, actual, milliseconds(kTimeoutMs)) ==
                          brenvo::usbip::TransferResult::Ok,
                      "GET_DESCRIPTOR from brenvo-board failed");
        all.insert(all.end(), buffer, buffer + actual);
    }
    return all;
}

// What the kernel read from the gadget is the board's one descriptor set: the
// one brenvo-board exports (asked for here over USB/IP) and the emulated board
// of the libusb tests presents (board::deviceDescriptor() and
// configurationDescriptor(), as EmulatedBoard::descriptors() serves them).
void descriptors(Lane& lane, Outcome& outcome)
{
    const auto raw = brenvo::gadget::readText("/sys/bus/usb/devices/" + lane.busId + "/descriptors");
    const board::Descriptor gadget(raw.begin(), raw.end());
    board::Descriptor expected = board::deviceDescriptor();
    const auto configuration = board::configurationDescriptor();
    expected.insert(expected.end(), configuration.begin(), configuration.end());
    outcome.measured("descriptor_bytes", std::to_string(raw.size()));
    outcome.check(gadget == expected,
                  "the kernel's descriptors differ from board::deviceDescriptor() + configurationDescriptor()");
    BoardServer boardServer;
    std::string error;
    if (outcome.check(boardServer.start(1, false, error), error))
        outcome.check(exportedDescriptors(boardServer.port(), outcome) == gadget,
                      "brenvo-board exports other descriptors than the gadget presents");
    struct Attribute {
        const char* name;
        std::string expected;
    };
    for (const auto& a : {Attribute{"manufacturer", std::string(board::kManufacturer)},
                          Attribute{"product", std::string(board::kProduct)}, Attribute{"serial", kSerial},
                          Attribute{"speed", "12"}, Attribute{"bConfigurationValue", "1"}}) {
        const auto value = sysfsText(lane.busId, a.name);
        outcome.check(value == a.expected, std::string(a.name) + " is '" + value + "'");
    }
    outcome.measured("speed", sysfsText(lane.busId, "speed"));
    outcome.measured("serial", sysfsText(lane.busId, "serial"));
}

// On a high-speed controller (dummy_hcd's default, like a Raspberry Pi's dwc2)
// the gadget is a high-speed device with 512-byte bulk packets, and still the
// board: additions work through the usb source.
void highSpeed(Lane& lane, Outcome& outcome)
{
    const auto load = [&](std::vector<std::string> argv) {
        const auto result = runProgram(argv);
        return outcome.check(result.status == 0, argv.front() + " dummy_hcd: " + result.output);
    };
    if (!load({"rmmod", "dummy_hcd"}) || !load({"modprobe", "dummy_hcd", "is_high_speed=1"}))
        return;
    if (lane.startGadget(false, outcome)) {
        const auto raw = brenvo::gadget::readText("/sys/bus/usb/devices/" + lane.busId + "/descriptors");
        board::Descriptor expected = board::deviceDescriptor();
        const auto configuration = board::highSpeedConfigurationDescriptor();
        expected.insert(expected.end(), configuration.begin(), configuration.end());
        outcome.check(board::Descriptor(raw.begin(), raw.end()) == expected,
                      "the kernel's descriptors differ from the board's high-speed set");
        const auto speed = sysfsText(lane.busId, "speed");
        outcome.measured("speed", speed);
        outcome.check(speed == "480", "not high speed");
        std::string sums;
        for (const std::uint8_t a : {std::uint8_t{2}, std::uint8_t{200}}) {
            const auto e = exchange(lane.library(), 0, a, 100);
            sums += (sums.empty() ? "" : ",") + text(e);
            outcome.check(e.ok && e.sum == board::additionAnswer(a, 100), "addition at high speed failed");
        }
        outcome.measured("sums", sums);
        lane.library_.reset();
        lane.stopGadget(outcome);
        outcome.check(waitForBoardCount(0, kEnumerationWait), "the board stayed after the gadget stopped");
    }
    // The cases that follow run at full speed.
    load({"rmmod", "dummy_hcd"}) && load({"modprobe", "dummy_hcd", "is_high_speed=0"});
}

// A repeated SET_CONFIGURATION (sysfs: configuration 0, then 1) and a port
// reset (libusb_reset_device): each time the gadget enables its endpoints again.
void resetAndReconfigure(Lane& lane, Outcome& outcome)
{
    auto& library = lane.library();
    library.deviceCount(kSelector);
    std::string sums;
    const auto add = [&](std::uint8_t a, std::uint8_t b, const std::string& after) {
        const auto e = exchange(library, 0, a, b);
        sums += (sums.empty() ? "" : ",") + after + ":" + text(e);
        outcome.check(e.ok && e.sum == board::additionAnswer(a, b), "addition after " + after + " failed");
    };
    add(2, 3, "start");
    for (const char* value : {"0", "1"}) {
        std::ofstream("/sys/bus/usb/devices/" + lane.busId + "/bConfigurationValue") << value;
    }
    outcome.check(waitForBoardCount(1, kEnumerationWait), "the gadget was not configured again");
    add(20, 30, "reconfigure");

    libusb_context* rawContext = nullptr;
    if (outcome.check(libusb_init(&rawContext) == 0, "libusb_init failed")) {
        const std::unique_ptr<libusb_context, decltype(&libusb_exit)> context(rawContext, libusb_exit);
        const std::unique_ptr<libusb_device_handle, decltype(&libusb_close)> handle(
            libusb_open_device_with_vid_pid(context.get(), board::kVendorId, board::kProductId), libusb_close);
        if (outcome.check(handle != nullptr, "libusb could not open the gadget")) {
            const auto reset = libusb_reset_device(handle.get());
            outcome.measured("reset", libusb_error_name(reset));
            outcome.check(reset == 0, std::string("libusb_reset_device: ") + libusb_error_name(reset));
        }
    }
    outcome.check(waitForBoardCount(1, kEnumerationWait), "the gadget did not come back after the reset");
    add(100, 200, "reset");
    outcome.measured("sums", sums);
}

void gadgetStopped(Lane& lane, Outcome& outcome)
{
    endedMidRead(lane, outcome, [&] { lane.stopGadget(outcome); });
    outcome.check(waitForBoardCount(0, kEnumerationWait), "the kernel kept the stopped gadget");
}

// The gadget's refusals: a controller that is not there, and no controller at
// all (dummy_hcd unloaded, then loaded again for the cases that follow).
void refusals(Lane&, Outcome& outcome)
{
    struct Refusal {
        const char* what;
        std::vector<std::string> argv;
        const char* expected;
    };
    const auto tryOne = [&](const Refusal& r) {
        const auto result = runProgram(r.argv, milliseconds(10000));
        outcome.check(result.status == 1 && result.output.find(r.expected) != std::string::npos,
                      std::string(r.what) + ": status " + std::to_string(result.status) + ", said: " + result.output);
        outcome.check(!gadgetfsMounted() && !fs::exists("/dev/gadget"), std::string(r.what) + ": left a mount behind");
    };
    tryOne({"unknown --udc", {"brenvo-gadget", "--udc", "nosuch.0"},
            "no USB device controller nosuch.0 in /sys/class/udc (there is: dummy_udc.0)"});
    const auto unload = runProgram({"rmmod", "dummy_hcd"});
    if (!outcome.check(unload.status == 0, "rmmod dummy_hcd: " + unload.output))
        return;
    tryOne({"no controller", {"brenvo-gadget"},
            "no USB device controller found in /sys/class/udc: load dummy_hcd or your board's UDC driver"});
    const auto reload = runProgram({"modprobe", "dummy_hcd", "is_high_speed=0"});
    outcome.check(reload.status == 0, "modprobe dummy_hcd: " + reload.output);
}

// ---- the gadget through the kernel's USB/IP server ----

void serverStopped(Lane& lane, Outcome& outcome)
{
    endedMidRead(lane, outcome, [&] { lane.stopServer(); });
}

// Commands back to back, as a user clicking through the window makes them:
// an LED change and an addition a few milliseconds apart, several in a row.
// Within one program they reuse the lingering import; each in a program of
// its own (a fresh library) they meet usbip-host's busy window after the
// previous one's release and are asked again.
void backToBack(Lane& lane, Outcome& outcome)
{
    constexpr int kRounds = 6;
    int failures = 0;
    double slowest = 0;
    const auto round = [&](UsbLibrary& library, int i) {
        const auto start = Clock::now();
        const auto state = static_cast<board::LedState>(i % 3);
        const auto ledError = writeLed(library, 0, state);
        std::this_thread::sleep_for(milliseconds(3));
        const auto e = exchange(library, 0, static_cast<std::uint8_t>(i), 1);
        const bool ok = ledError == brenvo::ERROR_SUCCESS && e.ok &&
                        e.sum == board::additionAnswer(static_cast<std::uint8_t>(i), 1);
        if (!ok) {
            ++failures;
            outcome.check(false, "round " + std::to_string(i) + ": LED error " + std::to_string(ledError) +
                                     ", addition " + text(e));
        }
        slowest = std::max(slowest, millisecondsSince(start));
        std::this_thread::sleep_for(milliseconds(3));
    };
    auto& library = lane.library();
    outcome.check(library.deviceCount(kSelector) == 1, "not one board counted");
    const auto resetsBefore = resetsOf(lane.busId);
    for (int i = 0; i < kRounds; ++i)
        round(library, i);
    // One import served them all: usbip-host reset the board after none of them.
    const auto resetsWithin = resetsOf(lane.busId) - resetsBefore;
    outcome.measured("one_program_resets", std::to_string(resetsWithin));
    outcome.check(resetsWithin == 0, "the board was reset between commands of one program");
    outcome.measured("one_program_slowest_round_ms", slowest);
    slowest = 0;
    lane.library_.reset();
    // A program per command: the library is made and dropped each time, as a
    // program's exit would. A new one does not know the board the last one
    // used, and usbipd does not list it until usbip-host has reset it: the
    // time until it is counted again is measured, then the round must work.
    double longestUnlisted = 0;
    for (int i = 0; i < kRounds; ++i) {
        auto fresh = UsbLibrary::fromEnvironment();
        const auto started = Clock::now();
        while (fresh->deviceCount(kSelector) != 1) {
            if (!outcome.check(millisecondsSince(started) < 5000, "a fresh library did not count the board"))
                return;
            std::this_thread::sleep_for(milliseconds(5));
        }
        longestUnlisted = std::max(longestUnlisted, millisecondsSince(started));
        round(*fresh, i);
    }
    outcome.measured("program_per_round_unlisted_ms", longestUnlisted);
    outcome.measured("program_per_round_resets", std::to_string(resetsOf(lane.busId) - resetsBefore));
    outcome.measured("program_per_round_slowest_ms", slowest);
    outcome.measured("failed_rounds", std::to_string(failures));
}

bool listed(const std::string& busId)
{
    const auto list = brenvo::usbip::listDevices("127.0.0.1", kUsbipPort);
    return list.ok && std::any_of(list.devices.begin(), list.devices.end(),
                                  [&](const auto& d) { return d.busId == busId; });
}

// usbip-host's busy window, measured with the bare client. After each release
// either the device list is asked for every 5 ms until it shows the board
// again, or an import is asked for at once and again every 5 ms until one is
// granted (how long it took, how many were refused as busy or otherwise).
void busyWindow(Lane& lane, Outcome& outcome)
{
    using brenvo::usbip::ImportedDevice;
    std::string hidden, imports;
    double longest = 0;
    outcome.check(listed(lane.busId), "usbipd does not list the board before any import");
    for (int attempt = 0; attempt < 6; ++attempt) {
        auto error = ImportedDevice::ImportError::None;
        std::string message;
        auto device = ImportedDevice::import("127.0.0.1", kUsbipPort, lane.busId, error, message);
        if (!outcome.check(device != nullptr, "import refused: " + message))
            return;
        if (attempt == 0) {
            outcome.measured("first_import_configuration", std::to_string(device->device().configurationValue));
            outcome.measured("listed_while_imported", listed(lane.busId) ? "yes" : "no");
        }
        outcome.check(device->ensureConfigured(board::kConfigurationValue, brenvo::deadlineAfter(milliseconds(kTimeoutMs))) ==
                          brenvo::usbip::TransferResult::Ok,
                      "SET_CONFIGURATION failed");
        device.reset();   // released
        const auto released = Clock::now();
        char figure[64];
        if (attempt % 2 == 0) {
            while (!listed(lane.busId)) {
                if (!outcome.check(millisecondsSince(released) < 10000, "not listed 10 s after a release"))
                    return;
                std::this_thread::sleep_for(milliseconds(5));
            }
            const auto ms = millisecondsSince(released);
            longest = std::max(longest, ms);
            std::snprintf(figure, sizeof figure, "%.0fms", ms);
            hidden += (hidden.empty() ? "" : ",") + std::string(figure);
        } else {
            int busy = 0, other = 0;
            double slowestTry = 0;
            for (;;) {
                const auto tried = Clock::now();
                device = ImportedDevice::import("127.0.0.1", kUsbipPort, lane.busId, error, message);
                slowestTry = std::max(slowestTry, millisecondsSince(tried));
                if (device)
                    break;
                ++(error == ImportedDevice::ImportError::Busy ? busy : other);
                if (!outcome.check(millisecondsSince(released) < 10000, "still refused 10 s after a release: " + message))
                    return;
                std::this_thread::sleep_for(milliseconds(5));
            }
            const auto ms = millisecondsSince(released);
            longest = std::max(longest, ms);
            std::snprintf(figure, sizeof figure, "%.0fms/%dbusy/%dother/try%.0fms", ms, busy, other, slowestTry);
            imports += (imports.empty() ? "" : ",") + std::string(figure);
            outcome.check(other == 0, "refused for another reason than busy: " + message);
            device.reset();
        }
        std::this_thread::sleep_for(milliseconds(1000));   // let the reset after this one pass
    }
    outcome.measured("unlisted_after_release", hidden);
    outcome.measured("import_after_release", imports);
    outcome.measured("longest_ms", longest);
}

// brenvo-cli started while usbipd leaves the board out of its list: imported
// by another client (this driver), then reset by usbip-host once that client
// lets it go, as a program in a shell loop started right after the last one
// meets it. Without --wait it finds no board (status 3); with --wait it looks
// again through the import and the reset, and does its command.
void cliWait(Lane& lane, Outcome& outcome)
{
    using brenvo::usbip::ImportedDevice;
    const auto cli = [](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"/usr/local/bin/brenvo-cli", "--boards", "usbip://127.0.0.1"});
        return arguments;
    };
    const auto hold = [&] {
        auto error = ImportedDevice::ImportError::None;
        std::string message;
        auto device = ImportedDevice::import("127.0.0.1", kUsbipPort, lane.busId, error, message);
        outcome.check(device != nullptr, "import refused: " + message);
        return device;
    };
    {
        const auto held = hold();
        if (!held)
            return;
        const auto without = runProgram(cli({"add", "2", "3"}));
        outcome.check(without.status == 3, "without --wait: status " + std::to_string(without.status) + ": " +
                                               without.output);
    }
    const auto released = Clock::now();
    while (!listed(lane.busId)) {
        if (!outcome.check(millisecondsSince(released) < 10000, "not listed 10 s after a release"))
            return;
        std::this_thread::sleep_for(milliseconds(5));
    }

    auto held = hold();
    if (!held)
        return;
    ChildProgram waiting;
    if (!outcome.check(waiting.spawn(cli({"--wait", "5000", "add", "2", "3"})), "brenvo-cli did not start"))
        return;
    std::this_thread::sleep_for(milliseconds(300));
    held.reset();
    const auto letGo = Clock::now();
    std::string line;
    const bool answered = waiting.readLine(line, Clock::now() + milliseconds(10000));
    outcome.measured("answered_after_release_ms", millisecondsSince(letGo));
    const int status = waiting.stop(0, milliseconds(10000));
    outcome.check(answered && line == "5" && status == 0,
                  "with --wait: status " + std::to_string(status) + ": " + line);
}

// ---- the gadget exported by brenvo-board ----

// The device list names the gadget as usbipd would: its bus id, sysfs path
// and speed; the usbip tool lists it so.
void exportList(Lane& lane, Outcome& outcome)
{
    const auto list = brenvo::usbip::listDevices("127.0.0.1", lane.exportPort);
    if (!outcome.check(list.ok && list.devices.size() == 1, "brenvo-board does not list one board"))
        return;
    const auto& device = list.devices.front();
    outcome.measured("bus_id_listed", device.busId);
    outcome.measured("path", device.path);
    outcome.measured("speed", std::to_string(device.speed));
    outcome.check(device.busId == lane.busId, "listed as " + device.busId + ", not " + lane.busId);
    outcome.check(device.path.size() > lane.busId.size() &&
                      device.path.compare(device.path.size() - lane.busId.size(), lane.busId.size(), lane.busId) == 0 &&
                      device.path.rfind("/sys/devices/", 0) == 0,
                  "path " + device.path + " is not the gadget's sysfs path");
    outcome.check(device.speed == 2, "speed " + std::to_string(device.speed) + ", not full speed (2)");
    const auto tool = runProgram({"usbip", "--tcp-port", std::to_string(lane.exportPort), "list", "-r", "127.0.0.1"});
    outcome.check(tool.status == 0 && tool.output.find(lane.busId + ":") != std::string::npos &&
                      tool.output.find("(04d8:0011)") != std::string::npos,
                  "usbip list -r: " + tool.output);
}

// The guest's own `usbip attach` imports the exported gadget through
// vhci-hcd: the kernel enumerates the copy, brenvo-cli's usb source makes an
// addition on it (gadget -> dummy_hcd -> brenvo-board -> vhci-hcd -> usbfs),
// and stopping the gadget mid-import ends the attach cleanly.
void exportAttach(Lane& lane, Outcome& outcome)
{
    // The run end to end on the console, each program's own words.
    const auto say = [](const std::string& text) { std::cerr << "export-attach| " << text << std::endl; };
    const auto echoUntil = [&](ChildProgram& program, const char* name, const std::string& text) {
        const auto deadline = Clock::now() + kLogWait;
        std::string line;
        while (program.readLine(line, deadline)) {
            say(std::string(name) + ": " + line);
            if (line.find(text) != std::string::npos)
                return true;
        }
        return false;
    };
    say("brenvo-gadget on " + lane.udc + ", enumerated by the guest's kernel as " + lane.busId);
    say("$ brenvo-board --export usb --port 0   # listening on 127.0.0.1:" + std::to_string(lane.exportPort));
    const auto attach = usbipAttach(lane.exportPort, lane.busId);
    say("$ usbip --tcp-port " + std::to_string(lane.exportPort) + " attach -r 127.0.0.1 -b " + lane.busId +
        "   # status " + std::to_string(attach.status) + (attach.output.empty() ? "" : ": " + attach.output));
    outcome.measured("attach_status", std::to_string(attach.status));
    if (!outcome.check(attach.status == 0, "usbip attach -b " + lane.busId + ": " + attach.output))
        return;
    if (!outcome.check(waitForBoardCount(2, kEnumerationWait), "the kernel did not enumerate the attached copy"))
        return;
    std::string copy;
    for (const auto& board : attachedBoards())
        if (board != lane.busId)
            copy = board;
    outcome.measured("attached_as", copy);
    outcome.measured("attached_speed", sysfsText(copy, "speed"));
    outcome.measured("attached_serial", sysfsText(copy, "serial"));
    outcome.check(sysfsText(copy, "serial") == kSerial, "the attached copy's serial is " + sysfsText(copy, "serial"));
    say("vhci-hcd's copy: " + copy + ", speed " + sysfsText(copy, "speed") + ", serial " + sysfsText(copy, "serial") +
        ", product " + sysfsText(copy, "product"));
    const auto cli = runProgram({"/usr/local/bin/brenvo-cli", "--boards", "usb", "--path", copy, "add", "2", "3"});
    say("$ brenvo-cli --boards usb --path " + copy + " add 2 3   # prints " + cli.output.substr(0, cli.output.find('\n')) +
        ", status " + std::to_string(cli.status));
    outcome.measured("cli_add_2_3", cli.output.substr(0, cli.output.find('\n')));
    outcome.check(cli.status == 0 && cli.output == "5\n", "brenvo-cli add 2 3 on " + copy + ": status " +
                                                            std::to_string(cli.status) + ": " + cli.output);
    outcome.check(echoUntil(lane.gadget, "brenvo-gadget", "board " + lane.udc + ": 2 + 3 = 5"),
                  "the gadget did not log 2 + 3 = 5");
    outcome.check(echoUntil(lane.exporter, "brenvo-board", "board " + lane.busId + ": imported by"),
                  "brenvo-board did not log the import");

    const auto stopped = Clock::now();
    say("$ kill -TERM brenvo-gadget   # mid-import");
    lane.stopGadget(outcome);
    outcome.check(echoUntil(lane.exporter, "brenvo-board", "board " + lane.busId + ": released by"),
                  "brenvo-board did not end the import of the stopped gadget");
    const bool bothGone = waitForBoardCount(0, kEnumerationWait);
    outcome.measured("attach_ended_ms", millisecondsSince(stopped));
    say("both devices gone after " + std::to_string(static_cast<int>(millisecondsSince(stopped))) +
        " ms; vhci ports in use: " + std::to_string(vhciPortsInUse().size()));
    outcome.check(bothGone, "the attached copy stayed after the gadget stopped");
    const auto deadline = Clock::now() + milliseconds(10000);
    while (!vhciPortsInUse().empty() && Clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(20));
    outcome.check(vhciPortsInUse().empty(), "vhci-hcd kept the port after the gadget stopped");
    outcome.check(lane.exporter.running(), "brenvo-board did not survive the gadget's end");
}

// The exported gadget over TLS with client certificates: brenvo-cli's
// usbips:// source reaches it directly, and the kernel's own client through a
// client-side stunnel, as people give `usbip attach` TLS.
void exportTlsThroughStunnel(Lane& lane, Outcome& outcome)
{
    test::TestPki pki;
    const auto identity = pki.server();
    const auto client = pki.client();
    if (!lane.exportWithBoard(outcome, {"--tls-cert", identity.cert, "--tls-key", identity.key, "--tls-client-ca",
                                        pki.caFile()}))
        return;
    const auto entry = "usbips://127.0.0.1:" + std::to_string(lane.exportPort) + "?ca=" + pki.caFile() +
                       "&cert=" + client.cert + "&key=" + client.key;
    const auto direct = runProgram({"/usr/local/bin/brenvo-cli", "--boards", entry, "add", "2", "3"});
    outcome.measured("usbips_add_2_3", direct.output.substr(0, direct.output.find('\n')));
    outcome.check(direct.status == 0 && direct.output == "5\n", "brenvo-cli over usbips://: " + direct.output);
    constexpr std::uint16_t kClientStunnelPort = 3250;
    ChildProgram stunnel;
    if (startStunnel(stunnel, pki.directory(),
                     "[usbip]\nclient = yes\naccept = 127.0.0.1:" + std::to_string(kClientStunnelPort) +
                         "\nconnect = 127.0.0.1:" + std::to_string(lane.exportPort) +
                         "\nverifyChain = yes\nCAfile = " + pki.caFile() + "\ncheckHost = localhost\ncert = " +
                         client.cert + "\nkey = " + client.key + "\n",
                     outcome)) {
        const auto attach = usbipAttach(kClientStunnelPort, lane.busId);
        if (outcome.check(attach.status == 0, "usbip attach through stunnel: " + attach.output) &&
            outcome.check(waitForBoardCount(2, kEnumerationWait), "the kernel did not enumerate the attached copy")) {
            std::string copy;
            for (const auto& board : attachedBoards())
                if (board != lane.busId)
                    copy = board;
            const auto cli = runProgram({"/usr/local/bin/brenvo-cli", "--boards", "usb", "--path", copy, "add", "200", "100"});
            outcome.measured("attached_add_200_100", cli.output.substr(0, cli.output.find('\n')));
            outcome.check(cli.status == 0 && cli.output == "44\n", "brenvo-cli on the copy: " + cli.output);
        }
        for (const int port : vhciPortsInUse())
            usbipDetach(port);
        stunnel.stop(SIGTERM, milliseconds(5000));
    }
    const auto status = lane.exporter.stop(SIGTERM, milliseconds(5000));
    outcome.check(status == 0, "brenvo-board did not stop cleanly: status " + std::to_string(status));
}

// ---- the table ----

// brenvo-board --export usb where libusb cannot be loaded (hidden under an
// empty file for the run): one line that says so and status 1, as for a
// libusb that does not start; virtual boards are still served.
void exportWithoutLibusb(Lane&, Outcome& outcome)
{
    std::string library;
    for (const auto& entry : std::filesystem::directory_iterator("/lib"))
        if (const auto candidate = entry.path() / "libusb-1.0.so.0"; std::filesystem::exists(candidate))
            library = candidate;
    if (!outcome.check(!library.empty(), "no libusb-1.0.so.0 under /lib/*"))
        return;
    if (!outcome.check(::mount("/dev/null", library.c_str(), nullptr, MS_BIND, nullptr) == 0,
                       "cannot hide " + library + ": " + std::strerror(errno)))
        return;
    const auto exporting = runProgram({"brenvo-board", "--export", "usb", "--port", "0"});
    BoardServer virtualBoards;
    std::string error;
    const bool served = virtualBoards.start(1, false, error);
    virtualBoards.stop(SIGTERM, milliseconds(5000));
    outcome.check(::umount(library.c_str()) == 0, "cannot show " + library + " again");
    std::cerr << "export-without-libusb| " << exporting.output;
    outcome.check(exporting.status == 1, "status " + std::to_string(exporting.status) + ", not 1");
    outcome.check(exporting.output.find("brenvo-board: --export usb: cannot load libusb: ") != std::string::npos,
                  "no line that says libusb cannot be loaded");
    outcome.check(std::count(exporting.output.begin(), exporting.output.end(), '\n') == 1,
                  "more than the one line");
    outcome.check(served, "virtual boards not served without libusb: " + error);
}

struct Case {
    const char* name;
    bool gadget;      // brenvo-gadget started and enumerated first
    bool mute;        // brenvo-gadget --mute-replies
    bool exported;    // usbipd and usbip bind; the usbip:// source instead of usb
    std::function<void(Lane&, Outcome&)> run;
    bool tls = false;  // with exported: stunnel in front of usbipd, the usbips:// source
    bool boardExport = false;   // brenvo-board --export usb, the usbip:// source
};

const std::vector<Case>& cases()
{
    static const std::vector<Case> table{
        {"gadget-descriptors", true, false, false, descriptors},
        {"gadget-usb-count", true, false, false, count},
        {"gadget-usb-led-states", true, false, false, ledStates},
        {"gadget-usb-addition", true, false, false, addition},
        {"gadget-usb-reconfigure", true, false, false, resetAndReconfigure},
        {"gadget-usb-mute-timeout", true, true, false, muteTimeout},
        {"gadget-usb-stopped-mid-read", true, true, false, gadgetStopped},
        {"gadget-refusals", false, false, false, refusals},
        {"gadget-high-speed", false, false, false, highSpeed},
        {"usbipd-count", true, false, true, count},
        {"usbipd-summary", true, false, true, summary},
        {"usbipd-led-states", true, false, true, ledStates},
        {"usbipd-addition", true, false, true, addition},
        {"usbipd-timeout-unlinked", true, false, true, timeoutUnlinked},
        {"usbipd-stopped-mid-read", true, true, true, serverStopped},
        {"usbipd-back-to-back", true, false, true, backToBack},
        {"usbipd-busy-window", true, false, true, busyWindow},
        {"usbipd-cli-wait", true, false, true, cliWait},
        {"usbipd-stunnel-led-states", true, false, true, ledStates, true},
        {"usbipd-stunnel-addition", true, false, true, addition, true},
        {"export-list", true, false, false, exportList, false, true},
        {"export-led-states", true, false, false, ledStates, false, true},
        {"export-addition", true, false, false, addition, false, true},
        {"export-timeout-unlinked", true, false, false, timeoutUnlinked, false, true},
        {"export-stopped-mid-read", true, true, false, gadgetStopped, false, true},
        {"export-attach", true, false, false, exportAttach, false, true},
        {"export-tls-stunnel-attach", true, false, false, exportTlsThroughStunnel},
        {"export-without-libusb", false, false, false, exportWithoutLibusb},
    };
    return table;
}

Outcome runCase(const Case& c)
{
    Outcome outcome;
    const auto start = Clock::now();
    setenv("BRENVO_BOARDS", c.exported ? "usbip://127.0.0.1" : "usb", 1);
    Lane lane;
    if (!outcome.check(attachedBoards().empty(), "boards left before the case"))
        return outcome;
    if (c.gadget && !lane.startGadget(c.mute, outcome))
        return outcome;
    if (c.exported && !lane.exportGadget(outcome))
        return outcome;
    if (c.tls && !lane.secureExport(outcome))
        return outcome;
    if (c.boardExport && !lane.exportWithBoard(outcome))
        return outcome;
    lane.gadget.drainLines();
    outcome.measured("setup_ms", millisecondsSince(start));

    // The usbip:// source writes the configuration's first request behind the
    // import, before usbipd's reply; its trace says when usbipd broke that and
    // it asked in turn instead.
    std::atomic<bool> askedInTurn{false};
    if (c.exported) {
        log::setTracing(true);
        log::setSink([&](log::Kind kind, std::string_view line) {
            if (kind != log::Kind::Trace)
                std::cerr << line << '\n';
            else if (line.find(kLockStepWords) != std::string_view::npos)
                askedInTurn = true;
        });
    }

    c.run(lane, outcome);

    if (c.exported) {
        log::setSink({});
        log::setTracing(false);
        outcome.check(!askedInTurn, "usbipd broke an import that a request followed");
        outcome.measured("import_pipelined", askedInTurn ? "no" : "yes");
    }

    if (lane.library_) {
        outcome.check(lane.library_->openHandleCount() == 0, "library handles left open");
        outcome.check(lane.library_->openConnectionCount() == 0, "library connections left open");
        lane.library_.reset();
    }
    if (c.tls)
        lane.stunnel.stop(SIGTERM, milliseconds(5000));
    if (c.exported)
        lane.stopServer();
    if (c.boardExport) {
        // An attach a case left; detachAll() would wait for the gadget to go too.
        for (const int port : vhciPortsInUse())
            usbipDetach(port);
        const auto status = lane.exporter.stop(SIGTERM, milliseconds(5000));
        outcome.check(status == 0, "brenvo-board --export usb did not stop cleanly: status " + std::to_string(status));
    }
    if (lane.gadget.running())
        lane.stopGadget(outcome);
    else if (!c.gadget)
        outcome.check(!gadgetfsMounted(), "gadgetfs left mounted");
    outcome.check(waitForBoardCount(0, kEnumerationWait), "the board stayed after the gadget stopped");
    outcome.measured("case_ms", millisecondsSince(start));
    return outcome;
}

}  // namespace
}  // namespace brenvo::lane

int main(int argc, char** argv)
{
    return brenvo::lane::runNamedCases(argc, argv, "gadget_driver", brenvo::lane::cases(),
                                       brenvo::lane::runCase);
}
