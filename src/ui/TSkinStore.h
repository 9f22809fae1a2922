#pragma once

#include <QList>
#include <QObject>
#include <QString>

namespace brenvo {

// One named skin: a Qt style sheet.
struct SkinItem {
    QString name;
    QString styleSheet;
};

// The skins a window carries, compiled in as resources. Holds "SkinModerno".
class TSkinStore : public QObject {
    Q_OBJECT
public:
    explicit TSkinStore(QObject* parent = nullptr);

    const QList<SkinItem>& items() const { return items_; }

private:
    QList<SkinItem> items_;
};

}  // namespace brenvo
