/*
 * Holds the process-wide version string, which starts as defaultVersion until something sets it.
 * loadVersion registers the compiled-in resources, reads the embedded manifest and keeps its
 * version line. When the manifest cannot be read, or has no usable version line, it falls back to
 * the version the Qt application object was given. setVersion overwrites the shared value
 * directly.
 */
#include "core/app_config.h"

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>

#include <cstdio>

// Resources of a static library must be registered by name, outside any namespace.
static void initManifestResource() {
    Q_INIT_RESOURCE(assets);
}

namespace {
QString& currentVersion() {
    static QString v = QString::fromLatin1(AppConfig::defaultVersion);
    return v;
}

void console(const QString& line) {
    std::fprintf(stderr, "%s\n", line.toUtf8().constData());
}
} // namespace

QString AppConfig::version() {
    return currentVersion();
}

void AppConfig::setVersion(const QString& version) {
    currentVersion() = version;
}

QString AppConfig::versionFromManifest(const QString& manifest) {
    // The match must begin a line, and the capture starts with a digit and stops at whitespace or
    // "+": "version: 1.4.2+17" gives "1.4.2".
    static const QRegularExpression re(QStringLiteral("^version:\\s*([0-9][^\\s+]*)"),
                                       QRegularExpression::MultilineOption);
    const auto match = re.match(manifest);
    return match.hasMatch() ? match.captured(1) : QString();
}

void AppConfig::loadVersion() {
    initManifestResource();
    QFile manifest(QStringLiteral(":/manifest.yaml"));
    if (manifest.open(QIODevice::ReadOnly)) {
        const QString v = versionFromManifest(QString::fromUtf8(manifest.readAll()));
        // A manifest that opens but has no version line falls through to the packaged version
        // without a console message.
        if (!v.isEmpty()) {
            setVersion(v);
            return;
        }
    } else {
        console(QStringLiteral("Could not read the version from the build manifest: ") +
                manifest.errorString());
    }
    // The platform's package information: the version the application object was given.
    const QString packaged = QCoreApplication::applicationVersion();
    // If both sources are empty, the version keeps whatever value it already had.
    if (!packaged.isEmpty())
        setVersion(packaged);
}
