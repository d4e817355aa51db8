/*
 * Implements SecureStore with QtKeychain jobs, all under one service name. Each call creates a
 * job, awaits its finished signal, copies the error, the message and any data out of the job, then
 * schedules the job for deletion. Only failures other than a missing entry become RorediError.
 */
#include "platform/keychain_store.h"

#include "core/roredi_error.h"

#include <qcoro/qcorosignal.h>
#include <qt6keychain/keychain.h>

KeychainStore::KeychainStore(QString service) : _service(std::move(service)) {}

QCoro::Task<std::optional<QString>> KeychainStore::read(QString key) {
    auto* job = new QKeychain::ReadPasswordJob(_service);
    // Auto-delete is off so the job still exists when the coroutine resumes and reads its results;
    // deleteLater frees it afterwards.
    job->setAutoDelete(false);
    job->setKey(key);
    job->start();
    co_await qCoro(job, &QKeychain::Job::finished);
    // All results are copied out before deleteLater, so nothing reads the job after it is
    // scheduled for deletion.
    const auto error = job->error();
    const QString text = job->textData();
    const QString message = job->errorString();
    job->deleteLater();
    // A missing entry is reported as std::nullopt, matching what FileStore returns for an absent
    // key.
    if (error == QKeychain::EntryNotFound)
        co_return std::nullopt;
    if (error != QKeychain::NoError)
        throw RorediError(QStringLiteral("Could not read %1 from the keychain: %2").arg(key, message));
    co_return text;
}

QCoro::Task<void> KeychainStore::write(QString key, QString value) {
    auto* job = new QKeychain::WritePasswordJob(_service);
    job->setAutoDelete(false);
    job->setKey(key);
    job->setTextData(value);
    job->start();
    co_await qCoro(job, &QKeychain::Job::finished);
    const auto error = job->error();
    const QString message = job->errorString();
    job->deleteLater();
    if (error != QKeychain::NoError)
        throw RorediError(QStringLiteral("Could not write %1 to the keychain: %2").arg(key, message));
}

QCoro::Task<void> KeychainStore::remove(QString key) {
    auto* job = new QKeychain::DeletePasswordJob(_service);
    job->setAutoDelete(false);
    job->setKey(key);
    job->start();
    co_await qCoro(job, &QKeychain::Job::finished);
    const auto error = job->error();
    const QString message = job->errorString();
    job->deleteLater();
    // Removing an entry that does not exist counts as success.
    if (error != QKeychain::NoError && error != QKeychain::EntryNotFound)
        throw RorediError(QStringLiteral("Could not remove %1 from the keychain: %2").arg(key, message));
}
