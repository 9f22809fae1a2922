/*
 * Runs programs as child processes for the tests, keeps what they print in memory files, and
 * builds a board server runner and a shell helper on that. The ChildProcess constructor prepares
 * descriptors and a SpawnPlan, spawn starts childMain on them, and childMain turns into the
 * program by exec. Readers then look at the memory files by explicit offset, first draining the
 * output pipe if there is one. The waiting methods share pid_, status_ and reaped_: whichever
 * reaps the child first records its status, and the others must not wait on or signal that pid
 * again.
 */
#include "ChildProcess.h"

#include "Deadline.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <poll.h>
#include <stdexcept>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace brenvo::child {

namespace {

// An inherited entry whose name is in `changes` is dropped before the new one is added, so the
// child sees one value: with PATH set to /x, "PATH=/usr/bin" goes and "PATH=/x" is appended. A
// variable can be emptied this way but not removed.
std::vector<std::string> mergedEnvironment(const std::map<std::string, std::string>& changes)
{
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        if (!changes.contains(text.substr(0, text.find('='))))
            result.push_back(text);
    }
    for (const auto& [name, value] : changes)
        result.push_back(name + "=" + value);
    return result;
}

// The result points into `strings`, which must stay alive and unchanged until the child's exec.
// The closing null is the end mark exec looks for.
std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> result;
    for (auto& s : strings)
        result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

// Reads errno, so it has to follow the call it judges with nothing in between that could change
// it.
void check(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

void makePipe(UniqueFd& readEnd, UniqueFd& writeEnd)
{
    // Close-on-exec on both ends: the child keeps just the copies dup2 makes. A stray write end in
    // some other child would keep the reader from ever seeing the end of the pipe.
    int ends[2];
    check(pipe2(ends, O_CLOEXEC) == 0, "pipe");
    readEnd = UniqueFd(ends[0]);
    writeEnd = UniqueFd(ends[1]);
}


// What the child needs between its start and exec, read from our memory.
struct SpawnPlan {
    char* const* argv;
    char* const* envp;
    int input;
    int output;
    int errors;  // -1: into output
    // Becomes descriptor 3 in the child.
    int extra;   // -1: none
    // Runs in the child before its descriptors are put in place, normally still on our memory, so
    // whatever it writes there we see too.
    void (*inChild)();
    pid_t parent;
    sigset_t mask;  // ours, restored in the child before exec
};

// Leaves by exec or _exit, never exit, which would run our exit handlers and flush our stdio
// buffers.
int childMain(void* argument)
{
    const auto& plan = *static_cast<const SpawnPlan*>(argument);
    // Our handlers would run on our memory: the child takes the defaults.
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction action {};
        // Ignored signals are left alone, since exec hands them on as ignored. Signals that
        // sigaction refuses to report are skipped.
        if (sigaction(signal, nullptr, &action) == 0 && action.sa_handler != SIG_IGN &&
            action.sa_handler != SIG_DFL) {
            action.sa_handler = SIG_DFL;
            action.sa_flags = 0;
            // The memory is shared but the table of handlers is not (no CLONE_SIGHAND), so our own
            // handlers stay installed.
            sigaction(signal, &action, nullptr);
        }
    }
    // The kill is tied to the thread that started the child: if that thread ends, the child dies
    // even though the process lives on.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Had the parent died before the prctl, no signal would come; a changed parent pid shows that.
    if (getppid() != plan.parent)
        _exit(127);
    if (plan.inChild != nullptr)
        plan.inChild();
    // The copies made by dup2 lack the close-on-exec flag, so 0 to 3 survive the exec while the
    // originals close.
    dup2(plan.input, 0);
    dup2(plan.output, 1);
    dup2(plan.errors >= 0 ? plan.errors : plan.output, 2);
    if (plan.extra >= 0)
        dup2(plan.extra, 3);
    sigprocmask(SIG_SETMASK, &plan.mask, nullptr);
    execvpe(plan.argv[0], plan.argv, plan.envp);
    // Reached when exec failed. The constructor does not report this: the caller sees a child that
    // ended with status 127.
    _exit(127);
}

