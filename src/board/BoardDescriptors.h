#pragma once

// The board's one descriptor set (USB 2.0, chapter 9), presented alike by the
// boards brenvo-board exports, by brenvo-gadget and by the emulated board of
// the libusb tests.

#include "BoardProtocol.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brenvo::board {

using Descriptor = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kDescriptorDevice = 1;
inline constexpr std::uint8_t kDescriptorConfiguration = 2;
inline constexpr std::uint8_t kDescriptorString = 3;
inline constexpr std::uint8_t kDescriptorInterface = 4;
inline constexpr std::uint8_t kDescriptorEndpoint = 5;

// Standard requests on endpoint 0.
inline constexpr std::uint8_t kRequestGetStatus = 0;
inline constexpr std::uint8_t kRequestClearFeature = 1;
inline constexpr std::uint8_t kRequestSetAddress = 5;
inline constexpr std::uint8_t kRequestGetDescriptor = 6;
inline constexpr std::uint8_t kRequestGetConfiguration = 8;
inline constexpr std::uint8_t kRequestSetConfiguration = 9;
inline constexpr std::uint8_t kRequestGetInterface = 10;
inline constexpr std::uint8_t kRequestSetInterface = 11;
inline constexpr std::uint16_t kFeatureEndpointHalt = 0;
// bmRequestType of a standard request from the device to the host.
inline constexpr std::uint8_t kRequestTypeDeviceToHost = 0x80;

// The fixed sizes of the descriptors that have one.
inline constexpr std::uint8_t kDeviceDescriptorSize = 18;
inline constexpr std::uint8_t kConfigurationDescriptorSize = 9;
inline constexpr std::uint8_t kInterfaceDescriptorSize = 9;
inline constexpr std::uint8_t kEndpointDescriptorSize = 7;

inline constexpr std::uint8_t kTransferBulk = 0x02;
inline constexpr std::uint8_t kTransferInterrupt = 0x03;

inline constexpr std::uint16_t kBcdDevice = 0x0100;           // release 1.00
inline constexpr std::uint8_t kConfigurationValue = 1;
inline constexpr std::uint8_t kInterfaceNumber = 0;
inline constexpr std::uint8_t kInterfaceClass = 0xff;          // vendor specific
inline constexpr std::uint8_t kInterfaceSubClass = 0x00;
inline constexpr std::uint8_t kInterfaceProtocol = 0x00;
inline constexpr std::uint16_t kLanguageUsEnglish = 0x0409;

// String descriptor indices.
inline constexpr std::uint8_t kManufacturerIndex = 1;
inline constexpr std::uint8_t kProductIndex = 2;
inline constexpr std::uint8_t kSerialIndex = 3;
inline constexpr std::string_view kManufacturer = "Brenvo";
inline constexpr std::string_view kProduct = "Brenvo virtual board";
// The most characters a string descriptor holds: 2 + 2 * 126 bytes fill its one-byte length.
inline constexpr std::size_t kMaxStringLength = 126;

// Serial number of the board with this zero-based index: "BRENVO0001", ...
std::string serialNumber(unsigned boardIndex);

Descriptor deviceDescriptor();
// The whole configuration: configuration, interface 0 and its two endpoints.
// The board's endpoints are bulk; interrupt ones serve tests that check a host
// uses each endpoint's own transfer type.
Descriptor configurationDescriptor(std::uint8_t transferType = kTransferBulk);
// One endpoint descriptor as it stands inside the configuration (7 bytes).
Descriptor endpointDescriptor(std::uint8_t address, std::uint8_t transferType = kTransferBulk);

// The board is a full-speed device. A gadget on a high-speed device controller
// may be connected at high speed, where a bulk endpoint's packets are 512 bytes
// (USB 2.0, 5.8.3); these are the same configuration and endpoints there.
inline constexpr std::size_t kHighSpeedBulkPacket = 512;
Descriptor highSpeedConfigurationDescriptor();
Descriptor highSpeedEndpointDescriptor(std::uint8_t address);
// A device's descriptor and its whole configuration, as the device presents them.
struct DescriptorSet {
    Descriptor device;
    Descriptor configuration;
};
// The board's own: deviceDescriptor() and configurationDescriptor().
DescriptorSet descriptorSet();

// String descriptor `index` (0: the language list); empty when there is none.
Descriptor stringDescriptor(std::uint8_t index, std::string_view serial);

}  // namespace brenvo::board
