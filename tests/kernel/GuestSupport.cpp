/*
 * Runs the outside programs that the kernel tests need, watches through sysfs and procfs what the
 * kernel made of them, and exercises the boards through a UsbLibrary. Programs are child processes
 * whose output is read line by line; a server's port is learned from its output and can then be
 * given to usbipAttach. Attaching and detaching show up in sysfs with a delay, so callers poll
 * with waitForBoardCount. Failures come back as values or error codes, and the check functions
 * gather them in an Outcome, which turns them into one result line.
 */
#include "GuestSupport.h"

#include "BoardProtocol.h"
#include "LastError.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace brenvo::lane {

namespace {

namespace fs = std::filesystem;

const char* const kBoardProgram = "brenvo-board";
const char* const kUsbipProgram = "usbip";

// firstLine() gives an empty text for a missing file, so an entry without these attributes simply
// does not match.
bool boardAttributes(const fs::path& device)
{
    return firstLine(device / "idVendor") == board::usbIdText(board::kVendorId) &&
           firstLine(device / "idProduct") == board::usbIdText(board::kProductId);
}

}  // namespace

double millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Never throws for a program that cannot be started: the result then keeps its initial values. The
// same holds for the status of a program that outlives the time-out, which is killed before its
// output is collected.
RunResult runProgram(const std::vector<std::string>& argv, milliseconds timeout)
{
    RunResult result;
    try {
        child::ChildProcess process({.arguments = argv, .errorsToOutput = true});
        if (const auto status = process.waitForExitStatus(timeout))
            result.status = *status;
        process.kill();
        result.output = process.output();
    } catch (const std::exception&) {
    }
    return result;
}

ChildProgram::~ChildProgram() = default;

bool ChildProgram::spawn(const std::vector<std::string>& argv)
{
    try {
        // If the constructor throws, neither process_ nor ended_ has changed, so an earlier child
        // stays as it was.
        process_ = std::make_unique<child::ChildProcess>(
            child::ChildProcess::Options{.arguments = argv, .errorsToOutput = true});
        ended_ = false;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool startStunnel(ChildProgram& stunnel, const std::string& directory, const std::string& service,
                  Outcome& outcome)
{
    const auto config = directory + "/stunnel.conf";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // stunnel reads it. Global options have to precede the service section. Running in the
    // foreground keeps stunnel as our child, and the empty pid means no pid file.
    std::ofstream(config) << "foreground = yes\npid =\ndebug = notice\n" << service;
    if (!outcome.check(stunnel.spawn({"stunnel4", config}), "cannot start stunnel"))
        return false;
    return outcome.check(stunnel.waitForLine("Configuration successful", milliseconds(10000)),
                         "stunnel did not start");
}

bool BoardServer::start(unsigned boards, bool muteReplies, std::string& error,
                        const std::vector<std::string>& more)
{
    // Port 0 leaves the choice to the system, so servers cannot collide on a fixed port; the real
    // one is read from the output below.
    std::vector<std::string> argv{kBoardProgram, "--boards", std::to_string(boards), "--port", "0"};
    if (muteReplies)
        argv.push_back("--mute-replies");
    argv.insert(argv.end(), more.begin(), more.end());
    if (!spawn(argv)) {
        error = "cannot start brenvo-board";
        return false;
    }
    // One deadline covers all lines read, so a server that prints other things cannot extend the
    // wait.
    const auto deadline = Clock::now() + milliseconds(10000);
    std::string line;
    while (readLine(line, deadline)) {
        const std::string prefix = "listening on 127.0.0.1:";
        if (line.rfind(prefix, 0) == 0) {
            port_ = static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size())));
            return true;
        }
    }
    error = "brenvo-board did not say where it listens";
    return false;
}

bool ChildProgram::readLine(std::string& line, Clock::time_point deadline)
{
    if (!process_)
        return false;
    // Rounded up, so 0.4 ms left waits 1 ms and not 0, and clamped, so a deadline already past
    // still takes a line that is ready.
    const auto wait = std::chrono::ceil<milliseconds>(std::max(deadline - Clock::now(), Clock::duration::zero()));
    auto next = process_->readLine(wait);
    if (!next)
        return false;
    line = std::move(*next);
    return true;
}

