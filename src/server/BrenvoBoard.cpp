// brenvo-board: a USB/IP server exporting virtual boards.

#include "BoardProtocol.h"
#include "BoardStates.h"
#include "BoardViewPart.h"
#include "HttpServer.h"
#include "CommandLine.h"
#include "LogQueue.h"
#include "AllowList.h"
#include "NameLookup.h"
#include "Recorder.h"
#include "Replay.h"
#include "Tls.h"
#include "UsbBus.h"
#include "UsbipServer.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <sys/resource.h>
#include <unistd.h>

namespace {

using brenvo::usbip::ServerOptions;
using brenvo::usbip::UsbipServer;

// Read by onSignal and set by main around the run. It is atomic because a signal can come at any
// moment, and null means that there is no server to stop.
std::atomic<UsbipServer*> runningServer{nullptr};

// How a replay ends: with the first client that differed from the capture, or
// once the client of every board has played all of it. Told by the serving
// threads, so it guards itself.
class ReplayOutcome {
public:
    // One count per board to be replayed. Without a replay main passes 0, nothing calls ended(),
    // and status() stays 0.
    explicit ReplayOutcome(std::size_t boards) : left_(boards) {}
    // With three boards, three matching ends take left_ from 3 to 0, and the last one stops the
    // server with status 0. One end that differed stops it at once with status 1, and a later
    // match does not set that back.
    void ended(UsbipServer& server, bool matched)
    {
        std::lock_guard lock(mutex_);
        // left_ is unsigned, so the test for 0 matters: a further match after the last one would
        // otherwise wrap it to a huge number.
        if (!matched)
            status_ = 1;
        else if (left_ > 0)
            --left_;
        // Can be reached more than once, as other clients may end after the outcome is settled.
        // The mutex is held during the call, so stop() must not come back into this object on the
        // same thread.
        if (!matched || left_ == 0)
            server.stop();
    }
    int status() const
    {
        std::lock_guard lock(mutex_);
        return status_;
    }

private:
    mutable std::mutex mutex_;
    std::size_t left_;
    int status_ = 0;
};

// "04d8:0011"
std::string usbId(std::uint16_t vendorId, std::uint16_t productId)
{
    return brenvo::board::usbIdText(vendorId) + ":" + brenvo::board::usbIdText(productId);
}

// As many as a device list may hold; they fill buses of 126 (1-1 to 1-126, 2-1, ...).
constexpr unsigned long kMaxBoards = brenvo::usbip::kMaxDevices;
// Serving threads beyond the CPUs only add switching; the cap is a sanity bound.
constexpr unsigned long kMaxThreads = 256;

// Runs as a signal handler, which allows very little: an atomic load and stop(). Whatever is added
// here or in stop() has to be async-signal-safe.
void onSignal(int)
{
    if (auto* server = runningServer.load())
        server->stop();
}

void printUsage(std::ostream& out)
{
    // The limits and defaults in this text are written out by hand, apart from the USB id. Change
    // them together with kMaxBoards, the parsing in main and the defaults of ServerOptions.
    out << "Usage: brenvo-board [OPTION]...\n"
           "Exports virtual Brenvo boards (USB "
        << usbId(brenvo::board::kVendorId, brenvo::board::kProductId)
        << ") over USB/IP.\n"
           "\n"
           "  -n, --boards N      number of boards to export, 1 to 1024 (default 1);\n"
           "                      their bus ids are 1-1, 1-2, ... 1-126, 2-1, ...\n"
           "      --export usb    export the real boards plugged into this machine\n"
           "                      instead, under their own bus ids (1-4, 3-1.2) as\n"
           "                      usbipd shows them; needs access to their device\n"
           "                      nodes, not root. --boards is then ignored; an\n"
           "                      empty value exports virtual boards\n"
           "  -a, --address ADDR  address to listen on (default 127.0.0.1; an IPv6 one\n"
           "                      also in brackets, [::1]); USB/IP has no\n"
           "                      authentication, so anything but loopback lets\n"
           "                      everyone who can reach it use the boards\n"
           "  -p, --port PORT     TCP port (default 3240); 0 picks a free port\n"
           "  -t, --threads N     serving threads (default: one per CPU it may run on,\n"
           "                      up to 8); clients are spread over them\n"
           "      --tls-cert FILE serve over TLS (clients use usbips://) with this\n"
           "                      certificate chain (PEM) ...\n"
           "      --tls-key FILE  ... and its private key (PEM)\n"
           "      --tls-client-ca FILE\n"
           "                      with TLS: serve only clients whose certificate\n"
           "                      these CAs (PEM) signed\n"
           "      --allow CIDR    serve only clients from this address range\n"
           "                      (192.0.2.0/24, 2001:db8::/32, or one address);\n"
           "                      repeat for more; others are closed unread\n"
           "      --http ADDR:PORT\n"
           "                      also serve a web page of the boards, /api/boards\n"
           "                      (JSON) and /metrics (Prometheus) on ADDR:PORT (a\n"
           "                      PORT alone: on 127.0.0.1); HTTPS with --tls-cert;\n"
           "                      --allow holds for it too\n"
           "      --window        also show the boards in a window, \"Brenvo boards\":\n"
           "                      their LEDs, last addition and client; closing it\n"
           "                      stops the server\n"
           "      --mute-replies  never answer reads on endpoint 1 (for testing\n"
           "                      clients against a board that stopped responding)\n"
           "      --capture FILE  write the boards' USB traffic to FILE, a pcap capture\n"
           "                      that Wireshark opens; a FIFO is waited for until a\n"
           "                      program reads it\n"
           "      --replay FILE   export one board per device in the capture FILE\n"
           "                      instead: its descriptors, and its answers in order.\n"
           "                      The first packet a client sends that the capture\n"
           "                      does not hold is printed; the run ends when a client\n"
           "                      that differed goes (exit status 1), or when every\n"
           "                      board's client has played all of the capture (0)\n"
           "  -h, --help          show this help and exit\n"
           "      --version       show the version and exit\n"
           "\n"
           "The first line of output is \"listening on ADDRESS:PORT\". Then each LED\n"
           "change and each addition the boards answer is printed. Ctrl-C stops.\n";
}

// An address as given, or an IPv6 one in brackets as BRENVO_BOARDS writes it.
std::optional<std::string> parseAddress(const char* text)
{
    // Also covers an option given without a value, so callers may pass their pointer on unchecked.
    if (text == nullptr || *text == '\0')
        return std::nullopt;
    const std::string_view address(text);
    // Without a leading bracket the text is taken as it stands; nothing here checks that it is an
    // address.
    if (address.front() != '[')
        return std::string(address);
    // The size test comes first for the sake of a lone "[", whose length less 2 would wrap around.
    // "[::1]" leaves "::1".
    if (address.size() < 2 || address.back() != ']')
        return std::nullopt;
    const auto inner = address.substr(1, address.size() - 2);
    if (!brenvo::usbip::isIpv6Address(inner))
        return std::nullopt;
    return std::string(inner);
}

// --http's "ADDR:PORT", "[IPV6]:PORT" or "PORT" (on loopback).
std::optional<std::pair<std::string, std::uint16_t>> parseHttpAddress(const char* text)
{
    if (text == nullptr)
        return std::nullopt;
    const std::string_view whole(text);
    // The last colon splits host from port: "[::1]:8080" gives "[::1]" and 8080, and "8080" has no
    // colon and is all port.
    const auto colon = whole.rfind(':');
    // parseNumber is given a C string, and a string_view need not end in a null character, hence
    // the copy.
    const std::string portText(colon == std::string_view::npos ? whole : whole.substr(colon + 1));
    const auto port = brenvo::parseNumber(portText.c_str(), 65535);
    if (!port)
        return std::nullopt;
    if (colon == std::string_view::npos)
        return std::pair{std::string("127.0.0.1"), static_cast<std::uint16_t>(*port)};
    const std::string host(whole.substr(0, colon));
    const auto address = parseAddress(host.c_str());
    // For "::1" the split gives host ":" and port 1, which the colon in an unbracketed host gives
    // away. For ":8080" the host is empty, so parseAddress has already failed and front() is not
    // called on an empty string.
    if (!address || (host.front() != '[' && host.find(':') != std::string::npos))
        return std::nullopt;   // an IPv6 address takes brackets here, or its last group reads as the port
    return std::pair{*address, static_cast<std::uint16_t>(*port)};
}

// Idle connections cost a descriptor each: allow as many as the system lets
// this process have.
void raiseDescriptorLimit()
{
    // Raises the soft limit to the hard one, which needs no privilege. If either call fails the
    // old limit stays, and the server runs with fewer connections.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

// Each one's use and words are in main's handler below, and in printUsage.
constexpr brenvo::OptionSpec kOptions[] = {
    {"mute-replies"},
    {"window"},
    {"http", 0, true},
    {"capture", 0, true},
    {"replay", 0, true},
    {"export", 0, true},
    {"boards", 'n', true},
    {"threads", 't', true},
    {"port", 'p', true},
    {"tls-cert", 0, true},
    {"tls-key", 0, true},
    {"tls-client-ca", 0, true},
    {"allow", 0, true},
    {"address", 'a', true},
};

// Reads the options, checks how they combine, opens what they name, then builds the server and
// runs it until something stops it. The order of the local objects matters: they are destroyed in
// reverse, so what the server refers to is declared before it. Conflicting options and unusable
// capture or replay files end with status 2; failures of TLS, the USB bus or listening end with 1.
int main(int argc, char** argv)
{
    ServerOptions options;
    brenvo::usbip::TlsServerSettings tls;
    bool window = false;
    std::optional<std::pair<std::string, std::uint16_t>> http;
    std::optional<std::string> captureFile;
    std::optional<std::string> replayFile;
    // Kept apart from the number itself, since an explicit --boards 1 cannot be told from the
    // default by its value.
    bool boardsGiven = false;
    bool exportUsb = false;
    // Handles one option per call and compares long names only. When an option is repeated the
    // last value holds, except for --allow, which collects. Checks that involve two options wait
    // until all have been read, so their order on the command line does not matter.
    const auto done = brenvo::parseOptions(argc, argv, "brenvo-board", kOptions, printUsage, [&](const std::string& arg, const char* value) {
        using brenvo::OptionUse;
        if (arg == "--mute-replies") {
            options.muteReplies = true;
            return OptionUse::Taken;
        }
        if (arg == "--window") {
            window = true;
            return OptionUse::Taken;
        }
        if (arg == "--http") {
            http = parseHttpAddress(value);
            if (!http) {
                std::cerr << "brenvo-board: --http needs ADDR:PORT or a PORT (an IPv6 address in brackets)\n";
                return OptionUse::Invalid;
            }
            return OptionUse::Taken;
        }
        if (arg == "--capture" || arg == "--replay") {
            // The null test has to come before the value is read or assigned to a string.
            if (value == nullptr || *value == '\0') {
                std::cerr << "brenvo-board: " << arg << " needs a file\n";
                return OptionUse::Invalid;
            }
            (arg == "--capture" ? captureFile : replayFile) = value;
            return OptionUse::Taken;
        }
        if (arg == "--export") {
            // Empty: the virtual boards, as the service passes its setting on.
            if (value == nullptr || (*value != '\0' && std::string_view(value) != "usb")) {
                std::cerr << "brenvo-board: --export takes usb (the boards on this machine's USB buses)\n";
                return OptionUse::Invalid;
            }
            // An empty value also takes back an earlier --export usb.
            exportUsb = *value != '\0';
            return OptionUse::Taken;
        }
        if (arg == "--boards") {
            const auto n = brenvo::parseNumber(value, kMaxBoards);
            // parseNumber is given only the upper bound, so 0 is refused here.
            if (!n || *n == 0) {
                std::cerr << "brenvo-board: --boards needs a number from 1 to " << kMaxBoards << "\n";
                return OptionUse::Invalid;
            }
            options.boards = static_cast<unsigned>(*n);
            boardsGiven = true;
            return OptionUse::Taken;
        }
        if (arg == "--threads") {
            const auto n = brenvo::parseNumber(value, kMaxThreads);
            if (!n || *n == 0) {
                std::cerr << "brenvo-board: --threads needs a number from 1 to " << kMaxThreads << "\n";
                return OptionUse::Invalid;
            }
            options.threads = static_cast<unsigned>(*n);
            return OptionUse::Taken;
        }
        if (arg == "--port") {
            // Here 0 is a valid answer, unlike for --boards and --threads: the system then picks
            // the port, and server.port() is what gets printed later.
            const auto port = brenvo::parseNumber(value, 65535);
            if (!port) {
                std::cerr << "brenvo-board: --port needs a number from 0 to 65535\n";
                return OptionUse::Invalid;
            }
            options.port = static_cast<std::uint16_t>(*port);
            return OptionUse::Taken;
        }
        if (arg == "--tls-cert" || arg == "--tls-key" || arg == "--tls-client-ca") {
            if (value == nullptr || *value == '\0') {
                std::cerr << "brenvo-board: " << arg << " needs a file\n";
                return OptionUse::Invalid;
            }
            (arg == "--tls-cert" ? tls.certFile : arg == "--tls-key" ? tls.keyFile : tls.clientCaFile) = value;
            return OptionUse::Taken;
        }
        if (arg == "--allow") {
            const auto range = value != nullptr ? brenvo::usbip::parseAddressRange(value) : std::nullopt;
            if (!range) {
                std::cerr << "brenvo-board: --allow needs an address or a range (192.0.2.0/24, 2001:db8::/32)\n";
                return OptionUse::Invalid;
            }
            // Ranges add up, and an empty list means that no range was asked for; the warnings
            // further down test for that.
            options.allow.add(*range);
            return OptionUse::Taken;
        }
        if (arg == "--address") {
            const auto address = parseAddress(value);
            if (!address) {
                std::cerr << "brenvo-board: --address needs an address (an IPv6 one may be in brackets)\n";
                return OptionUse::Invalid;
            }
            options.address = *address;
            return OptionUse::Taken;
        }
        return OptionUse::Taken;  // kOptions holds no other
    });
    // Set when the options alone settle the run; it then holds the exit status.
    if (done)
        return *done;
    // The capture decides the number of boards further down, which would silently override the one
    // given.
    if (replayFile && boardsGiven) {
        std::cerr << "brenvo-board: --replay and --boards conflict: a replay exports one board per device in "
                     "its capture\n";
        return 2;
    }
    if (exportUsb && (replayFile || options.muteReplies)) {
        std::cerr << "brenvo-board: --export conflicts with " << (replayFile ? "--replay" : "--mute-replies")
                  << ": it exports the real boards as they are\n";
        return 2;
    }
    // The service passes its number of boards either way.
    if (exportUsb && boardsGiven)
        std::cerr << "brenvo-board: --boards has no effect with --export usb: the boards plugged in are exported\n";
    // The first test catches a certificate without a key or a key without a certificate, the
    // second a client CA without a certificate. With only --tls-client-ca given, both files are
    // empty, so the first test passes and the second refuses.
    if (tls.certFile.empty() != tls.keyFile.empty() || (!tls.clientCaFile.empty() && tls.certFile.empty())) {
        std::cerr << "brenvo-board: TLS needs both --tls-cert and --tls-key (and --tls-client-ca only with them)\n";
        return 2;
    }
    // Made before anything is opened, so that a bad certificate ends the run early. The web server
    // further down is given the same context.
    if (!tls.certFile.empty()) {
        std::string problem;
        options.tls = brenvo::usbip::TlsContext::server(tls, problem);
        if (!options.tls) {
            std::cerr << "brenvo-board: " << problem << "\n";
            return 1;
        }
    }

    // Stays empty without --replay, so the replay loop below does nothing.
    std::vector<brenvo::capture::CapturedDevice> replayed;
    if (replayFile) {
        std::string error;
        auto devices = brenvo::capture::readCapture(*replayFile, error);
        if (!devices) {
            std::cerr << "brenvo-board: --replay: " << error << "\n";
            return 2;
        }
        // An empty capture is refused because no client could ever finish it, and the run would
        // not end by itself.
        if (devices->empty() || devices->size() > kMaxBoards) {
            std::cerr << "brenvo-board: --replay: " << *replayFile << " holds " << devices->size()
                      << " devices; a replay serves 1 to " << kMaxBoards << "\n";
            return 2;
        }
        replayed = std::move(*devices);
        // Makes board i of the server stand for device i of the capture, which the loop that
        // starts the replays counts on.
        options.boards = static_cast<unsigned>(replayed.size());
    }
    // Shared because each captured board gets it and the web side's counts read its drops; null
    // when nothing is captured.
    std::shared_ptr<brenvo::capture::Recorder> recorder;
    if (captureFile) {
        std::string error;
        // Comes before server.listen(), so while this waits for a FIFO's reader no client can
        // connect yet.
        recorder = brenvo::capture::Recorder::create(
            *captureFile, error, [](const std::string& line) { std::cerr << "brenvo-board: " << line << "\n"; },
            [&captureFile] {
                // As tcpdump -w to a FIFO: nothing is served until the capture has its reader.
                std::cerr << "brenvo-board: --capture: waiting for a program to read " << *captureFile << std::endl;
            });
        if (!recorder) {
            std::cerr << "brenvo-board: --capture: " << error << "\n";
            return 2;
        }
    }

    // Every line of standard output goes through the queue, in order; the
    // server hands its lines over only once its answers are out.
    brenvo::LogQueue log(STDOUT_FILENO);
    std::shared_ptr<brenvo::exporting::UsbBus> bus;
    // The optional itself is the switch. It starts engaged with an empty list, so lines are
    // collected; once it is reset, the callback above the bus sends them straight to the log.
    // Built without in_place it would start empty, and lines could come before the \"listening
    // on\" line.
    std::optional<std::vector<std::string>> early(std::in_place);
    // The list holds unique_ptrs and cannot be copied; through the shared_ptr the makeBoards
    // lambda can be. It stays null without --export usb, which is how makeStates tells the two
    // cases apart.
    std::shared_ptr<std::vector<std::unique_ptr<brenvo::usbip::ServedBoard>>> exported;
    if (exportUsb) {
        std::string error;
        // What the first look at the bus finds comes after the line that
        // says where the server listens, which is the first.
        bus = brenvo::exporting::UsbBus::open(
            [&log, &early](const std::string& line) {
                if (early)
                    early->push_back(line);
                else
                    log.push(line);
            },
            error);
        if (!bus) {
            std::cerr << "brenvo-board: --export usb: " << error << "\n";
            return 1;
        }
        exported = std::make_shared<std::vector<std::unique_ptr<brenvo::usbip::ServedBoard>>>(
            brenvo::exporting::UsbBus::boards(bus));
        // Those found now, for the window, then those plugged in since.
        options.makeBoards = [exported, bus] {
            // The first call hands over the boards found at the start, in the order the window and
            // page were given them. The exchange leaves the list empty, so later calls look at the
            // bus again, as does a first call when nothing was found.
            auto boards = std::exchange(*exported, {});
            return boards.empty() ? brenvo::exporting::UsbBus::boards(bus) : std::move(boards);
        };
    }

    // What the window and the web page show: the real boards found, or the virtual ones.
    const auto makeStates = [&] {
        // Has to run before the server can call makeBoards, which empties *exported.
        // options.boards is final by now, as a replay has already set it.
        if (!exported)
            return std::make_unique<brenvo::server::BoardStates>(options.boards);
        std::vector<brenvo::server::BoardState> shown;
        for (const auto& board : *exported)
            shown.push_back({board->record().busId, board->serial(), {}, {}, {}});
        return std::make_unique<brenvo::server::BoardStates>(std::move(shown));
    };

    std::unique_ptr<brenvo::server::BoardStates> states;
    brenvo::server::ObserverFanOut observers;
    // The headless server never loads the board view part, nor Qt with it,
    // so it needs neither a display nor Qt installed. Declared after the
    // states it shows, so it goes first.
    std::unique_ptr<brenvo::server::BoardView> view;
    if (window) {
        std::string problem;
        const auto* part = brenvo::server::loadBoardViewPart(problem);
        if (part == nullptr) {
            std::cerr << "brenvo-board: --window: " << problem << "\n";
            return 2;
        }
        // The view keeps a reference to these states, so they are made first and are not replaced
        // afterwards.
        states = makeStates();
        view = part->open(argc, argv, *states);
        observers.add(states.get());
    }
    // The web side's own copy of the boards: it takes them when it gets to it.
    std::unique_ptr<brenvo::server::BoardStates> httpStates;
    if (http) {
        // A second BoardStates, because each has a single wake-up callback and a single pending
        // flag: if window and page shared one, a take() by either would swallow the other's news.
        httpStates = makeStates();
        observers.add(httpStates.get());
    }
    if (states || httpStates)
        options.observer = &observers;

    // Writing to a connection or pipe whose other end has closed then fails with EPIPE instead of
    // ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    raiseDescriptorLimit();
    // Built after the log, the observers and the states, so the callbacks and pointers it holds
    // stay valid until it is gone. One callback hands over a batch of lines, the other publishes
    // what was pushed.
    UsbipServer server(
        options, UsbipServer::LogBatch([&log](std::vector<std::string>& lines) { log.push(lines); }),
        [&log] { log.publish(); });

    std::string error;
    // Listening comes before any line is printed, so a failure leaves standard output without a
    // false \"listening on\", and the port is known when the line is written.
    if (!server.listen(error)) {
        std::cerr << "brenvo-board: cannot listen on " << options.address << ":" << options.port
                  << ": " << error << "\n";
        return 1;
    }
    // Who can use the boards: warn unless something but reachability decides.
    if (!brenvo::usbip::isLoopback(options.address) && tls.clientCaFile.empty() && options.allow.empty())
        std::cerr << "brenvo-board: warning: listening on " << options.address << ", not loopback; "
                  << (options.tls ? "TLS without --tls-client-ca or --allow checks no client"
                                  : "USB/IP has no authentication")
                  << ", so anyone who can reach this address can use the boards\n";

    // Sized by the capture: a replay of two devices ends well after two matching clients.
    ReplayOutcome outcome(replayed.size());
    for (std::size_t i = 0; i < replayed.size(); ++i)
        server.board(i).replay(
            std::move(replayed[i]), [&log](const std::string& line) { log.push(line); },
            [&outcome, &server](bool matched) { outcome.ended(server, matched); });
    // After the replay, so that the capture shows the replayed descriptors.
    if (recorder)
        for (std::size_t i = 0; i < server.boardCount(); ++i)
            server.served(i).capture(recorder);

    // After the replay, so that the page shows the replayed devices' ids.
    std::unique_ptr<brenvo::server::HttpServer> httpServer;
    // The web server gets the same allow list and TLS context as the USB/IP server, so one set of
    // options governs both.
    if (http) {
        brenvo::server::HttpSettings settings{http->first, http->second, options.allow, options.tls,
                                              brenvo::usbip::hostAndPort(options.address, server.port()), {}};
        for (unsigned i = 0; i < options.boards; ++i)
            settings.identities.push_back({server.board(i).record().vendorId, server.board(i).record().productId});
        // The counts are fetched through a callback because they change while the server runs. It
        // refers to the server and the log, both declared earlier and so destroyed later than
        // httpServer. Without a capture the recorder is null and its drops count as 0.
        httpServer = std::make_unique<brenvo::server::HttpServer>(
            std::move(settings), *httpStates, [&server, &log, recorder] {
                return brenvo::server::ServedCounts{server.counts(), log.dropped(),
                                                    recorder ? recorder->dropped() : 0};
            });
        // Only takes the port here; start() waits until the opening lines are in the log.
        if (!httpServer->listen(error)) {
            std::cerr << "brenvo-board: --http: cannot listen on " << brenvo::usbip::hostAndPort(http->first, http->second)
                      << ": " << error << "\n";
            return 1;
        }
        if (!brenvo::usbip::isLoopback(http->first) && options.allow.empty())
            std::cerr << "brenvo-board: warning: --http on " << http->first
                      << ", not loopback: anyone who can reach it sees the boards and their clients\n";
    }

    // Stored before the handlers are installed, so the first signal they take already finds the
    // server.
    runningServer = &server;
    brenvo::setSignalHandler({SIGINT, SIGTERM}, onSignal);

    // Uses the server's own port, not the option's: with --port 0 only the server knows which one
    // it got.
    const std::string listening = brenvo::usbip::hostAndPort(options.address, server.port());
    log.push("listening on " + listening);
    // The lines held back since the bus was opened follow here, and only then is the switch reset.
    // The other way round there would be nothing left to push.
    log.push(*early);
    early.reset();
    if (exportUsb && server.boardCount() == 0)
        log.push("no board " + usbId(brenvo::board::kVendorId, brenvo::board::kProductId) +
                 " plugged in yet; each device list looks again");
    // Does nothing when no real board is plugged in; the line above has then said so.
    for (std::size_t i = 0; i < server.boardCount(); ++i) {
        const auto& record = server.served(i).record();
        log.push("board " + record.busId + ": " + usbId(record.vendorId, record.productId) +
                 (replayFile ? " replayed from " + *replayFile : " exported"));
    }
    // The address is logged before start(), and with the port really bound, as --http accepts 0
    // too.
    if (httpServer) {
        log.push(std::string("web page on ") + (options.tls ? "https://" : "http://") +
                 brenvo::usbip::hostAndPort(http->first, httpServer->port()) + "/");
        httpServer->start();
    }
    // Publishes the opening lines before the run below blocks this thread.
    log.publish();

    // Both ways come back only once serving has ended. With a window the server runs on a second
    // thread, which view->run() joins before it returns; without one it runs on this thread.
    if (view)
        view->run(listening, [&server] { server.run(); }, [&server] { server.stop(); });
    else
        server.run();
    // A signal that arrives from here on finds null and does nothing, rather than reaching a
    // server that is about to be destroyed.
    runningServer = nullptr;
    log.push("stopped");
    // 0 unless a replay's client differed from the capture, which makes it 1; a stop by signal or
    // by closing the window does not change it.
    return outcome.status();
}
