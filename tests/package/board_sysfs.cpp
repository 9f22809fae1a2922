// Writes the sysfs directory that Linux makes for the board, from the board's
// own descriptors: the device's attributes and uevent, and interface 0 with
// its modalias, in the kernel's formats. check-board-match reads it as it
// reads /sys/bus/usb/devices/1-1 where a board is attached.
//
//   board-sysfs DIR     writes DIR/devices/usb1/1-1 and DIR/bus/usb

#include "BoardDescriptors.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

namespace fs = std::filesystem;

namespace {

std::string format(const char* pattern, auto... values)
{
    char text[128];
    std::snprintf(text, sizeof text, pattern, values...);
    return text;
}

void write(const fs::path& path, const std::string& text)
{
    std::ofstream out(path);
    out << text << '\n';
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

unsigned le16(const brenvo::board::Descriptor& d, std::size_t at)
{
    return d.at(at) | d.at(at + 1) << 8;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: board-sysfs DIR\n";
        return 2;
    }
    try {
        const fs::path top = argv[1];
        const fs::path device = top / "devices/usb1/1-1";
        const fs::path interface = device / "1-1:1.0";
        fs::remove_all(top);
        fs::create_directories(interface);
        fs::create_directories(top / "bus/usb");
        fs::create_directory_symlink("../../../bus/usb", device / "subsystem");

        const auto d = brenvo::board::deviceDescriptor();
        const auto c = brenvo::board::configurationDescriptor();
        const unsigned vendor = le16(d, 8), product = le16(d, 10), release = le16(d, 12);
        const unsigned deviceClass = d.at(4), deviceSubClass = d.at(5), deviceProtocol = d.at(6);
        // The first interface descriptor follows the configuration's own 9 bytes.
        const std::size_t i = c.at(0);
        const unsigned number = c.at(i + 2), ifClass = c.at(i + 5), ifSubClass = c.at(i + 6),
                       ifProtocol = c.at(i + 7);

        write(device / "idVendor", format("%04x", vendor));
        write(device / "idProduct", format("%04x", product));
        write(device / "bcdDevice", format("%04x", release));
        write(device / "bDeviceClass", format("%02x", deviceClass));
        write(device / "uevent", "MAJOR=189\nMINOR=1\nDEVNAME=bus/usb/001/002\nDEVTYPE=usb_device\n" +
                                     format("PRODUCT=%x/%x/%x", vendor, product, release));
        write(interface / "bInterfaceClass", format("%02x", ifClass));
        write(interface / "modalias",
              format("usb:v%04Xp%04Xd%04Xdc%02Xdsc%02Xdp%02Xic%02Xisc%02Xip%02Xin%02X", vendor, product,
                     release, deviceClass, deviceSubClass, deviceProtocol, ifClass, ifSubClass, ifProtocol,
                     number));
        std::cout << device.string() << '\n';
    } catch (const std::exception& error) {
        std::cerr << "board-sysfs: " << error.what() << '\n';
        return 1;
    }
    return 0;
}
