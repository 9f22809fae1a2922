#pragma once

#include <QMessageBox>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

namespace brenvo::test {

// Watches for the next modal message box, notes what it shows, runs a check
// while it is open, and closes it with a click on its OK button.
class ModalBoxWatcher : public QObject {
    Q_OBJECT
public:
    struct Seen {
        bool shown = false;
        QString title;
        QString text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QMessageBox::StandardButtons buttons;
        bool skinned = false;
    };

    explicit ModalBoxWatcher(std::function<void()> whileOpen = {});
    ~ModalBoxWatcher() override;

    const Seen& seen() const { return seen_; }

    // Whether a test is waiting for a box now; a box nobody waits for ends the
    // test program at once with the box's text, instead of leaving it to
    // block until ctest's time-out.
    static bool awaited();

private:
    void poll();

    QTimer timer_;
    std::function<void()> whileOpen_;
    Seen seen_;
};

}  // namespace brenvo::test
