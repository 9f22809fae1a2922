/*
 * Answers USB/IP list and import requests with replies encoded once, before the serving thread
 * starts. That thread polls the listener and its clients together, gathers each client's bytes
 * until a request decodes, sends the matching reply and closes the connection. The destructor
 * raises a flag that the thread tests between rounds, then joins it.
 */
#include "ListingServer.h"

#include <chrono>
#include <poll.h>
#include <sys/socket.h>
#include <variant>

namespace brenvo::bench {

ListingServer::ListingServer(std::vector<usbip::Device> devices, std::optional<std::uint32_t> importStatus)
{
    std::string error;
    listener_ = usbip::listenTcp("127.0.0.1", 0, error);
    port_ = usbip::localPort(listener_);
    usbip::DevlistReply list;
    list.devices = std::move(devices);
    listReply_ = usbip::encode(list);
    if (importStatus) {
        usbip::ImportReply refusal;
        refusal.status = *importStatus;
        importReply_ = usbip::encode(refusal);
    }
    // Started last, because serve() reads the listener and the encoded replies without a lock.
    thread_ = std::thread([this] { serve(); });
}

ListingServer::~ListingServer()
{
    // The join waits out the current round: up to 20 ms in poll, plus replies being sent.
    stop_ = true;
    thread_.join();
}

void ListingServer::serve()
{
    using namespace std::chrono_literals;
    struct Client {
        usbip::Socket socket;
        usbip::Bytes in;
    };
    std::vector<Client> clients;
    while (!stop_) {
        std::vector<pollfd> fds{{listener_.fd(), POLLIN, 0}};
        for (const auto& c : clients)
            fds.push_back({c.socket.fd(), POLLIN, 0});
        ::poll(fds.data(), fds.size(), 20);
        if (fds[0].revents & POLLIN) {
            usbip::Socket socket(::accept(listener_.fd(), nullptr, nullptr));
            if (socket) {
                usbip::prepareStream(socket.fd());
                clients.push_back(Client{std::move(socket), {}});
            }
        }
        // Goes backwards so that erasing a client moves only those already handled. fds[0] is the
        // listener, hence i - 1; a client accepted in this round has no entry yet and waits for
        // the next poll.
        for (std::size_t i = fds.size() - 1; i >= 1; --i) {
            auto& client = clients[i - 1];
            const auto drop = [&] { clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i - 1)); };
            if (fds[i].revents == 0)
                continue;
            if (usbip::receiveSome(client.socket, client.in, usbip::Clock::now()) == usbip::IoStatus::Closed) {
                drop();
                continue;
            }
            const auto request = usbip::decodeOpRequest(client.in);
            if (request.status != usbip::DecodeStatus::Ok)
                continue;
            const bool listing = std::holds_alternative<usbip::DevlistRequest>(request.message);
            if (!listing && !importReply_)
                continue;   // an import: kept, never answered
            std::size_t sent = 0;
            usbip::sendAll(client.socket, listing ? listReply_ : *importReply_, usbip::deadlineAfter(1s), sent);
            drop();
        }
    }
}

}  // namespace brenvo::bench
