/*
 * Picks the settings store at start-up: a choice the marker has recorded wins, and only an
 * unrecorded directory is decided afresh and then recorded. The keychain is used only after probe
 * writes a random entry and reads it back within keychainProbeLimit. keychainProblem turns a
 * failed or hung probe into a reason string. An explicit file request, or an existing
 * settings.json, skips the probe entirely.
 */
#include "platform/settings_store_selector.h"

#include "core/app_logger.h"
#include "core/roredi_error.h"
#include "platform/credential_store.h"
#include "platform/file_store.h"
#include "platform/settings_store_marker.h"

#include <QFile>
#include <QUuid>

namespace {

QString probeTimeoutText() {
    return QStringLiteral("the keychain did not answer within %1 s")
        .arg(std::chrono::duration_cast<std::chrono::seconds>(SettingsStoreSelector::keychainProbeLimit)
                 .count());
}

// Empty when the keychain works, else why not.
QCoro::Task<QString> keychainProblem(std::shared_ptr<SecureStore> keychain) {
    // withTimeout turns a keychain that never answers into an exception carrying probeTimeoutText,
    // so every failure reaches the catch below as text.
    try {
        co_await appClock().withTimeout(SettingsStoreSelector::probe(std::move(keychain)),
                                        SettingsStoreSelector::keychainProbeLimit, probeTimeoutText());
        co_return QString();
    } catch (const std::exception& e) {
        co_return errorText(e);
    }
}

} // namespace

QString SettingsStoreSelector::settingsFile(const QString& dataDirectory) {
    return dataDirectory + QStringLiteral("/settings.json");
}

QCoro::Task<void> SettingsStoreSelector::probe(std::shared_ptr<SecureStore> store) {
    const QString key = QStringLiteral("roredi_probe");
    // A fresh UUID each time, so a value left by an earlier probe cannot pass the comparison.
    const QString value = QUuid::createUuid().toString(QUuid::WithoutBraces);
    co_await store->write(key, value);
    const std::optional<QString> back = co_await store->read(key);
    // The entry is removed before the comparison, so a read that gives back the wrong value still
    // cleans up.
    co_await store->remove(key);
    if (!back || *back != value)
        throw RorediError(
            QStringLiteral("the %1 did not give back the test entry written to it").arg(store->describe()));
}

QCoro::Task<std::shared_ptr<SecureStore>> SettingsStoreSelector::select(Options options) {
    const QString dataDir = options.dataDirectory;
    const QString filePath = settingsFile(dataDir);
    // Creating the directory first lets marker.write at the end succeed on a first start.
    makePrivateDirectory(dataDir);
    const SettingsStoreMarker marker(dataDir);
    const std::optional<SettingsStoreKind> recorded = marker.read();

    // A recorded file store is opened without probing and regardless of fileRequested.
    if (recorded == SettingsStoreKind::file)
        co_return std::make_shared<FileStore>(filePath);

    if (recorded == SettingsStoreKind::keychain) {
        if (options.fileRequested)
            throw RorediError(
                QStringLiteral("The settings are kept in the keychain (as %1 records), but ROREDI_STORE=file "
                               "asks for the settings file. Unset ROREDI_STORE to use the keychain, or "
                               "remove %1 to start over with an empty settings file.")
                    .arg(marker.path()));
        std::shared_ptr<SecureStore> keychain = options.keychain();
        const QString problem = co_await keychainProblem(keychain);
        if (!problem.isEmpty())
            throw RorediError(
                QStringLiteral("The settings are kept in the keychain, which cannot be used now: %1. "
                               "Unlock the keychain (or start its Secret Service) and start Brevant "
                               "Roredi again.")
                    .arg(problem));
        co_return keychain;
    }

    std::shared_ptr<SecureStore> chosen;
    SettingsStoreKind kind = SettingsStoreKind::file;
    // This branch never probes, so options.keychain is not called.
    if (options.fileRequested || QFile::exists(filePath)) {
        chosen = std::make_shared<FileStore>(filePath);
    } else {
        std::shared_ptr<SecureStore> keychain = options.keychain();
        const QString problem = co_await keychainProblem(keychain);
        if (problem.isEmpty()) {
            chosen = keychain;
            kind = SettingsStoreKind::keychain;
        } else {
            appLog().warn(
                QStringLiteral(
                    "No working keychain (%1): settings are kept in %2, a file only this user can read")
                    .arg(problem, filePath));
            chosen = std::make_shared<FileStore>(filePath);
        }
    }
    // The fallback file is recorded as well, so later starts keep using the file even once the
    // keychain works.
    marker.write(kind);
    co_return chosen;
}
