#include "HttpServer.h"

#include "BoardsJson.h"
#include "BoardsPageText.h"
#include "Metrics.h"
#include "UsbipSocket.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <cerrno>
#include <list>
#include <optional>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>

namespace brenvo::server {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using usbip::Stream;
using usbip::StreamStatus;

namespace {

// Connections accepted per wake-up of the listener, so a flood of them
// cannot keep the loop from its streams.
constexpr int kAcceptsPerWake = 16;
// How often the counts are looked at for the streams; the boards' own news
// comes at once.
constexpr auto kTick = std::chrono::seconds(1);
// The streams get at most one event in this time: a person sees no more,
// and a board answering thousands of commands a second costs no more.
constexpr auto kEventInterval = std::chrono::milliseconds(100);
// A stream's browser sends nothing after its request; what it does send is
// read and dropped, up to this much.
constexpr std::size_t kMaxStreamInput = 4096;
// How long the listener rests when the process is out of descriptors.
constexpr auto kListenerRest = std::chrono::milliseconds(100);

// Nothing the page needs comes from elsewhere, and it may not be framed.
constexpr char kPagePolicy[] =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; "
    "img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

std::string response(http::status status, std::string_view type, std::string body,
                     std::string_view allow = {})
{
    http::response<http::string_body> res{status, 11};
    res.set(http::field::server, "brenvo-board");
    res.set(http::field::content_type, std::string(type));
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.set("Referrer-Policy", "no-referrer");
    if (type.starts_with("text/html"))
        res.set("Content-Security-Policy", kPagePolicy);
    if (!allow.empty())
        res.set(http::field::allow, std::string(allow));
    res.keep_alive(false);
    res.body() = std::move(body);
    res.prepare_payload();
    std::ostringstream out;
    out << res;
    return std::move(out).str();
}

std::string failure(http::status status, std::string_view allow = {})
{
    return response(status, "text/plain; charset=utf-8", std::string(http::obsolete_reason(status)) + "\n", allow);
}

std::string event(const std::string& json)
{
    return "data: " + json + "\n\n";
}

}  // namespace

struct HttpConnection {
    explicit HttpConnection(asio::io_context& io) : waiter(io), timer(io) {}

    std::unique_ptr<Stream> stream;
    asio::posix::stream_descriptor waiter;   // the stream's descriptor, not owned: released before it closes
    asio::steady_timer timer;
    std::optional<http::request_parser<http::empty_body>> parser;
    std::string in;
    std::string out;
    std::size_t sent = 0;
    std::string pending;          // a stream's latest event, while an earlier one is still going out
    std::size_t streamInput = 0;  // what a stream's browser sent after its request
    bool handshaking = false;
    StreamStatus handshakeWants = StreamStatus::WantRead;
    bool asked = false;           // its request has come whole
    bool streaming = false;
    bool closed = false;
    bool readArmed = false;
    bool writeArmed = false;
    std::list<std::shared_ptr<HttpConnection>>::iterator self;
};

class HttpServer::Impl {
public:
    using Connection = HttpConnection;
    using Pointer = std::shared_ptr<Connection>;

    Impl(HttpSettings settings, BoardStates& states, Counts counts)
        : settings_(std::move(settings)), states_(states), counts_(std::move(counts)), listenWaiter_(io_),
          listenRest_(io_), tick_(io_), started_(std::chrono::system_clock::now()), eventTimer_(io_)
    {
        states_.setWake([this] { asio::post(io_, [this] { news(); }); });
    }

    ~Impl()
    {
        io_.stop();
        if (thread_.joinable())
            thread_.join();
        while (!connections_.empty())
            close(connections_.front());
        boost::system::error_code ignored;
        listenWaiter_.cancel(ignored);
        if (listenWaiter_.is_open())
            listenWaiter_.release();
    }

    bool listen(std::string& error)
    {
        listener_ = usbip::listenTcp(settings_.address, settings_.port, error);
        if (!listener_)
            return false;
        port_ = usbip::localPort(listener_);
        // The page may take a quarter of the descriptors at most: the rest
        // are the USB/IP clients'.
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
            maxConnections_ = std::clamp<std::size_t>(limit.rlim_cur / 4, 4, HttpServer::kMaxConnections);
        boost::system::error_code failed;
        listenWaiter_.assign(listener_.fd(), failed);
        if (failed) {
            error = failed.message();
            return false;
        }
        return true;
    }

