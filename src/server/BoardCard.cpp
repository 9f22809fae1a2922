/*
 * Draws one board as a card: two painted lamps over their captions, and labels for its ids, last
 * addition and client. The constructor builds the widgets and fills them from the first state.
 * From then on display() compares each new state with the copy in shown_ and changes only the
 * widgets whose part differs. A lamp keeps its own lit flag; when that flips, the lamp renews its
 * texts and asks for a repaint. As widget code, all of it belongs on the GUI thread.
 */
#include "BoardCard.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QStyle>
#include <QVBoxLayout>

namespace brenvo::server {

namespace {

constexpr int kLampDiameter = 30;
// Room round the lamp for its glow.
constexpr int kLampMargin = 5;

const QColor kRedLit(0xe0, 0x31, 0x31);
const QColor kGreenLit(0x1f, 0xa8, 0x4a);
// A dark lamp: the skin's light grey with a trace of its colour.
const QColor kUnlit(0xd3, 0xd9, 0xe0);
// For the red lamp the red channel goes from 211 to 211 + (224 - 211) * 0.14 = 212.82, rounded to
// 213, and the green one from 217 to 193.
constexpr qreal kUnlitTint = 0.14;

// Moves each channel from base towards with: a share of 0 gives base, 1 gives with. Alpha is not
// carried over, so the result is opaque.
QColor mixed(const QColor& base, const QColor& with, qreal share)
{
    const auto part = [share](int from, int to) { return qRound(from + (to - from) * share); };
    return QColor(part(base.red(), with.red()), part(base.green(), with.green()),
                  part(base.blue(), with.blue()));
}

QString additionText(const std::optional<Addition>& addition)
{
    if (!addition)
        return QStringLiteral("none yet");
    // Each arg() fills the lowest marker left. Digits cannot bring in a new marker, so the calls
    // can be chained.
    return QStringLiteral("%1 + %2 = %3").arg(addition->a).arg(addition->b).arg(addition->sum);
}

// Several labels may share a name, as the captions and keys do, so it marks a kind of label rather
// than a single one.
QLabel* label(const QString& text, const char* name, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(QLatin1String(name));
    return label;
}

// A widget's look depends on a property the skin reads: it must be polished
// again for a change to show.
void restyle(QWidget* widget)
{
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
}

}  // namespace

Lamp::Lamp(const QColor& lit, const QString& name, QWidget* parent)
    : QWidget(parent), color_(lit), dark_(mixed(kUnlit, lit, kUnlitTint)), name_(name)
{
    // paintEvent() draws at a fixed size, so a layout must not stretch or squeeze the lamp.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Needed here because setLit(false) on a new lamp returns early and would leave it without
    // texts.
    describe();
}

QSize Lamp::sizeHint() const
{
    // 30 + 2 * 5 = 40 pixels each way, which just holds the halo's radius of 20.
    return {kLampDiameter + 2 * kLampMargin, kLampDiameter + 2 * kLampMargin};
}

void Lamp::setLit(bool lit)
{
    if (lit == lit_)
        return;
    lit_ = lit;
    describe();
    // Only queues a paint event, so several changes before the event loop runs are drawn once.
    update();
}

// Puts the state in words, such as "Red LED on", for screen readers and for those who cannot tell
// the colours apart.
void Lamp::describe()
{
    const QString text = name_ + (lit_ ? QStringLiteral(" LED on") : QStringLiteral(" LED off"));
    setAccessibleName(text);
    setToolTip(text);
}

void Lamp::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // QRectF keeps the true middle, 20.0 for a side of 40; QRect's integer centre would be 19 and
    // set the lamp off to one side.
    const QPointF centre = QRectF(rect()).center();
    const qreal radius = kLampDiameter / 2.0;
    if (lit_) {
        // A soft halo, the lamp, and a highlight: lit at a glance, still flat.
        QRadialGradient glow(centre, radius + kLampMargin);
        QColor halo = color_;
        halo.setAlpha(90);
        // The halo starts to fade at the lamp's rim, 15 / 20 = 0.75 of the way out; what lies
        // inside is covered by the lamp.
        glow.setColorAt(radius / (radius + kLampMargin), halo);
        halo.setAlpha(0);
        glow.setColorAt(1, halo);
        painter.setPen(Qt::NoPen);
        painter.setBrush(glow);
        painter.drawEllipse(centre, radius + kLampMargin, radius + kLampMargin);
        painter.setPen(QPen(color_.darker(130), 1));
        painter.setBrush(color_);
        // A 1 pixel outline straddles its path, so half a pixel less puts its outer edge at the
        // radius of 15.
        painter.drawEllipse(centre, radius - 0.5, radius - 0.5);
        QColor shine(255, 255, 255, 110);
        painter.setPen(Qt::NoPen);
        painter.setBrush(shine);
        painter.drawEllipse(centre + QPointF(-radius * 0.35, -radius * 0.4), radius * 0.28, radius * 0.2);
    } else {
        painter.setPen(QPen(dark_.darker(115), 1));
        painter.setBrush(dark_);
        painter.drawEllipse(centre, radius - 0.5, radius - 0.5);
    }
}

