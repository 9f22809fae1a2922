// The main window against a scripted library, driven by clicks and key presses.

#include "Application.h"
#include "FakeUsbApi.h"
#include "LastError.h"
#include "ModalBoxWatcher.h"
#include "TSkinData.h"
#include "TfrmUsbTest.h"
#include "WindowTestSupport.h"

#include <QApplication>
#include <QFrame>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QTest>

#include <memory>

using brenvo::INVALID_HANDLE_VALUE;
using brenvo::TfrmUsbTest;
using brenvo::TfrmUsbTestInspector;
using namespace brenvo::test;   // the window tests' support
using Op = FakeUsbApi::Op;
using Bytes = std::vector<std::uint8_t>;
using PipeHandleList = QList<brenvo::PipeHandle>;

// Drives the main window with simulated clicks and keys, then compares the calls a fake USB
// library recorded, the lines in the window's log and the state of the controls. init() builds a
// new fake and a new window for each test and each data row, so nothing carries over between them.
// A test scripts the fake first (version, device count, which opens succeed, queued write and read
// outcomes), because the click runs the whole operation before it returns. The packet exchange
// tests skip the widgets and call the exchange routine through the inspector. Bytes and Io travel
// as columns of the data tables, which requires them to be registered as metatypes.
Q_DECLARE_METATYPE(Bytes)
Q_DECLARE_METATYPE(FakeUsbApi::Io)

namespace {

// Expected in each count and open call, and also as literal text in the summary lines of the log,
// so a changed selector has to be changed in both places.
constexpr const char* kSelector = "vid_04d8&pid_0011";
// One backslash once the escape is resolved. The LED and addition commands open this pipe by name,
// while the summary's probes pass a null name instead.
constexpr const char* kPipe = "\\MCHP_EP1";

}  // namespace

// Qt Test runs each private slot as a test and pairs a slot with the one of the same name ending
// in _data, running it once per row. The helpers above the slots section stay out of that because
// they are not slots.
class TestFrmUsbTest : public QObject {
    Q_OBJECT

private:
    // Declared before the window because the window is constructed on a reference to it; members
    // are destroyed in reverse order, so the window goes first here too.
    std::unique_ptr<FakeUsbApi> usb;
    std::unique_ptr<TfrmUsbTest> window;

    // End state expected after an operation: both pipe fields of the window are reset, the fake
    // has no handle open and it has counted no misuse. QCOMPARE returns only from this helper when
    // it fails, so the failure is recorded but the calling test runs on.
    void checkPipesClosed()
    {
        QCOMPARE(TfrmUsbTestInspector::outPipe(*window), INVALID_HANDLE_VALUE);
        QCOMPARE(TfrmUsbTestInspector::inPipe(*window), INVALID_HANDLE_VALUE);
        QCOMPARE(usb->openHandleCount(), 0u);
        QCOMPARE(usb->misuseCount(), 0);
    }

    // Checks an open made for a command rather than for a probe: instance 0, the named pipe and
    // the given direction, 0 for the pipe written to and 1 for the pipe read from.
    void checkCommandOpen(const FakeUsbApi::Call& call, std::uint32_t direction)
    {
        QCOMPARE(call.instance, 0u);
        QCOMPARE(call.selector, std::string(kSelector));
        // Must come before the dereference below; a null pipe name is recorded as an empty
        // optional.
        QVERIFY(call.pipeName.has_value());
        QCOMPARE(*call.pipeName, std::string(kPipe));
        QCOMPARE(call.direction, direction);
        QCOMPARE(call.reserved, 0u);
    }

private slots:
    void init()
    {
        usb = std::make_unique<FakeUsbApi>();
        window = std::make_unique<TfrmUsbTest>(*usb);
        // Showing and activating here means each test starts with focus already placed and the
        // skin already applied. Tests that expect an empty call list therefore also cover whatever
        // runs during activation.
        QVERIFY(showAndActivate(*window));
    }

    void cleanup()
    {
        // The window is destroyed while the fake it refers to still exists; the reverse order
        // would leave it with a dangling reference during its destructor.
        window.reset();
        usb.reset();
    }

    // ---- The window and its controls -------------------------------------

    void layout_data()
    {
        // The name is the object name used for the lookup, the kind is a Qt class name for
        // inherits(), and the geometry is x, y, width and height relative to the window.
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QRect>("geometry");
        QTest::addColumn<QString>("text");
        QTest::newRow("Memo1") << "Memo1" << "QPlainTextEdit" << QRect(7, 8, 417, 141) << "";
        QTest::newRow("btnGetUSBDriverVersion") << "btnGetUSBDriverVersion" << "QPushButton"
                                                << QRect(7, 153, 206, 25) << "Get USB Driver Version";
        QTest::newRow("btnGetSummary") << "btnGetSummary" << "QPushButton" << QRect(218, 153, 206, 25)
                                       << "Get Summary";
        QTest::newRow("RadioButton1") << "RadioButton1" << "QRadioButton" << QRect(17, 195, 113, 17)
                                      << "LED's OFF";
        QTest::newRow("RadioButton2") << "RadioButton2" << "QRadioButton" << QRect(17, 224, 113, 17)
                                      << "Led ROJO ON";
        QTest::newRow("RadioButton3") << "RadioButton3" << "QRadioButton" << QRect(17, 250, 113, 17)
                                      << "Led VERDE ON";
        QTest::newRow("Edit1") << "Edit1" << "QLineEdit" << QRect(239, 194, 121, 21) << "0";
        QTest::newRow("Edit2") << "Edit2" << "QLineEdit" << QRect(239, 219, 121, 21) << "0";
        QTest::newRow("Edit3") << "Edit3" << "QLineEdit" << QRect(238, 254, 121, 21) << "0";
        QTest::newRow("BtnSuma") << "BtnSuma" << "QPushButton" << QRect(364, 220, 51, 20) << "Suma";
        // The frames have no text to compare, so the empty text in these three rows only fills the
        // column.
        QTest::newRow("Bevel1") << "Bevel1" << "QFrame" << QRect(7, 184, 207, 101) << "";
        QTest::newRow("Bevel2") << "Bevel2" << "QFrame" << QRect(218, 184, 207, 101) << "";
        QTest::newRow("Bevel3") << "Bevel3" << "QFrame" << QRect(231, 246, 184, 5) << "";
    }

