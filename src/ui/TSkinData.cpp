#include "TSkinData.h"

#include "TSkinStore.h"

#include <QApplication>
#include <QEvent>
#include <QWidget>

namespace brenvo {

TSkinData::TSkinData(QWidget* form) : form_(form)
{
    form->installEventFilter(this);
}

TSkinData::~TSkinData()
{
    remove();
}

void TSkinData::setActive(bool active)
{
    active_ = active;
    if (active_ && formActivated_)
        apply();
    else if (!active_)
        remove();
}

void TSkinData::LoadFromCollection(const TSkinStore& store, int index)
{
    if (index < 0 || index >= store.items().size())
        return;
    skinName_ = store.items().at(index).name;
    styleSheet_ = store.items().at(index).styleSheet;
    if (applied_)
        apply();
}

bool TSkinData::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == form_ && event->type() == QEvent::WindowActivate && !formActivated_) {
        formActivated_ = true;
        if (active_)
            apply();
    } else if (applied_ && watched->isWidgetType() &&
               (event->type() == QEvent::Create || event->type() == QEvent::Polish)) {
        // Marked as soon as it exists, since some styling is asked for before
        // the first polish (a dialog button box creating its buttons), and
        // again just before the style polishes it, when its tag is set.
        mark(static_cast<QWidget*>(watched));
    }
    return false;
}

void TSkinData::apply()
{
    if (!applied_)
        qApp->installEventFilter(this);
    applied_ = true;
    for (QWidget* widget : QApplication::allWidgets())
        mark(widget);
    qApp->setStyleSheet(scopeStyleSheet(styleSheet_, kSkinnedProperty));
}

void TSkinData::remove()
{
    if (!applied_ || !qApp)
        return;
    applied_ = false;
    qApp->removeEventFilter(this);
    qApp->setStyleSheet(QString());
}

void TSkinData::mark(QWidget* widget) const
{
    widget->setProperty(kSkinnedProperty, !exempt(widget));
}

bool TSkinData::exempt(const QWidget* widget) const
{
    bool hasTag = false;
    const int tag = widget->property("tag").toInt(&hasTag);
    return hasTag && tag % 100 == disableTag_;
}

namespace {

// Where a qualifier goes in one selector: after the type, id and attribute
// parts of its last simple selector, before any pseudo-state or sub-control.
qsizetype qualifierPosition(const QString& selector)
{
    qsizetype lastStart = 0;
    int depth = 0;
    for (qsizetype i = 0; i < selector.size(); ++i) {
        const QChar c = selector.at(i);
        if (c == '[')
            ++depth;
        else if (c == ']')
            --depth;
        else if (depth == 0 && (c.isSpace() || c == '>'))
            lastStart = i + 1;
    }
    depth = 0;
    for (qsizetype i = lastStart; i < selector.size(); ++i) {
        const QChar c = selector.at(i);
        if (c == '[')
            ++depth;
        else if (c == ']')
            --depth;
        else if (depth == 0 && c == ':')
            return i;
    }
    return selector.size();
}

// The sheet without its /* comments */; an unterminated one stays, as text
// the style sheet parser will reject. A plain search, which at start-up
// costs less than compiling a regular expression.
QString withoutComments(const QString& styleSheet)
{
    QString sheet;
    sheet.reserve(styleSheet.size());
    qsizetype pos = 0;
    while (true) {
        const qsizetype open = styleSheet.indexOf(QLatin1String("/*"), pos);
        const qsizetype close = open < 0 ? -1 : styleSheet.indexOf(QLatin1String("*/"), open + 2);
        if (close < 0)
            break;
        sheet += QStringView(styleSheet).mid(pos, open - pos);
        pos = close + 2;
    }
    sheet += QStringView(styleSheet).mid(pos);
    return sheet;
}

}  // namespace

QString scopeStyleSheet(const QString& styleSheet, const char* property)
{
    const QString sheet = withoutComments(styleSheet);

    const QString qualifier = QStringLiteral("[%1=\"true\"]").arg(QLatin1String(property));
    QString scoped;
    qsizetype pos = 0;
    while (true) {
        const qsizetype open = sheet.indexOf('{', pos);
        if (open < 0)
            break;
        const qsizetype close = sheet.indexOf('}', open);
        if (close < 0)
            break;
        QStringList selectors;
        for (QString selector : sheet.mid(pos, open - pos).split(',', Qt::SkipEmptyParts)) {
            selector = selector.trimmed();
            if (!selector.isEmpty())
                selectors.append(selector.insert(qualifierPosition(selector), qualifier));
        }
        if (!selectors.isEmpty())
            scoped += selectors.join(QStringLiteral(", ")) + QStringLiteral(" ") +
                      sheet.mid(open, close - open + 1) + QStringLiteral("\n");
        pos = close + 1;
    }
    return scoped;
}

}  // namespace brenvo