BoardCard::BoardCard(const BoardState& initial, QWidget* parent)
    : QFrame(parent),
      busId(label(QString::fromStdString(initial.busId), "BusId", this)),
      serial(label(QString::fromStdString(initial.serial), "Serial", this)),
      redLamp(new Lamp(kRedLit, QStringLiteral("Red"), this)),
      greenLamp(new Lamp(kGreenLit, QStringLiteral("Green"), this)),
      addition(label(QString(), "Addition", this)),
      importer(label(QString(), "Importer", this)),
      shown_(initial)
{
    setObjectName(QStringLiteral("BoardCard"));
    setAccessibleName(QStringLiteral("Board %1").arg(busId->text()));

    auto* header = new QHBoxLayout;
    header->addWidget(busId);
    header->addStretch();
    header->addWidget(serial);

    auto* lamps = new QGridLayout;
    lamps->setHorizontalSpacing(18);
    lamps->setVerticalSpacing(0);
    int column = 0;
    for (auto [lamp, caption] : {std::pair{redLamp, "Red"}, std::pair{greenLamp, "Green"}}) {
        lamps->addWidget(lamp, 0, column, Qt::AlignHCenter);
        lamps->addWidget(label(QLatin1String(caption), "LampCaption", this), 1, column, Qt::AlignHCenter);
        ++column;
    }
    // column is 2 by now: an empty column that takes the spare width and keeps both lamps at the
    // left.
    lamps->setColumnStretch(column, 1);

    auto* facts = new QGridLayout;
    facts->setHorizontalSpacing(12);
    facts->setVerticalSpacing(4);
    facts->addWidget(label(QStringLiteral("Last addition"), "Key", this), 0, 0);
    facts->addWidget(addition, 0, 1);
    facts->addWidget(label(QStringLiteral("Client"), "Key", this), 1, 0);
    facts->addWidget(importer, 1, 1);
    facts->setColumnStretch(1, 1);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 10, 14, 12);
    layout->setSpacing(8);
    layout->addLayout(header);
    layout->addLayout(lamps);
    layout->addLayout(facts);

    // Filled in here and not through display(), which would return at once because shown_ already
    // equals initial.
    addition->setText(additionText(initial.lastAddition));
    importer->setText(initial.importer.empty() ? QStringLiteral("free") : QString::fromStdString(initial.importer));
    // A widget is polished before it is first shown, so the property needs no restyle() yet.
    importer->setProperty("free", initial.importer.empty());
    redLamp->setLit(initial.leds.red);
    greenLamp->setLit(initial.leds.green);
}

// The bus id and serial are set by the constructor alone; a card stays with one board for life.
void BoardCard::display(const BoardState& state)
{
    if (state == shown_)
        return;
    redLamp->setLit(state.leds.red);
    greenLamp->setLit(state.leds.green);
    if (state.lastAddition != shown_.lastAddition)
        addition->setText(additionText(state.lastAddition));
    if (state.importer != shown_.importer) {
        const bool free = state.importer.empty();
        importer->setText(free ? QStringLiteral("free") : QString::fromStdString(state.importer));
        // One client replacing another changes only the text; the costlier restyle is kept for a
        // switch between free and taken.
        if (free != shown_.importer.empty()) {
            importer->setProperty("free", free);
            restyle(importer);
        }
    }
    // Comes last, since the comparisons above need the old state.
    shown_ = state;
}

}  // namespace brenvo::server
