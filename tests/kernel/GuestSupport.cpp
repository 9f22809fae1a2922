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

// Forks and execs `argv` with stdout and stderr on a pipe; returns the pipe's
// read end, or -1.
int spawn(const std::vector<std::string>& argv, pid_t& pid)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        dup2(fds[1], STDERR_FILENO);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    return fds[0];
}

// Reads what is there on `fd` into `buffer`, waiting until `deadline` for
// something; false at the end of the stream or the deadline.
bool readSome(int fd, std::string& buffer, Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::max<long long>(0, left))) <= 0)
        return false;
    char chunk[4096];
    const auto n = read(fd, chunk, sizeof chunk);
    if (n <= 0)
        return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
}

std::string hex4(std::uint16_t value)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04x", value);
    return text;
}

bool boardAttributes(const fs::path& device)
{
    return firstLine(device / "idVendor") == hex4(board::kVendorId) &&
           firstLine(device / "idProduct") == hex4(board::kProductId);
}

}  // namespace

double millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

RunResult runProgram(const std::vector<std::string>& argv, milliseconds timeout)
{
    RunResult result;
    pid_t pid = -1;
    const int out = spawn(argv, pid);
    if (out < 0)
        return result;
    const auto deadline = Clock::now() + timeout;
    while (readSome(out, result.output, deadline)) {
    }
    close(out);
    if (Clock::now() >= deadline)
        ::kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

ChildProgram::~ChildProgram()
{
    kill();
    if (out_ >= 0)
        close(out_);
}

bool ChildProgram::spawn(const std::vector<std::string>& argv)
{
    out_ = brenvo::lane::spawn(argv, pid_);
    return out_ >= 0;
}

bool startStunnel(ChildProgram& stunnel, const std::string& directory, const std::string& service,
                  Outcome& outcome)
{
    const auto config = directory + "/stunnel.conf";
    std::ofstream(config) << "foreground = yes\npid =\ndebug = notice\n" << service;
    if (!outcome.check(stunnel.spawn({"stunnel4", config}), "cannot start stunnel"))
        return false;
    return outcome.check(stunnel.waitForLine("Configuration successful", milliseconds(10000)),
                         "stunnel did not start");
}

bool BoardServer::start(unsigned boards, bool muteReplies, std::string& error,
                        const std::vector<std::string>& more)
{
    std::vector<std::string> argv{kBoardProgram, "--boards", std::to_string(boards), "--port", "0"};
    if (muteReplies)
        argv.push_back("--mute-replies");
    argv.insert(argv.end(), more.begin(), more.end());
    if (!spawn(argv)) {
        error = "cannot start brenvo-board";
        return false;
    }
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
    for (;;) {
        if (const auto end = buffered_.find('\n'); end != std::string::npos) {
            line = buffered_.substr(0, end);
            buffered_.erase(0, end + 1);
            return true;
        }
        if (out_ < 0 || !readSome(out_, buffered_, deadline))
            return false;
    }
}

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
    while (readLine(line, Clock::now())) {
    }
}

void ChildProgram::kill()
{
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

int ChildProgram::stop(int signal, milliseconds timeout)
{
    if (pid_ <= 0)
        return -1;
    ::kill(pid_, signal);
    const auto deadline = Clock::now() + timeout;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (Clock::now() >= deadline) {
            kill();
            return -1;
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
    for (const auto& entry : fs::directory_iterator("/sys/devices/platform/vhci_hcd.0", ec)) {
        if (entry.path().filename().string().rfind("status", 0) != 0)
            continue;
        std::ifstream in(entry.path());
        std::string line;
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
    waitForBoardCount(0, milliseconds(10000));
}

std::vector<std::string> attachedBoards()
{
    std::vector<std::string> boards;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/sys/bus/usb/devices", ec)) {
        const auto name = entry.path().filename().string();
        if (name.find(':') != std::string::npos || !boardAttributes(entry.path()))
            continue;
        char node[64];
        std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d",
                      std::atoi(firstLine(entry.path() / "busnum").c_str()),
                      std::atoi(firstLine(entry.path() / "devnum").c_str()));
        // Enumerated as far as a program needs: configured, with its node.
        if (firstLine(entry.path() / "bConfigurationValue").empty() || access(node, F_OK) != 0)
            continue;
        boards.push_back(name);
    }
    std::sort(boards.begin(), boards.end());
    return boards;
}

bool waitForBoardCount(std::size_t count, milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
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
        const auto target = fs::read_symlink(driver, ec);
        if (!ec && target.filename() == "usbfs")
            claimed.push_back(board + ":1.0");
    }
    return claimed;
}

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
    return count - 1;   // the directory's own descriptor
}

