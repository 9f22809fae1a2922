#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

class QWidget;

namespace brenvo {

class TSkinStore;

// The skin engine. Inactive until told otherwise; once active it gives its skin
// to the whole application (every window, message boxes included) when its
// form is first activated. A widget whose "tag" property, modulo 100, equals
// DisableTag keeps the plain look. Its owner destroys it before the form
// itself goes, so taking the skin off never touches a half-destroyed window.
class TSkinData : public QObject {
    Q_OBJECT
public:
    // Dynamic property the engine sets on every widget it skins.
    static constexpr const char* kSkinnedProperty = "brenvoSkinned";

    explicit TSkinData(QWidget* form);
    ~TSkinData() override;

    bool Active() const { return active_; }
    // Switching it off takes the skin off the application.
    void setActive(bool active);

    int DisableTag() const { return disableTag_; }
    void setDisableTag(int tag) { disableTag_ = tag; }

    // Replaces this component's skin with item `index` of `store`; an index
    // past the end changes nothing.
    void LoadFromCollection(const TSkinStore& store, int index);

    const QString& skinName() const { return skinName_; }

    // Whether the skin is on the application now.
    bool applied() const { return applied_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void apply();
    void remove();
    void mark(QWidget* widget) const;
    bool exempt(const QWidget* widget) const;

    QPointer<QWidget> form_;
    bool active_ = false;
    int disableTag_ = 99;
    QString skinName_;
    QString styleSheet_;
    bool formActivated_ = false;
    bool applied_ = false;
};

// Restricts every rule of a style sheet to widgets whose `property` is true,
// so widgets without it keep the plain look. Comments are dropped.
QString scopeStyleSheet(const QString& styleSheet, const char* property);

}  // namespace brenvo
