#pragma once

#include <QString>

// The application version, read once at start-up from the build manifest compiled into the binary.
class AppConfig {
public:
    static QString version();
    static void setVersion(const QString& version);
    // Reads the manifest's "version:" line (without the build suffix); see app_config.cpp.
    static void loadVersion();
    // Extracts the version from manifest text; empty when there is none.
    static QString versionFromManifest(const QString& manifest);

    static constexpr const char* defaultVersion = "0.0.0";
};
