#include "UsbLibrary.h"

#include "BoardsSetting.h"
#include "DeviceSelector.h"
#include "LastError.h"
#include "LibraryCapture.h"
#include "LibraryLog.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace brenvo {

namespace {

std::uint32_t fail(std::uint32_t error)
{
    SetLastError(error);
    return 0;
}

PipeHandle failOpen(std::uint32_t error)
{
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
}

bool matches(const BoardInfo& info, const UsbId& id)
{
    return info.vendorId == id.vendorId && info.productId == id.productId;
}

// Times one library call for its trace line.
class TraceTimer {
public:
    TraceTimer() : on_(log::tracing())
    {
        if (on_)
            start_ = std::chrono::steady_clock::now();
    }
    explicit operator bool() const { return on_; }

    // "CALL -> RESULT 0.07 ms"
    void done(const std::string& call, const std::string& result) const
    {
        const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start_;
        char ms[32];
        std::snprintf(ms, sizeof ms, " %.2f ms", took.count());
        log::trace(call + " -> " + result + ms);
    }

private:
    bool on_;
    std::chrono::steady_clock::time_point start_{};
};

std::string quoted(const char* text)
{
    return text == nullptr ? std::string("null") : '"' + std::string(text) + '"';
}

std::string handleName(PipeHandle handle)
{
    if (handle == INVALID_HANDLE_VALUE)
        return "INVALID_HANDLE_VALUE";
    std::string name = "h";
    name += std::to_string(handle);
    return name;
}

std::string errorResult(std::uint32_t error)
{
    return "error " + std::to_string(error) + " (" + lastErrorName(error) + ")";
}

std::string hex2(unsigned value)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", value & 0xffu);
    return text;
}

std::string bytesMoved(std::uint32_t count)
{
    return std::to_string(count) + (count == 1 ? " byte" : " bytes");
}

}  // namespace

UsbLibrary::UsbLibrary(std::vector<std::unique_ptr<BoardSource>> sources)
    : sources_(std::move(sources))
{
}

UsbLibrary::UsbLibrary(std::unique_ptr<BoardSource> source)
{
    sources_.push_back(std::move(source));
}

UsbLibrary::~UsbLibrary()
{
    // Pipes first: connections must go before the sources that made them.
    std::lock_guard lock(tableMutex_);
    pipes_.clear();
}

std::unique_ptr<UsbLibrary> UsbLibrary::fromEnvironment()
{
    const char* setting = std::getenv("BRENVO_BOARDS");
    std::ostringstream errors;
    auto specs = parseBoardsSetting(setting ? setting : "", errors);
    std::istringstream lines(errors.str());
    for (std::string line; std::getline(lines, line);)
        log::message(line);
    auto library = std::make_unique<UsbLibrary>(makeSources(specs));
    if (const char* capture = std::getenv("BRENVO_CAPTURE"); capture != nullptr && *capture != '\0') {
        if (std::string error; !library->captureTo(capture, error))
            log::message("BRENVO_CAPTURE: " + error);
    }
    return library;
}

bool UsbLibrary::captureTo(const std::string& path, std::string& error)
{
    auto recorder = capture::Recorder::create(path, error, [](const std::string& line) { log::message(line); });
    if (!recorder)
        return false;
    capture_ = std::make_unique<LibraryCapture>(std::move(recorder));
    return true;
}

std::string versionText(std::uint32_t version)
{
    return std::to_string(version & 0xff) + "." + std::to_string((version >> 8) & 0xff) + "." +
           std::to_string((version >> 16) & 0xff) + "." + std::to_string(version >> 24);
}

std::uint32_t UsbLibrary::version()
{
    if (log::tracing())
        log::trace("version -> " + versionText(kVersion));
    return kVersion;
}

const std::vector<UsbLibrary::Board>& UsbLibrary::boards(bool refresh)
{
    const auto now = std::chrono::steady_clock::now();
    if (refresh || !haveBoards_ || now - boardsUsedAt_ > kSnapshotLifetime) {
        // Sources that wait on a network are asked at once, each on a thread
        // of its own; the rest in turn meanwhile. Each source is still asked
        // one thing at a time.
        std::vector<std::vector<BoardInfo>> found(sources_.size());
        std::vector<std::thread> waiting;
        const auto waits = std::count_if(sources_.begin(), sources_.end(),
                                         [](const auto& source) { return source->enumerationWaits(); });
        for (std::size_t i = 0; i < sources_.size(); ++i) {
            if (waits > 1 && sources_[i]->enumerationWaits())
                waiting.emplace_back([this, &found, i] { found[i] = sources_[i]->enumerate(); });
            else
                found[i] = sources_[i]->enumerate();
        }
        for (auto& thread : waiting)
            thread.join();
        boards_.clear();
        silent_.assign(sources_.size(), false);
        for (std::size_t i = 0; i < sources_.size(); ++i)
            for (auto& info : found[i])
                boards_.push_back(Board{i, std::move(info)});
        haveBoards_ = true;
    }
    boardsUsedAt_ = std::chrono::steady_clock::now();
    return boards_;
}

