#pragma once

// c-ares, loaded at the first name to look up, not when a program starts: a
// run on the virtual board or on an address maps none of it. Its calls go
// through this table, by their names.

#include <ares.h>

#include <string>

namespace brenvo::usbip {

#define BRENVO_ARES_FUNCTIONS(X)                                                                    \
    X(ares_library_init) X(ares_init_options) X(ares_destroy) X(ares_set_servers_ports_csv)        \
    X(ares_getaddrinfo) X(ares_freeaddrinfo) X(ares_timeout) X(ares_process_fd) X(ares_strerror)

struct AresLibrary {
#define BRENVO_ARES_MEMBER(name) decltype(&::name) name = nullptr;
    BRENVO_ARES_FUNCTIONS(BRENVO_ARES_MEMBER)
#undef BRENVO_ARES_MEMBER
};

// Loaded, and its library initialised, on the first call; null with the
// reason in `error` when c-ares is not installed or lacks a function.
const AresLibrary* loadAres(std::string& error);

}  // namespace brenvo::usbip
