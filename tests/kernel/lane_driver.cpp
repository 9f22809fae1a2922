// lane_driver: the kernel lane's cases that run inside the guest. Each call runs
// the cases it is named (`lane_driver NAME...`, or `--list`) and prints one line
// per case: "LANE-RESULT NAME PASS|FAIL key=value ... [why=...]".
//
// Every case gets brenvo-board with the boards it asks for, attached through
// the kernel's vhci-hcd by the usbip tool in the order it asks for, and reaches
// them through the library's `usb` source (libusb over usbfs). Consecutive
// cases that ask for the same boards share them while they stay as set up.
// After each case the driver checks that nothing is left behind: no library
// handle or connection, no claimed interface, no file descriptor.

#include "GuestSupport.h"

#include "Application.h"
#include "BoardDescriptors.h"
#include "BoardProtocol.h"
#include "LastError.h"
#include "TestPki.h"
#include "TfrmUsbTest.h"
#include "UsbLibrary.h"
#include "WindowTestSupport.h"

#include <QRadioButton>

#include <array>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <thread>

namespace brenvo::lane {
namespace {


// An item that follows empty text gets no separator, so {"1-1", "1-2"} gives "1-1,1-2" and an
// empty list gives an empty string.
std::string joined(const std::vector<std::string>& items, const char* separator = ",")
{
    std::string text;
    for (const auto& item : items)
        text += (text.empty() ? "" : separator) + item;
    return text;
}

// What a case is given: its boards, attached, and the library once it asks.
struct Lane {
    // Members are destroyed in reverse order, so the library goes before the server whose boards
    // it may still be using.
    BoardServer board;
    std::vector<std::string> attachOrder;
    std::unique_ptr<UsbLibrary> library_;
    // Stays -1 until library() is first called; runCase reads it only when library_ is set.
    int descriptorsBefore = -1;

    // Created on first use and kept until runCase resets it after the case, so cases that share
    // boards still get a library each. The descriptor count is taken just before the library
    // exists: whatever a case opened earlier is part of the baseline, whatever comes later must be
    // closed again by the end.
    UsbLibrary& library()
    {
        if (!library_) {
            descriptorsBefore = openDescriptorCount();
            library_ = UsbLibrary::fromEnvironment();
        }
        return *library_;
    }