std::uint32_t UsbLibrary::deviceCount(const char* selector)
{
    const TraceTimer timer;
    const auto id = parseDeviceSelector(selector);
    std::uint32_t count = 0;
    {
        std::lock_guard lock(sourcesMutex_);
        for (const auto& board : boards(true))
            if (id && matches(board.info, *id))
                ++count;
    }
    SetLastError(ERROR_SUCCESS);
    if (timer)
        timer.done("deviceCount " + quoted(selector), std::to_string(count));
    return count;
}

std::vector<BoardListing> UsbLibrary::listBoards(const char* selector, bool withSerials)
{
    const TraceTimer timer;
    const auto id = parseDeviceSelector(selector);
    std::vector<BoardListing> listing;
    {
        std::lock_guard lock(sourcesMutex_);
        for (const auto& board : boards(true)) {
            if (!id || !matches(board.info, *id))
                continue;
            BoardSource& source = *sources_[board.source];
            BoardListing entry;
            entry.instance = static_cast<std::uint32_t>(listing.size());
            entry.source = source.name();
            entry.where = board.info.where.empty() ? board.info.key : board.info.where;
            entry.node = board.info.node;
            if (withSerials)
                entry.serial = source.serialNumber(board.info);
            entry.vendorId = board.info.vendorId;
            entry.productId = board.info.productId;
            listing.push_back(std::move(entry));
        }
    }
    SetLastError(ERROR_SUCCESS);
    if (timer)
        timer.done("listBoards " + quoted(selector),
                   std::to_string(listing.size()) + (listing.size() == 1 ? " board" : " boards"));
    return listing;
}

std::shared_ptr<BoardConnection> UsbLibrary::existingConnection(const ConnectionKey& key) const
{
    if (auto it = connections_.find(key); it != connections_.end()) {
        if (auto shared = it->second.lock(); shared && shared->alive())
            return shared;
    }
    return nullptr;
}

bool UsbLibrary::spared(std::size_t source, std::uint32_t& error) const
{
    if (!silent_[source])
        return false;
    error = ERROR_SEM_TIMEOUT;
    return true;
}

void UsbLibrary::noteOpen(std::size_t source, bool connected, std::uint32_t error)
{
    boardsUsedAt_ = std::chrono::steady_clock::now();
    if (!connected && error == ERROR_SEM_TIMEOUT)
        silent_[source] = true;
}

void UsbLibrary::keepConnection(const ConnectionKey& key, const std::shared_ptr<BoardConnection>& connection)
{
    if (connection)
        connections_[key] = connection;
    // Forget connections whose pipes are all closed.
    std::erase_if(connections_, [](const auto& entry) { return entry.second.expired(); });
}

std::shared_ptr<BoardConnection> UsbLibrary::connect(const Board& board, std::uint32_t& error)
{
    const ConnectionKey key{board.source, board.info.key};
    if (auto shared = existingConnection(key))
        return shared;
    if (spared(board.source, error))
        return nullptr;
    std::shared_ptr<BoardConnection> connection = sources_[board.source]->open(board.info, error);
    keepConnection(key, connection);
    noteOpen(board.source, connection != nullptr, error);
    return connection;
}

std::shared_ptr<BoardConnection> UsbLibrary::connectConcurrently(const Board& board,
                                                                 std::unique_lock<std::mutex>& sources,
                                                                 std::uint32_t& error)
{
    const ConnectionKey key{board.source, board.info.key};
    if (auto shared = existingConnection(key))
        return shared;
    if (spared(board.source, error))
        return nullptr;
    auto& slot = connecting_[key];
    if (!slot)
        slot = std::make_shared<std::mutex>();
    std::shared_ptr<std::mutex> boardLock = slot;
    const Board target = board;
    sources.unlock();

    std::shared_ptr<BoardConnection> connection;
    {
        std::lock_guard connecting(*boardLock);
        {
            std::lock_guard relock(sourcesMutex_);
            connection = existingConnection(key);
        }
        // Another pipe of the board may have connected it while this one waited.
        if (!connection) {
            connection = sources_[target.source]->open(target.info, error);
            std::lock_guard relock(sourcesMutex_);
            keepConnection(key, connection);
            noteOpen(target.source, connection != nullptr, error);
        }
    }
    sources.lock();
    // Every copy of the board's lock is taken under sourcesMutex_, so when the
    // table holds the last one, no one else is connecting the board.
    boardLock.reset();
    if (const auto it = connecting_.find(key); it != connecting_.end() && it->second.use_count() == 1)
        connecting_.erase(it);
    return connection;
}

