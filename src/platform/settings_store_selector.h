#pragma once

#include <QString>

#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

#include "core/clock.h"
#include "platform/secure_store.h"

// Chooses the store that holds the settings, once per data directory, and keeps to that choice
// (recorded by SettingsStoreMarker):
// - recorded "keychain": the keychain, when a probe write and read-back answers within
//   `keychainProbeLimit`; otherwise start-up fails with the reason. It never falls back to the
//   file, which would start the bridge without its printers.
// - recorded "file": the settings file.
// - nothing recorded: the settings file when it already exists (installs from before the record,
//   and installs an administrator seeded) or when the file was requested; else the keychain when
//   its probe works, else the settings file with one WARN. The choice is recorded.
class SettingsStoreSelector {
public:
    static constexpr Duration keychainProbeLimit = std::chrono::seconds(30);

    struct Options {
        QString dataDirectory;
        // ROREDI_STORE=file.
        bool fileRequested = false;
        // Makes the keychain store; called only when the keychain is probed.
        std::function<std::shared_ptr<SecureStore>()> keychain;
    };

    static QCoro::Task<std::shared_ptr<SecureStore>> select(Options options);

    // Writes a test entry, reads it back and removes it. Raises with the reason when any step fails
    // or the entry comes back different (a locked keyring answers "not found" to every read).
    static QCoro::Task<void> probe(std::shared_ptr<SecureStore> store);

    static QString settingsFile(const QString& dataDirectory);
};