// Lines passed over on the way are consumed: a later call cannot find them, so wait for texts in
// the order they are printed. False also covers a child that was never spawned.
bool ChildProgram::waitForLine(const std::string& text, milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    std::string line;
    while (readLine(line, deadline))
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

void ChildProgram::drainLines()
{
    std::string line;
    // The deadline has passed by the time readLine() compares it, so each turn takes only what is
    // already there and the loop ends at the first gap.
    while (readLine(line, Clock::now())) {
    }
}

void ChildProgram::kill()
{
    if (!running())
        return;
    process_->kill();
    ended_ = true;
}

// Returns -1 both when nothing is running and when the program did not end in time.
int ChildProgram::stop(int signal, milliseconds timeout)
{
    if (!running())
        return -1;
    ::kill(process_->pid(), signal);
    // Waiting before the kill gives the program its chance to end by itself on the signal.
    const auto status = process_->waitForExitStatus(timeout);
    process_->kill();   // reaps it, or kills it if it did not end in time
    ended_ = true;
    return status.value_or(-1);
}

RunResult usbipAttach(std::uint16_t port, const std::string& busId)
{
    return runProgram({kUsbipProgram, "--tcp-port", std::to_string(port), "attach", "-r", "127.0.0.1",
                       "-b", busId});
}

RunResult usbipDetach(int vhciPort)
{
    return runProgram({kUsbipProgram, "detach", "-p", std::to_string(vhciPort)});
}

std::vector<int> vhciPortsInUse()
{
    // "hub port sta spd dev sockfd local_busid"; sta 6 is a port in use.
    std::vector<int> ports;
    std::error_code ec;
    // With the error code, a missing directory yields an empty loop, and so no ports, instead of
    // an exception. The prefix test below also takes status files with a suffix, such as status.1.
    for (const auto& entry : fs::directory_iterator("/sys/devices/platform/vhci_hcd.0", ec)) {
        if (entry.path().filename().string().rfind("status", 0) != 0)
            continue;
        std::ifstream in(entry.path());
        std::string line;
        // Skips the heading. A row "hs 0000 006 ..." then gives port 0 with status 6 and is
        // listed, while status 4 is passed over.
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string hub;
            int port = 0, status = 0;
            if (fields >> hub >> port >> status && status == 6)
                ports.push_back(port);
        }
    }
    return ports;
}

void detachAll()
{
    for (const int port : vhciPortsInUse())
        usbipDetach(port);
    // The kernel removes devices after the detach, so wait for them to go. This counts every board
    // in sysfs, not only those behind vhci.
    waitForBoardCount(0, milliseconds(10000));
}

std::vector<std::string> attachedBoards()
{
    std::vector<std::string> boards;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/sys/bus/usb/devices", ec)) {
        const auto name = entry.path().filename().string();
        // Names with a colon are interfaces: 1-1 is the device and 1-1:1.0 an interface of it, so
        // without this test the two could be confused.
        if (name.find(':') != std::string::npos || !boardAttributes(entry.path()))
            continue;
        char node[64];
        // The node's numbers have three digits: busnum 1 and devnum 5 give /dev/bus/usb/001/005.
        std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d",
                      std::atoi(firstLine(entry.path() / "busnum").c_str()),
                      std::atoi(firstLine(entry.path() / "devnum").c_str()));
        // Enumerated as far as a program needs: configured, with its node.
        if (firstLine(entry.path() / "bConfigurationValue").empty() || access(node, F_OK) != 0)
            continue;
        boards.push_back(name);
    }
    // Directory order is unspecified, so sorting makes results comparable. It is text order: 1-10
    // comes before 1-2.
    std::sort(boards.begin(), boards.end());
    return boards;
}

bool waitForBoardCount(std::size_t count, milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // Looks before checking the deadline, so even a zero time-out gets one look. The count
        // must match exactly; more boards than asked for keep it waiting.
        if (attachedBoards().size() == count)
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(milliseconds(20));
    }
}

