// The skin components: when the skin goes on, what it reaches, what it spares.

#include "Application.h"
#include "TSkinData.h"
#include "TSkinStore.h"
#include "WindowTestSupport.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <memory>

using brenvo::TSkinData;
using brenvo::TSkinStore;

namespace {

// Renders the widget into an image through grab, so the sample is what the widget paints itself
// and not what lies over it on the screen. For the captionless buttons of addButton the middle is
// plain face colour, which makes one pixel enough to compare them.
QRgb centrePixel(QWidget* widget)
{
    const QImage image = widget->grab().toImage();
    return image.pixel(image.width() / 2, image.height() / 2);
}

}  // namespace

// QTest runs init before each slot and cleanup after it, so every case starts with an inactive
// skin on a form that has not been shown.
class TestSkin : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<QWidget> form;
    std::unique_ptr<TSkinData> skinData;
    // Points into skinData for shorter calls. It dangles once cleanup has run, until the next init
    // sets it again.
    TSkinData* skin = nullptr;
    TSkinStore* store = nullptr;

    QPushButton* addButton(int x, QVariant tag)
    {
        auto* button = new QPushButton(form.get());
        button->setGeometry(x, 10, 60, 30);
        // An invalid QVariant, which a caller passes as {}, leaves the property unset: the button
        // then has no tag at all, which is not the same as a tag of 0.
        if (tag.isValid())
            button->setProperty("tag", tag);
        return button;
    }

private slots:
    void init()
    {
        form = std::make_unique<QWidget>();
        form->resize(400, 100);
        skinData = std::make_unique<TSkinData>(form.get());
        skin = skinData.get();
        store = new TSkinStore(form.get());
    }

    void cleanup()
    {
        // The skin data was built on the form's pointer, so it goes before the form does.
        skinData.reset();
        form.reset();
        QCOMPARE(qApp->styleSheet(), QString());  // the skin leaves with its component
    }

    void storeHoldsSkinModerno()
    {
        QCOMPARE(store->items().size(), 1);
        QCOMPARE(store->items().at(0).name, QString("SkinModerno"));
        QVERIFY(store->items().at(0).styleSheet.contains("QPushButton"));
    }

    void storedSettings()
    {
        QVERIFY(!skin->Active());
        QCOMPARE(skin->DisableTag(), 99);
        QCOMPARE(skin->skinName(), QString());
    }

    void loadFromCollectionIgnoresIndexPastTheEnd()
    {
        skin->LoadFromCollection(*store, 0);
        QCOMPARE(skin->skinName(), QString("SkinModerno"));
        // The store holds one skin, so 1 is the first index past the end and -1 lies before the
        // start. Either call must leave the loaded name as it was.
        skin->LoadFromCollection(*store, 1);
        skin->LoadFromCollection(*store, -1);
        QCOMPARE(skin->skinName(), QString("SkinModerno"));
    }

    void appliedOnlyOnceActiveAndActivated()
    {
        skin->LoadFromCollection(*store, 0);
        QVERIFY(brenvo::test::showAndActivate(*form));
        QVERIFY(!skin->applied());  // activated while inactive: nothing yet
        QCOMPARE(qApp->styleSheet(), QString());

        // The form has been activated already, so switching the skin on must apply it at once,
        // without waiting for another activation.
        skin->setActive(true);
        QVERIFY(skin->applied());
        QVERIFY(!qApp->styleSheet().isEmpty());

        skin->setActive(false);
        QVERIFY(!skin->applied());
        QCOMPARE(qApp->styleSheet(), QString());
    }

    void activeSkinWaitsForActivation()
    {
        skin->LoadFromCollection(*store, 0);
        skin->setActive(true);
        QVERIFY(!skin->applied());
        QCOMPARE(qApp->styleSheet(), QString());
        QVERIFY(brenvo::test::showAndActivate(*form));
        QVERIFY(skin->applied());
    }

    // With the default DisableTag of 99, the tags 99 and 199 are spared while 98, -99 and no tag
    // are skinned. So the match is neither plain equality nor one that ignores the sign.
    void disableTagSparesWidgets()
    {
        QPushButton* plain = addButton(0, {});
        QPushButton* tag98 = addButton(70, 98);
        QPushButton* tag99 = addButton(140, 99);
        QPushButton* tag199 = addButton(210, 199);
        QPushButton* tagMinus99 = addButton(280, -99);
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        const QRgb before = centrePixel(plain);
        // Both buttons must look alike before the skin goes on. Otherwise a later difference could
        // not be put down to the skin.
        QCOMPARE(centrePixel(tag99), before);

        skin->LoadFromCollection(*store, 0);
        skin->setActive(true);
        form->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        QVERIFY(skin->applied());

        const QRgb skinned = centrePixel(plain);
        QVERIFY(skinned != before);
        QCOMPARE(centrePixel(tag98), skinned);
        QCOMPARE(centrePixel(tagMinus99), skinned);
        QCOMPARE(centrePixel(tag99), before);
        QCOMPARE(centrePixel(tag199), before);
    }

    void laterMessageBoxesAreSkinned()
    {
        // Built before the skin is on and never shown: grabbing its button gives the unskinned
        // colour to compare with. The later box takes the same arguments, so only the skin sets
        // the two apart.
        QMessageBox plainBox(QMessageBox::Critical, "t", "x", QMessageBox::Ok);
        const QRgb before = centrePixel(plainBox.button(QMessageBox::Ok));

        skin->LoadFromCollection(*store, 0);
        skin->setActive(true);
        QVERIFY(brenvo::test::showAndActivate(*form));

        QMessageBox box(QMessageBox::Critical, "t", "x", QMessageBox::Ok);
        // Held open by the test itself, not modal: a modal box open for more
        // than the watcher's 100 ms (a slow or emulated machine takes that
        // for these checks) is taken for one that nobody waits for.
        box.setModal(false);
        box.show();
        QVERIFY(QTest::qWaitForWindowExposed(&box));
        QVERIFY(box.property(TSkinData::kSkinnedProperty).toBool());
        QVERIFY(centrePixel(box.button(QMessageBox::Ok)) != before);
        QVERIFY(box.button(QMessageBox::Ok)->icon().isNull());  // flat: text-only buttons
    }
};

int main(int argc, char** argv)
{
    // The application object has to exist before any widget is made, and the slots reach it
    // through qApp.
    brenvo::Application application(argc, argv);
    TestSkin test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_skin.moc"
