#include "Platform/MimeTypes.h"

#include <QMimeDatabase>
#include <QString>

namespace Platform::MimeTypes {

Kind kindForExtension(std::string_view ext) {
    if (ext.empty())
        return Kind::unknown;
    // QMimeDatabase is documented as safe to use from several threads.
    static const QMimeDatabase database;
    const QString name = QStringLiteral("file.") + QString::fromUtf8(ext.data(), static_cast<qsizetype>(ext.size()));
    const QList<QMimeType> types = database.mimeTypesForFileName(name);
    if (types.isEmpty())
        return Kind::unknown;
    const QMimeType& type = types.front();
    QStringList lineage = type.allAncestors();
    lineage.prepend(type.name());
    for (const QString& name : lineage) {
        if (name.startsWith(QLatin1String("video/")))
            return Kind::video;
        if (name.startsWith(QLatin1String("audio/")))
            return Kind::audio;
    }
    if (type.inherits(QStringLiteral("text/plain")))
        return Kind::text;
    return Kind::other;
}

} // namespace Platform::MimeTypes
