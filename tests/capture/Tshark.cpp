#include "Tshark.h"

#include "ChildProcess.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <unistd.h>

namespace brenvo::capturetest {

namespace {

// Wireshark 4.4 (Debian 13) loads no Lua script when started as root, the
// dissector among them, saying nothing. As root, tshark therefore runs as
// nobody (setpriv, util-linux), on copies of the capture and the dissector in
// a folder of their own that nobody may read (the tree may be in /root).
class ReadableCopies {
public:
    ReadableCopies(const std::string& capture, const std::string& dissector)
        : capture_(capture), dissector_(dissector)
    {
        if (::geteuid() != 0)
            return;
        namespace fs = std::filesystem;
        std::string folder = fs::temp_directory_path() / "brenvo-tshark-XXXXXX";
        if (::mkdtemp(folder.data()) == nullptr)
            return;
        folder_ = folder;
        const auto readable = fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read;
        fs::permissions(folder_, readable | fs::perms::group_exec | fs::perms::others_exec);
        for (auto* file : {&capture_, &dissector_}) {
            const auto copy = folder_ / fs::path(*file).filename();
            fs::copy_file(*file, copy);
            fs::permissions(copy, readable);
            *file = copy;
        }
    }
    ~ReadableCopies()
    {
        std::error_code ignored;
        if (!folder_.empty())
            std::filesystem::remove_all(folder_, ignored);
    }
    ReadableCopies(const ReadableCopies&) = delete;
    ReadableCopies& operator=(const ReadableCopies&) = delete;
    const std::string& capture() const { return capture_; }
    const std::string& dissector() const { return dissector_; }

private:
    std::string capture_;
    std::string dissector_;
    std::filesystem::path folder_;
};

std::vector<std::string> run(const std::string& file, std::vector<std::string> arguments)
{
    const ReadableCopies files(file, BRENVO_DISSECTOR);
    arguments.insert(arguments.begin(), {BRENVO_TSHARK_PATH, "-2", "-X", "lua_script:" + files.dissector(),
                                         "-r", files.capture()});
    // tshark only reads a file: not through the umockdev testbed that a test
    // may run under, whose preload cannot reach the testbed as nobody.
    std::map<std::string, std::string> environment{{"LD_PRELOAD", ""}};
    if (::geteuid() == 0) {
        arguments.insert(arguments.begin(), {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
        environment["HOME"] = "/nonexistent";
    }
    child::ChildProcess tshark({arguments, environment});
    const auto status = tshark.waitForExitStatus(std::chrono::seconds(60));
    EXPECT_EQ(status, 0) << tshark.errors();
    // A Lua error is reported, not fatal: it must not pass unnoticed.
    EXPECT_EQ(tshark.errors().find("Lua"), std::string::npos) << tshark.errors();
    std::vector<std::string> lines;
    std::istringstream out(tshark.output());
    for (std::string line; std::getline(out, line);)
        lines.push_back(line);
    return lines;
}

}  // namespace

bool haveTshark()
{
    return ::access(BRENVO_TSHARK_PATH, X_OK) == 0;
}

std::vector<std::string> tsharkFields(const std::string& file, const std::vector<std::string>& fields,
                                      const std::string& filter)
{
    std::vector<std::string> arguments{"-T", "fields"};
    for (const auto& field : fields) {
        arguments.push_back("-e");
        arguments.push_back(field);
    }
    if (!filter.empty()) {
        arguments.push_back("-Y");
        arguments.push_back(filter);
    }
    return run(file, arguments);
}

std::vector<std::string> tsharkProblems(const std::string& file)
{
    // Severity 0x00600000 is a warning, 0x00800000 an error.
    const auto lines = tsharkFields(file, {"frame.number", "_ws.expert.message"},
                                    "_ws.malformed || _ws.expert.severity >= 0x00600000");
    std::vector<std::string> problems;
    for (const auto& line : lines) {
        auto text = line;
        // Only the first tab, the one after the frame number, is replaced, so tabs within the
        // message stay.
        if (const auto tab = text.find('\t'); tab != std::string::npos)
            text.replace(tab, 1, ": ");
        problems.push_back(text);
    }
    return problems;
}

}  // namespace brenvo::capturetest
