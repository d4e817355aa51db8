#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

#include "core/clock.h"
#include "core/json.h"
#include "core/lifetime.h"
#include "core/printer_config.h"
#include "printers/gcode_info.h"
#include "printers/prusa/prusa_link_info.h"
#include "printers/prusa/prusa_printer_snapshot.h"

class PrusaLinkHttp;
struct PrusaLinkHttpResponse;

// The bridge's conversation with one Prusa printer over PrusaLink. Resolves the authentication
// mode once (PrusaLinkAuth), reads the printer's identity, polls /api/v1/status every 10 seconds
// into a snapshot, and counts the printer reachable from the first good poll until three polls in
// a row fail. Uploads print files (streamed from disk) and G-code, controls jobs, and clears the
// printer's "finished" screen once the user has confirmed an empty build plate; until the printer
// leaves that screen by itself, the effective snapshot reads IDLE (the bed-clean mask).
//
// Polls are skipped while a print file is being uploaded. All work runs on the event loop; the
// client may be destroyed while any of its coroutines is suspended.
class PrusaLinkClient {
public:
    static constexpr Duration pollInterval = Duration(10000);
    static constexpr Duration requestTimeout = Duration(5000);
    static constexpr Duration printUploadTimeout = Duration(300000);
    static constexpr int failuresBeforeOffline = 3;
    static inline const QString commandFile = QStringLiteral("ostrel_cmd.gcode");
    static inline const QString bedCleanFile = QStringLiteral("ostrel_bedclean.gcode");

    struct Callbacks {
        // The printer's cloud serial, else its LAN serial (may be empty).
        std::function<QString()> logLabel;
        std::function<void(PrusaAuthMode)> onAuthModeResolved;
        std::function<void(const PrusaPrinterSnapshot&)> onSnapshot;
        std::function<void(bool connected)> onConnectionChanged;
    };

    PrusaLinkClient(PrusaLinkCredentials credentials, QString host, Callbacks callbacks = {});
    ~PrusaLinkClient();
    PrusaLinkClient(const PrusaLinkClient&) = delete;
    PrusaLinkClient& operator=(const PrusaLinkClient&) = delete;

    // Identity. Raises "PrusaLink info did not include a serial number", PrusaCredentialRejected
    // "PrusaLink rejected the credential (HTTP <status>)", "PrusaLink info failed (HTTP <status>)"
    // or a mode-resolution error.
    QCoro::Task<PrusaLinkInfo> fetchInfo();

    // One poll every pollInterval until disconnect(), the first one now: completes when it ended.
    QCoro::Task<void> startPolling();
    // Never raises: a failure is counted and logged.
    QCoro::Task<void> pollOnce();
    // Stops polling, drops the HTTP client, marks the printer unreachable. Work in flight ends.
    void disconnect();

    std::optional<PrusaPrinterSnapshot> effectiveSnapshot() const;
    const std::optional<PrusaPrinterSnapshot>& lastSnapshot() const { return _lastSnapshot; }
    Json ostrelStatus(const QString& serial, const GcodeInfo& gcode,
                      const std::optional<QString>& cloudJobId) const;
    Json ostrelStatusUpdate(const QString& serial, const GcodeInfo& gcode,
                            const std::optional<QString>& cloudJobId) const;

    // PUTs the file under /api/v1/files/usb/<remoteName> with Print-After-Upload, so the printer
    // starts it. An answer 500 is retried once after a DELETE of the same name.
    QCoro::Task<void> uploadAndPrint(QString contentType, QString filePath, QString remoteName);
    // G-code reaches the printer as a small file that PrusaLink prints at once.
    QCoro::Task<void> uploadGcodeCommands(QString text, bool printAfterUpload,
                                          QString remotePath = commandFile);

    QCoro::Task<std::optional<qint64>> resolveJobId(bool refresh = false);
    QCoro::Task<void> pauseJob(qint64 id);
    QCoro::Task<void> resumeJob(qint64 id);
    QCoro::Task<void> cancelJob(qint64 id);
    QCoro::Task<void> continueJob(qint64 id);
    // Cancels the printer's current job, if it has one.
    QCoro::Task<void> stop();

    // True when the printer no longer shows "finished" (tries job continue, job cancel, then
    // G-code scripts).
    QCoro::Task<bool> dismissFinishedScreen();
    void markBedCleanAcknowledged();

    QCoro::Task<bool> probeCameraAvailable();
    // The status's `camera` object has a non-empty `id`.
    static bool statusJsonHasCamera(const Json& status);

    const QString& host() const { return _host; }
    const PrusaLinkCredentials& credentials() const { return _credentials; }
    const std::optional<PrusaLinkInfo>& info() const { return _info; }
    bool lanConnected() const { return _lanConnected; }
    bool cameraPresent() const { return _cameraPresent; }
    bool statusOk() const { return _statusOk; }
    int consecutiveFailures() const { return _consecutiveFailures; }
    int pollCount() const { return _pollCount; }
    bool bedCleanAcknowledged() const { return _bedCleanAcknowledged; }
    std::optional<qint64> activeJobId() const { return _activeJobId; }

    // The log tag: the label callback's text, else the info's serial, else the host.
    QString tag() const;
    // The label callback's text, else the host.
    QString label() const;

private:
    QCoro::Task<void> _ensureAuth();
    PrusaLinkHttp& _http();
    // Settles the auth mode, then GETs `path`; raises PrusaLinkClientGone when the client went
    // away meanwhile.
    QCoro::Task<PrusaLinkHttpResponse> _get(QString path);
    void _takeStatus(Json printer, const Json& job);
    void _recordFailure(const QString& text);
    void _setLanConnected(bool connected);
    void _logStatus(bool forced, const Json& printer, const Json& job);
    void _forgetRemembered();
    QCoro::Task<void> _jobRequest(QByteArray method, QString path, QString what);
    QCoro::Task<bool> _pollStillFinished(Duration wait);

    QString _host;
    PrusaLinkCredentials _credentials;
    Callbacks _callbacks;
    std::unique_ptr<PrusaLinkHttp> _linkHttp;
    Timer _pollTimer;

    std::optional<PrusaPrinterSnapshot> _lastSnapshot;
    std::optional<PrusaLinkInfo> _info;
    std::optional<qint64> _activeJobId;
    bool _statusOk = false;
    int _consecutiveFailures = 0;
    bool _lanConnected = false;
    std::optional<QString> _lastStatusLogKey;
    int _pollCount = 0;
    bool _pollInFlight = false;
    bool _bedCleanAcknowledged = false;
    bool _cameraPresent = false;
    bool _pollingPaused = false;
    std::optional<int> _rememberedPrintSeconds;
    std::optional<double> _rememberedProgress;
    std::optional<qint64> _rememberedJobId;
    // Last: destroyed first, so work resumed while the members go sees its owner gone.
    Lifetime _lifetime;
};
