#pragma once

// A system library opened on first use instead of at start (dlopen), for the
// ones a run may well not need: its functions are looked up by name into a
// table of pointers, and it stays open for the rest of the process.

#include <string>

namespace brenvo {

class SystemLibrary {
public:
    // Opens `soname`; check opened(), and problem() for why not.
    explicit SystemLibrary(const char* soname);

    // Sets `function` to the library's `name`; false (and problem() says so)
    // when the library did not open or has no such function.
    template <typename Function>
    bool resolve(Function*& function, const char* name)
    {
        function = reinterpret_cast<Function*>(symbol(name));
        return function != nullptr;
    }

    bool opened() const { return handle_ != nullptr; }
    // Empty while all went well.
    const std::string& problem() const { return problem_; }

private:
    void* symbol(const char* name);

    std::string soname_;
    void* handle_ = nullptr;
    std::string problem_;
};

}  // namespace brenvo
