// The board view part's entry point: brenvo-board's window behind the
// boundary of BoardViewPart.h.

#include "BoardStates.h"
#include "BoardViewPart.h"
#include "BoardsWindow.h"
#include "DisplayGuard.h"

#include <QApplication>

namespace brenvo::server {

namespace {

class WindowView final : public BoardView {
public:
    WindowView(int& argc, char** argv, BoardStates& states)
        : application_(makeApplication(argc, argv)), states_(states)
    {
    }

    int run(const std::string& listening, const std::function<void()>& serve,
            const std::function<void()>& stop) override
    {
        return runBoardsWindow(states_, QString::fromStdString(listening), serve, stop);
    }

private:
    static std::unique_ptr<QApplication> makeApplication(int& argc, char** argv)
    {
        // No display (none set, or one that cannot be opened): one line, exit 2.
        const DisplayGuard guard("brenvo-board");
        return std::make_unique<QApplication>(argc, argv);
    }

    std::unique_ptr<QApplication> application_;
    BoardStates& states_;
};

std::unique_ptr<BoardView> open(int& argc, char** argv, BoardStates& states)
{
    return std::make_unique<WindowView>(argc, argv, states);
}

constexpr BoardViewPart kPart{kBoardViewPartVersion, open};

}  // namespace

}  // namespace brenvo::server

extern "C" __attribute__((visibility("default"))) const brenvo::server::BoardViewPart* brenvo_board_view_part()
{
    return &brenvo::server::kPart;
}
