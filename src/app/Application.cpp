/*
 * Names the application after its executable and shows exceptions in a message box. The
 * constructor works out the title once, and showException later uses it as the caption.
 */
#include "Application.h"

#include <QFileInfo>
#include <QMessageBox>

namespace brenvo {

QString applicationTitleFromPath(const QString& executablePath)
{
    QString name = QFileInfo(executablePath).fileName();
    // Without a dot the whole name is kept; ".brenvo" is cut to nothing, which the next check
    // returns as it is.
    name.truncate(name.indexOf('.') < 0 ? name.size() : name.indexOf('.'));
    if (name.isEmpty())
        return name;
    return name.left(1) + name.mid(1).toLower();
}

namespace {

// Rethrowing is how the exception's type is recovered, so `error` must not be null.
QString messageOf(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

}  // namespace

Application::Application(int& argc, char** argv)
    : QApplication(argc, argv),
      title_(applicationTitleFromPath(argc > 0 ? QString::fromLocal8Bit(argv[0])
                                               : applicationFilePath()))
{
    setDesktopFileName(QStringLiteral("brenvo"));
}

void Application::showException(std::exception_ptr error)
{
    QString message = messageOf(error);
    if (!message.endsWith('.'))
        message += '.';
    QMessageBox box(QMessageBox::Critical, title_, message, QMessageBox::Ok, activeWindow());
    box.exec();
}

Application* Application::instance()
{
    return qobject_cast<Application*>(QCoreApplication::instance());
}

}  // namespace brenvo
