/*
 * Keeps a per-thread chain of scopes, linked through outer_, and the failures that the opens of
 * one command share. A constructor makes its scope the head and the destructor puts the previous
 * one back, so scopes must end on the thread that made them, in reverse order. The static getters
 * look at the head alone.
 */
#include "CommandScope.h"

namespace brenvo {

namespace {
thread_local const CommandScope* innermost = nullptr;
}

std::optional<Failure> CommandLessons::known(const void* source, const std::string& board) const
{
    // Most commands learn nothing: their many opens need not queue on the lock to hear it.
    if (!learnt_.load(std::memory_order_acquire))
        return std::nullopt;
    std::lock_guard lock(mutex_);
    if (const auto it = failures_.find({source, std::string()}); it != failures_.end())
        return it->second;
    if (const auto it = failures_.find({source, board}); it != failures_.end())
        return it->second;
    return std::nullopt;
}

void CommandLessons::learn(const void* source, const std::string& board, const Failure& failure)
{
    std::lock_guard lock(mutex_);
    failures_.insert_or_assign({source, board}, failure);
    // Set after the insert and never back to false: a reader that sees true finds the map filled.
    learnt_.store(true, std::memory_order_release);
}

CommandScope::CommandScope(std::chrono::milliseconds budget)
    : CommandScope(std::make_shared<const Command>(budget))
{
}

CommandScope::CommandScope(std::shared_ptr<const Command> command, Reopening reopening)
    : command_(std::move(command)), reopening_(reopening), outer_(std::exchange(innermost, this))
{
}

CommandScope::~CommandScope()
{
    innermost = outer_;
}

std::shared_ptr<const Command> CommandScope::current()
{
    return innermost != nullptr ? innermost->command_ : nullptr;
}

Reopening CommandScope::reopening()
{
    return innermost != nullptr ? innermost->reopening_ : Reopening::Likely;
}

}  // namespace brenvo
