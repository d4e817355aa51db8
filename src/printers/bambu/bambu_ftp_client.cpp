/*
 * Carries out the FTPS operations of BambuFtpClient towards one printer. Each public operation
 * first requires the host to be an IP literal, then copies what it needs out of the client. It
 * waits for its turn in the per-address queue and checks the lifetime guard, so a client destroyed
 * meanwhile is never read. Uploads try the Python script, then the native client for A1 models,
 * then curl, and a refusal by the printer stops the chain with an error. Deletion and time-lapse
 * download report problems by log line or empty result.
 */
#include "printers/bambu/bambu_ftp_client.h"

#include <QHostAddress>

#include "core/app_logger.h"
#include "printers/bambu/bambu_curl_transfer.h"
#include "printers/bambu/bambu_ftp_host_queue.h"
#include "printers/bambu/bambu_ftp_route_error.h"
#include "printers/bambu/bambu_ftps_native.h"
#include "printers/bambu/bambu_python_upload.h"
#include "printers/bambu/ftp_reply_exception.h"

namespace {

// Everything an operation needs, copied from the client when it is called: the operation may
// outlive the client.
struct Target {
    QString host;
    QString accessCode;
    std::optional<QString> model;
};

// Returns none on success. Otherwise it returns an error whose code is set only when the server
// sent an FTP reply, with its text purged of the access code. The 45 s reply time-out allows for
// the time a large file's transfer may take to be acknowledged.
QCoro::Task<std::optional<BambuFtpRouteError>> uploadNative(Target target, QString localPath,
                                                            QString remote) {
    appLog().cloudPrint(
        QStringLiteral("FTPS upload %1 → %2:990 via native client (PROT C)").arg(remote, target.host));
    BambuFtpsNative::Options options;
    options.host = target.host;
    options.password = target.accessCode;
    options.port = BambuFtpClient::port;
    options.replyTimeout = Duration(45000);
    // The code is captured by value so log lines can still be redacted after the Target is gone.
    options.log = [code = target.accessCode](const QString& text) {
        appLog().cloudPrint(QStringLiteral("FTPS ") + BambuFtpRouteError::redacted(text, code));
    };
    BambuFtpsNative native(options);
    BambuFtpRouteError error;
    try {
        co_await native.upload(localPath, remote);
        co_return std::nullopt;
    } catch (const FtpReplyException& e) {
        error.code = e.reply().code;
        error.text = errorText(e);
    } catch (const std::exception& e) {
        error.text = errorText(e);
    }
    error.text = BambuFtpRouteError::redacted(error.text, target.accessCode);
    co_return error;
}

// The hint depends on the reply code, so a refused login and other refusals get different advice.
[[noreturn]] void failRefused(const BambuFtpRouteError& error) {
    throw RorediError(QStringLiteral("FTP upload failed: ") + error.text +
                      BambuFtpRouteError::hint(error.code));
}

// The routes in their order: the Python script, the native client (A1 family only), curl.
QCoro::Task<void> uploadByRoutes(Target target, QString localPath, QString remote) {
    // Python goes first; an empty result means the file is on the printer.
    const BambuPythonUpload::Job job{target.host, target.accessCode, target.model, localPath, remote};
    const std::optional<BambuFtpRouteError> python = co_await BambuPythonUpload::run(job);
    if (!python)
        co_return;
    // A refusal by the printer raises at once rather than trying the next route.
    if (BambuFtpRouteError::isRefusal(python->code))
        failRefused(*python);
    // The native client is tried only for A1-family models; others go straight from Python to
    // curl.
    if (BambuFtpClient::isA1Model(target.model)) {
        appLog().cloudPrint(
            QStringLiteral("FTPS Python upload failed (%1) — trying native FTPS").arg(python->text));
        const std::optional<BambuFtpRouteError> native = co_await uploadNative(target, localPath, remote);
        if (!native)
            co_return;
        if (BambuFtpRouteError::isRefusal(native->code))
            failRefused(*native);
        appLog().cloudPrint(
            QStringLiteral("FTPS native upload failed (%1) — trying curl fallback").arg(native->text));
    } else {
        appLog().cloudPrint(
            QStringLiteral("FTPS Python upload failed (%1) — trying curl fallback").arg(python->text));
    }
    // The last route. Its exceptions are not caught, so a curl failure is what the caller sees.
    co_await BambuCurlTransfer::upload(target.host, target.accessCode, localPath, remote);
}

QCoro::Task<void> deleteNative(QString host, QString accessCode, QString remote) {
    BambuFtpsNative::Options options;
    options.host = host;
    options.password = accessCode;
    options.port = BambuFtpClient::port;
    // A 20 s reply time-out. Any exception is logged as a warning, so deletion never raises to the
    // caller.
    options.replyTimeout = Duration(20000);
    BambuFtpsNative native(options);
    QString failure;
    try {
        const bool deleted = co_await native.deleteFile(remote);
        appLog().cloudPrint(deleted ? QStringLiteral("SD cleanup: deleted %1 from %2").arg(remote, host)
                                    : QStringLiteral("SD cleanup: %1 already gone on %2").arg(remote, host));
        co_return;
    } catch (const std::exception& e) {
        failure = BambuFtpRouteError::redacted(errorText(e), accessCode);
    }
    appLog().warn(QStringLiteral("SD cleanup: could not delete %1 on %2: %3").arg(remote, host, failure));
}

} // namespace

