#pragma once

// One exported board in brenvo-board's window: its bus id and serial, its two
// LEDs as lamps, its last addition and who has it imported.

#include "BoardStates.h"

#include <QColor>
#include <QFrame>
#include <QWidget>

class QLabel;

namespace brenvo::server {

// An LED: a round lamp, lit or dark.
class Lamp : public QWidget {
    Q_OBJECT
public:
    Lamp(const QColor& lit, const QString& name, QWidget* parent = nullptr);

    bool isLit() const { return lit_; }
    // Repaints only if the state changes.
    void setLit(bool lit);

    // The colour of the lamp's centre as drawn in each state.
    QColor litColor() const { return color_; }
    QColor darkColor() const { return dark_; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void describe();

    QColor color_;
    QColor dark_;
    QString name_;
    bool lit_ = false;
};

class BoardCard : public QFrame {
    Q_OBJECT
public:
    explicit BoardCard(const BoardState& initial, QWidget* parent = nullptr);

    // Shows `state`, touching only what changed.
    void display(const BoardState& state);

    QLabel* const busId;
    QLabel* const serial;
    Lamp* const redLamp;
    Lamp* const greenLamp;
    QLabel* const addition;   // "2 + 3 = 5"
    QLabel* const importer;   // "free" or the client's address

private:
    BoardState shown_;
};

}  // namespace brenvo::server
