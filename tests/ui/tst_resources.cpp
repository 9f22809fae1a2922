// What the desktop gets: the application icon and the menu entry.

#include <QFile>
#include <QImage>
#include <QSettings>
#include <QTest>

#include <set>
#include <utility>

namespace {

const QString kResources = QStringLiteral(BRENVO_RESOURCES_DIR);

// Reads a little-endian 16-bit value: bytes 03 00 give 3. Going through quint8 first stops a byte
// of 0x80 or more from being sign-extended. The caller must know that at + 1 lies inside the data.
quint16 le16(const QByteArray& data, qsizetype at)
{
    return quint16(quint8(data[at])) | quint16(quint8(data[at + 1])) << 8;
}

}  // namespace

class TestResources : public QObject {
    Q_OBJECT

private slots:
    void pngIcons_data()
    {
        QTest::addColumn<int>("size");
        QTest::newRow("16") << 16;
        QTest::newRow("32") << 32;
        QTest::newRow("48") << 48;
    }

    void pngIcons()
    {
        QFETCH(int, size);
        const QImage image(kResources + QStringLiteral("/icons/brenvo-%1.png").arg(size));
        QVERIFY(!image.isNull());
        QCOMPARE(image.size(), QSize(size, size));
        QVERIFY(image.hasAlphaChannel());
        QCOMPARE(image.depth(), 32);
    }

    // Three images, 16, 32 and 48 pixels square, 32 bits per pixel.
    void icoHoldsThreeSizes()
    {
        QFile file(kResources + QStringLiteral("/icons/brenvo.ico"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray data = file.readAll();
        // The header is three 16-bit words, so the size is checked before they are read: a zero,
        // the type and the image count.
        QVERIFY(data.size() > 6);
        QCOMPARE(le16(data, 0), quint16(0));
        QCOMPARE(le16(data, 2), quint16(1));  // icon
        const int count = le16(data, 4);
        QCOMPARE(count, 3);
        // Directory entries of 16 bytes follow the header; three need 6 + 48 = 54 bytes, which the
        // loop below relies on.
        QVERIFY(data.size() >= 6 + 16 * count);
        std::set<std::pair<int, int>> images;
        for (int i = 0; i < count; ++i) {
            const qsizetype entry = 6 + 16 * i;
            // An entry starts with the width and has the bits per pixel at offset 6, so entry 1 is
            // read at 22 and 28. The set ignores order, and a repeated size would leave it short.
            images.emplace(quint8(data[entry]), le16(data, entry + 6));
        }
        QCOMPARE(images, (std::set<std::pair<int, int>>{{16, 32}, {32, 32}, {48, 32}}));
    }

    void desktopEntry()
    {
        // A missing file yields empty values, so the first comparison fails.
        QSettings entry(kResources + QStringLiteral("/brenvo.desktop"), QSettings::IniFormat);
        entry.beginGroup("Desktop Entry");
        QCOMPARE(entry.value("Type").toString(), QString("Application"));
        QCOMPARE(entry.value("Name").toString(), QString("Brenvo"));
        QCOMPARE(entry.value("Exec").toString(), QString("brenvo"));
        QCOMPARE(entry.value("Icon").toString(), QString("brenvo"));
    }
};

// QImage, unlike QPixmap, works without a GUI application, so no display is needed.
QTEST_GUILESS_MAIN(TestResources)

#include "tst_resources.moc"
