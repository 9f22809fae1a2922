/*
 * Shows the boards as a grid of cards and redraws them at a limited rate. A change on the server's
 * thread posts boardsChanged to the window's thread, which shows the news at once or, within a
 * frame of the last update, leaves it to the timer. runBoardsWindow ties the lifetimes together:
 * the window exists before the serving thread starts and until that thread has been joined.
 */
#include "BoardsWindow.h"

#include "BoardCard.h"
#include "TSkinData.h"
#include "TSkinStore.h"

#include <QApplication>
#include <QGridLayout>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <thread>

namespace brenvo::server {

namespace {

constexpr int kColumns = 4;
// Rows shown without scrolling; more boards scroll.
constexpr int kVisibleRows = 2;

// The cards, as big as they need to be up to kVisibleRows rows. Its minimum is
// that size too, so the window grows with it when the skin comes on and makes
// the text larger.
class CardsArea : public QScrollArea {
public:
    QSize sizeHint() const override
    {
        const auto* grid = static_cast<const QGridLayout*>(widget()->layout());
        QSize size = widget()->sizeHint();
        // The cell at (0, 0) is read only with more than two rows, when a first card surely
        // exists. With cards 150 high and a spacing of 10 the height is 2 * 150 + 10 = 310. The
        // scroll bar's width is added because sideways scrolling is off.
        if (grid->rowCount() > kVisibleRows) {
            const int rowHeight = grid->itemAtPosition(0, 0)->widget()->sizeHint().height();
            size.setHeight(kVisibleRows * rowHeight + (kVisibleRows - 1) * grid->verticalSpacing());
            size.rwidth() += verticalScrollBar()->sizeHint().width();
        }
        return size;
    }
    QSize minimumSizeHint() const override { return sizeHint(); }
};

}  // namespace

BoardsWindow::BoardsWindow(BoardStates& states, const QString& listening, QWidget* parent)
    : QWidget(parent),
      states_(states),
      skin_(std::make_unique<TSkinData>(this)),
      skinStore_(new TSkinStore(this))
{
    setObjectName(QStringLiteral("BrenvoBoards"));
    setWindowTitle(QStringLiteral("Brenvo boards"));

    auto* grid = new QWidget;
    grid->setObjectName(QStringLiteral("BoardsGrid"));
    auto* cards = new QGridLayout(grid);
    cards->setContentsMargins(0, 0, 0, 0);
    cards->setSpacing(10);
    const auto initial = states_.take();
    for (std::size_t i = 0; i < initial.size(); ++i) {
        auto* card = new BoardCard(initial[i], grid);
        // Filled row by row: card 5 goes to row 1, column 1.
        cards->addWidget(card, static_cast<int>(i / kColumns), static_cast<int>(i % kColumns));
        cards_.push_back(card);
    }

    auto* area = new CardsArea;
    area->setObjectName(QStringLiteral("BoardsArea"));
    area->setFrameShape(QFrame::NoFrame);
    area->setWidgetResizable(true);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setWidget(grid);

    auto* heading = new QLabel(QStringLiteral("USB/IP server on %1").arg(listening));
    heading->setObjectName(QStringLiteral("Listening"));
    heading->setTextInteractionFlags(Qt::TextSelectableByMouse);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 10, 12, 12);
    layout->setSpacing(8);
    layout->addWidget(heading);
    layout->addWidget(area);

    frame_.setSingleShot(true);
    frame_.setInterval(kFrameMs);
    // Without news during the frame the timer is not started again, so an idle window does no
    // work.
    connect(&frame_, &QTimer::timeout, this, [this] {
        if (changed_)
            showLatest();
    });
    // Runs on the server's thread, so it touches no widget and only queues a call for the window's
    // thread.
    states_.setWake([this] { QMetaObject::invokeMethod(this, &BoardsWindow::boardsChanged, Qt::QueuedConnection); });

    skin_->LoadFromCollection(*skinStore_, 0);
    skin_->setActive(true);
}

BoardsWindow::~BoardsWindow()
{
    // The callback holds `this`, so it must be gone before the window is.
    states_.setWake({});
}

void BoardsWindow::boardsChanged()
{
    changed_ = true;
    if (!frame_.isActive())
        showLatest();
}

void BoardsWindow::showLatest()
{
    // Lowered before take(), so the flag speaks only of news that came after this picture.
    changed_ = false;
    const auto latest = states_.take();
    for (std::size_t i = 0; i < latest.size() && i < cards_.size(); ++i)
        cards_[i]->display(latest[i]);
    frame_.start();
}

int runBoardsWindow(BoardStates& states, const QString& listening, const std::function<void()>& serve,
                    const std::function<void()>& stop)
{
    BoardsWindow window(states, listening);
    std::thread serving([&serve] {
        serve();
        // Stopped by a signal or a failure: the window goes too.
        QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    });
    window.show();
    window.activateWindow();
    const int status = QApplication::exec();
    // Closing the window ends exec() while serve() is still running; without this call the join
    // below would wait for ever.
    stop();
    serving.join();
    // A quit the server thread sent as it ended must not end the next loop.
    QCoreApplication::removePostedEvents(qApp, QEvent::MetaCall);
    return status;
}

}  // namespace brenvo::server