    std::uint16_t port() const { return port_; }

    void start()
    {
        waitForClients();
        scheduleTick();
        thread_ = std::thread([this] {
            auto work = asio::make_work_guard(io_);
            io_.run();
        });
    }

private:
    void waitForClients()
    {
        listenWaiter_.async_wait(asio::posix::stream_descriptor::wait_read, [this](boost::system::error_code ec) {
            if (ec)
                return;
            if (acceptSome()) {
                waitForClients();
                return;
            }
            // Out of descriptors with none to free: a pending connection
            // would keep the listener readable and the loop spinning.
            listenRest_.expires_after(kListenerRest);
            listenRest_.async_wait([this](boost::system::error_code rested) {
                if (!rested)
                    waitForClients();
            });
        });
    }

    // False when the listener must rest a while.
    bool acceptSome()
    {
        for (int i = 0; i < kAcceptsPerWake; ++i) {
            sockaddr_storage address{};
            socklen_t size = sizeof address;
            usbip::Socket socket(::accept4(listener_.fd(), reinterpret_cast<sockaddr*>(&address), &size,
                                           SOCK_NONBLOCK | SOCK_CLOEXEC));
            if (!socket) {
                // Out of descriptors: the oldest connection still to ask makes room.
                const bool outOfDescriptors = errno == EMFILE || errno == ENFILE;
                if (outOfDescriptors && evictOldestWaiting())
                    continue;
                return !outOfDescriptors;
            }
            if (!settings_.allow.allows(reinterpret_cast<sockaddr*>(&address), size))
                continue;   // closed unread
            if (connections_.size() >= maxConnections_ && !evictOldestWaiting())
                continue;   // every one has asked and is being answered or streamed to
            usbip::setNoDelay(socket.fd());
            admit(std::move(socket));
        }
        return true;
    }

    bool evictOldestWaiting()
    {
        for (auto& c : connections_)
            if (!c->asked) {
                close(c);
                return true;
            }
        return false;
    }

    void admit(usbip::Socket socket)
    {
        auto c = std::make_shared<Connection>(io_);
        const int fd = socket.fd();
        c->stream = settings_.tls ? settings_.tls->accept(std::move(socket))
                                  : std::make_unique<usbip::PlainStream>(std::move(socket));
        if (!c->stream)
            return;
        boost::system::error_code failed;
        c->waiter.assign(fd, failed);
        if (failed)
            return;
        c->handshaking = settings_.tls != nullptr;
        c->parser.emplace();
        c->parser->header_limit(HttpServer::kMaxRequestHead);
        c->parser->eager(true);
        c->self = connections_.insert(connections_.end(), c);
        c->timer.expires_after(HttpServer::kRequestTimeout);
        c->timer.async_wait([this, c](boost::system::error_code ec) {
            if (!ec && !c->closed && !c->asked)
                close(c);
        });
        advance(c);
    }

    void close(Pointer c)   // a copy: the list's own may be what goes
    {
        if (c->closed)
            return;
        c->closed = true;
        c->timer.cancel();
        boost::system::error_code ignored;
        c->waiter.cancel(ignored);
        c->waiter.release();
        c->stream.reset();
        connections_.erase(c->self);
    }

    // Moves a connection on as far as its socket lets it, then waits for
    // what it needs next.
    void advance(const Pointer& c)
    {
        if (c->closed)
            return;
        if (c->handshaking) {
            const auto status = c->stream->handshake();
            if (status == StreamStatus::Closed) {
                close(c);
                return;
            }
            c->handshaking = status != StreamStatus::Done;
            c->handshakeWants = status;
            if (c->handshaking) {
                arm(c);
                return;
            }
        }
        if (!write(c))
            return;
        if (!c->asked || c->streaming) {
            if (!read(c))
                return;
            if (!write(c))   // the answer to what was just read
                return;
        }
        arm(c);
    }

