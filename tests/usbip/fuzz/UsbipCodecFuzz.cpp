// libFuzzer target: every decoder on arbitrary bytes. Nothing may crash or
// read past the input, and whatever decodes must encode to bytes that decode
// to the same message.

#include "UsbipCodec.h"

#include <cstdlib>
#include <type_traits>

using namespace brenvo::usbip;

namespace {

template <typename T>
struct IsVariant : std::false_type {};
template <typename... Ts>
struct IsVariant<std::variant<Ts...>> : std::true_type {};

template <typename Message>
Bytes encodeAny(const Message& message)
{
    if constexpr (IsVariant<Message>::value)
        return std::visit([](const auto& m) { return encode(m); }, message);
    else
        return encode(message);
}

template <typename Decode>
void check(ByteView input, Decode decode)
{
    const auto first = decode(input);
    if (first.status == DecodeStatus::Malformed && first.error.empty())
        std::abort();
    if (first.status != DecodeStatus::Ok)
        return;
    if (first.size == 0 || first.size > input.size())
        std::abort();
    const auto bytes = encodeAny(first.message);
    const auto again = decode(ByteView(bytes));
    if (again.status != DecodeStatus::Ok || !(again.message == first.message) || again.size != bytes.size())
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    // The first byte picks the decoder and, for returns, the submit being waited on.
    const std::uint8_t selector = data[0];
    const ByteView input(data + 1, size - 1);
    const PendingSubmit pending{(selector & 0x08) ? kDirIn : kDirOut,
                                static_cast<std::uint32_t>(selector >> 4) * 5u};
    const PendingLookup lookup = [&](std::uint32_t seqnum) -> std::optional<PendingSubmit> {
        if ((seqnum & 1) == 0)
            return std::nullopt;
        return pending;
    };
    switch (selector % 5) {
    case 0:
        check(input, decodeOpRequest);
        break;
    case 1:
        check(input, decodeDevlistReply);
        break;
    case 2:
        check(input, decodeImportReply);
        break;
    case 3:
        check(input, decodeClientUrb);
        break;
    default:
        check(input, [&](ByteView b) { return decodeServerUrb(b, lookup); });
        break;
    }
    return 0;
}
