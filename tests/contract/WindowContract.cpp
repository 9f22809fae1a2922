// What the window does over every source, written once: the summary, the LEDs
// following the check mark, and the addition, on the real library. The
// contract's teardown checks that nothing is left open after each.

#include "SourceContract.h"

#include "Application.h"
#include "TfrmUsbTest.h"
#include "WindowTestSupport.h"

#include <QRadioButton>
#include <QTest>

#include <memory>

namespace brenvo::contract {
namespace {

using board::Leds;

// The one application object of the test program, made when a window case
// first needs it (listing the tests needs none), off screen unless told
// otherwise, and gone before the program's exit, which Qt's objects need.
class WindowApplication final : public testing::Environment {
public:
    static void ensure()
    {
        if (application_)
            return;
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        application_ = std::make_unique<Application>(argc_, argv_);
    }
    void TearDown() override { application_.reset(); }

private:
    static inline int argc_ = 1;
    static inline char name_[] = "source_contract_tests";
    static inline char* argv_[] = {name_, nullptr};
    static inline std::unique_ptr<Application> application_;
};
[[maybe_unused]] testing::Environment* const windowApplication =
    testing::AddGlobalTestEnvironment(new WindowApplication);

std::string lines(const TfrmUsbTest& window)
{
    return test::logLines(window).join('\n').toStdString();
}

// The window over the library the case started, shown and active.
std::unique_ptr<TfrmUsbTest> shownWindow(UsbApi& usb)
{
    WindowApplication::ensure();
    auto window = std::make_unique<TfrmUsbTest>(usb);
    EXPECT_TRUE(test::showAndActivate(*window));
    return window;
}

TEST_P(SourceContract, WindowSummaryListsEveryBoard)
{
    const auto window = shownWindow(start(2));
    QTest::mouseClick(window->btnGetSummary, Qt::LeftButton);
    EXPECT_EQ(lines(*window),
              "2 device(s) with vid_04d8&pid_0011 currently attached\nInstance Index 0\nInstance Index 1");
}

TEST_P(SourceContract, WindowLedsFollowTheCheckMark)
{
    const auto window = shownWindow(start(1));
    QTest::mouseClick(window->RadioButton2, Qt::LeftButton);
    EXPECT_TRUE(fixture().showsLeds(0, Leds{.red = true, .green = false}));
    QTest::mouseClick(window->RadioButton3, Qt::LeftButton);
    EXPECT_TRUE(fixture().showsLeds(0, Leds{.red = false, .green = true}));
    QTest::keyClick(window->RadioButton3, Qt::Key_Up);
    EXPECT_TRUE(fixture().showsLeds(0, Leds{.red = true, .green = false}));
    QTest::mouseClick(window->RadioButton1, Qt::LeftButton);
    EXPECT_TRUE(fixture().showsLeds(0, Leds{}));
    EXPECT_EQ(lines(*window), "Command LED sended Ok\nCommand LED sended Ok\nCommand LED sended Ok\n"
                              "Command LED sended Ok");
}

TEST_P(SourceContract, WindowAdditionShowsTheBoardsAnswer)
{
    const auto window = shownWindow(start(1));
    struct Case { const char* first; const char* second; const char* result; };
    const Case cases[] = {{"2", "3", "5"}, {"200", "100", "44"}, {"$1F", "0x01", "32"}};
    std::string expected;
    for (const auto& c : cases) {
        test::pressSuma(*window, c.first, c.second);
        EXPECT_EQ(window->Edit3->text().toStdString(), c.result) << c.first << " + " << c.second;
        expected += std::string(expected.empty() ? "" : "\n") + "Suma " + c.first + " + " + c.second + " = " +
                    c.result;
    }
    EXPECT_EQ(lines(*window), expected);
}

}  // namespace
}  // namespace brenvo::contract