// Started as posix_spawn starts a program: the child shares our memory until
// its exec, and we wait until then, so nothing of a large process is copied
// (fork's copy of the page tables made every start the benchmarks time slower
// than a shell's). posix_spawn itself has no place for inChild. Signals stay
// blocked until the child has its own handlers, so none runs on our memory.
pid_t spawn(SpawnPlan& plan)
{
    // May be a local because CLONE_VFORK holds this thread until the child has left the stack by
    // exec or exit.
    std::vector<char> stack(64 * 1024);
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &plan.mask);
#if defined(__SANITIZE_THREAD__)
    // A child on our memory runs ThreadSanitizer's hooks on this thread's
    // state (the same thread pointer), and its later reports are then of
    // locks it never saw: under it, a plain fork.
    (void)stack;
    pid_t pid = fork();
    if (pid == 0)
        _exit(childMain(&plan));
#else
    // clone wants the top of the stack, which grows downwards. SIGCHLD makes this an ordinary
    // child for waitpid.
    const pid_t pid = clone(childMain, stack.data() + stack.size(), CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
#endif
    // Unblocking can let a held-back signal's handler run and change errno, which the
    // constructor's check still needs.
    const int error = errno;
    pthread_sigmask(SIG_SETMASK, &plan.mask, nullptr);
    errno = error;
    return pid;
}

}  // namespace


ChildProcess::ChildProcess(const Options& options)
{
    auto arguments = options.arguments;
    auto environment = mergedEnvironment(options.environment);
    const auto argv = pointers(arguments);
    const auto envp = pointers(environment);

    // Our copy of the write end closes when the constructor returns, so the read end reports its
    // end once the child's side is closed.
    UniqueFd extraWrite;
    if (options.extraPipe)
        makePipe(extra_, extraWrite);
    UniqueFd pipeWrite;
    if (options.outputPipe) {
        makePipe(pipe_, pipeWrite);
        // Lets takeFromPipe empty the pipe and return instead of waiting for more.
        fcntl(pipe_.fd(), F_SETFL, O_NONBLOCK);
        // A small pipe fills after little output, so a child nobody reads from soon blocks in its
        // write.
        fcntl(pipe_.fd(), F_SETPIPE_SZ, 4096);
    }
    output_ = UniqueFd(memfd_create("child-stdout", MFD_CLOEXEC));
    error_ = UniqueFd(memfd_create("child-stderr", MFD_CLOEXEC));
    const UniqueFd devNull(open("/dev/null", O_RDONLY | O_CLOEXEC));
    check(output_.fd() >= 0 && error_.fd() >= 0 && devNull.fd() >= 0, "memfd_create");
    SpawnPlan plan{argv.data(), envp.data(), devNull.fd(),
                   options.outputPipe ? pipeWrite.fd() : output_.fd(),
                   options.errorsToOutput ? -1 : error_.fd(),
                   extraWrite.fd(), options.inChild, getpid(), {}};
    pid_ = spawn(plan);
    check(pid_ >= 0, "clone");
}

ChildProcess::~ChildProcess()
{
    kill();
}

void ChildProcess::kill()
{
    terminate(SIGKILL);
}

// Returns the raw wait status, not an exit code: a child killed by SIGKILL gives 9. The wait has
// no limit, so a child that handles `signal` holds the caller until it ends. After reaping nothing
// is sent, as the pid may belong to another process by then.
int ChildProcess::terminate(int signal)
{
    if (!reaped_) {
        ::kill(pid_, signal);
        waitpid(pid_, &status_, 0);
        reaped_ = true;
    }
    return status_;
}

void ChildProcess::takeFromPipe() const
{
    // While holding_ is set the pipe is left to fill, and readers see just what was moved to the
    // memory file before.
    if (pipe_.fd() < 0 || holding_)
        return;
    char chunk[4096];
    for (;;) {
        const auto got = read(pipe_.fd(), chunk, sizeof chunk);
        // An empty pipe (EAGAIN) and a closed one both end here.
        if (got <= 0)
            return;
        if (pwrite(output_.fd(), chunk, static_cast<std::size_t>(got), outputSize_) == got)
            outputSize_ += got;
    }
}

namespace {

// Uses pread because the child's stdout or stderr shares this descriptor's file position: moving
// it would make the child write in the wrong place.
std::string wholeFile(int fd)
{
    std::string text;
    char chunk[4096];
    for (off_t at = 0;;) {
        const auto got = pread(fd, chunk, sizeof chunk, at);
        if (got <= 0)
            return text;
        text.append(chunk, static_cast<std::size_t>(got));
        at += got;
    }
}

}  // namespace

std::string ChildProcess::output() const
{
    takeFromPipe();
    return wholeFile(output_.fd());
}

std::string ChildProcess::errors() const
{
    return wholeFile(error_.fd());
}