std::vector<std::string> claimedInterfaces()
{
    std::vector<std::string> claimed;
    for (const auto& board : attachedBoards()) {
        const fs::path driver = "/sys/bus/usb/devices/" + board + ":1.0/driver";
        std::error_code ec;
        // An interface claimed through usbfs has a driver link ending in "usbfs". With no driver
        // bound there is no link, the error code is set, and the interface is not listed.
        const auto target = fs::read_symlink(driver, ec);
        if (!ec && target.filename() == "usbfs")
            claimed.push_back(board + ":1.0");
    }
    return claimed;
}

// A file that cannot be read gives an empty text, the same as an empty first line; callers here
// rely on that.
std::string firstLine(const std::string& path)
{
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    return text;
}

int openDescriptorCount()
{
    int count = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/self/fd", ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
        ++count;
    // Iterating opens a descriptor that lists itself, so it is taken off. If the directory cannot
    // be opened the result is -1.
    return count - 1;   // the directory's own descriptor
}

bool Outcome::check(bool ok, const std::string& what)
{
    // Only records the failure; the caller uses the returned value to decide whether going on
    // makes sense.
    if (!ok)
        failures_.push_back(what);
    return ok;
}

void Outcome::measured(const std::string& key, const std::string& value)
{
    measured_.emplace_back(key, value);
}

void Outcome::measured(const std::string& key, double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    measured_.emplace_back(key, text);
}

std::string Outcome::line(const std::string& name) const
{
    // Keeps the line splittable at spaces: plain values stay bare, while empty ones and those with
    // a space or quote are quoted. Inner double quotes become single ones, so a "b" c is written
    // as "a 'b' c".
    const auto quoted = [](const std::string& value) {
        if (value.find_first_of(" \"") == std::string::npos && !value.empty())
            return value;
        std::string q = "\"";
        for (const char c : value)
            q += c == '"' ? '\'' : c;
        return q + "\"";
    };
    std::string text = "LANE-RESULT " + name + (passed() ? " PASS" : " FAIL");
    for (const auto& [key, value] : measured_)
        text += " " + key + "=" + quoted(value);
    if (!failures_.empty()) {
        std::string why;
        for (const auto& f : failures_)
            why += (why.empty() ? "" : "; ") + f;
        text += " why=" + quoted(why);
    }
    return text;
}

Exchange exchange(UsbLibrary& library, std::uint32_t instance, std::uint8_t a, std::uint8_t b)
{
    const auto start = Clock::now();
    const auto result = additionCommand(library, instance, a, b, CommandTimeouts{kTimeoutMs, kTimeoutMs});
    Exchange e;
    e.ok = result.ok();
    e.sum = result.sum;
    // A short transfer is reported as ERROR_GEN_FAILURE and does not use lastError; writeLed()
    // follows the same rule, so the two can be compared.
    e.error = result.failure == CommandResult::Failure::ShortTransfer ? ERROR_GEN_FAILURE : result.lastError;
    e.ms = millisecondsSince(start);
    return e;
}

std::string text(const Exchange& e)
{
    return e.ok ? std::to_string(e.sum) : "error" + std::to_string(e.error);
}

std::uint32_t writeLed(UsbLibrary& library, std::uint32_t instance, board::LedState state)
{
    const auto result = ledCommand(library, instance, state, CommandTimeouts{kTimeoutMs, kTimeoutMs});
    if (result.ok())
        return ERROR_SUCCESS;
    return result.failure == CommandResult::Failure::ShortTransfer ? ERROR_GEN_FAILURE : result.lastError;
}

std::uint32_t HeldPipes::writeAddition(std::uint8_t a, std::uint8_t b)
{
    const auto packet = board::additionPacket(a, b);
    std::uint32_t sent = 0;
    // GetLastError() must be read directly after the failed call, before anything else can
    // overwrite it.
    return library_.write(pipes_.out(), packet.data(), packet.size(), &sent, kTimeoutMs) != 0 ? ERROR_SUCCESS
                                                                                              : GetLastError();
}

std::uint32_t HeldPipes::readByte(std::uint32_t timeoutMs, std::uint8_t& byte)
{
    std::uint8_t reply[board::kMaxPacket] = {};
    std::uint32_t received = 0;
    // `byte` is left untouched on failure, so callers must look at the returned code first.
    if (library_.read(pipes_.in(), reply, board::kAdditionReplySize, &received, timeoutMs) == 0)
        return GetLastError();
    byte = reply[0];
    return ERROR_SUCCESS;
}

