#include "ModalBoxWatcher.h"

#include "TSkinData.h"

#include <QAbstractButton>
#include <QApplication>
#include <QTest>

namespace brenvo::test {

ModalBoxWatcher::ModalBoxWatcher(std::function<void()> whileOpen) : whileOpen_(std::move(whileOpen))
{
    connect(&timer_, &QTimer::timeout, this, &ModalBoxWatcher::poll);
    timer_.start(10);
}

void ModalBoxWatcher::poll()
{
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible())
        return;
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