// Gives finished lines only: "a\nb" yields "a" until b's newline arrives.
std::vector<std::string> ChildProcess::lines() const
{
    const std::string text = output();
    std::vector<std::string> result;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        result.push_back(text.substr(start, end - start));
    return result;
}

// Searches the whole output on each round, so it also finds lines readLine has already returned,
// and it leaves outputRead_ alone. It looks at least once, even with no time to wait.
bool ChildProcess::waitForLine(const std::string& text, std::chrono::milliseconds wait)
{
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        for (const auto& line : lines())
            if (line.find(text) != std::string::npos)
                return true;
        if (timeLeft(deadline).count() == 0)
            return false;
        usleep(1000);
    }
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds wait)
{
    // A memory file has no end to wait on: look again until the line is there,
    // or until the child has ended (all it wrote is there by then).
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        // Asked before reading: asked afterwards, a child could write its last line and end
        // between the two, and that line would be missed.
        const bool ended = hasEnded();
        takeFromPipe();
        char chunk[512];
        const auto got = pread(output_.fd(), chunk, sizeof chunk, outputRead_);
        if (got > 0) {
            const std::string text(chunk, static_cast<std::size_t>(got));
            if (const auto end = text.find('\n'); end != std::string::npos) {
                // Moves past the newline only when a line is complete; a partial line stays to be
                // read again. From "ab\ncd" this returns "ab" and leaves the offset at 3.
                outputRead_ += static_cast<off_t>(end + 1);
                return text.substr(0, end);
            }
            if (static_cast<std::size_t>(got) == sizeof chunk) {
                // A line of 600 characters loses its first 512 here, and the next round returns
                // the other 88.
                outputRead_ += got;  // a line longer than a chunk: skip its start
                continue;
            }
        }
        if (ended || timeLeft(deadline).count() == 0)
            return std::nullopt;
        usleep(1000);
    }
}

bool ChildProcess::hasEnded()
{
    if (!reaped_ && waitpid(pid_, &status_, WNOHANG) == pid_)
        reaped_ = true;
    return reaped_;
}

// Bytes beyond the returned line stay in extraBuffer_ for the next call. The buffer is searched
// before the clock or the pipe, so a line already received is returned even with no time left.
std::optional<std::string> ChildProcess::readExtraLine(std::chrono::milliseconds wait)
{
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (extra_.fd() >= 0) {
        if (const auto end = extraBuffer_.find('\n'); end != std::string::npos) {
            std::string line = extraBuffer_.substr(0, end);
            extraBuffer_.erase(0, end + 1);
            return line;
        }
        const auto left = timeLeft(deadline).count();
        if (left <= 0)
            return std::nullopt;
        pollfd entry{extra_.fd(), POLLIN, 0};
        // A timeout and an interrupted poll both go round again, where the deadline decides.
        if (poll(&entry, 1, static_cast<int>(left)) <= 0)
            continue;
        char chunk[512];
        const auto got = read(extra_.fd(), chunk, sizeof chunk);
        if (got <= 0)
            return std::nullopt;
        extraBuffer_.append(chunk, static_cast<std::size_t>(got));
    }
    return std::nullopt;
}

// Gives at most the first 600 bytes, without trailing newlines; a failed read gives an empty
// string.
std::string ChildProcess::errorOutput() const
{
    std::string text(600, '\0');
    const auto got = pread(error_.fd(), text.data(), text.size(), 0);
    text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\0'))
        text.pop_back();
    return text;
}

// True means ended with exit code 0. False covers a timeout, a failure code and death by a signal
// alike; hasEnded tells a timeout from the rest.
bool ChildProcess::waitForExit(std::chrono::milliseconds wait)
{
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!reaped_) {
        const pid_t done = waitpid(pid_, &status_, WNOHANG);
        if (done == pid_) {
            reaped_ = true;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        usleep(1000);
    }
    return WIFEXITED(status_) && WEXITSTATUS(status_) == 0;
}

// Empty for a timeout and also for a child ended by a signal, which has no exit code.
std::optional<int> ChildProcess::waitForExitStatus(std::chrono::milliseconds wait)
{
    if (!waitForEnd(wait) || !WIFEXITED(status_))
        return std::nullopt;
    return WEXITSTATUS(status_);
}

