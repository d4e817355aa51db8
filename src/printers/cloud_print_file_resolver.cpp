/*
 * Picks download candidates from a cloud print payload. Each known key is read as text, trimmed
 * and parsed as a web address. Its last path segment becomes a safe file name, and the name's
 * extension sets the content type. A second filter keeps only .gcode names from that same list.
 */
#include "printers/cloud_print_file_resolver.h"

#include <QUrl>

#include "core/safe_file_name.h"

namespace {

// A file address: a string, or a number taken as text; nothing for any other value.
std::optional<QString> addressText(const Json& payload, const char* key) {
    auto it = payload.find(key);
    if (it == payload.end() || !(it->is_string() || it->is_number()))
        return std::nullopt;
    return jsonValueText(*it);
}

QString extensionOf(const QString& fileName) {
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    // Keeps the dot, e.g. "part.gcode" gives ".gcode"; a name without a dot gives an empty string.
    return dot < 0 ? QString() : fileName.mid(dot);
}

} // namespace

QString CloudPrintFileResolver::contentTypeForExtension(const QString& extension) {
    QString e = extension.trimmed().toLower();
    // Only one leading dot is removed, so ".GCODE" and "gcode" both end as "gcode".
    if (e.startsWith(QLatin1Char('.')))
        e.remove(0, 1);
    if (e == QLatin1String("gcode") || e == QLatin1String("bgcode"))
        return QStringLiteral("text/x.gcode");
    return QStringLiteral("application/octet-stream");
}

QList<CloudPrintFile> CloudPrintFileResolver::prusaCandidates(const Json& payload) {
    QList<CloudPrintFile> result;
    if (!payload.is_object())
        return result;
    for (const char* key : {"gcodeFile", "gcode_file", "stlFile", "stl_file"}) {
        const auto raw = addressText(payload, key);
        if (!raw)
            continue;
        const QString url = raw->trimmed();
        if (url.isEmpty())
            continue;
        const QUrl parsed(url, QUrl::TolerantMode);
        if (!parsed.isValid())
            continue;
        // The address is handed to the downloader: nothing but web addresses (no local files).
        const QString scheme = parsed.scheme().toLower();
        if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
            continue;
        const QString path = parsed.path(QUrl::FullyDecoded);
        // Takes the decoded last segment, e.g. "/files/my%20part.gcode" gives "my part.gcode"
        // before safeFileName; a path ending in "/" gives an empty segment.
        const QString fileName = safeFileName(path.mid(path.lastIndexOf(QLatin1Char('/')) + 1));
        if (fileName.isEmpty())
            continue;
        if (fileName.endsWith(QLatin1String(".stl"), Qt::CaseInsensitive))
            continue;
        result.append(CloudPrintFile{url, QString::fromLatin1(key), fileName,
                                     contentTypeForExtension(extensionOf(fileName))});
    }
    return result;
}

QList<CloudPrintFile> CloudPrintFileResolver::elegooCandidates(const Json& payload) {
    QList<CloudPrintFile> result;
    // Filtering the other list keeps its key order and its address checks.
    for (const auto& candidate : prusaCandidates(payload))
        if (candidate.fileName.endsWith(QLatin1String(".gcode"), Qt::CaseInsensitive))
            result.append(candidate);
    return result;
}
