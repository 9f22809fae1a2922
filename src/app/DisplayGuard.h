#pragma once

#include <QString>

namespace brenvo {

// Qt ends a program that finds no display to show its window on with an abort
// (status 134) and the advice to reinstall it. While a DisplayGuard lives
// (around the making of the QApplication), Qt's messages are held back; if Qt
// gives up, the program prints one line that says what is missing and exits
// with status 2, as for any other bad start. Once the application is made,
// the messages held back go out as Qt would have written them.
class DisplayGuard {
public:
    explicit DisplayGuard(const char* program);
    ~DisplayGuard();
    DisplayGuard(const DisplayGuard&) = delete;
    DisplayGuard& operator=(const DisplayGuard&) = delete;
};

// The line printed when Qt could not open a display, from the settings that
// choose one: DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM (null: unset).
QString noDisplayLine(const char* program, const char* display, const char* waylandDisplay,
                      const char* platform);

}  // namespace brenvo
