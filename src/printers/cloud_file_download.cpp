/*
 * Streams an HTTP GET into a file. fetch() checks the address, opens the file and starts the
 * request. Each chunk of a 200 answer is written as it arrives and re-arms an idle timer. Signal
 * handlers reach the state through a weak pointer, so handlers firing after fetch() ends do
 * nothing. Once the reply finishes, one error is chosen and the partial file is removed.
 */
#include "printers/cloud_file_download.h"

#include <QCoreApplication>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QUrl>

#include <QCoroNetworkReply>

#include <memory>

#include "core/roredi_error.h"

namespace {

QNetworkAccessManager* downloadNetwork() {
    // Made once, parented to the application; QPointer lets it be created again if that object is
    // deleted.
    static QPointer<QNetworkAccessManager> network;
    if (!network) {
        network = new QNetworkAccessManager(QCoreApplication::instance());
        network->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
    }
    return network;
}

struct DownloadState {
    QFile file;
    qint64 written = 0;
    bool timedOut = false;
    QString writeError;
    Timer idle;
};

} // namespace

QCoro::Task<qint64> CloudFileDownload::fetch(QString urlText, QString filePath, QString sourceKey,
                                             Duration idleLimit) {
    const QUrl url(urlText, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) ||
        url.host().isEmpty())
        throw RorediError(QStringLiteral("%1 is not an http(s) address").arg(sourceKey));

    auto state = std::make_shared<DownloadState>();
    state->file.setFileName(filePath);
    if (!state->file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw RorediError(QStringLiteral("cannot write %1: %2").arg(filePath, state->file.errorString()));

    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    QNetworkReply* reply = downloadNetwork()->get(request);
    QPointer<QNetworkReply> watched(reply);
    std::weak_ptr<DownloadState> weak = state;
    // Replacing the timer restarts the idle limit. On expiry only a reply that is still running is
    // aborted, and the abort is flagged as a time-out.
    auto rearm = [weak, watched, idleLimit] {
        auto s = weak.lock();
        if (!s)
            return;
        s->idle = appClock().singleShot(idleLimit, [weak, watched] {
            auto s = weak.lock();
            if (s && watched && watched->isRunning()) {
                s->timedOut = true;
                watched->abort();
            }
        });
    };
    rearm();
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [weak, watched, rearm] {
        auto s = weak.lock();
        if (!s || !watched)
            return;
        rearm();
        // Only the final answer's body is kept.
        if (watched->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200) {
            watched->readAll();
            return;
        }
        const QByteArray chunk = watched->readAll();
        if (s->file.write(chunk) != chunk.size()) {
            s->writeError = s->file.errorString();
            watched->abort();
            return;
        }
        s->written += chunk.size();
    });
    // A reply that has already finished is not awaited.
    if (!reply->isFinished())
        co_await reply;
    // Stopping the timer here keeps it from firing after the reply is done.
    state->idle.reset();
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> owned(
        reply, [](QNetworkReply* r) { r->deleteLater(); });

    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    QString error;
    // The order matters: an abort caused by the idle timer or a write failure is reported as that
    // cause, not as the reply's generic abort text.
    if (state->timedOut)
        error = QStringLiteral("no data from %1 for %2 s").arg(sourceKey).arg(idleLimit.count() / 1000);
    else if (!state->writeError.isEmpty())
        error = QStringLiteral("cannot write %1: %2").arg(filePath, state->writeError);
    else if (status == 0)
        error = QStringLiteral("%1 from %2").arg(reply->errorString(), sourceKey);
    else if (status != 200)
        error = QStringLiteral("HTTP %1 from %2").arg(status).arg(sourceKey);
    else if (reply->error() != QNetworkReply::NoError)
        error = QStringLiteral("%1 from %2").arg(reply->errorString(), sourceKey);
    if (error.isEmpty()) {
        // Data still buffered after the last readyRead is written here.
        const QByteArray rest = reply->readAll();
        if (state->file.write(rest) != rest.size())
            error = QStringLiteral("cannot write %1: %2").arg(filePath, state->file.errorString());
        state->written += rest.size();
    }
    state->file.close();
    if (!error.isEmpty()) {
        state->file.remove();
        throw RorediError(error);
    }
    co_return state->written;
}
