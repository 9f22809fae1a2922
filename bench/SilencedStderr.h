#pragma once

namespace brenvo::bench {

// While this lives, standard error goes to /dev/null: for benchmarks whose
// every iteration makes the library report a failure there (a board held by
// another client). The writes still happen, so their cost is still measured.
class SilencedStderr {
public:
    SilencedStderr();
    ~SilencedStderr();
    SilencedStderr(const SilencedStderr&) = delete;
    SilencedStderr& operator=(const SilencedStderr&) = delete;

private:
    int saved_ = -1;
};

}  // namespace brenvo::bench
