#pragma once

namespace brenvo::bench {

// Programs built with the benchmarks; null when the build has no such target.
struct Programs {
    static const char* const replyServer;
    static const char* const countingProxy;
    static const char* const minimalWindow;
    static const char* const idleProbe;
    static const char* const brenvo;
    static const char* const brenvoBoard;
    static const char* const brenvoCli;
    static const char* const emptyProgram;
    static const char* const bareForm;
    static const char* const additionLoad;
    static const char* const floorClient;
};

}  // namespace brenvo::bench
