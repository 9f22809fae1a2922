#pragma once

#include "TfrmUsbTest.h"

#include <QLineEdit>
#include <QPushButton>
#include <QPlainTextEdit>
#include <QStringList>
#include <QTest>

namespace brenvo {

// Reaches the window's private pipe handles and packet exchange for the tests.
class TfrmUsbTestInspector {
public:
    static PipeHandle outPipe(const TfrmUsbTest& window) { return window.OutPipeHandle; }
    static PipeHandle inPipe(const TfrmUsbTest& window) { return window.InPipeHandle; }
    static void setPipes(TfrmUsbTest& window, PipeHandle out, PipeHandle in)
    {
        window.OutPipeHandle = out;
        window.InPipeHandle = in;
    }
    static int exchangePacket(TfrmUsbTest& window, const std::uint8_t* send, std::uint32_t sendLength,
                              std::uint8_t* receive, std::uint32_t& receiveLength)
    {
        return window.ExchangePacket(send, sendLength, receive, receiveLength, 1000, 1000);
    }
};

namespace test {

// The log's lines; an empty log has none.
inline QStringList logLines(const TfrmUsbTest& window)
{
    const QString text = window.Memo1->toPlainText();
    return text.isEmpty() ? QStringList() : text.split('\n');
}

// Replaces a field's text by typing, as a user would.
inline void typeInto(QLineEdit* edit, const QString& text)
{
    edit->setFocus();
    QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(edit, Qt::Key_Delete);
    QTest::keyClicks(edit, text);
}

// Types both operands and presses "Suma".
inline void pressSuma(TfrmUsbTest& window, const QString& first, const QString& second)
{
    typeInto(window.Edit1, first);
    typeInto(window.Edit2, second);
    QTest::mouseClick(window.BtnSuma, Qt::LeftButton);
}

inline bool showAndActivate(QWidget& window)
{
    window.show();
    window.activateWindow();
    return QTest::qWaitForWindowActive(&window);
}

}  // namespace test
}  // namespace brenvo
