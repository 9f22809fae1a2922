/*
 * Two timers look at the active modal widget, and both run inside a box's own event loop while the
 * test is blocked in it. A ModalBoxWatcher polls every 10 ms, records the box and closes it; the
 * program-wide timer looks every 100 ms and aborts if a box is open while no watcher exists.
 */
#include "ModalBoxWatcher.h"

#include "TSkinData.h"

#include <QAbstractButton>
#include <QApplication>
#include <QTest>

namespace brenvo::test {

namespace {

// Counts living watchers, including those that have already closed their box.
int watchers = 0;

// Every program with a window under test watches for boxes that no test
// waits for.
void watchForUnexpectedBoxes()
{
    auto* timer = new QTimer(qApp);
    QObject::connect(timer, &QTimer::timeout, [] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr || !box->isVisible() || ModalBoxWatcher::awaited())
            return;
        qFatal("an unexpected message box is open: \"%s\": %s", qPrintable(box->windowTitle()),
               qPrintable(box->text()));
    });
    timer->start(100);
}

}  // namespace

// Runs when the application object is constructed, so qApp exists to own the timer.
Q_COREAPP_STARTUP_FUNCTION(watchForUnexpectedBoxes)

ModalBoxWatcher::ModalBoxWatcher(std::function<void()> whileOpen) : whileOpen_(std::move(whileOpen))
{
    ++watchers;
    connect(&timer_, &QTimer::timeout, this, &ModalBoxWatcher::poll);
    timer_.start(10);
}

ModalBoxWatcher::~ModalBoxWatcher()
{
    --watchers;
}

bool ModalBoxWatcher::awaited()
{
    return watchers > 0;
}

void ModalBoxWatcher::poll()
{
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible())
        return;
    // Stopped first, because whileOpen_ may run events and poll() would be entered again. One
    // watcher therefore handles one box.
    timer_.stop();
    seen_.shown = true;
    seen_.title = box->windowTitle();
    seen_.text = box->text();
    seen_.icon = box->icon();
    seen_.buttons = box->standardButtons();
    seen_.skinned = box->property(TSkinData::kSkinnedProperty).toBool() &&
                    !qApp->styleSheet().isEmpty();
    if (whileOpen_)
        whileOpen_();
    if (QAbstractButton* ok = box->button(QMessageBox::Ok))
        QTest::mouseClick(ok, Qt::LeftButton);
    else
        box->reject();
}

}  // namespace brenvo::test
