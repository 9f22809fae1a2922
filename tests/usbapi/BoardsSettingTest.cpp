/*
 * Checks how a boards setting, one string of entries parted by blanks or commas, becomes a list of
 * board sources plus a list of problems. Small builders make the expected entries, and tables of
 * settings are run through parseBoardsSetting with a new problem list for each row. Well-formed
 * rows must give exactly the expected entries and no problem. Malformed rows are set beside good
 * entries, to show that a bad one costs only itself and is reported once, word for word.
 */
#include "BoardsSetting.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace brenvo;

namespace {

BoardsEntry usb() { return {BoardsEntry::Kind::Usb, {}, usbip::kDefaultPort}; }
BoardsEntry virt() { return {BoardsEntry::Kind::Virtual, {}, usbip::kDefaultPort}; }
// The function shares its name with the namespace usbip. The default argument still finds the
// namespace, because a name before :: is looked up among namespaces and types only.
BoardsEntry usbip(std::string host, std::uint16_t port = usbip::kDefaultPort)
{
    return {BoardsEntry::Kind::Usbip, std::move(host), port};
}

TEST(BoardsSetting, ParsesEntries)
{
    struct Case { const char* setting; std::vector<BoardsEntry> entries; };
    // A setting with nothing but separators counts as usb, and an entry named twice stays twice.
    // Brackets come off an IPv6 host, and %25 before a zone becomes a single %, so both spellings
    // of fe80::1%lo give the same host.
    const Case cases[] = {
        {"", {usb()}},
        {"  ,, ", {usb()}},
        {"usb", {usb()}},
        {"usb virtual", {usb(), virt()}},
        {"virtual,virtual", {virt(), virt()}},
        {" USB , Virtual ", {usb(), virt()}},
        {"usbip://127.0.0.1", {usbip("127.0.0.1")}},
        {"usbip://lab-rack.local:4000 usb", {usbip("lab-rack.local", 4000), usb()}},
        {"usbip://[::1]:3241", {usbip("::1", 3241)}},
        {"usbip://[::1]", {usbip("::1")}},
        {"usbip://[fe80::1%lo]", {usbip("fe80::1%lo")}},
        {"usbip://[fe80::1%eth0.2]:4000", {usbip("fe80::1%eth0.2", 4000)}},
        {"usbip://[fe80::1%25lo]", {usbip("fe80::1%lo")}},           // RFC 6874's form
        {"usbip://[::1%25lo]:3241", {usbip("::1%lo", 3241)}},
        {"usbip://[::ffff:127.0.0.1]", {usbip("::ffff:127.0.0.1")}},
    };
    for (const auto& c : cases) {
        std::vector<SettingProblem> problems;
        EXPECT_EQ(parseBoardsSetting(c.setting, problems), c.entries) << c.setting;
        EXPECT_TRUE(problems.empty()) << c.setting;
    }
}

// A TLS entry has the same Kind as a plain one and differs by the settings in its fourth member.
// Their order is ca, cert, key, whatever the order in the query: "cert=c.pem&key=k.pem&ca=a.pem"
// gives {"a.pem", "c.pem", "k.pem"}.
BoardsEntry usbips(std::string host, std::uint16_t port = usbip::kDefaultPort, usbip::TlsClientSettings tls = {})
{
    return {BoardsEntry::Kind::Usbip, std::move(host), port, std::move(tls)};
}

TEST(BoardsSetting, ParsesTlsEntries)
{
    struct Case { const char* setting; std::vector<BoardsEntry> entries; };
    const Case cases[] = {
        {"usbips://lab", {usbips("lab")}},
        {"USBIPS://lab:4000", {usbips("lab", 4000)}},
        {"usbips://[::1]:3241", {usbips("::1", 3241)}},
        {"usbips://lab?ca=/etc/brenvo/ca.pem", {usbips("lab", usbip::kDefaultPort, {"/etc/brenvo/ca.pem", "", ""})}},
        {"usbips://lab:1?cert=c.pem&key=k.pem&ca=a.pem", {usbips("lab", 1, {"a.pem", "c.pem", "k.pem"})}},
        {"usbips://lab?cert=both.pem", {usbips("lab", usbip::kDefaultPort, {"", "both.pem", ""})}},
        // One of each kind: the plain entry stays plain.
        {"usbip://lab usbips://lab", {usbip("lab"), usbips("lab")}},
    };
    for (const auto& c : cases) {
        std::vector<SettingProblem> problems;
        EXPECT_EQ(parseBoardsSetting(c.setting, problems), c.entries) << c.setting;
        EXPECT_TRUE(problems.empty()) << c.setting;
    }
}

TEST(BoardsSetting, SkipsMalformedTlsEntries)
{
    // A key without a certificate is refused, though a certificate alone is accepted above. So are
    // an option given twice, an unknown or empty one, a trailing & and any query on a plain usbip
    // entry.
    const char* malformed[] = {
        "usbips://", "usbips://lab?", "usbips://lab?ca", "usbips://lab?ca=", "usbips://lab?pin=x",
        "usbips://lab?ca=a&ca=b", "usbips://lab?key=k.pem", "usbips://lab?ca=a&", "usbip://lab?ca=a.pem",
        "usbips://lab:0", "usbips:/lab",
    };
    for (const char* entry : malformed) {
        std::vector<SettingProblem> problems;
        EXPECT_EQ(parseBoardsSetting(std::string("virtual ") + entry, problems), (std::vector{virt()})) << entry;
        ASSERT_EQ(problems.size(), 1u) << entry;
        EXPECT_EQ(problems[0].entry, entry);
    }
}

TEST(BoardsSetting, SkipsMalformedEntriesWithOneLineEach)
{
    const char* malformed[] = {
        "usbip://", "usbip://host:", "usbip://host:0", "usbip://host:65536", "usbip://host:12x",
        "usbip://host/path", "usbip://[::1", "usbip://[]:1", "usbip://a;b", "usbip://[::1]x",
        "usbip://[abc]", "usbip://[1.2.3.4]", "usbip://[fe80::1%]", "usbip://[fe80::1%a;b]", "usbip://[::g]",
        "serial", "usbip:/host",
    };
    for (const char* entry : malformed) {
        std::vector<SettingProblem> problems;
        // The bad entry stands between two good ones, so the result also shows that parsing goes
        // on after it.
        const auto entries = parseBoardsSetting(std::string("virtual ") + entry + " usb", problems);
        EXPECT_EQ(entries, (std::vector{virt(), usb()})) << entry;
        ASSERT_EQ(problems.size(), 1u) << entry;
        EXPECT_EQ(problems[0].entry, entry);
        EXPECT_NE(problems[0].reason, "");
    }
}

// Unlike a blank setting, one whose entries are all malformed does not fall back to usb: the list
// stays empty.
TEST(BoardsSetting, OnlyMalformedEntriesLeaveNoSources)
{
    std::vector<SettingProblem> problems;
    EXPECT_TRUE(parseBoardsSetting("bogus", problems).empty());
    EXPECT_EQ(problems, (std::vector<SettingProblem>{{"bogus", "expected usb, virtual, usbip://HOST[:PORT] or usbips://HOST[:PORT][?ca=FILE&cert=FILE&key=FILE]"}}));
}

}  // namespace
