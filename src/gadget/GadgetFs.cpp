/*
 * Builds the byte messages that gadgetfs takes and picks out, from text and name lists, where
 * gadgetfs is mounted, whether a file system type is listed and which endpoint file serves an
 * address. The parsers work only on their arguments; readText and directoryEntries do the reading
 * and can supply those arguments. Two owning handles undo a directory creation and a mount when
 * they are destroyed.
 */
#include "GadgetFs.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <utility>
#include <sys/mount.h>
#include <unistd.h>

namespace brenvo::gadget {

void logEvents(board::BoardFirmware& firmware, const std::string& name, LogQueue& log)
{
    // The listener copies the name but refers to the log, so the log must outlive the listener's
    // stay in the firmware.
    firmware.setListener([name, &log](const board::FirmwareEvent& event) {
        if (auto line = board::eventLine(name, event); !line.empty()) {
            log.push(std::move(line));
            log.publish();
        }
    });
}

CreatedDirectory::~CreatedDirectory()
{
    // An empty path marks a default-made or moved-from handle, which owns nothing.
    if (!path_.empty())
        ::rmdir(path_.c_str());
}

Mount::~Mount()
{
    // A Mount on a CreatedDirectory has to go first: rmdir fails while the directory is still a
    // mount point.
    if (!target_.empty())
        ::umount(target_.c_str());
}

namespace {

// A tag, then the descriptors, as gadgetfs takes them; built in one buffer of
// the final size (which also keeps GCC 12 from warning about the inserts).
std::vector<std::uint8_t> taggedMessage(std::uint32_t tag, std::initializer_list<board::Descriptor> parts)
{
    std::size_t size = sizeof tag;
    for (const auto& part : parts)
        size += part.size();
    // For an endpoint message this is 4 + 7 + 7 = 18 bytes.
    std::vector<std::uint8_t> message(size);
    // gadgetfs reads the tag as a native-endian 32-bit number.
    std::memcpy(message.data(), &tag, sizeof tag);
    std::size_t at = sizeof tag;
    for (const auto& part : parts) {
        std::memcpy(message.data() + at, part.data(), part.size());
        at += part.size();
    }
    return message;
}

}  // namespace

std::vector<std::uint8_t> deviceMessage()
{
    return taggedMessage(0, {board::configurationDescriptor(), board::highSpeedConfigurationDescriptor(),
                             board::deviceDescriptor()});
}

std::vector<std::uint8_t> endpointMessage(std::uint8_t address)
{
    return taggedMessage(1, {board::endpointDescriptor(address), board::highSpeedEndpointDescriptor(address)});
}

std::optional<std::string> endpointFile(const std::vector<std::string>& files, std::uint8_t address)
{
    // The low four bits are the number and bit 7 the direction: 0x81 gives "ep1in", 0x02 gives
    // "ep2out".
    const std::string base = "ep" + std::to_string(address & 0x0f) + ((address & 0x80) ? "in" : "out");
    // The bulk-only file first, then one of any type.
    for (const auto& wanted : {base + "-bulk", base}) {
        if (std::find(files.begin(), files.end(), wanted) != files.end())
            return wanted;
    }
    return std::nullopt;
}

bool controllerMatches(std::string_view controller, std::string_view ep0File)
{
    if (controller == ep0File)
        return true;
    // A platform device's instance number follows the gadget's name: "dummy_udc.0".
    if (controller.size() <= ep0File.size() + 1 || controller.substr(0, ep0File.size()) != ep0File ||
        controller[ep0File.size()] != '.')
        return false;
    // The length test above leaves at least one character here. It matters because all_of accepts
    // an empty range: "dummy_udc." is refused there, while "dummy_udc.0" leaves "0".
    const auto instance = controller.substr(ep0File.size() + 1);
    return std::all_of(instance.begin(), instance.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::string> gadgetfsMountPoint(std::string_view mounts)
{
    std::istringstream lines{std::string(mounts)};
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string source, target, type;
        // A line with fewer than three fields fails the extraction and is skipped; the first
        // gadgetfs line wins.
        if (fields >> source >> target >> type && type == "gadgetfs")
            return target;
    }
    return std::nullopt;
}

bool filesystemListed(std::string_view filesystems, std::string_view type)
{
    std::istringstream lines{std::string(filesystems)};
    std::string line;
    while (std::getline(lines, line)) {
        // "nodev\tgadgetfs" or "\text4"
        const auto tab = line.rfind('\t');
        if ((tab == std::string::npos ? line : line.substr(tab + 1)) == type)
            return true;
    }
    return false;
}

std::vector<std::string> directoryEntries(const std::string& path)
{
    std::vector<std::string> names;
    std::error_code error;
    // If the directory cannot be opened, the iterator equals the end iterator and the loop never
    // runs.
    for (const auto& entry : std::filesystem::directory_iterator(path, error))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string readText(const std::string& path)
{
    std::ifstream file(path);
    std::ostringstream text;
    // A file that did not open only sets the stream's fail bit here, so the text stays empty.
    text << file.rdbuf();
    return text.str();
}

}  // namespace brenvo::gadget