bool ChildProcess::waitForEnd(std::chrono::milliseconds wait)
{
    if (!reaped_) {
        // A pidfd polls readable when the child ends.
        const UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)));
        if (pidfd.fd() >= 0) {
            pollfd entry{pidfd.fd(), POLLIN, 0};
            const auto deadline = std::chrono::steady_clock::now() + wait;
            // An interrupted poll resumes with the time that remains, not with the full wait.
            while (poll(&entry, 1, static_cast<int>(timeLeft(deadline).count())) < 0 &&
                   errno == EINTR) {
            }
            if (waitpid(pid_, &status_, WNOHANG) == pid_)
                reaped_ = true;
        } else {
            // Without a pidfd, falls back to looking every millisecond. The result is dropped
            // because a failing exit counts as an end here too.
            waitForExit(wait);
        }
    }
    return reaped_;
}

}  // namespace brenvo::child

namespace brenvo::child {

namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

}  // namespace

std::optional<std::uint16_t> announcedPort(ChildProcess& process, std::chrono::milliseconds wait)
{
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (int lines = 0; lines < 20; ++lines) {
        const auto line = process.readLine(timeLeft(deadline));
        if (!line)
            break;
        std::size_t end = line->size();
        while (end > 0 && ((*line)[end - 1] == ' ' || (*line)[end - 1] == '\r'))
            --end;
        std::size_t begin = end;
        while (begin > 0 && isDigit((*line)[begin - 1]))
            --begin;
        // At most five digits keeps stoul from overflowing; the range check then turns away values
        // such as 70000.
        if (begin < end && end - begin <= 5) {
            const auto port = std::stoul(line->substr(begin, end - begin));
            if (port > 0 && port < 65536)
                return static_cast<std::uint16_t>(port);
        }
    }
    return std::nullopt;
}

namespace {

// Read in the child between fork and exec, where only a plain value will do.
rlim_t childDescriptorLimit = 0;

void limitChildDescriptors()
{
    // Sets the soft and hard limits together, for the child alone: limits are per process even
    // while memory is shared.
    const rlimit limit{childDescriptorLimit, childDescriptorLimit};
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

BoardServerProcess::BoardServerProcess(std::vector<std::string> arguments, std::uint16_t port,
                                       Output output, unsigned long descriptorLimit)
{
    ChildProcess::Options options;
    if (descriptorLimit != 0) {
        // Must be set before the ChildProcess is made, whose constructor runs the hook in the
        // child before it returns.
        childDescriptorLimit = static_cast<rlim_t>(descriptorLimit);
        options.inChild = limitChildDescriptors;
    }
    options.arguments = {BRENVO_BOARD_PATH, "--address", "127.0.0.1", "--port", std::to_string(port)};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    options.outputPipe = output == Output::Unread;
    process_ = std::make_unique<ChildProcess>(options);
    // Port 0 stands for a server that announced none in time.
    port_ = announcedPort(*process_, std::chrono::seconds(10)).value_or(0);
    // Comes after the port is read, since announcedPort depends on takeFromPipe, which does
    // nothing while holding_ is set.
    process_->holdOutput(output == Output::Unread);
}

bool BoardServerProcess::waitForLine(const std::string& text, std::chrono::milliseconds wait)
{
    return process_->waitForLine(text, wait);
}

std::vector<std::string> BoardServerProcess::lines() const
{
    return process_->lines();
}

std::uint16_t freeBoardPort()
{
    BoardServerProcess server;
    const auto port = server.port();
    // Waits for the process to be reaped, so its listening socket is closed before the port is
    // handed out.
    server.kill();
    return port;
}

std::string boardUrl(std::uint16_t port)
{
    return "usbip://127.0.0.1:" + std::to_string(port);
}

ShellResult runShell(const std::string& command)
{
    ShellResult result;
    // A deleter type rather than a function pointer: GCC 14 warns that
    // pclose's attributes are lost in std::unique_ptr<FILE, int (*)(FILE*)>.
    struct PipeCloser {
        int* status;
        void operator()(FILE* pipe) const { *status = ::pclose(pipe); }
    };
    std::unique_ptr<FILE, PipeCloser> pipe(::popen(command.c_str(), "r"), PipeCloser{&result.status});
    if (!pipe)
        return result;
    char chunk[512];
    while (const auto n = std::fread(chunk, 1, sizeof chunk, pipe.get()))
        result.output.append(chunk, n);
    // Closes before the return, because the deleter writes the raw wait status into `result`,
    // which must be complete when it is returned.
    pipe.reset();
    return result;
}

}  // namespace brenvo::child
