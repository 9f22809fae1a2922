// The log queue against outputs that take everything, and outputs nobody
// reads: every line pushed is either written whole, in order, or counted.

#include "LogQueue.h"
#include "UniqueFd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace brenvo {
namespace {

struct Case {
    const char* name;
    std::size_t queueCapacity;
    std::size_t lines;
    bool read;    // a reader takes the output as it comes; otherwise nobody reads it
    bool drops;   // more than the output takes (a reader keeps up only if
                  // the queue holds all lines: it may lag on a busy machine)
};

void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

class LogQueueCount : public ::testing::TestWithParam<Case> {};

std::string lineText(std::size_t i)
{
    return "board 1-1: line " + std::to_string(i) + " of the log";
}

// What the pipe holds now, without waiting for more: a writer left behind
// by the queue must not get to finish because this test reads.
std::string readPresent(int fd)
{
    int present = 0;
    if (::ioctl(fd, FIONREAD, &present) != 0 || present <= 0)
        return {};
    std::string text(static_cast<std::size_t>(present), '\0');
    std::size_t done = 0;
    while (done < text.size()) {
        const auto n = ::read(fd, text.data() + done, text.size() - done);
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    text.resize(done);
    return text;
}

std::string readAll(int fd)
{
    std::string text;
    char buffer[65536];
    for (;;) {
        const auto n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return text;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

TEST_P(LogQueueCount, LinesWrittenAndLinesDroppedAddUpToLinesPushed)
{
    const auto& c = GetParam();
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);
    // The smallest pipe, so that what nobody reads fills it soon.
    ASSERT_GT(::fcntl(writeEnd.fd(), F_SETPIPE_SZ, 4096), 0);
    std::string output;
    std::thread reader;
    if (c.read)
        reader = std::thread([&] { output = readAll(readEnd.fd()); });
    {
        LogQueue log(writeEnd.fd(), c.queueCapacity);
        for (std::size_t i = 0; i < c.lines; ++i) {
            log.push(lineText(i));
            if (i % 100 == 99)
                log.publish();
        }
    }   // the queue ends with its output unread, as when brenvo-board is stopped
    if (c.read) {
        writeEnd.reset();
        reader.join();
    } else {
        output = readPresent(readEnd.fd());
    }

    ASSERT_FALSE(output.empty());
    ASSERT_EQ(output.back(), '\n') << "the output ends inside a line";
    const std::regex dropped(R"(\.\.\. (\d+) log lines dropped)");
    std::size_t written = 0, counted = 0, next = 0;
    std::string last;
    std::size_t start = 0;
    while (start < output.size()) {
        const auto end = output.find('\n', start);
        last = output.substr(start, end - start);
        start = end + 1;
        std::smatch match;
        if (std::regex_match(last, match, dropped)) {
            counted += std::stoul(match[1]);
            continue;
        }
        // Whole lines, in the order pushed; those dropped leave gaps only.
        const std::regex line(R"(board 1-1: line (\d+) of the log)");
        ASSERT_TRUE(std::regex_match(last, match, line)) << last;
        const auto index = std::stoul(match[1]);
        ASSERT_GE(index, next) << last;
        next = index + 1;
        ++written;
    }
    EXPECT_EQ(written + counted, c.lines);
    if (c.drops) {
        EXPECT_GT(counted, 0u);
        EXPECT_TRUE(std::regex_match(last, dropped)) << "the last line is " << last;
    } else {
        EXPECT_EQ(counted, 0u);
        EXPECT_EQ(last, lineText(c.lines - 1));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, LogQueueCount,
    ::testing::Values(Case{"ReadAsWritten", 4096, 4000, true, false},
                      Case{"UnreadQueueOverflows", 64, 3000, false, true},
                      Case{"UnreadQueueHoldsAll", 4096, 3000, false, true},
                      Case{"UnreadFitsThePipe", 4096, 20, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Its count of dropped lines, for the metrics: every line that found the
// queue full, counted as it was dropped.
TEST(LogQueueDropped, CountsEachLineThatFoundTheQueueFull)
{
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);
    LogQueue log(writeEnd.fd(), 10);
    EXPECT_EQ(log.dropped(), 0u);
    // Unpublished, so the writer takes none: the queue holds 10, the rest go.
    for (int i = 0; i < 25; ++i)
        log.push(lineText(static_cast<std::size_t>(i)));
    EXPECT_EQ(log.dropped(), 15u);
    std::vector<std::string> more(5, "x");
    log.push(more);
    EXPECT_EQ(log.dropped(), 20u);
}

}  // namespace
}  // namespace brenvo
