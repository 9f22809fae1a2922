// The contract over USB/IP, against brenvo-board running as its own process:
// plain, and over TLS with certificates made for the run.

#include "SourceContract.h"

#include "ChildProcess.h"
#include "ExportedBoard.h"
#include "TestPki.h"
#include "sources/usbip/UsbipSource.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

namespace brenvo::contract {
namespace {

std::string onOff(bool on)
{
    return on ? "on" : "off";
}

// Counts lines, not occurrences: a line that holds `text` twice counts once.
std::size_t linesWith(const std::vector<std::string>& lines, const std::string& text)
{
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(text) != std::string::npos;
    }));
}

class UsbipFixture final : public SourceFixture {
public:
    enum class Transport { Plain, Tls };
    explicit UsbipFixture(Transport transport)
    {
        // A null pki_ is what start() later reads as plain transport, so certificates are made
        // only for Tls.
        if (transport == Transport::Tls)
            pki_ = std::make_unique<test::TestPki>();
    }

    std::unique_ptr<UsbLibrary> start(int boards) override
    {
        std::vector<std::string> arguments{"--boards", std::to_string(boards)};
        std::optional<usbip::TlsClientSettings> tls;
        if (pki_) {
            // Both identities come from one TestPki and both sides are given its CA file, so each
            // can check the other's certificate.
            const auto identity = pki_->server();
            const auto client = pki_->client();
            arguments.insert(arguments.end(), {"--tls-cert", identity.cert, "--tls-key", identity.key,
                                               "--tls-client-ca", pki_->caFile()});
            tls = usbip::TlsClientSettings{pki_->caFile(), client.cert, client.key};
        }
        // The process has to exist before the library is built, because the source needs its port.
        // EXPECT_TRUE records a dead server without returning, since ASSERT_TRUE cannot be used in
        // a function that returns a value.
        server_ = std::make_unique<child::BoardServerProcess>(arguments);
        EXPECT_TRUE(server_->running());
        return std::make_unique<UsbLibrary>(makeUsbipSource("127.0.0.1", server_->port(), tls));
    }

    // The server prints each LED change of each board.
    bool showsLeds(int index, board::Leds expected) override
    {
        // One line carries both LEDs, so red on with green off matches only when both are as
        // expected.
        return server_->waitForLine("board " + usbip::boardBusId(static_cast<unsigned>(index)) +
                                    ": red LED " + onOff(expected.red) + ", green LED " +
                                    onOff(expected.green));
    }

    void unplug() override
    {
        server_->kill();
        // A killed server prints no more release lines, so expectNothingHeld() must not wait for
        // them.
        gone_ = true;
    }

    // Every import the library made has been given back.
    void expectNothingHeld() override
    {
        if (gone_)
            return;
        // Balanced, and still so after 100 ms without a new line: the server's
        // threads hand their lines over in batches, so an import's line can
        // come after the releases that balanced the count for a moment.
        constexpr int kQuietChecks = 10;
        bool balanced = false;
        int quiet = 0;
        std::size_t seen = 0;
        for (int wait = 0; wait < 500 && quiet < kQuietChecks; ++wait) {
            const auto lines = server_->lines();
            balanced = linesWith(lines, ": imported by ") == linesWith(lines, ": released by ");
            quiet = balanced && lines.size() == seen ? quiet + 1 : 0;
            seen = lines.size();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(balanced && quiet == kQuietChecks) << "an import was not released";
    }

private:
    std::unique_ptr<test::TestPki> pki_;
    std::unique_ptr<child::BoardServerProcess> server_;
    bool gone_ = false;
};

const SourceUnderTest kUsbip{"Usbip", [](std::string&) {
    return std::unique_ptr<SourceFixture>(std::make_unique<UsbipFixture>(UsbipFixture::Transport::Plain));
}};
INSTANTIATE_TEST_SUITE_P(Usbip, SourceContract, ::testing::Values(kUsbip));
INSTANTIATE_TEST_SUITE_P(Usbip, RemovableSourceContract, ::testing::Values(kUsbip));

// The same cases with TLS under the same messages, client certificates required.
const SourceUnderTest kUsbipTls{"UsbipTls", [](std::string&) {
    return std::unique_ptr<SourceFixture>(std::make_unique<UsbipFixture>(UsbipFixture::Transport::Tls));
}};
INSTANTIATE_TEST_SUITE_P(UsbipTls, SourceContract, ::testing::Values(kUsbipTls));
INSTANTIATE_TEST_SUITE_P(UsbipTls, RemovableSourceContract, ::testing::Values(kUsbipTls));

}  // namespace
}  // namespace brenvo::contract