    // Each attach waits for the kernel to enumerate its board: the usbip tool
    // reads every imported device's sysfs entry at start, and fails ("open
    // vhci_driver") while the one attached before it is still appearing.
    bool attach(const std::string& busId, Outcome& outcome)
    {
        // The wait is for one board more than now, not for a fixed number, so the same code serves
        // the first attach, the third one and a re-attach in the middle of a case. If the tool
        // fails, && skips the wait.
        const auto before = attachedBoards();
        const auto result = usbipAttach(board.port(), busId);
        return outcome.check(result.status == 0, "usbip attach -b " + busId + " failed: " + result.output) &&
               outcome.check(waitForBoardCount(before.size() + 1, kEnumerationWait),
                             "the kernel did not enumerate board " + busId + ": " + joined(attachedBoards()));
    }
};

bool writeLed(UsbLibrary& library, std::uint32_t instance, std::uint8_t state, Outcome& outcome)
{
    // The qualified name is needed: inside the unnamed namespace this four-argument overload hides
    // the three-argument one, and an unqualified call would not compile.
    const auto error = brenvo::lane::writeLed(library, instance, static_cast<board::LedState>(state));
    return outcome.check(error == brenvo::ERROR_SUCCESS, "LED write to instance " + std::to_string(instance) +
                                                             " failed, error " + std::to_string(error));
}

// Hotplug reaches libusb through udevd, a little after sysfs shows it.
bool libraryCounts(UsbLibrary& library, std::uint32_t expected)
{
    const auto deadline = Clock::now() + kEnumerationWait;
    // The count is compared before the clock is looked at, so a library that is already right
    // returns at once. Running out of time gives false and records nothing; the caller puts it in
    // the outcome.
    while (library.deviceCount(kSelector) != expected) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(milliseconds(20));
    }
    return true;
}

// ---- the cases ----

void count(Lane& lane, Outcome& outcome)
{
    // The 3 is fixed here and not taken from the lane, so a table row that uses this case must
    // attach three boards.
    checkCount(lane.library(), 3, outcome);
    outcome.measured("kernel_paths", joined(attachedBoards()));
}

std::string sysfs(const std::string& path)
{
    // The path may name a device ("1-1/serial") or go on into one of its interfaces
    // ("1-1:1.0/ep_01/type").
    return firstLine("/sys/bus/usb/devices/" + path);
}

// What the kernel read from each board: a full-speed device with the board's
// strings (the serial says which of brenvo-board's boards it is) and its two
// bulk endpoints of 64 bytes.
void enumeration(Lane& lane, Outcome& outcome)
{
    const auto boards = attachedBoards();
    outcome.check(boards.size() == lane.attachOrder.size(), "not every board was enumerated");
    std::string serials;
    // The size check above records a failure but does not stop the case, so the loop is bounded by
    // both lists and still examines the boards that did appear.
    for (std::size_t i = 0; i < boards.size() && i < lane.attachOrder.size(); ++i) {
        const auto& path = boards[i];
        // Bus id to zero-based board index: "1-3" loses its first two characters, "3" becomes 3,
        // and the index is 2. For the attach order 1-3, 1-1, 1-2 the expected serials are
        // therefore those of boards 2, 0 and 1. This holds only for ids with a one-digit bus
        // number.
        const auto index = static_cast<unsigned>(std::stoul(lane.attachOrder[i].substr(2)) - 1);
        const auto serial = sysfs(path + "/serial");
        serials += (serials.empty() ? "" : ",") + serial;
        // sysfs gives the speed in Mbit/s, and 12 is full speed.
        outcome.check(sysfs(path + "/speed") == "12", path + " is not full speed");
        outcome.check(sysfs(path + "/manufacturer") == board::kManufacturer, path + ": manufacturer");
        outcome.check(sysfs(path + "/product") == board::kProduct, path + ": product");
        outcome.check(serial == board::serialNumber(index), path + ": serial " + serial);
        outcome.check(sysfs(path + "/bMaxPacketSize0") == "64", path + ": endpoint 0 size");
        for (const char* ep : {"ep_01", "ep_81"}) {
            // ":1.0" is configuration 1, interface 0. Of the two endpoint directories, ep_81 is
            // the IN side, since bit 0x80 of an endpoint address marks the direction.
            const auto dir = path + ":1.0/" + ep;
            // sysfs prints wMaxPacketSize as four hexadecimal digits, so 64 bytes read "0040",
            // while bMaxPacketSize0 above is decimal.
            outcome.check(sysfs(dir + "/type") == "Bulk" && sysfs(dir + "/wMaxPacketSize") == "0040",
                          dir + " is not a 64-byte bulk endpoint");
        }
    }
    outcome.measured("serials", serials);
    if (!boards.empty())
        outcome.measured("speed_mbps", sysfs(boards.front() + "/speed"));
}

// The instances follow the kernel's bus and port path, which is the order of
// attaching, not brenvo-board's bus ids; each is told apart by the board's log.
void order(Lane& lane, Outcome& outcome)
{
    auto& library = lane.library();
    const auto n = library.deviceCount(kSelector);
    outcome.check(n == lane.attachOrder.size(), "counted " + std::to_string(n) + " boards");
    std::vector<std::string> seen;
    // Two passes with different LED states: the line awaited in the second pass has another text
    // than the one from the first, so a board cannot pass twice on a single log line.
    for (const std::uint8_t state : {std::uint8_t{1}, std::uint8_t{2}}) {
        if (state == 2)
            library.deviceCount(kSelector);   // a fresh enumeration keeps the order
        for (std::uint32_t i = 0; i < n; ++i) {
            if (!writeLed(library, i, state, outcome))
                return;
            const auto& expected = lane.attachOrder.at(i);
            // With the attach order 1-3, 1-1, 1-2, writing to instance 0 must show up in the log
            // as "board 1-3", and writing to instance 1 as "board 1-1".
            const bool found = lane.board.waitForLine("board " + expected + ": " + kLedLines[state], kLogWait);
            outcome.check(found, "instance " + std::to_string(i) + " is not board " + expected);
            // Recorded in the first pass only, to keep one entry per instance; "?" stands for an
            // instance whose board did not log the command.
            if (state == 1)
                seen.push_back(found ? expected : "?");
        }
    }
    outcome.measured("instances", joined(seen));
    outcome.measured("kernel_paths", joined(attachedBoards()));
}

void probe(Lane& lane, Outcome& outcome)
{
    auto& library = lane.library();
    const auto n = library.deviceCount(kSelector);
    std::vector<PipeHandle> probes;
    for (std::uint32_t i = 0; i < n; ++i) {
        const auto h = library.open(i, kSelector, nullptr, brenvo::kDirectionIn, 0);
        outcome.check(h != INVALID_HANDLE_VALUE, "no probe handle for instance " + std::to_string(i));
        probes.push_back(h);
    }
    // Instances run from 0 to n-1, so n is the first index without a board and must be refused.
    const auto beyond = library.open(n, kSelector, nullptr, brenvo::kDirectionIn, 0);
    // Read straight after the open, before another call can replace the last error. The value is
    // reported, not checked.
    const auto beyondError = GetLastError();
    outcome.check(beyond == INVALID_HANDLE_VALUE, "a probe handle for instance " + std::to_string(n));
    outcome.measured("probes", std::to_string(probes.size()));
    outcome.measured("beyond_error", std::to_string(beyondError));
    // Counted while the probe handles are still open, so it has to come before the closing loop.
    // It too is only reported.
    outcome.measured("claimed_while_probing", std::to_string(claimedInterfaces().size()));
    for (const auto h : probes)
        library.close(h);
}

void ledStates(Lane& lane, Outcome& outcome)
{
    auto& library = lane.library();
    library.deviceCount(kSelector);
    // Each state differs from the one before it, so each write has its own line to wait for.
    // Ending with 0 leaves the LEDs off for a case that shares the board.
    for (const std::uint8_t state : {std::uint8_t{1}, std::uint8_t{2}, std::uint8_t{0}}) {
        if (!writeLed(library, 0, state, outcome))
            return;
        outcome.check(lane.board.waitForLine(std::string("board 1-1: ") + kLedLines[state], kLogWait),
                      std::string("board did not log ") + kLedLines[state]);
    }
    outcome.measured("states", "red,green,off");
}

void addition(Lane& lane, Outcome& outcome)
{
    struct Sum {
        std::uint8_t a, b, expected;
    };
    auto& library = lane.library();
    library.deviceCount(kSelector);
    std::string sums;
    double slowest = 0;
    // The board adds in eight bits, so results wrap at 256: 200 + 100 = 300 gives 44, 255 + 255 =
    // 510 gives 254, and 128 + 128 = 256 gives 0. The pairs 2 + 3 and 0 + 0 stay below the limit.
    for (const Sum s : {Sum{2, 3, 5}, Sum{200, 100, 44}, Sum{255, 255, 254}, Sum{0, 0, 0}, Sum{128, 128, 0}}) {
        const auto e = exchange(library, 0, s.a, s.b);
        const auto line = std::to_string(s.a) + "+" + std::to_string(s.b) + "=" + text(e);
        sums += (sums.empty() ? "" : ",") + line;
        outcome.check(e.ok && e.sum == s.expected, line + ", expected " + std::to_string(s.expected));
        slowest = std::max(slowest, e.ms);
    }
    outcome.measured("sums", sums);
    outcome.measured("slowest_ms", slowest);
}

// The window itself, offscreen: its three device commands and their log lines.
void windowCommands(Lane& lane, Outcome& outcome)
{
    // Qt's application object keeps referring to argc and argv after its constructor, so they are
    // static and not temporaries.
    static int argc = 1;
    static char name[] = "brenvo";
    static char* argv[] = {name, nullptr};
    // Qt picks its platform plugin while the application object is constructed, so this has to be
    // set first; the guest then needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    brenvo::Application application(argc, argv);
    auto& library = lane.library();
    {
        // The inner block destroys the window before the application, as Qt requires of widgets,
        // and before runCase counts the library's open handles.
        brenvo::TfrmUsbTest window(library);
        if (!outcome.check(brenvo::test::showAndActivate(window), "the window did not become active"))
            return;
        QTest::mouseClick(window.btnGetSummary, Qt::LeftButton);
        // The buttons are not numbered like the LED states: RadioButton2 is state 1 (red),
        // RadioButton3 is state 2 (green) and RadioButton1 is state 0 (off). Each click waits for
        // the board's line before the next one.
        QTest::mouseClick(window.RadioButton2, Qt::LeftButton);
        outcome.check(lane.board.waitForLine(std::string("board 1-1: ") + kLedLines[1], kLogWait), "no red LED");
        QTest::mouseClick(window.RadioButton3, Qt::LeftButton);
        outcome.check(lane.board.waitForLine(std::string("board 1-1: ") + kLedLines[2], kLogWait), "no green LED");
        QTest::mouseClick(window.RadioButton1, Qt::LeftButton);
        outcome.check(lane.board.waitForLine(std::string("board 1-1: ") + kLedLines[0], kLogWait), "LEDs not off");
        brenvo::test::pressSuma(window, "2", "3");
        brenvo::test::pressSuma(window, "200", "100");
        // The whole log is compared, so an extra, missing or reordered line fails the case. The
        // three LED lines belong to the three radio buttons, and 44 is 300 wrapped to eight bits.
        const QStringList expected{"1 device(s) with vid_04d8&pid_0011 currently attached",
                                   "Instance Index 0",
                                   "Command LED sended Ok",
                                   "Command LED sended Ok",
                                   "Command LED sended Ok",
                                   "Suma 2 + 3 = 5",
                                   "Suma 200 + 100 = 44"};
        const auto lines = brenvo::test::logLines(window);
        outcome.check(lines == expected, "log was: " + lines.join(" | ").toStdString());
        outcome.measured("log_lines", std::to_string(lines.size()));
        outcome.measured("result", window.Edit3->text().toStdString());
    }
}

void muteTimeout(Lane& lane, Outcome& outcome)
{
    // Depends on the table row setting muteReplies.
    checkMuteTimeouts(lane.library(), outcome);
}

void killedMidRead(Lane& lane, Outcome& outcome)
{
    auto& library = lane.library();
    // The lambda pulls the server away while a read is waiting; the row's muteReplies keeps an
    // answer from ending that read first.
    checkEndedMidRead(library, outcome, [&] { lane.board.kill(); });
    outcome.check(waitForBoardCount(0, kEnumerationWait), "the kernel kept the board");
    // Checked apart from the kernel's view, because the library hears of the removal later than
    // sysfs shows it.
    outcome.check(libraryCounts(library, 0), "the library still counts the board");
}

void detachBetween(Lane& lane, Outcome& outcome)
{
    auto& library = lane.library();
    library.deviceCount(kSelector);
    // Shows that the board worked before the detach, so the failures below can be put down to the
    // detach.
    const auto first = exchange(library, 0, 2, 3);
    outcome.check(first.ok && first.sum == 5, "first addition failed");
    {
        // Pipes opened while the board is attached and held across the detach. The block closes
        // them before the next command and the re-attach, which then start with fresh ones.
        HeldPipes pipes(library);
        // usbipDetach takes a vhci port, not a bus id. The check that exactly one is in use also
        // makes front() valid.
        const auto ports = vhciPortsInUse();
        if (!outcome.check(ports.size() == 1, "expected one vhci port in use"))
            return;
        const auto detached = usbipDetach(ports.front());
        outcome.check(detached.status == 0, "usbip detach failed: " + detached.output);
        outcome.check(waitForBoardCount(0, kEnumerationWait), "the board stayed after the detach");
        outcome.check(libraryCounts(library, 0), "the library still counts the detached board");
        const auto start = Clock::now();
        const auto error = pipes.writeAddition(2, 3);
        outcome.measured("after_detach_error", std::to_string(error));
        outcome.measured("after_detach_ms", millisecondsSince(start));
        outcome.check(error == brenvo::ERROR_DEVICE_NOT_CONNECTED, "write after detach not 1167");
    }
    // Unlike the held pipes, this command has to find the board anew. It must fail, but the error
    // code is only reported.
    const auto gone = exchange(library, 0, 2, 3);
    outcome.measured("next_command_error", std::to_string(gone.error));
    outcome.check(!gone.ok, "a command after the detach worked");

    // Attached again, the next command works.
    if (!lane.attach("1-1", outcome))
        return;
    // attach() waits for the kernel alone, so the library needs its own wait before the next
    // exchange.
    outcome.check(libraryCounts(library, 1), "the library did not see the board come back");
    // A different sum from the first one: an answer of 5 left over from before the detach would
    // not match 44.
    const auto again = exchange(library, 0, 200, 100);
    outcome.measured("after_reattach", text(again));
    outcome.check(again.ok && again.sum == 44, "addition after the re-attach failed");
}

void secondAttach(Lane& lane, Outcome& outcome)
{
    // Calls the tool directly, because Lane::attach would record the refusal expected here as a
    // failure.
    const auto second = usbipAttach(lane.board.port(), "1-1");
    outcome.measured("second_attach_status", std::to_string(second.status));
    outcome.check(second.status != 0, "a second attach of board 1-1 succeeded");
    outcome.check(vhciPortsInUse().size() == 1, "more than one vhci port in use");
    auto& library = lane.library();
    outcome.check(library.deviceCount(kSelector) == 1, "not one board counted");
    // The refused attach must not have disturbed the first one, so the board has to answer still.
    const auto e = exchange(library, 0, 2, 3);
    outcome.check(e.ok && e.sum == 5, "the attached board stopped working");
}

// A TLS brenvo-board that wants client certificates, reached by the kernel's
// own client through a client-side stunnel, as people give `usbip attach`
// TLS: vhci-hcd attaches the board, and the library drives it through libusb.
void tlsBoardThroughStunnel(Lane& lane, Outcome& outcome)
{
    auto& library = lane.library();   // first: what the case starts below is not the library's
    test::TestPki pki;
    const auto identity = pki.server();
    const auto client = pki.client();
    // A server of the case's own; its table row exports no boards, so lane.board is never started.
    BoardServer board;
    std::string error;
    if (!outcome.check(board.start(1, false, error,
                                   {"--tls-cert", identity.cert, "--tls-key", identity.key, "--tls-client-ca",
                                    pki.caFile()}),
                       error))
        return;
    constexpr std::uint16_t kStunnelPort = 3250;
    // Declared after the server, so stunnel is ended first on every return.
    ChildProgram stunnel;
    if (!startStunnel(stunnel, pki.directory(),
                      "[usbip]\nclient = yes\naccept = 127.0.0.1:" + std::to_string(kStunnelPort) +
                          "\nconnect = 127.0.0.1:" + std::to_string(board.port()) +
                          "\nverifyChain = yes\nCAfile = " + pki.caFile() + "\ncheckHost = localhost\ncert = " +
                          client.cert + "\nkey = " + client.key + "\n",
                      outcome))
        return;
    const auto attach = usbipAttach(kStunnelPort, "1-1");
    if (!outcome.check(attach.status == 0, "usbip attach through stunnel failed: " + attach.output))
        return;
    // A failure here does not return, so that the detach below still runs.
    if (outcome.check(waitForBoardCount(1, kEnumerationWait), "the kernel did not enumerate the board")) {
        outcome.check(board.waitForLine("board 1-1: imported by", kLogWait), "brenvo-board logged no import");
        const auto e = exchange(library, 0, 200, 100);
        outcome.measured("sum", text(e));
        outcome.check(e.ok && e.sum == 44, "the addition over vhci through stunnel failed");
    }
    // Done while stunnel and the server are still alive; both end with this function.
    detachAll();
}

// ---- the table ----

struct Case {
    const char* name;
    // With 0 no server is started, for a case that brings its own.
    unsigned boards;   // exported by brenvo-board
    // The order matters as well as the ids, since the library's instances follow it.
    std::vector<std::string> attach;   // attached in this order
    bool muteReplies;
    std::function<void(Lane&, Outcome&)> run;
};

const std::vector<Case>& cases()
{
    // Static, so the addresses of the rows stay valid for Setups, which keeps a pointer to the
    // current one. Rows with equal setups stand together because only consecutive cases can share:
    // the first four need one setup when run in this order. A new row is best placed beside those
    // it matches.
    static const std::vector<Case> table{
        {"usb-order-three", 3, {"1-3", "1-1", "1-2"}, false, order},
        {"usb-enumeration", 3, {"1-3", "1-1", "1-2"}, false, enumeration},
        {"usb-count", 3, {"1-3", "1-1", "1-2"}, false, count},
        {"usb-probe", 3, {"1-3", "1-1", "1-2"}, false, probe},
        {"usb-order-two", 2, {"1-2", "1-1"}, false, order},
        {"usb-led-states", 1, {"1-1"}, false, ledStates},
        {"usb-addition", 1, {"1-1"}, false, addition},
        {"window-commands", 1, {"1-1"}, false, windowCommands},
        {"fault-second-attach", 1, {"1-1"}, false, secondAttach},
        {"fault-detach-between", 1, {"1-1"}, false, detachBetween},
        {"fault-mute-timeout", 1, {"1-1"}, true, muteTimeout},
        {"fault-killed-mid-read", 1, {"1-1"}, true, killedMidRead},
        {"tls-board-stunnel-attach", 0, {}, false, tlsBoardThroughStunnel},
    };
    return table;
}

bool sameSetup(const Case& a, const Case& b)
{
    // The attach lists are compared in order: the same boards attached in another sequence are
    // another setup.
    return a.boards == b.boards && a.attach == b.attach && a.muteReplies == b.muteReplies;
}

// Consecutive cases with the same boards share them while the boards stay as
// set up (a case that kills the server or detaches a board ends the sharing).
class Setups {
public:
    // Returns null when the boards cannot be set up, with the reason in the outcome. The lane
    // stays owned by Setups and is valid until the next release() or rebuild.
    Lane* prepare(const Case& c, Outcome& outcome)
    {
        // of_ is assigned right after lane_, so it may be followed once lane_ is set; the test
        // order matters.
        if (lane_ && sameSetup(*of_, c) && intact()) {
            outcome.measured("setup", "shared");
            // Drops the log lines of the previous case, which could otherwise satisfy a wait in
            // this one.
            lane_->board.drainLines();
            return lane_.get();
        }
        release();
        const auto start = Clock::now();
        // Comes after release(), so a board found here was not let go or belongs to nobody in this
        // driver. It would shift the counts and instances the cases expect.
        if (!outcome.check(attachedBoards().empty(),
                           "boards left attached before the case: " + joined(attachedBoards())))
            return nullptr;
        // Stored before the server starts and the boards attach, so that release() can take down a
        // setup that fails halfway.
        lane_ = std::make_unique<Lane>();
        of_ = &c;
        lane_->attachOrder = c.attach;
        std::string error;
        if (c.boards > 0 && !outcome.check(lane_->board.start(c.boards, c.muteReplies, error), error))
            return nullptr;
        for (const auto& busId : c.attach)
            if (!lane_->attach(busId, outcome))
                return nullptr;
        lane_->board.drainLines();
        outcome.measured("setup_ms", millisecondsSince(start));
        return lane_.get();
    }

