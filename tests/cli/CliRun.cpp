/*
 * Launches the brenvo-cli binary as a child process and turns its end into one CliRun. runCli goes
 * through startCli, which sets the program path, arguments, environment and optional pre-exec
 * step, then waits up to the limit before it reads the output. A test that must act while the
 * program runs calls startCli itself and does its own waiting.
 */
#include "CliRun.h"

#include "ChildProcess.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace brenvo::clitest {

namespace {

// In the child, before exec: gone from the bounding set, these capabilities
// are not regained at exec, so file permissions hold even for root.
void dropFileAccessOverride()
{
    if (geteuid() != 0)
        return;
    // The kernel refuses the drop to a root without CAP_SETPCAP, as in some containers. _exit
    // skips the exit handlers and stream buffers copied from the parent.
    if (prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0 ||
        prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) != 0)
        _exit(kCannotDropFileAccessOverride);
}

}  // namespace

std::unique_ptr<child::ChildProcess> startCli(const std::vector<std::string>& arguments,
                                              const CliRunOptions& options)
{
    child::ChildProcess::Options child;
    child.arguments = {BRENVO_CLI_PATH};
    child.arguments.insert(child.arguments.end(), arguments.begin(), arguments.end());
    child.environment = options.environment;
    if (options.withoutFileAccessOverride)
        child.inChild = dropFileAccessOverride;
    return std::make_unique<child::ChildProcess>(child);
}

const char* cliPath()
{
    return BRENVO_CLI_PATH;
}

CliRun runCli(const std::vector<std::string>& arguments, const CliRunOptions& options)
{
    const auto started = std::chrono::steady_clock::now();
    const auto process = startCli(arguments, options);
    CliRun run;
    // An absent status becomes -1, which the check below explains in err.
    run.exitCode = process->waitForExitStatus(options.limit).value_or(-1);
    run.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    run.out = process->output();
    run.err = process->errors();
    if (run.exitCode == -1)
        run.err += "brenvo-cli did not end within the limit, or was killed\n";
    return run;
}

}  // namespace brenvo::clitest