bool Outcome::check(bool ok, const std::string& what)
{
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
    Exchange result;
    const auto start = Clock::now();
    const PipeHandle out = library.open(instance, board::kDeviceSelector, board::kPipeName, kDirectionOut, 0);
    const PipeHandle in = library.open(instance, board::kDeviceSelector, board::kPipeName, kDirectionIn, 0);
    if (out != INVALID_HANDLE_VALUE && in != INVALID_HANDLE_VALUE) {
        const auto packet = board::additionPacket(a, b);
        std::uint32_t sent = 0, received = 0;
        std::uint8_t reply[board::kMaxPacket] = {};
        if (library.write(out, packet.data(), packet.size(), &sent, kTimeoutMs) == 0 || sent != packet.size())
            result.error = GetLastError();
        else if (library.read(in, reply, board::kAdditionReplySize, &received, kTimeoutMs) == 0 ||
                 received != board::kAdditionReplySize)
            result.error = GetLastError();
        else {
            result.ok = true;
            result.sum = reply[0];
        }
    } else {
        result.error = GetLastError();
    }
    library.close(out);
    library.close(in);
    result.ms = millisecondsSince(start);
    return result;
}

std::string text(const Exchange& e)
{
    return e.ok ? std::to_string(e.sum) : "error" + std::to_string(e.error);
}

std::uint32_t writeLed(UsbLibrary& library, std::uint32_t instance, board::LedState state)
{
    const PipeHandle out = library.open(instance, board::kDeviceSelector, board::kPipeName, kDirectionOut, 0);
    const auto packet = board::ledPacket(state);
    std::uint32_t sent = 0;
    const bool ok = out != INVALID_HANDLE_VALUE &&
                    library.write(out, packet.data(), packet.size(), &sent, kTimeoutMs) != 0 &&
                    sent == packet.size();
    const auto error = ok ? ERROR_SUCCESS : GetLastError();
    library.close(out);
    return error;
}

HeldPipes::HeldPipes(UsbLibrary& library)
    : library_(library),
      out_(library.open(0, board::kDeviceSelector, board::kPipeName, kDirectionOut, 0)),
      in_(library.open(0, board::kDeviceSelector, board::kPipeName, kDirectionIn, 0))
{
}

HeldPipes::~HeldPipes()
{
    library_.close(out_);
    library_.close(in_);
}

bool HeldPipes::open() const
{
    return out_ != INVALID_HANDLE_VALUE && in_ != INVALID_HANDLE_VALUE;
}

std::uint32_t HeldPipes::writeAddition(std::uint8_t a, std::uint8_t b)
{
    const auto packet = board::additionPacket(a, b);
    std::uint32_t sent = 0;
    return library_.write(out_, packet.data(), packet.size(), &sent, kTimeoutMs) != 0 ? ERROR_SUCCESS
                                                                                      : GetLastError();
}

std::uint32_t HeldPipes::readByte(std::uint32_t timeoutMs, std::uint8_t& byte)
{
    std::uint8_t reply[board::kMaxPacket] = {};
    std::uint32_t received = 0;
    if (library_.read(in_, reply, board::kAdditionReplySize, &received, timeoutMs) == 0)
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
    Clock::time_point endedAt{};
    std::thread ender([&] {
        std::this_thread::sleep_for(milliseconds(300));
        endedAt = Clock::now();
        end();
    });
    const auto start = Clock::now();
    std::uint8_t byte = 0;
    const auto error = pipes.readByte(5000, byte);
    const auto finished = Clock::now();
    ender.join();
    const auto afterEnd = std::chrono::duration<double, std::milli>(finished - endedAt).count();
    outcome.measured("error", std::to_string(error));
    outcome.measured("read_ms", std::chrono::duration<double, std::milli>(finished - start).count());
    outcome.measured("after_end_ms", afterEnd);
    outcome.check(error == ERROR_DEVICE_NOT_CONNECTED, "the read did not fail with 1167");
    outcome.check(afterEnd < 2500, "the read was not ended promptly");
    const auto writeError = pipes.writeAddition(2, 3);
    outcome.measured("write_error", std::to_string(writeError));
    outcome.check(writeError == ERROR_DEVICE_NOT_CONNECTED, "a write afterwards was not 1167");
}

}  // namespace brenvo::lane
