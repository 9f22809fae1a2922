// brenvo-cli's parts, reached without starting it: the command line, the
// words and exit codes of failures, and the worker pool.
#include "Options.h"
#include "Report.h"
#include "WorkerPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace brenvo::cli {
namespace {

std::optional<CliError> parse(std::vector<std::string> words, Options& options)
{
    words.insert(words.begin(), "brenvo-cli");
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    return parseArguments(static_cast<int>(argv.size()), argv.data(), options);
}

TEST(CliOptions, ReadsOrRefusesEachShape)
{
    struct Case {
        const char* name;
        std::vector<std::string> words;
        const char* refusal;   // empty: accepted
    };
    const Case cases[] = {
        {"add", {"add", "2", "3"}, ""},
        {"negative operand", {"add", "-5", "3"}, ""},
        {"timeout", {"--timeout", "250", "led", "red"}, ""},
        {"timeout inline", {"--timeout=250", "led", "red"}, ""},
        {"timeout zero", {"--timeout", "0", "led", "red"}, "--timeout needs at least 1 ms"},
        {"timeout with a sign", {"--timeout", "+5", "led", "red"}, "--timeout needs a whole number, not '+5'"},
        {"timeout with a space", {"--timeout", " 5", "led", "red"}, "--timeout needs a whole number, not ' 5'"},
        {"index too large", {"--index", "4294967296", "list"}, "--index needs a whole number"},
        {"flag with a value", {"--json=yes", "list"}, "--json takes no value"},
        {"no command", {"--json"}, "no command given"},
        {"operands missing", {"add", "1"}, "add needs two numbers, A and B (1 given)"},
        {"unknown option", {"--frobnicate", "list"}, "unknown option '--frobnicate'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Options options;
        const auto refusal = parse(c.words, options);
        if (std::string(c.refusal).empty()) {
            EXPECT_FALSE(refusal) << refusal->message;
            continue;
        }
        ASSERT_TRUE(refusal);
        EXPECT_EQ(refusal->exitCode, kUsage);
        EXPECT_NE(refusal->message.find(c.refusal), std::string::npos) << refusal->message;
    }
    Options options;
    ASSERT_FALSE(parse({"--timeout", "250", "--index", "3", "led", "red"}, options));
    EXPECT_EQ(options.timeoutMs, 250u);
    EXPECT_EQ(options.index, 3u);
}

Failure record(std::uint32_t error, FailureReason reason, FailureStep step)
{
    Failure failure;
    failure.error = error;
    failure.reason = reason;
    failure.step = step;
    return failure;
}

TEST(CliReport, FailuresAreWordedAndCodedFromTheirRecords)
{
    struct Case {
        const char* name;
        CommandResult::Failure at;
        Failure why;
        bool led;
        const char* text;
        int exitCode;
        const char* jsonName;
    };
    auto timedOutImport = record(ERROR_SEM_TIMEOUT, FailureReason::TimedOut, FailureStep::Import);
    timedOutImport.waited = std::chrono::milliseconds(412);
    timedOutImport.budget = std::chrono::milliseconds(1000);
    auto readTimeout = record(ERROR_SEM_TIMEOUT, FailureReason::TimedOut, FailureStep::Read);
    readTimeout.waited = std::chrono::milliseconds(300);
    const Case cases[] = {
        {"held by another client", CommandResult::Failure::Open,
         record(ERROR_ACCESS_DENIED, FailureReason::HeldByClient, FailureStep::Import), false,
         "opening the pipes: importing the board: in use by another client of the server (error 5)", kInUse, "in_use"},
        {"claimed by another program", CommandResult::Failure::Open,
         record(ERROR_ACCESS_DENIED, FailureReason::ClaimedByProgram, FailureStep::Claim), true,
         "opening the OUT pipe: in use by another program (its interface 0 is claimed) (error 5)", kInUse, "in_use"},
        {"set-up ran out", CommandResult::Failure::Open, timedOutImport, false,
         "opening the pipes: importing the board: no answer after 412 ms, when the command's 1000 ms for "
         "setting up ran out (error 121)",
         kCommandFailed, "timeout"},
        {"read time-out", CommandResult::Failure::Read, readTimeout, false,
         "reading the answer: no answer within 300 ms (error 121)", kCommandFailed, "timeout"},
        {"bad descriptor", CommandResult::Failure::Open,
         record(ERROR_GEN_FAILURE, FailureReason::BadDescriptor, FailureStep::ReadConfiguration), false,
         "opening the pipes: reading the board's configuration: the board's descriptor cannot be used (error 31)",
         kCommandFailed, "io_error"},
        {"gone", CommandResult::Failure::Write, record(ERROR_DEVICE_NOT_CONNECTED, FailureReason::Gone, FailureStep::Write),
         true, "sending the LED command: the board is gone (unplugged, or its connection dropped) (error 1167)",
         kCommandFailed, "not_connected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BoardOutcome outcome;
        outcome.led = c.led;
        outcome.result.failure = c.at;
        outcome.result.lastError = c.why.error;
        outcome.result.why = c.why;
        EXPECT_EQ(failureText(outcome), c.text);
        EXPECT_EQ(exitCodeFor(outcome), c.exitCode);
        EXPECT_EQ(errorName(c.why), c.jsonName);
    }
}

TEST(CliReport, ErrorJsonCarriesTheReasonAndStepOfARecord)
{
    const auto why = record(ERROR_ACCESS_DENIED, FailureReason::HeldByClient, FailureStep::Import);
    EXPECT_EQ(errorJson(5, "in_use", "m", &why),
              "{\"code\": 5, \"name\": \"in_use\", \"reason\": \"held_by_client\", \"step\": \"import\", "
              "\"message\": \"m\"}");
    EXPECT_EQ(errorJson(87, "usage", "m"), "{\"code\": 87, \"name\": \"usage\", \"message\": \"m\"}");
}

TEST(CliPool, RunsEveryItemOnceOnAtMostItsWorkers)
{
    for (const std::size_t count : {std::size_t{1}, std::size_t{5}, std::size_t{100}}) {
        std::vector<std::atomic<int>> runs(count);
        std::mutex mutex;
        std::set<std::thread::id> threads;
        runEach(count, 4, [&](std::size_t i) {
            ++runs[i];
            std::lock_guard lock(mutex);
            threads.insert(std::this_thread::get_id());
        });
        for (std::size_t i = 0; i < count; ++i)
            EXPECT_EQ(runs[i], 1) << count << " items, item " << i;
        EXPECT_LE(threads.size(), std::min<std::size_t>(count, 4)) << count;
    }
}

}  // namespace
}  // namespace brenvo::cli