    // Sends what the connection has queued; false once it is closed.
    bool write(const Pointer& c)
    {
        for (;;) {
            while (c->sent < c->out.size()) {
                std::size_t moved = 0;
                const auto status = c->stream->write(reinterpret_cast<const std::uint8_t*>(c->out.data()) + c->sent,
                                                     c->out.size() - c->sent, moved);
                if (status == StreamStatus::Closed) {
                    close(c);
                    return false;
                }
                if (status != StreamStatus::Done)
                    return true;
                c->sent += moved;
            }
            c->out.clear();
            c->sent = 0;
            if (!c->streaming || c->pending.empty())
                break;
            c->out.swap(c->pending);
        }
        if (c->asked && !c->streaming) {
            close(c);   // answered: every answer but a stream ends the connection
            return false;
        }
        return true;
    }

    // Reads what has come; false once the connection is closed.
    bool read(const Pointer& c)
    {
        std::uint8_t buffer[4096];
        for (;;) {
            std::size_t moved = 0;
            const auto status = c->stream->read(buffer, sizeof buffer, moved);
            if (status == StreamStatus::Closed) {
                close(c);
                return false;
            }
            if (status != StreamStatus::Done)
                return true;
            if (c->streaming) {
                c->streamInput += moved;
                if (c->streamInput > kMaxStreamInput) {
                    close(c);
                    return false;
                }
                continue;
            }
            c->in.append(reinterpret_cast<const char*>(buffer), moved);
            parse(c);
            if (c->asked)
                return true;
        }
    }

    void parse(const Pointer& c)
    {
        auto& parser = *c->parser;
        while (!parser.is_done()) {
            boost::beast::error_code ec;
            const auto used = parser.put(asio::buffer(c->in), ec);
            c->in.erase(0, used);
            // Told as soon as the head is in, before any body is looked at.
            if (parser.is_header_done() && parser.get().method() != http::verb::get) {
                refuse(c, http::status::method_not_allowed, "GET");
                return;
            }
            if (ec == http::error::need_more) {
                if (c->in.size() > HttpServer::kMaxRequestHead)
                    refuse(c, http::status::request_header_fields_too_large);
                return;
            }
            if (ec) {
                refuse(c, ec == http::error::header_limit ? http::status::request_header_fields_too_large
                                                          : http::status::bad_request);
                return;
            }
            if (used == 0)
                return;
        }
        answer(c, parser.get());
    }

    void refuse(const Pointer& c, http::status status, std::string_view allow = {})
    {
        c->asked = true;
        c->in.clear();
        c->out = failure(status, allow);
    }

    void answer(const Pointer& c, const http::request<http::empty_body>& request)
    {
        c->asked = true;
        c->in.clear();
        c->timer.cancel();
        if (request.method() != http::verb::get) {
            refuse(c, http::status::method_not_allowed, "GET");
            return;
        }
        const auto whole = request.target();
        std::string_view target(whole.data(), whole.size());
        target = target.substr(0, target.find('?'));
        if (!target.starts_with('/') || target.find("..") != std::string_view::npos) {
            refuse(c, http::status::bad_request);
            return;
        }
        if (target == "/" || target == "/index.html") {
            c->out = response(http::status::ok, "text/html; charset=utf-8", kBoardsPage);
        } else if (target == "/api/boards") {
            takeLatest();
            c->out = response(http::status::ok, "application/json", boardsJson(overview()));
        } else if (target == "/metrics") {
            c->out = response(http::status::ok, kMetricsContentType, metricsText(counts_(), started_));
        } else if (target == "/events") {
            takeLatest();
            c->streaming = true;
            c->out = "HTTP/1.1 200 OK\r\nServer: brenvo-board\r\nContent-Type: text/event-stream\r\n"
                     "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n\r\n"
                     "retry: 2000\n" +
                     event(boardsJson(overview()));
        } else {
            refuse(c, http::status::not_found);
        }
    }

    void arm(const Pointer& c)
    {
        if (c->closed)
            return;
        const bool handshakeRead = c->handshaking && c->handshakeWants == StreamStatus::WantRead;
        const bool handshakeWrite = c->handshaking && c->handshakeWants == StreamStatus::WantWrite;
        const bool wantRead = handshakeRead || (!c->handshaking && (!c->asked || c->streaming));
        const bool wantWrite = handshakeWrite || (!c->handshaking && (!c->out.empty() || c->stream->wantsWrite()));
        if (wantRead && !c->readArmed) {
            c->readArmed = true;
            c->waiter.async_wait(asio::posix::stream_descriptor::wait_read, [this, c](boost::system::error_code ec) {
                c->readArmed = false;
                if (!ec)
                    advance(c);
            });
        }
        if (wantWrite && !c->writeArmed) {
            c->writeArmed = true;
            c->waiter.async_wait(asio::posix::stream_descriptor::wait_write, [this, c](boost::system::error_code ec) {
                c->writeArmed = false;
                if (!ec)
                    advance(c);
            });
        }
    }

