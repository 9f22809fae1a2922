/*
 * Holds back Qt's messages while the application is being made, and turns a fatal one into a
 * single line and exit status 2. The constructor installs holdOrGiveUp, which queues messages in
 * file-level state; the destructor puts the earlier handler back and replays the queue in order.
 * As that state is shared by the process, only one guard may live at a time.
 */
#include "DisplayGuard.h"

#include <QStringList>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace brenvo {

namespace {

// A message held back, with the parts of its context that outlive the call
// (Qt's context points at string literals).
struct HeldMessage {
    QtMsgType type;
    const char* file;
    int line;
    const char* function;
    const char* category;
    QString text;
};

// Qt's message handler is one free function for the process, hence these.
const char* guardedProgram = nullptr;
QtMessageHandler previousHandler = nullptr;
std::vector<HeldMessage> heldMessages;

void holdOrGiveUp(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (type != QtFatalMsg) {
        // The text is copied, but file, function and category stay bare pointers, so they must
        // remain valid until the replay.
        heldMessages.push_back({type, context.file, context.line, context.function, context.category, text});
        return;
    }
    const QString line = noDisplayLine(guardedProgram, std::getenv("DISPLAY"), std::getenv("WAYLAND_DISPLAY"),
                                       std::getenv("QT_QPA_PLATFORM"));
    std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
    std::fflush(stderr);
    // Qt is half made: no destructor may run now.
    std::_Exit(2);
}

// A variable set to an empty string counts as unset.
bool isSet(const char* value)
{
    return value != nullptr && *value != '\0';
}

}  // namespace

// With only DISPLAY=:9 set, the line for "brenvo" begins "brenvo: cannot open a display for the
// window (DISPLAY=:9): " and ends with the remedy.
QString noDisplayLine(const char* program, const char* display, const char* waylandDisplay, const char* platform)
{
    const QString start = QString::fromLocal8Bit(program) + QStringLiteral(": ");
    const QString remedy = QStringLiteral("start it in a desktop session, or with QT_QPA_PLATFORM=offscreen");
    QStringList settings;
    if (isSet(platform))
        settings << QStringLiteral("QT_QPA_PLATFORM=%1").arg(QString::fromLocal8Bit(platform));
    if (isSet(display))
        settings << QStringLiteral("DISPLAY=%1").arg(QString::fromLocal8Bit(display));
    if (isSet(waylandDisplay))
        settings << QStringLiteral("WAYLAND_DISPLAY=%1").arg(QString::fromLocal8Bit(waylandDisplay));
    if (settings.isEmpty())
        return start + QStringLiteral("no display for the window (DISPLAY and WAYLAND_DISPLAY are unset): ") +
               remedy;
    return start + QStringLiteral("cannot open a display for the window (%1): ").arg(settings.join(QStringLiteral(", "))) +
           remedy;
}

DisplayGuard::DisplayGuard(const char* program)
{
    guardedProgram = program;
    heldMessages.clear();
    previousHandler = qInstallMessageHandler(holdOrGiveUp);
}

DisplayGuard::~DisplayGuard()
{
    // The earlier handler must be back before the replay, or each message would return to
    // holdOrGiveUp and be held again.
    qInstallMessageHandler(previousHandler);
    std::vector<HeldMessage> held;
    held.swap(heldMessages);
    for (const auto& message : held) {
        const QMessageLogContext context(message.file, message.line, message.function, message.category);
        qt_message_output(message.type, context, message.text);
    }
    guardedProgram = nullptr;
}

}  // namespace brenvo
