#include "TSkinStore.h"

#include <QFile>

// Resources of a static library must be registered by name, from outside any
// namespace, or the linker drops them.
static void registerSkinResources()
{
    Q_INIT_RESOURCE(brenvo);
}

namespace brenvo {

namespace {

QString readSkin(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        qFatal("Skin resource %s is missing from the build", qPrintable(path));
    return QString::fromUtf8(file.readAll());
}

}  // namespace

TSkinStore::TSkinStore(QObject* parent) : QObject(parent)
{
    registerSkinResources();
    items_.append({QStringLiteral("SkinModerno"), readSkin(QStringLiteral(":/skins/SkinModerno.qss"))});
}

}  // namespace brenvo
