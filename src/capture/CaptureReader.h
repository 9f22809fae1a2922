#pragma once

// A pcap file of link type 220 read as a stream, one record at a time: its
// header is checked before anything else is read, and no record is taken that
// is longer than a record can be, so what is held stays within what the
// capture really holds, whatever the file is.

#include "UsbmonRecord.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

namespace brenvo::capture {

class CaptureReader {
public:
    // The longest record taken, whatever the file's snapshot length says.
    static constexpr std::uint32_t kMaxRecord = 256 * 1024;

    // Opens the file and reads its header; null with the reason in `error`.
    static std::unique_ptr<CaptureReader> open(const std::string& path, std::string& error);

    // The next packet; none at the end of the file, or of its last whole
    // record (a file cut short by a crash), or with the reason in `error`
    // when a record cannot be one.
    std::optional<UsbmonPacket> next(std::string& error);

    // Wireshark's frame number of the packet next() gave last.
    std::size_t frame() const { return frame_; }

private:
    struct Closer {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    CaptureReader(std::string path, std::unique_ptr<std::FILE, Closer> file, std::uint32_t longest);

    std::string path_;
    std::unique_ptr<std::FILE, Closer> file_;
    std::uint32_t longest_;   // the longest record this file may hold
    std::size_t frame_ = 0;
    Bytes record_;
};

}  // namespace brenvo::capture