PipeHandle UsbLibrary::open(std::uint32_t instance, const char* selector, const char* pipeName,
                            std::uint32_t direction, std::uint32_t /*reserved*/)
{
    const TraceTimer timer;
    const PipeHandle handle = openPipe(instance, selector, pipeName, direction);
    if (timer)
        timer.done("open " + std::to_string(instance) + " " + quoted(selector) + " " + quoted(pipeName) +
                       (direction == kDirectionIn ? " in" : direction == kDirectionOut ? " out" : " ?"),
                   handle == INVALID_HANDLE_VALUE ? errorResult(GetLastError()) : handleName(handle));
    return handle;
}

PipeHandle UsbLibrary::openPipe(std::uint32_t instance, const char* selector, const char* pipeName,
                                std::uint32_t direction)
{
    std::uint8_t endpoint = 0;
    if (pipeName != nullptr) {
        const auto number = parsePipeName(pipeName);
        if (!number || (direction != kDirectionOut && direction != kDirectionIn))
            return failOpen(ERROR_INVALID_PARAMETER);
        endpoint = static_cast<std::uint8_t>(*number | (direction == kDirectionIn ? 0x80 : 0x00));
    }
    const auto id = parseDeviceSelector(selector);
    if (!id)
        return failOpen(ERROR_INVALID_PARAMETER);

    std::shared_ptr<BoardConnection> connection;
    ConnectionKey board;
    {
        std::unique_lock lock(sourcesMutex_);
        const Board* found = nullptr;
        std::uint32_t index = 0;
        for (const auto& board : boards(false)) {
            if (!matches(board.info, *id))
                continue;
            if (index++ == instance) {
                found = &board;
                break;
            }
        }
        if (found == nullptr)
            return failOpen(ERROR_DEVICE_NOT_CONNECTED);
        board = {found->source, found->info.key};
        std::uint32_t error = ERROR_GEN_FAILURE;
        connection = sources_[found->source]->opensConcurrently()
                         ? connectConcurrently(*found, lock, error)
                         : connect(*found, error);
        if (!connection)
            return failOpen(error);
    }
    if (endpoint != 0 && !connection->hasEndpoint(endpoint))
        return failOpen(ERROR_INVALID_PARAMETER);
    const std::uint8_t captureDevice = capture_ ? capture_->deviceFor(board, *connection) : 0;
    SetLastError(ERROR_SUCCESS);
    return addPipe(Pipe{std::move(connection), endpoint, captureDevice});
}

PipeHandle UsbLibrary::addPipe(Pipe pipe)
{
    std::lock_guard lock(tableMutex_);
    // Handles count up and skip the invalid value and any still in use, so a
    // stale handle is unlikely to name a newer pipe.
    while (nextHandle_ == INVALID_HANDLE_VALUE || nextHandle_ == 0 || pipes_.contains(nextHandle_))
        ++nextHandle_;
    const PipeHandle handle = nextHandle_++;
    pipes_.emplace(handle, std::move(pipe));
    return handle;
}

std::shared_ptr<BoardConnection> UsbLibrary::pipeFor(PipeHandle handle, bool in, std::uint8_t& endpoint,
                                                     std::uint8_t* captureDevice)
{
    std::lock_guard lock(tableMutex_);
    const auto it = pipes_.find(handle);
    if (it == pipes_.end() || it->second.endpoint == 0 || ((it->second.endpoint & 0x80) != 0) != in)
        return nullptr;
    endpoint = it->second.endpoint;
    if (captureDevice != nullptr)
        *captureDevice = it->second.captureDevice;
    return it->second.connection;
}

