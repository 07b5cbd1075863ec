#include "Platform/MimeTypes.h"

#include <mutex>
#include <string>
#include <unordered_map>

#include <QMimeDatabase>
#include <QString>

namespace Platform::MimeTypes {

namespace {

Kind lookUp(std::string_view ext) {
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

} // namespace

Kind kindForExtension(std::string_view ext) {
    if (ext.empty())
        return Kind::unknown;
    // A batch asks once per file, mostly about a few extensions; the database answers each the same
    // way for the life of the process. The memory stays bounded, whatever names come by.
    constexpr std::size_t remembered = 4096;
    static std::mutex lock;
    static std::unordered_map<std::string, Kind> known;
    {
        std::lock_guard guard(lock);
        if (const auto found = known.find(std::string(ext)); found != known.end())
            return found->second;
    }
    const Kind kind = lookUp(ext);
    std::lock_guard guard(lock);
    if (known.size() < remembered)
        known.emplace(ext, kind);
    return kind;
}

} // namespace Platform::MimeTypes
