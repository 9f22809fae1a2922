// The summary's probe loop as programs without the window run it: indices 0
// to 126, stopping once as many opened as were counted.
#include "BoardCommands.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace brenvo {
namespace {

// Counts what it is told to, and opens the instances it is told to.
class ProbedApi final : public UsbApi {
public:
    ProbedApi(std::uint32_t count, std::set<std::uint32_t> present) : count_(count), present_(std::move(present)) {}

    std::uint32_t version() override { return 0; }
    std::uint32_t deviceCount(const char*) override { return count_; }
    PipeHandle open(std::uint32_t instance, const char*, const char*, std::uint32_t, std::uint32_t) override
    {
        probed.push_back(instance);
        if (!present_.contains(instance))
            return INVALID_HANDLE_VALUE;
        ++held;
        return instance + 1;
    }
    std::uint32_t read(PipeHandle, void*, std::uint32_t, std::uint32_t*, std::uint32_t) override { return 0; }
    std::uint32_t write(PipeHandle, const void*, std::uint32_t, std::uint32_t*, std::uint32_t) override { return 0; }
    void close(PipeHandle) override { --held; }

    std::vector<std::uint32_t> probed;
    int held = 0;

private:
    std::uint32_t count_;
    std::set<std::uint32_t> present_;
};

TEST(AttachedInstances, ProbesUntilTheCountIsReachedOrTheLastIndex)
{
    struct Case {
        const char* name;
        std::uint32_t count;
        std::set<std::uint32_t> present;
        std::vector<std::uint32_t> found;
        std::size_t probes;
    };
    const Case cases[] = {
        {"none counted", 0, {0, 1}, {}, 0},
        {"stops at the count", 2, {0, 3, 5}, {0, 3}, 4},
        {"counted but none opens", 1, {}, {}, 127},
        {"fewer open than counted", 3, {126, 200}, {126}, 127},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProbedApi usb(c.count, c.present);
        EXPECT_EQ(attachedInstances(usb), c.found);
        EXPECT_EQ(usb.probed.size(), c.probes);
        EXPECT_EQ(usb.held, 0);
    }
}

}  // namespace
}  // namespace brenvo
