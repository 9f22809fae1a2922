// The application object: its title and its default error box.

#include "Application.h"
#include "ModalBoxWatcher.h"

#include <QTest>

#include <stdexcept>

using brenvo::Application;
using brenvo::test::ModalBoxWatcher;

// Turns program paths into titles and lets exceptions bring up the error box, then compares each
// result with the expected text. The box tests create a ModalBoxWatcher first, call showException
// and read what the watcher recorded. main builds the Application before the test object, since
// most tests reach it through Application::instance().
class TestApplication : public QObject {
    Q_OBJECT

private slots:
    void titleFromExecutable_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("title");
        // The first character is kept as it is; only the rest is lowered.
        QTest::newRow("plain") << "brenvo" << "brenvo";
        QTest::newRow("with directory") << "/usr/local/bin/brenvo" << "brenvo";
        QTest::newRow("upper case with extension") << "BRENVO.EXE" << "Brenvo";
        // The dot in the directory a.b does not count. Only the name Tool.v2.bin is cut at its
        // first dot, which leaves Tool.
        QTest::newRow("cut at the first dot") << "/opt/a.b/Tool.v2.bin" << "Tool";
        QTest::newRow("mixed case") << "./myBoard-Tool" << "myboard-tool";
        QTest::newRow("non-ASCII") << "éCLAIR" << "éclair";
        // Nothing stands before the first dot, so the title is empty rather than the whole name.
        QTest::newRow("dot first") << ".brenvo" << "";
    }

    void titleFromExecutable()
    {
        QFETCH(QString, path);
        QFETCH(QString, title);
        QCOMPARE(brenvo::applicationTitleFromPath(path), title);
    }

    void titleOfThisProgram()
    {
        // The expected text is this test program's own name, so renaming the executable breaks
        // this check and the title check in errorBox.
        QCOMPARE(Application::instance()->title(), QString("tst_application"));
    }

    void errorBox_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("shown");
        QTest::newRow("full stop added") << "'abc' is not a valid integer value"
                                         << "'abc' is not a valid integer value.";
        QTest::newRow("full stop not doubled") << "Done." << "Done.";
    }

    void errorBox()
    {
        QFETCH(QString, message);
        QFETCH(QString, shown);
        ModalBoxWatcher watcher;
        Application::instance()->showException(
            std::make_exception_ptr(std::runtime_error(message.toStdString())));
        QVERIFY(watcher.seen().shown);
        QCOMPARE(watcher.seen().text, shown);
        QCOMPARE(watcher.seen().title, QString("tst_application"));
        QCOMPARE(watcher.seen().icon, QMessageBox::Critical);
        QCOMPARE(watcher.seen().buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    }

    void errorBoxForForeignException()
    {
        ModalBoxWatcher watcher;
        // An int does not derive from std::exception and carries no what() text, so a fixed
        // message is expected.
        Application::instance()->showException(std::make_exception_ptr(42));
        QVERIFY(watcher.seen().shown);
        QCOMPARE(watcher.seen().text, QString("Unknown error."));
    }
};

int main(int argc, char** argv)
{
    Application application(argc, argv);
    TestApplication test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_application.moc"
