/*
 * Rebuilds from a capture what each device was sent and what it answered, then checks a new run
 * against that. readCapture() parses a file, and capturedDevices() sorts its packets into a list
 * of steps per device, in the order the transfers completed. A Replayer walks such a list with one
 * position, next_: received() and cancelled() compare what the host does with the step there, and
 * answer() hands out the recorded data. The first difference found is the one kept.
 */
#include "Replay.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>

namespace brenvo::capture {

namespace {

constexpr std::uint8_t kHubClass = 9;
constexpr std::uint8_t kRootHubAddress = 1;
constexpr std::size_t kDeviceClassOffset = 4;

std::string hex(const Bytes& bytes)
{
    std::string text = "[";
    // Room for a space, two digits and the terminating zero.
    char two[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(two, sizeof two, i == 0 ? "%02x" : " %02x", bytes[i]);
        text += two;
    }
    return text + "]";
}

std::string endpointText(std::uint8_t endpoint)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", endpoint);
    return text;
}

}  // namespace

std::vector<CapturedDevice> capturedDevices(const std::vector<UsbmonPacket>& packets)
{
    std::vector<CapturedDevice> devices;
    // Holds positions, not pointers, because push_back() may move the devices.
    std::map<std::pair<std::uint16_t, std::uint8_t>, std::size_t> index;
    struct Pending {
        std::size_t frame;
        const UsbmonPacket* submit;
    };
    std::map<std::uint64_t, Pending> submits;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const auto& packet = packets[i];
        const std::size_t frame = i + 1;
        const auto key = std::make_pair(packet.bus, packet.device);
        if (!index.contains(key)) {
            index[key] = devices.size();
            devices.push_back(CapturedDevice{packet.bus, packet.device, {}, {}});
        }
        auto& device = devices[index[key]];
        if (packet.type == kSubmit) {
            // The pointer stays valid because `packets` is not changed here. A repeated id
            // replaces the earlier submit.
            submits[packet.id] = Pending{frame, &packet};
            continue;
        }
        if (packet.type != kComplete)
            continue;
        const auto found = submits.find(packet.id);
        // A completion without its submit, as when the capture began in between, is dropped: the
        // setup and an OUT transfer's data are read from the submit.
        if (found == submits.end())
            continue;
        const Pending submit = found->second;
        submits.erase(found);
        if ((packet.endpoint & 0x7f) == 0) {
            // Only the standard GET_DESCRIPTOR answers matter to a replay.
            const auto& setup = submit.submit->setup;
            if (packet.status != 0 || !setup || (*setup)[0] != board::kRequestTypeDeviceToHost ||
                (*setup)[1] != board::kRequestGetDescriptor || (*setup)[2] != 0)
                continue;
            // Null for other descriptor types, which are skipped. A 9-byte prefix gives way to a
            // 32-byte whole, a later prefix does not displace it, and of two answers equal in size
            // the later stays.
            board::Descriptor* kept = (*setup)[3] == board::kDescriptorDevice          ? &device.descriptors.device
                                      : (*setup)[3] == board::kDescriptorConfiguration ? &device.descriptors.configuration
                                                                                       : nullptr;
            // The fullest answer wins: hosts often ask for a prefix first.
            if (kept != nullptr && packet.data.size() >= kept->size())
                *kept = packet.data;
            continue;
        }
        // A step takes its data and frame from the record that carries the bytes: the completion
        // for IN, the submit for OUT. The status is the completion's in both cases.
        if (packet.in())
            device.steps.push_back(Step{packet.endpoint, packet.data, packet.status, frame});
        else
            device.steps.push_back(Step{packet.endpoint, submit.submit->data, packet.status, submit.frame});
    }
    // Done after the loop, as erasing earlier would shift the positions kept in `index`.
    std::erase_if(devices, [](const CapturedDevice& device) {
        const auto& d = device.descriptors.device;
        // Address 1 is the root hub's on every Linux bus, whose descriptors a
        // capture begun after the bus came up does not hold.
        const bool hub = (d.size() > kDeviceClassOffset && d[kDeviceClassOffset] == kHubClass) ||
                         (d.empty() && device.device == kRootHubAddress);
        // Address 0 is a device's before the host gives it one: the same
        // device appears again at its address.
        return hub || device.device == 0 || (device.steps.empty() && d.empty());
    });
    return devices;
}

std::optional<std::vector<CapturedDevice>> readCapture(const std::string& path, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    const Bytes bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto packets = parseFile(bytes.data(), bytes.size());
    if (!packets) {
        error = path + " is not a pcap file of USB packets with Linux headers (link type 220)";
        return std::nullopt;
    }
    return capturedDevices(*packets);
}

Replayer::Replayer(std::vector<Step> steps) : steps_(std::move(steps)) {}

std::string Replayer::expectedText() const
{
    if (finished())
        return "the end of the capture";
    const auto& step = steps_[next_];
    const bool in = (step.endpoint & 0x80) != 0;
    if (in && step.status != 0)
        return "a read on " + endpointText(step.endpoint) + " that ends without an answer (status " +
               std::to_string(step.status) + ")";
    return (in ? "a read on " + endpointText(step.endpoint) + " answered " : "OUT " + endpointText(step.endpoint) + " ") +
           hex(step.data);
}

void Replayer::differ(const std::string& expected, const std::string& got)
{
    if (difference_)
        return;
    // The frame is read through next_, so received() calls this before it advances. Past the last
    // step that step's frame is named, or 0 when there were no steps.
    const std::string where =
        finished() ? "after frame " + std::to_string(steps_.empty() ? 0 : steps_.back().frame)
                   : "at frame " + std::to_string(steps_[next_].frame);
    difference_ = where + ": expected " + expected + ", got " + got;
}

void Replayer::received(std::uint8_t endpoint, const std::uint8_t* data, std::size_t size)
{
    const Bytes got(data, data + size);
    if (!finished() && steps_[next_].endpoint == endpoint && steps_[next_].data == got) {
        ++next_;
        return;
    }
    // With OUT [00 02 03] expected and then a read answered [05], a received [00 02 04] is noted
    // here and the position moves on, so the read still gets 05. If a read was expected instead,
    // next_ stays and that read can still be answered.
    differ(expectedText(), "OUT " + endpointText(endpoint) + " " + hex(got));
    // A differing packet still takes the place of the one expected, so that
    // one changed byte does not turn every answer after it into a difference.
    if (!finished() && (steps_[next_].endpoint & 0x80) == 0)
        ++next_;
}

std::optional<Bytes> Replayer::answer(std::uint8_t endpoint)
{
    // A read that comes before its step gets nothing, moves nothing and is not noted as a
    // difference, so the caller can ask again after the next OUT packet.
    if (finished() || steps_[next_].endpoint != endpoint || steps_[next_].status != 0)
        return std::nullopt;
    return steps_[next_++].data;
}

// Counterpart of answer(), which refuses a step whose status is not 0: giving up the read is what
// matches such a step and passes it. On a mismatch next_ stays where it is.
void Replayer::cancelled(std::uint8_t endpoint)
{
    if (!finished() && steps_[next_].endpoint == endpoint && steps_[next_].status != 0) {
        ++next_;
        return;
    }
    differ(expectedText(), "a read on " + endpointText(endpoint) + " given up unanswered");
}

}  // namespace brenvo::capture