BambuFtpClient::BambuFtpClient(QString host, QString accessCode, std::optional<QString> model)
    : _host(std::move(host)), _accessCode(std::move(accessCode)), _model(std::move(model)) {}

BambuFtpClient::~BambuFtpClient() = default;

std::optional<QString> BambuFtpClient::ipHost() const {
    QHostAddress address;
    if (!address.setAddress(_host.trimmed()))
        return std::nullopt;
    return address.toString();
}

QCoro::Task<void> BambuFtpClient::uploadFile(QString localPath, QString name) {
    const std::optional<QString> host = ipHost();
    // Checked before queueing, so a bad address fails without waiting for other operations.
    if (!host)
        throw RorediError(QStringLiteral("FTP upload failed: the printer's address is not an IP address"));
    const Target target{*host, _accessCode, _model};
    const QString remote = QLatin1Char('/') + deriveRemoteFilename(name);
    const Lifetime::Guard alive = _lifetime.guard();
    // The turn is held as a local until the coroutine ends. The next operation for this address
    // therefore waits for the whole upload, fallbacks included.
    const BambuFtpHostQueue::Turn turn = co_await BambuFtpHostQueue::wait(target.host);
    // After the wait, the client may have been destroyed; only the copied Target is used from here
    // on.
    if (!alive)
        throw RorediError(QStringLiteral("FTP upload failed: the printer connection was closed"));
    co_await uploadByRoutes(target, localPath, remote);
}

QCoro::Task<void> BambuFtpClient::deleteFile(QString name, std::function<bool()> shouldDelete) {
    const std::optional<QString> host = ipHost();
    if (!host) {
        appLog().warn(QStringLiteral("SD cleanup: the printer's address is not an IP address"));
        co_return;
    }
    // Copied before suspending, so the member is never read after the client may be gone.
    const QString accessCode = _accessCode;
    const Lifetime::Guard alive = _lifetime.guard();
    const BambuFtpHostQueue::Turn turn = co_await BambuFtpHostQueue::wait(*host);
    // A missing callback counts as "do not delete". The question is asked only once the turn has
    // come, so it reflects the state at that moment.
    if (!alive || !shouldDelete || !shouldDelete())
        co_return;
    co_await deleteNative(*host, accessCode, QLatin1Char('/') + deriveRemoteFilename(name));
}

QCoro::Task<std::optional<QString>> BambuFtpClient::downloadTimelapse(QString directoryPath) {
    const std::optional<QString> host = ipHost();
    // A non-IP host or a closed client both yield none, matching the never-raises contract.
    if (!host)
        co_return std::nullopt;
    const QString accessCode = _accessCode;
    const Lifetime::Guard alive = _lifetime.guard();
    const BambuFtpHostQueue::Turn turn = co_await BambuFtpHostQueue::wait(*host);
    if (!alive)
        co_return std::nullopt;
    co_return co_await BambuCurlTransfer::downloadTimelapse(*host, accessCode, directoryPath);
}
