#include "UsbLibrary.h"

#include "BoardsSetting.h"
#include "DeviceSelector.h"
#include "LastError.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>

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

}  // namespace

UsbLibrary::UsbLibrary(std::vector<std::unique_ptr<BoardSource>> sources)
    : sources_(std::move(sources))
{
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
    return std::make_unique<UsbLibrary>(
        makeSources(parseBoardsSetting(setting ? setting : "", std::cerr)));
}

std::uint32_t UsbLibrary::version()
{
    return kVersion;
}

const std::vector<UsbLibrary::Board>& UsbLibrary::boards(bool refresh)
{
    const auto now = std::chrono::steady_clock::now();
    if (refresh || !haveBoards_ || now - boardsUsedAt_ > kSnapshotLifetime) {
        boards_.clear();
        silent_.assign(sources_.size(), false);
        for (std::size_t i = 0; i < sources_.size(); ++i)
            for (auto& info : sources_[i]->enumerate())
                boards_.push_back(Board{i, std::move(info)});
        haveBoards_ = true;
    }
    boardsUsedAt_ = std::chrono::steady_clock::now();
    return boards_;
}

std::uint32_t UsbLibrary::deviceCount(const char* selector)
{
    const auto id = parseDeviceSelector(selector);
    std::lock_guard lock(sourcesMutex_);
    std::uint32_t count = 0;
    for (const auto& board : boards(true))
        if (id && matches(board.info, *id))
            ++count;
    SetLastError(ERROR_SUCCESS);
    return count;
}

std::shared_ptr<BoardConnection> UsbLibrary::connect(const Board& board, std::uint32_t& error)
{
    const ConnectionKey key{board.source, board.info.key};
    if (auto it = connections_.find(key); it != connections_.end()) {
        if (auto shared = it->second.lock(); shared && shared->alive())
            return shared;
    }
    if (silent_[board.source]) {
        error = ERROR_SEM_TIMEOUT;
        return nullptr;
    }
    std::shared_ptr<BoardConnection> connection = sources_[board.source]->open(board.info, error);
    boardsUsedAt_ = std::chrono::steady_clock::now();
    if (connection)
        connections_[key] = connection;
    else if (error == ERROR_SEM_TIMEOUT)
        silent_[board.source] = true;
    // Forget connections whose pipes are all closed.
    std::erase_if(connections_, [](const auto& entry) { return entry.second.expired(); });
    return connection;
}

PipeHandle UsbLibrary::open(std::uint32_t instance, const char* selector, const char* pipeName,
                            std::uint32_t direction, std::uint32_t /*reserved*/)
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
    {
        std::lock_guard lock(sourcesMutex_);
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
        std::uint32_t error = ERROR_GEN_FAILURE;
        connection = connect(*found, error);
        if (!connection)
            return failOpen(error);
    }
    if (endpoint != 0 && !connection->hasEndpoint(endpoint))
        return failOpen(ERROR_INVALID_PARAMETER);
    SetLastError(ERROR_SUCCESS);
    return addPipe(Pipe{std::move(connection), endpoint});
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

std::shared_ptr<BoardConnection> UsbLibrary::pipeFor(PipeHandle handle, bool in, std::uint8_t& endpoint)
{
    std::lock_guard lock(tableMutex_);
    const auto it = pipes_.find(handle);
    if (it == pipes_.end() || it->second.endpoint == 0 || ((it->second.endpoint & 0x80) != 0) != in)
        return nullptr;
    endpoint = it->second.endpoint;
    return it->second.connection;
}

std::uint32_t UsbLibrary::read(PipeHandle handle, void* buffer, std::uint32_t length,
                               std::uint32_t* count, std::uint32_t timeoutMs)
{
    std::uint8_t endpoint = 0;
    const auto connection = pipeFor(handle, true, endpoint);
    if (!connection)
        return fail(ERROR_INVALID_HANDLE);
    if (count == nullptr || (buffer == nullptr && length > 0))
        return fail(ERROR_INVALID_PARAMETER);
    std::uint32_t received = 0;
    const auto error = connection->read(endpoint, static_cast<std::uint8_t*>(buffer), length,
                                        received, timeoutMs);
    if (error != ERROR_SUCCESS)
        return fail(error);
    *count = received;
    SetLastError(ERROR_SUCCESS);
    return 1;
}

std::uint32_t UsbLibrary::write(PipeHandle handle, const void* buffer, std::uint32_t length,
                                std::uint32_t* count, std::uint32_t timeoutMs)
{
    std::uint8_t endpoint = 0;
    const auto connection = pipeFor(handle, false, endpoint);
    if (!connection)
        return fail(ERROR_INVALID_HANDLE);
    if (count == nullptr || (buffer == nullptr && length > 0))
        return fail(ERROR_INVALID_PARAMETER);
    std::uint32_t sent = 0;
    const auto error = connection->write(endpoint, static_cast<const std::uint8_t*>(buffer),
                                         length, sent, timeoutMs);
    if (error != ERROR_SUCCESS)
        return fail(error);
    *count = sent;
    SetLastError(ERROR_SUCCESS);
    return 1;
}

void UsbLibrary::close(PipeHandle handle)
{
    std::shared_ptr<BoardConnection> last;
    {
        std::lock_guard lock(tableMutex_);
        const auto it = pipes_.find(handle);
        if (it == pipes_.end())
            return;
        last = std::move(it->second.connection);
        pipes_.erase(it);
    }
    // If this was the board's last pipe, the connection is released here,
    // outside the table's lock (closing may talk to the device).
    std::lock_guard lock(sourcesMutex_);
    last.reset();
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
