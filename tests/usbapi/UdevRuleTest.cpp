/*
 * Checks the text of the udev rule, the search for an installed copy and the advice given to the
 * user. The fixture builds a scratch tree with one directory that stands for those udev reads and
 * one for those it does not, so the search never looks at the machine's own rules. The last test
 * goes further than comparing words: it takes the command out of the advice, runs it in a shell
 * with sudo replaced, and reads back what was written.
 */
#include "access/UdevRule.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

using namespace brenvo;
namespace fs = std::filesystem;

namespace {

// Reads in binary so that comparisons are byte for byte. A file that cannot be opened gives an
// empty string, not an error.
std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A scratch folder with a "udev" and an "other" rules directory.
class UdevRuleTest : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the name it chose over the six X's, so the pattern has to be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/brenvo-udev-rule-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        scratch_ = pattern;
        fs::create_directories(udev());
        fs::create_directories(other());
    }
    void TearDown() override { fs::remove_all(scratch_); }

    fs::path udev() const { return scratch_ / "udev"; }
    fs::path other() const { return scratch_ / "other"; }
    fs::path scratch() const { return scratch_; }
    void installIn(const fs::path& directory) const
    {
        // The stream is a temporary, closed at the end of the statement, so the file is complete
        // before a search or a read follows.
        std::ofstream(directory / udevRuleFileName()) << udevRuleText();
    }
    // The first list holds the directories udev reads, the second those it does not. Which list a
    // hit comes from decides readByUdev.
    UdevRuleLocation find() const { return findUdevRule({udev()}, {other()}); }

private:
    fs::path scratch_;
};

TEST_F(UdevRuleTest, TextIsTheShippedRulesFile)
{
    // The rule built into the library must equal the shipped file, comments included, so a change
    // to one calls for the same change to the other.
    EXPECT_EQ(udevRuleText(), readFile(BRENVO_UDEV_RULE_FILE));
    EXPECT_EQ(udevRuleFileName(), fs::path(BRENVO_UDEV_RULE_FILE).filename().string());
    EXPECT_NE(udevRuleText().find("TAG+=\"uaccess\""), std::string_view::npos);
}

TEST_F(UdevRuleTest, FoundWhereUdevReadsItFirst)
{
    struct Case {
        const char* name;
        bool inUdev, inOther;
        bool found, readByUdev;
    };
    for (const Case& c : {Case{"nowhere", false, false, false, false},
                          Case{"udev only", true, false, true, true},
                          Case{"other only", false, true, true, false},
                          Case{"both", true, true, true, true}}) {
        SCOPED_TRACE(c.name);
        // Both copies are taken away first, so a row does not inherit the one before it. Removing
        // a file that is not there is no error, which the first row relies on.
        fs::remove(udev() / udevRuleFileName());
        fs::remove(other() / udevRuleFileName());
        if (c.inUdev)
            installIn(udev());
        if (c.inOther)
            installIn(other());
        const UdevRuleLocation location = find();
        EXPECT_EQ(!location.path.empty(), c.found);
        EXPECT_EQ(location.readByUdev, c.readByUdev);
        if (c.found) {
            EXPECT_EQ(location.path, (c.readByUdev ? udev() : other()) / udevRuleFileName());
        }
    }
}

TEST_F(UdevRuleTest, AFolderOfTheRulesNameIsNoRule)
{
    // The name alone is not enough: an entry that exists but is a directory must not count as an
    // installed rule.
    fs::create_directory(udev() / udevRuleFileName());
    EXPECT_TRUE(find().path.empty());
}

// Each advice is one line that names what the user needs.
TEST_F(UdevRuleTest, AdviceNamesTheRuleOrHowToInstallIt)
{
    // Neither file is created. The advice is made from the location it is handed, so a path is all
    // these rows need.
    const fs::path installed = udev() / udevRuleFileName();
    const fs::path unread = other() / udevRuleFileName();
    struct Case {
        const char* name;
        UdevRuleLocation location;
        std::vector<std::string> mentions;
    };
    for (const Case& c : {
             Case{"not installed", {}, {"/etc/udev/rules.d/60-brenvo.rules", "sudo tee", "udevadm control --reload-rules"}},
             Case{"where udev reads it", {installed, true}, {installed.string(), "logged in", "udevadm trigger"}},
             Case{"where udev does not read it", {unread, false}, {"does not read", "sudo cp " + unread.string() + " /etc/udev/rules.d/60-brenvo.rules"}},
         }) {
        SCOPED_TRACE(c.name);
        const std::string advice = udevRuleAdvice(c.location);
        EXPECT_EQ(advice.find('\n'), std::string::npos) << advice;
        for (const std::string& mention : c.mentions)
            EXPECT_NE(advice.find(mention), std::string::npos) << mention << " not in: " << advice;
    }
}

// The command offered when the rule is not installed, run by a shell with sudo
// and udevadm stood in for, writes exactly the rule's active line: from the
// rule's text in the command, or from brenvo-cli where one is beside the program.
TEST_F(UdevRuleTest, InstallCommandWritesTheRule)
{
    const std::string ruleLine =
        "SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", ATTR{idVendor}==\"04d8\", "
        "ATTR{idProduct}==\"0011\", TAG+=\"uaccess\"\n";
    // A stand-in cli in a folder whose name needs quoting.
    const fs::path cliFolder = scratch() / "my tools";
    fs::create_directory(cliFolder);
    const fs::path cli = cliFolder / "brenvo-cli";
    std::ofstream(cli) << "#!/bin/sh\n[ \"$1\" = udev-rules ] && cat '" << BRENVO_UDEV_RULE_FILE << "'\n";
    fs::permissions(cli, fs::perms::owner_all);

    struct Case {
        const char* name;
        fs::path cli;
        std::string written;
    };
    // The two rows expect different contents: without a cli the command carries the active line
    // alone, with one it writes the whole rules file, since the cli prints that.
    for (const Case& c : {Case{"rule's text", {}, ruleLine}, Case{"cli", cli, std::string(udevRuleText())}}) {
        SCOPED_TRACE(c.name);
        const std::string advice = udevRuleAdvice({}, c.cli);
        // The command is what follows the first colon and blank of the advice; the 2 steps over
        // those two characters.
        const std::string command = advice.substr(advice.find(": ") + 2);
        const fs::path written = scratch() / "written";
        // Output left by the first row must not be able to satisfy the second.
        fs::remove(written);
        // A shell function takes precedence over a program of the same name. This one sends the
        // input of "sudo tee" to the scratch file, and for any other sudo call it does nothing and
        // returns 0, so nothing outside the scratch folder is written through sudo.
        const std::string script = "sudo() { if [ \"$1\" = tee ]; then cat >'" + written.string() +
                                   "'; fi; }\n" + command + "\n";
        std::ofstream(scratch() / "script.sh") << script;
        ASSERT_EQ(std::system(("sh '" + (scratch() / "script.sh").string() + "'").c_str()), 0) << script;
        EXPECT_EQ(readFile(written), c.written) << script;
        EXPECT_EQ(c.cli.empty(), command.find("brenvo-cli") == std::string::npos) << command;
    }
}

}  // namespace
