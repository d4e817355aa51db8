/*
 * Uploads a file to the printer over FTPS by running the Python script bundled as a Qt resource
 * with a python3 found on PATH. resolvePython finds the interpreter and checks it with --version,
 * and scriptText reads the script. run builds the command line, sends the access code on standard
 * input and waits under a time limit that grows with file size. It then turns the script's exit
 * status and output into success or a BambuFtpRouteError. All runs share file-scope state: the
 * last verified interpreter path and a flag so the first-use line is logged once.
 */
#include "printers/bambu/bambu_python_upload.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>

#include "core/app_logger.h"
#include "platform/child_process.h"

// The static flag lets scriptText call this on every read while the resource is registered only
// once.
static void initUploadScriptResource() {
    static bool done = false;
    if (!done) {
        done = true;
        Q_INIT_RESOURCE(bambu_ftps_upload);
    }
}

namespace {

// Set on the first run that gets past the python and script checks.
bool loggedFirstUse = false;
// The last python3 path whose version check succeeded; empty until then. A different path found
// later is checked again.
QString verifiedInterpreter;

// Trims each line (dropping "\r" too) and skips blank ones, so "\n a \r\n\nb " gives ["a", "b"].
QStringList nonBlankLines(const QString& text) {
    QStringList lines;
    for (const QString& line : text.trimmed().split(QLatin1Char('\n'))) {
        const QString trimmed = line.trimmed();
        if (!trimmed.isEmpty())
            lines << trimmed;
    }
    return lines;
}

// python3 on PATH that answers --version; verified once per path.
QCoro::Task<std::optional<QString>> resolvePython() {
    const QString path = QStandardPaths::findExecutable(QStringLiteral("python3"));
    if (path.isEmpty())
        co_return std::nullopt;
    // Skips the child process when this exact path already passed the check.
    if (path == verifiedInterpreter)
        co_return path;
    ChildProcess::Request request;
    request.program = path;
    request.arguments = {QStringLiteral("-I"), QStringLiteral("--version")};
    request.limit = Duration(15000);
    try {
        const ChildProcess::Result result = co_await ChildProcess::run(request);
        // A failed check is not remembered, so the next call runs it again.
        if (result.crashed || result.exitCode != 0)
            co_return std::nullopt;
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
    verifiedInterpreter = path;
    co_return path;
}

} // namespace

QByteArray BambuPythonUpload::scriptText() {
    initUploadScriptResource();
    QFile file(QString::fromLatin1(scriptResource));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

QCoro::Task<std::optional<BambuFtpRouteError>> BambuPythonUpload::run(Job job) {
    const std::optional<QString> python = co_await resolvePython();
    if (!python)
        co_return BambuFtpRouteError{QStringLiteral("python not found"), std::nullopt};
    const QByteArray script = scriptText();
    if (script.isEmpty())
        co_return BambuFtpRouteError{QStringLiteral("upload script not found"), std::nullopt};
    if (!loggedFirstUse) {
        loggedFirstUse = true;
        appLog().cloudPrint(QStringLiteral("FTPS using Python ImplicitFTP_TLS (%1 + %2)")
                                .arg(*python, QString::fromLatin1(scriptResource)));
    }
    // The access code is never part of this log line; only the host, remote path and model appear.
    QString line = QStringLiteral("FTPS upload %1 → %2:990 via python").arg(job.remotePath, job.host);
    if (job.model)
        line += QStringLiteral(" model=") + *job.model;
    appLog().cloudPrint(line);

    ChildProcess::Request request;
    request.program = *python;
    // The script text is passed inline after -c, so no script file is written to disk.
    request.arguments = {QStringLiteral("-I"),
                         QStringLiteral("-c"),
                         QString::fromUtf8(script),
                         QStringLiteral("--host"),
                         job.host,
                         QStringLiteral("--local"),
                         job.localPath,
                         QStringLiteral("--remote"),
                         job.remotePath};
    if (job.model)
        request.arguments << QStringLiteral("--model") << *job.model;
    request.arguments << QStringLiteral("--timeout") << QStringLiteral("45");
    request.standardInput = job.accessCode.toUtf8() + '\n';
    request.environment.insert(QStringLiteral("PYTHONIOENCODING"), QStringLiteral("utf-8"));
    const qint64 size = QFileInfo(job.localPath).size();
    // Integer division by 51200 times 1000, plus a fixed 600000. A 5,120,000-byte file gives 100 *
    // 1000 + 600000 = 700000.
    request.limit = Duration((size / 51200) * 1000) + Duration(600000);

    ChildProcess::Result result;
    try {
        result = co_await ChildProcess::run(request);
    } catch (const std::exception& e) {
        // Exception text is redacted of the access code before it leaves this function.
        co_return BambuFtpRouteError{BambuFtpRouteError::redacted(errorText(e), job.accessCode),
                                     std::nullopt};
    }
    const QString out =
        BambuFtpRouteError::redacted(QString::fromUtf8(result.standardOutput), job.accessCode);
    const QString err = BambuFtpRouteError::redacted(QString::fromUtf8(result.standardError), job.accessCode);
    const QStringList outLines = nonBlankLines(out);
    // At most the first eight output lines are logged, on success and failure alike.
    for (const QString& l : outLines.mid(0, 8))
        appLog().cloudPrint(QStringLiteral("FTPS ") + l);
    if (!result.crashed && result.exitCode == 0)
        co_return std::nullopt;

    BambuFtpRouteError error;
    // Only a whole line "refused" followed by exactly three digits matches. When several lines
    // match, the last one sets the code, so "refused 530" gives 530.
    static const QRegularExpression refused(QStringLiteral("^refused (\\d{3})$"));
    for (const QString& l : outLines) {
        const QRegularExpressionMatch m = refused.match(l);
        if (m.hasMatch())
            error.code = m.captured(1).toInt();
    }
    // Error lines come first, then output lines when there are none, then "exit <n>" when both are
    // empty. At most three lines are kept, joined by " | ".
    QStringList lines = nonBlankLines(err);
    if (lines.isEmpty())
        lines = outLines;
    error.text = lines.isEmpty() ? QStringLiteral("exit %1").arg(result.exitCode)
                                 : lines.mid(0, 3).join(QStringLiteral(" | "));
    co_return error;
}
