#include "TfrmUsbTest.h"

#include "Application.h"
#include "CommandScope.h"
#include "LastError.h"
#include "StrToInt.h"
#include "TSkinData.h"
#include "TSkinStore.h"
#include "ui_frmusbtest.h"

#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <array>
#include <exception>

namespace brenvo {

namespace {

constexpr std::uint32_t kBoardInstance = 0;
constexpr std::uint32_t kReserved = 0;

using board::kCommandAdd;
using board::kCommandLed;
// Packets are built and replies read in buffers of one whole packet.
constexpr std::size_t kPacketBufferSize = board::kMaxPacket;

}  // namespace

TfrmUsbTest::TfrmUsbTest(UsbApi& usb, QWidget* parent)
    : QWidget(parent),
      ui_(std::make_unique<Ui::TfrmUsbTest>()),
      skinData_(std::make_unique<TSkinData>(this)),
      Memo1((ui_->setupUi(this), ui_->Memo1)),
      btnGetUSBDriverVersion(ui_->btnGetUSBDriverVersion),
      btnGetSummary(ui_->btnGetSummary),
      RadioButton1(ui_->RadioButton1),
      RadioButton2(ui_->RadioButton2),
      RadioButton3(ui_->RadioButton3),
      Bevel1(ui_->Bevel1),
      Bevel2(ui_->Bevel2),
      Edit1(ui_->Edit1),
      Edit2(ui_->Edit2),
      Bevel3(ui_->Bevel3),
      Edit3(ui_->Edit3),
      BtnSuma(ui_->BtnSuma),
      SkinData(skinData_.get()),
      SkinStore(new TSkinStore(this)),
      usb_(usb)
{
    // A dialog frame with the system menu and a close button only. On X11 Qt
    // asks for just that in _MOTIF_WM_HINTS; a window manager that keeps its
    // minimise and maximise buttons whatever those say (openbox draws both,
    // maximise disabled as the size is fixed) is not told otherwise by any flag.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setFixedSize(434, 298);
    move(527, 300);

    QFont font(QStringLiteral("MS Sans Serif"));
    font.setPixelSize(11);
    font.setStyleHint(QFont::SansSerif);
    setFont(font);
    setBackgroundRole(QPalette::Button);
    setAutoFillBackground(true);

    // Bevels only draw; clicks go through to the controls they frame.
    for (QFrame* bevel : {Bevel1, Bevel2, Bevel3})
        bevel->setAttribute(Qt::WA_TransparentForMouseEvents);

    btnGetUSBDriverVersion->setFocus();

    connect(btnGetUSBDriverVersion, &QPushButton::clicked, this,
            &TfrmUsbTest::btnGetUSBDriverVersionClick);
    connect(btnGetSummary, &QPushButton::clicked, this, &TfrmUsbTest::btnGetSummaryClick);
    connect(BtnSuma, &QPushButton::clicked, this, &TfrmUsbTest::BtnSumaClick);
    // Connected after the form is built, so the stored check mark sends
    // nothing; from now on only a move of the check mark does.
    for (QRadioButton* button : {RadioButton1, RadioButton2, RadioButton3})
        connect(button, &QRadioButton::toggled, this, [this](bool checked) {
            if (checked)
                chkSwitchLedClick();
        });

    FormCreate();
}

TfrmUsbTest::~TfrmUsbTest() = default;

void TfrmUsbTest::FormCreate()
{
    InPipeHandle = INVALID_HANDLE_VALUE;
    OutPipeHandle = INVALID_HANDLE_VALUE;
    SkinData->LoadFromCollection(*SkinStore, 0);
    SkinData->setActive(true);
}

void TfrmUsbTest::AppendLog(const QString& line)
{
    // A log whose text ends in a line break (the user pressed Enter) takes the
    // line into its empty last line rather than after a blank one.
    QTextDocument* log = Memo1->document();
    if (log->blockCount() > 1 && log->lastBlock().text().isEmpty())
        QTextCursor(log->lastBlock()).insertText(line);
    else
        Memo1->appendPlainText(line);
}

void TfrmUsbTest::btnGetUSBDriverVersionClick()
{
    const std::uint32_t version = usb_.version();
    Memo1->setPlainText(QStringLiteral("USB Driver Version %1.%2.%3.%4")
                            .arg(version & 0xFF)
                            .arg((version >> 8) & 0xFF)
                            .arg((version >> 16) & 0xFF)
                            .arg((version >> 24) & 0xFF));
}

void TfrmUsbTest::btnGetSummaryClick()
{
    ReportAttachedDevices();
}

std::uint32_t TfrmUsbTest::ReportAttachedDevices()
{
    // The count has one set-up budget and the probes share another, so a
    // summary ends within two, however the sources answer.
    std::uint32_t count = 0;
    {
        const CommandScope counting(kSetupBudget);
        count = usb_.deviceCount(DeviceSelector);
    }
    if (count == 0) {
        AppendLog(QStringLiteral("No device found"));
        return 0;
    }
    AppendLog(QStringLiteral("%1 device(s) with %2 currently attached")
                  .arg(count)
                  .arg(QLatin1String(DeviceSelector)));

    const CommandScope probing(kSetupBudget);
    std::uint32_t found = 0;
    for (std::uint32_t index = 0; index < board::kProbeIndexLimit; ++index) {
        const PipeHandle probe = usb_.open(index, DeviceSelector, nullptr, kDirectionIn, kReserved);
        if (probe != INVALID_HANDLE_VALUE) {
            AppendLog(QStringLiteral("Instance Index %1").arg(index));
            usb_.close(probe);
            ++found;
        }
        if (found == count)
            break;
    }
    return count;
}

void TfrmUsbTest::ClosePipes()
{
    usb_.close(OutPipeHandle);
    usb_.close(InPipeHandle);
    OutPipeHandle = INVALID_HANDLE_VALUE;
    InPipeHandle = INVALID_HANDLE_VALUE;
}

void TfrmUsbTest::CheckPipeError()
{
    const std::uint32_t error = GetLastError();
    if (error == ERROR_INVALID_HANDLE) {
        ClosePipes();
        return;
    }
    AppendLog(QStringLiteral("Error Code %1").arg(error));
}

int TfrmUsbTest::ExchangePacket(const std::uint8_t* sendBuffer, std::uint32_t sendLength,
                                std::uint8_t* receiveBuffer, std::uint32_t& receiveLength,
                                std::uint16_t writeTimeoutMs, std::uint16_t readTimeoutMs)
{
    const std::uint32_t expectedLength = receiveLength;
    if (OutPipeHandle == INVALID_HANDLE_VALUE || InPipeHandle == INVALID_HANDLE_VALUE)
        return 0;

    std::uint32_t sent = 0;
    if (usb_.write(OutPipeHandle, sendBuffer, sendLength, &sent, writeTimeoutMs) == 0) {
        CheckPipeError();
        return 0;
    }
    if (usb_.read(InPipeHandle, receiveBuffer, expectedLength, &receiveLength, readTimeoutMs) == 0) {
        CheckPipeError();
        return 0;
    }
    return receiveLength == expectedLength ? 1 : 0;
}

void TfrmUsbTest::chkSwitchLedClick()
{
    const CommandScope command(kSetupBudget);
    OutPipeHandle = usb_.open(kBoardInstance, DeviceSelector, OutPipeName, kDirectionOut, kReserved);
    if (OutPipeHandle == INVALID_HANDLE_VALUE) {
        AppendLog(QStringLiteral("Failed to open out data pipe"));
        return;
    }

    std::array<std::uint8_t, 2> packet{kCommandLed, 0};
    const std::array<QRadioButton*, 3> states{RadioButton1, RadioButton2, RadioButton3};
    for (std::uint8_t state = 0; state < states.size(); ++state)
        if (states[state]->isChecked())
            packet[1] = state;

    std::uint32_t sent = 0;
    if (usb_.write(OutPipeHandle, packet.data(), packet.size(), &sent, kPipeTimeoutMs) == 0)
        CheckPipeError();
    else if (sent == packet.size())
        AppendLog(QStringLiteral("Command LED sended Ok"));
    else
        AppendLog(QStringLiteral("Failure on sending command LED"));

    usb_.close(OutPipeHandle);
    OutPipeHandle = INVALID_HANDLE_VALUE;
}

void TfrmUsbTest::BtnSumaClick()
{
    const CommandScope command(kSetupBudget);
    OutPipeHandle = usb_.open(kBoardInstance, DeviceSelector, OutPipeName, kDirectionOut, kReserved);
    InPipeHandle = usb_.open(kBoardInstance, DeviceSelector, InPipeName, kDirectionIn, kReserved);
    if (OutPipeHandle == INVALID_HANDLE_VALUE || InPipeHandle == INVALID_HANDLE_VALUE) {
        AppendLog(QStringLiteral("Failed to open data pipes."));
        ClosePipes();
        return;
    }

    // Whatever the command raises ends it here: the pipes are closed first,
    // then the error goes to the application's error box, so no exception
    // ever reaches the event loop.
    std::exception_ptr failure;
    try {
        std::array<std::uint8_t, kPacketBufferSize> packet{};
        std::array<std::uint8_t, kPacketBufferSize> reply{};
        packet[0] = kCommandAdd;
        packet[1] = static_cast<std::uint8_t>(StrToInt(Edit1->text().toStdString()));
        packet[2] = static_cast<std::uint8_t>(StrToInt(Edit2->text().toStdString()));

        std::uint32_t replyLength = 1;
        if (ExchangePacket(packet.data(), 3, reply.data(), replyLength, kPipeTimeoutMs,
                           kPipeTimeoutMs) == 1) {
            Edit3->setText(QString::number(reply[0]));
            AppendLog(QStringLiteral("Suma ") + Edit1->text() + QStringLiteral(" + ") +
                      Edit2->text() + QStringLiteral(" = ") + Edit3->text());
        } else {
            AppendLog(QStringLiteral("USB Operation Failed"));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    ClosePipes();

    if (failure) {
        if (Application* application = Application::instance())
            application->showException(failure);
        else
            qCritical("Unhandled error in the addition command");
    }
}

}  // namespace brenvo