    void release()
    {
        if (!lane_)
            return;
        // The kernel lets go of the boards first; only then does destroying the lane end the
        // server.
        detachAll();
        lane_.reset();
    }

private:
    bool intact() const
    {
        // A row without boards has no server process, so the pid is asked only of the others.
        // Boards and vhci ports are compared by number, not by id.
        return (of_->boards == 0 || lane_->board.pid() > 0) &&
               attachedBoards().size() == of_->attach.size() &&
               vhciPortsInUse().size() == of_->attach.size();
    }

    std::unique_ptr<Lane> lane_;
    const Case* of_ = nullptr;
};

Outcome runCase(const Case& c, Setups& setups)
{
    Outcome outcome;
    const auto start = Clock::now();
    Lane* lane = setups.prepare(c, outcome);
    if (!lane) {
        // A partial setup is not kept, so the next case starts from nothing.
        setups.release();
        return outcome;
    }

    c.run(*lane, outcome);

    // A case that never asked for the library has no baseline to compare with.
    if (lane->library_) {
        outcome.check(lane->library_->openHandleCount() == 0, "library handles left open");
        outcome.check(lane->library_->openConnectionCount() == 0, "library connections left open");
        // Handles and connections are counted while the library exists; descriptors only after it
        // is destroyed, since its own would count as left open.
        lane->library_.reset();
        const auto descriptors = openDescriptorCount();
        outcome.measured("fd_delta", std::to_string(descriptors - lane->descriptorsBefore));
        // Equality, not an upper limit: a case that closes a descriptor already open at the
        // baseline fails too, with a negative fd_delta.
        outcome.check(descriptors == lane->descriptorsBefore, "file descriptors left open");
    }
    const auto claimed = claimedInterfaces();
    outcome.check(claimed.empty(), "interfaces still claimed: " + joined(claimed));
    outcome.measured("case_ms", millisecondsSince(start));
    return outcome;
}

}  // namespace
}  // namespace brenvo::lane

int main(int argc, char** argv)
{
    using namespace brenvo::lane;
    // Set before a case can call UsbLibrary::fromEnvironment(); the 1 replaces a value inherited
    // from the caller.
    setenv("BRENVO_BOARDS", "usb", 1);
    // Lives across all the named cases, which is what lets one case hand its boards to the next.
    Setups setups;
    const auto status =
        runNamedCases(argc, argv, "lane_driver", cases(), [&](const Case& c) { return runCase(c, setups); });
    // No later prepare() takes down the last setup, so it is released here.
    setups.release();
    return status;
}