    void layout()
    {
        QFETCH(QString, name);
        QFETCH(QString, kind);
        QFETCH(QRect, geometry);
        QFETCH(QString, text);

        auto* control = window->findChild<QWidget*>(name);
        QVERIFY(control);
        // inherits() also accepts subclasses, so a control may be a class derived from the one in
        // the table. On failure the message gives the class actually found.
        QVERIFY2(control->inherits(kind.toLatin1()), control->metaObject()->className());
        // findChild() searches at all depths. This pins the control as a direct child, which also
        // makes the geometry below relative to the window itself.
        QCOMPARE(control->parentWidget(), window.get());
        QCOMPARE(control->geometry(), geometry);
        QVERIFY(control->isVisible());
        // Text is read through the base class for push and radio buttons alike, then for the edit
        // and the log. A frame matches no branch and is left at the checks above.
        if (auto* button = qobject_cast<QAbstractButton*>(control))
            QCOMPARE(button->text(), text);
        else if (auto* edit = qobject_cast<QLineEdit*>(control))
            QCOMPARE(edit->text(), text);
        else if (auto* memo = qobject_cast<QPlainTextEdit*>(control))
            QCOMPARE(memo->toPlainText(), text);
    }

    void windowProperties()
    {
        QCOMPARE(window->windowTitle(), QString("Brenvo"));
        QCOMPARE(window->size(), QSize(434, 298));
        // Minimum and maximum equal to the current size are what make the window impossible to
        // resize.
        QCOMPARE(window->minimumSize(), QSize(434, 298));
        QCOMPARE(window->maximumSize(), QSize(434, 298));
        QCOMPARE(window->pos(), QPoint(527, 300));

        const Qt::WindowFlags flags = window->windowFlags();
        // Window types are values spread over several bits, and Qt::Dialog includes the Qt::Window
        // bit, so the type is masked out and compared as a whole rather than tested as a flag.
        QCOMPARE(flags & Qt::WindowType_Mask, Qt::Dialog);
        QVERIFY(flags.testFlag(Qt::WindowCloseButtonHint));
        QVERIFY(flags.testFlag(Qt::WindowSystemMenuHint));
        QVERIFY(!flags.testFlag(Qt::WindowMinimizeButtonHint));
        QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));
        QVERIFY(!flags.testFlag(Qt::WindowContextHelpButtonHint));

        // family() returns the name that was requested, not the font the system substituted, so
        // this holds on machines without that font.
        QCOMPARE(window->font().family(), QString("MS Sans Serif"));
        // pixelSize() gives -1 for a font sized in points, so the size has to be set in pixels.
        QCOMPARE(window->font().pixelSize(), 11);
        QVERIFY(!window->font().bold() && !window->font().italic() && !window->font().underline());
        QCOMPARE(window->backgroundRole(), QPalette::Button);
    }

    void controlSettings()
    {
        QVERIFY(!window->RadioButton1->isChecked());
        QVERIFY(!window->RadioButton2->isChecked());
        // The LED tests rely on this starting state: a first click on RadioButton1 or RadioButton2
        // is a change, while a click on RadioButton3 is not.
        QVERIFY(window->RadioButton3->isChecked());

        QCOMPARE(window->Memo1->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
        QCOMPARE(window->Memo1->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
        QCOMPARE(window->Memo1->lineWrapMode(), QPlainTextEdit::WidgetWidth);
        QVERIFY(!window->Memo1->isReadOnly());
        for (QLineEdit* edit : {window->Edit1, window->Edit2, window->Edit3})
            QVERIFY(!edit->isReadOnly());

        QCOMPARE(window->Memo1->accessibleName(), QString("Message log"));
        QCOMPARE(window->Edit1->accessibleName(), QString("First operand"));
        QCOMPARE(window->Edit2->accessibleName(), QString("Second operand"));
        QCOMPARE(window->Edit3->accessibleName(), QString("Result"));

        QCOMPARE(window->Bevel1->frameShape(), QFrame::Box);
        QCOMPARE(window->Bevel1->frameShadow(), QFrame::Sunken);
        QCOMPARE(window->Bevel2->frameShape(), QFrame::Box);
        QCOMPARE(window->Bevel3->frameShape(), QFrame::HLine);
    }

    void focusStartsOnVersionButton()
    {
        QCOMPARE(QApplication::focusWidget(), window->btnGetUSBDriverVersion);

        // The first key press goes to that button.
        usb->versionValue = 0x00000001;
        // The key is sent to whatever holds the focus, not to a named button, so the log line
        // proves that the initial focus leads to the version action.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        QCOMPARE(logLines(*window), QStringList{"USB Driver Version 1.0.0.0"});
    }

    // Enter presses the focused button, as Space does.
    void enterPressesFocusedButton()
    {
        // With a count of zero the summary writes a single line and probes nothing, which gives
        // the key press an easily recognised result.
        usb->deviceCountValue = 0;
        window->btnGetSummary->setFocus();
        QTest::keyClick(window->btnGetSummary, Qt::Key_Return);
        QCOMPARE(logLines(*window), QStringList{"No device found"});
    }

    // Starts from the version button, which has the focus after init(), and presses Tab eight
    // times. The last stop is the version button again, so the list also proves that the chain
    // closes into a loop.
    void tabOrder()
    {
        // The radio group is one tab stop: its checked button.
        const QList<QWidget*> expected{window->btnGetSummary, window->RadioButton3, window->Edit1,
                                       window->Edit2,         window->Edit3,        window->BtnSuma,
                                       window->Memo1,         window->btnGetUSBDriverVersion};
        for (QWidget* next : expected) {
            // Each press goes to the widget reached by the previous one, so the first wrong stop
            // ends the test at that comparison.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QCOMPARE(QApplication::focusWidget(), next);
        }
        // The log hands Tab on rather than typing it.
        QCOMPARE(window->Memo1->toPlainText(), QString());
    }

    void radioButtonsFormOneGroup()
    {
        QTest::mouseClick(window->RadioButton1, Qt::LeftButton);
        QVERIFY(window->RadioButton1->isChecked());
        QVERIFY(!window->RadioButton2->isChecked());
        QVERIFY(!window->RadioButton3->isChecked());
    }

    // Construction, showing and activation have already happened in init(), so an empty call list
    // shows that none of them touched the library.
    void noBoardTrafficAtStartUp()
    {
        QVERIFY(usb->calls.empty());
        QVERIFY(logLines(*window).isEmpty());
        checkPipesClosed();
    }

    // ---- Driver version ----------------------------------------------------

    void versionLine_data()
    {
        // A value streamed into a row must have exactly the type of its column, hence the
        // quint32() casts and u suffixes throughout these tables.
        QTest::addColumn<quint32>("version");
        QTest::addColumn<QString>("line");
        QTest::newRow("bytes 1,2,3,4 most to least significant")
            << quint32(0x01020304) << "USB Driver Version 4.3.2.1";
        QTest::newRow("library 1.0.0.0") << quint32(0x00000001) << "USB Driver Version 1.0.0.0";
        QTest::newRow("zero") << quint32(0) << "USB Driver Version 0.0.0.0";
        QTest::newRow("all ones") << quint32(0xFFFFFFFF) << "USB Driver Version 255.255.255.255";
        // The lowest byte is printed first: 0x80C00A00 splits into 00, 0A, C0 and 80, giving
        // 0.10.192.128. Bytes above 127 must come out unsigned.
        QTest::newRow("high bytes") << quint32(0x80C00A00) << "USB Driver Version 0.10.192.128";
    }

    void versionLine()
    {
        QFETCH(quint32, version);
        QFETCH(QString, line);
        usb->versionValue = version;
        QTest::mouseClick(window->btnGetUSBDriverVersion, Qt::LeftButton);
        QCOMPARE(logLines(*window), QStringList{line});
        // One click makes exactly one library call, so no pipe is opened to obtain the version.
        QCOMPARE(usb->calls.size(), 1u);
        QCOMPARE(usb->calls[0].op, Op::Version);
    }

    // Puts three kinds of content in the log before the last click: typed text, a summary line and
    // an earlier version line. Only the newest version line may remain, in contrast to the summary
    // and LED lines, which are added below what is there.
    void versionReplacesWholeLog()
    {
        QTest::keyClicks(window->Memo1, "typed by the user");
        usb->deviceCountValue = 0;
        QTest::mouseClick(window->btnGetSummary, Qt::LeftButton);
        usb->versionValue = 0x04030201;
        QTest::mouseClick(window->btnGetUSBDriverVersion, Qt::LeftButton);
        QTest::mouseClick(window->btnGetUSBDriverVersion, Qt::LeftButton);
        QCOMPARE(logLines(*window), QStringList{"USB Driver Version 1.2.3.4"});
    }

    // ---- Summary -----------------------------------------------------------

    void summary_data()
    {
        QTest::addColumn<quint32>("count");
        QTest::addColumn<QList<quint32>>("answering");
        QTest::addColumn<QStringList>("lines");
        // The highest instance index the summary should try. The maximum quint32 value, written as
        // -1, marks the row where the count is zero and no index is tried.
        QTest::addColumn<quint32>("lastProbed");  // -1: nothing probed

        QTest::newRow("none attached") << 0u << QList<quint32>{} << QStringList{"No device found"}
                                       << quint32(-1);
        // Probing stops once as many instances have opened as were counted. With a count of 2 and
        // answers at 0, 3 and 5, indices 0 to 3 are tried and 5 is never reached.
        QTest::newRow("two answering at 0 and 3")
            << 2u << QList<quint32>{0, 3, 5}
            << QStringList{"2 device(s) with vid_04d8&pid_0011 currently attached",
                           "Instance Index 0", "Instance Index 3"}
            << 3u;
        // When nothing opens, the probing runs to its upper limit, index 126, which makes 127
        // attempts.
        QTest::newRow("one counted, none opens")
            << 1u << QList<quint32>{}
            << QStringList{"1 device(s) with vid_04d8&pid_0011 currently attached"} << 126u;
        // Instance 127 would answer but lies past the last index tried, so only 7 and 126 are
        // listed although three devices were counted.
        QTest::newRow("fewer answer than counted")
            << 3u << QList<quint32>{7, 126, 127}
            << QStringList{"3 device(s) with vid_04d8&pid_0011 currently attached",
                           "Instance Index 7", "Instance Index 126"}
            << 126u;
        QTest::newRow("one at index 0") << 1u << QList<quint32>{0, 1}
                                        << QStringList{"1 device(s) with vid_04d8&pid_0011 currently attached",
                                                       "Instance Index 0"}
                                        << 0u;
    }

    void summary()
    {
        QFETCH(quint32, count);
        QFETCH(QList<quint32>, answering);
        QFETCH(QStringList, lines);
        QFETCH(quint32, lastProbed);

        usb->deviceCountValue = count;
        // Captures the local list by reference, which is enough because the click that triggers
        // the probes happens inside this function.
        usb->opens = [&](std::uint32_t instance, const char*, std::uint32_t) {
            return answering.contains(instance);
        };
        QTest::mouseClick(window->btnGetSummary, Qt::LeftButton);
        QCOMPARE(logLines(*window), lines);

        const auto counts = usb->callsOf(Op::DeviceCount);
        QCOMPARE(counts.size(), 1u);
        QCOMPARE(counts[0].selector, std::string(kSelector));

        // Indices probed in order, each with a null pipe name, reading, and
        // closed before the next.
        const auto opens = usb->callsOf(Op::Open);
        // Turns the last index into a number of attempts: 3 becomes 4, for indices 0 to 3. The
        // marker is handled separately because adding 1 to it would wrap to 0 only by unsigned
        // overflow.
        const std::size_t probes = lastProbed == quint32(-1) ? 0 : lastProbed + 1;
        QCOMPARE(opens.size(), probes);
        for (std::size_t i = 0; i < opens.size(); ++i) {
            QCOMPARE(opens[i].instance, quint32(i));
            QCOMPARE(opens[i].selector, std::string(kSelector));
            QVERIFY(!opens[i].pipeName.has_value());
            QCOMPARE(opens[i].direction, 1u);
            QCOMPARE(opens[i].reserved, 0u);
        }
        // Replays the recorded calls in order and holds at most one handle. A successful open
        // requires that none is held, and a close must name the one that is. Failed opens return
        // INVALID_HANDLE_VALUE and are passed over, as they leave nothing to close.
        PipeHandleList openNow;
        for (const auto& call : usb->calls) {
            if (call.op == Op::Open && call.handle != INVALID_HANDLE_VALUE) {
                QVERIFY2(openNow.isEmpty(), "a probe handle was still open at the next probe");
                openNow.append(call.handle);
            } else if (call.op == Op::Close) {
                QCOMPARE(openNow, PipeHandleList{call.handle});
                openNow.clear();
            }
        }
        // Catches a last successful probe that was never closed, which the loop alone would not
        // notice.
        QVERIFY(openNow.isEmpty());
        checkPipesClosed();
        QVERIFY(usb->callsOf(Op::Write).empty());
        QVERIFY(usb->callsOf(Op::Read).empty());
    }

    // Each summary is added below the existing text, so the typed note stays and both runs appear.
    // No open rule is set, and the fake lets index 0 open, which satisfies the count of 1 at the
    // first attempt.
    void summaryAppendsEachTime()
    {
        QTest::keyClicks(window->Memo1, "note");
        usb->deviceCountValue = 1;
        QTest::mouseClick(window->btnGetSummary, Qt::LeftButton);
        QTest::mouseClick(window->btnGetSummary, Qt::LeftButton);
        const QString count = "1 device(s) with vid_04d8&pid_0011 currently attached";
        QCOMPARE(logLines(*window),
                 (QStringList{"note", count, "Instance Index 0", count, "Instance Index 0"}));
    }

    // ---- LED switch --------------------------------------------------------

    void ledPacketPerButton()
    {
        // The order matters: RadioButton3 is checked at the start, so it has to lose the check
        // mark before a click on it counts as a change and sends a packet.
        QTest::mouseClick(window->RadioButton1, Qt::LeftButton);
        QTest::mouseClick(window->RadioButton2, Qt::LeftButton);
        QTest::mouseClick(window->RadioButton3, Qt::LeftButton);
        // The first byte is 1 for each LED packet, and the second is 0, 1 or 2 for RadioButton1,
        // RadioButton2 or RadioButton3.
        QCOMPARE(usb->written(), (std::vector<Bytes>{{1, 0}, {1, 1}, {1, 2}}));
        QCOMPARE(logLines(*window), QStringList(3, "Command LED sended Ok"));

        const auto opens = usb->callsOf(Op::Open);
        QCOMPARE(opens.size(), 3u);
        for (const auto& open : opens)
            checkCommandOpen(open, 0);
        for (const auto& write : usb->callsOf(Op::Write))
            QCOMPARE(write.timeoutMs, 1000u);
        QVERIFY(usb->callsOf(Op::Read).empty());
        checkPipesClosed();
    }

    // An arrow key moves both the focus and the check mark within the group, so each press sends a
    // packet just as a click does. Going up twice and down once from RadioButton3 visits 2, 1 and
    // 2, hence second bytes 1, 0 and 1.
    void ledByArrowKeys()
    {
        window->RadioButton3->setFocus();
        QTest::keyClick(window->RadioButton3, Qt::Key_Up);
        QVERIFY(window->RadioButton2->isChecked());
        // The focus has moved along with the check mark, so the next key goes to the currently
        // focused button instead of RadioButton3.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Up);
        QVERIFY(window->RadioButton1->isChecked());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
        QVERIFY(window->RadioButton2->isChecked());
        QCOMPARE(usb->written(), (std::vector<Bytes>{{1, 1}, {1, 0}, {1, 1}}));
        checkPipesClosed();
    }

    // Packets follow a change of the check mark, not the click itself. Neither the mouse nor Space
    // on the button already checked may reach the library or the log.
    void clickOnCheckedButtonSendsNothing()
    {
        QTest::mouseClick(window->RadioButton3, Qt::LeftButton);
        QTest::keyClick(window->RadioButton3, Qt::Key_Space);
        QVERIFY(window->RadioButton3->isChecked());
        QVERIFY(usb->calls.empty());
        QVERIFY(logLines(*window).isEmpty());
    }

    void ledFailures_data()
    {
        QTest::addColumn<bool>("opens");
        // A result of 0 means the write failed and lastError decides the log line. With a result
        // of 1 the sent count decides instead, and only 2, the full packet length, counts as
        // success.
        QTest::addColumn<quint32>("result");
        QTest::addColumn<quint32>("sent");
        QTest::addColumn<quint32>("lastError");
        QTest::addColumn<QStringList>("lines");

        // The write outcome in this row would be a success, but it is never used because the
        // operation ends at the failed open.
        QTest::newRow("out pipe does not open")
            << false << 1u << 2u << 0u << QStringList{"Failed to open out data pipe"};
        // Error 6 is the one write error that leaves the log empty; the other codes below are each
        // printed.
        QTest::newRow("write fails, invalid handle") << true << 0u << 0u << 6u << QStringList{};
        QTest::newRow("write fails, other error")
            << true << 0u << 0u << 31u << QStringList{"Error Code 31"};
        QTest::newRow("write fails, time-out")
            << true << 0u << 0u << 121u << QStringList{"Error Code 121"};
        // The code has to be printed as unsigned: 0xFFFFFFFE must read 4294967294, not -2.
        QTest::newRow("write fails, large error value")
            << true << 0u << 0u << 0xFFFFFFFEu << QStringList{"Error Code 4294967294"};
        QTest::newRow("short write") << true << 1u << 1u << 0u
                                     << QStringList{"Failure on sending command LED"};
        QTest::newRow("nothing sent") << true << 1u << 0u << 0u
                                      << QStringList{"Failure on sending command LED"};
        QTest::newRow("full write") << true << 1u << 2u << 0u << QStringList{"Command LED sended Ok"};
    }

    void ledFailures()
    {
        QFETCH(bool, opens);
        QFETCH(quint32, result);
        QFETCH(quint32, sent);
        QFETCH(quint32, lastError);
        QFETCH(QStringList, lines);

        usb->opens = [opens](std::uint32_t, const char*, std::uint32_t) { return opens; };
        usb->writes.push_back({.result = result, .count = sent, .lastError = lastError});
        QTest::mouseClick(window->RadioButton2, Qt::LeftButton);

        QVERIFY(window->RadioButton2->isChecked());  // the check mark moves whatever happens
        QCOMPARE(logLines(*window), lines);
        // The fake records a packet even when the write is scripted to fail, so one entry is
        // expected whenever the pipe opened.
        QCOMPARE(usb->written().size(), opens ? 1u : 0u);
        QVERIFY(usb->callsOf(Op::Read).empty());
        checkPipesClosed();
    }

    void noBoardEveryMoveLogged()
    {
        usb->opens = [](std::uint32_t, const char*, std::uint32_t) { return false; };
        QTest::mouseClick(window->RadioButton1, Qt::LeftButton);
        QTest::mouseClick(window->RadioButton2, Qt::LeftButton);
        // Repeats the click on a button that is now checked. The failed send did not undo the
        // check mark, so this is no change and the log ends with two lines, not three.
        QTest::mouseClick(window->RadioButton2, Qt::LeftButton);
        QVERIFY(window->RadioButton2->isChecked());
        QCOMPARE(logLines(*window), QStringList(2, "Failed to open out data pipe"));
    }

    void ledLineFollowsTypedText_data()
    {
        QTest::addColumn<bool>("endsWithEnter");
        QTest::newRow("typed text") << false;
        QTest::newRow("typed text and Enter") << true;
    }

    // A new log line starts on its own line whether or not the typed text ends with Enter. Both
    // rows expect the same three lines: no text joined to "abc" and no blank line after it.
    void ledLineFollowsTypedText()
    {
        QFETCH(bool, endsWithEnter);
        QTest::keyClicks(window->Memo1, "abc");
        if (endsWithEnter)
            QTest::keyClick(window->Memo1, Qt::Key_Return);
        QTest::mouseClick(window->RadioButton1, Qt::LeftButton);
        QTest::mouseClick(window->RadioButton2, Qt::LeftButton);
        QCOMPARE(logLines(*window),
                 (QStringList{"abc", "Command LED sended Ok", "Command LED sended Ok"}));
    }

    // ---- Packet exchange ---------------------------------------------------

    void exchangeWithClosedPipeTouchesNothing_data()
    {
        QTest::addColumn<quint32>("out");
        QTest::addColumn<quint32>("in");
        // 0x100 was never handed out by the fake. It only has to differ from INVALID_HANDLE_VALUE,
        // since no library call may be made with it.
        QTest::newRow("out closed") << INVALID_HANDLE_VALUE << 0x100u;
        QTest::newRow("in closed") << 0x100u << INVALID_HANDLE_VALUE;
        QTest::newRow("both closed") << INVALID_HANDLE_VALUE << INVALID_HANDLE_VALUE;
    }

    void exchangeWithClosedPipeTouchesNothing()
    {
        QFETCH(quint32, out);
        QFETCH(quint32, in);
        // Sets the window's pipe fields directly, because the buttons never reach the exchange
        // with only one pipe open.
        TfrmUsbTestInspector::setPipes(*window, out, in);
        const std::uint8_t packet[3] = {0, 2, 3};
        std::uint8_t reply[64] = {};
        // Goes in as the number of reply bytes asked for. The return value 0 means the exchange
        // failed.
        std::uint32_t length = 1;
        QCOMPARE(TfrmUsbTestInspector::exchangePacket(*window, packet, 3, reply, length), 0);
        QVERIFY(usb->calls.empty());
        QVERIFY(logLines(*window).isEmpty());
        // Clears the made-up handles so that cleanup() destroys a window with both pipes marked
        // closed.
        TfrmUsbTestInspector::setPipes(*window, INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE);
    }

    void exchangeFailureHandling_data()
    {
        QTest::addColumn<FakeUsbApi::Io>("write");
        QTest::addColumn<FakeUsbApi::Io>("read");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<bool>("pipesLeftOpen");

        // A default Io stands for a call that succeeds in full. In the rows where the write fails,
        // the read outcome is only a filler.
        QTest::newRow("write fails, invalid handle")
            << FakeUsbApi::Io{.result = 0, .lastError = 6} << FakeUsbApi::Io{} << QStringList{}
            << false;
        QTest::newRow("read fails, invalid handle")
            << FakeUsbApi::Io{} << FakeUsbApi::Io{.result = 0, .lastError = 6} << QStringList{}
            << false;
        QTest::newRow("write fails, other error")
            << FakeUsbApi::Io{.result = 0, .lastError = 87} << FakeUsbApi::Io{}
            << QStringList{"Error Code 87"} << true;
        QTest::newRow("read fails, other error")
            << FakeUsbApi::Io{} << FakeUsbApi::Io{.result = 0, .lastError = 31}
            << QStringList{"Error Code 31"} << true;
        // The read call succeeds but delivers 0 bytes where 1 was asked for. That fails the
        // exchange without an error code, so nothing is logged and the pipes stay open.
        QTest::newRow("short read") << FakeUsbApi::Io{} << FakeUsbApi::Io{.count = 0}
                                    << QStringList{} << true;
    }

    // Invalid handle: both pipes closed and reset at once, nothing logged.
    // Any other error: one line, and the pipes left for the caller to close.
    void exchangeFailureHandling()
    {
        QFETCH(FakeUsbApi::Io, write);
        QFETCH(FakeUsbApi::Io, read);
        QFETCH(QStringList, lines);
        QFETCH(bool, pipesLeftOpen);

        // Opened through the fake, so that its open handle count covers them and closing them is
        // legitimate. Direction 0 is for the pipe written to and 1 for the pipe read from.
        const auto out = usb->open(0, kSelector, kPipe, 0, 0);
        const auto in = usb->open(0, kSelector, kPipe, 1, 0);
        TfrmUsbTestInspector::setPipes(*window, out, in);
        usb->writes.push_back(write);
        usb->reads.push_back(read);
        const std::uint8_t packet[3] = {0, 2, 3};
        std::uint8_t reply[64] = {};
        std::uint32_t length = 1;
        QCOMPARE(TfrmUsbTestInspector::exchangePacket(*window, packet, 3, reply, length), 0);

        QCOMPARE(logLines(*window), lines);
        // Field and handle count are checked together: resetting the field without closing would
        // leave the count at 2, and closing without resetting would leave the old handle in the
        // field.
        QCOMPARE(TfrmUsbTestInspector::outPipe(*window), pipesLeftOpen ? out : INVALID_HANDLE_VALUE);
        QCOMPARE(TfrmUsbTestInspector::inPipe(*window), pipesLeftOpen ? in : INVALID_HANDLE_VALUE);
        QCOMPARE(usb->openHandleCount(), pipesLeftOpen ? 2u : 0u);
        // Read before the closes below, because in the invalid-handle rows those repeat a close
        // that the exchange has already made.
        QCOMPARE(usb->misuseCount(), 0);
        usb->close(out);
        usb->close(in);
        TfrmUsbTestInspector::setPipes(*window, INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE);
    }

    // ---- Addition ------------------------------------------------------------

    void sumaPacket_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        // A zero byte followed by the low byte of each operand.
        QTest::addColumn<Bytes>("packet");
        QTest::addColumn<quint8>("reply");
        QTest::addColumn<QString>("line");

        QTest::newRow("2 + 3") << "2" << "3" << Bytes{0, 2, 3} << quint8(5) << "Suma 2 + 3 = 5";
        // 300 is 0x12C, so its low byte is 44, and -1 gives 255. Their sum 299 leaves 43 in one
        // byte. The log shows that reply, not the 299 or the sum of the typed numbers.
        QTest::newRow("300 + -1, low bytes") << "300" << "-1" << Bytes{0, 44, 255} << quint8(43)
                                             << "Suma 300 + -1 = 43";
        QTest::newRow("reply above 127 stays unsigned")
            << "100" << "100" << Bytes{0, 100, 100} << quint8(200) << "Suma 100 + 100 = 200";
        // Leading blanks and both hexadecimal prefixes, $ and 0X, are accepted, and 1F is 31. The
        // log keeps the operands exactly as typed, which explains the three spaces after "Suma".
        QTest::newRow("texts repeated as typed")
            << "  $1F" << "0X1f" << Bytes{0, 31, 31} << quint8(62) << "Suma   $1F + 0X1f = 62";
        // The lowest 32-bit value ends in a zero byte, and eight F digits are accepted although
        // they exceed the signed maximum; their low byte is 255.
        QTest::newRow("extremes") << "-2147483648" << "$FFFFFFFF" << Bytes{0, 0, 255} << quint8(255)
                                  << "Suma -2147483648 + $FFFFFFFF = 255";
    }

    void sumaPacket()
    {
        QFETCH(QString, first);
        QFETCH(QString, second);
        QFETCH(Bytes, packet);
        QFETCH(quint8, reply);
        QFETCH(QString, line);

        typeInto(window->Edit1, first);
        typeInto(window->Edit2, second);
        // The reply is scripted, not computed by the fake, so the result shown can only have come
        // from the byte read. It must be queued before the click, which performs the whole
        // exchange.
        usb->reads.push_back({.reply = {reply}});
        QTest::mouseClick(window->BtnSuma, Qt::LeftButton);

        // Exactly one packet may be written per click; a repeated write would make the list
        // longer.
        QCOMPARE(usb->written(), std::vector<Bytes>{packet});
        QCOMPARE(window->Edit3->text(), QString::number(reply));
        QCOMPARE(logLines(*window), QStringList{line});

        // Out pipe opened before the in pipe; written on the one, read on the other.
        const auto opens = usb->callsOf(Op::Open);
        QCOMPARE(opens.size(), 2u);
        checkCommandOpen(opens[0], 0);
        checkCommandOpen(opens[1], 1);
        const auto write = usb->callsOf(Op::Write).at(0);
        const auto read = usb->callsOf(Op::Read).at(0);
        QCOMPARE(write.handle, opens[0].handle);
        QCOMPARE(write.length, 3u);
        QCOMPARE(write.timeoutMs, 1000u);
        QCOMPARE(read.handle, opens[1].handle);
        QCOMPARE(read.length, 1u);
        QCOMPARE(read.timeoutMs, 1000u);
        checkPipesClosed();
    }

    void sumaExchangeOutcomes_data()
    {
        QTest::addColumn<FakeUsbApi::Io>("write");
        QTest::addColumn<FakeUsbApi::Io>("read");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QString>("result");

        const FakeUsbApi::Io fullReply{.reply = {5}};
        // One byte short on the write is still a success here, unlike for the LED command: only
        // the count of bytes read is checked.
        QTest::newRow("short write, full read: success")
            << FakeUsbApi::Io{.count = 1} << fullReply << QStringList{"Suma 2 + 3 = 5"} << "5";
        // The reply byte is filled in although the count is 0, so the row also shows that the byte
        // is ignored when the count is wrong.
        QTest::newRow("short read: failure, no error line")
            << FakeUsbApi::Io{} << FakeUsbApi::Io{.count = 0, .reply = {5}}
            << QStringList{"USB Operation Failed"} << "9";
        // The count must equal the single byte asked for; 2 is refused just as 0 is.
        QTest::newRow("long read count: failure")
            << FakeUsbApi::Io{} << FakeUsbApi::Io{.count = 2, .reply = {5}}
            << QStringList{"USB Operation Failed"} << "9";
        QTest::newRow("write fails, invalid handle")
            << FakeUsbApi::Io{.result = 0, .lastError = 6} << fullReply
            << QStringList{"USB Operation Failed"} << "9";
        // Two lines, in this order: the exchange logs the error code, then the addition reports
        // that the operation failed.
        QTest::newRow("write fails, other error")
            << FakeUsbApi::Io{.result = 0, .lastError = 31} << fullReply
            << QStringList{"Error Code 31", "USB Operation Failed"} << "9";
        QTest::newRow("read fails, invalid handle")
            << FakeUsbApi::Io{} << FakeUsbApi::Io{.result = 0, .lastError = 6}
            << QStringList{"USB Operation Failed"} << "9";
        QTest::newRow("read times out")
            << FakeUsbApi::Io{} << FakeUsbApi::Io{.result = 0, .lastError = 121}
            << QStringList{"Error Code 121", "USB Operation Failed"} << "9";
        QTest::newRow("read fails, board gone")
            << FakeUsbApi::Io{} << FakeUsbApi::Io{.result = 0, .lastError = 1167}
            << QStringList{"Error Code 1167", "USB Operation Failed"} << "9";
    }

    void sumaExchangeOutcomes()
    {
        QFETCH(FakeUsbApi::Io, write);
        QFETCH(FakeUsbApi::Io, read);
        QFETCH(QStringList, lines);
        QFETCH(QString, result);

        typeInto(window->Edit1, "2");
        typeInto(window->Edit2, "3");
        // A preset that differs from the scripted reply of 5, so an untouched result field can be
        // told from one that was filled in.
        typeInto(window->Edit3, "9");
        usb->writes.push_back(write);
        usb->reads.push_back(read);
        QTest::mouseClick(window->BtnSuma, Qt::LeftButton);

        QCOMPARE(logLines(*window), lines);
        QCOMPARE(window->Edit3->text(), result);
        // A failed write is not followed by a read.
        QCOMPARE(usb->callsOf(Op::Read).size(), write.result == 0 ? 0u : 1u);
        // Holds for each row, including those where the exchange leaves its pipes open: closing
        // them is then up to the addition that called it.
        checkPipesClosed();
    }

    void sumaPipesFailToOpen_data()
    {
        QTest::addColumn<bool>("outOpens");
        QTest::addColumn<bool>("inOpens");
        QTest::newRow("out pipe fails") << false << true;
        QTest::newRow("in pipe fails") << true << false;
        QTest::newRow("both fail") << false << false;
    }

    void sumaPipesFailToOpen()
    {
        QFETCH(bool, outOpens);
        QFETCH(bool, inOpens);
        // Decides by direction alone, 0 being the out pipe, which lets a single pipe fail.
        usb->opens = [=](std::uint32_t, const char*, std::uint32_t direction) {
            return direction == 0 ? outOpens : inOpens;
        };
        // Operands are not read, so an invalid one brings no error box.
        typeInto(window->Edit1, "abc");
        typeInto(window->Edit3, "7");
        ModalBoxWatcher watcher;
        QTest::mouseClick(window->BtnSuma, Qt::LeftButton);
        // Keeps the event loop running briefly, so that a box opened late would still be seen
        // before the check that none appeared.
        QTest::qWait(30);

        QVERIFY(!watcher.seen().shown);
        QCOMPARE(logLines(*window), QStringList{"Failed to open data pipes."});
        QCOMPARE(window->Edit3->text(), QString("7"));
        QCOMPARE(usb->callsOf(Op::Open).size(), 2u);  // the second even when the first failed
        QVERIFY(usb->written().empty());
        QVERIFY(usb->callsOf(Op::Read).empty());
        // In the rows where just one pipe opened, this shows that the one that did is closed
        // again.
        checkPipesClosed();
    }

    void invalidOperandGoesToErrorBox_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::addColumn<QString>("message");
        QTest::newRow("letters") << "abc" << "3" << "'abc' is not a valid integer value.";
        // The first operand is converted first, so its text is the one in the message and the
        // second is not reported.
        QTest::newRow("both invalid names the first") << "x1g" << "zz"
                                                      << "'x1g' is not a valid integer value.";
        QTest::newRow("empty second") << "2" << "" << "'' is not a valid integer value.";
        // Blanks are accepted before a number but not after it; compare the row with "  $1F" in
        // sumaPacket_data().
        QTest::newRow("trailing blank") << "2 " << "3" << "'2 ' is not a valid integer value.";
        // One above the largest signed 32-bit value, 2147483647. In decimal that is refused, while
        // $FFFFFFFF is accepted as hexadecimal.
        QTest::newRow("out of range") << "2" << "2147483648"
                                      << "'2147483648' is not a valid integer value.";
        QTest::newRow("sign before hex") << "-$1F" << "1" << "'-$1F' is not a valid integer value.";
    }

    void invalidOperandGoesToErrorBox()
    {
        QFETCH(QString, first);
        QFETCH(QString, second);
        QFETCH(QString, message);

        QTest::keyClicks(window->Memo1, "kept");
        typeInto(window->Edit1, first);
        typeInto(window->Edit2, second);
        typeInto(window->Edit3, "42");

        // Declared before the watcher, whose callback writes to it by reference.
        bool pipesClosedAtBox = false;
        // The callback samples the pipes when the box appears. A check after the click could not
        // tell whether they were closed before the box or only once it was dismissed, and a box
        // left standing would otherwise hold the board's pipes open.
        ModalBoxWatcher watcher([&] {
            pipesClosedAtBox = TfrmUsbTestInspector::outPipe(*window) == INVALID_HANDLE_VALUE &&
                               TfrmUsbTestInspector::inPipe(*window) == INVALID_HANDLE_VALUE &&
                               usb->openHandleCount() == 0;
        });
        QTest::mouseClick(window->BtnSuma, Qt::LeftButton);

        const auto& box = watcher.seen();
        QVERIFY(box.shown);
        QVERIFY(pipesClosedAtBox);
        QCOMPARE(box.text, message);
        QCOMPARE(box.icon, QMessageBox::Critical);
        QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        // The box carries the application's title rather than the window's caption; the next line
        // makes sure the two differ, so that the comparison means something.
        QCOMPARE(box.title, brenvo::Application::instance()->title());
        QVERIFY(box.title != window->windowTitle());
        QVERIFY(box.skinned);

        QVERIFY(usb->written().empty());
        QVERIFY(usb->callsOf(Op::Read).empty());
        // The message goes to the box only: the log keeps the typed text and gains no line.
        QCOMPARE(logLines(*window), QStringList{"kept"});
        QCOMPARE(window->Edit3->text(), QString("42"));
        checkPipesClosed();
        // The box must be gone by now, or it would block input to the window in the tests that
        // follow.
        QVERIFY(!QApplication::activeModalWidget());
    }

    // ---- Skin ------------------------------------------------------------------

    void skinAppliedOnFirstActivation()
    {
        QCOMPARE(window->SkinData->skinName(), QString("SkinModerno"));
        QVERIFY(window->SkinData->Active());
        QVERIFY(window->SkinData->applied());
        QVERIFY(!qApp->styleSheet().isEmpty());
        QVERIFY(window->BtnSuma->property(brenvo::TSkinData::kSkinnedProperty).toBool());
    }
};

int main(int argc, char** argv)
{
    // Created before any widget, as Qt requires, and of the program's own application class
    // because the error box test reads its title.
    brenvo::Application application(argc, argv);
    TestFrmUsbTest test;
    // The exit code is the number of failed tests, so 0 means that all passed.
    return QTest::qExec(&test, argc, argv);
}

#include "tst_frmusbtest.moc"