    BoardsOverview overview() const
    {
        return BoardsOverview{settings_.listening, started_, std::chrono::system_clock::now(), settings_.identities,
                              boards_, counts_seen_};
    }

    void takeLatest()
    {
        boards_ = states_.take();
        counts_seen_ = counts_();
    }

    // The boards changed: the streams are told at once, unless they were
    // told less than kEventInterval ago; then once that has passed, of all
    // that changed meanwhile. The serving threads meanwhile send no wake-up
    // (BoardStates sends one per take()), so a busy board costs this side
    // and every browser at most one event per interval.
    void news()
    {
        const auto due = lastEvent_ + kEventInterval;
        if (std::chrono::steady_clock::now() >= due) {
            refresh();
            return;
        }
        if (eventDue_)
            return;
        eventDue_ = true;
        eventTimer_.expires_at(due);
        eventTimer_.async_wait([this](boost::system::error_code ec) {
            eventDue_ = false;
            if (!ec)
                refresh();
        });
    }

    // Takes the latest of the boards and the counts, and tells every stream
    // if they changed.
    void refresh()
    {
        takeLatest();
        if (boards_ == sentBoards_ && counts_seen_ == sentCounts_)
            return;
        sentBoards_ = boards_;
        sentCounts_ = counts_seen_;
        lastEvent_ = std::chrono::steady_clock::now();
        broadcast(event(boardsJson(overview())));
    }

    void broadcast(const std::string& text)
    {
        std::vector<Pointer> streams;
        for (const auto& c : connections_)
            if (c->streaming)
                streams.push_back(c);
        for (const auto& c : streams) {
            // A browser that has not taken the last event gets only the
            // newest one after it: what it holds never grows.
            if (c->out.empty())
                c->out = text;
            else
                c->pending = text;
            advance(c);
        }
    }

    void scheduleTick()
    {
        tick_.expires_after(kTick);
        tick_.async_wait([this](boost::system::error_code ec) {
            if (ec)
                return;
            news();
            if (++ticks_ % (HttpServer::kKeepAlive / kTick) == 0)
                for (const auto& c : std::vector<Pointer>(connections_.begin(), connections_.end()))
                    if (c->streaming && c->out.empty()) {
                        // A comment: finds browsers that went without a word.
                        c->out = ":\n\n";
                        advance(c);
                    }
            scheduleTick();
        });
    }

    HttpSettings settings_;
    BoardStates& states_;
    Counts counts_;
    asio::io_context io_;
    usbip::Socket listener_;
    asio::posix::stream_descriptor listenWaiter_;
    asio::steady_timer listenRest_;
    asio::steady_timer tick_;
    std::uint64_t ticks_ = 0;
    std::uint16_t port_ = 0;
    std::size_t maxConnections_ = HttpServer::kMaxConnections;
    std::chrono::system_clock::time_point started_;
    std::list<Pointer> connections_;
    std::vector<BoardState> boards_;   // the latest taken
    ServedCounts counts_seen_;
    std::vector<BoardState> sentBoards_;   // as the streams were last told
    ServedCounts sentCounts_;
    std::chrono::steady_clock::time_point lastEvent_{};
    asio::steady_timer eventTimer_;
    bool eventDue_ = false;
    std::thread thread_;
};

HttpServer::HttpServer(HttpSettings settings, BoardStates& states, Counts counts)
    : impl_(std::make_unique<Impl>(std::move(settings), states, std::move(counts)))
{
}

HttpServer::~HttpServer() = default;

bool HttpServer::listen(std::string& error)
{
    return impl_->listen(error);
}

std::uint16_t HttpServer::port() const
{
    return impl_->port();
}

void HttpServer::start()
{
    impl_->start();
}

}  // namespace brenvo::server
