/*
 * Builds curl command lines for FTPS on port 990 and runs them as child processes. url(),
 * commonArguments() and loginConfig() are combined by upload() and downloadTimelapse(), and the
 * login travels on standard input. upload() turns a failure into a RorediError whose text has the
 * access code redacted. It adds a hint when curl's exit code points to an FTP reply code.
 * downloadTimelapse() tries fixed remote paths in order and returns the first local file that
 * arrived.
 */
#include "printers/bambu/bambu_curl_transfer.h"

#include <QFileInfo>
#include <QHostAddress>
#include <QStandardPaths>

#include "core/app_logger.h"
#include "platform/child_process.h"
#include "printers/bambu/bambu_ftp_client.h"
#include "printers/bambu/bambu_ftp_route_error.h"

namespace {

// curl's exit code for a refused login, and for a refused upload (the reply code ends its line).
constexpr int loginDenied = 67;
// loginDenied maps straight to 530. For uploadFailed the reply code must be the last word of the
// condensed error text.
constexpr int uploadFailed = 25;

// Exit 25 with text ending "... 553" gives 553. A last word such as "denied" or "5530" gives none,
// as does any other exit code.
std::optional<int> replyCodeOf(int exitCode, const QString& condensed) {
    if (exitCode == loginDenied)
        return 530;
    if (exitCode == uploadFailed) {
        const QString last = condensed.section(QLatin1Char(' '), -1).trimmed();
        bool ok = false;
        const int code = last.toInt(&ok);
        if (ok && last.size() == 3)
            return code;
    }
    return std::nullopt;
}

} // namespace

QString BambuCurlTransfer::url(const QString& host, const QString& remotePath) {
    const QHostAddress address(host);
    // The host is written from its parsed form. An IPv6 address such as fe80::1 becomes
    // "[fe80::1]", keeping its colons apart from the port.
    const QString shownHost = address.protocol() == QAbstractSocket::IPv6Protocol
                                  ? QLatin1Char('[') + address.toString() + QLatin1Char(']')
                                  : address.toString();
    QString path = remotePath;
    if (path.startsWith(QLatin1Char('/')))
        path.remove(0, 1);
    return QStringLiteral("ftps://%1:990//%2").arg(shownHost, path);
}

QByteArray BambuCurlTransfer::loginConfig(const QString& accessCode) {
    QString quoted = QStringLiteral("bblp:") + accessCode;
    // Backslashes are escaped first, so the backslashes added later for quotes and line breaks are
    // not doubled. A code a"b becomes user = "bblp:a\"b".
    quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\"))
        .replace(QLatin1Char('"'), QStringLiteral("\\\""))
        .replace(QLatin1Char('\r'), QStringLiteral("\\r"))
        .replace(QLatin1Char('\n'), QStringLiteral("\\n"));
    return QByteArrayLiteral("user = \"") + quoted.toUtf8() + QByteArrayLiteral("\"\n");
}

QStringList BambuCurlTransfer::commonArguments() {
    // "-K -" reads the config from standard input. --insecure skips certificate checks, and TLS is
    // capped at 1.2. --ftp-skip-pasv-ip sends data connections to the URL's host.
    return {QStringLiteral("-K"),         QStringLiteral("-"),
            QStringLiteral("--ssl-reqd"), QStringLiteral("--insecure"),
            QStringLiteral("--tls-max"),  QStringLiteral("1.2"),
            QStringLiteral("--ftp-pasv"), QStringLiteral("--ftp-skip-pasv-ip"),
            QStringLiteral("-sS"),        QStringLiteral("--connect-timeout"),
            QStringLiteral("15")};
}

const QStringList& BambuCurlTransfer::timelapseCandidates() {
    // Order matters: downloadTimelapse stops at the first candidate that downloads.
    static const QStringList candidates{QStringLiteral("/timelapse/timelapse.mp4"),
                                        QStringLiteral("/timelapse.mp4"), QStringLiteral("timelapse.mp4"),
                                        QStringLiteral("timelapse.avi")};
    return candidates;
}

QCoro::Task<void> BambuCurlTransfer::upload(QString host, QString accessCode, QString localPath,
                                            QString remotePath) {
    const QString curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
    // A missing curl raises at once, before any login text is prepared.
    if (curl.isEmpty())
        throw RorediError(QStringLiteral("FTP upload failed: curl not found on PATH"));
    appLog().cloudPrint(QStringLiteral("FTPS upload %1 → %2:990 via %3").arg(remotePath, host, curl));
    ChildProcess::Request request;
    request.program = curl;
    request.arguments = commonArguments();
    // -Q "*DELE <path>" deletes the remote file before the upload. The leading * tells curl to go
    // on if that command fails, e.g. when no file exists yet.
    request.arguments << QStringLiteral("--max-time") << QStringLiteral("600") << QStringLiteral("-Q")
                      << QStringLiteral("*DELE ") + remotePath << QStringLiteral("-T") << localPath
                      << url(host, remotePath);
    request.standardInput = loginConfig(accessCode);
    // The child limit of 660 s is 60 s above curl's own --max-time 600, so curl normally times out
    // and reports first.
    request.limit = Duration(660000);
    ChildProcess::Result result;
    try {
        result = co_await ChildProcess::run(request);
    } catch (const std::exception& e) {
        // The access code is removed from the message before it is raised, as with curl's output
        // below.
        throw RorediError(QStringLiteral("FTP upload failed: ") +
                          BambuFtpRouteError::redacted(errorText(e), accessCode));
    }
    // A crash counts as failure even with exit code 0.
    if (!result.crashed && result.exitCode == 0)
        co_return;
    // stderr and stdout are condensed first and the access code is removed; replyCodeOf then reads
    // the redacted text.
    const QString condensed = BambuFtpRouteError::redacted(
        BambuFtpClient::formatCurlError(QString::fromUtf8(result.standardError),
                                        QString::fromUtf8(result.standardOutput)),
        accessCode);
    throw RorediError(QStringLiteral("FTP upload failed (exit %1): %2%3")
                          .arg(result.exitCode)
                          .arg(condensed, BambuFtpRouteError::hint(replyCodeOf(result.exitCode, condensed))));
}

QCoro::Task<std::optional<QString>> BambuCurlTransfer::downloadTimelapse(QString host, QString accessCode,
                                                                         QString directoryPath) {
    const QString curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
    if (curl.isEmpty())
        co_return std::nullopt;
    for (const QString& candidate : timelapseCandidates()) {
        // Each candidate is saved under its last path segment, e.g. "/timelapse/timelapse.mp4" to
        // "<dir>/timelapse.mp4".
        const QString local = directoryPath + QLatin1Char('/') + candidate.section(QLatin1Char('/'), -1);
        ChildProcess::Request request;
        request.program = curl;
        request.arguments = commonArguments();
        request.arguments << QStringLiteral("--max-time") << QStringLiteral("120") << QStringLiteral("-o")
                          << local << url(host, candidate);
        request.standardInput = loginConfig(accessCode);
        // 180 s for the child against curl's 120 s --max-time, the same margin idea as in
        // upload().
        request.limit = Duration(180000);
        bool ok = false;
        try {
            const ChildProcess::Result result = co_await ChildProcess::run(request);
            ok = !result.crashed && result.exitCode == 0;
        } catch (const std::exception&) {
            // A failure to run curl ends the search at once. A curl exit error only moves on to
            // the next location.
            co_return std::nullopt;
        }
        // Success needs both exit 0 and the file being present.
        if (ok && QFileInfo::exists(local))
            co_return local;
    }
    co_return std::nullopt;
}
