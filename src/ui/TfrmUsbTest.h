#pragma once

#include "BoardProtocol.h"
#include "UsbApi.h"

#include <QWidget>

#include <chrono>
#include <cstdint>
#include <memory>

class QFrame;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;

namespace Ui {
class TfrmUsbTest;
}

namespace brenvo {

class TSkinData;
class TSkinStore;

// The main window: the message log, the information commands, the LED switch
// and the addition. Every command runs to its end inside its click event,
// opening the pipes it needs at its start and closing them at its end.
class TfrmUsbTest : public QWidget {
    Q_OBJECT
public:
    explicit TfrmUsbTest(UsbApi& usb, QWidget* parent = nullptr);
    ~TfrmUsbTest() override;

    // Board and pipes: the board's vendor and product id, and endpoint 1,
    // whose out and in pipes are told apart by the direction given to open.
    static constexpr const char* DeviceSelector = board::kDeviceSelector;
    static constexpr const char* OutPipeName = board::kPipeName;
    static constexpr const char* InPipeName = board::kPipeName;

    // Time-out of every read and write.
    static constexpr std::uint16_t kPipeTimeoutMs = 1000;
    // Each command's set-up (finding the board, connecting, importing, busy
    // retries) has the time a read or write has, all of it together.
    static constexpr std::chrono::milliseconds kSetupBudget{kPipeTimeoutMs};

private:
    std::unique_ptr<Ui::TfrmUsbTest> ui_;
    std::unique_ptr<TSkinData> skinData_;

public:
    // The controls, under their designer names.
    QPlainTextEdit* const Memo1;
    QPushButton* const btnGetUSBDriverVersion;
    QPushButton* const btnGetSummary;
    QRadioButton* const RadioButton1;
    QRadioButton* const RadioButton2;
    QRadioButton* const RadioButton3;
    QFrame* const Bevel1;
    QFrame* const Bevel2;
    QLineEdit* const Edit1;
    QLineEdit* const Edit2;
    QFrame* const Bevel3;
    QLineEdit* const Edit3;
    QPushButton* const BtnSuma;
    TSkinData* const SkinData;
    TSkinStore* const SkinStore;

public slots:
    void FormCreate();
    void btnGetUSBDriverVersionClick();
    void btnGetSummaryClick();
    void chkSwitchLedClick();
    void BtnSumaClick();

private:
    friend class TfrmUsbTestInspector;  // lets tests reach the pipe handles

    std::uint32_t ReportAttachedDevices();
    void CheckPipeError();
    int ExchangePacket(const std::uint8_t* sendBuffer, std::uint32_t sendLength,
                       std::uint8_t* receiveBuffer, std::uint32_t& receiveLength,
                       std::uint16_t writeTimeoutMs, std::uint16_t readTimeoutMs);

    // Closes both pipes and marks both handles as holding none.
    void ClosePipes();
    void AppendLog(const QString& line);

    UsbApi& usb_;
    PipeHandle OutPipeHandle = INVALID_HANDLE_VALUE;
    PipeHandle InPipeHandle = INVALID_HANDLE_VALUE;
};

}  // namespace brenvo