void checkCount(UsbLibrary& library, std::uint32_t expected, Outcome& outcome)
{
    const auto n = library.deviceCount(kSelector);
    const auto boards = std::to_string(expected);
    outcome.measured("count", std::to_string(n));
    outcome.check(n == expected, "expected " + boards + " boards");
    // The selector has to match without regard to case, yet another product id or a missing
    // product part must count nothing. Each check runs even if an earlier one failed.
    outcome.check(library.deviceCount("VID_04D8&PID_0011") == expected, "upper-case selector did not count " + boards);
    outcome.check(library.deviceCount("vid_04d8&pid_0012") == 0, "another product id counted boards");
    outcome.check(library.deviceCount("vid_04d8") == 0, "a malformed selector counted boards");
}

void checkMuteTimeouts(UsbLibrary& library, Outcome& outcome)
{
    library.deviceCount(board::kDeviceSelector);
    HeldPipes pipes(library);
    if (!outcome.check(pipes.open(), "pipes did not open, error " + std::to_string(GetLastError())))
        return;
    outcome.check(pipes.writeAddition(2, 3) == ERROR_SUCCESS, "write failed");
    // The second read shows that a time-out leaves the pipe usable and that the next one again
    // waits its full time.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        const auto start = Clock::now();
        std::uint8_t byte = 0;
        const auto error = pipes.readByte(kTimeoutMs, byte);
        const auto ms = millisecondsSince(start);
        const auto key = "read" + std::to_string(attempt);
        outcome.measured(key + "_error", std::to_string(error));
        outcome.measured(key + "_ms", ms);
        outcome.check(error == ERROR_SEM_TIMEOUT, key + " did not time out with 121");
        outcome.check(ms >= kTimeoutMs, key + " gave up before the time-out");
        outcome.check(ms < kTimeoutMs + 1500, key + " took far longer than the time-out");
    }
    const auto after = pipes.writeAddition(2, 3);
    outcome.check(after == ERROR_SUCCESS, "write after the time-outs: error " + std::to_string(after));
}

void checkEndedMidRead(UsbLibrary& library, Outcome& outcome, const std::function<void()>& end)
{
    library.deviceCount(board::kDeviceSelector);
    HeldPipes pipes(library);
    if (!outcome.check(pipes.open(), "pipes did not open, error " + std::to_string(GetLastError())))
        return;
    // The board is mute: the read waits until `end` ends it.
    outcome.check(pipes.writeAddition(2, 3) == ERROR_SUCCESS, "write failed");
    // Written by the ender thread and read only after join(), which orders the two without a lock.
    Clock::time_point endedAt{};
    std::thread ender([&] {
        // The pause lets the read below get under way, so that `end` strikes in the middle of it.
        std::this_thread::sleep_for(milliseconds(300));
        endedAt = Clock::now();
        end();
    });
    const auto start = Clock::now();
    std::uint8_t byte = 0;
    // The 5 second time-out lies well beyond the 300 ms pause plus the 2500 ms allowed, so a read
    // that merely timed out fails the checks.
    const auto error = pipes.readByte(5000, byte);
    // Taken before join(), so the time `end` still needs after the read returned is not counted. A
    // read finishing at 450 ms with the end begun at 300 ms gives 150.
    const auto finished = Clock::now();
    ender.join();
    const auto afterEnd = std::chrono::duration<double, std::milli>(finished - endedAt).count();
    outcome.measured("error", std::to_string(error));
    outcome.measured("read_ms", std::chrono::duration<double, std::milli>(finished - start).count());
    outcome.measured("after_end_ms", afterEnd);
    outcome.check(error == ERROR_DEVICE_NOT_CONNECTED, "the read did not fail with 1167");
    outcome.check(afterEnd < 2500, "the read was not ended promptly");
    // The loss must be lasting: a write on the same pipes has to report the missing device too.
    const auto writeError = pipes.writeAddition(2, 3);
    outcome.measured("write_error", std::to_string(writeError));
    outcome.check(writeError == ERROR_DEVICE_NOT_CONNECTED, "a write afterwards was not 1167");
}

}  // namespace brenvo::lane
