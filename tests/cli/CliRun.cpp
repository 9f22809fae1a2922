#include "CliRun.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

extern char** environ;

namespace brenvo::clitest {

namespace {

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

std::string readAll(int fd)
{
    std::string text;
    char buffer[4096];
    ::lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

}  // namespace

CliRun runCli(const std::vector<std::string>& arguments, const CliRunOptions& options)
{
    // Memory files, not pipes: the child never blocks on output nobody reads yet.
    const Fd out(::memfd_create("cli-out", MFD_CLOEXEC));
    const Fd err(::memfd_create("cli-err", MFD_CLOEXEC));
    if (out.get() < 0 || err.get() < 0)
        throw std::runtime_error("memfd_create failed");

    // Everything the child needs is built before fork: after it, in a process
    // with threads, only system calls are safe.
    std::vector<std::string> args{BRENVO_CLI_PATH};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::map<std::string, std::string> variables;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const auto equals = entry.find('=');
        variables[entry.substr(0, equals)] = equals == std::string::npos ? "" : entry.substr(equals + 1);
    }
    for (const auto& [name, value] : options.environment)
        variables[name] = value;
    std::vector<std::string> entries;
    for (const auto& [name, value] : variables)
        entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : entries)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    const bool dropOverride = options.withoutFileAccessOverride && ::geteuid() == 0;

    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::dup2(out.get(), STDOUT_FILENO);
        ::dup2(err.get(), STDERR_FILENO);
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, STDIN_FILENO);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (dropOverride) {
            // Gone from the bounding set, the capabilities are not regained at exec.
            ::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0);
            ::prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }

    CliRun run;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        if (std::chrono::steady_clock::now() - started > options.limit) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            run.err = "brenvo-cli did not end within the limit\n";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    run.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    if (WIFEXITED(status))
        run.exitCode = WEXITSTATUS(status);
    run.out = readAll(out.get());
    run.err += readAll(err.get());
    return run;
}

}  // namespace brenvo::clitest