std::uint32_t UsbLibrary::read(PipeHandle handle, void* buffer, std::uint32_t length,
                               std::uint32_t* count, std::uint32_t timeoutMs)
{
    const TraceTimer timer;
    const std::uint32_t ok = readPipe(handle, buffer, length, count, timeoutMs);
    if (timer) {
        std::uint8_t endpoint = 0;
        pipeFor(handle, true, endpoint);
        timer.done("read " + handleName(handle) + " ep " + hex2(endpoint) + " " + bytesMoved(length) +
                       " within " + std::to_string(timeoutMs) + " ms",
                   ok ? log::hexBytes(buffer, *count) + " " + bytesMoved(*count)
                      : errorResult(GetLastError()));
    }
    return ok;
}

std::uint32_t UsbLibrary::write(PipeHandle handle, const void* buffer, std::uint32_t length,
                                std::uint32_t* count, std::uint32_t timeoutMs)
{
    const TraceTimer timer;
    const std::uint32_t ok = writePipe(handle, buffer, length, count, timeoutMs);
    if (timer) {
        std::uint8_t endpoint = 0;
        pipeFor(handle, false, endpoint);
        timer.done("write " + handleName(handle) + " ep " + hex2(endpoint) + " " +
                       (buffer != nullptr ? log::hexBytes(buffer, length) : std::string("null")),
                   ok ? bytesMoved(*count) : errorResult(GetLastError()));
    }
    return ok;
}

std::uint32_t UsbLibrary::readPipe(PipeHandle handle, void* buffer, std::uint32_t length,
                                   std::uint32_t* count, std::uint32_t timeoutMs)
{
    std::uint8_t endpoint = 0;
    std::uint8_t device = 0;
    const auto connection = pipeFor(handle, true, endpoint, &device);
    if (!connection)
        return fail(ERROR_INVALID_HANDLE);
    if (count == nullptr || (buffer == nullptr && length > 0))
        return fail(ERROR_INVALID_PARAMETER);
    std::uint32_t received = 0;
    auto* data = static_cast<std::uint8_t*>(buffer);
    const auto error = capture_ ? capture_->read(*connection, device, endpoint, data, length, received, timeoutMs)
                                : connection->read(endpoint, data, length, received, timeoutMs);
    if (error != ERROR_SUCCESS)
        return fail(error);
    *count = received;
    SetLastError(ERROR_SUCCESS);
    return 1;
}

std::uint32_t UsbLibrary::writePipe(PipeHandle handle, const void* buffer, std::uint32_t length,
                                    std::uint32_t* count, std::uint32_t timeoutMs)
{
    std::uint8_t endpoint = 0;
    std::uint8_t device = 0;
    const auto connection = pipeFor(handle, false, endpoint, &device);
    if (!connection)
        return fail(ERROR_INVALID_HANDLE);
    if (count == nullptr || (buffer == nullptr && length > 0))
        return fail(ERROR_INVALID_PARAMETER);
    std::uint32_t sent = 0;
    const auto* data = static_cast<const std::uint8_t*>(buffer);
    const auto error = capture_ ? capture_->write(*connection, device, endpoint, data, length, sent, timeoutMs)
                                : connection->write(endpoint, data, length, sent, timeoutMs);
    if (error != ERROR_SUCCESS)
        return fail(error);
    *count = sent;
    SetLastError(ERROR_SUCCESS);
    return 1;
}

void UsbLibrary::close(PipeHandle handle)
{
    const TraceTimer timer;
    std::shared_ptr<BoardConnection> last;
    {
        std::lock_guard lock(tableMutex_);
        const auto it = pipes_.find(handle);
        if (it == pipes_.end()) {
            if (timer)
                timer.done("close " + handleName(handle), "not open");
            return;
        }
        last = std::move(it->second.connection);
        pipes_.erase(it);
    }
    // If this was the board's last pipe, the connection is released here,
    // outside the table's lock (closing may talk to the device).
    {
        std::lock_guard lock(sourcesMutex_);
        last.reset();
    }
    if (timer)
        timer.done("close " + handleName(handle), "closed");
}

std::size_t UsbLibrary::openHandleCount() const
{
    std::lock_guard lock(tableMutex_);
    return pipes_.size();
}

std::size_t UsbLibrary::openConnectionCount() const
{
    std::lock_guard lock(tableMutex_);
    std::size_t count = 0;
    std::vector<const BoardConnection*> seen;
    for (const auto& [handle, pipe] : pipes_) {
        if (std::find(seen.begin(), seen.end(), pipe.connection.get()) == seen.end()) {
            seen.push_back(pipe.connection.get());
            ++count;
        }
    }
    return count;
}

}  // namespace brenvo
