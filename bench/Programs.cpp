/*
 * Turns the program paths that the build defines as macros into constants the benchmarks can read
 * at run time.
 */
#include "Programs.h"

// The paths come from the build (bench/CMakeLists.txt).
#ifndef BRENVO_BENCH_BRENVO
#define BRENVO_BENCH_BRENVO nullptr
#endif
#ifndef BRENVO_BENCH_BRENVO_BOARD
#define BRENVO_BENCH_BRENVO_BOARD nullptr
#endif
#ifndef BRENVO_BENCH_BRENVO_CLI
#define BRENVO_BENCH_BRENVO_CLI nullptr
#endif

namespace brenvo::bench {

// This macro has no fallback, unlike the three above, so leaving it undefined stops compilation
// instead of giving a null path.
const char* const Programs::replyServer = BRENVO_BENCH_REPLY_SERVER;
const char* const Programs::countingProxy = BRENVO_BENCH_COUNTING_PROXY;
const char* const Programs::minimalWindow = BRENVO_BENCH_MINIMAL_WINDOW;
const char* const Programs::idleProbe = BRENVO_BENCH_IDLE_PROBE;
// Null if the build left the macro undefined, so test it before use.
const char* const Programs::brenvo = BRENVO_BENCH_BRENVO;
const char* const Programs::brenvoBoard = BRENVO_BENCH_BRENVO_BOARD;
const char* const Programs::brenvoCli = BRENVO_BENCH_BRENVO_CLI;
const char* const Programs::emptyProgram = BRENVO_BENCH_EMPTY_PROGRAM;
const char* const Programs::bareForm = BRENVO_BENCH_BARE_FORM;
const char* const Programs::additionLoad = BRENVO_BENCH_ADDITION_LOAD;
const char* const Programs::floorClient = BRENVO_BENCH_FLOOR_CLIENT;

}  // namespace brenvo::bench
