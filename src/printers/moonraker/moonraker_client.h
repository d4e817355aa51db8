#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/clock.h"
#include "core/json.h"
#include "core/lifetime.h"
#include "printers/filament_slot.h"
#include "printers/moonraker/moonraker_objects.h"
#include "printers/moonraker/moonraker_snapshot.h"
#include "printers/moonraker/qidi_box.h"
#include "printers/moonraker/qidi_filament_list.h"

class MoonrakerHttp;

// The bridge's conversation with one Klipper printer through Moonraker. Polls the printer's
// objects every three seconds into a MoonrakerSnapshot (one poll at a time; the cadence is the
// shared CadenceTicker's, so many printers share event-loop wake-ups), counts it reachable while Moonraker
// answered within the last 45 seconds, uploads print files (streamed from disk), runs G-code, controls jobs
// and finds the camera.
//
// A job that ended before this client saw it running is judged by the printer's history: one
// that ended within 12 hours waits for the user's plate confirmation, an older one reads idle.
//
// The firmware and camera look-ups run after the first poll of connect(); a look-up the printer
// did not answer is tried again after the next poll it answers. All work runs on the event loop;
// the client may be destroyed while any of its coroutines is suspended.
class MoonrakerClient {
public:
    static constexpr Duration pollInterval = std::chrono::seconds(3);
    static constexpr Duration reachableWindow = std::chrono::seconds(45);
    static constexpr Duration gcodeTimeout = std::chrono::seconds(300);
    static constexpr Duration jobControlTimeout = std::chrono::seconds(90);
    static constexpr Duration filamentListTimeout = std::chrono::seconds(10);
    static constexpr Duration cameraTimeout = std::chrono::seconds(8);
    static constexpr qint64 recentEndSeconds = 12 * 3600;
    static inline const QString filamentListPath =
        QStringLiteral("/server/files/config/officiall_filas_list.cfg");

    struct Callbacks {
        // The printer's cloud serial, else "pending" (log lines).
        std::function<QString()> label;
        std::function<void(const QString& version)> onFirmware;
        std::function<void(bool reachable)> onReachableChanged;
        std::function<void(const MoonrakerSnapshot& snapshot)> onSnapshot;
    };

    MoonrakerClient(QString apiKey, QString host, Callbacks callbacks = {});
    ~MoonrakerClient();
    MoonrakerClient(const MoonrakerClient&) = delete;
    MoonrakerClient& operator=(const MoonrakerClient&) = delete;

    // Polls once and starts the cadence; completes even when the printer did not answer.
    QCoro::Task<void> connect();
    void disconnect();
    // Polls now (while connected).
    void requestStateRefresh();
    // One poll (skipped while one is in flight); never raises.
    QCoro::Task<void> pollOnce();

    bool isRunning() const { return _running; }
    bool isLanConnected() const;
    bool unauthorized() const { return _unauthorized; }
    const std::optional<QDateTime>& lastAnswerAt() const { return _lastAnswerAt; }
    const std::optional<MoonrakerSnapshot>& lastSnapshot() const { return _lastSnapshot; }
    // The last snapshot, with a finished job shown as standby once the plate was confirmed or
    // when it ended long before this client saw the printer.
    std::optional<MoonrakerSnapshot> effectiveSnapshot() const;
    const std::optional<QString>& softwareVersion() const { return _softwareVersion; }
    const std::optional<QidiBox>& qidiBox() const { return _qidiBox; }
    const std::optional<QList<FilamentSlot>>& snapmakerTools() const { return _snapmakerTools; }
    bool hasPrintTaskConfig() const { return _objects.hasPrintTaskConfig; }
    const MoonrakerObjects& objects() const { return _objects; }
    const std::optional<QUrl>& webcamUrl() const { return _webcamUrl; }
    bool webcamResolved() const { return _webcamResolved; }
    const std::optional<bool>& awaitingOperator() const { return _awaitingOperator; }

    // Uploads the file; a Snapmaker U1 gets it without printing and a start script with the tool
    // map (tool → toolhead) and the file's metadata, every other printer prints it on upload.
    QCoro::Task<void> uploadAndPrint(QString filePath, QString filename, QList<std::pair<int, int>> toolMap);
    QCoro::Task<void> runGcode(QString script);
    QCoro::Task<void> pause();
    QCoro::Task<void> resume();
    QCoro::Task<void> cancel();
    void markCompletionAcknowledged() { _completionAcknowledged = true; }
    // Clears a finished, cancelled or failed job on the printer; false when there was none or
    // the printer refused.
    QCoro::Task<bool> resetFinishedJob();

    // One JPEG from the camera (looked up once), or none.
    QCoro::Task<std::optional<QByteArray>> captureFrame();
    // The snapshot URL a printer named, usable only on the printer itself: a relative URL
    // resolved against http://<host>/, or an http(s) URL whose host is `host` (a loopback host
    // means the printer itself and is replaced by `host`). None for anything else.
    static std::optional<QUrl> resolveWebcamUrl(const QString& host, const QString& snapshotUrl);
    static std::optional<QString> chamberObjectFrom(const QStringList& objectNames) {
        return MoonrakerObjects::chamberObjectFrom(objectNames);
    }
    // Whether a job end time (seconds since the epoch) lies at most 12 hours in the past.
    static bool isEndRecent(std::optional<double> endTime);

    QString label() const;

private:
    MoonrakerHttp& _http();
    QCoro::Task<void> _listObjectsOnce();
    QCoro::Task<void> _loadMetadata(std::optional<QString> filename);
    QCoro::Task<void> _fetchFilamentList();
    QCoro::Task<void> _readKlippyState(QString message);
    QCoro::Task<void> _probeHistory();
    QCoro::Task<void> _readFirmware();
    QCoro::Task<void> _resolveWebcam();
    QCoro::Task<std::optional<QByteArray>> _fetchJpeg(QUrl url);
    QCoro::Task<void> _upload(QString filePath, bool print, QString filename);
    QCoro::Task<void> _jobControl(QString path);
    void _markAnswered();
    void _accept(MoonrakerSnapshot snapshot);
    void _afterPoll(bool answered);
    void _emitSnapshot();

    QString _apiKey;
    QString _host;
    Callbacks _callbacks;
    std::unique_ptr<MoonrakerHttp> _moonrakerHttp;
    bool _running = false;
    bool _polling = false;
    Timer _pollTimer;
    std::optional<QDateTime> _lastAnswerAt;
    std::optional<qint64> _lastAnswerMonoMs;
    bool _reachable = false;
    bool _unauthorized = false;
    std::optional<MoonrakerSnapshot> _lastSnapshot;
    std::optional<QString> _softwareVersion;
    bool _objectsListed = false;
    MoonrakerObjects _objects;
    std::optional<QidiBox> _qidiBox;
    std::optional<QidiFilamentList> _qidiFilamentList;
    bool _filamentListRequested = false;
    std::optional<QList<FilamentSlot>> _snapmakerTools;
    std::optional<QString> _metadataFilename;
    std::optional<int> _estimatedTotal;
    std::optional<int> _filamentTotal;
    std::optional<QUrl> _webcamUrl;
    bool _webcamResolved = false;
    bool _webcamResolving = false;
    bool _firmwarePending = false;
    bool _firmwareReading = false;
    bool _witnessedActive = false;
    bool _completionAcknowledged = false;
    std::optional<bool> _awaitingOperator;
    bool _historyProbeRunning = false;
    // Last: renewed on disconnect and destruction, so work in flight sees its owner gone.
    Lifetime _lifetime;
};
