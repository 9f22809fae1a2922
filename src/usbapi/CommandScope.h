#pragma once

// One user command (a window button, an LED change, a brenvo-cli command) as
// the library sees it: one time budget for all of its set-up, and what its
// opens learnt. Every look-up, connection, device list, import, descriptor
// request and busy retry of the command draws on the one deadline, so a server
// that answers slowly, or not at all, costs the command its budget once; and a
// board found busy, or a source found silent, fails the command's later opens
// at once with the same record instead of being asked again.
//
// The library's six calls keep their shape: a program says where a command
// begins and ends with a CommandScope on the thread that makes the calls. A
// call made outside any scope is a command of its own, with the window's
// budget, kDefaultSetupBudget.

#include "Deadline.h"
#include "Failure.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace brenvo {

inline constexpr std::chrono::milliseconds kDefaultSetupBudget{1000};

// A command's time-out as programs take it from their users (brenvo-cli's
// --timeout, Python's timeout_ms): at least 1 ms, since 0 fails every command,
// and at most an hour, since more is a mistake of units rather than a wish.
inline constexpr unsigned long long kMaxCommandTimeoutMs = 3'600'000;
// What is wrong with `ms` as such a time-out ("needs at least 1 ms"); empty
// when nothing is.
inline std::string timeoutProblem(unsigned long long ms)
{
    if (ms == 0)
        return "needs at least 1 ms";
    if (ms > kMaxCommandTimeoutMs)
        return "needs at most " + std::to_string(kMaxCommandTimeoutMs) + " ms";
    return {};
}

// What the opens of one command learnt about boards and sources. Shared by
// the threads that work for one command, so it guards itself.
class CommandLessons {
public:
    // The failure that an open of `board` (empty: any board of the source)
    // already met, if one did.
    std::optional<Failure> known(const void* source, const std::string& board) const;
    void learn(const void* source, const std::string& board, const Failure& failure);

private:
    mutable std::mutex mutex_;
    std::map<std::pair<const void*, std::string>, Failure> failures_;
    std::atomic<bool> learnt_{false};
};

class Command {
public:
    explicit Command(std::chrono::milliseconds budget)
        : budget_(budget), deadline_(deadlineAfter(budget)), lessons_(std::make_shared<CommandLessons>())
    {
    }
    Command(std::chrono::milliseconds budget, std::shared_ptr<CommandLessons> lessons)
        : budget_(budget), deadline_(deadlineAfter(budget)), lessons_(std::move(lessons))
    {
    }

    std::chrono::milliseconds budget() const { return budget_; }
    Deadline deadline() const { return deadline_; }
    const std::shared_ptr<CommandLessons>& lessons() const { return lessons_; }

private:
    std::chrono::milliseconds budget_;
    Deadline deadline_;
    std::shared_ptr<CommandLessons> lessons_;
};

// Whether a board let go in a scope may be opened again soon. By default it
// may (the window's next click, a listing's board that the command then
// opens), and a source may keep what connecting again would cost (a USB/IP
// import) for a moment. A program whose work on a board is its last use of it
// says so, and each board is then let go as its work ends, beside the others'
// work, rather than all of them when the program ends.
enum class Reopening { Likely, Never };

// Makes a command current on this thread while it lives. Scopes nest: the
// innermost one counts, and the one before comes back when it ends.
class CommandScope {
public:
    // A new command with this budget.
    explicit CommandScope(std::chrono::milliseconds budget);
    // A command that is already running, from another thread that works for it.
    explicit CommandScope(std::shared_ptr<const Command> command, Reopening reopening = Reopening::Likely);
    ~CommandScope();
    CommandScope(const CommandScope&) = delete;
    CommandScope& operator=(const CommandScope&) = delete;

    // The command of the innermost scope on this thread; null outside any.
    static std::shared_ptr<const Command> current();
    // What the innermost scope on this thread said of reopening; Likely outside any.
    static Reopening reopening();

private:
    std::shared_ptr<const Command> command_;
    Reopening reopening_;
    // The scope this one hides; the innermost is a plain pointer per thread.
    const CommandScope* outer_;
};

}  // namespace brenvo
