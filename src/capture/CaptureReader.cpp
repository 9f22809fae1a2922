/*
 * Reads a pcap capture one packet per call. open() checks the file header and fixes the longest
 * record this file may hold; next() then reads a record's header, tests the length it states
 * against that bound, and only then reads and decodes the body. Header and body take turns in one
 * buffer. The end of the file and a failure both come back as no packet, told apart only by text
 * in `error`, which next() never clears: a caller must pass it in empty.
 */
#include "CaptureReader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace brenvo::capture {

namespace {

// Why a file with this header is not read, after the words that say it is not.
std::string unreadableBecause(const FileHeader& header)
{
    // Asked only once readable() has said no, so for a pcap of either time resolution the link
    // type is what gets named.
    switch (header.kind) {
    case FileHeader::Kind::Pcap:
    case FileHeader::Kind::PcapNanoseconds:
        return ": its link type is " + std::to_string(header.linkType);
    case FileHeader::Kind::OtherByteOrder:
        return ": it was written in the other byte order";
    case FileHeader::Kind::Pcapng:
        return ": it is pcapng (editcap -F pcap converts it)";
    case FileHeader::Kind::Other:
        break;
    }
    return "";
}

}  // namespace

std::unique_ptr<CaptureReader> CaptureReader::open(const std::string& path, std::string& error)
{
    std::unique_ptr<std::FILE, Closer> file(std::fopen(path.c_str(), "rbe"));
    if (!file) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    std::uint8_t bytes[kFileHeaderSize];
    // A file shorter than the header is no read error: the count goes along with the bytes, so
    // that readFileHeader() knows how many it got.
    const auto got = std::fread(bytes, 1, sizeof bytes, file.get());
    if (std::ferror(file.get())) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    const auto header = readFileHeader(bytes, got);
    if (!header.readable()) {
        error = path + " is not a pcap file of USB packets with Linux headers (link type 220)" +
                unreadableBecause(header);
        return nullptr;
    }
    // A snapshot length of 0 is written by some tools for "no limit".
    const std::uint32_t longest = header.snapLength == 0 ? kMaxRecord : std::min(header.snapLength, kMaxRecord);
    // The constructor is private, which std::make_unique could not reach.
    return std::unique_ptr<CaptureReader>(new CaptureReader(path, std::move(file), longest));
}

CaptureReader::CaptureReader(std::string path, std::unique_ptr<std::FILE, Closer> file, std::uint32_t longest)
    : path_(std::move(path)), file_(std::move(file)), longest_(longest)
{
}

std::optional<UsbmonPacket> CaptureReader::next(std::string& error)
{
    record_.resize(kRecordHeaderSize);
    if (std::fread(record_.data(), 1, kRecordHeaderSize, file_.get()) != kRecordHeaderSize) {
        if (std::ferror(file_.get()))
            error = "cannot read " + path_ + ": " + std::strerror(errno);
        return std::nullopt;
    }
    // Taken before the buffer is resized and overwritten by the body.
    const auto included = includedLength(record_.data());
    // Checked before the resize, so a corrupt length cannot make the buffer grow: with a snapshot
    // length of 65535, a record of 65535 bytes passes and one of 65536 ends the reading.
    if (included > longest_) {
        error = path_ + ": record " + std::to_string(frame_ + 1) + " is " + std::to_string(included) +
                " bytes long, more than " +
                (longest_ == kMaxRecord ? std::string("256 KiB")
                                        : "the capture's snapshot length (" + std::to_string(longest_) + ")");
        return std::nullopt;
    }
    record_.resize(included);
    // A body cut short by the end of the file leaves `error` alone and so reads as a normal end.
    if (std::fread(record_.data(), 1, included, file_.get()) != included) {
        if (std::ferror(file_.get()))
            error = "cannot read " + path_ + ": " + std::strerror(errno);
        return std::nullopt;
    }
    auto packet = decodePacket(record_.data(), included);
    if (!packet) {
        error = path_ + ": record " + std::to_string(frame_ + 1) + " is " + std::to_string(included) +
                " bytes long, too short for a usbmon header (" + std::to_string(kUsbmonHeaderSize) + ")";
        return std::nullopt;
    }
    // Counted only once decoded, so frame() is 1 for the first packet, and the messages above add
    // 1 to name the record that failed.
    ++frame_;
    return packet;
}

}  // namespace brenvo::capture
